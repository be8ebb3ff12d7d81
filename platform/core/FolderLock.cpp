#include "FolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

TFolderLock::~TFolderLock() {
  if (FFd >= 0) ::close(FFd);
}

bool TFolderLock::Acquire(const std::string& AFolder) {
  if (FFd >= 0) return true;
  // Not inherited: a tool the program started must not hold the lock
  // after the program has gone.
  int fd = ::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return !busy;
  }
  FFd = fd;
  return true;
}

}  // namespace platform
