// Packet output of a transcoding job: bitstream filters, the muxing queue that
// holds packets until a file's header is written, time-stamp repair and the
// interleaving muxer; stream copy of packets that are not decoded; and the
// release of everything a run built, empty output files included.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "FFLog.h"
#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

constexpr AVRational TimeBaseUS{1, AV_TIME_BASE};

constexpr const char* CheckLogHint =
    "Please check error log message(reported by FFLogger) to find out more detail information.";

// -vsync drop: time stamps are left to the muxer.
constexpr int VsyncDrop = 0xff;

uint64_t ReadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// One frame in microseconds by the decoder's frame rate, with the parser's
// repeated fields.
int64_t CodecFrameDuration(TInputStream* ist) {
  const AVCodecParserContext* parser = dyn::av_stream_get_parser(ist->st);
  const int ticks = parser ? parser->repeat_pict + 1 : ist->dec_ctx->ticks_per_frame;
  return int64_t(AV_TIME_BASE) * ist->dec_ctx->framerate.den * ticks / ist->dec_ctx->framerate.num /
         std::max(1, ist->dec_ctx->ticks_per_frame);
}

bool IsAV(AVMediaType t) { return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO; }

} // namespace

// ---------------------------------------------------------------------------
// Time-stamp texts of the -debug_ts lines: a decimal number or "NOPTS", and
// seconds with six significant digits.

std::string TsText(int64_t ts) {
  return ts == AV_NOPTS_VALUE ? std::string("NOPTS") : std::to_string(ts);
}

std::string TsTimeText(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return "NOPTS";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.6g", av_q2d(tb) * double(ts));
  return buf;
}

// ---------------------------------------------------------------------------
// The muxing queue: packets (owned) waiting for their file's header.

size_t MuxQueueCount(const TOutputStream* ost) {
  return ost->muxing_queue ? dyn::av_fifo_can_read(ost->muxing_queue) : 0;
}

// ---------------------------------------------------------------------------

// A packet that comes before its file's header is written waits in its
// stream's queue, which grows up to the stream's limit.
void TCustomFFmpeg::queue_packet(TOutputStream* ost, AVPacket* pkt) {
  const size_t queued = MuxQueueCount(ost);
  if (!ost->muxing_queue || !dyn::av_fifo_can_write(ost->muxing_queue)) {
    const size_t limit = ost->max_muxing_queue_size > 0 ? size_t(ost->max_muxing_queue_size) : 0;
    const size_t new_size = std::min(queued ? 2 * queued : size_t(8), limit);
    if (new_size <= queued)
      FatalErrorFmt("Too many packets buffered for output stream %d:%d.", ost->file_index, ost->st->index);
    int ret = 0;
    if (!ost->muxing_queue) {
      ost->muxing_queue = dyn::av_fifo_alloc2(new_size, sizeof(AVPacket*), 0);
      if (!ost->muxing_queue) ret = AVERROR(ENOMEM);
    } else {
      ret = dyn::av_fifo_grow2(ost->muxing_queue, new_size - queued);
    }
    if (ret < 0) FatalError("Failed to malloc muxing queue.");
  }
  if (dyn::av_packet_make_refcounted(pkt) < 0) FatalError("av_packet_ref() failed.");
  AVPacket* held = dyn::av_packet_alloc();
  if (!held) FatalError("av_packet_ref() failed.");
  dyn::av_packet_move_ref(held, pkt);
  dyn::av_fifo_write(ost->muxing_queue, &held, 1);
}

