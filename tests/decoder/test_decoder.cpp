/*
 * Drives TFFDecoder end to end on the generated fixtures. The tests cover loading and the reported
 * stream facts, files that are refused, the protocol whitelist, how much probing reads, and error
 * texts for wrong queries. They also cover options, the interrupt callback, contexts bound from
 * outside, the info report, picture decoding with seeking and key-frame steps, filters, bitmaps at
 * each depth, and audio resampling through ReadAudio. Most tests Load a fixture, then call Decode,
 * Seek or ReadAudio and check FrameInfo, WaveInfo and LastErrMsg. Error texts also go to the
 * engine log, which TLogCapture collects.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "BytesRead.h"
#include "DecoderTest.h"
#include "FFDecode.h"
#include "MyUtils.h"
#include "Net.h"

using namespace dectest;

namespace {

// Opens a file into a decoder, failing the test with the decoder's text.
void Load(TFFDecoder& d, const std::string& APath) {
  // An empty path means the fixture could not be made. The ASSERTs return only from this helper,
  // so callers still run their next line after a failure here.
  ASSERT_FALSE(APath.empty());
  ASSERT_TRUE(d.LoadFile(APath)) << d.LastErrMsg();
}

// Gives the protected read-time stamp to the interrupt-rule test.
class TTimedDecoder : public TFFDecoder {
public:
  // The stamp uses the same microsecond clock as av_gettime_relative.
  void SetLastRead(int64_t v) { FLastRead = v; }
};

// The first n characters, or the whole string if it is shorter; for example, Stem("h264", 5) is
// "h264".
std::string Stem(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

} // namespace

// ---------------------------------------------------------------------------
// Loading and facts

TEST(decoder, FactsOfGeneratedFiles) {
  struct Case {
    const char* File;
    int Streams, Video, Audio, Subtitle;
    // Width -1 and Rate 0/1 fill the audio-only row but are never read, since Video is 0 there.
    const char* VideoCodec;  // start of the codec name, "" when no video
    int Width, Height;
    AVRational Rate;
    int64_t DurationUS;
  } cases[] = {
      {"av.mp4", 2, 1, 1, 0, "h264(", 320, 240, {25, 1}, 2000000},
      {"gps.mp4", 2, 1, 0, 1, "h264", 320, 240, {25, 1}, 2000000},
      {"rot.mp4", 1, 1, 0, 0, "h264", 320, 240, {25, 1}, 1000000},
      {"mpeg4.avi", 1, 1, 0, 0, "mpeg4(", 320, 240, {25, 1}, 2000000},
      {"hevc.mkv", 1, 1, 0, 0, "hevc(", 320, 240, {25, 1}, 1000000},
      {"s16.wav", 1, 0, 1, 0, "", -1, -1, {0, 1}, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string& path = Fixture(c.File);
    if (path.empty()) continue;  // no encoder for it on this machine
    TFFDecoder d;
    Load(d, path);
    EXPECT_EQ(d.FileSize(), int64_t(std::filesystem::file_size(path)));
    EXPECT_EQ(d.StreamCount(), c.Streams);
    EXPECT_EQ(d.VideoStreamCount(), c.Video);
    EXPECT_EQ(d.AudioStreamCount(), c.Audio);
    EXPECT_EQ(d.SubtitleStreamCount(), c.Subtitle);
    EXPECT_EQ(d.FileName(), path);
    const TFileStreamInfo fi = d.FileStreamInfo();
    // The tolerance is 60000 µs, one and a half pictures at 25 fps.
    EXPECT_NEAR(double(fi.Duration), double(c.DurationUS), 60000.0);
    EXPECT_GT(fi.BitRate, 0);
    if (c.Video) {
      const TVideoStreamInfo vi = d.FirstVideoStreamInfo();
      // Only the expected prefix is compared: "h264(" demands the long form, while "h264" accepts
      // either form.
      EXPECT_EQ(Stem(vi.CodecName, std::strlen(c.VideoCodec)), c.VideoCodec) << vi.CodecName;
      EXPECT_EQ(vi.Width, c.Width);
      EXPECT_EQ(vi.Height, c.Height);
      EXPECT_EQ(av_cmp_q(vi.FrameRate, c.Rate), 0) << vi.FrameRate.num << "/" << vi.FrameRate.den;
      EXPECT_EQ(vi.PixFmt, AV_PIX_FMT_YUV420P);
      EXPECT_TRUE(d.IsVideoStream(d.FirstVideoStreamIndex()));
    }
    if (c.Audio) {
      const TAudioStreamInfo ai = d.FirstAudioStreamInfo();
      EXPECT_EQ(ai.Channels, 2);
      EXPECT_EQ(ai.SampleRate, 44100);
      EXPECT_NEAR(double(ai.DurationScaled), 2000000.0, 60000.0);
    }
    if (c.Subtitle) {
      const TSubtitleStreamInfo si = d.FirstSubtitleStreamInfo();
      EXPECT_EQ(si.CodecName.substr(0, 8), "mov_text");
      EXPECT_EQ(si.SubFormat, 1);
      EXPECT_TRUE(d.IsSubtitleStream(d.FirstSubtitleStreamIndex()));
    }
  }
}

TEST(decoder, LongCodecNameSwitch) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  // Long names are on by default. Switching them off changes later queries without reloading the
  // file.
  EXPECT_EQ(d.FirstVideoStreamInfo().CodecName.find("h264(H.264"), 0u);
  d.SetGetLongCodecName(false);
  EXPECT_EQ(d.FirstVideoStreamInfo().CodecName, "h264");
  EXPECT_EQ(d.FirstAudioStreamInfo().CodecName, "aac");
}

TEST(decoder, RotationIsReadFromTheBoundStream) {
  TFFDecoder d;
  Load(d, Fixture("rot.mp4"));
  // The rotation comes from stream 0 of the opened context and is accepted within half a degree.
  EXPECT_NEAR(get_rotation(d.FileHandle()->streams[0]), 90.0, 0.5);
  // The reported size is the coded one; turning the picture is the player's job.
  EXPECT_EQ(d.FirstVideoStreamInfo().Width, 320);
}

TEST(decoder, FilesThatDoNotLoad) {
  const std::string missing = TempFile("no such file.mp4");
  // A named pipe without a writer would block the open for good.
  const std::string fifo = TempFile("pipe.mp4");
  // A pipe left by an earlier run in the same folder is accepted.
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  struct Case {
    std::string Path;
    std::string Format;
    std::string Text;
  } cases[] = {
      {missing, "", missing + ": No such file or directory"},
      {Fixture("empty.mp4"), "", Fixture("empty.mp4") + ": Invalid data found when processing input"},
      {Fixture("text.mp4"), "", Fixture("text.mp4") + ": Invalid data found when processing input"},
      {Fixture("trunc.mp4"), "", Fixture("trunc.mp4") + ": Invalid data found when processing input"},
      {Fixture("av.mp4"), "nosuchformat", "Unknown input format: nosuchformat"},
      {fifo, "", fifo + ": Invalid argument"},
      {"/dev/null", "", "/dev/null: Invalid argument"},  // devices alike (a terminal would block)
  };
  TLogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    TFFDecoder d;
    EXPECT_FALSE(d.LoadFile(c.Path, c.Format));
    EXPECT_EQ(d.LastErrMsg(), c.Text);
    EXPECT_EQ(d.FileHandle(), nullptr);
    // After a failed load, every count, index and size query answers -1.
    EXPECT_EQ(d.StreamCount(), -1);
    EXPECT_EQ(d.VideoStreamCount(), -1);
    EXPECT_EQ(d.FirstVideoStreamIndex(), -1);
    EXPECT_EQ(d.FileSize(), -1);
    // A decoder that failed stays usable.
    EXPECT_FALSE(d.Decode(-1));
    // The decode fails with the unloaded-file text, not the load error.
    EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  }
  EXPECT_TRUE(log.Has(llError, "Unknown input format: nosuchformat")) << log.Dump();
}

TEST(decoder, OddFileNamesAreLocalFiles) {
  // A ':' must not make a protocol, nor a leading '-' an option.
  const std::string odd = TempFile("http:x-y.mp4");
  std::filesystem::copy_file(Fixture("odd.mp4"), odd, std::filesystem::copy_options::overwrite_existing);
  const std::string cwd = std::filesystem::current_path();
  // Changes into the file's folder, so the relative name is what gets opened.
  std::filesystem::current_path(std::filesystem::path(odd).parent_path());
  TFFDecoder d;
  const bool loaded = d.LoadFile("http:x-y.mp4");
  // The folder is restored before the ASSERT, so a failed load cannot leave later tests in another
  // folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(loaded) << d.LastErrMsg();
  // FileName reports the full path TempFile gave, not the relative name that was passed.
  EXPECT_EQ(d.FileName(), odd);
  EXPECT_TRUE(d.Decode(-1));
}

TEST(decoder, PlaylistInsideAFileCannotReachTheNetwork) {
  // A listening socket stands for any remote host: the decoder must not
  // connect to it, whatever a probed playlist says.
  int port = 0;
  // Non-blocking, so accept below returns at once when nobody connected instead of hanging the
  // test.
  const int srv = testsupport::ListenOnLoopback(port, SOCK_NONBLOCK);
  ASSERT_GE(srv, 0);

  const std::string playlist = TempFile("playlist.m3u8");
  {
    std::ofstream f(playlist, std::ios::binary);
    f << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n"
      << "http://127.0.0.1:" << port << "/segment.ts\n#EXT-X-ENDLIST\n";
  }
  TLogCapture log;
  TFFDecoder d;
  // 3000 ms, which bounds any connection attempt.
  d.SetReadTimeout(3000);
  const bool loaded = d.LoadFile(playlist);
  // Runs after LoadFile has returned. A connection the decoder made would still wait in the
  // backlog, so a successful accept proves the decoder reached out.
  const int client = accept(srv, nullptr, nullptr);
  EXPECT_LT(client, 0) << "the decoder connected to the network";
  if (client >= 0) close(client);
  close(srv);
  // Either the load fails, or it finds no video stream.
  EXPECT_FALSE(loaded && d.VideoStreamCount() > 0);
  // Only plain files, not even the data and crypto protocols FFmpeg would allow.
  EXPECT_TRUE(log.Has(llError, "Protocol 'http' not on whitelist 'file'!")) << log.Dump();
}

TEST(decoder, ProbingReadsOnlyTheStartOfALargeFile) {
  const std::string& big = Fixture("big.wav");
  const auto size = std::filesystem::file_size(big);
  const long long before = fixtures::BytesReadSoFar();
  TFFDecoder d;
  Load(d, big);
  // Bytes read while opening and probing. They must stay under a quarter of the 120 s file, and
  // the duration must still come out within 100000 µs.
  const long long read = fixtures::BytesReadSoFar() - before;
  EXPECT_LT(read, (long long)(size / 4)) << "of " << size << " bytes";
  EXPECT_NEAR(double(d.FileStreamInfo().Duration), 120e6, 1e5);
}

TEST(decoder, QueriesWithoutAFileOrOfTheWrongKind) {
  TLogCapture log;
  TFFDecoder d;
  // With no file, FileStreamInfo gives StartTime AV_NOPTS_VALUE and Duration -1 and logs a
  // warning.
  const TFileStreamInfo fi = d.FileStreamInfo();
  EXPECT_EQ(fi.StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(fi.Duration, -1);
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  EXPECT_TRUE(log.Has(llWarning, "file not loaded.")) << log.Dump();
  EXPECT_EQ(d.FileInfoText(), "");
  EXPECT_EQ(d.Position(), -1);
  EXPECT_EQ(d.GetProgrames(0).id, -1);

  Load(d, Fixture("s16.wav"));
  struct Case {
    int Index;
    std::string Text;
  } cases[] = {{-1, "no video stream."}, {0, "stream #0 is not video stream."}, {5, "stream index #5 is invalid."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    const TVideoStreamInfo vi = d.GetVideoStreamInfos(c.Index);
    EXPECT_EQ(d.LastErrMsg(), c.Text);
    EXPECT_EQ(vi.Width, -1);
    EXPECT_EQ(vi.FrameRate.num, 0);
    EXPECT_EQ(vi.DisplayAspectRatio, -1.0f);
    // Decode with the same index fails with the same text as the query.
    EXPECT_FALSE(d.Decode(c.Index));
    EXPECT_EQ(d.LastErrMsg(), c.Text);
  }
  EXPECT_TRUE(log.Has(llError, "no video stream.")) << log.Dump();
  EXPECT_EQ(d.GetSubtitleStreamInfos(-1).SubFormat, -1);
  EXPECT_EQ(d.LastErrMsg(), "no subtitle stream.");
  // With no programs, the returned record keeps discard at AVDISCARD_NONE.
  EXPECT_EQ(d.GetProgrames(0).discard, AVDISCARD_NONE);
  EXPECT_EQ(d.LastErrMsg(), "no program found.");
  EXPECT_FALSE(d.IsAudioStream(7));
  EXPECT_EQ(d.LastErrMsg(), "stream index #7 is invalid.");
  // A typed decode on an audio-only file with dtVideo answers drError.
  EXPECT_EQ(d.Decode(dtVideo), drError);
}

TEST(decoder, OptionsApplyToTheNextLoadOnly) {
  TLogCapture log;
  TFFDecoder d;
  ASSERT_TRUE(d.LoadAVLib(""));  // also readies the option context
  // "reconnect" belongs to the http protocol: a file does not take it.
  ASSERT_TRUE(d.opt_default("reconnect", "1"));
  Load(d, Fixture("av.mp4"));
  EXPECT_TRUE(log.Has(llError, "Option reconnect not found, ignored.")) << log.Dump();
  Load(d, Fixture("av.mp4"));
  // The second load does not log the option again, because only the first load after opt_default
  // saw it.
  EXPECT_EQ(log.Count("Option reconnect not found, ignored."), 1);

  // A trailing '-x' makes the call fail. A bare word after the pairs is only logged, and the call
  // still succeeds; an empty string is accepted.
  EXPECT_FALSE(d.DefaultOptions("-threads 2 -x"));
  EXPECT_TRUE(log.Has(llInfo, "ParseOptions: -threads 2 -x"));
  EXPECT_TRUE(d.DefaultOptions("-threads 2 junk"));
  EXPECT_TRUE(log.Has(llError, "Invalid option found while parsing options, ignore")) << log.Dump();
  EXPECT_TRUE(d.DefaultOptions(""));
}

TEST(decoder, InterruptRuleAbortsAfterTheReadTimeout) {
  TLogCapture log;
  TTimedDecoder d;
  // A read that began just now is within a time-out far longer than any
  // stall of a loaded machine; one that began 2 s ago is past 1 s however
  // slowly the test runs.
  d.SetReadTimeout(600000);
  const int64_t now = dyn::av_gettime_relative();
  d.SetLastRead(now);
  // 0 lets the read go on; 1 aborts it.
  EXPECT_EQ(TCustomDecoder::DecodeInterruptCallback(&d), 0);
  d.SetReadTimeout(1000);
  d.SetLastRead(now - 2000000);
  EXPECT_EQ(TCustomDecoder::DecodeInterruptCallback(&d), 1);
  EXPECT_TRUE(log.Has(llInfo, "connecting/reading timeout"));
  // A stamp of 0 counts as cancelled and logs a different text from a time-out.
  d.SetLastRead(0);
  EXPECT_EQ(TCustomDecoder::DecodeInterruptCallback(&d), 1);
  EXPECT_TRUE(log.Has(llInfo, "connecting/reading canceled"));
  // A stamp in the future is never past the time-out.
  d.SetLastRead(INT64_MAX);
  EXPECT_EQ(TCustomDecoder::DecodeInterruptCallback(&d), 0);
  d.SetLastRead(0);
  d.SetReadTimeout(0);
  // With a zero time-out, the callback returns 0 even for a zero stamp, which gave 1 above.
  EXPECT_EQ(TCustomDecoder::DecodeInterruptCallback(&d), 0);
}

TEST(decoder, BeforeFindStreamInfoSeesTheOpenedContext) {
  TFFDecoder d;
  AVFormatContext* seen = nullptr;
  int streamsThen = -1;
  // Runs after the file is opened and before stream info is searched; for this MP4 both streams
  // already exist at that point.
  d.OnBeforeFindStreamInfo = [&](TObject* Sender, AVFormatContext* ic) {
    EXPECT_EQ(Sender, &d);
    seen = ic;
    streamsThen = int(ic->nb_streams);
  };
  Load(d, Fixture("av.mp4"));
  EXPECT_EQ(seen, d.FileHandle());
  EXPECT_EQ(streamsThen, 2);
}

// ---------------------------------------------------------------------------
// Binding a context opened elsewhere

TEST(decoder, BoundContextIsReadOnlyAndNeverClosed) {
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(dyn::avformat_open_input(&ic, Fixture("av.mp4").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(dyn::avformat_find_stream_info(ic, nullptr), 0);
  {
    TFFDecoder d;
    d.SetFileHandle(ic);
    EXPECT_EQ(d.StreamCount(), 2);
    EXPECT_EQ(d.FirstVideoStreamInfo().Width, 320);
    d.SetFileHandle(ic);  // the same value changes nothing
    EXPECT_EQ(d.FileHandle(), ic);
    // The unary plus turns each capture-less lambda into a plain function pointer, so the list has
    // a single element type.
    for (auto op : {+[](TFFDecoder& x) { x.Seek(0); }, +[](TFFDecoder& x) { x.Decode(-1); },
                    +[](TFFDecoder& x) { x.DecodeNextKeyFrame(-1); }, +[](TFFDecoder& x) { x.DecodeAudio(-1); },
                    +[](TFFDecoder& x) { x.Decode(dtBoth); }}) {
      try {
        op(d);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        // Every reading or seeking call on a bound context throws this text.
        EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
      }
    }
    EXPECT_EQ(d.FirstAudioStreamInfo().SampleRate, 44100);  // the facts still work

    // Metadata values with line breaks continue on an indented line.
    dyn::av_dict_set(&ic->metadata, "comment", "first\nsecond\rthird", 0);
    const std::string text = d.FileInfoText();
    EXPECT_NE(text.find("  comment         : first\r\n                  : second third\r\n"), std::string::npos)
        << text;

    // Unbinding drops the facts without closing the context.
    d.SetFileHandle(nullptr);
    EXPECT_EQ(d.StreamCount(), -1);
    EXPECT_EQ(ic->nb_streams, 2u);  // still open
    // Bound again, so the destructor's handling of a bound context is what gets checked below.
    d.SetFileHandle(ic);
  }
  EXPECT_EQ(ic->nb_streams, 2u);  // destroying the decoder left it open too
  dyn::avformat_close_input(&ic);
}

// ---------------------------------------------------------------------------
// The report

TEST(decoder, FileInfoTextReport) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  const std::string text = d.FileInfoText();
  const std::string path = Fixture("av.mp4");
  // Lines end with CRLF. The report begins with the file name, both format names and the size.
  EXPECT_EQ(text.find("File Name: " + path + "\r\nFormat Name: mov,mp4,m4a,3gp,3g2,mj2\r\nFormat Long Name: "
                      "QuickTime / MOV\r\nFile Size: "),
            0u)
      << text;
  EXPECT_NE(text.find("File Size: " + FormatFileSize(int64_t(std::filesystem::file_size(path))) + "\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Duration: 00:00:02.0"), std::string::npos) << text;
  EXPECT_NE(text.find(", start: 0.000000, bitrate: "), std::string::npos) << text;
  EXPECT_NE(text.find(" kb/s\r\n"), std::string::npos);
  // Stream index, stream id, language and time base, then the codec type and name.
  EXPECT_NE(text.find("  Stream #0[0x1](und), 1/12800: Video: h264"), std::string::npos) << text;
  EXPECT_NE(text.find(", 25 fps, 25 tbr, 12800 tbn"), std::string::npos) << text;
  EXPECT_NE(text.find(" (default)"), std::string::npos);
  EXPECT_NE(text.find("  Stream #1[0x2](und), 1/44100: Audio: aac"), std::string::npos) << text;
  EXPECT_NE(text.find(", duration: 00:00:02.0"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// ---------------------------------------------------------------------------
// Pictures

TEST(decoder, DecodingToTheEndYieldsEveryPicture) {
  // Every picture, the ones the codec holds back for reordering included.
  for (const char* file : {"av.mp4", "mpeg4.avi", "hevc.mkv"}) {
    SCOPED_TRACE(file);
    if (Fixture(file).empty()) continue;
    TLogCapture log;
    TFFDecoder d;
    Load(d, Fixture(file));
    ASSERT_TRUE(d.Seek(0));
    // One picture per 40000 µs at 25 fps: 2000000 / 40000 = 50 for av.mp4, and 25 for the 1 s
    // hevc.mkv.
    const int64_t frames = std::llround(d.FileStreamInfo().Duration / 40000.0);
    int count = 0, keys = 0;
    int64_t last = INT64_MIN;
    while (d.Decode(-1)) {
      ++count;
      if (d.FrameInfo().IsKeyFrame) ++keys;
      // Strictly rising PTS, so reordered B-frames come out in display order.
      EXPECT_GT(d.FrameInfo().PTS, last) << "picture " << count;
      last = d.FrameInfo().PTS;
      ASSERT_LT(count, 1000);
    }
    EXPECT_EQ(count, frames);
    // One key frame per 25 pictures, counted by rounding up: (50 + 24) / 25 = 2, and (25 + 24) /
    // 25 = 1.
    EXPECT_EQ(keys, int((frames + 24) / 25));
    EXPECT_TRUE(d.Eof());
    EXPECT_EQ(d.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
    EXPECT_FALSE(d.Decode(-1));
    // Decoding again after the end keeps the same end-of-stream text.
    EXPECT_EQ(d.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
    EXPECT_TRUE(log.Has(llInfo, "TFFDecoder.Decode() for video: stream eof reached."));
    // A seek starts over.
    ASSERT_TRUE(d.Seek(0));
    EXPECT_FALSE(d.Eof());
    ASSERT_TRUE(d.Decode(-1));
    EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
    // After Seek(0), the first picture is a key frame within one picture of zero.
    EXPECT_LE(std::llabs(d.FrameInfo().PTS), 40000);
  }
}

TEST(decoder, FirstPictureAfterLoadLikeAThumbnail) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  ASSERT_TRUE(d.Seek(0));
  ASSERT_TRUE(d.Decode(-1)) << d.LastErrMsg();
  const TFrameInfo& fi = d.FrameInfo();
  EXPECT_TRUE(fi.Ready);
  EXPECT_TRUE(fi.IsKeyFrame);
  EXPECT_EQ(fi.PictureType, AV_PICTURE_TYPE_I);
  EXPECT_EQ(fi.Width, 320);
  EXPECT_EQ(fi.Height, 240);
  EXPECT_EQ(fi.PixFmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(fi.StreamIndex, 0);
  // 4:2:0 at 320x240 needs 320 * 240 * 1.5 = 115200 bytes, so Size may be larger but not smaller.
  EXPECT_GE(fi.Size, 320 * 240 * 3 / 2);
  EXPECT_EQ(fi.Picture.data[0], fi.Buffer);
  EXPECT_GT(d.Position(), 0);
  TBitmap bmp;
  ASSERT_TRUE(d.CopyToBitmap(&bmp)) << d.LastErrMsg();
  EXPECT_EQ(bmp.Width(), 320);
  EXPECT_EQ(bmp.Height(), 240);
  EXPECT_EQ(bmp.BitsPerPixel(), 32);
}

TEST(decoder, BadFilesEndWithoutCrashOrHang) {
  for (const char* file : {"damaged.mp4", "trunc.mp4", "av.mp4"}) {
    SCOPED_TRACE(file);
    TFFDecoder d;
    // av.mp4 is the intact control. Files refused at open are skipped here.
    if (!d.LoadFile(Fixture(file))) continue;  // refused at open: already checked elsewhere
    d.Seek(0);
    int pictures = 0;
    while (d.Decode(-1)) ASSERT_LT(++pictures, 1000);
    int blocks = 0;
    d.Seek(0);
    while (d.DecodeAudio(-1)) ASSERT_LT(++blocks, 10000);
    d.Seek(0);
    int results = 0;
    while (d.Decode(dtBoth) != drError) ASSERT_LT(++results, 20000);
    // Stepping backwards from the end always ends.
    d.Seek(2000000);
    for (int i = 0; i < 3; ++i) d.DecodePreviousKeyFrame(-1);
  }
}

TEST(decoder, KeyFrameSearchesEndWhenTheFrameRateIsDamaged) {
  // A picture "lasts" 0 microseconds: the backward steps must still move.
  TFFDecoder d;
  Load(d, Fixture("fastrate.mp4"));
  // The damaged rate gives a picture duration that rounds down to 0 µs.
  ASSERT_EQ(FrameDurationUS(d.FirstVideoStreamInfo().FrameRate), 0);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(d.Decode(-1));
  const int64_t at = d.FrameInfo().PTS;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.DecodePreviousKeyFrame(-1)) << d.LastErrMsg();
    EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
    EXPECT_LE(d.FrameInfo().PTS, at);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.DecodePreviousFrame(-1)) << d.LastErrMsg();
  // The result is not checked; this call only has to return.
  d.DecodeNextKeyFrame(-1);
}

TEST(decoder, SeekingAndKeyFrames) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  // 1000000 µs is the second key frame, one second in.
  ASSERT_TRUE(d.Seek(1000000));
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
  EXPECT_NEAR(double(d.FrameInfo().PTS), 1e6, 40000.0);

  ASSERT_TRUE(d.Seek(0));
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_LE(std::llabs(d.FrameInfo().PTS), 40000);
  ASSERT_TRUE(d.DecodeNextKeyFrame(-1));
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
  EXPECT_NEAR(double(d.FrameInfo().PTS), 1e6, 40000.0);

  // Half-way into the second GOP, back to its key frame, then to the first.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.Decode(-1));
  const int64_t mid = d.FrameInfo().PTS;
  ASSERT_TRUE(d.DecodePreviousKeyFrame(-1)) << d.LastErrMsg();
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
  EXPECT_LT(d.FrameInfo().PTS, mid);
  EXPECT_NEAR(double(d.FrameInfo().PTS), 1e6, 40000.0);
  ASSERT_TRUE(d.DecodePreviousKeyFrame(-1)) << d.LastErrMsg();
  EXPECT_LE(std::llabs(d.FrameInfo().PTS), 40000);
  // On the first key frame the search ends with that same picture.
  const int64_t first = d.FrameInfo().PTS;
  ASSERT_TRUE(d.DecodePreviousKeyFrame(-1)) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, first);

  // The MP4 demuxer cannot seek by bytes: both tries fail, the decoder stays usable.
  TLogCapture log;
  // The decoder still answers Decode after the failed byte seek.
  EXPECT_FALSE(d.Seek(4096, SeekFlag(sfByte)));
  EXPECT_EQ(d.LastErrMsg(), "TFFDecoder.Seek(): could not seek to position 4096 bytes");
  EXPECT_TRUE(log.Has(llError, "TFFDecoder.Seek(): could not seek to position 4096 bytes"));
  EXPECT_TRUE(d.Decode(-1));
}

TEST(decoder, StillImageIsDecodedOnceAndNotSeeked) {
  const std::string ppm = TempFile("still.ppm");
  {
    std::ofstream f(ppm, std::ios::binary);
    // A binary 4x2 PPM with maximum value 255, where each of the 8 pixels is 255, 0, 0.
    f << "P6\n4 2\n255\n";
    for (int i = 0; i < 8; ++i) f << char(255) << char(0) << char(0);
  }
  TLogCapture log;
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(ppm, "image2")) << d.LastErrMsg();  // probing alone would pick ppm_pipe
  EXPECT_EQ(d.FormatName(), "image2");
  EXPECT_EQ(d.ForceFormat(), "image2");
  ASSERT_TRUE(d.Decode(-1)) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().Width, 4);
  // The image2 format refuses to seek and reports it with this text, logged at info level.
  EXPECT_FALSE(d.Seek(0));
  EXPECT_EQ(d.LastErrMsg(), "\"image2\" format cannot to be seeked.");
  EXPECT_TRUE(log.Has(llInfo, "\"image2\" format cannot to be seeked."));
  // The stored picture stays: later calls answer at once.
  ASSERT_TRUE(d.Decode(-1));
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().Height, 2);
  TBitmap bmp;
  ASSERT_TRUE(d.CopyToBitmap(&bmp));
  // At 32 bits, pixel 3 of row 1 starts at byte 12; the bytes are B, G, R, so +2 is red and +0 is
  // blue.
  EXPECT_EQ(bmp.ScanLine(1)[4 * 3 + 2], 255);  // red
  EXPECT_EQ(bmp.ScanLine(1)[4 * 3 + 0], 0);
}

TEST(decoder, PreviousFrameStepsBackOnePicture) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  ASSERT_TRUE(d.Seek(1000000));
  std::vector<int64_t> times;
  // times[0] is the key frame at about 1 s; the next seven are the pictures after it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(d.Decode(-1));
    times.push_back(d.FrameInfo().PTS);
  }
  // From the 8th picture of the GOP back to the 7th, 6th, and across the key
  // frame into the previous GOP.
  for (int i = 6; i >= 0; --i) {
    ASSERT_TRUE(d.DecodePreviousFrame(-1)) << d.LastErrMsg();
    EXPECT_EQ(d.FrameInfo().PTS, times[size_t(i)]) << "step to " << i;
  }
  ASSERT_TRUE(d.DecodePreviousFrame(-1)) << d.LastErrMsg();
  // One more step crosses into the first GOP: about times[0] - 40000, or 960000 µs, within 1000
  // µs.
  EXPECT_NEAR(double(d.FrameInfo().PTS), double(times[0] - 40000), 1000.0);
}

TEST(decoder, VideoFilterChain) {
  TLogCapture log;
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  // The filter takes effect from the next Decode: the picture is halved to 160x120 and keeps its
  // pixel format.
  d.SetVideoFilters("scale=160:120");
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().Width, 160);
  EXPECT_EQ(d.FrameInfo().Height, 120);
  EXPECT_EQ(d.FrameInfo().PixFmt, AV_PIX_FMT_YUV420P);

  // A graph that fails to build is logged and cleared, and the picture comes out unfiltered.
  d.SetVideoFilters("nosuchfilter=1");
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().Width, 320);  // delivered unfiltered
  EXPECT_EQ(d.VideoFilters(), "");
  EXPECT_TRUE(log.Has(llError, "Error while configuring the filtergraph: nosuchfilter=1")) << log.Dump();
  d.SetVideoFilters("");
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().Width, 320);
}

TEST(decoder, BitmapsAtEveryDepthMatchTheTrueColourOne) {
  TFFDecoder d;
  Load(d, Fixture("odd.mp4"));  // 318 pixels: rows of 8 and 24 bits need padding
  ASSERT_TRUE(d.Decode(-1));
  TBitmap ref;
  ASSERT_TRUE(d.CopyToBitmap(&ref));
  ASSERT_EQ(ref.BitsPerPixel(), 32);
  // The 32-bit reference stores each pixel as B, G, R, A.
  auto refRGB = [&](int x, int y, int& r, int& g, int& b) {
    const uint8_t* p = ref.ScanLine(y) + 4 * x;
    b = p[0], g = p[1], r = p[2];
  };
  for (int bits : {24, 16, 15, 8}) {
    SCOPED_TRACE(bits);
    d.SetBitmapBitsPixel(bits);
    TBitmap bmp;
    ASSERT_TRUE(d.CopyToBitmap(&bmp)) << d.LastErrMsg();
    ASSERT_EQ(bmp.Width(), 318);
    ASSERT_EQ(bmp.Height(), 240);
    EXPECT_EQ(bmp.BytesPerLine() % 4, 0);
    double err = 0;
    // Every 7th row and 5th column are sampled.
    for (int y = 0; y < 240; y += 7)
      for (int x = 0; x < 318; x += 5) {
        int r, g, b, R, G, B;
        refRGB(x, y, r, g, b);
        const uint8_t* p = bmp.ScanLine(y);
        if (bits == 24) {
          B = p[3 * x], G = p[3 * x + 1], R = p[3 * x + 2];
        } else if (bits == 16 || bits == 15) {
          const int w = p[2 * x] | (p[2 * x + 1] << 8);
          if (bits == 16)
            R = (w >> 11) << 3, G = ((w >> 5) & 63) << 2, B = (w & 31) << 3;
          else
            R = ((w >> 10) & 31) << 3, G = ((w >> 5) & 31) << 3, B = (w & 31) << 3;
        } else {
          // An 8-bit pixel is an index, and the colour table entry is read as 0xRRGGBB in its low
          // 24 bits.
          const uint32_t c = TBitmap::ColorTable()[p[x]];
          R = (c >> 16) & 255, G = (c >> 8) & 255, B = c & 255;
        }
        // err keeps the largest single-channel difference seen so far.
        err = std::max({err, double(std::abs(R - r)), double(std::abs(G - g)), double(std::abs(B - b))});
      }
    // Dithering and the fewer bits of the small formats allow some distance,
    // a swapped red and blue or a sheared row do not.
    EXPECT_LT(err, bits == 8 ? 110.0 : 40.0);
  }
  // The loop ended at 8 bits, so the decoder's DIB now describes the 8-bit bitmap.
  const platform::BITMAP* dib = d.GetBitmapPtr();
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->bmWidth, 318);
  EXPECT_EQ(dib->bmHeight, 240);
  EXPECT_EQ(dib->bmBitsPixel, 8);
  // One byte per pixel with no padding here, unlike BytesPerLine of the copied bitmap.
  EXPECT_EQ(dib->bmWidthBytes, 318);
}

TEST(decoder, NoPictureNoBitmap) {
  TLogCapture log;
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  TBitmap bmp;
  bmp.SetSize(7, 5);
  // Without a decoded picture, the call fails and leaves the target bitmap at 7x5.
  EXPECT_FALSE(d.CopyToBitmap(&bmp));
  EXPECT_EQ(d.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(bmp.Width(), 7);
  EXPECT_EQ(d.GetBitmapPtr(), nullptr);
  EXPECT_TRUE(log.Has(llError, "picture not ready, please decode first"));
  // An invalid depth throws and leaves the depth at 32.
  EXPECT_THROW(d.SetBitmapBitsPixel(12), std::runtime_error);
  EXPECT_EQ(d.BitmapBitsPixel(), 32);
}

// ---------------------------------------------------------------------------
// Sound

namespace {

// Decodes a whole file through ReadAudio in steps of ACount bytes.
int64_t ReadAllAudio(TFFDecoder& d, int ACount) {
  std::vector<uint8_t> buf(static_cast<size_t>(ACount));
  int64_t total = 0;
  // ReadAudio returns the bytes copied, or 0 or -1 once nothing is left; any value at or below 0
  // ends the loop.
  for (int n; (n = d.ReadAudio(buf.data(), ACount, -1)) > 0;) {
    total += n;
    // A 100 MB cap stops an endless loop.
    if (total > 100000000) break;
  }
  return total;
}

} // namespace

TEST(decoder, AudioAlreadyInTheOutputFormatIsNotResampled) {
  TLogCapture log;
  TFFDecoder d;
  Load(d, Fixture("s16.wav"));
  ASSERT_TRUE(d.DecodeAudio(-1));
  const TWaveInfo& w = d.WaveInfo();
  EXPECT_TRUE(w.Ready);
  // 44100 Hz x 2 channels x 2 bytes = 176400 bytes per second.
  EXPECT_EQ(w.BytesPerSecond, 44100 * 2 * 2);
  // Whole stereo 16-bit frames, 4 bytes each.
  EXPECT_EQ(w.Size % 4, 0);
  EXPECT_EQ(w.PTS, 0);
  // Microseconds from bytes: 4096 bytes give 4096 * 1e6 / 176400 ≈ 23220 µs.
  EXPECT_EQ(w.Duration, std::llround(w.Size * 1e6 / 176400));
  EXPECT_EQ(log.Count("need resample"), 0);
  // The blocks carry the samples only, not the codec's padding: the whole
  // file gives exactly its samples.
  ASSERT_TRUE(d.Seek(0));
  // 2 s x 44100 x 4 bytes = 352800 bytes, with nothing added or lost.
  EXPECT_EQ(ReadAllAudio(d, 4096), 2 * 44100 * 4);
  EXPECT_EQ(d.LastErrMsg(), "TFFDecoder.DecodeAudio(): stream eof reached.");
  // At the end, even a peek with a null buffer answers -1.
  EXPECT_EQ(d.ReadAudio(nullptr, 100, -1), -1);
}

TEST(decoder, AudioIsResampledTo16BitStereo44100) {
  struct Case {
    const char* File;
    const char* Need;
  } cases[] = {
      {"f48.wav", "need resample 48000 Hz s16 2 channels to 44100 Hz s16 2 channels"},
      {"av.mp4", "need resample 44100 Hz fltp 2 channels to 44100 Hz s16 2 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TLogCapture log;
    TFFDecoder d;
    Load(d, Fixture(c.File));
    ASSERT_TRUE(d.DecodeAudio(-1)) << d.LastErrMsg();
    EXPECT_EQ(d.WaveInfo().BytesPerSecond, 176400);
    EXPECT_EQ(d.WaveInfo().Duration, std::llround(d.WaveInfo().Size * 1e6 / 176400));
    EXPECT_EQ(log.Count(c.Need), 1) << log.Dump();
    ASSERT_TRUE(d.Seek(0));
    // Two seconds, give or take the codec's priming and the resampler's delay.
    EXPECT_NEAR(double(ReadAllAudio(d, 10000)), 2 * 176400.0, 8192.0);
    EXPECT_EQ(log.Count(c.Need), 1);
  }
}

TEST(decoder, ReadAudioHandsOutBlocksPieceByPiece) {
  TFFDecoder d;
  Load(d, Fixture("s16.wav"));
  uint8_t first[64];
  // A null buffer peeks: it returns min(count, bytes left in the block) and takes nothing.
  const int peek = d.ReadAudio(nullptr, 1000, -1);
  ASSERT_GT(peek, 0);
  const int block = d.WaveInfo().Size;
  ASSERT_GT(block, 3000);
  EXPECT_EQ(peek, std::min(1000, block));
  EXPECT_EQ(d.ReadAudio(first, 64, -1), 64);  // the peek consumed nothing
  EXPECT_EQ(std::memcmp(first, d.WaveInfo().Buffer, 64), 0);
  int left = block - 64;
  std::vector<uint8_t> buf(1000);
  // The block is drained in 1000-byte reads, and the last read returns the remainder.
  while (left > 0) {
    const int n = d.ReadAudio(buf.data(), 1000, -1);
    ASSERT_EQ(n, std::min(1000, left));
    left -= n;
  }
  // WaveInfo still describes the drained block until the next read decodes a new one.
  EXPECT_EQ(d.WaveInfo().Size, block);  // all of it handed out, nothing decoded yet
  EXPECT_GT(d.ReadAudio(buf.data(), 1000, -1), 0);
  // A count of zero or less copies nothing and returns 0.
  EXPECT_EQ(d.ReadAudio(buf.data(), 0, -1), 0);
  EXPECT_EQ(d.ReadAudio(buf.data(), -5, -1), 0);

  // A seek drops what is left of a block.
  ASSERT_TRUE(d.Seek(1000000));
  EXPECT_GT(d.ReadAudio(buf.data(), 1000, -1), 0);
  EXPECT_NEAR(double(d.WaveInfo().PTS), 1e6, 30000.0);

  // Mono from the next block on.
  d.SetDesireAudioChannels(1);
  ASSERT_TRUE(d.DecodeAudio(-1));
  EXPECT_EQ(d.WaveInfo().Channels, 1);
  EXPECT_EQ(d.WaveInfo().BytesPerSecond, 88200);
  EXPECT_EQ(d.WaveInfo().Duration, std::llround(d.WaveInfo().Size * 1e6 / 88200));
}

TEST(decoder, DecodeByTypeFollowsThePacketOrder) {
  TFFDecoder d;
  Load(d, Fixture("av.mp4"));
  int video = 0, audio = 0;
  // Each call answers drVideo or drAudio in packet order, until drError at the end.
  for (TDecodeResult r; (r = d.Decode(dtBoth)) != drError;) {
    if (r == drVideo) ++video;
    if (r == drAudio) ++audio;
    ASSERT_LT(video + audio, 5000);
  }
  // 2 s x 25 fps = 50 pictures.
  EXPECT_EQ(video, 50);
  EXPECT_GT(audio, 80);  // 86 AAC frames in two seconds
  EXPECT_EQ(d.LastErrMsg(), "TFFDecoder.Decode() for video and/or audio: stream eof reached.");

  TFFDecoder v;
  Load(v, Fixture("odd.mp4"));
  // With no sound in the file, dtAudio fails, and the decoder still delivers video afterwards.
  EXPECT_EQ(v.Decode(dtAudio), drError);
  EXPECT_EQ(v.Decode(dtVideo), drVideo);
}
