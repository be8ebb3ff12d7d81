#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "global.h"
#include "steps.h"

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

QByteArray Hex(uint64_t v) { return QByteArray::number(qulonglong(v), 16).rightJustified(16, '0'); }

QByteArray DigestsText(const std::vector<uint64_t>& digests) {
  if (digests.empty()) return QByteArray();
  QByteArray text = "\t";
  for (uint64_t d : digests) text += Hex(d) + ',';
  return text;
}

// "head:tail" of known marks.
QByteArray MarksText(const TFileMarks& m) { return Hex(m.Head) + ':' + Hex(m.Tail); }
bool ReadMarks(const QByteArray& head, const QByteArray& tail, TFileMarks& m) {
  bool okHead = false, okTail = false;
  m.Head = head.toULongLong(&okHead, 16);
  m.Tail = tail.toULongLong(&okTail, 16);
  m.Known = okHead && okTail && head.size() == 16 && tail.size() == 16;
  return m.Known;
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

QByteArray FolderOf(const QByteArray& path) { return path.left(path.lastIndexOf('/')); }

// why: set when the line reads as a record that no save of the program's
// could have written.
TTagRecord* ReadTagLine(const QByteArray& line, std::map<TFileKey, TTagRecord>& tags, QString& why) {
  QList<QByteArray> parts = line.mid(5).split(' ');
  if (parts.size() < 4) return nullptr;
  QList<QByteArray> texts = line.mid(5 + parts[0].size() + parts[1].size() + parts[2].size() + 3).split('\t');
  QList<QByteArray> numbers = parts[2].split(':');
  // An earlier version wrote six numbers, and only the states 0 and 1;
  // later ones seven or eight; this one adds the marks.
  const bool earlier = numbers.size() == 6;
  // A seventh text: the name the result is kept aside as (earlier versions
  // wrote none).
  QByteArray keptAs;
  off_t keptSize = 0;
  TFileMarks keptMarks;
  bool keptOk = true;
  if (texts.size() == 7) {
    const QList<QByteArray> kept = texts.takeLast().split(':');
    keptSize = off_t(kept.value(0).toLongLong(&keptOk));
    keptOk = keptOk && kept.size() >= 4 && keptSize >= 0 && ReadMarks(kept[1], kept[2], keptMarks);
    keptAs = keptOk ? UnescapePath(kept.mid(3).join(':')) : QByteArray();
  }
  // A sixth text: the digests of the copy steps (earlier versions wrote none).
  std::vector<uint64_t> digests;
  bool digestsOk = true;
  if (texts.size() == 6) {
    const QByteArray list = texts.takeLast();
    for (const QByteArray& d : list.split(',')) {
      if (d.isEmpty()) continue;
      bool ok = false;
      digests.push_back(d.toULongLong(&ok, 16));
      digestsOk = digestsOk && ok && d.size() == 16;
    }
    digestsOk = digestsOk && (list.isEmpty() || list.endsWith(','));
  }
  if (!digestsOk || !keptOk || texts.size() != 5 || numbers.size() < 6 || numbers.size() == 9 || numbers.size() == 10 || numbers.size() > 12)
    return nullptr;
  bool marksOk = true;
  TFileMarks marks, copyMarks;
  if (numbers.size() == 12) {
    // The result's are not known before it is whole.
    marksOk = ReadMarks(numbers[8], numbers[9], marks) &&
              ((numbers[10].isEmpty() && numbers[11].isEmpty()) || ReadMarks(numbers[10], numbers[11], copyMarks));
    numbers.resize(8);
  }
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
  ok[9] = marksOk && (numbers.size() < 8 || (ok[9] && t.CopiedTo >= (marks.Known ? -1 : 0)));
  t.Marks = marks;
  t.CopyMarks = copyMarks;
  t.Digests = digests;
  t.KeptAs = keptAs;
  t.KeptSize = keptSize;
  t.KeptMarks = keptMarks;
  const TFileKey key{dev_t(parts[0].toULongLong(&ok[4])), ino_t(parts[1].toULongLong(&ok[5]))};
  ok[6] = state.size() == 1 && states.left(earlier ? 2 : 7).contains(state) && (numbers[5] == "0" || numbers[5] == "1");
  // Its files are the program's own only by their names.
  ok[7] = !t.Path.isEmpty() && IsWorkingName(t.Copy, {"tags"}) && (t.Link.isEmpty() || IsWorkingName(t.Link, {"src"}));
  // A result kept aside goes beside its recording, under a name of its own.
  ok[7] = ok[7] && (t.KeptAs.isEmpty() || (FolderOf(t.KeptAs) == FolderOf(t.Path) && t.KeptAs != t.Path &&
                                           !IsWorkingName(t.KeptAs, {"tags"}) && t.KeptAs.lastIndexOf('/') >= 0));
  if (std::count(std::begin(ok), std::end(ok), false) > 0) return nullptr;
  // The tool writes beside the recording: a result elsewhere is no save's.
  if (!t.Path.startsWith('/') || FolderOf(t.Copy) != FolderOf(t.Path) ||
      (!t.Link.isEmpty() && FolderOf(t.Link) != FolderOf(t.Path))) {
    why = QStringLiteral("its tag writer's files are not in its recording's folder");
    return nullptr;
  }
  return &(tags[key] = t);
}

}  // namespace

