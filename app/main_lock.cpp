// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <sys/file.h>

#include "main.h"

namespace {

using TFileKey = std::pair<dev_t, ino_t>;

// Who holds each file this process unlocked: a file is locked again only
// when its last user lets it go. Keyed by device and inode, so two names of
// one file share their entry; the names its users unlocked it by tell a
// file replaced under such a name from the one that was unlocked.
struct TUnlockEntry {
  int Users = 0;
  std::vector<QByteArray> Names;  // one per user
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

QByteArray NameBytes(const QString& fileName) { return QFile::encodeName(fileName); }

bool FileStat(const QByteArray& path, struct stat& st) {
  return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The journal: one line per file, "device inode size path", the path last
// and with "\\", new line and carriage return escaped.
// While the program itself rewrites the file (a tag save), the size is
// followed by ":w": the file may then have any size.
struct TJournalEntry {
  QByteArray Path;  // the name's bytes as opened
  off_t Size = 0;
  bool Writing = false;
};
struct TJournal {
  QString File;
  std::map<TFileKey, TJournalEntry> Entries;
  bool FailureReported = false;  // on stderr
  bool UserTold = false;         // in the window
  QString Error;                 // the system's reason of the last failed write
};
TJournal& Journal() {
  static TJournal journal;
  return journal;
}

QByteArray EscapePath(const QByteArray& path) {
  QByteArray out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

QByteArray UnescapePath(const QByteArray& text) {
  QByteArray out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      out += c;
    }
  }
  return out;
}

bool WriteAllTo(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  size_t left = size_t(bytes.size());
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Rewrites the journal from its entries, durably: a new file flushed and
// renamed over the old one, then the folder flushed. No entries, no file.
bool WriteJournal() {
  TJournal& j = Journal();
  if (j.File.isEmpty()) return true;
  const QByteArray file = NameBytes(j.File);
  bool ok;
  int err = 0;
  if (j.Entries.empty()) {
    ok = ::unlink(file.constData()) == 0 || errno == ENOENT;
    if (!ok) err = errno;
  } else {
    QByteArray text;
    for (const auto& [key, e] : j.Entries)
      text += QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) + ' ' +
              QByteArray::number(qlonglong(e.Size)) + (e.Writing ? ":w " : " ") + EscapePath(e.Path) + '\n';
    const QByteArray temp = file + ".new";
    int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && WriteAllTo(fd, text) && ::fsync(fd) == 0;
    if (!ok) err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && ::rename(temp.constData(), file.constData()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) ::unlink(temp.constData());
  }
  if (ok) {
    const QByteArray folder = NameBytes(QFileInfo(j.File).absolutePath());
    int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  } else {
    // A write that wrote nothing gives no errno: it ran out of room.
    j.Error = SystemReason(err ? err : ENOSPC);
    if (!j.FailureReported) {
      j.FailureReported = true;
      std::fprintf(stderr, "talvex: cannot write the journal of unlocked files %s: %s\n", file.constData(),
                   j.Error.toLocal8Bit().constData());
    }
  }
  return ok;
}

// The file is unlocked all the same (refusing would leave it unplayable),
// but the user learns once, before it happens, that a kill from now on
// leaves it plain.
void TellJournalUnwritable() {
  TJournal& j = Journal();
  if (j.UserTold || !FormMain) return;
  j.UserTold = true;
  FormMain->ShowReport(QMessageBox::Warning, Msg(76).arg(j.File, j.Error));
}

void LogDailyIfWindow(const QString& text) {
  if (FormMain) FormMain->LogDaily(text);
}

std::vector<std::pair<TFileKey, TJournalEntry>> ReadJournal(const QString& fileName) {
  std::vector<std::pair<TFileKey, TJournalEntry>> out;
  QFile f(fileName);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    QList<QByteArray> parts = line.split(' ');
    if (parts.size() < 4) continue;
    bool okDev = false, okIno = false, okSize = false;
    TFileKey key{dev_t(parts[0].toULongLong(&okDev)), ino_t(parts[1].toULongLong(&okIno))};
    TJournalEntry e;
    QByteArray size = parts[2];
    e.Writing = size.endsWith(":w");
    if (e.Writing) size.chop(2);
    e.Size = off_t(size.toLongLong(&okSize));
    e.Path = UnescapePath(line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3));
    if (okDev && okIno && okSize && !e.Path.isEmpty()) out.emplace_back(key, e);
  }
  return out;
}

// The transform on the file's header. With `expect`, only on that very file
// (device and inode): a file put in its place under the name is left alone.
bool XorPath(const QByteArray& path, const TFileKey* expect) {
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
      (expect && *expect != TFileKey{st.st_dev, st.st_ino})) {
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
  if (!ok) std::fprintf(stderr, "talvex: cannot rewrite the header of %s\n", path.constData());
  return ok;
}

