// Progress of a transcoding job: the status line, the -progress text and the
// progress event at most once per report interval, and the final statistics
// of a run.
#include <cinttypes>
#include <cmath>

#include "FFLog.h"
#include "FFmpeg.h"
#include "MyUtils.h"

// Returns at once unless stats, a progress file or a progress handler want output, or this is the
// final report. The first non-final call only stores the clock, and later ones wait at least
// FReportInterval since the last report. The final report skips both checks.
void TCustomFFmpeg::print_report(int is_last_report, int64_t timer_start, int64_t cur_time) {
  if (!Fprint_stats && !is_last_report && !Fprogress_avio && !FOnProgress) return;
  if (!is_last_report) {
    if (Flast_time == -1) {
      Flast_time = cur_time;
      return;
    }
    if (cur_time - Flast_time < FReportInterval) return;
    Flast_time = cur_time;
  }
  // Size and bitrate come from the first output file only, so nothing is reported without one.
  if (Fnb_output_files < 1) return;

  // Seconds since timer_start; cur_time and timer_start are in microseconds.
  const float t = float(cur_time - timer_start) / 1000000.0f;

  AVFormatContext* oc = Foutput_files[0]->ctx;
  int64_t total_size = -1;
  if (oc->pb) {
    total_size = dyn::avio_size(oc->pb);
    // When avio_size gives no size, the current write position is used as the number of bytes
    // written.
    if (total_size <= 0) total_size = dyn::avio_seek(oc->pb, 0, SEEK_CUR);
  }

  std::string buf, script;
  // Starting one above INT64_MIN keeps the negation at the abs_pts step from overflowing.
  int64_t pts = INT64_MIN + 1;
  int64_t event_pts = 0;
  int frame_number = -1;
  float fps = -1;
  float q = -1;
  bool vid = false;
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    AVCodecContext* enc = ost->enc_ctx;
    // q is set for every stream, so after the loop it holds the last stream's value, which goes to
    // the progress handler.
    q = ost->stream_copy ? -1.0f : float(ost->quality) / float(FF_QP2LAMBDA);
    // Once one video stream has been reported, each later video stream adds only its q.
    if (vid && enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      buf += FormatText("q=%2.1f ", q);
      script += FormatText("stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
    }
    if (!vid && enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      // A video stream that has written nothing yet is not the reported one.
      if (ost->frame_number < 1) continue;
      frame_number = ost->frame_number;
      // fps stays 0 during the first second. Below 9.95 it gets one decimal: 7.3 prints as "7.3",
      // 25 prints as " 25".
      fps = t > 1 ? float(frame_number) / t : 0;
      buf += FormatText("frame=%5d fps=%3.*f q=%3.1f ", frame_number, fps < 9.95f, fps, q);
      script += FormatText("frame=%d\n", frame_number);
      script += FormatText("fps=%.2f\n", fps);
      script += FormatText("stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
      if (is_last_report) buf += "L";
      // The rounded q counts into its bucket. Each of 32 buckets prints as one hex digit,
      // floor(log2(count+1)): a count of 0 gives 0 and a count of 6 gives 2.
      if (Fqp_hist) {
        const int qp = int(std::lrint(q));
        if (qp >= 0 && qp < int(std::size(Fqp_histogram))) Fqp_histogram[qp]++;
        for (int j = 0; j < 32; j++) buf += FormatText("%X", 31 - __builtin_clz(unsigned(Fqp_histogram[j]) + 1));
      }
      // The final report uses the encoder's error summed over all frames, so the scale is
      // multiplied by frame_number. Other reports use the last frame's error. Chroma planes get a
      // quarter of the scale. On 640x480 the luma scale is about 2.0e10, so an error of 2.0e7
      // gives 30 dB.
      if ((enc->flags & AV_CODEC_FLAG_PSNR) && (ost->pict_type != AV_PICTURE_TYPE_NONE || is_last_report)) {
        double error, error_sum = 0;
        double scale, scale_sum = 0;
        const char type[3] = {'Y', 'U', 'V'};
        buf += "PSNR=";
        for (int j = 0; j < 3; j++) {
          if (is_last_report) {
            error = double(enc->error[j]);
            scale = double(enc->width) * enc->height * 255.0 * 255.0 * frame_number;
          } else {
            error = double(ost->error[j]);
            scale = double(enc->width) * enc->height * 255.0 * 255.0;
          }
          if (j) scale /= 4;
          error_sum += error;
          scale_sum += scale;
          const double p = -10.0 * std::log10(error / scale);
          buf += FormatText("%c:%2.2f ", type[j], p);
          // OR-ing with 32 makes the plane letter lower case for the progress key.
          script += FormatText("stream_%d_%d_psnr_%c=%2.2f\n", ost->file_index, ost->index, type[j] | 32, p);
        }
        const double p = -10.0 * std::log10(error_sum / scale_sum);
        buf += FormatText("*:%2.2f ", p);
        script += FormatText("stream_%d_%d_psnr_all=%2.2f\n", ost->file_index, ost->index, p);
      }
      vid = true;
    }
    // pts becomes the largest end time of any output stream, in microseconds. event_pts stays 0 if
    // no stream has one.
    const int64_t end_pts = dyn::av_stream_get_end_pts(ost->st);
    if (end_pts != AV_NOPTS_VALUE) {
      pts = std::max(pts, dyn::av_rescale_q(end_pts, ost->st->time_base, AVRational{1, AV_TIME_BASE}));
      event_pts = pts;
    }
    // Dropped frames are added up only once, on the final report.
    if (is_last_report) Fnb_frames_drop += ost->last_dropped;
  }

  // Hours, minutes and seconds in 32 bits, as the status line always had them.
  const int64_t abs_pts = pts < 0 ? -pts : pts;
  // 3723456789 µs splits into 3723 s and 456789 µs, giving 01:02:03.456 (milliseconds are
  // truncated).
  int secs = int(abs_pts / AV_TIME_BASE);
  const int us = int(abs_pts % AV_TIME_BASE);
  const int ms = int(int64_t(us) * 1000 / 1000000);
  int mins = secs / 60;
  secs %= 60;
  const int hours = mins / 60;
  mins %= 60;
  const char* hours_sign = pts < 0 ? "-" : "";

  // Bytes times 8 over milliseconds gives kbit/s: 1,000,000 bytes over 10,000,000 µs is 800
  // kbits/s. With zero time or unknown size the value is -1 and shows as N/A.
  const double bitrate = pts && total_size >= 0 ? double(total_size) * 8 / (double(pts) / 1000.0) : -1;
  // Output seconds per wall-clock second: 20 s written in 10 s gives 2x.
  const double speed = t != 0.0f ? double(pts) / AV_TIME_BASE / t : -1;

  if (total_size < 0)
    buf += "size=N/A time=";
  else
    buf += FormatText("size=%8.0fkB time=", double(total_size) / 1024.0);
  if (pts == AV_NOPTS_VALUE)
    buf += "N/A ";
  else
    buf += FormatText("%s%02d:%02d:%02d.%03d ", hours_sign, hours, mins, secs, ms);
  if (bitrate < 0) {
    buf += "bitrate=N/A";
    script += "bitrate=N/A\n";
  } else {
    buf += FormatText("bitrate=%6.1fkbits/s", bitrate);
    script += FormatText("bitrate=%6.1fkbits/s\n", bitrate);
  }

  if (total_size < 0)
    script += "total_size=N/A\n";
  else
    script += FormatText("total_size=%" PRId64 "\n", total_size);
  if (pts == AV_NOPTS_VALUE) {
    script += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  } else {
    script += FormatText("out_time_us=%" PRId64 "\n", pts);
    script += FormatText("out_time_ms=%" PRId64 "\n", pts);
    script += FormatText("out_time=%s%02d:%02d:%02d.%06d\n", hours_sign, hours, mins, secs, us);
  }

  if (Fnb_frames_dup || Fnb_frames_drop) {
    buf += FormatText(" dup=%d drop=%d", Fnb_frames_dup, Fnb_frames_drop);
    // With a handler set, the status line is otherwise not logged, so the first dup or drop is
    // logged here once.
    if (FShowDupOrDrop && FOnProgress) {
      FShowDupOrDrop = false;
      Log(llInfo, buf);
    }
  }
  script += FormatText("dup_frames=%d\n", Fnb_frames_dup);
  script += FormatText("drop_frames=%d\n", Fnb_frames_drop);

  if (speed < 0) {
    buf += " speed=N/A";
    script += "speed=N/A\n";
  } else {
    buf += FormatText(" speed=%4.3gx", speed);
    script += FormatText("speed=%4.3gx\n", speed);
  }

  if (FOnProgress) {
    // The handler gets 0 for an unknown size, and -1 for fps when no video stream was reported.
    if (total_size < 0) total_size = 0;
    try {
      FOnProgress(this, -1, frame_number, fps < 0 ? -1 : int(std::lround(fps)), q, float(bitrate), total_size,
                  event_pts, FOutputDuration);
    } catch (const std::exception& e) {
      // A failing progress handler costs its reports, never the run.
      Log(llError, e.what());
      // With the handler cleared, later reports log the status line themselves (see the Log call
      // after this block).
      FOnProgress = nullptr;
    } catch (...) {
      FOnProgress = nullptr;
    }
  }

  if ((Fprint_stats && !FOnProgress) || is_last_report) Log(llInfo, buf);

  if (Fprogress_avio) {
    // The final report ends the text with progress=end and closes the stream. avio_closep clears
    // the pointer, so later calls write nothing.
    script += FormatText("progress=%s\n", is_last_report ? "end" : "continue");
    dyn::avio_write(Fprogress_avio, reinterpret_cast<const unsigned char*>(script.data()), int(script.size()));
    dyn::avio_flush(Fprogress_avio);
    if (is_last_report) {
      const int ret = dyn::avio_closep(&Fprogress_avio);
      if (ret < 0) Log(llError, print_error("Error closing progress log, loss of information possible", ret));
    }
  }

  // total_size here may have been raised from -1 to 0 for the progress handler.
  if (is_last_report) print_final_stats(total_size);
}

void TCustomFFmpeg::print_final_stats(int64_t total_size) {
  uint64_t video_size = 0, audio_size = 0, extra_size = 0, other_size = 0;
  uint64_t subtitle_size = 0;
  uint64_t data_size = 0;
  bool pass1_used = true;

  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    switch (ost->enc_ctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO: video_size += ost->data_size; break;
    case AVMEDIA_TYPE_AUDIO: audio_size += ost->data_size; break;
    case AVMEDIA_TYPE_SUBTITLE: subtitle_size += ost->data_size; break;
    default: other_size += ost->data_size; break;
    }
    extra_size += ost->enc_ctx->extradata_size;
    data_size += ost->data_size;
    // pass1_used stays true only if every output stream has PASS1 set without PASS2.
    if ((ost->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1) pass1_used = false;
  }

  std::string overhead = "unknown";
  // For example, 1,050,000 bytes written for 1,000,000 bytes of stream data gives 5.00%. The value
  // stays unknown when there is no data, no size, or the file is smaller than its data.
  if (data_size && total_size > 0 && uint64_t(total_size) >= data_size)
    overhead = FormatText("%.2f%%", 100.0 * double(uint64_t(total_size) - data_size) / double(data_size));

  DefaultLogger()->Log(this, llInfo, "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing overhead: %s",
         video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0, extra_size / 1024.0,
         overhead.c_str());

  for (int i = 0; i < Fnb_input_files; i++) {
    TInputFile* f = Finput_files[i];
    uint64_t total_packets = 0, total_size_in = 0;
    DefaultLogger()->Log(this, llVerbose, "Input file #%d (%s):", i, FileNameFromFFmpeg(f->ctx->url).c_str());
    for (int j = 0; j < f->nb_streams; j++) {
      TInputStream* ist = Finput_streams[f->ist_index + j];
      const AVMediaType type = ist->dec_ctx->codec_type;
      total_size_in += ist->data_size;
      total_packets += ist->nb_packets;
      std::string line = FormatText("  Input stream #%d:%d (%s): %" PRId64 " packets read (%" PRId64 " bytes); ", i,
                                    j, dyn::av_get_media_type_string(type), ist->nb_packets, ist->data_size);
      if (ist->decoding_needed) {
        line += FormatText("%" PRId64 " frames decoded", ist->frames_decoded);
        if (type == AVMEDIA_TYPE_AUDIO) line += FormatText(" (%" PRId64 " samples)", ist->samples_decoded);
        line += "; ";
      }
      Log(llVerbose, line);
    }
    DefaultLogger()->Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed", total_packets, total_size_in);
  }

  for (int i = 0; i < Fnb_output_files; i++) {
    TOutputFile* of = Foutput_files[i];
    uint64_t total_packets = 0, total_size_out = 0;
    DefaultLogger()->Log(this, llVerbose, "Output file #%d (%s):", i, FileNameFromFFmpeg(of->ctx->url).c_str());
    for (unsigned j = 0; j < of->ctx->nb_streams; j++) {
      // An output file's streams are looked up from its ost_index onward, one for each muxer
      // stream.
      TOutputStream* ost = Foutput_streams[of->ost_index + int(j)];
      const AVMediaType type = ost->enc_ctx->codec_type;
      total_size_out += ost->data_size;
      total_packets += ost->packets_written;
      std::string line =
          FormatText("  Output stream #%d:%u (%s): ", i, j, dyn::av_get_media_type_string(type));
      if (ost->encoding_needed) {
        line += FormatText("%" PRId64 " frames encoded", ost->frames_encoded);
        if (type == AVMEDIA_TYPE_AUDIO) line += FormatText(" (%" PRId64 " samples)", ost->samples_encoded);
        line += "; ";
      }
      line += FormatText("%" PRId64 " packets muxed (%" PRId64 " bytes); ", ost->packets_written, ost->data_size);
      Log(llVerbose, line);
    }
    DefaultLogger()->Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed", total_packets, total_size_out);
  }

  if (video_size + data_size + audio_size + subtitle_size + extra_size == 0) {
    std::string msg = "Output file is empty, nothing was encoded";
    // The hint about -ss, -t and -frames is added unless every stream is a first pass only.
    if (!pass1_used) msg += " (check -ss / -t / -frames parameters if used)";
    Log(llWarning, msg);
  }

  // Index 0 counts frames decoded without error, and index 1 counts decoding errors.
  DefaultLogger()->Log(this, llInfo, "%" PRId64 " frames successfully decoded, %" PRId64 " decoding errors", Fdecode_error_stat[0],
         Fdecode_error_stat[1]);
}
