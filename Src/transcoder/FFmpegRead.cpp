// Input reading of a transcoding job: one packet of one input file per call,
// its time stamps repaired and offset, then handed to decoding or stream
// copy; looping inputs are rewound, rate emulation paces the reading and
// leaves paused time out.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "FFLog.h"
#include "FFmpeg.h"

namespace {

constexpr AVRational TimeBaseUS{1, AV_TIME_BASE};

} // namespace

AVRational TCustomFFmpeg::duration_max(int64_t tmp, int64_t* duration, AVRational tmp_time_base, AVRational time_base) {
  if (!*duration) {
    *duration = tmp;
    return tmp_time_base;
  }
  if (dyn::av_compare_ts(*duration, time_base, tmp, tmp_time_base) < 0) {
    *duration = tmp;
    return tmp_time_base;
  }
  return time_base;
}

namespace {

// A time stamp scaled by -itsscale, rounded to the nearest (halves to even)
// and kept inside the 64-bit range for damaged inputs.
int64_t ScaleTs(int64_t ts, double scale) {
  if (ts == AV_NOPTS_VALUE || scale == 1.0) return ts;
  const double v = std::nearbyint(double(ts) * scale);
  if (!(v > -9.2e18 && v < 9.2e18)) return AV_NOPTS_VALUE;
  return int64_t(v);
}

bool IsAV(AVMediaType t) { return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO; }

} // namespace

int TCustomFFmpeg::get_input_packet(TInputFile* f, AVPacket* pkt) {
  if (f->rate_emu) {
    for (int i = 0; i < f->nb_streams; i++) {
      TInputStream* ist = Finput_streams[f->ist_index + i];
      const int64_t pts = dyn::av_rescale(ist->dts, 1000000, AV_TIME_BASE);
      if (f->last_pts == AV_NOPTS_VALUE) f->last_pts = pts;
      const int64_t now = dyn::av_gettime_relative() - ist->start - FTotalPauseTime;
      if (pts > now) return AVERROR(EAGAIN);
    }
  } else if (f->last_pts == AV_NOPTS_VALUE) {
    for (int i = 0; i < f->nb_streams; i++) {
      TInputStream* ist = Finput_streams[f->ist_index + i];
      if (ist->dts != AV_NOPTS_VALUE) {
        f->last_pts = dyn::av_rescale(ist->dts, 1000000, AV_TIME_BASE);
        break;
      }
    }
  }
  return dyn::av_read_frame(f->ctx, pkt);
}

int TCustomFFmpeg::seek_to_start(TInputFile* ifile, AVFormatContext* is) {
  int ret = dyn::av_seek_frame(is, -1, is->start_time, 0);
  if (ret < 0) return ret;

  // With sound, the pass ends with the last audio frame; the last video
  // frame's length is not defined exactly.
  bool has_audio = false;
  for (int i = 0; i < ifile->nb_streams; i++) {
    TInputStream* ist = Finput_streams[ifile->ist_index + i];
    if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO && ist->nb_samples) has_audio = true;
  }

  for (int i = 0; i < ifile->nb_streams; i++) {
    TInputStream* ist = Finput_streams[ifile->ist_index + i];
    AVCodecContext* avctx = ist->dec_ctx;
    int64_t duration = 0;
    if (has_audio) {
      if (avctx->codec_type != AVMEDIA_TYPE_AUDIO || !ist->nb_samples || avctx->sample_rate <= 0) continue;
      duration = dyn::av_rescale_q(ist->nb_samples, AVRational{1, avctx->sample_rate}, ist->st->time_base);
    } else if (ist->framerate.num) {
      duration = dyn::av_rescale_q(1, av_inv_q(ist->framerate), ist->st->time_base);
    } else if (ist->st->avg_frame_rate.num) {
      duration = dyn::av_rescale_q(1, av_inv_q(ist->st->avg_frame_rate), ist->st->time_base);
    } else {
      duration = 1;
    }
    if (!ifile->duration) ifile->time_base = ist->st->time_base;
    // max_pts - min_pts is the stream's length without its last frame; a
    // stream that gave no packet has no length (its marks are still the
    // extremes, whose difference overflows).
    if (ist->max_pts >= ist->min_pts) duration += ist->max_pts - ist->min_pts;
    ifile->time_base = duration_max(duration, &ifile->duration, ist->st->time_base, ifile->time_base);
  }

  if (ifile->loop > 0) ifile->loop--;
  return ret;
}

