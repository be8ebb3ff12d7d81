// The output file of a transcoding job: its streams (encoded or copied, with
// their per-stream options), stream selection, muxer and metadata.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "FFmpeg.h"
#include "MyUtils.h"

// Expands to MatchPerStreamOpt over the list and its nb_ count. It also uses oc and st from the
// enclosing scope, so every use needs variables of those exact names, as well as o.
#define MATCH_PER_STREAM(field, var) MatchPerStreamOpt(o->field, o->nb_##field, oc, st, var)

// FFmpegInput.cpp
uint32_t ParseCodecTagOption(const char* codec_tag);
// Looks up a key as a codec option; the unused-option check below skips keys for which it returns
// null.
const AVOption* CodecOnlyOption(const char* key);
// -t and -to of one file; false (with the job's text) when -to is not after the start.
bool ReconcileRecordingTime(TCustomFFmpegOpt* job, TOptionsContext* o);

namespace {

// Used for the pass log name when no -passlogfile is given.
constexpr const char* DefaultPassLogFilePrefix = "ffencoder2pass";

// The muxer's default subtitle codec. This FFmpeg's MP4 family names none;
// a clip keeps its text track as it did with the older libraries.
AVCodecID DefaultSubtitleCodec(const AVOutputFormat* f) {
  if (f->subtitle_codec != AV_CODEC_ID_NONE) return f->subtitle_codec;
  // Names are compared exactly against f->name. Any other muxer that has no subtitle codec gets
  // AV_CODEC_ID_NONE.
  static const char* const movFamily[] = {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"};
  for (const char* name : movFamily)
    if (!strcmp(f->name, name)) return AV_CODEC_ID_MOV_TEXT;
  return AV_CODEC_ID_NONE;
}

// A set new-packets event flag adds 100000000 to a stream's score in automatic stream selection.
bool StreamHasProbedFrames(const AVStream* st) { return (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0; }

// Compares device and inode, so two different paths that reach the same file still match. The
// result is false when b is null or when either stat fails, as it does for an output that does not
// exist yet.
bool SameFileAs(const std::string& a, const char* b) {
  struct stat sa, sb;
  return b && stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether a local file could be opened for writing, without creating or
// changing it: 0 or the error its opening would give.
int CheckWritable(std::string path) {
  // Strips a leading "file:" so stat sees a plain path; "file:out.mp4" becomes "out.mp4".
  if (path.rfind("file:", 0) == 0) path.erase(0, 5);
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0) {
    // A pipe or device is opened as it is; opening it here could block.
    if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) return 0;
    // Opens without O_CREAT or O_TRUNC, so an existing file is left as it is; the descriptor is
    // closed at once. A directory reaches this open too, and O_WRONLY on a directory fails, so its
    // error is returned.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return AVERROR(errno);
    close(fd);
    return 0;
  }
  // Any stat failure other than a missing file, such as EACCES on a parent folder, is returned as
  // an AVERROR.
  if (errno != ENOENT) return AVERROR(errno);
  // A new file: its folder must take it.
  const size_t slash = path.rfind('/');
  // "out.mp4" gives ".", "/out.mp4" gives "/", and "a/b/out.mp4" gives "a/b". The folder needs
  // write and search permission.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : AVERROR(errno);
}

// A zero-terminated copy of a list that ends in `end`, with the end element.
template <class T> T* CopyList(const T* list, const T& end, bool& failed) {
  // Counts the elements before end by comparing bytes, so end must match byte for byte; for
  // channel layouts it is a zeroed struct. For example, {YUV420P, NV12, NONE} counts 2, allocates
  // 3 and copies 3, terminator included. failed is only ever set, never cleared, so several calls
  // can share one flag.
  int count = 0;
  while (memcmp(&list[count], &end, sizeof(T)) != 0) count++;
  T* r = static_cast<T*>(dyn::av_calloc(count + 1, sizeof(T)));
  if (!r) {
    failed = true;
    return nullptr;
  }
  memcpy(r, list, (count + 1) * sizeof(T));
  return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Output streams

int TCustomFFmpegOpt::choose_encoder(TOptionsContext* o, AVFormatContext* s, TOutputStream* ost) {
  AVStream* st = ost->st;
  // oc must exist under that name for MATCH_PER_STREAM.
  AVFormatContext* oc = s;
  const AVMediaType type = st->codecpar->codec_type;
  char* codec_name = nullptr;
  // Only video, audio and subtitle streams can get an encoder; every other type is always a stream
  // copy.
  if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
    MATCH_PER_STREAM(codec_names, codec_name);
    // With no -c, the codec comes from the muxer. Subtitles use DefaultSubtitleCodec; the other
    // types use av_guess_codec on the muxer and the output url. If no encoder exists for that id,
    // the stream fails.
    if (!codec_name) {
      st->codecpar->codec_id = type == AVMEDIA_TYPE_SUBTITLE
                                   ? DefaultSubtitleCodec(s->oformat)
                                   : dyn::av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
      ost->enc = dyn::avcodec_find_encoder(st->codecpar->codec_id);
      if (!ost->enc) {
        LogFmt(llFatal,
               "Automatic encoder selection failed for output stream #%d:%d. Default encoder for format %s (codec "
               "%s) is probably disabled. Please choose an encoder manually.",
               ost->file_index, ost->index, s->oformat->name, dyn::avcodec_get_name(st->codecpar->codec_id));
        return AVERROR_ENCODER_NOT_FOUND;
      }
    } else if (!strcmp(codec_name, "copy")) {
      ost->stream_copy = 1;
    } else {
      // The named encoder fixes the stream's codec id.
      ost->enc = find_codec_or_die(codec_name, type, 1);
      st->codecpar->codec_id = ost->enc->id;
    }
    ost->encoding_needed = !ost->stream_copy;
  } else {
    ost->stream_copy = 1;
    ost->encoding_needed = 0;
  }
  return 0;
}

// Creates the stream in oc and appends its record to Foutput_streams. It chooses the encoder and
// then applies the per-stream options that every media type shares. The new_*_stream methods call
// it first and add their type's own settings afterwards.
TOutputStream* TCustomFFmpegOpt::new_output_stream(TOptionsContext* o, AVFormatContext* oc, AVMediaType type,
                                                   int source_index) {
  AVStream* st = dyn::avformat_new_stream(oc, nullptr);
  if (!st) FatalError("Could not alloc stream.");
  // idx is the stream's index within this output file. An -streamid entry at that index replaces
  // st->id.
  const int idx = oc->nb_streams - 1;
  if (idx < o->nb_streamid_map) st->id = o->streamid_map[idx];

  // The record is zeroed, so every field not set below starts as 0 or null.
  TOutputStream* ost = static_cast<TOutputStream*>(dyn::av_mallocz(sizeof(TOutputStream)));
  if (!ost) FatalError("av_mallocz() failed");
  // file_index is Fnb_output_files - 1, so the file record must be appended before any of its
  // streams are made. open_output_file does this before its first new_*_stream call.
  Foutput_streams = grow_array(Foutput_streams, Fnb_output_streams, Fnb_output_streams + 1);
  Foutput_streams[Fnb_output_streams - 1] = ost;
  ost->file_index = Fnb_output_files - 1;
  ost->index = idx;
  ost->st = st;
  // AV_NOPTS_VALUE marks these timestamps as not yet known.
  ost->forced_kf_ref_pts = AV_NOPTS_VALUE;
  ost->last_mux_dts = AV_NOPTS_VALUE;
  ost->last_mux_dts_us = AV_NOPTS_VALUE;
  st->codecpar->codec_type = type;

  if (choose_encoder(o, oc, ost) < 0) FatalErrorFmt("Error selecting an encoder for stream %d:%d", ost->file_index, ost->index);

  // A context is allocated even for copies, where enc is null. The flags codec option is set on it
  // for copied streams further on.
  ost->enc_ctx = dyn::avcodec_alloc_context3(ost->enc);
  if (!ost->enc_ctx) FatalError("Error allocating the encoding context.");
  ost->enc_ctx->codec_type = type;
  ost->ref_par = dyn::avcodec_parameters_alloc();
  if (!ost->ref_par) FatalError("Error allocating the encoding parameters.");

  // The job's codec options, filtered for this stream and encoder, become the stream's own
  // dictionary.
  ost->encoder_opts =
      filter_codec_opts(o->g->codec_opts, ost->enc ? ost->enc->id : AV_CODEC_ID_NONE, oc, st, ost->enc);
  ost->is_filter_codec_opts = 1;
  if (o->bitexact) ost->enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

  char* time_base = nullptr;
  MATCH_PER_STREAM(time_bases, time_base);
  // -time_base must have a positive numerator and denominator, as in 1:24.
  if (time_base) {
    AVRational q;
    if (dyn::av_parse_ratio(&q, time_base, INT32_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      FatalErrorFmt("Invalid time base: %s", time_base);
    st->time_base = q;
  }
  time_base = nullptr;
  MATCH_PER_STREAM(enc_time_bases, time_base);
  if (time_base) {
    AVRational q;
    // Unlike -time_base, only the denominator is checked here; a zero or negative numerator
    // passes.
    if (dyn::av_parse_ratio(&q, time_base, INT32_MAX, 0, nullptr) < 0 || q.den <= 0)
      FatalErrorFmt("Invalid time base: %s", time_base);
    ost->enc_timebase = q;
  }

  // INT64_MAX stands for no frame limit unless -frames sets one.
  ost->max_frames = INT64_MAX;
  MATCH_PER_STREAM(max_frames, ost->max_frames);
  // Warns at most once, when any -frames without a specifier exists and this stream is not video.
  for (int i = 0; i < o->nb_max_frames; i++)
    if (!*o->max_frames[i].specifier && type != AVMEDIA_TYPE_VIDEO) {
      Log(llWarning, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?");
      break;
    }

  // -1 is kept when -copypriorss is absent.
  ost->copy_prior_start = -1;
  MATCH_PER_STREAM(copy_prior_start, ost->copy_prior_start);

  char* bsfs = nullptr;
  MATCH_PER_STREAM(bitstream_filters, bsfs);
  // The list holds names separated by commas, each optionally followed by =options. For "a,b=x=1"
  // this gives filter a with no options and filter b with options "x=1". av_get_token stops on the
  // comma, and the step at the end of the loop moves past it.
  const char* bp = bsfs;
  while (bp && *bp) {
    char* bsf = dyn::av_get_token(&bp, ",");
    if (!bsf) FatalErrorFmt("Failed to parse bitstream filters: %s", bsfs);
    std::string name = bsf, options;
    dyn::av_free(bsf);
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      options = name.substr(eq + 1);
      name.erase(eq);
    }
    if (name.empty()) FatalErrorFmt("Failed to parse bitstream filters: %s", bsfs);
    const AVBitStreamFilter* filter = dyn::av_bsf_get_by_name(name.c_str());
    if (!filter) FatalErrorFmt("Unknown bitstream filter %s", name.c_str());
    // The array grows by one entry per filter. The count rises only after av_bsf_alloc succeeds.
    AVBSFContext** grown = static_cast<AVBSFContext**>(
        dyn::av_realloc_array(ost->bsf_ctx, ost->nb_bitstream_filters + 1, sizeof(*ost->bsf_ctx)));
    if (!grown) FatalError("Failed to malloc bitstream filter");
    ost->bsf_ctx = grown;
    if (dyn::av_bsf_alloc(filter, &ost->bsf_ctx[ost->nb_bitstream_filters]) < 0)
      FatalError("Error allocating a bitstream filter context");
    AVBSFContext* ctx = ost->bsf_ctx[ost->nb_bitstream_filters++];
    // Options use "=" and ":". The filter's first private option is the shorthand, so a bare value
    // with no key sets that option. Options are dropped when the filter has no priv_class.
    if (!options.empty() && filter->priv_class) {
      const AVOption* first = dyn::av_opt_next(ctx->priv_data, nullptr);
      const char* shorthand[2] = {first ? first->name : nullptr, nullptr};
      if (dyn::av_opt_set_from_string(ctx->priv_data, options.c_str(), shorthand, "=", ":") < 0)
        FatalErrorFmt("Error parsing options for bitstream filter %s", name.c_str());
    }
    if (*bp) bp++;
  }

  char* codec_tag = nullptr;
  MATCH_PER_STREAM(codec_tags, codec_tag);
  if (codec_tag) {
    // The tag goes to codecpar for copies and to the encoder context for encoding.
    const uint32_t tag = ParseCodecTagOption(codec_tag);
    st->codecpar->codec_tag = tag;
    ost->enc_ctx->codec_tag = tag;
  }

  double qscale = -1;
  MATCH_PER_STREAM(qscale, qscale);
  // -1 means no -q. A given scale q becomes a global_quality of q times FF_QP2LAMBDA and sets the
  // fixed-quality flag.
  if (qscale >= 0) {
    ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost->enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }

  char* disposition = nullptr;
  MATCH_PER_STREAM(disposition, disposition);
  // Duplicated because the option's text belongs to the options context.
  if (disposition) ost->disposition = dyn::av_strdup(disposition);

  // Held in packets (an FFmpeg 5.1 packet record is no longer 88 bytes).
  ost->max_muxing_queue_size = 128;
  MATCH_PER_STREAM(max_muxing_queue_size, ost->max_muxing_queue_size);

  // A muxer that wants global headers makes the encoder emit them out of band.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  dyn::av_dict_copy(&ost->sws_dict, o->g->sws_dict, 0);
  dyn::av_dict_copy(&ost->swr_opts, o->g->swr_opts, 0);
  // An encoder with exactly 24 bits per sample makes the resampler output 24-bit samples.
  if (ost->enc && dyn::av_get_exact_bits_per_sample(ost->enc->id) == 24)
    dyn::av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0);
  dyn::av_dict_copy(&ost->resample_opts, o->g->resample_opts, 0);

  ost->source_index = source_index;
  // A mapped input stream is switched back on: its discard becomes 0 and its AVStream takes the
  // user's own discard setting. Attachment streams pass -1 and touch no input.
  if (source_index >= 0) {
    TInputStream* ist = Finput_streams[source_index];
    ost->sync_ist = ist;
    ist->discard = 0;
    ist->st->discard = static_cast<AVDiscard>(ist->user_set_discard);
  }

  // A FIFO of packet pointers that starts at 8 entries and grows on demand.
  ost->muxing_queue = dyn::av_fifo_alloc2(8, sizeof(AVPacket*), AV_FIFO_FLAG_AUTO_GROW);
  if (!ost->muxing_queue) FatalError("Failed to malloc ost.muxing_queue.");
  return ost;
}

// Needs exactly 64 values separated by commas, each read with atoi. If a comma is missing after
// value i (0 to 62), the error names i. Anything after the 64th value is ignored.
void TCustomFFmpegOpt::parse_matrix_coeffs(uint16_t* dest, const char* str) {
  const char* p = str;
  for (int i = 0;; i++) {
    dest[i] = static_cast<uint16_t>(atoi(p));
    if (i == 63) break;
    p = strchr(p, ',');
    if (!p) FatalErrorFmt("Syntax error in matrix \"%s\" at coeff %d", str, i);
    p++;
  }
}

// Reads the whole file into a dynamic buffer. The trailing 0 byte makes the result a C string,
// which the caller frees with av_free. A read error ends the loop as if the file had ended, and
// nullptr means the file could not be opened or the buffer failed.
uint8_t* TCustomFFmpegOpt::read_file(const char* filename) {
  AVIOContext* pb = nullptr;
  if (dyn::avio_open(&pb, filename, AVIO_FLAG_READ) < 0) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
    return nullptr;
  }
  AVIOContext* dyn_buf = nullptr;
  if (dyn::avio_open_dyn_buf(&dyn_buf) < 0) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "avio_open_dyn_buf() failed\n");
    dyn::avio_closep(&pb);
    return nullptr;
  }
  uint8_t buf[1024];
  int ret;
  while ((ret = dyn::avio_read(pb, buf, sizeof(buf))) > 0) dyn::avio_write(dyn_buf, buf, ret);
  dyn::avio_w8(dyn_buf, 0);
  dyn::avio_closep(&pb);
  uint8_t* str = nullptr;
  ret = dyn::avio_close_dyn_buf(dyn_buf, &str);
  if (ret < 0) {
    dyn::av_free(str);
    return nullptr;
  }
  return str;
}