std::optional<uint64_t> DigestOf(int fd, off_t at, off_t len) {
  // Words mixed in by multiplication: quick enough to digest a recording
  // as it is copied, and any change of another program's shows. Not a
  // guard against a file made to match.
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  uint64_t h = kMix ^ uint64_t(len);
  std::vector<char> buf(size_t(std::min<off_t>(len, 1 << 20)));
  while (len > 0) {
    const ssize_t n = ::pread(fd, buf.data(), size_t(std::min<off_t>(len, off_t(buf.size()))), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, buf.data() + i, 8);
      h = (h ^ w) * kMix;
      h ^= h >> 29;
    }
    for (; i < n; ++i) {
      h = (h ^ uint8_t(buf[size_t(i)])) * kMix;
      h ^= h >> 29;
    }
    at += n;
    len -= n;
  }
  return h;
}

namespace {
constexpr off_t kHeader = 256, kMarkBlock = 64 << 10;
}  // namespace

std::pair<off_t, off_t> HeadBlock(off_t size) {
  return {kHeader, std::clamp<off_t>(size - kHeader, 0, kMarkBlock)};
}
std::pair<off_t, off_t> TailBlock(off_t size) {
  const off_t at = std::max(kHeader, size - kMarkBlock);
  return {at, std::max<off_t>(0, size - at)};
}

TFileMarks MarksOf(int fd, off_t size) {
  const auto [headAt, headLen] = HeadBlock(size);
  const auto [tailAt, tailLen] = TailBlock(size);
  const auto head = DigestOf(fd, headAt, headLen), tail = DigestOf(fd, tailAt, tailLen);
  if (!head || !tail) return {};
  return {true, *head, *tail};
}

namespace {

// The first media data box ("mdat") of an ISO-BMFF file, as [at, at + len)
// of its payload. A lock changes the first kHeader bytes: those are read
// through its key.
std::optional<std::pair<off_t, off_t>> MediaData(int fd, off_t size) {
  uint8_t first[3];
  const bool locked = ::pread(fd, first, 3, 0) == 3 && first[0] == LockKey[0] && first[1] == LockKey[1] &&
                      first[2] == LockKey[2] && !(first[0] == 0 && first[1] == 0 && first[2] == 0);
  off_t at = 0;
  for (int boxes = 0; boxes < 4096 && at + 8 <= size; ++boxes) {
    uint8_t h[16];
    const off_t want = std::min<off_t>(16, size - at);
    if (::pread(fd, h, size_t(want), at) != want) return std::nullopt;
    if (locked)
      for (off_t i = 0; i < want && at + i < kHeader; ++i) h[i] ^= LockKey[size_t((at + i) % 8)];
    uint64_t len = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    off_t header = 8;
    if (len == 1) {
      if (want < 16) return std::nullopt;
      len = 0;
      for (int i = 8; i < 16; ++i) len = (len << 8) | h[i];
      header = 16;
    } else if (len == 0) {
      len = uint64_t(size - at);  // to the end of the file
    }
    if (len < uint64_t(header) || len > uint64_t(size - at)) return std::nullopt;
    if (std::memcmp(h + 4, "mdat", 4) == 0) return std::make_pair(at + header, off_t(len) - header);
    at += off_t(len);
  }
  return std::nullopt;
}

}  // namespace

