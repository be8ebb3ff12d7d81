// The handlers of the option rows served by the options unit: unsupported
// rows, aliases, ambiguous generic options, job and process settings, times
// in seconds and target presets.
#include <cmath>
#include <cstring>
#include <ctime>

#include "FFmpegOpt.h"
#include "MyUtils.h"

namespace {

// Every handler gets its options context as void*; this recovers the per-file context the option
// rows were parsed into.
TOptionsContext* Ctx(void* optctx) { return static_cast<TOptionsContext*>(optctx); }

// Case-insensitive ASCII comparison: the strings match only when every character agrees ignoring
// case and both end at the same place, so "CFR" matches "cfr" but "cfrx" does not.
bool SameTextAscii(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

}  // namespace

// An error text of a handler: LastOptionErrMsg and the log.
#define HANDLER_ERROR(level, ...)               \
  do {                                          \
    const std::string msg_ = FormatText(__VA_ARGS__); \
    SetLastOptionErrMsg(msg_);                  \
    Log(level, msg_);                           \
  } while (0)

// ---------------------------------------------------------------------------
// Unsupported and inert rows

int TCustomFFmpegOpt::opt_not_supported_ignore(void*, const char* opt, const char*) {
  // Unlike opt_not_supported, this returns 0, so parsing goes on after the warning.
  HANDLER_ERROR(llWarning, "options \"%s\" not supported, ignore", opt);
  return 0;
}

// A negative result stops the option parse when the caller halts on invalid options.
int TCustomFFmpegOpt::opt_not_supported(void*, const char* opt, const char*) {
  HANDLER_ERROR(llError, "options \"%s\" not supported", opt);
  return AVERROR(EINVAL);
}

// Accepts the row and its value and does nothing with them.
int TCustomFFmpegOpt::opt_ignore(void*, const char*, const char*) { return 0; }

// Always fails: the row is kept only to give a helpful message.
int TCustomFFmpegOpt::opt_sameq(void*, const char* opt, const char*) {
  HANDLER_ERROR(llWarning,
                "Option \"%s\" was removed. If you are looking for an option to preserve the quality (which is not "
                "what -%s was for), use -qscale 0 or an equivalent quality factor option.",
                opt, opt);
  return AVERROR(EINVAL);
}

// The value is passed on unchanged to the generic "channel" option.
int TCustomFFmpegOpt::opt_video_channel(void*, const char*, const char* arg) {
  Log(llWarning, "This option is deprecated, use -channel.");
  return FOptions->opt_default("channel", arg);
}

int TCustomFFmpegOpt::opt_video_standard(void*, const char*, const char* arg) {
  Log(llWarning, "This option is deprecated, use -standard.");
  return FOptions->opt_default("standard", arg);
}

// ---------------------------------------------------------------------------
// Rows that forward to other rows

int TCustomFFmpegOpt::opt_audio_codec(void* o, const char*, const char* arg) {
  // Each of these forwarders re-enters the row table with a stream-specified name, so "-acodec
  // aac" is handled exactly like "-codec:a aac".
  return parse_option(o, "codec:a", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_video_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_subtitle_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:s", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_data_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:d", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_video_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_audio_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:a", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_data_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:d", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_video_filters(void* o, const char*, const char* arg) {
  return parse_option(o, "filter:v", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_audio_filters(void* o, const char*, const char* arg) {
  return parse_option(o, "filter:a", arg, FOptionDef);
}
int TCustomFFmpegOpt::opt_audio_qscale(void* o, const char*, const char* arg) {
  return parse_option(o, "q:a", arg, FOptionDef);
}

// The first character of the old name becomes the stream specifier and the rest becomes the new
// name: opt + 1 drops the letter and opt[0] is appended after the colon.
int TCustomFFmpegOpt::opt_old2new(void* o, const char* opt, const char* arg) {
  // vtag -> tag:v, absf -> bsf:a ...
  const std::string key = FormatText("%s:%c", opt + 1, opt[0]);
  return parse_option(o, key.c_str(), arg, FOptionDef);
}

// ---------------------------------------------------------------------------
// Ambiguous generic options

int TCustomFFmpegOpt::opt_bitrate(void* o, const char* opt, const char* arg) {
  // The bitrate goes straight into this file's codec dictionary, not through the row table.
  AVDictionary** codec = &Ctx(o)->g->codec_opts;
  // "-ab" means audio and a bare "-b" is taken as video; any other name, such as "b:v", is stored
  // as given.
  if (std::strcmp(opt, "ab") == 0) {
    dyn::av_dict_set(codec, "b:a", arg, 0);
  } else if (std::strcmp(opt, "b") == 0) {
    Log(llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    dyn::av_dict_set(codec, "b:v", arg, 0);
  } else {
    dyn::av_dict_set(codec, opt, arg, 0);
  }
  return 0;
}

// A bare "-qscale" becomes "q:v"; a suffixed one keeps its suffix, so "qscale:a" gives "q" + ":a"
// = "q:a".
int TCustomFFmpegOpt::opt_qscale(void* o, const char* opt, const char* arg) {
  if (std::strcmp(opt, "qscale") == 0) {
    Log(llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return parse_option(o, "q:v", arg, FOptionDef);
  }
  const std::string key = std::string("q") + (opt + std::strlen("qscale"));
  return parse_option(o, key.c_str(), arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_profile(void* o, const char* opt, const char* arg) {
  // As with -b, the bare name is taken as video; "profile:a" and the like are stored under their
  // own name.
  if (std::strcmp(opt, "profile") == 0) {
    Log(llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    dyn::av_dict_set(&Ctx(o)->g->codec_opts, "profile:v", arg, 0);
  } else {
    dyn::av_dict_set(&Ctx(o)->g->codec_opts, opt, arg, 0);
  }
  return 0;
}

// The timecode is written twice: as global metadata "timecode=<arg>" and as the codec option
// gop_timecode. If the metadata row fails, the codec option is not set.
int TCustomFFmpegOpt::opt_timecode(void* o, const char*, const char* arg) {
  const std::string tc = std::string("timecode=") + arg;
  const int ret = parse_option(o, "metadata:g", tc.c_str(), FOptionDef);
  if (ret < 0) return ret;
  return dyn::av_dict_set(&Ctx(o)->g->codec_opts, "gop_timecode", arg, 0);
}

// The layout text is parsed only to derive two numbers. Its channel mask (0 unless the order is
// native) is stored under the option's own name, and its channel count goes to "ac" with the same
// stream specifier. For example, "-channel_layout:a 5.1" sets channel_layout:a to the 5.1 mask and
// ac:a to 6.
int TCustomFFmpegOpt::opt_channel_layout(void* o, const char* opt, const char* arg) {
  AVChannelLayout layout = {};
  if (dyn::av_channel_layout_from_string(&layout, arg) < 0) {
    HANDLER_ERROR(llError, "Unknown channel layout: %s", arg);
    return AVERROR(EINVAL);
  }
  const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
  const int channels = layout.nb_channels;
  // The layout is released before anything can return, since only mask and channels are used
  // afterwards.
  dyn::av_channel_layout_uninit(&layout);
  int ret = opt_default_new(Ctx(o), opt, FormatText("%llu", static_cast<unsigned long long>(mask)).c_str());
  if (ret < 0) return ret;
  const char* colon = std::strchr(opt, ':');
  // With no colon in opt the key is just "ac".
  const std::string key = std::string("ac") + (colon ? colon : "");
  return parse_option(o, key.c_str(), std::to_string(channels).c_str(), FOptionDef);
}

// ---------------------------------------------------------------------------
// Job settings

int TCustomFFmpegOpt::opt_vsync(void*, const char* opt, const char* arg) {
  // Named methods map to the numbers 0, 1, 2 and 255. A numeric text is examined only in the last
  // branch.
  if (SameTextAscii(arg, "cfr")) Fvideo_sync_method = 1;
  else if (SameTextAscii(arg, "vfr")) Fvideo_sync_method = 2;
  else if (SameTextAscii(arg, "passthrough")) Fvideo_sync_method = 0;
  else if (SameTextAscii(arg, "drop")) Fvideo_sync_method = 255;
  else if (Fvideo_sync_method == -1) {
    char* end = nullptr;
    const int v = my_strtol(arg, &end, 10);
    // The text counts as a number only if strtol consumed at least one character and stopped at
    // the terminator, so "1x" and "" are refused.
    const bool number = end && end != arg && !*end;
    if (!number || (v != -1 && v != 0 && v != 1 && v != 2 && v != 255)) {
      HANDLER_ERROR(llError, "The value for \"%s\" was \"%s\" which is invalid", "vsync", arg);
      (void)opt;
      return AVERROR(EINVAL);
    }
    Fvideo_sync_method = v;
  }
  return 0;
}

// -filter_threads and -filter_complex_threads. The filter library aborts the
// process on a negative thread count, so such a value is refused here.
int TCustomFFmpegOpt::opt_filter_threads(void*, const char* opt, const char* arg) {
  int v = 0;
  // A temporary integer row aimed at the local v lets write_option do the integer parsing and its
  // error reporting. The count is checked before it reaches the job.
  TOptionDef row{opt, HAS_ARG | OPT_INT, {}, nullptr, nullptr};
  row.u.dst_ptr = &v;
  const int r = write_option(nullptr, &row, opt, arg);  // raises on a text that is no integer
  if (r < 0) return r;
  if (v < 0) {
    HANDLER_ERROR(llError, "The value for \"%s\" was \"%s\" which is invalid: a thread count is 0 (automatic) or more",
                  opt, arg);
    return AVERROR(EINVAL);
  }
  (std::strcmp(opt, "filter_threads") == 0 ? Ffilter_nbthreads : Ffilter_complex_nbthreads) = v;
  return 0;
}

// The copy is made first, so on allocation failure the previous file name stays in place.
int TCustomFFmpegOpt::opt_vstats_file(void*, const char*, const char* arg) {
  char* copy = dyn::av_strdup(arg);
  if (!copy) return AVERROR(ENOMEM);
  dyn::av_free(Fvstats_filename);
  Fvstats_filename = copy;
  return 0;
}

// The name comes from the local clock. At 14:03:09 it is "vstats_140309.log".
int TCustomFFmpegOpt::opt_vstats(void* o, const char* opt, const char*) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = FormatText("vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
  return opt_vstats_file(o, opt, name.c_str());
}

// The description is copied because the graph keeps it after the option text is gone.
int TCustomFFmpegOpt::opt_filter_complex(void*, const char*, const char* arg) {
  char* desc = dyn::av_strdup(arg);
  if (!desc) return AVERROR(ENOMEM);
  Ffiltergraphs = grow_array(Ffiltergraphs, Fnb_filtergraphs, Fnb_filtergraphs + 1);
  auto* fg = static_cast<TFilterGraph*>(dyn::av_mallocz(sizeof(TFilterGraph)));
  if (!fg) {
    dyn::av_free(desc);
    Fnb_filtergraphs--;  // the slot stays empty and uncounted
    return AVERROR(ENOMEM);
  }
  // The new graph takes the last slot, the one just added to Ffiltergraphs.
  fg->index = Fnb_filtergraphs - 1;
  fg->graph_desc = desc;
  Ffiltergraphs[fg->index] = fg;
  // Marks that a stream may come from a complex graph, so an output can have streams even when no
  // input provides them.
  Finput_stream_potentially_available = 1;
  return 0;
}

int TCustomFFmpegOpt::opt_filter_complex_script(void* o, const char* opt, const char* arg) {
  // The file's whole content is used as the graph description. A file that cannot be read fails
  // with EINVAL.
  uint8_t* graph = read_file(arg);
  if (!graph) return AVERROR(EINVAL);
  // opt_filter_complex copies the text, so the buffer can be freed right after.
  const int ret = opt_filter_complex(o, opt, reinterpret_cast<const char*>(graph));
  dyn::av_free(graph);
  return ret;
}

int TCustomFFmpegOpt::opt_progress(void*, const char*, const char* arg) {
  // "-" means the process's standard output, through the pipe protocol.
  const char* url = std::strcmp(arg, "-") == 0 ? "pipe:" : arg;
  // FWriteCallback is passed as the interrupt callback of the open. FLastWrite is stamped just
  // before the open and set to INT64_MAX once it returns.
  FLastWrite = CoarseTime();
  AVIOContext* avio = nullptr;
  const int ret = dyn::avio_open2(&avio, url, AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  FLastWrite = INT64_MAX;
  if (ret < 0) {
    HANDLER_ERROR(llError, "Failed to open progress URL \"%s\": %s", url, print_error("", ret).c_str());
    return ret;
  }
  // The new context is open before an earlier one is closed, so a failed open leaves the previous
  // progress output working.
  if (Fprogress_avio) dyn::avio_closep(&Fprogress_avio);
  Fprogress_avio = avio;
  return 0;
}

// ---------------------------------------------------------------------------
// Process-wide settings

int TCustomFFmpegOpt::opt_max_alloc(void*, const char*, const char* arg) {
  // The whole text must be digits. A trailing character or no digits at all is refused.
  char* tail = nullptr;
  const int32_t max = my_strtol(arg, &tail, 10);
  if (!tail || *tail) {
    HANDLER_ERROR(llFatal, "Invalid max_alloc \"%s\".", arg);
    return AVERROR(EINVAL);
  }
  // This limit is process-wide, not per job.
  dyn::av_max_alloc(static_cast<uint32_t>(max));
  return 0;
}

namespace {
// The flags this CPU has, before any job forced others.
int DetectedCpuFlags() {
  // The static is initialised on the first call only, so later calls return that first reading
  // even after flags were forced.
  static const int flags = dyn::av_get_cpu_flags();
  return flags;
}
}  // namespace

int TCustomFFmpegOpt::opt_cpuflags(void*, const char*, const char* arg) {
  const int detected = DetectedCpuFlags();
  // av_parse_cpu_caps starts from the current flags, so a text such as "-sse4" edits them rather
  // than replacing them.
  unsigned flags = static_cast<unsigned>(dyn::av_get_cpu_flags());
  const int ret = dyn::av_parse_cpu_caps(&flags, arg);
  if (ret < 0) {
    const std::string msg = print_error(FormatText("Failed to parse cpu flags \"%s\"", arg), ret);
    SetLastOptionErrMsg(msg);
    Log(llFatal, msg);
    return ret;
  }
  // Instruction sets the CPU lacks would crash every codec of the process:
  // flags can be switched off, never on beyond what was detected.
  dyn::av_force_cpu_flags(static_cast<int>(flags) & detected);
  return 0;
}

// ---------------------------------------------------------------------------
// Times in seconds

int TCustomFFmpegOpt::StoreSecondsAs(void* optctx, const char* ARow, const char* arg) {
  // Values whose microsecond count would reach about 9.2e18 are refused, so the int64_t conversion
  // below stays in range.
  double seconds;
  if (!UserTextToFloat(arg, seconds) || std::fabs(seconds) * 1000000.0 >= 9.2e18) {
    HANDLER_ERROR(llError, "\"%s\" is not a valid floating point value", arg);
    return AVERROR(EINVAL);
  }
  // For example, "1.5" gives 1500000, which is passed as decimal text to the microsecond row.
  const int64_t us = static_cast<int64_t>(std::nearbyint(seconds * 1000000.0));  // halves to even
  return parse_option(optctx, ARow, std::to_string(us).c_str(), FOptionDef);
}

// -ss and -t in plain seconds, converted to the rows that take microseconds.
int TCustomFFmpegOpt::opt_TimeStart(void* o, const char*, const char* arg) {
  return StoreSecondsAs(o, "ss_microsecond", arg);
}

int TCustomFFmpegOpt::opt_TimeLength(void* o, const char*, const char* arg) {
  return StoreSecondsAs(o, "t_microsecond", arg);
}

// ---------------------------------------------------------------------------
// Target presets

int TCustomFFmpegOpt::opt_target(void* optctx, const char* /*opt*/, const char* arg) {
  auto* o = Ctx(optctx);
  // The order of the enumerators indexes frame_rates: PAL gives "25", NTSC "30000/1001" and FILM
  // "24000/1001".
  enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
  static const char* const frame_rates[] = {"25", "30000/1001", "24000/1001"};
  std::string rest = arg;
  // A prefix picks the norm and is cut off, so "pal-dvd" leaves "dvd".
  if (rest.rfind("pal-", 0) == 0) {
    norm = PAL;
    rest.erase(0, 4);
  } else if (rest.rfind("ntsc-", 0) == 0) {
    norm = NTSC;
    rest.erase(0, 5);
  } else if (rest.rfind("film-", 0) == 0) {
    norm = FILM;
    rest.erase(0, 5);
  } else {
    // From the inputs opened so far: the first video stream whose time base
    // gives a known rate decides.
    for (int j = 0; j < Fnb_input_files && norm == UNKNOWN; j++) {
      const TInputFile* f = Finput_files[j];
      if (!f || !f->ctx) continue;
      for (unsigned i = 0; i < f->ctx->nb_streams; i++) {
        const AVStream* st = f->ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0) continue;
        // The rate in thousandths of a frame per second. A 1/25 time base gives 25000 (PAL), and
        // 1001/30000 gives 29970.03, rounded to 29970 (NTSC). A 23976 stream is also taken as
        // NTSC.
        const double fr = std::nearbyint(double(st->time_base.den) * 1000.0 / st->time_base.num);
        if (fr == 25000) norm = PAL;
        else if (fr == 29970 || fr == 23976) norm = NTSC;
        if (norm != UNKNOWN) break;
      }
    }
    if (norm != UNKNOWN) LogFmt(llInfo, "Assuming %s for target.", norm == PAL ? "PAL" : "NTSC");
  }
  // Only inputs opened before this option can decide the norm.
  if (norm == UNKNOWN)
    FatalError("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
               "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
               "or set a framerate with \"-r xxx\".");

  // The GOP length is 15 for PAL and 18 for NTSC and film.
  const char* gop = norm == PAL ? "15" : "18";
  // set goes through the row table into this file's context and ignores each row's result. generic
  // writes to the object's generic dictionaries, which are merged into the file at the end.
  auto set = [&](const char* key, const char* value) { parse_option(o, key, value, FOptionDef); };
  auto generic = [&](const char* key, const char* value) { FOptions->opt_default(key, value); };
  if (rest == "vcd") {
    set("vcodec", "mpeg1video");
    set("acodec", "mp2");
    set("f", "vcd");
    set("s", norm == PAL ? "352x288" : "352x240");
    set("r", frame_rates[norm]);
    generic("g", gop);
    generic("b:v", "1150000");
    generic("maxrate:v", "1150000");
    generic("minrate:v", "1150000");
    generic("bufsize:v", "327680");
    generic("b:a", "224000");
    set("ar", "44100");
    set("ac", "2");
    generic("packetsize", "2324");
    generic("muxrate", "1411200");
    // The mux preload in seconds: (36000 + 3600) / 90000 = 0.44.
    o->mux_preload = (36000 + 3 * 1200) / 90000.0f;
  } else if (rest == "svcd") {
    set("vcodec", "mpeg2video");
    set("acodec", "mp2");
    set("f", "svcd");
    set("s", norm == PAL ? "480x576" : "480x480");
    set("r", frame_rates[norm]);
    set("pix_fmt", "yuv420p");
    generic("g", gop);
    generic("b:v", "2040000");
    generic("maxrate:v", "2516000");
    generic("minrate:v", "0");
    generic("bufsize:v", "1835008");
    generic("scan_offset", "1");
    generic("b:a", "224000");
    set("ar", "44100");
    generic("packetsize", "2324");
  } else if (rest == "dvd") {
    set("vcodec", "mpeg2video");
    set("acodec", "ac3");
    set("f", "dvd");
    set("s", norm == PAL ? "720x576" : "720x480");
    set("r", frame_rates[norm]);
    set("pix_fmt", "yuv420p");
    generic("g", gop);
    generic("b:v", "6000000");
    generic("maxrate:v", "9000000");
    generic("minrate:v", "0");
    generic("bufsize:v", "1835008");
    generic("packetsize", "2048");
    generic("muxrate", "10080000");
    generic("b:a", "448000");
    set("ar", "48000");
  } else if (rest == "dv" || rest == "dv50") {
    set("f", "dv");
    set("s", norm == PAL ? "720x576" : "720x480");
    set("pix_fmt", rest == "dv50" ? "yuv422p" : (norm == PAL ? "yuv420p" : "yuv411p"));
    set("r", frame_rates[norm]);
    set("ar", "48000");
    set("ac", "2");
  } else {
    // Reached with the prefix already removed, so the message shows only the target part.
    HANDLER_ERROR(llError, "Unknown target: %s", rest.c_str());
    return AVERROR(EINVAL);
  }
  // What the option string and the presets set for this file stays.
  dyn::av_dict_copy(&o->g->codec_opts, FOptions->codec_opts(), AV_DICT_DONT_OVERWRITE);
  dyn::av_dict_copy(&o->g->format_opts, FOptions->format_opts(), AV_DICT_DONT_OVERWRITE);
  return 0;
}