// Setting both -filter and -filter_script is fatal. A script is read from its file, a -filter text
// is copied, and otherwise the pass-through graph "null" (video) or "anull" (any other type) is
// used. The caller owns the returned string.
char* TCustomFFmpegOpt::get_ost_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost) {
  (void)o;
  (void)oc;
  if (ost->filters_script && ost->filters)
    FatalErrorFmt("Both -filter and -filter_script set for output stream #%d:%d.", ost->file_index, ost->index);
  if (ost->filters_script) return reinterpret_cast<char*>(read_file(ost->filters_script));
  if (ost->filters) return dyn::av_strdup(ost->filters);
  return dyn::av_strdup(ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull");
}

// Filters on a stream that is only copied are always fatal.
void TCustomFFmpegOpt::check_streamcopy_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost,
                                                AVMediaType type) {
  (void)o;
  (void)oc;
  if (ost->filters_script || ost->filters)
    FatalErrorFmt("%s \"%s\" was defined for %s output stream %d:%d but codec copy was selected.\r\n"
                  "Filtering and streamcopy cannot be used together.",
                  ost->filters ? "Filtergraph" : "Filtergraph script",
                  ost->filters ? ost->filters : ost->filters_script, dyn::av_get_media_type_string(type),
                  ost->file_index, ost->index);
}

