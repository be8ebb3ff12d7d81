// The option layer of a job over real parses: the table, option strings and
// presets with their order and error texts, and the handlers.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include "FFmpegOpt.h"
#include "FixtureGen.h"
#include "MyUtils.h"
#include "TranscoderTest.h"

using namespace transcodertest;

namespace {

using TEntries = std::vector<std::pair<std::string, std::string>>;

// One file's options parsed by a fresh job; an exception's text is kept.
struct TParsed {
  // Each TParsed owns a fresh job and options context, so cases never share parse state.
  TFFmpeg job;
  TOptionsContext o{};
  // r holds ParseOptions' result, or INT32_MIN when it threw.
  int r = 0;
  std::string Raised;

  explicit TParsed(const std::string& AOptions, const std::string& APresets = "", bool AOutput = true,
                   bool AHalt = true) {
    job.HaltOnInvalidOption = AHalt;
    job.InitOptionDef();
    job.init_options(&o);
    Parse(AOptions, APresets, AOutput);
  }
  // -filter_complex and -lavfi leave graphs on the job that no run frees here, so the destructor
  // frees their descriptions and records before uninit_options.
  ~TParsed() {
    // The graphs the options made (no run releases them here).
    for (int k = 0; k < job.Fnb_filtergraphs; k++) {
      dyn::av_free(const_cast<char*>(job.Ffiltergraphs[k]->graph_desc));
      dyn::av_freep(&job.Ffiltergraphs[k]);
    }
    dyn::av_freep(&job.Ffiltergraphs);
    job.Fnb_filtergraphs = 0;
    job.uninit_options(&o);
  }
  void Parse(const std::string& AOptions, const std::string& APresets = "", bool AOutput = true) {
    try {
      // "f.mp4" is the file name that shows in wrong-direction messages. The direction flag picks
      // which rows may apply.
      r = job.ParseOptions(&o, AOptions, APresets, AOutput ? "output file" : "input file", "f.mp4",
                           AOutput ? OPT_OUTPUT : OPT_INPUT);
    } catch (const std::exception& e) {
      Raised = e.what();
      // INT32_MIN sets thrown failures apart from every AVERROR code ParseOptions can return.
      r = INT32_MIN;
    }
  }
  std::string Codec(const char* key) const { return DictValue(o.g->codec_opts, key, "<none>"); }
  std::string Format(const char* key) const { return DictValue(o.g->format_opts, key, "<none>"); }
};

// Each entry becomes a (specifier, value) pair in stored order, so the tests check both the order
// of entries and their specifiers.
TEntries Strings(const TSpecifierOpt* so, int n) {
  TEntries r;
  for (int i = 0; i < n; i++) r.emplace_back(so[i].specifier, reinterpret_cast<const char*>(so[i].u.str));
  return r;
}
std::vector<std::pair<std::string, double>> Doubles(const TSpecifierOpt* so, int n) {
  std::vector<std::pair<std::string, double>> r;
  for (int i = 0; i < n; i++) r.emplace_back(so[i].specifier, so[i].u.dbl);
  return r;
}
// A64 picks the union's i64 member, used for rows such as max_frames; otherwise the int member is
// read.
std::vector<std::pair<std::string, int64_t>> Ints(const TSpecifierOpt* so, int n, bool A64 = false) {
  std::vector<std::pair<std::string, int64_t>> r;
  for (int i = 0; i < n; i++) r.emplace_back(so[i].specifier, A64 ? so[i].u.i64 : so[i].u.i);
  return r;
}

// The EINVAL text from print_error, used to build the expected error messages, whose lines are
// joined with "\r\n".
std::string EINVALTextOf() { return print_error("", AVERROR(EINVAL)); }

}  // namespace

// InitOptionDef builds the table only once per job. Each job's handler rows carry that job as
// Data, so two jobs never call into each other.
TEST(Options, TableIsFilledOnceAndBoundToItsJob) {
  TFFmpeg a, b;
  a.InitOptionDef();
  const TOptionDef* first = a.FOptionDef;
  int rows = 0;
  while (a.FOptionDef[rows].name) rows++;
  // 190 named rows; the scan stops at the row with a null name.
  EXPECT_EQ(rows, 190);
  EXPECT_STREQ(a.FOptionDef[0].name, "L");
  EXPECT_STREQ(a.FOptionDef[189].name, "FrameOutputHook");
  a.InitOptionDef();
  EXPECT_EQ(a.FOptionDef, first);
  b.InitOptionDef();
  EXPECT_EQ(find_option(a.FOptionDef, "vsync")->u.func_arg.Data, static_cast<void*>(static_cast<TCustomFFmpegOpt*>(&a)));
  EXPECT_EQ(find_option(b.FOptionDef, "vsync")->u.func_arg.Data, static_cast<void*>(static_cast<TCustomFFmpegOpt*>(&b)));
  check_options(a.FOptionDef);  // every per-file row has a direction
}

