#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "global.h"

namespace {

QByteArray NameBytes(const QString& fileName) { return QFile::encodeName(fileName); }

QByteArray EscapePath(const QByteArray& path) {
  QByteArray out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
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
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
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

// Far above what the program writes (a line per file in use), far below
// what would hold the window's start up.
constexpr qint64 kJournalLimit = 1 << 20;

// A name the program itself gives its working files: "/folder/.talvex-" +
// kind + "-" + process + "-" + number, then the final name's extension.
bool IsWorkingName(const QByteArray& path, std::initializer_list<const char*> kinds) {
  const qsizetype slash = path.lastIndexOf('/');
  if (!path.startsWith('/')) return false;
  QStringList alternatives;
  for (const char* kind : kinds) alternatives << QString::fromLatin1(kind);
  const QRegularExpression name(QStringLiteral("\\A\\.talvex-(%1)-\\d+-\\d+(\\.[^/]*)?\\z").arg(alternatives.join('|')),
                                QRegularExpression::DotMatchesEverythingOption);
  return name.match(QString::fromLatin1(path.mid(slash + 1))).hasMatch();
}

TTagRecord* ReadTagLine(const QByteArray& line, std::map<TFileKey, TTagRecord>& tags) {
  QList<QByteArray> parts = line.mid(5).split(' ');
  if (parts.size() < 4) return nullptr;
  QList<QByteArray> texts = line.mid(5 + parts[0].size() + parts[1].size() + parts[2].size() + 3).split('\t');
  QList<QByteArray> numbers = parts[2].split(':');
  if (texts.size() != 5 || numbers.size() != 6) return nullptr;
  bool ok[8] = {};
  TTagRecord t{UnescapePath(texts[0]), UnescapePath(texts[1]), UnescapePath(texts[2]), numbers[0].toInt(&ok[0]),
               off_t(numbers[1].toLongLong(&ok[1])), numbers[2].toLongLong(&ok[2]), UnescapePath(texts[3]),
               UnescapePath(texts[4]), numbers[3] == "1", off_t(numbers[4].toLongLong(&ok[3])), numbers[5] == "1"};
  const TFileKey key{dev_t(parts[0].toULongLong(&ok[4])), ino_t(parts[1].toULongLong(&ok[5]))};
  ok[6] = (numbers[3] == "0" || numbers[3] == "1") && (numbers[5] == "0" || numbers[5] == "1");
  // Its files are the program's own only by their names.
  ok[7] = !t.Path.isEmpty() && IsWorkingName(t.Copy, {"tags"}) && (t.Link.isEmpty() || IsWorkingName(t.Link, {"src"}));
  if (std::count(std::begin(ok), std::end(ok), false) > 0) return nullptr;
  return &(tags[key] = t);
}

}  // namespace

TJournal& Journal() {
  static TJournal journal;
  return journal;
}

bool WriteJournal() {
  TJournal& j = Journal();
  if (j.File.isEmpty()) return true;
  const QByteArray file = NameBytes(j.File);
  bool ok;
  int err = 0;
  if (j.Entries.empty() && j.Tags.empty() && j.Working.empty()) {
    ok = ::unlink(file.constData()) == 0 || errno == ENOENT;
    if (!ok) err = errno;
  } else {
    QByteArray text;
    for (const auto& [key, e] : j.Entries)
      text += QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) + ' ' +
              QByteArray::number(qlonglong(e.Size)) + (e.Writing ? ":w " : " ") + EscapePath(e.Path) + '\n';
    for (const auto& [key, t] : j.Tags)
      text += "tags " + QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) +
              ' ' + QByteArray::number(t.Rating) + ':' + QByteArray::number(qlonglong(t.Size)) + ':' +
              QByteArray::number(qlonglong(t.ModifiedNs)) + ':' + (t.Whole ? '1' : '0') + ':' +
              QByteArray::number(qlonglong(t.CopySize)) + ':' + (t.Locked ? '1' : '0') + ' ' + EscapePath(t.Path) +
              '\t' + EscapePath(t.Title) + '\t' + EscapePath(t.Comment) + '\t' + EscapePath(t.Copy) + '\t' +
              EscapePath(t.Link) + '\n';
    for (const QByteArray& w : j.Working) text += "work " + EscapePath(w) + '\n';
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
    // Only a folder on disk makes the new journal the one a start reads; a
    // file system that cannot flush a folder says so, which is no failure.
    const QByteArray folder = NameBytes(QFileInfo(j.File).absolutePath());
    int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || (::fsync(dfd) != 0 && errno != EINVAL && errno != ENOTSUP)) {
      ok = false;
      err = errno;
    }
    if (dfd >= 0) ::close(dfd);
  }
  if (!ok) {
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

TJournalRead ReadJournal(const QString& fileName) {
  TJournalRead read;
  auto& out = read.Files;
  QFile f(fileName);
  if (!f.open(QIODevice::ReadOnly)) return read;
  if (f.size() > kJournalLimit) {
    read.TooLarge = f.size();
    return read;
  }
  for (const QByteArray& line : f.read(kJournalLimit).split('\n')) {
    if (line.isEmpty()) continue;
    if (line.startsWith("work ")) {
      QByteArray path = UnescapePath(line.mid(5));
      if (IsWorkingName(path, {"clip", "snap", "tags"}))
        read.Working.push_back(path);
      else
        read.Untrusted.push_back(line);
      continue;
    }
    if (line.startsWith("tags ")) {
      if (!ReadTagLine(line, read.Tags)) read.Untrusted.push_back(line);
      continue;
    }
    QList<QByteArray> parts = line.split(' ');
    bool okDev = false, okIno = false, okSize = false;
    TFileKey key{};
    TJournalEntry e;
    if (parts.size() >= 4) {
      key = {dev_t(parts[0].toULongLong(&okDev)), ino_t(parts[1].toULongLong(&okIno))};
      QByteArray size = parts[2];
      e.Writing = size.endsWith(":w");
      if (e.Writing) size.chop(2);
      e.Size = off_t(size.toLongLong(&okSize));
      e.Path = UnescapePath(line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3));
    }
    if (okDev && okIno && okSize && e.Size >= 0 && !e.Path.isEmpty())
      out.emplace_back(key, e);
    else
      read.Untrusted.push_back(line);
  }
  return read;
}
