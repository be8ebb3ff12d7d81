#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "FFmpeg.h"
#include "MainThread.h"
#include "MyUtils.h"
#include "PeriphTest.h"
#include "Previewer.h"

using periphtest::TLogCapture;

namespace {

struct TFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;

constexpr int W = 32, H = 16;

// A grey yuv420p picture whose luma carries AShade.
TFramePtr Picture(uint8_t AShade) {
  TFramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = W;
  f->height = H;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  for (int y = 0; y < H; ++y) memset(f->data[0] + y * f->linesize[0], AShade, W);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < H / 2; ++y) memset(f->data[p] + y * f->linesize[p], 128, W / 2);
  return f;
}

uint8_t Luma(const AVFrame* f) { return f->data[0][(H / 2) * f->linesize[0] + W / 2]; }

// The bitmap's centre pixel as 0xRRGGBB (32-bit bitmaps).
uint32_t Centre(TBitmap* b) {
  const uint8_t* p = b->ScanLine(b->Height() / 2) + 4 * (b->Width() / 2);
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

struct TJobStream {
  TFFmpeg job;
  TInputStream ist{};
  AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
  TJobStream() {
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->width = W;
    ctx->height = H;
    ist.dec_ctx = ctx;
  }
  ~TJobStream() { avcodec_free_context(&ctx); }
};

// The frame hook comes first on input, the video hook's drawing reaches the
// frame, and a filter still holding the decoded frame keeps its own pixels.
TEST(Hooks, InputHooksSeeAndChangeEveryFrame) {
  TJobStream s;
  std::vector<std::string> calls;
  s.job.FOnInputFrameHook = [&](TObject*, int AFrameNumber, TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth,
                                int AHeight, int64_t APTS) {
    calls.push_back("frame " + std::to_string(AFrameNumber) + " " + std::to_string(APTS));
    EXPECT_EQ(APixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(AWidth, W);
    EXPECT_EQ(AHeight, H);
    EXPECT_EQ(APicture->data[0][0], 100);
  };
  s.job.FOnInputVideoHook = [&](TObject*, TBitmap* ABitmap, int AFrameNumber, int64_t, bool& AUpdate, bool&) {
    calls.push_back("video " + std::to_string(AFrameNumber));
    EXPECT_TRUE(AUpdate);
    ABitmap->Canvas().FillRect(0xFFFFFF);  // white
  };
  for (int i = 1; i <= 2; ++i) {
    auto f = Picture(100);
    AVFrame* held = av_frame_clone(f.get());  // what a filter would keep
    s.ist.pts = i * 40000;
    s.job.pre_process_video_frame(&s.ist, f.get());
    EXPECT_EQ(s.ist.frame_number, i);
    EXPECT_GT(Luma(f.get()), 200) << "the drawing is written back";
    EXPECT_NE(f->buf[0], held->buf[0]);
    EXPECT_EQ(Luma(held), 100) << "a held frame keeps its pixels";
    av_frame_free(&held);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"frame 1 40000", "video 1", "frame 2 80000", "video 2"}));
}

struct THookCase {
  const char* name;
  bool update, stop, raise;
  bool frameChanged;  // the drawing reached the frame
  int calls;          // calls over three frames
};

class VideoHook : public testing::TestWithParam<THookCase> {};

TEST_P(VideoHook, UpdateStopAndErrors) {
  const THookCase& c = GetParam();
  TLogCapture log(llError);
  TJobStream s;
  int calls = 0;
  s.job.FOnInputVideoHook = [&](TObject*, TBitmap* ABitmap, int, int64_t, bool& AUpdate, bool& AStopHook) {
    ++calls;
    ABitmap->Canvas().FillRect(0xFFFFFF);
    AUpdate = c.update;
    AStopHook = c.stop;
    if (c.raise) throw std::runtime_error("boom");
  };
  for (int i = 0; i < 3; ++i) {
    auto f = Picture(100);
    s.job.pre_process_video_frame(&s.ist, f.get());
    if (i == 0) {
      EXPECT_EQ(Luma(f.get()) > 200, c.frameChanged);
    }
  }
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(s.ist.frame_number, 3);
  EXPECT_EQ(log.Has(llError, "Error occurs VideoHook event: boom"), c.raise) << log.Dump();
}

