// The periphery in real runs through the encoder: frame and video hooks, the
// preview bitmap and window, the sound preview and the hardware acceleration
// options, on generated files whose pictures tell their own number in bars
// along the bottom.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "FFEncode.h"
#include "FFUtils.h"
#include "FFmpegHW.h"
#include "Files.h"
#include "FixtureGen.h"
#include "PeriphTest.h"

using periphtest::TLogCapture;

namespace {

fixtures::TempDir& Dir() {
  static fixtures::TempDir dir("periph-run");
  return dir;
}

// 160x120, 25 fps, 2 s, AAC 44100 Hz stereo; made once per run.
const std::string& Source() {
  static const std::string path = [] {
    const std::string p = Dir().file("av.mp4");
    fixtures::VideoSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 2;
    spec.audio = true;
    fixtures::WriteVideo(p, spec);
    return p;
  }();
  return path;
}

constexpr int W = 160, H = 120;

// The number shown by the bars of a luma plane (or of any plane whose pixel
// at x is read by ABright).
template <class F> int BarsNumber(int AWidth, int AHeight, F&& ABright) {
  int n = 0;
  for (int k = 0; k < 16; k++) n = n * 2 + (ABright((2 * k + 1) * AWidth / 32, AHeight - 2) ? 1 : 0);
  return n;
}
int LumaNumber(const uint8_t* AData, int ALinesize, int AWidth, int AHeight) {
  return BarsNumber(AWidth, AHeight, [&](int x, int y) { return AData[y * ALinesize + x] > 128; });
}
int BitmapNumber(TBitmap* ABitmap) {  // 32 bits per pixel
  return BarsNumber(ABitmap->Width(), ABitmap->Height(),
                    [&](int x, int y) { return ABitmap->ScanLine(y)[4 * x + 1] > 128; });
}

// Draws ANumber as bars over the bottom eight rows.
template <class F> void DrawBars(int AWidth, int AHeight, int ANumber, F&& APut) {
  for (int y = AHeight - 8; y < AHeight; y++)
    for (int x = 0; x < AWidth; x++) APut(x, y, (ANumber >> (15 - x * 16 / AWidth)) & 1);
}

// The numbers shown by the decoded pictures of a written file, in order.
std::vector<int> WrittenNumbers(const std::string& APath) {
  std::vector<int> numbers;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return numbers;
  avformat_find_stream_info(ic, nullptr);
  const int vs = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = vs >= 0 ? avcodec_find_decoder(ic->streams[vs]->codecpar->codec_id) : nullptr;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  if (codec) avcodec_parameters_to_context(dec, ic->streams[vs]->codecpar);
  if (!codec || avcodec_open2(dec, codec, nullptr) < 0) {
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    return numbers;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(dec, f) >= 0) {
      numbers.push_back(LumaNumber(f->data[0], f->linesize[0], f->width, f->height));
      av_frame_unref(f);
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == vs && avcodec_send_packet(dec, pkt) >= 0) drain();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ic);
  return numbers;
}

// The bytes of a file's first audio stream, packet after packet.
std::string WrittenSound(const std::string& APath) {
  std::string bytes;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return bytes;
  avformat_find_stream_info(ic, nullptr);
  const int as = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == as) bytes.append(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  return bytes;
}

// What one run of one task reported.
struct TRun {
  int AddTaskResult = 0;
  int SetOutputResult = 0;
  std::string Error;  // LastErrMsg after a failed AddTask or SetOutput
  std::vector<TTerminateInfo> Terminations;
  bool Ended = false;  // the final termination came within the cap
  bool Finished() const { return Terminations.size() == 2 && Terminations[0].Finished && !Terminations[0].Exception; }
};

// Runs one task in a thread of its own while this (the main) thread serves
// the task's calls into it, as the application's event loop does.
// AEachPump runs on this thread between event slices.
TRun RunTask(TFFEncoder& AEnc, const std::string& AInputOptions, const std::string& AOutput,
             TOutputOptions AOptions, const std::function<void()>& AEachPump = nullptr) {
  TRun r;
  std::mutex lock;
  std::atomic<bool> final{false};
  AEnc.SetTriggerEventInMainThread(false);
  AEnc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    std::lock_guard<std::mutex> lk(lock);
    r.Terminations.push_back(AInfo);
    if (AInfo.TaskIndex == -1) final = true;
  };
  r.AddTaskResult = AEnc.AddTask(Source(), AInputOptions, "");
  if (r.AddTaskResult < 0) {
    r.Error = AEnc.LastErrMsg();
    return r;
  }
  r.SetOutputResult = AEnc.SetOutput(r.AddTaskResult, AOutput, &AOptions);
  if (r.SetOutputResult < 0) {
    r.Error = AEnc.LastErrMsg();
    return r;
  }
  AEnc.Start(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!final && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (AEachPump) AEachPump();
  }
  if (!final) AEnc.Stop(true);
  r.Ended = final;
  std::lock_guard<std::mutex> lk(lock);
  return r;
}