TEST(Options, DefaultsOfAnEmptyContext) {
  TParsed p("");
  EXPECT_EQ(p.r, 0);
  EXPECT_EQ(p.o.start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(p.o.recording_time, INT64_MAX);
  EXPECT_EQ(p.o.stop_time, INT64_MAX);
  EXPECT_EQ(p.o.limit_filesize, INT64_MAX);
  EXPECT_FLOAT_EQ(p.o.mux_max_delay, 0.7f);
  EXPECT_EQ(p.o.accurate_seek, 1);
  EXPECT_EQ(p.o.chapters_input_file, INT32_MAX);
  EXPECT_EQ(p.o.nb_codec_names, 0);
  // o.g points into the job's parse context, so the generic codec and format options land there.
  EXPECT_EQ(p.o.g, &p.job.FOptions->OptionParseContext()->file_opts);
}

TEST(Options, TheApplicationsTwoOptionStrings) {
  TLogCapture log;
  // Durations become microseconds: 1.500 gives 1500000 and 2.250 gives 2250000. The double space
  // between tokens is accepted.
  TParsed clip("-ss 1.500 -t 2.250 -acodec copy  -vcodec h264 -y");
  ASSERT_EQ(clip.r, 0) << clip.job.FLastErrMsg;
  EXPECT_EQ(clip.o.start_time, 1500000);
  EXPECT_EQ(clip.o.recording_time, 2250000);
  EXPECT_EQ(Strings(clip.o.codec_names, clip.o.nb_codec_names), (TEntries{{"a", "copy"}, {"v", "h264"}}));
  EXPECT_EQ(clip.job.Ffile_overwrite, 1);
  // The log echoes the option string exactly as given.
  EXPECT_TRUE(log.Ends(llInfo, "ParseOptions for output file: -ss 1.500 -t 2.250 -acodec copy  -vcodec h264 -y"));

  // -an and -vn set the disable flags, and -bsf:s and -scodec each store one "s" entry.
  TParsed gps("-an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y");
  ASSERT_EQ(gps.r, 0) << gps.job.FLastErrMsg;
  EXPECT_EQ(gps.o.audio_disable, 1);
  EXPECT_EQ(gps.o.video_disable, 1);
  EXPECT_EQ(Strings(gps.o.bitstream_filters, gps.o.nb_bitstream_filters), (TEntries{{"s", "mov2textsub"}}));
  EXPECT_EQ(Strings(gps.o.codec_names, gps.o.nb_codec_names), (TEntries{{"s", "copy"}}));
  EXPECT_STREQ(gps.o.format, "rawvideo");
}

TEST(Options, FailuresWithHaltOnInvalidOption) {
  // Every case must return a code without throwing. A table value of 0 only asks for a negative
  // result, and an empty text only asks for a non-empty FLastErrMsg.
  const std::string EINVALText = EINVALTextOf();
  struct Case {
    const char* options;
    bool output;
    int result;
    std::string lastErr;
  };
  const std::string notFound = print_error("", AVERROR_OPTION_NOT_FOUND);
  const Case cases[] = {
      {"-nosuchoption plain", true, AVERROR_OPTION_NOT_FOUND, notFound},
      {"stray", true, AVERROR(EINVAL), "Failed to parse options on \"stray\"\r\n" + EINVALText},
      {"-t 1 -ss", true, AVERROR(EINVAL), EINVALText},
      {"-benchmark", true, AVERROR(EINVAL),
       "options \"benchmark\" not supported\r\nFailed to set value \"1\" for option \"benchmark\": " + EINVALText +
           "\r\n" + EINVALText},
      {"-h -itsoffset 1", true, AVERROR(EINVAL), "options \"h\" not supported, ignore\r\n" + EINVALText},
      {"-timelimit 10", true, AVERROR(EINVAL), "Failed to parse options on \"10\"\r\n" + EINVALText},
      {"-to_microsecond 2000000", false, AVERROR(EINVAL), EINVALText},
      {"-vsync 3", true, AVERROR(EINVAL),
       "The value for \"vsync\" was \"3\" which is invalid\r\nFailed to set value \"3\" for option \"vsync\": " +
           EINVALText + "\r\n" + EINVALText},
      {"-target pal-dv25", true, AVERROR(EINVAL),
       "Unknown target: dv25\r\nFailed to set value \"pal-dv25\" for option \"target\": " + EINVALText + "\r\n" +
           EINVALText},
      {"-sameq", true, AVERROR(EINVAL), ""},
      {"-max_alloc 12x", true, AVERROR(EINVAL), ""},
      {"-cpuflags nosuchflag", true, 0, ""},
      {"-channel_layout nosuchlayout", true, AVERROR(EINVAL), ""},
      {"-fpre /nonexistent/preset.txt", true, AVERROR(EINVAL), ""},
      {"-TIMESTART 1.5", true, AVERROR_OPTION_NOT_FOUND, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TParsed p(c.options, "", c.output);
    EXPECT_EQ(p.Raised, "");
    if (c.result != 0) {
      EXPECT_EQ(p.r, c.result);
    } else {
      EXPECT_LT(p.r, 0);
    }
    if (!c.lastErr.empty()) EXPECT_EQ(p.job.FLastErrMsg, c.lastErr);
    else EXPECT_FALSE(p.job.FLastErrMsg.empty());
  }
  // The table only requires some message for -max_alloc, so its own text is checked here through
  // LastOptionErrMsg.
  TParsed maxAlloc("-max_alloc 12x");
  EXPECT_EQ(LastOptionErrMsg().rfind("Invalid max_alloc \"12x\".", 0), 0u);
}

TEST(Options, WrongDirectionIsLoggedWithTheFileName) {
  TLogCapture log;
  // -itsoffset is an input row, so on an output file it fails with EINVAL and a log line naming
  // f.mp4.
  TParsed p("-itsoffset 1");
  EXPECT_EQ(p.r, AVERROR(EINVAL));
  EXPECT_TRUE(log.Has("Option itsoffset (set the input ts offset) cannot be applied to output file f.mp4 -- you "
                           "are trying to apply an input option to an output file or vice versa."))
      << log.Dump();
  // -to is accepted on an input file and becomes 2000000 µs.
  TParsed in("-to 2", "", false);
  EXPECT_EQ(in.r, 0);
  EXPECT_EQ(in.o.stop_time, 2000000);
}

TEST(Options, WithoutHaltOnInvalidOptionFailuresAreOnlyLogged) {
  {
    TLogCapture log;
    // With halt off, an unknown option and its stray value are logged and skipped, and the later
    // -t still applies.
    TParsed p("-nosuchoption plain -t 3", "", true, false);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.o.recording_time, 3000000);
    EXPECT_TRUE(log.Has("Unrecognized option \"nosuchoption\"."));
    EXPECT_TRUE(log.Has("Invalid option \"plain\" found while parsing options, ignore"));
  }
  {
    // A failing token pass: neither the options nor the presets take effect.
    TParsed p("-t 3 -ss", "acodec=aac", true, false);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.o.recording_time, INT64_MAX);
    EXPECT_EQ(p.o.nb_codec_names, 0);
  }
  {
    TParsed p("-timelimit 10 -t 3", "", true, false);
    EXPECT_EQ(p.r, 0);
    // Even with halt off, after a refused process-wide row the later -t is not applied.
    EXPECT_EQ(p.o.recording_time, INT64_MAX);  // the refused global row stops the rest
  }
}

