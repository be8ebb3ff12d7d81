// Subtitles of a transcoding job that are decoded and encoded again (a text
// track carried into a clip whose container takes it only that way): the
// decoded cues, their optional duration fix, and their encoding into packets.
// Cues drawn into a video through a filter graph go to its canvas.
#include <cinttypes>
#include <cstring>

#include "FFLog.h"
#include "FFmpeg.h"

namespace {

constexpr AVRational TimeBaseUS{1, AV_TIME_BASE};
constexpr int SubtitleOutSize = 1024 * 1024;

struct TSubtitleHolder {
  AVSubtitle Sub{};
  bool Held = false;
  ~TSubtitleHolder() {
    if (Held) dyn::avsubtitle_free(&Sub);
  }
};

} // namespace

int TCustomFFmpeg::transcode_subtitles(TInputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed) {
  TSubtitleHolder holder;
  AVSubtitle& subtitle = holder.Sub;
  int ret = dyn::avcodec_decode_subtitle2(ist->dec_ctx, &subtitle, got_output, pkt);
  holder.Held = *got_output != 0;

  check_decode_result(nullptr, got_output, ret, "subtitle");

  if (ret < 0 || !*got_output) {
    *decode_failed = 1;
    if (!pkt->size) sub2video_flush(ist);
    return ret;
  }

  if (ist->fix_sub_duration) {
    int end = 1;
    if (ist->prev_sub.got_output) {
      end = int(dyn::av_rescale(subtitle.pts - ist->prev_sub.subtitle.pts, 1000, AV_TIME_BASE));
      if (end < int(ist->prev_sub.subtitle.end_display_time)) {
        dyn::av_log(ist->dec_ctx, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
                    ist->prev_sub.subtitle.end_display_time, end, end <= 0 ? ", dropping it" : "");
        ist->prev_sub.subtitle.end_display_time = uint32_t(end);
      }
    }
    // From here on the previous cue is handled, and the new one waits.
    std::swap(*got_output, ist->prev_sub.got_output);
    std::swap(ret, ist->prev_sub.ret);
    std::swap(subtitle, ist->prev_sub.subtitle);
    holder.Held = *got_output != 0;
    if (end <= 0) return ret;
  }

  if (!*got_output) return ret;

  if (ist->sub2video.frame) {
    sub2video_update(ist, &subtitle);
  } else if (ist->nb_filters) {
    // The graph is not built yet: its configuration takes the queue.
    if (!ist->sub2video.sub_queue &&
        !(ist->sub2video.sub_queue = dyn::av_fifo_alloc2(8, sizeof(AVSubtitle), AV_FIFO_FLAG_AUTO_GROW)))
      FatalError("Failed to malloc sub_queue");
    if (dyn::av_fifo_write(ist->sub2video.sub_queue, &subtitle, 1) < 0) FatalError("Failed to malloc sub_queue");
    holder.Held = false;
  }

  if (subtitle.num_rects) {
    ist->frames_decoded++;
    for (int i = 0; i < Fnb_output_streams; i++) {
      TOutputStream* ost = Foutput_streams[i];
      if (!check_output_constraints(ist, ost) || !ost->encoding_needed || ost->enc->type != AVMEDIA_TYPE_SUBTITLE)
        continue;
      do_subtitle_out(Foutput_files[ost->file_index], ost, &subtitle);
    }
  }
  return ret;
}

void TCustomFFmpeg::do_subtitle_out(TOutputFile* of, TOutputStream* ost, AVSubtitle* sub) {
  if (sub->pts == AV_NOPTS_VALUE) {
    if (Fexit_on_error) FatalError("Subtitle packets must have a pts");
    LogFmt(llError, "Subtitle packets must have a pts");
    return;
  }
  AVCodecContext* enc = ost->enc_ctx;

  if (!Fsubtitle_out) {
    Fsubtitle_out = static_cast<uint8_t*>(dyn::av_malloc(SubtitleOutSize));
    if (!Fsubtitle_out) FatalError("Failed to allocate subtitle_out");
  }

  // DVB subtitles need one packet to draw and one to clear.
  const int nb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  int64_t pts = sub->pts;
  if (of->start_time != AV_NOPTS_VALUE) pts -= of->start_time;

  TPacketPtr pkt(dyn::av_packet_alloc());
  if (!pkt) FatalError("Subtitle encoding failed");
  for (int i = 0; i < nb; i++) {
    const unsigned save_num_rects = sub->num_rects;
    ost->sync_opts = dyn::av_rescale_q(pts, TimeBaseUS, enc->time_base);
    if (!check_recording_time(ost)) return;

    sub->pts = pts;
    sub->pts += dyn::av_rescale_q(sub->start_display_time, AVRational{1, 1000}, TimeBaseUS);
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    if (i == 1) sub->num_rects = 0;

    ost->frames_encoded++;
    const int size = dyn::avcodec_encode_subtitle(enc, Fsubtitle_out, SubtitleOutSize, sub);
    if (i == 1) sub->num_rects = save_num_rects;
    if (size < 0) FatalError("Subtitle encoding failed");

    dyn::av_packet_unref(pkt.get());
    if (dyn::av_new_packet(pkt.get(), size) < 0) FatalError("Subtitle encoding failed");
    memcpy(pkt->data, Fsubtitle_out, size_t(size));
    pkt->pts = dyn::av_rescale_q(sub->pts, TimeBaseUS, ost->mux_timebase);
    pkt->duration = dyn::av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->mux_timebase);
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
      // The draw packet is shown at its start, the clear packet at its end.
      if (i == 0)
        pkt->pts += dyn::av_rescale_q(sub->start_display_time, AVRational{1, 1000}, ost->mux_timebase);
      else
        pkt->pts += dyn::av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->mux_timebase);
    }
    pkt->dts = pkt->pts;
    output_packet(of, pkt.get(), ost, 0);
  }
}
