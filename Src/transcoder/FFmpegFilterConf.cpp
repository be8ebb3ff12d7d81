// Building a job's FFmpeg filter graph from its record: the description,
// a buffer source with its inserted chain in front of each open input and
// a chain ending in a buffer sink behind each open output.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "FFmpeg.h"
#include "MyUtils.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace {

// "key=value" of each dictionary entry, joined by ':'.
std::string DictArgs(const AVDictionary* d) {
  // Walks every entry by matching the empty key with AV_DICT_IGNORE_SUFFIX. For example
  // {flags=bicubic, param0=1} gives "flags=bicubic:param0=1"; an empty dictionary gives "".
  std::string r;
  const AVDictionaryEntry* e = nullptr;
  while ((e = dyn::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (!r.empty()) r += ':';
    r += std::string(e->key) + "=" + e->value;
  }
  return r;
}

// Returns an av_strdup copy that the caller frees with av_freep, and throws FFmpegException when
// the copy cannot be allocated.
char* DupOrDie(const std::string& s) {
  char* r = dyn::av_strdup(s.c_str());
  if (!r) throw FFmpegException("avio_open_dyn_buf() failed");
  return r;
}

// A channel layout as the filters read it: its mask when native, else its name.
std::string LayoutText(const AVChannelLayout& l) {
  // Native order prints the mask in hex, so stereo (FL|FR) becomes "0x3". Other orders use
  // av_channel_layout_describe, cut to 127 characters by the buffer.
  if (l.order == AV_CHANNEL_ORDER_NATIVE) return FormatText("0x%" PRIx64, l.u.mask);
  char buf[128] = {};
  dyn::av_channel_layout_describe(&l, buf, sizeof(buf));
  return buf;
}

// A new filter instance after the chain's last filter, which it becomes.
int AppendFilter(AVFilterGraph* graph, const char* filter_name, const std::string& instance, const char* args,
                 AVFilterContext*& last_filter, int& pad_idx) {
  // Creates the filter with args and links output pad pad_idx of last_filter to the new filter's
  // pad 0. Then it moves last_filter and pad_idx to the new filter, so the next call chains after
  // it. On error, last_filter is left unchanged.
  AVFilterContext* ctx = nullptr;
  int ret = dyn::avfilter_graph_create_filter(&ctx, dyn::avfilter_get_by_name(filter_name), instance.c_str(), args,
                                              nullptr, graph);
  if (ret < 0) return ret;
  if ((ret = dyn::avfilter_link(last_filter, pad_idx, ctx, 0)) < 0) return ret;
  last_filter = ctx;
  pad_idx = 0;
  return 0;
}

// Used in place of the encoder's own list for MJPEG and LJPEG when strictness is unofficial or
// lower. Both lists end with AV_PIX_FMT_NONE, which the format loops use as their stop mark.
const AVPixelFormat MjpegUnofficial[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                         AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                         AV_PIX_FMT_NONE};
const AVPixelFormat LjpegUnofficial[] = {
    AV_PIX_FMT_BGR24,    AV_PIX_FMT_BGRA,    AV_PIX_FMT_BGR0,    AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ444P,
    AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P,  AV_PIX_FMT_NONE};

} // namespace

// ---------------------------------------------------------------------------
// Graphs

bool TCustomFFmpegOpt::filtergraph_is_simple(const TFilterGraph* fg) { return !fg->graph_desc; }

// Each record's filter pointer is cleared before the graph is freed, because those contexts belong
// to the graph and would otherwise dangle. avfilter_graph_free also nulls fg->graph.
void TCustomFFmpegOpt::cleanup_filtergraph(TFilterGraph* fg) {
  for (int i = 0; i < fg->nb_outputs; i++) fg->outputs[i]->filter = nullptr;
  for (int i = 0; i < fg->nb_inputs; i++) fg->inputs[i]->filter = nullptr;
  dyn::avfilter_graph_free(&fg->graph);
}

