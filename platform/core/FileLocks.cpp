#include "FileLocks.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<bool> gFlockAsRangeLock{false};

// The file systems whose flock the system carries out as a byte-range lock.
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;

struct flock Range(short type, off_t start, off_t len) {
  struct flock lk{};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = start;
  lk.l_len = len;
  return lk;
}

// The signal that ends a thread's wait for a lock: its handler does
// nothing, and it is installed without restart, so the wait returns EINTR.
int WakeSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 3;
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace

bool FlockIsRangeLock(int fd) {
  if (gFlockAsRangeLock) return true;
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  const long type = long(fs.f_type);
  return type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == kCifsMagic || type == kSmb2Magic;
}

void SetFlockAsRangeLock(bool on) { gFlockAsRangeLock = on; }

int FlockAs(int fd, int op) {
  if (!gFlockAsRangeLock) return ::flock(fd, op);
  const int kind = op & ~LOCK_NB;
  const short type = kind == LOCK_SH ? F_RDLCK : kind == LOCK_EX ? F_WRLCK : F_UNLCK;
  // An exclusive one needs the file open for writing there.
  if (type == F_WRLCK && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  struct flock whole = Range(type, 0, 0);
  int rc;
  do rc = ::fcntl(fd, (op & LOCK_NB) ? F_OFD_SETLK : F_OFD_SETLKW, &whole);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) errno = EWOULDBLOCK;
  return rc;
}

int TryRangeLock(int fd, short type, off_t start, off_t len) {
  struct flock lk = Range(type, start, len);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

bool RangeLockMet(int fd, short type, off_t start, off_t len, off_t* from) {
  struct flock lk = Range(type, start, len);
  if (::fcntl(fd, F_OFD_GETLK, &lk) != 0 || lk.l_type == F_UNLCK) return false;
  if (from) *from = lk.l_start;
  return true;
}

int TLockWait::Take(int fd, short type, off_t start, off_t len) {
  const int wake = WakeSignal();
  (void)wake;
  {
    std::lock_guard<std::mutex> hold(FLock);
    FThread = ::pthread_self();
    FInTake = true;
  }
  struct flock lk = Range(type, start, len);
  int err = ECANCELED;
  while (!FCancelled) {
    if (::fcntl(fd, F_OFD_SETLKW, &lk) == 0) {
      err = 0;
      break;
    }
    err = errno;
    if (err != EINTR) break;
    err = ECANCELED;
  }
  std::lock_guard<std::mutex> hold(FLock);
  FInTake = false;
  return err;
}

void TLockWait::Cancel() {
  FCancelled = true;
  const int wake = WakeSignal();
  // A wake that comes before the wait has begun is lost: it is sent again
  // until the wait has returned.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(FLock);
      if (!FInTake) return;
      ::pthread_kill(FThread, wake);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace platform
