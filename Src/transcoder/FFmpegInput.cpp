// Opening the inputs of a transcoding job: options, demuxer, probing, seeking
// and the registration of the file and its streams.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "FFmpeg.h"
#include "FFmpegHW.h"
#include "MyUtils.h"

namespace {

// A codec tag from an option value: a number read whole, else the first four
// characters (short values padded with zeros rather than read past their end).
uint32_t ParseCodecTag(const char* codec_tag) {
  char* next = nullptr;
  const uint32_t tag = static_cast<uint32_t>(my_strtol(codec_tag, &next, 0));
  // When the parse consumed the whole value, the number stands as the tag, so "123" gives 123
  // while "avc1" falls through to the character form.
  if (!*next) return tag;
  unsigned char c[4] = {0, 0, 0, 0};
  // The loop stops at the terminator, so "mp4" leaves c[3] at zero; MKTAG puts c[0] in the lowest
  // byte.
  for (int i = 0; i < 4 && codec_tag[i]; ++i) c[i] = static_cast<unsigned char>(codec_tag[i]);
  return static_cast<uint32_t>(MKTAG(c[0], c[1], c[2], c[3]));
}

template <class T> T* NewRecord(TCustomFFmpegOpt* job) {
  // av_mallocz zeroes the record, so every field not set afterwards starts at 0 or null; a failed
  // allocation goes to the job's FatalError.
  T* r = static_cast<T*>(dyn::av_mallocz(sizeof(T)));
  if (!r) job->FatalError("av_mallocz() failed");
  return r;
}

bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  // Device and inode must both match; false when either path cannot be stat'ed, for example an
  // output that does not exist yet.
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

uint32_t ParseCodecTagOption(const char* codec_tag) { return ParseCodecTag(codec_tag); }

bool ReconcileRecordingTime(TCustomFFmpegOpt* job, TOptionsContext* o) {
  // Both -t and -to given: -to is dropped, so the duration of -t wins.
  if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
    o->stop_time = INT64_MAX;
    DefaultLogger()->Log(job, llWarning, "-t and -to cannot be used together; using -t.");
  }
  // -to becomes a duration counted from -ss (or from 0 without it): -ss 10 s and -to 25 s give
  // recording_time 15 s, 15000000 in AV_TIME_BASE units.
  if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
    const int64_t start_time = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
    if (o->stop_time <= start_time) {
      // Only the message is stored here; the caller logs it and fails with EINVAL.
      job->FLastErrMsg = "-to value smaller than -ss; aborting.";
      return false;
    }
    o->recording_time = o->stop_time - start_time;
  }
  return true;
}