// Malformed numbers and durations throw whatever the halt switch, and the text names both the row
// and the value.
TEST(Options, MalformedValuesRaiseWhateverTheHaltSwitch) {
  struct Case {
    const char* options;
    std::string raised;
  };
  const Case cases[] = {
      {"-ar abc", "Expected integer for \"ar\" but found \"abc\""},
      {"-ar 99999999999999999999", "Expected integer for \"ar\" but found \"99999999999999999999\""},
      {"-frames:v 9223372036854775808", "Expected int64 for \"frames:v\" but found \"9223372036854775808\""},
      {"-ss 1:2:3:4", "Invalid duration specification for \"ss\": \"1:2:3:4\""},
  };
  for (bool halt : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.options);
      TParsed p(c.options, "", true, halt);
      EXPECT_EQ(p.Raised, c.raised);
    }
}

TEST(Options, FloatRowsReadTheUsersDecimalSeparatorDurationsDoNot) {
  // With ',' as separator, float rows such as muxdelay need "0,5" and refuse "0.5". -ss still
  // takes "0.5", and -TimeLength takes "2,5" (2500000 µs) but fails on "2.5".
  SetUserDecimalSeparator(',');
  TParsed comma("-muxdelay 0.5");
  TParsed good("-muxdelay 0,5 -ss 0.5 -TimeLength 2,5");
  TParsed dotLength("-TimeLength 2.5");
  // The separator goes back to '.' right after parsing, so the checks below cannot leave it
  // changed for other tests.
  SetUserDecimalSeparator('.');
  EXPECT_EQ(comma.Raised, "Expected float for \"muxdelay\" but found \"0.5\"");
  EXPECT_EQ(good.Raised, "");
  EXPECT_FLOAT_EQ(good.o.mux_max_delay, 0.5f);
  EXPECT_EQ(good.o.start_time, 500000);
  EXPECT_EQ(good.o.recording_time, 2500000);
  EXPECT_LT(dotLength.r, 0);
}

