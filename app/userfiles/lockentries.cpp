// The file lock's entries: who in this process holds a file unlocked, the
// recordings a copy holds, and the transform under the recording's hold.
#include "lockentries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileLocks.h"

#include "journal.h"
#include "lock_private.h"
#include "userfiles.h"

using namespace lockwork;

TLockEntries& TUserFiles::Locks() {
  static TLockEntries entries;
  return entries;
}

TLockEntries::THold::THold(int fd, const TFileKey& key) : FFd(fd), FKey(key) {
  if (FFd >= 0) TUserFiles::Locks().FHeldForCopy.insert(FKey);
}

TLockEntries::THold::~THold() {
  if (FFd >= 0) TUserFiles::Locks().FHeldForCopy.erase(FKey);
}

int TLockEntries::THold::Take() const { return Hold(FFd); }

bool TLockEntries::TUnlockEntry::Holds(const QByteArray& path) const {
  return std::find(Names.begin(), Names.end(), path) != Names.end();
}

bool TLockEntries::TUnlockEntry::Release(const QByteArray& path) {
  auto name = std::find(Names.begin(), Names.end(), path);
  if (name != Names.end()) Names.erase(name);
  return --Users <= 0;
}

TLockEntries::TUnlocked::iterator TLockEntries::EntryNamed(const QByteArray& path) {
  for (auto it = FUnlocked.begin(); it != FUnlocked.end(); ++it)
    if (it->second.Holds(path)) return it;
  return FUnlocked.end();
}