TOutputOptions Options(const std::string& AText) {
  TOutputOptions o;
  o.Options = AText;
  return o;
}

// What a hook saw of one frame.
struct TSeen {
  int FrameNumber;
  int64_t PTS;
  int Shown;  // the number the picture's bars show
  bool operator==(const TSeen&) const = default;
};

std::vector<TSeen> Expected(int ACount, int AFirstPicture) {
  std::vector<TSeen> v;
  for (int i = 0; i < ACount; i++) v.push_back({i + 1, int64_t(i) * 40000, AFirstPicture + i});
  return v;
}

std::vector<int> Range(int AFirst, int ACount) {
  std::vector<int> v;
  for (int i = 0; i < ACount; i++) v.push_back(AFirst + i);
  return v;
}

} // namespace

// The input hook sees every decoded picture with the input's time; the output
// hook every encoded one, numbered from 1 with the output's time.
TEST(RunHooks, FrameHooksSeeEveryPictureAndTime) {
  TLogCapture log;
  TFFEncoder enc;
  std::vector<TSeen> in, out;
  auto seen = [](PFrameHookInfo AInfo) {
    EXPECT_EQ(AInfo->PixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(AInfo->Width, W);
    EXPECT_EQ(AInfo->Height, H);
    return TSeen{AInfo->FrameNumber, AInfo->PTS,
                 LumaNumber(AInfo->Picture->data[0], AInfo->Picture->linesize[0], AInfo->Width, AInfo->Height)};
  };
  enc.OnFrameInputHook = [&](TObject*, PFrameHookInfo AInfo) { in.push_back(seen(AInfo)); };
  enc.OnFrameOutputHook = [&](TObject*, PFrameHookInfo AInfo) { out.push_back(seen(AInfo)); };
  TOutputOptions o = Options(" -ss 1 -t 1 -an -vcodec h264 -y ");
  o.FrameInputHook = o.FrameOutputHook = true;
  const std::string file = Dir().file("hooks-seen.mp4");
  const TRun r = RunTask(enc, "", file, o);
  ASSERT_TRUE(r.Finished()) << r.Error << log.Dump();
  // The input is read from its start (no seek), so the input hook sees the
  // pictures before the cut too.
  ASSERT_GE(in.size(), 50u);
  in.resize(50);
  EXPECT_EQ(in, Expected(50, 0));
  EXPECT_EQ(out, Expected(25, 25));
  EXPECT_EQ(WrittenNumbers(file), Range(25, 25));
}

// What a hook draws reaches the written file: the bitmap of a video hook
// (before the filters or before the encoder) and the raw picture of a frame
// hook, each picture marked with its own number.
TEST(RunHooks, ChangedPicturesAreEncoded) {
  enum TKind { kOutputVideo, kOutputFrame, kInputVideo };
  for (const TKind kind : {kOutputVideo, kOutputFrame, kInputVideo}) {
    SCOPED_TRACE(kind);
    TLogCapture log;
    TFFEncoder enc;
    const int mark = 1000 * (kind + 1);
    auto drawOnBitmap = [&](TObject*, PHookInfo AInfo) {
      TBitmap* b = AInfo->Bitmap;
      DrawBars(b->Width(), b->Height(), mark + AInfo->FrameNumber, [&](int x, int y, bool AOn) {
        uint8_t* p = b->ScanLine(y) + 4 * x;
        p[0] = p[1] = p[2] = AOn ? 255 : 0;
      });
      AInfo->Update = true;
    };
    enc.OnVideoOutputHook = drawOnBitmap;
    enc.OnVideoInputHook = drawOnBitmap;
    enc.OnFrameOutputHook = [&](TObject*, PFrameHookInfo AInfo) {
      TAVPicture* pic = AInfo->Picture;
      DrawBars(AInfo->Width, AInfo->Height, mark + AInfo->FrameNumber,
               [&](int x, int y, bool AOn) { pic->data[0][y * pic->linesize[0] + x] = AOn ? 235 : 16; });
    };
    TOutputOptions o = Options(" -ss 0 -t 1 -an -vcodec h264 -y ");
    (kind == kOutputVideo ? o.VideoOutputHook : kind == kOutputFrame ? o.FrameOutputHook : o.VideoInputHook) = true;
    const std::string file = Dir().file("drawn" + std::to_string(kind) + ".mp4");
    const TRun r = RunTask(enc, "", file, o);
    ASSERT_TRUE(r.Finished()) << r.Error << log.Dump();
    EXPECT_EQ(WrittenNumbers(file), Range(mark + 1, 25));
  }
}

// The preview bitmap is the encoded picture with its number and time: the
// first one always, later ones no sooner than the interval after the last.
TEST(RunPreview, BitmapAtItsInterval) {
  struct TCase {
    const char* Name;
    int IntervalMs;
    bool WaitInHook;  // every fifth picture is held longer than the interval
  };
  for (const TCase& c : {TCase{"long interval", 1000000, false}, TCase{"short interval", 10, true}}) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TFFEncoder enc;
    enc.SetPreviewBitmap(true);
    enc.SetPreviewInterval(c.IntervalMs);
    std::vector<TSeen> previews;
    enc.OnPreviewBitmap = [&](TObject*, const TPreviewInfo& AInfo) {
      previews.push_back({AInfo.FrameNumber, AInfo.PTS, BitmapNumber(AInfo.Bitmap)});
    };
    // The hook runs just before the preview of its picture: a pause longer
    // than the interval makes that picture due whatever the machine's speed.
    enc.OnFrameOutputHook = [&](TObject*, PFrameHookInfo AInfo) {
      if (c.WaitInHook && AInfo->FrameNumber % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    };
    TOutputOptions o = Options(" -ss 1 -t 1 -an -vcodec h264 -y ");
    o.FrameOutputHook = true;
    const TRun r = RunTask(enc, "", Dir().file("preview-bitmap.mp4"), o);
    ASSERT_TRUE(r.Finished()) << r.Error << log.Dump();
    ASSERT_FALSE(previews.empty());
    const std::vector<TSeen> all = Expected(25, 25);
    for (const TSeen& p : previews) {
      ASSERT_GE(p.FrameNumber, 1);
      ASSERT_LE(p.FrameNumber, 25);
      EXPECT_EQ(p, all[p.FrameNumber - 1]);
    }
    EXPECT_EQ(previews.front().FrameNumber, 1);
    EXPECT_TRUE(std::is_sorted(previews.begin(), previews.end(),
                               [](const TSeen& a, const TSeen& b) { return a.FrameNumber <= b.FrameNumber; }));
    if (!c.WaitInHook) {
      EXPECT_EQ(previews.size(), 1u);
    } else {
      for (int n = 5; n <= 25; n += 5)
        EXPECT_TRUE(std::any_of(previews.begin(), previews.end(), [&](const TSeen& p) { return p.FrameNumber == n; }))
            << n;
    }
  }
}

namespace {

std::vector<QWidget*> PreviewWindows() {
  std::vector<QWidget*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "TPreviewerForm" && w->isVisible()) found.push_back(w);
  return found;
}

} // namespace

