// The player core: one open stream at a time, read, decoded, timed and played
// on its own threads, reporting to its owner through events. The video
// output is left to the derived player (FFPlay).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"
#include "MyUtils.h"

// A native window handle (an X window id here); 0 for none.
using HWND_T = uintptr_t;

enum TShowMode { smDefault, smVideo, smWaves, smRDFT, smNone };
enum _TShowMode { SHOW_MODE_AUTO, SHOW_MODE_VIDEO, SHOW_MODE_WAVES, SHOW_MODE_RDFT, SHOW_MODE_NONE, SHOW_MODE_NB };
enum _Tav_sync_type { AV_SYNC_AUDIO_MASTER, AV_SYNC_VIDEO_MASTER, AV_SYNC_EXTERNAL_CLOCK };
enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Codes of the player's event queue (SDL's where SDL defines them).
constexpr uint32_t SDL_QUIT_EVENT = 0x100;
constexpr uint32_t SDL_WINDOW_EVENT = 0x200;
constexpr uint32_t SDL_USER_EVENT = 0x8000;
constexpr uint32_t PLAYER_QUIT_EVENT = 0x8002;
constexpr uint32_t PLAYER_REFRESH_EVENT = 0x8003;

constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
constexpr int MIN_FRAMES = 25;
constexpr int PACKET_NODE_OVERHEAD = 104;
constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
constexpr double AV_NOSYNC_THRESHOLD = 10.0;
// Media seconds a decoded picture may lag a speed above 1X before the decoder
// skips to the next key frame.
constexpr double LATE_SKIP_TO_KEY = 0.5;
// Seconds a picture ends before the place the sound reached to be far behind
// it: more than a busy machine's ordinary lag.
constexpr double FAR_BEHIND_THE_SOUND = 1.0;
constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
constexpr int AUDIO_DIFF_AVG_NB = 20;
constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;
constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
constexpr double REFRESH_RATE = 0.01;
constexpr int SAMPLE_ARRAY_SIZE = 8 * 65536;
constexpr int VIDEO_PICTURE_QUEUE_SIZE = 3;
constexpr int SUBPICTURE_QUEUE_SIZE = 16;
constexpr int SAMPLE_QUEUE_SIZE = 9;
constexpr int FRAME_QUEUE_SIZE = 16;

// Tests only: runs on a player's thread at a named point, as if it were
// descheduled there. On the thread that reads the input: "opening" before the
// input is opened (a slow open), "seek made" once a seek is made in the
// input, before its queues are flushed. On a sound-track switch's thread:
// "switching" as it starts (a thread started late), "switch seeks again"
// before a seek carried out whose first picture is not shown yet is asked
// once more for the new track.
extern std::atomic<void (*)(const char* APoint)> PlayerThreadHook;

// A manual-reset event.
class TEvent {
public:
  explicit TEvent(bool AInitialState) : FSet(AInitialState) {}
  void SetEvent();
  void ResetEvent();
  bool IsSet();
  TWaitResult WaitFor(unsigned AMilliseconds);

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSet;
};

class TFFBasePlayer;
struct TVideoState;
using PVideoState = TVideoState*;

// ---------------------------------------------------------------------------
// Packet and frame queues, decoders, clocks

struct TMyAVPacketList {
  AVPacket* pkt;
  int serial;
  bool flush;  // the flush marker: opens a new serial, carries no data
};

struct TPacketQueue {
  std::deque<TMyAVPacketList> list;
  std::atomic<int> nb_packets{0};
  std::atomic<int> size{0};
  std::atomic<int64_t> duration{0};
  std::atomic<int> abort_request{1};
  std::atomic<int> serial{0};
  std::atomic<int> eof{0};
  std::mutex mutex;
  std::condition_variable cond;
};

struct TFFFrame {
  AVFrame* frame = nullptr;
  AVSubtitle sub{};
  int serial = 0;
  double pts = 0;
  double duration = 0;
  int64_t pos = -1;
  int width = 0, height = 0, format = 0;
  AVRational sar{0, 1};
  int uploaded = 0;
  int flip_v = 0;
  bool key_frame = false;
  std::mutex lock;
};
using PFFFrame = TFFFrame*;

struct TFrameQueue {
  TFFFrame queue[FRAME_QUEUE_SIZE];
  std::atomic<int> rindex{0};  // read by the position step off the reader's thread
  int windex = 0;
  std::atomic<int> size{0};
  int max_size = 0;
  int keep_last = 0;
  std::atomic<int> rindex_shown{0};
  std::mutex mutex;
  std::condition_variable cond;
  TPacketQueue* pktq = nullptr;
  std::atomic<TFFFrame*> current{nullptr};
  // The picture on screen once its slot is let go, until the next is drawn.
  TFFFrame held;
  // A picture taken for the screen and not yet drawn: readers of the picture
  // on screen wait for it (see frame_queue_lock_current).
  std::mutex draw_mutex;
  std::condition_variable draw_cond;
  bool drawing = false;
  std::thread::id drawer;
};

struct TDecoder {
  AVPacket* pkt = nullptr;
  TPacketQueue* queue = nullptr;
  AVCodecContext* avctx = nullptr;
  std::atomic<int> pkt_serial{-1};
  std::atomic<int> finished{0};
  bool packet_pending = false;
  std::condition_variable* empty_queue_cond = nullptr;
  int64_t start_pts = AV_NOPTS_VALUE;
  AVRational start_pts_tb{0, 1};
  int64_t next_pts = AV_NOPTS_VALUE;
  AVRational next_pts_tb{0, 1};
  std::thread decoder_tid;
  bool receive_error_logged = false;
  // Pictures fall far behind a chosen speed: packets up to the next key
  // frame are not decoded (their pictures would be dropped as late).
  std::atomic<bool> skip_to_key{false};
  // The key frame's picture after such a skip is shown, not dropped as late.
  std::atomic<bool> keep_next{false};
};