void TCustomFFmpeg::write_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, int unqueue) {
  AVFormatContext* s = of->ctx;
  AVStream* st = ost->st;
  const AVMediaType type = st->codecpar->codec_type;

  // Encoded video counts its frames where it encodes them; a queued packet
  // was counted when it was queued.
  if (!(type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed) && !unqueue) {
    if (ost->frame_number >= ost->max_frames) {
      dyn::av_packet_unref(pkt);
      return;
    }
    ost->frame_number++;
  }

  if (!of->header_written) [[unlikely]] {
    queue_packet(ost, pkt);
    return;
  }

  if ((type == AVMEDIA_TYPE_VIDEO && Fvideo_sync_method == VsyncDrop) ||
      (type == AVMEDIA_TYPE_AUDIO && Faudio_sync_method < 0))
    pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  if (type == AVMEDIA_TYPE_VIDEO) {
    size_t sd_size = 0;
    const uint8_t* sd = dyn::av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size);
    ost->quality = sd && sd_size >= 6 ? int(ReadLE(sd, 4)) : -1;
    ost->pict_type = sd && sd_size >= 6 ? int(sd[4]) : int(AV_PICTURE_TYPE_NONE);
    for (int i = 0; i < 4; i++) {
      if (sd && i < sd[5] && sd_size >= size_t(16 + 8 * i))
        ost->error[i] = int64_t(ReadLE(sd + 8 + 8 * i, 8));
      else
        ost->error[i] = -1;
    }
    if (ost->frame_rate.num && ost->is_cfr) {
      if (pkt->duration > 0)
        DefaultLogger()->Log(this, llWarning, "Overriding packet duration by frame rate, this should not happen");
      pkt->duration = dyn::av_rescale_q(1, av_inv_q(ost->frame_rate), ost->mux_timebase);
    }
  }

  // A copied stream's mux time base is mostly the stream's own.
  if (!SameTimeBase(ost->mux_timebase, st->time_base)) dyn::av_packet_rescale_ts(pkt, ost->mux_timebase, st->time_base);

  if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) [[unlikely]]
      replace_invalid_dts(s, ost, pkt);
    if ((IsAV(type) || type == AVMEDIA_TYPE_SUBTITLE) && pkt->dts != AV_NOPTS_VALUE &&
        !(st->codecpar->codec_id == AV_CODEC_ID_VP9 && ost->stream_copy) && ost->last_mux_dts != AV_NOPTS_VALUE) {
      const int64_t floor = ost->last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
      if (pkt->dts < floor) [[unlikely]]
        raise_non_monotonous_dts(s, ost, pkt, floor);
    }
  }

  ost->last_mux_dts = pkt->dts;
  ost->last_mux_dts_us =
      pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : dyn::av_rescale_q(pkt->dts, st->time_base, AVRational{1, AV_TIME_BASE});
  ost->data_size += pkt->size;
  ost->packets_written++;
  pkt->stream_index = ost->index;

  if (Fdebug_ts) [[unlikely]]
    debug_ts_muxer(ost, pkt);

  FLastWrite.store(CoarseTime(), std::memory_order_relaxed);  // only a value is passed on
  const int ret = dyn::av_interleaved_write_frame(s, pkt);
  if (ret < 0) [[unlikely]]
    mux_write_failed(ost, ret);
  ReleasePacket(pkt);
}

void TCustomFFmpeg::replace_invalid_dts(AVFormatContext* s, TOutputStream* ost, AVPacket* pkt) {
  dyn::av_log(s, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
              pkt->dts, pkt->pts, ost->file_index, ost->st->index);
  // The median of PTS, DTS and the next allowed DTS.
  const int64_t next = ost->last_mux_dts + 1;
  pkt->pts = pkt->dts = pkt->pts + pkt->dts + next - std::min({pkt->pts, pkt->dts, next}) -
                        std::max({pkt->pts, pkt->dts, next});
}

void TCustomFFmpeg::raise_non_monotonous_dts(AVFormatContext* s, TOutputStream* ost, AVPacket* pkt, int64_t floor) {
  AVStream* st = ost->st;
  const AVMediaType type = st->codecpar->codec_type;
  const int level = floor - pkt->dts > 2 || type == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
  dyn::av_log(s, level, "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
              ost->file_index, st->index, ost->last_mux_dts, pkt->dts);
  if (Fexit_on_error) {
    dyn::av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
    FatalErrorFmt("Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64,
                  ost->file_index, st->index, ost->last_mux_dts, pkt->dts);
  }
  dyn::av_log(s, level, "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
              floor);
  if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, floor);
  pkt->dts = floor;
}

void TCustomFFmpeg::debug_ts_muxer(TOutputStream* ost, const AVPacket* pkt) {
  const AVRational tb = ost->st->time_base;
  DefaultLogger()->Log(this, llInfo, "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d",
                       dyn::av_get_media_type_string(ost->enc_ctx->codec_type), TsText(pkt->pts).c_str(),
                       TsTimeText(pkt->pts, tb).c_str(), TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, tb).c_str(),
                       pkt->size);
}

