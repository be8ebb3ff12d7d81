// The transcode loop of a job: packets are read in the order the outputs need
// them until no output needs more, the inputs end, a step fails or the job is
// stopped; then decoders and encoders are drained, trailers written and the
// run's per-stream resources released. Pause, step and stop act at the gate
// at the head of each iteration.
#include <cinttypes>

#include "FFLog.h"
#include "FFmpeg.h"
#include "MyUtils.h"

bool TCustomFFmpeg::need_output() {
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    TOutputFile* of = Foutput_files[ost->file_index];
    AVFormatContext* os = of->ctx;
    // The file's size is asked for only when it has a limit: this runs on every step.
    if (ost->finished || (of->limit_filesize != INT64_MAX && os->pb &&
                          dyn::avio_seek(os->pb, 0, SEEK_CUR) >= of->limit_filesize))
      continue;
    if (ost->frame_number >= ost->max_frames) {
      for (unsigned j = 0; j < of->ctx->nb_streams; j++) close_output_stream(Foutput_streams[of->ost_index + int(j)]);
      continue;
    }
    return true;
  }
  return false;
}

// Logged on every step until the stream writes its first packet.
void TCustomFFmpeg::log_invalid_cur_dts(const TOutputStream* ost) {
  LogFmt(llDebug,
         "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is harmless if it occurs once at the "
         "start per stream)",
         ost->st->index, ost->st->id, ost->initialized, ost->inputs_done, ost->finished);
}

// The output stream that needs a packet first: one not yet initialised, else
// the unfinished one furthest behind (none when that one has to wait).
TOutputStream* TCustomFFmpeg::choose_output() {
  int64_t opts_min = INT64_MAX;
  TOutputStream* ost_min = nullptr;
  // The log's level is asked at most once per step, and only before every
  // stream has written.
  int debug = -1;
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    // The muxer's own current DTS is private in this FFmpeg; the last DTS
    // handed to it is the same position (kept in microseconds when written).
    int64_t opts = ost->last_mux_dts_us;
    if (ost->last_mux_dts == AV_NOPTS_VALUE) [[unlikely]] {
      opts = INT64_MIN;
      if (debug < 0) debug = LogWanted(llDebug);
      if (debug) log_invalid_cur_dts(ost);
    }
    if (!ost->initialized && !ost->inputs_done) return ost;
    if (!ost->finished && opts < opts_min) {
      opts_min = opts;
      ost_min = ost->unavailable ? nullptr : ost;
    }
  }
  return ost_min;
}

bool TCustomFFmpeg::got_eagain() {
  for (int i = 0; i < Fnb_output_streams; i++)
    if (Foutput_streams[i]->unavailable) return true;
  return false;
}

void TCustomFFmpeg::reset_eagain() {
  if (!FAnyEagain) return;
  FAnyEagain = false;
  for (int i = 0; i < Fnb_input_files; i++) Finput_files[i]->eagain = 0;
  for (int i = 0; i < Fnb_output_streams; i++) Foutput_streams[i]->unavailable = 0;
}

int TCustomFFmpeg::transcode_from_filter(TFilterGraph* graph, TInputStream** best_ist) {
  *best_ist = nullptr;
  int ret = dyn::avfilter_graph_request_oldest(graph->graph);
  if (ret >= 0) return reap_filters(0);

  if (ret == AVERROR_EOF) {
    ret = reap_filters(1);
    for (int i = 0; i < graph->nb_outputs; i++) close_output_stream(graph->outputs[i]->ost);
    return ret;
  }
  if (ret != AVERROR(EAGAIN)) return ret;

  int nb_requests_max = 0;
  for (int i = 0; i < graph->nb_inputs; i++) {
    TInputFilter* ifilter = graph->inputs[i];
    TInputStream* ist = ifilter->ist;
    if (Finput_files[ist->file_index]->eagain || Finput_files[ist->file_index]->eof_reached) continue;
    const int nb_requests = int(dyn::av_buffersrc_get_nb_failed_requests(ifilter->filter));
    if (nb_requests > nb_requests_max) {
      nb_requests_max = nb_requests;
      *best_ist = ist;
    }
  }
  if (!*best_ist) {
    for (int i = 0; i < graph->nb_outputs; i++) graph->outputs[i]->ost->unavailable = 1;
    FAnyEagain = true;
  }
  return 0;
}

int TCustomFFmpeg::transcode_step() {
  TOutputStream* ost = choose_output();
  if (!ost) {
    if (got_eagain()) {
      reset_eagain();
      dyn::av_usleep(10000);
      return 0;
    }
    LogFmt(llVerbose, "No more inputs to read from, finishing.");
    return AVERROR_EOF;
  }

  int ret;
  TInputStream* ist = nullptr;
  if (ost->filter && !ost->filter->graph->graph) {
    if (ifilter_has_all_input_formats(ost->filter->graph)) {
      ret = configure_filtergraph(ost->filter->graph);
      if (ret < 0) {
        LogFmt(llError, "Error reinitializing filters!");
        return ret;
      }
    }
  }

  if (ost->filter && ost->filter->graph->graph) {
    if (!ost->initialized) init_output_stream_or_fail(ost);
    if ((ret = transcode_from_filter(ost->filter->graph, &ist)) < 0) return ret;
    if (!ist) return 0;
  } else if (ost->filter) {
    for (int i = 0; i < ost->filter->graph->nb_inputs; i++) {
      TInputFilter* ifilter = ost->filter->graph->inputs[i];
      if (!ifilter->ist->got_output && !Finput_files[ifilter->ist->file_index]->eof_reached) {
        ist = ifilter->ist;
        break;
      }
    }
    if (!ist) {
      ost->inputs_done = 1;
      return 0;
    }
  } else {
    if (ost->source_index < 0 || ost->source_index >= Fnb_input_streams)
      throw FFmpegException("Assertion ost->source_index >= 0 failed");
    ist = Finput_streams[ost->source_index];
  }

  ret = process_input(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    if (Finput_files[ist->file_index]->eagain) {
      ost->unavailable = 1;
      FAnyEagain = true;
    }
    return 0;
  }
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  return FFilteredOutputs ? reap_filters(0) : 0;
}

