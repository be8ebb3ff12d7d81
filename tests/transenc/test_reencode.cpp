// Clip exports that re-encode, end to end through the encoder: the written
// clips are read back with the libraries (each picture tells its number in
// bars along its bottom) and with the program's own decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "FFDecode.h"
#include "FFEncode.h"
#include "Files.h"
#include "FixtureGen.h"
#include "TranscoderTest.h"
#include "TransrunTest.h"
#include "Wait.h"

using transcodertest::TLogCapture;
using transruntest::RunTask;
using transruntest::TRunResult;
using transruntest::TRunSetup;

namespace {

fixtures::TempDir& Dir() {
  static fixtures::TempDir dir("transenc");
  return dir;
}

const std::string& Source(const std::string& AName);

std::string Make(const std::string& AName) {
  const std::string path = Dir().file(AName);
  fixtures::VideoSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.fps = 25;
  spec.gop = 25;
  spec.seconds = 3;
  spec.audio = true;
  if (AName == "av.mp4") {
  } else if (AName == "rot90.mp4") {
    spec.rotation = 90;
    spec.seconds = 1;
  } else if (AName == "rot180.mp4") {
    spec.rotation = 180;
    spec.seconds = 1;
  } else if (AName == "silent.mp4") {
    spec.audio = false;
    spec.seconds = 2;
  } else if (AName == "gps.mp4") {
    spec.seconds = 2;
    for (int i = 0; i < 2; i++) spec.gpsSentences.push_back(fixtures::VideoGpsItem(22.5 + i * 0.01, 114.0));
  } else if (AName == "bframes.mp4") {
    spec.bframes = 2;
    spec.seconds = 2;
  } else if (AName == "damaged.mp4") {
    fixtures::WriteDamaged(path, Source("av.mp4"));
  } else if (AName == "unknown.mp4") {
    // av.mp4 whose video sample entry names a codec no library knows.
    std::string bytes = testsupport::ReadBytes(Source("av.mp4"));
    const size_t at = bytes.find("avc1", bytes.find("stsd"));
    if (at == std::string::npos) throw std::runtime_error("av.mp4 has no avc1 entry");
    bytes.replace(at, 4, "qqq1");
    testsupport::WriteBytes(path, bytes);
  } else if (AName == "sizes.ts") {
    // Two pieces of MPEG-TS one after the other: the picture size changes
    // after the first second.
    fixtures::VideoSpec a = spec, b = spec;
    a.container = b.container = "ts";
    a.audio = b.audio = false;
    a.seconds = b.seconds = 1;
    b.width = 320;
    b.height = 240;
    fixtures::WriteVideo(path + ".a", a);
    fixtures::WriteVideo(path + ".b", b);
    std::ofstream out(path, std::ios::binary);
    for (const char* part : {".a", ".b"}) {
      std::ifstream in(path + part, std::ios::binary);
      out << in.rdbuf();
    }
  } else {
    throw std::runtime_error("unknown source " + AName);
  }
  if (AName != "damaged.mp4" && AName != "sizes.ts" && AName != "unknown.mp4") fixtures::WriteVideo(path, spec);
  return path;
}

// Generated sources, made once per run.
const std::string& Source(const std::string& AName) {
  static testsupport::TMadeFiles made(Make);
  return made.Get(AName);
}

// What a written clip holds, read with the libraries.
struct TClip {
  bool Opened = false;
  std::vector<std::string> Codecs;  // per stream
  int Width = 0, Height = 0;
  AVRational FrameRate{0, 0};
  double Rotation = 0;
  std::vector<int> Numbers;  // the number each decoded picture shows, in order
  std::vector<double> VideoPts, AudioPts;  // packet times, seconds
  std::vector<double> KeyPts;              // video key packets, seconds
};

// The number a picture shows in its bars (along the bottom of the source).
// Where the bars are after the picture was turned by ATurn degrees clockwise.
int PictureNumber(const AVFrame* f, int ATurn) {
  int n = 0;
  for (int k = 0; k < 16; k++) {
    int x, y;
    switch (ATurn) {
    case 90: x = 1, y = (2 * k + 1) * f->height / 32; break;
    case 180: x = f->width - 1 - (2 * k + 1) * f->width / 32, y = 1; break;
    default: x = (2 * k + 1) * f->width / 32, y = f->height - 2; break;
    }
    n = n * 2 + (f->data[0][y * f->linesize[0] + x] > 128 ? 1 : 0);
  }
  return n;
}

TClip ReadClip(const std::string& APath, int ATurn = 0) {
  TClip c;
  AVFormatContext* ic = nullptr;
  if (dyn::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return c;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> guard(&ic, dyn::avformat_close_input);
  if (dyn::avformat_find_stream_info(ic, nullptr) < 0) return c;
  c.Opened = true;
  int vs = -1;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    c.Codecs.push_back(dyn::avcodec_get_name(st->codecpar->codec_id));
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && vs < 0) {
      vs = int(i);
      c.Width = st->codecpar->width;
      c.Height = st->codecpar->height;
      c.FrameRate = st->avg_frame_rate;
      c.Rotation = get_rotation(st);
    }
  }
  AVCodecContext* dec = nullptr;
  if (vs >= 0) {
    const AVCodec* codec = dyn::avcodec_find_decoder(ic->streams[vs]->codecpar->codec_id);
    dec = dyn::avcodec_alloc_context3(codec);
    dyn::avcodec_parameters_to_context(dec, ic->streams[vs]->codecpar);
    if (dyn::avcodec_open2(dec, codec, nullptr) < 0) dyn::avcodec_free_context(&dec);
  }
  AVPacket* pkt = dyn::av_packet_alloc();
  AVFrame* frame = dyn::av_frame_alloc();
  auto drain = [&] {
    while (dec && dyn::avcodec_receive_frame(dec, frame) >= 0) {
      c.Numbers.push_back(PictureNumber(frame, ATurn));
      dyn::av_frame_unref(frame);
    }
  };
  while (dyn::av_read_frame(ic, pkt) >= 0) {
    AVStream* st = ic->streams[pkt->stream_index];
    const double t = pkt->pts == AV_NOPTS_VALUE ? -1e9 : pkt->pts * av_q2d(st->time_base);
    if (pkt->stream_index == vs) {
      c.VideoPts.push_back(t);
      if (pkt->flags & AV_PKT_FLAG_KEY) c.KeyPts.push_back(t);
      if (dec && dyn::avcodec_send_packet(dec, pkt) >= 0) drain();
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      c.AudioPts.push_back(t);
    }
    dyn::av_packet_unref(pkt);
  }
  if (dec) {
    dyn::avcodec_send_packet(dec, nullptr);
    drain();
  }
  dyn::av_frame_free(&frame);
  dyn::av_packet_free(&pkt);
  dyn::avcodec_free_context(&dec);
  return c;
}

