// Memory over many opens in host windows, as the window's cells play: four
// players, each drawing into a panel of its own top-level window, opened at
// random over four recordings (1080p MP4 at about 20 Mbit/s, 720p Matroska,
// 480p MPEG-TS, 360p MP4, 6 s each, with sound, camera-like noise in every
// picture), shown to their first picture, played a random moment and
// stopped. Prints the resident memory every 50 cycles,
// what the C library's allocator holds and uses, the growth from cycle 200
// (after the warm-up) to the end and per 100 opens. Run under an X server
// (xvfb-run).
//
//   bench_opens [cycles]   (default 1000)
#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../BenchCommon.h"
#include "FFPlay.h"
#include "FixtureGen.h"
#include "MainThread.h"
#include "PlayerPanel.h"
#include "QtMainThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves the window and the main thread until ACond holds or ACapS passes.
template <class F> bool ServeUntil(F ACond, double ACapS) {
  const auto end = Clock::now() + std::chrono::duration<double>(ACapS);
  while (!ACond()) {
    if (Clock::now() > end) return false;
    QApplication::processEvents();
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::StartEngine(PlayerLibraries, "player's");
  LibraryLoader->Load(libSoundTouch);
  printf("load average at the start: %s\n", bench::LoadAverage().c_str());
  fixtures::TempDir dir("benchopens");
  std::vector<std::string> files;
  struct Recording {
    const char* name;
    int w, h;
    const char* container;
  } recordings[] = {{"1080p.mp4", 1920, 1080, "mp4"},
                    {"720p.mkv", 1280, 720, "mkv"},
                    {"480p.ts", 854, 480, "ts"},
                    {"360p.mp4", 640, 360, "mp4"}};
  for (const Recording& r : recordings) {
    fixtures::VideoSpec spec;
    spec.width = r.w, spec.height = r.h, spec.fps = 30, spec.gop = 30, spec.seconds = 6;
    spec.audio = true, spec.sampleRate = 48000, spec.noise = 6, spec.container = r.container;
    files.push_back(dir.file(r.name));
    fixtures::WriteVideo(files.back(), spec);
    std::ifstream f(files.back(), std::ios::binary | std::ios::ate);
    printf("%s: %.1f Mbit/s\n", r.name, double(f.tellg()) * 8 / spec.seconds / 1e6);
  }
  {
    const int n = 4;
    std::vector<std::unique_ptr<QWidget>> windows;
    std::vector<platform::TPlayerPanel*> panels;
    std::vector<std::unique_ptr<TFFPlayer>> players;
    for (int i = 0; i < n; i++) {
      windows.push_back(std::make_unique<QWidget>());
      windows.back()->setGeometry(20 + (i % 2) * 500, 20 + (i / 2) * 320, 480, 300);
      auto* panel = new platform::TPlayerPanel(windows.back().get());
      panel->setGeometry(0, 0, 480, 270);
      windows.back()->show();
      panels.push_back(panel);
      players.push_back(std::make_unique<TFFPlayer>());
      players.back()->SetAudioDriver("dummy");
    }
    ServeUntil([&] {
      for (auto* p : panels)
        if (!p->windowHandle() || !p->windowHandle()->isExposed()) return false;
      return true;
    }, 30);
    std::mt19937 rng(43);
    long at50 = 0, at200 = 0;
    const auto t0 = Clock::now();
    printf("resident memory over %d cycles of %d players in windows, opened at random over %zu files:\n", cycles, n,
           files.size());
    for (int c = 1; c <= cycles; c++) {
      for (int i = 0; i < n; i++) players[size_t(i)]->TryOpen(files[rng() % files.size()], panels[size_t(i)]->ScreenId());
      for (auto& p : players) ServeUntil([&] { return p->PicturesPresented() > 0; }, 60);
      const double play = 0.05 + 0.01 * double(rng() % 16);
      ServeUntil([] { return false; }, play);
      for (auto& p : players) p->Stop(true);
      if (c % 50 == 0 || c == cycles) {
        const long rss = bench::StatusField("VmRSS:");
        if (c == 50) at50 = rss;
        if (c == 200) at200 = rss;
        const auto [holds, uses] = bench::AllocatorFigures();
        printf("  %d: %.0f MB (allocator holds %.0f, uses %.0f), %ld threads\n", c, rss / 1024.0, holds, uses,
               bench::StatusField("Threads:"));
      }
    }
    const long end = bench::StatusField("VmRSS:");
    const double opensAfter50 = double(cycles - 50) * n;
    printf("at the end %.0f MB, %+.1f%% against cycle 200, %+.1f%% against cycle 50, %+.2f MB per 100 opens after it "
           "(%.2f s per cycle)\n",
           end / 1024.0, at200 ? 100.0 * (end - at200) / at200 : NAN, at50 ? 100.0 * (end - at50) / at50 : NAN,
           at50 && opensAfter50 > 0 ? (end - at50) / 1024.0 / opensAfter50 * 100 : NAN,
           std::chrono::duration<double>(Clock::now() - t0).count() / cycles);
    players.clear();
    ServeUntil([] { return false; }, 0.5);
    printf("after the players are gone: %.0f MB, %ld threads\n", bench::StatusField("VmRSS:") / 1024.0,
           bench::StatusField("Threads:"));
  }
  printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  EngineShutdown();
  platform::SetMainThread(nullptr);
  return 0;
}
