// One transcoding job: the records of its files, streams and filter graphs,
// its option side (TCustomFFmpegOpt), its run side (TCustomFFmpeg) and the
// encoder's task (TFFmpeg). Everything a job knows lives in its object, so
// several jobs run side by side; only ContextListLock and the hardware device
// registry are shared by all of them.
//
// The records and their zero-terminated texts are av_mallocz'ed / av_strdup'ed
// and freed with av_free; times are microseconds unless a stream time base is
// named.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include <deque>

#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"

extern "C" {
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/hwcontext.h>
}

class TPreviewer;       // the preview window
class TCircularBuffer;  // the byte ring of the audio preview
class TWavePlayer;      // the audio preview's sound device

// ---------------------------------------------------------------------------
// Small platform pieces of the job

// What a job raises where the command-line tool would end the process.
class FFmpegException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// An event that stays set until reset (the platform's manual-reset event).
class TManualResetEvent {
public:
  explicit TManualResetEvent(bool AInitiallySet = true) : FSet(AInitiallySet) {}
  void Set();
  void Reset();
  bool IsSet() const;
  [[gnu::hot]] void Wait();
  // True when the event was set within AMilliseconds.
  bool WaitFor(int AMilliseconds);

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  // Written under FLock; read without it where a set event is the common case.
  std::atomic<bool> FSet;
};

// The calling thread's id, as the job stores it in FThreadID.
uint32_t CurrentThreadId();

// Microseconds of av_gettime_relative's monotonic clock at the kernel tick's
// resolution (a few ms). A few ns to read where the exact clock costs tens:
// the job takes its read and write marks and its report's pace from it on
// every packet.
[[gnu::hot]] int64_t CoarseTime();

// ---------------------------------------------------------------------------
// Records of the command-line tool, one member per member, in order

enum THWAccelID { HWACCEL_NONE, HWACCEL_AUTO, HWACCEL_GENERIC, HWACCEL_VIDEOTOOLBOX, HWACCEL_QSV, HWACCEL_CUVID };

// Bits of TOutputStream::finished.
enum OSTFinished { ENCODER_FINISHED = 1, MUXER_FINISHED = 2 };

struct TInputFilter;
struct TOutputFilter;
struct TFilterGraph;

struct TInputStream {
  int file_index;
  AVStream* st;
  int discard;  // packets are dropped
  int user_set_discard;
  int decoding_needed;  // 1: for an output stream, 2: for a filter (flags)
  AVCodecContext* dec_ctx;  // its opaque is this record
  const AVCodec* avdec;
  AVFrame* decoded_frame;
  AVFrame* filter_frame;
  int64_t start;     // relative-clock time when reading began
  int64_t next_dts;  // predicted dts of the next packet
  int64_t dts;       // dts of the last packet read
  int64_t next_pts;  // synthetic pts of the next decoded frame
  int64_t pts;       // pts of the current decoded frame
  int wrap_correction_done;
  int saw_first_ts;
  int64_t data_size;
  int64_t nb_packets;
  int64_t filter_in_rescale_delta_last;
  // A copied sound packet's DTS and size whose av_rescale_delta state is yet
  // to be worked out (settle_rescale_delta), AV_NOPTS_VALUE when none.
  int64_t rescale_delta_pending_dts;
  int rescale_delta_pending_size;
  int64_t min_pts, max_pts;
  int64_t cfr_next_pts;
  int64_t nb_samples;
  double ts_scale;
  AVDictionary* decoder_opts;
  AVRational framerate;  // -r on the input
  int top_field_first;
  int guess_layout_max;
  int autorotate;
  int fix_sub_duration;
  struct {
    int got_output;
    int ret;
    AVSubtitle subtitle;
  } prev_sub;
  struct {
    int64_t last_pts;
    int64_t end_pts;
    AVFifo* sub_queue;  // of AVSubtitle
    AVFrame* frame;
    int w, h;
  } sub2video;
  int dr1;
  TInputFilter** filters;
  int nb_filters;
  int reinit_filters;
  THWAccelID hwaccel_id;
  AVHWDeviceType hwaccel_device_type;
  char* hwaccel_device;
  AVPixelFormat hwaccel_output_format;
  void* hwaccel_ctx;
  void (*hwaccel_uninit)(AVCodecContext* s);
  int (*hwaccel_get_buffer)(AVCodecContext* s, AVFrame* frame, int flags);
  int (*hwaccel_retrieve_data)(AVCodecContext* s, AVFrame* frame);
  AVPixelFormat hwaccel_pix_fmt;
  AVPixelFormat hwaccel_retrieved_pix_fmt;
  AVBufferRef* hw_frames_ctx;
  int64_t frames_decoded, samples_decoded;
  int64_t* dts_buffer;
  int nb_dts_buffer;
  int got_output;
  // Added: links back into the owning job, set when the decoder is opened.
  AVBufferRef** hw_device_ctx;
  char** qsv_device;
  int frame_number;  // video frames handed to the input hooks, from 1
};