struct TClock {
  std::atomic<double> pts{NAN};
  std::atomic<double> pts_drift{0};
  std::atomic<double> last_updated{0};
  std::atomic<double> speed{1.0};
  std::atomic<int> serial{-1};
  std::atomic<int> paused{0};
  std::atomic<int>* queue_serial = nullptr;
  std::atomic<bool> check_serial{true};
};

struct TAudioParams {
  int freq = 0;
  int channels = 0;
  AVChannelLayout ch_layout{};
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0;
  int bytes_per_sec = 0;
};

// The stream state of one open, shared by the control calls that may race
// its close: the record stays valid while anybody holds it.
struct TVideoState {
  TVideoState();
  ~TVideoState();

  std::thread read_tid;
  std::mutex tid_lock;  // read_tid between its start and its join
  std::weak_ptr<TVideoState> self;
  const AVInputFormat* iformat = nullptr;
  std::atomic<int> abort_request{0};
  std::atomic<int> force_refresh{0};
  std::atomic<int> paused{0};
  int last_paused = 0;
  std::atomic<int> queue_attachments_req{0};
  std::atomic<int> seek_req{0};
  // A seek asked while seek_req was pending replaces its target: the read
  // thread carries out the newest before it ends the request. Guarded by
  // seek_lock with seek_req and the target.
  int seek_again = 0;
  std::mutex seek_lock;
  std::atomic<int> seek_flags{0};
  std::atomic<int64_t> seek_pos{0};
  std::atomic<int64_t> seek_rel{0};
  int read_pause_return = 0;
  std::atomic<AVFormatContext*> ic{nullptr};
  int realtime = 0;

  TClock audclk, vidclk, extclk;
  TFrameQueue pictq, subpq, sampq;
  TDecoder auddec, viddec, subdec;

  std::atomic<int> audio_stream{-1};
  std::atomic<int> av_sync_type{AV_SYNC_AUDIO_MASTER};
  double audio_clock = NAN;
  double audio_clock_start = NAN;  // where the sound of audio_clock_serial starts
  std::atomic<int> audio_clock_serial{-1};
  double audio_diff_cum = 0, audio_diff_avg_coef = 0, audio_diff_threshold = 0;
  int audio_diff_avg_count = 0;
  std::atomic<AVStream*> audio_st{nullptr};
  TPacketQueue audioq;
  int audio_hw_buf_size = 0;
  uint8_t* audio_buf = nullptr;
  uint8_t* audio_buf1 = nullptr;
  uint8_t* audio_buf2 = nullptr;
  unsigned audio_buf_size = 0, audio_buf1_size = 0, audio_buf2_size = 0;
  int audio_buf_index = 0;
  std::atomic<int> audio_write_buf_size{0};
  TAudioParams audio_src, audio_filter_src, audio_tgt;
  SwrContext* swr_ctx = nullptr;
  std::atomic<int> frame_drops_early{0}, frame_drops_late{0};
  std::atomic<int> show_mode{SHOW_MODE_AUTO};
  // The last played samples for the sound displays: written on the sound
  // thread, drawn on the play thread, both under sample_lock.
  std::mutex sample_lock;
  std::vector<int16_t> sample_array;
  int sample_array_index = 0;
  double last_vis_time = 0;

  std::atomic<int> subtitle_stream{-1};
  std::atomic<AVStream*> subtitle_st{nullptr};
  TPacketQueue subtitleq;

  std::atomic<double> frame_timer{0};  // the play thread, and the pause toggle of the owner
  std::atomic<double> frame_last_returned_time{0}, frame_last_filter_delay{0};
  std::atomic<int> video_stream{-1};
  std::atomic<AVStream*> video_st{nullptr};
  TPacketQueue videoq;
  double max_frame_duration = 3600;
  std::atomic<int> eof{0};
  std::string filename;   // as given (no length limit)
  std::string afilename;  // the bytes handed to FFmpeg
  int width = 0, height = 0, xleft = 0, ytop = 0;
  std::atomic<int> step{0};
  // Pictures the steps asked still owe: each step shows one of its own.
  std::atomic<int> step_due{0};

  AVFilterContext* in_video_filter = nullptr;
  AVFilterContext* out_video_filter = nullptr;
  AVFilterContext* in_audio_filter = nullptr;
  AVFilterContext* out_audio_filter = nullptr;
  AVFilterGraph* agraph = nullptr;
  AVFilterGraph* FilterGraph = nullptr;
  // Held while a graph is rebuilt or freed and while a command uses it.
  std::mutex vgraph_lock, agraph_lock;

