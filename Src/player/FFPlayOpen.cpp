// Opening a media file, the read loop, the play loop and closing streams.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "FFBasePlay.h"
#include "SDL2Stubs.h"

// Opens a media input and runs its playback stream. StreamOpen builds a shared TVideoState with
// its packet queues, frame queues and clocks, then runs OpenInput in the caller's thread or on a
// read thread, and can wait until FileOpened leaves 0. OpenInput opens the demuxer, probes the
// streams, picks video, audio and subtitle streams and starts a decoder thread for each through
// stream_component_open. ReadThread then applies pauses, seeks and flushes, throttles on full
// queues, reports the end of media and routes packets to the queues. StreamOpened starts the event
// and play threads, and the play loop refreshes video and handles events under FDataLock until
// ShutdownStream hands the state to stream_close. FLastRead is shared with decode_interrupt_cb: a
// read's start time, 0 for a cancel, or INT64_MAX for no time-out; PlayerThreadHook, when set, is
// called with a phase name such as "opening" or "seek made".
std::atomic<void (*)(const char*)> PlayerThreadHook{nullptr};

namespace {

// Linux thread names hold at most 15 characters plus the terminator; the 16-byte buffer truncates
// longer names so that pthread_setname_np does not reject them.
void NameThisThread(const char* AName) {
  char name[16];
  std::snprintf(name, sizeof name, "%s", AName);
  pthread_setname_np(pthread_self(), name);
}

// Null gives false. A match sets is->IsDevice, and the read loop then never reports the end of
// media for that input.
bool IsDeviceFormat(const AVInputFormat* f) {
  if (!f) return false;
  const char* n = f->name;
  if (!strcmp(n, "vfwcap") || !strcmp(n, "vfwcapture") || !strcmp(n, "dshow")) return true;
  if (f->priv_class) {
    const AVClassCategory c = f->priv_class->category;
    return c == AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT || c == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
           c == AV_CLASS_CATEGORY_DEVICE_INPUT;
  }
  return false;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---------------------------------------------------------------------------
// Interrupt callback

// Given the stream state itself, not the player: a close lets go of the
// player's reference before it raises the abort, and a read blocked on a
// stalled source must see that abort at once, not at the time-out.
int TFFBasePlayer::decode_interrupt_cb(void* ctx) {
  TVideoState* is = static_cast<TVideoState*>(ctx);
  TFFBasePlayer* p = is->Owner;
  try {
    // While the application terminates, every blocking FFmpeg call on this input is broken off at
    // once.
    if (AppTerminating) return 1;
    const int64_t last = p->FLastRead;
    // A cancel puts 0 there just before it raises the abort: either one seen
    // is the cancel, never a time-out.
    if (is->abort_request || last == 0) {
      p->LogMsg(llInfo, "connecting/reading broken");
      return 1;
    }
    // INT64_MAX means no read is timed, because ReadSideEnd and the end of ReadThread store it; a
    // time-out below 1 turns the check off.
    if (last == INT64_MAX || p->ReadTimeout() < 1) return 0;
    // ReadTimeout is taken as milliseconds against microseconds from av_gettime_relative: a
    // time-out of 5000 breaks a read started more than 5,000,000 us ago.
    if (dyn::av_gettime_relative() - last > int64_t(p->ReadTimeout()) * 1000) {
      p->LogMsg(llInfo, "connecting/reading timeout");
      return 1;
    }
  } catch (...) {
    // Any exception aborts the FFmpeg call, because none may propagate into FFmpeg's C code.
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// StreamOpen and OpenInput

bool TFFBasePlayer::StreamOpen(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool APaused,
                               bool AWait) {
  // The previous state is cleared before the new one is built, so only one stream is set up at a
  // time.
  ClearVideoState();
  TVideoStateRef ref;
  try {
    // Reported with the text of the C original's allocator, but here the failure is a
    // std::bad_alloc from make_shared.
    ref = std::make_shared<TVideoState>();
  } catch (const std::bad_alloc&) {
    ReportError("av_mallocz() failed.", true);
    return false;
  }
  TVideoState* is = ref.get();
  // A weak back-reference: ReadSideEnd and OpenInput take a shared reference from it with lock()
  // without keeping the state alive by themselves.
  is->self = ref;
  // The interrupt callback reaches the player only through this field, because it gets the state
  // as its opaque pointer.
  is->Owner = this;
  {
    std::lock_guard<std::mutex> lk(FOpenStateLock);
    // Reset under the same lock that PlayThreadExecute takes to report the first play, so the two
    // steps cannot interleave.
    FPlayReported = false;
  }
  // Opened paused, open_paused marks the pause as the open's own; the refresh loop keeps
  // refreshing while it is set, so the first picture can still be shown.
  if (APaused) {
    is->paused = 1;
    is->open_paused = 1;
    is->step = 0;
  }
  if (FStepToKeyFrame) is->step_to_key_frame = 1;
  is->filename = AFileName;
  is->afilename = FileNameToFFmpeg(AFileName);
  is->iformat = AFormat;
  is->xleft = is->ytop = 0;
  // Each frame queue is tied to the packet queue it is fed from. If any one of the six inits
  // fails, DiscardStream closes what was already made.
  if (frame_queue_init(&is->pictq, &is->videoq, VIDEO_PICTURE_QUEUE_SIZE, 1) < 0 ||
      frame_queue_init(&is->subpq, &is->subtitleq, SUBPICTURE_QUEUE_SIZE, 0) < 0 ||
      frame_queue_init(&is->sampq, &is->audioq, SAMPLE_QUEUE_SIZE, 1) < 0 || packet_queue_init(&is->videoq) < 0 ||
      packet_queue_init(&is->audioq) < 0 || packet_queue_init(&is->subtitleq) < 0) {
    DiscardStream(is);
    return false;
  }
  // Each clock follows the serial of its queue, so a seek's flush makes the old readings stale;
  // the external clock follows its own serial instead.
  init_clock(&is->vidclk, &is->videoq.serial);
  init_clock(&is->audclk, &is->audioq.serial);
  init_clock(&is->extclk, &is->extclk.serial);
  // -1 until the first audio frame gives the audio clock a serial.
  is->audio_clock_serial = -1;
  is->audio_pitch = FAudioPitch.load();
  is->av_sync_type = int(Fav_sync_type.load());
  // All three clocks take the playback speed, so the master clock runs at that speed whichever one
  // it is.
  const double speed = FPlaybackSpeed;
  is->vidclk.speed = speed;
  is->audclk.speed = speed;
  is->extclk.speed = speed;
  // Opened paused: the clocks stand until the stream is resumed.
  if (APaused) is->vidclk.paused = is->audclk.paused = is->extclk.paused = 1;
  // With AWait, StreamOpen publishes the state itself after the wait; otherwise OpenInput does it
  // and calls StreamOpened.
  is->wait_for_stream_opened = AWait ? 1 : 0;
  is->open_in_caller_thread = FOpenInCallerThread ? 1 : 0;
  {
    // Handed out as set up, with a pause or resume asked while it was not
    // made yet (the stream that played still closing): the last ask wins.
    std::lock_guard<std::mutex> lk(FOpenAskLock);
    // The ask is taken and cleared in one step under FOpenAskLock, so an ask arriving later is not
    // lost and one taken here is not applied twice.
    if (FOpenPauseAsk) SetOpeningPaused(is, *std::exchange(FOpenPauseAsk, std::nullopt));
    SetVideoStateCB(ref);
  }

  if (FOpenInCallerThread) {
    // In this mode a failed open has already ended the read side through the fail lambda in
    // OpenInput.
    if (OpenInput(is) < 0) {
      if (AWait) DiscardStream(is);
      return false;
    }
    if (!AWait) return true;
  }
  {
    // tid_lock guards read_tid, because stream_close moves the thread out under the same lock to
    // join it.
    std::lock_guard<std::mutex> lk(is->tid_lock);
    try {
      // The read thread opens the input itself unless it was opened in the caller's thread. It
      // logs exceptions, and SDLThreadEnds runs on every exit.
      is->read_tid = std::thread([this, is] {
        NameThisThread("read_thread");
        try {
          ReadThread(is);
        } catch (const std::exception& e) {
          LogMsg(llFatal, std::string("read_thread: ") + e.what());
        } catch (...) {
          LogMsg(llFatal, "read_thread: unknown exception");
        }
        SDLThreadEnds();
      });
    } catch (const std::system_error& e) {
      // A thread that cannot start leaves no reader, so the state is closed at once.
      LogMsg(llFatal, FormatText("SDL_CreateThread(): %s", e.what()));
      DiscardStream(is);
      return false;
    }
  }
  if (!AWait) return true;
  // FileOpened is 0 while opening, 1 once opened, and -1 or -2 after a failure. On the main
  // thread, messages keep being pumped during the wait.
  while (is->FileOpened == 0) {
    if (IsMainThread()) PumpMessages();
    SleepMs(10);
  }
  // A success is published here, as wait_for_stream_opened kept OpenInput from doing it.
  if (is->FileOpened > 0) {
    std::lock_guard<std::mutex> lk(FStateLock);
    FVideoState = ref;
    return true;
  }
  // -1 means ReadSideEnd is still running; it stores -2 at its end, and the state is discarded
  // only then.
  while (is->FileOpened == -1) {
    if (IsMainThread()) PumpMessages();
    SleepMs(10);
  }
  DiscardStream(is);
  return false;
}

int TFFBasePlayer::OpenInput(TVideoState* is) {
  int ret = 0;
  AVFormatContext* ic = nullptr;
  AVDictionary* format_opts = nullptr;
  int st_index[AVMEDIA_TYPE_NB];
  // -1 marks a media type for which no stream has been chosen yet.
  for (int& i : st_index) i = -1;
  is->last_video_stream = is->video_stream = -1;
  is->last_audio_stream = is->audio_stream = -1;
  is->last_subtitle_stream = is->subtitle_stream = -1;
  is->eof = 0;

  // The context is closed here only until it is stored in is->ic; from then on stream_close owns
  // it. In the caller-thread mode no ReadThread runs, so the fail lambda ends the read side
  // itself.
  auto fail = [&](int code) {
    dyn::av_dict_free(&format_opts);
    if (ic && is->ic.load() != ic) dyn::avformat_close_input(&ic);
    if (is->open_in_caller_thread) ReadSideEnd(is, code);
    return code;
  };

  ic = dyn::avformat_alloc_context();
  if (!ic) {
    LogMsg(llFatal, "Could not allocate context.");
    return fail(AVERROR(ENOMEM));
  }
  // The state, not the player, is passed as the opaque pointer; the comment above
  // decode_interrupt_cb gives the reason.
  ic->interrupt_callback.callback = decode_interrupt_cb;
  ic->interrupt_callback.opaque = is;
  dyn::av_dict_copy(&format_opts, FOptions->format_opts(), 0);
  bool scan_all_pmts_set = false;
  // MPEG-TS probing scans all PMTs unless the user set the option; scan_all_pmts_set records that
  // it was added here, so that it can be removed after the open.
  if (!dyn::av_dict_get(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    dyn::av_dict_set(&format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("opening");
  // The open is timed from here, so the interrupt callback can end a source that stalls while
  // connecting.
  FLastRead = dyn::av_gettime_relative();
  {
    TKeepLibrariesLoaded keep;
    ret = dyn::avformat_open_input(&ic, is->afilename.c_str(), is->iformat, &format_opts);
  }
  if (ret < 0) {
    // avformat_open_input frees the context and nulls the pointer on failure; clearing ic keeps
    // fail from closing it a second time.
    ic = nullptr;  // freed by the failed open
    ReportError(print_error(is->filename, ret), true);
    return fail(-1);
  }
  if (is->abort_request) return fail(-1);
  // The added option is removed so that it is not reported below as unknown.
  if (scan_all_pmts_set) dyn::av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // Entries left in the dictionary after the open were not taken by the demuxer and are only
  // logged.
  for (const AVDictionaryEntry* t = nullptr; (t = dyn::av_dict_get(format_opts, "", t, AV_DICT_IGNORE_SUFFIX));)
    LogMsg(llError, FormatText("Option %s not found, ignored.", t->key));
  dyn::av_dict_free(&format_opts);

  // From here stream_close owns the context, and fail no longer closes it.
  is->ic = ic;
  FAVFormatContext = ic;
  // OpenSize is measured only for normally seekable, non-custom I/O; it stays negative otherwise,
  // and SourceCut then never reports a cut.
  if (ic->pb && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) && !(ic->flags & AVFMT_FLAG_CUSTOM_IO))
    is->OpenSize = dyn::avio_size(ic->pb);
  if (Fgenpts) ic->flags |= AVFMT_FLAG_GENPTS;
  dyn::av_format_inject_global_side_data(ic);

  if (Ffind_stream_info) {
    FLastRead = dyn::av_gettime_relative();
    AVDictionary** opts = setup_find_stream_info_opts(ic, FOptions->codec_opts());
    // Probing may add streams, but the option array was built for the streams present before it,
    // so it is freed by that count.
    const unsigned orig_nb_streams = ic->nb_streams;
    auto free_opts = [&] {
      if (!opts) return;
      for (unsigned i = 0; i < orig_nb_streams; i++) dyn::av_dict_free(&opts[i]);
      dyn::av_freep(&opts);
    };
    if (is->abort_request) {
      free_opts();
      return fail(-1);
    }
    try {
      // The before-find-stream-info event is handed to Deliver; an exception it throws is logged
      // and the open goes on.
      Deliver([this] { DoBeforeFindStreamInfo(); });
    } catch (const std::exception& e) {
      LogMsg(llError, std::string("OnBeforeFindStreamInfo: ") + e.what());
    }
    // The timer restarts just before probing, so the delivered event's run time is not counted
    // against the read time-out.
    FLastRead = dyn::av_gettime_relative();
    ret = dyn::avformat_find_stream_info(ic, opts);
    free_opts();
    if (ret < 0) {
      ReportError(FormatText("%s: could not find codec parameters", is->filename.c_str()), true);
      return fail(-1);
    }
    if (is->abort_request) return fail(-1);
  }
  // Clears end-of-file and error flags left by probing, so the first read in the loop does not
  // take them for its own.
  if (ic->pb) {
    ic->pb->eof_reached = 0;
    ic->pb->error = 0;
  }
  // A negative setting means automatic: byte seeking is used for formats with timestamp
  // discontinuities, except ogg.
  if (Fseek_by_bytes < 0)
    Fseek_by_bytes = (ic->iformat->flags & AVFMT_TS_DISCONT) && strcmp("ogg", ic->iformat->name) != 0 ? 1 : 0;
  // Frame durations longer than this many seconds are treated as jumps: 10 s for discontinuous
  // formats, otherwise an hour.
  is->max_frame_duration = (ic->iformat->flags & AVFMT_TS_DISCONT) ? 10.0 : 3600.0;
  is->IsImage2 = strcmp(ic->iformat->name, "image2") == 0;
  is->IsDevice = IsDeviceFormat(ic->iformat);
  if (ic->start_time != AV_NOPTS_VALUE) is->StartTime = ic->start_time;
  is->FileDuration = ic->duration == AV_NOPTS_VALUE ? -1 : ic->duration;

  // The start time counts from the file's own start: a file starting at 1.4 s with a start time of
  // 10 s is sought to 11.4 s, in AV_TIME_BASE units. A failed seek is only warned about.
  if (Fstart_time != AV_NOPTS_VALUE) {
    int64_t timestamp = Fstart_time;
    if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
    FLastRead = dyn::av_gettime_relative();
    if (dyn::avformat_seek_file(ic, -1, INT64_MIN, timestamp, INT64_MAX, 0) < 0)
      LogMsg(llWarning, FormatText("%s: could not seek to position %0.3f", is->filename.c_str(),
                                   double(timestamp) / AV_TIME_BASE));
  }
  is->realtime = is_realtime(ic);
  dyn::av_dump_format(ic, 0, is->afilename.c_str(), 0);

  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    const int type = st->codecpar->codec_type;
    // The wanted specifiers are indexed by type + 1, so AVMEDIA_TYPE_UNKNOWN (-1) fits in slot 0.
    // The first stream that matches a specifier wins.
    if (type >= 0 && type < AVMEDIA_TYPE_NB && !Fwanted_stream_spec[type + 1].empty() && st_index[type] == -1)
      if (check_stream_specifier(ic, st, Fwanted_stream_spec[type + 1].c_str()) > 0) st_index[type] = int(i);
  }
  for (int i = 0; i < AVMEDIA_TYPE_NB; i++) {
    if (!Fwanted_stream_spec[i + 1].empty() && st_index[i] == -1) {
      LogMsg(llError, FormatText("Stream specifier %s does not match any %s stream",
                                 Fwanted_stream_spec[i + 1].c_str(), dyn::av_get_media_type_string(AVMediaType(i))));
      // INT_MAX names no stream, so av_find_best_stream finds none for this type instead of
      // falling back to the best one.
      st_index[i] = INT_MAX;
    }
  }
  if (!Fvideo_disable)
    st_index[AVMEDIA_TYPE_VIDEO] =
        dyn::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
  // Audio is chosen related to the chosen video stream, and subtitles related to the audio stream,
  // or to the video stream when there is no audio.
  if (!Faudio_disable)
    st_index[AVMEDIA_TYPE_AUDIO] = dyn::av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                            st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
  if (!Fvideo_disable && !Fsubtitle_disable)
    st_index[AVMEDIA_TYPE_SUBTITLE] = dyn::av_find_best_stream(
        ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
        st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);

  is->show_mode = int(FShowMode);
  // The default window size comes from the chosen video stream's size and guessed sample aspect
  // ratio, even if its decoder later fails to open.
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) {
    AVStream* st = ic->streams[st_index[AVMEDIA_TYPE_VIDEO]];
    AVCodecParameters* par = st->codecpar;
    const AVRational sar = dyn::av_guess_sample_aspect_ratio(ic, st, nullptr);
    if (par->width) set_default_window_size(par->width, par->height, sar);
  }
  // An open given up meanwhile starts no more threads: each one started
  // (the sound device's, the decoders' and their frame threads) would only be
  // awaited again by the close.
  if (is->abort_request) return fail(-1);
  // Audio is opened first, and its failure is not fatal by itself; only having neither audio nor
  // video fails the open.
  if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_AUDIO]);
  if (is->abort_request) return fail(-1);
  ret = -1;
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) ret = stream_component_open(is, st_index[AVMEDIA_TYPE_VIDEO]);
  // In automatic mode the show mode is video when a video decoder opened, and sound waves
  // otherwise.
  if (is->show_mode == SHOW_MODE_AUTO) is->show_mode = ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (is->abort_request) return fail(-1);
  if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0) stream_component_open(is, st_index[AVMEDIA_TYPE_SUBTITLE]);

