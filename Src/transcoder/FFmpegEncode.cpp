// The encoding side of a job's run: frames taken from the buffer sinks,
// video frame-rate conversion (duplicates, drops, forced key frames), audio
// encoding, the draining of every encoder at the end and the video
// statistics file.
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "FFmpeg.h"
#include "MyUtils.h"

extern "C" {
#include <libavfilter/buffersink.h>
}

namespace {

// Microsecond time base, used for the output file's start time and for the hook timestamps.
constexpr AVRational TimeBaseUS{1, AV_TIME_BASE};

// Values of Fvideo_sync_method; do_video_out resolves VSYNC_AUTO for each frame from the muxer's
// name and flags.
enum TVideoSync {
  VSYNC_AUTO = -1,
  VSYNC_PASSTHROUGH = 0,
  VSYNC_CFR = 1,
  VSYNC_VFR = 2,
  VSYNC_VSCFR = 0xfe,
  VSYNC_DROP = 0xff
};

// Constants of a -force_key_frames expression.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// Median of three values: MidPred(0, 2, 1) = max(min(0,2), min(max(0,2), 1)) = max(0, 1) = 1.
int MidPred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Floor of the base-2 logarithm: 1000 gives 9, while 0 and 1 give 0.
int Log2(unsigned v) {
  int n = 0;
  while (v >>= 1) n++;
  return n;
}

// Unreferences the sink frame on every exit from the loop body, whether by continue, by break or
// by the goto.
struct TFrameRelease {
  AVFrame* F;
  ~TFrameRelease() { dyn::av_frame_unref(F); }
};

// The invalid-operation trap stays off while an encoder drains.
struct TInvalidOpMasked {
  fenv_t Saved;
  TInvalidOpMasked() {
    fegetenv(&Saved);
    fedisableexcept(FE_INVALID);
  }
  ~TInvalidOpMasked() { fesetenv(&Saved); }
};

} // namespace

// ---------------------------------------------------------------------------
// Buffer sinks

int TCustomFFmpeg::reap_filters(int flush) {
  // Nothing is reaped until filtered outputs exist.
  if (!FFilteredOutputs) return 0;
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    TOutputFile* of = Foutput_files[ost->file_index];
    // Streams with no filter, or whose graph is not configured yet, are skipped.
    if (!ost->filter || !ost->filter->graph->graph) continue;
    AVFilterContext* filter = ost->filter->filter;

    // The encoder is opened on the first pass that finds the stream's graph built.
    if (!ost->initialized) init_output_stream_or_fail(ost);

    if (!ost->filtered_frame && !(ost->filtered_frame = dyn::av_frame_alloc())) return AVERROR(ENOMEM);
    AVFrame* filtered_frame = ost->filtered_frame;
    AVCodecContext* enc = ost->enc_ctx;

    while (true) {
      double float_pts = double(AV_NOPTS_VALUE);
      // NO_REQUEST takes only frames already waiting in the sink, without pulling more input
      // through the graph; EAGAIN or EOF ends this stream's turn.
      int ret = dyn::av_buffersink_get_frame_flags(filter, filtered_frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      if (ret < 0) {
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
          Log(llWarning, print_error("Error in av_buffersink_get_frame_flags()", ret));
        } else if (flush && ret == AVERROR_EOF) {
          // On a flushing call that reaches the sink's end, video gets a null picture, so
          // do_video_out repeats the last frame by the recent median count.
          if (dyn::av_buffersink_get_type(filter) == AVMEDIA_TYPE_VIDEO) do_video_out(of, ost, nullptr, float_pts);
        }
        break;
      }
      TFrameRelease release{filtered_frame};
      // Frames for a finished stream are still taken out of the sink, then dropped.
      if (ost->finished) continue;

      if (filtered_frame->pts != AV_NOPTS_VALUE) {
        const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
        const AVRational filter_tb = dyn::av_buffersink_get_time_base(filter);
        AVRational tb = enc->time_base;
        // For extra precision, the encoder denominator is widened by up to 16 bits toward 2^29,
        // the pts is rescaled into it, and the result is divided back down, giving a fractional
        // pts in encoder ticks counted from the output start. With time base 1/25, Log2(25)=4, so
        // 25 extra bits are clamped to 16; a filter pts of 0.5 s becomes 819200/65536 = 12.5
        // ticks.
        const int extra_bits = std::clamp(29 - Log2(unsigned(tb.den)), 0, 16);
        tb.den <<= extra_bits;
        float_pts = double(dyn::av_rescale_q(filtered_frame->pts, filter_tb, tb)) -
                    double(dyn::av_rescale_q(start_time, TimeBaseUS, tb));
        float_pts /= double(1 << extra_bits);
        // Keep it off exact halves, so rounding it later goes one way.
        float_pts += float_pts > 0 ? 1.0 / (1 << 17) : -1.0 / (1 << 17);
        // The integer pts the encoder receives is rescaled separately, without the widening.
        filtered_frame->pts = dyn::av_rescale_q(filtered_frame->pts, filter_tb, enc->time_base) -
                              dyn::av_rescale_q(start_time, TimeBaseUS, enc->time_base);
      }

      switch (dyn::av_buffersink_get_type(filter)) {
      case AVMEDIA_TYPE_VIDEO:
        // The frame's aspect ratio goes to the encoder unless frame_aspect_ratio fixed one.
        if (!ost->frame_aspect_ratio.num) enc->sample_aspect_ratio = filtered_frame->sample_aspect_ratio;
        if (Fdebug_ts)
          DefaultLogger()->Log(this, llInfo, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d",
                               TsText(filtered_frame->pts).c_str(),
                               TsTimeText(filtered_frame->pts, enc->time_base).c_str(), float_pts, enc->time_base.num,
                               enc->time_base.den);
        do_video_out(of, ost, filtered_frame, float_pts);
        break;
      case AVMEDIA_TYPE_AUDIO:
        // An encoder that cannot take parameter changes needs a fixed channel count. On a mismatch
        // this frame is dropped and the rest stay in the sink until the next call.
        if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
            enc->ch_layout.nb_channels != filtered_frame->ch_layout.nb_channels) {
          DefaultLogger()->Log(
              this, llError,
              "Audio filter graph output is not normalized and encoder does not support parameter changes");
          goto next_stream;
        }
        do_audio_out(of, ost, filtered_frame);
        break;
      default: throw FFmpegException("Never occur");
      }
    }
  next_stream:;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Video