  int last_video_stream = -1, last_audio_stream = -1, last_subtitle_stream = -1;
  std::condition_variable continue_read_thread;
  std::mutex wait_mutex;
  TFFBasePlayer* Owner = nullptr;
  std::atomic<int> FileOpened{0};
  int64_t StartTime = 0;
  int64_t FileDuration = -1;
  std::atomic<int64_t> AudioDuration{-1};
  int IsImage2 = 0;
  int IsDevice = 0;
  int IOEOFLog = 0, IOERRLog = 0;
  // A local file's size when it was opened (-1: not known), and whether its
  // data ended before what it held then or what its index promises.
  int64_t OpenSize = -1;
  std::atomic<int> DataCut{0};
  // The end of the latest packet read, microseconds from the file start.
  std::atomic<int64_t> DataEnd{0};
  // The end of the latest picture or sound packet read since the open or the
  // last seek, microseconds from the file start (INT64_MIN: none yet).
  std::atomic<int64_t> ReceivedEnd{INT64_MIN};
  // The furthest position reported from the place of position_serial
  // (under the player's position lock).
  int position_serial = -1;
  int64_t position_high = 0;
  std::atomic<int> EndEventDone{0};
  std::atomic<int> Reading{0};
  std::atomic<int> step_to_key_frame{0};
  std::atomic<int> open_paused{0};
  std::atomic<int> seek_paused{0};
  std::atomic<int> seek_done{0};
  std::atomic<int> seek_flushed{0};
  std::atomic<int> flush_req{0};
  std::atomic<int> audio_frame_available{0};
  // A sound-track switch asked and not yet made: the track leaving plays
  // nothing more (after a seek asked with it, its sound at the target), and
  // the picture on screen stays, for the new track to go on from.
  std::atomic<int> audio_switching{0};
  // Seeks the read thread has ended (under seek_lock, with seek_req). The new
  // track of a switch is read from where the reader had got to, ahead of the
  // place play goes on from, until a seek brings it there: it stays silent
  // until seeks_ended reaches audio_switch_seeks.
  std::atomic<int> seeks_ended{0};
  std::atomic<int> audio_switch_seeks{0};
  // The switch was asked while a seek was under way (its first picture not
  // shown): nothing of that place has been heard, so the pictures stay on
  // the seek's first one until the switch is made, and the new track starts
  // there, at the target.
  std::atomic<int> switch_in_seek{0};
  bool audio_held() const { return audio_switching || seeks_ended < audio_switch_seeks; }
  double frame_delay = 0;
  std::atomic<int> pictq_total_size{0};
  std::atomic<int> master_sync_type{AV_SYNC_AUDIO_MASTER};
  std::atomic<int> av_sync_type_ok{0};
  void* soundtouch = nullptr;
  int st_channels = 0, st_sample_rate = 0;
  double st_tempo = 1.0;
  float st_pitch = 1.0f;
  int st_serial = -1;
  std::atomic<float> audio_pitch{1.0f};
  int wait_for_stream_opened = 0;
  int open_in_caller_thread = 0;
  std::atomic<int> viddec_width{0}, viddec_height{0};
  // The read side has ended (the thread may still be joining).
  std::atomic<bool> read_side_done{false};
  std::atomic<bool> closed{false};
  // Pictures taken off the queue to be shown (the count of presented ones).
  std::atomic<int64_t> pictures_presented{0};
  // The picture serial a seek carried out opened (-1 before any) and that of
  // the picture on screen: a waiting seek returns once they meet.
  std::atomic<int> seek_serial{-1};
  std::atomic<int> shown_serial{-1};
  // The refresh has taken a picture for the screen (the video clock runs on
  // from its time) and its draw has not ended: a draw may wait seconds for
  // its renderer, and the picture is not on screen meanwhile.
  std::atomic<bool> picture_taken{false};
  // Played at a speed on the external clock, the clocks start on the open's
  // first picture once it is on screen (its window's renderer may take
  // seconds to make): until then no sound plays, and from its taking to the
  // end of its draw the clocks stand on it. So do those of a seek made while
  // playing on the sound's or the pictures' clock (2), on its first picture.
  std::atomic<int> clock_waits_picture{1};
  // Paused before the open's first picture while the sound played on: where
  // the sound stood (seconds); that place's picture is the one shown.
  std::atomic<double> pause_at{NAN};
  // The first picture of the place came far behind the sound (a busy machine
  // held its decoder), and every picture taken since is still far behind and
  // was queued with it (up to catch_up_last), decoded before the clock could
  // judge it late. Pictures decoded after it are dropped as late as usual.
  std::atomic<bool> catching_up{false};
  double catch_up_last = NAN;
  // The time of the first picture queued of first_picture_serial: where the
  // pictures of a place start.
  std::atomic<int> first_picture_serial{-1};
  std::atomic<double> first_picture_pts{NAN};
  // A seek that goes on from the picture on screen (a sound track switch):
  // while it is pending the picture stays; after it, the pictures and sound
  // of its serials from before continue_pts are dropped.
  std::atomic<int> seek_continue{0};
  std::atomic<double> continue_pts{NAN};
  std::atomic<int> continue_vserial{-1}, continue_aserial{-1};
  // The latest picture dropped as late (time in seconds and its serial), set
  // by the decoder and the refresh: a step from a paused picture after which
  // pictures were dropped goes back to that picture to show the next one.
  std::mutex dropped_lock;
  double dropped_pts = NAN;
  int dropped_serial = -1;
  AVFrame* attached_pic_pending = nullptr;
};
using TVideoStateRef = std::shared_ptr<TVideoState>;

// Plain routines of the queues, decoders and clocks.
int packet_queue_init(TPacketQueue* q);
int packet_queue_put(TPacketQueue* q, AVPacket* pkt);
int packet_queue_put_flush(TPacketQueue* q);
int packet_queue_put_nullpacket(TPacketQueue* q, AVPacket* pkt, int stream_index);
// 1 with a packet (or the flush marker when *flush is set), 0 when empty and
// not blocking, -1 when stopped.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, int block, int* serial, bool* flush);
// A key frame of the current serial waits in the queue.
bool packet_queue_has_key(TPacketQueue* q);
void packet_queue_flush(TPacketQueue* q);
void packet_queue_abort(TPacketQueue* q);
void packet_queue_start(TPacketQueue* q);
void packet_queue_destroy(TPacketQueue* q);
bool stream_has_enough_packets(AVStream* st, int stream_id, TPacketQueue* q);

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last);
void frame_queue_destroy(TFrameQueue* f);
void frame_queue_signal(TFrameQueue* f);
TFFFrame* frame_queue_peek(TFrameQueue* f);
TFFFrame* frame_queue_peek_next(TFrameQueue* f);
TFFFrame* frame_queue_peek_last(TFrameQueue* f);
TFFFrame* frame_queue_peek_writable(TFrameQueue* f);
TFFFrame* frame_queue_peek_readable(TFrameQueue* f);
void frame_queue_push(TFrameQueue* f);
void frame_queue_next(TFrameQueue* f);
int frame_queue_nb_remaining(TFrameQueue* f);
int64_t frame_queue_last_pos(TFrameQueue* f);
// The end (seconds) of the picture or sound last let go to the output: NaN
// when there is none of the queue's current serial.
double frame_queue_last_end(TFrameQueue* f);
// The picture on screen with its lock taken in ALock; nullptr when none is.
TFFFrame* frame_queue_lock_current(TFrameQueue* f, std::unique_lock<std::mutex>& ALock);
// vp, its lock taken, is drawn: it is the picture on screen from now on.
void frame_queue_set_current(TFrameQueue* f, TFFFrame* vp);
// Between these the refresh takes a picture and draws it.
void frame_queue_begin_draw(TFrameQueue* f);
// The same, unless APaused is set: a pause set under the draw lock (see
// TogglePauseState) and a picture taken for the screen are ordered, so a
// reader of the picture on screen after the pause either waits for its draw
// or no draw comes.
bool frame_queue_begin_draw_playing(TFrameQueue* f, const std::atomic<int>& APaused);
void frame_queue_end_draw(TFrameQueue* f);
void frame_queue_unref_item(TFFFrame* vp);
// Notes a picture dropped as late (see TVideoState::dropped_pts).
void note_dropped_picture(TVideoState* is, double pts, int serial);
// Whether a picture later than APTS of the serial was dropped as late.
bool dropped_after(TVideoState* is, double pts, int serial);