  if (is->video_stream < 0 && is->audio_stream < 0) {
    std::string msg;
    // The message names the disable flags that left nothing to play; it is stored in FLastErrMsg
    // and logged.
    if (Faudio_disable && (Fvideo_disable || Fdisplay_disable))
      msg = "There is not any stream to play while audio and video/display disabled at the same time.";
    else if (Faudio_disable)
      msg = "There is no video stream to play while audio disabled.";
    else if (Fdisplay_disable)
      msg = "There is no audio stream to play while display disabled.";
    else if (Fvideo_disable)
      msg = "There is no audio stream to play while video disabled.";
    else
      msg = FormatText("Failed to open file \"%s\" or configure filtergraph", is->filename.c_str());
    {
      std::lock_guard<std::mutex> lk(FTextLock);
      FLastErrMsg = msg;
    }
    LogMsg(llFatal, msg);
    return fail(-1);
  }
  // A negative setting means automatic: a real-time source reads without limit.
  if (Finfinite_buffer < 0 && is->realtime) Finfinite_buffer = 1;
  FPictEvent.SetEvent();
  // Storing 1 releases the wait in StreamOpen.
  is->FileOpened = 1;
  if (!is->wait_for_stream_opened) {
    {
      std::lock_guard<std::mutex> lk(FStateLock);
      // A shared reference is taken from the weak self; it is empty only when the state is already
      // gone.
      FVideoState = is->self.lock();
    }
    StreamOpened();
  }
  return 0;
}