// The run ends through the loop as usual and still writes the trailers; the
// first such failure is what the run reports at its end.
void TCustomFFmpeg::mux_write_failed(TOutputStream* ost, int ret) {
  const std::string msg = print_error("av_interleaved_write_frame()", ret) + ". " + CheckLogHint;
  DefaultLogger()->Log(this, llError, "%s", msg.c_str());
  if (FMuxErrMsg.empty()) FMuxErrMsg = msg;
  close_all_output_streams(ost, MUXER_FINISHED | ENCODER_FINISHED, ENCODER_FINISHED);
}

void TCustomFFmpeg::output_packet(TOutputFile* of, AVPacket* pkt, TOutputStream* ost, int eof) {
  int ret = 0;
  if (ost->nb_bitstream_filters) {
    // Walk the chain: each filter's output goes on to the next one, and a
    // filter that needs more input steps back to the one before it.
    ret = dyn::av_bsf_send_packet(ost->bsf_ctx[0], eof ? nullptr : pkt);
    if (ret >= 0) {
      eof = 0;
      int idx = 1;
      while (idx) {
        ret = dyn::av_bsf_receive_packet(ost->bsf_ctx[idx - 1], pkt);
        if (ret == AVERROR(EAGAIN)) {
          ret = 0;
          idx--;
          continue;
        } else if (ret == AVERROR_EOF) {
          eof = 1;
        } else if (ret < 0) {
          break;
        }
        if (idx < ost->nb_bitstream_filters) {
          ret = dyn::av_bsf_send_packet(ost->bsf_ctx[idx], eof ? nullptr : pkt);
          if (ret < 0) break;
          idx++;
          eof = 0;
        } else if (eof) {
          break;
        } else {
          write_packet(of, pkt, ost, 0);
        }
      }
    }
  } else if (!eof) {
    write_packet(of, pkt, ost, 0);
  }
  if (ret < 0 && ret != AVERROR_EOF) {
    dyn::av_packet_unref(pkt);
    if (Fexit_on_error)
      FatalErrorFmt("Error applying bitstream filters to an output packet for stream #%d:%d.", ost->file_index,
                    ost->index);
    DefaultLogger()->Log(this, llError, "Error applying bitstream filters to an output packet for stream #%d:%d.",
                         ost->file_index, ost->index);
  }
}

void TCustomFFmpeg::close_output_stream(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index];
  ost->finished |= ENCODER_FINISHED;
  if (of->shortest) {
    const int64_t end = dyn::av_rescale_q(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, TimeBaseUS);
    of->recording_time = std::min(of->recording_time, end);
  }
}

void TCustomFFmpeg::close_all_output_streams(TOutputStream* ost, int this_stream, int others) {
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost2 = Foutput_streams[i];
    ost2->finished |= ost == ost2 ? this_stream : others;
  }
}

int TCustomFFmpeg::check_recording_time(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index];
  if (of->recording_time != INT64_MAX &&
      dyn::av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of->recording_time, TimeBaseUS) >= 0) {
    close_output_stream(ost);
    return 0;
  }
  return 1;
}

void TCustomFFmpeg::finish_output_stream(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index];
  ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
  if (of->shortest)
    for (unsigned i = 0; i < of->ctx->nb_streams; i++)
      Foutput_streams[of->ost_index + int(i)]->finished = ENCODER_FINISHED | MUXER_FINISHED;
}

// ---------------------------------------------------------------------------
// Stream copy

int TCustomFFmpeg::check_output_constraints(TInputStream* ist, TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index];
  const int ist_index = Finput_files[ist->file_index]->ist_index + ist->st->index;
  if (ost->source_index != ist_index) return 0;
  if (ost->finished) return 0;
  if (of->start_time != AV_NOPTS_VALUE && ist->pts < of->start_time) return 0;
  return 1;
}

// The state av_rescale_delta leaves after a packet whose stamp needed no
// rescaling: the packet's end in samples of the stream's rate.
void TCustomFFmpeg::settle_rescale_delta(TInputStream* ist) {
  if (ist->rescale_delta_pending_dts == AV_NOPTS_VALUE) return;
  int duration = dyn::av_get_audio_frame_duration(ist->dec_ctx, ist->rescale_delta_pending_size);
  if (!duration) duration = ist->dec_ctx->frame_size;
  ist->filter_in_rescale_delta_last =
      dyn::av_rescale_q(ist->rescale_delta_pending_dts, ist->st->time_base, AVRational{1, ist->dec_ctx->sample_rate}) +
      duration;
  ist->rescale_delta_pending_dts = AV_NOPTS_VALUE;
}

