// Clip export and GPS extraction on the stream-copy road, end to end through
// the encoder, checked in the written files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "Files.h"
#include "FFDecode.h"
#include "FixtureGen.h"
#include "TranscoderTest.h"
#include "TransrunTest.h"

using namespace transruntest;
using transcodertest::TLogCapture;

namespace {

int64_t FileSize(const std::string& APath) {
  struct stat sb;
  return stat(APath.c_str(), &sb) == 0 ? int64_t(sb.st_size) : -1;
}

using testsupport::ReadBytes;

// Every stream's DTS rises strictly from packet to packet.
void ExpectMonotonic(const TFileFacts& f) {
  for (size_t s = 0; s < f.Streams.size(); s++) {
    double last = -1e18;
    for (const TPacketFact& p : f.Packets) {
      if (p.Stream != int(s)) continue;
      EXPECT_GT(p.Dts, last) << "stream " << s;
      last = p.Dts;
    }
  }
}

} // namespace

TEST(Clip, StreamCopyClipHasItsStreamsTimesAndTrack) {
  TLogCapture log;
  const std::string out = TempPath("clip.mp4");
  TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("00:00:03.000", "00:00:02.000"));
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_EQ(r.Terminations.size(), 2u) << log.Dump();
  EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;
  EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;

  const TFileFacts f = ReadFacts(out);
  ASSERT_TRUE(f.Opened);
  ASSERT_EQ(f.Streams.size(), 3u);
  EXPECT_EQ(f.Streams[0].Codec, "h264");
  EXPECT_EQ(f.Streams[1].Codec, "aac");
  EXPECT_EQ(f.Streams[2].Codec, "mov_text");

  // Key frames at 0, 2, 4 and 6 s: the video starts with the one at 4 s,
  // shifted by the start; the sound starts at the start.
  EXPECT_NEAR(f.FirstPts(AVMEDIA_TYPE_VIDEO), 1.0, 0.001);
  EXPECT_EQ(f.Count(AVMEDIA_TYPE_VIDEO), 25);
  EXPECT_GE(f.FirstPts(AVMEDIA_TYPE_AUDIO), 0.0);
  EXPECT_LT(f.FirstPts(AVMEDIA_TYPE_AUDIO), 0.03);
  for (const TPacketFact& p : f.Packets) {
    if (p.Stream == 0 && p.Pts == f.FirstPts(AVMEDIA_TYPE_VIDEO)) {
      EXPECT_TRUE(p.Key);
    }
    EXPECT_LT(p.Pts, 2.0) << "stream " << p.Stream;
  }
  EXPECT_NEAR(f.Duration, 2.0, 0.05);
  ExpectMonotonic(f);

  // The GPS items of seconds 3 and 4, at 0 and 1 s.
  std::vector<std::string> texts;
  for (const TPacketFact& p : f.Packets)
    if (p.Stream == 2 && p.Data.size() > 2) texts.push_back(p.Data.substr(2));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], GpsItem(3));
  EXPECT_EQ(texts[1], GpsItem(4));

  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(out));
  EXPECT_EQ(d.SubtitleStreamCount(), 1);
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().Width, 320);

  // The last report tells what was written.
  ASSERT_FALSE(r.Progress.empty());
  const TProgressInfo& last = r.Progress.back();
  EXPECT_EQ(last.CurrentSize, FileSize(out));
  EXPECT_EQ(last.TotalDuration, 2000000);
  EXPECT_EQ(last.FrameNumber, 25);
  EXPECT_NEAR(double(last.CurrentDuration), 2000000.0, 50000.0);

  EXPECT_TRUE(log.Ends(llInfo, "  Stream #0:0 -> #0:0 (copy) (Video)")) << log.Dump();
  EXPECT_TRUE(log.Ends(llInfo, "  Stream #0:1 -> #0:1 (copy) (Audio)"));
  EXPECT_TRUE(log.Ends(llVerbose, "No more output streams to write to, finishing."));
  EXPECT_TRUE(log.Has("frame=   25 fps=")) << log.Dump();
  EXPECT_TRUE(log.Has("video:27kB audio:"));
}