void TFFBasePlayer::set_default_window_size(int width, int height, AVRational sar) {
  // 32767 stands for an unknown screen size. When both sizes are unknown the source height is
  // used, so the window keeps the picture's height.
  int max_width = Fscreen_width > 0 ? Fscreen_width.load() : 32767;
  int max_height = Fscreen_height > 0 ? Fscreen_height.load() : 32767;
  if (max_width == 32767 && max_height == 32767) max_height = height;
  // The picture's shape within that area (no zoom).
  AVRational aspect = sar;
  if (aspect.num <= 0 || aspect.den <= 0) aspect = {1, 1};
  // Width follows height times the display aspect and is rounded down to even. For 720x576 with
  // SAR 16:15 and no screen size, h is 576 and w is 576*11520/8640 = 768.
  int64_t num = int64_t(aspect.num) * width, den = int64_t(aspect.den) * height;
  int h = max_height;
  int w = int(den ? (int64_t(h) * num / den) : width) & ~1;
  // Too wide for the screen, the width is clamped and the height derived from it instead, also
  // even.
  if (w > max_width) {
    w = max_width;
    h = int(num ? (int64_t(w) * den / num) : height) & ~1;
  }
  // At least 1x1, even when the shape gives zero.
  Fdefault_width = std::max(w, 1);
  Fdefault_height = std::max(h, 1);
}

// ---------------------------------------------------------------------------
// Components

int TFFBasePlayer::DecoderStart(TDecoder* d, std::function<void()> fn, const char* thread_name) {
  // The queue is started before the thread, so the decoder does not see a queue that has not yet
  // started.
  packet_queue_start(d->queue);
  try {
    // Exceptions end the decoder thread with a log entry; a thread that cannot start is reported
    // as ENOMEM.
    d->decoder_tid = std::thread([this, fn = std::move(fn), thread_name] {
      NameThisThread(thread_name);
      try {
        fn();
      } catch (const std::exception& e) {
        LogMsg(llFatal, FormatText("%s: %s", thread_name, e.what()));
      } catch (...) {
        LogMsg(llFatal, FormatText("%s: unknown exception", thread_name));
      }
    });
  } catch (const std::system_error& e) {
    LogMsg(llError, FormatText("SDL_CreateThread(): %s", e.what()));
    return AVERROR(ENOMEM);
  }
  return 0;
}

