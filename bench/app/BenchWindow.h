// What the benchmarks that drive the main window share: its settings and
// start, serving its events while waiting, the threads kept busy beside it,
// one screen grab of the cells' picture numbers, the open file's codec for
// an export, and times in milliseconds.
#pragma once
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IniFile.h"
#include "PictureOnScreen.h"
#include "VideoPanel.h"
#include "main.h"

// The codec name the window keeps for the open file (a listed file's
// opening sets it), for a clip exported without opening the file.
class TClipTestAccess {
public:
  static void SetVideoCodec(TFormMain& f, const QString& name) { f.sCurVideoCodec = name; }
};

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Serves the window by waiting for its events (not by spinning) until done()
// holds or ms have passed; done is asked every pollMs.
inline void Serve(int ms, const std::function<bool()>& done, int pollMs = 10) {
  QEventLoop loop;
  QTimer poll, cap;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&cap, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(pollMs);
  cap.setSingleShot(true);
  cap.start(ms);
  loop.exec();
}

// Threads that keep cores busy beside the window while the object lives.
class TBusyThreads {
 public:
  explicit TBusyThreads(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned x = 1;
        while (!stop_) x = x * 1664525u + 1013904223u;
      });
  }
  ~TBusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The picture number each cell shows, from one grab of the screen (one
// instant); pictures[i] is the size of cell i's recording. -1 where none of
// ours shows.
inline std::vector<int> ShownNumbers(const std::vector<QSize>& pictures) {
  QRect area;
  std::vector<QRect> windows;
  for (const CellRec& c : Cells) {
    QWidget* host = c.plVideo->Host();
    windows.emplace_back(host->mapToGlobal(QPoint(0, 0)), host->size());
    area |= windows.back();
  }
  QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  std::vector<int> n;
  for (size_t i = 0; i < windows.size() && i < pictures.size(); ++i)
    n.push_back(fixtures::ShownPictureNumber(shot, windows[i].translated(-area.topLeft()), pictures[i]));
  return n;
}

// The settings of a window of two cells whose channel is read from folder,
// with no daily log.
inline void WriteTwoCellSettings(const std::string& iniFile, const std::string& folder) {
  platform::TIniFile ini(iniFile);
  ini.WriteBool("Settings", "Debug", false);
  ini.WriteInteger("WinStatus", "Channel", 1);
  ini.WriteString("SubChannelFolder", "Path1", folder);
}

// Shows the window and waits for its grid; false (said) unless it has two cells.
inline bool ShowWithTwoCells(TFormMain& form) {
  FormMain = &form;
  form.show();
  while (!bCellsCreated) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (Cells.size() == 2) return true;
  std::fprintf(stderr, "no grid of two cells\n");
  return false;
}

}  // namespace bench
