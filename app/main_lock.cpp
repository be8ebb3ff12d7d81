// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "main.h"

namespace {

// Who holds each file this process unlocked: a file is locked again only
// when its last user lets it go. Keyed by device and inode, so two names of
// one file share their entry.
struct TUnlockEntry {
  int Users = 0;
};
std::map<std::pair<dev_t, ino_t>, TUnlockEntry>& UnlockRegistry() {
  static std::map<std::pair<dev_t, ino_t>, TUnlockEntry> registry;
  return registry;
}

bool FileKey(const QString& fileName, std::pair<dev_t, ino_t>& key) {
  struct stat st{};
  if (::stat(fileName.toUtf8().constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

void ReportLockFailure(const QString& fileName) {
  std::fprintf(stderr, "talvex: cannot rewrite the header of %s\n", fileName.toUtf8().constData());
}

}  // namespace

bool TFormMain::XorFile(const QString& fileName) {
  int fd = ::open(fileName.toUtf8().constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) {
    ::close(fd);
    return false;
  }
  uint8_t orig[256], buf[256];
  ssize_t n;
  do {
    n = ::pread(fd, orig, sizeof orig, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ::close(fd);
    return n == 0;
  }
  for (ssize_t i = 0; i < n; ++i) buf[i] = orig[i] ^ LockKey[size_t(i % 8)];
  ssize_t w;
  do {
    w = ::pwrite(fd, buf, size_t(n), 0);
  } while (w < 0 && errno == EINTR);
  bool ok = w == n;
  if (!ok && w > 0) {
    // A short write: put the header back as it was.
    ssize_t ignored = ::pwrite(fd, orig, size_t(w), 0);
    (void)ignored;
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok) ReportLockFailure(fileName);
  return ok;
}

void TFormMain::EncVideoFile(const QString& fileName) {
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fileName, key)) return;
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    if (--it->second.Users > 0) return;
    registry.erase(it);
  }
  if (FileLockState(fileName) == TLockState::Plain) XorFile(fileName);
}

void TFormMain::DecVideoFile(const QString& fileName, bool& bIsLocked) {
  bIsLocked = false;
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fileName, key)) return;
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    // Already unlocked by another user: this one holds it too.
    ++it->second.Users;
    bIsLocked = true;
    return;
  }
  if (FileLockState(fileName) != TLockState::Locked) return;
  if (!XorFile(fileName)) return;
  registry[key].Users = 1;
  bIsLocked = true;
}

