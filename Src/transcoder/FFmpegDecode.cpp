// The decoding side of a job's run: packets through the stream's decoder,
// decoded frames into the filter inputs the stream feeds (queued until the
// graph can be built, or rebuilding it when the frames change), and
// subtitles painted onto a canvas for a graph that takes them as video.
#include <cinttypes>
#include <cstring>

#include "FFmpeg.h"
#include "MyUtils.h"

extern "C" {
#include <libavfilter/buffersrc.h>
}

namespace {

// Microsecond time base, the unit in which the stream keeps pts, dts and next_pts.
constexpr AVRational TimeBaseUS{1, AV_TIME_BASE};

// Unreferences both of the stream's reusable frames on every return after a frame was got, so they
// are empty again for the next packet.
struct TFrameUnref {
  AVFrame* F;
  AVFrame* G;
  ~TFrameUnref() {
    dyn::av_frame_unref(F);
    dyn::av_frame_unref(G);
  }
};

} // namespace

// ---------------------------------------------------------------------------
// Decoding

int TCustomFFmpeg::decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
  *got_frame = 0;
  // Wraps the send/receive decoding API in a got-frame form. A null pkt only asks for a frame
  // already buffered. EAGAIN from the receive means "no frame yet" and returns 0 with *got_frame
  // left at 0, so callers see only real failures, or AVERROR_EOF once a drained decoder is empty.
  int ret;
  if (pkt) {
    ret = dyn::avcodec_send_packet(avctx, pkt);
    // An end already sent is no error: the decoder is being drained.
    if (ret < 0 && ret != AVERROR_EOF) return ret;
  }
  ret = dyn::avcodec_receive_frame(avctx, frame);
  if (ret < 0 && ret != AVERROR(EAGAIN)) return ret;
  if (ret >= 0) *got_frame = 1;
  return 0;
}

void TCustomFFmpeg::check_decode_result(TInputStream* ist, int* got_output, int ret, const char* kind) {
  // Successes are counted in Fdecode_error_stat[0] and failures in [1]; a call that yields neither
  // a frame nor an error counts nowhere.
  if (*got_output || ret < 0) Fdecode_error_stat[ret < 0]++;
  if (ret < 0 && Fexit_on_error) FatalErrorFmt("decode %s error", kind);
  if (*got_output && ist) {
    AVFrame* frame = ist->decoded_frame;
    // A frame the decoder flags as damaged ends the job when Fexit_on_error is set; otherwise it
    // is logged with the input's file name and still used.
    if (frame && (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))) {
      const std::string url = FileNameFromFFmpeg(Finput_files[ist->file_index]->ctx->url);
      if (Fexit_on_error) FatalErrorFmt("%s: corrupt decoded frame in stream %d", url.c_str(), ist->st->index);
      DefaultLogger()->Log(this, llWarning, "%s: corrupt decoded frame in stream %d", url.c_str(), ist->st->index);
    }
  }
}

