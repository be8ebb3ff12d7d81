// Two cells of the main window in step: a main recording and a channel
// recording of the same start, 25 fps with every picture's number drawn into
// it, played at 1X, 2X, 4X, 8X, 16X and 32X after a move of the position bar.
// Every 40 ms one grab of the screen holds both cells at one instant; the
// skew is the main cell's picture number less the channel cell's. The
// figures: per speed the samples, the share within 2 pictures, the median,
// 90th percentile and largest skew, and the largest in the first 2 s after
// the bar move; with the load average. Arguments: seconds per speed (default
// 10), threads kept busy beside the window (default 0), picture width
// (default 640; 4:3).
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Application.h"
#include "EngineUnits.h"
#include "FFPlay.h"
#include "../BenchCommon.h"
#include "BenchWindow.h"
#include "FixtureGen.h"
#include "MainThread.h"
#include "PictureOnScreen.h"
#include "QtMainThread.h"
#include "ThumbList.h"
#include "VideoPanel.h"
#include "main.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both cells' picture numbers from one grab; -1 where none reads.
std::pair<int, int> Shown(QSize picture) {
  std::vector<int> n = bench::ShownNumbers({picture, picture});
  return {n[0], n[1]};
}

struct Sample {
  double sinceMove;  // seconds after the bar move
  int skew;          // main less channel, pictures
};

void Report(const char* speed, const std::vector<Sample>& s, int unread) {
  if (s.empty()) {
    std::printf("%-4s no samples (%d unread)\n", speed, unread);
    return;
  }
  std::vector<int> all;
  int within = 0, earlyMax = 0;
  for (const Sample& x : s) {
    all.push_back(std::abs(x.skew));
    if (std::abs(x.skew) <= 2) ++within;
    if (x.sinceMove < 2.0) earlyMax = std::max(earlyMax, std::abs(x.skew));
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
  int lo = 0, hi = 0;
  for (const Sample& x : s) lo = std::min(lo, x.skew), hi = std::max(hi, x.skew);
  std::printf("%-4s %4zu samples (%3d unread): within 2 %5.1f%%, |skew| median %d, p90 %d, max %d (range %d..%d), "
              "max in first 2 s %d\n",
              speed, s.size(), unread, 100.0 * within / double(s.size()), at(0.5), at(0.9), all.back(), lo, hi,
              earlyMax);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  const int busy = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const int width = argc > 3 ? std::max(160, std::atoi(argv[3])) & ~15 : 640;
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);

  fixtures::TempDir dir("benchsync");
  fixtures::VideoSpec spec;
  spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
  spec.width = width;
  spec.height = width * 3 / 4;
  spec.fps = 25;
  spec.gop = 25;
  // 32X for `seconds` moves the line 32 seconds a second, less the ticks lost.
  spec.seconds = std::min(600, 32 * seconds + 20);
  const QSize picture(spec.width, spec.height);
  const std::string stamp = "20200131120000";
  std::string main = dir.file(fixtures::RecorderName("CAM0", "U1", stamp, "m"));
  std::string folder = dir.file("ch1");
  QDir().mkpath(QString::fromStdString(folder));
  std::string channel = folder + "/" + fixtures::RecorderName("CAM1", "U1", stamp, "c");
  std::printf("making two %s %dx%d 25 fps recordings of %.0f s ...\n", spec.codec.c_str(), spec.width, spec.height,
              spec.seconds);
  std::fflush(stdout);
  fixtures::WriteVideo(main, spec);
  spec.seed = 1;
  fixtures::WriteVideo(channel, spec);
  bench::WriteTwoCellSettings(dir.file("ZidIzavez10.ini"), folder);

  auto burners = std::make_unique<bench::TBusyThreads>(busy);
  std::printf("load average at start: %s; %d busy threads beside the window\n", bench::LoadAverage().c_str(), busy);

  int rc = 0;
  {
    TFormMain form(QString::fromStdString(dir.path()));
    if (!bench::ShowWithTwoCells(form)) return 1;
    form.wmdropfiles({QString::fromStdString(main)});
    form.ui.VideoFileList->SetSelectedImage(0);
    form.VideoFileListDblClick();
    bench::Serve(60000, [] { return Cells[0].VideoStatus == 1 && Cells[1].VideoStatus == 1; });
    if (Cells[1].VideoStatus != 1) {
      std::fprintf(stderr, "the cells did not open\n");
      rc = 1;
    }
    // From the start, as a user opens a file: 1X without a bar move.
    for (const char* speed : {"1X", "2X", "4X", "8X", "16X", "32X"}) {
      while (form.ui.lbPlaySpeed->text() != QLatin1String(speed)) form.btnForwardClick();
      if (std::string(speed) != "1X") {
        form.ui.TrackBar1->setValue(2);
        form.TrackBar1UserChanged();
      } else {
        bench::Serve(1500, [] { return false; });  // the start is not what 1X measures
      }
      std::vector<Sample> samples;
      int unread = 0;
      auto t0 = Clock::now();
      QTimer sampler;
      QObject::connect(&sampler, &QTimer::timeout, [&] {
        auto [a, b] = Shown(picture);
        double since = std::chrono::duration<double>(Clock::now() - t0).count();
        if (a < 0 || b < 0)
          ++unread;
        else
          samples.push_back({since, a - b});
      });
      sampler.start(40);
      bench::Serve(seconds * 1000, [&] { return form.ui.TrackBar1->value() >= form.ui.TrackBar1->maximum() - 3; });
      sampler.stop();
      Report(speed, samples, unread);
      std::fflush(stdout);
    }
    form.close();
    FormMain = nullptr;
  }
  burners.reset();
  std::printf("load average at end: %s\n", bench::LoadAverage().c_str());
  EngineStop();
  return rc;
}
