// Value, time, text, error and file-name helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "OptionsTest.h"

using namespace optionstest;

TEST(OptionsValues, MKTAGAndClip) {
  // MKTAG puts its first argument in the lowest byte: 'a' (0x61) lands in bits 0-7 and 'd' (0x64)
  // in bits 24-31.
  static_assert(MKTAG('a', 'b', 'c', 'd') == 0x64636261);
  static_assert(-MKTAG(0xF8, 'O', 'P', 'T') == AVERROR_OPTION_NOT_FOUND);
  static_assert(AVERROR_OPTION_NOT_FOUND == -1414549496);
  const char hi = char(0xF8);  // a signed char must not spread into the other bytes
  EXPECT_EQ(MKTAG(hi, 0, 0, 0), 0xF8);
  EXPECT_EQ(unsigned(MKTAG(0, 0, 0, hi)), 0xF8000000u);

  // Rows are value, low, high, expected; rows with low above high expect the result of the swapped
  // bounds, for example 5 with 3 and 0 gives 3 and -7 gives 0.
  struct {
    int a, lo, hi, r;
  } clips[] = {{5, 0, 3, 3}, {-1, 0, 3, 0}, {2, 0, 3, 2}, {5, 3, 0, 3}, {2, 3, 0, 2}, {-7, 3, 0, 0},
               {INT_MIN, INT_MIN, INT_MAX, INT_MIN}};
  for (auto& c : clips) EXPECT_EQ(av_clip(c.a, c.lo, c.hi), c.r) << c.a << " " << c.lo << " " << c.hi;
}

TEST(OptionsValues, TimeStampTexts) {
  // Each expected text is the time plus 5000 µs, cut to milliseconds: 1234400 + 5000 = 1239400 µs
  // gives 00:00:01.239, 0 gives 00:00:00.005, and hours are not wrapped at 24.
  struct {
    int64_t ts;
    const char* text;
  } cases[] = {
      {0, "00:00:00.005"},
      {1234400, "00:00:01.239"},
      {3599999999LL, "01:00:00.004"},
      {90000000000LL, "25:00:00.005"},
      {AV_NOPTS_VALUE, "N/A"},
      {INT64_MAX - 10000, "2562047788:00:54.770"},  // wide hours, no overflow
      {INT64_MAX, "2562047788:00:54.775"},          // the rounding stops at the largest value
  };
  for (auto& c : cases) EXPECT_EQ(TimeStampToStr(c.ts), c.text) << c.ts;

  // 90000 ticks of 1/90000 s make one second, shown with the same 5 ms added; equal fractions such
  // as 2/2000000 give the same text.
  EXPECT_EQ(TimeStampToStrTB(90000, AVRational{1, 90000}), "00:00:01.005");
  EXPECT_EQ(TimeStampToStrTB(1000000, AVRational{1, 1000000}), "00:00:01.005");
  EXPECT_EQ(TimeStampToStrTB(1000000, AVRational{2, 2000000}), "00:00:01.005");  // equal as fractions
  EXPECT_EQ(TimeStampToStrTB(AV_NOPTS_VALUE, AVRational{1, 90000}), "N/A");

  // A rate of 30000/1001 gives 1001/30000 s = 33366.67 µs, cut to 33366; a zero numerator or
  // denominator falls back to 40000, the 25 fps value.
  EXPECT_EQ(FrameDurationUS(AVRational{30000, 1001}), 33366);
  EXPECT_EQ(FrameDurationUS(AVRational{25, 1}), 40000);
  EXPECT_EQ(FrameDurationUS(AVRational{0, 1}), 40000);
  EXPECT_EQ(FrameDurationUS(AVRational{30, 0}), 40000);
}

