// Options that say how an output is fed from the inputs (-map, -map_channel,
// -attach, -streamid and friends), and the copying of metadata and chapters.
#include <cmath>
#include <cstring>
#include <ctime>

#include "FFmpeg.h"
#include "FFmpegHW.h"
#include "MyUtils.h"

namespace {

// An av_strdup'ed copy freed on every way out.
struct TAVString {
  // Null when the copy could not be made, so each caller checks it before parsing and returns
  // ENOMEM.
  char* s;
  explicit TAVString(const char* a) : s(dyn::av_strdup(a)) {}
  ~TAVString() { dyn::av_free(s); }
  // Copying is deleted so the buffer has exactly one owner and is freed exactly once.
  TAVString(const TAVString&) = delete;
  TAVString& operator=(const TAVString&) = delete;
};

} // namespace

// Parses one -map argument into o->stream_maps: "[label]" names a filter graph output, otherwise
// "file[:spec][?][,syncfile[:syncspec]]" selects input streams, and a leading '-' disables earlier
// maps instead of adding any.
int TCustomFFmpegOpt::opt_map(void* optctx, const char* opt, const char* arg) {
  (void)opt;
  TOptionsContext* o = static_cast<TOptionsContext*>(optctx);
  int negative = 0;
  if (*arg == '-') {
    negative = 1;
    arg++;
  }
  // Parsing writes terminators into this copy, so arg stays whole for the error messages.
  TAVString map(arg);
  if (!map.s) return AVERROR(ENOMEM);

  TInputStream* sync_ist = nullptr;
  int sync_file_idx = -1;
  // The sync part is cut off first, so the rest of the parse sees only the stream selection; for
  // "0:a,1:v" the sync file is 1 and its specifier is "v".
  if (char* sync = strchr(map.s, ',')) {
    *sync = 0;
    char* p = nullptr;
    sync_file_idx = my_strtol(sync + 1, &p, 0);
    if (sync_file_idx >= Fnb_input_files || sync_file_idx < 0)
      FatalErrorFmt("Invalid sync file index: %d.", sync_file_idx);
    // Skips the one separator after the sync file index, whatever character it is.
    if (*p) p++;
    TInputFile* sf = Finput_files[sync_file_idx];
    // Only the first sync stream the specifier matches is used.
    for (int i = 0; i < sf->nb_streams; i++)
      if (check_stream_specifier(sf->ctx, sf->ctx->streams[i], p) == 1) {
        sync_ist = Finput_streams[sf->ist_index + i];
        break;
      }
    if (!sync_ist) FatalErrorFmt("Sync stream specification in map %s does not match any streams.", arg);
    if (sync_ist->user_set_discard == AVDISCARD_ALL)
      FatalErrorFmt("Sync stream specification in map %s matches a disabled input stream.", arg);
  }

  bool allow_unused = false;
  bool disabled = false;
  const int before = o->nb_stream_maps;
  bool visited = false;
  // A link label always adds one entry, so the "matches nothing" check below never fires for it.
  if (map.s[0] == '[') {
    const char* c = map.s + 1;
    // grow_array raises nb_stream_maps, so the new entry is always the last one.
    o->stream_maps = grow_array(o->stream_maps, o->nb_stream_maps, o->nb_stream_maps + 1);
    TStreamMap* m = &o->stream_maps[o->nb_stream_maps - 1];
    m->linklabel = dyn::av_get_token(&c, "]");
    if (!m->linklabel) FatalErrorFmt("Invalid output link label: %s.", map.s);
  } else {
    // The '?' is cut off before the index is parsed, so "0:s?" selects with "s" and tolerates an
    // empty match.
    if (char* q = strchr(map.s, '?')) {
      allow_unused = true;
      *q = 0;
    }
    char* p = nullptr;
    const int file_idx = my_strtol(map.s, &p, 0);
    if (file_idx >= Fnb_input_files || file_idx < 0) FatalErrorFmt("Invalid input file index: %d.", file_idx);
    if (*p == ':') p++;
    TInputFile* f = Finput_files[file_idx];
    // A negative map only sets disabled on earlier maps of the same file; it adds none, and
    // matching even one earlier map sets visited.
    if (negative) {
      for (int i = 0; i < o->nb_stream_maps; i++) {
        TStreamMap* m = &o->stream_maps[i];
        if (file_idx == m->file_index &&
            check_stream_specifier(f->ctx, f->ctx->streams[m->stream_index], p) > 0) {
          m->disabled = 1;
          visited = true;
        }
      }
    } else {
      for (int i = 0; i < f->nb_streams; i++) {
        if (check_stream_specifier(f->ctx, f->ctx->streams[i], p) <= 0) continue;
        // Streams discarded by the user are skipped but remembered, so the error below can say why
        // nothing matched.
        if (Finput_streams[f->ist_index + i]->user_set_discard == AVDISCARD_ALL) {
          disabled = true;
          continue;
        }
        o->stream_maps = grow_array(o->stream_maps, o->nb_stream_maps, o->nb_stream_maps + 1);
        TStreamMap* m = &o->stream_maps[o->nb_stream_maps - 1];
        m->file_index = file_idx;
        m->stream_index = i;
        // Without a sync part, each stream syncs to itself.
        if (sync_ist) {
          m->sync_file_index = sync_file_idx;
          m->sync_stream_index = sync_ist->st->index;
        } else {
          m->sync_file_index = file_idx;
          m->sync_stream_index = i;
        }
      }
    }
  }

  // Nothing added and nothing disabled: a trailing '?' turns the failure into a verbose message.
  if (o->nb_stream_maps == before && !visited) {
    if (allow_unused) {
      LogFmt(llVerbose, "Stream map \"%s\" matches no streams; ignoring.", arg);
    } else if (disabled) {
      FatalErrorFmt("Stream map \"%s\" matches disabled streams.\r\nTo ignore this, add a trailing \"?\" to the map.",
                    arg);
    } else {
      FatalErrorFmt("Stream map \"%s\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map.", arg);
    }
  }
  return 0;
}