// The window shows the running task's picture and time; the user closing it
// ends the preview, never the task, whose file keeps every picture.
TEST(RunPreview, WindowClosedByTheUserLeavesTheTaskRunning) {
  TLogCapture log;
  TFFEncoder enc;
  enc.SetPreviewVideo(true);
  enc.SetPreviewInterval(10);
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false, looked = false;
  std::string caption;
  int shown = -1, width = 0, height = 0;
  // The task holds its second picture until the test has looked at the
  // window and closed it, then lets the interval pass so that the picture is
  // offered to the closed window.
  enc.OnFrameOutputHook = [&](TObject*, PFrameHookInfo AInfo) {
    if (AInfo->FrameNumber != 2) return;
    std::unique_lock<std::mutex> lk(lock);
    changed.wait_for(lk, std::chrono::minutes(1), [&] { return closed; });
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  };
  TOutputOptions o = Options(" -ss 1 -t 1 -an -vcodec h264 -y ");
  o.FrameOutputHook = true;
  const std::string file = Dir().file("preview-window.mp4");
  const TRun r = RunTask(enc, "", file, o, [&] {
    if (looked) return;
    const std::vector<QWidget*> windows = PreviewWindows();
    if (windows.empty()) return;
    looked = true;
    QWidget* w = windows.front();
    caption = w->windowTitle().toStdString();
    width = w->width();
    height = w->height();
    const QImage image = w->grab().toImage();
    shown = BarsNumber(image.width(), image.height(),
                       [&](int x, int y) { return qGreen(image.pixel(x, y)) > 128; });
    w->close();
    std::lock_guard<std::mutex> lk(lock);
    closed = true;
    changed.notify_all();
  });
  ASSERT_TRUE(r.Ended);
  EXPECT_TRUE(r.Finished()) << log.Dump();
  EXPECT_TRUE(looked);
  EXPECT_EQ(caption, TimeStampToStr(0));
  EXPECT_EQ(width, W);
  EXPECT_EQ(height, H);
  EXPECT_EQ(shown, 25);
  EXPECT_TRUE(PreviewWindows().empty());
  EXPECT_EQ(WrittenNumbers(file), Range(25, 25));
}