int TFFBasePlayer::stream_component_open(TVideoState* is, int stream_index) {
  AVFormatContext* ic = is->ic;
  // An out-of-range index fails before any context is made.
  if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return -1;
  AVCodecContext* avctx = dyn::avcodec_alloc_context3(nullptr);
  if (!avctx) return AVERROR(ENOMEM);
  AVDictionary* opts = nullptr;
  bool decoder_owns = false;
  int ret = 0;
  AVStream* st = ic->streams[stream_index];
  // The codec context is freed here unless decoder_init took it over; the option dictionary is
  // freed on every exit.
  auto finish = [&](int r) {
    if (!decoder_owns) dyn::avcodec_free_context(&avctx);
    dyn::av_dict_free(&opts);
    return r;
  };
  ret = dyn::avcodec_parameters_to_context(avctx, st->codecpar);
  if (ret < 0) return finish(ret);
  avctx->pkt_timebase = st->time_base;
  // Text subtitles still open; they only log that bitmap subtitles alone are supported.
  if (avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    const AVCodecDescriptor* desc = dyn::avcodec_descriptor_get(avctx->codec_id);
    if (desc && !(desc->props & AV_CODEC_PROP_BITMAP_SUB)) LogMsg(llError, "Only bitmap based subtitles supported.");
  }
  const AVCodec* codec = dyn::avcodec_find_decoder(avctx->codec_id);
  std::string forced;
  switch (avctx->codec_type) {
    // last_*_stream is recorded even when the open fails further on.
    case AVMEDIA_TYPE_AUDIO: is->last_audio_stream = stream_index; forced = Faudio_codec_name; break;
    case AVMEDIA_TYPE_SUBTITLE: is->last_subtitle_stream = stream_index; forced = Fsubtitle_codec_name; break;
    case AVMEDIA_TYPE_VIDEO: is->last_video_stream = stream_index; forced = Fvideo_codec_name; break;
    default: break;
  }
  // A forced decoder name overrides the one found by codec id; an unknown name fails the open.
  if (!forced.empty()) codec = dyn::avcodec_find_decoder_by_name(forced.c_str());
  if (!codec) {
    if (!forced.empty())
      ReportError(FormatText("No codec could be found with name \"%s\"", forced.c_str()), false);
    else
      ReportError(FormatText("No decoder could be found for codec %s", dyn::avcodec_get_name(avctx->codec_id)),
                  false);
    return finish(AVERROR(EINVAL));
  }
  avctx->codec_id = codec->id;
  // The lowres setting is clamped to the decoder's maximum and passed both as a field and as an
  // option.
  int stream_lowres = Flowres;
  if (stream_lowres > codec->max_lowres) {
    LogMsg(llWarning, FormatText("The maximum value for lowres supported by the decoder is %d", codec->max_lowres));
    stream_lowres = codec->max_lowres;
  }
  avctx->lowres = stream_lowres;
  if (Ffast) avctx->flags2 |= AV_CODEC_FLAG2_FAST;
  try {
    opts = filter_codec_opts(FOptions->codec_opts(), avctx->codec_id, ic, st, codec);
  } catch (const std::exception& e) {
    ReportError(e.what(), false);
    return finish(AVERROR(EINVAL));
  }
  // The decoder picks its own thread count unless the codec options set one.
  if (!dyn::av_dict_get(opts, "threads", nullptr, 0)) dyn::av_dict_set(&opts, "threads", "auto", 0);
  if (stream_lowres) dyn::av_dict_set_int(&opts, "lowres", stream_lowres, 0);
  if ((ret = dyn::avcodec_open2(avctx, codec, &opts)) < 0) {
    ReportError("avcodec_open2() failed.", false);
    return finish(ret);
  }
  // Unlike the format options, a codec option left over after the open fails the stream.
  if (const AVDictionaryEntry* t = dyn::av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    ReportError(FormatText("Option %s not found.", t->key), false);
    return finish(AVERROR_OPTION_NOT_FOUND);
  }
  is->eof = 0;

  switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
      AVChannelLayout layout{};
      int sample_rate;
      // With the filter, the device is opened for the sink's rate and layout; without it, for the
      // decoder's.
      if (!FDisableAudioFilter) {
        is->audio_filter_src.freq = avctx->sample_rate;
        is->audio_filter_src.channels = avctx->ch_layout.nb_channels;
        dyn::av_channel_layout_uninit(&is->audio_filter_src.ch_layout);
        // Only a native-order layout is copied; any other order leaves the filter source's layout
        // uninitialized.
        if (avctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
          dyn::av_channel_layout_copy(&is->audio_filter_src.ch_layout, &avctx->ch_layout);
        is->audio_filter_src.fmt = avctx->sample_fmt;
        if ((ret = ConfigureAudioFilters(is, AudioFilters(), false)) < 0) return finish(ret);
        AVFilterContext* sink = is->out_audio_filter;
        sample_rate = dyn::av_buffersink_get_sample_rate(sink);
        if ((ret = dyn::av_buffersink_get_ch_layout(sink, &layout)) < 0) return finish(ret);
      } else {
        sample_rate = avctx->sample_rate;
        dyn::av_channel_layout_copy(&layout, &avctx->ch_layout);
      }
      {
        std::lock_guard<TSDLLoader> lk(*SDLLoader());
        // Under the SDL loader's lock. A non-negative result is the device's buffer size in bytes.
        ret = AudioOpen(is, &layout, sample_rate, &is->audio_tgt);
      }
      dyn::av_channel_layout_uninit(&layout);
      if (ret < 0) return finish(ret);
      is->audio_hw_buf_size = ret;
      // The source format starts equal to the device's.
      is->audio_src.freq = is->audio_tgt.freq;
      is->audio_src.channels = is->audio_tgt.channels;
      dyn::av_channel_layout_uninit(&is->audio_src.ch_layout);
      dyn::av_channel_layout_copy(&is->audio_src.ch_layout, &is->audio_tgt.ch_layout);
      is->audio_src.fmt = is->audio_tgt.fmt;
      is->audio_src.frame_size = is->audio_tgt.frame_size;
      is->audio_src.bytes_per_sec = is->audio_tgt.bytes_per_sec;
      is->audio_buf_size = 0;
      is->audio_buf_index = 0;
      // Each older difference weighs less by this factor, so after AUDIO_DIFF_AVG_NB measures its
      // weight has fallen to 0.01.
      is->audio_diff_avg_coef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
      is->audio_diff_avg_count = 0;
      // The threshold is the device buffer's length in seconds: 8192 bytes at 176400 bytes per
      // second gives about 0.046 s.
      is->audio_diff_threshold = double(is->audio_hw_buf_size) / is->audio_tgt.bytes_per_sec;
      is->audio_stream = stream_index;
      is->audio_st = st;
      is->AudioDuration =
          st->duration == AV_NOPTS_VALUE ? -1 : dyn::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
      // From here the decoder owns avctx, and finish no longer frees it.
      decoder_init(&is->auddec, avctx, &is->audioq, &is->continue_read_thread);
      decoder_owns = true;
      // Formats that cannot seek generically start audio decoding from the stream's start time.
      if ((ic->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
          !ic->iformat->read_seek) {
        is->auddec.start_pts = st->start_time;
        is->auddec.start_pts_tb = st->time_base;
      }
      if ((ret = DecoderStart(&is->auddec, [this, is] { AudioThread(is); }, "audio_decoder")) < 0)
        return finish(ret);
      // The sound device is unpaused only once its decoder thread has started.
      dyn::SDL_PauseAudioDevice(FAudioDeviceID, 0);
      break;
    }
    case AVMEDIA_TYPE_VIDEO: {
      is->video_stream = stream_index;
      is->video_st = st;
      is->viddec_width = avctx->width;
      is->viddec_height = avctx->height;
      const AVRational afr = st->avg_frame_rate, rfr = st->r_frame_rate;
      // The frame delay comes from the average frame rate, else from the real base rate, else 0.04
      // s; 30000/1001 fps gives about 0.0334 s.
      if (afr.num && afr.den)
        is->frame_delay = av_q2d(av_inv_q(afr));
      else if (rfr.num && rfr.den)
        is->frame_delay = av_q2d(av_inv_q(rfr));
      else
        is->frame_delay = 0.04;
      decoder_init(&is->viddec, avctx, &is->videoq, &is->continue_read_thread);
      decoder_owns = true;
      if ((ret = DecoderStart(&is->viddec, [this, is] { VideoThread(is); }, "video_decoder")) < 0)
        return finish(ret);
      // Asks the read loop to queue the stream's attached picture, which is sent only once.
      is->queue_attachments_req = 1;
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      is->subtitle_stream = stream_index;
      is->subtitle_st = st;
      decoder_init(&is->subdec, avctx, &is->subtitleq, &is->continue_read_thread);
      decoder_owns = true;
      if ((ret = DecoderStart(&is->subdec, [this, is] { SubtitleThread(is); }, "subtitle_decoder")) < 0)
        return finish(ret);
      break;
    default:
      break;
  }
  return finish(ret);
}

void TFFBasePlayer::stream_component_close(TVideoState* is, int stream_index) {
  AVFormatContext* ic = is->ic;
  // Does nothing without a context or for an index out of range.
  if (!ic || stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return;
  AVStream* st = ic->streams[stream_index];
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // The decoder thread is aborted first, so nothing still uses the filter graph, the resampler
      // or the buffers freed below.
      decoder_abort(&is->auddec, &is->sampq);
      {
        // Freed by the audio thread as it ends; also when it never ran.
        std::lock_guard<std::mutex> lk(is->agraph_lock);
        dyn::avfilter_graph_free(&is->agraph);
        is->in_audio_filter = is->out_audio_filter = nullptr;
      }
      // The device id is swapped for 0, so each device is closed only once.
      if (const uint32_t id = FAudioDeviceID.exchange(0)) dyn::SDL_CloseAudioDevice(id);
      decoder_destroy(&is->auddec);
      dyn::av_freep(&is->audio_buf2);
      is->audio_buf2_size = 0;
      dyn::swr_free(&is->swr_ctx);
      dyn::av_freep(&is->audio_buf1);
      is->audio_buf1_size = 0;
      is->audio_buf = nullptr;
      // The SoundTouch instance is destroyed only when that library function is loaded.
      if (is->soundtouch && dyn::soundtouch_destroyInstance) dyn::soundtouch_destroyInstance(is->soundtouch);
      is->soundtouch = nullptr;
      break;
    case AVMEDIA_TYPE_VIDEO:
      decoder_abort(&is->viddec, &is->pictq);
      decoder_destroy(&is->viddec);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      decoder_abort(&is->subdec, &is->subpq);
      decoder_destroy(&is->subdec);
      break;
    default:
      break;
  }
  // The stream fields are cleared only after the teardown, so the code above still sees the stream
  // as open.
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      is->audio_st = nullptr;
      is->audio_stream = -1;
      is->AudioDuration = -1;
      break;
    case AVMEDIA_TYPE_VIDEO:
      is->video_st = nullptr;
      is->video_stream = -1;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      is->subtitle_st = nullptr;
      is->subtitle_stream = -1;
      break;
    default:
      break;
  }
}

