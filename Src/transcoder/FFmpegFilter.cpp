// Filter graph records of a job and the binding of their ends to streams.
#include <cstring>

#include "FFmpeg.h"
#include "MyUtils.h"

namespace {

// Allocates one zero-filled T with av_mallocz and calls FatalError if that fails, so callers use
// the result without a null check. Because every pointer and count field starts at null or 0,
// callers set only the few fields that differ.
template <class T> T* NewZeroed(TCustomFFmpegOpt* job) {
  T* r = static_cast<T*>(dyn::av_mallocz(sizeof(T)));
  if (!r) job->FatalError("av_mallocz() failed");
  return r;
}

// count is passed by reference to grow_array and read again after the call, and the item is stored
// at index count-1, the last slot of the grown array.
template <class T> void Append(TCustomFFmpegOpt* job, T**& array, int& count, T* item) {
  (void)job;
  array = grow_array(array, count, count + 1);
  array[count - 1] = item;
}

// Creates a queue of AVFrame pointers with room for 8 that grows on demand. Frames that arrive
// before the graph exists wait here, and configure_filtergraph reads them back in order.
AVFifo* NewFrameQueue(TCustomFFmpegOpt* job) {
  AVFifo* q = dyn::av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW);
  if (!q) job->FatalError("av_fifo_alloc() failed");
  return q;
}

} // namespace

// Records a one-input, one-output graph that links ist to ost. The index is taken before the
// record is appended, so it equals the record's slot in Ffiltergraphs. graph_desc stays null from
// the zeroed allocation, which is what makes filtergraph_is_simple report true.
int TCustomFFmpegOpt::init_simple_filtergraph(TInputStream* ist, TOutputStream* ost) {
  TFilterGraph* fg = NewZeroed<TFilterGraph>(this);
  fg->index = Fnb_filtergraphs;
  TOutputFilter* ofilter = NewZeroed<TOutputFilter>(this);
  Append(this, fg->outputs, fg->nb_outputs, ofilter);
  ofilter->ost = ost;
  ofilter->graph = fg;
  // -1 marks the format as not yet known; choose_sample_fmts tests for this value.
  ofilter->format = -1;
  ost->filter = ofilter;

  TInputFilter* ifilter = NewZeroed<TInputFilter>(this);
  Append(this, fg->inputs, fg->nb_inputs, ifilter);
  ifilter->ist = ist;
  ifilter->graph = fg;
  ifilter->format = -1;
  ifilter->frame_queue = NewFrameQueue(this);

  // The input stream also lists the filter, so one input stream can feed several graph inputs.
  Append(this, ist->filters, ist->nb_filters, ifilter);
  Append(this, Ffiltergraphs, Fnb_filtergraphs, fg);
  return 0;
}

// Builds the filter's name, adding ":" and the pad name only when the filter has more than one pad
// on that side, for example "name:padname" for a pad of a two-input filter. The returned string
// comes from av_strdup and belongs to the caller.
char* TCustomFFmpegOpt::describe_filter_link(TFilterGraph* fg, AVFilterInOut* inout, int in) {
  (void)fg;
  AVFilterContext* ctx = inout->filter_ctx;
  const AVFilterPad* pads = in ? ctx->input_pads : ctx->output_pads;
  const unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
  std::string name = ctx->filter->name;
  if (nb_pads > 1) name += std::string(":") + dyn::avfilter_pad_get_name(pads, inout->pad_idx);
  char* r = dyn::av_strdup(name.c_str());
  if (!r) FatalError("Failed to call avio_open_dyn_buf()");
  return r;
}

// Binds one open input pad of a parsed complex graph to an input stream. Only video and audio pads
// are accepted. A labeled pad is read as a file index with an optional ":" and a stream specifier,
// so "1:a" means file 1, specifier "a". An unlabeled pad takes the first usable stream of the same
// media type.
void TCustomFFmpegOpt::init_input_filter(TFilterGraph* fg, AVFilterInOut* in) {
  const AVMediaType type = dyn::avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
    FatalError("Only video and audio filters supported currently.");

  TInputStream* ist = nullptr;
  if (in->name) {
    char* p = nullptr;
    // p is left just past the digits of the file index.
    const int file_idx = my_strtol(in->name, &p, 0);
    if (file_idx < 0 || file_idx >= Fnb_input_files)
      FatalErrorFmt("Invalid file index %d in filtergraph description %s.", file_idx, fg->graph_desc);
    AVFormatContext* s = Finput_files[file_idx]->ctx;
    const char* spec = *p == ':' ? p + 1 : p;
    AVStream* st = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
      const AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
      // Subtitle streams may feed video pads; configure_input_video_filter turns them into video
      // through sub2video_prepare.
      if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO)) continue;
      if (check_stream_specifier(s, s->streams[i], spec) == 1) {
        st = s->streams[i];
        break;
      }
    }
    if (!st)
      FatalErrorFmt("Stream specifier \"%s\" in filtergraph description %s matches no streams.", p, fg->graph_desc);
    // The global stream slot is the file's first stream slot plus the stream's index within the
    // file.
    ist = Finput_streams[Finput_files[file_idx]->ist_index + st->index];
    if (ist->user_set_discard == AVDISCARD_ALL)
      FatalErrorFmt("Stream specifier \"%s\" in filtergraph description %s matches a disabled input stream.", p,
                    fg->graph_desc);
  } else {
    for (int i = 0; i < Fnb_input_streams; i++) {
      TInputStream* cand = Finput_streams[i];
      if (cand->user_set_discard == AVDISCARD_ALL) continue;
      if (cand->dec_ctx->codec_type == type && cand->discard) {
        ist = cand;
        break;
      }
    }
    if (!ist)
      FatalErrorFmt("Cannot find a matching stream for unlabeled input pad %d on filter %s", in->pad_idx,
                    in->filter_ctx->name);
  }

  ist->discard = 0;
  // Bit 2 is ORed in so that decoding bits set by other uses are kept.
  ist->decoding_needed |= 2;  // decoded for a filter
  ist->st->discard = AVDISCARD_NONE;

  TInputFilter* f = NewZeroed<TInputFilter>(this);
  Append(this, fg->inputs, fg->nb_inputs, f);
  f->ist = ist;
  f->graph = fg;
  f->format = -1;
  // The type comes from the stream, not the pad, so a subtitle stream feeding a video pad is
  // recorded as subtitle.
  f->type_ = ist->st->codecpar->codec_type;
  f->name = reinterpret_cast<uint8_t*>(describe_filter_link(fg, in, 1));
  f->frame_queue = NewFrameQueue(this);
  Append(this, ist->filters, ist->nb_filters, f);
}

