// Helpers of the application tests.
#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mount.h>

#include "steps.h"
#include <sys/stat.h>
#include <unistd.h>

#include "FixtureGen.h"

namespace apptest {

// The cap only stops a hang: a busy machine may take long for any step.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// A full disk at the journal's next write only: it writes nothing, once.
inline void FailNextJournalWrite() {
  auto once = std::make_shared<std::atomic<bool>>(true);
  SetDurableStepHook([once](const char* what, const std::string&) {
    return std::strcmp(what, "journal write") == 0 && once->exchange(false) ? ENOSPC : 0;
  });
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

// Lets a stub tool waiting on the named pipe go on; false while none waits.
inline bool OpenGate(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ::write(fd, "\n", 1) == 1;
  ::close(fd);
  return ok;
}

// Lets the tool go on once it has reached the gate: it says so just before it
// opens the pipe, so on a busy machine its reader may come a moment later.
inline bool OpenGateWhenWaiting(const std::string& fifo, int capMs = 60000) {
  for (int waited = 0; waited < capMs; ++waited) {
    if (OpenGate(fifo)) return true;
    ::usleep(1000);
  }
  return false;
}

// A small file system of its own on a folder (tmpfs; root may mount one),
// to fill up or to make read-only; unmounted at the end.
class TSmallDisk {
public:
  TSmallDisk(const std::string& folder, const char* options, bool readOnly = false) : FFolder(folder) {
    ::mkdir(folder.c_str(), 0755);
    unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
    FMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
    if (!FMounted) FWhy = std::strerror(errno);
  }
  ~TSmallDisk() {
    if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }

  // Fills what is left with a file of its own; true when the disk is full.
  bool Fill() const {
    int fd = ::open((FFolder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }

private:
  std::string FFolder, FWhy;
  bool FMounted = false;
};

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