// One input stream copied into two output streams: both hold every packet of
// the source, payload and times alike (the first shares the read packet's
// data, the last takes it over).
TEST(Clip, AStreamCopiedTwiceFillsBothOutputStreams) {
  const std::string out = TempPath("twice.mp4");
  TRunResult r = RunTask(Source("av.mp4"), out, " -map 0:v -map 0:v -c copy -y ");
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_FALSE(r.Terminations.empty());
  EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;

  const TFileFacts src = ReadFacts(Source("av.mp4")), f = ReadFacts(out);
  ASSERT_TRUE(f.Opened);
  ASSERT_EQ(f.Streams.size(), 2u);
  std::vector<TPacketFact> video, first, second;
  const int v = src.StreamOf(AVMEDIA_TYPE_VIDEO);
  for (const TPacketFact& p : src.Packets)
    if (p.Stream == v) video.push_back(p);
  for (const TPacketFact& p : f.Packets) (p.Stream == 0 ? first : second).push_back(p);
  ASSERT_EQ(first.size(), video.size());
  ASSERT_EQ(second.size(), video.size());
  for (size_t i = 0; i < video.size(); i++) {
    EXPECT_EQ(first[i].Data, video[i].Data) << i;
    EXPECT_EQ(second[i].Data, video[i].Data) << i;
    EXPECT_DOUBLE_EQ(first[i].Pts, second[i].Pts) << i;
    EXPECT_DOUBLE_EQ(first[i].Dts, second[i].Dts) << i;
  }
}

TEST(Clip, ARangeBeyondTheInputEndsWithTheInput) {
  const std::string out = TempPath("tail.mp4");
  TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("00:00:06.000", "00:00:05.000"));
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;
  const TFileFacts f = ReadFacts(out);
  ASSERT_TRUE(f.Opened);
  EXPECT_NEAR(f.FirstPts(AVMEDIA_TYPE_VIDEO), 0.0, 0.001);
  EXPECT_EQ(f.Count(AVMEDIA_TYPE_VIDEO), 50);
  ExpectMonotonic(f);
}

TEST(Gps, ExtractionWritesExactlyTheTrackPayloads) {
  const std::string out = TempPath("sub.txt");
  TRunResult r = RunTask(Source("av.mp4"), out, " -an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y ");
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;

  std::string expected;
  for (int i = 0; i < 8; i++) expected += GpsItem(i);
  EXPECT_EQ(ReadBytes(out), expected);
}

TEST(Clip, ALoopedInputIsReadAgainWithShiftedTimes) {
  const std::string once = TempPath("once.mp4"), thrice = TempPath("thrice.mp4");
  TRunResult r1 = RunTask(Source("av.mp4"), once, " -c copy -sn -y ");
  TRunSetup loop;
  loop.InputOptions = " -stream_loop 2 ";
  TRunResult r3 = RunTask(Source("av.mp4"), thrice, " -c copy -sn -y ", loop);
  ASSERT_EQ(r3.SetOutputResult, 0) << r3.SetOutputError;
  ASSERT_EQ(r3.Terminations.size(), 2u);
  EXPECT_TRUE(r3.Terminations[0].Finished) << r3.Terminations[0].ExceptionMsg;
  const TFileFacts f1 = ReadFacts(once), f3 = ReadFacts(thrice);
  ASSERT_TRUE(f1.Opened && f3.Opened);
  EXPECT_EQ(f3.Count(AVMEDIA_TYPE_VIDEO), 3 * f1.Count(AVMEDIA_TYPE_VIDEO));
  EXPECT_NEAR(f3.LastPts(AVMEDIA_TYPE_VIDEO), f1.LastPts(AVMEDIA_TYPE_VIDEO) + 16.0, 0.05);
  ExpectMonotonic(f3);
}

