#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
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

// On disk each state has a digit of its own: a start never guesses one
// from another.
char StateDigit(TTagState state) {
  switch (state) {
    case TTagState::Admitted: return '0';
    case TTagState::Copying: return '1';
    case TTagState::Copied: return '2';
    case TTagState::Failed: return '3';
    case TTagState::Whole: return '4';
    case TTagState::Kept: return '5';
    case TTagState::Aside: return '6';
  }
  return '0';
}
TTagState StateOfDigit(char c) {
  switch (c) {
    case '1': return TTagState::Copying;
    case '2': return TTagState::Copied;
    case '3': return TTagState::Failed;
    case '4': return TTagState::Whole;
    case '5': return TTagState::Kept;
    case '6': return TTagState::Aside;
    default: return TTagState::Admitted;
  }
}

TTagRecord* ReadTagLine(const QByteArray& line, std::map<TFileKey, TTagRecord>& tags) {
  QList<QByteArray> parts = line.mid(5).split(' ');
  if (parts.size() < 4) return nullptr;
  QList<QByteArray> texts = line.mid(5 + parts[0].size() + parts[1].size() + parts[2].size() + 3).split('\t');
  QList<QByteArray> numbers = parts[2].split(':');
  // An earlier version wrote six numbers, and only the states 0 and 1;
  // a later one seven.
  const bool earlier = numbers.size() == 6;
  if (texts.size() != 5 || numbers.size() < 6 || numbers.size() > 8) return nullptr;
  bool ok[10] = {};
  const QByteArray& state = numbers[3];
  static const QByteArray states = "0123456";
  TTagRecord t{UnescapePath(texts[0]), UnescapePath(texts[1]), UnescapePath(texts[2]), numbers[0].toInt(&ok[0]),
               off_t(numbers[1].toLongLong(&ok[1])), numbers[2].toLongLong(&ok[2]), UnescapePath(texts[3]),
               UnescapePath(texts[4]), TTagState::Admitted, off_t(numbers[4].toLongLong(&ok[3])), numbers[5] == "1"};
  t.State = state.size() == 1 ? StateOfDigit(state[0]) : TTagState::Admitted;
  if (earlier)
    ok[8] = true;
  else
    t.ChangedNs = numbers[6].toLongLong(&ok[8]);
  t.CopiedTo = numbers.size() == 8 ? off_t(numbers[7].toLongLong(&ok[9])) : -1;
  ok[9] = numbers.size() < 8 || (ok[9] && t.CopiedTo >= 0);
  const TFileKey key{dev_t(parts[0].toULongLong(&ok[4])), ino_t(parts[1].toULongLong(&ok[5]))};
  ok[6] = state.size() == 1 && states.left(earlier ? 2 : 7).contains(state) && (numbers[5] == "0" || numbers[5] == "1");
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

void TJournal::Use(const QString& file) {
  FFile = file;
  FFailureReported = false;
  FUserTold = false;
}

bool TJournal::TellUserOnce() {
  if (FUserTold) return false;
  FUserTold = true;
  return true;
}

bool TJournal::Change(const std::function<void(TJournalRecords&)>& edit) {
  edit(FRecords);
  return Write();
}

bool TJournal::Write() {
  const TJournalRecords& r = FRecords;
  if (FFile.isEmpty()) return true;
  const QByteArray file = NameBytes(FFile);
  bool ok;
  int err = 0;
  if (r.Empty()) {
    // No file and nothing to hold: nothing on disk changes (a read-only
    // application folder without a journal is no failure).
    ok = ::unlink(file.constData()) == 0;
    if (!ok) {
      err = errno;
      // A read-only file system refuses even where there is no file.
      struct stat st{};
      if (::lstat(file.constData(), &st) != 0 && errno == ENOENT) return true;
    }
  } else {
    QByteArray text;
    for (const auto& [key, e] : r.Entries)
      text += QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) + ' ' +
              QByteArray::number(qlonglong(e.Size)) + (e.Writing ? ":w " : " ") + EscapePath(e.Path) + '\n';
    for (const auto& [key, t] : r.Tags)
      text += "tags " + QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) +
              ' ' + QByteArray::number(t.Rating) + ':' + QByteArray::number(qlonglong(t.Size)) + ':' +
              QByteArray::number(qlonglong(t.ModifiedNs)) + ':' + StateDigit(t.State) + ':' +
              QByteArray::number(qlonglong(t.CopySize)) + ':' + (t.Locked ? '1' : '0') + ':' +
              QByteArray::number(qlonglong(t.ChangedNs)) +
              (t.CopiedTo < 0 ? QByteArray() : ':' + QByteArray::number(qlonglong(t.CopiedTo))) + ' ' +
              EscapePath(t.Path) +
              '\t' + EscapePath(t.Title) + '\t' + EscapePath(t.Comment) + '\t' + EscapePath(t.Copy) + '\t' +
              EscapePath(t.Link) + '\n';
    for (const QByteArray& w : r.Working) text += "work " + EscapePath(w) + '\n';
    const QByteArray temp = file + ".new";
    int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && WriteAllTo(fd, text) && FlushError(fd) == 0;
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
    const QByteArray folder = NameBytes(QFileInfo(FFile).absolutePath());
    int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || FlushError(dfd) != 0) {
      ok = false;
      err = errno;
    }
    if (dfd >= 0) ::close(dfd);
  }
  if (!ok) {
    // A write that wrote nothing gives no errno: it ran out of room.
    FError = SystemReason(err ? err : ENOSPC);
    if (!FFailureReported) {
      FFailureReported = true;
      std::fprintf(stderr, "talvex: cannot write the journal of unlocked files %s: %s\n", file.constData(),
                   FError.toLocal8Bit().constData());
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

namespace {
// Its size and change time as when the copy began: no byte of it was
// written since, by the copy or anyone else.
bool Untouched(const TTagRecord& t, const TTagFinding& f) {
  return t.ChangedNs != 0 && f.Size == t.Size && f.ChangedNs == t.ChangedNs;
}
}  // namespace

bool NeedsStop(const TTagRecord& t, const TTagFinding& f) {
  return t.CopyMayHaveBegun() && f.Name == TTagFinding::TName::Recording && f.ResultThere &&
         !(Untouched(t, f) && f.ResultSize == t.CopySize);
}

TTagStep DecideTagStep(const TTagRecord& t, const TTagFinding& f) {
  if (f.WriterRunning) return TTagStep::Wait;
  switch (t.State) {
    case TTagState::Copied:
    case TTagState::Failed: return TTagStep::Drop;
    case TTagState::Admitted: return TTagStep::Unsaved;
    case TTagState::Aside: return f.Name == TTagFinding::TName::Recording ? TTagStep::Changed : TTagStep::Moved;
    default: break;
  }
  if (f.Name != TTagFinding::TName::Recording) return TTagStep::Moved;
  const bool resultWhole = f.ResultThere && f.ResultSize == t.CopySize;
  // A time that some file systems keep coarsely tells no more than that the
  // copy may start over.
  if (Untouched(t, f) && resultWhole) return TTagStep::Copy;
  // No byte of the save reached the recording: any change is another
  // program's, and a result no longer whole never goes into it.
  if (t.State == TTagState::Whole) return Untouched(t, f) ? TTagStep::Unsaved : TTagStep::Changed;
  // The copy ran to its end, only its record did not reach the disk.
  if (t.State == TTagState::Copying && resultWhole && f.Size == t.CopySize && f.Stop >= f.Size)
    return TTagStep::Drop;
  // The copy runs from the start to the end: the recording keeps its own
  // size until the copy reaches past it, is then as long as the part
  // copied, and takes the result's size at the end. Any other size, or
  // bytes of the part copied that are not the result's, are another
  // program's.
  const bool sizeFits = f.Size >= std::min(t.Size, t.CopySize) && f.Size <= std::max(t.Size, t.CopySize);
  const bool bytesFit = !f.ResultThere || f.Size == t.Size || f.Stop >= std::min(f.Size, f.ResultSize);
  if (!sizeFits || !bytesFit) return TTagStep::Changed;
  return resultWhole ? TTagStep::Copy : TTagStep::Damaged;
}
