// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include "main.h"

namespace {

using TFileKey = std::pair<dev_t, ino_t>;

// Who holds each file this process unlocked: a file is locked again only
// when its last user lets it go. Keyed by device and inode, so two names of
// one file share their entry.
struct TUnlockEntry {
  int Users = 0;
};
std::map<TFileKey, TUnlockEntry>& UnlockRegistry() {
  static std::map<TFileKey, TUnlockEntry> registry;
  return registry;
}

bool FileStat(const QString& fileName, struct stat& st) {
  return ::stat(fileName.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileKey(const QString& fileName, TFileKey& key) {
  struct stat st{};
  if (!FileStat(fileName, st)) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

void ReportLockFailure(const QString& fileName) {
  std::fprintf(stderr, "talvex: cannot rewrite the header of %s\n", fileName.toUtf8().constData());
}

// The journal: one line per file, "device inode size path", the path last
// and with "\\", new line and carriage return escaped.
struct TJournalEntry {
  QByteArray Path;  // the name's bytes as opened
  off_t Size = 0;
};
struct TJournal {
  QString File;
  std::map<TFileKey, TJournalEntry> Entries;
  bool FailureReported = false;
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
  const QByteArray file = j.File.toUtf8();
  bool ok;
  if (j.Entries.empty()) {
    ok = ::unlink(file.constData()) == 0 || errno == ENOENT;
  } else {
    QByteArray text;
    for (const auto& [key, e] : j.Entries)
      text += QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) + ' ' +
              QByteArray::number(qlonglong(e.Size)) + ' ' + EscapePath(e.Path) + '\n';
    const QByteArray temp = file + ".new";
    int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && WriteAllTo(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0) ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.constData(), file.constData()) == 0;
    if (!ok) ::unlink(temp.constData());
  }
  if (ok) {
    const QByteArray folder = QFileInfo(j.File).absolutePath().toUtf8();
    int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  } else if (!j.FailureReported) {
    // The file is unlocked all the same: refusing would leave it unplayable.
    j.FailureReported = true;
    std::fprintf(stderr, "talvex: cannot write the journal of unlocked files %s: %s\n", file.constData(),
                 strerror(errno));
  }
  return ok;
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
    e.Size = off_t(parts[2].toLongLong(&okSize));
    e.Path = UnescapePath(line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3));
    if (okDev && okIno && okSize && !e.Path.isEmpty()) out.emplace_back(key, e);
  }
  return out;
}

}  // namespace

void TFormMain::UseLockJournal(const QString& journalFile) {
  Journal().File = journalFile;
  Journal().FailureReported = false;
  if (!Journal().Entries.empty()) WriteJournal();
}

void TFormMain::NoteUnlockedFileRewritten(const QString& fileName) {
  struct stat st{};
  if (!FileStat(fileName, st)) return;
  auto it = Journal().Entries.find({st.st_dev, st.st_ino});
  if (it == Journal().Entries.end() || it->second.Size == st.st_size) return;
  it->second.Size = st.st_size;
  WriteJournal();
}

void TFormMain::RelockJournaledFiles() {
  const QString file = AppPath + QStringLiteral("unlocked.lst");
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
    } else if (!S_ISREG(st.st_mode) || st.st_dev != key.first || st.st_ino != key.second || st.st_size != e.Size) {
      LogDaily(name + QStringLiteral(" not locked again: the file changed"));
    } else {
      TLockState state = FileLockState(name);
      if (state == TLockState::Locked) continue;  // locked again before the journal was cleared
      if (state != TLockState::Plain)
        LogDaily(name + QStringLiteral(" not locked again: the file changed"));
      else if (XorFile(name))
        LogDaily(name + QStringLiteral(" locked again after the program was ended"));
      else
        LogDaily(name + QStringLiteral(" not locked again: the file cannot be written"));
    }
  }
  UseLockJournal(file);
  WriteJournal();
}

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
  TFileKey key;
  if (!FileKey(fileName, key)) return;
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    if (--it->second.Users > 0) return;
    registry.erase(it);
  }
  bool relocked = FileLockState(fileName) != TLockState::Plain || XorFile(fileName);
  // Kept in the journal while it stays plain, for the next start to retry.
  if (relocked && Journal().Entries.erase(key)) WriteJournal();
}

void TFormMain::DecVideoFile(const QString& fileName, bool& bIsLocked) {
  bIsLocked = false;
  struct stat st{};
  if (!FileStat(fileName, st)) return;
  TFileKey key{st.st_dev, st.st_ino};
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    // Already unlocked by another user: this one holds it too.
    ++it->second.Users;
    bIsLocked = true;
    return;
  }
  if (FileLockState(fileName) != TLockState::Locked) return;
  // Journaled before it is unlocked: a kill from here on leaves a record.
  Journal().Entries[key] = {fileName.toUtf8(), st.st_size};
  WriteJournal();
  if (!XorFile(fileName)) {
    Journal().Entries.erase(key);
    WriteJournal();
    return;
  }
  registry[key].Users = 1;
  bIsLocked = true;
}