// Accepts "-1[:ofile.ostream]" for a muted channel, or "file.stream.channel[:ofile.ostream]" such
// as "0.1.2:0.0", and appends one entry to o->audio_channel_maps.
int TCustomFFmpegOpt::opt_map_channel(void* optctx, const char* opt, const char* arg) {
  (void)opt;
  TOptionsContext* o = static_cast<TOptionsContext*>(optctx);
  TAVString mapchan(arg);
  if (!mapchan.s) return AVERROR(ENOMEM);
  // The entry is appended before parsing, and sscanf writes straight into it.
  o->audio_channel_maps = grow_array(o->audio_channel_maps, o->nb_audio_channel_maps, o->nb_audio_channel_maps + 1);
  TAudioChannelMap* m = &o->audio_channel_maps[o->nb_audio_channel_maps - 1];

  int n = sscanf(arg, "%d:%d.%d", &m->channel_idx, &m->ofile_idx, &m->ostream_idx);
  // Channel -1 needs no input stream, so both input indices become -1; with no output part, the
  // output indices do too.
  if ((n == 1 || n == 3) && m->channel_idx == -1) {
    m->file_idx = m->stream_idx = -1;
    if (n == 1) m->ofile_idx = m->ostream_idx = -1;
    return 0;
  }
  n = sscanf(arg, "%d.%d.%d:%d.%d", &m->file_idx, &m->stream_idx, &m->channel_idx, &m->ofile_idx, &m->ostream_idx);
  if (n != 3 && n != 5)
    FatalError("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  // With three fields, the map applies to no particular output stream.
  if (n != 5) m->ofile_idx = m->ostream_idx = -1;
  if (m->file_idx < 0 || m->file_idx >= Fnb_input_files)
    FatalErrorFmt("mapchan: invalid input file index: %d", m->file_idx);
  TInputFile* f = Finput_files[m->file_idx];
  if (m->stream_idx < 0 || m->stream_idx >= f->nb_streams)
    FatalErrorFmt("mapchan: invalid input file stream index #%d.%d", m->file_idx, m->stream_idx);
  AVStream* st = f->ctx->streams[m->stream_idx];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    FatalErrorFmt("mapchan: stream #%d.%d is not an audio stream.", m->file_idx, m->stream_idx);
  bool allow_unused = false;
  // The '?' is only looked for here; sscanf has already stopped at it, since it is not a digit.
  if (char* q = strchr(mapchan.s, '?')) {
    *q = 0;
    allow_unused = true;
  }
  // A channel past the stream's channel count, or a stream discarded by the user, fails unless '?'
  // was given.
  if (m->channel_idx < 0 || m->channel_idx >= st->codecpar->ch_layout.nb_channels ||
      Finput_streams[f->ist_index + m->stream_idx]->user_set_discard == AVDISCARD_ALL) {
    if (allow_unused)
      LogFmt(llVerbose, "mapchan: invalid audio channel #%d.%d.%d", m->file_idx, m->stream_idx, m->channel_idx);
    else
      FatalErrorFmt("mapchan: invalid audio channel #%d.%d.%d", m->file_idx, m->stream_idx, m->channel_idx);
  }
  return 0;
}

int TCustomFFmpegOpt::opt_attach(void* optctx, const char* opt, const char* arg) {
  (void)opt;
  TOptionsContext* o = static_cast<TOptionsContext*>(optctx);
  o->attachments = grow_array(o->attachments, o->nb_attachments, o->nb_attachments + 1);
  // arg is stored as given; no copy is made.
  o->attachments[o->nb_attachments - 1] = arg;
  return 0;
}

// "index:value", for example "2:33", grows streamid_map to at least three entries and sets entry 2
// to 33.
int TCustomFFmpegOpt::opt_streamid(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = static_cast<TOptionsContext*>(optctx);
  std::string value = arg;
  // index gets the text before the first colon; value keeps what follows.
  const std::string index = SplitFirst(value, ":", true);
  const auto to_int = [](const std::string& s) -> int64_t {
    // INT32_MIN marks an empty, non-numeric or out-of-range field, so a literal INT32_MIN is also
    // refused as bad syntax.
    if (s.empty()) return INT32_MIN;
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(s.c_str(), &end, 10);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX) return INT32_MIN;
    return v;
  };
  const int64_t idx = to_int(index), val = to_int(value);
  const auto fail = [&](const std::string& msg) {
    SetLastOptionErrMsg(msg);
    Log(llError, msg);
    return AVERROR(EINVAL);
  };
  if (idx == INT32_MIN || val == INT32_MIN)
    return fail(FormatText("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", arg, opt));
  // Indices are limited to 0..1023, which bounds how far streamid_map can grow.
  if (idx < 0 || idx > 1023)
    return fail(FormatText("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid", index.c_str(), 0,
                           1023));
  if (val < 0)
    return fail(FormatText("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid", value.c_str(),
                           0, INT32_MAX));
  o->streamid_map = grow_array(o->streamid_map, o->nb_streamid_map, static_cast<int>(idx) + 1);
  o->streamid_map[idx] = static_cast<int>(val);
  return 0;
}

