// Locks on a file's bytes that belong to an open file (not to a process),
// and the two ways the program marks and holds a recording with them.
//
// On network file systems (NFS, and SMB since Linux 5.5) the system carries
// out flock() as a byte-range lock over the whole file, so a flock and a
// byte-range lock of one process meet there. The tool's mark and the hold
// are therefore byte-range locks on ranges that cannot meet: the hold
// covers every byte a recording can have, the mark one byte beyond them.
#pragma once
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>

namespace platform {

// The bytes the hold covers: every byte a file can hold here.
constexpr off_t kHoldBytes = off_t(1) << 62;
// The one byte the tool's mark locks, beyond the hold's bytes.
constexpr off_t kMarkByte = kHoldBytes;

// Whether flock() on fd is carried out as a byte-range lock over the whole
// file (network file systems), so that it meets byte-range locks.
bool FlockIsRangeLock(int fd);
// For the tests: every flock of FlockAs is taken as such a byte-range lock,
// as a network file system takes it.
void SetFlockAsRangeLock(bool on);

// flock(fd, op), carried out as the file system here carries it out (see
// SetFlockAsRangeLock); -1 with errno as flock gives it.
int FlockAs(int fd, int op);

// Tries a lock of the open file on [start, start + len) without waiting:
// 0 when taken, EAGAIN when another open file holds a lock that meets it,
// else the error.
int TryRangeLock(int fd, short type, off_t start, off_t len);
// True when another open file holds a lock that meets a lock of type on
// [start, start + len); *from, when given, is where that lock begins.
bool RangeLockMet(int fd, short type, off_t start, off_t len, off_t* from = nullptr);

// A wait for a lock of the open file, in the calling thread, that another
// thread can end (Cancel) at any time.
class TLockWait {
public:
  TLockWait() = default;
  TLockWait(const TLockWait&) = delete;
  TLockWait& operator=(const TLockWait&) = delete;

  // 0 once taken, ECANCELED once ended by Cancel, else the error.
  int Take(int fd, short type, off_t start, off_t len);
  // Ends the wait (also one not yet begun); returns once Take has returned
  // or when no Take runs.
  void Cancel();
  bool Cancelled() const { return FCancelled; }

private:
  std::mutex FLock;
  std::atomic<bool> FCancelled{false};
  bool FInTake = false;
  pthread_t FThread{};
};

}  // namespace platform
