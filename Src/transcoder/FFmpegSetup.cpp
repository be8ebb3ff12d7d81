// Set-up of a transcoding job's run: decoders opened, output streams that no
// filter graph feeds initialised (stream-copy parameters, bitstream filters,
// dispositions), headers written once every stream of a file is ready, and
// the stream mapping logged.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "FFLog.h"
#include "FFmpeg.h"
#include "FFmpegHW.h"
#include "MyUtils.h"

namespace {

// Appended to the generic message that InitTranscode builds when transcode_init fails without
// having set FLastErrMsg itself.
constexpr const char* CheckLogHint =
    "Please check error log message(reported by FFLogger) to find out more detail information.";

// Disposition names of -disposition.
const AVOption DispositionOpts[] = {
    {"disposition", nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, double(INT64_MIN), double(INT64_MAX), 0, "flags"},
    {"default", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DEFAULT}, 0, 0, 0, "flags"},
    {"dub", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DUB}, 0, 0, 0, "flags"},
    {"original", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_ORIGINAL}, 0, 0, 0, "flags"},
    {"comment", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_COMMENT}, 0, 0, 0, "flags"},
    {"lyrics", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_LYRICS}, 0, 0, 0, "flags"},
    {"karaoke", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_KARAOKE}, 0, 0, 0, "flags"},
    {"forced", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_FORCED}, 0, 0, 0, "flags"},
    {"hearing_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_HEARING_IMPAIRED}, 0, 0, 0, "flags"},
    {"visual_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_VISUAL_IMPAIRED}, 0, 0, 0, "flags"},
    {"clean_effects", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CLEAN_EFFECTS}, 0, 0, 0, "flags"},
    {"attached_pic", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_ATTACHED_PIC}, 0, 0, 0, "flags"},
    {"captions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CAPTIONS}, 0, 0, 0, "flags"},
    {"descriptions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DESCRIPTIONS}, 0, 0, 0, "flags"},
    {"dependent", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DEPENDENT}, 0, 0, 0, "flags"},
    {"metadata", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_METADATA}, 0, 0, 0, "flags"},
    {},
};

// Serves as the item_name callback of the disposition class below; the class is only a context for
// av_opt_eval_flags and is never logged by name.
const char* DefaultItemName(void* ctx) {
  // av_default_item_name reads the class name; ours is empty.
  return "";
}

// Built once, as a function-local static, so the class outlives every call. av_opt_eval_flags
// needs an object whose first member points to an AVClass. Its option table lets a string such as
// "default+forced" be turned into AV_DISPOSITION bits by name, which is why init_output_stream
// passes the address of a pointer to this class.
const AVClass* DispositionClass() {
  static const AVClass c = [] {
    AVClass k{};
    k.class_name = "";
    k.item_name = DefaultItemName;
    k.option = DispositionOpts;
    k.version = (56 << 16) | (31 << 8) | 100;
    return k;
  }();
  return &c;
}

// Yields "?" when the id has no descriptor. dump_stream_mapping compares the name returned here
// with the codec implementation's name.
std::string CodecDescName(AVCodecID id) {
  const AVCodecDescriptor* desc = dyn::avcodec_descriptor_get(id);
  return desc ? desc->name : "?";
}

} // namespace

// Gives null when source_index is negative or past the input array, for example for an output of a
// graph that has no single input; every caller must test for null.
TInputStream* TCustomFFmpeg::get_input_stream(TOutputStream* ost) {
  if (ost->source_index >= 0 && ost->source_index < Fnb_input_streams) return Finput_streams[ost->source_index];
  return nullptr;
}

// Three-way compare done without subtraction, so extreme pairs such as INT64_MIN and 1 cannot
// overflow.
int TCustomFFmpeg::compare_int64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---------------------------------------------------------------------------

bool TCustomFFmpeg::InitTranscode() {
  // Repeated calls after a success do nothing. A negative FOutputDuration counts as unset and
  // takes the input duration.
  if (FTranscodeInitialized) return true;
  if (FOutputDuration < 0) FOutputDuration = FInputDuration;
  FLastErrMsg.clear();
  try {
    const int ret = transcode_init();
    if (ret < 0) {
      // A message already set deeper down (stream copy sets FLastErrMsg, for instance) is kept;
      // only an empty one is replaced by the formatted code plus the hint.
      if (FLastErrMsg.empty()) FLastErrMsg = print_error("transcode_init() error", ret) + ". " + CheckLogHint;
      // Clean-up runs on both failure paths, the error return and the exception, so a failed
      // set-up leaves FTranscodeInitialized false.
      FinishTranscode();
      return false;
    }
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    FinishTranscode();
    return false;
  }
  FTranscodeInitialized = true;
  return true;
}