struct TOutputStream {
  int file_index;
  int index;         // in the output file
  int source_index;  // input stream, -1 when fed by a complex graph
  // What the loop reads on every step, next to each other.
  int finished;  // OSTFinished bits
  int unavailable;
  int stream_copy;
  int initialized;
  int inputs_done;
  AVStream* st;
  int encoding_needed;
  int frame_number;
  TInputStream* sync_ist;
  int64_t sync_opts;
  int64_t first_pts;
  int64_t last_mux_dts;
  int64_t last_mux_dts_us;  // the same in microseconds, for choosing the next output
  AVRational mux_timebase;
  AVRational enc_timebase;
  int nb_bitstream_filters;
  AVBSFContext** bsf_ctx;
  AVCodecContext* enc_ctx;
  AVCodecParameters* ref_par;
  const AVCodec* enc;
  int64_t max_frames;
  AVFrame* filtered_frame;
  AVFrame* last_frame;
  int last_dropped;
  int last_nb0_frames[3];
  void* hwaccel_ctx;
  AVRational frame_rate;
  int is_cfr;
  int force_fps;
  int top_field_first;
  int rotate_overridden;
  double rotate_override_value;
  AVRational frame_aspect_ratio;
  int64_t forced_kf_ref_pts;
  int64_t* forced_kf_pts;
  int forced_kf_count;
  int forced_kf_index;
  char* forced_keyframes;
  AVExpr* forced_keyframes_pexpr;
  double forced_keyframes_expr_const_values[6];
  int* audio_channels_map;
  int audio_channels_mapped;
  char* logfile_prefix;
  FILE* logfile;
  TOutputFilter* filter;
  char* avfilter;
  char* filters;
  char* filters_script;
  AVDictionary* encoder_opts;
  AVDictionary* sws_dict;
  AVDictionary* swr_opts;
  AVDictionary* resample_opts;
  char* apad;
  const char* attachment_filename;
  int copy_initial_nonkeyframes;
  int copy_prior_start;
  char* disposition;
  int keep_pix_fmt;
  int64_t data_size;
  int64_t packets_written;
  int64_t frames_encoded, samples_encoded;
  int quality;
  int max_muxing_queue_size;  // in packets
  AVFifo* muxing_queue;       // of AVPacket* (each owned by the queue)
  int pict_type;
  int64_t error[4];
  // Added.
  int is_filter_codec_opts;  // encoder_opts came from the codec options
  int is_avcodec_opened;     // the encoder was opened with encoder_opts
};

struct TInputFile {
  AVFormatContext* ctx;
  int eof_reached;
  int eagain;
  int ist_index;  // its first stream in Finput_streams
  int loop;       // -stream_loop, -1 for ever
  int64_t duration;
  AVRational time_base;
  int64_t input_ts_offset;
  int64_t ts_offset;
  int64_t last_ts;
  int64_t start_time;  // -ss or AV_NOPTS_VALUE
  int seek_timestamp;
  int64_t recording_time;
  int nb_streams;
  int nb_streams_warn;
  int rate_emu;
  int accurate_seek;
  int64_t last_pts;  // added: reference DTS in microseconds for rate emulation
};

struct TOutputFile {
  AVFormatContext* ctx;
  AVDictionary* opts;
  int ost_index;  // its first stream in Foutput_streams
  int64_t recording_time;
  int64_t start_time;
  int64_t limit_filesize;  // INT64_MAX = none
  int shortest;
  int header_written;
  // Added: device and inode of the file the job opened, recorded at set-up;
  // clean-up deletes an empty output only while it is still that file.
  uint64_t file_dev;
  uint64_t file_ino;
};

struct TFilterGraph {
  int index;
  const char* graph_desc;  // null for a simple graph
  AVFilterGraph* graph;
  int reconfiguration;
  TInputFilter** inputs;
  int nb_inputs;
  TOutputFilter** outputs;
  int nb_outputs;
};

struct TInputFilter {
  AVFilterContext* filter;
  TInputStream* ist;
  TFilterGraph* graph;
  uint8_t* name;
  AVMediaType type_;
  AVFifo* frame_queue;  // of AVFrame*
  int format;
  int width, height;
  AVRational sample_aspect_ratio;
  int sample_rate;
  int channels;
  int64_t channel_layout;  // mask when the order is native, else 0
  AVBufferRef* hw_frames_ctx;
  int eof;
  AVChannelLayout ch_layout;  // added: the full layout behind channels/channel_layout
};

struct TOutputFilter {
  AVFilterContext* filter;
  TOutputStream* ost;
  TFilterGraph* graph;
  uint8_t* name;
  AVFilterInOut* out_tmp;
  AVMediaType type_;
  int width, height;
  AVRational frame_rate;
  int format;
  int sample_rate;
  int64_t channel_layout;
  const int* formats;
  const uint64_t* channel_layouts;
  const int* sample_rates;
  AVChannelLayout ch_layout;              // added: the single layout chosen
  const AVChannelLayout* ch_layouts;      // added: the encoder's list
};

struct THWDevice {
  const char* name;
  AVHWDeviceType type_;
  AVBufferRef* device_ref;
};

// The output side's picture converter, preview window and preview times.
struct TPostHookContext {
  TFormatConverter* Converter;
  TPreviewer* Previewer;
  int64_t preview_last_time;
  int64_t preview_cur_time;
};

// TAudioParam (format of converted sound with its resampler) is the
// decoder's record of FFDecode.h.

enum TPostHook { phPreview, phBitmap, phHBITMAP };
using TPostHooks = unsigned;  // bit (1 << TPostHook)
constexpr TPostHooks PostHook(TPostHook h) { return 1u << h; }

// ---------------------------------------------------------------------------
// The options of one file

struct TStreamMap {
  int disabled;
  int file_index;
  int stream_index;
  int sync_file_index;
  int sync_stream_index;
  char* linklabel;  // name of an output link, for a complex graph (av_strdup'ed)
};

struct TAudioChannelMap {
  int file_idx, stream_idx, channel_idx;  // input
  int ofile_idx, ostream_idx;             // output
};

// What the option string and presets of one file say. A per-stream option is
// a TSpecifierOpt array directly followed by its int count (write_option
// relies on that layout).
struct TOptionsContext {
  TOptionGroup* g;

  // input/output options
  int64_t start_time;
  int64_t start_time_eof;
  int seek_timestamp;
  const char* format;

  TSpecifierOpt* codec_names; int nb_codec_names;
  TSpecifierOpt* audio_channels; int nb_audio_channels;
  TSpecifierOpt* audio_sample_rate; int nb_audio_sample_rate;
  TSpecifierOpt* frame_rates; int nb_frame_rates;
  TSpecifierOpt* frame_sizes; int nb_frame_sizes;
  TSpecifierOpt* frame_pix_fmts; int nb_frame_pix_fmts;

  // input options
  int64_t input_ts_offset;
  int loop;
  int rate_emu;
  int accurate_seek;
  int thread_queue_size;

  TSpecifierOpt* ts_scale; int nb_ts_scale;
  TSpecifierOpt* dump_attachment; int nb_dump_attachment;
  TSpecifierOpt* hwaccels; int nb_hwaccels;
  TSpecifierOpt* hwaccel_devices; int nb_hwaccel_devices;
  TSpecifierOpt* hwaccel_output_formats; int nb_hwaccel_output_formats;
  TSpecifierOpt* autorotate; int nb_autorotate;

