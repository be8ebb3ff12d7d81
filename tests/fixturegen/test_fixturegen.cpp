// Checks that the generated fixtures are what the other suites rely on, read
// back through libavformat/libavcodec directly.
#include "FixtureGen.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fixtures::VideoSpec;
namespace fs = std::filesystem;

// Deleters for unique_ptr: each hands the libav free function the address of its own copy of the
// pointer, which that function frees and sets to null.
struct InputClose { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
using Input = std::unique_ptr<AVFormatContext, InputClose>;
struct CodecFree { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct FrameFree { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct BsfFree { void operator()(AVBSFContext* b) const { av_bsf_free(&b); } };

// Opened and probed, or null with the error code in *err.
Input Open(const std::string& path, int* err = nullptr) {
  AVFormatContext* fc = nullptr;
  int ret = avformat_open_input(&fc, path.c_str(), nullptr, nullptr);
  if (ret >= 0) {
    ret = avformat_find_stream_info(fc, nullptr);
    // A failed open leaves fc null, and a failed probe closes and nulls it. The returned Input is
    // therefore empty in both cases, and *err holds the failing code.
    if (ret < 0) avformat_close_input(&fc);
  }
  if (err) *err = ret;
  return Input(fc);
}

// The first stream of the given type, or null when there is none.
AVStream* StreamOf(AVFormatContext* fc, AVMediaType type) {
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (fc->streams[i]->codecpar->codec_type == type) return fc->streams[i];
  return nullptr;
}

// The file's bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Filled by DecodeVideo, with one entry per decoded picture in both number lists.
struct Decoded {
  std::vector<int> numbers;    // the frame number each picture shows, in output order
  std::vector<int> scaled;     // the same read from the picture shown larger
  std::vector<uint8_t> firstY; // luma of the first picture, width*height
  bool reordered = false;      // some packet had pts != dts
};

// The frame number drawn as 16 bars along the bottom of the picture, read as
// it is and as shown 2.5 times larger at an offset (nearest pixel), the way a
// screen grab of a player shows it.
int PictureNumber(const AVFrame* f, double scale = 1.0) {
  // At scale 1 the picture is read in place; shown larger, it sits 7 pixels right and 3 down.
  const int left = scale == 1.0 ? 0 : 7, top = scale == 1.0 ? 0 : 3;
  auto luma = [&](int x, int y) {
    // Maps a screen point back to the nearest source pixel, clamped to the last row and column: at
    // scale 2.5, x = 32 gives (32 - 7) / 2.5 = 10.
    const int sx = std::min(f->width - 1, int((x - left) / scale)), sy = std::min(f->height - 1, int((y - top) / scale));
    return int(f->data[0][sy * f->linesize[0] + sx]);
  };
  // The reader is given the sampler, the offset and the shown size, e.g. 800 by 600 for a 320 by
  // 240 picture at 2.5.
  return fixtures::ReadPictureNumber(luma, left, top, int(f->width * scale), int(f->height * scale));
}

// Decodes the file's first video stream packet by packet with one decoder thread, and throws when
// the file, its video or its decoder cannot be opened.
Decoded DecodeVideo(const std::string& path) {
  Decoded d;
  Input in = Open(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  AVStream* st = StreamOf(in.get(), AVMEDIA_TYPE_VIDEO);
  if (!st) throw std::runtime_error("no video in " + path);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(ctx.get(), st->codecpar);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) throw std::runtime_error("no decoder");
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
      // Only the first picture's luma is kept, copied row by row without the linesize padding, so
      // it holds width*height bytes: 76800 for 320 by 240.
      if (d.numbers.empty())
        for (int y = 0; y < frame->height; ++y)
          d.firstY.insert(d.firstY.end(), frame->data[0] + y * frame->linesize[0],
                          frame->data[0] + y * frame->linesize[0] + frame->width);
      d.numbers.push_back(PictureNumber(frame.get()));
      d.scaled.push_back(PictureNumber(frame.get(), 2.5));
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == st->index) {
      // Both stamps known and unequal means the stream stores pictures out of display order.
      if (pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->pts != pkt->dts) d.reordered = true;
      avcodec_send_packet(ctx.get(), pkt.get());
      receive();
    }
    av_packet_unref(pkt.get());
  }
  // An empty packet drains the decoder, which still holds pictures back when the stream has
  // B-frames; without it the last numbers would not be read.
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return d;
}

// The list 0, 1, ..., n-1: the numbers that n pictures show in order.
std::vector<int> Count(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Each test gets a fresh temporary folder, removed with its contents when the test ends.
class FixtureGenTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir{"fixturegen"};
};

// One container to write and what to expect back. sampleRate and channels count only when audio is
// set, and videoId is AV_CODEC_ID_NONE for the sound-only file.
struct ContainerCase {
  const char* name;
  std::string codec, container;
  bool video, audio;
  int sampleRate, channels;
  AVCodecID videoId;
  bool fragmented = false;
};

// Writes two seconds per container and checks the length, the streams and their parameters. All 50
// pictures (2 s at 25 per second) must decode as 0 to 49 without reordering.
TEST_F(FixtureGenTest, StreamsDurationAndPicturesPerContainer) {
  const ContainerCase cases[] = {
      {"h264_sound.mp4", "h264", "mp4", true, true, 44100, 2, AV_CODEC_ID_H264},
      {"hevc_sound.mp4", "hevc", "mp4", true, true, 48000, 1, AV_CODEC_ID_HEVC},
      {"h264.mov", "h264", "mov", true, false, 0, 0, AV_CODEC_ID_H264},
      {"mpeg4_sound.avi", "mpeg4", "avi", true, true, 44100, 2, AV_CODEC_ID_MPEG4},
      {"h264_sound.mkv", "h264", "mkv", true, true, 48000, 2, AV_CODEC_ID_H264},
      {"h264_sound.ts", "h264", "ts", true, true, 44100, 2, AV_CODEC_ID_H264},
      {"sound_only.mp4", "h264", "mp4", false, true, 48000, 1, AV_CODEC_ID_NONE},
      {"h264_sound_fragments.mp4", "h264", "mp4", true, true, 44100, 2, AV_CODEC_ID_H264, true},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    VideoSpec spec;
    spec.codec = c.codec;
    spec.container = c.container;
    spec.video = c.video;
    spec.audio = c.audio;
    spec.fragmented = c.fragmented;
    // The comma sets both fields under the one condition.
    if (c.audio) spec.sampleRate = c.sampleRate, spec.channels = c.channels;
    const std::string path = dir.file(c.name);
    ASSERT_NO_THROW(fixtures::WriteVideo(path, spec));
    // A fragment (moof) per key frame: two in two seconds.
    if (c.fragmented) {
      const std::string bytes = ReadAll(path);
      // Two finds of the box type in the raw bytes show at least two fragments.
      const size_t first = bytes.find("moof");
      ASSERT_NE(first, std::string::npos);
      EXPECT_NE(bytes.find("moof", first + 1), std::string::npos);
    }
    Input in = Open(path);
    ASSERT_TRUE(in);
    EXPECT_NEAR(in->duration / double(AV_TIME_BASE), 2.0, 0.15);
    AVStream* v = StreamOf(in.get(), AVMEDIA_TYPE_VIDEO);
    AVStream* a = StreamOf(in.get(), AVMEDIA_TYPE_AUDIO);
    // true counts as 1, so video with sound expects 2 streams.
    EXPECT_EQ(in->nb_streams, unsigned(c.video) + unsigned(c.audio));
    ASSERT_EQ(v != nullptr, c.video);
    ASSERT_EQ(a != nullptr, c.audio);
    if (a) {
      EXPECT_EQ(a->codecpar->codec_id, AV_CODEC_ID_AAC);
      EXPECT_EQ(a->codecpar->sample_rate, c.sampleRate);
      EXPECT_EQ(a->codecpar->ch_layout.nb_channels, c.channels);
    }
    if (v) {
      EXPECT_EQ(v->codecpar->codec_id, c.videoId);
      EXPECT_EQ(v->codecpar->width, 320);
      EXPECT_EQ(v->codecpar->height, 240);
      // The empty index of a fragmented file holds no rate: FFmpeg guesses
      // one from the first packets it reads.
      if (!c.fragmented) {
        EXPECT_NEAR(av_q2d(v->avg_frame_rate), 25.0, 0.01);
      }
      const Decoded d = DecodeVideo(path);
      EXPECT_EQ(d.numbers, Count(50));
      EXPECT_FALSE(d.reordered);
    }
  }
}

// With 2 B-frames and a key frame every 10 pictures, 50 pictures give 5 key frames 10 apart. Every
// picture still decodes in order, both as is and shown larger.
TEST_F(FixtureGenTest, BFramesAreReorderedAndKeyFramesFollowTheGop) {
  VideoSpec spec;
  spec.bframes = 2;
  spec.gop = 10;
  const std::string path = dir.file("bframes.mp4");
  fixtures::WriteVideo(path, spec);
  const Decoded d = DecodeVideo(path);
  EXPECT_TRUE(d.reordered);
  EXPECT_EQ(d.numbers, Count(50));
  EXPECT_EQ(d.scaled, Count(50));

  Input in = Open(path);
  ASSERT_TRUE(in);
  AVStream* st = StreamOf(in.get(), AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(st);
  std::vector<int64_t> keyPts;
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    // Stamps in 1/25 s units are picture numbers, so key frames 10 pictures apart differ by 10.
    if (pkt->flags & AV_PKT_FLAG_KEY) keyPts.push_back(av_rescale_q(pkt->pts, st->time_base, {1, 25}));
    av_packet_unref(pkt.get());
  }
  // Edit lists may shift every time stamp alike; the spacing is what counts.
  ASSERT_EQ(keyPts.size(), 5u);
  for (size_t i = 1; i < keyPts.size(); ++i) EXPECT_EQ(keyPts[i] - keyPts[i - 1], 10);
}

// Writes two 0.2 s clips, one with the default seed and one with seed 1. The first picture must
// span over 150 luma levels and differ from the other by more than 10 per pixel on average.
TEST_F(FixtureGenTest, FirstPictureHasContentAndDependsOnSeed) {
  VideoSpec spec;
  spec.seconds = 0.2;
  fixtures::WriteVideo(dir.file("a.mp4"), spec);
  spec.seed = 1;
  fixtures::WriteVideo(dir.file("b.mp4"), spec);
  const Decoded a = DecodeVideo(dir.file("a.mp4"));
  const Decoded b = DecodeVideo(dir.file("b.mp4"));
  ASSERT_EQ(a.firstY.size(), 320u * 240u);
  ASSERT_EQ(b.firstY.size(), a.firstY.size());
  int lo = 255, hi = 0;
  double diff = 0;
  for (size_t i = 0; i < a.firstY.size(); ++i) {
    lo = std::min<int>(lo, a.firstY[i]);
    hi = std::max<int>(hi, a.firstY[i]);
    diff += std::abs(int(a.firstY[i]) - int(b.firstY[i]));
  }
  EXPECT_GT(hi - lo, 150);
  EXPECT_GT(diff / a.firstY.size(), 10.0);
}

TEST_F(FixtureGenTest, RotationIsStoredAsDisplayMatrix) {
  for (const char* container : {"mp4", "mov"})
    for (int rotation : {0, 90, 180, 270}) {
      SCOPED_TRACE(std::string(container) + " " + std::to_string(rotation));
      VideoSpec spec;
      spec.seconds = 0.2;
      spec.rotation = rotation;
      spec.container = container;
      const std::string path = dir.file("rot." + std::string(container));
      fixtures::WriteVideo(path, spec);
      Input in = Open(path);
      ASSERT_TRUE(in);
      AVStream* st = StreamOf(in.get(), AVMEDIA_TYPE_VIDEO);
      ASSERT_TRUE(st);
      const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
      // av_display_rotation_get gives the angle counterclockwise, so its negation is the clockwise
      // rotation asked for; a stream without a matrix counts as 0.
      double theta = m ? -av_display_rotation_get(reinterpret_cast<const int32_t*>(m)) : 0.0;
      // Folds the angle into 0 to 360, with 0.9 degrees of slack below 360: -90 gives
      // floor(-0.2475) = -1 and so 270, while 359.999 becomes -0.001 and so matches 0.
      theta -= 360 * std::floor(theta / 360 + 0.0025);
      EXPECT_NEAR(theta, rotation, 0.01);
    }
}

// The texts as the player's extraction sees them: the subtitle packets through
// the "mov2textsub" bitstream filter.
std::vector<std::string> SubtitleTexts(const std::string& path, AVCodecID expect, std::vector<int64_t>* startsMs) {
  std::vector<std::string> texts;
  Input in = Open(path);
  // An unopenable file or one without a text track gives no texts.
  if (!in) return texts;
  AVStream* st = StreamOf(in.get(), AVMEDIA_TYPE_SUBTITLE);
  if (!st) return texts;
  EXPECT_EQ(st->codecpar->codec_id, expect);
  AVBSFContext* raw = nullptr;
  // Only mov_text packets go through the filter; others, such as SubRip from Matroska, are taken
  // as they are.
  const bool filter = expect == AV_CODEC_ID_MOV_TEXT;
  if (filter) {
    EXPECT_GE(av_bsf_alloc(av_bsf_get_by_name("mov2textsub"), &raw), 0);
    avcodec_parameters_copy(raw->par_in, st->codecpar);
    raw->time_base_in = st->time_base;
    EXPECT_GE(av_bsf_init(raw), 0);
  }
  std::unique_ptr<AVBSFContext, BsfFree> bsf(raw);
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == st->index) {
      // The start comes from the packet as read, before filtering, and is used for every piece the
      // filter returns from it.
      const int64_t ms = av_rescale_q(pkt->pts, st->time_base, {1, 1000});
      auto take = [&](const AVPacket* p) {
        // The muxer's empty end-of-text samples carry nothing.
        if (p->size == 0) return;
        texts.emplace_back(reinterpret_cast<const char*>(p->data), p->size);
        // startsMs must be non-null whenever a text is kept.
        startsMs->push_back(ms);
      };
      if (filter) {
        av_bsf_send_packet(bsf.get(), pkt.get());
        while (av_bsf_receive_packet(bsf.get(), pkt.get()) >= 0) {
          take(pkt.get());
          av_packet_unref(pkt.get());
        }
      } else {
        take(pkt.get());
      }
    }
    av_packet_unref(pkt.get());
  }
  return texts;
}