void TCustomFFmpeg::report_new_stream(int input_index, AVPacket* pkt) {
  TInputFile* file = Finput_files[input_index];
  if (pkt->stream_index < file->nb_streams_warn) return;
  AVStream* st = file->ctx->streams[pkt->stream_index];
  dyn::av_log(file->ctx, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
              dyn::av_get_media_type_string(st->codecpar->codec_type), input_index, pkt->stream_index, pkt->pos,
              TsTimeText(pkt->dts, st->time_base).c_str());
  file->nb_streams_warn = pkt->stream_index + 1;
}

// A read that gave no packet: a looping input is rewound and read again
// (*AGot: a packet was read after all), an input at its end drains its
// decoders and finishes the streams it feeds.
int TCustomFFmpeg::input_read_failed(TInputFile* ifile, AVPacket* pkt, int ret, bool* AGot) {
  *AGot = false;
  AVFormatContext* is = ifile->ctx;
  if (ret == AVERROR(EAGAIN)) {
    ifile->eagain = 1;
    FAnyEagain = true;
    return ret;
  }
  if (ifile->loop) {
    for (int i = 0; i < ifile->nb_streams; i++) {
      TInputStream* ist = Finput_streams[ifile->ist_index + i];
      if (ist->decoding_needed) {
        if (process_input_packet(ist, nullptr, 1) > 0) return 0;
        dyn::avcodec_flush_buffers(ist->dec_ctx);
      }
    }
    ret = seek_to_start(ifile, is);
    if (ret < 0)
      DefaultLogger()->Log(this, llWarning, "Seek to start failed.");
    else
      ret = get_input_packet(ifile, pkt);
    if (ret == AVERROR(EAGAIN)) {
      ifile->eagain = 1;
      FAnyEagain = true;
      return ret;
    }
    if (ret >= 0) {
      *AGot = true;
      return ret;
    }
  }
  if (ret != AVERROR_EOF) {
    const std::string msg = print_error(FileNameFromFFmpeg(is->url), ret);
    if (Fexit_on_error) FatalError(msg);
    DefaultLogger()->Log(this, llError, "%s", msg.c_str());
  }
  for (int i = 0; i < ifile->nb_streams; i++) {
    TInputStream* ist = Finput_streams[ifile->ist_index + i];
    if (ist->decoding_needed && process_input_packet(ist, nullptr, 0) > 0) return 0;
    // Outputs that do not go through the filters end with their input.
    for (int j = 0; j < Fnb_output_streams; j++) {
      TOutputStream* ost = Foutput_streams[j];
      if (ost->source_index == ifile->ist_index + i &&
          (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
        finish_output_stream(ost);
    }
  }
  ifile->eof_reached = 1;
  return AVERROR(EAGAIN);
}

void TCustomFFmpeg::report_corrupt_packet(TInputFile* ifile, const AVPacket* pkt) {
  const std::string url = FileNameFromFFmpeg(ifile->ctx->url);
  if (Fexit_on_error) FatalErrorFmt("%s: corrupt input packet in stream %d", url.c_str(), pkt->stream_index);
  DefaultLogger()->Log(this, llWarning, "%s: corrupt input packet in stream %d", url.c_str(), pkt->stream_index);
}

void TCustomFFmpeg::debug_ts_demuxer(TInputFile* ifile, TInputStream* ist, const AVPacket* pkt) {
  const AVRational stb = ist->st->time_base;
  DefaultLogger()->Log(
      this, llInfo,
      "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s pkt_pts:%s "
      "pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s",
      ifile->ist_index + pkt->stream_index, dyn::av_get_media_type_string(ist->dec_ctx->codec_type),
      TsText(ist->next_dts).c_str(), TsTimeText(ist->next_dts, TimeBaseUS).c_str(), TsText(ist->next_pts).c_str(),
      TsTimeText(ist->next_pts, TimeBaseUS).c_str(), TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, stb).c_str(),
      TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, stb).c_str(), TsText(ifile->ts_offset).c_str(),
      TsTimeText(ifile->ts_offset, TimeBaseUS).c_str());
}