TEST(Options, PresetsOrderAndSyntax) {
  const std::string EINVALText = EINVALTextOf();
  {
    TLogCapture log;
    // "<CRLF>" ends a line just like a real line break, keys match in any case (VCODEC), comments
    // and blank lines are skipped, and maxrate goes to the codec options.
    TParsed p("", "acodec=aac<CRLF>VCODEC=libx264\r\n# comment\n\nmaxrate=1M");
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(Strings(p.o.codec_names, p.o.nb_codec_names), (TEntries{{"a", "aac"}, {"v", "libx264"}}));
    EXPECT_EQ(p.Codec("maxrate"), "1M");
    // With an empty option string nothing is echoed to the log.
    EXPECT_FALSE(log.Has("ParseOptions for"));
  }
  {
    // A generic option of the presets beats the string's; the row "b" beats the presets.
    TParsed p("-maxrate 2M -b:v 1M -c:a copy", "maxrate=1M\nb:v=3M\nacodec=aac");
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(p.Codec("maxrate"), "1M");
    EXPECT_EQ(p.Codec("b:v"), "1M");
    // The preset's acodec entry comes before the string's -c:a entry.
    EXPECT_EQ(Strings(p.o.codec_names, p.o.nb_codec_names), (TEntries{{"a", "aac"}, {"a", "copy"}}));
  }
  {
    TParsed p("", "noequalsign");
    EXPECT_EQ(p.r, AVERROR(EINVAL));
    // With halt on, a line without '=' stops the parse with EINVAL and the syntax message.
    EXPECT_EQ(p.job.FLastErrMsg, "Invalid syntax: \"noequalsign\"\r\n" + EINVALText);
  }
  {
    TLogCapture log;
    // With halt off, the bad line is logged twice and skipped, and the acodec line after it still
    // counts.
    TParsed p("", "noequalsign\nacodec=aac", true, false);
    EXPECT_EQ(p.r, 0);
    EXPECT_TRUE(log.Has("Invalid syntax: \"noequalsign\""));
    EXPECT_TRUE(log.Has("Invalid option or argument: \"noequalsign\", parsed as \"noequalsign\" = \"\""));
    EXPECT_EQ(p.o.nb_codec_names, 1);
  }
  {
    // An unknown generic key returns AVERROR_OPTION_NOT_FOUND, and the message shows how the line
    // was split.
    TParsed p("", "nosuchgenericoption=1");
    EXPECT_EQ(p.r, AVERROR_OPTION_NOT_FOUND);
    EXPECT_NE(p.job.FLastErrMsg.find(
                  "Invalid option or argument: \"nosuchgenericoption=1\", parsed as \"nosuchgenericoption\" = \"1\""),
              std::string::npos);
  }
}

// Preset files take CRLF lines and comments. Their errors start with the file path, and a missing
// file or a folder fails with EINVAL.
TEST(Options, PresetFiles) {
  fixtures::TempDir dir("transjob");
  const std::string good = dir.file("good.preset");
  const std::string bad = dir.file("bad.preset");
  std::ofstream(good) << "# video\r\nvcodec=libx264\r\n\r\nmaxrate=1M\r\n";
  std::ofstream(bad) << "vcodec=libx264\nbroken line\n";
  {
    TLogCapture log;
    TParsed p("-fpre " + good);
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(Strings(p.o.codec_names, p.o.nb_codec_names), (TEntries{{"v", "libx264"}}));
    EXPECT_EQ(p.Codec("maxrate"), "1M");
    EXPECT_TRUE(log.Ends(llInfo, "Parse preset file: " + good));
  }
  {
    TParsed p("-vpre " + bad);
    EXPECT_EQ(p.r, AVERROR(EINVAL));
    EXPECT_EQ(p.job.FLastErrMsg.rfind(bad + ": Invalid syntax: \"broken line\"", 0), 0u) << p.job.FLastErrMsg;
  }
  {
    TParsed p("-apre " + dir.file("missing.preset"));
    EXPECT_EQ(p.r, AVERROR(EINVAL));
    EXPECT_EQ(p.job.FLastErrMsg.rfind("Preset file \"" + dir.file("missing.preset") + "\" not found", 0), 0u);
  }
  {
    TParsed p("-spre " + dir.path());  // a folder is no preset file
    EXPECT_EQ(p.r, AVERROR(EINVAL));
  }
}