double Min(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

// The clip option text of the main window with a codec name.
std::string ClipOptions(const std::string& ABegin, const std::string& ALength, const std::string& ACodec) {
  return " -ss " + ABegin + " -t " + ALength + " -acodec copy  -vcodec " + ACodec + " -y ";
}

// Frames the program's own decoder reads from a file.
int DecodedByProgram(const std::string& APath) {
  TFFDecoder d;
  if (!d.LoadFile(APath)) return -1;
  int n = 0;
  while (d.Decode() && n < 10000) n++;
  return n;
}

void ExpectEnded(const TRunResult& r, const TLogCapture& log) {
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_EQ(r.Terminations.size(), 2u) << log.Dump();
  EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg << log.Dump();
  EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;
}

} // namespace

// A clip of one second from 1 s: 25 pictures, numbers 25 to 49 in order (so
// nothing is lost when the encoder is drained), at the source's size and
// rate, with the copied sound beside it from 0.
TEST(Reencode, ClipHasRangeRateSizeAndSound) {
  for (const char* codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    if (fixtures::EncoderFor(codec).empty()) continue;
    TLogCapture log;
    const std::string out = Dir().file(std::string("clip_") + codec + ".mp4");
    const TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("1", "1", codec));
    ExpectEnded(r, log);
    const TClip c = ReadClip(out);
    ASSERT_TRUE(c.Opened);
    ASSERT_EQ(c.Codecs.size(), 2u);
    EXPECT_EQ(c.Codecs[0], codec);
    EXPECT_EQ(c.Codecs[1], "aac");
    EXPECT_EQ(c.Width, 160);
    EXPECT_EQ(c.Height, 120);
    EXPECT_EQ(av_cmp_q(c.FrameRate, AVRational{25, 1}), 0) << c.FrameRate.num << "/" << c.FrameRate.den;
    ASSERT_EQ(c.Numbers.size(), 25u);
    for (int i = 0; i < 25; i++) EXPECT_EQ(c.Numbers[i], 25 + i) << i;
    EXPECT_NEAR(Min(c.VideoPts), 0.0, 0.001);
    EXPECT_NEAR(Max(c.VideoPts), 0.96, 0.001);
    EXPECT_GE(Min(c.AudioPts), 0.0);
    EXPECT_LT(Min(c.AudioPts), 0.03);
    EXPECT_LT(Max(c.AudioPts), 1.0);
    EXPECT_EQ(DecodedByProgram(out), 25);
  }
}