void decoder_init(TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue, std::condition_variable* empty_queue_cond);
int decoder_decode_frame(TDecoder* d, AVFrame* frame, AVSubtitle* sub, TFFBasePlayer* player);
void decoder_abort(TDecoder* d, TFrameQueue* fq);
void decoder_destroy(TDecoder* d);

double get_clock(TClock* c);
void set_clock_at(TClock* c, double pts, int serial, double time);
void set_clock(TClock* c, double pts, int serial);
void set_clock_speed(TClock* c, double speed);
void init_clock(TClock* c, std::atomic<int>* queue_serial);
void sync_clock_to_slave(TClock* c, TClock* slave);
int get_master_sync_type(TVideoState* is);
double get_master_clock(TVideoState* is);
void check_external_clock_speed(TVideoState* is);
double master_clock_speed(TVideoState* is);
bool clock_waits_picture(TVideoState* is);
// The picture is far behind the place the sound reached, where the sound
// leads.
bool behind_the_sound(TVideoState* is, const TFFFrame* vp);
// Paused before the open's first picture is on screen, or while the pictures
// still caught up with the sound after it, at the place the sound reached
// (pause_at), and the picture there not shown yet: a step or a resume asked
// meanwhile goes on from that picture.
bool paused_at_sound(TVideoState* is);
double compute_target_delay(double delay, TVideoState* is);
double vp_duration(TVideoState* is, TFFFrame* vp, TFFFrame* nextvp);
void update_video_pts(TVideoState* is, double pts, int64_t pos, int serial);
int synchronize_audio(TVideoState* is, int nb_samples);
bool is_realtime(AVFormatContext* s);
void update_sample_display(TVideoState* is, const int16_t* samples, int samples_size);
// Seconds of FFmpeg's monotonic clock.
double NowSeconds();

// ---------------------------------------------------------------------------
// Owner events

struct TPlayEventItem {
  int EventType = 0;  // 1 position, 2 state, 3 quit
  int64_t Value = 0;
  int64_t Bytes = 0;
};

struct TPlayEvent {
  std::unique_ptr<std::mutex> Lock;
  std::unique_ptr<TEvent> Event;
  int Header = 0;
  int Tailer = 0;
  TPlayEventItem Events[10];
};

// The player's queue of event records (quit, refresh, window events).
struct TPlayerEvent {
  uint32_t type = 0;
  uint32_t window_id = 0;
  uint8_t window_event = 0;
  int data1 = 0, data2 = 0;
  TVideoState* user_data = nullptr;
};

class TEventQueue {
public:
  TEventQueue();
  void Push(const TPlayerEvent& AEvent);
  bool Popup(TPlayerEvent& AEvent);
  bool Get(TPlayerEvent& AEvent, uint32_t AType);
  // Whether an event of AType waits, leaving it there.
  bool Has(uint32_t AType);
  void Reset();
  int Count();
  static int NextIndex(int AIndex) { return (AIndex + 1) % 128; }

private:
  void Delete(int AIndex);
  std::mutex FLock;
  TEvent FEvent{false};
  TPlayerEvent FList[128];
  int FHeader = 0;
  int FTailer = 0;
};

// A joinable worker of the player (event delivery, fail report, channel
// switch, play loop).
class TPlayerThread {
public:
  ~TPlayerThread();
  void Start(std::function<void()> ABody);
  bool Running() const { return FThread.joinable() && !FDone.load(); }
  bool Done() const { return FDone.load(); }
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Waits for the end, serving the main thread meanwhile, then joins.
  void WaitFor();

private:
  std::thread FThread;
  std::atomic<bool> FDone{false};
  std::atomic<bool> FTerminated{false};
};

// ---------------------------------------------------------------------------

class TFFBasePlayer : public TFFBaseComponent {
public:
  explicit TFFBasePlayer(TComponent* AOwner = nullptr);
  ~TFFBasePlayer() override;
  std::string ClassName() const override { return "TFFBasePlayer"; }

  // Libraries, SDL and options.
  bool AVLibLoaded();
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();
  bool InitSDL();
  bool SDLWasInit();
  void QuitSDL();
  bool opt_default(const std::string& opt, const std::string& arg);
  bool DefaultOptions(const std::string& AOptions);