// Parses the description into a throwaway graph with one thread only to learn its open pads, and
// creates an input or output record for each. This graph is freed before returning. A parse
// failure returns its negative code after the same frees.
int TCustomFFmpegOpt::init_complex_filtergraph(TFilterGraph* fg) {
  AVFilterGraph* graph = dyn::avfilter_graph_alloc();
  if (!graph) return AVERROR(ENOMEM);
  graph->nb_threads = 1;
  AVFilterInOut *inputs = nullptr, *outputs = nullptr;
  int ret = dyn::avfilter_graph_parse2(graph, fg->graph_desc, &inputs, &outputs);
  if (ret >= 0) {
    try {
      for (AVFilterInOut* cur = inputs; cur; cur = cur->next) init_input_filter(fg, cur);
      // Each output entry is detached from the list (next set to null) and kept in out_tmp.
      // outputs is advanced past it, so the final avfilter_inout_free skips entries the records
      // now own. cur must move on before next is cleared.
      for (AVFilterInOut* cur = outputs; cur;) {
        TOutputFilter* f = NewZeroed<TOutputFilter>(this);
        Append(this, fg->outputs, fg->nb_outputs, f);
        f->graph = fg;
        f->format = -1;
        f->out_tmp = cur;
        f->type_ = dyn::avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
        f->name = reinterpret_cast<uint8_t*>(describe_filter_link(fg, cur, 0));
        cur = cur->next;
        f->out_tmp->next = nullptr;
        outputs = cur;
      }
    } catch (...) {
      dyn::avfilter_inout_free(&inputs);
      dyn::avfilter_inout_free(&outputs);
      dyn::avfilter_graph_free(&graph);
      throw;
    }
  }
  dyn::avfilter_inout_free(&inputs);
  dyn::avfilter_inout_free(&outputs);
  dyn::avfilter_graph_free(&graph);
  return ret;
}

int TCustomFFmpegOpt::init_complex_filters() {
  for (int i = 0; i < Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Ffiltergraphs[i];
    // A graph is bound once, by the first output opened after it was given.
    if (filtergraph_is_simple(fg) || fg->nb_inputs || fg->nb_outputs) continue;
    const int ret = init_complex_filtergraph(fg);
    // Stops at the first failure and leaves the graphs after it unparsed.
    if (ret < 0) return ret;
  }
  return 0;
}

// Creates a new output stream in oc for a complex-graph output pad, with the kind of stream chosen
// by the pad's type. source_index is -1 because the stream is fed by the filter, not by an input
// stream.
void TCustomFFmpegOpt::init_output_filter(TOutputFilter* ofilter, TOptionsContext* o, AVFormatContext* oc) {
  TOutputStream* ost;
  switch (ofilter->type_) {
  case AVMEDIA_TYPE_VIDEO: ost = new_video_stream(o, oc, -1); break;
  case AVMEDIA_TYPE_AUDIO: ost = new_audio_stream(o, oc, -1); break;
  default: FatalError("Only video and audio filters are supported currently.");
  }
  ost->source_index = -1;
  ost->filter = ofilter;
  ofilter->ost = ost;
  ofilter->format = -1;

  // A filtered stream cannot also be stream-copied, and it cannot carry its own -vf/-af or filter
  // script.
  if (ost->stream_copy)
    FatalErrorFmt("Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. "
                  "Filtering and streamcopy cannot be used together.",
                  ost->file_index, ost->index);
  if (ost->filters_script || ost->filters) {
    const char* opt = ost->filters ? "-vf/-af/-filter" : "-filter_script";
    FatalErrorFmt("%s \"%s\" was specified through the %s option for output stream %d:%d, which is fed from a "
                  "complex filtergraph.\r\n%s and -filter_complex cannot be used together for the same stream.",
                  ost->filters ? "Filtergraph" : "Filtergraph script",
                  ost->filters ? ost->filters : ost->filters_script, opt, ost->file_index, ost->index, opt);
  }
  // out_tmp is needed only until the output is bound. Its next was cleared, so only this one entry
  // is freed.
  dyn::avfilter_inout_free(&ofilter->out_tmp);
}