void TCustomFFmpeg::do_streamcopy(TInputStream* ist, TOutputStream* ost, AVPacket* pkt, bool ATake) {
  TOutputFile* of = Foutput_files[ost->file_index];
  TInputFile* f = Finput_files[ist->file_index];
  int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  const int64_t ost_tb_start_time = start_time ? dyn::av_rescale_q(start_time, TimeBaseUS, ost->mux_timebase) : 0;

  if (!pkt) {
    // End of input: flush the bitstream filters.
    AVPacket* opkt = ScratchPacket(FCopyPacket);
    output_packet(of, opkt, ost, 1);
    ReleasePacket(opkt);
    return;
  }

  if (!ost->frame_number && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes) return;

  if (!ost->frame_number && !ost->copy_prior_start) {
    int64_t comp_start = start_time;
    if (Fcopy_ts && f->start_time != AV_NOPTS_VALUE) comp_start = std::max(start_time, f->start_time + f->ts_offset);
    if (pkt->pts == AV_NOPTS_VALUE ? ist->pts < comp_start
                                   : pkt->pts < dyn::av_rescale_q(comp_start, TimeBaseUS, ist->st->time_base))
      return;
  }

  if (of->recording_time != INT64_MAX && ist->pts >= of->recording_time + start_time) {
    close_output_stream(ost);
    return;
  }

  if (f->recording_time != INT64_MAX) {
    start_time = f->ctx->start_time;
    if (f->start_time != AV_NOPTS_VALUE && Fcopy_ts) start_time += f->start_time;
    if (ist->pts >= f->recording_time + start_time) {
      close_output_stream(ost);
      return;
    }
  }

  if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) ost->sync_opts++;

  // The input's time stamps, read before the packet's own are rewritten.
  const int64_t pts = pkt->pts, dts = pkt->dts, pkt_duration = pkt->duration;
  const int size = pkt->size;
  // The packet written carries the data buffer, flags and side data: the last
  // stream that copies the input packet writes that packet itself, the others
  // a new one sharing its buffers.
  AVPacket* opkt = pkt;
  if (!ATake) {
    opkt = ScratchPacket(FCopyPacket);
    ReleasePacket(opkt);
    if (dyn::av_packet_ref(opkt, pkt) < 0) FatalError("av_buffer_ref() failed");
  }

  if (pts != AV_NOPTS_VALUE)
    opkt->pts = RescaleQ(pts, ist->st->time_base, ost->mux_timebase) - ost_tb_start_time;
  else
    opkt->pts = AV_NOPTS_VALUE;

  if (dts == AV_NOPTS_VALUE)
    opkt->dts = dyn::av_rescale_q(ist->dts, TimeBaseUS, ost->mux_timebase);
  else
    opkt->dts = RescaleQ(dts, ist->st->time_base, ost->mux_timebase);
  opkt->dts -= ost_tb_start_time;

  // Sample-exact audio time stamps; a damaged stream without a sample rate
  // keeps the rescaled ones.
  if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && dts != AV_NOPTS_VALUE &&
      ist->dec_ctx->sample_rate > 0) {
    if (!ist->decoding_needed && SameTimeBase(ist->st->time_base, ost->mux_timebase)) {
      // Between equal time bases the sample-exact stamp is the DTS itself;
      // the packet's end in samples, which the next stamp may start from,
      // is worked out only when a stamp needs it.
      ist->rescale_delta_pending_dts = dts;
      ist->rescale_delta_pending_size = size;
      opkt->dts = opkt->pts = dts - ost_tb_start_time;
    } else {
      settle_rescale_delta(ist);
      int duration = dyn::av_get_audio_frame_duration(ist->dec_ctx, size);
      if (!duration) duration = ist->dec_ctx->frame_size;
      opkt->dts = opkt->pts =
          dyn::av_rescale_delta(ist->st->time_base, dts, AVRational{1, ist->dec_ctx->sample_rate}, duration,
                                &ist->filter_in_rescale_delta_last, ost->mux_timebase) -
          ost_tb_start_time;
    }
  }

  opkt->duration = RescaleQ(pkt_duration, ist->st->time_base, ost->mux_timebase);
  opkt->pos = -1;
  output_packet(of, opkt, ost, 0);
  ReleasePacket(opkt);
}