// Frame rate, aspect ratio and the filter texts apply to copies too. After a copy's filters are
// checked it returns early; everything below applies only to encoded streams.
TOutputStream* TCustomFFmpegOpt::new_video_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* video_enc = ost->enc_ctx;

  char* frame_rate = nullptr;
  MATCH_PER_STREAM(frame_rates, frame_rate);
  if (frame_rate && dyn::av_parse_video_rate(&ost->frame_rate, frame_rate) < 0)
    FatalErrorFmt("Invalid framerate value: %s", frame_rate);
  // Only a warning; the job goes on.
  if (frame_rate && Fvideo_sync_method == 0) Log(llError, "Using -vsync 0 and -r can produce invalid output files");

  char* frame_aspect_ratio = nullptr;
  MATCH_PER_STREAM(frame_aspect_ratios, frame_aspect_ratio);
  if (frame_aspect_ratio) {
    AVRational q;
    // Numbers are limited to 255, so "16:9" becomes 16/9 and "1.7777" is approximated by a ratio
    // with parts of at most 255.
    if (dyn::av_parse_ratio(&q, frame_aspect_ratio, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      FatalErrorFmt("Invalid aspect ratio: %s", frame_aspect_ratio);
    ost->frame_aspect_ratio = q;
  }

  MATCH_PER_STREAM(filter_scripts, ost->filters_script);
  MATCH_PER_STREAM(filters, ost->filters);
  // nb_filters counts every -filter given for this file, not only those matching this stream.
  if (o->nb_filters > 1)
    LogFmt(llError, "Only \"-vf %s\" read, ignoring remaining -vf options: Use \",\" to separate filters",
           ost->filters ? ost->filters : "");

  if (ost->stream_copy) {
    MATCH_PER_STREAM(copy_initial_nonkeyframes, ost->copy_initial_nonkeyframes);
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_VIDEO);
    return ost;
  }

  char* frame_size = nullptr;
  MATCH_PER_STREAM(frame_sizes, frame_size);
  if (frame_size && dyn::av_parse_video_size(&video_enc->width, &video_enc->height, frame_size) < 0)
    FatalErrorFmt("Invalid frame size: %s.", frame_size);
  video_enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;

  char* frame_pix_fmt = nullptr;
  MATCH_PER_STREAM(frame_pix_fmts, frame_pix_fmt);
  // A leading '+' sets keep_pix_fmt. "+" alone keeps the format without naming one, while
  // "+yuv420p" keeps the format and also sets yuv420p.
  if (frame_pix_fmt && *frame_pix_fmt == '+') {
    ost->keep_pix_fmt = 1;
    if (!*++frame_pix_fmt) frame_pix_fmt = nullptr;
  }
  if (frame_pix_fmt && (video_enc->pix_fmt = dyn::av_get_pix_fmt(frame_pix_fmt)) == AV_PIX_FMT_NONE)
    FatalErrorFmt("Unknown pixel format requested: %s.", frame_pix_fmt);
  // Takes whatever sample aspect ratio the encoder context holds at this point.
  st->sample_aspect_ratio = video_enc->sample_aspect_ratio;
  if (Fintra_only) video_enc->gop_size = 0;

  // Allocates 64 coefficients only when the matching matrix option is present for this stream.
  const auto matrix = [&](TSpecifierOpt* so, int nb, uint16_t*& dest, const char* what) {
    char* text = nullptr;
    MatchPerStreamOpt(so, nb, oc, st, text);
    if (!text) return;
    dest = static_cast<uint16_t*>(dyn::av_mallocz(sizeof(*dest) * 64));
    if (!dest) FatalErrorFmt("Could not allocate memory for %s matrix.", what);
    parse_matrix_coeffs(dest, text);
  };
  matrix(o->intra_matrices, o->nb_intra_matrices, video_enc->intra_matrix, "intra");
  matrix(o->chroma_intra_matrices, o->nb_chroma_intra_matrices, video_enc->chroma_intra_matrix, "chroma intra");
  matrix(o->inter_matrices, o->nb_inter_matrices, video_enc->inter_matrix, "inter");

  char* p = nullptr;
  // Groups of "start,end,q" separated by '/'. A q above 0 fixes qscale; otherwise the quality
  // factor is -q/100. For example, "0,100,-50/200,300,5" gives frames 0 to 100 a factor of 0.5,
  // then frames 200 to 300 qscale 5 with factor 1.0.
  MATCH_PER_STREAM(rc_overrides, p);
  int i = 0;
  for (; p; i++) {
    int start, end, q;
    if (sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) FatalError("error parsing rc_override");
    RcOverride* grown =
        static_cast<RcOverride*>(dyn::av_realloc_array(video_enc->rc_override, i + 1, sizeof(RcOverride)));
    if (!grown) FatalError("Could not (re)allocate memory for rc_override.");
    video_enc->rc_override = grown;
    grown[i].start_frame = start;
    grown[i].end_frame = end;
    if (q > 0) {
      grown[i].qscale = q;
      grown[i].quality_factor = 1.0;
    } else {
      grown[i].qscale = 0;
      grown[i].quality_factor = -q / 100.0;
    }
    p = strchr(p, '/');
    if (p) p++;
  }
  // i is the number of groups parsed.
  video_enc->rc_override_count = i;
  if (Fdo_psnr) video_enc->flags |= AV_CODEC_FLAG_PSNR;

  int do_pass = 0;
  MATCH_PER_STREAM(pass, do_pass);
  // Each pass flag is set on the context and also appended to the flags encoder option.
  if (do_pass & 1) {
    video_enc->flags |= AV_CODEC_FLAG_PASS1;
    dyn::av_dict_set(&ost->encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
  }
  if (do_pass & 2) {
    video_enc->flags |= AV_CODEC_FLAG_PASS2;
    dyn::av_dict_set(&ost->encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
  }
  char* prefix = nullptr;
  MATCH_PER_STREAM(passlogfiles, prefix);
  // The prefix is copied, because the matched text belongs to the options context.
  if (prefix && !(ost->logfile_prefix = dyn::av_strdup(prefix))) FatalError("av_strdup() failed");
  if (do_pass) {
    std::string logfilename =
        FormatText("%s-%d.log", ost->logfile_prefix ? ost->logfile_prefix : DefaultPassLogFilePrefix, i);
    // The name is cut to 1023 characters.
    if (logfilename.size() > 1023) logfilename.resize(1023);
    // libx264 takes the log name through its stats option, unless that option was already given.
    // Other encoders read the log into stats_in for pass two and open it for writing for pass one;
    // a pass-3 value does both.
    if (!strcmp(ost->enc->name, "libx264")) {
      dyn::av_dict_set(&ost->encoder_opts, "stats", logfilename.c_str(), AV_DICT_DONT_OVERWRITE);
    } else {
      if (video_enc->flags & AV_CODEC_FLAG_PASS2) {
        uint8_t* logbuffer = read_file(logfilename.c_str());
        if (!logbuffer) FatalErrorFmt("Error reading log file \"%s\" for pass-2 encoding", logfilename.c_str());
        video_enc->stats_in = reinterpret_cast<char*>(logbuffer);
      }
      if (video_enc->flags & AV_CODEC_FLAG_PASS1) {
        ost->logfile = fopen(logfilename.c_str(), "wb");
        if (!ost->logfile) FatalErrorFmt("Cannot write log file \"%s\" for pass-1 encoding", logfilename.c_str());
      }
    }
  }

  char* forced = nullptr;
  MATCH_PER_STREAM(forced_key_frames, forced);
  if (forced) ost->forced_keyframes = dyn::av_strdup(forced);
  MATCH_PER_STREAM(force_fps, ost->force_fps);
  // -1 means auto unless -top sets a value.
  ost->top_field_first = -1;
  MATCH_PER_STREAM(top_field_first, ost->top_field_first);
  // Only encoded streams reach this point, so every encoded video stream ends with a filter text.
  ost->avfilter = get_ost_filters(o, oc, ost);
  if (!ost->avfilter) FatalError("get_ost_filters() failed");
  return ost;
}

TOutputStream* TCustomFFmpegOpt::new_audio_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_AUDIO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* audio_enc = ost->enc_ctx;

  MATCH_PER_STREAM(filter_scripts, ost->filters_script);
  MATCH_PER_STREAM(filters, ost->filters);
  if (o->nb_filters > 1)
    LogFmt(llError, "Only \"-af %s\" read, ignoring remaining -af options: Use \",\" to separate filters",
           ost->filters ? ost->filters : "");

  if (ost->stream_copy) {
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_AUDIO);
    return ost;
  }

  int channels = 0;
  MATCH_PER_STREAM(audio_channels, channels);
  // A positive -ac replaces the layout with one of unspecified order and that many channels.
  if (channels > 0) {
    dyn::av_channel_layout_uninit(&audio_enc->ch_layout);
    audio_enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    audio_enc->ch_layout.nb_channels = channels;
  }
  char* sample_fmt = nullptr;
  MATCH_PER_STREAM(sample_fmts, sample_fmt);
  if (sample_fmt && (audio_enc->sample_fmt = dyn::av_get_sample_fmt(sample_fmt)) == AV_SAMPLE_FMT_NONE)
    FatalErrorFmt("Invalid sample format \"%s\"", sample_fmt);
  // The sample rate stays 0 when -ar is absent.
  MATCH_PER_STREAM(audio_sample_rate, audio_enc->sample_rate);
  char* apad = nullptr;
  MATCH_PER_STREAM(apad, apad);
  if (apad) ost->apad = dyn::av_strdup(apad);
  ost->avfilter = get_ost_filters(o, oc, ost);
  if (!ost->avfilter) FatalError("get_ost_filters() failed");

  // Each -map_channel entry applies when its output file and stream match, where -1 matches any.
  // An entry with channel_idx -1 needs no input stream. Otherwise it must name the same input file
  // and stream as this stream's source. Each entry that applies appends its channel index.
  for (int n = 0; n < o->nb_audio_channel_maps; n++) {
    const TAudioChannelMap* map = &o->audio_channel_maps[n];
    if ((map->ofile_idx != -1 && ost->file_index != map->ofile_idx) ||
        (map->ostream_idx != -1 && ost->st->index != map->ostream_idx))
      continue;
    TInputStream* ist = nullptr;
    if (map->channel_idx != -1) {
      // With no source the entry is logged at fatal level but skipped, and the loop goes on.
      if (ost->source_index < 0) {
        LogFmt(llFatal, "Cannot determine input stream for channel mapping %d.%d", ost->file_index,
               ost->st->index);
        continue;
      }
      ist = Finput_streams[ost->source_index];
    }
    if (!ist || (ist->file_index == map->file_idx && ist->st->index == map->stream_idx)) {
      if (dyn::av_reallocp_array(&ost->audio_channels_map, ost->audio_channels_mapped + 1,
                                 sizeof(*ost->audio_channels_map)) < 0)
        FatalError("av_reallocp_array() failed");
      ost->audio_channels_map[ost->audio_channels_mapped++] = map->channel_idx;
    }
  }
  return ost;
}