// The source's display rotation is applied to the pictures; the clip says
// no rotation of its own.
TEST(Reencode, RotationIsAppliedToThePictures) {
  const struct {
    const char* Source;
    int Turn, Width, Height;
  } cases[] = {{"rot90.mp4", 90, 120, 160}, {"rot180.mp4", 180, 160, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    TLogCapture log;
    const std::string out = Dir().file(std::string("turned_") + c.Source);
    ExpectEnded(RunTask(Source(c.Source), out, ClipOptions("0", "1", "h264")), log);
    const TClip clip = ReadClip(out, c.Turn);
    EXPECT_EQ(clip.Width, c.Width);
    EXPECT_EQ(clip.Height, c.Height);
    EXPECT_EQ(clip.Rotation, 0.0);
    ASSERT_EQ(clip.Numbers.size(), 25u);
    for (int i = 0; i < 25; i++) EXPECT_EQ(clip.Numbers[i], i) << i;
  }
}

// A picture size that changes in the middle rebuilds the graph; the clip
// keeps the size it started with and every picture of both parts.
TEST(Reencode, SizeChangeRebuildsTheGraph) {
  TLogCapture log;
  const std::string out = Dir().file("sizes.mp4");
  ExpectEnded(RunTask(Source("sizes.ts"), out, " -vcodec h264 -y "), log);
  const TClip c = ReadClip(out);
  EXPECT_EQ(c.Width, 160);
  EXPECT_EQ(c.Height, 120);
  ASSERT_EQ(c.Numbers.size(), 50u) << log.Dump();
  for (int i = 0; i < 50; i++) EXPECT_EQ(c.Numbers[i], i % 25) << i;
}

// The task pauses itself in its first report; the test then stops it,
// resumes it, or steps it (the step ends at the next picture, where the
// gate closes again) and resumes it. One termination each; a finished clip
// has every picture.
TEST(Control, PausedReencodeStopsResumesOrSteps) {
  struct TCase {
    const char* Name;
    bool Step;
    bool Finished;
  };
  const TCase cases[] = {{"stop", false, false}, {"resume", false, true}, {"step", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = Dir().file(std::string("paused-") + c.Name + ".mp4");
    TRunSetup setup;
    setup.ThreadCount = 1;
    setup.WhilePaused = [&](TFFEncoder& AEnc) {
      if (!c.Finished) {
        AEnc.Stop(true);
        return;
      }
      if (c.Step) {
        TFFmpeg* job = AEnc.FFmpegs(0);
        AEnc.Step();
        // The gate closes again after one picture (bounded wait, no timing).
        testsupport::WaitFor([&] { return !job->FSuspender.IsSet(); });
        EXPECT_FALSE(job->FSuspender.IsSet());
      }
      AEnc.Resume();
    };
    TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("0", "3", "h264"), setup);
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_EQ(r.Terminations[0].Finished, c.Finished);
    EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;
    const TClip clip = ReadClip(out);
    ASSERT_TRUE(clip.Opened);
    if (c.Finished) {
      ASSERT_EQ(clip.Numbers.size(), 75u);
      EXPECT_EQ(clip.Numbers.back(), 74);
    }
  }
}

// Damaged, silent or reordered sources give a clip of what could be read;
// an encoder the build lacks is refused when the output is set.
TEST(Failure, BadSourcesEndInOneTermination) {
  for (const char* name : {"damaged.mp4", "silent.mp4", "bframes.mp4"}) {
    SCOPED_TRACE(name);
    TLogCapture log;
    const std::string out = Dir().file(std::string("bad-") + name);
    TRunSetup setup;
    setup.ThreadCount = 1;
    TRunResult r = RunTask(Source(name), out, ClipOptions("0", "2", "h264"), setup);
    ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
    ASSERT_EQ(r.Terminations.size(), 2u);
    if (std::string(name) == "damaged.mp4") {
      if (r.Terminations[0].Finished) {
        EXPECT_TRUE(ReadClip(out).Opened);
      }
      continue;
    }
    EXPECT_TRUE(r.Terminations[0].Finished) << r.Terminations[0].ExceptionMsg << log.Dump();
    const TClip c = ReadClip(out);
    ASSERT_EQ(c.Numbers.size(), 50u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(c.Numbers[i], i) << i;
  }
  const TRunResult r = RunTask(Source("av.mp4"), Dir().file("nosuch.mp4"), ClipOptions("0", "1", "nosuchcodec"));
  EXPECT_LT(r.SetOutputResult, 0);
  EXPECT_FALSE(r.SetOutputError.empty());
}

// The sound encoded again beside the picture: frames over the clip's second
// from 0, in step with the video. MP2 lists the channel layouts it takes and
// none is asked for: the list handed to the graph is freed with the run.
TEST(Reencode, SoundEncodedBesideThePicture) {
  struct Case {
    const char* Codec;
    const char* Output;
  } cases[] = {{"aac", "aac.mp4"}, {"mp2", "mp2.mkv"}};
  for (const Case& k : cases) {
    TLogCapture log;
    const std::string out = Dir().file(k.Output);
    ExpectEnded(RunTask(Source("av.mp4"), out, std::string(" -ss 1 -t 1 -acodec ") + k.Codec + " -vcodec h264 -y "),
                log);
    const TClip c = ReadClip(out);
    ASSERT_EQ(c.Codecs.size(), 2u) << k.Codec;
    EXPECT_EQ(c.Codecs[1], k.Codec);
    EXPECT_EQ(c.Numbers.size(), 25u) << k.Codec;
    EXPECT_NEAR(Min(c.AudioPts), 0.0, 0.03) << k.Codec;
    EXPECT_GT(Max(c.AudioPts), 0.9) << k.Codec;
    EXPECT_LT(Max(c.AudioPts), 1.0) << k.Codec;
  }
}

// A text track drawn into the video through a graph: the canvas takes no
// text (a warning says so), stays transparent, and every picture passes;
// its canvas is pushed and flushed without holding the video back.
TEST(Reencode, SubtitleTrackDrawnIntoTheVideo) {
  TLogCapture log;
  const std::string out = Dir().file("overlay.mp4");
  ExpectEnded(RunTask(Source("gps.mp4"), out, " -filter_complex [0:v][0:s]overlay[v] -map [v] -vcodec h264 -y "),
              log);
  EXPECT_TRUE(log.Has("sub2video: non-bitmap subtitle")) << log.Dump();
  const TClip c = ReadClip(out);
  EXPECT_EQ(c.Width, 160);
  // The overlay repeats the last picture up to the end of the last text.
  ASSERT_GE(c.Numbers.size(), 50u);
  ASSERT_LE(c.Numbers.size(), 51u);
  for (size_t i = 0; i < c.Numbers.size(); i++) EXPECT_EQ(c.Numbers[i], std::min<int>(int(i), 49)) << i;
}

// Output rate and size: -r 50 shows each picture twice, -r 10 drops to one
// in two or three in order, -s scales; -force_key_frames source makes the
// source's key pictures key pictures of the clip.
TEST(Reencode, RateSizeAndKeyFrameOptions) {
  {
    TLogCapture log;
    const std::string out = Dir().file("r50.mp4");
    ExpectEnded(RunTask(Source("av.mp4"), out, " -t 1 -r 50 -vcodec h264 -an -y "), log);
    const TClip c = ReadClip(out);
    EXPECT_EQ(av_cmp_q(c.FrameRate, AVRational{50, 1}), 0);
    ASSERT_EQ(c.Numbers.size(), 50u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(c.Numbers[i], i / 2) << i;
  }
  {
    TLogCapture log;
    const std::string out = Dir().file("r10.mp4");
    ExpectEnded(RunTask(Source("av.mp4"), out, " -t 2 -r 10 -vcodec h264 -an -y "), log);
    const TClip c = ReadClip(out);
    ASSERT_GE(c.Numbers.size(), 19u);
    ASSERT_LE(c.Numbers.size(), 21u);
    // The conversion runs about one output frame behind its input.
    for (size_t i = 1; i < c.Numbers.size(); i++) {
      EXPECT_GE(c.Numbers[i] - c.Numbers[i - 1], 1) << i;
      EXPECT_LE(c.Numbers[i] - c.Numbers[i - 1], 3) << i;
    }
    EXPECT_GE(c.Numbers.back(), 40);
  }
  {
    TLogCapture log;
    const std::string out = Dir().file("small.mp4");
    ExpectEnded(RunTask(Source("av.mp4"), out, " -t 2 -s 80x60 -force_key_frames source -vcodec h264 -an -y "), log);
    const TClip c = ReadClip(out);
    EXPECT_EQ(c.Width, 80);
    EXPECT_EQ(c.Height, 60);
    EXPECT_EQ(c.Numbers.size(), 50u);
    EXPECT_NE(std::find(c.KeyPts.begin(), c.KeyPts.end(), 1.0), c.KeyPts.end());
  }
}

// A simple graph must have one input and one output; any other shape ends
// the run with its message, once.
TEST(Failure, SimpleGraphOfTheWrongShape) {
  TLogCapture log;
  TRunSetup setup;
  setup.ThreadCount = 1;
  const TRunResult r = RunTask(Source("av.mp4"), Dir().file("split.mp4"), " -t 1 -vf split -vcodec h264 -an -y ", setup);
  if (r.SetOutputResult < 0) return;
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_FALSE(r.Terminations[0].Finished);
  EXPECT_TRUE(log.Has("Simple filtergraph \"split\" was expected to have exactly 1 input and 1 output. However, "
                           "it had 1 input(s) and >1 output(s)."))
      << log.Dump();
}

// A range past the end of the source: the trim lets no picture through to
// the encoder, which is still opened and drained; one termination.
TEST(Failure, RangePastTheEnd) {
  TLogCapture log;
  const std::string out = Dir().file("past.mp4");
  const TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("10", "1", "h264"));
  ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg << log.Dump();
  const TClip c = ReadClip(out);
  EXPECT_TRUE(c.Numbers.empty());
}

// A source whose video codec this build cannot decode: re-encoding it ends
// at the set-up with the decoder's error in the log, once, and leaves no
// clip behind.
TEST(Failure, SourceCodecTheBuildLacks) {
  TLogCapture log;
  const std::string out = Dir().file("unknown-clip.mp4");
  const TRunResult r = RunTask(Source("unknown.mp4"), out, ClipOptions("0", "1", "h264"));
  if (r.SetOutputResult < 0) {
    EXPECT_FALSE(r.SetOutputError.empty());
    return;
  }
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_FALSE(r.Terminations[0].Finished) << log.Dump();
  EXPECT_TRUE(r.Terminations[0].Exception);
  EXPECT_EQ(r.Terminations[0].ExceptionMsg.rfind("transcode_init() error: ", 0), 0u) << r.Terminations[0].ExceptionMsg;
  EXPECT_TRUE(log.Ends(llError, "Decoder (codec none) not found for input stream #0:0")) << log.Dump();
  EXPECT_FALSE(ReadClip(out).Opened);
}

// -vstats_file: one line per encoded picture, led by its file and stream.
TEST(Reencode, VideoStatisticsFile) {
  TLogCapture log;
  const std::string stats = Dir().file("vstats.txt");
  ExpectEnded(RunTask(Source("av.mp4"), Dir().file("vstats.mp4"), " -t 1 -vstats_file " + stats + " -vcodec h264 -an -y "),
              log);
  std::ifstream in(stats);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 25u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("out=  0 st=  0 frame= ", 0), 0u) << line;
    EXPECT_NE(line.find(" f_size= "), std::string::npos) << line;
    EXPECT_NE(line.find(" type= "), std::string::npos) << line;
  }
}

