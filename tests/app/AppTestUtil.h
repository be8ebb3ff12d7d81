// Helpers of the application tests.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "FixtureGen.h"

namespace apptest {

inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A small H.264 (else MPEG-4) MP4 file.
inline fixtures::VideoSpec SmallVideo(int seed = 0) {
  fixtures::VideoSpec spec;
  spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
  spec.width = 320;
  spec.height = 240;
  spec.seconds = 1.0;
  spec.seed = seed;
  return spec;
}

}  // namespace apptest