TEST(OptionsValues, TimeZoneTexts) {
  // TZ is saved here and restored at the end, with tzset, so later tests see the original zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct {
    const char* tz;
    const char* text;
    double days;
  } cases[] = {
      {"UTC0", "UTC", 0},
      {"IST-5:30", "UTC+05:30", 330.0 / 1440},
      {"CST-8", "UTC+08:00", 480.0 / 1440},
      {"EST5EDT", "UTC-05:00", -300.0 / 1440},  // standard time only
  };
  // POSIX TZ offsets count west as positive, so "IST-5:30" is UTC+05:30 and "EST5EDT" UTC-05:00;
  // the days column is minutes over 1440, and 86400 s after the Unix epoch is expected as 25570
  // plus that offset.
  for (auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(UTCOffsetText(), c.text) << c.tz;
    EXPECT_DOUBLE_EQ(LocalTimeZoneOffset(), c.days) << c.tz;
    EXPECT_DOUBLE_EQ(UnixTimeToLocalDateTime(86400), 25570 + c.days) << c.tz;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(OptionsValues, TypeAndCodecNames) {
  // Media types 0-4 have names and anything outside gives "Unknown"; picture types run 0-8 with
  // both ends "Unknown".
  const char* media[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
  for (int i = 0; i < 5; i++) EXPECT_EQ(MediaTypeToString(i), media[i]);
  EXPECT_EQ(MediaTypeToString(-1), "Unknown");
  EXPECT_EQ(MediaTypeToString(5), "Unknown");
  const char* pict[] = {"Unknown", "Intra", "Predicted", "Bi-dir predicted", "S(GMC)-VOP MPEG4",
                        "Switching Intra", "Switching Predicted", "BI type", "Unknown"};
  for (int i = 0; i < 9; i++) EXPECT_EQ(PictureTypeToString(i), pict[i]) << i;

  // With the last flag set the long name follows in parentheses; AV_CODEC_ID_NONE gives "none"
  // either way, and an AVCodecParameters is named by its codec_id.
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_NONE, false, false), "none");
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_NONE, true, true), "none");
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_H264, false, false), "h264");
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_H264, false, true), "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");
  AVCodecParameters par{};
  par.codec_id = AV_CODEC_ID_AAC;
  EXPECT_EQ(CodecNameText(&par, false, true), "aac(AAC (Advanced Audio Coding))");
  // Ids outside the codec list give "unknown_codec" and a null codec, each logging a warning with
  // the id in hex; -1 appears as its 32-bit pattern 0xffffffff.
  TCaptureScope capture;
  for (int id : {0x7FFF0, -1}) {  // out of the enumeration's range: never made an AVCodecID
    EXPECT_EQ(CodecNameText(id, false, true), "unknown_codec") << id;
    EXPECT_EQ(FindCodec(id, false), nullptr) << id;
  }
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_WARNING, "Codec 0x7fff0 is not in the full list.\n"));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_WARNING, "Codec 0xffffffff is not in the full list.\n"));
}