TEST(Options, AliasesAndPerStreamEntries) {
  TParsed p(
      "-vcodec copy -c:v:0 libx264 -qscale 3 -qscale:a 5 -aq 4 -vtag avc1 -atag mp4a -absf aac_adtstoasc "
      "-vf scale=320:240 -af volume=2 -vframes 10 -aframes 20 -dframes 30 -ab 128k -b 1M -b:v:0 2M "
      "-profile high -profile:a aac_low -timecode 00:00:01:00 -frames:v 5");
  ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
  EXPECT_EQ(Strings(p.o.codec_names, p.o.nb_codec_names), (TEntries{{"v", "copy"}, {"v:0", "libx264"}}));
  char* byType = nullptr;
  // The lookup by type "v" yields "copy", not the later "v:0" entry.
  TCustomFFmpegOpt::MatchPerTypeOpt(&p.o, "v", byType);
  EXPECT_STREQ(byType, "copy");
  EXPECT_EQ(Doubles(p.o.qscale, p.o.nb_qscale), (std::vector<std::pair<std::string, double>>{{"v", 3}, {"a", 5}, {"a", 4}}));
  EXPECT_EQ(Strings(p.o.codec_tags, p.o.nb_codec_tags), (TEntries{{"v", "avc1"}, {"a", "mp4a"}}));
  EXPECT_EQ(Strings(p.o.bitstream_filters, p.o.nb_bitstream_filters), (TEntries{{"a", "aac_adtstoasc"}}));
  EXPECT_EQ(Strings(p.o.filters, p.o.nb_filters), (TEntries{{"v", "scale=320:240"}, {"a", "volume=2"}}));
  EXPECT_EQ(Ints(p.o.max_frames, p.o.nb_max_frames, true),
            (std::vector<std::pair<std::string, int64_t>>{{"v", 10}, {"a", 20}, {"d", 30}, {"v", 5}}));
  EXPECT_EQ(p.Codec("b:a"), "128k");
  EXPECT_EQ(p.Codec("b:v"), "1M");
  EXPECT_EQ(p.Codec("b:v:0"), "2M");
  EXPECT_EQ(p.Codec("profile:v"), "high");
  EXPECT_EQ(p.Codec("profile:a"), "aac_low");
  EXPECT_EQ(p.Codec("gop_timecode"), "00:00:01:00");
  EXPECT_EQ(Strings(p.o.metadata, p.o.nb_metadata), (TEntries{{"g", "timecode=00:00:01:00"}}));
}

TEST(Options, JobAndProcessSettings) {
  {
    // -filter_complex and -lavfi each add a graph, the second with index 1, and set
    // input_stream_potentially_available.
    TParsed p("-vsync drop -copyts -nostats -async 1 -filter_complex null -lavfi anull -vstats_file v.log");
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(p.job.Fvideo_sync_method, 255);
    EXPECT_EQ(p.job.Fcopy_ts, 1);
    EXPECT_EQ(p.job.Fprint_stats, 0);
    EXPECT_EQ(p.job.Faudio_sync_method, 1);
    ASSERT_EQ(p.job.Fnb_filtergraphs, 2);
    EXPECT_STREQ(p.job.Ffiltergraphs[1]->graph_desc, "anull");
    EXPECT_EQ(p.job.Ffiltergraphs[1]->index, 1);
    EXPECT_EQ(p.job.Finput_stream_potentially_available, 1);
    EXPECT_STREQ(p.job.Fvstats_filename, "v.log");
  }
  {
    TParsed a("-vsync 255");
    EXPECT_EQ(a.job.Fvideo_sync_method, 255);
    TParsed b("-vsync cfr -vsync 2");
    EXPECT_EQ(b.job.Fvideo_sync_method, 1);
  }
  {
    // On an input file, -channel_layout fills the codec option and an audio_channels entry per
    // row, with the channel count of each layout: stereo 2, 5.1 6.
    TParsed p("-channel_layout stereo -channel_layout:a 5.1", "", false);
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(p.Codec("channel_layout"), "3");
    EXPECT_EQ(Ints(p.o.audio_channels, p.o.nb_audio_channels),
              (std::vector<std::pair<std::string, int64_t>>{{"", 2}, {"a", 6}}));
  }
  {
    // One row sets the pixel depth of both the input hook and the output hook's converter. Depth
    // 20 and a non-number fail with EINVAL.
    TParsed p("-VideoHookBitsPixel 24");
    EXPECT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_EQ(p.job.FInputVideoHook->BitsPixel(), 24);
    EXPECT_EQ(p.job.FOutputVideoHook.Converter->BitsPixel(), 24);
    TParsed twenty("-VideoHookBitsPixel 20");
    EXPECT_EQ(twenty.r, AVERROR(EINVAL));
    EXPECT_EQ(twenty.job.FLastErrMsg.rfind("Invalid BitsPixel 20\r\n", 0), 0u) << twenty.job.FLastErrMsg;
    TParsed letter("-VideoHookBitsPixel x");
    EXPECT_EQ(letter.r, AVERROR(EINVAL));
  }
  {
    TParsed p("-TimeStart 1.5 -timelength 2.5", "", false);
    EXPECT_EQ(p.o.start_time, 1500000);
    EXPECT_EQ(p.o.recording_time, 2500000);
    TParsed bad("-TimeLength abc");
    EXPECT_EQ(bad.r, AVERROR(EINVAL));
  }
  {
    fixtures::TempDir dir("transjob");
    // -progress opens the file at parse time; a path in a missing folder fails with "Failed to
    // open progress URL".
    TParsed p("-progress " + dir.file("progress.txt"));
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_NE(p.job.Fprogress_avio, nullptr);
    TParsed bad("-progress " + dir.file("no/such/folder/progress.txt"));
    EXPECT_LT(bad.r, 0);
    EXPECT_NE(bad.job.FLastErrMsg.find("Failed to open progress URL"), std::string::npos);
  }
  {
    // Forced CPU flags never go beyond what the CPU has.
    const int before = dyn::av_get_cpu_flags();
    TParsed p("-cpuflags +mmx+sse+sse2+avx+avx2+avx512+fma3");
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(dyn::av_get_cpu_flags() & ~before, 0);
    // -1 hands CPU flags back to auto-detection, so later tests see the detected set.
    dyn::av_force_cpu_flags(-1);
  }
}

