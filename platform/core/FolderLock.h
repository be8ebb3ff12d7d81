// One program instance per folder: an exclusive lock on the folder itself,
// held while the process lives. The system lets go of it however the
// process ends, so a killed instance never blocks the next start, and
// taking it writes nothing (a read-only folder can be locked too).
#pragma once
#include <string>

namespace platform {

class TFolderLock {
public:
  TFolderLock() = default;
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  ~TFolderLock();

  // False only when another process holds the folder's lock. A folder that
  // cannot be opened is not locked and does not keep the program from
  // starting.
  bool Acquire(const std::string& AFolder);

private:
  int FFd = -1;
};

}  // namespace platform
