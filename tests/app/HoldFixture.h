// Another process that holds a recording the way an instance of the
// program does while it changes it (an open-file lock over the whole file),
// for the tests of what waits for that hold.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <QString>

namespace apptest {

// True while some process waits for a lock on the file.
inline bool LockAwaited(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string id = QString::asprintf(" %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                                           static_cast<unsigned long>(st.st_ino))
                             .toStdString();
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

// A forked process takes the file's hold (or, with F_RDLCK, a read lock of
// the whole file, as a backup or sync tool may), runs act on the file open
// for writing, and lets go by ending. With len, it locks only the bytes
// before it (as another instance's hold). The process keeps none of this
// one's descriptors (act opens what it needs by name): a lock of the
// program's own that it shared would outlive the program's close.
class THeldElsewhere {
public:
  THeldElsewhere(const std::string& file, const std::function<void(int fd)>& act, short type = F_WRLCK,
                 off_t len = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    FChild = ::fork();
    if (FChild == 0) {
      ::close(ready[0]);
      if (ready[1] > 3) ::close_range(3, unsigned(ready[1]) - 1, 0);
      ::close_range(unsigned(ready[1]) + 1, ~0U, 0);
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole{};
      whole.l_type = type;
      whole.l_whence = SEEK_SET;
      whole.l_len = len;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) ::_exit(1);
      if (::write(ready[1], "h", 1) != 1) ::_exit(1);
      act(fd);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    FHeld = FChild > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~THeldElsewhere() { Wait(); }
  THeldElsewhere(const THeldElsewhere&) = delete;
  THeldElsewhere& operator=(const THeldElsewhere&) = delete;
  bool Held() const { return FHeld; }
  // Waits for the process's end; true when it did its work.
  bool Wait() {
    if (FChild <= 0) return FDone;
    int status = -1;
    ::waitpid(FChild, &status, 0);
    FChild = -1;
    FDone = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return FDone;
  }

private:
  pid_t FChild = -1;
  bool FHeld = false;
  bool FDone = false;
};

}  // namespace apptest

namespace apptest {
// A forked process runs act (an instance of the program at work) and is then
// killed, as an instance ended while in use is: true when act got through,
// or told so earlier by writing a byte to the descriptor it is given.
inline bool RunThenKilled(const std::function<void(int ready)>& act) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    act(ready[1]);
    if (::write(ready[1], "k", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool done = child > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return done;
}

// Waits (a minute at most, which only stops a hang) until the file exists.
inline void AwaitFile(const std::string& file) {
  for (int i = 0; i < 12000 && ::access(file.c_str(), F_OK) != 0; ++i) ::usleep(5000);
}

// What this process writes to stderr while it lives goes to file.
class TStderrTo {
public:
  explicit TStderrTo(const std::string& file) {
    std::fflush(stderr);
    FSaved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~TStderrTo() {
    std::fflush(stderr);
    if (FSaved >= 0) ::dup2(FSaved, 2);
    if (FSaved >= 0) ::close(FSaved);
  }
  TStderrTo(const TStderrTo&) = delete;
  TStderrTo& operator=(const TStderrTo&) = delete;

private:
  int FSaved = -1;
};

}  // namespace apptest