void TCustomFFmpeg::do_video_out(TOutputFile* of, TOutputStream* ost, AVFrame* next_picture, double sync_ipts) {
  AVCodecContext* enc = ost->enc_ctx;
  AVCodecParameters* mux_par = ost->st->codecpar;
  AVFilterContext* filter = ost->filter->filter;
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index] : nullptr;
  int nb_frames, nb0_frames;
  double duration = 0;
  int frame_size = 0;

  // duration is one frame's length in encoder ticks: 25 fps gives 1 with time base 1/25 and 3600
  // with 1/90000.
  const AVRational frame_rate = dyn::av_buffersink_get_frame_rate(filter);
  if (frame_rate.num > 0 && frame_rate.den > 0) duration = 1 / (av_q2d(frame_rate) * av_q2d(enc->time_base));

  // A sink without a frame rate takes the stream's frame duration, not 0.
  if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost->frame_rate.num) {
    const double d = 1 / (av_q2d(ost->frame_rate) * av_q2d(enc->time_base));
    duration = duration == 0 ? d : std::min(duration, d);
  }

  // When no filters are set anywhere, the picture's own pkt_duration, rescaled from the input time
  // base, overrides duration if it rounds to a positive tick count.
  if (!ost->filters_script && !ost->filters && (Fnb_filtergraphs == 0 || !Ffiltergraphs[0]->graph_desc) &&
      next_picture && ist) {
    const long d = std::lrint(next_picture->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base));
    if (d > 0) duration = double(d);
  }

  if (!next_picture) {
    // A flush call has no picture; both counts take the median of the last three nb0_frames
    // values, so the last frame is repeated as often as it recently was.
    nb0_frames = nb_frames = MidPred(ost->last_nb0_frames[0], ost->last_nb0_frames[1], ost->last_nb0_frames[2]);
  } else {
    // delta0 is how far the frame's exact start lies past the next output slot sync_opts, and
    // delta is where it ends. For sync_opts 10, sync_ipts 12.3 and duration 1, delta0 is 2.3 and
    // delta is 3.3.
    double delta0 = sync_ipts - double(ost->sync_opts);
    double delta = delta0 + duration;
    nb0_frames = 0;
    nb_frames = 1;

    int format_video_sync = Fvideo_sync_method;
    // Under AUTO, avi gets VFR. Formats that allow a variable rate get VFR, or passthrough when
    // they carry no time stamps; all others get CFR. CFR becomes VSCFR for a single-stream input
    // with no ts offset, or when Fcopy_ts is set.
    if (format_video_sync == VSYNC_AUTO) {
      const AVOutputFormat* fmt = of->ctx->oformat;
      if (!strcmp(fmt->name, "avi"))
        format_video_sync = VSYNC_VFR;
      else
        format_video_sync = (fmt->flags & AVFMT_VARIABLE_FPS)
                                ? ((fmt->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR)
                                : VSYNC_CFR;
      if (ist && format_video_sync == VSYNC_CFR && Finput_files[ist->file_index]->ctx->nb_streams == 1 &&
          Finput_files[ist->file_index]->input_ts_offset == 0)
        format_video_sync = VSYNC_VSCFR;
      if (format_video_sync == VSYNC_CFR && Fcopy_ts) format_video_sync = VSYNC_VSCFR;
    }
    ost->is_cfr = format_video_sync == VSYNC_CFR || format_video_sync == VSYNC_VSCFR;

    // Passthrough to a format without time stamps: the input's position.
    if (format_video_sync == VSYNC_PASSTHROUGH && ost->sync_ist) {
      const int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
      next_picture->pts = std::llrint(double(ost->sync_ist->pts - start) / AV_TIME_BASE / av_q2d(enc->time_base));
      sync_ipts = double(next_picture->pts);
      delta0 = sync_ipts - double(ost->sync_opts);
      delta = delta0 + duration;
    }

    // A frame that starts before the slot but ends after it is clipped to start at the slot. For
    // delta0 -0.3 and duration 1, it starts at sync_opts with duration 0.7 and delta0 becomes 0.
    if (delta0 < 0 && delta > 0 && format_video_sync != VSYNC_PASSTHROUGH && format_video_sync != VSYNC_DROP) {
      if (delta0 < -0.6)
        DefaultLogger()->Log(this, llVerbose, "Past duration %f too large", -delta0);
      else
        DefaultLogger()->Log(this, llDebug, "Clipping frame in rate conversion by %f", -delta0);
      sync_ipts = double(ost->sync_opts);
      duration += delta0;
      delta0 = 0;
    }

    switch (format_video_sync) {
    case VSYNC_VSCFR:
      // Under VSCFR, a first frame that starts half a tick or more late moves the output clock
      // forward instead of being preceded by duplicate frames.
      if (ost->frame_number == 0 && delta0 >= 0.5) {
        DefaultLogger()->Log(this, llDebug, "Not duplicating %d initial frames", int(std::lrint(delta0)));
        delta = duration;
        delta0 = 0;
        ost->sync_opts = std::llrint(sync_ipts);
      }
      [[fallthrough]];
    case VSYNC_CFR:
      // A frame is dropped when, after the first frame, it ends below a nonzero drop threshold, or
      // when it ends before -1.1. A frame ending past 1.1 is sent lrint(delta) times. The first
      // lrint(delta0-0.6) of those copies repeat the previous frame when the gap before it exceeds
      // 1.1. For delta0 2.3 and delta 3.3 that means 3 copies, two of them the old frame.
      if (Fframe_drop_threshold != 0 && delta < Fframe_drop_threshold && ost->frame_number) {
        nb_frames = 0;
      } else if (delta < -1.1) {
        nb_frames = 0;
      } else if (delta > 1.1) {
        nb_frames = int(std::lrint(delta));
        if (delta0 > 1.1) nb0_frames = int(std::lrint(delta0 - 0.6));
      }
      break;
    case VSYNC_VFR:
      // Under VFR, a frame ending 0.6 ticks or more before the slot is dropped. One ending more
      // than 0.6 after the slot moves the clock to the frame's own time, so gaps are kept rather
      // than filled.
      if (delta <= -0.6)
        nb_frames = 0;
      else if (delta > 0.6)
        ost->sync_opts = std::llrint(sync_ipts);
      break;
    case VSYNC_DROP:
    // Drop and passthrough modes take the frame's time as it is.
    case VSYNC_PASSTHROUGH: ost->sync_opts = std::llrint(sync_ipts); break;
    default: throw FFmpegException("Never occur");
    }
  }

  // The count is capped at the frames left before max_frames, and nb0_frames cannot exceed the
  // total.
  nb_frames = int(std::min<int64_t>(nb_frames, ost->max_frames - ost->frame_number));
  nb0_frames = std::min(nb0_frames, nb_frames);
  // These three values feed the median used by flush calls.
  ost->last_nb0_frames[2] = ost->last_nb0_frames[1];
  ost->last_nb0_frames[1] = ost->last_nb0_frames[0];
  ost->last_nb0_frames[0] = nb0_frames;

  // A frame dropped on the previous call that is not replayed now as a repeat copy is counted as a
  // drop.
  if (nb0_frames == 0 && ost->last_dropped) {
    Fnb_frames_drop++;
    FShowDupOrDrop = true;
    DefaultLogger()->Log(this, llVerbose, "*** dropping frame %d from stream %d at ts %" PRId64, ost->frame_number,
                         ost->st->index, ost->last_frame ? ost->last_frame->pts : AV_NOPTS_VALUE);
  }
  // x and y discount the expected copies, namely the replay of a previously dropped frame and the
  // new frame itself, so Fnb_frames_dup counts only the extras. For nb_frames 3, nb0_frames 2 and
  // last_dropped set, x=1 and y=1, and the count rises by 1.
  const int x = (nb0_frames && ost->last_dropped) ? 1 : 0;
  const int y = nb_frames > nb0_frames ? 1 : 0;
  if (nb_frames > x + y) {
    // More than 30*Fdts_delta_threshold copies are refused entirely and counted as one drop.
    if (nb_frames > 30 * Fdts_delta_threshold) {
      DefaultLogger()->Log(this, llError, "%d frame duplication too large, skipping", nb_frames - 1);
      Fnb_frames_drop++;
      return;
    }
    Fnb_frames_dup += nb_frames - x - y;
    FShowDupOrDrop = true;
    DefaultLogger()->Log(this, llVerbose, "*** %d dup!", nb_frames - 1);
    // The threshold grows tenfold at each warning.
    if (Fnb_frames_dup > Fdup_warning) {
      DefaultLogger()->Log(this, llWarning, "More than %d frames duplicated", Fdup_warning);
      Fdup_warning *= 10;
    }
  }
  // Only a real picture that produced no copy of itself is marked as dropped.
  ost->last_dropped = nb_frames == nb0_frames && next_picture;

  TPacketPtr pkt(dyn::av_packet_alloc());
  if (!pkt) FatalError("Video encoding failed");

  for (int i = 0; i < nb_frames; i++) {
    // With FBroken set, at most 11 copies are sent.
    if (FBroken && i > 10) {
      DefaultLogger()->Log(this, llInfo, "break in do_video_out()");
      break;
    }
    // The first nb0_frames copies reuse the previous frame, falling back to the new one when none
    // is kept. Every copy is stamped with the current output slot.
    AVFrame* in_picture = (i < nb0_frames && ost->last_frame) ? ost->last_frame : next_picture;
    if (!in_picture) return;
    in_picture->pts = ost->sync_opts;
    // When the recording time is reached, the call returns without updating last_frame and without
    // PauseAfterStep.
    if (!check_recording_time(ost)) return;

    const int hook_frame_number = ost->frame_number + 1;

    // The stream's top_field_first is applied only when the encoder codes interlaced content.
    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) && ost->top_field_first >= 0)
      in_picture->top_field_first = !!ost->top_field_first;
    if (in_picture->interlaced_frame) {
      if (enc->codec->id == AV_CODEC_ID_MJPEG)
        mux_par->field_order = in_picture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
      else
        mux_par->field_order = in_picture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
      mux_par->field_order = AV_FIELD_PROGRESSIVE;
    }

    in_picture->quality = enc->global_quality;
    // The picture type is cleared, so it is left to the encoder unless a key frame is forced
    // below.
    in_picture->pict_type = AV_PICTURE_TYPE_NONE;

    bool forced_keyframe = false;
    // The first stamped pts becomes the reference, so the expression's t counts from the first
    // encoded frame.
    if (ost->forced_kf_ref_pts == AV_NOPTS_VALUE && in_picture->pts != AV_NOPTS_VALUE)
      ost->forced_kf_ref_pts = in_picture->pts;
    const double pts_time = in_picture->pts != AV_NOPTS_VALUE
                                ? double(in_picture->pts - ost->forced_kf_ref_pts) * av_q2d(enc->time_base)
                                : NAN;
    // List times are used up in order, each one once the pts reaches it. Otherwise the expression
    // is evaluated with its n, n_forced, prev_forced_n, prev_forced_t and t constants. Failing
    // that, "source" follows the input's key frames.
    if (ost->forced_kf_index < ost->forced_kf_count && in_picture->pts >= ost->forced_kf_pts[ost->forced_kf_index]) {
      ost->forced_kf_index++;
      forced_keyframe = true;
    } else if (ost->forced_keyframes_pexpr) {
      double* c = ost->forced_keyframes_expr_const_values;
      c[FKF_T] = pts_time;
      const double res = dyn::av_expr_eval(ost->forced_keyframes_pexpr, c, nullptr);
      DefaultLogger()->Log(this, llDebug,
                           "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f",
                           c[FKF_N], c[FKF_N_FORCED], c[FKF_PREV_FORCED_N], c[FKF_T], c[FKF_PREV_FORCED_T], res);
      if (res) {
        forced_keyframe = true;
        c[FKF_PREV_FORCED_N] = c[FKF_N];
        c[FKF_PREV_FORCED_T] = c[FKF_T];
        c[FKF_N_FORCED] += 1;
      }
      c[FKF_N] += 1;
    } else if (ost->forced_keyframes && !strncmp(ost->forced_keyframes, "source", 6) && in_picture->key_frame == 1) {
      forced_keyframe = true;
    }
    if (forced_keyframe) {
      in_picture->pict_type = AV_PICTURE_TYPE_I;
      DefaultLogger()->Log(this, llDebug, "Forced keyframe at time %f", pts_time);
    }

    // The hooks receive the pts in microseconds and a 1-based frame number.
    const int64_t pts_us = dyn::av_rescale_q(in_picture->pts, enc->time_base, TimeBaseUS);
    bool in_bitmap = false;
    CallOutputHooks(in_picture, enc, hook_frame_number, pts_us, in_bitmap);
    if (FPostHooks) DoPostHooks(in_picture, enc, hook_frame_number, pts_us, in_bitmap);

    if (Fdebug_ts)
      DefaultLogger()->Log(this, llInfo, "encoder <- type:video frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                           TsText(in_picture->pts).c_str(), TsTimeText(in_picture->pts, enc->time_base).c_str(),
                           enc->time_base.num, enc->time_base.den);

    ost->frames_encoded++;
    int ret = dyn::avcodec_send_frame(enc, in_picture);
    if (ret < 0) FatalError("Video encoding failed");
    // Closed captions go with the first copy only.
    dyn::av_frame_remove_side_data(in_picture, AV_FRAME_DATA_A53_CC);

    while (true) {
      ret = dyn::avcodec_receive_packet(enc, pkt.get());
      if (ret == AVERROR(EAGAIN)) break;
      if (ret < 0) FatalError("Video encoding failed");
      if (Fdebug_ts)
        DefaultLogger()->Log(this, llInfo,
                             "encoder -> type:video pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                             TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, enc->time_base).c_str(),
                             TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, enc->time_base).c_str());
      // An encoder without delay capability that returns no pts gets the current slot.
      if (pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY)) pkt->pts = ost->sync_opts;
      dyn::av_packet_rescale_ts(pkt.get(), enc->time_base, ost->mux_timebase);
      if (Fdebug_ts)
        DefaultLogger()->Log(this, llInfo,
                             "encoder -> type:video pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                             TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, ost->mux_timebase).c_str(),
                             TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, ost->mux_timebase).c_str());
      frame_size = pkt->size;
      output_packet(of, pkt.get(), ost, 0);
      dyn::av_packet_unref(pkt.get());
      // Encoder statistics such as two-pass data go to the stream's log file after each packet.
      if (ost->logfile && enc->stats_out) fprintf(ost->logfile, "%s", enc->stats_out);
    }
    // Each copy advances the output clock by one tick.
    ost->sync_opts++;
    ost->frame_number++;
    // frame_size carries over from earlier copies in this call and stays 0 until a packet appears,
    // so no stats line is written before then.
    if (Fvstats_filename && frame_size) do_video_stats(ost, frame_size);
  }

  // last_frame keeps a reference to this call's picture for later repeats. After a flush call, or
  // if taking the reference fails, it is freed, and later repeats fall back to the new picture.
  if (!ost->last_frame) ost->last_frame = dyn::av_frame_alloc();
  if (ost->last_frame) dyn::av_frame_unref(ost->last_frame);
  if (next_picture && ost->last_frame) {
    if (dyn::av_frame_ref(ost->last_frame, next_picture) < 0) dyn::av_frame_free(&ost->last_frame);
  } else {
    dyn::av_frame_free(&ost->last_frame);
  }

  PauseAfterStep();
}