  // output options
  TStreamMap* stream_maps; int nb_stream_maps;
  TAudioChannelMap* audio_channel_maps; int nb_audio_channel_maps;
  int metadata_global_manual;
  int metadata_streams_manual;
  int metadata_chapters_manual;
  const char** attachments; int nb_attachments;  // into the job's FParseBlocks

  int chapters_input_file;

  int64_t recording_time;
  int64_t stop_time;
  int64_t limit_filesize;
  float mux_preload;
  float mux_max_delay;
  int shortest;
  int bitexact;

  int video_disable;
  int audio_disable;
  int subtitle_disable;
  int data_disable;

  int* streamid_map; int nb_streamid_map;

  TSpecifierOpt* metadata; int nb_metadata;
  TSpecifierOpt* max_frames; int nb_max_frames;
  TSpecifierOpt* bitstream_filters; int nb_bitstream_filters;
  TSpecifierOpt* codec_tags; int nb_codec_tags;
  TSpecifierOpt* sample_fmts; int nb_sample_fmts;
  TSpecifierOpt* qscale; int nb_qscale;
  TSpecifierOpt* forced_key_frames; int nb_forced_key_frames;
  TSpecifierOpt* force_fps; int nb_force_fps;
  TSpecifierOpt* frame_aspect_ratios; int nb_frame_aspect_ratios;
  TSpecifierOpt* rc_overrides; int nb_rc_overrides;
  TSpecifierOpt* intra_matrices; int nb_intra_matrices;
  TSpecifierOpt* inter_matrices; int nb_inter_matrices;
  TSpecifierOpt* chroma_intra_matrices; int nb_chroma_intra_matrices;
  TSpecifierOpt* top_field_first; int nb_top_field_first;
  TSpecifierOpt* metadata_map; int nb_metadata_map;
  TSpecifierOpt* copy_initial_nonkeyframes; int nb_copy_initial_nonkeyframes;
  TSpecifierOpt* copy_prior_start; int nb_copy_prior_start;
  TSpecifierOpt* filters; int nb_filters;
  TSpecifierOpt* filter_scripts; int nb_filter_scripts;
  TSpecifierOpt* reinit_filters; int nb_reinit_filters;
  TSpecifierOpt* fix_sub_duration; int nb_fix_sub_duration;
  TSpecifierOpt* canvas_sizes; int nb_canvas_sizes;
  TSpecifierOpt* pass; int nb_pass;
  TSpecifierOpt* passlogfiles; int nb_passlogfiles;
  TSpecifierOpt* max_muxing_queue_size; int nb_max_muxing_queue_size;
  TSpecifierOpt* guess_layout_max; int nb_guess_layout_max;
  TSpecifierOpt* apad; int nb_apad;
  TSpecifierOpt* discard; int nb_discard;
  TSpecifierOpt* disposition; int nb_disposition;
  TSpecifierOpt* program; int nb_program;
  TSpecifierOpt* time_bases; int nb_time_bases;
  TSpecifierOpt* enc_time_bases; int nb_enc_time_bases;
};

// ---------------------------------------------------------------------------
// Helpers of the run

struct TPacketDeleter {
  void operator()(AVPacket* p) const {
    if (dyn::av_packet_free) dyn::av_packet_free(&p);
  }
};
using TPacketPtr = std::unique_ptr<AVPacket, TPacketDeleter>;

// A time stamp as a decimal number or "NOPTS"; in seconds ("%.6g") of tb.
std::string TsText(int64_t ts);
std::string TsTimeText(int64_t ts, AVRational tb);
// Packets waiting in an output stream's muxing queue.
size_t MuxQueueCount(const TOutputStream* ost);

// Helpers of the per-packet path, which a copied clip runs for every packet
// read (tens of thousands), so each saves a library call where it can.
// A packet is released only when it holds something: one emptied by a move,
// a bitstream filter or the muxer is already blank.
inline void ReleasePacket(AVPacket* p) {
  if (p->buf || p->data || p->side_data_elems || p->opaque_ref) dyn::av_packet_unref(p);
}
// Rescaling between two equal, valid time bases gives every value back
// unchanged (INT64_MIN aside, which the library turns into -INT64_MAX).
inline bool SameTimeBase(AVRational a, AVRational b) {
  return a.num == b.num && a.den == b.den && a.num > 0 && a.den > 0;
}
inline int64_t RescaleQ(int64_t a, AVRational from, AVRational to) {
  return SameTimeBase(from, to) && a != INT64_MIN ? a : dyn::av_rescale_q(a, from, to);
}

// ---------------------------------------------------------------------------
// Lists of opened codecs, so a run closes them whichever way it ends. Every
// operation on any job's lists holds ContextListLock.

struct TContextListNode {
  void* Stream;  // TOutputStream* in an encoder list, TInputStream* in a decoder list
  TContextListNode* Prev;
  TContextListNode* Next;
};
using TContextList = TContextListNode*;  // the head, null when empty

// The one lock of every job's codec lists, made on first use.
std::recursive_mutex& ContextListLock();
void ContextListAdd(TContextList& AList, void* AStream);
void ContextListRemove(TContextList& AList, void* AStream);
void CloseEncoderList(TContextList& AList);
void CloseDecoderList(TContextList& AList);