void TCustomFFmpeg::debug_ts_ffencoder(TInputFile* ifile, TInputStream* ist, const AVPacket* pkt) {
  const AVRational stb = ist->st->time_base;
  DefaultLogger()->Log(this, llInfo,
                       "demuxer+ffencoder -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s "
                       "pkt_dts_time:%s off:%s off_time:%s",
                       ifile->ist_index + pkt->stream_index, dyn::av_get_media_type_string(ist->dec_ctx->codec_type),
                       TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, stb).c_str(), TsText(pkt->dts).c_str(),
                       TsTimeText(pkt->dts, stb).c_str(), TsText(ifile->ts_offset).c_str(),
                       TsTimeText(ifile->ts_offset, TimeBaseUS).c_str());
}

// The start time corrected from the streams actually read, done here because
// which streams are read is only known now; time stamps past half the wrap
// range are moved below the start.
void TCustomFFmpeg::correct_ts_wrap(TInputFile* ifile, TInputStream* ist, AVPacket* pkt) {
  AVFormatContext* is = ifile->ctx;
  const AVRational stb = ist->st->time_base;
  if (ist->next_dts == AV_NOPTS_VALUE && ifile->ts_offset == -is->start_time &&
      (is->iformat->flags & AVFMT_TS_DISCONT)) {
    int64_t new_start_time = INT64_MAX;
    for (unsigned i = 0; i < is->nb_streams; i++) {
      AVStream* st = is->streams[i];
      if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
      new_start_time = std::min(new_start_time, dyn::av_rescale_q(st->start_time, st->time_base, TimeBaseUS));
    }
    if (new_start_time > is->start_time) {
      dyn::av_log(is, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n", new_start_time - is->start_time);
      ifile->ts_offset = -new_start_time;
    }
  }
  const int64_t stime = dyn::av_rescale_q(is->start_time, TimeBaseUS, stb);
  const int64_t stime2 = int64_t(uint64_t(stime) + (1ULL << ist->st->pts_wrap_bits));
  const int64_t half = int64_t(1ULL << (ist->st->pts_wrap_bits - 1));
  ist->wrap_correction_done = 1;
  if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + half) {
    pkt->dts = int64_t(uint64_t(pkt->dts) - (1ULL << ist->st->pts_wrap_bits));
    ist->wrap_correction_done = 0;
  }
  if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + half) {
    pkt->pts = int64_t(uint64_t(pkt->pts) - (1ULL << ist->st->pts_wrap_bits));
    ist->wrap_correction_done = 0;
  }
}

// The stream's side data rides on its first packet.
void TCustomFFmpeg::add_stream_side_data(TInputStream* ist, AVPacket* pkt) {
  for (int i = 0; i < ist->st->nb_side_data; i++) {
    const AVPacketSideData* src_sd = &ist->st->side_data[i];
    if (src_sd->type == AV_PKT_DATA_DISPLAYMATRIX) continue;
    if (dyn::av_packet_get_side_data(pkt, src_sd->type, nullptr)) continue;
    uint8_t* dst_data = dyn::av_packet_new_side_data(pkt, src_sd->type, src_sd->size);
    if (!dst_data) FatalError("av_packet_new_side_data() failed");
    memcpy(dst_data, src_sd->data, src_sd->size);
  }
}