// Builds, or rebuilds, the job's real graph. It parses the description (for a simple graph, its
// output stream's avfilter text), then builds input chains and output chains, paired with the
// records by position. It configures the graph, reads back output parameters, and pushes queued
// frames, end-of-stream marks and queued subtitles.
int TCustomFFmpegOpt::configure_filtergraph(TFilterGraph* fg) {
  const bool simple = filtergraph_is_simple(fg);
  const char* graph_desc = simple ? fg->outputs[0]->ost->avfilter : fg->graph_desc;
  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  int ret;

  // The error path for every failure after allocation: frees whichever lists are still held, tears
  // the graph down, and returns the code.
  auto fail = [&](int code) {
    dyn::avfilter_inout_free(&inputs);
    dyn::avfilter_inout_free(&outputs);
    cleanup_filtergraph(fg);
    return code;
  };

  // Any previous graph is torn down first, so this can run again when input parameters change.
  cleanup_filtergraph(fg);
  if (!(fg->graph = dyn::avfilter_graph_alloc())) return AVERROR(ENOMEM);

  if (simple) {
    TOutputStream* ost = fg->outputs[0]->ost;
    fg->graph->nb_threads = Ffilter_nbthreads;
    // No fixed buffer: long scaler or resampler settings are kept whole.
    const std::string sws = DictArgs(ost->sws_dict);
    if (!sws.empty()) {
      fg->graph->scale_sws_opts = dyn::av_strdup(sws.c_str());
      if (!fg->graph->scale_sws_opts) return fail(AVERROR(ENOMEM));
    }
    const std::string swr = DictArgs(ost->swr_opts);
    if (!swr.empty()) dyn::av_opt_set(fg->graph, "aresample_swr_opts", swr.c_str(), 0);
    // An encoder "threads" option is copied onto the graph as well.
    if (const AVDictionaryEntry* e = dyn::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
      dyn::av_opt_set(fg->graph, "threads", e->value, 0);
  } else {
    fg->graph->nb_threads = Ffilter_complex_nbthreads;
  }

  if ((ret = dyn::avfilter_graph_parse2(fg->graph, graph_desc, &inputs, &outputs)) < 0) return fail(ret);

  // A dedicated filter hardware device is preferred over the general one. Each filter gets its own
  // reference.
  AVBufferRef* device = Ffilter_hw_device ? Ffilter_hw_device->device_ref : Fhw_device_ctx;
  if (device) {
    for (unsigned i = 0; i < fg->graph->nb_filters; i++) {
      fg->graph->filters[i]->hw_device_ctx = dyn::av_buffer_ref(device);
      if (!fg->graph->filters[i]->hw_device_ctx) return fail(AVERROR(ENOMEM));
    }
  }

  // A simple graph must leave exactly one open input and one open output. The count lambda reports
  // "0", "1" or ">1" for the message.
  if (simple && (!inputs || inputs->next || !outputs || outputs->next)) {
    auto count = [](const AVFilterInOut* l) { return !l ? "0" : (l->next ? ">1" : "1"); };
    DefaultLogger()->Log(
        this, llError,
        "Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 output. However, it had %s "
        "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.",
        graph_desc, count(inputs), count(outputs));
    return fail(AVERROR(EINVAL));
  }

  try {
    int i = 0;
    // Stops at whichever is shorter, the parsed list or the records. configure_input_filter links
    // each source chain into the pad cur describes.
    for (AVFilterInOut* cur = inputs; cur && i < fg->nb_inputs; cur = cur->next, i++)
      if ((ret = configure_input_filter(fg, fg->inputs[i], cur)) < 0) return fail(ret);
    dyn::avfilter_inout_free(&inputs);
    i = 0;
    for (AVFilterInOut* cur = outputs; cur && i < fg->nb_outputs; cur = cur->next, i++)
      configure_output_filter(fg, fg->outputs[i], cur);
    dyn::avfilter_inout_free(&outputs);
  } catch (...) {
    // The graph itself goes with the job's clean-up.
    dyn::avfilter_inout_free(&inputs);
    dyn::avfilter_inout_free(&outputs);
    throw;
  }

  // Format negotiation happens here. The sinks' values read below are only valid after this call.
  if ((ret = dyn::avfilter_graph_config(fg->graph, nullptr)) < 0) return fail(ret);

  // The first build decides the output parameters; rebuilds keep them.
  for (int i = 0; i < fg->nb_outputs; i++) {
    TOutputFilter* ofilter = fg->outputs[i];
    AVFilterContext* sink = ofilter->filter;
    // The mask is kept only for a native-order layout; any other order stores 0.
    ofilter->format = dyn::av_buffersink_get_format(sink);
    ofilter->width = dyn::av_buffersink_get_w(sink);
    ofilter->height = dyn::av_buffersink_get_h(sink);
    ofilter->sample_rate = dyn::av_buffersink_get_sample_rate(sink);
    dyn::av_channel_layout_uninit(&ofilter->ch_layout);
    dyn::av_buffersink_get_ch_layout(sink, &ofilter->ch_layout);
    ofilter->channel_layout = ofilter->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? ofilter->ch_layout.u.mask : 0;
  }
  // configure_input_audio_filter adds first_pts=0 only while this is 0, so only the first build
  // resets audio timestamps to zero.
  fg->reconfiguration = 1;

  for (int i = 0; i < fg->nb_outputs; i++) {
    TOutputStream* ost = fg->outputs[i]->ost;
    if (!ost->enc) {
      DefaultLogger()->Log(this, llError, "Encoder (codec %s) not found for output stream #%d:%d",
                           dyn::avcodec_get_name(ost->st->codecpar->codec_id), ost->file_index, ost->index);
      return fail(AVERROR(EINVAL));
    }
    // An audio encoder that needs fixed frames has the sink cut frames to enc_ctx->frame_size
    // samples.
    if (ost->enc->type == AVMEDIA_TYPE_AUDIO && !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      dyn::av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
  }

  for (int i = 0; i < fg->nb_inputs; i++) {
    TInputFilter* ifilter = fg->inputs[i];
    AVFrame* tmp;
    // Frames queued before the graph existed are fed in arrival order, and each shell is freed
    // after the push. The first failure aborts the build.
    while (dyn::av_fifo_read(ifilter->frame_queue, &tmp, 1) >= 0) {
      ret = dyn::av_buffersrc_add_frame_flags(ifilter->filter, tmp, 0);
      dyn::av_frame_free(&tmp);
      if (ret < 0) return fail(ret);
    }
  }

  for (int i = 0; i < fg->nb_inputs; i++) {
    // An input that already reached its end gets a null frame, so the rebuilt graph also sees end
    // of stream there.
    if (fg->inputs[i]->eof) {
      if ((ret = dyn::av_buffersrc_add_frame_flags(fg->inputs[i]->filter, nullptr, 0)) < 0) return fail(ret);
    }
  }

  // Subtitles that came before the canvas existed.
  if (auto* run = dynamic_cast<TCustomFFmpeg*>(this)) {
    for (int i = 0; i < fg->nb_inputs; i++) {
      TInputStream* ist = fg->inputs[i]->ist;
      if (ist->sub2video.sub_queue && ist->sub2video.frame) {
        AVSubtitle tmp;
        while (dyn::av_fifo_read(ist->sub2video.sub_queue, &tmp, 1) >= 0) {
          run->sub2video_update(ist, &tmp);
          dyn::avsubtitle_free(&tmp);
        }
      }
    }
  }
  return 0;
}

// The input's channel layout, with the count and mask the records keep.
static int SetInputLayout(TInputFilter* ifilter, const AVChannelLayout* layout) {
  // Copies the layout and derives the channel count and mask from it. The mask is 0 for non-native
  // orders, so the abuffer arguments fall back to a channel count.
  dyn::av_channel_layout_uninit(&ifilter->ch_layout);
  if (dyn::av_channel_layout_copy(&ifilter->ch_layout, layout) < 0) return AVERROR(ENOMEM);
  ifilter->channels = ifilter->ch_layout.nb_channels;
  ifilter->channel_layout = ifilter->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? ifilter->ch_layout.u.mask : 0;
  return 0;
}

int TCustomFFmpeg::ifilter_parameters_from_codecpar(TInputFilter* ifilter, AVCodecParameters* par) {
  // Fills the input record from stream parameters; an allocation failure while copying the layout
  // gives ENOMEM.
  ifilter->format = par->format;
  ifilter->sample_rate = par->sample_rate;
  if (SetInputLayout(ifilter, &par->ch_layout) < 0) return AVERROR(ENOMEM);
  ifilter->width = par->width;
  ifilter->height = par->height;
  ifilter->sample_aspect_ratio = par->sample_aspect_ratio;
  return 0;
}

int TCustomFFmpegOpt::ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame) {
  // The previous hardware frames reference is dropped first. A new one is taken only when the
  // frame carries one, so software frames leave it null.
  dyn::av_buffer_unref(&ifilter->hw_frames_ctx);
  ifilter->format = frame->format;
  ifilter->width = frame->width;
  ifilter->height = frame->height;
  ifilter->sample_aspect_ratio = frame->sample_aspect_ratio;
  ifilter->sample_rate = frame->sample_rate;
  if (SetInputLayout(ifilter, &frame->ch_layout) < 0) return AVERROR(ENOMEM);
  if (frame->hw_frames_ctx) {
    ifilter->hw_frames_ctx = dyn::av_buffer_ref(frame->hw_frames_ctx);
    if (!ifilter->hw_frames_ctx) return AVERROR(ENOMEM);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Inserted filters

int TCustomFFmpegOpt::insert_trim(int64_t start_time, int64_t duration, AVFilterContext** last_filter, int* pad_idx,
                                  const char* filter_name) {
  AVFilterGraph* graph = (*last_filter)->graph;
  // Nothing is inserted when neither a duration (INT64_MAX) nor a start (AV_NOPTS_VALUE) is set;
  // the chain and pad_idx stay unchanged.
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE) return 0;

  const AVMediaType type = dyn::avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
  // The media type of the chain's current output pad decides between the video and audio trim
  // filters.
  const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* trim = dyn::avfilter_get_by_name(name);
  if (!trim) {
    dyn::av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  AVFilterContext* ctx = dyn::avfilter_graph_alloc_filter(graph, trim, filter_name);
  if (!ctx) return AVERROR(ENOMEM);

  int ret = 0;
  // Only the values that are set are written. A failure setting the duration skips the start and
  // is reported as a configure error.
  if (duration != INT64_MAX) ret = dyn::av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE)
    ret = dyn::av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    dyn::av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }
  // The filter is initialized with no argument string because its options were already set above.
  if ((ret = dyn::avfilter_init_str(ctx, nullptr)) < 0) return ret;
  if ((ret = dyn::avfilter_link(*last_filter, *pad_idx, ctx, 0)) < 0) return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

int TCustomFFmpegOpt::insert_filter(AVFilterContext** last_filter, int* pad_idx, const char* filter_name,
                                    const char* args) {
  // The instance is named after the filter itself.
  return AppendFilter((*last_filter)->graph, filter_name, filter_name, args, *last_filter, *pad_idx);
}

// ---------------------------------------------------------------------------
// Input chains

int TCustomFFmpegOpt::configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in) {
  // An input without a decoder cannot be filtered. Pad types other than video and audio were
  // already rejected in init_input_filter.
  if (!ifilter->ist->avdec) {
    DefaultLogger()->Log(this, llError, "No decoder for stream #%d:%d, filtering impossible", ifilter->ist->file_index,
                         ifilter->ist->st->index);
    return AVERROR_DECODER_NOT_FOUND;
  }
  switch (dyn::avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO: return configure_input_video_filter(fg, ifilter, in);
  case AVMEDIA_TYPE_AUDIO: return configure_input_audio_filter(fg, ifilter, in);
  default: throw FFmpegException("Never occur");
  }
}

// The input's trim: its -ss and -t, on the stream's own clock with -copyts.
static void InputTrimRange(const TCustomFFmpegOpt* job, const TInputFile* f, int64_t& start, int64_t& duration) {
  // With -copyts the trim start is the file's -ss plus the container start time, unless
  // start_at_zero is set. For example, -ss of 10000000 and a container start of 1400000 give
  // 11400000. Without -copyts the start is 0. No -ss, or seeking that is not accurate, gives
  // AV_NOPTS_VALUE, so no start trim is added.
  int64_t tsoffset = 0;
  if (job->Fcopy_ts) {
    tsoffset = f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
    if (!job->Fstart_at_zero && f->ctx->start_time != AV_NOPTS_VALUE) tsoffset += f->ctx->start_time;
  }
  start = (f->start_time == AV_NOPTS_VALUE || !f->accurate_seek) ? AV_NOPTS_VALUE : tsoffset;
  duration = f->recording_time;
}

// Creates a buffer source from the input record's size, format and aspect ratio, then chains
// rotation, deinterlacing and trim filters before linking into the graph's pad. The time base is
// 1/framerate when a frame rate is forced, otherwise the stream's time base.
int TCustomFFmpegOpt::configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  TInputFile* f = Finput_files[ist->file_index];
  AVBufferSrcParameters* par = dyn::av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  // Frees par on every return path. It holds a reference to the pointer, so it frees whatever par
  // holds when the function exits.
  struct TParFree {
    AVBufferSrcParameters*& p;
    ~TParFree() { dyn::av_freep(&p); }
  } par_free{par};
  // Zeroed, with no pixel format, so av_buffersrc_parameters_set passes on only the hardware
  // frames context set below.
  memset(par, 0, sizeof(*par));
  par->format = AV_PIX_FMT_NONE;

  if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
    DefaultLogger()->Log(this, llError, "Cannot connect video filter to audio input");
    return AVERROR(EINVAL);
  }

  const AVRational tb = ist->framerate.num ? av_inv_q(ist->framerate) : ist->st->time_base;
  const AVRational fr = ist->framerate.num ? ist->framerate : dyn::av_guess_frame_rate(f->ctx, ist->st, nullptr);

  int ret;
  // Must run before the arguments are built, because it sets the width, height and RGB32 format
  // that they read.
  if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    if ((ret = sub2video_prepare(ist, ifilter)) < 0) return ret;
  }

  AVRational sar = ifilter->sample_aspect_ratio;
  // A zero denominator becomes 0/1 so the source receives a valid fraction.
  if (!sar.den) sar = AVRational{0, 1};

  // The source's scaler flags option is ignored by this library: left out.
  std::string args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ifilter->width,
                                ifilter->height, ifilter->format, tb.num, tb.den, sar.num, sar.den);
  // frame_rate is added only when both parts are nonzero, for example when no rate could be
  // guessed.
  if (fr.num && fr.den) args += FormatText(":frame_rate=%d/%d", fr.num, fr.den);
  const std::string name = FormatText("graph %d input from stream %d:%d", fg->index, ist->file_index, ist->st->index);

  if ((ret = dyn::avfilter_graph_create_filter(&ifilter->filter, dyn::avfilter_get_by_name("buffer"), name.c_str(),
                                               args.c_str(), nullptr, fg->graph)) < 0)
    return ret;
  par->hw_frames_ctx = ifilter->hw_frames_ctx;
  ret = dyn::av_buffersrc_parameters_set(ifilter->filter, par);
  if (ret < 0) return ret;

  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;

  // Angles within 1 degree of 90, 180 or 270 use transpose or flips. Any other angle beyond 1
  // degree from zero uses rotate with a radians expression, for example 45 gives
  // "45.000000*PI/180".
  if (ist->autorotate) {
    const double theta = get_rotation(ist->st);
    if (std::fabs(theta - 90) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "transpose", "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "hflip", nullptr);
      if (ret < 0) return ret;
      ret = insert_filter(&last_filter, &pad_idx, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "transpose", "cclock");
    } else if (std::fabs(theta) > 1.0) {
      ret = insert_filter(&last_filter, &pad_idx, "rotate", FormatText("%f*PI/180", theta).c_str());
    }
    if (ret < 0) return ret;
  }

  if (Fdo_deinterlace &&
      (ret = AppendFilter(fg->graph, "yadif", FormatText("deinterlace_in_%d_%d", ist->file_index, ist->st->index), "",
                          last_filter, pad_idx)) < 0)
    return ret;

  int64_t start, duration;
  InputTrimRange(this, f, start, duration);
  const std::string tname = FormatText("trim_in_%d_%d", ist->file_index, ist->st->index);
  if ((ret = insert_trim(start, duration, &last_filter, &pad_idx, tname.c_str())) < 0) return ret;
  // The chain's end always has output pad 0 here, because the buffer source and every inserted
  // filter has one output.
  return dyn::avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int TCustomFFmpegOpt::configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  TInputFile* f = Finput_files[ist->file_index];
  if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO) {
    DefaultLogger()->Log(this, llError, "Cannot connect audio filter to non audio input");
    return AVERROR(EINVAL);
  }

  // The time base is one sample, so 48000 Hz gives "time_base=1/48000:sample_rate=48000". A layout
  // with no native mask is given as a channel count instead.
  std::string args = FormatText("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, ifilter->sample_rate,
                                ifilter->sample_rate, dyn::av_get_sample_fmt_name(AVSampleFormat(ifilter->format)));
  if (ifilter->channel_layout)
    args += FormatText(":channel_layout=0x%" PRIx64, uint64_t(ifilter->channel_layout));
  else
    args += FormatText(":channels=%d", ifilter->channels);
  const std::string name = FormatText("graph_%d_in_%d_%d", fg->index, ist->file_index, ist->st->index);
  int ret;
  if ((ret = dyn::avfilter_graph_create_filter(&ifilter->filter, dyn::avfilter_get_by_name("abuffer"), name.c_str(),
                                               args.c_str(), nullptr, fg->graph)) < 0)
    return ret;
  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;

  auto auto_insert = [&](const char* filter_name, const std::string& arg) {
    return AppendFilter(fg->graph, filter_name,
                        FormatText("graph_%d_%s_in_%d_%d", fg->index, filter_name, ist->file_index, ist->st->index),
                        arg.c_str(), last_filter, pad_idx);
  };

  // -async becomes an aresample filter. min_hard_comp is added only when the drift threshold
  // differs from 0.1, and first_pts=0 only on the first build.
  if (Faudio_sync_method > 0) {
    std::string a = FormatText("async=%d", Faudio_sync_method);
    if (double(Faudio_drift_threshold) != 0.1) a += FormatText(":min_hard_comp=%f", double(Faudio_drift_threshold));
    if (!fg->reconfiguration) a += ":first_pts=0";
    DefaultLogger()->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-async", "aresample",
                         a.c_str());
    if ((ret = auto_insert("aresample", a)) < 0) return ret;
  }

  // 256 means unity gain, and the factor is the value over 256, so 512 becomes "2.000000".
  if (Faudio_volume != 256) {
    DefaultLogger()->Log(this, llWarning, "-vol has been deprecated. Use the volume audio filter instead.");
    const std::string a = FormatText("%f", Faudio_volume / 256.0);
    DefaultLogger()->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s", "-vol", "volume", a.c_str());
    if ((ret = auto_insert("volume", a)) < 0) return ret;
  }

  int64_t start, duration;
  InputTrimRange(this, f, start, duration);
  const std::string tname = FormatText("trim for input stream %d:%d", ist->file_index, ist->st->index);
  if ((ret = insert_trim(start, duration, &last_filter, &pad_idx, tname.c_str())) < 0) return ret;
  return dyn::avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int TCustomFFmpegOpt::sub2video_prepare(TInputStream* ist, TInputFilter* ifilter) {
  AVFormatContext* avf = Finput_files[ist->file_index]->ctx;
  // The canvas keeps the input record's size if it has one. Otherwise it takes the largest width
  // and the largest height over the file's video streams, which may come from different streams.
  // If either is still 0, both are raised to at least 720x576, so width 1920 with height 0 gives
  // 1920x576.
  int w = ifilter->width, h = ifilter->height;
  if (!(w && h)) {
    for (unsigned i = 0; i < avf->nb_streams; i++) {
      if (avf->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        w = std::max(w, avf->streams[i]->codecpar->width);
        h = std::max(h, avf->streams[i]->codecpar->height);
      }
    }
    if (!(w && h)) {
      w = std::max(w, 720);
      h = std::max(h, 576);
    }
    dyn::av_log(avf, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
  }
  ist->sub2video.w = w;
  ist->sub2video.h = h;
  // The filter size prefers the decoder's own dimensions over the canvas.
  ifilter->width = ist->dec_ctx->width ? ist->dec_ctx->width : w;
  ifilter->height = ist->dec_ctx->height ? ist->dec_ctx->height : h;

  ist->dec_ctx->pix_fmt = AV_PIX_FMT_RGB32;
  ifilter->format = AV_PIX_FMT_RGB32;

  // A rebuild keeps the canvas it already has.
  if (!ist->sub2video.frame) {
    // Fsub2video_streams counts each stream once, when its canvas frame is first allocated.
    if (!(ist->sub2video.frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
    Fsub2video_streams++;
  }
  // The last and end times are reset on every build.
  ist->sub2video.last_pts = INT64_MIN;
  ist->sub2video.end_pts = INT64_MIN;
  return 0;
}

// ---------------------------------------------------------------------------
// Output chains

int TCustomFFmpegOpt::configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out) {
  // Every output record must already be bound to a stream. Pad types other than video and audio
  // are not expected.
  if (!ofilter->ost) FatalErrorFmt("Filter %s has an unconnected output", ofilter->name);
  switch (dyn::avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
  case AVMEDIA_TYPE_VIDEO: return configure_output_video_filter(fg, ofilter, out);
  case AVMEDIA_TYPE_AUDIO: return configure_output_audio_filter(fg, ofilter, out);
  default: throw FFmpegException("Never occur");
  }
}

// Chains an optional scale, a format constraint and the output file's trim in front of a
// buffersink. The record's filter is the sink, not the chain's head.
int TCustomFFmpegOpt::configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  TOutputFile* of = Foutput_files[ost->file_index];
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;
  int ret;

  const std::string name = FormatText("out_%d_%d", ost->file_index, ost->index);
  if ((ret = dyn::avfilter_graph_create_filter(&ofilter->filter, dyn::avfilter_get_by_name("buffersink"), name.c_str(),
                                               nullptr, nullptr, fg->graph)) < 0)
    return ret;

  // A size is forced only when a width or height is set. The arguments are "w:h" followed by each
  // scaler option, for example "1280:720:flags=bicubic".
  if (ofilter->width || ofilter->height) {
    std::string args = FormatText("%d:%d", ofilter->width, ofilter->height);
    const AVDictionaryEntry* e = nullptr;
    while ((e = dyn::av_dict_get(ost->sws_dict, "", e, AV_DICT_IGNORE_SUFFIX)))
      args += FormatText(":%s=%s", e->key, e->value);
    if ((ret = AppendFilter(fg->graph, "scale", FormatText("scaler_out_%d_%d", ost->file_index, ost->index),
                            args.c_str(), last_filter, pad_idx)) < 0)
      return ret;
  }

  if (char* pix_fmts = choose_pix_fmts(ofilter)) {
    ret = AppendFilter(fg->graph, "format", FormatText("format_output_%d_%d", ost->file_index, ost->index), pix_fmts,
                       last_filter, pad_idx);
    dyn::av_freep(&pix_fmts);
    if (ret < 0) return ret;
  }

  const std::string tname = FormatText("trim_out_%d_%d", ost->file_index, ost->index);
  if ((ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, tname.c_str())) < 0) return ret;
  return dyn::avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int TCustomFFmpegOpt::configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  TOutputFile* of = Foutput_files[ost->file_index];
  AVCodecContext* codec = ost->enc_ctx;
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;
  int ret;

  const std::string name = FormatText("out_%d_%d", ost->file_index, ost->index);
  if ((ret = dyn::avfilter_graph_create_filter(&ofilter->filter, dyn::avfilter_get_by_name("abuffersink"), name.c_str(),
                                               nullptr, nullptr, fg->graph)) < 0)
    return ret;
  // With this option set, the sink accepts any channel count.
  if ((ret = dyn::av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0) return ret;

  auto auto_insert = [&](const char* opt_name, const char* filter_name, const std::string& arg) {
    DefaultLogger()->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", opt_name, filter_name,
                         arg.c_str());
    return AppendFilter(fg->graph, filter_name, filter_name, arg.c_str(), last_filter, pad_idx);
  };

  // Builds a pan filter for -map_channel: the default layout for the mapped count, then "|cI=cJ"
  // for each mapped entry that is not -1. For example, two channels mapped as {1,0} give
  // "0x3|c0=c1|c1=c0".
  if (ost->audio_channels_mapped) {
    AVChannelLayout def = {};
    dyn::av_channel_layout_default(&def, ost->audio_channels_mapped);
    std::string pan = LayoutText(def);
    dyn::av_channel_layout_uninit(&def);
    for (int i = 0; i < ost->audio_channels_mapped; i++)
      if (ost->audio_channels_map[i] != -1) pan += FormatText("|c%d=c%d", i, ost->audio_channels_map[i]);
    if ((ret = auto_insert("-map_channel", "pan", pan)) < 0) return ret;
  }

  // A channel count with no order is replaced by the default layout for that count, so
  // choose_channel_layouts can print it.
  if (codec->ch_layout.nb_channels && codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = codec->ch_layout.nb_channels;
    dyn::av_channel_layout_uninit(&codec->ch_layout);
    dyn::av_channel_layout_default(&codec->ch_layout, n);
  }

  char* sample_fmts = choose_sample_fmts(ofilter);
  char* sample_rates = choose_sample_rates(ofilter);
  char* channel_layouts = choose_channel_layouts(ofilter);
  // Each part ends in ':', for example "sample_fmts=fltp:sample_rates=48000:". The lists are freed
  // once copied into args.
  if (sample_fmts || sample_rates || channel_layouts) {
    std::string args;
    if (sample_fmts) args += FormatText("sample_fmts=%s:", sample_fmts);
    if (sample_rates) args += FormatText("sample_rates=%s:", sample_rates);
    if (channel_layouts) args += FormatText("channel_layouts=%s:", channel_layouts);
    dyn::av_freep(&sample_fmts);
    dyn::av_freep(&sample_rates);
    dyn::av_freep(&channel_layouts);
    if ((ret = AppendFilter(fg->graph, "aformat", FormatText("format_output_%d_%d", ost->file_index, ost->index),
                            args.c_str(), last_filter, pad_idx)) < 0)
      return ret;
  }

  // apad is added only when -shortest is set and the output file has a video stream.
  if (ost->apad && of->shortest) {
    bool has_video = false;
    for (unsigned i = 0; i < of->ctx->nb_streams; i++)
      if (of->ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
    if (has_video && (ret = auto_insert("-apad", "apad", ost->apad)) < 0) return ret;
  }

  const std::string tname = FormatText("trim for output stream %d:%d", ost->file_index, ost->index);
  if ((ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, tname.c_str())) < 0) return ret;
  return dyn::avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

// ---------------------------------------------------------------------------
// Format lists

const AVPixelFormat* TCustomFFmpegOpt::get_compliance_unofficial_pix_fmts(AVCodecID codec_id,
                                                                          const AVPixelFormat default_formats[]) {
  // Returns the unofficial list for MJPEG and LJPEG; any other codec keeps default_formats.
  if (codec_id == AV_CODEC_ID_MJPEG) return MjpegUnofficial;
  if (codec_id == AV_CODEC_ID_LJPEG) return LjpegUnofficial;
  return default_formats;
}

// Returns target unchanged when the codec lists no formats or target is on its list. Otherwise it
// returns the best match av_find_best_pix_fmt_of_2 picks from the list, with a warning. Alpha is
// assumed when the target's component count is even, such as 4 for RGBA.
AVPixelFormat TCustomFFmpegOpt::choose_pixel_fmt(AVStream* st, AVCodecContext* enc_ctx, const AVCodec* codec,
                                                 AVPixelFormat target) {
  (void)st;
  if (!codec || !codec->pix_fmts) return target;
  const AVPixelFormat* p = codec->pix_fmts;
  const AVPixFmtDescriptor* desc = dyn::av_pix_fmt_desc_get(target);
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  if (enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL)
    p = get_compliance_unofficial_pix_fmts(enc_ctx->codec_id, p);
  for (; *p != AV_PIX_FMT_NONE; p++) {
    best = dyn::av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    // Stopping on target leaves p off the end marker, so the check below is skipped and target is
    // returned.
    if (*p == target) break;
  }
  if (*p == AV_PIX_FMT_NONE) {
    if (target != AV_PIX_FMT_NONE)
      dyn::av_log(nullptr, AV_LOG_WARNING,
                  "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
                  dyn::av_get_pix_fmt_name(target), codec->name, dyn::av_get_pix_fmt_name(best));
    return best;
  }
  return target;
}

char* TCustomFFmpegOpt::choose_pix_fmts(TOutputFilter* ofilter) {
  TOutputStream* ost = ofilter->ost;
  // The strict option is copied into the encoder context first, so the compliance tests below see
  // it.
  if (const AVDictionaryEntry* strict = dyn::av_dict_get(ost->encoder_opts, "strict", nullptr, 0))
    dyn::av_opt_set(ost->enc_ctx, "strict", strict->value, 0);

  // Turns off automatic conversion and pins the encoder's format. With no format set, nothing is
  // constrained.
  if (ost->keep_pix_fmt) {
    dyn::avfilter_graph_set_auto_convert(ofilter->graph->graph, AVFILTER_AUTO_CONVERT_NONE);
    if (ost->enc_ctx->pix_fmt == AV_PIX_FMT_NONE) return nullptr;
    return DupOrDie(dyn::av_get_pix_fmt_name(ost->enc_ctx->pix_fmt));
  }
  if (ost->enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
    return DupOrDie(dyn::av_get_pix_fmt_name(choose_pixel_fmt(ost->st, ost->enc_ctx, ost->enc, ost->enc_ctx->pix_fmt)));
  // With no encoder format set, the encoder's whole list is allowed, joined with '|', for example
  // "yuv420p|yuv444p". The caller frees the returned text with av_freep.
  if (ost->enc && ost->enc->pix_fmts) {
    const AVPixelFormat* p = ost->enc->pix_fmts;
    if (ost->enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL)
      p = get_compliance_unofficial_pix_fmts(ost->enc_ctx->codec_id, p);
    std::string s;
    for (; *p != AV_PIX_FMT_NONE; p++) {
      if (!s.empty()) s += '|';
      s += dyn::av_get_pix_fmt_name(*p);
    }
    return DupOrDie(s);
  }
  return nullptr;
}

char* TCustomFFmpegOpt::choose_sample_fmts(TOutputFilter* ofilter) {
  // A format already fixed on the record wins. Otherwise the list is read up to its -1 end marker.
  if (ofilter->format != -1) return DupOrDie(dyn::av_get_sample_fmt_name(AVSampleFormat(ofilter->format)));
  if (!ofilter->formats) return nullptr;
  std::string s;
  for (const int* p = ofilter->formats; *p != -1; p++) {
    if (!s.empty()) s += '|';
    s += dyn::av_get_sample_fmt_name(AVSampleFormat(*p));
  }
  return s.empty() ? nullptr : DupOrDie(s);
}

char* TCustomFFmpegOpt::choose_sample_rates(TOutputFilter* ofilter) {
  // A fixed rate wins. Otherwise the list is read up to its zero end marker, and an empty list
  // gives null.
  if (ofilter->sample_rate) return DupOrDie(FormatText("%d", ofilter->sample_rate));
  if (!ofilter->sample_rates) return nullptr;
  std::string s;
  for (const int* p = ofilter->sample_rates; *p; p++) {
    if (!s.empty()) s += '|';
    s += FormatText("%d", *p);
  }
  return s.empty() ? nullptr : DupOrDie(s);
}

char* TCustomFFmpegOpt::choose_channel_layouts(TOutputFilter* ofilter) {
  // The order is: a full layout, then a bare mask, then the list, which ends at an entry with zero
  // channels.
  if (ofilter->ch_layout.nb_channels) return DupOrDie(LayoutText(ofilter->ch_layout));
  if (ofilter->channel_layout) return DupOrDie(FormatText("0x%" PRIx64, uint64_t(ofilter->channel_layout)));
  if (!ofilter->ch_layouts) return nullptr;
  std::string s;
  for (const AVChannelLayout* p = ofilter->ch_layouts; p->nb_channels; p++) {
    if (!s.empty()) s += '|';
    s += LayoutText(*p);
  }
  return s.empty() ? nullptr : DupOrDie(s);
}