// The job's own events (the encoder relays them, adding the task index).
using TFFAudioHookEvent = std::function<void(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize,
                                             int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TFFVideoHookEvent = std::function<void(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                             bool& AUpdate, bool& AStopHook)>;
using TFFFrameHookEvent = std::function<void(TObject* Sender, int AFrameNumber, TAVPicture* APicture,
                                             AVPixelFormat APixFmt, int AWidth, int AHeight, int64_t APTS)>;
using TFFPreviewBitmapEvent = std::function<void(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)>;
// AFileIndex is always -1 (all outputs together); durations in microseconds,
// ATotalDuration -1 when unknown.
using TFFProgressEvent =
    std::function<void(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
                       int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;

// How one input or the output of a task is opened.
struct TInputOptions {
  TPathFileName FileName;
  std::string Options;  // command-line syntax
  std::string Presets;  // key=value lines
  int Tag = 0;
  void* Data = nullptr;
  void Init() { *this = TInputOptions(); }
};
using PInputOptions = TInputOptions*;

struct TOutputOptions {
  TPathFileName FileName;
  std::string Options;
  std::string Presets;
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int VideoHookBitsPixel = 32;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  int Tag = 0;
  void* Data = nullptr;
  void Init() { *this = TOutputOptions(); }
};
using POutputOptions = TOutputOptions*;

// Room of the option table (190 rows used, the rest zero; a null name ends it).
constexpr int OptionDefCapacity = 200;

// ---------------------------------------------------------------------------
// The option side of a job: files, streams and graphs, the option table and
// parser, interrupt callbacks and fatal errors.
class TCustomFFmpegOpt : public TObject {
public:
  TCustomFFmpegOpt();
  ~TCustomFFmpegOpt() override;
  TCustomFFmpegOpt(const TCustomFFmpegOpt&) = delete;
  TCustomFFmpegOpt& operator=(const TCustomFFmpegOpt&) = delete;
  std::string ClassName() const override { return "TCustomFFmpegOpt"; }

  // The handler of -VideoHookBitsPixel (the run side gives it).
  virtual int opt_VideoHookBitsPixel(void* optctx, const char* opt, const char* arg) = 0;

  // --- fields of the command-line tool's option layer
  AVBufferRef* Fhw_device_ctx = nullptr;
  THWDevice* Ffilter_hw_device = nullptr;
  char* Fvstats_filename = nullptr;
  char* Fsdp_filename = nullptr;
  float Faudio_drift_threshold = 0.1f;
  float Fdts_delta_threshold = 10;
  float Fdts_error_threshold = 3600 * 30;
  int Faudio_volume = 256;
  int Faudio_sync_method = 0;
  int Fvideo_sync_method = -1;  // VSYNC_AUTO
  float Fframe_drop_threshold = 0;
  int Fdo_deinterlace = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  int Fdebug_ts = 0;
  int Fexit_on_error = 0;
  int Fprint_stats = -1;
  int Fqp_hist = 0;
  int Fframe_bits_per_raw_sample = 0;
  float Fmax_error_rate = 2.0f / 3;
  int Ffilter_nbthreads = 0;
  int Ffilter_complex_nbthreads = 0;
  int Fvstats_version = 2;
  int Fintra_only = 0;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fdo_psnr = 0;
  int Finput_sync = 0;
  int Finput_stream_potentially_available = 0;
  int Fignore_unknown_streams = 0;
  int Fcopy_unknown_streams = 0;
  int Ffind_stream_info = 1;
  char* Fqsv_device = nullptr;
  AVIOContext* Fprogress_avio = nullptr;

  TInputStream** Finput_streams = nullptr;
  int Fnb_input_streams = 0;
  TInputFile** Finput_files = nullptr;
  int Fnb_input_files = 0;
  TOutputStream** Foutput_streams = nullptr;
  int Fnb_output_streams = 0;
  TOutputFile** Foutput_files = nullptr;
  int Fnb_output_files = 0;
  TFilterGraph** Ffiltergraphs = nullptr;
  int Fnb_filtergraphs = 0;

  // --- added
  TFFOptions* FOptions = nullptr;
  TOptionDef _OptionDef[OptionDefCapacity] = {};
  const TOptionDef* FOptionDef = nullptr;
  // added: the characters of the option strings parsed for the file being
  // opened; values that handlers keep point into them until uninit_options.
  std::vector<std::unique_ptr<char[]>> FParseBlocks;
  int Frate_emu = 0;
  bool HaltOnInvalidOption = true;
  std::atomic<bool> FBroken{false};
  // added: the stop throws the output away, so what the codecs still hold
  // is dropped instead of drained (an encoder's look-ahead is seconds of
  // work); the muxed part is still closed as a file.
  std::atomic<bool> FDropHeld{false};
  std::atomic<int> FReadTimeout{30000};   // ms; 0 or less = no limit
  std::atomic<int> FWriteTimeout{30000};
  AVIOInterruptCB FReadCallback = {};
  std::atomic<int64_t> FLastRead{INT64_MAX};  // INT64_MAX = no read under way
  AVIOInterruptCB FWriteCallback = {};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  // Per-step state of the loop, so a step over a packet that is only
  // dropped or copied does no more than it has to: the step's clock reading,
  // whether any input or output waits (EAGAIN), whether any output goes
  // through filters, and how many subtitle streams are drawn into a graph.
  int64_t FStepTime = 0;
  bool FAnyEagain = false;
  bool FFilteredOutputs = true;
  int Fsub2video_streams = 0;
  int64_t FInputDuration = -1;
  int64_t FOutputDuration = -1;
  std::string FLastErrMsg;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  // Names of the -attach files, which the attachment streams point at.
  std::deque<std::string> FAttachmentNames;

  const std::string& LastErrMsg() const { return FLastErrMsg; }

  // --- interrupt callbacks and fatal errors (FFmpegOpt.cpp)
  [[gnu::hot]] static int ReadInterruptCallback(void* opaque) noexcept;
  static int WriteInterruptCallback(void* opaque) noexcept;
  // FLastErrMsg := text, logged at llFatal, FFmpegException raised.
  [[noreturn]] void FatalError(const std::string& AMsg);
  [[noreturn]] void FatalErrorFmt(const char* AFormat, ...) __attribute__((format(printf, 2, 3)));
  void assert_avoptions(AVDictionary* m);
  [[noreturn]] void abort_codec_experimental(const AVCodec* c, int encoder);
  static void remove_avoptions(AVDictionary** a, AVDictionary* b);
  int guess_input_channel_layout(TInputStream* ist);

  // --- options context and per-stream options (FFmpegOpt.cpp)
  void init_options(TOptionsContext* o);
  void uninit_options(TOptionsContext* o);
  // The last entry whose specifier matches st wins; var keeps its value when
  // none matches. An invalid specifier is fatal ("check_stream_specifier: ...").
  void MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st, int& var);
  void MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st, int64_t& var);
  void MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st, double& var);
  void MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st, char*& var);
  // The codec name given for a whole stream type ("v", "a", "s", "d").
  static void MatchPerTypeOpt(TOptionsContext* o, const char* mediatype, char*& var);
  static AVDictionary* strip_specifiers(AVDictionary* dict);
  void FreeOutputStreams();

  // --- option table, option strings and presets (FFmpegOpt*.cpp)
  void InitOptionDef();
  int ParseOptions(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                   const std::string& AInOut, const char* AFileName, int AFlags);
  int ParsePresets(TOptionsContext* o, const std::string& APresets, const std::string& AInOut);
  int opt_default_new(TOptionsContext* o, const char* opt, const char* arg);
  int opt_preset(void* optctx, const char* opt, const char* arg);

  // --- option handlers (FFmpegOpt*.cpp)
  int opt_not_supported_ignore(void* optctx, const char* opt, const char* arg);
  int opt_not_supported(void* optctx, const char* opt, const char* arg);
  int opt_ignore(void* optctx, const char* opt, const char* arg);
  int opt_sameq(void* optctx, const char* opt, const char* arg);
  int opt_video_channel(void* optctx, const char* opt, const char* arg);
  int opt_video_standard(void* optctx, const char* opt, const char* arg);
  int opt_audio_codec(void* optctx, const char* opt, const char* arg);
  int opt_video_codec(void* optctx, const char* opt, const char* arg);
  int opt_subtitle_codec(void* optctx, const char* opt, const char* arg);
  int opt_data_codec(void* optctx, const char* opt, const char* arg);
  int opt_video_frames(void* optctx, const char* opt, const char* arg);
  int opt_audio_frames(void* optctx, const char* opt, const char* arg);
  int opt_data_frames(void* optctx, const char* opt, const char* arg);
  int opt_video_filters(void* optctx, const char* opt, const char* arg);
  int opt_audio_filters(void* optctx, const char* opt, const char* arg);
  int opt_audio_qscale(void* optctx, const char* opt, const char* arg);
  int opt_old2new(void* optctx, const char* opt, const char* arg);
  int opt_bitrate(void* optctx, const char* opt, const char* arg);
  int opt_qscale(void* optctx, const char* opt, const char* arg);
  int opt_profile(void* optctx, const char* opt, const char* arg);
  int opt_timecode(void* optctx, const char* opt, const char* arg);
  int opt_channel_layout(void* optctx, const char* opt, const char* arg);
  int opt_vsync(void* optctx, const char* opt, const char* arg);
  int opt_filter_threads(void* optctx, const char* opt, const char* arg);
  int opt_vstats_file(void* optctx, const char* opt, const char* arg);
  int opt_vstats(void* optctx, const char* opt, const char* arg);
  int opt_filter_complex(void* optctx, const char* opt, const char* arg);
  int opt_filter_complex_script(void* optctx, const char* opt, const char* arg);
  int opt_progress(void* optctx, const char* opt, const char* arg);
  int opt_max_alloc(void* optctx, const char* opt, const char* arg);
  int opt_cpuflags(void* optctx, const char* opt, const char* arg);
  int opt_TimeStart(void* optctx, const char* opt, const char* arg);
  int opt_TimeLength(void* optctx, const char* opt, const char* arg);
  int opt_target(void* optctx, const char* opt, const char* arg);

  // --- stream mapping and metadata options (FFmpegMap.cpp)
  int opt_map(void* optctx, const char* opt, const char* arg);
  int opt_map_channel(void* optctx, const char* opt, const char* arg);
  int opt_recording_timestamp(void* optctx, const char* opt, const char* arg);
  int opt_attach(void* optctx, const char* opt, const char* arg);
  int opt_streamid(void* optctx, const char* opt, const char* arg);
  int opt_sdp_file(void* optctx, const char* opt, const char* arg);
  int opt_init_hw_device(void* optctx, const char* opt, const char* arg);
  int opt_filter_hw_device(void* optctx, const char* opt, const char* arg);
  int parse_meta_type(char* arg, char* type, int* index, const char** stream_spec);
  int copy_metadata(char* outspec, char* inspec, AVFormatContext* oc, AVFormatContext* ic, TOptionsContext* o);
  int copy_chapters(TInputFile* ifile, TOutputFile* ofile, int copy_metadata);

  // --- input files (FFmpegInput.cpp)
  // The new input's index, or a negative code with FLastErrMsg.
  int open_input_file(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                      const TPathFileName& AFileName);
  void add_input_streams(TOptionsContext* o, AVFormatContext* ic);
  const AVCodec* choose_decoder(TOptionsContext* o, AVFormatContext* s, AVStream* st);
  const AVCodec* find_codec_or_die(const char* name, AVMediaType type, int encoder);
  void dump_attachment(AVStream* st, const char* filename);
  bool assert_file_overwrite(const char* filename);

  // --- output streams (FFmpegOutput.cpp)
  TOutputStream* new_output_stream(TOptionsContext* o, AVFormatContext* oc, AVMediaType type, int source_index);
  TOutputStream* new_video_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_audio_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_subtitle_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_data_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_attachment_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_unknown_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  int choose_encoder(TOptionsContext* o, AVFormatContext* s, TOutputStream* ost);
  char* get_ost_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost);
  void check_streamcopy_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost, AVMediaType type);
  void parse_matrix_coeffs(uint16_t* dest, const char* str);
  uint8_t* read_file(const char* filename);

  // --- filter graphs and chains (FFmpegFilter.cpp)
  int init_simple_filtergraph(TInputStream* ist, TOutputStream* ost);
  int init_complex_filters();
  int init_complex_filtergraph(TFilterGraph* fg);
  void init_input_filter(TFilterGraph* fg, AVFilterInOut* in);
  char* describe_filter_link(TFilterGraph* fg, AVFilterInOut* inout, int in);
  void init_output_filter(TOutputFilter* ofilter, TOptionsContext* o, AVFormatContext* oc);
  int configure_filtergraph(TFilterGraph* fg);
  void cleanup_filtergraph(TFilterGraph* fg);
  int ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame);
  static bool filtergraph_is_simple(const TFilterGraph* fg);
  int configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int sub2video_prepare(TInputStream* ist, TInputFilter* ifilter);
  int insert_trim(int64_t start_time, int64_t duration, AVFilterContext** last_filter, int* pad_idx,
                  const char* filter_name);
  int insert_filter(AVFilterContext** last_filter, int* pad_idx, const char* filter_name, const char* args);
  char* choose_pix_fmts(TOutputFilter* ofilter);
  char* choose_sample_fmts(TOutputFilter* ofilter);
  char* choose_sample_rates(TOutputFilter* ofilter);
  char* choose_channel_layouts(TOutputFilter* ofilter);
  AVPixelFormat choose_pixel_fmt(AVStream* st, AVCodecContext* enc_ctx, const AVCodec* codec, AVPixelFormat target);
  const AVPixelFormat* get_compliance_unofficial_pix_fmts(AVCodecID codec_id, const AVPixelFormat default_formats[]);

  // --- output file (FFmpegOutput.cpp)
  // The new output's index, or a negative code with FLastErrMsg.
  int open_output_file(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                       const TPathFileName& AFileName);

  // A line of this job in the engine's log at ALevel.
  void Log(TLogLevel ALevel, const std::string& AMsg) const;
  void LogFmt(TLogLevel ALevel, const char* AFormat, ...) const __attribute__((format(printf, 3, 4)));
  // Whether a line at ALevel reaches the log (checked before building one).
  bool LogWanted(TLogLevel ALevel) const;