// A jump of the input's time stamps: the file's offset takes it out.
void TCustomFFmpeg::take_out_discontinuity(TInputFile* ifile, TInputStream* ist, AVPacket* pkt, int64_t delta,
                                           bool AOfStream) {
  const AVRational stb = ist->st->time_base;
  ifile->ts_offset -= delta;
  if (AOfStream)
    DefaultLogger()->Log(this, llDebug,
                         "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64 ", new offset= %" PRId64,
                         ist->file_index, ist->st->index, ist->st->id,
                         dyn::av_get_media_type_string(ist->dec_ctx->codec_type), delta, ifile->ts_offset);
  else
    DefaultLogger()->Log(this, llDebug, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64,
                         delta, ifile->ts_offset);
  pkt->dts -= dyn::av_rescale_q(delta, TimeBaseUS, stb);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= dyn::av_rescale_q(delta, TimeBaseUS, stb);
}

void TCustomFFmpeg::drop_invalid_ts(TInputStream* ist, AVPacket* pkt, bool APts) {
  if (APts) {
    DefaultLogger()->Log(this, llWarning, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d", pkt->pts,
                         ist->next_dts, pkt->stream_index);
    pkt->pts = AV_NOPTS_VALUE;
  } else {
    DefaultLogger()->Log(this, llWarning, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping", pkt->dts,
                         ist->next_dts, pkt->stream_index);
    pkt->dts = AV_NOPTS_VALUE;
  }
}