// The time stamps of an input stream and the hand-over of its packet: to the
// decoder when the stream is decoded, and to every stream that copies it.
int TCustomFFmpeg::process_input_packet(TInputStream* ist, AVPacket* pkt, int no_eof, int64_t dts_us) {
  int ret = 0;
  bool repeating = false;
  bool eof_reached = false;

  if (!ist->saw_first_ts) {
    // Decoders with reordering start one reorder delay early; a damaged
    // frame rate must not push that out of range.
    const double first = ist->st->avg_frame_rate.num ? -double(ist->dec_ctx->has_b_frames) * AV_TIME_BASE /
                                                           av_q2d(ist->st->avg_frame_rate)
                                                     : 0.0;
    ist->dts = std::isfinite(first) && std::fabs(first) < 1e15 ? int64_t(std::nearbyint(first)) : 0;
    ist->pts = 0;
    if (pkt && pkt->pts != AV_NOPTS_VALUE && !ist->decoding_needed) {
      ist->dts += dyn::av_rescale_q(pkt->pts, ist->st->time_base, TimeBaseUS);
      ist->pts = ist->dts;
    }
    ist->saw_first_ts = 1;
  }

  if (ist->next_dts == AV_NOPTS_VALUE) ist->next_dts = ist->dts;
  if (ist->next_pts == AV_NOPTS_VALUE) ist->next_pts = ist->pts;

  // The decoders get a packet of their own; stream copy reads the input's.
  TPacketPtr avpkt;
  if (ist->decoding_needed) {
    avpkt.reset(dyn::av_packet_alloc());
    if (!avpkt) FatalError("av_packet_ref() failed.");
    if (pkt && dyn::av_packet_ref(avpkt.get(), pkt) < 0) FatalError("av_packet_ref() failed.");
  }

  if (pkt && pkt->dts != AV_NOPTS_VALUE) {
    ist->next_dts = ist->dts =
        dts_us != AV_NOPTS_VALUE ? dts_us : dyn::av_rescale_q(pkt->dts, ist->st->time_base, TimeBaseUS);
    if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)
      ist->next_pts = ist->pts = ist->dts;
  }

  while (ist->decoding_needed) {
    int64_t duration_dts = 0;
    int64_t duration_pts = 0;
    int got_output = 0;
    int decode_failed = 0;

    ist->pts = ist->next_pts;
    ist->dts = ist->next_dts;

    switch (ist->dec_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      ret = decode_audio(ist, repeating ? nullptr : avpkt.get(), &got_output, &decode_failed);
      break;
    case AVMEDIA_TYPE_VIDEO:
      ret = decode_video(ist, repeating ? nullptr : avpkt.get(), &got_output, &duration_pts, !pkt, &decode_failed);
      if (!repeating || !pkt || got_output) {
        if (pkt && pkt->duration) {
          duration_dts = dyn::av_rescale_q(pkt->duration, ist->st->time_base, TimeBaseUS);
        } else if (ist->dec_ctx->framerate.num != 0 && ist->dec_ctx->framerate.den != 0) {
          duration_dts = CodecFrameDuration(ist);
        }
        if (ist->dts != AV_NOPTS_VALUE && duration_dts)
          ist->next_dts += duration_dts;
        else
          ist->next_dts = AV_NOPTS_VALUE;
      }
      if (got_output) {
        if (duration_pts > 0)
          ist->next_pts += dyn::av_rescale_q(duration_pts, ist->st->time_base, TimeBaseUS);
        else
          ist->next_pts += duration_dts;
      }
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      if (repeating) break;
      ret = transcode_subtitles(ist, avpkt.get(), &got_output, &decode_failed);
      if (!pkt && ret >= 0) ret = AVERROR_EOF;
      break;
    default:
      return -1;
    }

    if (ret == AVERROR_EOF) {
      eof_reached = true;
      break;
    }

    if (ret < 0) {
      if (decode_failed) {
        DefaultLogger()->Log(this, llError, "Error while decoding stream #%d:%d: %s", ist->file_index,
                             ist->st->index, print_error("", ret).c_str());
      } else {
        DefaultLogger()->Log(this, llFatal, "Error while processing the decoded data for stream #%d:%d",
                             ist->file_index, ist->st->index);
      }
      if (!decode_failed || Fexit_on_error)
        FatalErrorFmt("Error while decoding stream #%d:%d: %s", ist->file_index, ist->st->index,
                      print_error("", ret).c_str());
      break;
    }

    if (got_output) ist->got_output = 1;
    if (!got_output) break;
    // While draining, one frame per call.
    if (!pkt) break;
    repeating = true;
  }

  if (!pkt && ist->decoding_needed && eof_reached && !no_eof) {
    if (send_filter_eof(ist) < 0) {
      DefaultLogger()->Log(this, llFatal, "Error marking filters as finished");
      FatalError("Error marking filters as finished");
    }
  }

  // Time stamps of a stream that is not decoded: the packet's own, or the
  // prediction from its frame rate or duration.
  if (!ist->decoding_needed && pkt) {
    ist->dts = ist->next_dts;
    switch (ist->dec_ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (ist->dec_ctx->sample_rate)
        ist->next_dts += int64_t(AV_TIME_BASE) * ist->dec_ctx->frame_size / ist->dec_ctx->sample_rate;
      else
        ist->next_dts += dyn::av_rescale_q(pkt->duration, ist->st->time_base, TimeBaseUS);
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (ist->framerate.num) {
        const AVRational time_base_q = TimeBaseUS;
        const int64_t next_dts = dyn::av_rescale_q(ist->next_dts, time_base_q, av_inv_q(ist->framerate));
        ist->next_dts = dyn::av_rescale_q(next_dts + 1, av_inv_q(ist->framerate), time_base_q);
      } else if (pkt->duration) {
        ist->next_dts += dyn::av_rescale_q(pkt->duration, ist->st->time_base, TimeBaseUS);
      } else if (ist->dec_ctx->framerate.num != 0) {
        ist->next_dts += CodecFrameDuration(ist);
      }
      break;
    default:
      break;
    }
    ist->pts = ist->dts;
    ist->next_pts = ist->next_dts;
  }

  // Every stream that copies this packet gets it in order, the last one
  // taking it over: each is copied once the next one is found. A copy may
  // finish every stream (a failed write), so that is asked again.
  const int ist_index = Finput_files[ist->file_index]->ist_index + ist->st->index;
  TOutputStream* pending = nullptr;
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    if (ost->source_index != ist_index || ost->encoding_needed || !check_output_constraints(ist, ost)) continue;
    if (pending && !pending->finished) do_streamcopy(ist, pending, pkt, false);
    pending = ost;
  }
  if (pending && !pending->finished) do_streamcopy(ist, pending, pkt, true);

  return !eof_reached;
}