void TFFBasePlayer::stream_close(TVideoState* is) {
  // Only the first call closes the state; each later call returns at once.
  if (is->closed.exchange(true)) return;
  is->abort_request = 1;
  // Every thread of the stream hears of the end at once and ends beside the
  // others while the reader is awaited, not one after the other.
  for (TPacketQueue* q : {&is->videoq, &is->audioq, &is->subtitleq}) packet_queue_abort(q);
  for (TFrameQueue* f : {&is->pictq, &is->sampq, &is->subpq}) frame_queue_signal(f);
  is->continue_read_thread.notify_all();
  std::thread reader;
  {
    std::lock_guard<std::mutex> lk(is->tid_lock);
    reader = std::move(is->read_tid);
  }
  if (reader.joinable()) {
    // Called from the read thread itself, the reader cannot join itself and is detached instead.
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();
    else
      reader.join();
  }
  // Closing the sound device waits while SDL's thread plays out about two
  // buffers, and freeing the video decoder waits for each of its frame
  // threads: the two are done side by side.
  std::thread audio_closer;
  if (is->audio_stream >= 0) {
    try {
      audio_closer = std::thread([this, is] {
        try {
          stream_component_close(is, is->audio_stream);
        } catch (...) {
          LogMsg(llFatal, "closing the sound stream failed");
        }
        SDLThreadEnds();
      });
    } catch (const std::system_error&) {
      // When no thread can be started, the sound stream is closed here before the video stream.
      stream_component_close(is, is->audio_stream);
    }
  }
  if (is->video_stream >= 0) stream_component_close(is, is->video_stream);
  if (audio_closer.joinable()) audio_closer.join();
  // Subtitles are closed after both the sound stream and the video stream have closed.
  if (is->subtitle_stream >= 0) stream_component_close(is, is->subtitle_stream);
  {
    // Built for a sound stream whose device then failed to open.
    std::lock_guard<std::mutex> lk(is->agraph_lock);
    dyn::avfilter_graph_free(&is->agraph);
  }
  // The context is taken out atomically, so it is closed once and others see null from then on.
  AVFormatContext* ic = is->ic.exchange(nullptr);
  if (ic) dyn::avformat_close_input(&ic);
  // The queues are destroyed last, when no reader or decoder thread can still use them.
  packet_queue_destroy(&is->videoq);
  packet_queue_destroy(&is->audioq);
  packet_queue_destroy(&is->subtitleq);
  frame_queue_destroy(&is->pictq);
  frame_queue_destroy(&is->sampq);
  frame_queue_destroy(&is->subpq);
  if (is->attached_pic_pending) dyn::av_frame_free(&is->attached_pic_pending);
}

// ---------------------------------------------------------------------------
// The read thread

void TFFBasePlayer::ReadSideEnd(TVideoState* is, int AResult) {
  // A state that never opened is marked failed; one that opened keeps 1.
  if (is->FileOpened != 1) is->FileOpened = -1;
  // INT64_MAX stops the time-out, and with no callback the context is never broken off again.
  FLastRead = INT64_MAX;
  if (AVFormatContext* ic = is->ic) ic->interrupt_callback.callback = nullptr;
  // The shared reference keeps the state alive for the rest of the function, even while others
  // drop theirs.
  TVideoStateRef ref = is->self.lock();
  {
    std::lock_guard<std::mutex> lk(FStateLock);
    // The callback reference is cleared only while it still points at this state, not at a newer
    // one.
    if (FVideoStateCB.get() == is) FVideoStateCB.reset();
  }
  if (is->FileOpened != 1) FDecoder->SetFileHandle(nullptr);
  FAVFormatContext = nullptr;
  is->read_side_done = true;
  // A nonzero result queues a quit event for the play loop.
  if (AResult != 0) {
    PushQuitEvent(is);
    SleepMs(10);
  }
  // -2 tells the wait in StreamOpen that the failure is complete; StartFailThread gets the shared
  // reference.
  if (is->FileOpened == -1) {
    is->FileOpened = -2;
    if (ref) StartFailThread(ref);
  }
}

// Empties the packet queues of a seek or flush and opens a new serial.
void TFFBasePlayer::FlushPacketQueues(TVideoState* is) {
  // -1 drops any audio frame taken from before the flush.
  is->audio_frame_available = -1;
  for (auto [index, q] : {std::pair{is->audio_stream.load(), &is->audioq},
                          std::pair{is->subtitle_stream.load(), &is->subtitleq}}) {
    if (index < 0) continue;
    packet_queue_flush(q);
    // The flush marker follows the emptied queue, so the decoder drops what it holds from before.
    packet_queue_put_flush(q);
  }
  if (is->video_stream >= 0) {
    is->seek_flushed = 0;
    packet_queue_flush(&is->videoq);
    packet_queue_put_flush(&is->videoq);
    // Reset so that waiters block until a picture from the new serial is queued.
    FPictEvent.ResetEvent();
  }
}

