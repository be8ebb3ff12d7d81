// The file lock: the first 256 bytes of a recording scrambled with the key,
// undone while the file is in use and done again when it is let go.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTimer>
#include <set>
#include <sys/file.h>

#include "journal.h"
#include "main.h"
#include "main_private.h"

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

QByteArray NameBytes(const QString& fileName) { return QFile::encodeName(fileName); }

bool FileStat(const QByteArray& path, struct stat& st) {
  return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name a file open as fd bears now; empty when it has none.
QString NameNow(int fd) {
  const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/%1").arg(fd));
  char buf[4096];
  ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
  QString where = n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
  return where.endsWith(QStringLiteral(" (deleted)")) ? QString() : where;
}

// The file is unlocked all the same (refusing would leave it unplayable),
// but the user learns once, before it happens, that a kill from now on
// leaves it plain.
void TellJournalUnwritable() {
  if (!FormMain || !Journal().TellUserOnce()) return;
  FormMain->ShowReport(QMessageBox::Warning, Msg(76).arg(Journal().File(), Journal().Error()));
}

void LogDailyIfWindow(const QString& text) {
  if (FormMain) FormMain->LogDaily(text);
}

// A journal write whose failure changes nothing the next start does
// (stderr has it already, once).
void LogJournalUnwritten() {
  LogDailyIfWindow(QStringLiteral("The journal %1 cannot be written: %2").arg(Journal().File(), Journal().Error()));
}

// The last part of a path.
QByteArray FileNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray WorkingName(const QByteArray& folder, const char* kind, int n, const QByteArray& ext) {
  return folder + "/.talvex-" + kind + '-' + QByteArray::number(::getpid()) + '-' + QByteArray::number(n) + ext;
}

// The hold on a recording: every change this program makes to one (a lock,
// an unlock, the check and the copy of a tag save) is made under it, so
// that no instance's change lands between another's look at the file and
// its write. It lives on the file itself (a lock of the open file, apart
// from the tag tool's), whatever name or application folder it is reached
// from, and goes with the descriptor's close. Waits for it: 0 once held,
// also where the file system keeps no locks; else the error.
int Hold(int fd) {
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLKW, &whole) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ? 0 : errno;
  }
}

// The recordings a save of this process holds, or waits to: a change of
// one by this process on the window's thread, which ends the hold, would
// wait for ever, and is refused instead.
std::set<TFileKey>& HeldHere() {
  static std::set<TFileKey> held;
  return held;
}

// A copy's hold on its recording, open as fd: taken by Take (off the
// window's thread), given up when fd is closed. While the object lives,
// this process's own changes of the recording are refused, not waited for.
class THold {
public:
  THold(int fd, const TFileKey& key) : FFd(fd), FKey(key) {
    if (FFd >= 0) HeldHere().insert(FKey);
  }
  ~THold() {
    if (FFd >= 0) HeldHere().erase(FKey);
  }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;
  int Take() const { return Hold(FFd); }

private:
  int FFd;
  TFileKey FKey;
};