// Options that insert filters into the chains: each run ends with a clip,
// and says what it forwarded.
TEST(Reencode, OptionsForwardedIntoTheChains) {
  const struct {
    const char* Options;
    const char* Said;
  } cases[] = {
      {" -t 1 -async 1 -acodec aac -vcodec h264 -y ",
       "-async is forwarded to lavfi similarly to -af aresample=async=1:min_hard_comp=0.100000:first_pts=0."},
      {" -t 1 -vol 512 -acodec aac -vcodec h264 -y ", "-vol is forwarded to lavfi similarly to -af volume=2.000000"},
      {" -t 1 -map_channel 0.1.1 -map_channel 0.1.0 -acodec aac -vcodec h264 -y ",
       "-map_channel is forwarded to lavfi similarly to -af pan=0x3|c0=c1|c1=c0."},
      {" -t 1 -apad pad_len=100 -shortest -acodec aac -vcodec h264 -y ",
       "-apad is forwarded to lavfi similarly to -af apad=pad_len=100."},
      {" -t 1 -deinterlace -acodec aac -vcodec h264 -y ", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    TLogCapture log;
    const std::string out = Dir().file("chain" + std::to_string(n++) + ".mp4");
    ExpectEnded(RunTask(Source("av.mp4"), out, c.Options), log);
    if (c.Said) {
      EXPECT_TRUE(log.Ends(llInfo, c.Said)) << log.Dump();
    }
    const TClip clip = ReadClip(out);
    EXPECT_EQ(clip.Numbers.size(), 25u);
    EXPECT_FALSE(clip.AudioPts.empty());
  }
}

// Stopped in the middle of the caller's run: one termination, and a
// playable clip whose pictures run from the first without a gap (what the
// encoder still held is written out; pictures still inside the decoder or
// the graph when the run stops are not).
TEST(Control, StoppedReencodeLeavesAPlayableClip) {
  TLogCapture log;
  const std::string out = Dir().file("stopped.mp4");
  TRunSetup setup;
  setup.BeforeStart = [](TFFEncoder& AEnc) { AEnc.FFmpegs(0)->FReportInterval = 0; };
  // Once pictures are being encoded (x264 holds some back in its lookahead).
  setup.OnProgress = [&](TFFEncoder& AEnc, const TProgressInfo& AInfo) {
    if (AInfo.FrameNumber >= 10) AEnc.Stop(false);
  };
  const TRunResult r = RunTask(Source("av.mp4"), out, ClipOptions("0", "3", "h264"), setup);
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;
  const TClip c = ReadClip(out);
  ASSERT_TRUE(c.Opened) << log.Dump();
  ASSERT_GE(c.Numbers.size(), 10u) << log.Dump();
  EXPECT_LT(c.Numbers.size(), 75u);
  for (size_t i = 0; i < c.Numbers.size(); i++) EXPECT_EQ(c.Numbers[i], int(i)) << i;
  EXPECT_EQ(DecodedByProgram(out), int(c.Numbers.size()));
}
