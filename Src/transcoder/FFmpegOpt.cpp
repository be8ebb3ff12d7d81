// The option side of a transcoding job: creation, interrupt callbacks, fatal
// errors, the options context of one file and its per-stream lookups.
#include "FFmpegOpt.h"

#include <cstring>

#include "MyUtils.h"

// ---------------------------------------------------------------------------
// Life cycle

TCustomFFmpegOpt::TCustomFFmpegOpt() {
  // The two interrupt callbacks are static functions, so each gets this object as its opaque
  // pointer to reach the job's time stamps, timeouts and broken flag. Reads and writes are polled
  // through separate callbacks with separate timeouts.
  FOptions = new TFFOptions();
  FReadCallback.callback = &TCustomFFmpegOpt::ReadInterruptCallback;
  FReadCallback.opaque = this;
  FWriteCallback.callback = &TCustomFFmpegOpt::WriteInterruptCallback;
  FWriteCallback.opaque = this;
}

TCustomFFmpegOpt::~TCustomFFmpegOpt() {
  // The dyn:: calls go through the loaded libraries, so these strings are freed only while avUtil
  // is still loaded. Closing the progress context also needs avFormat.
  if (LibraryLoader && LibraryLoader->Loaded(avUtil)) {
    // What the option handlers left when no run released it.
    dyn::av_freep(&Fvstats_filename);
    dyn::av_freep(&Fsdp_filename);
    dyn::av_freep(&Fqsv_device);
    if (Fprogress_avio && LibraryLoader->Loaded(avFormat)) dyn::avio_closep(&Fprogress_avio);
  }
  delete FOptions;
  FOptions = nullptr;
}

void TCustomFFmpegOpt::Log(TLogLevel ALevel, const std::string& AMsg) const {
  DefaultLogger()->Log(this, ALevel, AMsg);
}

// A level is wanted only when it does not exceed the logger's level and the logger is active.
// LogFmt checks this before formatting anything.
bool TCustomFFmpegOpt::LogWanted(TLogLevel ALevel) const {
  const TFFLogger* logger = DefaultLogger();
  return ALevel <= logger->LogLevel() && logger->Active();
}

void TCustomFFmpegOpt::LogFmt(TLogLevel ALevel, const char* AFormat, ...) const {
  // Some lines come once per packet: a level the log leaves out costs no formatting.
  if (!LogWanted(ALevel)) return;
  TFFLogger* logger = DefaultLogger();
  va_list args;
  va_start(args, AFormat);
  const std::string text = FormatTextV(AFormat, args);
  va_end(args);
  logger->Log(this, ALevel, text);
}

// ---------------------------------------------------------------------------
// Interrupt callbacks: FFmpeg polls them during blocking I/O; 1 aborts.

namespace {
// now - ALast > ATimeoutMs, in 64 bits (a 32-bit product wraps above 2147483 ms).
bool TimedOut(int64_t ALast, int ATimeoutMs) {
  // INT64_MAX means no activity has been recorded yet, and a timeout below 1 ms turns the check
  // off. With a 5000 ms timeout, CoarseTime() must have moved more than 5000000 units past ALast.
  if (ALast == INT64_MAX || ATimeoutMs < 1) return false;
  return CoarseTime() - ALast > int64_t(ATimeoutMs) * 1000;
}
}  // namespace