TRecordingState RecordingStateOf(int fd, bool media) {
  TRecordingState state;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return state;
  state.Dev = st.st_dev;
  state.Ino = st.st_ino;
  state.Size = st.st_size;
  state.MtimeNs = ModifiedNs(st);
  if (!media || !S_ISREG(st.st_mode)) return state;
  state.Marks = MarksOf(fd, st.st_size);
  if (const auto data = MediaData(fd, st.st_size)) {
    // Its length, and its first and last 64 KiB, past as many of its first
    // bytes as a lock may change (a tag save may move the data).
    const auto [at, len] = *data;
    const off_t from = at + kHeader, end = at + len;
    const off_t block = std::clamp<off_t>(end - from, 0, kMarkBlock);
    const auto head = DigestOf(fd, from, block), tail = DigestOf(fd, end - block, block);
    if (head && tail) state.Media = (*head * 31) ^ *tail ^ uint64_t(len);
  }
  return state;
}

TRecordingState RecordingStateAt(const QString& name, bool media) {
  const QByteArray path = QFile::encodeName(name);
  if (!media) {
    // A look at the name alone: nothing is opened.
    struct stat st{};
    if (::stat(path.constData(), &st) != 0) return {};
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), ModifiedNs(st), std::nullopt, {}};
  }
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  const TRecordingState state = RecordingStateOf(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return state;
}

off_t CopyStep() {
  if (DurableStepsWatched())
    if (const char* bytes = std::getenv("TALVEX_COPY_STEP"); bytes && std::atoll(bytes) > 0) return std::atoll(bytes);
  return off_t(64) << 20;
}

std::vector<uint64_t> StepDigests(int fd, off_t size, const std::atomic<bool>* stop) {
  std::vector<uint64_t> digests;
  for (off_t at = 0; at < size; at += CopyStep()) {
    const auto d = stop && *stop ? std::nullopt : DigestOf(fd, at, std::min(CopyStep(), size - at));
    if (!d) return {};
    digests.push_back(*d);
  }
  return digests;
}

bool StepAsRead(int fd, const std::vector<uint64_t>& digests, off_t size, off_t at) {
  const size_t step = size_t(at / CopyStep());
  if (at >= size) return true;  // past its old end the recording had nothing
  return step < digests.size() && DigestOf(fd, at, std::min(CopyStep(), size - at)) == digests[step];
}

bool FoundAgain(const TJournalEntry& e, int fd, const struct stat& st) {
  return e.Marks.Known && e.ModifiedNs != 0 && !e.Writing && S_ISREG(st.st_mode) && st.st_size == e.Size &&
         ModifiedNs(st) == e.ModifiedNs && MarksOf(fd, st.st_size) == e.Marks;
}

bool FoundAgain(const TTagRecord& t, int fd, const struct stat& st, int result) {
  if (!t.Marks.Known || !S_ISREG(st.st_mode)) return false;
  const TFileMarks now = MarksOf(fd, st.st_size);
  if (!now.Known) return false;
  const bool asRead = st.st_size == t.Size && now == t.Marks;
  switch (t.State) {
    // The tool writes a file of its own: the recording keeps its time.
    case TTagState::Admitted:
    case TTagState::Whole:
    case TTagState::Failed: return asRead && ModifiedNs(st) == t.ModifiedNs;
    case TTagState::Copied: return t.CopyMarks.Known && st.st_size == t.CopySize && now == t.CopyMarks;
    case TTagState::Copying:
    case TTagState::Kept: break;
    case TTagState::Aside: return false;  // another program's bytes: nothing of it is known
  }
  // Half copied: the copy runs from the start, so each end holds the
  // recording's bytes as read or the result's at the same place.
  if (asRead || (t.CopyMarks.Known && st.st_size == t.CopySize && now == t.CopyMarks)) return true;
  if (st.st_size < std::min(t.Size, t.CopySize) || st.st_size > std::max(t.Size, t.CopySize)) return false;
  const auto resultAt = [&](std::pair<off_t, off_t> block) {
    return result >= 0 ? DigestOf(result, block.first, block.second) : std::nullopt;
  };
  const bool headFits = now.Head == t.Marks.Head || resultAt(HeadBlock(st.st_size)) == now.Head;
  const bool tailFits = (st.st_size == t.Size && now.Tail == t.Marks.Tail) || resultAt(TailBlock(st.st_size)) == now.Tail;
  return headFits && tailFits;
}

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