// A frame size is taken only for encoded subtitles.
TOutputStream* TCustomFFmpegOpt::new_subtitle_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_SUBTITLE, source_index);
  AVStream* st = ost->st;
  MATCH_PER_STREAM(copy_initial_nonkeyframes, ost->copy_initial_nonkeyframes);
  if (!ost->stream_copy) {
    char* frame_size = nullptr;
    MATCH_PER_STREAM(frame_sizes, frame_size);
    if (frame_size && dyn::av_parse_video_size(&ost->enc_ctx->width, &ost->enc_ctx->height, frame_size) < 0)
      FatalErrorFmt("Invalid frame size: %s.", frame_size);
  }
  return ost;
}

// Only copies are allowed.
TOutputStream* TCustomFFmpegOpt::new_data_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_DATA, source_index);
  if (!ost->stream_copy) FatalError("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream* TCustomFFmpegOpt::new_unknown_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_UNKNOWN, source_index);
  if (!ost->stream_copy) FatalError("Unknown stream encoding not supported yet (only streamcopy)");
  return ost;
}

// The stream is marked copied and finished. For -attach files, open_output_file clears stream_copy
// again.
TOutputStream* TCustomFFmpegOpt::new_attachment_stream(TOptionsContext* o, AVFormatContext* oc, int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
  ost->stream_copy = 1;
  ost->finished = 1;
  return ost;
}

// ---------------------------------------------------------------------------
// The output file

namespace {

// What a failed opening puts back: the job's lists as they were before it,
// so a task whose output failed can never run with half of one.
struct TOutputRollback {
  // Counts of the job's lists taken at construction; everything at or past them belongs to the
  // opening being undone.
  TCustomFFmpegOpt* Job;
  int OutputFiles, OutputStreams, FilterGraphs;
  struct TInputState {
    int discard, st_discard, decoding_needed, nb_filters;
  };
  std::vector<TInputState> Inputs;

  // Snapshots the counts and each input stream's discard, decoding and filter state. It must be
  // built before anything is added, since -filter_complex graphs are already made while the
  // options are parsed.
  explicit TOutputRollback(TCustomFFmpegOpt* job)
      : Job(job), OutputFiles(job->Fnb_output_files), OutputStreams(job->Fnb_output_streams),
        FilterGraphs(job->Fnb_filtergraphs) {
    for (int i = 0; i < job->Fnb_input_streams; i++) {
      TInputStream* ist = job->Finput_streams[i];
      Inputs.push_back({ist->discard, ist->st->discard, ist->decoding_needed, ist->nb_filters});
    }
  }