// ---------------------------------------------------------------------------
// Release of a run's graphs, files and streams

namespace {

// An output that may be deleted at clean-up because it stayed empty: only a
// regular file (never a device, pipe or link) named by a plain path or a
// "file:" URL, and, when its identity was recorded after the job opened it,
// still that same file.
bool IsRemovableEmptyOutput(const TOutputFile* of, const std::string& url) {
  std::string path = url;
  if (path.rfind("file:", 0) == 0) {
    path.erase(0, 5);
  } else {
    const size_t colon = path.find(':');
    const size_t slash = path.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash) && colon > 1) return false;
  }
  if (path.empty()) return false;
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sb.st_mode) || sb.st_size != 0) return false;
  if (of->file_ino && (sb.st_dev != dev_t(of->file_dev) || sb.st_ino != ino_t(of->file_ino))) return false;
  return true;
}

} // namespace

AVPacket* TCustomFFmpeg::ScratchPacket(TPacketPtr& AHolder) {
  if (!AHolder) {
    AHolder.reset(dyn::av_packet_alloc());
    if (!AHolder) FatalError("av_packet_ref() failed.");
  }
  return AHolder.get();
}

void TCustomFFmpeg::RecordOutputIdentity(TOutputFile* of) {
  if (!of || !of->ctx || !of->ctx->url || (of->ctx->oformat->flags & AVFMT_NOFILE)) return;
  std::string path = FileNameFromFFmpeg(of->ctx->url);
  if (path.rfind("file:", 0) == 0) path.erase(0, 5);
  struct stat sb;
  if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
    of->file_dev = uint64_t(sb.st_dev);
    of->file_ino = uint64_t(sb.st_ino);
  }
}

