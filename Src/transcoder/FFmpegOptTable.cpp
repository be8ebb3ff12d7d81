// The option table of a job: every option it understands, how it is parsed
// and where its value goes. Each handler is bound to this job.
#include <cstddef>

#include "FFmpegOpt.h"

namespace {

// Short aliases for the option flags, so each row below fits on a line or two. A row ORs them
// together; for example, -f uses ARG | STR | OFF | IN | OUT.
constexpr int ARG = HAS_ARG, BOOL_ = OPT_BOOL, EXP = OPT_EXPERT, STR = OPT_STRING, VID = OPT_VIDEO,
              AUD = OPT_AUDIO, INT_ = OPT_INT, FLT = OPT_FLOAT, SUB = OPT_SUBTITLE, I64 = OPT_INT64,
              EXIT_ = OPT_EXIT, DATA = OPT_DATA, FILE_ = OPT_PERFILE, OFF = OPT_OFFSET, SPEC = OPT_SPEC,
              TIME = OPT_TIME, DBL = OPT_DOUBLE, IN = OPT_INPUT, OUT = OPT_OUTPUT;

// Builds a union whose off member holds a byte offset. Value-initialising it first means no other
// member keeps an indeterminate value. Rows built with it (through CTX) name a TOptionsContext
// field by offset, not by address, because the table holds no TOptionsContext instance.
TOptionDefUnion Off(size_t AOffset) {
  TOptionDefUnion u{};
  u.off = AOffset;
  return u;
}
// Holds an absolute address. Here it is only ever given the address of one of this job's own
// F-prefixed fields, so those rows write straight into this object.
TOptionDefUnion Dst(void* APtr) {
  TOptionDefUnion u{};
  u.dst_ptr = APtr;
  return u;
}
// Wraps a handler. JOB gives it a member method bound to this object; loglevel and v give it a
// free function.
TOptionDefUnion Fn(Tfunc_arg AFunc) {
  TOptionDefUnion u{};
  u.func_arg = AFunc;
  return u;
}

}  // namespace

// Offset of a TOptionsContext field. For example, CTX(format) makes -f store its text in that
// context's format field.
#define CTX(field) Off(offsetof(TOptionsContext, field))
// Binds a member handler to this object through OptMethod, so a row built with JOB calls into this
// particular job.
#define JOB(method) Fn(OptMethod<&TCustomFFmpegOpt::method>(this))

