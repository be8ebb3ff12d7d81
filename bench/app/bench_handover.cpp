// The hand-over to the next recording at 1X: two listed main recordings
// (1080p) that follow each other, and a channel folder with the two matching
// channel recordings (720p), all four with a GPS text track and every
// picture's number drawn into it. Each round moves the position bar to a few
// seconds before the end of the playing main file, plays on at 1X through
// the change to the next listed file and grabs the screen every 15 ms. Per
// cell the stall is the longest time its screen did not change (the same
// picture number held, or no picture of ours: black or the logo) from 1 s
// before the main file's end to 2 s after both cells play the new files.
// Then each step of the opening is timed alone on the same file: the GPS
// track, the tags, the play lists. Arguments: seconds per recording
// (default 180), rounds (default 4), threads kept busy beside the window
// (default 0), more recordings in the channel folder outside the two
// segments' time (default 0).
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../BenchCommon.h"
#include "BenchWindow.h"
#include "Application.h"
#include "EngineUnits.h"
#include "FFPlay.h"
#include "FixtureGen.h"
#include "MainThread.h"
#include "QtMainThread.h"
#include "ThumbList.h"
#include "VideoPanel.h"
#include "main.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Sample {
  double t;   // seconds from the round's start
  int n[2];   // picture number per cell, -1 where none of ours shows
};

std::vector<Sample> gSamples;

void Grab(Clock::time_point t0, const std::vector<QSize>& pictures) {
  std::vector<int> n = bench::ShownNumbers(pictures);
  gSamples.push_back({Since(t0), {n[0], n[1]}});
}

// The longest time cell's screen kept one state within [from, to]: from the
// first sample showing a state to the first sample showing another.
double Stall(int cell, double from, double to, int* heldState) {
  double best = 0, since = -1;
  int state = -2;
  for (const Sample& s : gSamples) {
    if (s.t < from || s.t > to) continue;
    if (s.n[cell] != state) {
      if (since >= 0 && s.t - since > best) best = s.t - since, *heldState = state;
      state = s.n[cell];
      since = s.t;
    }
  }
  return best;
}