// The task's sound reaches the sound device (SDL's disk driver writes what it
// plays into a file) while the task goes on to its end.
TEST(RunSound, PreviewPlaysTheTasksSound) {
  const std::string played = Dir().file("played.raw");
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "5", 1);
  TLogCapture log;
  TFFEncoder enc;
  enc.SetPreviewAudio(true);
  int frames = 0;
  bool heard = false;
  // The third frame waits until the first two, already in the preview's
  // ring, were played: the preview runs beside the task, not after it.
  enc.OnAudioOutputHook = [&](TObject*, int, int64_t, AVFrame*, int, int, int, AVSampleFormat) {
    if (++frames == 3)
      heard = periphtest::WaitFor([&] { return periphtest::PlayedSoundSize(played) >= 4096; });
  };
  TOutputOptions o = Options(" -vn -acodec pcm_s16le -y ");
  o.AudioOutputHook = true;
  const std::string file = Dir().file("sound.mkv");
  const TRun r = RunTask(enc, "", file, o);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(r.Finished()) << r.Error << log.Dump();
  EXPECT_TRUE(heard);
  auto nonZero = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
  };
  const std::string sound = nonZero(WrittenSound(file));
  const std::string heardBytes = periphtest::PlayedSound(played);
  EXPECT_GE(sound.size(), size_t(44100 * 4 * 3 / 2));  // most of the 2 s are written
  ASSERT_GE(heardBytes.size(), 4096u);
  // The first sound played is the start of the task's sound, byte for byte.
  EXPECT_EQ(heardBytes.substr(0, 4096), sound.substr(0, 4096));
  EXPECT_FALSE(log.Has("WaveOpen() failed")) << log.Dump();
}

