// Stream specifiers, per-stream codec options and rotation, on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "FixtureGen.h"
#include "OptionsTest.h"

using namespace optionstest;

namespace {

// The close call takes the pointer's address, so only this local copy is nulled, not the
// unique_ptr that owned it.
struct TInputDeleter {
  void operator()(AVFormatContext* c) const { dyn::avformat_close_input(&c); }
};
using TInput = std::unique_ptr<AVFormatContext, TInputDeleter>;

// Returns null if either opening or probing fails. Ownership passes to the unique_ptr before the
// probe, so a failed probe still closes the context when the function returns nullptr.
TInput OpenInput(const std::string& path) {
  AVFormatContext* c = nullptr;
  const std::string name = FileNameToFFmpeg(path);
  if (dyn::avformat_open_input(&c, name.c_str(), nullptr, nullptr) < 0) return nullptr;
  TInput in(c);
  if (dyn::avformat_find_stream_info(c, nullptr) < 0) return nullptr;
  return in;
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
// continues the walk. The sorted map lets whole dictionaries be compared whatever their insertion
// order, and a null dictionary gives an empty map.
std::map<std::string, std::string> Entries(const AVDictionary* d) {
  std::map<std::string, std::string> m;
  const AVDictionaryEntry* e = nullptr;
  while ((e = dyn::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) m[e->key] = e->value;
  return m;
}

// The caller owns the result and frees it with av_dict_free. With flags 0, a repeated key
// overwrites the earlier value.
AVDictionary* MakeDict(const std::vector<std::pair<const char*, const char*>>& items) {
  AVDictionary* d = nullptr;
  for (auto& [k, v] : items) dyn::av_dict_set(&d, k, v, 0);
  return d;
}

// One video (h264 if it can be encoded here, else mpeg4), one AAC and one
// subtitle track, written once for the suite.
class OptionsStreams : public testing::Test {
protected:
  // Runs once before the suite's tests, so every test reads the same file. The video is h264 only
  // when EncoderFor finds an h264 encoder.
  static void SetUpTestSuite() {
    dir = new TTempDir();
    fixtures::VideoSpec spec;
    spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
    spec.audio = true;
    spec.seconds = 1.0;
    spec.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0)};
    file = dir->Path() + "/three.mp4";
    fixtures::WriteVideo(file, spec);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TTempDir* dir;
  static std::string file;
};
// The static members need these out-of-class definitions.
TTempDir* OptionsStreams::dir = nullptr;
std::string OptionsStreams::file;

}  // namespace

// A return of 1 means the stream matches, 0 means it does not, and a negative value means the
// specifier could not be parsed.
TEST_F(OptionsStreams, CheckStreamSpecifier) {
  TInput in = OpenInput(file);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->nb_streams, 3u);
  AVStream* v = in->streams[0];
  AVStream* a = in->streams[1];
  ASSERT_EQ(v->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(a->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // "0" and "1" are stream indexes, "v:0" is the first video stream, and "s" matches neither the
  // video nor the audio stream.
  struct {
    const char* spec;
    int onVideo, onAudio;
  } cases[] = {{"v", 1, 0}, {"a", 0, 1}, {"0", 1, 0}, {"1", 0, 1}, {"", 1, 1}, {"v:0", 1, 0}, {"s", 0, 0}};
  for (auto& c : cases) {
    EXPECT_EQ(check_stream_specifier(in.get(), v, c.spec), c.onVideo) << c.spec;
    EXPECT_EQ(check_stream_specifier(in.get(), a, c.spec), c.onAudio) << c.spec;
  }
  // "z" is no stream type letter, so parsing fails rather than giving a plain non-match.
  EXPECT_LT(check_stream_specifier(in.get(), v, "z"), 0);
  EXPECT_EQ(check_stream_specifier(in.get(), v, nullptr), 1);  // as "": every stream
}

TEST_F(OptionsStreams, FilterCodecOptsPicksPerStream) {
  TInput in = OpenInput(file);
  ASSERT_TRUE(in);
  AVDictionary* opts = MakeDict({{"lowres:v", "1"},      // video only, key cut at ":"
                                 {"threads", "2"},       // video and audio decoders
                                 {"vflags2", "+fast"},   // "v" prefix: video only, under "flags2"
                                 {"adrc_scale", "1"},    // not a codec option: for no stream
                                 {"flags:1", "+bitexact"},  // stream 1 only
                                 {"b:a", "64k"}});       // bit rate is no decoding option
  using M = std::map<std::string, std::string>;
  // Worked case: "flags:1" is cut to "flags", and its specifier "1" is the index of the audio
  // stream. So only stream 1 gets it, and stream 2 (subtitles) keeps none of the keys.
  const M expected[3] = {
      M{{"lowres", "1"}, {"threads", "2"}, {"flags2", "+fast"}},
      M{{"threads", "2"}, {"flags", "+bitexact"}},
      M{},
  };
  for (unsigned i = 0; i < 3; i++) {
    AVStream* st = in->streams[i];
    // Returns a new dictionary for this stream's decoder, which the caller must free; opts itself
    // is only read.
    AVDictionary* r = filter_codec_opts(opts, st->codecpar->codec_id, in.get(), st, nullptr);
    EXPECT_EQ(Entries(r), expected[i]) << "stream " << i;
    dyn::av_dict_free(&r);
  }
  // The caller's dictionary keeps its keys.
  EXPECT_EQ(Entries(opts).count("lowres:v"), 1u);
  EXPECT_EQ(Entries(opts).count("flags:1"), 1u);

  // A private option of the video decoder reaches only a stream whose decoder knows it.
  AVDictionary* priv = MakeDict({{"skip_frame", "nokey"}, {"enable_er", "1"}});
  AVDictionary* rv = filter_codec_opts(priv, in->streams[0]->codecpar->codec_id, in.get(), in->streams[0], nullptr);
  AVDictionary* ra = filter_codec_opts(priv, in->streams[1]->codecpar->codec_id, in.get(), in->streams[1], nullptr);
  // enable_er is only checked when the video is h264, because the mpeg4 fallback's decoder is not
  // expected to carry it.
  if (in->streams[0]->codecpar->codec_id == AV_CODEC_ID_H264) {
    EXPECT_EQ(Entries(rv).count("enable_er"), 1u);
  }
  EXPECT_EQ(Entries(ra).count("enable_er"), 0u);
  EXPECT_EQ(Entries(rv).count("skip_frame"), 1u);
  dyn::av_dict_free(&rv);
  dyn::av_dict_free(&ra);
  dyn::av_dict_free(&priv);

  // An unknown codec (no decoder) takes every entry that matches its stream.
  AVDictionary* any = MakeDict({{"whatever", "1"}, {"x:a", "2"}});
  // This id has no decoder, so no option table drops keys. "whatever" passes, while "x:a" is still
  // left out because "a" does not match the video stream.
  AVDictionary* r = filter_codec_opts(any, 0x7FFF0, in.get(), in->streams[0], nullptr);
  EXPECT_EQ(Entries(r), (M{{"whatever", "1"}}));
  dyn::av_dict_free(&r);
  dyn::av_dict_free(&any);

  // An invalid specifier raises, and nothing leaks.
  AVDictionary* bad = MakeDict({{"threads", "1"}, {"lowres:z", "1"}});
  // The call must throw. If it returns, ADD_FAILURE records the failure, and bad is freed on both
  // paths.
  try {
    filter_codec_opts(bad, in->streams[0]->codecpar->codec_id, in.get(), in->streams[0], nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid stream specification");
  }
  dyn::av_dict_free(&bad);
  dyn::av_dict_free(&opts);
}

// Because oc is an output context, keys are checked against encoder options. "lowres" is
// decode-only and is dropped, "g:v" is cut to "g", and "ab" is the "a" prefix on "b", which fits
// only audio streams.
TEST_F(OptionsStreams, FilterCodecOptsForAnOutputUsesEncoderOptions) {
  AVFormatContext* oc = nullptr;
  // Only the muxer is chosen here; no file is opened, so "out.mp4" is never written.
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "mp4", "out.mp4"), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_MPEG4;
  AVDictionary* opts = MakeDict({{"b", "1M"}, {"lowres", "1"}, {"g:v", "12"}, {"ab", "1k"}});
  AVDictionary* r = filter_codec_opts(opts, AV_CODEC_ID_MPEG4, oc, st, nullptr);
  EXPECT_EQ(Entries(r), (std::map<std::string, std::string>{{"b", "1M"}, {"g", "12"}}));
  dyn::av_dict_free(&r);
  dyn::av_dict_free(&opts);
  avformat_free_context(oc);
}

// The result has one dictionary per stream, each filtered as filter_codec_opts does. The caller
// frees each entry and then the array, as below.
TEST_F(OptionsStreams, SetupFindStreamInfoOpts) {
  TInput in = OpenInput(file);
  ASSERT_TRUE(in);
  AVDictionary* opts = MakeDict({{"threads:a", "1"}, {"lowres", "1"}});
  AVDictionary** per = setup_find_stream_info_opts(in.get(), opts);
  ASSERT_NE(per, nullptr);
  EXPECT_EQ(Entries(per[0]), (std::map<std::string, std::string>{{"lowres", "1"}}));
  // "threads:a" reaches only stream 1, the audio one, while the unqualified "lowres" lands on both
  // streams.
  EXPECT_EQ(Entries(per[1]), (std::map<std::string, std::string>{{"lowres", "1"}, {"threads", "1"}}));
  for (unsigned i = 0; i < in->nb_streams; i++) dyn::av_dict_free(&per[i]);
  dyn::av_freep(&per);

  // A context with no streams gives null instead of an empty array.
  AVFormatContext* empty = dyn::avformat_alloc_context();
  EXPECT_EQ(setup_find_stream_info_opts(empty, opts), nullptr);
  dyn::avformat_free_context(empty);

  AVDictionary* bad = MakeDict({{"lowres:q", "1"}});
  // The bad specifier's exception passes through unchanged, instead of leaving a partly filled
  // array.
  EXPECT_THROW(setup_find_stream_info_opts(in.get(), bad), std::runtime_error);
  dyn::av_dict_free(&bad);
  dyn::av_dict_free(&opts);
}

// Random keys, specifiers and values: a filtered dictionary or the refusal
// of a bad specifier, never anything else.
TEST_F(OptionsStreams, FilterCodecOptsRandomKeys) {
  TInput in = OpenInput(file);
  ASSERT_TRUE(in);
  // The seed is traced, so a failing run can be repeated with the same keys.
  const uint32_t seed = FuzzSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* parts[] = {"v", "a", "s", "d", "t", "0", "1", "2", "9", "#", "i", "p", "m", "u", "V", "g", "x",
                         ":", "::", "lowres", "threads", "flags", "b", "vb", "", "-", "+", "\xff", "999999999999"};
  const int n = FuzzIterations(2000);
  for (int it = 0; it < n; it++) {
    AVDictionary* opts = nullptr;
    // Each dictionary gets 1 to 4 keys, each joined from 1 to 6 random parts. A repeated key just
    // overwrites, so a dictionary may end up with fewer entries.
    const int entries = 1 + int(rng() % 4);
    for (int e = 0; e < entries; e++) {
      std::string key;
      const int len = 1 + int(rng() % 6);
      for (int k = 0; k < len; k++) key += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
      // Every draw can be the empty part, so a key could come out empty; it is then replaced by
      // "k".
      if (key.empty()) key = "k";
      dyn::av_dict_set(&opts, key.c_str(), "1", 0);
    }
    for (unsigned i = 0; i < in->nb_streams; i++) {
      try {
        AVDictionary* r = filter_codec_opts(opts, in->streams[i]->codecpar->codec_id, in.get(), in->streams[i], nullptr);
        dyn::av_dict_free(&r);
      } catch (const std::runtime_error& e) {
        // Only this message is accepted. Any other exception type escapes the catch and fails the
        // test.
        ASSERT_STREQ(e.what(), "invalid stream specification");
      }
    }
    dyn::av_dict_free(&opts);
  }
}

TEST_F(OptionsStreams, GetRotationFromFiles) {
  // Each angle gets its own small mpeg4 file, whose first stream's rotation must come back
  // unchanged.
  for (int rotation : {0, 90, 180, 270}) {
    fixtures::VideoSpec spec;
    spec.codec = "mpeg4";
    spec.seconds = 0.2;
    spec.rotation = rotation;
    const std::string path = dir->Path() + "/rot" + std::to_string(rotation) + ".mp4";
    fixtures::WriteVideo(path, spec);
    TInput in = OpenInput(path);
    ASSERT_TRUE(in);
    EXPECT_NEAR(get_rotation(in->streams[0]), rotation, 1e-9);
  }
}

TEST(OptionsRotation, AnglesAndOddMatrices) {
  struct {
    double clockwise;  // as av_display_rotation_set takes it
    double expected;
    bool odd;
  } cases[] = {
      {90, 90, false},     {-90, 270, false}, {180, 180, false}, {0.5, 0.5, false},
      {-0.5, -0.5, false}, {-1, 359, false},  {45, 45, true},    {3, 3, true},
  };
  AVFormatContext* fc = avformat_alloc_context();
  AVStream* st = avformat_new_stream(fc, nullptr);
  // Nine int32 values hold the 3x3 display matrix. The buffer is set up once and rewritten for
  // every case.
  uint8_t* sd = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
  ASSERT_NE(sd, nullptr);
  for (auto& c : cases) {
    av_display_rotation_set(reinterpret_cast<int32_t*>(sd), c.clockwise);
    TCaptureScope capture;
    EXPECT_NEAR(get_rotation(st), c.expected, 0.01) << c.clockwise;  // 16.16 matrix
    bool warned = false;
    for (const TLogLine& l : TLogCapture::Lines())
      if (l.Level == AV_LOG_WARNING && l.Text.rfind("Odd rotation angle.", 0) == 0) warned = true;
    EXPECT_EQ(warned, c.odd) << c.clockwise;
  }
  // A degenerate matrix (a damaged file) gives no angle: unrotated.
  std::memset(sd, 0, 9 * sizeof(int32_t));
  EXPECT_EQ(get_rotation(st), 0);
  avformat_free_context(fc);

  // Without side data.
  AVFormatContext* plain = avformat_alloc_context();
  // The new stream carries no display matrix side data.
  EXPECT_EQ(get_rotation(avformat_new_stream(plain, nullptr)), 0);
  avformat_free_context(plain);
}