  // Undoes an opening in this order: input states, new graphs, links from old graphs, new streams,
  // new files. It copes with an opening that stopped at any point.
  void Run() {
    TCustomFFmpegOpt* j = Job;
    // Bounded by both counts, in case the number of inputs differs from the snapshot.
    for (int i = 0; i < j->Fnb_input_streams && i < static_cast<int>(Inputs.size()); i++) {
      TInputStream* ist = j->Finput_streams[i];
      ist->discard = Inputs[i].discard;
      ist->st->discard = static_cast<AVDiscard>(Inputs[i].st_discard);
      ist->decoding_needed = Inputs[i].decoding_needed;
      ist->nb_filters = Inputs[i].nb_filters;
    }
    // Simple graphs made by this opening.
    for (int i = FilterGraphs; i < j->Fnb_filtergraphs; i++) {
      // Graphs at or past the snapshot count came from this opening and are freed entirely.
      TFilterGraph* fg = j->Ffiltergraphs[i];
      for (int k = 0; k < fg->nb_inputs; k++) {
        dyn::av_fifo_freep2(&fg->inputs[k]->frame_queue);
        dyn::av_freep(&fg->inputs[k]->name);
        dyn::av_freep(&fg->inputs[k]);
      }
      for (int k = 0; k < fg->nb_outputs; k++) {
        dyn::av_freep(&fg->outputs[k]->formats);
        dyn::av_freep(&fg->outputs[k]->channel_layouts);
        dyn::av_freep(&fg->outputs[k]->sample_rates);
        dyn::av_freep(&fg->outputs[k]->ch_layouts);
        dyn::av_freep(&fg->outputs[k]->name);
        dyn::avfilter_inout_free(&fg->outputs[k]->out_tmp);
        dyn::av_freep(&fg->outputs[k]);
      }
      dyn::av_freep(&fg->inputs);
      dyn::av_freep(&fg->outputs);
      dyn::av_free(const_cast<char*>(fg->graph_desc));
      dyn::av_freep(&j->Ffiltergraphs[i]);
    }
    j->Fnb_filtergraphs = FilterGraphs;
    // Complex graph outputs bound to the streams that go.
    for (int i = 0; i < FilterGraphs; i++)
      for (int k = 0; k < j->Ffiltergraphs[i]->nb_outputs; k++) {
        // Older graphs stay, but any output bound to a stream that is being removed is unbound, so
        // it points at no freed stream.
        TOutputFilter* f = j->Ffiltergraphs[i]->outputs[k];
        for (int s = OutputStreams; s < j->Fnb_output_streams; s++)
          if (f->ost == j->Foutput_streams[s]) f->ost = nullptr;
      }
    // The streams, freed as the job frees its own.
    for (int s = OutputStreams; s < j->Fnb_output_streams; s++) {
      // Entries may be null; they are skipped.
      TOutputStream* ost = j->Foutput_streams[s];
      if (!ost) continue;
      if (ost->logfile) fclose(ost->logfile);
      ost->logfile = nullptr;
      dyn::av_freep(&ost->disposition);
      dyn::av_freep(&ost->apad);
    }
    // FreeOutputStreams works on Foutput_streams and its count, so both are pointed at the new
    // tail for the call and then restored. With 3 old streams and 5 now, it sees 2 streams
    // starting at index 3.
    TOutputStream** all = j->Foutput_streams;
    const int total = j->Fnb_output_streams;
    if (total > OutputStreams) {
      j->Foutput_streams = all + OutputStreams;
      j->Fnb_output_streams = total - OutputStreams;
      j->FreeOutputStreams();
      j->Foutput_streams = all;
    }
    j->Fnb_output_streams = OutputStreams;
    // The file record and its muxer context.
    for (int f = OutputFiles; f < j->Fnb_output_files; f++) {
      // The pb is closed only for muxers that use a file; the context is then freed.
      TOutputFile* of = j->Foutput_files[f];
      if (!of) continue;
      if (of->ctx) {
        if (!(of->ctx->oformat->flags & AVFMT_NOFILE)) dyn::avio_closep(&of->ctx->pb);
        dyn::avformat_free_context(of->ctx);
      }
      dyn::av_dict_free(&of->opts);
      dyn::av_freep(&j->Foutput_files[f]);
    }
    j->Fnb_output_files = OutputFiles;
  }
};

// Stream texts that point into the options context, which goes after the opening.
void ForgetContextTexts(TCustomFFmpegOpt* job, int first_stream) {
  // filters and filters_script point straight at the options context's texts, so they are cleared
  // before that context goes away.
  for (int i = first_stream; i < job->Fnb_output_streams; i++) {
    job->Foutput_streams[i]->filters = nullptr;
    job->Foutput_streams[i]->filters_script = nullptr;
  }
}

} // namespace