// Fills _OptionDef once. A later call returns at once because FOptionDef is set. FOptionDef is set
// only after the row count has been checked.
void TCustomFFmpegOpt::InitOptionDef() {
  if (FOptionDef) return;
  // p walks _OptionDef. Each row call writes one entry and advances p, so the table order is
  // exactly the order of the calls below.
  TOptionDef* p = _OptionDef;
  // argname defaults to nullptr, so a row given only four arguments has no argument name.
  auto row = [&p](const char* name, int flags, TOptionDefUnion u, const char* help,
                  const char* argname = nullptr) { *p++ = TOptionDef{name, flags, u, help, argname}; };
  // Three shared handler unions. Each is built once and reused by every row that names it, so all
  // those rows call the same bound method.
  const TOptionDefUnion ignore = JOB(opt_not_supported_ignore);
  const TOptionDefUnion refuse = JOB(opt_not_supported);
  const TOptionDefUnion hookSwitch = JOB(opt_ignore);

  // Information and tool rows the engine does not have.
  row("L", EXIT_, ignore, "show license");
  row("h", EXIT_, ignore, "show help", "topic");
  row("?", EXIT_, ignore, "show help", "topic");
  row("help", EXIT_, ignore, "show help", "topic");
  row("-help", EXIT_, ignore, "show help", "topic");
  row("version", EXIT_, ignore, "show version");
  row("buildconf", EXIT_, ignore, "show build configuration");
  row("formats", EXIT_, ignore, "show available formats");
  row("muxers", EXIT_, ignore, "show available muxers");
  row("demuxers", EXIT_, ignore, "show available demuxers");
  row("devices", EXIT_, ignore, "show available devices");
  row("codecs", EXIT_, ignore, "show available codecs");
  row("decoders", EXIT_, ignore, "show available decoders");
  row("encoders", EXIT_, ignore, "show available encoders");
  row("bsfs", EXIT_, ignore, "show available bit stream filters");
  row("protocols", EXIT_, ignore, "show available protocols");
  row("filters", EXIT_, ignore, "show available filters");
  row("pix_fmts", EXIT_, ignore, "show available pixel formats");
  row("layouts", EXIT_, ignore, "show standard channel layouts");
  row("sample_fmts", EXIT_, ignore, "show available audio sample formats");
  row("colors", EXIT_, ignore, "show available color names");
  // loglevel and v use a free function from OptFunc, not a method bound to this job.
  row("loglevel", ARG, Fn(OptFunc<opt_loglevel>()), "set logging level", "loglevel");
  row("v", ARG, Fn(OptFunc<opt_loglevel>()), "set logging level", "loglevel");
  // report has no flags at all. Unlike the other rows sent to refuse, it carries neither EXIT_ nor
  // ARG.
  row("report", 0, refuse, "generate a report");
  row("max_alloc", ARG, JOB(opt_max_alloc), "set maximum size of a single allocated block", "bytes");
  row("cpuflags", ARG, JOB(opt_cpuflags), "force specific cpu flags", "flags");
  // hide_banner is only marked expert. Without ARG it takes no value, even though it gives an
  // argument name.
  row("hide_banner", EXP, ignore, "do not show program banner", "hide_banner");

  // Files, codecs, maps and times.
  row("f", ARG | STR | OFF | IN | OUT, CTX(format), "force format", "fmt");
  // Dst rows without FILE_ write a field of the job itself, so their value holds for the whole job
  // rather than for one file.
  row("y", BOOL_, Dst(&Ffile_overwrite), "overwrite output files");
  row("n", BOOL_, Dst(&Fno_file_overwrite), "never overwrite output files");
  row("ignore_unknown", BOOL_, Dst(&Fignore_unknown_streams), "Ignore unknown stream types");
  row("copy_unknown", BOOL_ | EXP, Dst(&Fcopy_unknown_streams), "Copy unknown stream types");
  // c and codec fill the same per-stream list. SPEC lets a specifier follow the name, as in -c:v;
  // choose_encoder reads this list through MATCH_PER_STREAM(codec_names, ...).
  row("c", ARG | STR | SPEC | IN | OUT, CTX(codec_names), "codec name", "codec");
  row("codec", ARG | STR | SPEC | IN | OUT, CTX(codec_names), "codec name", "codec");
  row("pre", EXIT_, refuse, "preset name", "preset");
  // map and map_channel go through handlers rather than a field. FILE_ | OUT marks them as options
  // of the output file they precede.
  row("map", ARG | EXP | FILE_ | OUT, JOB(opt_map), "set input stream mapping",
      "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]");
  row("map_channel", ARG | EXP | FILE_ | OUT, JOB(opt_map_channel),
      "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]");
  row("map_metadata", ARG | STR | SPEC | OUT, CTX(metadata_map),
      "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]");
  // The value is an input file index. open_output_file treats INT32_MAX here as unset and then
  // takes the first input that has chapters.
  row("map_chapters", ARG | EXP | INT_ | OFF | OUT, CTX(chapters_input_file),
      "set chapters mapping", "input_file_index");
  // t and t_microsecond write the same recording_time field. TIME parses a time text, while I64
  // takes a plain 64-bit integer.
  row("t", ARG | OFF | TIME | IN | OUT, CTX(recording_time), "record or transcode \"duration\" seconds of audio/video",
      "duration");
  row("t_microsecond", ARG | I64 | OFF | IN | OUT, CTX(recording_time),
      "record or transcode \"duration\" seconds of audio/video", "duration");
  row("to", ARG | OFF | TIME | IN | OUT, CTX(stop_time), "record or transcode stop time", "time_stop");
  // Unlike to, to_microsecond and fs lack IN, so only output files take them.
  row("to_microsecond", ARG | I64 | OFF | OUT, CTX(stop_time), "record or transcode stop time", "time_stop");
  row("fs", ARG | I64 | OFF | OUT, CTX(limit_filesize), "set the limit file size in bytes", "limit_size");
  row("ss", ARG | OFF | TIME | IN | OUT, CTX(start_time), "set the start time offset", "time_off");
  // Both the TIME and I64 forms write start_time.
  row("ss_microsecond", ARG | I64 | OFF | IN | OUT, CTX(start_time), "set the start time offset", "time_off");
  row("sseof", ARG | OFF | TIME | IN, CTX(start_time_eof), "set the start time offset relative to EOF",
      "time_off");
  // No argument name is given, so argname stays nullptr.
  row("seek_timestamp", ARG | INT_ | OFF | IN, CTX(seek_timestamp),
      "enable/disable seeking by timestamp with -ss");
  row("accurate_seek", BOOL_ | EXP | OFF | IN, CTX(accurate_seek),
      "enable/disable accurate seeking with -ss");
  row("itsoffset", ARG | EXP | OFF | TIME | IN, CTX(input_ts_offset), "set the input ts offset", "time_off");
  row("itsoffset_microsecond", ARG | EXP | I64 | OFF | IN, CTX(input_ts_offset), "set the input ts offset",
      "time_off");
  // SPEC | DBL makes a per-stream list of doubles, each value tied to a stream specifier.
  row("itsscale", ARG | EXP | SPEC | DBL | IN, CTX(ts_scale), "set the input ts scale", "scale");
  row("timestamp", ARG | FILE_ | OUT, JOB(opt_recording_timestamp),
      "set the recording timestamp (\"now\" to set the current time)", "time");
  row("metadata", ARG | STR | SPEC | OUT, CTX(metadata), "add metadata", "string=string");
  row("program", ARG | STR | SPEC | OUT, CTX(program), "add program with specified streams",
      "title=string:st=number...");
  row("dframes", ARG | EXP | FILE_ | OUT, JOB(opt_data_frames), "set the number of data frames to output",
      "number");
  // benchmark, benchmark_all, stdin, timelimit and hwaccels are EXIT_ rows that go to the refuse
  // handler.
  row("benchmark", EXIT_, refuse, "add timings for benchmarking");
  row("benchmark_all", EXIT_, refuse, "add timings for each task");
  row("progress", ARG | EXP, JOB(opt_progress), "write program-readable progress information", "url");
  row("stdin", EXIT_, refuse, "enable or disable interaction on standard input");
  row("timelimit", EXIT_, refuse, "set max runtime in seconds", "limit");
  row("dump", BOOL_ | EXP, Dst(&Fdo_pkt_dump), "dump each input packet");
  row("hex", BOOL_ | EXP, Dst(&Fdo_hex_dump), "when dumping packets, also dump the payload");
  row("re", BOOL_ | EXP | OFF | IN, CTX(rate_emu), "read input at native frame rate");
  row("target", ARG | FILE_ | OUT, JOB(opt_target),
      "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes "
      "\"pal-\", \"ntsc-\" or \"film-\")",
      "type");
  // Goes through opt_vsync rather than a field; new_video_stream later tests Fvideo_sync_method
  // against 0 when -r is also given.
  row("vsync", ARG | EXP, JOB(opt_vsync), "video sync method", "");
  row("frame_drop_threshold", ARG | EXP | FLT, Dst(&Fframe_drop_threshold), "frame drop threshold", "");
  row("async", ARG | EXP | INT_, Dst(&Faudio_sync_method), "audio sync method", "");
  row("adrift_threshold", ARG | EXP | FLT, Dst(&Faudio_drift_threshold), "audio drift threshold", "threshold");
  row("copyts", BOOL_ | EXP, Dst(&Fcopy_ts), "copy timestamps");
  row("start_at_zero", BOOL_ | EXP, Dst(&Fstart_at_zero),
      "shift input timestamps to start at 0 when using copyts");
  row("copytb", ARG | EXP | INT_, Dst(&Fcopy_tb), "copy input stream time base when stream copying", "mode");
  row("shortest", BOOL_ | EXP | OFF | OUT, CTX(shortest), "finish encoding within shortest input");
  row("bitexact", BOOL_ | EXP | OFF | IN | OUT, CTX(bitexact), "bitexact mode");
  row("apad", ARG | STR | SPEC | OUT, CTX(apad), "audio pad", "");
  row("dts_delta_threshold", ARG | EXP | FLT, Dst(&Fdts_delta_threshold),
      "timestamp discontinuity delta threshold", "threshold");
  row("dts_error_threshold", ARG | EXP | FLT, Dst(&Fdts_error_threshold), "timestamp error delta threshold",
      "threshold");
  // xerror is a BOOL_ row with an argument name but no ARG.
  row("xerror", BOOL_ | EXP, Dst(&Fexit_on_error), "exit on error", "error");
  // abort_on takes an argument, but its handler is the shared ignore handler.
  row("abort_on", ARG | EXP, ignore, "abort on the specified condition flags", "flags");
  // A per-stream boolean. It is read for copied video streams and for subtitle streams.
  row("copyinkf", BOOL_ | EXP | SPEC | OUT, CTX(copy_initial_nonkeyframes), "copy initial non-keyframes");
  row("copypriorss", ARG | EXP | INT_ | SPEC | OUT, CTX(copy_prior_start), "copy or discard frames before start time");
  row("frames", ARG | I64 | SPEC | OUT, CTX(max_frames), "set the number of frames to output", "number");
  row("tag", ARG | EXP | STR | SPEC | IN | OUT, CTX(codec_tags), "force codec tag/fourcc", "fourcc/tag");
  // q fills the per-stream qscale list, which new_output_stream reads with -1 as unset. qscale
  // instead goes through opt_qscale.
  row("q", ARG | EXP | SPEC | DBL | OUT, CTX(qscale), "use fixed quality scale (VBR)", "q");
  row("qscale", ARG | EXP | FILE_ | OUT, JOB(opt_qscale), "use fixed quality scale (VBR)", "q");
  row("profile", ARG | EXP | FILE_ | OUT, JOB(opt_profile), "set profile", "profile");
  row("filter", ARG | STR | SPEC | OUT, CTX(filters), "set stream filtergraph", "filter_graph");
  // filter_threads and filter_complex_threads share opt_filter_threads.
  row("filter_threads", ARG, JOB(opt_filter_threads), "number of non-complex filter threads");
  row("filter_script", ARG | STR | SPEC | OUT, CTX(filter_scripts), "read stream filtergraph description from a file",
      "filename");
  row("reinit_filter", ARG | INT_ | SPEC | IN, CTX(reinit_filters), "reinit filtergraph on input parameter changes",
      "");
  // filter_complex and lavfi share one handler.
  row("filter_complex", ARG | EXP, JOB(opt_filter_complex), "create a complex filtergraph", "graph_description");
  row("filter_complex_threads", ARG, JOB(opt_filter_threads),
      "number of threads for -filter_complex");
  row("lavfi", ARG | EXP, JOB(opt_filter_complex), "create a complex filtergraph", "graph_description");
  row("filter_complex_script", ARG | EXP, JOB(opt_filter_complex_script),
      "read complex filtergraph description from a file", "filename");
  row("stats", BOOL_, Dst(&Fprint_stats), "print progress report during encoding");
  row("attach", ARG | EXP | FILE_ | OUT, JOB(opt_attach), "add an attachment to the output file", "filename");
  row("dump_attachment", ARG | EXP | STR | SPEC | IN, CTX(dump_attachment), "extract an attachment into a file",
      "filename");
  row("stream_loop", ARG | EXP | INT_ | OFF | IN, CTX(loop), "set number of times input stream shall be looped",
      "loop count");
  row("debug_ts", BOOL_ | EXP, Dst(&Fdebug_ts), "print timestamp debugging info");
  // A plain float field of the job; the help text gives 0.0 to 1.0 as the range.
  row("max_error_rate", ARG | FLT, Dst(&Fmax_error_rate),
      "ratio of errors (0.0: no errors, 1.0: 100% errors) above which the job fails", "maximum error rate");
  row("discard", ARG | STR | SPEC | IN, CTX(discard), "discard", "");
  row("disposition", ARG | STR | SPEC | OUT, CTX(disposition), "disposition", "");
  row("thread_queue_size", ARG | EXP | INT_ | OFF | IN, CTX(thread_queue_size),
      "set the maximum number of queued packets from the demuxer");
  // Flagged FILE_ | IN, but its Dst writes one job field, not a per-file context field.
  row("find_stream_info", BOOL_ | EXP | FILE_ | IN, Dst(&Ffind_stream_info),
      "read and decode the streams to fill missing information with heuristics");

  // Video.
  row("vframes", ARG | VID | FILE_ | OUT, JOB(opt_video_frames), "set the number of video frames to output",
      "number");
  // The text is parsed later by av_parse_video_rate in new_video_stream; it applies to both
  // encoded and copied video streams.
  row("r", ARG | STR | VID | SPEC | IN | OUT, CTX(frame_rates), "set frame rate (Hz value, fraction or abbreviation)",
      "rate");
  // Flagged for video and subtitles; both new_video_stream and new_subtitle_stream read
  // frame_sizes.
  row("s", ARG | STR | VID | SUB | SPEC | IN | OUT, CTX(frame_sizes), "set frame size (WxH or abbreviation)",
      "size");
  row("aspect", ARG | STR | VID | SPEC | OUT, CTX(frame_aspect_ratios),
      "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect");
  row("pix_fmt", ARG | EXP | STR | VID | SPEC | IN | OUT, CTX(frame_pix_fmts), "set pixel format", "format");
  row("bits_per_raw_sample", ARG | VID | INT_, Dst(&Fframe_bits_per_raw_sample), "set the number of bits per raw sample",
      "number");
  row("intra", BOOL_ | EXP | VID, Dst(&Fintra_only), "deprecated use -g 1");
  row("vn", BOOL_ | VID | OFF | IN | OUT, CTX(video_disable), "disable video");
  row("rc_override", ARG | EXP | STR | VID | SPEC | OUT, CTX(rc_overrides), "rate control override for specific intervals",
      "override");
  row("vcodec", ARG | VID | FILE_ | IN | OUT, JOB(opt_video_codec), "force video codec (\"copy\" to copy stream)",
      "codec");
  // sameq and same_quant take no argument and share opt_sameq.
  row("sameq", EXP | VID, JOB(opt_sameq), "Removed");
  row("same_quant", EXP | VID, JOB(opt_sameq), "Removed");
  row("timecode", ARG | VID | FILE_ | OUT, JOB(opt_timecode), "set initial TimeCode value.", "hh:mm:ss[:;.]ff");
  // new_video_stream tests the bits of this value: 1 sets pass one, 2 sets pass two, and 3 sets
  // both.
  row("pass", ARG | VID | INT_ | SPEC | OUT, CTX(pass), "select the pass number (1 to 3)", "n");
  row("passlogfile", ARG | EXP | STR | VID | SPEC | OUT, CTX(passlogfiles),
      "select two pass log file name prefix", "prefix");
  row("deinterlace", BOOL_ | EXP | VID, Dst(&Fdo_deinterlace), "this option is deprecated, use the yadif filter instead");
  row("psnr", BOOL_ | EXP | VID, Dst(&Fdo_psnr), "calculate PSNR of compressed frames");
  row("vstats", EXP | VID, JOB(opt_vstats), "dump video coding statistics to file");
  row("vstats_file", ARG | EXP | VID, JOB(opt_vstats_file), "dump video coding statistics to file", "file");
  row("vstats_version", ARG | EXP | VID | INT_, Dst(&Fvstats_version), "Version of the vstats format to use.");
  row("vf", ARG | VID | FILE_ | OUT, JOB(opt_video_filters), "set video filters", "filter_graph");
  row("intra_matrix", ARG | EXP | STR | VID | SPEC | OUT, CTX(intra_matrices), "specify intra matrix coeffs",
      "matrix");
  row("inter_matrix", ARG | EXP | STR | VID | SPEC | OUT, CTX(inter_matrices), "specify inter matrix coeffs",
      "matrix");
  row("chroma_intra_matrix", ARG | EXP | STR | VID | SPEC | OUT, CTX(chroma_intra_matrices),
      "specify intra matrix coeffs", "matrix");
  row("top", ARG | EXP | VID | INT_ | SPEC | IN | OUT, CTX(top_field_first),
      "top=1/bottom=0/auto=-1 field first", "");
  // vtag, atag, stag, absf and vbsf all share opt_old2new. They differ only in their media flags
  // and help text.
  row("vtag", ARG | EXP | VID | FILE_ | OUT, JOB(opt_old2new), "force video tag/fourcc", "fourcc/tag");
  row("qphist", BOOL_ | EXP | VID, Dst(&Fqp_hist), "show QP histogram");
  row("force_fps", BOOL_ | EXP | VID | SPEC | OUT, CTX(force_fps),
      "force the selected framerate, disable the best supported framerate selection");
  row("streamid", ARG | EXP | VID | FILE_ | OUT, JOB(opt_streamid),
      "set the value of an outfile streamid", "streamIndex:value");
  row("force_key_frames", ARG | EXP | STR | VID | SPEC | OUT, CTX(forced_key_frames),
      "force key frames at specified timestamps", "timestamps");
  // ab and b share opt_bitrate and differ only in AUD versus VID.
  row("ab", ARG | AUD | FILE_ | OUT, JOB(opt_bitrate), "audio bitrate (please use -b:a)", "bitrate");
  row("b", ARG | VID | FILE_ | OUT, JOB(opt_bitrate), "video bitrate (please use -b:v)", "bitrate");
  row("hwaccel", ARG | EXP | STR | VID | SPEC | IN, CTX(hwaccels), "use HW accelerated decoding", "hwaccel name");
  row("hwaccel_device", ARG | EXP | STR | VID | SPEC | IN, CTX(hwaccel_devices),
      "select a device for HW acceleration", "devicename");
  row("hwaccel_output_format", ARG | EXP | STR | VID | SPEC | IN, CTX(hwaccel_output_formats),
      "select output format used with HW accelerated decoding", "format");
  row("hwaccels", EXIT_, refuse, "show available HW acceleration methods");
  // autorotate carries both ARG and BOOL_.
  row("autorotate", ARG | BOOL_ | EXP | SPEC | IN, CTX(autorotate), "automatically insert correct rotate filters");

  // Audio.
  row("aframes", ARG | AUD | FILE_ | OUT, JOB(opt_audio_frames), "set the number of audio frames to output",
      "number");
  row("aq", ARG | AUD | FILE_ | OUT, JOB(opt_audio_qscale), "set audio quality (codec-specific)", "quality");
  row("ar", ARG | AUD | INT_ | SPEC | IN | OUT, CTX(audio_sample_rate), "set audio sampling rate (in Hz)", "rate");
  row("ac", ARG | AUD | INT_ | SPEC | IN | OUT, CTX(audio_channels), "set number of audio channels", "channels");
  row("an", BOOL_ | AUD | OFF | IN | OUT, CTX(audio_disable), "disable audio");
  row("acodec", ARG | AUD | FILE_ | IN | OUT, JOB(opt_audio_codec), "force audio codec (\"copy\" to copy stream)",
      "codec");
  row("atag", ARG | EXP | AUD | FILE_ | OUT, JOB(opt_old2new), "force audio tag/fourcc", "fourcc/tag");
  // A job-wide integer; the help text gives 256 as the normal volume.
  row("vol", ARG | AUD | INT_, Dst(&Faudio_volume), "change audio volume (256=normal)", "volume");
  row("sample_fmt", ARG | EXP | STR | AUD | SPEC | IN | OUT, CTX(sample_fmts), "set sample format", "format");
  row("channel_layout", ARG | EXP | AUD | FILE_ | IN | OUT, JOB(opt_channel_layout), "set channel layout",
      "layout");
  row("af", ARG | AUD | FILE_ | OUT, JOB(opt_audio_filters), "set audio filters", "filter_graph");
  row("guess_layout_max", ARG | EXP | AUD | INT_ | SPEC | IN, CTX(guess_layout_max),
      "set the maximum number of channels to try to guess the channel layout");

  // Subtitles and the rest.
  row("sn", BOOL_ | SUB | OFF | IN | OUT, CTX(subtitle_disable), "disable subtitle");
  row("scodec", ARG | SUB | FILE_ | IN | OUT, JOB(opt_subtitle_codec),
      "force subtitle codec (\"copy\" to copy stream)", "codec");
  row("stag", ARG | EXP | SUB | FILE_ | OUT, JOB(opt_old2new), "force subtitle tag/fourcc", "fourcc/tag");
  row("fix_sub_duration", BOOL_ | EXP | SUB | SPEC | IN, CTX(fix_sub_duration), "fix subtitles duration");
  row("canvas_size", ARG | STR | SUB | SPEC | IN, CTX(canvas_sizes), "set canvas size (WxH or abbreviation)", "size");
  // vc and tvstd go to their own handlers, not to a field.
  row("vc", ARG | EXP | VID, JOB(opt_video_channel), "deprecated, use -channel", "channel");
  row("tvstd", ARG | EXP | VID, JOB(opt_video_standard), "deprecated, use -standard", "standard");
  row("isync", BOOL_ | EXP, Dst(&Finput_sync), "this option is deprecated and does nothing", "");
  row("muxdelay", ARG | EXP | FLT | OFF | OUT, CTX(mux_max_delay), "set the maximum demux-decode delay",
      "seconds");
  row("muxpreload", ARG | EXP | FLT | OFF | OUT, CTX(mux_preload), "set the initial demux-decode delay",
      "seconds");
  row("sdp_file", ARG | EXP | OUT, JOB(opt_sdp_file), "specify a file in which to print sdp information", "file");
  row("time_base", ARG | EXP | STR | SPEC | OUT, CTX(time_bases),
      "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio");
  row("enc_time_base", ARG | EXP | STR | SPEC | OUT, CTX(enc_time_bases),
      "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio");
  row("bsf", ARG | EXP | STR | SPEC | OUT, CTX(bitstream_filters), "A comma-separated list of bitstream filters",
      "bitstream_filters");
  row("absf", ARG | EXP | AUD | FILE_ | OUT, JOB(opt_old2new), "deprecated", "audio bitstream_filters");
  row("vbsf", ARG | EXP | VID | FILE_ | OUT, JOB(opt_old2new), "deprecated", "video bitstream_filters");
  // apre, vpre, spre and fpre share opt_preset. fpre carries no media flag.
  row("apre", ARG | EXP | AUD | FILE_ | OUT, JOB(opt_preset), "set the audio options to the indicated preset",
      "preset");
  row("vpre", ARG | EXP | VID | FILE_ | OUT, JOB(opt_preset), "set the video options to the indicated preset",
      "preset");
  row("spre", ARG | EXP | SUB | FILE_ | OUT, JOB(opt_preset), "set the subtitle options to the indicated preset",
      "preset");
  row("fpre", ARG | EXP | FILE_ | OUT, JOB(opt_preset), "set options from indicated preset file", "filename");
  row("max_muxing_queue_size", ARG | EXP | INT_ | SPEC | OUT, CTX(max_muxing_queue_size),
      "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets");
  row("dcodec", ARG | EXP | DATA | FILE_ | IN | OUT, JOB(opt_data_codec), "force data codec (\"copy\" to copy stream)",
      "codec");
  // Writes data_disable, which open_output_file checks both in automatic selection and for
  // explicit maps.
  row("dn", BOOL_ | VID | OFF | IN | OUT, CTX(data_disable), "disable data");
  // A job-wide string field set directly through Dst.
  row("qsv_device", ARG | EXP | STR, Dst(&Fqsv_device), "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device");
  row("init_hw_device", ARG | EXP, JOB(opt_init_hw_device), "initialise hardware device", "args");
  row("filter_hw_device", ARG | EXP, JOB(opt_filter_hw_device), "set hardware device used when filtering",
      "device ");

  // Rows of this engine.
  row("VideoHookBitsPixel", ARG | EXP | VID, JOB(opt_VideoHookBitsPixel), "VideoHookBitsPixel", "bpp");
  // Both spellings of TimeStart, and of TimeLength, share one handler. They apply before input and
  // output files alike.
  row("TimeStart", ARG | EXP | FILE_ | IN | OUT, JOB(opt_TimeStart), "TimeStart");
  row("timestart", ARG | EXP | FILE_ | IN | OUT, JOB(opt_TimeStart), "timestart");
  row("TimeLength", ARG | EXP | FILE_ | IN | OUT, JOB(opt_TimeLength), "TimeLength");
  row("timelength", ARG | EXP | FILE_ | IN | OUT, JOB(opt_TimeLength), "timelength");
  // The six hook rows are EXIT_ rows without ARG, all sent to the shared hookSwitch handler.
  row("AudioInputHook", EXIT_, hookSwitch, "AudioInputHook");
  row("AudioOutputHook", EXIT_, hookSwitch, "AudioOutputHook");
  row("VideoInputHook", EXIT_, hookSwitch, "VideoInputHook");
  row("VideoOutputHook", EXIT_, hookSwitch, "VideoOutputHook");
  row("FrameInputHook", EXIT_, hookSwitch, "FrameInputHook");
  row("FrameOutputHook", EXIT_, hookSwitch, "FrameOutputHook");

  // p - _OptionDef is the number of rows written, and it must equal OptionDefRows exactly. Adding
  // or removing a row therefore means changing OptionDefRows to match. On a mismatch this throws
  // std::logic_error, and FOptionDef stays null.
  if (p - _OptionDef != OptionDefRows) throw std::logic_error("Assertion failure");
  // The table is published only after the count check has passed.
  FOptionDef = _OptionDef;
}