bool TLockEntries::XorPath(const QByteArray& path, const TFileKey* expect, std::optional<TLockState> from,
                           bool wait) {
  // Not held up by a pipe put under the name; a regular file ignores the flag.
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
      (expect && *expect != TFileKey{st.st_dev, st.st_ino}) || HeldForCopy({st.st_dev, st.st_ino})) {
    ::close(fd);
    return false;
  }
  ClearNonBlock(fd);
  // A copy of this process may hold another recording meanwhile (its wait
  // runs off the window's thread): then no other hold is waited for, or
  // two instances would each wait for the other for ever.
  if (const int err = Hold(fd, wait && FHeldForCopy.empty()); err != 0 || (from && FileLockState(QFile::decodeName(FdName(fd))) != *from)) {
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


bool TLockEntries::LockAgain(const QByteArray& path, const TFileKey& key, bool wait) {
  return XorPath(path, &key, TLockState::Plain, wait) || FileLockState(QFile::decodeName(path)) == TLockState::Locked;
}

void TLockEntries::NoteUnlockedFileRewritten(const QString& fileName) {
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

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Put(const TFileKey& key, const TJournalEntry& entry) {
  FSteps.push_back([key, entry](std::map<TFileKey, TJournalEntry>& m) { m[key] = entry; });
  return *this;
}

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Add(const TFileKey& key, const TJournalEntry& entry) {
  FSteps.push_back([key, entry](std::map<TFileKey, TJournalEntry>& m) { m.emplace(key, entry); });
  return *this;
}

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Rename(const TFileKey& key, const QByteArray& path) {
  FSteps.push_back([key, path](std::map<TFileKey, TJournalEntry>& m) { m[key].Path = path; });
  return *this;
}

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Writing(const TFileKey& key, bool writing) {
  FSteps.push_back([key, writing](std::map<TFileKey, TJournalEntry>& m) { m[key].Writing = writing; });
  return *this;
}

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Rewritten(const TFileKey& key, off_t size,
                                                                const TFileMarks& marks, int64_t modifiedNs) {
  FSteps.push_back([=](std::map<TFileKey, TJournalEntry>& m) {
    const auto e = m.find(key);
    if (e == m.end()) return;
    e->second.Size = size;
    e->second.Writing = false;
    e->second.Marks = marks;
    e->second.ModifiedNs = modifiedNs;
  });
  return *this;
}

TLockEntries::TPlainLines& TLockEntries::TPlainLines::Drop(const TFileKey& key) {
  FSteps.push_back([key](std::map<TFileKey, TJournalEntry>& m) { m.erase(key); });
  return *this;
}

bool TLockEntries::JournalPlain(const TPlainLines& lines) {
  return Journal().Change([&](TJournalRecords& r) { ApplyPlain(lines, r); });
}

void TLockEntries::ApplyPlain(const TPlainLines& lines, TJournalRecords& records) {
  for (const auto& step : lines.FSteps) step(records.Entries);
}

void TLockEntries::AdoptPlain(const std::vector<std::pair<TFileKey, TJournalEntry>>& read,
                              TJournalRecords& records) const {
  for (auto it = records.Entries.begin(); it != records.Entries.end();)
    it = HeldUnlocked(it->first) ? std::next(it) : records.Entries.erase(it);
  for (const auto& [key, e] : read) records.Entries.emplace(key, e);
}

bool TLockEntries::XorFile(const QString& fileName) { return XorPath(NameBytes(fileName), nullptr); }

void TLockEntries::LetGoReplaced(TUnlocked::iterator unlocked, const QString& fileName, bool exists) {
  const QByteArray path = NameBytes(fileName);
  if (!unlocked->second.Release(path)) return;
  const TFileKey gone = unlocked->first;
  const int fd = unlocked->second.Fd;
  FUnlocked.erase(unlocked);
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
}

namespace {

// What stays unlocked at a let-go is told there and then: in a box, or on
// stderr with no window or once a close is under way.
void TellStaysUnlocked(const QString& logLine, const QString& text) {
  LogDailyIfWindow(logLine);
  if (TUserFilesTeller* teller = TUserFiles::Teller())
    teller->Box(TUserFilesTeller::TSeverity::Warning, text);
  else
    TStderrTeller().Box(TUserFilesTeller::TSeverity::Warning, text);
}

void TellUnreachable(const QString& fileName, int err) {
  TellStaysUnlocked(fileName + QStringLiteral(" not locked again yet: ") + UnreachableWhy(err),
                    Msg(kMsgUnlockedAtClose).arg(fileName));
}

}  // namespace

void TLockEntries::EncVideoFile(const QString& fileName) {
  const QByteArray path = NameBytes(fileName);
  struct stat st{};
  const bool exists = FileStat(path, st);
  const TFileKey key{st.st_dev, st.st_ino};
  auto it = exists ? FUnlocked.find(key) : FUnlocked.end();
  if (!exists && Unreachable(errno)) {
    // Its card or share does not answer: the file may well be there, as
    // the program left it. The journal keeps it for the next start.
    const int err = errno;
    if (auto unlocked = EntryNamed(path); unlocked != FUnlocked.end() && unlocked->second.Release(path)) {
      if (unlocked->second.Fd >= 0) ::close(unlocked->second.Fd);
      FUnlocked.erase(unlocked);
    }
    return TellUnreachable(fileName, err);
  }
  if (it == FUnlocked.end() || !it->second.Holds(path)) {
    // The file unlocked under this name was replaced or has gone: what
    // now bears the name is not ours to lock.
    if (auto unlocked = EntryNamed(path); unlocked != FUnlocked.end()) return LetGoReplaced(unlocked, fileName, exists);
  }
  if (!exists) return;
  if (it != FUnlocked.end()) {
    if (!it->second.Release(path)) return;
    if (it->second.Fd >= 0) ::close(it->second.Fd);
    FUnlocked.erase(it);
  }
  // A header that cannot be read says nothing of the lock: it is tried.
  const TLockState state = FileLockState(fileName);
  bool relocked = (state != TLockState::Plain && state != TLockState::Unreachable) ||
                  XorPath(path, &key, TLockState::Plain);
  const int err = errno;
  if (!relocked && (Unreachable(err) || FileLockState(fileName) == TLockState::Unreachable)) {
    TellUnreachable(fileName, err);
  } else if (!relocked && HeldElsewhereOrWaitEnded(err)) {
    // The journal keeps it for the next start, which does not wait for it.
    TellStaysUnlocked(
        fileName + QStringLiteral(" not locked again yet: another program holds it"),
        QStringLiteral("%1 stays unlocked for now: another program holds it. The next start locks it again.")
            .arg(fileName));
  }
  // Kept in the journal while it stays plain, for the next start to retry.
  // Unwritten, the next start finds it locked, and leaves it.
  if (relocked && Journal().Records().Entries.count(key) &&
      !Journal().Change([&](TJournalRecords& r) { r.Entries.erase(key); }))
    LogJournalUnwritten();
}

void TLockEntries::DecVideoFile(const QString& fileName, bool& bIsLocked, QString* heldWhy) {
  bIsLocked = false;
  const QByteArray path = NameBytes(fileName);
  struct stat st{};
  if (!FileStat(path, st)) return;
  TFileKey key{st.st_dev, st.st_ino};
  auto it = FUnlocked.find(key);
  if (it != FUnlocked.end()) {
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
    FUnlocked[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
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
  FUnlocked[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
  bIsLocked = true;
}