// Returns the new file's index, or a negative value with FLastErrMsg set. Every failure after the
// snapshot runs the rollback, and exceptions are rethrown after it. On success, only the text
// pointers of the new streams are cleared.
int TCustomFFmpegOpt::open_output_file(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                                       const TPathFileName& AFileName) {
  const std::string filename = FileNameToFFmpeg(AFileName);
  // Graphs of -filter_complex are made while the options are parsed.
  TOutputRollback rollback(this);
  int ret;
  bool parsed = false;
  try {
    ret = ParseOptions(o, AOptions, APresets, "output file", filename.c_str(), OPT_OUTPUT);
    // Complex graphs are set up only if parsing succeeded.
    parsed = ret >= 0;
    if (parsed) ret = init_complex_filters();
  } catch (...) {
    rollback.Run();
    throw;
  }
  if (ret < 0) {
    // The message is set here only for a graph failure; a parse failure keeps whatever
    // ParseOptions left.
    if (parsed) FLastErrMsg = print_error("Error initializing complex filters", ret);
    rollback.Run();
    return ret;
  }

  // This happens before any context is allocated, so the rollback alone undoes the parse.
  if (!ReconcileRecordingTime(this, o)) {
    rollback.Run();
    return -1;
  }

  AVFormatContext* oc = nullptr;
  ret = dyn::avformat_alloc_output_context2(&oc, FindRegisteredOutputFormat(o->format), o->format,
                                            filename.c_str());
  if (!oc) {
    FLastErrMsg = print_error(AFileName, ret);
    rollback.Run();
    return -1;
  }

  TOutputFile* of = static_cast<TOutputFile*>(dyn::av_mallocz(sizeof(TOutputFile)));
  // The file record does not exist yet, so oc is freed by hand before the rollback and the fatal
  // error.
  if (!of) {
    dyn::avformat_free_context(oc);
    rollback.Run();
    FatalError("av_mallocz() failed");
  }
  // ost_index is the index of this file's first stream among all output streams.
  Foutput_files = grow_array(Foutput_files, Fnb_output_files, Fnb_output_files + 1);
  Foutput_files[Fnb_output_files - 1] = of;
  of->ctx = oc;
  of->ost_index = Fnb_output_streams;
  of->recording_time = o->recording_time;
  of->start_time = o->start_time;
  of->limit_filesize = o->limit_filesize;
  of->shortest = o->shortest;
  dyn::av_dict_copy(&of->opts, o->g->format_opts, 0);
  // INT64_MAX means no -t. FOutputDuration keeps the longest -t of any output.
  if (o->recording_time != INT64_MAX) {
    oc->duration = o->recording_time;
    if (o->recording_time > FOutputDuration) FOutputDuration = o->recording_time;
  }
  // Muxer I/O uses the job's write callback.
  oc->interrupt_callback = FWriteCallback;
  if (o->bitexact) oc->flags |= AVFMT_FLAG_BITEXACT;

  // Records the message, clears the text pointers of every stream made since the snapshot, runs
  // the rollback and returns -1, so callers write return fail(...).
  const auto fail = [&](const std::string& AMsg) {
    FLastErrMsg = AMsg;
    ForgetContextTexts(this, rollback.OutputStreams);
    rollback.Run();
    return -1;
  };

  try {
    // Unlabelled outputs of complex graphs.
    for (int i = 0; i < Fnb_filtergraphs; i++) {
      TFilterGraph* fg = Ffiltergraphs[i];
      for (int j = 0; j < fg->nb_outputs; j++) {
        TOutputFilter* ofilter = fg->outputs[j];
        // Outputs that are already bound or that carry a label are skipped; labelled ones are
        // bound through -map. Binding an unlabelled output turns off automatic selection for its
        // type, so an unlabelled video output means no input video is picked.
        if (!ofilter->out_tmp || ofilter->out_tmp->name) continue;
        switch (ofilter->type_) {
        case AVMEDIA_TYPE_VIDEO: o->video_disable = 1; break;
        case AVMEDIA_TYPE_AUDIO: o->audio_disable = 1; break;
        case AVMEDIA_TYPE_SUBTITLE: o->subtitle_disable = 1; break;
        default: break;
        }
        init_output_filter(ofilter, o, oc);
      }
    }

    // No -map: at most one stream of each type is picked automatically.
    if (!o->nb_stream_maps) {
      // Automatic selection: the best video, the richest audio, the first
      // fitting subtitle and one data stream.
      if (!o->video_disable &&
          dyn::av_guess_codec(oc->oformat, nullptr, filename.c_str(), nullptr, AVMEDIA_TYPE_VIDEO) !=
              AV_CODEC_ID_NONE) {
        // Score = pixel area + 100000000 for a stream with new packets + 5000000 for the default
        // disposition. For example, 1920x1080 with both bonuses scores 107073600, against 921600
        // for 1280x720 with neither. Only a strictly higher score wins, so ties go to the first
        // stream.
        int area = 0, idx = -1;
        const int qcr = dyn::avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
        for (int i = 0; i < Fnb_input_streams; i++) {
          TInputStream* ist = Finput_streams[i];
          if (ist->user_set_discard == AVDISCARD_ALL) continue;
          int new_area = ist->st->codecpar->width * ist->st->codecpar->height +
                         100000000 * StreamHasProbedFrames(ist->st) +
                         5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
          const bool attached = ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC;
          // Unless the muxer answers APIC, an attached picture scores 1. When it does answer APIC,
          // only attached pictures qualify.
          if (qcr != MKTAG('A', 'P', 'I', 'C') && attached) new_area = 1;
          if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && new_area > area) {
            if (qcr == MKTAG('A', 'P', 'I', 'C') && !attached) continue;
            area = new_area;
            idx = i;
          }
        }
        if (idx >= 0) new_video_stream(o, oc, idx);
      }
      if (!o->audio_disable &&
          dyn::av_guess_codec(oc->oformat, nullptr, filename.c_str(), nullptr, AVMEDIA_TYPE_AUDIO) !=
              AV_CODEC_ID_NONE) {
        // Score = channel count plus the same two bonuses. A stereo default stream with packets
        // (105000002) beats a 6-channel one with neither bonus (6). A stream scoring 0 is never
        // chosen.
        int best_score = 0, idx = -1;
        for (int i = 0; i < Fnb_input_streams; i++) {
          TInputStream* ist = Finput_streams[i];
          if (ist->user_set_discard == AVDISCARD_ALL) continue;
          const int score = ist->st->codecpar->ch_layout.nb_channels + 100000000 * StreamHasProbedFrames(ist->st) +
                            5000000 * !!(ist->st->disposition & AV_DISPOSITION_DEFAULT);
          if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && score > best_score) {
            best_score = score;
            idx = i;
          }
        }
        if (idx >= 0) new_audio_stream(o, oc, idx);
      }
      char* subtitle_codec_name = nullptr;
      // A subtitle codec named for this file lets subtitles through even when the muxer has no
      // default subtitle encoder.
      MatchPerTypeOpt(o, "s", subtitle_codec_name);
      const AVCodec* output_codec = dyn::avcodec_find_encoder(DefaultSubtitleCodec(oc->oformat));
      if (!o->subtitle_disable && (output_codec || subtitle_codec_name)) {
        for (int i = 0; i < Fnb_input_streams; i++) {
          TInputStream* ist = Finput_streams[i];
          if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
          if (ist->user_set_discard == AVDISCARD_ALL) continue;
          const AVCodecDescriptor* in_desc = dyn::avcodec_descriptor_get(ist->st->codecpar->codec_id);
          const AVCodecDescriptor* out_desc = output_codec ? dyn::avcodec_descriptor_get(output_codec->id) : nullptr;
          const int mask = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
          const int in_props = in_desc ? in_desc->props & mask : 0;
          const int out_props = out_desc ? out_desc->props & mask : 0;
          // The first subtitle input qualifies if a codec was named, if it shares the text or
          // bitmap property with the output codec, or if either descriptor has no properties at
          // all. At most one is taken.
          if (subtitle_codec_name || (in_props & out_props) ||
              (in_desc && out_desc && (!in_desc->props || !out_desc->props))) {
            new_subtitle_stream(o, oc, i);
            break;
          }
        }
      }
      if (!o->data_disable) {
        const AVCodecID codec_id =
            dyn::av_guess_codec(oc->oformat, nullptr, filename.c_str(), nullptr, AVMEDIA_TYPE_DATA);
        // Only the first data input whose codec id equals the muxer's guessed data codec is taken.
        if (codec_id != AV_CODEC_ID_NONE)
          for (int i = 0; i < Fnb_input_streams; i++) {
            TInputStream* ist = Finput_streams[i];
            if (ist->user_set_discard == AVDISCARD_ALL) continue;
            if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_DATA && ist->st->codecpar->codec_id == codec_id) {
              new_data_stream(o, oc, i);
              break;
            }
          }
      }
    } else {
      // Explicit maps are handled in their given order, and disabled ones are skipped.
      for (int i = 0; i < o->nb_stream_maps; i++) {
        TStreamMap* map = &o->stream_maps[i];
        if (map->disabled) continue;
        // A label binds the output of a complex graph whose out_tmp still carries that name. Any
        // label not found fails the opening.
        if (map->linklabel) {
          TOutputFilter* ofilter = nullptr;
          for (int j = 0; j < Fnb_filtergraphs && !ofilter; j++) {
            TFilterGraph* fg = Ffiltergraphs[j];
            for (int k = 0; k < fg->nb_outputs; k++) {
              AVFilterInOut* out = fg->outputs[k]->out_tmp;
              if (out && out->name && !strcmp(out->name, map->linklabel)) {
                ofilter = fg->outputs[k];
                break;
              }
            }
          }
          if (!ofilter)
            return fail(FormatText("Output with label \"%s\" does not exist in any defined filter graph, or was "
                                   "already used elsewhere.",
                                   map->linklabel));
          init_output_filter(ofilter, o, oc);
          continue;
        }
        // The input stream index is the file's first stream index plus the stream index. File 1
        // starting at 3, with stream 2, gives 5.
        const int src_idx = Finput_files[map->file_index]->ist_index + map->stream_index;
        TInputStream* ist = Finput_streams[src_idx];
        if (ist->user_set_discard == AVDISCARD_ALL)
          return fail(FormatText("Stream #%d:%d is disabled and cannot be mapped.", map->file_index,
                                 map->stream_index));
        const AVMediaType type = ist->st->codecpar->codec_type;
        // -vn, -an, -sn and -dn silently drop explicit maps of their type.
        if ((o->subtitle_disable && type == AVMEDIA_TYPE_SUBTITLE) ||
            (o->audio_disable && type == AVMEDIA_TYPE_AUDIO) || (o->video_disable && type == AVMEDIA_TYPE_VIDEO) ||
            (o->data_disable && type == AVMEDIA_TYPE_DATA))
          continue;
        TOutputStream* ost = nullptr;
        switch (type) {
        case AVMEDIA_TYPE_VIDEO: ost = new_video_stream(o, oc, src_idx); break;
        case AVMEDIA_TYPE_AUDIO: ost = new_audio_stream(o, oc, src_idx); break;
        case AVMEDIA_TYPE_SUBTITLE: ost = new_subtitle_stream(o, oc, src_idx); break;
        case AVMEDIA_TYPE_DATA: ost = new_data_stream(o, oc, src_idx); break;
        case AVMEDIA_TYPE_ATTACHMENT: ost = new_attachment_stream(o, oc, src_idx); break;
        default:
          // Unknown types are copied with -copy_unknown, skipped with a warning under
          // -ignore_unknown, and fail the opening otherwise.
          if (type == AVMEDIA_TYPE_UNKNOWN && Fcopy_unknown_streams) {
            ost = new_unknown_stream(o, oc, src_idx);
            break;
          }
          if (Fignore_unknown_streams) {
            LogFmt(llWarning, "Cannot map stream #%d:%d - unsupported type.", map->file_index, map->stream_index);
            break;
          }
          return fail(FormatText("Cannot map stream #%d:%d - unsupported type.\r\nIf you want unsupported types "
                                 "ignored instead of failing, please use the -ignore_unknown option\r\nIf you want "
                                 "them copied, please use -copy_unknown",
                                 map->file_index, map->stream_index));
        }
        // The sync stream comes from the map's sync file and stream, replacing the source set in
        // new_output_stream.
        if (ost)
          ost->sync_ist = Finput_streams[Finput_files[map->sync_file_index]->ist_index + map->sync_stream_index];
      }
    }

    // Attachments.
    for (int i = 0; i < o->nb_attachments; i++) {
      // Each -attach file is read whole into the stream's extradata.
      const char* name = o->attachments[i];
      AVIOContext* pb = nullptr;
      // FLastRead holds the start time only while a blocking open or read runs, and INT64_MAX
      // otherwise.
      FLastRead = CoarseTime();
      ret = dyn::avio_open2(&pb, name, AVIO_FLAG_READ, &FReadCallback, nullptr);
      FLastRead = INT64_MAX;
      if (ret < 0) return fail(FormatText("Could not open attachment file %s.", name));
      const int64_t len = dyn::avio_size(pb);
      if (len <= 0) {
        dyn::avio_closep(&pb);
        return fail(FormatText("Could not get size of the attachment %s.", name));
      }
      uint8_t* attachment = nullptr;
      // The size plus padding must fit in an int; av_mallocz leaves the padding zeroed.
      if (len <= INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        attachment = static_cast<uint8_t*>(dyn::av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!attachment) {
        dyn::avio_closep(&pb);
        return fail(FormatText("Attachment %s too large to fit into memory.", name));
      }
      FLastRead = CoarseTime();
      dyn::avio_read(pb, attachment, static_cast<int>(len));
      FLastRead = INT64_MAX;
      dyn::avio_closep(&pb);
      TOutputStream* ost = new_attachment_stream(o, oc, -1);
      // Cleared again after new_attachment_stream set it; attachment_filename is what marks this
      // stream.
      ost->stream_copy = 0;
      FAttachmentNames.emplace_back(name);
      ost->attachment_filename = FAttachmentNames.back().c_str();
      ost->st->codecpar->extradata = attachment;
      ost->st->codecpar->extradata_size = static_cast<int>(len);
      // The filename tag is the part after the last '/', or after the last '\\' only when no '/'
      // exists; "fonts/a.ttf" gives "a.ttf".
      const char* p = strrchr(name, '/');
      if (!p) p = strrchr(name, '\\');
      dyn::av_dict_set(&ost->st->metadata, "filename", p ? p + 1 : name, AV_DICT_DONT_OVERWRITE);
    }

    // Codec flags of copied streams.
    for (int i = of->ost_index; i < Fnb_output_streams; i++) {
      TOutputStream* ost = Foutput_streams[i];
      if (!ost->stream_copy && !ost->attachment_filename) continue;
      // With IGNORE_SUFFIX this finds the first key starting with "flags". A bare "flags" applies
      // to every copied stream, while "flags:a" applies only where the specifier "a" matches.
      AVDictionaryEntry* e = dyn::av_dict_get(o->g->codec_opts, "flags", nullptr, AV_DICT_IGNORE_SUFFIX);
      if (e && (!e->key[5] || check_stream_specifier(oc, ost->st, e->key + 6) > 0))
        if (dyn::av_opt_set(ost->enc_ctx, "flags", e->value, 0) < 0) return fail("failed to set flags");
    }

    // The stream list is dumped before failing; muxers flagged NOSTREAMS may have none.
    if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
      dyn::av_dump_format(oc, Fnb_output_files - 1, oc->url, 1);
      return fail(FormatText("Output file #%d does not contain any stream", Fnb_output_files - 1));
    }

    // Codec options that no stream of this file used.
    AVDictionary* unused_opts = strip_specifiers(o->g->codec_opts);
    // A key used by any of this file's streams is removed from the copy without specifiers, so
    // what remains went unused.
    for (int i = of->ost_index; i < Fnb_output_streams; i++) {
      AVDictionaryEntry* e = nullptr;
      while ((e = dyn::av_dict_get(Foutput_streams[i]->encoder_opts, "", e, AV_DICT_IGNORE_SUFFIX)))
        dyn::av_dict_set(&unused_opts, e->key, nullptr, 0);
    }
    std::string unused_error;
    AVDictionaryEntry* e = nullptr;
    while ((e = dyn::av_dict_get(unused_opts, "", e, AV_DICT_IGNORE_SUFFIX))) {
      // Keys that are not codec options are skipped. A non-encoding option stops the scan and
      // fails the opening after the dictionary is freed. An unused encoding option only warns, and
      // gop_timecode does not even warn.
      const AVOption* opt = CodecOnlyOption(e->key);
      if (!opt) continue;
      if (!(opt->flags & AV_OPT_FLAG_ENCODING_PARAM)) {
        unused_error = FormatText("Codec AVOption %s (%s) specified for output file #%d (%s) is not an encoding "
                                  "option.",
                                  e->key, opt->help ? opt->help : "", Fnb_output_files - 1, AFileName.c_str());
        break;
      }
      if (!strcmp(e->key, "gop_timecode")) continue;
      LogFmt(llWarning,
             "Codec AVOption %s (%s) specified for output file #%d (%s) has not been used for any stream. The "
             "most likely reason is either wrong type (e.g. a video option with no video streams) or that it is a "
             "private option of some encoder which was not actually used for any stream.",
             e->key, opt->help ? opt->help : "", Fnb_output_files - 1, AFileName.c_str());
    }
    dyn::av_dict_free(&unused_opts);
    if (!unused_error.empty()) return fail(unused_error);

    // Simple graphs of encoded streams, and what their encoders accept.
    for (int i = of->ost_index; i < Fnb_output_streams; i++) {
      TOutputStream* ost = Foutput_streams[i];
      // An encoded stream with a source marks its input for decoding. Video and audio also get a
      // simple graph.
      if (ost->encoding_needed && ost->source_index >= 0) {
        TInputStream* ist = Finput_streams[ost->source_index];
        ist->decoding_needed |= 1;
        const AVMediaType type = ost->st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) init_simple_filtergraph(ist, ost);
      }
      TOutputFilter* f = ost->filter;
      // Streams without a filter output or an encoder are left alone.
      if (!f || !ost->enc) continue;
      bool failed = false;
      if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        f->frame_rate = ost->frame_rate;
        f->width = ost->enc_ctx->width;
        f->height = ost->enc_ctx->height;
        // A format set explicitly is used alone. Otherwise the encoder's supported list is copied,
        // terminator included.
        if (ost->enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
          f->format = ost->enc_ctx->pix_fmt;
        else if (ost->enc->pix_fmts)
          f->formats = reinterpret_cast<const int*>(CopyList<AVPixelFormat>(ost->enc->pix_fmts, AV_PIX_FMT_NONE, failed));
      } else if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (ost->enc_ctx->sample_fmt != AV_SAMPLE_FMT_NONE)
          f->format = ost->enc_ctx->sample_fmt;
        else if (ost->enc->sample_fmts)
          f->formats =
              reinterpret_cast<const int*>(CopyList<AVSampleFormat>(ost->enc->sample_fmts, AV_SAMPLE_FMT_NONE, failed));
        // The same rule holds for sample rates; the copied list ends at 0.
        if (ost->enc_ctx->sample_rate)
          f->sample_rate = ost->enc_ctx->sample_rate;
        else if (ost->enc->supported_samplerates)
          f->sample_rates = CopyList<int>(ost->enc->supported_samplerates, 0, failed);
        // A channel count yields the default layout for it. The mask is kept only for native order
        // and is 0 otherwise.
        if (ost->enc_ctx->ch_layout.nb_channels) {
          dyn::av_channel_layout_default(&f->ch_layout, ost->enc_ctx->ch_layout.nb_channels);
          f->channel_layout = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layout.u.mask : 0;
        } else if (ost->enc->ch_layouts) {
          // The encoder's layouts end with a zeroed layout. A parallel mask array is allocated
          // with one extra zeroed entry as its end.
          const AVChannelLayout end = {};
          f->ch_layouts = CopyList<AVChannelLayout>(ost->enc->ch_layouts, end, failed);
          if (f->ch_layouts) {
            int n = 0;
            while (f->ch_layouts[n].nb_channels) n++;
            uint64_t* masks = static_cast<uint64_t*>(dyn::av_calloc(n + 1, sizeof(uint64_t)));
            if (!masks) failed = true;
            for (int k = 0; masks && k < n; k++)
              masks[k] = f->ch_layouts[k].order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layouts[k].u.mask : 0;
            f->channel_layouts = masks;
          }
        }
      }
      // A failed copy anywhere in this stream is fatal, after all lists have been tried.
      if (failed) FatalError("av_mallocz_array() failed");
    }

    // Muxers that need a number require a frame-number pattern in the url, as in "img%03d.png".
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !dyn::av_filename_number_test(oc->url))
      return fail(print_error(oc->url, AVERROR(EINVAL)));
    if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !Finput_stream_potentially_available)
      return fail("No input streams but output needs an input stream");

    // Seconds become microseconds. A preload of 0.5 gives "preload" 500000, and max_delay is
    // always set this way, so 0.7 gives 700000.
    if (o->mux_preload)
      dyn::av_dict_set_int(&of->opts, "preload", static_cast<int64_t>(double(o->mux_preload) * AV_TIME_BASE), 0);
    oc->max_delay = static_cast<int>(double(o->mux_max_delay) * AV_TIME_BASE);

    // Metadata maps.
    for (int i = 0; i < o->nb_metadata_map; i++) {
      char* p = nullptr;
      // The text begins with an input file index (base 0 accepts hex), and the character after it
      // is skipped. "0:s:0" gives index 0 and input spec "s:0". A negative index passes no input
      // context.
      const int in_file_index = my_strtol(reinterpret_cast<char*>(o->metadata_map[i].u.str), &p, 0);
      if (in_file_index >= Fnb_input_files)
        return fail(FormatText("Invalid input file index %d while processing metadata maps", in_file_index));
      if (copy_metadata(o->metadata_map[i].specifier, *p ? p + 1 : p, oc,
                        in_file_index >= 0 ? Finput_files[in_file_index]->ctx : nullptr, o) < 0)
        return fail(FLastErrMsg);
    }

    // Chapters.
    if (o->chapters_input_file >= Fnb_input_files) {
      // INT32_MAX is taken as no -map_chapters. In that case the first input with chapters is
      // used, or -1 when none has any.
      if (o->chapters_input_file != INT32_MAX)
        return fail(FormatText("Invalid input file index %d in chapter mapping.", o->chapters_input_file));
      o->chapters_input_file = -1;
      for (int i = 0; i < Fnb_input_files; i++)
        if (Finput_files[i]->ctx->nb_chapters) {
          o->chapters_input_file = i;
          break;
        }
    }
    // A negative index copies no chapters.
    if (o->chapters_input_file >= 0)
      copy_chapters(Finput_files[o->chapters_input_file], of, !o->metadata_chapters_manual);

    // Global tags come from the first input without overwriting any set here. duration (when -t is
    // given) and creation_time are then dropped.
    if (!o->metadata_global_manual && Fnb_input_files) {
      dyn::av_dict_copy(&oc->metadata, Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
      if (o->recording_time != INT64_MAX) dyn::av_dict_set(&oc->metadata, "duration", nullptr, 0);
      dyn::av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
    }
    // Stream tags come from the source stream, and re-encoded streams lose the encoder tag.
    if (!o->metadata_streams_manual)
      for (int i = of->ost_index; i < Fnb_output_streams; i++) {
        TOutputStream* ost = Foutput_streams[i];
        if (ost->source_index < 0) continue;
        dyn::av_dict_copy(&ost->st->metadata, Finput_streams[ost->source_index]->st->metadata,
                          AV_DICT_DONT_OVERWRITE);
        if (!ost->stream_copy) dyn::av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
      }

    // Programs.
    for (int i = 0; i < o->nb_program; i++) {
      // The text is "key=value" items separated by ':'. A first pass reads program_num for the id,
      // which defaults to i + 1; a second pass creates the program. "title=News:st=0:st=1" gives a
      // titled program with streams 0 and 1.
      const char* text = reinterpret_cast<const char*>(o->program[i].u.str);
      int progid = i + 1;
      // Stops at the first item whose callback returns non-zero, or when a token cannot be read.
      const auto items = [&](const std::function<int(const std::string&, const std::string&, bool)>& AItem) {
        const char* p = text;
        while (*p) {
          char* item = dyn::av_get_token(&p, ":");
          if (!item) break;
          if (*p) p++;
          std::string s = item;
          dyn::av_free(item);
          const size_t eq = s.find('=');
          const int r = AItem(eq == std::string::npos ? s : s.substr(0, eq),
                              eq == std::string::npos ? "" : s.substr(eq + 1), eq != std::string::npos);
          if (r) return r;
        }
        return 0;
      };
      items([&](const std::string& key, const std::string& value, bool has_eq) {
        if (has_eq && key == "program_num") progid = my_strtol(value.c_str(), nullptr, 0);
        return 0;
      });
      AVProgram* program = dyn::av_new_program(oc, progid);
      std::string error;
      items([&](const std::string& key, const std::string& value, bool has_eq) {
        // A missing '=', an empty value or an unknown key stops the pass with a message.
        // program_num is already handled and is passed over here.
        if (!has_eq) error = FormatText("No \"=\" character in program string %s.", key.c_str());
        else if (value.empty()) error = "program string is empty.";
        else if (key == "title") dyn::av_dict_set(&program->metadata, "title", value.c_str(), 0);
        else if (key == "program_num") {
        } else if (key == "st")
          dyn::av_program_add_stream_index(oc, progid, my_strtol(value.c_str(), nullptr, 0));
        else
          error = FormatText("Unknown program key %s.", key.c_str());
        return error.empty() ? 0 : -1;
      });
      if (!error.empty()) return fail(error);
    }

    // Metadata settings.
    for (int i = 0; i < o->nb_metadata; i++) {
      char* key = reinterpret_cast<char*>(o->metadata[i].u.str);
      // The option text is split in place: the '=' becomes a terminator, so key and value both
      // live in the context's string.
      char* val = strchr(key, '=');
      if (!val) return fail(FormatText("No \"=\" character in metadata string %s.", key));
      *val++ = 0;
      char type = 0;
      int index = 0;
      const char* stream_spec = nullptr;
      if (parse_meta_type(o->metadata[i].specifier, &type, &index, &stream_spec) < 0) return fail(FLastErrMsg);
      // 's' applies to every stream of this file that matches the specifier. 'g', 'c' and 'p' pick
      // one dictionary, with range checks on the index.
      if (type == 's') {
        for (unsigned j = 0; j < oc->nb_streams; j++) {
          // This file's streams are the last oc->nb_streams records. With 7 records in all and 3
          // here, stream j is record 4 + j.
          TOutputStream* ost = Foutput_streams[Fnb_output_streams - oc->nb_streams + j];
          const int r = check_stream_specifier(oc, oc->streams[j], stream_spec);
          if (r < 0) return fail(print_error("check_stream_specifier", r));
          if (r == 0) continue;
          if (!strcmp(key, "rotate")) {
            char* tail = nullptr;
            const double theta = dyn::av_strtod(val, &tail);
            // Only a fully numeric value counts: "90" overrides the rotation with 90.0, while
            // "90deg" is ignored.
            if (!*tail) {
              ost->rotate_overridden = 1;
              ost->rotate_override_value = theta;
            }
          } else {
            // An empty value passes null, which deletes the key.
            dyn::av_dict_set(&oc->streams[j]->metadata, key, *val ? val : nullptr, 0);
          }
        }
        continue;
      }
      AVDictionary** m = nullptr;
      switch (type) {
      case 'g': m = &oc->metadata; break;
      case 'c':
        if (index < 0 || index >= static_cast<int>(oc->nb_chapters))
          return fail(FormatText("Invalid chapter index %d in metadata specifier.", index));
        m = &oc->chapters[index]->metadata;
        break;
      case 'p':
        if (index < 0 || index >= static_cast<int>(oc->nb_programs))
          return fail(FormatText("Invalid program index %d in metadata specifier.", index));
        m = &oc->programs[index]->metadata;
        break;
      default: return fail(FormatText("Invalid metadata specifier %s.", o->metadata[i].specifier));
      }
      dyn::av_dict_set(m, key, *val ? val : nullptr, 0);
    }

    // The file is created or truncated only when the run's set-up has
    // succeeded (OpenOutputIO); here it is only checked, never over one of
    // the job's inputs.
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      const char* proto = dyn::avio_find_protocol_name(filename.c_str());
      // For local files the output may not be any input's file. The "file:" prefix is removed
      // before comparing, and inputs whose format uses no file are skipped.
      if (proto && !strcmp(proto, "file"))
        for (int i = 0; i < Fnb_input_files; i++) {
          AVFormatContext* ic = Finput_files[i]->ctx;
          if (!(ic->iformat->flags & AVFMT_NOFILE) &&
              SameFileAs(filename.rfind("file:", 0) == 0 ? filename.substr(5) : filename, ic->url))
            return fail(FormatText("Output %s same as Input #%d - ignored.", AFileName.c_str(), i));
        }
      // Checks that the file could be opened for writing without creating or truncating it.
      if (proto && !strcmp(proto, "file") && (ret = CheckWritable(filename)) < 0)
        return fail(print_error(AFileName, ret));
    }
  } catch (...) {
    // Exceptions get the same cleanup as fail and are rethrown.
    ForgetContextTexts(this, rollback.OutputStreams);
    rollback.Run();
    throw;
  }
  // On success only this file's streams lose their text pointers, because the options context goes
  // after the opening.
  ForgetContextTexts(this, of->ost_index);
  return Fnb_output_files - 1;
}