// A null opaque never aborts. A broken job is checked before the timeout, so it aborts even while
// data still flows. Because the callback is noexcept and is called from C code, any exception from
// logging is turned into an abort (1).
int TCustomFFmpegOpt::ReadInterruptCallback(void* opaque) noexcept {
  auto* job = static_cast<TCustomFFmpegOpt*>(opaque);
  if (!job) return 0;
  try {
    if (job->FBroken) {
      job->Log(llInfo, "reading/writing broken");
      return 1;
    }
    if (TimedOut(job->FLastRead, job->FReadTimeout)) {
      job->Log(llInfo, "connecting/reading timeout");
      return 1;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}

// Only the timeout aborts a write. write_packet stores FLastWrite just before each
// av_interleaved_write_frame, so the clock restarts with every packet handed to the muxer.
int TCustomFFmpegOpt::WriteInterruptCallback(void* opaque) noexcept {
  auto* job = static_cast<TCustomFFmpegOpt*>(opaque);
  if (!job) return 0;
  try {
    // A stop request does not abort writes: a stopped run still writes its trailers.
    if (TimedOut(job->FLastWrite, job->FWriteTimeout)) {
      job->Log(llInfo, "connecting/writing timeout");
      return 1;
    }
  } catch (...) {
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Fatal errors

void TCustomFFmpegOpt::FatalError(const std::string& AMsg) {
  // The message is stored before logging and throwing, so whoever catches FFmpegException can read
  // FLastErrMsg even if logging itself throws.
  FLastErrMsg = AMsg;
  Log(llFatal, AMsg);
  throw FFmpegException(AMsg);
}

void TCustomFFmpegOpt::FatalErrorFmt(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  const std::string text = FormatTextV(AFormat, args);
  va_end(args);
  FatalError(text);
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches the first entry left. Any entry still in the
// dictionary is an option nobody consumed, and only the first one is reported. When
// HaltOnInvalidOption is off, the run goes on and only FLastErrMsg records the message.
void TCustomFFmpegOpt::assert_avoptions(AVDictionary* m) {
  const AVDictionaryEntry* t = dyn::av_dict_get(m, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!t) return;
  const std::string text = FormatText("Option %s not found.", t->key);
  if (HaltOnInvalidOption) FatalError(text);
  FLastErrMsg = text;
}

void TCustomFFmpegOpt::abort_codec_experimental(const AVCodec* /*c*/, int /*encoder*/) {
  FatalError("abort codec experimental");
}

// Each key present in b is deleted from a, matching case-sensitively; a is left untouched for keys
// that b does not have.
void TCustomFFmpegOpt::remove_avoptions(AVDictionary** a, AVDictionary* b) {
  const AVDictionaryEntry* t = nullptr;
  while ((t = dyn::av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX)))
    dyn::av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

// Returns 1 when the decoder already has an ordered layout or a default could be assigned. Returns
// 0 when the channel count is above guess_layout_max or no default layout exists for that count.
int TCustomFFmpegOpt::guess_input_channel_layout(TInputStream* ist) {
  AVCodecContext* dec = ist->dec_ctx;
  if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return 1;
  const int channels = dec->ch_layout.nb_channels;
  if (channels > ist->guess_layout_max) return 0;
  AVChannelLayout guessed = {};
  dyn::av_channel_layout_default(&guessed, channels);
  if (guessed.order == AV_CHANNEL_ORDER_UNSPEC) return 0;
  // The old layout is released before the guessed one is copied in, so the decoder context now
  // owns the guessed layout.
  dyn::av_channel_layout_uninit(&dec->ch_layout);
  dec->ch_layout = guessed;
  char name[256] = {};
  dyn::av_channel_layout_describe(&dec->ch_layout, name, sizeof(name));
  DefaultLogger()->Log(nullptr, llWarning, "Guessed Channel Layout for Input Stream #%d.%d : %s", ist->file_index,
                       ist->st ? ist->st->index : 0, name);
  return 1;
}

// ---------------------------------------------------------------------------
// Options context

void TCustomFFmpegOpt::init_options(TOptionsContext* o) {
  // Everything starts at zero, then the fields below get non-zero defaults: INT64_MAX means no
  // limit and AV_NOPTS_VALUE means unset. o->g points into FOptions' parse context and stays valid
  // only until uninit_options calls uninit_parse_context.
  std::memset(o, 0, sizeof(*o));
  o->stop_time = INT64_MAX;
  o->mux_max_delay = 0.7f;
  o->start_time = AV_NOPTS_VALUE;
  o->start_time_eof = AV_NOPTS_VALUE;
  o->recording_time = INT64_MAX;
  o->limit_filesize = INT64_MAX;
  o->chapters_input_file = INT32_MAX;
  o->accurate_seek = 1;
  FOptions->init_parse_context();
  o->g = &FOptions->OptionParseContext()->file_opts;
}

void TCustomFFmpegOpt::uninit_options(TOptionsContext* o) {
  // The option table ends at the first entry with a null name, and each u.off is a byte offset
  // into o. For OPT_SPEC fields, the int count is read from the memory right after the array
  // pointer. Strings are freed only for options flagged OPT_STRING.
  for (const TOptionDef* po = FOptionDef; po && po->name; po++) {
    void* dst = reinterpret_cast<uint8_t*>(o) + po->u.off;
    if (po->flags & OPT_SPEC) {
      auto** so = static_cast<TSpecifierOpt**>(dst);
      int* count = reinterpret_cast<int*>(so + 1);
      for (int i = 0; i < *count; i++) {
        dyn::av_freep(&(*so)[i].specifier);
        if (po->flags & OPT_STRING) dyn::av_freep(&(*so)[i].u.str);
      }
      dyn::av_freep(so);
      *count = 0;
    } else if ((po->flags & OPT_OFFSET) && (po->flags & OPT_STRING)) {
      dyn::av_freep(dst);
    }
  }
  for (int i = 0; i < o->nb_stream_maps; i++) dyn::av_freep(&o->stream_maps[i].linklabel);
  dyn::av_freep(&o->stream_maps);
  o->nb_stream_maps = 0;
  dyn::av_freep(&o->audio_channel_maps);
  o->nb_audio_channel_maps = 0;
  dyn::av_freep(&o->streamid_map);
  o->nb_streamid_map = 0;
  dyn::av_freep(&o->attachments);  // the names point into FParseBlocks
  o->nb_attachments = 0;
  FOptions->uninit_parse_context();
  // This is cleared last, because the attachment names freed above point into these blocks.
  FParseBlocks.clear();
}

namespace {
// Entries are applied in order, so the last specifier that matches the stream wins. When nothing
// matches, var keeps its value, and a negative result from check_stream_specifier is fatal. For
// example, with "v" then "v:0", video stream 0 takes the second value.
template <class T, class Get>
void MatchPerStream(TCustomFFmpegOpt* job, const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st,
                    T& var, Get get) {
  for (int i = 0; i < nb; i++) {
    const int ret = check_stream_specifier(s, st, so[i].specifier);
    if (ret > 0) var = get(so[i]);
    else if (ret < 0) job->FatalError(print_error("check_stream_specifier", ret));
  }
}
}  // namespace

void TCustomFFmpegOpt::MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st,
                                         int& var) {
  MatchPerStream(this, so, nb, s, st, var, [](const TSpecifierOpt& e) { return e.u.i; });
}
void TCustomFFmpegOpt::MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st,
                                         int64_t& var) {
  MatchPerStream(this, so, nb, s, st, var, [](const TSpecifierOpt& e) { return e.u.i64; });
}
void TCustomFFmpegOpt::MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st,
                                         double& var) {
  MatchPerStream(this, so, nb, s, st, var, [](const TSpecifierOpt& e) { return e.u.dbl; });
}
void TCustomFFmpegOpt::MatchPerStreamOpt(const TSpecifierOpt* so, int nb, AVFormatContext* s, AVStream* st,
                                         char*& var) {
  MatchPerStream(this, so, nb, s, st, var, [](const TSpecifierOpt& e) { return reinterpret_cast<char*>(e.u.str); });
}

// The specifier must equal mediatype exactly, and entries without a specifier are skipped. As with
// the per-stream lookups, the last matching codec name wins.
void TCustomFFmpegOpt::MatchPerTypeOpt(TOptionsContext* o, const char* mediatype, char*& var) {
  for (int i = 0; i < o->nb_codec_names; i++)
    if (o->codec_names[i].specifier && std::strcmp(o->codec_names[i].specifier, mediatype) == 0)
      var = reinterpret_cast<char*>(o->codec_names[i].u.str);
}

// Builds a new dictionary that the caller owns, cutting each key at its first colon, so "b:v"
// becomes "b". When two keys strip to the same name, the later value overwrites the earlier one.
// An empty input returns null.
AVDictionary* TCustomFFmpegOpt::strip_specifiers(AVDictionary* dict) {
  AVDictionary* ret = nullptr;
  const AVDictionaryEntry* e = nullptr;
  while ((e = dyn::av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const char* colon = std::strchr(e->key, ':');
    const std::string key = colon ? std::string(e->key, size_t(colon - e->key)) : std::string(e->key);
    dyn::av_dict_set(&ret, key.c_str(), e->value, 0);
  }
  return ret;
}

// The catch blocks let this run from clean-up without throwing, and Fnb_output_streams is reset to
// zero in every case.
void TCustomFFmpegOpt::FreeOutputStreams() {
  try {
    for (int i = 0; i < Fnb_output_streams; i++) {
      TOutputStream* ost = Foutput_streams[i];
      if (!ost) continue;
      dyn::av_frame_free(&ost->filtered_frame);
      dyn::av_freep(&ost->avfilter);
      dyn::av_frame_free(&ost->last_frame);
      dyn::av_expr_free(ost->forced_keyframes_pexpr);
      ost->forced_keyframes_pexpr = nullptr;
      for (int j = 0; j < ost->nb_bitstream_filters; j++) dyn::av_bsf_free(&ost->bsf_ctx[j]);
      dyn::av_freep(&ost->bsf_ctx);
      ost->nb_bitstream_filters = 0;
      dyn::av_dict_free(&ost->encoder_opts);
      dyn::av_freep(&ost->forced_keyframes);
      dyn::av_freep(&ost->forced_kf_pts);
      dyn::av_freep(&ost->logfile_prefix);
      dyn::av_freep(&ost->audio_channels_map);
      ost->audio_channels_mapped = 0;
      dyn::av_dict_free(&ost->sws_dict);
      dyn::av_dict_free(&ost->swr_opts);
      dyn::av_dict_free(&ost->resample_opts);
      // The codec library frees the other matrices with the context, not this one.
      if (ost->enc_ctx) dyn::av_freep(&ost->enc_ctx->chroma_intra_matrix);
      dyn::avcodec_free_context(&ost->enc_ctx);
      dyn::avcodec_parameters_free(&ost->ref_par);
      // Queued packets were allocated by queue_packet and are owned by the queue, so each one is
      // freed before the FIFO itself.
      if (ost->muxing_queue) {
        AVPacket* pkt = nullptr;
        while (dyn::av_fifo_can_read(ost->muxing_queue) && dyn::av_fifo_read(ost->muxing_queue, &pkt, 1) >= 0)
          dyn::av_packet_free(&pkt);
        dyn::av_fifo_freep2(&ost->muxing_queue);
      }
      dyn::av_freep(&Foutput_streams[i]);
    }
  } catch (const std::exception& e) {
    LogFmt(llError, "FreeOutputStreams() exception: %s", e.what());
  } catch (...) {
    Log(llError, "FreeOutputStreams() exception: unknown");
  }
  Fnb_output_streams = 0;
}