TEST(Clip, ProgressTextEndsTheRunWithItsTotals) {
  const std::string out = TempPath("progress.mp4"), text = TempPath("progress.txt");
  TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("00:00:03.000", "00:00:02.000") + " -progress " + text);
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_TRUE(r.Terminations[0].Finished);
  const std::string p = ReadBytes(text);
  EXPECT_NE(p.find("frame=25\n"), std::string::npos) << p;
  EXPECT_NE(p.find("total_size=" + std::to_string(FileSize(out)) + "\n"), std::string::npos) << p;
  EXPECT_NE(p.find("out_time=00:00:02."), std::string::npos) << p;
  ASSERT_GE(p.size(), 13u);
  EXPECT_EQ(p.substr(p.size() - 13), "progress=end\n");
}

// Option texts as the splitter reads them. A quote the text never closes
// would swallow the options after it (here "-c copy", so the clip would be
// re-encoded): the set-up refuses it, and the file already at the output's
// place stays as it was.
TEST(Clip, QuotesInTheOptionText) {
  struct Case {
    const char* options;
    const char* title;     // the clip's title; nullptr: the set-up fails
    const char* error;     // the start of the set-up's error
  };
  const Case cases[] = {
      {R"( -metadata "title=abc def" -c copy -y )", "abc def", nullptr},
      {R"( -metadata title="abc def"ghi -c copy )", "abc defghi", nullptr},
      {R"( -metadata "title=say \"hi\"" -c copy )", "say \"hi\"", nullptr},
      {R"( -metadata "title=C:\dir\\" -c copy )", "C:\\dir\\", nullptr},
      {R"( -c copy -metadata title=abc\)", "abc\\", nullptr},
      {R"( -c copy -metadata "title=abc"")", "abc\"", nullptr},
      {R"( -metadata "title=abc -c copy )", nullptr, "Unclosed quote in the options at: \"title=abc -c copy\r\n"},
      {R"( -metadata "title=abc\" -c copy )", nullptr, "Unclosed quote in the options at: \"title=abc\\\" -c copy\r\n"},
      {R"( -c copy -metadata title=a "b)", nullptr, "Unclosed quote in the options at: \"b\r\n"},
      {R"( -c copy -metadata "" )", nullptr, "No \"=\" character in metadata string ."},
      {R"( -c copy "" )", nullptr, "Failed to parse options\r\n"},
  };
  const std::string before = "an earlier clip";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = TempPath("quotes" + std::to_string(n++) + ".mp4");
    testsupport::WriteBytes(out, before);
    TLogCapture log;
    TRunResult r = RunTask(Source("av.mp4"), out, c.options);
    if (!c.title) {
      EXPECT_LT(r.SetOutputResult, 0);
      EXPECT_EQ(r.SetOutputError.rfind(c.error, 0), 0u) << r.SetOutputError;
      EXPECT_EQ(ReadBytes(out), before);
      continue;
    }
    ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;
    const TFileFacts f = ReadFacts(out);
    ASSERT_TRUE(f.Opened);
    EXPECT_EQ(f.Title, c.title);
    EXPECT_TRUE(log.Has("  Stream #0:0 -> #0:0 (copy)")) << log.Dump();
  }
  // Nothing is made where no file was.
  const std::string none = TempPath("quotes-none.mp4");
  EXPECT_LT(RunTask(Source("av.mp4"), none, R"( -metadata "title=abc -c copy )").SetOutputResult, 0);
  EXPECT_EQ(access(none.c_str(), F_OK), -1);
  // The input's option text is read the same way.
  TRunSetup in;
  in.InputOptions = R"( -itsoffset "1 )";
  EXPECT_THROW(RunTask(Source("av.mp4"), none, " -c copy ", in), std::runtime_error);
  EXPECT_EQ(access(none.c_str(), F_OK), -1);
}