void TCustomFFmpeg::transcode() {
  const int64_t timer_start = dyn::av_gettime_relative();
  for (int i = 0; i < Fnb_input_files; i++) {
    TInputFile* ifile = Finput_files[i];
    for (int j = 0; j < ifile->nb_streams; j++) Finput_streams[ifile->ist_index + j]->start = timer_start;
  }
  // The report's pace and its elapsed time, read on every step.
  const int64_t report_start = CoarseTime();
  FFilteredOutputs = false;
  for (int i = 0; i < Fnb_output_streams; i++)
    if (Foutput_streams[i]->filter) FFilteredOutputs = true;

  while (!FBroken) {
    FSuspender.Wait();
    const int64_t cur_time = FStepTime = CoarseTime();
    if (!need_output()) {
      LogFmt(llVerbose, "No more output streams to write to, finishing.");
      break;
    }
    const int ret = transcode_step();
    if (ret < 0 && ret != AVERROR_EOF) {
      Log(llError, print_error("Error while filtering", ret));
      break;
    }
    // Most steps come before the next report is due.
    if (Flast_time == -1 || cur_time - Flast_time >= FReportInterval) print_report(0, report_start, cur_time);
  }

  if (!FDropHeld) {
    for (int i = 0; i < Fnb_input_streams; i++) {
      TInputStream* ist = Finput_streams[i];
      if (!Finput_files[ist->file_index]->eof_reached) process_input_packet(ist, nullptr, 0);
    }
    flush_encoders();
  }

  int failed = 0;
  for (int i = 0; i < Fnb_output_files; i++) {
    AVFormatContext* os = Foutput_files[i]->ctx;
    const std::string url = FileNameFromFFmpeg(os->url);
    FLastWrite = CoarseTime();
    if (!Foutput_files[i]->header_written) {
      LogFmt(llError,
             "Nothing was written into output file %d (%s), because at least one of its streams received no packets.",
             i, url.c_str());
      continue;
    }
    const int ret = dyn::av_write_trailer(os);
    if (ret < 0) {
      FLastErrMsg = print_error(FormatText("Error writing trailer of %s", url.c_str()), ret);
      Log(llError, FLastErrMsg);
      if (Fexit_on_error) FatalError(FLastErrMsg);
      failed++;
    }
  }

  print_report(1, report_start, CoarseTime());

  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    if (ost->encoding_needed) {
      dyn::av_freep(&ost->enc_ctx->stats_in);
      std::lock_guard<std::recursive_mutex> lock(ContextListLock());
      ContextListRemove(FEncoderList, ost);
    }
  }
  for (int i = 0; i < Fnb_input_streams; i++) {
    TInputStream* ist = Finput_streams[i];
    if (ist->decoding_needed) {
      dyn::avcodec_close(ist->dec_ctx);
      if (ist->hwaccel_uninit) ist->hwaccel_uninit(ist->dec_ctx);
      std::lock_guard<std::recursive_mutex> lock(ContextListLock());
      ContextListRemove(FDecoderList, ist);
    }
  }

  dyn::av_buffer_unref(&Fhw_device_ctx);

  // A write error of the muxer ended the run like a complete one; it still
  // has to be reported as a failure, never as a finished file.
  if (!FMuxErrMsg.empty() && failed == 0) FLastErrMsg = FMuxErrMsg;
  FFinished = !FBroken && failed == 0 && FMuxErrMsg.empty();
  FinishTranscode();

  if (failed) throw FFmpegException("At least one output file failed to be written trailer");
  if (!FMuxErrMsg.empty()) throw FFmpegException(FMuxErrMsg);
}

void TCustomFFmpeg::FinishTranscode() {
  {
    std::lock_guard<std::recursive_mutex> lock(ContextListLock());
    CloseDecoderList(FDecoderList);
    CloseEncoderList(FEncoderList);
  }
  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    if (!ost) continue;
    if (ost->logfile) {
      if (fclose(ost->logfile) != 0) LogFmt(llError, "Error closing logfile, loss of information possible");
      ost->logfile = nullptr;
    }
    dyn::av_freep(&ost->forced_kf_pts);
    dyn::av_freep(&ost->apad);
    dyn::av_freep(&ost->disposition);
    dyn::av_dict_free(&ost->encoder_opts);
    dyn::av_dict_free(&ost->sws_dict);
    dyn::av_dict_free(&ost->swr_opts);
    dyn::av_dict_free(&ost->resample_opts);
  }
  FTranscodeCleanuped = true;
}