// The transform on the file's header, under the file's hold. With `expect`,
// only on that very file (device and inode): a file put in its place under
// the name is left alone. With `from`, only while the file is in that lock
// state as seen under the hold: another instance's lock or unlock meanwhile
// is not undone.
bool XorPath(const QByteArray& path, const TFileKey* expect, std::optional<TLockState> from = std::nullopt) {
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
      (expect && *expect != TFileKey{st.st_dev, st.st_ino}) || HeldHere().count({st.st_dev, st.st_ino}) ||
      Hold(fd) != 0 || (from && FileLockState(QStringLiteral("/proc/self/fd/%1").arg(fd)) != *from)) {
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

int64_t ModifiedNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Flushes a file or a folder to the disk by its name; false, with errno,
// when it fails (FlushError).
bool Flush(const QByteArray& path, int flags) {
  int fd = ::open(path.constData(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const int err = FlushError(fd);
  ::close(fd);
  errno = err;
  return err == 0;
}

using TLog = std::function<void(const QString&)>;

QString TagsText(const TTagRecord& t) {
  // One substitution: the user's words are never read for places again.
  return QStringLiteral("category \"%1\", comment \"%2\", %3 stars")
      .arg(QString::fromUtf8(t.Title), QString::fromUtf8(t.Comment), QString::number(t.Rating));
}

// The first byte, from at on, where two open files differ, or where the
// shorter one ends (their common end when they are the same); -1 when one
// cannot be read.
off_t FirstDifference(int a, int b, off_t at) {
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(a, x.data(), x.size(), at);
    const ssize_t m = ::pread(b, y.data(), y.size(), at);
    if (n < 0 || m < 0) return -1;
    const ssize_t both = std::min(n, m);
    const auto diff = std::mismatch(x.begin(), x.begin() + both, y.begin());
    if (diff.first != x.begin() + both || both < std::max(n, m) || both == 0) return at + (diff.first - x.begin());
    at += both;
  }
}

// How far a copy into a recording came: nothing of it written, a part, or
// every byte with the size set (only the flush left).
enum class TCopied { Nothing, Part, All };

// What CopyInto gives, in place of an errno, when another program changed
// the recording during the copy.
constexpr int kChangedMeanwhile = -1;

QString CopyFailure(int err) {
  return err == kChangedMeanwhile ? QStringLiteral("another program changed it meanwhile") : SystemReason(err);
}

// Copies the tool's result over the recording, in place, under the
// recording's hold: the recording keeps its device and inode, and so its
// name, its lock entry and whoever holds it. The room for it is taken
// first, so that a full disk refuses before a byte of the recording
// changes. Before each step, and before the end counts as done, the
// recording is looked at again (its size and change time against what the
// copy left, or against seen before the first step), so that another
// program's change is never written over nor told as saved. stepping,
// when given, learns the byte each step begins at before it begins. 0 when
// done, else errno or kChangedMeanwhile, with reached telling how far it
// came.
int CopyInto(int from, int to, off_t size, TCopied& reached, const struct stat* seen,
             const std::function<void(off_t)>& stepping = nullptr) {
  reached = TCopied::Nothing;
  if (const int err = Hold(to)) return err;
  struct stat look{};
  if (seen)
    look = *seen;
  else if (::fstat(to, &look) != 0)
    return errno;
  // What this copy did last is all that changed the file since: then it
  // is noted as the next look's base.
  auto onlyOurs = [&](off_t expect) {
    struct stat now{};
    return ::fstat(to, &now) == 0 && now.st_size == expect && now.st_ctim.tv_sec == look.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == look.st_ctim.tv_nsec;
  };
  auto note = [&] { return ::fstat(to, &look) == 0; };
  if (!onlyOurs(look.st_size)) return kChangedMeanwhile;
  if (::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  if (!note()) return errno;
  // In the kernel, without a pass through this process; read and written
  // here where the file systems cannot. The part written is sent to the
  // disk meanwhile, so that the flush at the end finds little left to do.
  constexpr off_t kStep = off_t(64) << 20;
  bool inKernel = true;
  std::vector<char> buf;
  for (off_t at = 0, sent = 0; at < size;) {
    const size_t want = size_t(std::min(kStep, size - at));
    const off_t before = look.st_size;
    if (!onlyOurs(before)) return kChangedMeanwhile;
    if (stepping) stepping(at);
    ssize_t n = -1;
    if (inKernel) {
      loff_t in = at, out = at;
      n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        inKernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the result shrank under us
      reached = TCopied::Part;
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::pread(from, buf.data(), std::min(want, buf.size()), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(to, buf.data() + done, size_t(n - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        reached = TCopied::Part;
        done += w;
      }
    }
    at += n;
    // A size other than the one this step gives: cut or grown meanwhile.
    if (!note()) return errno;
    if (look.st_size != std::max(before, at)) return kChangedMeanwhile;
    if (at - sent >= kStep || at == size) {
      ::sync_file_range(to, sent, at - sent, SYNC_FILE_RANGE_WRITE);
      sent = at;
    }
  }
  reached = TCopied::Part;
  // The size set (only when it differs: some drivers refuse even a change
  // to the same size), the file flushed, and a last look.
  if (!onlyOurs(look.st_size)) return kChangedMeanwhile;
  if (look.st_size != size && (::ftruncate(to, size) != 0 || !note())) return errno;
  reached = TCopied::All;
  if (const int err = FlushError(to)) return err;
  return onlyOurs(size) ? 0 : kChangedMeanwhile;
}

// Opens the recording for the copy, only when it is still that very file,
// and not when it is read-only (root's open would not refuse it), nor while
// a save of this process holds it.
int OpenForCopy(const QByteArray& path, const TFileKey& key) {
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || TFileKey{st.st_dev, st.st_ino} != key ||
                  (st.st_mode & 0222) == 0 || HeldHere().count(key))) {
    ::close(fd);
    errno = (st.st_mode & 0222) == 0 ? EACCES : HeldHere().count(key) ? EBUSY : EBADF;
    return -1;
  }
  return fd;
}

// A result of the tool's that may not go into the recording is the user's:
// it gets a name beside the recording that holds no other file, locked
// when the recording was. Returns the name it bears.
QString KeepCopy(const TTagRecord& t, bool locked) {
  QString name, copy;
  NameFromBytes(t.Path, name);
  if (!NameFromBytes(t.Copy, copy)) copy = ShownName(t.Copy);
  const QFileInfo info(name);
  const QString ext = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  const QString stem = name.left(name.size() - ext.size());
  for (int n = 1; n < 100; ++n) {
    const QString kept = stem + (n == 1 ? QStringLiteral(" (new tags)") : QStringLiteral(" (new tags %1)").arg(n)) + ext;
    if (::renameat2(AT_FDCWD, t.Copy.constData(), AT_FDCWD, NameBytes(kept).constData(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      break;  // kept under its working name
    }
    if (locked && FileLockState(kept) == TLockState::Plain) XorPath(NameBytes(kept), nullptr);
    Flush(NameBytes(info.absolutePath()), O_RDONLY | O_DIRECTORY);
    return kept;
  }
  return copy;
}

// Locks the recording again when it is plain; true when it ends locked.
bool LockAgain(const QString& name, const QByteArray& path, const TFileKey& key) {
  return FileLockState(name) != TLockState::Plain || XorPath(path, &key);
}

// The first byte from which the recording differs from the copy that was
// being put into it (the copy runs from the start to the end): where the
// copy stopped, or -1 when that cannot be told. The header is left out,
// since a lock may have changed it.
off_t WhereCopyStopped(const QByteArray& copy, const QByteArray& path) {
  const int a = ::open(copy.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int b = a >= 0 ? ::open(path.constData(), O_RDONLY | O_CLOEXEC) : -1;
  const off_t stop = b >= 0 ? FirstDifference(a, b, 256) : -1;
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return stop;
}

int64_t ChangedNs(const struct stat& st) { return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec; }

// What a tag save the program did not see to its end left on disk: the
// tool's result beside the recording, and the recording under its name.
TTagFinding FindTagFiles(const TFileKey& key, const TTagRecord& t) {
  TTagFinding f;
  f.WriterRunning = WriteStillUnderWay(t.Path) || WriteStillUnderWay(t.Link);
  if (f.WriterRunning) return f;
  struct stat cs{}, rs{};
  f.ResultThere = ::lstat(t.Copy.constData(), &cs) == 0 && S_ISREG(cs.st_mode);
  f.ResultSize = f.ResultThere ? cs.st_size : 0;
  if (::stat(t.Path.constData(), &rs) != 0) {
    f.Name = TTagFinding::TName::None;
  } else if (!S_ISREG(rs.st_mode) || TFileKey{rs.st_dev, rs.st_ino} != key) {
    f.Name = TTagFinding::TName::Other;
  } else {
    f.Size = rs.st_size;
    f.ChangedNs = ChangedNs(rs);
  }
  if (NeedsStop(t, f)) f.Stop = WhereCopyStopped(t.Copy, t.Path);
  return f;
}

// What a settle did: the step taken, what the user must learn, and whether
// nothing is left to do with the recording (its lock entry included).
struct TSettled {
  TTagStep Step = TTagStep::Wait;
  QString Say;
  bool FileHandled = false;
};

using TRun = std::function<void(const std::function<void()>&)>;

// Settles a tag save the program did not see to its end (it was killed, or
// the copy into the recording failed, or another save of the same
// recording comes), once the tool has ended, by what DecideTagStep makes of
// its files. The tool wrote its result beside the recording and never
// touched the recording itself. A result that may not go into the
// recording is kept for the user under a name the user learns. A recording
// this run holds unlocked stays so; its holder locks it again. run does
// the copy (within the window's wait, say).
TSettled SettleTagRecord(const TFileKey& key, const TTagRecord& t, bool entryLeft, const TLog& log, const TRun& run) {
  TSettled s;
  const TTagFinding f = FindTagFiles(key, t);
  s.Step = DecideTagStep(t, f);
  QString name;
  if (s.Step == TTagStep::Wait) return s;
  if (!NameFromBytes(t.Path, name)) {
    // As text the name would reach its twin: its files are left alone.
    s.Step = TTagStep::Unsaved;
    return s;
  }
  // A result kept is locked as the recording arrived; the recording itself
  // is locked here only when this run does not hold it unlocked.
  const bool arrivedLocked = t.Locked || entryLeft;
  const bool locked = arrivedLocked && !UnlockRegistry().count(key);
  // The second name is only that: the recording keeps its own.
  struct stat ls{};
  if (::lstat(t.Link.constData(), &ls) == 0 && S_ISREG(ls.st_mode) && TFileKey{ls.st_dev, ls.st_ino} == key &&
      ls.st_nlink > 1)
    ::unlink(t.Link.constData());
  const QString tags = TagsText(t);
  if (s.Step == TTagStep::Drop) {
    // The recording holds the result, or the save ended with it as it was
    // and the user was told.
    if (f.ResultThere && ::unlink(t.Copy.constData()) == 0)
      Flush(NameBytes(QFileInfo(name).absolutePath()), O_RDONLY | O_DIRECTORY);
    return s;
  }
  if (s.Step == TTagStep::Unsaved) {
    log(name + QStringLiteral(" tags not saved: the program was ended during the write; they were ") + tags);
    s.Say = QStringLiteral("The information was not saved to %1: the program was ended while it was written. It "
                           "was: %2.")
                .arg(name, tags);
    if (f.ResultThere) {
      const QString kept = KeepCopy(t, arrivedLocked);
      log(kept + QStringLiteral(" kept: the tag writer's copy of ") + name + QStringLiteral(", which may not be whole"));
      s.Say += QStringLiteral(" The tag writer's copy of the recording, which may not be whole, is kept as %1.")
                   .arg(kept);
    }
    return s;
  }
  QString why;
  if (s.Step == TTagStep::Copy) {
    int from = ::open(t.Copy.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int to = from >= 0 ? OpenForCopy(t.Path, key) : -1;
    int err = from < 0 ? errno : to < 0 ? errno : 0;
    if (err == 0) {
      // This process's hold while the copy serves events; the lock of the
      // recording below comes after it.
      THold hold(to, key);
      run([&] {
        TCopied touched{};
        err = CopyInto(from, to, t.CopySize, touched, nullptr);
      });
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (err == 0) {
      const bool relocked = !locked || LockAgain(name, t.Path, key);
      ::unlink(t.Copy.constData());
      Flush(NameBytes(QFileInfo(name).absolutePath()), O_RDONLY | O_DIRECTORY);
      s.FileHandled = relocked;
      log(name + QStringLiteral(" restored whole with its new tags from the tag writer's copy") +
          (!locked ? QString() : relocked ? QStringLiteral(", locked again") : QStringLiteral(", but not locked again")));
      s.Say = QStringLiteral("%1 was restored whole, with its new tags (%2): the tag save that put them into it was "
                             "cut off.")
                  .arg(name, tags);
      if (!relocked) s.Say += QStringLiteral(" It could not be locked again.");
      return s;
    }
    why = CopyFailure(err);
    s.Step = TTagStep::Damaged;
  }
  const bool whole = f.ResultThere && f.ResultSize == t.CopySize;
  QString line;
  if (s.Step == TTagStep::Moved) {
    // What bears the name now is not the recording: it is left alone, and
    // the recording, wherever it went, may be half copied.
    s.FileHandled = true;
    const QString now = f.Name == TTagFinding::TName::None ? QStringLiteral("no file bears that name now")
                                                           : QStringLiteral("another file bears that name now, and "
                                                                            "was left as it is");
    line = name + QStringLiteral(" not restored: the recording of its cut-off tag write is no longer under its name (") +
           now + QStringLiteral("), and may be damaged");
    s.Say = QStringLiteral("The recording of a tag save that was cut off while it put new tags into it is no longer "
                           "under its name %1 (%2). That recording may be damaged.")
                .arg(name, now);
  } else if (s.Step == TTagStep::Changed) {
    // Written to by another program since: its bytes are not to be lost,
    // nor its header changed.
    s.FileHandled = true;
    line = name + QStringLiteral(" left as it is: it changed after its tag write was cut off");
    s.Say = QStringLiteral("%1 was changed by another program after a tag save that put new tags into it was cut "
                           "off; it was left as it is, and may be damaged.")
                .arg(name);
  } else {
    // Without the result, the journal's byte: the copy began its last step there.
    const off_t stop = f.ResultThere ? WhereCopyStopped(t.Copy, t.Path) : t.CopiedTo;
    const QString from = stop >= 0 ? QStringLiteral("from byte %1 on").arg(qlonglong(stop))
                                   : QStringLiteral("from where the copy stopped");
    line = name + QStringLiteral(" may be damaged ") + from + QStringLiteral(": its tag write was cut off while the "
                                                                             "new recording was copied into it");
    s.Say = QStringLiteral("%1 may be damaged %2: a tag save was cut off while it put new tags into it.").arg(name, from);
    if (!why.isEmpty()) {
      line += QStringLiteral(" (") + why + QLatin1Char(')');
      s.Say += QStringLiteral(" The copy could not be finished: %1.").arg(why);
    }
    // It ends in the lock state it arrived with all the same.
    if (locked && !LockAgain(name, t.Path, key)) {
      line += QStringLiteral("; not locked again");
      s.Say += QStringLiteral(" It could not be locked again.");
    }
  }
  if (!f.ResultThere) {
    log(line + QStringLiteral("; the whole recording with the new tags is gone"));
    s.Say += QStringLiteral(" The whole recording with the new tags (%1) is gone.").arg(tags);
    return s;
  }
  const QString kept = KeepCopy(t, arrivedLocked);
  log(line + (whole ? QStringLiteral("; the whole recording is ") : QStringLiteral("; the recording with the new "
                                                                                   "tags, which is not whole, is ")) +
      kept);
  s.Say += (whole ? QStringLiteral(" The whole recording, with the new tags, is %1.")
                  : QStringLiteral(" The recording with the new tags, which is not whole, is kept as %1."))
               .arg(kept);
  return s;
}

// Locks again a file an earlier run left plain, when it is still the same
// file; true when its tag write is still under way, to be tried later. A
// file of the user's that stays plain is told in untold too.
bool SettleEntry(const TFileKey& key, const TJournalEntry& e, const TLog& log, QStringList& untold) {
  QString name;
  if (!NameFromBytes(e.Path, name)) {
    // As text the name would reach its twin; the file itself is left.
    log(ShownName(e.Path) + QStringLiteral(" not locked again: the name is not UTF-8"));
    return false;
  }
  struct stat st{};
  if (::stat(e.Path.constData(), &st) != 0) {
    log(name + QStringLiteral(" not locked again: the file vanished"));
  } else if (!S_ISREG(st.st_mode) || st.st_dev != key.first || st.st_ino != key.second ||
             (!e.Writing && st.st_size != e.Size)) {
    // A tag write of the program's own may have left any size; it keeps
    // the file (device and inode) all the same.
    log(name + QStringLiteral(" not locked again: the file changed"));
  } else if (e.Writing && WriteStillUnderWay(e.Path)) {
    // Locked now, the writer would still put a plain header back.
    log(name + QStringLiteral(" not locked again yet: its tag write is still under way"));
    return true;
  } else {
    TLockState state = FileLockState(name);
    if (state == TLockState::Locked) return false;  // locked again before the journal was cleared
    if (state != TLockState::Plain)
      log(name + QStringLiteral(" not locked again: the file changed"));
    else if (XorPath(e.Path, &key))
      log(name + QStringLiteral(" locked again after the program was ended"));
    else {
      log(name + QStringLiteral(" not locked again: the file cannot be written"));
      untold << QStringLiteral("%1 stays unlocked: the program was ended while it used it, and the file cannot be "
                               "written now, so it could not be locked again.")
                    .arg(name);
    }
  }
  return false;
}

}  // namespace

void TFormMain::UseLockJournal(const QString& journalFile) {
  Journal().Use(journalFile);
  if (!Journal().Records().Entries.empty() && !Journal().Change([](TJournalRecords&) {})) TellJournalUnwritable();
}

void TFormMain::NoteUnlockedFileRewritten(const QString& fileName) {
  struct stat st{};
  if (!FileStat(NameBytes(fileName), st)) return;
  const TFileKey key{st.st_dev, st.st_ino};
  auto it = Journal().Records().Entries.find(key);
  if (it == Journal().Records().Entries.end() || (it->second.Size == st.st_size && !it->second.Writing)) return;
  // Unwritten, the next start finds another size and leaves the file plain.
  const QByteArray path = it->second.Path;
  if (!Journal().Change([&](TJournalRecords& r) { r.Entries[key] = {path, st.st_size, false}; }))
    TellJournalUnwritable();
}

// Said before a working file is made that a kill would leave unknown.
static void TellWorkingFileUnjournaled(const QByteArray& working) {
  LogDailyIfWindow(ShownName(working) + QStringLiteral(" not journaled: ") + Journal().Error());
  if (!FormMain) return;
  const QString text = QStringLiteral("If the program is ended before its work is done, its working file %1 stays "
                                      "behind: the journal %2 cannot be written (%3).")
                           .arg(ShownName(working), Journal().File(), Journal().Error());
  // The work (an export, a snapshot) waits until the user has read it, and
  // a close meanwhile ends it; within a wait it comes at the wait's end.
  if (FormMain->Waiting()) {
    FormMain->ShowReport(QMessageBox::Warning, text);
    return;
  }
  QMessageBox box(QMessageBox::Warning, FormMain->windowTitle(), text, QMessageBox::Ok, FormMain);
  FormMain->AskBeforeWork(box);
}

// A save the journal cannot hold is refused before the recording changes.
static QString UnjournaledSave(const QString& fileName) {
  LogDailyIfWindow(fileName + QStringLiteral(" tags not saved: the journal cannot be written (") + Journal().Error() +
                   QLatin1Char(')'));
  return Msg(43) + QLatin1Char('\n') +
         QStringLiteral("%1 was left as it is: the journal %2 cannot be written (%3).")
             .arg(fileName, Journal().File(), Journal().Error());
}

// The first bytes of a recording: a lock changes them and nothing else.
static QByteArray HeadOf(int fd) {
  QByteArray head(256, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), size_t(head.size()), 0);
  } while (n < 0 && errno == EINTR);
  head.truncate(n > 0 ? int(n) : 0);
  return head;
}

QString TUnlockedFileWrite::Admit(struct stat& st) {
  const QString refused = Msg(43) + QLatin1Char('\n');
  // Root's writes would not be stopped by the permissions.
  if ((st.st_mode & 0222) == 0) {
    LogDailyIfWindow(FFileName + QStringLiteral(" tags not saved: the file is read-only"));
    return refused + QStringLiteral("%1 is read-only; it was left as it is.").arg(FFileName);
  }
  FHead = HeadOf(FFd);
  const TFileKey key{st.st_dev, st.st_ino};
  auto t = Journal().Records().Tags.find(key);
  if (t == Journal().Records().Tags.end()) return QString();
  // An earlier save of this recording has not ended: its result is put in
  // place first (within the window's wait), or this save waits for it.
  const TTagRecord earlier = t->second;
  const TRun run = [](const std::function<void()>& copy) {
    if (FormMain && FormMain->WaitingFor(TFormMain::TWait::Writing))
      mainwin::RunServingEvents(copy);
    else
      copy();
  };
  const TSettled settled =
      SettleTagRecord(key, earlier, Journal().Records().Entries.count(key) > 0, LogDailyIfWindow, run);
  if (settled.Step == TTagStep::Wait) {
    LogDailyIfWindow(FFileName + QStringLiteral(" tags not saved: an earlier save of it is still under way"));
    return refused + QStringLiteral("An earlier save of %1 is still under way: its tag writer has not ended. Save "
                                    "again once it has.")
                         .arg(FFileName);
  }
  // Left in the journal, the earlier save would be judged again by a start
  // after a kill, by files this save changes.
  if (!Journal().Change([&](TJournalRecords& r) { r.Tags.erase(key); }))
    return UnjournaledSave(FFileName) +
           (settled.Say.isEmpty() ? QString() : QStringLiteral("\n\n") + settled.Say);
  if (settled.Step != TTagStep::Copy && settled.Step != TTagStep::Drop) return refused + settled.Say;
  if (FormMain && !settled.Say.isEmpty()) FormMain->ShowReport(QMessageBox::Information, settled.Say);
  // The earlier result is in: this save starts from the recording as it
  // is now.
  if (::fstat(FFd, &st) != 0) return refused + SystemReason(errno);
  FHead = HeadOf(FFd);
  return QString();
}

TUnlockedFileWrite::TUnlockedFileWrite(const QString& fileName, const TTagValues& tags) : FFileName(fileName) {
  const QByteArray path = NameBytes(fileName);
  // Inherited by the tool (no close-on-exec), which reads the recording
  // through it: its lock lasts as long as the tool runs, also when this
  // process is killed meanwhile, and the file is this one, whatever its
  // name comes to hold.
  FFd = ::open(path.constData(), O_RDONLY);
  struct stat st{};
  if (FFd < 0 || ::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  FRefused = Admit(st);
  if (!FRefused.isEmpty()) return;
  ::flock(FFd, LOCK_SH);
  FDev = st.st_dev;
  FIno = st.st_ino;
  FModifiedNs = ModifiedNs(st);
  FSize = st.st_size;
  const TFileKey key{st.st_dev, st.st_ino};
  // The tool's result lies beside the recording, under a name no other file
  // bears (the tool refuses to write over a file). It has no extension: the
  // tool then writes the kind of file it reads, which it tells by its bytes.
  const QByteArray absolute = path.startsWith('/') ? path : NameBytes(QDir::currentPath()) + '/' + path;
  const QByteArray folder = absolute.left(absolute.lastIndexOf('/'));
  // The tool is told the folder by a descriptor it inherits: it reads "%"
  // and a letter in the name it writes to as a part of its input's name.
  FDir = ::open(folder.isEmpty() ? "/" : folder.constData(), O_RDONLY | O_DIRECTORY);
  struct stat probe{};
  for (int n = 0;; ++n) {
    FCopy = WorkingName(folder, "tags", n, QByteArray());
    if (::lstat(FCopy.constData(), &probe) != 0 && errno == ENOENT) break;
    if (n > 1000) {
      FCopy.clear();  // no name of ours: the tool gets none to write to
      return;
    }
  }
  const bool ours = Journal().Records().Entries.count(key) > 0;  // unlocked by us: to be locked again
  const TTagRecord record{path,  tags.Title.toUtf8(), tags.Comment.toUtf8(), tags.Rating, st.st_size, FModifiedNs,
                          FCopy, QByteArray(),        TTagState::Admitted,   0,           ours};
  if (!Journal().Change([&](TJournalRecords& r) {
        r.Tags[key] = record;
        if (ours) r.Entries[key].Writing = true;
      })) {
    // Unjournaled, a copy cut off would leave the recording damaged unknown.
    // The file on disk is still the one before, which the undo writes again.
    if (!Journal().Change([&](TJournalRecords& r) {
          r.Tags.erase(key);
          if (ours) r.Entries[key].Writing = false;
        }))
      LogJournalUnwritten();
    FRefused = UnjournaledSave(FFileName);
  }
}

TUnlockedFileWrite::~TUnlockedFileWrite() {
  if (FFd < 0) return;
  if (!FRefused.isEmpty()) {
    if (FDir >= 0) ::close(FDir);
    ::close(FFd);
    return;
  }
  const TFileKey key{dev_t(FDev), ino_t(FIno)};
  struct stat st{};
  const bool sized = Journal().Records().Entries.count(key) > 0 && ::fstat(FFd, &st) == 0;
  auto t = Journal().Records().Tags.find(key);
  // A copy cut off keeps its whole result and its record for the next start
  // or save. Any other result goes before its record does: the record then
  // says that the recording holds the result (copied), or that it never
  // changed, never that a result it needs is gone.
  const bool keep = t != Journal().Records().Tags.end() && t->second.State == TTagState::Kept;
  if (!keep && !FCopy.isEmpty()) ::unlinkat(FDir, FileNameOf(FCopy).constData(), 0);
  if (sized || (!keep && t != Journal().Records().Tags.end())) {
    const bool written = Journal().Change([&](TJournalRecords& r) {
      // Rewritten in place, perhaps longer: still the file the journal holds.
      if (sized) {
        r.Entries[key].Size = st.st_size;
        r.Entries[key].Writing = false;
      }
      if (!keep) r.Tags.erase(key);
    });
    if (!written) LogJournalUnwritten();
  }
  if (FDir >= 0) ::close(FDir);
  ::close(FFd);
}

// The held descriptor, inherited by the tool: it reads the recording chosen
// whatever its name holds meanwhile, on any file system.
QString TUnlockedFileWrite::ToolInput() const { return QStringLiteral("/proc/self/fd/%1").arg(FFd); }

QString TUnlockedFileWrite::ToolOutput() const {
  if (FCopy.isEmpty()) return QString();  // no name of ours: the tool writes nothing
  return QStringLiteral("/proc/self/fd/%1/").arg(FDir) + QFile::decodeName(FileNameOf(FCopy));
}

QString TUnlockedFileWrite::NamedAsRecording(const QString& text) const {
  QString named = text;
  named.replace(ToolInput(), FFileName);
  named.replace(ToolOutput(), FFileName);
  named.replace(QFile::decodeName(FCopy), FFileName);
  return named;
}

QString TUnlockedFileWrite::PutInPlace(const std::function<void(const std::function<void()>&)>& run) {
  const QString failed = Msg(43) + QLatin1Char('\n') + FFileName + QStringLiteral(": ");
  const TFileKey key{dev_t(FDev), ino_t(FIno)};
  if (FFd < 0 || !Journal().Records().Tags.count(key)) return failed + SystemReason(EBADF);
  // The tool makes a file of its own from no bytes at all.
  if (FSize == 0) return failed + QStringLiteral("the recording is empty");
  const int from = ::openat(FDir, FileNameOf(FCopy).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fromErr = errno;
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(FFd);
  const int to = from >= 0 ? OpenForCopy(self, key) : -1;
  const int toErr = errno;  // the recording chosen is not to be had, or is read-only
  auto closeBoth = qScopeGuard([&] {
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  });
  // One hold on the recording from before the check to the copy's end: no
  // lock, unlock or save of any instance of the program lands in between,
  // so the check and the copy are one step.
  THold hold(to, key);
  struct stat cs{};
  int err = from < 0 ? fromErr : to < 0 ? toErr : 0;
  if (!err) {
    // Waited for off the window's thread. The result's bytes and its name
    // (through the folder the save holds) are on disk before the journal
    // calls it whole.
    run([&] {
      err = hold.Take();
      if (!err && ::fstat(from, &cs) != 0) err = errno;
      if (!err && (!S_ISREG(cs.st_mode) || cs.st_size == 0)) err = EINVAL;  // no result a recording could be
      if (!err) err = FlushError(from);
      if (!err) err = FlushError(FDir);
    });
  }
  const auto state = [&](TTagState next) { return [&, next](TJournalRecords& r) { r.Tags[key].State = next; }; };
  // The recording as it was, and no copy begun: the journal says so before
  // the result goes (where it cannot, a start finds the result not whole,
  // or the recording changed by another, and keeps the result).
  const auto unchanged = [&](const QString& text) {
    if (!Journal().Change(state(TTagState::Failed))) LogJournalUnwritten();
    return text;
  };
  if (err) return unchanged(failed + SystemReason(err));
  // Written to since the tool read it (by another instance of the program,
  // say, which locked it again): the tool's result would undo that. A lock
  // keeps the size and may keep the time; it changes the first bytes.
  struct stat held{};
  if (::fstat(to, &held) != 0) return unchanged(failed + SystemReason(errno));
  const QByteArray head = HeadOf(to);
  const auto changedBy = [&](const QString& what) {
    LogDailyIfWindow(FFileName + QStringLiteral(" tags not saved: during the save another program ") +
                     what.arg(QStringLiteral("it")));
    return unchanged(Msg(43) + QLatin1Char('\n') +
                     QStringLiteral("During the save another program %1. The new tags were not put into it, and it "
                                    "was left as that program left it.")
                         .arg(what.arg(FFileName)));
  };
  if (held.st_size != FSize || ModifiedNs(held) != FModifiedNs || head != FHead) {
    QByteArray flipped = FHead;
    for (qsizetype i = 0; i < flipped.size(); ++i) flipped[i] = char(flipped[i] ^ LockKey[size_t(i % 8)]);
    const bool plainNow = head.size() >= 3 && head.left(3) == QByteArray(3, '\0');
    return changedBy(held.st_size != FSize || head != flipped ? QStringLiteral("wrote to %1")
                     : plainNow                               ? QStringLiteral("unlocked %1")
                                                              : QStringLiteral("locked %1 again"));
  }
  // Whole and on disk: from here on a start after a kill puts it in place,
  // and no byte of the recording changes unless the journal says so.
  if (!Journal().Change([&](TJournalRecords& r) {
        TTagRecord& t = r.Tags[key];
        t.State = TTagState::Whole;
        t.CopySize = cs.st_size;
        t.ChangedNs = ChangedNs(held);
        t.CopiedTo = 0;
      })) {
    // The file on disk is still the one before, which the undo writes again.
    if (!Journal().Change(state(TTagState::Admitted))) LogJournalUnwritten();
    return UnjournaledSave(FFileName);
  }
  // The byte each step begins at, once a step before it is written: after a
  // kill every byte before it holds the result's (the header among them,
  // written with the first step), which the next start can tell even when
  // the result is gone. Where the journal cannot say it, it says an
  // earlier byte, which is as true. The copy may run off the window's
  // thread: the journal is changed on the window's own.
  const auto stepping = [&](off_t at) {
    if (at == 0) return;
    const auto note = [&] {
      if (!Journal().Change([&](TJournalRecords& r) { r.Tags[key].CopiedTo = at; })) LogJournalUnwritten();
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
      note();
    else
      QMetaObject::invokeMethod(app, note, Qt::BlockingQueuedConnection);
  };
  TCopied reached{};
  run([&] { err = CopyInto(from, to, cs.st_size, reached, &held, stepping); });
  // The journal says how it ended before the result goes. Where it cannot,
  // it still says the result is whole: the result stays, and the next start
  // or save puts it in place again, which changes no byte of a recording
  // that holds it already.
  if (!err) {
    if (!Journal().Change(state(TTagState::Copied)) && !Journal().Change(state(TTagState::Kept)))
      LogJournalUnwritten();
    return QString();
  }
  if (reached == TCopied::Nothing) {
    if (err == kChangedMeanwhile) return changedBy(QStringLiteral("wrote to %1"));
    if (Journal().Change(state(TTagState::Failed))) return failed + SystemReason(err);
    if (!Journal().Change(state(TTagState::Kept))) LogJournalUnwritten();
    return failed + SystemReason(err) +
           QStringLiteral(". The recording was left as it was; the journal %1 cannot be written (%2), so the next "
                          "start puts the new tags into it from %3.")
               .arg(Journal().File(), Journal().Error(), ShownName(FCopy));
  }
  if (err == kChangedMeanwhile) {
    // What the other program wrote stays; the whole new recording is the
    // user's, under a name told. Left under its working name, it stays
    // journaled for the next start, which tells where it is.
    const QString kept = KeepCopy(Journal().Records().Tags.at(key), Journal().Records().Tags.at(key).Locked);
    const bool named = ::faccessat(FDir, FileNameOf(FCopy).constData(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    const bool written = named ? Journal().Change([&](TJournalRecords& r) { r.Tags.erase(key); })
                               : Journal().Change(state(TTagState::Kept));
    if (!written) LogJournalUnwritten();
    LogDailyIfWindow(FFileName + QStringLiteral(" may be damaged: another program changed it while its new tags were "
                                                "written into it; the whole recording is ") +
                     kept);
    return Msg(43) + QLatin1Char('\n') +
           QStringLiteral("Another program changed %1 while the new tags were written into it: it may be damaged. "
                          "The whole recording, with the new tags, is kept as %2.")
               .arg(FFileName, kept);
  }
  // The whole result stays, journaled, for the next start to put in place.
  if (!Journal().Change(state(TTagState::Kept))) LogJournalUnwritten();
  if (reached == TCopied::All) {
    LogDailyIfWindow(FFileName + QStringLiteral(" may not be whole on the disk: it could not be flushed (") +
                     SystemReason(err) + QStringLiteral("); the whole recording is ") + ShownName(FCopy));
    return QStringLiteral("%1 may not be whole on the disk: it could not be flushed (%2). The whole recording, with "
                          "the new tags, is kept as %3; the next start, or the next save of it, writes it into the "
                          "recording again.")
        .arg(FFileName, SystemReason(err), ShownName(FCopy));
  }
  // Cut off in the middle.
  LogDailyIfWindow(FFileName + QStringLiteral(" may be damaged: its new tags could not be written into it (") +
                   SystemReason(err) + QStringLiteral("); the whole recording is ") + ShownName(FCopy));
  return QStringLiteral("%1 may be damaged: its new tags could not be written into it (%2). The whole recording, "
                        "with the new tags, is %3; the next start, or the next save of it, puts it in place.")
      .arg(FFileName, SystemReason(err), ShownName(FCopy));
}

QString TUnlockedFileWrite::ElsewhereReport() const {
  struct stat now{}, held{};
  if (FFd < 0 || ::fstat(FFd, &held) != 0) return QString();
  const bool there = ::stat(NameBytes(FFileName).constData(), &now) == 0;
  if (there && uint64_t(now.st_dev) == FDev && uint64_t(now.st_ino) == FIno) return QString();
  // Where the recording chosen is now: its descriptor knows its name.
  const QString where = NameNow(FFd);
  const bool gone = held.st_nlink == 0 || where.isEmpty();
  QString text = QStringLiteral("The information went into the recording chosen, but during the save %1 came to "
                                "hold another file, which was left as it is.")
                     .arg(FFileName);
  text += gone ? QStringLiteral(" The recording chosen has no name any more.")
               : QStringLiteral(" The recording chosen is now %1.").arg(where);
  LogDailyIfWindow(FFileName + QStringLiteral(" tags saved, but the name came to hold another file") +
                   (gone ? QStringLiteral("; the recording has no name any more")
                         : QStringLiteral("; the recording is now ") + where));
  return text;
}

void TFormMain::RelockJournaledFiles() {
  const QString file = AppPath + QStringLiteral("unlocked.lst");
  const TLog log = [this](const QString& text) { LogDaily(text); };
  TJournalRead read = ReadJournal(file);
  QStringList untold;
  if (read.TooLarge > 0) {
    // No journal of ours: set aside whole, none of its files touched.
    const QString aside = file + QStringLiteral(".damaged");
    const bool moved = ::rename(NameBytes(file).constData(), NameBytes(aside).constData()) == 0;
    const QString text = QStringLiteral("The journal of unlocked recordings %1 is too large to be one of the "
                                        "program's (%2 bytes); %3. No file it names was changed.")
                             .arg(file, QString::number(read.TooLarge),
                                  moved ? QStringLiteral("it was set aside as ") + aside
                                        : QStringLiteral("it was left as it is: ") + SystemReason(errno));
    log(text);
    untold << text;
  }
  // A line that cannot be trusted names no file to act on: it is logged
  // (the first ones, whole) and dropped.
  for (size_t i = 0; i < read.Untrusted.size() && i < 20; ++i)
    log(QStringLiteral("A damaged line of the journal was left alone: ") + ShownName(read.Untrusted[i].left(1000)));
  if (read.Untrusted.size() > 20)
    log(QStringLiteral("%1 more damaged lines of the journal were left alone").arg(read.Untrusted.size() - 20));
  std::set<QByteArray> working;
  for (const QByteArray& w : read.Working) {
    struct stat st{};
    if (::lstat(w.constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(w.constData()) == 0) {
      LogDaily(ShownName(w) + QStringLiteral(" removed: a working file the program left when it was ended"));
    } else {
      LogDaily(ShownName(w) + QStringLiteral(" not removed: ") + SystemReason(errno));
      working.insert(w);
    }
  }
  std::map<TFileKey, TJournalEntry> files(read.Files.begin(), read.Files.end());
  std::map<TFileKey, TJournalEntry> kept;
  std::map<TFileKey, TTagRecord> keptTags;
  for (auto& [key, t] : read.Tags) {
    auto f = files.find(key);
    const TSettled s = SettleTagRecord(key, t, f != files.end(), log, [](const std::function<void()>& copy) { copy(); });
    // Left alone until its writer has ended; watched meanwhile.
    if (s.Step == TTagStep::Wait) {
      keptTags[key] = t;
      continue;
    }
    if (!s.Say.isEmpty()) untold << s.Say;
    if (s.FileHandled && f != files.end()) files.erase(f);
  }
  for (auto& [key, e] : files) {
    // Files this process holds unlocked itself stay as they are.
    if (UnlockRegistry().count(key)) continue;
    if (SettleEntry(key, e, log, untold)) kept[key] = e;
  }
  // The journal holds what this process unlocked, and what is still being
  // written, to be settled once the writer has ended.
  Journal().Use(file);
  const bool written = Journal().Change([&](TJournalRecords& r) {
    for (auto it = r.Entries.begin(); it != r.Entries.end();)
      it = UnlockRegistry().count(it->first) ? std::next(it) : r.Entries.erase(it);
    r.Entries.insert(kept.begin(), kept.end());
    r.Tags = keptTags;
    r.Working = working;
  });
  if (!written) {
    // What was settled stays in the journal on disk: the next start judges
    // it again, by files that may have changed meanwhile.
    const QString text = QStringLiteral("The journal %1 cannot be written (%2): what this start did is not in it.")
                             .arg(file, Journal().Error());
    log(text);
    untold << text;
  }
  TellTagsNotSaved(untold);
  std::set<std::pair<uint64_t, uint64_t>> watched;
  for (auto& [key, e] : kept) watched.insert({key.first, key.second});
  for (auto& [key, t] : keptTags) watched.insert({key.first, key.second});
  if (!watched.empty()) WatchEarlierWrites(watched);
}

// The user learns of tags that did not reach their file once the window is
// up, not in the middle of its start.
void TFormMain::TellTagsNotSaved(const QStringList& texts) {
  if (texts.isEmpty()) return;
  QTimer::singleShot(0, this,
                     [this, texts] { ShowReport(QMessageBox::Warning, texts.join(QStringLiteral("\n\n"))); });
}

// Writes an earlier run left under way are settled in this run as soon as
// their writers end.
void TFormMain::WatchEarlierWrites(const std::set<std::pair<uint64_t, uint64_t>>& keys) {
  auto* watch = new QTimer(this);
  auto left = std::make_shared<std::set<std::pair<uint64_t, uint64_t>>>(keys);
  watch->setInterval(200);
  connect(watch, &QTimer::timeout, this, [this, watch, left] {
    // A copy runs within a wait of its own, never inside another's.
    if (Waiting()) return;
    const TLog log = [this](const QString& text) { LogDaily(text); };
    QStringList untold;
    for (auto it = left->begin(); it != left->end();) {
      const TFileKey key{dev_t(it->first), ino_t(it->second)};
      const auto& records = Journal().Records();
      auto t = records.Tags.find(key);
      auto e = records.Entries.find(key);
      if (t == records.Tags.end() && e == records.Entries.end()) {
        it = left->erase(it);
        continue;
      }
      bool handled = false;
      if (t != records.Tags.end()) {
        const TTagRecord record = t->second;
        TSettled s;
        {
          // The window stays live while a whole recording is copied.
          TWaitScope wait(this, TWait::Restoring);
          s = SettleTagRecord(key, record, e != records.Entries.end(), log, mainwin::RunServingEvents);
        }
        if (s.Step == TTagStep::Wait) {
          ++it;
          continue;
        }
        if (!s.Say.isEmpty()) untold << s.Say;
        handled = s.FileHandled;
      } else if (WriteStillUnderWay(e->second.Path)) {
        ++it;
        continue;
      }
      // Taken up meanwhile by this run, it is locked again when let go.
      e = records.Entries.find(key);
      const bool settleEntry = e != records.Entries.end() && !UnlockRegistry().count(key);
      if (settleEntry && !handled) SettleEntry(key, e->second, log, untold);
      if (!Journal().Change([&](TJournalRecords& r) {
            r.Tags.erase(key);
            if (settleEntry) r.Entries.erase(key);
          }))
        LogJournalUnwritten();
      it = left->erase(it);
    }
    TellTagsNotSaved(untold);
    if (left->empty()) watch->deleteLater();
  });
  watch->start();
}

QString TFormMain::CreateWorkingFile(const QString& folder, const QString& kind, const QString& ext, int& err) {
  err = 0;
  for (int n = 0;; ++n) {
    // A short name of its own, whatever the final name's length; the
    // extension tells the writer the format.
    const QByteArray path = WorkingName(NameBytes(folder), kind.toLatin1().constData(), n, NameBytes(ext));
    const QString name = QFile::decodeName(path);
    // Journaled before it exists: a kill from here on leaves a record, or
    // the user learns first that it would not.
    const bool fresh = !Journal().Records().Working.count(path);
    if (fresh && !Journal().Change([&](TJournalRecords& r) { r.Working.insert(path); }))
      TellWorkingFileUnjournaled(path);
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    err = errno;
    if (fresh && !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); })) LogJournalUnwritten();
    if (err != EEXIST) return QString();
  }
}

void TFormMain::RemoveWorkingFile(const QString& working) {
  const QByteArray path = NameBytes(working);
  ::unlink(path.constData());
  if (Journal().Records().Working.count(path) &&
      !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); }))
    LogJournalUnwritten();
}

QString TFormMain::PlaceWorkingFile(const QString& working, const QString& name) {
  const QByteArray path = NameBytes(working);
  if (!Flush(path, O_RDONLY) || ::rename(path.constData(), NameBytes(name).constData()) != 0)
    return SystemReason(errno);
  // Unwritten, the next start finds no file under the working name.
  if (Journal().Records().Working.count(path) &&
      !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); }))
    LogJournalUnwritten();
  // A file system that cannot flush a folder says so; that is no failure.
  if (!Flush(NameBytes(QFileInfo(name).absolutePath()), O_RDONLY | O_DIRECTORY)) return SystemReason(errno);
  return QString();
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
      const QString self = QStringLiteral("/proc/self/fd/%1").arg(fd);
      if (!where.isEmpty() && XorPath(NameBytes(self), &gone, TLockState::Plain))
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
  // Kept in the journal while it stays plain, for the next start to retry.
  // Unwritten, the next start finds it locked, and leaves it.
  if (relocked && Journal().Records().Entries.count(key) &&
      !Journal().Change([&](TJournalRecords& r) { r.Entries.erase(key); }))
    LogJournalUnwritten();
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
  const TLockState state = FileLockState(fileName);
  auto earlier = Journal().Records().Entries.find(key);
  if (state == TLockState::Plain && earlier != Journal().Records().Entries.end() && earlier->second.Path == path) {
    // Left plain by an earlier run, whose tag write was still under way at
    // the start: this run holds it now, and locks it again when it lets go.
    registry[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
    bIsLocked = true;
    return;
  }
  if (state != TLockState::Locked) return;
  // Journaled before it is unlocked: a kill from here on leaves a record.
  if (!Journal().Change([&](TJournalRecords& r) { r.Entries[key] = {path, st.st_size, false}; }))
    TellJournalUnwritable();
  if (!XorPath(path, &key, TLockState::Locked)) {
    // Unwritten, the next start finds it locked, and leaves it.
    if (!Journal().Change([&](TJournalRecords& r) { r.Entries.erase(key); })) LogJournalUnwritten();
    return;
  }
  registry[key] = {1, {path}, ::open(path.constData(), O_RDONLY | O_CLOEXEC)};
  bIsLocked = true;
}