protected:
  // opt_TimeStart / opt_TimeLength: seconds in the user's number format,
  // stored through the given microsecond row.
  int StoreSecondsAs(void* optctx, const char* ARow, const char* arg);
  // The presets of one text (a preset file when AFileName is not empty).
  int ApplyPresetLine(TOptionsContext* o, const std::string& ALine, const std::string& AFileName);
  int ApplyPresetLines(TOptionsContext* o, const std::string& AText, const std::string& AFileName);
};

// ---------------------------------------------------------------------------
// The run side of a job: run control, the transcode itself, hooks, previews
// and the audio preview.
class TCustomFFmpeg : public TCustomFFmpegOpt {
public:
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;
  std::string ClassName() const override { return "TCustomFFmpeg"; }

  int opt_VideoHookBitsPixel(void* optctx, const char* opt, const char* arg) override;

  // --- fields of the command-line tool's main part
  FILE* Fvstats_file = nullptr;
  int Fnb_frames_dup = 0;
  int Fdup_warning = 1000;
  int Fnb_frames_drop = 0;
  int64_t Fdecode_error_stat[2] = {0, 0};
  int Fwant_sdp = 1;
  uint8_t* Fsubtitle_out = nullptr;
  int64_t Flast_time = -1;
  int Fqp_histogram[52] = {};