// The parsed microseconds are rounded to the nearest second, written as local time with the UTC
// offset, and passed on as a creation_time metadata option; the option's result is returned after
// a deprecation warning.
int TCustomFFmpegOpt::opt_recording_timestamp(void* optctx, const char* opt, const char* arg) {
  const int64_t us = parse_time_or_die(opt, arg, false);
  const time_t secs = static_cast<time_t>(std::nearbyint(static_cast<double>(us) / 1000000));
  struct tm tm;
  localtime_r(&secs, &tm);
  const std::string text =
      FormatText("creation_time=%04d-%02d-%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, UTCOffsetText().c_str());
  const int ret = parse_option(optctx, "metadata", text.c_str(), FOptionDef);
  LogFmt(llWarning, "%s is deprecated, set the \"creation_time\" metadata tag instead.", opt);
  return ret;
}

int TCustomFFmpegOpt::opt_sdp_file(void* optctx, const char* opt, const char* arg) {
  (void)optctx;
  (void)opt;
  dyn::av_free(Fsdp_filename);
  Fsdp_filename = dyn::av_strdup(arg);
  return 0;
}

int TCustomFFmpegOpt::opt_init_hw_device(void* optctx, const char* opt, const char* arg) {
  (void)optctx;
  (void)opt;
  // "list" only prints the device types and then returns a negative result instead of creating a
  // device.
  if (!strcmp(arg, "list")) {
    Log(llInfo, "Supported hardware device types:");
    for (AVHWDeviceType t = dyn::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
         t = dyn::av_hwdevice_iterate_types(t))
      LogFmt(llInfo, "%s", dyn::av_hwdevice_get_type_name(t));
    return -1;
  }
  return hw_device_init_from_string(arg, nullptr);
}

int TCustomFFmpegOpt::opt_filter_hw_device(void* optctx, const char* opt, const char* arg) {
  (void)optctx;
  (void)opt;
  // A second filter device is refused, even one with the same name.
  if (Ffilter_hw_device) {
    Log(llError, "Only one filter device can be used.");
    return AVERROR(EINVAL);
  }
  Ffilter_hw_device = hw_device_get_by_name(arg);
  if (!Ffilter_hw_device) {
    LogFmt(llError, "Invalid filter device %s.", arg);
    return AVERROR(EINVAL);
  }
  return 0;
}

// Reads one side of a metadata map: "g" or empty for global, "s[:spec]" for streams, "c[:n]" and
// "p[:n]" for a chapter or program. Without ":n", index keeps the caller's value.
int TCustomFFmpegOpt::parse_meta_type(char* arg, char* type, int* index, const char** stream_spec) {
  if (*arg) {
    *type = *arg;
    switch (*arg) {
    case 'g': break;
    case 's':
      // Only ':' may follow 's'; "s" alone gives an empty specifier.
      if (*(++arg) && *arg != ':') {
        FLastErrMsg = FormatText("Invalid metadata specifier %s.", arg);
        Log(llFatal, FLastErrMsg);
        return -1;
      }
      *stream_spec = *arg == ':' ? arg + 1 : "";
      break;
    case 'c':
    case 'p':
      if (*(++arg) == ':') *index = my_strtol(++arg, nullptr, 0);
      break;
    default:
      FLastErrMsg = FormatText("Invalid metadata type %c.", *arg);
      Log(llFatal, FLastErrMsg);
      return -1;
    }
  } else {
    *type = 'g';
  }
  return 0;
}

int TCustomFFmpegOpt::copy_metadata(char* outspec, char* inspec, AVFormatContext* oc, AVFormatContext* ic,
                                    TOptionsContext* o) {
  char type_in = 0, type_out = 0;
  const char *istream_spec = nullptr, *ostream_spec = nullptr;
  int idx_in = 0, idx_out = 0;
  if (parse_meta_type(inspec, &type_in, &idx_in, &istream_spec) < 0) return -1;
  if (parse_meta_type(outspec, &type_out, &idx_out, &ostream_spec) < 0) return -1;

  // With no input context, only the manual flags are set; an empty output spec sets all three.
  if (!ic) {
    if (type_out == 'g' || !*outspec) o->metadata_global_manual = 1;
    if (type_out == 's' || !*outspec) o->metadata_streams_manual = 1;
    if (type_out == 'c' || !*outspec) o->metadata_chapters_manual = 1;
    return 0;
  }
  if (type_in == 'g' || type_out == 'g') o->metadata_global_manual = 1;
  if (type_in == 's' || type_out == 's') o->metadata_streams_manual = 1;
  if (type_in == 'c' || type_out == 'c') o->metadata_chapters_manual = 1;

  // Resolves the dictionary for one side. For 's' it leaves meta unset, because the stream is
  // found by specifier afterwards.
  const auto meta_of = [&](AVFormatContext* ctx, char type, int index, AVDictionary**& meta) -> bool {
    switch (type) {
    case 'g': meta = &ctx->metadata; return true;
    case 'c':
      if (index < 0 || index >= static_cast<int>(ctx->nb_chapters)) {
        FLastErrMsg = FormatText("Invalid %s index %d while processing metadata maps.", "chapter", index);
        return false;
      }
      meta = &ctx->chapters[index]->metadata;
      return true;
    case 'p':
      if (index < 0 || index >= static_cast<int>(ctx->nb_programs)) {
        FLastErrMsg = FormatText("Invalid %s index %d while processing metadata maps.", "program", index);
        return false;
      }
      meta = &ctx->programs[index]->metadata;
      return true;
    case 's': return true;
    default: FatalError("never occur");
    }
  };
  AVDictionary** meta_in = nullptr;
  AVDictionary** meta_out = nullptr;
  // A bad chapter or program index on either side returns -1, with the reason left in FLastErrMsg.
  if (!meta_of(ic, type_in, idx_in, meta_in) || !meta_of(oc, type_out, idx_out, meta_out)) return -1;

  if (type_in == 's') {
    unsigned i = 0;
    // The input side uses only the first stream that matches; a specifier error stops the search
    // at once.
    for (; i < ic->nb_streams; i++) {
      const int ret = check_stream_specifier(ic, ic->streams[i], istream_spec);
      if (ret > 0) {
        meta_in = &ic->streams[i]->metadata;
        break;
      }
      if (ret < 0) {
        FLastErrMsg = print_error("check_stream_specifier", ret);
        return ret;
      }
    }
    if (!meta_in) {
      FLastErrMsg = FormatText("Stream specifier %s does not match  any streams.", istream_spec);
      return -1;
    }
  }
  if (type_out == 's') {
    // On the output side, every matching stream receives a copy.
    for (unsigned i = 0; i < oc->nb_streams; i++) {
      const int ret = check_stream_specifier(oc, oc->streams[i], ostream_spec);
      if (ret > 0) {
        // AV_DICT_DONT_OVERWRITE keeps keys the output already has.
        dyn::av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
      } else if (ret < 0) {
        FLastErrMsg = print_error("check_stream_specifier", ret);
        return ret;
      }
    }
  } else {
    dyn::av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

int TCustomFFmpegOpt::copy_chapters(TInputFile* ifile, TOutputFile* ofile, int copy_metadata) {
  AVFormatContext* is = ifile->ctx;
  AVFormatContext* os = ofile->ctx;
  // The array is sized for every input chapter up front, even though chapters outside the window
  // are skipped.
  AVChapter** tmp = static_cast<AVChapter**>(
      dyn::av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
  if (!tmp) return AVERROR(ENOMEM);
  os->chapters = tmp;

  for (unsigned i = 0; i < is->nb_chapters; i++) {
    AVChapter* in_ch = is->chapters[i];
    const int64_t start_time = (ofile->start_time == AV_NOPTS_VALUE) ? 0 : ofile->start_time;
    // ts_off is the output start measured against the input's offset, in the chapter's time base.
    // With time base 1/1000, start 10 s and offset 0, ts_off is 10000.
    const int64_t ts_off = dyn::av_rescale_q(start_time - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    // The recording time is kept in the chapter's time base; INT64_MAX means no limit.
    const int64_t rt = (ofile->recording_time == INT64_MAX)
                           ? INT64_MAX
                           : dyn::av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
    // With ts_off 10000, a chapter ending at 8000 lies wholly before the window and is dropped.
    if (in_ch->end < ts_off) continue;
    // With rt 20000, the first chapter starting after 30000 ends the loop; the chapters after it
    // are not examined.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;
    AVChapter* out_ch = static_cast<AVChapter*>(dyn::av_mallocz(sizeof(AVChapter)));
    if (!out_ch) return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    // Times are shifted by ts_off and clipped: chapter 5000..15000 becomes 0..5000, and an end
    // past rt is cut to rt.
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    out_ch->end = std::min(rt, in_ch->end - ts_off);
    if (copy_metadata) dyn::av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    os->chapters[os->nb_chapters++] = out_ch;
  }
  return 0;
}