void PrintTo(const THookCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, VideoHook,
                         testing::Values(THookCase{"Update", true, false, false, true, 3},
                                         THookCase{"NoUpdate", false, false, false, false, 3},
                                         THookCase{"StopAfterDrawing", true, true, false, true, 1},
                                         THookCase{"Raises", true, false, true, false, 3},
                                         THookCase{"RaisesAndStops", true, true, true, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Output: the video hook first, then the frame hook on its result; the
// post hooks see the picture once per interval, and the bitmap event wins
// over the window.
TEST(Hooks, OutputHooksAndPreviewBitmap) {
  TJobStream s;
  std::vector<std::string> calls;
  s.job.FOnOutputVideoHook = [&](TObject*, TBitmap* ABitmap, int AFrameNumber, int64_t, bool& AUpdate, bool&) {
    calls.push_back("video " + std::to_string(AFrameNumber));
    ABitmap->Canvas().FillRect(0xFFFFFF);
    AUpdate = AFrameNumber != 2;  // the second frame's drawing stays in the bitmap only
  };
  s.job.FOnOutputFrameHook = [&](TObject*, int AFrameNumber, TAVPicture* APicture, AVPixelFormat, int, int,
                                 int64_t) {
    calls.push_back("frame " + std::to_string(AFrameNumber) + (APicture->data[0][0] > 200 ? " white" : " grey"));
  };
  std::vector<uint32_t> previews;
  s.job.FOnPreviewBitmap = [&](TObject*, TBitmap* ABitmap, int, int64_t) { previews.push_back(Centre(ABitmap)); };
  s.job.ChangePostHooks(PostHook(phBitmap) | PostHook(phPreview));
  s.job.FPreviewInterval = 0;  // every frame (the clock moves between frames)
  for (int n = 1; n <= 2; ++n) {
    auto f = Picture(100);
    bool inBitmap = false;
    s.job.CallOutputHooks(f.get(), s.ctx, n, n * 40000, inBitmap);
    EXPECT_EQ(inBitmap, n == 1);
    ASSERT_TRUE(periphtest::WaitFor([&] { return av_gettime_relative() > s.job.FOutputVideoHook.preview_last_time; }));
    s.job.DoPostHooks(f.get(), s.ctx, n, n * 40000, inBitmap);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"video 1", "frame 1 white", "video 2", "frame 2 grey"}));
  // Frame 2: the hook's drawing was not written back, so the preview converts
  // the picture anew and shows it as encoded.
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(previews[0], 0xFFFFFFu);
  EXPECT_NE(previews[1], 0xFFFFFFu);
  EXPECT_EQ(s.job.FOutputVideoHook.Previewer, nullptr);  // no window with a bitmap handler

  // A long interval: after one preview the next frames are passed over.
  s.job.FPreviewInterval = int64_t(3600) * 1000000;
  s.job.ResetPreview();
  for (int n = 3; n <= 5; ++n) {
    auto f = Picture(100);
    bool inBitmap = false;
    s.job.DoPostHooks(f.get(), s.ctx, n, 0, inBitmap);
  }
  EXPECT_EQ(previews.size(), 3u);

  // A handler that fails: logged, that preview off, the run goes on.
  TLogCapture log(llError);
  s.job.FOnPreviewBitmap = [&](TObject*, TBitmap*, int, int64_t) { throw std::runtime_error("no room"); };
  s.job.ResetPreview();
  auto f = Picture(100);
  bool inBitmap = false;
  s.job.DoPostHooks(f.get(), s.ctx, 6, 0, inBitmap);
  EXPECT_EQ(s.job.FPostHooks, PostHook(phPreview));
  EXPECT_TRUE(log.Has(llError, "no room"));
}

// Without a window service the window cannot be shown: the preview switches
// itself off for the rest of the run and its previewer is freed.
TEST(Hooks, PreviewWithoutAWindowService) {
  TJobStream s;
  s.job.ChangePostHooks(PostHook(phPreview) | PostHook(phBitmap));  // phBitmap without a handler: ignored
  auto f = Picture(100);
  bool inBitmap = false;
  s.job.DoPostHooks(f.get(), s.ctx, 1, 0, inBitmap);
  EXPECT_EQ(s.job.FPostHooks, PostHook(phBitmap));
  EXPECT_EQ(s.job.FOutputVideoHook.Previewer, nullptr);

  TPreviewer previewer;
  TBitmap bitmap;
  bitmap.SetSize(4, 4);
  EXPECT_FALSE(previewer.PaintFrame(&bitmap, 1, 0));
}

} // namespace

namespace {

// A task on its own thread delivers its preview bitmap through the main
// thread, whose handler switches the previews: neither side waits for the
// other, and the handler's choice stands.
TEST(Hooks, SwitchingPreviewsDuringADelivery) {
  TJobStream s;
  s.job.FOnPreviewBitmap = [&](TObject*, TBitmap*, int, int64_t) {
    CallInMainThread([&] { s.job.ChangePostHooks(PostHook(phPreview)); });
  };
  s.job.ChangePostHooks(PostHook(phBitmap));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto f = Picture(100);
    bool inBitmap = false;
    s.job.DoPostHooks(f.get(), s.ctx, 1, 0, inBitmap);
    done = true;
  });
  auto& main = static_cast<platform::PlainMainThread&>(platform::MainThread());
  ASSERT_TRUE(periphtest::WaitFor([&] {
    main.WaitAndProcess(10);
    return done.load();
  }));
  worker.join();
  EXPECT_EQ(s.job.FPostHooks, PostHook(phPreview));
  EXPECT_TRUE(s.job.FPostHooksChanged);  // the next preview converts anew
}

} // namespace