// Whether the input ended before its data: a file now shorter than when it
// was opened, or one whose index places data past its end.
bool TFFBasePlayer::SourceCut(TVideoState* is) {
  AVFormatContext* ic = is->ic;
  // A negative OpenSize means the size was never measured, and then no cut is reported.
  if (is->OpenSize < 0 || !ic || !ic->pb) return false;
  const int64_t size = dyn::avio_size(ic->pb);
  if (size < 0) return false;
  if (size < is->OpenSize) return true;
  for (int index : {is->video_stream.load(), is->audio_stream.load()}) {
    if (index < 0 || unsigned(index) >= ic->nb_streams) continue;
    AVStream* st = ic->streams[index];
    const int n = dyn::avformat_index_get_entries_count(st);
    const AVIndexEntry* last = n > 0 ? dyn::avformat_index_get_entry(st, n - 1) : nullptr;
    // The last index entry ends past the file: an entry at 1,000,000 of 50,000 bytes in a
    // 1,020,000-byte file gives true.
    if (last && last->pos + last->size > size) return true;
  }
  return false;
}

// The input reads the streams open and drops the others. Set by the reader
// only: the demuxer looks at a stream's discard more than once within one
// av_read_frame, and a track switched by another thread meanwhile made it
// drop a packet it had read without freeing it.
static void read_open_streams(TVideoState* is, AVFormatContext* ic) {
  const int open[] = {is->video_stream, is->audio_stream, is->subtitle_stream};
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const bool read = std::find(std::begin(open), std::end(open), int(i)) != std::end(open);
    const AVDiscard discard = read ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    // Written only on a change, so a value already set is left alone.
    if (ic->streams[i]->discard != discard) ic->streams[i]->discard = discard;
  }
}