  // Control.
  void Stop(bool AWaitForStop);
  void Pause();
  void Resume();
  void TogglePause();
  void StepToNextFrame();
  void ToggleAudioDisplay();
  void Seek(int64_t APTS, TSeekFlags ASeekFlags = 0, bool AWaitForSeekEnd = false);
  void Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd);
  // Seeks to the picture at APTS itself, not to the key picture before it:
  // the pictures between are decoded and dropped, and the picture on
  // screen stays until it comes.
  void SeekToPicture(int64_t APTS);
  void FlushQueue();
  bool SendVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags);
  bool SendAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags);
  bool QueueVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags,
                               double pts);
  bool QueueAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags,
                               double pts);
  // The picture on screen as a referenced copy in AFrame (the caller frees it
  // with av_frame_unref); False, with AFrame emptied, when there is none.
  bool CurrentAVFrame(AVFrame* AFrame);
  TBitmap& CurrentFrame();
  TBitmap& CurrentFrame(int64_t& APTS);
  bool CurrentFrame(TBitmap*& ABitmap);
  virtual bool CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) = 0;

  // Properties.
  bool DisableAudio() const { return Faudio_disable; }
  void SetDisableAudio(bool v) { Faudio_disable = v; }
  bool DisableVideo() const { return Fvideo_disable; }
  void SetDisableVideo(bool v) { Fvideo_disable = v; }
  bool DisableSubtitle() const { return Fsubtitle_disable; }
  void SetDisableSubtitle(bool v) { Fsubtitle_disable = v; }
  std::string ForceFormat() const;
  void SetForceFormat(const std::string& AFormat);
  int FrameWidth() const { return FFrameWidth; }
  int FrameHeight() const { return FFrameHeight; }
  AVFormatContext* AVFormatContextPtr() const { return FAVFormatContext.load(); }
  TPathFileName FileName() const;
  std::string LastErrMsg() const;
  int AudioStreamIndex();
  void SetAudioStreamIndex(int AIndex);
  int VideoStreamIndex();
  void SetVideoStreamIndex(int AIndex);
  int SubtitleStreamIndex();
  void SetSubtitleStreamIndex(int AIndex);
  TFFDecoder* Decoder() { return FDecoder.get(); }
  std::vector<std::string> AudioDrivers() const;
  std::vector<std::string> AudioDevices() const;
  std::string AudioDriver() const;
  void SetAudioDriver(const std::string& v) { FAudioDriver = v; }
  std::string AudioDevice() const;
  void SetAudioDevice(const std::string& v);
  bool AudioHook() const { return FAudioHook; }
  void SetAudioHook(bool v) { FAudioHook = v; }
  TAudioVolume AudioVolume() const { return FAudioVolume; }
  void SetAudioVolume(TAudioVolume v) { FAudioVolume = v < 0 ? 0 : (v > AudioVolumeMax ? AudioVolumeMax : v); }
  uint32_t BackColor() const { return FBackColorR | (FBackColorG << 8) | (uint32_t(FBackColorB) << 16); }
  void SetBackColor(uint32_t v);
  uint32_t LineColor() const { return FLineColorR | (FLineColorG << 8) | (uint32_t(FLineColorB) << 16); }
  void SetLineColor(uint32_t v) { FLineColorR = v & 0xFF; FLineColorG = (v >> 8) & 0xFF; FLineColorB = (v >> 16) & 0xFF; }
  uint32_t WaveColor() const { return FWaveColorR | (FWaveColorG << 8) | (uint32_t(FWaveColorB) << 16); }
  void SetWaveColor(uint32_t v) { FWaveColorR = v & 0xFF; FWaveColorG = (v >> 8) & 0xFF; FWaveColorB = (v >> 16) & 0xFF; }
  bool Mute() const { return FMute; }
  void SetMute(bool v) { FMute = v; }
  AVFrame* HookingAVFrame() const { return FHookingAVFrame; }
  int64_t CurrentPTS() const { return FCurrentPTS; }
  int64_t CurrentPos() const { return FCurrentPos; }
  bool CheckIOEOF() const { return FCheckIOEOF; }
  void SetCheckIOEOF(bool v) { FCheckIOEOF = v; }
  bool CheckIOERR() const { return FCheckIOERR; }
  void SetCheckIOERR(bool v) { FCheckIOERR = v; }
  bool CheckReadPause() const { return FCheckReadPause; }
  void SetCheckReadPause(bool v) { FCheckReadPause = v; }
  bool NegativeOneAsEOF() const { return FNegativeOneAsEOF; }
  void SetNegativeOneAsEOF(bool v) { FNegativeOneAsEOF = v; }
  bool DisableAudioFilter() const { return FDisableAudioFilter; }
  void SetDisableAudioFilter(bool v) { FDisableAudioFilter = v; }
  bool DisableVideoFilter() const { return FDisableVideoFilter; }
  void SetDisableVideoFilter(bool v) { FDisableVideoFilter = v; }
  bool ResetFilterAfterSeeking() const { return FResetFilterAfterSeeking; }
  void SetResetFilterAfterSeeking(bool v) { FResetFilterAfterSeeking = v; }
  bool FrameHook() const { return FFrameHook; }
  void SetFrameHook(bool v) { FFrameHook = v; }
  bool OpenInCallerThread() const { return FOpenInCallerThread; }
  void SetOpenInCallerThread(bool v) { FOpenInCallerThread = v; }
  bool Paused();
  // A step asked is still on its way: play goes on until its picture is shown.
  bool Stepping();
  TPlayState PlayState() const { return FState; }
  int64_t PlayTime() const { return FPlayTime; }
  void SetPlayTime(int64_t v) { FPlayTime = v; }
  int QueueSize();
  int AudioQueueSize();
  int VideoQueueSize();
  int SubtitleQueueuSize();
  float AudioPitch() const { return FAudioPitch; }
  // Refuses values that are not finite and above zero (False, LastErrMsg).
  bool SetAudioPitch(float v);
  double PlaybackSpeed() const { return FPlaybackSpeed; }
  bool SetPlaybackSpeed(double v);
  Tav_sync_type SyncType() const { return Fav_sync_type; }
  void SetSyncType(Tav_sync_type v);
  Tav_sync_type av_sync_type() const { return Fav_sync_type; }
  void Setav_sync_type(Tav_sync_type v) { SetSyncType(v); }
  bool UseSoundTouch() const { return FUseSoundTouch; }
  void SetUseSoundTouch(bool v) { FUseSoundTouch = v; }
  TRepeatType RepeatType() const { return FRepeatType; }
  void SetRepeatType(TRepeatType v) { FRepeatType = v; }
  bool Seeking() const { return FSeeking; }
  // The open file was cut short (truncated while it played, or before it
  // was opened, where its index says so): its input ended before its data.
  bool DataCut();
  // With DataCut: where the data read ends, microseconds from the file start.
  int64_t DataEnd();
  int64_t StartTime() const { return Fstart_time; }
  void SetStartTime(int64_t v);
  int64_t start_time() const { return Fstart_time; }
  void Setstart_time(int64_t v) { Fstart_time = v; }
  bool StepToKeyFrame() const { return FStepToKeyFrame; }
  void SetStepToKeyFrame(bool v);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }
  bool UseAudioPosition() const { return FUseAudioPosition; }
  void SetUseAudioPosition(bool v) { FUseAudioPosition = v; }
  int64_t PositionInterval() const { return FPositionInterval; }
  void SetPositionInterval(int64_t v) { FPositionInterval = v; }
  bool VerticalFlip() const { return FVerticalFlip; }
  void SetVerticalFlip(bool v);
  std::string VideoFilters() const;
  void SetVideoFilters(const std::string& v);
  std::string AudioFilters() const;
  void SetAudioFilters(const std::string& v);
  bool AutoRotate() const { return Fautorotate; }
  void SetAutoRotate(bool v) { Fautorotate = v; }
  bool FindStreamInfo() const { return Ffind_stream_info; }
  void SetFindStreamInfo(bool v) { Ffind_stream_info = v; }
  int FilterThreads() const { return Ffilter_nbthreads; }
  void SetFilterThreads(int v) { Ffilter_nbthreads = v; }
  bool is_full_screen() const { return Fis_full_screen; }
  void Setis_full_screen(bool v) { Fis_full_screen = v; }
  std::string wanted_stream_spec(int AType) const { return Fwanted_stream_spec[AType + 1]; }
  void Setwanted_stream_spec(int AType, const std::string& v) { Fwanted_stream_spec[AType + 1] = v; }
  std::string wanted_audio_stream_spec() const { return wanted_stream_spec(AVMEDIA_TYPE_AUDIO); }
  void Setwanted_audio_stream_spec(const std::string& v) { Setwanted_stream_spec(AVMEDIA_TYPE_AUDIO, v); }
  std::string wanted_video_stream_spec() const { return wanted_stream_spec(AVMEDIA_TYPE_VIDEO); }
  void Setwanted_video_stream_spec(const std::string& v) { Setwanted_stream_spec(AVMEDIA_TYPE_VIDEO, v); }
  std::string wanted_subtitle_stream_spec() const { return wanted_stream_spec(AVMEDIA_TYPE_SUBTITLE); }
  void Setwanted_subtitle_stream_spec(const std::string& v) { Setwanted_stream_spec(AVMEDIA_TYPE_SUBTITLE, v); }
  int seek_by_bytes() const { return Fseek_by_bytes; }
  void Setseek_by_bytes(int v) { Fseek_by_bytes = v; }
  bool fast() const { return Ffast; }
  void Setfast(bool v) { Ffast = v; }
  bool genpts() const { return Fgenpts; }
  void Setgenpts(bool v) { Fgenpts = v; }
  int decoder_reorder_pts() const { return Fdecoder_reorder_pts; }
  void Setdecoder_reorder_pts(int v) { Fdecoder_reorder_pts = v; }
  int framedrop() const { return Fframedrop; }
  void Setframedrop(int v) { Fframedrop = v; }
  int infinite_buffer() const { return Finfinite_buffer; }
  void Setinfinite_buffer(int v) { Finfinite_buffer = v; }
  std::string audio_codec_name() const { return Faudio_codec_name; }
  void Setaudio_codec_name(const std::string& v) { Faudio_codec_name = v; }
  std::string video_codec_name() const { return Fvideo_codec_name; }
  void Setvideo_codec_name(const std::string& v) { Fvideo_codec_name = v; }
  std::string subtitle_codec_name() const { return Fsubtitle_codec_name; }
  void Setsubtitle_codec_name(const std::string& v) { Fsubtitle_codec_name = v; }
  int lowres() const { return Flowres; }
  void Setlowres(int v) { Flowres = v; }
  TShowMode ShowMode() const { return FShowMode; }
  void SetShowMode(TShowMode v) { WriteShowMode(v); }
  HWND_T ScreenHandle() const { return FScreenHandle; }
  void SetScreenHandle(HWND_T v) { WriteScreenHandle(v); }
  // Counts of the open stream (0 when none): pictures shown, dropped early
  // (before the queue) and late (at display).
  int64_t PicturesPresented();
  int FrameDropsEarly();
  int FrameDropsLate();

  // Events.
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TNotifyEvent OnOpenFailed;
  TPositionEvent OnPosition;
  TPosition2Event OnPosition2;
  TAudioHookEvent OnAudioHook;
  TFrameHookEvent OnFrameHook;
  TPlayStateEvent OnState;
  TFileOpenEvent OnFileOpen;

  // Used by the engine's own threads and the derived player.
  TWaitResult LockData(unsigned ATimeout);
  void UnlockData();
  void PushRefreshEvent(TVideoState* is);
  void PushQuitEvent(TVideoState* is);
  void PushEvent(const TPlayerEvent& AEvent) {
    FEventQueue.Push(AEvent);
    WakePlayLoop();
  }
  // Ends the play loop's wait before its time (an event, a picture to show).
  void WakePlayLoop();
  // SDL's id of the player's window, 0 while it has none.
  uint32_t WindowID() const { return FWindowID; }
  void ReportError(const std::string& AMsg, bool AStore);
  void LogMsg(TLogLevel ALevel, const std::string& AMsg);
  void SetPlayState(TPlayState AState);
  // From the sound callback (ASound): the position follows the sound also
  // while the refresh waits (a renderer still being made); the play-time
  // action, which may wait, is left to the refresh.
  void UpdatePosition(bool ASound = false);
  void RepeatAction();
  void DoAudioHook(double APTS, uint8_t* ASample, int ASize);
  void DoFrameHook(uint8_t* const AData[], const int ALinesize[], AVPixelFormat APixFmt, int AWidth, int AHeight,
                   double APTS);
  void TogglePauseState(TVideoState* is);
  // Pauses after a step's picture unless a control call took the step back.
  void EndStep(TVideoState* is);
  TVideoStateRef VideoStateRef();
  // Opened-stream hooks of the video output.
  virtual int QueuePicture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                           int serial) = 0;
  virtual int SubtitleThread(TVideoState* is) = 0;
  virtual void VideoRefresh(TVideoState* is, double& remaining_time) = 0;
  virtual void HandleUserEvent(const TPlayerEvent* event) { (void)event; }
  virtual void DoFileOpen() = 0;
  virtual void WriteShowMode(TShowMode Value) = 0;
  virtual void WriteScreenHandle(HWND_T Value) { FScreenHandle = Value; }
  virtual void DestroyScreen() {}

  // The audio and video threads and the sound callback (FFPlayAudio, FFPlayFilter).
  int AudioThread(TVideoState* is);
  void VideoThread(TVideoState* is);
  void ReadThread(TVideoState* is);
  static int decode_interrupt_cb(void* ctx);
  static void sdl_audio_callback(void* opaque, uint8_t* stream, int len);
  int audio_decode_frame(TVideoState* is, double& pts);
  bool CanUseSoundTouch(TVideoState* is);
  int get_video_frame(TVideoState* is, AVFrame* frame);
  void PictureQueued(TVideoState* is);