// True while another process (the tag writer the program started before it
// was ended) still holds the file it rewrites.
bool WriteStillUnderWay(const QByteArray& path) {
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

void TFormMain::UseLockJournal(const QString& journalFile) {
  Journal().File = journalFile;
  Journal().FailureReported = false;
  Journal().UserTold = false;
  if (!Journal().Entries.empty()) WriteJournal();
}

void TFormMain::NoteUnlockedFileRewritten(const QString& fileName) {
  struct stat st{};
  if (!FileStat(NameBytes(fileName), st)) return;
  auto it = Journal().Entries.find({st.st_dev, st.st_ino});
  if (it == Journal().Entries.end() || (it->second.Size == st.st_size && !it->second.Writing)) return;
  it->second.Size = st.st_size;
  it->second.Writing = false;
  WriteJournal();
}

TUnlockedFileWrite::TUnlockedFileWrite(const QString& fileName) : FFileName(fileName) {
  const QByteArray path = NameBytes(fileName);
  struct stat st{};
  if (!FileStat(path, st)) return;
  auto it = Journal().Entries.find({st.st_dev, st.st_ino});
  if (it == Journal().Entries.end()) return;  // not unlocked by us: nothing to lock again
  // Inherited by the writer (no close-on-exec): its lock lasts as long as
  // the writer runs, also when this process is killed meanwhile.
  FFd = ::open(path.constData(), O_RDONLY);
  if (FFd >= 0) ::flock(FFd, LOCK_SH);
  it->second.Writing = true;
  WriteJournal();
}

TUnlockedFileWrite::~TUnlockedFileWrite() {
  TFormMain::NoteUnlockedFileRewritten(FFileName);
  if (FFd >= 0) ::close(FFd);
}

void TFormMain::RelockJournaledFiles() {
  const QString file = AppPath + QStringLiteral("unlocked.lst");
  std::map<TFileKey, TJournalEntry> kept;
  for (auto& [key, e] : ReadJournal(file)) {
    // Files this process holds unlocked itself stay as they are.
    if (UnlockRegistry().count(key)) continue;
    QString name;
    if (!NameFromBytes(e.Path, name)) {
      // As text the name would reach its twin; the file itself is left.
      LogDaily(ShownName(e.Path) + QStringLiteral(" not locked again: the name is not UTF-8"));
      continue;
    }
    struct stat st{};
    if (::stat(e.Path.constData(), &st) != 0) {
      LogDaily(name + QStringLiteral(" not locked again: the file vanished"));
    } else if (!S_ISREG(st.st_mode) || st.st_dev != key.first || st.st_ino != key.second ||
               (!e.Writing && st.st_size != e.Size)) {
      // A tag write of the program's own may have left any size; it keeps
      // the file (device and inode) all the same.
      LogDaily(name + QStringLiteral(" not locked again: the file changed"));
    } else if (e.Writing && WriteStillUnderWay(e.Path)) {
      // Locked now, the writer would still put a plain header back.
      LogDaily(name + QStringLiteral(" not locked again yet: its tag write is still under way"));
      kept[key] = e;
    } else {
      TLockState state = FileLockState(name);
      if (state == TLockState::Locked) continue;  // locked again before the journal was cleared
      if (state != TLockState::Plain)
        LogDaily(name + QStringLiteral(" not locked again: the file changed"));
      else if (XorPath(e.Path, &key))
        LogDaily(name + QStringLiteral(" locked again after the program was ended"));
      else
        LogDaily(name + QStringLiteral(" not locked again: the file cannot be written"));
    }
  }
  // The journal holds what this process unlocked, and what is still being
  // written, to be tried again at the next start.
  auto& entries = Journal().Entries;
  for (auto it = entries.begin(); it != entries.end();)
    it = UnlockRegistry().count(it->first) ? std::next(it) : entries.erase(it);
  entries.insert(kept.begin(), kept.end());
  UseLockJournal(file);
  WriteJournal();
}

bool TFormMain::XorFile(const QString& fileName) { return XorPath(NameBytes(fileName), nullptr); }

void TFormMain::EncVideoFile(const QString& fileName) {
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
      registry.erase(unlocked);
      if (Journal().Entries.erase(gone)) WriteJournal();
      LogDailyIfWindow(fileName + (exists ? QStringLiteral(" not locked again: the file changed")
                                          : QStringLiteral(" not locked again: the file vanished")));
      return;
    }
  }
  if (!exists) return;
  if (it != registry.end()) {
    if (!Release(it->second, path)) return;
    registry.erase(it);
  }
  bool relocked = FileLockState(fileName) != TLockState::Plain || XorPath(path, &key);
  // Kept in the journal while it stays plain, for the next start to retry.
  if (relocked && Journal().Entries.erase(key)) WriteJournal();
}

void TFormMain::DecVideoFile(const QString& fileName, bool& bIsLocked) {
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
  if (FileLockState(fileName) != TLockState::Locked) return;
  // Journaled before it is unlocked: a kill from here on leaves a record.
  Journal().Entries[key] = {path, st.st_size, false};
  if (!WriteJournal()) TellJournalUnwritable();
  if (!XorPath(path, &key)) {
    Journal().Entries.erase(key);
    WriteJournal();
    return;
  }
  registry[key] = {1, {path}};
  bIsLocked = true;
}
