// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go. This
// file owns the unlock registry (who in this process holds a file
// unlocked), the transform under the recording's hold, and the journal's
// entries of files left plain.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileLocks.h"

#include "journal.h"
#include "lock_private.h"
#include "userfiles.h"

using namespace lockwork;

namespace {
// Who holds each file this process unlocked: a file is locked again only
// when its last user lets it go. Keyed by device and inode, so two names of
// one file share their entry; the names its users unlocked it by tell a
// file replaced under such a name from the one that was unlocked.
struct TUnlockEntry {
  int Users = 0;
  std::vector<QByteArray> Names;  // one per user
  int Fd = -1;  // the file itself, to be locked again wherever its name went
};
using TUnlockRegistry = std::map<TFileKey, TUnlockEntry>;
TUnlockRegistry& UnlockRegistry() {
  static TUnlockRegistry registry;
  return registry;
}

bool Holds(const TUnlockEntry& entry, const QByteArray& path) {
  return std::find(entry.Names.begin(), entry.Names.end(), path) != entry.Names.end();
}

// The entry that a user unlocked under this name, whatever the name now is.
TUnlockRegistry::iterator EntryNamed(const QByteArray& path) {
  auto& registry = UnlockRegistry();
  for (auto it = registry.begin(); it != registry.end(); ++it)
    if (Holds(it->second, path)) return it;
  return registry.end();
}

// One user lets go; true when it was the last.
bool Release(TUnlockEntry& entry, const QByteArray& path) {
  auto name = std::find(entry.Names.begin(), entry.Names.end(), path);
  if (name != entry.Names.end()) entry.Names.erase(name);
  return --entry.Users <= 0;
}

}  // namespace

