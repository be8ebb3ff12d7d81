#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Bitmap.h"
#include "FFmpeg.h"
#include "FFUtils.h"
#include "Previewer.h"

namespace {

// Runs AWork on a worker thread (as a job's thread) while the main thread
// serves its calls; false when it did not end within the cap.
bool OnWorker(const std::function<void()>& AWork) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    AWork();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < until)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!done) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

std::vector<QWidget*> PreviewWindows() {
  std::vector<QWidget*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "TPreviewerForm") found.push_back(w);
  return found;
}

void Fill(platform::TBitmap& ABitmap, int AWidth, int AHeight, uint32_t ARGB) {
  ABitmap.SetPixelFormat(platform::pf32bit);
  ABitmap.SetSize(AWidth, AHeight);
  ABitmap.Canvas().FillRect(ARGB);
}

QRgb PixelAt(QWidget* w, int x, int y) { return w->grab().toImage().pixel(x, y); }

TEST(Previewer, ShowsTheRunningTaskUntilClosed) {
  auto previewer = std::make_unique<TPreviewer>();
  platform::TBitmap red, blue;
  Fill(red, 64, 48, 0xFF0000);
  Fill(blue, 100, 100, 0x0000FF);

  bool painted = false;
  ASSERT_TRUE(OnWorker([&] { painted = previewer->PaintFrame(&red, 1, 1500000); }));
  EXPECT_TRUE(painted);
  auto windows = PreviewWindows();
  ASSERT_EQ(windows.size(), 1u);
  QWidget* w = windows[0];
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->size(), QSize(64, 48));
  EXPECT_EQ(w->windowTitle().toStdString(), TimeStampToStr(1500000));
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(PixelAt(w, 10, 10), qRgb(255, 0, 0));

  // A later picture of another size: drawn at the same place, no resize.
  ASSERT_TRUE(OnWorker([&] { painted = previewer->PaintFrame(&blue, 2, 1600000); }));
  EXPECT_TRUE(painted);
  EXPECT_EQ(w->size(), QSize(64, 48));
  EXPECT_EQ(PixelAt(w, 10, 10), qRgb(0, 0, 255));
  EXPECT_EQ(w->windowTitle().toStdString(), TimeStampToStr(1600000));

  // The user closes it: the next frame reports it, and no window comes back.
  w->close();
  EXPECT_TRUE(previewer->Closed());
  ASSERT_TRUE(OnWorker([&] { painted = previewer->PaintFrame(&red, 3, 1700000); }));
  EXPECT_FALSE(painted);
  EXPECT_FALSE(w->isVisible());

  // Freed from the job's thread: the window goes with it.
  ASSERT_TRUE(OnWorker([&] { previewer.reset(); }));
  EXPECT_TRUE(PreviewWindows().empty());

  // Switched on again: a new window.
  previewer = std::make_unique<TPreviewer>();
  ASSERT_TRUE(OnWorker([&] { painted = previewer->PaintFrame(&red, 4, 0); }));
  EXPECT_TRUE(painted);
  EXPECT_EQ(PreviewWindows().size(), 1u);
  previewer.reset();  // on the main thread itself
  EXPECT_TRUE(PreviewWindows().empty());
}

} // namespace

namespace {

// A running task paints its output into the window; the user's close ends
// the preview, never the task, and switching it on again opens a new one.
TEST(Previewer, TaskPreviewWindow) {
  TFFmpeg job;
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 48;
  f->height = 32;
  ASSERT_GE(av_frame_get_buffer(f, 0), 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 16 : 32); ++y) memset(f->data[p] + y * f->linesize[p], p ? 128 : 235, p ? 24 : 48);
  job.FPreviewInterval = 0;  // every frame the clock has moved on for
  job.ChangePostHooks(PostHook(phPreview));
  auto frame = [&](int n) {
    bool inBitmap = false;
    while (av_gettime_relative() <= job.FOutputVideoHook.preview_last_time) QThread::usleep(100);
    return OnWorker([&] { job.DoPostHooks(f, nullptr, n, n * 40000, inBitmap); });
  };
  ASSERT_TRUE(frame(1));
  auto windows = PreviewWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->size(), QSize(48, 32));
  EXPECT_EQ(windows[0]->windowTitle().toStdString(), TimeStampToStr(40000));
  EXPECT_EQ(qGray(PixelAt(windows[0], 5, 5)), 255);

  windows[0]->close();
  ASSERT_TRUE(frame(2));
  EXPECT_EQ(job.FPostHooks, 0u);
  EXPECT_TRUE(PreviewWindows().empty());

  job.ChangePostHooks(PostHook(phPreview));
  ASSERT_TRUE(frame(3));
  EXPECT_EQ(PreviewWindows().size(), 1u);
  EXPECT_EQ(job.FPostHooks, PostHook(phPreview));
  av_frame_free(&f);
  ASSERT_TRUE(OnWorker([&] { job.ResetPreview(); }));
  EXPECT_TRUE(PreviewWindows().empty());
}

} // namespace