  // --- added
  bool FShowDupOrDrop = false;
  TContextList FEncoderList = nullptr;
  TContextList FDecoderList = nullptr;
  std::atomic<uint32_t> FThreadID{0};
  TManualResetEvent FStopEvent{true};
  TManualResetEvent FTermEvent{true};
  TManualResetEvent FSuspender{true};
  std::atomic<int> FSuspended{-1};  // -1 never started, 0 running, 1 paused
  std::atomic<int> FStep{-1};       // -1 never started, 0 no step, 1 a step
  TFormatConverter* FInputVideoHook = nullptr;
  TPostHookContext FOutputVideoHook = {};
  // Changed under FHookLock; video encoding tests it on every frame unlocked.
  std::atomic<TPostHooks> FPostHooks{0};
  std::atomic<bool> FPostHooksChanged{false};
  std::recursive_mutex FHookLock;
  std::atomic<bool> FPreviewAudio{false};
  int FWaveCanWrite = 0;
  TCircularBuffer* FWaveBuffer = nullptr;
  TWavePlayer* FWavePlayer = nullptr;
  uint8_t* FResampledBuffer = nullptr;
  int FResampledSize = 0;
  TAudioParam FAudioParam;
  TAudioParam FDesireAudioParam;
  std::atomic<bool> FConverting{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  bool FTranscodeInitialized = false;
  bool FTranscodeCleanuped = false;
  std::atomic<int64_t> FPauseTime{0};
  std::atomic<int64_t> FTotalPauseTime{0};
  std::atomic<bool> FFatalException{false};
  std::string FFatalMessage;
  TFFAudioHookEvent FOnInputAudioHook, FOnOutputAudioHook;
  TFFVideoHookEvent FOnInputVideoHook, FOnOutputVideoHook;
  TFFFrameHookEvent FOnInputFrameHook, FOnOutputFrameHook;
  TFFPreviewBitmapEvent FOnPreviewBitmap;
  TFFProgressEvent FOnProgress;
  TNotifyEvent FOnTerminate;
  TNotifyEvent FOnDestroy;
  std::atomic<int64_t> FReportInterval{500000};
  std::atomic<int64_t> FPreviewInterval{100000};
  // added: makes FWaveBuffer and FWavePlayer with the job and frees them at
  // its end, the player first (its queue thread reads the ring). Declared
  // after both, so it runs after their initialisers.
  struct TWaveOwner {
    explicit TWaveOwner(TCustomFFmpeg& AJob);
    ~TWaveOwner();
    TWaveOwner(const TWaveOwner&) = delete;
    TWaveOwner& operator=(const TWaveOwner&) = delete;
    TCustomFFmpeg& Job;
  } FWaveOwner{*this};
  // added: the hooks' picture copies. Each hooked frame gets a counted buffer
  // of its own from these pools (reused once released), so a filter or an
  // encoder that keeps a frame never sees a later frame's pixels.
  struct TPicturePool {
    AVBufferPool* Pool = nullptr;
    int Size = 0;
    TPicturePool() = default;
    ~TPicturePool();
    TPicturePool(const TPicturePool&) = delete;
    TPicturePool& operator=(const TPicturePool&) = delete;
  } FInputPicturePool, FOutputPicturePool;

  // --- life cycle and run control (FFmpeg.cpp)
  // Starts the one run of the job (in a thread of its own with AUseThread).
  void StartConvert(bool AUseThread, TThreadPriority APriority = tpNormal);
  void Stop(bool AWaitForStop, bool ADropHeld = false);
  void Cancel(bool AWaitForStop, bool ADropHeld = false);
  void Pause();
  void Resume();
  void Step();
  // The run frame: set-up, transcode, clean-up, one termination.
  void DoConvert();
  void DoTerminate();
  // Called by the video output step after a frame of a single step.
  void PauseAfterStep();
  // Records an exception that ended the run (logged at llQuiet).
  void RecordFatal(const std::string& AMsg);
  void SetPostHooks(TPostHooks AValue);
  void ChangePostHooks(TPostHooks AValue);

  // --- run-time controls and clean-up (FFmpeg.cpp)
  bool SendFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags);
  bool QueueFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg, int flags,
                          double pts);
  void SetRateEmulation(int AValue);
  void WriteVideoHookBitsPixel(int AValue);
  AVFormatContext* GetOutputFile(int Index);
  void Cleanup();

  // --- transcode set-up (FFmpegSetup.cpp)
  bool InitTranscode();
  int transcode_init();
  int init_input_stream(int ist_index, std::string& error);
  void dump_stream_mapping();

  // --- transcode loop (FFmpegLoop.cpp)
  // The functions each packet passes are marked hot: the compiler places them
  // together, so a step between two demuxer reads touches few cache lines.
  void transcode();
  [[gnu::hot]] bool need_output();
  [[gnu::hot]] TOutputStream* choose_output();
  [[gnu::cold]] void log_invalid_cur_dts(const TOutputStream* ost);
  [[gnu::hot]] int transcode_step();
  int transcode_from_filter(TFilterGraph* graph, TInputStream** best_ist);
  bool got_eagain();
  [[gnu::hot]] void reset_eagain();
  void FinishTranscode();

  // --- output stream initialisation (FFmpegSetup.cpp)
  int init_output_stream(TOutputStream* ost, std::string& error);
  // init_output_stream for a stream not yet initialised; a failure ends the run.
  void init_output_stream_or_fail(TOutputStream* ost);
  int init_output_stream_encode(TOutputStream* ost);
  int init_output_stream_streamcopy(TOutputStream* ost);
  void init_encoder_time_base(TOutputStream* ost, AVRational default_time_base);
  void set_encoder_id(TOutputFile* of, TOutputStream* ost);
  void parse_forced_key_frames(char* kf, TOutputStream* ost, AVCodecContext* avctx);
  int init_output_bsfs(TOutputStream* ost);
  int check_init_output_file(TOutputFile* of, int file_index);
  void print_sdp();
  TInputStream* get_input_stream(TOutputStream* ost);
  static int compare_int64(int64_t a, int64_t b);

  // --- input reading (FFmpegRead.cpp)
  [[gnu::hot]] int process_input(int file_index);
  [[gnu::hot]] int get_input_packet(TInputFile* f, AVPacket* pkt);
  int seek_to_start(TInputFile* ifile, AVFormatContext* is);
  AVRational duration_max(int64_t tmp, int64_t* duration, AVRational tmp_time_base, AVRational time_base);
  // The read path's rare turns, out of the per-packet code.
  [[gnu::cold]] void report_new_stream(int input_index, AVPacket* pkt);
  [[gnu::cold]] int input_read_failed(TInputFile* ifile, AVPacket* pkt, int ret, bool* AGot);
  [[gnu::cold]] void report_corrupt_packet(TInputFile* ifile, const AVPacket* pkt);
  [[gnu::cold]] void debug_ts_demuxer(TInputFile* ifile, TInputStream* ist, const AVPacket* pkt);
  [[gnu::cold]] void debug_ts_ffencoder(TInputFile* ifile, TInputStream* ist, const AVPacket* pkt);
  [[gnu::cold]] void correct_ts_wrap(TInputFile* ifile, TInputStream* ist, AVPacket* pkt);
  [[gnu::cold]] void add_stream_side_data(TInputStream* ist, AVPacket* pkt);
  [[gnu::cold]] void take_out_discontinuity(TInputFile* ifile, TInputStream* ist, AVPacket* pkt, int64_t delta,
                                            bool AOfStream);
  [[gnu::cold]] void drop_invalid_ts(TInputStream* ist, AVPacket* pkt, bool APts);

  // --- decoding path
  // The last stream that copies pkt takes its data over: pkt is spent after the call.
  // dts_us: the packet's DTS in microseconds when the caller already has it.
  [[gnu::hot]] int process_input_packet(TInputStream* ist, AVPacket* pkt, int no_eof, int64_t dts_us = AV_NOPTS_VALUE);
  int decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt);
  int decode_audio(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed);
  int decode_video(TInputStream* ist, AVPacket* pkt, int* got_output, int64_t* duration_pts, int eof,
                   int* decode_failed);
  void check_decode_result(TInputStream* ist, int* got_output, int ret, const char* kind);
  int send_frame_to_filters(TInputStream* ist, AVFrame* decoded_frame);
  int ifilter_send_frame(TInputFilter* ifilter, AVFrame* frame);
  int ifilter_send_eof(TInputFilter* ifilter, int64_t pts);
  int send_filter_eof(TInputStream* ist);
  int ifilter_has_all_input_formats(TFilterGraph* fg);
  int ifilter_parameters_from_codecpar(TInputFilter* ifilter, AVCodecParameters* par);

  // --- filter reaping and encoding
  int reap_filters(int flush);
  void do_video_out(TOutputFile* of, TOutputStream* ost, AVFrame* next_picture, double sync_ipts);
  void do_video_stats(TOutputStream* ost, int frame_size);
  void do_audio_out(TOutputFile* of, TOutputStream* ost, AVFrame* frame);
  void do_subtitle_out(TOutputFile* of, TOutputStream* ost, AVSubtitle* sub);
  void flush_encoders();
  void finish_output_stream(TOutputStream* ost);

  // --- stream copy (FFmpegMux.cpp)
  [[gnu::hot]] int check_output_constraints(TInputStream* ist, TOutputStream* ost);
  // ATake: the packet's data is moved, not referenced (it is spent after the call).
  [[gnu::hot]] void do_streamcopy(TInputStream* ist, TOutputStream* ost, AVPacket* pkt, bool ATake);
  void settle_rescale_delta(TInputStream* ist);

  // --- subtitles and sub2video
  int transcode_subtitles(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed);
  void sub2video_update(TInputStream* ist, AVSubtitle* sub);
  void sub2video_heartbeat(TInputStream* ist, int64_t pts);
  void sub2video_flush(TInputStream* ist);
  int sub2video_get_blank_frame(TInputStream* ist);
  void sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h, AVSubtitleRect* r);
  void sub2video_push_ref(TInputStream* ist, int64_t pts);

  // --- packet output and muxing (FFmpegMux.cpp)
  // The first failed muxer write of the run: the run then ends as a failure.
  std::string FMuxErrMsg;
  // Why the header of an output file could not be written.
  std::string FHeaderErrMsg;
  void RecordOutputIdentity(TOutputFile* of);
  // Opens an output's file for writing (creating or truncating it) unless it
  // is open or the format needs none; a failure's text is FHeaderErrMsg.
  int OpenOutputIO(TOutputFile* of);
  // Packets reused from one read, or one copied packet, to the next.
  TPacketPtr FReadPacket;
  TPacketPtr FCopyPacket;
  [[gnu::hot]] AVPacket* ScratchPacket(TPacketPtr& AHolder);
  // The encoder half of init_output_stream.
  int init_output_stream_encoder(TOutputStream* ost, std::string& error);
  [[gnu::hot]] void write_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, int unqueue);
  // The muxing path's rare turns, out of the per-packet code.
  [[gnu::cold]] void queue_packet(TOutputStream* ost, AVPacket* pkt);
  [[gnu::cold]] void replace_invalid_dts(AVFormatContext* s, TOutputStream* ost, AVPacket* pkt);
  [[gnu::cold]] void raise_non_monotonous_dts(AVFormatContext* s, TOutputStream* ost, AVPacket* pkt, int64_t floor);
  [[gnu::cold]] void debug_ts_muxer(TOutputStream* ost, const AVPacket* pkt);
  [[gnu::cold]] void mux_write_failed(TOutputStream* ost, int ret);
  [[gnu::hot]] void output_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, int eof);
  void close_output_stream(TOutputStream* ost);
  void close_all_output_streams(TOutputStream* ost, int this_stream, int others);
  int check_recording_time(TOutputStream* ost);
  void ffmpeg_cleanup();

  // --- progress report (FFmpegReport.cpp)
  void print_report(int is_last_report, int64_t timer_start, int64_t cur_time);
  void print_final_stats(int64_t total_size);

  // --- hooks and previews
  void pre_process_video_frame(TInputStream* ist, AVFrame* frame);
  void CallVideoHook(bool AIsInput, TFormatConverter* AConverter, AVFrame* APicture, AVCodecContext* ACodecCtx,
                     int AFrameNumber, int64_t APTS, bool& APictureInBitmap);
  void DoPostHooks(AVFrame* APicture, AVCodecContext* AEncCtx, int AFrameNumber, int64_t APTS,
                   bool& APictureInBitmap);
  // added: the output hooks with what video encoding knows of the frame (its
  // number once encoded, its time in microseconds); sets the flag that the
  // output converter's bitmap holds this picture, for DoPostHooks.
  void CallOutputHooks(AVFrame* frame, AVCodecContext* enc, int AFrameNumber, int64_t APTS,
                       bool& APictureInBitmap);
  // added: the frame takes a copy of its picture from the pool (the hooks
  // work on it); False, with AAllocError or the size error logged, when none
  // could be made.
  bool CopyForHooks(AVFrame* frame, TPicturePool& APool, const char* AAllocError);

  // --- audio preview
  bool WaveOpen(int ASampleRate, int AChannels);
  static void WaveRead(void* userdata, uint8_t* stream, int len);
  int ResampleForPreview(AVFrame* frame, TAudioParam* ASource, uint8_t** AOut);
  // Ends the preview ring's writing side and closes the preview device.
  void WaveEndRun();
  // Pauses or resumes the preview device (nothing while there is none).
  void WavePause();
  void WaveResume();
  // added: the feeding step of audio encoding, for every audio frame it
  // encodes (after the output audio hook): opens the device, converts the
  // frame and hands it to the preview ring without ever waiting for room.
  void PreviewAudioFrame(AVFrame* frame, AVCodecContext* enc);
  // Frees the preview window and zeroes the preview times; the converter stays.
  void ResetPreview();