namespace lockwork {

bool FileStat(const QByteArray& path, struct stat& st) {
  return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString NameNow(int fd) {
  const QByteArray link = FdName(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
  QString where = n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
  return where.endsWith(QStringLiteral(" (deleted)")) ? QString() : where;
}

QByteArray OwnName(const QByteArray& given, const TFileKey& key) {
  char* real = ::realpath(given.constData(), nullptr);
  const QByteArray name(real ? real : "");
  std::free(real);
  struct stat st{};
  if (name.isEmpty() || ::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      TFileKey{st.st_dev, st.st_ino} != key)
    return given;
  return name;
}

// The file is unlocked all the same (refusing would leave it unplayable),
// but the user learns once, before it happens, that a kill from now on
// leaves it plain.
void TellJournalUnwritable() {
  TUserFilesTeller* teller = TUserFiles::Teller();
  if (!teller || !Journal().TellUserOnce()) return;
  teller->Box(TUserFilesTeller::TSeverity::Warning, Msg(76).arg(Journal().File(), Journal().Error()));
}

void LogDailyIfWindow(const QString& text) {
  if (TUserFilesTeller* teller = TUserFiles::Teller()) teller->Log(text);
}

// Stderr has it already, once.
void LogJournalUnwritten() {
  LogDailyIfWindow(QStringLiteral("The journal %1 cannot be written: %2").arg(Journal().File(), Journal().Error()));
}

QByteArray WorkingName(const QByteArray& folder, const char* kind, int n, const QByteArray& ext) {
  return folder + "/.talvex-" + kind + '-' + QByteArray::number(::getpid()) + '-' + QByteArray::number(n) + ext;
}

bool Flush(const QByteArray& path, int flags) {
  int fd = ::open(path.constData(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const int err = FlushError(fd);
  ::close(fd);
  errno = err;
  return err == 0;
}

int RenameNoReplace(const QByteArray& from, const QByteArray& to) {
  // A step failed by a test fails as the call would, its refusal included.
  int err = DurableStep("rename", from.constData());
  if (err == 0 && ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  if (err == 0) err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::link(from.constData(), to.constData()) == 0) {
    // Both names hold it now; the working one goes.
    RemoveWorkingName(from);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // The name is taken first by a new empty file of our own, which the
  // rename then replaces: a file another program makes there meanwhile is
  // never the one replaced.
  const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.constData(), to.constData()) == 0) return 0;
  const int renameErr = errno;
  if (::unlink(to.constData()) != 0)
    LogDailyIfWindow(ShownName(to) + QStringLiteral(" (an empty file the program made) not removed: ") +
                     SystemReason(errno));
  return renameErr;
}

bool RemoveWorkingName(const QByteArray& path) {
  const bool journaled = Journal().Records().Working.count(path) > 0;
  if (::unlink(path.constData()) == 0 || errno == ENOENT) {
    if (journaled && !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); })) LogJournalUnwritten();
    return true;
  }
  const int err = errno;
  LogDailyIfWindow(ShownName(path) + QStringLiteral(" not removed: ") + SystemReason(err) +
                   QStringLiteral("; the next start removes it"));
  if (!journaled && !Journal().Change([&](TJournalRecords& r) { r.Working.insert(path); })) LogJournalUnwritten();
  errno = err;
  return false;
}

int OpenJournaled(const QByteArray& path, int flags, struct stat& st) {
  if (::lstat(path.constData(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  const int fd = ::open(path.constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  // Swapped between the look and the open: only the file looked at will do.
  const TFileKey seen{st.st_dev, st.st_ino};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || TFileKey{st.st_dev, st.st_ino} != seen) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ClearNonBlock(fd);
  return fd;
}

TFileMarks MarksAt(const QByteArray& path, const struct stat& st) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat now{};
  TFileMarks marks;
  if (fd >= 0 && ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino) {
    ClearNonBlock(fd);
    marks = MarksOf(fd, now.st_size);
  }
  if (fd >= 0) ::close(fd);
  return marks;
}

bool HeldUnlocked(const TFileKey& key) { return UnlockRegistry().count(key) > 0; }

namespace {
THoldWaitShower gHoldWaitShower;
const void* gHoldWaitShowerOwner = nullptr;
pid_t gHoldWaitShowerPid = 0;
}  // namespace

void ShowHoldWaitsWith(THoldWaitShower shower, const void* owner) {
  gHoldWaitShower = std::move(shower);
  gHoldWaitShowerOwner = owner;
  gHoldWaitShowerPid = ::getpid();
}

void StopShowingHoldWaits(const void* owner) {
  if (owner != gHoldWaitShowerOwner) return;
  gHoldWaitShower = nullptr;
  gHoldWaitShowerOwner = nullptr;
}

int Hold(int fd, bool wait) {
  int err = platform::TryRangeLock(fd, F_WRLCK, 0, platform::kHoldBytes);
  if (err == EAGAIN && wait) {
    const auto take = [fd](platform::TLockWait& w) { return w.Take(fd, F_WRLCK, 0, platform::kHoldBytes); };
    // A copy of this process made by fork has no window of its own.
    if (gHoldWaitShower && gHoldWaitShowerPid == ::getpid()) {
      err = gHoldWaitShower(NameNow(fd), take);
    } else {
      platform::TLockWait w;
      err = take(w);
    }
  }
  if (err == 0 || err == EAGAIN || err == ECANCELED) return err;
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL ? 0 : err;
}

void MarkForTool(int fd) {
  platform::TryRangeLock(fd, F_RDLCK, platform::kMarkByte, 1);
  // The mark earlier versions look for, where it is a lock of its own: on
  // a network file system it would meet the hold.
  if (!platform::FlockIsRangeLock(fd)) platform::FlockAs(fd, LOCK_SH);
}

bool MarkedForTool(int fd) {
  // Another program's lock of the whole file covers the mark's byte too:
  // only a lock that begins there is the mark.
  off_t from = 0;
  if (platform::RangeLockMet(fd, F_WRLCK, platform::kMarkByte, 1, &from) && from >= platform::kMarkByte) return true;
  return !platform::FlockIsRangeLock(fd) && platform::FlockAs(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::set<TFileKey>& HeldHere() {
  static std::set<TFileKey> held;
  return held;
}

bool XorPath(const QByteArray& path, const TFileKey* expect, std::optional<TLockState> from, bool wait) {
  // Not held up by a pipe put under the name; a regular file ignores the flag.
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
      (expect && *expect != TFileKey{st.st_dev, st.st_ino}) || HeldHere().count({st.st_dev, st.st_ino})) {
    ::close(fd);
    return false;
  }
  ClearNonBlock(fd);
  // A copy of this process may hold another recording meanwhile (its wait
  // runs off the window's thread): then no other hold is waited for, or
  // two instances would each wait for the other for ever.
  if (const int err = Hold(fd, wait && HeldHere().empty()); err != 0 || (from && FileLockState(QFile::decodeName(FdName(fd))) != *from)) {
    ::close(fd);
    errno = err;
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
  if (DurableStep("lock", path.constData()) != 0) {
    ::close(fd);
    return false;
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
  if (!ok) std::fprintf(stderr, "talvex: cannot rewrite the header of %s\n", path.constData());
  return ok;
}

bool LockAgain(const QByteArray& path, const TFileKey& key, bool wait) {
  return XorPath(path, &key, TLockState::Plain, wait) || FileLockState(QFile::decodeName(path)) == TLockState::Locked;
}

}  // namespace lockwork

void TUserFiles::UseLockJournal(const QString& journalFile) {
  Journal().Use(journalFile);
  if (!Journal().Records().Entries.empty() && !Journal().Change([](TJournalRecords&) {})) TellJournalUnwritable();
}

void TUserFiles::NoteUnlockedFileRewritten(const QString& fileName) {
  struct stat st{};
  if (!FileStat(NameBytes(fileName), st)) return;
  const TFileKey key{st.st_dev, st.st_ino};
  auto it = Journal().Records().Entries.find(key);
  if (it == Journal().Records().Entries.end() || (it->second.Size == st.st_size && !it->second.Writing)) return;
  // Unwritten, the next start finds another size and leaves the file plain.
  const QByteArray path = it->second.Path;
  const TFileMarks marks = MarksAt(path, st);
  if (!Journal().Change([&](TJournalRecords& r) { r.Entries[key] = {path, st.st_size, false, marks, ModifiedNs(st)}; }))
    TellJournalUnwritable();
}

bool TUserFiles::XorFile(const QString& fileName) { return XorPath(NameBytes(fileName), nullptr); }

void TUserFiles::EncVideoFile(const QString& fileName) {
  const QByteArray path = NameBytes(fileName);
  struct stat st{};
  const bool exists = FileStat(path, st);
  const TFileKey key{st.st_dev, st.st_ino};
  auto& registry = UnlockRegistry();
  auto it = exists ? registry.find(key) : registry.end();
  if (it == registry.end() || !Holds(it->second, path)) {
    auto unlocked = EntryNamed(path);
    if (unlocked != registry.end()) {
      // The file unlocked under this name was replaced or has gone: what
      // now bears the name is not ours to lock.
      if (!Release(unlocked->second, path)) return;
      const TFileKey gone = unlocked->first;
      const int fd = unlocked->second.Fd;
      registry.erase(unlocked);
      // Unwritten, the next start finds another file or none, and leaves it.
      if (Journal().Records().Entries.count(gone) &&
          !Journal().Change([&](TJournalRecords& r) { r.Entries.erase(gone); }))
        LogJournalUnwritten();
      LogDailyIfWindow(fileName + (exists ? QStringLiteral(" not locked again: the file changed")
                                          : QStringLiteral(" not locked again: the file vanished")));
      // Moved away under another name, the file unlocked is locked again
      // there, and only it.
      struct stat held{};
      const QString where = fd >= 0 && ::fstat(fd, &held) == 0 && held.st_nlink > 0 ? NameNow(fd) : QString();
      if (!where.isEmpty() && XorPath(FdName(fd), &gone, TLockState::Plain))
        LogDailyIfWindow(where + QStringLiteral(" locked again: the file unlocked as ") + fileName +
                         QStringLiteral(" is now there"));
      if (fd >= 0) ::close(fd);
      return;
    }
  }
  if (!exists) return;
  if (it != registry.end()) {
    if (!Release(it->second, path)) return;
    if (it->second.Fd >= 0) ::close(it->second.Fd);
    registry.erase(it);
  }
  bool relocked = FileLockState(fileName) != TLockState::Plain || XorPath(path, &key, TLockState::Plain);
  if (!relocked && HeldElsewhereOrWaitEnded(errno)) {
    // The journal keeps it for the next start, which does not wait for it.
    LogDailyIfWindow(fileName + QStringLiteral(" not locked again yet: another program holds it"));
    const QString text =
        QStringLiteral("%1 stays unlocked for now: another program holds it. The next start locks it again.")
            .arg(fileName);
    if (TUserFilesTeller* teller = TUserFiles::Teller())
      teller->Box(TUserFilesTeller::TSeverity::Warning, text);
    else
      TStderrTeller().Box(TUserFilesTeller::TSeverity::Warning, text);
  }
  // Kept in the journal while it stays plain, for the next start to retry.
  // Unwritten, the next start finds it locked, and leaves it.
  if (relocked && Journal().Records().Entries.count(key) &&
      !Journal().Change([&](TJournalRecords& r) { r.Entries.erase(key); }))
    LogJournalUnwritten();
}

void TUserFiles::DecVideoFile(const QString& fileName, bool& bIsLocked, QString* heldWhy) {
  bIsLocked = false;
  const QByteArray path = NameBytes(fileName);
  struct stat st{};
  if (!FileStat(path, st)) return;
  TFileKey key{st.st_dev, st.st_ino};
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    // Already unlocked by another user: this one holds it too.
    ++it->second.Users;
    it->second.Names.push_back(path);
    bIsLocked = true;
    return;
  }
  const TLockState state = FileLockState(fileName);
  // Journaled by its own name: a start opens no link.
  const QByteArray own = OwnName(path, key);
  auto earlier = Journal().Records().Entries.find(key);
  if (state == TLockState::Plain && earlier != Journal().Records().Entries.end() && earlier->second.Path == own) {
    // Left plain by an earlier run, whose tag write was still under way at
    // the start: this run holds it now, and locks it again when it lets go.
    registry[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
    bIsLocked = true;
    return;
  }
  if (state != TLockState::Locked) return;
  // Journaled before it is unlocked: a kill from here on leaves a record,
  // which knows the file by what it holds too (the unlock changes only the
  // header, which the marks leave out).
  const TFileMarks marks = MarksAt(path, st);
  if (!Journal().Change([&](TJournalRecords& r) { r.Entries[key] = {own, st.st_size, false, marks}; }))
    TellJournalUnwritable();
  if (!XorPath(path, &key, TLockState::Locked)) {
    if (HeldElsewhereOrWaitEnded(errno)) {
      LogDailyIfWindow(fileName + QStringLiteral(" not unlocked: another program holds it"));
      if (heldWhy)
        *heldWhy = QStringLiteral("another program holds it");
      else if (TUserFilesTeller* teller = TUserFiles::Teller(); teller && !teller->Closed())
        teller->Box(TUserFilesTeller::TSeverity::Warning,
                    QStringLiteral("%1 was not unlocked: another program holds it.").arg(fileName));
    }
    // Unwritten, the next start finds it locked, and leaves it.
    if (!Journal().Change([&](TJournalRecords& r) { r.Entries.erase(key); })) LogJournalUnwritten();
    return;
  }
  // The time the unlock left: with what it holds, it finds the file again
  // after its card was mounted again. Unwritten, device and inode alone
  // know it.
  struct stat after{};
  if (::stat(path.constData(), &after) == 0 && TFileKey{after.st_dev, after.st_ino} == key &&
      !Journal().Change([&](TJournalRecords& r) { r.Entries[key].ModifiedNs = ModifiedNs(after); }))
    LogJournalUnwritten();
  registry[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
  bIsLocked = true;
}