TEST(Options, TargetPresets) {
  fixtures::TempDir dir("transjob");
  const std::string avi = dir.file("pal.avi");
  fixtures::VideoSpec spec;
  spec.codec = "mpeg4";
  spec.container = "avi";
  spec.seconds = 0.5;
  // An mpeg4 AVI gives a video input, and the WAV gives an audio-only one.
  fixtures::WriteVideo(avi, spec);
  const std::string wav = dir.file("sound.wav");
  fixtures::WriteWav(wav, 44100, 2, 0.5);

  {
    TLogCapture log;
    // An explicit "pal-" prefix needs no inputs to pick a norm, so nothing is assumed.
    TParsed p("-target pal-dvd");
    ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
    EXPECT_FALSE(log.Has("Assuming"));
    EXPECT_STREQ(p.o.format, "dvd");
    EXPECT_EQ(Strings(p.o.frame_sizes, p.o.nb_frame_sizes), (TEntries{{"", "720x576"}}));
    EXPECT_EQ(Strings(p.o.codec_names, p.o.nb_codec_names), (TEntries{{"v", "mpeg2video"}, {"a", "ac3"}}));
    EXPECT_EQ(p.Codec("g"), "15");
    EXPECT_EQ(p.Format("muxrate"), "10080000");
  }
  {
    TParsed p("-target film-dv50");
    EXPECT_EQ(Strings(p.o.frame_sizes, p.o.nb_frame_sizes), (TEntries{{"", "720x480"}}));
    EXPECT_EQ(Strings(p.o.frame_pix_fmts, p.o.nb_frame_pix_fmts), (TEntries{{"", "yuv422p"}}));
    EXPECT_EQ(Strings(p.o.frame_rates, p.o.nb_frame_rates), (TEntries{{"", "24000/1001"}}));
    TParsed n("-target ntsc-dv");
    EXPECT_EQ(Strings(n.o.frame_pix_fmts, n.o.nb_frame_pix_fmts), (TEntries{{"", "yuv411p"}}));
    // The string's own generic options beat the target's.
    TParsed g("-g 50 -target pal-vcd");
    EXPECT_EQ(g.Codec("g"), "50");
    // pal-vcd still sets its mux preload while the string's -g is kept.
    EXPECT_FLOAT_EQ(g.o.mux_preload, 0.44f);
  }

  // The norm from the inputs opened so far.
  auto withInput = [&](const std::string& file, AVRational tb, const std::string& target, TLogCapture& log) {
    auto p = std::make_unique<TParsed>("");
    AVFormatContext* ic = nullptr;
    EXPECT_EQ(dyn::avformat_open_input(&ic, file.c_str(), nullptr, nullptr), 0);
    // {0, 0} keeps the file's own time base; {1001, 30000} makes the norm come out as NTSC.
    if (tb.num) ic->streams[0]->time_base = tb;
    auto* f = static_cast<TInputFile*>(dyn::av_mallocz(sizeof(TInputFile)));
    f->ctx = ic;
    p->job.Finput_files = grow_array(p->job.Finput_files, p->job.Fnb_input_files, 1);
    p->job.Finput_files[0] = f;
    p->job.uninit_options(&p->o);
    p->job.init_options(&p->o);
    p->Parse("-target " + target);
    dyn::avformat_close_input(&f->ctx);
    dyn::av_freep(&p->job.Finput_files[0]);
    dyn::av_freep(&p->job.Finput_files);
    p->job.Fnb_input_files = 0;
    (void)log;
    return p;
  };
  {
    TLogCapture log;
    auto p = withInput(avi, {0, 0}, "vcd", log);
    ASSERT_EQ(p->r, 0) << p->job.FLastErrMsg << p->Raised;
    EXPECT_TRUE(log.Ends(llInfo, "Assuming PAL for target."));
    EXPECT_EQ(Strings(p->o.frame_sizes, p->o.nb_frame_sizes), (TEntries{{"", "352x288"}}));
  }
  {
    TLogCapture log;
    auto p = withInput(avi, {1001, 30000}, "vcd", log);
    EXPECT_TRUE(log.Ends(llInfo, "Assuming NTSC for target."));
    EXPECT_EQ(Strings(p->o.frame_sizes, p->o.nb_frame_sizes), (TEntries{{"", "352x240"}}));
  }
  {
    TLogCapture log;
    auto p = withInput(wav, {0, 0}, "vcd", log);
    // With only an audio input there is no video to judge by, so the target throws, and
    // FLastErrMsg holds the same text.
    EXPECT_EQ(p->Raised,
              "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix target with \"pal-\", "
              "\"ntsc-\" or \"film-\",\r\nor set a framerate with \"-r xxx\".");
    EXPECT_EQ(p->job.FLastErrMsg, p->Raised);
  }
}

