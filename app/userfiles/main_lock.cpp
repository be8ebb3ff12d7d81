// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go. This
// file has the recording's hold, the tag tool's mark and the small file
// helpers of the journal's users; the entries themselves are
// TLockEntries's (lockentries.cpp).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileLocks.h"

#include "journal.h"
#include "lock_private.h"
#include "userfiles.h"

using namespace lockwork;

namespace lockwork {

bool FileStat(const QByteArray& path, struct stat& st) {
  if (::stat(path.constData(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = EINVAL;
  return false;
}

int LookError(const QByteArray& path) {
  struct stat st{};
  if (::lstat(path.constData(), &st) != 0) return errno;
  // Nothing else is opened: a device's open may act.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

QString UnreachableWhy(int err) {
  // A read that failed after its open says no more than EIO.
  return QStringLiteral("the card (or share) holding it does not answer (%1)")
      .arg(SystemReason(::Unreachable(err) ? err : EIO));
}

TNotThere WhyNotThere(const QString& file, int err) {
  if (::Unreachable(err)) return {Msg(kMsgSaveUnreachable).arg(file), UnreachableWhy(err)};
  // A name that no longer holds a regular file is as gone.
  if (err == ENOENT || err == ENOTDIR || err == EINVAL)
    return {Msg(96).arg(file), QStringLiteral("no longer under its name")};
  return {QStringLiteral("%1: %2; the tags were not saved.").arg(file, SystemReason(err)), SystemReason(err)};
}

TNotThere WhyNotThere(const QString& file) {
  const QByteArray path = NameBytes(file);
  struct stat st{};
  if (const int err = LookError(path); Unreachable(err)) return WhyNotThere(file, err);
  return FileStat(path, st) ? TNotThere{} : WhyNotThere(file, errno);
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

}  // namespace lockwork

void TUserFiles::UseLockJournal(const QString& journalFile) {
  Journal().Use(journalFile);
  if (!Journal().Records().Entries.empty() && !Journal().Change([](TJournalRecords&) {})) TellJournalUnwritable();
}