void TFFBasePlayer::ReadThread(TVideoState* is) {
  // Unless the caller's thread already opened the input, it is opened here; a failure ends the
  // read side with its code.
  if (!is->open_in_caller_thread) {
    const int r = OpenInput(is);
    if (r < 0) {
      ReadSideEnd(is, r);
      return;
    }
  }
  AVFormatContext* ic = is->ic;
  AVPacket* pkt = dyn::av_packet_alloc();
  if (!pkt) {
    ReadSideEnd(is, AVERROR(ENOMEM));
    return;
  }
  int result = 0;
  while (!is->abort_request) {
    read_open_streams(is, ic);
    // Pause changes are passed to the demuxer, which network protocols use to pause the source.
    if (is->paused != is->last_paused) {
      is->last_paused = is->paused;
      if (is->paused)
        is->read_pause_return = dyn::av_read_pause(ic);
      else
        dyn::av_read_play(ic);
    }
    // Paused RTSP and MMSH sources are not read at all; the loop only sleeps.
    if (is->paused && (!strcmp(ic->iformat->name, "rtsp") ||
                       (ic->pb && !strncmp(is->filename.c_str(), "mmsh:", 5)))) {
      SleepMs(10);
      continue;
    }
    if (is->seek_req) {
      int64_t seek_target, rel;
      int seek_flags;
      {
        // seek_again is cleared under the lock, so a seek asked after this point is noticed when
        // the seek ends.
        std::lock_guard<std::mutex> lk(is->seek_lock);
        seek_target = is->seek_pos;
        rel = is->seek_rel;
        seek_flags = is->seek_flags;
        is->seek_again = 0;
      }
      // A relative seek bounds the target on the side it moved from: a forward seek to 12,000,000
      // by 10,000,000 allows no position before 2,000,002. An absolute seek is unbounded.
      const int64_t seek_min = rel > 0 ? seek_target - rel + 2 : INT64_MIN;
      const int64_t seek_max = rel < 0 ? seek_target - rel - 2 : INT64_MAX;
      FLastRead = dyn::av_gettime_relative();
      int ret = dyn::avformat_seek_file(ic, -1, seek_min, seek_target, seek_max, seek_flags);
      // A failed seek is tried once more with the backward flag inverted.
      if (ret < 0) {
        FLastRead = dyn::av_gettime_relative();
        ret = dyn::avformat_seek_file(ic, -1, seek_min, seek_target, seek_max, seek_flags ^ AVSEEK_FLAG_BACKWARD);
      }
      if (ret < 0) {
        ReportError(FormatText("%s: error while seeking", is->filename.c_str()), false);
      } else {
        // Marked before the flush: the decoder may answer with its first new
        // picture before this thread gets further. Only the video decoder's
        // own flush, from now on, marks its pictures as the new place's.
        is->seek_flushed = 0;
        is->seek_done = 1;
        if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("seek made");
        FlushPacketQueues(is);
        // Played on, the new place's sound waits for its first picture to be
        // on screen (a busy machine may decode or draw it late), and the
        // clocks start there: the position never leads the picture shown.
        if (!is->seek_paused && is->video_st && get_master_sync_type(is) != AV_SYNC_EXTERNAL_CLOCK)
          is->clock_waits_picture = 2;
        is->ReceivedEnd = INT64_MIN;  // what came in before says nothing of the new place
        // The video queue's new serial after the flush marks the first frames from the new place.
        is->seek_serial = is->videoq.serial.load();
        is->continue_vserial = is->seek_continue ? is->videoq.serial.load() : -1;
        is->continue_aserial = is->seek_continue ? is->audioq.serial.load() : -1;
        // A byte seek gives no time, so the external clock is set to NAN; otherwise to the target
        // in seconds.
        if (seek_flags & AVSEEK_FLAG_BYTE)
          set_clock(&is->extclk, NAN, 0);
        else
          set_clock(&is->extclk, seek_target / double(AV_TIME_BASE), 0);
        // A pending flush is dropped, because the seek's own flush covered it.
        is->flush_req = 0;
      }
      // Reset so that read errors and the end of the file are logged again after the seek.
      is->IOEOFLog = is->IOERRLog = 0;
      is->EndEventDone = 0;
      // Set by the seek that was made (before its flush) only: after a failed
      // one the mark would drop the queued pictures, and on a paused stream
      // show the next one, though play goes on from where it was.
      is->pictq_total_size = 0;
      is->queue_attachments_req = 1;
      is->eof = 0;
      // The lock is held to the end of this block, so a new seek asked now sets seek_again before
      // or after this check, never during it.
      std::lock_guard<std::mutex> lk(is->seek_lock);
      is->seek_continue = 0;
      is->seeks_ended++;
      // seek_req stays set, so the next pass makes the newer seek.
      if (is->seek_again) continue;  // a newer seek was asked meanwhile
      if (ret < 0) {
        is->seek_paused = 0;
        FSeeking = false;  // no first picture will end this seek
        if (is->video_stream >= 0) FPictEvent.SetEvent();
      }
      // Without video, no first picture ends the seek, so it ends here.
      if (is->video_stream < 0) FSeeking = false;
      is->seek_req = 0;
      FSeekEvent.SetEvent();
    } else if (is->flush_req) {
      is->seek_flushed = 0;
      is->seek_done = 1;
      FlushPacketQueues(is);
      set_clock(&is->extclk, double(AV_NOPTS_VALUE), 0);
      is->flush_req = 0;
      is->seek_done = 1;
    }
    if (is->queue_attachments_req) {
      AVStream* vst = is->video_st;
      // The cover art is queued once, followed by a null packet so that the decoder outputs it.
      if (vst && (vst->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        if (dyn::av_packet_ref(pkt, &vst->attached_pic) < 0) {
          result = AVERROR(ENOMEM);
          break;
        }
        packet_queue_put(&is->videoq, pkt);
        packet_queue_put_nullpacket(&is->videoq, pkt, is->video_stream);
      }
      is->queue_attachments_req = 0;
    }
    // Unless buffering is unlimited, reading pauses while the queues hold more than MAX_QUEUE_SIZE
    // bytes or every open stream has enough; each wait lasts 10 ms or until a decoder wakes the
    // reader.
    if (Finfinite_buffer < 1 &&
        (is->audioq.size + is->videoq.size + is->subtitleq.size > MAX_QUEUE_SIZE ||
         (stream_has_enough_packets(is->audio_st, is->audio_stream, &is->audioq) &&
          stream_has_enough_packets(is->video_st, is->video_stream, &is->videoq) &&
          stream_has_enough_packets(is->subtitle_st, is->subtitle_stream, &is->subtitleq)))) {
      std::unique_lock<std::mutex> lk(is->wait_mutex);
      is->continue_read_thread.wait_for(lk, std::chrono::milliseconds(10));
      continue;
    }
    // End of the media.
    if (!is->paused && !is->IsDevice && !is->EndEventDone &&
        (!is->audio_st || (is->auddec.finished == is->audioq.serial && frame_queue_nb_remaining(&is->sampq) == 0)) &&
        (!is->video_st || (is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0))) {
      is->EndEventDone = 1;
      SetPlayState(psEnd);
      // Unless the repeat type is rtEnd, RepeatAction runs on the end.
      if (FRepeatType != rtEnd) RepeatAction();
    }
    is->Reading = 1;
    // Each read is timed, so a stalled source ends through the interrupt callback.
    FLastRead = dyn::av_gettime_relative();
    int ret = dyn::av_read_frame(ic, pkt);
    if (is->abort_request) {
      // A packet read while the stream was being closed is unreferenced before leaving.
      if (ret >= 0) dyn::av_packet_unref(pkt);
      is->Reading = 0;
      break;
    }
    is->Reading = 0;
    if (ret < 0) {
      // A failed read wakes threads waiting for a picture, which may never come.
      if (is->video_stream >= 0) FPictEvent.SetEvent();
      AVIOContext* pb = ic->pb;
      auto report_error = [&](int code) {
        if (!is->IsImage2 && !is->IOERRLog) {
          is->IOERRLog = 1;
          ReportError(print_error("error while reading file " + is->filename, code), false);
        }
      };
      // A failed read of the source (a reset connection, a removed card),
      // as opposed to its end or a time-out, which is logged on its own.
      const int io_error = pb ? pb->error : 0;
      // Error codes for retry, end of file and exit are not read failures.
      const bool read_failed = io_error < 0 && io_error != AVERROR(EAGAIN) && io_error != AVERROR_EOF &&
                               io_error != AVERROR_EXIT;
      bool at_eof = false;
      if (read_failed && FCheckIOERR) {
        // Nothing more will come: what was read plays out and play ends.
        report_error(io_error);
        at_eof = true;
      } else if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
        at_eof = true;
      } else if (ret == AVERROR(EAGAIN) || io_error == AVERROR(EAGAIN)) {
        SleepMs(10);
        if (pb) pb->eof_reached = 0, pb->error = 0;
      } else if (pb && dyn::avio_feof(pb)) {
        // Without FCheckIOEOF the end is cleared and the source read again, so a file still
        // growing goes on playing.
        if (FCheckIOEOF)
          at_eof = true;
        else
          pb->eof_reached = 0, pb->error = 0;
      } else {
        report_error(ret);
        // Other errors are logged once; -1 counts as the end only when FNegativeOneAsEOF is set.
        if (ret == -1 && FNegativeOneAsEOF) at_eof = true;
      }
      if (at_eof) {
        // The null packets are queued once for each end, so that each decoder drains its frames.
        if (!is->eof) {
          if (is->video_stream >= 0) packet_queue_put_nullpacket(&is->videoq, pkt, is->video_stream);
          if (is->audio_stream >= 0) packet_queue_put_nullpacket(&is->audioq, pkt, is->audio_stream);
          if (is->subtitle_stream >= 0) packet_queue_put_nullpacket(&is->subtitleq, pkt, is->subtitle_stream);
          is->eof = 1;
        }
        // Once the sound queue is empty, its end is flagged and waiters on the sample queue are
        // woken.
        if (is->audio_stream >= 0 && is->audioq.nb_packets == 0) {
          is->audioq.eof = 1;
          frame_queue_signal(&is->sampq);
        }
        if (!is->IsImage2 && !is->IOEOFLog) {
          is->IOEOFLog = 1;
          LogMsg(llInfo, FormatText("reach end of file: %s", is->filename.c_str()));
          // Only on the first end logged, a source found cut short is reported once.
          if (!is->DataCut && SourceCut(is)) {
            is->DataCut = 1;
            ReportError(FormatText("%s: the file ends before its data", is->filename.c_str()), false);
          }
        }
        if (pb) pb->error = 0;
      }
      // An error left set is cleared, so the next pass reads again.
      if (pb && pb->error) {  // cleared, and the read is tried again
        pb->eof_reached = 0;
        pb->error = 0;
      }
      std::unique_lock<std::mutex> lk(is->wait_mutex);
      is->continue_read_thread.wait_for(lk, std::chrono::milliseconds(10));
      continue;
    }
    is->eof = 0;
    AVStream* vst = is->video_st;
    // DataEnd is the furthest end reached by the video stream's packets, or the audio stream's
    // when there is no video, in microseconds from StartTime: pts 90000 plus duration 3000 at
    // 1/90000 gives 1,033,333 minus StartTime.
    if (pkt->pts != AV_NOPTS_VALUE && pkt->stream_index == (is->video_stream >= 0 ? is->video_stream : is->audio_stream)) {
      const int64_t end = dyn::av_rescale_q(pkt->pts + pkt->duration, ic->streams[pkt->stream_index]->time_base,
                                            AVRational{1, AV_TIME_BASE}) - is->StartTime;
      if (end > is->DataEnd) is->DataEnd = end;
    }
    if (pkt->stream_index == is->video_stream || pkt->stream_index == is->audio_stream) {
      // ReceivedEnd uses pts, or dts when pts is missing, from video and audio packets alike.
      const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (ts != AV_NOPTS_VALUE) {
        const int64_t end = dyn::av_rescale_q(ts + pkt->duration, ic->streams[pkt->stream_index]->time_base,
                                              AVRational{1, AV_TIME_BASE}) - is->StartTime;
        if (end > is->ReceivedEnd) is->ReceivedEnd = end;
      }
    }
    // Video packets of an attached picture are dropped, since its picture is queued from the
    // stream itself; packets of streams not open are unreferenced.
    if (pkt->stream_index == is->audio_stream)
      packet_queue_put(&is->audioq, pkt);
    else if (pkt->stream_index == is->video_stream && vst && !(vst->disposition & AV_DISPOSITION_ATTACHED_PIC))
      packet_queue_put(&is->videoq, pkt);
    else if (pkt->stream_index == is->subtitle_stream)
      packet_queue_put(&is->subtitleq, pkt);
    else
      dyn::av_packet_unref(pkt);
  }
  dyn::av_packet_free(&pkt);
  // seek_paused is cleared, so the refresh loop stops refreshing for a seek.
  is->seek_paused = 0;
  FLastRead = INT64_MAX;
  ReadSideEnd(is, result);
}

// ---------------------------------------------------------------------------
// After the open; the play loop; closing