protected:
  bool InternalOpen(const TPathFileName& AFileName, HWND_T AScreenHandle, bool APaused, bool AWait);
  void WaitForTryOpen();
  struct TOpenAsk;
  // The open from the old stream's close on: the player's threads of that
  // stream end, then the asked file (or the one asked since) is opened.
  // AOpener: run by the opener thread, which a stop may cancel.
  bool StartOpen(TOpenAsk AAsk, bool AWait, bool AOpener);
  // Run on the opener thread: waits for the play thread to close the stream
  // an open took over from, then opens.
  void OpenAfterClose(TOpenAsk AAsk);
  // Waits (serving the main thread) until the opener thread has ended.
  void WaitForOpener();
  // Cancels an open still under way (nothing when a stream is open or none
  // is pending): the interrupt callback ends its blocking call.
  void CancelTryOpen();
  void ResetState();
  bool StreamOpen(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool APaused, bool AWait);
  int OpenInput(TVideoState* is);
  void ReadSideEnd(TVideoState* is, int AResult);
  bool SourceCut(TVideoState* is);
  void FlushPacketQueues(TVideoState* is);
  int stream_component_open(TVideoState* is, int stream_index);
  void stream_component_close(TVideoState* is, int stream_index);
  void stream_close(TVideoState* is);
  void set_default_window_size(int width, int height, AVRational sar);
  void StreamOpened();
  void ShutdownStream();
  void DiscardStream(TVideoState* is);
  bool SwitchStream(TVideoState* is, int AType, int AStream);
  void EventLoop();
  bool RefreshLoopWaitEvent(TPlayerEvent& AEvent);
  int DecoderStart(TDecoder* d, std::function<void()> fn, const char* thread_name);
  int AudioOpen(TVideoState* is, const AVChannelLayout* wanted_layout, int wanted_sample_rate,
                TAudioParams* audio_hw_params);
  bool QueueAudioFrame(TVideoState* is, AVFrame* frame, AVRational tb);
  int FilterGraphThreads(bool AOwnFiltersOnly) const;
  int ConfigureVideoFilters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters, AVFrame* frame);
  int ConfigureAudioFilters(TVideoState* is, const std::string& afilters, bool force_output_format);
  // Runs AUse on the running video or audio graph under its lock; False with
  // "filter is not available" when there is none.
  bool WithFilterGraph(bool AVideo, const std::function<bool(AVFilterGraph*)>& AUse);
  bool SendFilterCommand(bool AVideo, const std::string& target, const std::string& cmd, const std::string& arg,
                         int flags);
  bool QueueFilterCommand(bool AVideo, const std::string& target, const std::string& cmd, const std::string& arg,
                          int flags, double pts);
  bool StreamSeek(TVideoState* is, int64_t pos, int64_t rel, int flags, bool AWait);
  void ContinueAfterSwitch(TVideoState* is);
  bool StepFromShownPicture(TVideoState* is);
  double SoundPlaceToPauseAt(TVideoState* is);
  bool PauseStream(TVideoState* is);
  // An open on its way starts paused or playing as last told: false when no
  // open is on its way, or its stream is open already.
  bool PauseOpening(bool APaused);
  // Before the stream is handed out, or under FPauseLock.
  static void SetOpeningPaused(TVideoState* is, bool APaused);
  bool StepOpening();
  // A picture of ASerial is on screen (or none will come for it): the seek
  // it answers is over.
  void EndSeekWith(TVideoState* is, int ASerial);
  void PushPlayEvent(const TPlayEventItem& AItem);
  bool PopPlayEvent(TPlayEventItem& AItem);
  void ResetPlayEvents();
  void DoPosition();
  void DoPlayState();
  void DoOpenFailed();
  void DoBeforeFindStreamInfo();
  void Deliver(const std::function<void()>& AEvent);
  void EventThreadExecute();
  void PlayThreadExecute();
  void StartFailThread(const TVideoStateRef& is);
  void EndEventThread();
  void SetVideoStateCB(const TVideoStateRef& is);
  TVideoStateRef VideoStateCB();
  void ClearVideoState();
  void SetStreamIndex(int AType, int AIndex);

  // Published stream state: FVideoState when open, FVideoStateCB while opening.
  mutable std::mutex FStateLock;
  TVideoStateRef FVideoState;
  TVideoStateRef FVideoStateCB;
  // A stream that an open took over from: its play thread closes it.
  TVideoStateRef FClosingState;
  // Stream states whose open failed, kept until their fail report ran.
  std::vector<TVideoStateRef> FFailedStates;

  std::unique_ptr<TFFOptions> FOptions;
  void* Fwindow = nullptr;  // the output window (the display fills it)
  std::atomic<uint32_t> FWindowID{0};
  // The owner detached the events of a player being destroyed.
  std::atomic<bool> FEventsDetached{false};
  std::atomic<int64_t> Faudio_callback_time{0};
  bool Fautorotate = true;
  bool Ffind_stream_info = true;
  int Ffilter_nbthreads = 0;
  int Fdecoder_reorder_pts = -1;
  int Fframedrop = -1;
  int Flowres = 0;
  bool Ffast = false;
  bool Fgenpts = false;
  int Fseek_by_bytes = -1;
  std::atomic<int64_t> Fstart_time{AV_NOPTS_VALUE};
  bool Faudio_disable = false, Fvideo_disable = false, Fsubtitle_disable = false;
  bool Fdisplay_disable = false;
  int Finfinite_buffer = -1;
  std::atomic<Tav_sync_type> Fav_sync_type{stAudio};
  bool Fis_full_screen = false;
  const AVInputFormat* Ffile_iformat = nullptr;
  int Fis_custom_format = 0;
  // Set by the owner and the play thread, read by the video thread too.
  std::atomic<int> Fscreen_width{0}, Fscreen_height{0};
  std::atomic<int> Fdefault_width{640}, Fdefault_height{480};
  std::string Faudio_codec_name, Fvideo_codec_name, Fsubtitle_codec_name;
  mutable std::mutex FTextLock;  // the filter texts, file name and error text
  std::string Fvfilters, Fafilters;
  TPathFileName Finput_filename;
  std::string Fwanted_stream_spec[AVMEDIA_TYPE_NB + 2];
  TPlayEvent FPlayEvent;
  std::timed_mutex FDataLock;
  TEvent FSeekEvent{true};
  TEvent FPictEvent{true};
  TEvent FStopEvent{true};
  TPlayerThread* FFFEventThread = nullptr;
  TPlayerThread* FPlayThread = nullptr;
  std::mutex FFailLock;
  std::vector<std::unique_ptr<TPlayerThread>> FFailThreads;
  std::atomic<bool> FSeeking{false};
  TEventQueue FEventQueue;
  // Orders the pause toggles of the control calls and of a step's end.
  std::mutex FPauseLock;
  std::atomic<bool> FStepToKeyFrame{false};
  std::atomic<bool> FLooping{false};
  std::atomic<bool> FTryOpen{false};
  // An open asked for while InternalOpen waits (see there).
  struct TOpenAsk {
    TPathFileName file;
    HWND_T screen;
    bool paused;
  };
  std::mutex FOpenAskLock;
  int FOpenPhase = 0;  // 0 none, 1 before its stream starts, 2 starting it
  bool FOpenWaits = false;  // the caller waits for the stream to be open
  std::optional<TOpenAsk> FLaterOpen;
  // Pause (true) or resume asked since the last open was asked, while its
  // stream is not made yet (the one that played still closing): the stream
  // starts so when made.
  std::optional<bool> FOpenPauseAsk;
  // Opens in the place of the caller when a stream plays: the caller's
  // thread (the window's) neither closes that stream nor waits for it.
  TPlayerThread* FOpener = nullptr;
  std::atomic<bool> FOpenerRunning{false};
  std::atomic<bool> FOpenerCancel{false};  // a stop came before its stream
  std::unique_ptr<TFFDecoder> FDecoder;
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<bool> FMute{false};
  std::atomic<int> FAudioVolume{AudioVolumeMax};
  bool FCheckIOEOF = true, FCheckIOERR = true, FNegativeOneAsEOF = true;
  std::atomic<bool> FUseSoundTouch{true};
  bool FDisableAudioFilter = false, FDisableVideoFilter = false, FResetFilterAfterSeeking = false;
  std::atomic<bool> FReconfigureVideoFilters{false};
  bool FCheckReadPause = false;
  TShowMode FShowMode = smDefault;
  std::atomic<float> FAudioPitch{1.0f};
  std::atomic<double> FPlaybackSpeed{1.0};
  bool FOpenInCallerThread = false;
  uint8_t FBackColorR = 0, FBackColorG = 0, FBackColorB = 0;
  uint8_t FLineColorR = 0, FLineColorG = 0, FLineColorB = 255;
  uint8_t FWaveColorR = 255, FWaveColorG = 255, FWaveColorB = 255;
  std::string FAudioDevice;
  std::atomic<uint32_t> FAudioDeviceID{0};
  std::string FAudioDriver, FVideoDriver;
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::string FLastErrMsg;
  int64_t FEventPTS = 0, FEventBytes = 0;
  TPlayState FEventState = psStop;
  HWND_T FScreenHandle = 0;
  struct { int left, top, right, bottom; } FDisplayRect{0, 0, 0, 0};
  AVPixelFormat FFrameTgtFmts[20];
  std::atomic<AVFormatContext*> FAVFormatContext{nullptr};
  AVFrame* FHookingAVFrame = nullptr;
  std::atomic<TPlayState> FState{psStop};
  int64_t FLastPTS = AV_NOPTS_VALUE, FLastPos = -1;
  std::atomic<int64_t> FCurrentPTS{-1}, FCurrentPos{-1};
  std::atomic<int> FFrameWidth{0}, FFrameHeight{0};
  std::atomic<bool> FLoading{false};
  std::atomic<int64_t> FPlayTime{AV_NOPTS_VALUE};
  TRepeatType FRepeatType = rtNone;
  std::atomic<bool> FVerticalFlip{false};
  bool FUseAudioPosition = false;
  int64_t FPositionInterval = 30000;
  std::atomic<bool> FAudioHook{false}, FFrameHook{false};
  std::unique_ptr<TFormatConverter> FRGBConverter;
  std::unique_ptr<TFormatConverter> FHookConverter;
  std::atomic<bool> FVideoHook{false};
  std::mutex FOpenStateLock;  // the play and pause reports of a stream opened paused
  bool FPlayReported = false;  // the play thread reported psPlay; guarded by FOpenStateLock
  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  bool FWake = false;
  // Guards the end action of the media: one trigger per detection.
  std::mutex FPositionLock;

  friend struct TPlayerTestAccess;
};

void RegisterPlayer(TFFBasePlayer* APlayer);
void UnregisterPlayer(TFFBasePlayer* APlayer);
// Hands one event of the SDL pump to the registered players.
void DispatchSDLEvent(const TPlayerEvent& AEvent);
// Starts the one pump thread of the process unless it runs.
void StartSDLEventThread();
// Ends and joins the pump thread (before SDL quits).
void StopSDLEventThread();
bool SDLEventThreadRunning();