protected:
  // The guarded part of the run frame: the set-up (unless it already ran),
  // then the transcode; raises with FLastErrMsg when the set-up fails.
  virtual void RunTranscode();

private:
  friend class TConvertThread;
  void RunConvert();  // the body of a run: DoConvert, then FStopEvent set
  std::mutex FRunLock;  // orders StartConvert against Cancel
};

// ---------------------------------------------------------------------------
// One task of the encoder component: a job with one decoder per opened input
// and the option records its files were opened with.
class TFFmpeg : public TCustomFFmpeg {
public:
  TFFmpeg();
  ~TFFmpeg() override;
  std::string ClassName() const override { return "TFFmpeg"; }
  const TComponent* LogParent() const override { return FParent; }

  std::vector<TFFDecoder*> FDecoders;
  std::vector<TInputOptions*> FInputOptions;
  std::vector<TOutputOptions*> FOutputOptions;
  TFFBaseComponent* FParent = nullptr;

  int InputCount() const { return Fnb_input_files; }
  TFFBaseComponent* Parent() const { return FParent; }
  void SetParent(TFFBaseComponent* AParent) { FParent = AParent; }

  // The decoder of input I, made (without owner) on first use.
  TFFDecoder* Decoders(int I);
  TInputOptions GetInputOptions(int I) const;
  void SetInputOptions(int I, const TInputOptions& AValue);
  void ResetInputOptions(int I);
  TOutputOptions GetOutputOptions(int I) const;
  void SetOutputOptions(int I, const TOutputOptions& AValue);
  void ResetOutputOptions(int I);
};