double LargestGap(double from, double to) {
  double gap = 0;
  for (size_t i = 1; i < gSamples.size(); ++i)
    if (gSamples[i].t >= from && gSamples[i].t <= to) gap = std::max(gap, gSamples[i].t - gSamples[i - 1].t);
  return gap;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 180;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int busy = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  const int extra = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
    std::printf("exiftool missing: the tags are not read\n");

  fixtures::TempDir dir("benchhandover");
  QDir().mkpath(QString::fromStdString(dir.file("LibAV")));
  for (const char* f : {"baidu.html", "google.html", "mapview.js"})
    QFile::copy(QStringLiteral(TALVEX_SOURCE_DIR "/LibAV/") + f, QString::fromStdString(dir.file("LibAV/")) + f);
  {
    // The metadata tool's launcher, as the build writes it beside the program.
    QFile tool(QString::fromStdString(dir.file("LibAV/tool")));
    tool.open(QIODevice::WriteOnly);
    tool.write("#!/bin/sh\nexec exiftool \"$@\"\n");
    tool.close();
    tool.setPermissions(tool.permissions() | QFileDevice::ExeOwner);
  }
  std::string folder = dir.file("ch1");
  QDir().mkpath(QString::fromStdString(folder));

  // Two segments in a row on both channels, each with a GPS item a second.
  const QDateTime start(QDate(2020, 1, 31), QTime(12, 0));
  const std::string stamps[2] = {start.toString(QStringLiteral("yyyyMMddhhmmss")).toStdString(),
                                 start.addSecs(qint64(seconds)).toString(QStringLiteral("yyyyMMddhhmmss")).toStdString()};
  fixtures::VideoSpec big, small;
  big.codec = small.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
  big.width = 1920, big.height = 1080, small.width = 1280, small.height = 720;
  big.fps = small.fps = 25;
  big.gop = small.gop = 25;
  big.seconds = small.seconds = seconds;
  for (int i = 0; i < int(seconds); ++i)
    big.gpsSentences.push_back(fixtures::VideoGpsItem(22.5 + i * 1e-4, 114.0 + i * 1e-4));
  small.gpsSentences = big.gpsSentences;
  std::string mains[2], channels[2];
  for (int k = 0; k < 2; ++k) {
    mains[k] = dir.file(fixtures::RecorderName("CAM0", "U1", stamps[k], "m"));
    channels[k] = folder + "/" + fixtures::RecorderName("CAM1", "U1", stamps[k], "c");
  }
  std::printf("making two 1080p and two 720p %s recordings of %.0f s with GPS tracks ...\n", big.codec.c_str(),
              seconds);
  std::fflush(stdout);
  auto made = Clock::now();
  {
    std::vector<std::thread> makers;
    for (int k = 0; k < 2; ++k) {
      makers.emplace_back([&, k] {
        fixtures::VideoSpec s = big;
        s.seed = k;
        fixtures::WriteVideo(mains[k], s);
      });
      makers.emplace_back([&, k] {
        fixtures::VideoSpec s = small;
        s.seed = 2 + k;
        fixtures::WriteVideo(channels[k], s);
      });
    }
    for (auto& t : makers) t.join();
  }
  std::printf("made in %.1f s (%.0f MB per 1080p file)\n", Since(made),
              double(QFileInfo(QString::fromStdString(mains[0])).size()) / 1e6);
  if (extra > 0) {
    // Other recordings of the channel's day, 10 s each, half of them ten
    // minutes apart before the two segments and half after.
    fixtures::VideoSpec s = small;
    s.seconds = 10;
    s.gpsSentences.resize(10);
    const std::string one = dir.file("extra.mp4");
    fixtures::WriteVideo(one, s);
    for (int k = 0; k < extra; ++k) {
      const qint64 at = k % 2 ? -600 * (k / 2 + 1) : qint64(2 * seconds) + 600 * (k / 2);
      const std::string name = fixtures::RecorderName(
          "CAM1", "U1", start.addSecs(at).toString(QStringLiteral("yyyyMMddhhmmss")).toStdString(), "x");
      QFile::copy(QString::fromStdString(one), QString::fromStdString(folder + "/" + name));
    }
    std::printf("%d more recordings in the channel folder\n", extra);
  }
  bench::WriteTwoCellSettings(dir.file("ZidIzavez10.ini"), folder);

  auto burners = std::make_unique<bench::TBusyThreads>(busy);
  std::printf("load average at start: %s; %d busy threads beside the window\n", bench::LoadAverage().c_str(), busy);

  int rc = 0;
  {
    TFormMain form(QString::fromStdString(dir.path()));
    if (!bench::ShowWithTwoCells(form)) return 1;
    form.wmdropfiles({QString::fromStdString(mains[0]), QString::fromStdString(mains[1])});
    if (form.ui.VideoFileList->ImageCount() != 2) {
      std::fprintf(stderr, "the recordings were not listed\n");
      return 1;
    }
    form.ui.VideoFileList->SetSelectedImage(0);
    form.VideoFileListDblClick();
    auto playing = [] {
      return Cells[0].VideoStatus == 1 && Cells[1].VideoStatus == 1 && !Cells[0].Player->Paused() &&
             !Cells[1].Player->Paused();
    };
    bench::Serve(60000, playing);
    if (!playing()) {
      std::fprintf(stderr, "the cells did not start\n");
      return 1;
    }
    const std::vector<QSize> pictures = {QSize(big.width, big.height), QSize(small.width, small.height)};
    std::vector<double> stalls[2];
    std::printf("round  main held (s)  channel held (s)  largest sample gap (s)\n");
    for (int r = 0; r < rounds; ++r) {
      const int from = form.ui.VideoFileList->SelectedImage();
      // A few seconds before the end, then 1X through the change.
      form.ui.TrackBar1->setValue(form.ui.TrackBar1->maximum() - 4);
      form.TrackBar1UserChanged();
      gSamples.clear();
      auto t0 = Clock::now();
      QTimer sampler;
      QObject::connect(&sampler, &QTimer::timeout, [&] { Grab(t0, pictures); });
      sampler.start(15);
      double end = -1, both = -1;
      bench::Serve(30000, [&] {
        if (end < 0 && form.ui.VideoFileList->SelectedImage() != from) end = Since(t0);
        // The new files play once both cells show pictures numbered low again.
        if (end >= 0 && both < 0 && !gSamples.empty()) {
          const Sample& s = gSamples.back();
          if (s.n[0] >= 0 && s.n[0] < 25 * 3 && s.n[1] >= 0 && s.n[1] < 25 * 3 && s.t > end) both = s.t;
        }
        return both >= 0 && Since(t0) > both + 2;
      }, 5);
      sampler.stop();
      if (end < 0 || both < 0) {
        std::printf("%5d  the hand-over did not complete (end %.2f, both %.2f)\n", r + 1, end, both);
        rc = 1;
        continue;
      }
      int held[2] = {-2, -2};
      double s0 = Stall(0, end - 1, both + 2, &held[0]), s1 = Stall(1, end - 1, both + 2, &held[1]);
      stalls[0].push_back(s0), stalls[1].push_back(s1);
      std::printf("%5d  %6.3f (#%d)  %6.3f (#%d)  %.3f\n", r + 1, s0, held[0], s1, held[1],
                  LargestGap(end - 1, both + 2));
      std::fflush(stdout);
    }
    auto report = [](const char* what, std::vector<double> v) {
      if (v.empty()) return;
      std::sort(v.begin(), v.end());
      std::printf("%s: median %.3f s, max %.3f s\n", what, bench::Median(v), v.back());
    };
    report("main cell held", stalls[0]);
    report("channel cell held or blank", stalls[1]);

    // The opening's steps alone, on the file that plays now.
    form.btnPlayClick();
    const QString file = QString::fromStdString(mains[form.ui.VideoFileList->SelectedImage() == 0 ? 0 : 1]);
    auto timed = [](const char* what, const std::function<void()>& step) {
      std::vector<double> v;
      for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        step();
        v.push_back(Since(t) * 1000);
      }
      std::printf("  %-40s %7.1f ms (median of 3)\n", what, bench::Median(v));
    };
    std::printf("steps of the opening, each alone:\n");
    timed("GPS track from the subtitle stream", [&] { form.LoadTrackOf(file, true); });
    timed("tags through the tool", [&] { form.GetMetaData(file); });
    timed("play lists (channel folder, probes)", [&] {
      form.GetPlayFiles(file, int64_t(seconds) * 1000000);
    });
    form.close();
    FormMain = nullptr;
  }
  burners.reset();
  std::printf("load average at end: %s\n", bench::LoadAverage().c_str());
  EngineStop();
  return rc;
}