void TCustomFFmpeg::do_video_stats(TOutputStream* ost, int frame_size) {
  // The stats file is opened on first use; failing to open it ends the job.
  if (!Fvstats_file) {
    Fvstats_file = fopen(Fvstats_filename, "w");
    if (!Fvstats_file) FatalError(std::string("fopen() failed: ") + Fvstats_filename);
  }
  AVCodecContext* enc = ost->enc_ctx;
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  const int frame_number = ost->st->nb_frames;
  if (Fvstats_version <= 1)
    fprintf(Fvstats_file, "frame= %5d q= %2.1f ", frame_number, ost->quality / double(FF_QP2LAMBDA));
  else
    fprintf(Fvstats_file, "out= %2d st= %2d frame= %5d q= %2.1f ", ost->file_index, ost->index, frame_number,
            ost->quality / double(FF_QP2LAMBDA));
  if (ost->error[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
    fprintf(Fvstats_file, "PSNR= %6.2f ",
            -10.0 * std::log10(double(ost->error[0]) / (enc->width * enc->height * 255.0 * 255.0)));
  fprintf(Fvstats_file, "f_size= %6d ", frame_size);
  double ti1 = double(dyn::av_stream_get_end_pts(ost->st)) * av_q2d(ost->st->time_base);
  // Clamping the elapsed time to 0.01 s keeps the average bitrate finite.
  if (ti1 < 0.01) ti1 = 0.01;
  // The per-frame bitrate treats one time-base tick as one frame: 5000 bytes at 1/25 gives
  // 5000*8*25/1000 = 1000 kbit/s.
  const double bitrate = (frame_size * 8) / av_q2d(enc->time_base) / 1000.0;
  const double avg_bitrate = double(ost->data_size) * 8 / ti1 / 1000.0;
  fprintf(Fvstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
          double(ost->data_size) / 1024, ti1, bitrate, avg_bitrate);
  fprintf(Fvstats_file, "type= %c\n", dyn::av_get_picture_type_char(AVPictureType(ost->pict_type)));
}

// ---------------------------------------------------------------------------
// Audio

void TCustomFFmpeg::do_audio_out(TOutputFile* of, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = ost->enc_ctx;
  if (!check_recording_time(ost)) return;

  // A frame without a pts, or any frame under a negative audio sync method, takes sync_opts.
  // sync_opts then moves past the frame's samples, so 48000 plus 1024 samples gives 49024.
  if (frame->pts == AV_NOPTS_VALUE || Faudio_sync_method < 0) frame->pts = ost->sync_opts;
  ost->sync_opts = frame->pts + frame->nb_samples;
  ost->samples_encoded += frame->nb_samples;
  ost->frames_encoded++;

  const int64_t pts_us = dyn::av_rescale_q(frame->pts, enc->time_base, TimeBaseUS);
  if (FOnOutputAudioHook)
    FOnOutputAudioHook(this, pts_us, frame, frame->linesize[0], enc->sample_rate, enc->ch_layout.nb_channels,
                       enc->sample_fmt);
  PreviewAudioFrame(frame, enc);

  if (Fdebug_ts)
    DefaultLogger()->Log(this, llInfo, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                         TsText(frame->pts).c_str(), TsTimeText(frame->pts, enc->time_base).c_str(), enc->time_base.num,
                         enc->time_base.den);

  int ret = dyn::avcodec_send_frame(enc, frame);
  if (ret < 0) FatalError("Audio encoding failed");
  // All packets ready after each frame are passed on at once; EAGAIN means the encoder needs more
  // input.
  TPacketPtr pkt(dyn::av_packet_alloc());
  if (!pkt) FatalError("Audio encoding failed");
  while (true) {
    ret = dyn::avcodec_receive_packet(enc, pkt.get());
    if (ret == AVERROR(EAGAIN)) break;
    if (ret < 0) FatalError("Audio encoding failed");
    dyn::av_packet_rescale_ts(pkt.get(), enc->time_base, ost->mux_timebase);
    if (Fdebug_ts)
      DefaultLogger()->Log(this, llInfo, "encoder -> type:audio pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                           TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, enc->time_base).c_str(),
                           TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, enc->time_base).c_str());
    output_packet(of, pkt.get(), ost, 0);
    dyn::av_packet_unref(pkt.get());
  }
}

// ---------------------------------------------------------------------------
// The end

void TCustomFFmpeg::flush_encoders() {
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    AVCodecContext* enc = ost->enc_ctx;
    TOutputFile* of = Foutput_files[ost->file_index];
    // Streams without an encoder are skipped.
    if (!ost->encoding_needed) continue;

    // A stream that never received a frame still gets its encoder opened
    // and drained, from what its input stream's parameters say.
    if (!ost->initialized) {
      DefaultLogger()->Log(this, llWarning, "Finishing stream %d:%d without any data written to it.", ost->file_index,
                           ost->st->index);
      // When the graph was never built, missing input formats are filled from the streams' codec
      // parameters. If some audio or video input is still unknown, the stream is skipped.
      if (ost->filter && !ost->filter->graph->graph) {
        TFilterGraph* fg = ost->filter->graph;
        for (int x = 0; x < fg->nb_inputs; x++) {
          TInputFilter* ifilter = fg->inputs[x];
          if (ifilter->format < 0) ifilter_parameters_from_codecpar(ifilter, ifilter->ist->st->codecpar);
        }
        if (!ifilter_has_all_input_formats(fg)) continue;
        if (configure_filtergraph(fg) < 0) {
          DefaultLogger()->Log(this, llError, "Error configuring filter graph");
          FatalError("Error configuring filter graph");
        }
        finish_output_stream(ost);
      }
      init_output_stream_or_fail(ost);
    }

    // Audio encoders with a frame_size of 0 or 1 are not drained, nor are streams other than audio
    // and video.
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO && enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;

    // A null frame puts the encoder into drain mode.
    dyn::avcodec_send_frame(enc, nullptr);

    TPacketPtr pkt(dyn::av_packet_alloc());
    if (!pkt) FatalError("Audio encoding failed");
    const char* desc = enc->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    while (true) {
      // A stop that throws the output away also ends a drain under way.
      if (FDropHeld) return;
      int ret;
      {
        // Only the receive call runs with the invalid-operation trap off.
        TInvalidOpMasked masked;
        ret = dyn::avcodec_receive_packet(enc, pkt.get());
      }
      if (ret < 0 && ret != AVERROR_EOF) FatalErrorFmt("%s encoding failed: %s", desc, print_error("", ret).c_str());
      if (ost->logfile && enc->stats_out) fprintf(ost->logfile, "%s", enc->stats_out);
      // At EOF output_packet gets the empty packet with its end flag set and the stream's drain
      // ends.
      if (ret == AVERROR_EOF) {
        output_packet(of, pkt.get(), ost, 1);
        break;
      }
      // Packets for a stream whose muxer has finished are discarded while draining continues.
      if (ost->finished & MUXER_FINISHED) {
        dyn::av_packet_unref(pkt.get());
        continue;
      }
      dyn::av_packet_rescale_ts(pkt.get(), enc->time_base, ost->mux_timebase);
      // The size is read before output_packet and the unref, because the stats line below needs
      // it.
      const int pkt_size = pkt->size;
      output_packet(of, pkt.get(), ost, 0);
      dyn::av_packet_unref(pkt.get());
      if (enc->codec_type == AVMEDIA_TYPE_VIDEO && Fvstats_filename) do_video_stats(ost, pkt_size);
    }
  }
}