int TCustomFFmpeg::decode_audio(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed) {
  AVCodecContext* avctx = ist->dec_ctx;
  // Both frames are allocated on the first call and reused for every packet; filter_frame carries
  // the extra references when more than one filter takes the stream.
  if (!ist->decoded_frame && !(ist->decoded_frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  if (!ist->filter_frame && !(ist->filter_frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  AVFrame* decoded_frame = ist->decoded_frame;

  int ret = decode(avctx, decoded_frame, got_output, pkt);
  if (ret < 0) *decode_failed = 1;
  // A frame without a positive sample rate is turned into an error, because the clock advance
  // below divides by that rate.
  if (ret >= 0 && avctx->sample_rate <= 0) {
    dyn::av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
    ret = AVERROR_INVALIDDATA;
  }
  // EOF is the normal end of a drain and is kept out of the error counts.
  if (ret != AVERROR_EOF) check_decode_result(ist, got_output, ret, "audio");
  if (!*got_output || ret < 0) {
    dyn::av_frame_unref(decoded_frame);
    return ret;
  }
  TFrameUnref release{ist->filter_frame, decoded_frame};

  if (decoded_frame->nb_samples <= 0)
    FatalErrorFmt("the decoder \"%s\" return bad result.", avctx->codec ? avctx->codec->name : "");

  ist->samples_decoded += decoded_frame->nb_samples;
  ist->frames_decoded++;
  // Both clocks advance by the frame's length in microseconds: 1024 samples at 48000 Hz add
  // 1000000*1024/48000 = 21333.
  ist->next_pts += int64_t(AV_TIME_BASE) * decoded_frame->nb_samples / avctx->sample_rate;
  ist->next_dts += int64_t(AV_TIME_BASE) * decoded_frame->nb_samples / avctx->sample_rate;

  if (FOnInputAudioHook)
    FOnInputAudioHook(this, ist->pts, decoded_frame, decoded_frame->linesize[0], avctx->sample_rate,
                      avctx->ch_layout.nb_channels, avctx->sample_fmt);

  // The frame's stamp comes from the decoder, else from the packet, else from the stream's running
  // dts. The first two are in the stream time base and the last is in microseconds, so each branch
  // records its own time base.
  AVRational decoded_frame_tb;
  if (decoded_frame->pts != AV_NOPTS_VALUE) {
    decoded_frame_tb = ist->st->time_base;
  } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
    decoded_frame->pts = pkt->pts;
    decoded_frame_tb = ist->st->time_base;
  } else {
    decoded_frame->pts = ist->dts;
    decoded_frame_tb = TimeBaseUS;
  }
  // Moves the pts into 1/sample_rate units. filter_in_rescale_delta_last carries the rounding
  // remainder from frame to frame, so consecutive frames stay contiguous instead of drifting.
  if (decoded_frame->pts != AV_NOPTS_VALUE)
    decoded_frame->pts = dyn::av_rescale_delta(decoded_frame_tb, decoded_frame->pts, AVRational{1, avctx->sample_rate},
                                               decoded_frame->nb_samples, &ist->filter_in_rescale_delta_last,
                                               AVRational{1, avctx->sample_rate});
  ist->nb_samples = decoded_frame->nb_samples;
  const int err = send_frame_to_filters(ist, decoded_frame);
  // A filter error takes precedence over the decode result; otherwise the decode's own ret is
  // returned.
  return err < 0 ? err : ret;
}

int TCustomFFmpeg::decode_video(TInputStream* ist, AVPacket* pkt, int* got_output, int64_t* duration_pts, int eof,
                                int* decode_failed) {
  // An empty packet outside the drain has nothing to decode, so it is accepted as-is.
  if (!eof && pkt && pkt->size == 0) return 0;
  if (!ist->decoded_frame && !(ist->decoded_frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  if (!ist->filter_frame && !(ist->filter_frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
  AVFrame* decoded_frame = ist->decoded_frame;

  int64_t dts = AV_NOPTS_VALUE;
  // The stream's expected dts is converted from microseconds into the stream time base and
  // replaces the packet's own dts.
  if (ist->dts != AV_NOPTS_VALUE) dts = dyn::av_rescale_q(ist->dts, TimeBaseUS, ist->st->time_base);
  if (pkt) pkt->dts = dts; // the caller's own copy

  // During the drain each call appends the expected dts to dts_buffer, so frames that come out
  // without a stamp can take those values in order below.
  if (eof) {
    void* grown = dyn::av_realloc_array(ist->dts_buffer, ist->nb_dts_buffer + 1, sizeof(ist->dts_buffer[0]));
    if (!grown) return AVERROR(ENOMEM);
    ist->dts_buffer = static_cast<int64_t*>(grown);
    ist->dts_buffer[ist->nb_dts_buffer++] = dts;
  }

  int ret = decode(ist->dec_ctx, decoded_frame, got_output, pkt);
  if (ret < 0) *decode_failed = 1;

  // For H.264 the stream's reorder delay is raised to the decoder's has_b_frames; for other codecs
  // the mismatch is only logged.
  if (ist->st->codecpar->video_delay < ist->dec_ctx->has_b_frames) {
    if (ist->dec_ctx->codec_id == AV_CODEC_ID_H264) {
      ist->st->codecpar->video_delay = ist->dec_ctx->has_b_frames;
    } else {
      dyn::av_log(ist->dec_ctx, AV_LOG_WARNING,
                  "video_delay is larger in decoder than demuxer %d > %d.\n"
                  "If you want to help, upload a sample of this file to https://streams.videolan.org/upload/ "
                  "and contact the ffmpeg-devel mailing list. (ffmpeg-devel@ffmpeg.org)\n",
                  ist->dec_ctx->has_b_frames, ist->st->codecpar->video_delay);
    }
  }

  if (ret != AVERROR_EOF) check_decode_result(ist, got_output, ret, "video");

  if (*got_output && ret >= 0) {
    if (ist->dec_ctx->width != decoded_frame->width || ist->dec_ctx->height != decoded_frame->height ||
        ist->dec_ctx->pix_fmt != decoded_frame->format)
      DefaultLogger()->Log(this, llDebug, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d",
                           decoded_frame->width, decoded_frame->height, decoded_frame->format, ist->dec_ctx->width,
                           ist->dec_ctx->height, ist->dec_ctx->pix_fmt);
  }

  if (!*got_output || ret < 0) {
    dyn::av_frame_unref(decoded_frame);
    return ret;
  }
  TFrameUnref release{ist->filter_frame, decoded_frame};

  // A top_field_first of 0 or 1 overrides the decoder's field order; a negative value leaves it
  // alone.
  if (ist->top_field_first >= 0) decoded_frame->top_field_first = ist->top_field_first;
  ist->frames_decoded++;

  // A frame in the hardware format goes to the stream's retrieve callback, which works on
  // decoded_frame in place. Whatever format the frame has afterwards is recorded in
  // hwaccel_retrieved_pix_fmt.
  if (ist->hwaccel_retrieve_data && decoded_frame->format == ist->hwaccel_pix_fmt) {
    const int err = ist->hwaccel_retrieve_data(ist->dec_ctx, decoded_frame);
    if (err < 0) return err;
  }
  ist->hwaccel_retrieved_pix_fmt = AVPixelFormat(decoded_frame->format);

  int64_t best_effort_timestamp = decoded_frame->best_effort_timestamp;
  *duration_pts = decoded_frame->pkt_duration;

  // With a forced input frame rate the decoder's stamps are ignored, and frames take consecutive
  // values counted up from cfr_next_pts.
  if (ist->framerate.num) best_effort_timestamp = ist->cfr_next_pts++;

  // A drained frame with no stamp takes the oldest recorded dts, and the buffer shifts down by
  // one. For example, buffer {100, 200} gives the frame 100 and leaves {200}.
  if (eof && best_effort_timestamp == AV_NOPTS_VALUE && ist->nb_dts_buffer > 0) {
    best_effort_timestamp = ist->dts_buffer[0];
    for (int i = 0; i < ist->nb_dts_buffer - 1; i++) ist->dts_buffer[i] = ist->dts_buffer[i + 1];
    ist->nb_dts_buffer--;
  }

  if (best_effort_timestamp != AV_NOPTS_VALUE) {
    // The chosen stamp becomes the frame's pts; its microsecond value then sets both pts and
    // next_pts of the stream.
    const int64_t ts = dyn::av_rescale_q(decoded_frame->pts = best_effort_timestamp, ist->st->time_base, TimeBaseUS);
    if (ts != AV_NOPTS_VALUE) ist->next_pts = ist->pts = ts;
  }

  if (Fdebug_ts)
    DefaultLogger()->Log(this, llInfo,
                         "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
                         " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d",
                         ist->st->index, TsText(decoded_frame->pts).c_str(),
                         TsTimeText(decoded_frame->pts, ist->st->time_base).c_str(), best_effort_timestamp,
                         TsTimeText(best_effort_timestamp, ist->st->time_base).c_str(), decoded_frame->key_frame,
                         int(decoded_frame->pict_type), ist->st->time_base.num, ist->st->time_base.den);

  pre_process_video_frame(ist, decoded_frame);

  // A sample aspect ratio set on the stream overrides the decoder's.
  if (ist->st->sample_aspect_ratio.num) decoded_frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

  const int err = send_frame_to_filters(ist, decoded_frame);
  return err < 0 ? err : ret;
}

// ---------------------------------------------------------------------------
// Frames into the filter inputs

int TCustomFFmpeg::send_frame_to_filters(TInputStream* ist, AVFrame* decoded_frame) {
  // A decoded stream always feeds at least one filter input; zero inputs throws.
  if (ist->nb_filters <= 0) throw FFmpegException("Never occur");
  int ret = 0;
  // Every filter except the last receives a new reference made in filter_frame, while the last
  // receives decoded_frame itself. With 3 filters, inputs 0 and 1 get references and input 2 gets
  // the original. ifilter_send_frame leaves the frame it was given empty, by passing the reference
  // to the buffer source or by moving it into a queued clone, so filter_frame can be reused on the
  // next turn.
  for (int i = 0; i < ist->nb_filters; i++) {
    AVFrame* f;
    if (i < ist->nb_filters - 1) {
      f = ist->filter_frame;
      ret = dyn::av_frame_ref(f, decoded_frame);
      if (ret < 0) break;
    } else {
      f = decoded_frame;
    }
    ret = ifilter_send_frame(ist->filters[i], f);
    if (ret == AVERROR_EOF) ret = 0; // the filter was closed already
    if (ret < 0) {
      dyn::av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n",
                  print_error("", ret).c_str());
      break;
    }
  }
  return ret;
}

int TCustomFFmpeg::ifilter_send_frame(TInputFilter* ifilter, AVFrame* frame) {
  TFilterGraph* fg = ifilter->graph;
  const AVMediaType type = ifilter->ist->st->codecpar->codec_type;

  // A graph rebuild is needed when anything differs from the parameters the filter input was last
  // set up with: the pixel or sample format, the audio rate or channel layout, or the video size.
  bool need_reinit = ifilter->format != frame->format;
  switch (type) {
  case AVMEDIA_TYPE_AUDIO:
    need_reinit |= ifilter->sample_rate != frame->sample_rate ||
                   dyn::av_channel_layout_compare(&ifilter->ch_layout, &frame->ch_layout) != 0;
    break;
  case AVMEDIA_TYPE_VIDEO: need_reinit |= ifilter->width != frame->width || ifilter->height != frame->height; break;
  default: break;
  }
  // With reinit_filters off, a built graph is kept despite those changes. A change of hardware
  // frames context still forces a rebuild: one side null and the other set, or both set but
  // pointing at different data.
  if (!ifilter->ist->reinit_filters && fg->graph) need_reinit = false;
  if (!!ifilter->hw_frames_ctx != !!frame->hw_frames_ctx ||
      (ifilter->hw_frames_ctx && ifilter->hw_frames_ctx->data != frame->hw_frames_ctx->data))
    need_reinit = true;

  int ret;
  if (need_reinit) {
    // The input's parameters are taken from the frame before any rebuild, so configure_filtergraph
    // sees the new values.
    if ((ret = ifilter_parameters_from_frame(ifilter, frame)) < 0) return ret;
  }

  if (need_reinit || !fg->graph) {
    // The graph cannot be configured until every audio and video input knows its format. Until
    // then the frame's reference is moved into a clone queued on frame_queue; the caller's frame
    // is left empty and 0 is returned.
    if (!ifilter_has_all_input_formats(fg)) {
      AVFrame* tmp = dyn::av_frame_clone(frame);
      if (!tmp) return AVERROR(ENOMEM);
      dyn::av_frame_unref(frame);
      if ((ret = dyn::av_fifo_write(ifilter->frame_queue, &tmp, 1)) < 0) {
        dyn::av_frame_free(&tmp);
        return ret;
      }
      return 0;
    }
    // Frames still waiting in the old graph's sinks are taken out and encoded before
    // configure_filtergraph replaces the graph; EOF from that step is not an error.
    ret = reap_filters(1);
    if (ret < 0 && ret != AVERROR_EOF) {
      Log(llError, print_error("Error while filtering", ret));
      return ret;
    }
    ret = configure_filtergraph(fg);
    if (ret < 0) {
      DefaultLogger()->Log(this, llError, "Error reinitializing filters!");
      return ret;
    }
  }

  // The frame's reference passes to the buffer source, and PUSH runs the graph on it at once.
  ret = dyn::av_buffersrc_add_frame_flags(ifilter->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0) {
    if (ret != AVERROR_EOF) Log(llError, print_error("Error while filtering", ret));
    return ret;
  }
  return 0;
}

int TCustomFFmpeg::ifilter_send_eof(TInputFilter* ifilter, int64_t pts) {
  // The input is marked finished before anything else, so the flag is set even when a failure
  // return follows.
  ifilter->eof = 1;
  if (ifilter->filter) {
    // A built graph receives the end at pts, which send_filter_eof supplies in the stream time
    // base.
    const int ret = dyn::av_buffersrc_close(ifilter->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) return ret;
  } else {
    // The graph was never built: its format must come from the stream itself.
    if (ifilter->format < 0) ifilter_parameters_from_codecpar(ifilter, ifilter->ist->st->codecpar);
    // Only audio and video inputs must end up with a format; inputs of other types may stay
    // without one.
    if (ifilter->format < 0 && (ifilter->type_ == AVMEDIA_TYPE_AUDIO || ifilter->type_ == AVMEDIA_TYPE_VIDEO)) {
      DefaultLogger()->Log(this, llError, "Cannot determine format of input stream %d:%d after EOF",
                           ifilter->ist->file_index, ifilter->ist->st->index);
      return AVERROR_INVALIDDATA;
    }
  }
  return 0;
}

int TCustomFFmpeg::send_filter_eof(TInputStream* ist) {
  // The stream's last pts is rounded to the nearest value in its own time base, with halves away
  // from zero. PASS_MINMAX lets INT64_MIN and INT64_MAX through unchanged, so an unset
  // AV_NOPTS_VALUE stays unset.
  const int64_t pts = dyn::av_rescale_q_rnd(ist->pts, TimeBaseUS, ist->st->time_base,
                                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  // The loop stops at the first failing input; later inputs of the stream get no EOF in that case.
  for (int i = 0; i < ist->nb_filters; i++) {
    const int ret = ifilter_send_eof(ist->filters[i], pts);
    if (ret < 0) return ret;
  }
  return 0;
}

int TCustomFFmpeg::ifilter_has_all_input_formats(TFilterGraph* fg) {
  // Returns 0 at the first audio or video input with a negative format. Other media types never
  // hold the graph back, and a graph with no inputs passes.
  for (int i = 0; i < fg->nb_inputs; i++)
    if (fg->inputs[i]->format < 0 &&
        (fg->inputs[i]->type_ == AVMEDIA_TYPE_AUDIO || fg->inputs[i]->type_ == AVMEDIA_TYPE_VIDEO))
      return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Subtitles drawn into video

int TCustomFFmpeg::sub2video_get_blank_frame(TInputStream* ist) {
  // The canvas is released and reallocated on each call, sized from the decoder when it reports a
  // size and from sub2video.w/h otherwise. It is RGB32 with 32-byte alignment, and every pixel,
  // alpha included, is zeroed.
  AVFrame* frame = ist->sub2video.frame;
  dyn::av_frame_unref(frame);
  frame->width = ist->dec_ctx->width ? ist->dec_ctx->width : ist->sub2video.w;
  frame->height = ist->dec_ctx->height ? ist->dec_ctx->height : ist->sub2video.h;
  frame->format = AV_PIX_FMT_RGB32;
  int ret = dyn::av_frame_get_buffer(frame, 32);
  if (ret < 0) return ret;
  memset(frame->data[0], 0, size_t(frame->height) * size_t(frame->linesize[0]));
  return 0;
}

void TCustomFFmpeg::sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h, AVSubtitleRect* r) {
  // Only bitmap rectangles are drawn; any other type is logged and skipped.
  if (r->type != SUBTITLE_BITMAP) {
    DefaultLogger()->Log(this, llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  // Wide sums: a damaged rectangle must not wrap around into the canvas.
  if (r->x < 0 || r->w < 0 || int64_t(r->x) + r->w > w || r->y < 0 || r->h < 0 || int64_t(r->y) + r->h > h) {
    DefaultLogger()->Log(this, llWarning, "sub2video: rectangle (%d %d %d %d) overflowing %d %d", r->x, r->y, r->w,
                         r->h, w, h);
    return;
  }
  // data[1] holds the 32-bit palette and data[0] one index byte per pixel. Each index is looked up
  // and written as 4 bytes, hence the 4*x offset. For x=10, y=2 and a linesize of 2560, drawing
  // starts 2*2560+40 = 5160 bytes in.
  const uint32_t* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
  dst += r->y * dst_linesize + r->x * 4;
  const uint8_t* src = r->data[0];
  for (int y = 0; y < r->h; y++) {
    uint32_t* dst2 = reinterpret_cast<uint32_t*>(dst);
    for (int x = 0; x < r->w; x++) dst2[x] = pal[src[x]];
    dst += dst_linesize;
    src += r->linesize[0];
  }
}

void TCustomFFmpeg::sub2video_push_ref(TInputStream* ist, int64_t pts) {
  AVFrame* frame = ist->sub2video.frame;
  // Nothing is pushed before a canvas has been drawn.
  if (!frame->data[0]) return;
  // last_pts keeps what was pushed, so the heartbeat never pushes again at or before that time.
  ist->sub2video.last_pts = frame->pts = pts;
  for (int i = 0; i < ist->nb_filters; i++) {
    if (!ist->filters[i]->filter) continue; // its graph is not built
    // KEEP_REF leaves the canvas with the stream, so the same picture can be pushed again later.
    // Only inputs whose graph is built receive it.
    const int ret = dyn::av_buffersrc_add_frame_flags(ist->filters[i]->filter, frame,
                                                      AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    if (ret != AVERROR_EOF && ret < 0)
      dyn::av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
                  print_error("", ret).c_str());
  }
}

void TCustomFFmpeg::sub2video_update(TInputStream* ist, AVSubtitle* sub) {
  AVFrame* frame = ist->sub2video.frame;
  if (!frame) return;
  int64_t pts, end_pts;
  unsigned num_rects = 0;
  AVSubtitleRect** rects = nullptr;
  if (sub) {
    // The subtitle's pts is in microseconds and its display times in milliseconds, hence the
    // *1000; both are converted to the stream time base. For example, pts 5000000 with start 0 and
    // end 2500 gives 5.0 s to 7.5 s.
    pts = dyn::av_rescale_q(sub->pts + int64_t(sub->start_display_time) * 1000, TimeBaseUS, ist->st->time_base);
    end_pts = dyn::av_rescale_q(sub->pts + int64_t(sub->end_display_time) * 1000, TimeBaseUS, ist->st->time_base);
    num_rects = sub->num_rects;
    rects = sub->rects;
  } else {
    // Without a subtitle, a blank canvas replaces the picture from the previous end time onward
    // and never expires.
    pts = ist->sub2video.end_pts;
    end_pts = INT64_MAX;
  }
  if (sub2video_get_blank_frame(ist) < 0) {
    dyn::av_log(ist->dec_ctx, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  uint8_t* dst = frame->data[0];
  const int dst_linesize = frame->linesize[0];
  for (unsigned i = 0; i < num_rects; i++)
    sub2video_copy_rect(dst, dst_linesize, frame->width, frame->height, rects[i]);
  sub2video_push_ref(ist, pts);
  // end_pts is stored last; it is the time at which the heartbeat clears this picture.
  ist->sub2video.end_pts = end_pts;
}

void TCustomFFmpeg::sub2video_heartbeat(TInputStream* ist, int64_t pts) {
  TInputFile* infile = Finput_files[ist->file_index];
  // A subtitle shown in a graph is repeated while the other streams of its
  // file go on, so a filter waiting for its picture does not hold them back.
  for (int i = 0; i < infile->nb_streams; i++) {
    // Streams of the same file without a canvas are not drawn as video and are skipped.
    TInputStream* ist2 = Finput_streams[infile->ist_index + i];
    if (!ist2->sub2video.frame) continue;
    // The time is converted into the subtitle stream's time base, less one tick. A stream that has
    // already pushed at or after that time is skipped.
    const int64_t pts2 = dyn::av_rescale_q(pts, ist->st->time_base, ist2->st->time_base) - 1;
    if (pts2 <= ist2->sub2video.last_pts) continue;
    // The canvas is cleared when its display time has run out, or when nothing has been drawn yet
    // although an end time is set.
    if (pts2 >= ist2->sub2video.end_pts || (!ist2->sub2video.frame->data[0] && ist2->sub2video.end_pts < INT64_MAX))
      sub2video_update(ist2, nullptr);
    // The picture is pushed again only when some built buffer source of the stream reports failed
    // requests for frames.
    unsigned nb_reqs = 0;
    for (int j = 0; j < ist2->nb_filters; j++)
      if (ist2->filters[j]->filter) nb_reqs += dyn::av_buffersrc_get_nb_failed_requests(ist2->filters[j]->filter);
    if (nb_reqs) sub2video_push_ref(ist2, pts2);
  }
}

void TCustomFFmpeg::sub2video_flush(TInputStream* ist) {
  // A subtitle still showing is first replaced by a blank canvas; then every built buffer source
  // of the stream is closed with a null frame.
  if (ist->sub2video.end_pts < INT64_MAX) sub2video_update(ist, nullptr);
  for (int i = 0; i < ist->nb_filters; i++) {
    if (!ist->filters[i]->filter) continue;
    const int ret = dyn::av_buffersrc_add_frame_flags(ist->filters[i]->filter, nullptr, 0);
    if (ret != AVERROR_EOF && ret < 0) dyn::av_log(nullptr, AV_LOG_WARNING, "Flush the frame error.\n");
  }
}