void TJournal::Told(const QString& text) {
  const auto told = [&](const QString& u) { return text.contains(u); };
  if (std::none_of(FRecords.Untold.begin(), FRecords.Untold.end(), told)) return;
  // Unwritten, it stays on disk: the next start tells it once more.
  const bool written = Change([&](TJournalRecords& r) { std::erase_if(r.Untold, told); });
  (void)written;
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
  FFileChanged = false;
  if (r.Empty()) {
    // No file and nothing to hold: nothing on disk changes (a read-only
    // application folder without a journal is no failure). A new journal
    // that a kill left before it took the old one's name goes too.
    ::unlink((file + ".new").constData());
    ok = DurableStep("unlink", file.constData()) == 0 && ::unlink(file.constData()) == 0;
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
              QByteArray::number(qlonglong(e.Size)) +
              (e.Marks.Known ? ':' + MarksText(e.Marks) + ':' + QByteArray::number(qlonglong(e.ModifiedNs))
                             : QByteArray()) +
              (e.Writing ? ":w " : " ") + EscapePath(e.Path) + '\n';
    for (const auto& [key, t] : r.Tags)
      text += "tags " + QByteArray::number(qulonglong(key.first)) + ' ' + QByteArray::number(qulonglong(key.second)) +
              ' ' + QByteArray::number(t.Rating) + ':' + QByteArray::number(qlonglong(t.Size)) + ':' +
              QByteArray::number(qlonglong(t.ModifiedNs)) + ':' + StateDigit(t.State) + ':' +
              QByteArray::number(qlonglong(t.CopySize)) + ':' + (t.Locked ? '1' : '0') + ':' +
              QByteArray::number(qlonglong(t.ChangedNs)) +
              (t.CopiedTo < 0 && !t.Marks.Known ? QByteArray() : ':' + QByteArray::number(qlonglong(t.CopiedTo))) +
              (t.Marks.Known ? ':' + MarksText(t.Marks) + ':' + (t.CopyMarks.Known ? MarksText(t.CopyMarks) : ":")
                             : QByteArray()) +
              ' ' +
              EscapePath(t.Path) +
              '\t' + EscapePath(t.Title) + '\t' + EscapePath(t.Comment) + '\t' + EscapePath(t.Copy) + '\t' +
              EscapePath(t.Link) + DigestsText(t.Digests) +
              (t.KeptAs.isEmpty() ? QByteArray()
                                  : (t.Digests.empty() ? "\t\t" : "\t") + QByteArray::number(qlonglong(t.KeptSize)) +
                                        ':' + MarksText(t.KeptMarks) + ':' + EscapePath(t.KeptAs)) +
              '\n';
    for (const QByteArray& w : r.Working) text += "work " + EscapePath(w) + '\n';
    for (const QString& u : r.Untold) text += "tell " + EscapePath(u.toUtf8()) + '\n';
    const QByteArray temp = file + ".new";
    // Its lines name the user's files and steer what a start does to them:
    // a file of its own, new and the owner's alone. Whatever a kill (or
    // anyone) left under the name goes first, a link as a link: the file
    // it points at is never written.
    int fd = -1;
    if (DurableStep("journal write", temp.constData()) == 0 && (::unlink(temp.constData()) == 0 || errno == ENOENT))
      fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ok = fd >= 0 && WriteAllTo(fd, text) && FlushError(fd) == 0;
    if (!ok) err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && (DurableStep("rename", temp.constData()) != 0 || ::rename(temp.constData(), file.constData()) != 0)) {
      ok = false;
      err = errno;
    }
    if (!ok) ::unlink(temp.constData());
  }
  if (ok) {
    FFileChanged = true;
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
  // Only a regular file is read, and its open never waits: a pipe under
  // the name would hold the start before its window.
  const int fd = ::open(NameBytes(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return read;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    read.NotAFile = !S_ISDIR(st.st_mode);
    ::close(fd);
    return read;
  }
  QFile f;
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return read;
  }
  if (f.size() > kJournalLimit) {
    read.TooLarge = f.size();
    return read;
  }
  QList<QByteArray> lines = f.read(kJournalLimit).split('\n');
  // Every line the program writes ends with a new line. One without it was
  // cut off (a crash or a full disk while it was written): a name cut short
  // may read as another file's, and its numbers as whole.
  const QByteArray cut = lines.takeLast();
  for (const QByteArray& line : lines) {
    if (line.isEmpty()) continue;
    if (line.startsWith("work ")) {
      QByteArray path = UnescapePath(line.mid(5));
      if (IsWorkingName(path, {"clip", "snap", "tags"}))
        read.Working.push_back(path);
      else
        read.Untrusted.push_back({line, QString()});
      continue;
    }
    if (line.startsWith("tell ")) {
      // Text only: it names no file to act on.
      read.Untold.push_back(QString::fromUtf8(UnescapePath(line.mid(5))));
      continue;
    }
    if (line.startsWith("tags ")) {
      QString why;
      if (!ReadTagLine(line, read.Tags, why)) read.Untrusted.push_back({line, why});
      continue;
    }
    QList<QByteArray> parts = line.split(' ');
    bool okDev = false, okIno = false, okSize = false;
    TFileKey key{};
    TJournalEntry e;
    if (parts.size() >= 4) {
      key = {dev_t(parts[0].toULongLong(&okDev)), ino_t(parts[1].toULongLong(&okIno))};
      QList<QByteArray> numbers = parts[2].split(':');
      e.Writing = numbers.size() > 1 && numbers.back() == "w";
      if (e.Writing) numbers.removeLast();
      e.Size = off_t(numbers[0].toLongLong(&okSize));
      // Earlier versions wrote no marks.
      bool okTime = true;
      if (numbers.size() == 4) {
        e.ModifiedNs = numbers[3].toLongLong(&okTime);
        okSize = okSize && okTime && ReadMarks(numbers[1], numbers[2], e.Marks);
      }
      else if (numbers.size() != 1)
        okSize = false;
      e.Path = UnescapePath(line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3));
    }
    if (okDev && okIno && okSize && e.Size >= 0 && !e.Path.isEmpty())
      out.emplace_back(key, e);
    else
      read.Untrusted.push_back({line, QString()});
  }
  if (!cut.isEmpty()) read.Untrusted.push_back({cut, QString(), true});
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
  // copy may start over; the parts no step reached tell by their bytes.
  if (Untouched(t, f) && f.RestAsRead && resultWhole) return TTagStep::Copy;
  // No byte of the save reached the recording: any change is another
  // program's, and a result no longer whole never goes into it. Where the
  // journal has the digests, the bytes judge (a time moves with a rename,
  // or a card mounted again), else the time.
  if (t.State == TTagState::Whole) {
    const bool asRead = t.Digests.empty() ? Untouched(t, f) : f.Size == t.Size && f.RestAsRead;
    return !asRead ? TTagStep::Changed : resultWhole ? TTagStep::Copy : TTagStep::Unsaved;
  }
  // The copy ran to its end, only its record did not reach the disk.
  if (t.State == TTagState::Copying && resultWhole && f.Size == t.CopySize && f.Stop >= f.Size)
    return TTagStep::Drop;
  // The copy runs from the start to the end: the recording keeps its own
  // size until the copy reaches past it, is then as long as the part
  // copied, and takes the result's size at the end. Any other size, or
  // bytes of the part copied that are not the result's, are another
  // program's. The part the journal says was copied is known to be the
  // result's whatever the size: the recording's old size does not make
  // it untouched.
  const bool sizeFits = f.Size >= std::min(t.Size, t.CopySize) && f.Size <= std::max(t.Size, t.CopySize);
  const bool copiedFits = !f.ResultThere || t.CopiedTo <= 256 || f.Stop >= std::min(t.CopiedTo, f.Size);
  const bool bytesFit =
      f.RestAsRead &&
      (!f.ResultThere || (copiedFits && (f.Size == t.Size || f.Stop >= std::min(f.Size, f.ResultSize))));
  if (!sizeFits || !bytesFit) return TTagStep::Changed;
  return resultWhole ? TTagStep::Copy : TTagStep::Damaged;
}