void TFFBasePlayer::StreamOpened() {
  // FTryOpen is cleared on every exit, including one by exception.
  struct TClearTryOpen {
    TFFBasePlayer* p;
    ~TClearTryOpen() { p->FTryOpen = false; }
  } clear{this};
  TVideoStateRef is = VideoStateRef();
  if (is) FDecoder->SetFileHandle(is->ic);
  FOptions->init_opts();
  try {
    // The file-open event is handed to Deliver; an exception it throws is logged.
    Deliver([this] { DoFileOpen(); });
  } catch (const std::exception& e) {
    LogMsg(llError, std::string("OnFileOpen: ") + e.what());
  }
  // The previous event thread is deleted and a new one started for this stream.
  delete FFFEventThread;
  FFFEventThread = new TPlayerThread();
  FFFEventThread->Start([this] { EventThreadExecute(); });
  FLooping = false;
  FStopEvent.ResetEvent();
  // The previous play thread is awaited and freed before the new one starts.
  if (FPlayThread) {
    FPlayThread->WaitFor();
    delete FPlayThread;
  }
  FPlayThread = new TPlayerThread();
  FPlayThread->Start([this] { PlayThreadExecute(); });
  while (!FLooping && !FPlayThread->Done()) SleepMs(1);
  StartSDLEventThread();
}

void TFFBasePlayer::PlayThreadExecute() {
  NameThisThread("play_thread");
  {
    // A stream opened paused may have queued its first picture before this
    // thread ran: its pause is reported here, after the play, once.
    std::lock_guard<std::mutex> lk(FOpenStateLock);
    // A step request is reported as psStep, and a stream still paused from the open as psPause.
    SetPlayState(psPlay);
    FPlayReported = true;
    TVideoStateRef is = VideoStateRef();
    if (is && is->step)
      SetPlayState(psStep);
    else if (is && is->open_paused > 1 && is->paused)
      SetPlayState(psPause);
  }
  try {
    EventLoop();
  } catch (const std::exception& e) {
    LogMsg(llFatal, std::string("PlayThread Exception: ") + e.what());
    // After an exception the stream is shut down under the data lock.
    std::lock_guard<std::timed_mutex> lk(FDataLock);
    ShutdownStream();
  }
  {
    // The loop ended on finding no stream open: one an open took over from
    // is closed here.
    std::lock_guard<std::timed_mutex> lk(FDataLock);
    bool closing;
    {
      std::lock_guard<std::mutex> sl(FStateLock);
      closing = FClosingState != nullptr;
    }
    // Shut down only if a closing state is still waiting; ShutdownStream takes it from
    // FClosingState.
    if (closing) ShutdownStream();
  }
  SetPlayState(psStop);
  // FStopEvent tells waiters that the play thread has finished.
  FStopEvent.SetEvent();
}

// Returns true with an event, or false when no stream is open or the application is terminating.
bool TFFBasePlayer::RefreshLoopWaitEvent(TPlayerEvent& AEvent) {
  double remaining_time = 0.0;
  while (!AppTerminating && !FEventQueue.Popup(AEvent)) {
    if (remaining_time > 0.0) {
      std::unique_lock<std::mutex> lk(FWakeLock);
      // The first pass does not wait; later ones wait for the time VideoRefresh left or until
      // FWake is set.
      FWakeCond.wait_for(lk, std::chrono::microseconds(int64_t(remaining_time * 1e6)), [this] { return FWake; });
      FWake = false;
    }
    remaining_time = REFRESH_RATE;
    TVideoStateRef is = VideoStateRef();
    if (!is) return false;
    // A paused stream is refreshed only when forced, seeking or still paused from its open.
    if (!is->paused || is->force_refresh || is->seek_paused || is->open_paused || FSeeking) {
      std::lock_guard<std::timed_mutex> lk(FDataLock);
      // The state is read again under the data lock, since it may have been closed meanwhile.
      if (TVideoStateRef cur = VideoStateRef()) VideoRefresh(cur.get(), remaining_time);
    }
  }
  return !AppTerminating;
}

void TFFBasePlayer::EventLoop() {
  // Setting FLooping releases the wait in StreamOpened.
  FLooping = true;
  while (!AppTerminating) {
    TPlayerEvent event;
    if (!RefreshLoopWaitEvent(event)) break;
    // Each event is handled under the data lock, so no refresh runs at the same time.
    std::unique_lock<std::timed_mutex> lk(FDataLock);
    TVideoStateRef is = VideoStateRef();
    // With no stream left, what remains is shut down and the loop ends.
    if (!is) {
      ShutdownStream();
      break;
    }
    switch (event.type) {
      case SDL_QUIT_EVENT:
      case PLAYER_QUIT_EVENT:
        ShutdownStream();
        return;
      case SDL_WINDOW_EVENT:
        if (event.window_event == SDL_WINDOWEVENT_RESIZED) {
          // The new size is stored both as the screen size and as the stream's, and the next
          // refresh redraws.
          Fscreen_width = event.data1;
          Fscreen_height = event.data2;
          is->width = event.data1;
          is->height = event.data2;
          is->force_refresh = 1;
        } else if (event.window_event == SDL_WINDOWEVENT_EXPOSED) {
          is->force_refresh = 1;
        }
        break;
      case SDL_USER_EVENT: HandleUserEvent(&event); break;
      case PLAYER_REFRESH_EVENT:
      case PLAYER_REFRESH_EVENT + 1: is->force_refresh = 1; break;
      default: break;
    }
  }
}

void TFFBasePlayer::ShutdownStream() {
  TVideoStateRef is;
  {
    std::lock_guard<std::mutex> lk(FStateLock);
    is = FVideoState ? FVideoState : FClosingState;
    FVideoState.reset();
    FClosingState.reset();
    FVideoStateCB.reset();
  }
  // The decoder never keeps a handle of an input being closed.
  if (is && FDecoder->FileHandle() == is->ic.load()) FDecoder->SetFileHandle(nullptr);
  if (is) stream_close(is.get());
  DestroyScreen();
  ResetState();
  dyn::av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

// Closes the state, then drops the player's references only where they still point at it.
void TFFBasePlayer::DiscardStream(TVideoState* is) {
  stream_close(is);
  std::lock_guard<std::mutex> lk(FStateLock);
  if (FVideoState.get() == is) FVideoState.reset();
  if (FVideoStateCB.get() == is) FVideoStateCB.reset();
}

bool TFFBasePlayer::SwitchStream(TVideoState* is, int AType, int AStream) {
  int current;
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO: current = is->video_stream; break;
    case AVMEDIA_TYPE_AUDIO: current = is->audio_stream; break;
    case AVMEDIA_TYPE_SUBTITLE: current = is->subtitle_stream; break;
    default: ReportError("the stream type is invalid.", true); return false;
  }
  AVFormatContext* ic = is->ic;
  // Video and audio need a current stream to switch from; subtitles may have none.
  if (AType != AVMEDIA_TYPE_SUBTITLE && current < 0) {
    ReportError("the current stream is invalid.", true);
    return false;
  }
  // -1 is allowed for subtitles only and turns them off.
  if (!ic || AStream < (AType == AVMEDIA_TYPE_SUBTITLE ? -1 : 0) || AStream >= int(ic->nb_streams)) {
    ReportError("the stream index is invalid.", true);
    return false;
  }
  // Switching to the stream already open does nothing.
  if (AStream == current) return true;
  // The refresh reads the streams being switched: it waits meanwhile.
  std::lock_guard<std::timed_mutex> lk(FDataLock);
  // Only subtitles reach this point with -1; they are closed.
  if (AStream == -1) {
    stream_component_close(is, current);
    return true;
  }
  AVCodecParameters* par = ic->streams[AStream]->codecpar;
  if (par->codec_type != AType) {
    ReportError("the stream type is not matched.", true);
    return false;
  }
  // An audio stream with no sample rate or no channels is refused before the current one is
  // closed.
  if (AType == AVMEDIA_TYPE_AUDIO && (!par->sample_rate || !par->ch_layout.nb_channels)) {
    ReportError("the audio stream is invalid.", true);
    return false;
  }
  stream_component_close(is, current);
  stream_component_open(is, AStream);
  // Only after an audio switch is ContinueAfterSwitch called.
  if (AType == AVMEDIA_TYPE_AUDIO) ContinueAfterSwitch(is);
  return true;
}