TEST(OptionsValues, PrintError) {
  struct {
    std::string prefix;
    int code;
    std::string text;
  } cases[] = {
      {"a.mp4", -1000, "a.mp4: Error number -1000 occurred"},
      {"", -1000, "Error number -1000 occurred"},
      {"x", AVERROR(ENOENT), "x: No such file or directory"},
      {"", AVERROR(ETIMEDOUT), "Connection timed out"},
      {"", AVERROR_EOF, "End of file"},
      {"", AVERROR_INVALIDDATA, "Invalid data found when processing input"},
      {"", AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {"", 12345, "Error number 12345 occurred"},
  };
  // A non-empty prefix is joined with ": "; codes without a known text, positive ones included,
  // give "Error number N occurred".
  for (auto& c : cases) EXPECT_EQ(print_error(c.prefix, c.code), c.text) << c.code;
}

TEST(OptionsValues, ParseTimeOrDie) {
  struct {
    const char* text;
    bool duration;
    int64_t us;
    const char* error;
  } cases[] = {
      {"1.5", true, 1500000, nullptr},
      {"00:01:02.5", true, 62500000, nullptr},
      {"-2", true, -2000000, nullptr},
      {"2020-01-01T00:00:00Z", false, 1577836800000000LL, nullptr},
      {"abc", true, 0, "Invalid duration specification for \"ctx\": \"abc\""},
      {"", true, 0, "Invalid duration specification for \"ctx\": \"\""},
      {"2020-13-45x", false, 0, "Invalid date specification for \"ctx\": \"2020-13-45x\""},
  };
  // With duration true the text is seconds or hh:mm:ss, so 00:01:02.5 gives 62500000 µs; with
  // false it is a date giving microseconds since the Unix epoch. Refusals throw std::runtime_error
  // naming the context and the text, worded for a duration or a date.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error) {
      try {
        parse_time_or_die("ctx", c.text, c.duration);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else
      EXPECT_EQ(parse_time_or_die("ctx", c.text, c.duration), c.us);
  }
}

TEST(OptionsValues, GrowArray) {
  int size = 0;
  // Growing from null allocates, zeroes the new elements and updates size; a later request not
  // above size returns the same pointer.
  int* a = grow_array<int>(nullptr, size, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(size, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(a[i], 0);
  a[0] = 7;
  int* same = grow_array(a, size, 2);  // not above size: untouched
  EXPECT_EQ(same, a);
  EXPECT_EQ(size, 3);
  a = grow_array(a, size, 5);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(size, 5);

  // The first two rows expect the size refusal and the third, 4 × 2^28 bytes, the allocation
  // failure under the 1 MiB cap set below; in every row the count n stays unchanged.
  struct {
    int elem, newSize;
    const char* error;
  } refusals[] = {{16, INT_MAX / 16, "Array too big."}, {1, INT_MAX, "Array too big."}, {4, 1 << 28, "Could not alloc buffer."}};
  av_max_alloc(1 << 20);  // makes the large reallocation fail
  for (auto& r : refusals) {
    int n = size;
    try {
      void* p = grow_array(a, r.elem, n, r.newSize);
      ADD_FAILURE() << "no exception, " << p;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
    EXPECT_EQ(n, size);
  }
  // Raises the cap again so later tests can allocate.
  av_max_alloc(INT_MAX);
  EXPECT_EQ(a[0], 7);  // the array survives a refusal
  dyn::av_freep(&a);
}

TEST(OptionsValues, DictValue) {
  AVDictionary* d = nullptr;
  dyn::av_dict_set(&d, "title", "T", 0);
  dyn::av_dict_set(&d, "titlebar", "B", 0);
  EXPECT_EQ(DictValue(d, "title", "x"), "T");
  EXPECT_EQ(DictValue(d, "tit", "x"), "x");  // exact key only
  EXPECT_EQ(DictValue(d, "TITLE", "x"), "T");  // FFmpeg's keys ignore case without AV_DICT_MATCH_CASE
  EXPECT_EQ(DictValue(nullptr, "title", "none"), "none");
  dyn::av_dict_free(&d);
}

TEST(OptionsFileNames, GuessImage2Codec) {
  struct {
    const char* name;
    int codec;
  } cases[] = {
      {"frame%04d.PNG", AV_CODEC_ID_PNG}, {"clip.mp4", 0},        {"noext", 0},
      {"a.pic", AV_CODEC_ID_QDRAW},       {"x.svgz", AV_CODEC_ID_SVG}, {"x.xface", AV_CODEC_ID_XFACE},
      {"a.Jpg", AV_CODEC_ID_MJPEG},       {"x.jpg.mp4", 0},       {"dir.jpg/file", 0},
      {"a.", 0},                          {"", 0},                {"/v/x.y", AV_CODEC_ID_RAWVIDEO},
      {"x.mpg4-img", AV_CODEC_ID_MPEG4},  {"x.yuv10", AV_CODEC_ID_V210X},
  };
  // The codec comes from the text after the last dot, matched without case; only the final
  // extension counts, so "x.jpg.mp4" gives 0, a dot in a folder name as in "dir.jpg/file" gives 0,
  // and an empty extension, empty name or null give 0.
  for (auto& c : cases) EXPECT_EQ(GuessImage2Codec(c.name), c.codec) << c.name;
  EXPECT_EQ(GuessImage2Codec(nullptr), 0);
}

TEST(OptionsFileNames, NamesReachFFmpegWholeAsUtf8) {
  const std::string video = "/tmp/\xE8\xA7\x86\xE9\xA2\x91_20200101120000_x.mp4";  // Chinese characters
  const std::string image = "/tmp/\xE5\x9B\xBE%04d.jpg";
  // Names cross in both directions byte for byte, printf patterns such as %04d included; a null
  // name from FFmpeg gives an empty string.
  EXPECT_EQ(FileNameToFFmpeg(video), video);
  EXPECT_EQ(FileNameToFFmpeg(image), image);
  EXPECT_EQ(FileNameFromFFmpeg(video.c_str()), video);
  EXPECT_EQ(FileNameFromFFmpeg(image.c_str()), image);
  EXPECT_EQ(FileNameFromFFmpeg(nullptr), "");
  // No silent cut at any length.
  const std::string longName = "/tmp/" + std::string(5000, 'n') + ".mp4";
  EXPECT_EQ(FileNameToFFmpeg(longName), longName);
}

TEST(OptionsFormats, RegisteredListsAreEmptyAndTheClassDescribesContexts) {
  // The registered format lists start empty, so lookups give null for any name, null included.
  EXPECT_TRUE(RegisteredInputFormats.empty());
  EXPECT_TRUE(RegisteredOutputFormats.empty());
  EXPECT_EQ(FindRegisteredInputFormat("mp4"), nullptr);
  EXPECT_EQ(FindRegisteredInputFormat(nullptr), nullptr);
  EXPECT_EQ(FindRegisteredOutputFormat("mp4"), nullptr);
  EXPECT_EQ(FindRegisteredOutputFormat(nullptr), nullptr);

  const AVClass* c = GetFFFormatContextClass();
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->class_name, "FFFormatContext");
  EXPECT_EQ(c->option, nullptr);
  EXPECT_EQ(c->category, AV_CLASS_CATEGORY_MUXER);
  void* iter = nullptr;
  EXPECT_EQ(c->child_class_iterate(&iter), nullptr);

  AVFormatContext* fc = dyn::avformat_alloc_context();
  ASSERT_NE(fc, nullptr);
  // Without an input format the item name is "NULL" and the category muxer; once iformat is set,
  // the name is the format's and the category demuxer.
  EXPECT_STREQ(c->item_name(fc), "NULL");
  EXPECT_EQ(c->get_category(fc), AV_CLASS_CATEGORY_MUXER);
  EXPECT_EQ(c->child_next(fc, nullptr), nullptr);
  fc->iformat = dyn::av_find_input_format("mov");
  EXPECT_STREQ(c->item_name(fc), fc->iformat->name);
  EXPECT_EQ(c->get_category(fc), AV_CLASS_CATEGORY_DEMUXER);
  fc->iformat = nullptr;
  dyn::avformat_free_context(fc);
  // Searching the class finds nothing (it has no options, the lists are empty).
  EXPECT_EQ(dyn::av_opt_find(&c, "probesize", nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ), nullptr);
}
