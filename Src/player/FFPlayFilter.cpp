// Filter graphs of the player, the video decoder thread and filter commands.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "FFBasePlay.h"
#include "SDL2Stubs.h"

namespace {

int configure_filtergraph(AVFilterGraph* graph, const std::string& filtergraph, AVFilterContext* source_ctx,
                          AVFilterContext* sink_ctx) {
  int ret;
  // Taken before parsing, so the filters that parsing adds are exactly those at indices from this
  // count upward. With 4 already made and 3 parsed, the loop below swaps 0↔4, 1↔5 and 2↔6, so the
  // parsed three come first.
  const unsigned nb_filters = graph->nb_filters;
  AVFilterInOut* outputs = nullptr;
  AVFilterInOut* inputs = nullptr;
  // With no text, the source feeds the sink directly. Otherwise the text's open ends are joined to
  // pad 0 of the source and pad 0 of the sink.
  if (!filtergraph.empty()) {
    outputs = dyn::avfilter_inout_alloc();
    inputs = dyn::avfilter_inout_alloc();
    if (!outputs || !inputs) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
    // The source's output is the open end labelled "in", and the sink's input is the one labelled
    // "out". An unlabelled first input or last output in the text attaches to them.
    outputs->name = dyn::av_strdup("in");
    outputs->filter_ctx = source_ctx;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = dyn::av_strdup("out");
    inputs->filter_ctx = sink_ctx;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    // Parsing may consume or rewrite both lists through the pointers; whatever is left of them is
    // freed at fail.
    if ((ret = dyn::avfilter_graph_parse_ptr(graph, filtergraph.c_str(), &inputs, &outputs, nullptr)) < 0) goto fail;
  } else {
    if ((ret = dyn::avfilter_link(source_ctx, 0, sink_ctx, 0)) < 0) goto fail;
  }
  // The user's filters first, so their inputs are negotiated first.
  for (unsigned i = 0; i < graph->nb_filters - nb_filters; i++) std::swap(graph->filters[i], graph->filters[i + nb_filters]);
  // Negotiates formats across the whole graph; its code is the function's result on the success
  // path.
  ret = dyn::avfilter_graph_config(graph, nullptr);
// Reached on every path. Both lists start null, so the empty-text branch arrives here with nothing
// allocated.
fail:
  dyn::avfilter_inout_free(&outputs);
  dyn::avfilter_inout_free(&inputs);
  return ret;
}

// Creates a filter named "ffplay_<name>" and links its pad 0 into the current head's pad 0, then
// makes it the new head. The chain therefore grows backward from the sink: inserting transpose,
// then crop, then vflip gives vflip → crop → transpose → sink. On failure the head is left
// unchanged.
int insert_filter(AVFilterGraph* graph, AVFilterContext*& last_filter, const char* name, const char* arg) {
  AVFilterContext* filt_ctx = nullptr;
  int ret = dyn::avfilter_graph_create_filter(&filt_ctx, dyn::avfilter_get_by_name(name),
                                              (std::string("ffplay_") + name).c_str(), arg, nullptr, graph);
  if (ret < 0) return ret;
  ret = dyn::avfilter_link(filt_ctx, 0, last_filter, 0);
  if (ret < 0) return ret;
  last_filter = filt_ctx;
  return 0;
}

// "k=v:k=v" of a dictionary, the key sws_flags written as flags.
std::string DictOptionText(AVDictionary* d, bool sws) {
  std::string s;
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry in turn. For example,
  // sws_flags=bicubic then threads=2 with sws set give "flags=bicubic:threads=2". An empty
  // dictionary gives an empty string.
  for (const AVDictionaryEntry* e = nullptr; (e = dyn::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX));) {
    s += (sws && !strcmp(e->key, "sws_flags")) ? "flags" : e->key;
    s += "=";
    s += e->value;
    s += ":";
  }
  if (!s.empty()) s.pop_back();
  // At most 511 characters are kept.
  if (s.size() > 511) s.resize(511);
  return s;
}

}  // namespace

// Threads of a filter graph: as set; when left automatic, none of its own for
// a graph of the player's own format filters only, whose pool would idle
// (each open would start a pool of threads per graph, each with a stack and
// an allocator arena of its own); a chain of the user's or a rotation gets
// libavfilter's automatic count. Set before the graph's first filter is
// made, which starts the pool.
int TFFBasePlayer::FilterGraphThreads(bool AOwnFiltersOnly) const {
  // Traced: a setting of 4 returns 4; 0 with own filters only returns 1; 0 with a user chain or
  // rotation returns 0, libavfilter's automatic value.
  if (Ffilter_nbthreads != 0 || !AOwnFiltersOnly) return Ffilter_nbthreads;
  return 1;
}