// Writes three GPS texts into MP4, MOV and Matroska clips and checks that they come back unchanged
// and in order, one per interval, starting within the first 50 ms.
TEST_F(FixtureGenTest, GpsSubtitleTrackCarriesTheTextsOnePerInterval) {
  const std::vector<std::string> items = {fixtures::VideoGpsItem(22.5, 114.0), fixtures::VideoGpsItem(-23.5, -46.6),
                                          fixtures::GprmcSentence(22.5, 114.0, 10, 90, 8, 0, 2, 1, 1, 20)};
  struct Case {
    const char* container;
    AVCodecID id;
    double interval;
  } cases[] = {{"mp4", AV_CODEC_ID_MOV_TEXT, 1.0}, {"mov", AV_CODEC_ID_MOV_TEXT, 0.1}, {"mkv", AV_CODEC_ID_SUBRIP, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    VideoSpec spec;
    spec.container = c.container;
    spec.audio = true;
    spec.seconds = 3;
    spec.gpsSentences = items;
    spec.gpsInterval = c.interval;
    const std::string path = dir.file(std::string("gps.") + c.container);
    fixtures::WriteVideo(path, spec);
    std::vector<int64_t> starts;
    EXPECT_EQ(SubtitleTexts(path, c.id, &starts), items);
    // Matroska shifts every stream by the sound's priming delay.
    ASSERT_EQ(starts.size(), 3u);
    // The interval in whole milliseconds: 0.1 s gives 100, so the MOV starts are s, s+100 and
    // s+200.
    const int64_t step = std::lround(c.interval * 1000);
    EXPECT_EQ(starts, (std::vector<int64_t>{starts[0], starts[0] + step, starts[0] + 2 * step}));
    EXPECT_LT(starts[0], 50);
  }
}

// Top-level box types of an MP4, in file order.
std::vector<std::string> TopBoxes(const std::string& b) {
  std::vector<std::string> types;
  // Each box starts with a 4-byte big-endian size and a 4-byte type. The walk stops when fewer
  // than 8 bytes remain or a size below 8 turns up, since such a size cannot step past the header.
  for (size_t at = 0; at + 8 <= b.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(b[at + i]);
    types.push_back(b.substr(at + 4, 4));
    if (size < 8) break;
    at += size;
  }
  return types;
}

// Uses an MP4 whose index follows the media data. Every cut short of the whole fails to open, a
// whole copy matches byte for byte, and damage changes bytes only before the index, so the file
// still opens; a damaged TS keeps its outer quarters.
TEST_F(FixtureGenTest, TruncatedMp4LosesItsIndexDamagedKeepsIt) {
  VideoSpec spec;
  spec.audio = true;
  const std::string src = dir.file("src.mp4");
  fixtures::WriteVideo(src, spec);
  const std::string bytes = ReadAll(src);
  const auto boxes = TopBoxes(bytes);
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  ASSERT_NE(mdat, boxes.end());
  ASSERT_NE(moov, boxes.end());
  EXPECT_LT(mdat, moov) << "the index should follow the media data";

  for (double keep : {0.0, 0.1, 0.5, 0.9}) {
    SCOPED_TRACE(keep);
    const std::string cut = dir.file("cut.mp4");
    fixtures::WriteTruncated(cut, src, keep);
    // The cut keeps the size times keep, rounded down: e.g. 1000 bytes of 10000 at 0.1, and 0 at
    // 0.0.
    EXPECT_EQ(fs::file_size(cut), static_cast<uintmax_t>(bytes.size() * keep));
    int err = 0;
    EXPECT_FALSE(Open(cut, &err));
    EXPECT_LT(err, 0);
  }
  fixtures::WriteTruncated(dir.file("whole.mp4"), src, 1.0);
  EXPECT_EQ(ReadAll(dir.file("whole.mp4")), bytes);

  const std::string bad = dir.file("damaged.mp4");
  fixtures::WriteDamaged(bad, src);
  const std::string damaged = ReadAll(bad);
  ASSERT_EQ(damaged.size(), bytes.size());
  EXPECT_NE(damaged, bytes);
  EXPECT_EQ(TopBoxes(damaged), boxes);
  // The box begins 4 bytes before its type, at its size field.
  const size_t moovAt = bytes.find("moov") - 4;
  EXPECT_EQ(damaged.substr(moovAt), bytes.substr(moovAt));
  EXPECT_TRUE(Open(bad)) << "the index is intact, so the file still opens";

  // Not an MP4: the middle half is garbage, both ends kept.
  const std::string ts = dir.file("src.ts");
  spec.container = "ts";
  fixtures::WriteVideo(ts, spec);
  fixtures::WriteDamaged(dir.file("damaged.ts"), ts);
  const std::string tsBytes = ReadAll(ts), tsDamaged = ReadAll(dir.file("damaged.ts"));
  ASSERT_EQ(tsDamaged.size(), tsBytes.size());
  // A quarter of the size: bytes [0, q) and the last q must match, while the 2q in between must
  // differ.
  const size_t q = tsBytes.size() / 4;
  EXPECT_EQ(tsDamaged.substr(0, q), tsBytes.substr(0, q));
  EXPECT_NE(tsDamaged.substr(q, 2 * q), tsBytes.substr(q, 2 * q));
  EXPECT_EQ(tsDamaged.substr(tsBytes.size() - q), tsBytes.substr(tsBytes.size() - q));
}

TEST_F(FixtureGenTest, WavIsPcmS16WithTheAskedLayout) {
  const std::string path = dir.file("tone.wav");
  fixtures::WriteWav(path, 22050, 1, 1.5);
  // 1.5 s at 22050 Hz is 33075 mono samples of 2 bytes each, after a 44-byte header.
  EXPECT_EQ(fs::file_size(path), 44u + 33075u * 2u);
  Input in = Open(path);
  ASSERT_TRUE(in);
  AVStream* a = StreamOf(in.get(), AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(a->codecpar->sample_rate, 22050);
  EXPECT_EQ(a->codecpar->ch_layout.nb_channels, 1);
  EXPECT_NEAR(in->duration / double(AV_TIME_BASE), 1.5, 0.01);
}

// Each request in bad throws runtime_error, as do a missing target folder and a missing source for
// truncating or damaging; no file is left at path.
TEST_F(FixtureGenTest, BadRequestsThrowAndLeaveNoFile) {
  auto with = [](auto change) {
    VideoSpec s;
    s.seconds = 0.2;
    change(s);
    return s;
  };
  const VideoSpec bad[] = {
      with([](VideoSpec& s) { s.codec = "vp9"; }),
      with([](VideoSpec& s) { s.container = "flv"; }),
      with([](VideoSpec& s) { s.container = "avi"; s.gpsSentences = {"x"}; }),
      with([](VideoSpec& s) { s.rotation = 45; }),
      with([](VideoSpec& s) { s.rotation = 90; s.container = "mkv"; }),
      with([](VideoSpec& s) { s.video = false; }),
      with([](VideoSpec& s) { s.seconds = 0; }),
      with([](VideoSpec& s) { s.audio = true; s.channels = 3; }),
  };
  const std::string path = dir.file("bad.mp4");
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(fixtures::WriteVideo(path, bad[i]), std::runtime_error);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_THROW(fixtures::WriteVideo(dir.file("no/such/folder.mp4"), VideoSpec{}), std::runtime_error);
  EXPECT_THROW(fixtures::WriteTruncated(path, dir.file("missing.mp4"), 0.5), std::runtime_error);
  EXPECT_THROW(fixtures::WriteDamaged(path, dir.file("missing.mp4")), std::runtime_error);
  EXPECT_FALSE(fs::exists(path));
}

TEST(FixtureGenText, GprmcSentenceFieldsAndChecksum) {
  struct Case {
    double lat, lon, knots, course;
    const char* fields;  // between "$" and "*"
  } cases[] = {
      {22.541666666666668, 113.95, 10, 90.5, "GPRMC,080102.000,A,2232.5000,N,11357.0000,E,10.00,90.50,311220,,,A"},
      {-23.5, -46.6, 0, 0, "GPRMC,080102.000,A,2330.0000,S,04636.0000,W,0.00,0.00,311220,,,A"},
      {1.9999999999, 0.0, 0, 0, "GPRMC,080102.000,A,0200.0000,N,00000.0000,E,0.00,0.00,311220,,,A"},
  };
  for (const Case& c : cases) {
    // The arguments 8, 1, 2, 31, 12, 2020 appear as the time 080102.000 and the date 311220.
    // 1.9999999999 degrees rounds its minutes up to 60 and so carries into 0200.0000.
    const std::string s = fixtures::GprmcSentence(c.lat, c.lon, c.knots, c.course, 8, 1, 2, 31, 12, 2020);
    ASSERT_GE(s.size(), 4u);
    // Drops the leading $ and the trailing *hh.
    EXPECT_EQ(s.substr(1, s.size() - 4), c.fields);
    unsigned cs = 0;
    // The checksum is the XOR of every character between $ and *, written as two hex digits.
    for (char ch : std::string(c.fields)) cs ^= static_cast<unsigned char>(ch);
    EXPECT_EQ(std::stoul(s.substr(s.size() - 2), nullptr, 16), cs);
    EXPECT_EQ(s[0], '$');
    EXPECT_EQ(s[s.size() - 3], '*');
  }
}

TEST(FixtureGenText, NamesAndGpsItems) {
  EXPECT_EQ(fixtures::RecorderName("DEV01", "U7", "20240102030405", "road"), "DEV01_U720240102030405_road.mp4");
  EXPECT_EQ(fixtures::RecorderName("D", "", "20240102030405", "x", ".MOV"), "D_20240102030405_x.MOV");
  EXPECT_EQ(fixtures::VideoGpsItem(22.5, 114.0), "$G:0123456789ABCDEFGHIJN22.500000-E114.000000-0");
  EXPECT_EQ(fixtures::VideoGpsItem(-23.5, -46.6, "abc"), "$G:abc00000000000000000S23.500000-W46.600000-0");
}

// The .gps file is UTF-8 with a byte-order mark and one-second SubRip-style cues ending in CRLF.
// The .dat file lists hemisphere-prefixed positions, and the .txt file stamps the points a second
// apart, with 10 knots shown as 18.5, i.e. 10 x 1.852 rounded to one decimal.
TEST_F(FixtureGenTest, SidecarFiles) {
  const std::vector<fixtures::GpsPoint> pts = {{22.5, 114.0, 10, 90}, {-23.5, -46.6, 0, 0}};
  fixtures::WriteGpsSidecar(dir.file("a.gps"), pts, true, true);
  EXPECT_EQ(ReadAll(dir.file("a.gps")),
            "\xEF\xBB\xBF"
            "1\r\n00:00:00,000 --> 00:00:01,000\r\n" +
                fixtures::GprmcSentence(22.5, 114.0, 10, 90, 8, 0, 0, 1, 1, 20) +
                "\r\n\r\n2\r\n00:00:01,000 --> 00:00:02,000\r\n" +
                fixtures::GprmcSentence(-23.5, -46.6, 0, 0, 8, 0, 1, 1, 1, 20) + "\r\n\r\n");
  fixtures::WriteDatSidecar(dir.file("a.dat"), pts);
  EXPECT_EQ(ReadAll(dir.file("a.dat")), "N22.500000;E114.000000\nS23.500000;W46.600000\n");
  fixtures::WriteTxtSidecar(dir.file("a.txt"), pts);
  EXPECT_EQ(ReadAll(dir.file("a.txt")),
            "2020-01-01 08:00:00 GPS 22.500000,N,114.000000,E,18.5\n"
            "2020-01-01 08:00:01 GPS 23.500000,S,46.600000,W,0.0\n");
}

// The folder exists while d lives and is removed, with the file inside, when d goes out of scope.
TEST(FixtureGenTempDir, MadeAndRemovedWithContents) {
  std::string path;
  {
    fixtures::TempDir d("fixturegen-tmp");
    path = d.path();
    EXPECT_TRUE(fs::is_directory(path));
    fixtures::WriteWav(d.file("x.wav"), 8000, 1, 0.1);
    EXPECT_TRUE(fs::exists(d.file("x.wav")));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