TEST(Options, PerStreamLookupsOverARealFile) {
  fixtures::TempDir dir("transjob");
  const std::string file = dir.file("av.mp4");
  fixtures::VideoSpec spec;
  spec.codec = "mpeg4";
  spec.audio = true;
  spec.seconds = 0.5;
  fixtures::WriteVideo(file, spec);
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(dyn::avformat_open_input(&ic, file.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(ic->nb_streams, 2u);
  // Streams are told apart by codec type, because the fixture's stream order is not assumed.
  AVStream* video = ic->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? ic->streams[0] : ic->streams[1];
  AVStream* audio = video == ic->streams[0] ? ic->streams[1] : ic->streams[0];

  // The later -c:v libx264 beats -c:v copy, -c:a aac beats -c copy for audio, and -ar:a:0 reaches
  // the audio stream only.
  TParsed p("-c copy -c:a aac -c:v copy -c:v libx264 -ar:a:0 22050");
  ASSERT_EQ(p.r, 0) << p.job.FLastErrMsg;
  char* v = nullptr;
  char* a = nullptr;
  p.job.MatchPerStreamOpt(p.o.codec_names, p.o.nb_codec_names, ic, video, v);
  p.job.MatchPerStreamOpt(p.o.codec_names, p.o.nb_codec_names, ic, audio, a);
  EXPECT_STREQ(v, "libx264");
  EXPECT_STREQ(a, "aac");
  int rate = 0;
  p.job.MatchPerStreamOpt(p.o.audio_sample_rate, p.o.nb_audio_sample_rate, ic, audio, rate);
  EXPECT_EQ(rate, 22050);
  int untouched = 7;
  // No entry matches the video stream, so the output variable keeps its 7.
  p.job.MatchPerStreamOpt(p.o.audio_sample_rate, p.o.nb_audio_sample_rate, ic, video, untouched);
  EXPECT_EQ(untouched, 7);

  // "-ar:x 1" parses, but the lookup against a real stream throws with the check_stream_specifier
  // prefix and records the same text.
  TParsed bad("-ar:x 1");
  int r2 = 0;
  try {
    bad.job.MatchPerStreamOpt(bad.o.audio_sample_rate, bad.o.nb_audio_sample_rate, ic, audio, r2);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("check_stream_specifier: ", 0), 0u) << e.what();
    EXPECT_EQ(bad.job.FLastErrMsg, e.what());
  }
  dyn::avformat_close_input(&ic);

  AVDictionary* d = nullptr;
  dyn::av_dict_set(&d, "b:v", "1M", 0);
  dyn::av_dict_set(&d, "b:a:0", "2M", 0);
  dyn::av_dict_set(&d, "preset", "fast", 0);
  // strip_specifiers returns a new dictionary with the ":..." suffix cut off. b:v and b:a:0
  // collapse to "b", which holds "2M", and d keeps its keys.
  AVDictionary* s = TCustomFFmpegOpt::strip_specifiers(d);
  EXPECT_EQ(DictValue(s, "b", ""), "2M");
  EXPECT_EQ(DictValue(s, "preset", ""), "fast");
  EXPECT_EQ(DictValue(d, "b:v", ""), "1M");
  dyn::av_dict_free(&s);
  dyn::av_dict_free(&d);
}

TEST(Options, HostileStringsEndInAResultOrAnErrorWithItsText) {
  const std::string hostile[] = {
      "-metadata \"title=unbalanced",
      "\"\"\"\"\" -t",
      "-f \\\"\\\\\" -y",
      std::string("-metadata k=\xff\xfe\x01\x7f -y"),
      "- -- --- -no -noy -nonosuch",
      "-ss 99999999999999999999999",
      "-t -9223372036854775808",
      "-fs 9223372036854775807 -fs -1",
      "-c:" + std::string(5000, 'v') + " copy",
      "-map_channel 0.0.0 -streamid 0:1",
  };
  for (const std::string& s : hostile)
    for (bool halt : {true, false}) {
      TParsed p(s, "", true, halt);
      // Each string must end in a code of 0 or less, or in a caught exception, with halt on or
      // off; never in a positive result.
      EXPECT_TRUE(p.r <= 0 || p.r == INT32_MIN) << s;
    }
  // Thousands of options.
  std::string many;
  // 3000 rounds, each adding one metadata entry and one codec-name entry.
  for (int i = 0; i < 3000; i++) many += " -metadata:s:" + std::to_string(i) + " k=v -c:a:" + std::to_string(i) + " copy";
  TParsed p(many);
  EXPECT_EQ(p.r, 0);
  EXPECT_EQ(p.o.nb_metadata, 3000);
  EXPECT_EQ(p.o.nb_codec_names, 3000);
  // A presets text of many lines.
  std::string lines;
  // 20000 comment-plus-acodec pairs, the acodec lines ended by "<CRLF>", give 20000 codec names.
  for (int i = 0; i < 20000; i++) lines += "# comment " + std::to_string(i) + "\r\nacodec=aac<CRLF>";
  TParsed q("", lines);
  EXPECT_EQ(q.r, 0);
  EXPECT_EQ(q.o.nb_codec_names, 20000);
}

namespace {
// Rows and values of every kind; process-wide rows (loglevel, max_alloc,
// cpuflags, progress) stay out, they are tested on their own.
const char* const Pieces[] = {
    "-ss", "-t", "-to", "-f", "-c", "-c:v", "-c:a:0", "-codec:s", "-acodec", "-vcodec", "-scodec", "-dcodec", "-y",
    "-n", "-noy", "-an", "-vn", "-sn", "-dn", "-r", "-s", "-ar", "-ac", "-q", "-qscale", "-qscale:a", "-aq", "-b",
    "-ab", "-b:v", "-profile", "-timecode", "-vsync", "-target", "-vtag", "-atag", "-absf", "-vbsf", "-vf", "-af",
    "-filter", "-frames:v", "-vframes", "-aframes", "-dframes", "-metadata", "-map_metadata", "-disposition",
    "-TimeStart", "-TimeLength", "-timestart", "-itsoffset", "-muxdelay", "-channel_layout", "-h", "-benchmark",
    "-sameq", "-pre", "-VideoInputHook", "-maxrate", "-preset", "-nosuch", "-", "--", "1", "-1", "0", "2.5",
    "0,5", "1e308", "99999999999999999999", "00:00:01.5", "copy", "h264", "pal-dvd", "vcd", "stereo", "5.1", "cfr",
    "drop", "a", "v:0", ":", "\"", "\\\"", "\"\"", "\xE4\xB8\xAD", "\xFF", "k=v", "",
};
// Preset fragments covering empty keys or values, a lone "=", comments and line ends.
const char* const PresetPieces[] = {"acodec=aac", "vcodec=copy", "maxrate=1M", "b:v=2M", "=", "x", "#c", "<CRLF>",
                                    "\n", "\r\n", "key=", "=value", "nosuch=1", "g=abc"};

// Gives 0 to maxWords-1 words. One word in ten is a raw byte from 1 to 255, never NUL, and two
// words in three get a trailing space, so fragments sometimes run together.
std::string RandomText(std::mt19937& rng, const char* const* pieces, size_t count, int maxWords) {
  std::string s;
  const int n = int(rng() % maxWords);
  for (int i = 0; i < n; i++) {
    if (rng() % 10 == 0) s += char(1 + rng() % 255);
    else s += pieces[rng() % count];
    if (rng() % 3) s += ' ';
  }
  return s;
}
}  // namespace

TEST(Options, BoundedRandomInput) {
  const char* e = std::getenv("TRANSCODER_FUZZ_ITERATIONS");
  // A positive TRANSCODER_FUZZ_ITERATIONS overrides the 1500 rounds; the fixed seed makes each
  // round reproducible.
  const int iterations = e && std::atoi(e) > 0 ? std::atoi(e) : 1500;
  std::mt19937 rng(20261212u);
  const TLogLevel level = DefaultLogger()->LogLevel();
  // Logging is quieted for the loop, and the level is restored afterwards.
  DefaultLogger()->SetLogLevel(llQuiet);
  for (int i = 0; i < iterations; i++) {
    const std::string options = RandomText(rng, Pieces, std::size(Pieces), 14);
    // Preset text comes in about one round in three; direction and halt are drawn per round.
    const std::string presets = rng() % 3 ? "" : RandomText(rng, PresetPieces, std::size(PresetPieces), 6);
    TParsed p(options, presets, rng() % 2, rng() % 2);
    // A refused option text comes with its error text.
    if (p.r < 0 && p.r != INT32_MIN && p.job.HaltOnInvalidOption) {
      EXPECT_FALSE(p.job.FLastErrMsg.empty()) << options;
    }
  }
  DefaultLogger()->SetLogLevel(level);
  // The separator is left at '.' for the tests that run afterwards.
  SetUserDecimalSeparator('.');
}