int TFFBasePlayer::ConfigureVideoFilters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters,
                                         AVFrame* frame) {
  // Without a video stream nothing is made and EINVAL is returned.
  AVStream* st = is->video_st;
  if (!st) return AVERROR(EINVAL);
  const double theta = Fautorotate ? get_rotation(st) : 0;
  // Counted as own filters only when there is no user text and the angle is within 1 degree of
  // zero, which is the case where no rotation filter is inserted below.
  graph->nb_threads = FilterGraphThreads(vfilters.empty() && std::fabs(theta) <= 1.0);
  const AVRational fr = dyn::av_guess_frame_rate(is->ic, st, nullptr);
  const std::string sws = DictOptionText(FOptions->sws_dict(), true);
  // The scaler options go to the graph as text, where they apply to the scalers libavfilter
  // inserts during format negotiation.
  graph->scale_sws_opts = dyn::av_strdup(sws.c_str());
  const AVRational tb = st->time_base;
  AVRational sar = st->codecpar->sample_aspect_ratio;
  // Describes the decoded frame to the buffer source. The denominator is raised to at least 1, so
  // an unknown 0/0 ratio is sent as 0/1.
  std::string args = FormatText("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
                                frame->height, frame->format, tb.num, tb.den, sar.num, std::max(sar.den, 1));
  // Added only when av_guess_frame_rate found a rate with both parts nonzero.
  if (fr.num && fr.den) args += FormatText(":frame_rate=%d/%d", fr.num, fr.den);
  AVFilterContext *filt_src = nullptr, *filt_out = nullptr;
  int ret = dyn::avfilter_graph_create_filter(&filt_src, dyn::avfilter_get_by_name("buffer"), "ffplay_buffer",
                                              args.c_str(), nullptr, graph);
  if (ret < 0) return ret;
  ret = dyn::avfilter_graph_create_filter(&filt_out, dyn::avfilter_get_by_name("buffersink"), "ffplay_buffersink",
                                          nullptr, nullptr, graph);
  if (ret < 0) return ret;
  int nfmts = 0;
  while (nfmts < 20 && FFrameTgtFmts[nfmts] != AV_PIX_FMT_NONE) nfmts++;
  ret = dyn::av_opt_set_bin(filt_out, "pix_fmts", reinterpret_cast<const uint8_t*>(FFrameTgtFmts),
                            int(nfmts * sizeof(AVPixelFormat)), AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;
  AVFilterContext* last_filter = filt_out;
  // Within 1 degree of 90 or 270, a transpose is used; near 180, two flips; any other angle beyond
  // 1 degree, the rotate filter with an expression. For example, 45 gives "45.000000*PI/180", and
  // 0.4 inserts nothing.
  if (Fautorotate) {
    if (std::fabs(theta - 90) < 1.0) {
      ret = insert_filter(graph, last_filter, "transpose", "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
      // vflip is inserted after hflip and so runs before it; the pair together turns the picture
      // by 180.
      if ((ret = insert_filter(graph, last_filter, "hflip", nullptr)) >= 0)
        ret = insert_filter(graph, last_filter, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = insert_filter(graph, last_filter, "transpose", "cclock");
    } else if (std::fabs(theta) > 1.0) {
      ret = insert_filter(graph, last_filter, "rotate", FormatText("%f*PI/180", theta).c_str());
    }
    if (ret < 0) return ret;
  }
  // When the width is a multiple of 16 and the SDL render driver hint reads "software", one column
  // is cut from each side, so 1920 wide becomes 1918.
  if (frame->width % 16 == 0) {
    if (SDLLoader()->Hint(SDL_HINT_RENDER_DRIVER) == "software")
      if ((ret = insert_filter(graph, last_filter, "crop", "w=in_w-2:h=in_h:x=1:y=0")) < 0) return ret;
  }
  // Inserted last, so it is the first of the player's filters to follow the user's chain.
  if (FVerticalFlip)
    if ((ret = insert_filter(graph, last_filter, "vflip", nullptr)) < 0) return ret;
  if (!vfilters.empty()) LogMsg(llInfo, "Parse filters: " + vfilters);
  // The user's chain goes between the source and the head of the player's chain. The endpoints are
  // published only on success; on failure the caller still owns the half-built graph.
  if ((ret = configure_filtergraph(graph, vfilters, filt_src, last_filter)) < 0) return ret;
  is->in_video_filter = filt_src;
  is->out_video_filter = filt_out;
  return ret;
}

int TFFBasePlayer::ConfigureAudioFilters(TVideoState* is, const std::string& afilters, bool force_output_format) {
  // The whole rebuild runs under agraph_lock, which filter commands also take.
  std::lock_guard<std::mutex> lk(is->agraph_lock);
  // The old graph is freed and the endpoints cleared first, so a failure leaves is->agraph and
  // both endpoints null.
  dyn::avfilter_graph_free(&is->agraph);
  is->in_audio_filter = is->out_audio_filter = nullptr;
  if (!(is->agraph = dyn::avfilter_graph_alloc())) return AVERROR(ENOMEM);
  is->agraph->nb_threads = FilterGraphThreads(afilters.empty());
  int ret = 0;
  AVFilterContext *filt_asrc = nullptr, *filt_asink = nullptr;
  const std::string swr = DictOptionText(FOptions->swr_opts(), false);
  dyn::av_opt_set(is->agraph, "aresample_swr_opts", swr.c_str(), 0);
  const TAudioParams& src = is->audio_filter_src;
  // For example, 48000 Hz s16 gives "sample_rate=48000:sample_fmt=s16:time_base=1/48000"; the time
  // base is always one sample.
  std::string args = FormatText("sample_rate=%d:sample_fmt=%s:time_base=%d/%d", src.freq,
                                dyn::av_get_sample_fmt_name(src.fmt), 1, src.freq);
  // A layout name such as "stereo" is given only for native order with a channel count that
  // agrees; otherwise only the count is given.
  if (src.ch_layout.order == AV_CHANNEL_ORDER_NATIVE && src.ch_layout.nb_channels == src.channels) {
    char layout[256];
    dyn::av_channel_layout_describe(&src.ch_layout, layout, sizeof layout);
    args += ":channel_layout=";
    args += layout;
  } else {
    args += FormatText(":channels=%d", src.channels);
  }
  // The sink accepts packed signed 16-bit samples only.
  const AVSampleFormat sample_fmts[] = {AV_SAMPLE_FMT_S16};
  auto fail = [&](int r) {
    dyn::avfilter_graph_free(&is->agraph);
    is->in_audio_filter = is->out_audio_filter = nullptr;
    return r;
  };
  if ((ret = dyn::avfilter_graph_create_filter(&filt_asrc, dyn::avfilter_get_by_name("abuffer"), "ffplay_abuffer",
                                               args.c_str(), nullptr, is->agraph)) < 0)
    return fail(ret);
  if ((ret = dyn::avfilter_graph_create_filter(&filt_asink, dyn::avfilter_get_by_name("abuffersink"),
                                               "ffplay_abuffersink", nullptr, nullptr, is->agraph)) < 0)
    return fail(ret);
  if ((ret = dyn::av_opt_set_bin(filt_asink, "sample_fmts", reinterpret_cast<const uint8_t*>(sample_fmts),
                                 int(sizeof sample_fmts), AV_OPT_SEARCH_CHILDREN)) < 0)
    return fail(ret);
  // With this set, the sink takes any channel count and layout, unless the forced branch below
  // turns it back off.
  if ((ret = dyn::av_opt_set_int(filt_asink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0) return fail(ret);
  // Forcing restricts the sink to the target layout and rate. The chained || stops at the first
  // failing call, whose code is left in ret.
  if (force_output_format) {
    char layout[256];
    dyn::av_channel_layout_describe(&is->audio_tgt.ch_layout, layout, sizeof layout);
    const int rates[] = {is->audio_tgt.freq};
    if ((ret = dyn::av_opt_set_int(filt_asink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN)) < 0 ||
        (ret = dyn::av_opt_set(filt_asink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN)) < 0 ||
        (ret = dyn::av_opt_set_bin(filt_asink, "sample_rates", reinterpret_cast<const uint8_t*>(rates),
                                   int(sizeof rates), AV_OPT_SEARCH_CHILDREN)) < 0)
      return fail(ret);
  }
  if (!afilters.empty()) LogMsg(llInfo, "Parse afilters: " + afilters);
  if ((ret = configure_filtergraph(is->agraph, afilters, filt_asrc, filt_asink)) < 0) return fail(ret);
  is->in_audio_filter = filt_asrc;
  is->out_audio_filter = filt_asink;
  return ret;
}

// Marks of the first picture after an open or a seek made while paused. Set
// before the picture is published: the play loop may show it at once and
// clear the marks, and must find them already answered.
void TFFBasePlayer::PictureQueued(TVideoState* is) {
  // A seek whose flush is done is answered by this picture: seek_done is cleared and seek_paused
  // is set to 2.
  if (is->seek_done && is->seek_flushed) {
    is->seek_done = 0;
    is->seek_paused = 2;
  }
  std::lock_guard<std::mutex> lk(FOpenStateLock);
  // Counted only while set: the play loop clears it once the first picture
  // is shown, and a count made after that would let the paused stream run
  // on to the next picture by itself.
  int was = is->open_paused;
  // Adds one only while the count is nonzero. A failed exchange reloads was and retries; if
  // another thread has meanwhile cleared it to 0, the loop ends without writing. Afterward was
  // holds the value before the increment.
  while (was && !is->open_paused.compare_exchange_weak(was, was + 1)) {
  }
  // Before the play is reported, the play thread reports the pause.
  if (was == 1 && FPlayReported && is->paused && !is->step) SetPlayState(psPause);
}

// Returns -1 when decoding fails or stops, 0 when there is no picture to queue, and 1 with a
// picture in frame.
int TFFBasePlayer::get_video_frame(TVideoState* is, AVFrame* frame) {
  const int got_picture = decoder_decode_frame(&is->viddec, frame, nullptr, this);
  if (got_picture < 0) return -1;
  if (!got_picture) return 0;
  AVStream* st = is->video_st;
  double dpts = NAN;
  // The time in seconds, or NaN when the frame has no pts.
  if (frame->pts != AV_NOPTS_VALUE && st) dpts = av_q2d(st->time_base) * frame->pts;
  frame->sample_aspect_ratio = dyn::av_guess_sample_aspect_ratio(is->ic, st, frame);
  is->viddec_width = frame->width;
  is->viddec_height = frame->height;
  // Pictures of the continue serial earlier than continue_pts are discarded. A NaN time compares
  // false, so a picture without pts is kept.
  if (is->viddec.pkt_serial == is->continue_vserial && dpts < is->continue_pts) {
    dyn::av_frame_unref(frame);  // before the picture play goes on from
    return 0;
  }
  // The exchange consumes the flag, so it exempts only one picture from dropping.
  const bool keep = is->viddec.keep_next.exchange(false);
  // Paused or stepping, no picture is late: each step shows the next one,
  // however far the decoder trails the clock on a busy machine. Paused where
  // the sound reached, those behind it are.
  const bool still = (is->paused && !paused_at_sound(is)) || is->step;
  // A positive framedrop setting drops in every sync mode; any other nonzero value drops only when
  // video is not the master clock.
  if (!keep && !still && (Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER))) {
    if (frame->pts != AV_NOPTS_VALUE) {
      const double diff = dpts - get_master_clock(is);
      // Late only once its own time has passed: the last picture before a
      // gap stays the one to show over the gap.
      const double length = frame->pkt_duration > 0 && st ? av_q2d(st->time_base) * frame->pkt_duration : 0;
      // Farther than this from the clock is a jump in the times, not a late
      // picture. It is play time: at 32X the clock runs 10 s of media past a
      // decoder held a third of a second, whose pictures must still be dropped
      // to catch up rather than shown one by one while the clock runs away.
      const double speed = master_clock_speed(is);
      const double nosync = AV_NOSYNC_THRESHOLD * std::max(1.0, speed);
      // Dropped when its end, less the filter delay, is already past the clock. For example, pts
      // 10.0 against clock 10.1 with length 0.04 and delay 0.01 gives -0.07, so the picture is
      // dropped. The picture must also be of the video clock's serial, with packets still queued.
      // At speed 4 the jump limit is four times AV_NOSYNC_THRESHOLD.
      if (!std::isnan(diff) && std::fabs(diff) < nosync && diff + length - is->frame_last_filter_delay < 0 &&
          is->viddec.pkt_serial == is->vidclk.serial && is->videoq.nb_packets) {
        // Only to a key frame already read: the last pictures of the file
        // are never skipped.
        if (diff < -LATE_SKIP_TO_KEY && speed > 1.0 && packet_queue_has_key(&is->videoq))
          is->viddec.skip_to_key = true;
        is->frame_drops_early++;
        note_dropped_picture(is, dpts, is->viddec.pkt_serial);
        dyn::av_frame_unref(frame);
        return 0;
      }
    }
  }
  return 1;
}

void TFFBasePlayer::VideoThread(TVideoState* is) {
  AVFrame* frame = dyn::av_frame_alloc();
  if (!frame) {
    LogMsg(llError, print_error("av_frame_alloc() failed", AVERROR(ENOMEM)));
    return;
  }
  AVStream* st = is->video_st;
  AVRational tb = st->time_base;
  AVRational frame_rate = dyn::av_guess_frame_rate(is->ic, st, nullptr);
  AVFilterGraph* graph = nullptr;
  AVFilterContext *filt_in = nullptr, *filt_out = nullptr;
  // These sentinels mean no graph is built yet, so the first picture always builds one and logs no
  // change.
  int last_w = 0, last_h = 0, last_format = -2, last_serial = -1;
  std::string last_vfilters;
  // The published pointer is cleared under the lock before the graph is freed, so a command never
  // reaches freed memory.
  auto free_graph = [&] {
    std::lock_guard<std::mutex> lk(is->vgraph_lock);
    is->FilterGraph = nullptr;
    dyn::avfilter_graph_free(&graph);
  };
  int ret = 0;
  while (!AppTerminating) {
    ret = get_video_frame(is, frame);
    if (ret < 0) {
      if (!is->videoq.abort_request) LogMsg(llError, FormatText("Error: get_video_frame() return %d", ret));
      break;
    }
    if (!ret) continue;
    if (FDisableVideoFilter) {
      // Without filters, the duration comes from the guessed rate (25/1 gives 0.04 s) and the time
      // from the stream's time base.
      const double duration = frame_rate.num && frame_rate.den ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
      const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
      ret = QueuePicture(is, frame, pts, duration, frame->pkt_pos, is->viddec.pkt_serial);
      dyn::av_frame_unref(frame);
    } else {
      const std::string vfilters = VideoFilters();
      // Rebuilt on request, on any change of size, format or filter text, and on a new serial when
      // the reset-after-seek option is on.
      if (FReconfigureVideoFilters || last_w != frame->width || last_h != frame->height ||
          last_format != frame->format || (last_serial != is->viddec.pkt_serial && FResetFilterAfterSeeking) ||
          last_vfilters != vfilters) {
        // No change is logged for the first build.
        if (!(last_format == -2 && last_serial == -1)) {
          const char* a = dyn::av_get_pix_fmt_name(AVPixelFormat(last_format));
          const char* b = dyn::av_get_pix_fmt_name(AVPixelFormat(frame->format));
          LogMsg(llInfo, FormatText("Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d "
                                    "format:%s serial:%d",
                                    last_w, last_h, a ? a : "none", last_serial, frame->width, frame->height,
                                    b ? b : "none", is->viddec.pkt_serial.load()));
        }
        // The lock is held through the whole rebuild, and is->FilterGraph stays null until the new
        // graph is configured.
        std::lock_guard<std::mutex> lk(is->vgraph_lock);
        is->FilterGraph = nullptr;
        dyn::avfilter_graph_free(&graph);
        if (!(graph = dyn::avfilter_graph_alloc())) {
          LogMsg(llError, print_error("avfilter_graph_alloc() failed", AVERROR(ENOMEM)));
          break;
        }
        // On failure a quit event is pushed and the loop ends; free_graph then frees the
        // unpublished graph.
        if ((ret = ConfigureVideoFilters(graph, is, vfilters, frame)) < 0) {
          PushQuitEvent(is);
          LogMsg(llError, print_error("configure_video_filters() failed", ret));
          break;
        }
        is->FilterGraph = graph;
        filt_in = is->in_video_filter;
        filt_out = is->out_video_filter;
        last_w = frame->width;
        last_h = frame->height;
        last_format = frame->format;
        last_serial = is->viddec.pkt_serial;
        last_vfilters = vfilters;
        // Durations below follow the sink's output rate, so filters that change the rate are taken
        // into account.
        frame_rate = dyn::av_buffersink_get_frame_rate(filt_out);
        FReconfigureVideoFilters = false;
      }
      {
        std::lock_guard<std::mutex> lk(is->vgraph_lock);
        // Feeding and draining take the same lock as filter commands, so a command never runs
        // during either.
        ret = dyn::av_buffersrc_add_frame_flags(filt_in, frame, 0);
      }
      if (ret < 0) break;
      // Drains every picture the fed frame produced. The time base is reread from the sink with
      // each picture.
      while (ret >= 0) {
        is->frame_last_returned_time = NowSeconds();
        {
          std::lock_guard<std::mutex> lk(is->vgraph_lock);
          ret = dyn::av_buffersink_get_frame_flags(filt_out, frame, 0);
          if (ret >= 0) tb = dyn::av_buffersink_get_time_base(filt_out);
        }
        if (ret < 0) {
          // EOF records the current serial as finished. Any negative code ends the drain with ret
          // reset to 0, so the thread goes on to the next frame.
          if (ret == AVERROR_EOF) is->viddec.finished = is->viddec.pkt_serial.load();
          ret = 0;
          break;
        }
        double delay = NowSeconds() - is->frame_last_returned_time;
        // A filter delay above one second in either direction is taken as 0.
        if (std::fabs(delay) > 1.0) delay = 0;
        is->frame_last_filter_delay = delay;
        const double duration = frame_rate.num && frame_rate.den ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
        const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        ret = QueuePicture(is, frame, pts, duration, frame->pkt_pos, is->viddec.pkt_serial);
        dyn::av_frame_unref(frame);
        // Stops draining once the queue's serial has moved on, as after a seek.
        if (is->videoq.serial != is->viddec.pkt_serial) break;
      }
    }
    if (ret < 0) break;
    // Signalled after each decoded frame has been handled, whether or not it queued a picture.
    FPictEvent.SetEvent();
  }
  free_graph();
  dyn::av_frame_free(&frame);
}

// ---------------------------------------------------------------------------
// Filter commands

bool TFFBasePlayer::WithFilterGraph(bool AVideo, const std::function<bool(AVFilterGraph*)>& AUse) {
  // Gives the callback's result. Without a player state or a graph, it reports an error and
  // returns false.
  if (TVideoStateRef is = VideoStateRef()) {
    // A rebuild holds the same lock: a command never meets a graph being replaced.
    std::lock_guard<std::mutex> lk(AVideo ? is->vgraph_lock : is->agraph_lock);
    if (AVFilterGraph* graph = AVideo ? is->FilterGraph : is->agraph) return AUse(graph);
  }
  ReportError("filter is not available", true);
  return false;
}

bool TFFBasePlayer::SendFilterCommand(bool AVideo, const std::string& target, const std::string& cmd,
                                      const std::string& arg, int flags) {
  return WithFilterGraph(AVideo, [&](AVFilterGraph* graph) {
    LogMsg(llVerbose, FormatText("Sending filter command target:%s cmd:%s arg:%s flags:%d", target.c_str(),
                                 cmd.c_str(), arg.c_str(), flags));
    // The reply starts empty and is logged when the command fails or the filter wrote something.
    char res[4096] = "";
    const int ret = dyn::avfilter_graph_send_command(graph, target.c_str(), cmd.c_str(),
                                                     arg.empty() ? nullptr : arg.c_str(), res, sizeof res, flags);
    if (ret < 0 || res[0]) LogMsg(llInfo, FormatText("Command reply: ret:%d response:%s", ret, res));
    if (ret < 0) {
      ReportError(print_error("avfilter_graph_send_command() failed", ret), true);
      return false;
    }
    return true;
  });
}

bool TFFBasePlayer::QueueFilterCommand(bool AVideo, const std::string& target, const std::string& cmd,
                                       const std::string& arg, int flags, double pts) {
  return WithFilterGraph(AVideo, [&](AVFilterGraph* graph) {
    LogMsg(llVerbose, FormatText("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d", target.c_str(),
                                 cmd.c_str(), arg.c_str(), pts, flags));
    // The command is stored in the graph and runs when the target filter reaches the given time,
    // in seconds.
    const int ret = dyn::avfilter_graph_queue_command(graph, target.c_str(), cmd.c_str(),
                                                      arg.empty() ? nullptr : arg.c_str(), flags, pts);
    if (ret < 0) {
      ReportError(print_error("avfilter_graph_queue_command() failed", ret), true);
      return false;
    }
    return true;
  });
}

// These four wrappers only pick the graph: true selects video and false selects audio.
bool TFFBasePlayer::SendVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                           int flags) {
  return SendFilterCommand(true, target, cmd, arg, flags);
}
bool TFFBasePlayer::SendAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                           int flags) {
  return SendFilterCommand(false, target, cmd, arg, flags);
}
bool TFFBasePlayer::QueueVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                            int flags, double pts) {
  return QueueFilterCommand(true, target, cmd, arg, flags, pts);
}
bool TFFBasePlayer::QueueAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                            int flags, double pts) {
  return QueueFilterCommand(false, target, cmd, arg, flags, pts);
}