// Hardware acceleration asked for on a machine without the hardware: the
// message that names the missing device, and the software road where there
// is one; never a crash. A hardware decoder whose device cannot be made
// fails the set-up, before any picture is decoded. A run that fails leaves
// the file already standing under the output's name as it was.
TEST(RunHardware, AccelerationWithoutTheHardware) {
  AVBufferRef* probe = nullptr;
  const bool vulkan = av_hwdevice_ctx_create(&probe, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) >= 0;
  av_buffer_unref(&probe);
  struct TCase {
    const char* InputOptions;
    const char* OutputOptions;
    int Pictures;        // written when the task runs to its end; -1: it fails
    const char* Error;   // in the failure's text (AddTask, SetOutput or the termination)
    const char* Logged;  // a line of the log, "" for none
  };
  const char* const notOpened = "Error while opening decoder for input stream #0:0 : ";
  const TCase cases[] = {
      {"-hwaccel auto", "", 10, "", "Auto hwaccel disabled: no device found."},
      {"-hwaccel qsv", "", 10, "", ""},
      {"-hwaccel none", "", 10, "", ""},
      // A device is made, but the decoder has no format of it.
      {"-hwaccel vulkan", "", vulkan ? 10 : -1, vulkan ? "" : "transcode_init() error", ""},
      {"-hwaccel cuda", "", -1, "transcode_init() error",
       "No device available for decoder: device type cuda needed for codec h264."},
      {"-hwaccel vaapi", "", -1, "transcode_init() error",
       "No device available for decoder: device type vaapi needed for codec h264."},
      {"-hwaccel nvdec", "", -1, "transcode_init() error", "Device setup failed for decoder on input stream #0:0"},
      {"-hwaccel qsv -c:v h264_qsv", "", -1, "transcode_init() error", notOpened},
      {"-hwaccel cuvid -c:v h264_cuvid", "", -1, "transcode_init() error", notOpened},
      {"-hwaccel cuvid", "", -1, "transcode_init() error", notOpened},
      {"-c:v h264_qsv", "", -1, "transcode_init() error", "No device available for decoder: device type qsv"},
      {"-hwaccel gpu9", "", -1, "Unrecognized hwaccel: gpu9.\r\nSupported hwaccels: qsv cuvid", ""},
      {"", "-init_hw_device cuda ", -1, "", "Device creation failed:"},
      {"", "-init_hw_device foo ", -1, "", "Invalid device specification \"foo\": unknown device type"},
      {"", "-init_hw_device list ", -1, "", "Supported hardware device types:"},
      {"", "-filter_hw_device gpu ", -1, "", "Invalid filter device gpu."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.InputOptions) + " / " + c.OutputOptions);
    TLogCapture log;
    TFFEncoder enc;
    const std::string file = Dir().file("hw.mp4");
    testsupport::WriteBytes(file, "older file");
    const TRun r = RunTask(enc, c.InputOptions, file,
                           Options(std::string(" ") + c.OutputOptions + "-ss 0 -t 0.4 -an -vcodec h264 -y "));
    ASSERT_TRUE(r.AddTaskResult < 0 || r.SetOutputResult < 0 || r.Ended);
    EXPECT_EQ(r.Finished(), c.Pictures >= 0) << r.Error << log.Dump();
    if (c.Pictures >= 0) {
      EXPECT_EQ(WrittenNumbers(file), Range(0, c.Pictures));
    } else {
      if (!r.Terminations.empty()) {
        EXPECT_EQ(r.Terminations.size(), 2u);
      }
      EXPECT_EQ(testsupport::ReadBytes(file), "older file");
      EXPECT_FALSE(log.Has("Error while decoding stream")) << log.Dump();
    }
    std::string error = r.Error;
    if (r.Terminations.size() == 2) error += r.Terminations[0].ExceptionMsg;
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    if (*c.Logged) {
      EXPECT_TRUE(log.Has(c.Logged)) << log.Dump();
    }
  }
}

// A device made by -init_hw_device serves the filters through
// -filter_hw_device; the end of the run empties the registry.
TEST(RunHardware, FilterDeviceFromTheRegistry) {
  AVBufferRef* probe = nullptr;
  if (av_hwdevice_ctx_create(&probe, AV_HWDEVICE_TYPE_VULKAN, nullptr, nullptr, 0) < 0)
    GTEST_SKIP() << "libavutil cannot create a Vulkan device here";
  av_buffer_unref(&probe);
  TLogCapture log;
  TFFEncoder enc;
  const std::string file = Dir().file("hw-filter.mp4");
  const TRun r = RunTask(enc, "", file,
                         Options(" -init_hw_device vulkan=gpu -filter_hw_device gpu -ss 0 -t 0.4 -an "
                                 "-vf hwupload,hwdownload,format=yuv420p -vcodec h264 -y "));
  ASSERT_TRUE(r.Finished()) << r.Error << log.Dump();
  EXPECT_EQ(WrittenNumbers(file), Range(0, 10));
  EXPECT_EQ(hw_device_get_by_name("gpu"), nullptr);

  // A registered device of another type than the acceleration asked for.
  TFFEncoder other;
  const TRun wrong = RunTask(other, "-init_hw_device vulkan=gpu -hwaccel cuda -hwaccel_device gpu", file,
                             Options(" -ss 0 -t 0.4 -an -vcodec h264 -y "));
  ASSERT_TRUE(wrong.Ended) << wrong.Error;
  EXPECT_FALSE(wrong.Finished());
  EXPECT_TRUE(log.Has("Invalid hwaccel device specified for decoder: device gpu of type vulkan is not usable with "
                      "hwaccel cuda."))
      << log.Dump();
  EXPECT_EQ(hw_device_get_by_name("gpu"), nullptr);
}