// Opens the decoder of one input stream when decoding_needed is non-zero. On failure it returns
// the negative code and fills error. Streams that are not decoded only get their next timestamps
// reset.
int TCustomFFmpeg::init_input_stream(int ist_index, std::string& error) {
  TInputStream* ist = Finput_streams[ist_index];
  // decoding_needed is tested as a bit set below: bit value 1 gates compute_edt, and bits 1 and 2
  // together trigger the DVB warning.
  if (ist->decoding_needed) {
    const AVCodec* codec = ist->avdec;
    if (!codec) {
      error = FormatText("Decoder (codec %s) not found for input stream #%d:%d",
                         dyn::avcodec_get_name(ist->dec_ctx->codec_id), ist->file_index, ist->st->index);
      return AVERROR(EINVAL);
    }
    // opaque points back to the stream so the get_format and get_buffer callbacks, which only
    // receive the codec context, can reach the stream's hardware state.
    ist->hw_device_ctx = &Fhw_device_ctx;
    ist->qsv_device = &Fqsv_device;
    ist->dec_ctx->opaque = ist;
    ist->dec_ctx->get_format = get_format;
    ist->dec_ctx->get_buffer2 = get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ist->dec_ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    // DONT_OVERWRITE keeps an explicit user value of compute_edt.
    if (ist->dec_ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (ist->decoding_needed & 1)) {
      dyn::av_dict_set(&ist->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
      if (ist->decoding_needed & 2)
        DefaultLogger()->Log(this, llWarning,
               "Warning using DVB subtitles for filtering and output at the same time is not fully supported, also "
               "see -compute_edt [0|1]");
    }
    // Frames are always reference-counted and subtitles always come as ASS
    // in this FFmpeg; setting the old options would leave them unused.
    ist->dec_ctx->pkt_timebase = ist->st->time_base;
    if (!dyn::av_dict_get(ist->decoder_opts, "threads", nullptr, 0))
      dyn::av_dict_set(&ist->decoder_opts, "threads", "auto", 0);
    if (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC) dyn::av_dict_set(&ist->decoder_opts, "threads", "1", 0);

    // The order matters: the device is set up first, then the hwaccel, and only then is the
    // decoder opened. A failure at any step stops the ones after it.
    int ret = hw_device_setup_for_decode(ist);
    if (ret < 0) {
      error = FormatText("Device setup failed for decoder on input stream #%d:%d ", ist->file_index, ist->st->index) +
              ": " + print_error("", ret);
      return ret;
    }
    ret = hwaccel_device_setup(ist);
    if (ret >= 0) ret = dyn::avcodec_open2(ist->dec_ctx, codec, &ist->decoder_opts);
    if (ret < 0) {
      // The second argument is 0 here and 1 for encoders in init_output_stream_encoder.
      if (ret == AVERROR_EXPERIMENTAL) abort_codec_experimental(codec, 0);
      error = FormatText("Error while opening decoder for input stream #%d:%d ", ist->file_index, ist->st->index) +
              ": " + print_error("", ret);
      return ret;
    }
    {
      // The decoder list shares one recursive lock with the encoder list.
      std::lock_guard<std::recursive_mutex> lock(ContextListLock());
      ContextListAdd(FDecoderList, ist);
    }
    // avcodec_open2 removes the options it consumed from decoder_opts, so only unused entries are
    // left for this check.
    assert_avoptions(ist->decoder_opts);
  }
  // Reset for every input stream, decoded or not.
  ist->next_pts = AV_NOPTS_VALUE;
  ist->next_dts = AV_NOPTS_VALUE;
  return 0;
}

// Logs one line per input feeding a complex graph, then one line per output stream. Simple graphs
// are skipped in the first pass because their stream appears as a plain output line.
void TCustomFFmpeg::dump_stream_mapping() {
  DefaultLogger()->Log(this, llInfo, "Stream mapping:");
  for (int i = 0; i < Fnb_input_streams; i++) {
    TInputStream* ist = Finput_streams[i];
    for (int j = 0; j < ist->nb_filters; j++) {
      if (filtergraph_is_simple(ist->filters[j]->graph)) continue;
      std::string line = FormatText("  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                                    ist->avdec ? ist->avdec->name : "?", (const char*)ist->filters[j]->name);
      // The graph index is added only when more than one graph exists.
      if (Fnb_filtergraphs > 1) line += FormatText(" (graph %d)", ist->filters[j]->graph->index);
      Log(llInfo, line);
    }
  }

  for (int i = 0; i < Fnb_output_streams; i++) {
    TOutputStream* ost = Foutput_streams[i];
    const std::string type = MediaTypeToString(ost->enc_ctx ? ost->enc_ctx->codec_type : AVMEDIA_TYPE_UNKNOWN);
    // Attachments have no source stream; the file name is shown instead.
    if (ost->attachment_filename) {
      DefaultLogger()->Log(this, llInfo, "  File %s -> Stream #%d:%d", ost->attachment_filename, ost->file_index, ost->index);
      continue;
    }
    // Outputs of complex graphs are shown by filter name, not by source stream.
    if (ost->filter && !filtergraph_is_simple(ost->filter->graph)) {
      std::string line = FormatText("  %s", (const char*)ost->filter->name);
      if (Fnb_filtergraphs > 1) line += FormatText(" (graph %d)", ost->filter->graph->index);
      line += FormatText(" -> Stream #%d:%d (%s)", ost->file_index, ost->index, ost->enc ? ost->enc->name : "?");
      Log(llInfo, line + " (" + type + ")");
      continue;
    }
    TInputStream* src = get_input_stream(ost);
    // An output with no resolvable source shows "#?:?".
    std::string line = src ? FormatText("  Stream #%d:%d -> #%d:%d", src->file_index, src->st->index, ost->file_index,
                                        ost->index)
                           : FormatText("  Stream #?:? -> #%d:%d", ost->file_index, ost->index);
    // The sync stream is shown only when it differs from the source.
    if (ost->sync_ist && ost->sync_ist != src)
      line += FormatText(" [sync #%d:%d]", ost->sync_ist->file_index, ost->sync_ist->st->index);
    if (ost->stream_copy) {
      line += " (copy)";
    } else {
      const AVCodec* in_codec = src ? src->avdec : nullptr;
      const AVCodec* out_codec = ost->enc;
      std::string decoder_name = "?", in_codec_name = "?", encoder_name = "?", out_codec_name = "?";
      if (in_codec) {
        decoder_name = in_codec->name;
        in_codec_name = CodecDescName(in_codec->id);
        // "native" replaces an implementation name equal to the codec's descriptor name. A decoder
        // named h264 for codec h264 shows "h264 (native)", while a differently named decoder keeps
        // its own name.
        if (decoder_name == in_codec_name) decoder_name = "native";
      }
      if (out_codec) {
        encoder_name = out_codec->name;
        out_codec_name = CodecDescName(out_codec->id);
        if (encoder_name == out_codec_name) encoder_name = "native";
      }
      line += " (" + in_codec_name + " (" + decoder_name + ") -> " + out_codec_name + " (" + encoder_name + "))";
    }
    Log(llInfo, line + " (" + type + ")");
  }
}

// Runs the set-up steps in order: sources for single-input graphs, decoders, outputs not fed by
// graphs, program discard flags, headers of stream-less files, then opening of the remaining
// files. The first negative code stops the later steps, and the mapping is logged either way.
int TCustomFFmpeg::transcode_init() {
  int ret = 0;
  std::string error;

  // Fwant_sdp is cleared as soon as any output format is not "rtp", so it survives only when every
  // output is rtp.
  for (int i = 0; i < Fnb_output_files; i++)
    if (strcmp(Foutput_files[i]->ctx->oformat->name, "rtp") != 0) Fwant_sdp = 0;

  // An output of a graph with exactly one input takes that input as source.
  for (int i = 0; i < Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Ffiltergraphs[i];
    for (int j = 0; j < fg->nb_outputs; j++) {
      TOutputFilter* ofilter = fg->outputs[j];
      if (!ofilter->ost || ofilter->ost->source_index >= 0) continue;
      if (fg->nb_inputs != 1) continue;
      int k;
      // The search runs backwards. If no stream matches, k ends at -1 and source_index stays
      // negative.
      for (k = Fnb_input_streams - 1; k >= 0; k--)
        if (fg->inputs[0]->ist == Finput_streams[k]) break;
      ofilter->ost->source_index = k;
    }
  }

  // The first input that fails stops the loop, and each output that needs encoding has its context
  // closed and is removed from the encoder list.
  for (int i = 0; i < Fnb_input_streams; i++) {
    if ((ret = init_input_stream(i, error)) < 0) {
      for (int j = 0; j < Fnb_output_streams; j++) {
        TOutputStream* ost = Foutput_streams[j];
        if (!ost->encoding_needed) continue;
        dyn::av_freep(&ost->enc_ctx->stats_in);
        dyn::avcodec_close(ost->enc_ctx);
        std::lock_guard<std::recursive_mutex> lock(ContextListLock());
        ContextListRemove(FEncoderList, ost);
      }
      break;
    }
  }

  if (ret >= 0) {
    for (int i = 0; i < Fnb_output_streams; i++) {
      // Streams fed by a graph wait for the graph's first frame.
      if (Foutput_streams[i]->filter) continue;
      // init_output_stream may already write a file's header here, once the last stream of that
      // file is initialised.
      if ((ret = init_output_stream(Foutput_streams[i], error)) < 0) break;
    }
  }

  if (ret >= 0) {
    // Programs keep only what is read.
    for (int i = 0; i < Fnb_input_files; i++) {
      TInputFile* ifile = Finput_files[i];
      // A program is discarded entirely unless at least one of its streams is still read.
      // ist_index turns the file-local stream index into an index of the global input array.
      for (unsigned j = 0; j < ifile->ctx->nb_programs; j++) {
        AVProgram* p = ifile->ctx->programs[j];
        AVDiscard discard = AVDISCARD_ALL;
        for (unsigned k = 0; k < p->nb_stream_indexes; k++)
          if (!Finput_streams[ifile->ist_index + int(p->stream_index[k])]->discard) {
            discard = AVDISCARD_DEFAULT;
            break;
          }
        p->discard = discard;
      }
    }
    for (int i = 0; i < Fnb_output_files; i++) {
      AVFormatContext* oc = Foutput_files[i]->ctx;
      // A format that allows no streams and has none would never reach check_init_output_file
      // through a stream. It is called directly here, and its all-initialised test passes at once
      // with zero streams.
      if ((oc->oformat->flags & AVFMT_NOSTREAMS) && oc->nb_streams == 0) {
        if ((ret = check_init_output_file(Foutput_files[i], i)) < 0) break;
      }
    }
  }
  // The files are created or truncated only now that the rest has been set
  // up, so a failed set-up leaves a file of that name as it was. (A file
  // whose header is written above was opened for it.)
  for (int i = 0; ret >= 0 && i < Fnb_output_files; i++)
    if ((ret = OpenOutputIO(Foutput_files[i])) < 0) error = FHeaderErrMsg;

  // The mapping is logged before the error, so it also shows on failure.
  dump_stream_mapping();

  if (ret < 0) {
    // A collected message wins; otherwise only the formatted code is logged.
    Log(llError, error.empty() ? print_error("", ret) : error);
    return ret;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Output stream initialisation

int TCustomFFmpeg::init_output_stream_streamcopy(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index];
  TInputStream* ist = get_input_stream(ost);
  if (!ist || ost->filter) throw FFmpegException("Assertion ist && !ost->filter failed");
  AVCodecParameters* par_dst = ost->st->codecpar;
  AVCodecParameters* par_src = ost->ref_par;
  // Read before the parameters are copied, so a tag set on the output stream survives the copy.
  uint32_t codec_tag = par_dst->codec_tag;

  // Going through enc_ctx lets the user's encoder_opts alter the copied parameters before they are
  // stored in ref_par.
  int ret = dyn::avcodec_parameters_to_context(ost->enc_ctx, ist->st->codecpar);
  if (ret >= 0) ret = dyn::av_opt_set_dict(ost->enc_ctx, &ost->encoder_opts);
  if (ret < 0) {
    DefaultLogger()->Log(this, llFatal, "Error setting up codec context options.");
    return ret;
  }
  ret = dyn::avcodec_parameters_from_context(par_src, ost->enc_ctx);
  if (ret < 0) {
    DefaultLogger()->Log(this, llFatal, "Error getting reference codec parameters.");
    return ret;
  }

  // The source tag is kept if the muxer has no tag table, if the table maps that tag back to the
  // same codec, or if the table has no tag for the codec. Otherwise codec_tag stays 0.
  if (!codec_tag) {
    unsigned int codec_tag_tmp;
    const AVCodecTag* const* tags = of->ctx->oformat->codec_tag;
    if (!tags || dyn::av_codec_get_id(tags, par_src->codec_tag) == par_src->codec_id ||
        !dyn::av_codec_get_tag2(tags, par_src->codec_id, &codec_tag_tmp))
      codec_tag = par_src->codec_tag;
  }

  ret = dyn::avcodec_parameters_copy(par_dst, par_src);
  if (ret < 0) {
    DefaultLogger()->Log(this, llFatal, "avcodec_parameters_copy() failed");
    return ret;
  }
  par_dst->codec_tag = codec_tag;

  // An unset output rate takes the input's framerate and becomes avg_frame_rate.
  if (!ost->frame_rate.num) ost->frame_rate = ist->framerate;
  ost->st->avg_frame_rate = ost->frame_rate;

  // Fcopy_tb selects which timing source the library uses for the output stream's time base.
  ret = dyn::avformat_transfer_internal_stream_timing_info(of->ctx->oformat, ost->st, ist->st,
                                                             AVTimebaseSource(Fcopy_tb));
  if (ret < 0) return ret;

  // An invalid time base is replaced by the codec time base, reduced so num and den fit in int;
  // for example 2/50 becomes 1/25.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
    AVRational tb = dyn::av_stream_get_codec_timebase(ost->st);
    int num = 0, den = 0;
    dyn::av_reduce(&num, &den, tb.num, tb.den, INT_MAX);
    ost->st->time_base = AVRational{num, den};
  }
  // The duration is rescaled between time bases. For example, 90000 in 1/90000 becomes 1000 in
  // 1/1000.
  if (ost->st->duration <= 0 && ist->st->duration > 0)
    ost->st->duration = dyn::av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);
  // The disposition is copied from the source; init_output_stream may override it afterwards from
  // ost->disposition.
  ost->st->disposition = ist->st->disposition;

  // The stream side data is copied entry by entry. An allocation failure stops the copy with
  // ENOMEM and a message.
  for (int i = 0; i < ist->st->nb_side_data; i++) {
    const AVPacketSideData* sd_src = &ist->st->side_data[i];
    uint8_t* dst_data = dyn::av_stream_new_side_data(ost->st, sd_src->type, sd_src->size);
    if (!dst_data) {
      FLastErrMsg = "av_stream_new_side_data() failed";
      return AVERROR(ENOMEM);
    }
    memcpy(dst_data, sd_src->data, sd_src->size);
  }
  // A user rotation is written as a fresh display matrix carrying the negated angle.
  if (ost->rotate_overridden) {
    uint8_t* sd = dyn::av_stream_new_side_data(ost->st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (sd) dyn::av_display_rotation_set(reinterpret_cast<int32_t*>(sd), -ost->rotate_override_value);
  }

  switch (par_dst->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Any -vol value other than 256 needs decoded samples, which stream copy never produces.
    if (Faudio_volume != 256) {
      FLastErrMsg = "-acodec/-c:audio copy and -vol are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    if (FOnInputAudioHook || FOnOutputAudioHook) {
      FLastErrMsg = "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    // These block_align values of MP3, and any block_align of AC3, are set to 0 instead of being
    // copied.
    if ((par_dst->block_align == 1 || par_dst->block_align == 1152 || par_dst->block_align == 576) &&
        par_dst->codec_id == AV_CODEC_ID_MP3)
      par_dst->block_align = 0;
    if (par_dst->codec_id == AV_CODEC_ID_AC3) par_dst->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO: {
    // Each hook, and preview, works on decoded frames, so each is rejected with its own message.
    if (FOnInputVideoHook || FOnOutputVideoHook) {
      FLastErrMsg = "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    if (FOnInputFrameHook || FOnOutputFrameHook) {
      FLastErrMsg = "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    bool preview;
    {
      // FPostHooks is read under FHookLock, the lock that guards it.
      std::lock_guard<std::recursive_mutex> lock(FHookLock);
      preview = FPostHooks != 0;
    }
    if (preview) {
      FLastErrMsg = "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    AVRational sar;
    // The display aspect ratio is turned into a sample aspect ratio. For example, 16/9 at
    // 1440x1080 gives 16/9 * 1080/1440 = 4/3.
    if (ost->frame_aspect_ratio.num) {
      sar = dyn::av_mul_q(ost->frame_aspect_ratio, AVRational{par_dst->height, par_dst->width});
      DefaultLogger()->Log(this, llWarning, "Overriding aspect ratio with stream copy may produce invalid files");
    } else if (ist->st->sample_aspect_ratio.num) {
      sar = ist->st->sample_aspect_ratio;
    } else {
      sar = par_src->sample_aspect_ratio;
    }
    ost->st->sample_aspect_ratio = par_dst->sample_aspect_ratio = sar;
    ost->st->avg_frame_rate = ist->st->avg_frame_rate;
    ost->st->r_frame_rate = ist->st->r_frame_rate;
    break;
  }
  default:
    break;
  }

  // Copied packets keep the input stream's timestamps, so muxing starts in that time base.
  ost->mux_timebase = ist->st->time_base;
  return 0;
}

// Chains the bitstream filters. Each filter takes its parameters and time base from the previous
// filter's output, the first from the stream. The last filter's output then replaces the stream's
// parameters and time base, so the muxer sees the filtered form.
int TCustomFFmpeg::init_output_bsfs(TOutputStream* ost) {
  if (!ost->nb_bitstream_filters) return 0;
  for (int i = 0; i < ost->nb_bitstream_filters; i++) {
    AVBSFContext* ctx = ost->bsf_ctx[i];
    int ret = dyn::avcodec_parameters_copy(ctx->par_in, i ? ost->bsf_ctx[i - 1]->par_out : ost->st->codecpar);
    if (ret < 0) return ret;
    ctx->time_base_in = i ? ost->bsf_ctx[i - 1]->time_base_out : ost->st->time_base;
    ret = dyn::av_bsf_init(ctx);
    if (ret < 0) {
      DefaultLogger()->Log(nullptr, llError, "Error initializing bitstream filter: %s", ctx->filter->name);
      return ret;
    }
  }
  AVBSFContext* last = ost->bsf_ctx[ost->nb_bitstream_filters - 1];
  const int ret = dyn::avcodec_parameters_copy(ost->st->codecpar, last->par_out);
  if (ret < 0) return ret;
  ost->st->time_base = last->time_base_out;
  return 0;
}

// Returns 0 without doing anything until every stream of the file is initialised. The file's
// streams sit in the global array starting at ost_index. The stream that comes last triggers the
// header write.
int TCustomFFmpeg::check_init_output_file(TOutputFile* of, int file_index) {
  for (unsigned i = 0; i < of->ctx->nb_streams; i++)
    if (!Foutput_streams[of->ost_index + int(i)]->initialized) return 0;

  // The interrupt callback is set before the file is opened and the header written.
  of->ctx->interrupt_callback = FWriteCallback;
  int ret = OpenOutputIO(of);
  if (ret < 0) {
    Log(llError, FHeaderErrMsg);
    return ret;
  }
  // FLastWrite is stamped before the blocking header write, as it is before the other blocking
  // opens.
  FLastWrite = CoarseTime();
  ret = dyn::avformat_write_header(of->ctx, &of->opts);
  if (ret < 0) {
    // A file without header would collect every packet and end as if it
    // had been written: fail here instead.
    const std::string msg =
        print_error(FormatText("Could not write header for output file #%d (incorrect codec parameters ?)", file_index),
                    ret);
    Log(llError, msg);
    FHeaderErrMsg = msg;
    return ret;
  }
  // print_sdp checks this flag on every file, so it sets flag must be set before the call.
  of->header_written = 1;
  dyn::av_dump_format(of->ctx, file_index, of->ctx->url, 1);

  // print_sdp does nothing until every file has its header, so only the last file's call produces
  // output.
  if (Fsdp_filename || Fwant_sdp) print_sdp();

  for (unsigned i = 0; i < of->ctx->nb_streams; i++) {
    TOutputStream* ost = Foutput_streams[of->ost_index + int(i)];
    // The muxer's time base is the better one while nothing is queued.
    if (!MuxQueueCount(ost)) ost->mux_timebase = ost->st->time_base;
    AVPacket* pkt;
    // Packets held back while the header was pending are written in FIFO order.
    while (ost->muxing_queue && dyn::av_fifo_read(ost->muxing_queue, &pkt, 1) >= 0) {
      TPacketPtr holder(pkt);
      write_packet(of, pkt, ost, 1);
    }
  }
  return 0;
}

// Opens the output file for writing. It returns 0 at once when pb is already open or the format
// needs no file. On failure FHeaderErrMsg holds the message.
int TCustomFFmpeg::OpenOutputIO(TOutputFile* of) {
  AVFormatContext* oc = of->ctx;
  if (oc->pb || (oc->oformat->flags & AVFMT_NOFILE)) return 0;
  // FLastWrite is stamped for the duration of the open and set to INT64_MAX once avio_open2
  // returns.
  FLastWrite = CoarseTime();
  const int ret = dyn::avio_open2(&oc->pb, oc->url, AVIO_FLAG_WRITE, &FWriteCallback, &of->opts);
  FLastWrite = INT64_MAX;
  if (ret < 0) {
    FHeaderErrMsg = print_error(FileNameFromFFmpeg(oc->url), ret);
    return ret;
  }
  // Who the file is, so clean-up can tell it from whatever might later
  // stand under its name.
  RecordOutputIdentity(of);
  return 0;
}

// Builds the session description for all rtp outputs. It writes the description to the file
// Fsdp_filename names, or logs it when there is no such file.
void TCustomFFmpeg::print_sdp() {
  for (int i = 0; i < Fnb_output_files; i++)
    if (!Foutput_files[i]->header_written) return;

  std::vector<AVFormatContext*> avc;
  for (int i = 0; i < Fnb_output_files; i++)
    if (!strcmp(Foutput_files[i]->ctx->oformat->name, "rtp")) avc.push_back(Foutput_files[i]->ctx);
  if (avc.empty()) return;

  // av_sdp_create fills this fixed-size buffer.
  char sdp[16384];
  dyn::av_sdp_create(avc.data(), int(avc.size()), sdp, sizeof(sdp));

  if (!Fsdp_filename) {
    std::string text = sdp;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    Log(llInfo, "SDP:\r\n" + text);
    return;
  }
  AVIOContext* sdp_pb = nullptr;
  FLastWrite = CoarseTime();
  if (dyn::avio_open2(&sdp_pb, Fsdp_filename, AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    DefaultLogger()->Log(this, llError, "Failed to open sdp file \"%s\"", Fsdp_filename);
    return;
  }
  // The file holds the session description alone, so receivers can read it.
  dyn::avio_write(sdp_pb, reinterpret_cast<const unsigned char*>(sdp), int(strlen(sdp)));
  dyn::avio_closep(&sdp_pb);
  // Freeing the name means a later call would log the description instead of writing the file
  // again.
  dyn::av_freep(&Fsdp_filename);
}

// ---------------------------------------------------------------------------
// Encoded output streams

namespace {

// Constants of a -force_key_frames "expr:" expression, in this order.
const char* const ForcedKeyframesConstNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
// Indexes into forced_keyframes_expr_const_values; the order matches the names above (n=0 … t=4).
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// The -vsync values that force a constant output rate.
constexpr int VsyncAuto = -1, VsyncPassthrough = 0, VsyncCfr = 1, VsyncVscfr = 0xfe;

// The encoder tag's library version is fixed: files stay comparable across
// library updates.
constexpr const char* EncoderIdent = "Lavc58.54.100";

} // namespace

// Tags the stream's "encoder" metadata unless a tag is already present. The fflags and flags
// options are still only in the dictionaries, so they are evaluated here to learn whether bitexact
// is requested. When an option cannot be found, the function returns without tagging.
void TCustomFFmpeg::set_encoder_id(TOutputFile* of, TOutputStream* ost) {
  if (dyn::av_dict_get(ost->st->metadata, "encoder", nullptr, 0)) return;
  int format_flags = 0;
  int codec_flags = ost->enc_ctx->flags;

  if (const AVDictionaryEntry* e = dyn::av_dict_get(of->opts, "fflags", nullptr, 0)) {
    const AVOption* o = dyn::av_opt_find(of->ctx, "fflags", nullptr, 0, 0);
    if (!o) return;
    dyn::av_opt_eval_flags(of->ctx, o, e->value, &format_flags);
  }
  if (const AVDictionaryEntry* e = dyn::av_dict_get(ost->encoder_opts, "flags", nullptr, 0)) {
    const AVOption* o = dyn::av_opt_find(ost->enc_ctx, "flags", nullptr, 0, 0);
    if (!o) return;
    dyn::av_opt_eval_flags(ost->enc_ctx, o, e->value, &codec_flags);
  }

  // With bitexact requested, the tag is "Lavc " plus the encoder name, without the version part;
  // otherwise it is EncoderIdent, a space, and the name.
  std::string tag = !(format_flags & AVFMT_FLAG_BITEXACT) && !(codec_flags & AV_CODEC_FLAG_BITEXACT)
                        ? std::string(EncoderIdent) + " "
                        : std::string("Lavc ");
  tag += ost->enc->name;
  if (dyn::av_dict_set(&ost->st->metadata, "encoder", tag.c_str(), AV_DICT_DONT_OVERWRITE) < 0) {
    DefaultLogger()->Log(nullptr, llFatal, "av_mamocz() failed");
    throw FFmpegException("av_mamocz() failed");
  }
}

// Parses a comma-separated list of times, each in AV_TIME_BASE units, into encoder time-base pts.
// For example, "1.5" at 1/25 gives 1500000 µs, which rescales to 37.5 and rounds to 38. An item
// starting with "chapters" adds every chapter start plus an optional offset written after the
// word.
void TCustomFFmpeg::parse_forced_key_frames(char* kf, TOutputStream* ost, AVCodecContext* avctx) {
  std::vector<int64_t> pts;
  std::string list = kf;
  size_t pos = 0;
  for (;;) {
    const size_t comma = list.find(',', pos);
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (item.compare(0, 8, "chapters") == 0) {
      AVFormatContext* avf = Foutput_files[ost->file_index]->ctx;
      // The total must stay within INT_MAX because forced_kf_count is an int.
      if (avf->nb_chapters > unsigned(INT_MAX) - pts.size()) throw FFmpegException("Could not allocate forced key frames array.");
      int64_t t = item.size() > 8 ? parse_time_or_die("force_key_frames", item.c_str() + 8, true) : 0;
      t = dyn::av_rescale_q(t, AVRational{1, AV_TIME_BASE}, avctx->time_base);
      for (unsigned j = 0; j < avf->nb_chapters; j++) {
        const AVChapter* c = avf->chapters[j];
        // For example, a chapter starting at 2000 in 1/1000 gives 50 at 1/25, before the offset is
        // added.
        pts.push_back(dyn::av_rescale_q(c->start, c->time_base, avctx->time_base) + t);
      }
    } else {
      const int64_t t = parse_time_or_die("force_key_frames", item.c_str(), true);
      pts.push_back(dyn::av_rescale_q(t, AVRational{1, AV_TIME_BASE}, avctx->time_base));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // The pts are sorted ascending.
  std::sort(pts.begin(), pts.end(), [](int64_t a, int64_t b) { return compare_int64(a, b) < 0; });

  // At least one element is allocated, so an empty list still gives a non-null array. The previous
  // array is freed and replaced.
  auto* arr = static_cast<int64_t*>(dyn::av_malloc(std::max<size_t>(1, pts.size()) * sizeof(int64_t)));
  if (!arr) throw FFmpegException("Could not allocate forced key frames array.");
  std::copy(pts.begin(), pts.end(), arr);
  dyn::av_freep(&ost->forced_kf_pts);
  ost->forced_kf_pts = arr;
  ost->forced_kf_count = int(pts.size());
}

// A positive enc_timebase is used as given. A negative one means "take the input stream's time
// base", falling back to the default with a warning when there is no input. Zero means the
// default.
void TCustomFFmpeg::init_encoder_time_base(TOutputStream* ost, AVRational default_time_base) {
  TInputStream* ist = get_input_stream(ost);
  AVCodecContext* enc_ctx = ost->enc_ctx;
  AVFormatContext* oc;
  if (ost->enc_timebase.num > 0) {
    enc_ctx->time_base = ost->enc_timebase;
    return;
  }
  if (ost->enc_timebase.num < 0) {
    if (ist) {
      enc_ctx->time_base = ist->st->time_base;
      return;
    }
    oc = Foutput_files[ost->file_index]->ctx;
    dyn::av_log(oc, AV_LOG_WARNING, "Input stream data not available, using default time base\n");
  }
  enc_ctx->time_base = default_time_base;
}

// Sets up the encoder context from the filter sink and the source stream: disposition, frame rate,
// format, size, time base and forced keyframes. It finishes by setting mux_timebase to the encoder
// time base.
int TCustomFFmpeg::init_output_stream_encode(TOutputStream* ost) {
  TInputStream* ist = get_input_stream(ost);
  AVCodecContext* enc_ctx = ost->enc_ctx;
  AVCodecContext* dec_ctx = nullptr;
  AVFormatContext* oc = Foutput_files[ost->file_index]->ctx;
  AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;
  const AVMediaType type = enc_ctx->codec_type;

  set_encoder_id(Foutput_files[ost->file_index], ost);
  // Rotation reaches the muxer as side data; the tag would repeat it.
  dyn::av_dict_set(&ost->st->metadata, "rotate", nullptr, 0);

  // Without a source, an audio or video stream becomes the default only when no other stream of
  // its type is in the file.
  if (ist) {
    ost->st->disposition = ist->st->disposition;
    dec_ctx = ist->dec_ctx;
    enc_ctx->chroma_sample_location = dec_ctx->chroma_sample_location;
  } else {
    unsigned j;
    for (j = 0; j < oc->nb_streams; j++) {
      AVStream* st = oc->streams[j];
      if (st != ost->st && st->codecpar->codec_type == ost->st->codecpar->codec_type) break;
    }
    if (j == oc->nb_streams && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO))
      ost->st->disposition = AV_DISPOSITION_DEFAULT;
  }

  if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) {
    // Audio and video read every format parameter from the buffer sink, so a sink is required.
    if (!sink) throw FFmpegException("Assertion ost->filter failed");
  }

  if (type == AVMEDIA_TYPE_VIDEO) {
    // The frame rate falls back step by step: sink rate, input framerate, input r_frame_rate, and
    // finally 25 fps, the last only when a source exists.
    if (!ost->frame_rate.num) ost->frame_rate = dyn::av_buffersink_get_frame_rate(sink);
    if (ist && !ost->frame_rate.num) ost->frame_rate = ist->framerate;
    if (ist && !ost->frame_rate.num) ost->frame_rate = ist->st->r_frame_rate;
    if (ist && !ost->frame_rate.num) {
      ost->frame_rate = AVRational{25, 1};
      DefaultLogger()->Log(this, llWarning,
             "No information about the input framerate is available. Falling back to a default value of 25fps for "
             "output stream #%d:%d. Use the -r option if you want a different framerate.",
             ost->file_index, ost->index);
    }
    // Unless force_fps is set, the rate snaps to the nearest rate the encoder supports.
    if (ost->enc->supported_framerates && !ost->force_fps) {
      const int idx = dyn::av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates);
      ost->frame_rate = ost->enc->supported_framerates[idx];
    }
    // MPEG-4 rates are reduced so num and den both fit in 16 bits.
    if (enc_ctx->codec_id == AV_CODEC_ID_MPEG4)
      dyn::av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num, ost->frame_rate.den, 65535);
  }

  switch (type) {
  case AVMEDIA_TYPE_AUDIO:
    enc_ctx->sample_fmt = AVSampleFormat(dyn::av_buffersink_get_format(sink));
    // The raw bit depth is capped at the sample size. For example, a 24-bit decoder feeding s16
    // gives min(24, 16) = 16.
    if (dec_ctx)
      enc_ctx->bits_per_raw_sample =
          std::min(dec_ctx->bits_per_raw_sample, dyn::av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
    enc_ctx->sample_rate = dyn::av_buffersink_get_sample_rate(sink);
    dyn::av_channel_layout_uninit(&enc_ctx->ch_layout);
    dyn::av_buffersink_get_ch_layout(sink, &enc_ctx->ch_layout);
    // The default audio time base is one tick per sample, for example 1/48000.
    init_encoder_time_base(ost, AVRational{1, enc_ctx->sample_rate});
    break;

  case AVMEDIA_TYPE_VIDEO: {
    // The default video time base is the inverse of the rate, so 25/1 gives 1/25. A zero result
    // falls back to the sink's time base.
    init_encoder_time_base(ost, av_inv_q(ost->frame_rate));
    if (!(enc_ctx->time_base.num && enc_ctx->time_base.den)) enc_ctx->time_base = dyn::av_buffersink_get_time_base(sink);
    // A time base below 0.001 means over 1000 ticks per second. The warning is given only for
    // vsync modes that force a constant rate: cfr, vscfr, or auto with a muxer lacking
    // variable-fps support.
    if (av_q2d(enc_ctx->time_base) < 0.001 && Fvideo_sync_method != VsyncPassthrough &&
        (Fvideo_sync_method == VsyncCfr || Fvideo_sync_method == VsyncVscfr ||
         (Fvideo_sync_method == VsyncAuto && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
      dyn::av_log(oc, AV_LOG_WARNING,
                  "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a lower "
                  "framerate, a different muxer or -vsync 2\n");
    // Entries already in forced_kf_pts are taken to be in microseconds and converted to the
    // encoder time base.
    for (int j = 0; j < ost->forced_kf_count; j++)
      ost->forced_kf_pts[j] = dyn::av_rescale_q(ost->forced_kf_pts[j], AVRational{1, AV_TIME_BASE}, enc_ctx->time_base);

    enc_ctx->width = dyn::av_buffersink_get_w(sink);
    enc_ctx->height = dyn::av_buffersink_get_h(sink);
    // An explicit aspect ratio is converted to a sample ratio as in stream copy; otherwise the
    // sink's value is used.
    enc_ctx->sample_aspect_ratio = ost->st->sample_aspect_ratio =
        ost->frame_aspect_ratio.num ? dyn::av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width})
                                    : dyn::av_buffersink_get_sample_aspect_ratio(sink);
    enc_ctx->pix_fmt = AVPixelFormat(dyn::av_buffersink_get_format(sink));
    if (dec_ctx) {
      const AVPixFmtDescriptor* desc = dyn::av_pix_fmt_desc_get(enc_ctx->pix_fmt);
      enc_ctx->bits_per_raw_sample = std::min(dec_ctx->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
    }
    enc_ctx->framerate = ost->frame_rate;
    ost->st->avg_frame_rate = ost->frame_rate;

    // When there is no decoder, or the size or pixel format changed, the raw depth comes from
    // Fframe_bits_per_raw_sample instead.
    if (!dec_ctx || enc_ctx->width != dec_ctx->width || enc_ctx->height != dec_ctx->height ||
        enc_ctx->pix_fmt != dec_ctx->pix_fmt)
      enc_ctx->bits_per_raw_sample = Fframe_bits_per_raw_sample;

    // Values other than 0 and 1 leave field_order untouched.
    if (ost->top_field_first == 0)
      enc_ctx->field_order = AV_FIELD_BB;
    else if (ost->top_field_first == 1)
      enc_ctx->field_order = AV_FIELD_TT;

    if (ost->forced_keyframes) {
      if (!strncmp(ost->forced_keyframes, "expr:", 5)) {
        const int ret = dyn::av_expr_parse(&ost->forced_keyframes_pexpr, ost->forced_keyframes + 5,
                                           ForcedKeyframesConstNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret < 0) {
          DefaultLogger()->Log(this, llError, "Invalid force_key_frames expression \"%s\"", ost->forced_keyframes + 5);
          return ret;
        }
        // The "previous forced" constants start as NaN until a frame has been forced.
        ost->forced_keyframes_expr_const_values[FKF_N] = 0;
        ost->forced_keyframes_expr_const_values[FKF_N_FORCED] = 0;
        ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_N] = NAN;
        ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_T] = NAN;
      } else if (strncmp(ost->forced_keyframes, "source", 6)) {
        // "source" is decided frame by frame while encoding.
        parse_forced_key_frames(ost->forced_keyframes, ost, ost->enc_ctx);
      }
    }
    break;
  }

  case AVMEDIA_TYPE_SUBTITLE:
    // Subtitles are timed in microseconds, and an unset size is taken from the source.
    enc_ctx->time_base = AVRational{1, AV_TIME_BASE};
    if (!enc_ctx->width && ist) {
      enc_ctx->width = ist->st->codecpar->width;
      enc_ctx->height = ist->st->codecpar->height;
    }
    break;

  case AVMEDIA_TYPE_DATA:
    break;

  default:
    // Any other media type fails with -1 and a message.
    FLastErrMsg = "invalid codec_type of output stream";
    return -1;
  }

  ost->mux_timebase = enc_ctx->time_base;
  return 0;
}

// The encoder half of output stream initialisation.
int TCustomFFmpeg::init_output_stream_encoder(TOutputStream* ost, std::string& error) {
  const AVCodec* codec = ost->enc;
  AVCodecContext* dec = nullptr;
  TInputStream* ist;

  // The context parameters must be set before the hardware, option and open steps below.
  int ret = init_output_stream_encode(ost);
  if (ret < 0) return ret;

  if ((ist = get_input_stream(ost))) dec = ist->dec_ctx;
  if (dec && dec->subtitle_header) {
    // The ASS code wants the header zero-terminated.
    ost->enc_ctx->subtitle_header = static_cast<uint8_t*>(dyn::av_mallocz(dec->subtitle_header_size + 1));
    if (!ost->enc_ctx->subtitle_header) {
      error = "av_mallocz() failed";
      return AVERROR(ENOMEM);
    }
    memcpy(ost->enc_ctx->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
    ost->enc_ctx->subtitle_header_size = dec->subtitle_header_size;
  }
  // mjpeg is forced to one thread even over a user value.
  if (!strcmp(codec->name, "mjpeg")) dyn::av_dict_set(&ost->encoder_opts, "threads", "1", 0);
  if (!dyn::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
    dyn::av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
  if (codec->type == AVMEDIA_TYPE_AUDIO && !dyn::av_dict_get(ost->encoder_opts, "b", nullptr, 0) &&
      !dyn::av_dict_get(ost->encoder_opts, "ab", nullptr, 0)) {
    // An encoder without defaults of its own keeps the generic bit rate in a
    // fresh context; those get 128 kbit/s.
    AVCodecContext* probe = dyn::avcodec_alloc_context3(codec);
    const bool generic = probe && probe->bit_rate == 128000;
    dyn::avcodec_free_context(&probe);
    if (generic) dyn::av_dict_set(&ost->encoder_opts, "b", "128000", 0);
  }

  AVBufferRef* hw_frames = ost->filter ? dyn::av_buffersink_get_hw_frames_ctx(ost->filter->filter) : nullptr;
  // Sink frames are reused only when the hardware frames' format equals the sink's format;
  // otherwise a hardware device is set up for the encoder.
  if (hw_frames &&
      reinterpret_cast<AVHWFramesContext*>(hw_frames->data)->format == dyn::av_buffersink_get_format(ost->filter->filter)) {
    ost->enc_ctx->hw_frames_ctx = dyn::av_buffer_ref(hw_frames);
    if (!ost->enc_ctx->hw_frames_ctx) return AVERROR(ENOMEM);
  } else if ((ret = hw_device_setup_for_encode(ost)) < 0) {
    error = FormatText("Device setup failed for encoder on output stream #%d:%d ", ost->file_index, ost->index) +
            ": " + print_error("", ret);
    return ret;
  }

  // A conversion between text and bitmap subtitles is refused. If either descriptor lacks both
  // properties, the check passes.
  if (ist && ist->avdec && ist->avdec->type == AVMEDIA_TYPE_SUBTITLE && codec->type == AVMEDIA_TYPE_SUBTITLE) {
    int input_props = 0, output_props = 0;
    const AVCodecDescriptor* input_descriptor = dyn::avcodec_descriptor_get(dec->codec_id);
    const AVCodecDescriptor* output_descriptor = dyn::avcodec_descriptor_get(ost->enc_ctx->codec_id);
    if (input_descriptor) input_props = input_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB);
    if (output_descriptor)
      output_props = output_descriptor->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB);
    if (input_props && output_props && input_props != output_props) {
      error = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";
      return AVERROR_INVALIDDATA;
    }
  }

  if ((ret = dyn::avcodec_open2(ost->enc_ctx, codec, &ost->encoder_opts)) < 0) {
    if (ret == AVERROR_EXPERIMENTAL) abort_codec_experimental(codec, 1);
    error = FormatText(
        "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect parameters such as bit_rate, "
        "rate, width or height. Please check error log message(reported by FFLogger) to find out more detail "
        "information.",
        ost->file_index, ost->index, MediaTypeToString(codec->type).c_str());
    return ret;
  }
  ost->is_avcodec_opened = 1;
  if (codec->type == AVMEDIA_TYPE_AUDIO && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    dyn::av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
  {
    std::lock_guard<std::recursive_mutex> lock(ContextListLock());
    ContextListAdd(FEncoderList, ost);
  }
  assert_avoptions(ost->encoder_opts);
  // Rates under 1000 bit/s are likely kbit/s given by mistake; codec2 is excluded from the
  // warning.
  if (ost->enc_ctx->bit_rate && ost->enc_ctx->bit_rate < 1000 && ost->enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
    DefaultLogger()->Log(this, llWarning, "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");

  // The opened encoder's final parameters become the stream's codecpar.
  ret = dyn::avcodec_parameters_from_context(ost->st->codecpar, ost->enc_ctx);
  if (ret < 0) FatalError("Error initializing the output stream codec context.");

  for (int i = 0; i < ost->enc_ctx->nb_coded_side_data; i++) {
    const AVPacketSideData* sd_src = &ost->enc_ctx->coded_side_data[i];
    uint8_t* dst_data = dyn::av_stream_new_side_data(ost->st, sd_src->type, sd_src->size);
    if (!dst_data) return AVERROR(ENOMEM);
    memcpy(dst_data, sd_src->data, sd_src->size);
  }
  // Input side data is copied after the encoder's own coded side data.
  if (ist) {
    for (int i = 0; i < ist->st->nb_side_data; i++) {
      const AVPacketSideData* sd = &ist->st->side_data[i];
      uint8_t* dst = dyn::av_stream_new_side_data(ost->st, sd->type, sd->size);
      if (!dst) return AVERROR(ENOMEM);
      memcpy(dst, sd->data, sd->size);
      // The picture is turned upright by the filters already.
      if (ist->autorotate && sd->type == AV_PKT_DATA_DISPLAYMATRIX)
        dyn::av_display_rotation_set(reinterpret_cast<int32_t*>(dst), 0);
    }
  }

  // An invalid stream time base falls back to the encoder's, reduced to fit in int.
  if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
    int num = 0, den = 0;
    dyn::av_reduce(&num, &den, ost->enc_ctx->time_base.num, ost->enc_ctx->time_base.den, INT_MAX);
    ost->st->time_base = AVRational{num, den};
  }
  if (ost->st->duration <= 0 && ist && ist->st->duration > 0)
    ost->st->duration = dyn::av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);
  return 0;
}

// Logs the failure with the stream number and message, then hands the same text to FatalErrorFmt.
void TCustomFFmpeg::init_output_stream_or_fail(TOutputStream* ost) {
  std::string error;
  if (init_output_stream(ost, error) < 0) {
    LogFmt(llError, "Error initializing output stream %d:%d -- %s", ost->file_index, ost->index, error.c_str());
    FatalErrorFmt("Error initializing output stream %d:%d -- %s", ost->file_index, ost->index, error.c_str());
  }
}

// Initialises one output stream: encoder or stream copy, then the disposition override, then
// bitstream filters. It then marks the stream initialised and writes the file header if this was
// the file's last stream. FHeaderErrMsg is cleared first so a message reported on failure belongs
// to this call.
int TCustomFFmpeg::init_output_stream(TOutputStream* ost, std::string& error) {
  int ret = 0;
  FHeaderErrMsg.clear();
  if (ost->encoding_needed) {
    ret = init_output_stream_encoder(ost, error);
    if (ret < 0) return ret;
  } else if (ost->stream_copy) {
    ret = init_output_stream_streamcopy(ost);
    if (ret < 0) return ret;
  }

  // The disposition string replaces the copied or derived disposition bits entirely.
  if (ost->disposition) {
    const AVClass* pclass = DispositionClass();
    ret = dyn::av_opt_eval_flags(&pclass, &DispositionOpts[0], ost->disposition, &ost->st->disposition);
    if (ret < 0) return ret;
  }

  ret = init_output_bsfs(ost);
  if (ret < 0) return ret;

  // The flag is set before the check so this stream counts as ready.
  ost->initialized = 1;
  ret = check_init_output_file(Foutput_files[ost->file_index], ost->file_index);
  if (ret < 0) error = FHeaderErrMsg;
  return ret;
}