const AVOption* CodecOnlyOption(const char* key) {
  const AVClass* cc = dyn::avcodec_get_class();
  const AVClass* fc = dyn::avformat_get_class();
  const AVOption* opt = dyn::av_opt_find(&cc, key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
  // An option that libavformat's class also knows yields null, so keys the demuxer may have taken
  // are never reported as unused codec options.
  if (!opt || dyn::av_opt_find(&fc, key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ)) return nullptr;
  return opt;
}

const AVCodec* TCustomFFmpegOpt::find_codec_or_die(const char* name, AVMediaType type, int encoder) {
  const char* codec_string = encoder ? "encoder" : "decoder";
  // The name is tried first as a codec implementation, then as a codec descriptor name mapped to
  // the default coder of that id.
  const AVCodec* codec =
      encoder ? dyn::avcodec_find_encoder_by_name(name) : dyn::avcodec_find_decoder_by_name(name);
  if (!codec) {
    if (const AVCodecDescriptor* desc = dyn::avcodec_descriptor_get_by_name(name)) {
      codec = encoder ? dyn::avcodec_find_encoder(desc->id) : dyn::avcodec_find_decoder(desc->id);
      if (codec) LogFmt(llVerbose, "Matched %s \"%s\" for codec \"%s\".", codec_string, codec->name, desc->name);
    }
  }
  if (!codec) FatalErrorFmt("Unknown %s \"%s\"", codec_string, name);
  // A coder of the wrong media type is as fatal as an unknown one.
  if (codec->type != type) FatalErrorFmt("Invalid %s type \"%s\"", codec_string, name);
  return codec;
}

const AVCodec* TCustomFFmpegOpt::choose_decoder(TOptionsContext* o, AVFormatContext* s, AVStream* st) {
  char* codec_name = nullptr;
  MatchPerStreamOpt(o->codec_names, o->nb_codec_names, s, st, codec_name);
  if (codec_name) {
    const AVCodec* codec = find_codec_or_die(codec_name, st->codecpar->codec_type, 0);
    // A forced decoder also rewrites the stream's codec_id, so lookups by id and the probing that
    // follow agree with it.
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  // Without -c for this stream, the default decoder of the stream's id; null when there is none.
  return dyn::avcodec_find_decoder(st->codecpar->codec_id);
}

void TCustomFFmpegOpt::add_input_streams(TOptionsContext* o, AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    AVCodecParameters* par = st->codecpar;
    TInputStream* ist = NewRecord<TInputStream>(this);
    // grow_array raises Fnb_input_streams, so the new stream lands in the last slot of the
    // job-wide array.
    Finput_streams = grow_array(Finput_streams, Fnb_input_streams, Fnb_input_streams + 1);
    Finput_streams[Fnb_input_streams - 1] = ist;

    ist->st = st;
    // The file is appended only after all its streams, so the current file count is the index this
    // file will get.
    ist->file_index = Fnb_input_files;
    ist->discard = 1;
    // Every stream starts discarded here and in the demuxer.
    st->discard = AVDISCARD_ALL;
    ist->nb_samples = 0;
    // Opposite extremes, so the first timestamp seen sets both bounds.
    ist->min_pts = INT64_MAX;
    ist->max_pts = INT64_MIN;

    ist->ts_scale = 1.0;
    // Each MatchPerStreamOpt leaves the default in place unless a specifier matches this stream.
    MatchPerStreamOpt(o->ts_scale, o->nb_ts_scale, ic, st, ist->ts_scale);
    ist->autorotate = 1;
    MatchPerStreamOpt(o->autorotate, o->nb_autorotate, ic, st, ist->autorotate);

    char* codec_tag = nullptr;
    MatchPerStreamOpt(o->codec_tags, o->nb_codec_tags, ic, st, codec_tag);
    // The tag goes into the parameters before they are copied into the decoder context below, so
    // the context carries it too.
    if (codec_tag) st->codecpar->codec_tag = ParseCodecTag(codec_tag);

    ist->avdec = choose_decoder(o, ic, st);
    // Only the codec options whose specifiers match this stream and that suit its decoder.
    ist->decoder_opts = filter_codec_opts(o->g->codec_opts, ist->st->codecpar->codec_id, ic, st, ist->avdec);

    ist->reinit_filters = -1;
    MatchPerStreamOpt(o->reinit_filters, o->nb_reinit_filters, ic, st, ist->reinit_filters);

    char* discard_str = nullptr;
    MatchPerStreamOpt(o->discard, o->nb_discard, ic, st, discard_str);
    // -vn, -an, -sn and -dn discard their whole media type; a -discard value, evaluated below,
    // then overrides that.
    ist->user_set_discard = AVDISCARD_NONE;
    if ((o->video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
        (o->audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
        (o->subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
        (o->data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
      ist->user_set_discard = AVDISCARD_ALL;
    ist->filter_in_rescale_delta_last = AV_NOPTS_VALUE;
    ist->rescale_delta_pending_dts = AV_NOPTS_VALUE;
    // The stream's parameters only: the decoder's own state (hundreds of kB
    // for H.264, zeroed) comes with avcodec_open2 when the stream is decoded,
    // never for a stream that is only copied.
    ist->dec_ctx = dyn::avcodec_alloc_context3(nullptr);
    if (!ist->dec_ctx) FatalError("Error allocating the decoder context.");
    if (discard_str) {
      // Evaluated against a context of the stream's decoder: a refused value
      // is logged with that object, whose class reads its name from it.
      AVCodecContext* named = dyn::avcodec_alloc_context3(ist->avdec);
      if (!named) FatalError("Error allocating the decoder context.");
      // skip_frame gives -discard its value set, so a word such as "nokey" parses to the same
      // number the decoder option would take.
      const AVOption* discard_opt = dyn::av_opt_find(named, "skip_frame", nullptr, 0, 0);
      const bool parsed =
          discard_opt && dyn::av_opt_eval_int(named, discard_opt, discard_str, &ist->user_set_discard) >= 0;
      // The temporary context is freed before the failure is raised, so a bad value does not leak
      // it.
      dyn::avcodec_free_context(&named);
      if (!parsed) FatalErrorFmt("Error parsing discard %s.", discard_str);
    }
    // The decoder context takes the stream's parameters, including the tag set above.
    if (dyn::avcodec_parameters_to_context(ist->dec_ctx, par) < 0)
      FatalError("Error initializing the decoder context.");
    if (o->bitexact) ist->dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      if (!ist->avdec) ist->avdec = dyn::avcodec_find_decoder(par->codec_id);
      // FFmpeg 5.1 has no per-stream codec context: -lowres reaches the
      // decoder through its options.
      ist->dec_ctx->framerate = st->avg_frame_rate;
      char* framerate = nullptr;
      MatchPerStreamOpt(o->frame_rates, o->nb_frame_rates, ic, st, framerate);
      if (framerate && dyn::av_parse_video_rate(&ist->framerate, framerate) < 0)
        FatalErrorFmt("Error parsing framerate %s.", framerate);
      ist->top_field_first = -1;
      MatchPerStreamOpt(o->top_field_first, o->nb_top_field_first, ic, st, ist->top_field_first);

      char* hwaccel = nullptr;
      MatchPerStreamOpt(o->hwaccels, o->nb_hwaccels, ic, st, hwaccel);
      if (hwaccel) {
        // "nvdec" is taken as "cuda" and looked up under that name.
        if (!strcmp(hwaccel, "nvdec")) hwaccel = const_cast<char*>("cuda");
        if (!strcmp(hwaccel, "none")) {
          ist->hwaccel_id = HWACCEL_NONE;
        } else if (!strcmp(hwaccel, "auto")) {
          ist->hwaccel_id = HWACCEL_AUTO;
        } else {
          bool found = false;
          // The order is none, auto, the table's own accelerations, then any hardware device type
          // name, which selects the generic acceleration with that type.
          for (const THWAccel* h = hwaccels; h->name; ++h)
            if (!strcmp(h->name, hwaccel)) {
              ist->hwaccel_id = h->id;
              found = true;
              break;
            }
          if (!found) {
            const AVHWDeviceType type = dyn::av_hwdevice_find_type_by_name(hwaccel);
            if (type != AV_HWDEVICE_TYPE_NONE) {
              ist->hwaccel_id = HWACCEL_GENERIC;
              ist->hwaccel_device_type = type;
              found = true;
            }
          }
          if (!found) {
            // Unknown value: every device type the library offers is logged, and the fatal message
            // lists the table's names.
            for (AVHWDeviceType t = dyn::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
                 t != AV_HWDEVICE_TYPE_NONE; t = dyn::av_hwdevice_iterate_types(t))
              LogFmt(llFatal, "%s ", dyn::av_hwdevice_get_type_name(t));
            std::string msg = FormatText("Unrecognized hwaccel: %s.\r\nSupported hwaccels:", hwaccel);
            for (const THWAccel* h = hwaccels; h->name; ++h) msg += std::string(" ") + h->name;
            FatalError(msg);
          }
        }
      }
      char* hwaccel_device = nullptr;
      MatchPerStreamOpt(o->hwaccel_devices, o->nb_hwaccel_devices, ic, st, hwaccel_device);
      if (hwaccel_device) {
        // The stream keeps its own copy, since the option string belongs to the options context;
        // the rollback in open_input_file frees it.
        ist->hwaccel_device = dyn::av_strdup(hwaccel_device);
        if (!ist->hwaccel_device) FatalError("av_strdup() failed");
      }
      char* hwaccel_output_format = nullptr;
      MatchPerStreamOpt(o->hwaccel_output_formats, o->nb_hwaccel_output_formats, ic, st, hwaccel_output_format);
      ist->hwaccel_output_format = AV_PIX_FMT_NONE;
      if (hwaccel_output_format) {
        ist->hwaccel_output_format = dyn::av_get_pix_fmt(hwaccel_output_format);
        // An unknown output format is logged but does not stop the job; the field stays
        // AV_PIX_FMT_NONE.
        if (ist->hwaccel_output_format == AV_PIX_FMT_NONE)
          LogFmt(llFatal, "Unrecognised hwaccel output format: %s", hwaccel_output_format);
      }
      ist->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
      break;
    }
    case AVMEDIA_TYPE_AUDIO:
      // INT32_MAX is the default limit unless -guess_layout_max matches this stream;
      // guess_input_channel_layout runs after it is set.
      ist->guess_layout_max = INT32_MAX;
      MatchPerStreamOpt(o->guess_layout_max, o->nb_guess_layout_max, ic, st, ist->guess_layout_max);
      guess_input_channel_layout(ist);
      break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
      if (!ist->avdec) ist->avdec = dyn::avcodec_find_decoder(par->codec_id);
      MatchPerStreamOpt(o->fix_sub_duration, o->nb_fix_sub_duration, ic, st, ist->fix_sub_duration);
      char* canvas_size = nullptr;
      MatchPerStreamOpt(o->canvas_sizes, o->nb_canvas_sizes, ic, st, canvas_size);
      // The canvas size is written into the decoder context, after the parameters were copied in,
      // so the copy back below carries it into the stream.
      if (canvas_size &&
          dyn::av_parse_video_size(&ist->dec_ctx->width, &ist->dec_ctx->height, canvas_size) < 0)
        FatalErrorFmt("Invalid canvas size: %s.", canvas_size);
      break;
    }
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      break;
    default:
      FatalError("Never occur");
    }

    // Context changes, such as the canvas size, become the stream parameters that later code
    // reads.
    if (dyn::avcodec_parameters_from_context(par, ist->dec_ctx) < 0)
      FatalError("Error initializing the decoder context.");
  }
}

bool TCustomFFmpegOpt::assert_file_overwrite(const char* filename) {
  // -y and -n together are always fatal.
  if (Ffile_overwrite && Fno_file_overwrite) FatalError("Error, both -y and -n supplied.");
  const char* proto_name = dyn::avio_find_protocol_name(filename);
  const bool is_file = proto_name && !strcmp(proto_name, "file");
  // avio_check returns 0 for an existing path when no access flags are asked for; without -y such
  // a local file refuses the output with a warning and no prompt.
  if (!Ffile_overwrite && is_file && dyn::avio_check(filename, 0) == 0) {
    FLastErrMsg = FormatText("File \"%s\" already exists. Ignored.", filename);
    Log(llWarning, FLastErrMsg);
    return false;
  }
  if (is_file) {
    for (int i = 0; i < Fnb_input_files; i++) {
      AVFormatContext* ic = Finput_files[i]->ctx;
      // Inputs without a file of their own (AVFMT_NOFILE formats) or without a URL cannot clash
      // with an output.
      if ((ic->iformat->flags & AVFMT_NOFILE) || !ic->url) continue;
      // The same file under another name (a link, "./") counts as well.
      if (!strcmp(filename, ic->url) || SameFile(filename, ic->url)) {
        FLastErrMsg = FormatText("Output %s same as Input #%d - ignored.", filename, i);
        Log(llWarning, FLastErrMsg);
        return false;
      }
    }
  }
  return true;
}

void TCustomFFmpegOpt::dump_attachment(AVStream* st, const char* filename) {
  // The stream's extradata is the payload written out; a stream with none is only warned about.
  if (!st->codecpar->extradata_size) {
    // Called after the file was appended, so Fnb_input_files - 1 is this file's index.
    LogFmt(llWarning, "No extradata to dump in stream #%d:%d.", Fnb_input_files - 1, st->index);
    return;
  }
  std::string name = filename ? filename : "";
  if (name.empty()) {
    if (AVDictionaryEntry* e = dyn::av_dict_get(st->metadata, "filename", nullptr, 0)) {
      // A name that comes from the file itself stays in the current folder.
      name = e->value;
      const size_t slash = name.find_last_of("/\\");
      if (slash != std::string::npos) name.erase(0, slash + 1);
    }
  }
  if (name.empty()) {
    LogFmt(llError, "No filename specified and no \"filename\" tag in stream #%d:%d.", Fnb_input_files - 1,
           st->index);
    return;
  }
  // An attachment goes through the same overwrite and same-as-input checks as any output.
  if (!assert_file_overwrite(name.c_str())) return;
  AVIOContext* out = nullptr;
  FLastWrite = CoarseTime();
  // FWriteCallback is the open's interrupt callback; FLastWrite is stamped just before the open
  // and again before the write.
  if (dyn::avio_open2(&out, name.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    LogFmt(llError, "Could not open file %s for writing.", name.c_str());
    return;
  }
  FLastWrite = CoarseTime();
  dyn::avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  dyn::avio_flush(out);
  dyn::avio_close(out);
}

// Returns the new file's index or a negative AVERROR; lookup failures raise through FatalError
// after the partly built context has been freed.
int TCustomFFmpegOpt::open_input_file(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                                      const TPathFileName& AFileName) {
  const std::string filename = FileNameToFFmpeg(AFileName);
  int ret = ParseOptions(o, AOptions, APresets, "input file", filename.c_str(), OPT_INPUT);
  if (ret < 0) return ret;

  if (!ReconcileRecordingTime(this, o)) {
    Log(llError, FLastErrMsg);
    return AVERROR(EINVAL);
  }

  const AVInputFormat* file_iformat = nullptr;
  if (o->format) {
    // Formats registered with the job are searched before libavformat's own.
    file_iformat = FindRegisteredInputFormat(o->format);
    if (!file_iformat) file_iformat = dyn::av_find_input_format(o->format);
    if (!file_iformat) {
      FLastErrMsg = FormatText("Unknown input format: \"%s\"", o->format);
      Log(llFatal, FLastErrMsg);
      return AVERROR(EINVAL);
    }
  }

  AVFormatContext* ic = dyn::avformat_alloc_context();
  if (!ic) {
    FLastErrMsg = "avformat_alloc_context() failed";
    Log(llFatal, FLastErrMsg);
    return AVERROR(ENOMEM);
  }
  // Registered formats cannot exist in this FFmpeg, so the context keeps its own class.

  char* value = nullptr;
  AVDictionary*& format_opts = o->g->format_opts;
  // Only the last occurrence of each of these options reaches the demuxer options.
  const auto last_str = [](TSpecifierOpt* so, int nb) -> char* {
    return nb ? reinterpret_cast<char*>(so[nb - 1].u.str) : nullptr;
  };
  if ((value = last_str(o->sample_fmts, o->nb_sample_fmts))) dyn::av_dict_set(&format_opts, "sample_fmt", value, 0);
  if (o->nb_audio_sample_rate)
    dyn::av_dict_set_int(&format_opts, "sample_rate", o->audio_sample_rate[o->nb_audio_sample_rate - 1].u.i, 0);
  // Channels and frame rate are passed only when a forced format's private class has such an
  // option, so without -f they are never set.
  if (o->nb_audio_channels && file_iformat && file_iformat->priv_class &&
      dyn::av_opt_find(const_cast<AVClass**>(&file_iformat->priv_class), "channels", nullptr, 0,
                       AV_OPT_SEARCH_FAKE_OBJ))
    dyn::av_dict_set_int(&format_opts, "channels", o->audio_channels[o->nb_audio_channels - 1].u.i, 0);
  if (o->nb_frame_rates && file_iformat && file_iformat->priv_class &&
      dyn::av_opt_find(const_cast<AVClass**>(&file_iformat->priv_class), "framerate", nullptr, 0,
                       AV_OPT_SEARCH_FAKE_OBJ))
    dyn::av_dict_set(&format_opts, "framerate", last_str(o->frame_rates, o->nb_frame_rates), 0);
  if ((value = last_str(o->frame_sizes, o->nb_frame_sizes))) dyn::av_dict_set(&format_opts, "video_size", value, 0);
  if ((value = last_str(o->frame_pix_fmts, o->nb_frame_pix_fmts)))
    dyn::av_dict_set(&format_opts, "pixel_format", value, 0);

  char *video_codec_name = nullptr, *audio_codec_name = nullptr, *subtitle_codec_name = nullptr,
       *data_codec_name = nullptr;
  try {
    MatchPerTypeOpt(o, "v", video_codec_name);
    MatchPerTypeOpt(o, "a", audio_codec_name);
    MatchPerTypeOpt(o, "s", subtitle_codec_name);
    MatchPerTypeOpt(o, "d", data_codec_name);
    if (video_codec_name) ic->video_codec = find_codec_or_die(video_codec_name, AVMEDIA_TYPE_VIDEO, 0);
    if (audio_codec_name) ic->audio_codec = find_codec_or_die(audio_codec_name, AVMEDIA_TYPE_AUDIO, 0);
    if (subtitle_codec_name)
      ic->subtitle_codec = find_codec_or_die(subtitle_codec_name, AVMEDIA_TYPE_SUBTITLE, 0);
    if (data_codec_name) ic->data_codec = find_codec_or_die(data_codec_name, AVMEDIA_TYPE_DATA, 0);
  } catch (...) {
    dyn::avformat_free_context(ic);
    throw;
  }
  // The ids are set along with the codecs, with AV_CODEC_ID_NONE where no codec was forced.
  ic->video_codec_id = ic->video_codec ? ic->video_codec->id : AV_CODEC_ID_NONE;
  ic->audio_codec_id = ic->audio_codec ? ic->audio_codec->id : AV_CODEC_ID_NONE;
  ic->subtitle_codec_id = ic->subtitle_codec ? ic->subtitle_codec->id : AV_CODEC_ID_NONE;
  ic->data_codec_id = ic->data_codec ? ic->data_codec->id : AV_CODEC_ID_NONE;

  ic->flags |= AVFMT_FLAG_NONBLOCK;
  if (o->bitexact) ic->flags |= AVFMT_FLAG_BITEXACT;
  // Each blocking call below is bracketed by FLastRead set to CoarseTime() before it and to
  // INT64_MAX after it; FReadCallback is the demuxer's interrupt callback.
  ic->interrupt_callback = FReadCallback;

  bool scan_all_pmts_set = false;
  // scan_all_pmts defaults to 1 only when the user did not set it, and the flag records that it
  // was added here.
  if (!dyn::av_dict_get(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    dyn::av_dict_set(&format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  FLastRead = CoarseTime();
  ret = dyn::avformat_open_input(&ic, filename.c_str(), file_iformat, &format_opts);
  FLastRead = INT64_MAX;
  // avformat_open_input frees the context itself when it fails, so the error path only returns.
  if (ret < 0) {
    FLastErrMsg = print_error(AFileName, ret);
    Log(llFatal, FLastErrMsg);
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) LogFmt(llError, "Did you mean file:%s?", filename.c_str());
    return ret;
  }
  // The added option is removed again, so a demuxer without it does not have it reported as an
  // unused option of the user's.
  if (scan_all_pmts_set) dyn::av_dict_set(&format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // Entries that are codec options are dropped; what remains was not taken by the demuxer and goes
  // to assert_avoptions.
  remove_avoptions(&format_opts, o->g->codec_opts);
  try {
    assert_avoptions(format_opts);
    // Running choose_decoder on every stream applies forced decoders' codec ids before probing.
    for (unsigned i = 0; i < ic->nb_streams; i++) choose_decoder(o, ic, ic->streams[i]);
  } catch (...) {
    dyn::avformat_close_input(&ic);
    throw;
  }

  if (Ffind_stream_info) {
    AVDictionary** opts = nullptr;
    // Probing may add streams, but the options array has one entry per stream present now, so this
    // count frees it.
    const int orig_nb_streams = ic->nb_streams;
    try {
      opts = setup_find_stream_info_opts(ic, o->g->codec_opts);
      if (FOnBeforeFindStreamInfo) FOnBeforeFindStreamInfo(this, ic);
    } catch (...) {
      if (opts) {
        for (int i = 0; i < orig_nb_streams; i++) dyn::av_dict_free(&opts[i]);
        dyn::av_freep(&opts);
      }
      dyn::avformat_close_input(&ic);
      throw;
    }
    FLastRead = CoarseTime();
    ret = dyn::avformat_find_stream_info(ic, opts);
    FLastRead = INT64_MAX;
    if (opts) {
      for (int i = 0; i < orig_nb_streams; i++) dyn::av_dict_free(&opts[i]);
      dyn::av_freep(&opts);
    }
    if (ret < 0) {
      FLastErrMsg = FormatText("%s: could not find codec parameters", AFileName.c_str());
      Log(llFatal, FLastErrMsg);
      // A probing failure is fatal only when no stream was found; otherwise the file goes on with
      // what is known.
      if (ic->nb_streams == 0) {
        dyn::avformat_close_input(&ic);
        return ret;
      }
    }
  }

  // -ss wins over -sseof.
  if (o->start_time != AV_NOPTS_VALUE && o->start_time_eof != AV_NOPTS_VALUE) {
    LogFmt(llWarning, "Cannot use -ss and -sseof both, using -ss for %s", AFileName.c_str());
    o->start_time_eof = AV_NOPTS_VALUE;
  }
  if (o->start_time_eof != AV_NOPTS_VALUE) {
    if (o->start_time_eof >= 0) {
      FLastErrMsg = "-sseof value must be negative; aborting";
      Log(llError, FLastErrMsg);
      dyn::avformat_close_input(&ic);
      return AVERROR(EINVAL);
    }
    if (ic->duration > 0) {
      // -sseof counts back from the duration: 60 s and -sseof -10 s give a start of 50 s; a start
      // before 0 is dropped with a warning.
      o->start_time = o->start_time_eof + ic->duration;
      if (o->start_time < 0) {
        LogFmt(llWarning, "-sseof value seeks to before start of file %s; ignored", AFileName.c_str());
        o->start_time = AV_NOPTS_VALUE;
      }
    } else {
      LogFmt(llWarning, "Cannot use -sseof, duration of %s not known", AFileName.c_str());
    }
  }
  int64_t timestamp = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
  // FInputDuration keeps the longest remaining duration among the job's inputs.
  if (ic->duration != AV_NOPTS_VALUE && ic->duration - timestamp > FInputDuration)
    FInputDuration = ic->duration - timestamp;
  // Without -seek_timestamp the file's own start is added: start_time 1.4 s and -ss 10 s seek to
  // 11.4 s.
  if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;

  if (o->start_time != AV_NOPTS_VALUE) {
    int64_t seek_timestamp = timestamp;
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
      bool dts_heuristic = false;
      for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->video_delay) dts_heuristic = true;
      // For formats that do not seek by PTS, a stream with a video delay moves the target back by
      // 3*AV_TIME_BASE/23, 130434 units, about 0.13 s.
      if (dts_heuristic) seek_timestamp -= 3 * AV_TIME_BASE / 23;
    }
    FLastRead = CoarseTime();
    // Any stream (-1), with the target as both wanted and highest timestamp, so the seek lands on
    // or before it; a failed seek only warns.
    ret = dyn::avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
    FLastRead = INT64_MAX;
    if (ret < 0)
      LogFmt(llWarning, "%s: could not seek to position %0.3f", AFileName.c_str(),
             static_cast<double>(timestamp) / AV_TIME_BASE);
  }

  const int first_stream = Fnb_input_streams;
  try {
    add_input_streams(o, ic);
  } catch (...) {
    // The streams registered so far point into this context: unregister them.
    dyn::avformat_close_input(&ic);
    // Streams from first_stream on belong to this file; each one's context, options, device name
    // and record are freed and the count is restored.
    for (int i = first_stream; i < Fnb_input_streams; i++) {
      TInputStream* ist = Finput_streams[i];
      dyn::avcodec_free_context(&ist->dec_ctx);
      dyn::av_dict_free(&ist->decoder_opts);
      dyn::av_freep(&ist->hwaccel_device);
      dyn::av_freep(&Finput_streams[i]);
    }
    Fnb_input_streams = first_stream;
    throw;
  }

  // Fnb_input_files is still the old count, which is the index the file gets just below.
  dyn::av_dump_format(ic, Fnb_input_files, filename.c_str(), 0);

  Finput_files = grow_array(Finput_files, Fnb_input_files, Fnb_input_files + 1);
  TInputFile* f = static_cast<TInputFile*>(dyn::av_mallocz(sizeof(TInputFile)));
  if (!f) {
    dyn::avformat_close_input(&ic);
    FatalError("av_mallocz() failed");
  }
  Finput_files[Fnb_input_files - 1] = f;
  f->ctx = ic;
  // This file's streams were appended last, so its first stream index is the total minus its
  // stream count.
  f->ist_index = Fnb_input_streams - ic->nb_streams;
  f->start_time = o->start_time;
  f->recording_time = o->recording_time;
  f->input_ts_offset = o->input_ts_offset;
  // With -copyts only -start_at_zero subtracts the file's start; otherwise the seek timestamp is
  // subtracted: -ss 10 s on a file starting at 1.4 s gives -11.4 s plus -itsoffset.
  f->ts_offset = o->input_ts_offset - (Fcopy_ts ? (Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE
                                                       ? ic->start_time
                                                       : 0)
                                                : timestamp);
  f->nb_streams = ic->nb_streams;
  f->rate_emu = o->rate_emu;
  f->accurate_seek = o->accurate_seek;
  f->loop = o->loop;
  f->duration = 0;
  f->time_base = AVRational{1, 1};
  f->last_pts = AV_NOPTS_VALUE;
  // Rate emulation on any input switches on the job-wide flag.
  if (o->rate_emu) Frate_emu = 1;

  // Codec options that no stream of this file used.
  AVDictionary* unused_opts = strip_specifiers(o->g->codec_opts);
  // Every key some stream of this file took for its decoder is removed; what is left was used by
  // no stream.
  for (int i = f->ist_index; i < Fnb_input_streams; i++) {
    AVDictionaryEntry* e = nullptr;
    while ((e = dyn::av_dict_get(Finput_streams[i]->decoder_opts, "", e, AV_DICT_IGNORE_SUFFIX)))
      dyn::av_dict_set(&unused_opts, e->key, nullptr, 0);
  }
  AVDictionaryEntry* e = nullptr;
  while ((e = dyn::av_dict_get(unused_opts, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const AVOption* opt = CodecOnlyOption(e->key);
    if (!opt) continue;
    // A leftover that is not a decoding option fails the file; any other leftover only warns.
    if (!(opt->flags & AV_OPT_FLAG_DECODING_PARAM)) {
      FLastErrMsg = FormatText("Codec AVOption %s (%s) specified for input file #%d (%s) is not a decoding option.",
                               e->key, opt->help ? opt->help : "", Fnb_input_files - 1, AFileName.c_str());
      Log(llError, FLastErrMsg);
      dyn::av_dict_free(&unused_opts);
      return AVERROR(EINVAL);
    }
    LogFmt(llWarning,
           "Codec AVOption %s (%s) specified for input file #%d (%s) has not been used for any stream. The most "
           "likely reason is either wrong type (e.g. a video option with no video streams) or that it is a private "
           "option of some decoder which was not actually used for any stream.",
           e->key, opt->help ? opt->help : "", Fnb_input_files - 1, AFileName.c_str());
  }
  dyn::av_dict_free(&unused_opts);

  // Each -dump_attachment specifier is checked against every stream; a result of 1 from
  // check_stream_specifier means the stream matches.
  for (int i = 0; i < o->nb_dump_attachment; i++)
    for (unsigned j = 0; j < ic->nb_streams; j++) {
      AVStream* st = ic->streams[j];
      if (check_stream_specifier(ic, st, o->dump_attachment[i].specifier) == 1)
        dump_attachment(st, reinterpret_cast<const char*>(o->dump_attachment[i].u.str));
    }

  Finput_stream_potentially_available = 1;
  return Fnb_input_files - 1;
}