void TCustomFFmpeg::ffmpeg_cleanup() {
  for (int i = 0; i < Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Ffiltergraphs[i];
    dyn::avfilter_graph_free(&fg->graph);
    for (int j = 0; j < fg->nb_inputs; j++) {
      TInputFilter* ifilter = fg->inputs[j];
      TInputStream* ist = ifilter->ist;
      if (ifilter->frame_queue) {
        AVFrame* frame;
        while (dyn::av_fifo_read(ifilter->frame_queue, &frame, 1) >= 0) dyn::av_frame_free(&frame);
        dyn::av_fifo_freep2(&ifilter->frame_queue);
      }
      if (ist && ist->sub2video.sub_queue) {
        AVSubtitle sub;
        while (dyn::av_fifo_read(ist->sub2video.sub_queue, &sub, 1) >= 0) dyn::avsubtitle_free(&sub);
        dyn::av_fifo_freep2(&ist->sub2video.sub_queue);
      }
      dyn::av_buffer_unref(&ifilter->hw_frames_ctx);
      dyn::av_channel_layout_uninit(&ifilter->ch_layout);
      dyn::av_freep(&ifilter->name);
      dyn::av_freep(&fg->inputs[j]);
    }
    dyn::av_freep(&fg->inputs);
    for (int j = 0; j < fg->nb_outputs; j++) {
      TOutputFilter* ofilter = fg->outputs[j];
      dyn::avfilter_inout_free(&ofilter->out_tmp);
      dyn::av_freep(&ofilter->name);
      dyn::av_freep(&ofilter->formats);
      dyn::av_freep(&ofilter->channel_layouts);
      dyn::av_freep(&ofilter->sample_rates);
      dyn::av_freep(&ofilter->ch_layouts);
      dyn::av_channel_layout_uninit(&ofilter->ch_layout);
      dyn::av_freep(&fg->outputs[j]);
    }
    dyn::av_freep(&fg->outputs);
    dyn::av_freep(&fg->graph_desc);
    dyn::av_freep(&Ffiltergraphs[i]);
  }
  dyn::av_freep(&Ffiltergraphs);
  Fnb_filtergraphs = 0;
  dyn::av_freep(&Fsubtitle_out);

  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    if (ost && ost->is_filter_codec_opts && !ost->is_avcodec_opened) dyn::av_dict_free(&ost->encoder_opts);
  }

  for (int i = 0; i < Fnb_output_files; i++) {
    TOutputFile* of = Foutput_files[i];
    if (!of) continue;
    AVFormatContext* s = of->ctx;
    if (s && s->oformat && !(s->oformat->flags & AVFMT_NOFILE)) {
      const bool opened = s->pb != nullptr;
      dyn::avio_closep(&s->pb);
      const std::string url = s->url ? FileNameFromFFmpeg(s->url) : std::string();
      if (opened && IsRemovableEmptyOutput(of, url)) {
        std::string path = url;
        if (path.rfind("file:", 0) == 0) path.erase(0, 5);
        unlink(path.c_str());
      }
    }
    dyn::avformat_free_context(s);
    of->ctx = nullptr;
    dyn::av_dict_free(&of->opts);
    dyn::av_freep(&Foutput_files[i]);
  }
  Fnb_output_files = 0;

  FreeOutputStreams();

  for (int i = 0; i < Fnb_input_files; i++) {
    if (Finput_files[i]->ctx) dyn::avformat_close_input(&Finput_files[i]->ctx);
    dyn::av_freep(&Finput_files[i]);
  }
  Fnb_input_files = 0;
  for (int i = 0; i < Fnb_input_streams; i++) {
    TInputStream* ist = Finput_streams[i];
    dyn::av_frame_free(&ist->decoded_frame);
    dyn::av_frame_free(&ist->filter_frame);
    dyn::av_dict_free(&ist->decoder_opts);
    dyn::avsubtitle_free(&ist->prev_sub.subtitle);
    dyn::av_frame_free(&ist->sub2video.frame);
    dyn::av_freep(&ist->filters);
    dyn::av_freep(&ist->hwaccel_device);
    dyn::av_freep(&ist->dts_buffer);
    dyn::avcodec_free_context(&ist->dec_ctx);
    dyn::av_freep(&Finput_streams[i]);
  }
  Fnb_input_streams = 0;

  if (Fvstats_file) {
    if (fclose(Fvstats_file) != 0)
      DefaultLogger()->Log(this, llError, "Error closing vstats file, loss of information possible");
    Fvstats_file = nullptr;
  }
  dyn::av_freep(&Fvstats_filename);

  FReadPacket.reset();
  FCopyPacket.reset();

  dyn::av_freep(&Finput_streams);
  dyn::av_freep(&Finput_files);
  dyn::av_freep(&Foutput_streams);
  dyn::av_freep(&Foutput_files);
}