int TCustomFFmpeg::process_input(int file_index) {
  TInputFile* ifile = Finput_files[file_index];
  AVFormatContext* is = ifile->ctx;

  AVPacket* pkt = ScratchPacket(FReadPacket);
  // Whatever way this call ends, the packet is released for the next read.
  struct TUnref {
    AVPacket* P;
    ~TUnref() { ReleasePacket(P); }
  } unref{pkt};

  // The read time-out covers the read, a loop rewind and the read after it,
  // from the step's own clock reading. Only a value is passed on: no fence
  // for each packet.
  FLastRead.store(FStepTime, std::memory_order_relaxed);
  int ret = get_input_packet(ifile, pkt);
  if (ret < 0) [[unlikely]] {
    bool got = false;
    ret = input_read_failed(ifile, pkt, ret, &got);
    if (!got) return ret;
  }

  reset_eagain();

  if (Fdo_pkt_dump) [[unlikely]]
    dyn::av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, Fdo_hex_dump, is->streams[pkt->stream_index]);

  // Streams that appear after the file was opened are ignored.
  if (pkt->stream_index >= ifile->nb_streams) [[unlikely]] {
    report_new_stream(file_index, pkt);
    return 0;
  }

  TInputStream* ist = Finput_streams[ifile->ist_index + pkt->stream_index];
  ist->data_size += pkt->size;
  ist->nb_packets++;
  if (ist->discard) return 0;

  if (pkt->flags & AV_PKT_FLAG_CORRUPT) [[unlikely]]
    report_corrupt_packet(ifile, pkt);

  const AVRational stb = ist->st->time_base;
  if (Fdebug_ts) [[unlikely]]
    debug_ts_demuxer(ifile, ist, pkt);

  if (!ist->wrap_correction_done && is->start_time != AV_NOPTS_VALUE && ist->st->pts_wrap_bits < 64) [[unlikely]]
    correct_ts_wrap(ifile, ist, pkt);

  if (ist->nb_packets == 1) [[unlikely]]
    add_stream_side_data(ist, pkt);

  // Offsets and loop durations are mostly 0: no rescaling for those.
  const int64_t offset = ifile->ts_offset ? dyn::av_rescale_q(ifile->ts_offset, TimeBaseUS, stb) : 0;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;
  if (ist->ts_scale != 1.0) [[unlikely]] {
    pkt->pts = ScaleTs(pkt->pts, ist->ts_scale);
    pkt->dts = ScaleTs(pkt->dts, ist->ts_scale);
  }

  const AVRounding near_pass = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  const AVMediaType type = ist->dec_ctx->codec_type;
  // The DTS in microseconds is needed three times; it is rescaled again only
  // when a discontinuity or a loop moved the DTS.
  int64_t pkt_dts_from = pkt->dts;
  int64_t pkt_dts = dyn::av_rescale_q_rnd(pkt->dts, stb, TimeBaseUS, near_pass);
  if (IsAV(type) && pkt_dts != AV_NOPTS_VALUE && ist->next_dts == AV_NOPTS_VALUE && !Fcopy_ts &&
      (is->iformat->flags & AVFMT_TS_DISCONT) && ifile->last_ts != AV_NOPTS_VALUE) {
    const int64_t delta = pkt_dts - ifile->last_ts;
    const double limit = double(Fdts_delta_threshold) * AV_TIME_BASE;
    if (double(delta) < -limit || double(delta) > limit) [[unlikely]]
      take_out_discontinuity(ifile, ist, pkt, delta, false);
  }

  const int64_t duration = ifile->duration ? dyn::av_rescale_q(ifile->duration, ifile->time_base, stb) : 0;
  if (pkt->pts != AV_NOPTS_VALUE) {
    pkt->pts += duration;
    ist->max_pts = std::max(pkt->pts, ist->max_pts);
    ist->min_pts = std::min(pkt->pts, ist->min_pts);
  }
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += duration;

  if (pkt->dts != pkt_dts_from) {
    pkt_dts_from = pkt->dts;
    pkt_dts = dyn::av_rescale_q_rnd(pkt->dts, stb, TimeBaseUS, near_pass);
  }
  if (IsAV(type) && pkt_dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE && !Fcopy_ts) {
    int64_t delta = pkt_dts - ist->next_dts;
    if (is->iformat->flags & AVFMT_TS_DISCONT) {
      const double limit = double(Fdts_delta_threshold) * AV_TIME_BASE;
      if (double(delta) < -limit || double(delta) > limit ||
          pkt_dts + AV_TIME_BASE / 10 < std::max(ist->pts, ist->dts)) [[unlikely]]
        take_out_discontinuity(ifile, ist, pkt, delta, true);
    } else {
      const double limit = double(Fdts_error_threshold) * AV_TIME_BASE;
      if (double(delta) < -limit || double(delta) > limit) [[unlikely]]
        drop_invalid_ts(ist, pkt, false);
      if (pkt->pts != AV_NOPTS_VALUE) {
        // A PTS equal to the DTS read (all sound) has the same microseconds.
        const int64_t pkt_pts = pkt->pts == pkt_dts_from && pkt->pts != INT64_MAX
                                    ? pkt_dts
                                    : dyn::av_rescale_q(pkt->pts, stb, TimeBaseUS);
        delta = pkt_pts - ist->next_dts;
        if (double(delta) < -limit || double(delta) > limit) [[unlikely]]
          drop_invalid_ts(ist, pkt, true);
      }
    }
  }

  // Without AV_ROUND_PASS_MINMAX, INT64_MAX rescales differently.
  int64_t dts_us = AV_NOPTS_VALUE;
  if (pkt->dts != AV_NOPTS_VALUE) {
    dts_us = pkt->dts == pkt_dts_from && pkt->dts != INT64_MAX ? pkt_dts : dyn::av_rescale_q(pkt->dts, stb, TimeBaseUS);
    ifile->last_ts = dts_us;
  }

  if (Fdebug_ts) [[unlikely]]
    debug_ts_ffencoder(ifile, ist, pkt);

  if (Fsub2video_streams) [[unlikely]]
    sub2video_heartbeat(ist, pkt->pts);
  process_input_packet(ist, pkt, 0, dts_us);
  return 0;
}