// Option values that once ended the process: each ends in its error or in a
// clip. The sanitizer run checks the crashes and leaks behind them.
TEST(Clip, OptionValuesRefusedWithTheirErrors) {
  std::string matrix;
  for (int i = 0; i < 64; i++) matrix += (i ? "," : "") + std::to_string(16 + i);
  struct Case {
    const char* input;
    std::string output;
    const char* error;  // the start of the error; nullptr: the clip is made
  };
  const Case cases[] = {
      {" -discard x ", " -c copy ", "AddTask failed: Error parsing discard x."},
      {" -discard:v nokey ", " -c copy ", nullptr},
      {"", " -filter_threads -1 -t 1 -vcodec mpeg4 ",
       "The value for \"filter_threads\" was \"-1\" which is invalid: a thread count is 0 (automatic) or more\r\n"
       "Failed to set value \"-1\" for option \"filter_threads\""},
      {"", " -filter_complex_threads -2 -t 1 -vcodec mpeg4 ",
       "The value for \"filter_complex_threads\" was \"-2\" which is invalid"},
      {"", " -filter_threads x ", "Expected integer for \"filter_threads\" but found \"x\""},
      {"", " -filter_threads 2 -t 1 -vcodec mpeg4 ", nullptr},
      {"", " -t 1 -vcodec mpeg4 -chroma_intra_matrix " + matrix + " ", nullptr},
      {"", " -t 1 -vcodec mpeg4 -chroma_intra_matrix 1,2 ", "Syntax error in matrix \"1,2\" at coeff 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + c.output);
    const std::string out = TempPath("values" + std::to_string(n++) + ".mp4");
    TRunSetup setup;
    setup.InputOptions = c.input;
    std::string error;
    TRunResult r;
    try {
      r = RunTask(Source("av.mp4"), out, c.output, setup);
      error = r.SetOutputError;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(access(out.c_str(), F_OK), -1);
      continue;
    }
    ASSERT_EQ(r.SetOutputResult, 0) << error;
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;
    EXPECT_TRUE(ReadFacts(out).Opened);
  }
}

// A copied clip's time line begins at its start: the sound from there, the
// first picture the first key picture decoded at or after it (key pictures
// every 2 s), at its distance from the start. With B-frames a key picture is
// decoded before it is shown: one shown at the start gives way to the next.
TEST(Clip, ACopiedClipsFirstPictureIsTheFirstKeyPictureDecodedAtOrAfterItsStart) {
  fixtures::VideoSpec spec;
  spec.gop = 50;
  spec.seconds = 8;
  spec.audio = true;
  spec.bframes = 2;
  const std::string reordered = TempPath("bframes.mp4");
  fixtures::WriteVideo(reordered, spec);
  struct {
    const std::string& source;
    const char* from;
    double picture;  // the first picture's time in the clip
  } cases[] = {
      {Source("av.mp4"), "00:00:05.200", 0.8}, {Source("av.mp4"), "00:00:04.000", 0.0},
      {reordered, "00:00:05.200", 0.8},        {reordered, "00:00:04.000", 2.0},
      {reordered, "00:00:03.900", 0.1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.source + " from " + c.from);
    const std::string out = TempPath("start.mp4");
    TRunResult r = RunTask(c.source, out, ClipOptions(c.from, "00:00:02.000"));
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg;
    const TFileFacts f = ReadFacts(out);
    ASSERT_TRUE(f.Opened);
    EXPECT_NEAR(f.FirstPts(AVMEDIA_TYPE_VIDEO), c.picture, 0.001);
    EXPECT_GE(f.FirstPts(AVMEDIA_TYPE_AUDIO), 0.0);
    EXPECT_LT(f.FirstPts(AVMEDIA_TYPE_AUDIO), 0.03);
  }
}
