// A user's files while the program, or its tag tool, writes: the tags go to
// the recording chosen or the user learns which file took them, a write
// under way at a start is left to end, the program's own working files are
// removed at the next start, clips and snapshots are on disk before they
// bear their names, and channel folders are taken by their names as they
// stand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "Application.h"
#include "BytesRead.h"
#include "FileLocks.h"
#include "HoldFixture.h"
#include "IniFile.h"
#include "PlayFixture.h"
#include "StartFixture.h"
#include "journal.h"
#include "lock_private.h"
#include "steps.h"
#include "XInput.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::Rec;
using apptest::TModalAnswer;
using apptest::WaitFor;
using apptest::WriteAll;

// The flushes and renames the program makes, in order, while a test asks:
// the system's own calls, passed on, with the names they act on.
namespace {
std::atomic<bool> gNoteFileCalls{false};
std::mutex gFileCallsLock;
QStringList gFileCalls;

void NoteFileCall(const QString& call) {
  if (!gNoteFileCalls) return;
  std::lock_guard<std::mutex> hold(gFileCallsLock);
  gFileCalls << call;
}
}  // namespace

// Faults of a disk: a flush that reaches no disk, failing with the error
// this gives for the file's name (0: the real flush); a change of any file's
// size is refused, even to the same size (a FAT driver, say).
std::function<int(const std::string&)> gFlushFault;
std::atomic<bool> gRefuseTruncate{false};

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (gNoteFileCalls || gFlushFault) {
    char name[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    NoteFileCall("fsync " + QString::fromUtf8(name, n > 0 ? int(n) : 0));
    const int err = gFlushFault && n > 0 ? gFlushFault(std::string(name, size_t(n))) : 0;
    if (err) {
      errno = err;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int ftruncate(int fd, off_t size) noexcept {
  static auto real = reinterpret_cast<int (*)(int, off_t)>(::dlsym(RTLD_NEXT, "ftruncate"));
  if (gRefuseTruncate) {
    errno = EPERM;
    return -1;
  }
  return real(fd, size);
}

extern "C" int ftruncate64(int fd, off_t size) noexcept {
  static auto real = reinterpret_cast<int (*)(int, off_t)>(::dlsym(RTLD_NEXT, "ftruncate64"));
  if (gRefuseTruncate) {
    errno = EPERM;
    return -1;
  }
  return real(fd, size);
}

// Set in a forked copy of the program: the first write of the copy of a
// tag write's result into the recording from gStopInCopyFrom on is let
// through, then the copy says so on gReadyFd and waits to be killed.
std::atomic<bool> gStopInCopy{false};
std::atomic<off_t> gStopInCopyFrom{0};
int gReadyFd = -1;
// Set: the copy's first write is let through, every later one fails.
std::atomic<bool> gFailInCopy{false};
std::atomic<int> gCopyWrites{0};
// Set: a header of the file of this name, or of a name it begins, cannot
// be written (a lock).
std::string gFailHeaderOf;

bool FailInCopy(int fd, size_t n) {
  if (n <= 256 && !gFailHeaderOf.empty()) {
    char name[4096];
    ssize_t got = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    if (got > 0 && std::string(name, size_t(got)).rfind(gFailHeaderOf, 0) == 0) {
      errno = EIO;
      return true;
    }
  }
  if (!gFailInCopy || n <= 256 || gCopyWrites++ < 1) return false;
  errno = EIO;
  return true;
}

ssize_t StopInCopy(ssize_t written, size_t n, off_t at) {
  if (gStopInCopy && n > 256 && written > 0 && at >= gStopInCopyFrom) {
    ssize_t ignored = ::write(gReadyFd, "k", 1);
    (void)ignored;
    for (;;) ::pause();
  }
  return written;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
  if (FailInCopy(fd, n)) return -1;
  return StopInCopy(real(fd, buf, n, at), n, at);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite64"));
  if (FailInCopy(fd, n)) return -1;
  return StopInCopy(real(fd, buf, n, at), n, at);
}

// Set: run once after the first step of a copy into a recording, before
// the next.
std::function<void()> gAfterCopyStep;
// Set: the journal's next new copy lands on a device that takes nothing,
// from the copy's first write on.
std::string gJournalFullInCopy;
// Set: the copy's first write waits until the window's thread has served a
// timer (gCopyServed), or a minute has passed (gCopyUnserved).
std::atomic<bool> gHoldCopy{false}, gCopyHeld{false}, gCopyServed{false}, gCopyUnserved{false};

void HoldCopy() {
  if (!gHoldCopy.exchange(false)) return;
  gCopyHeld = true;
  for (int i = 0; i < 60000 && !gCopyServed; ++i) ::usleep(1000);
  gCopyUnserved = !gCopyServed;
}

extern "C" ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned flags) {
  static auto real = reinterpret_cast<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>(
      ::dlsym(RTLD_NEXT, "copy_file_range"));
  if (!gJournalFullInCopy.empty()) {
    apptest::FailNextJournalWrite();
    gJournalFullInCopy.clear();
  }
  HoldCopy();
  if (gFailInCopy && n > 256 && gCopyWrites++ >= 1) {
    errno = EIO;
    return -1;
  }
  const off_t at = outAt ? *outAt : 0;
  const ssize_t written = StopInCopy(real(in, inAt, out, outAt, n, flags), n, at);
  if (written > 256 && gAfterCopyStep) std::exchange(gAfterCopyStep, nullptr)();
  return written;
}

// Set: the name of a pipe no open may wait on. An open of it that would
// wait for a writer (read-only, without O_NONBLOCK) fails and is noted
// instead of holding the test up.
std::atomic<const char*> gPipeName{nullptr};
std::atomic<bool> gPipeWaitedOn{false};
// Set: run on each open of this name for reading and writing, before it.
std::atomic<const char*> gOnOpenRdwrName{nullptr};
std::function<void()> gOnOpenRdwr;

extern "C" int open(const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const char* pipe = gPipeName;
  if (pipe && std::strcmp(path, pipe) == 0 && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_NONBLOCK)) {
    gPipeWaitedOn = true;
    errno = EINTR;
    return -1;
  }
  const char* rdwr = gOnOpenRdwrName;
  if (rdwr && std::strcmp(path, rdwr) == 0 && (flags & O_ACCMODE) == O_RDWR && gOnOpenRdwr) gOnOpenRdwr();
  return real(path, flags, mode);
}

// Set: run after each rename, with the name given.
std::function<void(const std::string& to)> gOnRename;
// Set: run before each rename, with the name given.
std::function<void(const std::string& to)> gBeforeRename;
// Set: a rename that is not to replace, and a hard link, are refused as a
// file system without them refuses them (0: as the system does).
std::atomic<int> gRefuseNoReplace{0}, gRefuseLink{0};
// Set: the removal of this name fails with gUnlinkFault.
std::string gUnlinkFaultName;
int gUnlinkFault = 0;

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(::dlsym(RTLD_NEXT, "renameat2"));
  if (gRefuseNoReplace && (flags & RENAME_NOREPLACE)) {
    errno = gRefuseNoReplace;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "link"));
  if (gRefuseLink) {
    errno = gRefuseLink;
    return -1;
  }
  return real(from, to);
}

extern "C" int unlink(const char* path) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  if (gUnlinkFault && gUnlinkFaultName == path) {
    errno = gUnlinkFault;
    return -1;
  }
  return real(path);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  NoteFileCall(QStringLiteral("rename %1 %2").arg(QString::fromUtf8(from), QString::fromUtf8(to)));
  if (gBeforeRename) gBeforeRename(to);
  const int done = real(from, to);
  if (gOnRename) gOnRename(to);
  return done;
}

namespace {

QByteArray Sha256(const std::string& file) {
  return QCryptographicHash::hash(QByteArray::fromStdString(ReadAll(file)), QCryptographicHash::Sha256).toHex();
}

class UserFiles : public apptest::Starting {
protected:
  // A metadata tool of the test's own in the application folder, for the
  // save's write (the run that names its result); a read (the fields', or
  // the save's look at what the recording holds) is the real tool's.
  void UseTool(const std::string& script) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \" $* \" in *\" -o \"*) ;; *) exec exiftool \"$@\" ;; esac\n" + script);
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }
  std::string Journal() const { return dir.file("unlocked.lst"); }

  // The category the real tool reads from a locked recording, which stays
  // as it is.
  static QString TitleOfLocked(const std::string& file) {
    if (!TUserFiles::Locks().XorFile(Q(file))) return "(cannot be unlocked)";
    QStringList lines;
    RunAndCapture({QStandardPaths::findExecutable("exiftool"), "-b", "-Title", Q(file)}, lines);
    TUserFiles::Locks().XorFile(Q(file));
    return lines.join(QString());
  }

  // A locked recording long enough for the tool's work to be seen while it
  // runs: 5 MB of free space boxes after the movie for each box asked.
  std::string LongLockedVideo(const std::string& name, int boxes = 20) {
    const std::string file = LockedVideo(name, 2);
    std::ofstream grow(file, std::ios::app | std::ios::binary);
    std::string box(5 << 20, '\0');
    box.replace(0, 8, std::string("\x00\x50\x00\x00" "free", 8));
    for (int i = 0; i < boxes; ++i) grow << box;
    return file;
  }

  // A start of the user files alone that tells something (shown[0] is its
  // first box) and leaves the journal empty; false when it told nothing.
  bool StartTellingAndSettled() {
    StartAlone([&] {
      EXPECT_TRUE(BoxShown());
      EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); }));
    });
    return !shown.empty();
  }

  // A forked copy of the program unlocks the file and starts the tag write
  // on it, and is killed once started() holds.
  void KillDuringTagWrite(const std::string& file, const TTagValues& tags, const std::function<bool()>& started);

  // A forked copy of the program saves tags, and is killed while it copies
  // the tool's whole result into the recording; the result's name is left
  // in the file "result".
  void KillInTheCopy(const std::string& file, const TTagValues& tags);
  TUnlockedFileWrite* ToolRanOn(const std::string& file, const TTagValues& tags);
  void StopWhenWhole();

  // The window with a 4 s recording open in its main cell, its picture
  // shown.
  std::unique_ptr<TFormMain> ShowingARecording() {
    const std::string main = Recording(dir.path(), RecName({"M", 0, 4}), 4, false);
    auto f = OpenWithCells(0);
    OpenListed(f.get(), {Q(main)}, 0);
    EXPECT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
    return f;
  }

  // The export button on the first second of the main cell's recording,
  // the dialog, once answer meets it, naming clip and choosing the lock.
  static void ExportFirstSecond(TFormMain* f, TModalAnswer& answer, const std::string& clip, bool lock) {
    answer.onDialog = [clip, lock](TFormExport* d) {
      d->edSaveFile->setText(Q(clip));
      (lock ? d->rbEncrypt : d->rbNoEncrypt)->setChecked(true);
      d->btnOK->click();
    };
    f->ui.edFrom->setText("00:00.000");
    f->ui.edTo->setText("00:01.000");
    f->ui.btnClip->click();
  }

  // After a kill in the copy of a save of "Evening" and 3 stars into a
  // locked recording named name, past one step of the copy (64 MB), the
  // window starts while another program holds the recording (the lock a
  // tool of earlier versions marks its write with), so that the start
  // leaves the copy to the watch. Closing Holder lets go; Box is the
  // window's next box.
  struct TLeftToTheWatch {
    std::string File;
    int Holder = -1;
    std::shared_ptr<TBoxSeen> Box;
  };
  TLeftToTheWatch StartLeavingTheCopyToTheWatch(const std::string& name, std::unique_ptr<TFormMain>& f) {
    TLeftToTheWatch w;
    w.File = LongLockedVideo(name, 14);
    UseTool("exec exiftool \"$@\"\n");
    KillInTheCopy(w.File, {"Evening", "", 3});
    w.Holder = ::open(w.File.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(w.Holder, LOCK_SH), 0);
    w.Box = AnswerNextBox();
    f = Open();
    EXPECT_TRUE(QFileInfo::exists(Q(Journal())));
    return w;
  }

  // A forked copy of the program saves tags, and is killed once the journal
  // calls the tool's result whole, before the copy's first byte.
  void KillWhenWhole(const std::string& file, const TTagValues& tags);

  // True while some process (the tool) holds a lock on the file.
  static bool Held(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }

  // True once the journal calls the result of a save whole: the save holds
  // the recording, checked, for its copy.
  bool ResultWhole() const {
    for (const auto& [key, t] : ReadJournal(Q(Journal())).Tags)
      if (t.ResultIsWhole()) return true;
    return false;
  }

  static bool Awaited(const std::string& file) { return apptest::LockAwaited(file); }

  // The recording ends locked with the tags given, and no working file of a
  // save is left beside it.
  void ExpectLockedWithTitle(const std::string& file, const QString& title) const {
    EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
    EXPECT_EQ(TitleOfLocked(file), title);
    EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
  }

  // Another instance of the program, killed when the test is done with it.
  class TInstance : public QProcess {
  public:
    ~TInstance() override {
      kill();
      waitForFinished();
    }
  };

  // The program itself, started as another instance from the application
  // folder given (made, with its language files, when missing).
  static void StartInstance(QProcess& instance, const std::string& folder) {
    QDir().mkpath(Q(folder));
    for (int i = 0; i < 3; ++i)
      QFile::copy(QStringLiteral(TALVEX_SOURCE_DIR "/app/lang/Language%1.ini").arg(i),
                  Q(folder) + QStringLiteral("/Language%1.ini").arg(i));
    const QString exe = Q(folder + "/talvex");
    if (!QFile::exists(exe)) {
      ASSERT_TRUE(QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/talvex"), exe));
      QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    }
    instance.setWorkingDirectory(Q(folder));
    instance.start(exe, {});
    ASSERT_TRUE(instance.waitForStarted());
  }

  // The instance's window once it is shown, and where on the screen it is.
  static bool ShownWindow(const QProcess& instance, apptest::Input& x, uint32_t& window, QPoint& at) {
    QString id;
    if (!WaitFor([&] { return !(id = WindowOf(instance.processId())).isEmpty(); }, 60000)) return false;
    window = id.toUInt(nullptr, 16);
    return WaitFor([&] { return (at = x.ShownAt(window)).x() >= 0; }, 60000);
  }
};

// Runs body in a forked copy of the program, which signals once it has run
// and is then killed: nothing of it gets to clean up.
void KilledAfter(const std::function<void()>& body) {
  EXPECT_TRUE(apptest::RunThenKilled([&](int ready) {
    gReadyFd = ready;
    body();
  }));
}

void UserFiles::KillDuringTagWrite(const std::string& file, const TTagValues& tags,
                                   const std::function<bool()>& started) {
  KilledAfter([&] {
    TUserFiles::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
    auto* own = new TUnlockedFileWrite(Q(file), tags);  // the kill ends it
    std::thread([&, own] {
      QStringList lines;
      RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + tags.Title, "-SubTitle=" + tags.Comment,
                     "-Rating=" + QString::number(tags.Rating), "-o", own->ToolOutput(), own->ToolInput()},
                    lines, 0);
    }).detach();
    // No events here: the display's connection is the parent's.
    while (!started()) ::usleep(10000);
  });
}

// In the forked copy: the recording unlocked for a save of tags, the tool
// run to its end; the save, left for the kill to end, goes on from there.
TUnlockedFileWrite* UserFiles::ToolRanOn(const std::string& file, const TTagValues& tags) {
  TUserFiles::UseLockJournal(Q(Journal()));
  bool wasLocked = false;
  TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
  auto* own = new TUnlockedFileWrite(Q(file), tags);
  QStringList lines;
  RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + tags.Title, "-Rating=" + QString::number(tags.Rating), "-o",
                 own->ToolOutput(), own->ToolInput()},
                lines, 0);
  return own;
}

void UserFiles::KillInTheCopy(const std::string& file, const TTagValues& tags) {
  KilledAfter([&] {
    auto* own = ToolRanOn(file, tags);
    const QStringList results = QDir(Q(dir.path())).entryList({".talvex-tags-*"}, QDir::Files | QDir::Hidden);
    WriteAll(dir.file("result"), results.size() == 1 ? dir.file(results[0].toStdString()) : std::string());
    gStopInCopy = true;
    own->PutInPlace([](const std::function<void()>& copy) { copy(); });
  });
}

// In the forked copy: once the journal calls the tool's result whole, the
// copy says so on gReadyFd and waits to be killed.
void UserFiles::StopWhenWhole() {
  gOnRename = [this](const std::string& to) {
    if (to != Journal()) return;
    for (const auto& [key, t] : ReadJournal(Q(Journal())).Tags)
      if (t.State == TTagState::Whole) {
        ssize_t ignored = ::write(gReadyFd, "k", 1);
        (void)ignored;
        for (;;) ::pause();
      }
  };
}

void UserFiles::KillWhenWhole(const std::string& file, const TTagValues& tags) {
  KilledAfter([&] {
    auto* own = ToolRanOn(file, tags);
    StopWhenWhole();
    own->PutInPlace([](const std::function<void()>& copy) { copy(); });
  });
}

// The next copy's first write waits until the window's thread has served a
// timer meanwhile.
class THeldCopy {
public:
  THeldCopy() {
    gCopyHeld = gCopyServed = gCopyUnserved = false;
    gHoldCopy = true;
    serve.setInterval(10);
    QObject::connect(&serve, &QTimer::timeout, [] { gCopyServed = gCopyHeld.load(); });
    serve.start();
  }
  ~THeldCopy() { gHoldCopy = false; }
  bool Held() const { return gCopyHeld; }
  bool Served() const { return gCopyHeld && !gCopyUnserved; }

private:
  QTimer serve;
};

TEST_F(UserFiles, WorkingFilesLeftByAKilledProgramAreRemovedAtTheNextStart) {
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  // The user's own files beside them, hidden ones too, stay as they are.
  WriteAll(out + "/clip.mp4", "the user's clip");
  WriteAll(out + "/.talvex-notes", "the user's own hidden file");
  const QByteArray clipBefore = Sha256(out + "/clip.mp4"), notesBefore = Sha256(out + "/.talvex-notes");
  QString left[2];
  KilledAfter([&] {
    TUserFiles::UseLockJournal(Q(Journal()));
    int err = 0;
    left[0] = TUserFiles::CreateWorkingFile(Q(out), "clip", ".mp4", err);
    WriteAll(left[0].toStdString(), std::string(10000, 'c'));
    left[1] = TUserFiles::CreateWorkingFile(Q(out), "snap", ".jpg", err);
    // What the parent must look for: the same names, made the same way.
    WriteAll(dir.file("names"), left[0].toStdString() + "\n" + left[1].toStdString());
  });
  QStringList names = QString::fromStdString(ReadAll(dir.file("names"))).split('\n');
  ASSERT_EQ(names.size(), 2);
  for (const QString& n : names) ASSERT_TRUE(QFileInfo::exists(n)) << n.toStdString();
  StartAlone();
  for (const QString& n : names) {
    EXPECT_FALSE(QFileInfo::exists(n)) << n.toStdString();
    EXPECT_NE(logged.find(n.toStdString() + " removed: a working file the program left when it was ended\r\n"),
              std::string::npos)
        << logged;
  }
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  EXPECT_EQ(Sha256(out + "/clip.mp4"), clipBefore);
  EXPECT_EQ(Sha256(out + "/.talvex-notes"), notesBefore);
}

// Another file is moved under the recording's name while the real tool
// writes: the tags reach only the recording chosen, which is locked again
// where it is now; the file that took its name keeps its bytes, and the
// user learns both.
TEST_F(UserFiles, TagsReachOnlyTheRecordingChosen) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string main = Recording(dir.path(), RecName({"M", 0, 3}), 3, true);
  const std::string other = Recording(dir.file("elsewhere"), RecName({"O", 0, 2}), 2, false);
  const QByteArray otherBefore = Sha256(other);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  UseTool("touch \"" + dir.file("started") + "\"\nwhile [ ! -e \"" + dir.file("go") +
          "\" ]; do sleep 0.02; done\nexec exiftool \"$@\"\n");
  f->ui.cbTitle->setEditText("Replaced");
  f->star1Click(f->ui.star[4]);
  // While the tool waits, the recording is moved away and another file put
  // under its name.
  QTimer swap;
  QObject::connect(&swap, &QTimer::timeout, [&] {
    if (!QFileInfo::exists(Q(dir.file("started"))) || QFileInfo::exists(Q(dir.file("go")))) return;
    ASSERT_EQ(::rename(main.c_str(), (main + ".old").c_str()), 0);
    WriteAll(main + ".new", ReadAll(other));
    ASSERT_EQ(::rename((main + ".new").c_str(), main.c_str()), 0);
    WriteAll(dir.file("go"), "");
  });
  swap.start(5);
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  swap.stop();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_NE(box->Icon, QMessageBox::Information);
  EXPECT_TRUE(box->Text.contains("The information went into the recording chosen, but during the save " + Q(main) +
                                 " came to hold another file, which was left as it is."))
      << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains("The recording chosen is now " + Q(main + ".old"))) << box->Text.toStdString();
  EXPECT_NE(DailyLog().find(main + " tags saved, but the name came to hold another file; the recording is now " +
                            main + ".old\r\n"),
            std::string::npos)
      << DailyLog();
  EXPECT_EQ(Sha256(main), otherBefore);
  Close(f);
  // Let go, the recording chosen is locked again where it is now, with the
  // tags; the file put under its name is not ours to lock.
  EXPECT_EQ(TitleOfLocked(main + ".old"), "Replaced");
  EXPECT_EQ(Sha256(main), otherBefore);
  EXPECT_NE(DailyLog().find(main + ".old locked again: the file unlocked as " + main + " is now there\r\n"),
            std::string::npos)
      << DailyLog();
  EXPECT_EQ(Sha256(other), otherBefore);
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// Another instance of the program locks the recording again (its user
// closed it, keeping its size and time) after the tool read it: the tool's
// plain result never goes over it, and the user learns that the tags were
// not put in.
TEST_F(UserFiles, ARecordingLockedByAnotherInstanceDuringTheSaveStaysLocked) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_a.mp4", 1);
  const QByteArray locked = Sha256(file);
  // The other instance holds it unlocked: this one finds it plain.
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  UseTool("exiftool \"$@\"\nstatus=$?\ntouch \"" + dir.file("ended") + "\"\nwhile [ ! -e \"" + dir.file("go") +
          "\" ]; do sleep 0.02; done\nexit $status\n");
  f->ui.cbTitle->setEditText("Evening");
  QTimer other;
  QObject::connect(&other, &QTimer::timeout, [&] {
    if (!QFileInfo::exists(Q(dir.file("ended"))) || QFileInfo::exists(Q(dir.file("go")))) return;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    WriteAll(dir.file("go"), "");
  });
  other.start(5);
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  other.stop();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains("During the save another program locked " + Q(file) + " again. The new tags were "
                                 "not put into it"))
      << box->Text.toStdString();
  // The main cell takes it up again, unlocked while it plays, and lets it
  // go locked as it was.
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1; }));
  Close(f);
  EXPECT_EQ(Sha256(file), locked);
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(UserFiles, AChannelFolderWhoseNameEndsInABlankPlays) {
  // The folder with the blank, and none without it.
  const std::string folder = dir.file("ch2 ");
  const std::string a = Recording(folder, RecName({"A", 0, 3}), 3, true);
  const QByteArray aBefore = Sha256(a);
  const std::string main = Recording(dir.path(), RecName({"M", 0, 6}), 6, false);
  ASSERT_FALSE(QFileInfo::exists(Q(dir.file("ch2"))));
  // Stored as it stands, blank and all, the way a hand or an older version
  // wrote it.
  WriteAll(Ini(), "[WinStatus]\r\nChannel=1\r\n[SubChannelFolder]\r\nPath1=" + folder + "\r\n");
  auto f = Open();
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_EQ(Cells[1].edFolder->text(), Q(folder));
  OpenListed(f.get(), {Q(main)}, 0);
  EXPECT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && FileOf(1) == Q(a); }, kCap));
  EXPECT_EQ(ReadAll(a).substr(0, 3), std::string(3, '\0'));
  // Edited to another such name, it is stored so that it reads back whole.
  Cells[1].edFolder->setText(Q(folder + " "));
  Close(f);
  EXPECT_EQ(Sha256(a), aBefore);
  EXPECT_EQ(platform::TIniFile(Ini()).ReadString("SubChannelFolder", "Path1", ""), folder + " ");
}

// The program is killed while the real tool writes the tags of a locked
// recording; the tool goes on. A start meanwhile leaves the recording to it,
// and once the tool has ended locks it again in the same run, as it was:
// the program never saw the tool's result whole, so it never takes the
// recording's place. The result is kept for the user, under a name told.
TEST_F(UserFiles, AStartDuringATagWriteLeavesTheRecordingToItUntilItEnds) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_w.mp4", 1);
  const QByteArray before = Sha256(file);
  UseTool("touch \"" + dir.file("started") + "\"\nwhile [ ! -e \"" + dir.file("go") +
          "\" ]; do sleep 0.02; done\nexec exiftool \"$@\"\n");
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  KillDuringTagWrite(file, {"evening", "", 4}, [&] { return QFileInfo::exists(Q(dir.file("started"))); });
  ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);
  StartAlone([&] {
    EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
    EXPECT_NE(logged.find(file + " not locked again yet: its tag write is still under way\r\n"), std::string::npos)
        << logged;
    // The tool ends: this run locks the recording again, as it was.
    WriteAll(dir.file("go"), "");
    EXPECT_TRUE(WaitFor([&] { return FileLockState(Q(file)) == TLockState::Locked; }, 120000));
    EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); }));
    EXPECT_TRUE(BoxShown());
  });
  EXPECT_NE(logged.find(file + " locked again after the program was ended\r\n"), std::string::npos) << logged;
  const std::string kept = dir.file("DEV01_U120230101120000_w (new tags).mp4");
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown[0].contains("The information was not saved to " + Q(file))) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains("is kept as " + Q(kept))) << shown[0].toStdString();
  EXPECT_EQ(Sha256(file), before);
  EXPECT_EQ(TitleOfLocked(kept), "evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// A save of a recording whose tool from an earlier run still writes is
// refused with the reason; the earlier result is not orphaned, and the
// recording ends as it arrived.
TEST_F(UserFiles, ASaveWhileTheToolOfAnEarlierRunStillWritesIsRefused) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_e.mp4", 1);
  const QByteArray before = Sha256(file);
  // Only the first run of the tool waits.
  UseTool("if [ ! -e \"" + dir.file("started") + "\" ]; then touch \"" + dir.file("started") +
          "\"; while [ ! -e \"" + dir.file("go") + "\" ]; do sleep 0.02; done; fi\nexec exiftool \"$@\"\n");
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  KillDuringTagWrite(file, {"evening", "", 4}, [&] { return QFileInfo::exists(Q(dir.file("started"))); });
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  f->ui.cbTitle->setEditText("Later");
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains("An earlier save of " + Q(file) + " is still under way")) << box->Text.toStdString();
  // The earlier tool ends: its result is kept for the user.
  auto kept = AnswerNextBox();
  WriteAll(dir.file("go"), "");
  ASSERT_TRUE(WaitFor([&] { return kept->Shown; }, 120000));
  const std::string keptName = dir.file("DEV01_U120230101120000_e (new tags).mp4");
  EXPECT_TRUE(kept->Text.contains("is kept as " + Q(keptName))) << kept->Text.toStdString();
  Close(f);
  EXPECT_EQ(Sha256(file), before);
  EXPECT_EQ(TitleOfLocked(keptName), "evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// The program is killed during a tag write and the real tool ends with its
// result cut short (it may write no more than 16 MB), then the recording is
// touched. The next start leaves the recording as it was, locked, and keeps
// the part written under a name it tells, in a box.
TEST_F(UserFiles, AResultCutShortNeverTakesTheRecordingsPlace) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LongLockedVideo("DEV01_U120230101120000_k.mp4");
  const QByteArray before = Sha256(file);
  UseTool("echo $$ > \"" + dir.file("pid") + "\"\nulimit -f 32000\nexec exiftool \"$@\"\n");
  KillDuringTagWrite(file, {"Evening %1", "left %2 lane %%", 3}, [&] { return ReadAll(dir.file("pid")).size() > 1; });
  ASSERT_TRUE(WaitFor([&] { return !Held(file); }, 120000));
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);  // a backup program, say
  StartAlone([&] {
    EXPECT_EQ(Sha256(file), before);
    EXPECT_TRUE(BoxShown());
  });
  const std::string kept = dir.file("DEV01_U120230101120000_k (new tags).mp4");
  ASSERT_FALSE(shown.empty());
  const QString& box = shown[0];
  EXPECT_EQ(icons[0], QMessageBox::Warning);
  EXPECT_TRUE(box.contains("The information was not saved to " + Q(file))) << box.toStdString();
  EXPECT_TRUE(box.contains("category \"Evening %1\", comment \"left %2 lane %%\", 3 stars")) << box.toStdString();
  EXPECT_TRUE(box.contains("which may not be whole, is kept as " + Q(kept))) << box.toStdString();
  EXPECT_LT(QFileInfo(Q(kept)).size(), QFileInfo(Q(file)).size());
  EXPECT_GT(QFileInfo(Q(kept)).size(), 0);
  const std::string log = logged;
  for (const std::string& line : {file + " locked again after the program was ended\r\n",
                                  file + " tags not saved: the program was ended during the write; they were "
                                         "category \"Evening %1\", comment \"left %2 lane %%\", 3 stars\r\n",
                                  kept + " kept: the tag writer's copy of " + file + ", which may not be whole\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  EXPECT_EQ(Sha256(file), before);
}

// The program is killed while it copies the tool's whole result into the
// recording: the next start finishes the copy from the result the journal
// shows whole, locks the recording again, with its new tags, and says so.
TEST_F(UserFiles, AKillWhileTheResultGoesIntoTheRecordingIsMendedAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LongLockedVideo("DEV01_U120230101120000_o.mp4");
  UseTool("exec exiftool \"$@\"\n");
  KillInTheCopy(file, {"Evening", "", 3});
  const std::string copy = ReadAll(dir.file("result"));
  ASSERT_TRUE(QFileInfo::exists(Q(copy)));
  const std::string whole = ReadAll(copy);
  ASSERT_NE(ReadAll(file), whole);  // half copied
  // The watch copies.
  ASSERT_TRUE(StartTellingAndSettled());
  EXPECT_FALSE(QFileInfo::exists(Q(copy)));
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_NE(logged.find(file + " restored whole with its new tags from the tag writer's copy, locked again\r\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(icons[0], QMessageBox::Warning);
  EXPECT_TRUE(shown[0].contains(Q(file) + " was restored whole, with its new tags")) << shown[0].toStdString();
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
  EXPECT_TRUE(ReadAll(file) == whole);
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
  EXPECT_EQ(TitleOfLocked(file), "Evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// The recording reached through a symbolic link to it or to its folder, the
// recording itself in another folder; the program killed while it copies
// the tool's result into the recording, or while it merely holds it
// unlocked. The next start finishes the copy into the recording the link
// leads to, and locks it again; nothing is kept aside, and nothing said of
// a file changed.
namespace {
struct TLinked {
  const char* id;
  bool toFolder, inTheCopy;
};
class ThroughALink : public UserFiles, public ::testing::WithParamInterface<TLinked> {};
void PrintTo(const TLinked& c, std::ostream* out) { *out << c.id; }
}  // namespace

TEST_P(ThroughALink, ARecordingLeftByAKillIsMendedAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TLinked& c = GetParam();
  const std::string name = "DEV01_U120230101120000_s.mp4", store = dir.file("store");
  ASSERT_TRUE(QDir().mkpath(Q(store)));
  const std::string file = store + "/" + name;
  ASSERT_EQ(::rename(LongLockedVideo(name, 14).c_str(), file.c_str()), 0);
  const QByteArray arrived = Sha256(file);
  const std::string link = c.toFolder ? dir.file("linked") : dir.file(name);
  const std::string given = c.toFolder ? link + "/" + name : link;
  ASSERT_EQ(::symlink(c.toFolder ? store.c_str() : file.c_str(), link.c_str()), 0);
  UseTool("exec exiftool \"$@\"\n");
  if (c.inTheCopy) {
    KillInTheCopy(given, {"Evening", "", 3});
    ASSERT_TRUE(ResultWhole());
  } else {
    KilledAfter([&] {
      TUserFiles::UseLockJournal(Q(Journal()));
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(Q(given), wasLocked);
    });
    ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);
  }
  StartAlone([&] {
    EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); }));
    if (c.inTheCopy) {
      EXPECT_TRUE(BoxShown());
    }
  });
  if (c.inTheCopy) {
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown[0].contains(" was restored whole, with its new tags")) << shown[0].toStdString();
    for (const char* never : {"no longer under its name", "damaged", "(new tags"})
      EXPECT_FALSE(shown[0].contains(never)) << shown[0].toStdString();
  } else {
    EXPECT_NE(logged.find(" locked again after the program was ended\r\n"), std::string::npos) << logged;
  }
  EXPECT_FALSE(!shown.empty() && !c.inTheCopy) << shown[0].toStdString();
  struct stat st{};
  EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  if (c.inTheCopy)
    ExpectLockedWithTitle(file, "Evening");
  else
    EXPECT_EQ(Sha256(file), arrived);
  EXPECT_EQ(QDir(Q(store)).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden), QStringList());
  EXPECT_EQ(QDir(Q(dir.path())).entryList({"*(new tags*"}, QDir::Files), QStringList());
}

INSTANTIATE_TEST_SUITE_P(UserFiles, ThroughALink,
                         ::testing::Values(TLinked{"LinkToTheFileKilledInTheCopy", false, true},
                                           TLinked{"LinkToTheFolderKilledInTheCopy", true, true},
                                           TLinked{"LinkToTheFileKilledWhileInUse", false, false}),
                         [](const ::testing::TestParamInfo<TLinked>& info) { return info.param.id; });

// A second thing going wrong around a tag save of a locked recording: the
// journal cannot be written, the whole result is gone or cut short, another
// program writes to the recording, a second save of it comes, the disk
// refuses a late size change or flush, the recording is read-only, a start
// cannot lock it again. In each case the recording ends locked (or the user
// learns that it could not be), holding either its own bytes or the whole
// new recording, or the next start says that it may be damaged and where;
// what the save said and what the next start says are true. One test per
// case: each starts the program twice.
namespace {
enum class TFault { JournalBeforeTool, JournalWhenWhole, JournalAfterCopy, ReadOnly, ResultGone, ResultShort,
                    Appended, Appended16, Replaced, MovedAway, SecondSave, TruncateRefused, FlushFails,
                    ResultFlushFails, FolderFlushFails, JournalFlushFails, CannotFlush, RelockFails, KilledWhenWhole,
                    ChangedInCopyLongName, CopiedUnjournaled, CopiedUnjournaledThenAppended, DropFolderFlushFails,
                    AdmissionFolderFlushFails };
enum class TBytes { Own, Result, AsFound, Damaged };
struct TSecondFault {
  const char* id;
  TFault fault;
  bool stopInCopy;       // killed while the result goes into the recording
  const char* saveSays;  // in what the save said ("" when it said nothing)
  TBytes bytes;
  QStringList startSays;  // in the next start's box (none when empty)
  TLockState lock = TLockState::Locked;
  QStringList startNeverSays = {};
  const char* fileName = "DEV01_U120230101120010_t.mp4";
};
// Words of the user's that look like places of a text: told as typed.
const TTagValues kOddTags{"C%1x %2", "%% and %1", 3};

const std::vector<TSecondFault>& SecondFaults() {
  const QString told = "category \"C%1x %2\", comment \"%% and %1\", 3 stars";
  const QStringList moved = {"is no longer under its name", "may be damaged",
                             "The whole recording, with the new tags, is"};
  // Too long a name for " (new tags)": the result cannot be named so.
  static const std::string longName = "DEV01_U120230101120010_" + std::string(220, 'n') + ".mp4";
  static const std::vector<TSecondFault> cases = {
      {"JournalUnwritableBeforeTheToolRuns", TFault::JournalBeforeTool, false, "cannot be written", TBytes::Own, {}},
      {"JournalUnwritableWhenTheResultIsWhole", TFault::JournalWhenWhole, false, "cannot be written", TBytes::Own,
       {}},
      // The journal's disk is full once the copy began: the journal says
      // that the copy ended at its next write, and the next start finds
      // nothing to settle.
      {"JournalUnwritableOnceTheCopyBegan", TFault::JournalAfterCopy, false, "", TBytes::Result, {}},
      // The copy ran to its end, only its end can never be journaled: the
      // save says so, and the next start says no more than that.
      {"CopiedNeverJournaled", TFault::CopiedUnjournaled, false, "(Input/output error), so it does not say that",
       TBytes::Result, {"holds its new tags (" + told + ")"}, TLockState::Locked, {"cut off", "damaged"}},
      // The write that says so fails once: the journal says it at its next
      // write, and a later write of another program's is no save cut off.
      {"CopiedUnjournaledOnceThenAnotherProgramWrites", TFault::CopiedUnjournaledThenAppended, false, "", TBytes::AsFound,
       {}},
      {"ReadOnlyRecording", TFault::ReadOnly, false, "is read-only", TBytes::Own, {}},
      // Killed in the second step of the copy: the first step's bytes are the result's.
      {"KillInTheCopyWholeResultDeleted", TFault::ResultGone, true, "", TBytes::Damaged,
       {"may be damaged from byte 67108864 on", "The whole recording with the new tags (" + told + ") is gone"}},
      {"KillInTheCopyResultOneByteShort", TFault::ResultShort, true, "", TBytes::Damaged,
       {"may be damaged from byte ", "which is not whole, is kept as"}},
      {"KillInTheCopyThenBytesAppended", TFault::Appended, true, "", TBytes::AsFound,
       {"was changed by another program", "The whole recording, with the new tags, is", "It stays unlocked."}},
      {"KillEarlyInTheCopyThen16BytesAppended", TFault::Appended16, true, "", TBytes::AsFound,
       {"was changed by another program", "The whole recording, with the new tags, is"}},
      // Killed once the result was whole, before the copy's first byte:
      // nothing of the save reached the recording.
      {"KillBeforeTheCopyThen16BytesAppended", TFault::KilledWhenWhole, true, "", TBytes::AsFound,
       {"was changed by another program", "before any of the new tags", "It stays unlocked.",
        "The whole recording, with the new tags, is"},
       TLockState::Plain, {"may be damaged"}},
      {"KillInTheCopyThenAnotherFileUnderTheName", TFault::Replaced, true, "", TBytes::AsFound, moved},
      {"KillInTheCopyThenTheRecordingMovedAway", TFault::MovedAway, true, "", TBytes::AsFound, moved},
      {"CopyFailsThenASecondSave", TFault::SecondSave, false, "", TBytes::Result, {}},
      {"SizeChangeRefusedAfterTheCopy", TFault::TruncateRefused, false, "", TBytes::Result, {}},
      // A flush that fails keeps the whole result and its record: the next
      // start writes it into the recording again.
      {"FlushOfTheRecordingFailsAfterTheCopy", TFault::FlushFails, false, "may not be whole on the disk",
       TBytes::Result, {"was restored whole, with its new tags"}},
      {"FlushOfTheResultFails", TFault::ResultFlushFails, false, "Input/output error", TBytes::Own, {}},
      {"FlushOfTheResultsFolderFails", TFault::FolderFlushFails, false, "Input/output error", TBytes::Own, {}},
      {"FlushOfTheJournalFails", TFault::JournalFlushFails, false, "cannot be written", TBytes::Own, {}},
      {"AFileSystemThatCannotFlush", TFault::CannotFlush, false, "", TBytes::Result, {}},
      // The journal's folder cannot be flushed once the record is dropped:
      // the record is gone from the file all the same, and no later write
      // of this run puts it back, so another program's later write to the
      // recording is none of the next start's business.
      {"FolderFlushFailsOnceTheRecordIsDroppedThenAnotherProgramWrites", TFault::DropFolderFlushFails, false, "",
       TBytes::AsFound, {}},
      // The journal's folder cannot be flushed once the save's first record
      // is written: the save is refused, and its record leaves the journal,
      // so the next start says nothing of it.
      {"FolderFlushFailsAtTheSavesFirstRecord", TFault::AdmissionFolderFlushFails, false, "cannot be written",
       TBytes::Own, {}},
      // Killed with every byte copied: the recording holds the result.
      {"KillInTheCopyLockRefusedAtTheStart", TFault::RelockFails, true, "", TBytes::Result,
       {"holds its new tags (" + told + ")", "It could not be locked again."}, TLockState::Plain},
      // Another program's change during the copy, the result kept under its
      // working name: the next start keeps it, never copies it over.
      {"ChangedDuringTheCopyResultNotRenamed", TFault::ChangedInCopyLongName, false, "Another program changed",
       TBytes::AsFound, {"was changed by another program", "The whole recording, with the new tags, is"},
       TLockState::Locked, {"restored whole"}, longName.c_str()},
  };
  return cases;
}

class SecondFault : public UserFiles, public ::testing::WithParamInterface<size_t> {};
}  // namespace

TEST_P(SecondFault, ASaveWithASecondFaultEndsInATrueStateAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TSecondFault& c = SecondFaults()[GetParam()];
  const QString kept = "(new tags).mp4";
  UseTool("exec exiftool \"$@\"\n");
  // Past one step of the copy (64 MB) where it is cut off early.
  const std::string file = LongLockedVideo(c.fileName,
                                           c.fault == TFault::Appended16 || c.fault == TFault::ResultGone ? 14 : 1);
  const QByteArray before = Sha256(file);
  for (const char* f : {"said", "result.bin", "calls"}) ::unlink(dir.file(f).c_str());
  const std::string full = Journal() + ".new";
  KilledAfter([&] {
    TUserFiles::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
    if (c.fault == TFault::ReadOnly) ::chmod(file.c_str(), 0444);
    if (c.fault == TFault::JournalBeforeTool) apptest::FailNextJournalWrite();
    if (c.fault == TFault::AdmissionFolderFlushFails)
      SetDurableStepHook([folder = dir.path(), failed = std::make_shared<bool>(false)](const char* what,
                                                                                     const std::string& n) {
        const auto& tags = ::Journal().Records().Tags;
        const bool admitted = std::any_of(tags.begin(), tags.end(),
                                          [](const auto& t) { return t.second.State == TTagState::Admitted; });
        if (*failed || !admitted || std::string(what) != "flush" || n != folder) return 0;
        *failed = true;
        return EIO;
      });
    auto save = [&](const TTagValues& tags, bool last) {
      auto* own = new TUnlockedFileWrite(Q(file), tags);
      if (!own->Refused().isEmpty()) {
        WriteAll(dir.file("said"), own->Refused().toStdString());
        return;
      }
      QStringList lines;
      RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + tags.Title, "-Rating=" + QString::number(tags.Rating),
                     "-o", own->ToolOutput(), own->ToolInput()},
                    lines, 0);
      WriteAll(dir.file("result.bin"), ReadAll(own->ToolOutput().toStdString()));
      if (c.fault == TFault::JournalWhenWhole) apptest::FailNextJournalWrite();
      if (c.fault == TFault::TruncateRefused) gRefuseTruncate = true;
      const std::string folder = dir.path();
      if (c.fault == TFault::FlushFails) gFlushFault = [file](const std::string& n) { return n == file ? EIO : 0; };
      if (c.fault == TFault::ResultFlushFails)
        gFlushFault = [](const std::string& n) { return n.find("/.talvex-tags-") != std::string::npos ? EIO : 0; };
      if (c.fault == TFault::FolderFlushFails)
        gFlushFault = [folder](const std::string& n) { return n == folder ? EIO : 0; };
      if (c.fault == TFault::JournalFlushFails)
        gFlushFault = [full](const std::string& n) { return n == full ? EIO : 0; };
      if (c.fault == TFault::CannotFlush) gFlushFault = [](const std::string&) { return EINVAL; };
      if (c.fault == TFault::JournalAfterCopy) gJournalFullInCopy = full;
      if (c.fault == TFault::CopiedUnjournaled || c.fault == TFault::CopiedUnjournaledThenAppended)
        SetDurableStepHook([once = c.fault == TFault::CopiedUnjournaledThenAppended,
                            failed = std::make_shared<bool>(false)](const char* what, const std::string&) {
          for (const auto& [key, t] : ::Journal().Records().Tags)
            if (!(once && *failed) && std::string(what) == "journal write" && t.State == TTagState::Copied) {
              *failed = true;
              return EIO;
            }
          return 0;
        });
      if (c.fault == TFault::DropFolderFlushFails)
        SetDurableStepHook([folder, tagged = std::make_shared<bool>(false)](const char* what, const std::string& n) {
          const bool tags = !::Journal().Records().Tags.empty();
          if (tags) *tagged = true;
          return *tagged && !tags && std::string(what) == "flush" && n == folder ? EIO : 0;
        });
      if (c.fault == TFault::KilledWhenWhole)
        StopWhenWhole();
      if (c.fault == TFault::ChangedInCopyLongName)
        gAfterCopyStep = [file] { std::ofstream(file, std::ios::app | std::ios::binary) << std::string(1 << 20, 'a'); };
      gFailInCopy = c.fault == TFault::SecondSave && !last;
      gStopInCopy = c.stopInCopy;
      gStopInCopyFrom = c.fault == TFault::ResultGone ? off_t(64) << 20 : 0;
      gNoteFileCalls = last;
      QString said = own->PutInPlace([](const std::function<void()>& copy) { copy(); });
      if (said.isEmpty()) said = own->JournalCopyEnded();
      gNoteFileCalls = gFailInCopy = gRefuseTruncate = false;
      WriteAll(dir.file("calls"), gFileCalls.join('\n').toStdString());
      gFlushFault = nullptr;
      delete own;
      SetDurableStepHook(nullptr);
      if (last) WriteAll(dir.file("said"), said.toStdString());
    };
    if (c.fault == TFault::SecondSave) save({"First", "", 2}, false);
    save(kOddTags, true);
    TUserFiles::Locks().EncVideoFile(Q(file));
  });
  ::unlink(full.c_str());
  // A record dropped from the file stays dropped.
  if (c.fault == TFault::DropFolderFlushFails) EXPECT_EQ(ReadAll(Journal()), "");
  ::chmod(file.c_str(), 0644);
  const QString said = QString::fromStdString(ReadAll(dir.file("said")));
  EXPECT_TRUE(c.stopInCopy || (*c.saveSays ? said.contains(c.saveSays) : said.isEmpty())) << said.toStdString();
  const QStringList left = QDir(Q(dir.path())).entryList({".talvex-tags-*"}, QDir::Files | QDir::Hidden);
  if (c.fault == TFault::ResultGone) {
    ASSERT_EQ(left.size(), 1);
    ::unlink((dir.file("") + left[0].toStdString()).c_str());
  } else if (c.fault == TFault::ResultShort) {
    ASSERT_EQ(left.size(), 1);
    const std::string r = dir.file("") + left[0].toStdString();
    ASSERT_EQ(::truncate(r.c_str(), QFileInfo(Q(r)).size() - 1), 0);
  } else if (c.fault == TFault::Appended || c.fault == TFault::Appended16 || c.fault == TFault::KilledWhenWhole ||
             c.fault == TFault::CopiedUnjournaledThenAppended || c.fault == TFault::DropFolderFlushFails) {
    std::ofstream(file, std::ios::app | std::ios::binary) << std::string(c.fault == TFault::Appended ? 1 << 20 : 16, 'a');
  } else if (c.fault == TFault::Replaced || c.fault == TFault::MovedAway) {
    ASSERT_EQ(::rename(file.c_str(), (file + ".old").c_str()), 0);
    if (c.fault == TFault::Replaced) WriteAll(file, "another file");
  }
  const QByteArray oldAtStart = Sha256(file + ".old");
  const QByteArray atStart = Sha256(file);
  if (c.fault == TFault::RelockFails) gFailHeaderOf = file;
  // A recording that could not be locked again stays journaled for the next start.
  const auto settled = [&] {
    if (c.fault != TFault::RelockFails) return !QFileInfo::exists(Q(Journal()));
    const TJournalRead read = ReadJournal(Q(Journal()));
    return read.Tags.empty() && read.Files.size() == 1 && read.Files.begin()->second.Path == file.c_str();
  };
  StartAlone([&] {
    EXPECT_TRUE(WaitFor(settled));
    if (!c.startSays.isEmpty()) {
      EXPECT_TRUE(BoxShown()) << logged;
    }
  }, settled);
  gFailHeaderOf.clear();
  QString told;
  if (c.startSays.isEmpty()) {
    EXPECT_TRUE(shown.empty()) << shown[0].toStdString();
  } else if (!shown.empty()) {
    told = shown[0];
    for (const QString& text : c.startSays) EXPECT_TRUE(told.contains(text)) << told.toStdString();
    for (const QString& text : c.startNeverSays) EXPECT_FALSE(told.contains(text)) << told.toStdString();
  }
  if (c.bytes != TBytes::AsFound || c.lock == TLockState::Plain) {
    EXPECT_EQ(FileLockState(Q(file)), c.lock);
  }
  if (c.fault == TFault::RelockFails) {
    StartAlone([&] { EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); })); });
    EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  }
  const QByteArray now = Sha256(file);
  EXPECT_EQ(now, c.bytes == TBytes::Own ? before : c.bytes == TBytes::AsFound ? atStart : now);
  // The recording moved away, half copied, is left as it is too.
  EXPECT_EQ(Sha256(file + ".old"), oldAtStart);
  ::unlink((file + ".old").c_str());
  if (c.bytes == TBytes::Result) {
    // The result's name is on disk before the journal calls it whole.
    const QStringList calls = QString::fromStdString(ReadAll(dir.file("calls"))).split('\n');
    const auto whole = std::find_if(calls.begin(), calls.end(), [](const QString& call) {
      return call.startsWith("rename ") && call.endsWith("unlocked.lst");
    });
    EXPECT_TRUE(c.stopInCopy || std::find(calls.begin(), whole, "fsync " + Q(dir.path())) != whole)
        << calls.join('\n').toStdString();
    const bool locked = FileLockState(Q(file)) == TLockState::Locked;
    ASSERT_TRUE(!locked || TUserFiles::Locks().XorFile(Q(file)));
    EXPECT_TRUE(ReadAll(file) == ReadAll(dir.file("result.bin")));
    ASSERT_TRUE(!locked || TUserFiles::Locks().XorFile(Q(file)));
  }
  // No working file of the program is left behind, but for a result that
  // cannot be named otherwise; a result kept bears the name told.
  const QStringList working = QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden);
  if (c.fault == TFault::ChangedInCopyLongName) {
    ASSERT_EQ(working.size(), 1);
    EXPECT_TRUE(told.contains(working[0])) << told.toStdString();
    ::unlink((dir.file("") + working[0].toStdString()).c_str());
  } else {
    EXPECT_EQ(working, QStringList());
  }
  for (const QString& k : QDir(Q(dir.path())).entryList({"*" + kept}, QDir::Files)) {
    EXPECT_TRUE(told.contains(k)) << told.toStdString();
    ::unlink((dir.file("") + k.toStdString()).c_str());
  }
  ::unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(UserFiles, SecondFault, ::testing::Range<size_t>(0, SecondFaults().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return SecondFaults()[info.param].id; });

// A start after a kill in the copy finds another instance holding the
// recording, whose user then appends 2 MB to it. The recording is looked at
// only once it is held (by the watch, once the other lets go; the window
// is up meanwhile): the append stays, and the whole result is kept for the
// user, not copied over it.
TEST_F(UserFiles, AStartJudgesTheRecordingOnlyOnceItHoldsIt) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LongLockedVideo("DEV01_U120230101120000_h.mp4");
  UseTool("exec exiftool \"$@\"\n");
  KillInTheCopy(file, {"Evening", "", 3});
  const std::string copy = ReadAll(dir.file("result"));
  ASSERT_TRUE(QFileInfo::exists(Q(copy)));
  const std::string atKill = ReadAll(file);
  const std::string more(2 << 20, 'a');
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int fd) {
    apptest::AwaitFile(go);
    if (::pwrite(fd, more.data(), more.size(), off_t(atKill.size())) != ssize_t(more.size())) ::_exit(1);
  });
  ASSERT_TRUE(other.Held());
  StartAlone([&] {
    WriteAll(go, "");
    EXPECT_TRUE(other.Wait());
    EXPECT_TRUE(BoxShown());
  });
  ASSERT_FALSE(shown.empty());
  const QString& box = shown[0];
  EXPECT_TRUE(box.contains(Q(file) + " was changed by another program")) << box.toStdString();
  EXPECT_FALSE(box.contains("restored whole")) << box.toStdString();
  EXPECT_TRUE(ReadAll(file) == atKill + more);
  const std::string kept = dir.file("DEV01_U120230101120000_h (new tags).mp4");
  EXPECT_TRUE(box.contains(Q(kept))) << box.toStdString();
  EXPECT_EQ(TitleOfLocked(kept), "Evening");
}

// Two saves were cut off by a kill; the start that settles them is itself
// ended once it restored the first, while another instance holds the
// second recording. The journal on disk said so before the start went on:
// the next start says nothing of the first, which is whole and locked.
TEST_F(UserFiles, AStartEndedAfterItRestoredARecordingLeavesATrueJournal) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseTool("exec exiftool \"$@\"\n");
  // Past one step of the copy (64 MB) each.
  std::string a = LongLockedVideo("DEV01_U120230101120000_a.mp4", 14);
  std::string b = LongLockedVideo("DEV01_U120230101120000_b.mp4", 14);
  struct stat sa{}, sb{};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  // The start takes the records in the order of their files' numbers.
  if (sb.st_ino < sa.st_ino) std::swap(a, b);
  // a's copy fails half way (its whole result kept for the next start),
  // b's is killed half way.
  KilledAfter([&] {
    TUserFiles::UseLockJournal(Q(Journal()));
    for (const std::string& file : {a, b}) {
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
      auto* own = new TUnlockedFileWrite(Q(file), {"Evening", "", 3});
      QStringList lines;
      RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=Evening", "-Rating=3", "-o", own->ToolOutput(),
                     own->ToolInput()},
                    lines, 0);
      WriteAll(file + ".result", ReadAll(own->ToolOutput().toStdString()));
      gCopyWrites = 0;
      gFailInCopy = file == a;
      gStopInCopy = file == b;
      own->PutInPlace([](const std::function<void()>& copy) { copy(); });
      gFailInCopy = false;
      delete own;
    }
  });
  ASSERT_EQ(ReadJournal(Q(Journal())).Tags.size(), 2u);
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(b, [&](int) { apptest::AwaitFile(go); });
  ASSERT_TRUE(other.Held());
  // The program itself, with this application folder.
  QProcess instance;
  StartInstance(instance, dir.path());
  // Ended once a's result is gone (its copy done), b's waiting.
  const auto results = [&] { return QDir(Q(dir.path())).entryList({".talvex-tags-*"}, QDir::Files | QDir::Hidden); };
  ASSERT_EQ(results().size(), 2);
  const bool restoredOne = WaitFor([&] { return results().size() == 1; }, 120000);
  instance.kill();
  instance.waitForFinished();
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  ASSERT_TRUE(restoredOne);
  // a was restored before the start was ended.
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(a)));
  const bool restored = ReadAll(a) == ReadAll(a + ".result");
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(a)));
  ASSERT_TRUE(restored);
  StartAlone([&] { EXPECT_TRUE(BoxShown()); });
  ASSERT_FALSE(shown.empty());
  EXPECT_FALSE(shown[0].contains(Q(a))) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains(Q(b) + " was restored whole")) << shown[0].toStdString();
  EXPECT_EQ(FileLockState(Q(a)), TLockState::Locked);
  EXPECT_EQ(FileLockState(Q(b)), TLockState::Locked);
  EXPECT_EQ(TitleOfLocked(a), "Evening");
  EXPECT_EQ(TitleOfLocked(b), "Evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// Two instances of the program, from two application folders: the other
// one (the program itself, started apart) holds a locked recording
// unlocked, this one saves its tags, and the other is closed, locking the
// recording again, in the moment between the save's check of the recording
// and its copy. The lock waits for the copy's end: the recording ends
// locked, with the new tags.
TEST_F(UserFiles, ALockByAnotherInstanceWaitsForTheSavesCopy) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  apptest::Input x;
  if (!x.Ready()) GTEST_SKIP() << "no test extension on this display";
  const std::string file = LockedVideo("DEV01_U120230101120000_i.mp4", 1);
  TInstance instance;
  StartInstance(instance, dir.file("other"));
  uint32_t window = 0;
  QPoint at;
  ASSERT_TRUE(ShownWindow(instance, x, window, at));
  {
    // Over its file list.
    apptest::XdndDrop drop(window, at + QPoint(60, 200), {file});
    ASSERT_TRUE(WaitFor([&] { return drop.Finished(); }, 60000));
  }
  ASSERT_TRUE(WaitFor([&] { return FileLockState(Q(file)) == TLockState::Plain; }, 60000));

  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  UseTool("exec exiftool \"$@\"\n");
  f->ui.cbTitle->setEditText("Evening");
  // After the check, before the copy.
  bool closed = false;
  gOnRename = [&](const std::string& to) {
    if (closed || to != Journal() || !ResultWhole()) return;
    closed = true;
    x.CloseRequest(window);
    // No events here: the save is in the middle of its step. The cap only
    // stops a hang.
    for (int i = 0; i < 12000 && FileLockState(Q(file)) != TLockState::Locked && !Awaited(file); ++i) ::usleep(5000);
  };
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  gOnRename = nullptr;
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information) << box->Text.toStdString();
  ASSERT_TRUE(instance.waitForFinished(60000));
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_EQ(TitleOfLocked(file), "Evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// Two instances of the program save the tags of one recording: the other
// one (a copy of the program with an application folder and journal of its
// own) comes to its check while this one holds the recording for its copy.
// It waits for the copy's end, finds the recording written to, and says
// so; the recording holds this save's tags.
TEST_F(UserFiles, ASaveByAnotherInstanceWaitsForThisSavesCopy) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_s.mp4", 1);
  const std::string other = dir.file("other");
  QDir().mkpath(Q(other));
  UseTool("exec exiftool \"$@\"\n");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t instance = ::fork();
  ASSERT_GE(instance, 0);
  if (instance == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    TUserFiles::UseLockJournal(Q(other + "/unlocked.lst"));
    auto* own = new TUnlockedFileWrite(Q(file), {"Other", "", 1});
    QStringList lines;
    RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=Other", "-Rating=1", "-o", own->ToolOutput(), own->ToolInput()},
                  lines, 0);
    WriteAll(dir.file("said"), own->PutInPlace([](const std::function<void()>& copy) { copy(); }).toStdString());
    delete own;
    ::_exit(0);
  }
  ::close(go[0]);
  auto end = qScopeGuard([&] {
    ::close(go[1]);
    ::waitpid(instance, nullptr, 0);
  });
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  f->ui.cbTitle->setEditText("Evening");
  bool started = false;
  gOnRename = [&](const std::string& to) {
    if (started || to != Journal() || !ResultWhole()) return;
    started = true;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // No events here: the save is in the middle of its step. The cap only
    // stops a hang.
    for (int i = 0; i < 12000 && !QFileInfo::exists(Q(dir.file("said"))) && !Awaited(file); ++i) ::usleep(5000);
  };
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  gOnRename = nullptr;
  EXPECT_TRUE(started);
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information) << box->Text.toStdString();
  int status = -1;
  ASSERT_EQ(::waitpid(instance, &status, 0), instance);
  EXPECT_EQ(status, 0);
  const QString said = QString::fromStdString(ReadAll(dir.file("said")));
  EXPECT_TRUE(said.contains("During the save another program wrote to " + Q(file))) << said.toStdString();
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_EQ(TitleOfLocked(file), "Evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// Two instances of the program cross their saves on two recordings: this
// one saves into R1 while the other (the program itself, from an
// application folder of its own) saves into R2, and each is asked to close
// meanwhile, which locks again the recording the other saves into: this one
// unlocked R2, the other R1. The other's close waits for R1, which this
// one's copy holds, on its window's thread and shows that. Its user waits
// it out, or gives up with a termination signal, which it answers at once,
// while this one's copy still holds R1 (held until the other has ended).
// Both end; each recording holds the tags saved into it and nothing else
// changed; R2 is locked again at this one's close; R1 at the other's, or,
// when the other gave up, left plain for its next start, which says that
// it stays unlocked: it changed meanwhile.
struct TCrossCase {
  const char* name;
  bool giveUp;
};

class CrossingSaves : public UserFiles, public ::testing::WithParamInterface<TCrossCase> {};

TEST_P(CrossingSaves, BothInstancesEndWithBothRecordingsWholeAndTrulyLocked) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  apptest::Input x;
  if (!x.Ready()) GTEST_SKIP() << "no test extension on this display";
  const bool giveUp = GetParam().giveUp;
  const std::string r1 = LockedVideo("DEV01_U120230101120000_1.mp4", 1);
  const std::string r2 = LockedVideo("DEV01_U120230101120000_2.mp4", 2);
  // What the tool makes of a recording with the tags given, locked.
  const auto savedAs = [&](const std::string& file, const QStringList& tags) {
    const std::string plain = file + ".plain.mp4", made = file + ".made.mp4";
    WriteAll(plain, ReadAll(file));
    EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(plain)));
    QStringList lines;
    EXPECT_TRUE(RunAndCapture(QStringList{QStandardPaths::findExecutable("exiftool")} + tags +
                                  QStringList{"-o", Q(made), Q(plain)},
                              lines));
    EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(made)));
    const std::string bytes = ReadAll(made);
    ::unlink(plain.c_str());
    ::unlink(made.c_str());
    return bytes;
  };
  // Each save writes the field its user changed, and no other.
  const std::string r1Saved = savedAs(r1, {"-Title=Evening"});
  const std::string r2Saved = savedAs(r2, {"-Rating=3"});
  UseTool("exec exiftool \"$@\"\n");
  // The other instance's tool says when it has read a recording's tags,
  // and, once it is to write, waits until let go.
  const std::string other = dir.file("other"), gate = other + "/gate", writing = other + "/writing",
                    read = other + "/read";
  QDir().mkpath(Q(other + "/LibAV"));
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  WriteAll(other + "/LibAV/tool", "#!/bin/sh\ncase \" $* \" in *\" -o \"*) ;; *) exiftool \"$@\"; s=$?; : > '" + read +
                                      "'; exit $s ;; esac\n: > '" + writing + "'\nread line < '" + gate +
                                      "'\nexec exiftool \"$@\"\n");
  ::chmod((other + "/LibAV/tool").c_str(), 0755);
  auto letGo = qScopeGuard([&] { apptest::OpenGate(gate); });
  // Both windows are laid out alike: the other's parts are where this one's are.
  platform::TIniFile(other + "/ZidIzavez10.ini").WriteInteger("WinStatus", "Channel", 0);
  auto f = OpenWithCells(0);
  TInstance instance;
  StartInstance(instance, other);
  uint32_t window = 0;
  QPoint at;
  ASSERT_TRUE(ShownWindow(instance, x, window, at));
  f->lower();
  platform::TThumbList* list = f->ui.VideoFileList;
  const auto clickOn = [&](QWidget* w, const QRect& r) {
    x.MoveTo(at + w->mapTo(f.get(), r.center()));
    x.Click();
  };
  const auto drop = [&](const std::string& file) {
    apptest::XdndDrop dropped(window, at + list->viewport()->mapTo(f.get(), list->viewport()->rect().center()), {file});
    return WaitFor([&] { return dropped.Finished(); }, 60000) &&
           WaitFor([&] { return DailyLog(other).find(file + " add thumbnail to file list") != std::string::npos; });
  };
  // The other instance unlocks R1, this one R2; each lists both. Each plays
  // its recording over and over: a recording of a second would otherwise
  // give way to the next listed one, whose tags the fields then stand for.
  ASSERT_TRUE(drop(r1));
  ASSERT_EQ(FileLockState(Q(r1)), TLockState::Plain);
  ASSERT_FALSE(bLoop);
  f->ui.btnRecyle->click();
  OpenListed(f.get(), {Q(r2), Q(r1)}, 1);
  ASSERT_EQ(FileLockState(Q(r2)), TLockState::Plain);
  ASSERT_TRUE(drop(r2));
  // The other plays R2 (its second file, as R1 is this one's), and once it
  // has read its tags, gives it three stars and saves; its tool waits.
  ::unlink(read.c_str());
  clickOn(f->ui.btnRecyle, f->ui.btnRecyle->rect());
  x.MoveTo(at + list->viewport()->mapTo(f.get(), list->visualItemRect(list->item(1)).center()));
  x.DoubleClick();
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(Q(read)); })) << DailyLog(other);
  clickOn(f->ui.star[2], f->ui.star[2]->rect());
  clickOn(f->ui.btnSaveMeta, f->ui.btnSaveMeta->rect());
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(Q(writing)); })) << DailyLog(other);

  // This one saves into R1; its copy holds R1 until let go (a minute at
  // most, which only stops a hang).
  f->ui.cbTitle->setEditText("Evening");
  gCopyHeld = gCopyServed = gCopyUnserved = false;
  gHoldCopy = true;
  enum { kCopying, kOtherWaits, kOtherShowsIt, kOtherEnds, kDone } step = kCopying;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (step == kCopying && gCopyHeld) {
      // Both are asked to close: this one during its copy, the other during
      // its save, whose tool then goes on.
      x.CloseRequest(uint32_t(f->winId()));
      x.CloseRequest(window);
      EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
      step = kOtherWaits;
    } else if (step == kOtherWaits && Awaited(r1)) {
      step = kOtherShowsIt;
    } else if (step == kOtherShowsIt && WindowsOf(instance.processId(), "Talvex Multiple Channel Player V2.1").size() > 1) {
      // Its user gives up waiting, or this one's copy goes on.
      if (giveUp)
        instance.terminate();
      else
        gCopyServed = true;
      step = kOtherEnds;
    } else if (step == kOtherEnds && instance.state() == QProcess::NotRunning) {
      gCopyServed = true;
      step = kDone;
    }
  });
  probe.start(10);
  f->btnSaveMetaClick();
  EXPECT_TRUE(gCopyHeld);
  EXPECT_FALSE(gCopyUnserved) << "this one's copy was held for a minute: the other did not end or wait (step "
                              << int(step) << ")\nthis one's log:\n"
                              << DailyLog() << "\nthe other's log:\n"
                              << DailyLog(other) << "\nthe other's stderr:\n" << instance.readAllStandardError().toStdString();
  // This one closes once its save has ended, locking R2 again; the other
  // ends too.
  EXPECT_TRUE(WaitFor([&] { return f->isHidden(); }));
  EXPECT_TRUE(WaitFor([&] { return step == kDone; }));
  probe.stop();
  ASSERT_EQ(instance.state(), QProcess::NotRunning);
  EXPECT_EQ(instance.exitStatus(), QProcess::NormalExit);
  const QString told = QString::fromUtf8(instance.readAllStandardError());
  EXPECT_EQ(told.contains("talvex: " + Q(r1) +
                          " stays unlocked for now: another program holds it. The next start locks it again.\n"),
            giveUp)
      << told.toStdString();
  f.reset();
  bCellsCreated = false;
  EXPECT_TRUE(ReadAll(r2) == r2Saved);
  EXPECT_EQ(FileLockState(Q(r2)), TLockState::Locked);
  EXPECT_TRUE(ReadJournal(Q(Journal())).Files.empty());
  if (giveUp) {
    // R1 holds this one's tags, plain; the other's next start leaves it so
    // and says why.
    ASSERT_EQ(FileLockState(Q(r1)), TLockState::Plain);
    const std::string relocked = dir.file("r1.locked");
    WriteAll(relocked, ReadAll(r1));
    EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(relocked)));
    EXPECT_TRUE(ReadAll(relocked) == r1Saved);
    EXPECT_EQ(ReadJournal(Q(other + "/unlocked.lst")).Files.size(), 1u);
    TInstance next;
    StartInstance(next, other);
    // The start logs its verdict before the journal write that drops the
    // entry: a SIGTERM between the two would rightly keep it.
    EXPECT_TRUE(WaitFor([&] {
      return DailyLog(other).find(r1 + " not locked again: the file changed") != std::string::npos &&
             ReadJournal(Q(other + "/unlocked.lst")).Files.empty();
    })) << DailyLog(other);
    next.terminate();
    EXPECT_TRUE(next.waitForFinished(60000));
    EXPECT_EQ(FileLockState(Q(r1)), TLockState::Plain);
  } else {
    EXPECT_TRUE(ReadAll(r1) == r1Saved);
  }
  EXPECT_TRUE(ReadJournal(Q(other + "/unlocked.lst")).Files.empty());
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

INSTANTIATE_TEST_SUITE_P(UserFiles, CrossingSaves,
                         ::testing::Values(TCrossCase{"TheOtherWaitsItOut", false},
                                           TCrossCase{"TheOtherGivesUpWaiting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program cuts the recording short, or appends to it, between two
// steps of the copy of the tool's result into it: the copy stops there, what
// that program wrote stays, and the user learns that the recording may be
// damaged and where the whole new recording is kept.
TEST_F(UserFiles, AnotherProgramsChangeDuringTheCopyIsNotWrittenOver) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseTool("exec exiftool \"$@\"\n");
  // The third keeps the size: 1 MiB written during the first step into
  // the part the second step overwrites (at 80 MiB), its change time taken
  // by the first step's look as its own.
  enum TChange { Cut, Append, SameSize };
  for (TChange change : {Cut, Append, SameSize}) {
    const bool cut = change == Cut;
    SCOPED_TRACE(cut ? "cut to 1 MiB" : change == Append ? "1 MiB appended" : "1 MiB written at 80 MiB");
    const std::string name = std::string("DEV01_U120230101120000_") + "cas"[int(change)];
    const std::string file = LongLockedVideo(name + ".mp4");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);  // the kept copy takes it
    const qint64 size = QFileInfo(Q(file)).size();
    ASSERT_GT(size, qint64(100) << 20);  // copied in more than one step
    auto f = OpenWithCells(0);
    OpenListed(f.get(), {Q(file)}, 0);
    f->ui.cbTitle->setEditText("Evening");
    bool changed = false;
    gAfterCopyStep = [&] {
      QStringList lines;
      const QString write = cut              ? "truncate -s 1M \"$0\""
                            : change == Append ? "head -c 1048576 /dev/zero | tr '\\0' a >> \"$0\""
                                               : "head -c 1048576 /dev/zero | tr '\\0' a | dd of=\"$0\" bs=1M seek=80 "
                                                 "iflag=fullblock conv=notrunc status=none";
      changed = RunAndCapture({"/bin/sh", "-c", write, Q(file)}, lines);
    };
    auto box = AnswerNextBox();
    f->btnSaveMetaClick();
    gAfterCopyStep = nullptr;
    ASSERT_TRUE(changed);
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    const std::string kept = dir.file(name + " (new tags).mp4");
    EXPECT_EQ(box->Icon, QMessageBox::Critical);
    EXPECT_TRUE(box->Text.contains("Another program changed " + Q(file) + " while the new tags were written into it"))
        << box->Text.toStdString();
    EXPECT_TRUE(box->Text.contains("may be damaged")) << box->Text.toStdString();
    EXPECT_TRUE(box->Text.contains("is kept as " + Q(kept))) << box->Text.toStdString();
    const std::string now = ReadAll(file);
    if (cut) {
      EXPECT_EQ(now.size(), size_t(1) << 20);
    } else if (change == SameSize) {
      EXPECT_EQ(qint64(now.size()), size);
      EXPECT_TRUE(now.compare(size_t(80) << 20, 1 << 20, std::string(1 << 20, 'a')) == 0);
    } else {
      EXPECT_EQ(qint64(now.size()), size + (1 << 20));
      EXPECT_TRUE(now.compare(now.size() - (1 << 20), 1 << 20, std::string(1 << 20, 'a')) == 0);
    }
    Close(f);
    EXPECT_EQ(TitleOfLocked(kept), "Evening");
    struct stat ks{};
    EXPECT_TRUE(::stat(kept.c_str(), &ks) == 0 && (ks.st_mode & 07777) == 0640) << std::oct << ks.st_mode;
    EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
    ::unlink(kept.c_str());
    ::unlink(file.c_str());
  }
}

// Another program writes into the recording after the tool read it and puts
// its modification time back (as `touch -r`, `cp -p` or `rsync -t` do):
// the size, the time and the first bytes are as they were. Its change time
// and its bytes tell: the write stays, and the user learns that the tags
// were not put in.
TEST_F(UserFiles, AWriteWhoseDateWasPutBackIsNotWrittenOver) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_d.mp4", 3);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  const std::string before = ReadAll(file);
  ASSERT_GT(before.size(), size_t(5000));
  UseTool("exiftool \"$@\"; rc=$?\nt=$(stat -c %y \"" + file + "\")\nprintf zzzzzzzzzzzzzzzz | dd of=\"" + file +
          "\" bs=1 seek=4000 conv=notrunc status=none\ntouch -d \"$t\" \"" + file + "\"\n[ \"$(stat -c %y \"" +
          file + "\")\" = \"$t\" ] && touch \"" + dir.file("put back") + "\"\nexit $rc\n");
  f->ui.cbTitle->setEditText("Evening");
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  ASSERT_TRUE(QFileInfo::exists(Q(dir.file("put back")))) << "the time was not put back: the test shows nothing";
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains("During the save another program wrote to " + Q(file) + "."))
      << box->Text.toStdString();
  const std::string after = ReadAll(file);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(4000, 16), std::string(16, 'z'));
  EXPECT_TRUE(after.compare(0, 4000, before, 0, 4000) == 0);
  Close(f);
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// A working file that a kill would leave behind unknown (the journal
// cannot be written: the application folder is full or read-only) is told
// before it is made, and the export waits until the user has read it.
TEST_F(UserFiles, AWorkingFileTheJournalCannotHoldIsToldBeforeItIsMade) {
  auto f = ShowingARecording();
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  apptest::FailNextJournalWrite();
  auto restore = qScopeGuard([&] { ::unlink((Journal() + ".new").c_str()); });
  QString told;
  bool madeWhenTold = true;
  apptest::TOnEvent shown(QEvent::Show, [&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || box->text().isEmpty() || !told.isEmpty()) return;
    told = box->text();
    madeWhenTold = !QDir(Q(out)).entryList(QDir::Files | QDir::Hidden).isEmpty();
  });
  // Nothing of the export is done while the warning stands.
  bool madeWhileTold = true;
  apptest::TOnEvent hidden(QEvent::Hide, [&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box && !told.isEmpty() && box->text() == told)
      madeWhileTold = !QDir(Q(out)).entryList(QDir::Files | QDir::Hidden).isEmpty();
  });
  TModalAnswer answer;
  ExportFirstSecond(f.get(), answer, out + "/clip.mp4", false);
  answer.Await(2);
  ASSERT_GE(answer.boxes.size(), 2) << answer.boxes.join('\n').toStdString();
  EXPECT_TRUE(answer.boxes[0].contains("its working file " + Q(out) + "/.talvex-clip-")) << told.toStdString();
  EXPECT_TRUE(answer.boxes[0].contains("stays behind")) << answer.boxes[0].toStdString();
  EXPECT_EQ(told, answer.boxes[0]);
  EXPECT_FALSE(madeWhenTold);
  EXPECT_FALSE(madeWhileTold);
  EXPECT_TRUE(QFileInfo(Q(out + "/clip.mp4")).size() > 0);
  Close(f);
}

// A clip and a snapshot are flushed before they get their names, and their
// folder after, so that a power loss never leaves a short file under the
// name, nor the replaced file gone.
TEST_F(UserFiles, ClipsAndSnapshotsAreOnDiskBeforeTheyBearTheirNames) {
  auto f = ShowingARecording();
  f->ui.btnPlay->click();
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  SnapPath = Q(out) + "/";
  const std::string replaced = out + "/clip.mp4";
  WriteAll(replaced, "an older clip");
  gFileCalls.clear();
  gNoteFileCalls = true;
  f->PicBtnClick(Cells[0].btnPic);
  TModalAnswer answer;
  answer.questionAnswer = QMessageBox::Yes;
  ExportFirstSecond(f.get(), answer, replaced, false);
  gNoteFileCalls = false;
  // The end of the export only reports: answered after the export.
  answer.Await(2);
  EXPECT_EQ(answer.boxes.size(), 2) << answer.boxes.join('\n').toStdString();
  const QStringList snaps = QDir(Q(out)).entryList({"*.jpg"}, QDir::Files);
  ASSERT_EQ(snaps.size(), 1);
  QStringList calls;
  {
    std::lock_guard<std::mutex> hold(gFileCallsLock);
    calls = gFileCalls;
  }
  for (const QString& name : {SnapPath + snaps[0], Q(replaced)}) {
    // The rename that gives the file its name, the flush of the working
    // file before it, the flush of the folder after it.
    int renamed = -1;
    QString working;
    for (int i = 0; i < calls.size() && renamed < 0; ++i)
      if (calls[i].startsWith("rename ") && calls[i].endsWith(" " + name)) {
        renamed = i;
        working = calls[i].mid(7, calls[i].size() - 8 - name.size());
      }
    ASSERT_GE(renamed, 0) << name.toStdString() << "\n" << calls.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(working).fileName().startsWith(".talvex-")) << working.toStdString();
    EXPECT_TRUE(calls.mid(0, renamed).contains("fsync " + working)) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.mid(renamed + 1).contains("fsync " + Q(out))) << calls.join('\n').toStdString();
  }
  EXPECT_NE(ReadAll(replaced), "an older clip");
  Close(f);
}

}  // namespace

// A save whose copy into the recording failed half way keeps its whole
// result; the next save of that recording puts it in place first, and the
// window serves its events meanwhile, as it does while the tool writes.
TEST_F(UserFiles, TheWindowStaysLiveWhileASecondSaveFinishesTheFirst) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  // Past one step of the copy (64 MB), so that the first can fail after it.
  const std::string file = LongLockedVideo("DEV01_U120230101120000_p.mp4", 14);
  UseTool("exec exiftool \"$@\"\n");
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  TModalAnswer answer;
  f->ui.cbTitle->setEditText("First");
  gCopyWrites = 0;
  gFailInCopy = true;
  f->btnSaveMetaClick();
  gFailInCopy = false;
  ASSERT_TRUE(answer.Await(1));
  ASSERT_TRUE(answer.boxes[0].contains("may be damaged")) << answer.boxes[0].toStdString();
  THeldCopy held;
  f->ui.cbTitle->setEditText("Second");
  f->btnSaveMetaClick();
  EXPECT_TRUE(held.Held());
  EXPECT_TRUE(held.Served()) << "the window served no events while the first save's result was copied";
  ASSERT_TRUE(answer.Await(3));
  EXPECT_EQ(answer.boxes.filter(Msg(42) + "\n" + Q(file)).size(), 1) << answer.boxes.join('\n').toStdString();
  EXPECT_EQ(answer.boxes.filter("was restored whole").size(), 1) << answer.boxes.join('\n').toStdString();
  Close(f);
  ExpectLockedWithTitle(file, "Second");
}

// A start finds a cut-off copy whose recording another process still
// holds; once it lets go, the watch puts the whole result in place while
// the window serves its events.
TEST_F(UserFiles, TheWindowStaysLiveWhileTheWatchFinishesACopy) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  std::unique_ptr<TFormMain> f;
  const TLeftToTheWatch left = StartLeavingTheCopyToTheWatch("DEV01_U120230101120000_q.mp4", f);
  const std::string& file = left.File;
  const auto& box = left.Box;
  THeldCopy held;
  ::close(left.Holder);
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }, 120000));
  EXPECT_TRUE(held.Held());
  EXPECT_TRUE(held.Served()) << "the window served no events while the watch copied";
  EXPECT_TRUE(box->Text.contains(Q(file) + " was restored whole, with its new tags")) << box->Text.toStdString();
  EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); }));
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_EQ(TitleOfLocked(file), "Evening");
}

// A start reads no more of a recording whose cut-off save left a whole
// result than its marks: which of the copy, another program's change or a
// copy that had ended it is, the bytes tell, and they are read by the
// watch with the window up (a whole recording on a slow card would keep
// the window away for minutes).
TEST_F(UserFiles, AStartLeavesTheLookAtTheBytesOfAWholeResultToTheWatch) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseTool("exec exiftool \"$@\"\n");
  const std::string file = LongLockedVideo("DEV01_U120230101120000_l.mp4", 14);
  KillWhenWhole(file, {"Evening", "", 3});
  ASSERT_TRUE(ResultWhole());
  const long long size = QFileInfo(Q(file)).size();
  TRecorded teller(*this);
  auto files = std::make_unique<TUserFiles>(teller);
  const long long before = fixtures::BytesReadSoFar();
  files->Settle(Q(dir.path()) + "/");
  const long long read = fixtures::BytesReadSoFar() - before;
  EXPECT_LT(read, size / 4) << "the start read " << read << " bytes, of a recording of " << size;
  EXPECT_TRUE(ResultWhole()) << "the start settled the record itself";
  EXPECT_TRUE(WaitFor([&] {
    QApplication::processEvents();
    return !files->Watching();
  }, 120000));
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].contains(Q(file) + " was restored whole")) << shown[0].toStdString();
  files.reset();
  ExpectLockedWithTitle(file, "Evening");
}

// The watch journals how far its copy came, as a save's own copy does: a
// kill during it then leaves the next start a record by which the parts
// the watch already wrote are the result's, not another program's change
// (where the result's bytes differ from the recording's throughout, that
// start would otherwise keep the result aside and call the recording
// changed by another program).
TEST_F(UserFiles, TheWatchJournalsHowFarItsCopyCame) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  // Steps of 4 MB: the copy of the 70 MB recording takes many.
  qputenv("TALVEX_COPY_STEP", QByteArray::number(4 << 20));
  std::atomic<off_t> journaled{-1};
  std::atomic<int> steps{0};
  SetDurableStepHook([&](const char* what, const std::string&) {
    if (std::string(what) != "copy step") return 0;
    ++steps;
    for (const auto& [key, t] : ReadJournal(Q(Journal())).Tags) journaled = t.CopiedTo;
    return 0;
  });
  auto unhook = qScopeGuard([] {
    SetDurableStepHook(nullptr);
    qunsetenv("TALVEX_COPY_STEP");
  });
  std::unique_ptr<TFormMain> f;
  const TLeftToTheWatch left = StartLeavingTheCopyToTheWatch("DEV01_U120230101120000_j.mp4", f);
  steps = 0;
  ::close(left.Holder);
  ASSERT_TRUE(WaitFor([&] { return left.Box->Shown; }, 120000));
  EXPECT_TRUE(left.Box->Text.contains(Q(left.File) + " was restored whole")) << left.Box->Text.toStdString();
  // At its last step the journal says that the steps before it are in.
  ASSERT_GT(steps.load(), 10);
  EXPECT_GE(journaled.load(), off_t(steps.load() - 2) * (4 << 20));
  Close(f);
  ExpectLockedWithTitle(left.File, "Evening");
}

// A close asked while the watch puts a whole result in place: the window
// closes once the copy is done, and what the user must learn of it is on
// stderr and in the daily log, as no box can stand.
TEST_F(UserFiles, ACloseDuringTheWatchsCopyStillTellsWhatItDid) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  std::unique_ptr<TFormMain> f;
  const TLeftToTheWatch left = StartLeavingTheCopyToTheWatch("DEV01_U120230101120000_c.mp4", f);
  const std::string& file = left.File;
  const auto& box = left.Box;
  // The copy goes on once the close is asked for.
  gCopyHeld = gCopyServed = gCopyUnserved = false;
  gHoldCopy = true;
  auto unhold = qScopeGuard([] { gHoldCopy = false; });
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!gCopyHeld || gCopyServed) return;
    f->close();
    gCopyServed = true;
  });
  closer.start(10);
  {
    apptest::TStderrTo err(dir.file("stderr"));
    ::close(left.Holder);
    ASSERT_TRUE(WaitFor([&] { return f->isHidden(); }, 120000));
  }
  EXPECT_TRUE(gCopyHeld);
  EXPECT_FALSE(gCopyUnserved);
  EXPECT_FALSE(box->Shown);
  const std::string told = file + " was restored whole, with its new tags";
  EXPECT_NE(ReadAll(dir.file("stderr")).find(told), std::string::npos) << ReadAll(dir.file("stderr"));
  EXPECT_NE(DailyLog().find(told), std::string::npos) << DailyLog();
  f.reset();
  bCellsCreated = false;
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_EQ(TitleOfLocked(file), "Evening");
}

// A clip to be locked whose lock fails is not placed: the export says
// why, and no plain clip bears the name.
TEST_F(UserFiles, AClipThatCannotBeLockedIsNotPlacedPlain) {
  auto f = ShowingARecording();
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  const std::string clip = out + "/clip.mp4";
  gFailHeaderOf = out + "/.talvex-clip-";
  auto restore = qScopeGuard([] { gFailHeaderOf.clear(); });
  TModalAnswer answer;
  ExportFirstSecond(f.get(), answer, clip, true);
  ASSERT_TRUE(answer.Await(1));
  EXPECT_TRUE(WaitFor([] { return apptest::BoxInFront() == nullptr; }));
  ASSERT_EQ(answer.boxes.size(), 1) << answer.boxes.join('\n').toStdString();
  EXPECT_EQ(answer.boxes[0].toStdString(),
            ("The export failed: " + Q(clip) + ": it could not be locked: " + SystemReason(EIO)).toStdString());
  EXPECT_FALSE(QFileInfo::exists(Q(clip)));
  EXPECT_EQ(QDir(Q(out)).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
  Close(f);
}

// A close (here a termination signal) while a box asked before an export
// stands, the question whether to replace the file or the warning that the
// journal cannot hold the working file, answers it "no": no export runs,
// nothing is placed, and the window closes.
TEST_F(UserFiles, ACloseWhileABoxBeforeAnExportStandsRunsNoExport) {
  const std::string main = Recording(dir.path(), RecName({"M", 0, 4}), 4, false);
  // As the program itself closes on a signal.
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([](int) {
    if (FormMain) FormMain->CloseRequested();
  });
  for (bool question : {true, false}) {
    SCOPED_TRACE(question ? "the question to replace the file" : "the journal's warning");
    auto f = OpenWithCells(0);
    OpenListed(f.get(), {Q(main)}, 0);
    ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
    const std::string out = dir.file(question ? "out1" : "out2");
    QDir().mkpath(Q(out));
    const std::string clip = out + "/clip.mp4";
    if (question) WriteAll(clip, "an older clip");
    if (!question) {
      apptest::FailNextJournalWrite();
    }
    auto restore = qScopeGuard([&] { ::unlink((Journal() + ".new").c_str()); });
    bool signalled = false, dialogDone = false;
    QStringList boxes;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = apptest::BoxInFront(); box && box->isVisible()) {
        if (!signalled) {
          signalled = true;
          boxes << box->text();
          ::raise(SIGTERM);
        } else if (!f->isVisible()) {
          // Left standing with no window: answered as the user would.
          box->setProperty("answered", true);
          if (box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
          else
            box->done(QMessageBox::Ok);
        }
      } else if (auto* d = qobject_cast<TFormExport*>(QApplication::activeModalWidget()); d && !dialogDone) {
        dialogDone = true;
        d->edSaveFile->setText(Q(clip));
        d->rbNoEncrypt->setChecked(true);
        d->btnOK->click();
      }
    });
    poll.start();
    f->ui.edFrom->setText("00:00.000");
    f->ui.edTo->setText("00:01.000");
    f->ui.btnClip->click();
    EXPECT_TRUE(signalled);
    EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }, kCap));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(question ? "clip.mp4" : "stays behind")) << boxes[0].toStdString();
    EXPECT_EQ(ReadAll(clip), question ? "an older clip" : "");
    EXPECT_EQ(QFileInfo::exists(Q(clip)), question);
    EXPECT_EQ(QDir(Q(out)).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
    poll.stop();
    f.reset();
    bCellsCreated = false;
  }
}

// The program is killed while the tool writes the tags of a locked
// recording; once the tool has ended, another recording is copied over the
// name, which keeps the file (device and inode). No byte of the save had
// reached the file: the next start judges it by its size and marks as any
// other, and leaves the other recording as it is, plain, and says so.
TEST_F(UserFiles, AnotherRecordingCopiedOverTheNameAfterAKillIsLeftAsItIs) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_c.mp4", 1);
  UseTool("touch \"" + dir.file("started") + "\"\nwhile [ ! -e \"" + dir.file("go") +
          "\" ]; do sleep 0.02; done\nexec exiftool \"$@\"\n");
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  KillDuringTagWrite(file, {"evening", "", 4}, [&] { return QFileInfo::exists(Q(dir.file("started"))); });
  WriteAll(dir.file("go"), "");
  ASSERT_TRUE(WaitFor([&] { return !Held(file); }, 120000));
  fixtures::WriteVideo(dir.file("other.mp4"), apptest::SmallVideo(2));
  const std::string other = ReadAll(dir.file("other.mp4"));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << other;  // as cp does
  ASSERT_TRUE(StartTellingAndSettled());
  EXPECT_TRUE(shown[0].contains(Q(file) + " stays unlocked")) << shown[0].toStdString();
  EXPECT_TRUE(ReadAll(file) == other);
}

// The program is killed around the copy's beginning: once the tool's result
// is whole, before the copy's first byte; at the copy's first step, before
// it writes; or after that step wrote. Then the recording cannot be written
// (a card whose write-protect switch is on, say). The next start tells that
// the tags were not put in, how far the copy came (the recording as it was,
// or from which byte it may be damaged), keeps the whole result in the
// journal and nothing under a name of its own: once the recording can be
// written again, a later start puts the tags in.
namespace {
enum class TKilled { WhenWhole, AtTheFirstCopyStep, AfterTheFirstCopyStep };
struct TUnwritableAtTheStart {
  const char* id;
  TKilled killed;
  QStringList says, neverSays;
};
class TagCopyCannotGoOn : public UserFiles, public ::testing::WithParamInterface<TUnwritableAtTheStart> {};
void PrintTo(const TUnwritableAtTheStart& c, std::ostream* out) { *out << c.id; }
}  // namespace

TEST_P(TagCopyCannotGoOn, ATagCopyThatCannotBeginKeepsTheTagsForALaterStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TUnwritableAtTheStart& c = GetParam();
  UseTool("exec exiftool \"$@\"\n");
  const TTagValues tags{"evening", "", 4};
  // Past one step of the copy (64 MB) where that step is to be written.
  const std::string name = "DEV01_U120230101120000_p.mp4";
  const std::string file = c.killed == TKilled::AfterTheFirstCopyStep ? LongLockedVideo(name, 14) : LockedVideo(name, 1);
  if (c.killed == TKilled::WhenWhole) {
    KillWhenWhole(file, tags);
  } else if (c.killed == TKilled::AfterTheFirstCopyStep) {
    KillInTheCopy(file, tags);
  } else {
    KilledAfter([&] {
      auto* own = ToolRanOn(file, tags);
      SetDurableStepHook([](const char* what, const std::string&) {
        if (std::string(what) == "copy step") {
          ssize_t ignored = ::write(gReadyFd, "k", 1);
          (void)ignored;
          for (;;) ::pause();
        }
        return 0;
      });
      own->PutInPlace([](const std::function<void()>& copy) { copy(); });
    });
  }
  ASSERT_TRUE(ResultWhole());
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  auto writable = qScopeGuard([&] { ::chmod(file.c_str(), 0644); });
  const QByteArray atKill = Sha256(file);
  // The record stays in the journal: the start ends once it has told it.
  StartAlone([&] { EXPECT_TRUE(BoxShown()); }, [&] { return !shown.empty(); });
  ASSERT_FALSE(shown.empty());
  const QString box = shown[0];
  EXPECT_TRUE(box.contains("The new tags (category \"evening\", comment \"\", 4 stars) were not put into " + Q(file)))
      << box.toStdString();
  for (const QString& text : c.says) EXPECT_TRUE(box.contains(text)) << box.toStdString();
  // No result is kept under a name, nor a working file told.
  for (const QString& text : c.neverSays + QStringList{"(new tags", ".talvex-"})
    EXPECT_FALSE(box.contains(text)) << box.toStdString();
  EXPECT_EQ(Sha256(file), atKill);
  EXPECT_TRUE(ResultWhole());
  EXPECT_EQ(QDir(Q(dir.path())).entryList({"*(new tags*"}, QDir::Files), QStringList());

  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(StartTellingAndSettled());
  EXPECT_TRUE(shown[0].contains(Q(file) + " was restored whole")) << shown[0].toStdString();
  EXPECT_FALSE(shown[0].contains("(new tags")) << shown[0].toStdString();
  ExpectLockedWithTitle(file, "evening");
}

INSTANTIATE_TEST_SUITE_P(
    UserFiles, TagCopyCannotGoOn,
    ::testing::Values(
        TUnwritableAtTheStart{"KilledWhenWhole", TKilled::WhenWhole, {"The recording is as it was."}, {"damaged"}},
        TUnwritableAtTheStart{"KilledAtTheFirstCopyStep", TKilled::AtTheFirstCopyStep, {"The recording is as it was."},
                              {"damaged"}},
        TUnwritableAtTheStart{"KilledAfterTheFirstCopyStep", TKilled::AfterTheFirstCopyStep,
                              {"may be damaged from byte "}, {"is as it was"}}),
    [](const ::testing::TestParamInfo<TUnwritableAtTheStart>& info) { return info.param.id; });

// Killed once the tool's result was whole; at the next start another
// instance holds the recording, so the start leaves its tag record to the
// watch, and lets go right after the start's first look. The start leaves
// the recording to the watch too (a lock would change what the tool read):
// the watch puts the whole result in and locks it.
TEST_F(UserFiles, ARecordingLeftToTheWatchGetsItsTagsWhenTheOtherProgramLetsGo) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_l.mp4", 1);
  UseTool("exec exiftool \"$@\"\n");
  KillWhenWhole(file, {"Evening", "", 3});
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int) { apptest::AwaitFile(go); }, F_WRLCK, platform::kHoldBytes);
  ASSERT_TRUE(other.Held());
  // The tag record's settle opens it for writing first, and finds it held;
  // the other program lets go before any later open for writing.
  int opens = 0;
  gOnOpenRdwr = [&] {
    if (++opens == 2) {
      WriteAll(go, "");
      other.Wait();
    }
  };
  gOnOpenRdwrName = file.c_str();
  auto unhook = qScopeGuard([&] {
    gOnOpenRdwrName = nullptr;
    WriteAll(go, "");
  });
  ASSERT_TRUE(StartTellingAndSettled());
  EXPECT_TRUE(shown[0].contains(Q(file) + " was restored whole")) << shown[0].toStdString();
  EXPECT_FALSE(shown[0].contains("changed by another program")) << shown[0].toStdString();
  gOnOpenRdwrName = nullptr;
  EXPECT_GE(opens, 2);
  ExpectLockedWithTitle(file, "Evening");
}

// Killed once the tool's result was whole: the next start decides and
// leaves the copy to the watch, so its window is up before the copy's
// first step (a whole recording on a slow card would keep it away for
// minutes). The program itself, held at that step and sent SIGTERM (a
// logout), runs its handler: the copy ends, the window closes, stderr
// tells what it did, and the journal is empty. Sent at the start's first
// step, before the window, the handler is in place too: the window closes
// once up, and the next start puts the tags in.
TEST_F(UserFiles, AStartShowsItsWindowBeforeAnyCopyAndASignalDuringItIsHandled) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseTool("exec exiftool \"$@\"\n");
  const std::string name = "DEV01_U120230101120000_w.mp4";
  const auto wholeAfterAKill = [&] {
    const std::string file = LockedVideo(name, 1);
    KillWhenWhole(file, {"Evening", "", 3});
    EXPECT_TRUE(ResultWhole());
    return file;
  };
  std::string file = wholeAfterAKill();
  // The start's steps, and whether the window was up at the copy's first.
  // The copy is held at its first step until the window shows how far it
  // came (looked at by a timer: the window serves its events in a loop of
  // the copy's own meanwhile).
  size_t steps = 0, copyAt = 0;
  std::atomic<bool> upAtCopy{false};
  std::mutex m;
  std::condition_variable cv;
  bool atCopy = false, looked = false;
  QString copyText;
  SetDurableStepHook([&](const char* what, const std::string&) {
    ++steps;
    if (copyAt == 0 && std::string(what) == "copy step") {
      copyAt = steps;
      upAtCopy = FormMain && FormMain->isVisible();
      std::unique_lock<std::mutex> lock(m);
      atCopy = true;
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return looked; });
    }
    return 0;
  });
  auto unhook = qScopeGuard([] { SetDurableStepHook(nullptr); });
  const auto copyBox = [] { return FormMain ? FormMain->findChild<QProgressDialog*>("CopyWait") : nullptr; };
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    QProgressDialog* shown = copyBox();
    std::lock_guard<std::mutex> lock(m);
    if (!atCopy || looked || !shown || !shown->isVisible()) return;
    copyText = shown->labelText();
    looked = true;
    cv.notify_all();
  });
  look.start(20);
  FormMain = nullptr;
  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  look.stop();
  EXPECT_TRUE(copyText.contains(Q(file)) && copyText.contains(" MB copied"))
      << "no box showed how far the copy came: " << copyText.toStdString();
  EXPECT_TRUE(WaitFor([&] { return !copyBox(); })) << "the copy's box stays after it";
  EXPECT_TRUE(box->Text.contains(Q(file) + " was restored whole")) << box->Text.toStdString();
  Close(f);
  SetDurableStepHook(nullptr);
  ASSERT_NE(copyAt, 0u);
  EXPECT_TRUE(upAtCopy) << "the start copied before its window was up";
  ExpectLockedWithTitle(file, "Evening");

  // The same state again, the program itself held at a step of its start
  // and sent SIGTERM there; the step then goes on. Its stderr.
  const auto terminatedAt = [&](size_t step, const std::string& expected) {
    EXPECT_EQ(::unlink(file.c_str()), 0);
    file = wholeAfterAKill();
    const std::string folder = dir.file("steps" + std::to_string(step));
    QDir().mkpath(Q(folder));
    TInstance instance;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TALVEX_STEPS", Q(folder + ":" + std::to_string(step)));
    instance.setProcessEnvironment(env);
    StartInstance(instance, dir.path());
    const std::string stopped = folder + "/stopped";
    if (!WaitFor([&] { return ::access(stopped.c_str(), F_OK) == 0; }, 120000)) return QString("(never stopped)");
    EXPECT_EQ(ReadAll(stopped).rfind(expected, 0), 0u) << ReadAll(stopped);
    EXPECT_EQ(::kill(pid_t(instance.processId()), SIGTERM), 0);
    WriteAll(folder + "/go", "0");
    EXPECT_TRUE(instance.waitForFinished(120000));
    EXPECT_EQ(instance.exitStatus(), QProcess::NormalExit) << "the signal ended the program without its handler";
    return QString::fromUtf8(instance.readAllStandardError());
  };
  // At the copy's first step: the copy ends, and stderr tells it.
  QString err = terminatedAt(copyAt, "copy step " + file);
  EXPECT_TRUE(err.contains("talvex: " + Q(file) + " was restored whole, with its new tags")) << err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  ExpectLockedWithTitle(file, "Evening");
  // At the start's first step, before its window: the window closes once
  // up, and the copy is left in the journal for the next start.
  terminatedAt(1, "");
  EXPECT_TRUE(ResultWhole());
  ASSERT_TRUE(StartTellingAndSettled());
  EXPECT_TRUE(shown[0].contains(Q(file) + " was restored whole")) << shown[0].toStdString();
  ExpectLockedWithTitle(file, "Evening");
}

// Journal lines that no save of the program's could have written (as by
// hand, on a shared application folder) act on no file, and the daily log
// says why; a name that is a pipe holds no start up. The journal is its
// owner's alone.
TEST_F(UserFiles, JournalLinesTheProgramCouldNotHaveWrittenActOnNoFile) {
  LockKey = DefaultLockKey;
  const std::string notes = dir.file("notes.txt"), rec = dir.file("DEV01_U120230101120000_n.mp4");
  const std::string pipe = dir.file("DEV01_U120230101120000_f.mp4"), far = dir.file("far");
  const std::string result = dir.file(".talvex-tags-1-0"), farResult = far + "/.talvex-tags-1-0";
  QDir().mkpath(Q(far));
  WriteAll(notes, "the user's notes, which no save of the program ever opened\n");
  fixtures::WriteVideo(rec, apptest::SmallVideo(1));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // A whole "result" of a tag save beside the recording, and one elsewhere.
  fixtures::WriteVideo(result, apptest::SmallVideo(3));
  fixtures::WriteVideo(farResult, apptest::SmallVideo(3));
  const auto record = [&](const std::string& target, const std::string& copy, bool marks) {
    struct stat st{}, cs{};
    EXPECT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(::stat(copy.c_str(), &cs), 0);
    TTagRecord t{QByteArray::fromStdString(target), "x", "", 1, st.st_size, ModifiedNs(st),
                 QByteArray::fromStdString(copy), QByteArray(), TTagState::Whole, cs.st_size, false};
    t.ChangedNs = ChangedNs(st);
    const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
    if (marks && S_ISREG(st.st_mode)) t.Marks = MarksOf(fd, st.st_size);
    if (!S_ISREG(st.st_mode)) t.Marks = {true, 1, 2};
    ::close(fd);
    return std::make_pair(TFileKey{st.st_dev, st.st_ino}, t);
  };
  struct TCase {
    const char* name;
    std::string target, copy;
    bool marks;
    std::string logged;  // "": none asked
  } cases[] = {
      {"a text file as the recording", notes, result, true,
       "A tag record of the journal was left alone, and no file it names was changed: the file it names is not a "
       "recording (" + notes + ")"},
      {"a result outside the recording's folder", rec, farResult, true,
       "A line of the journal was left alone (its tag writer's files are not in its recording's folder): "},
      {"no marks of the recording", rec, result, false,
       "A tag record of the journal was left alone, and no file it names was changed: it holds no marks of the "
       "recording as its tag writer read it (" + rec + ")"},
      {"a pipe as the recording", pipe, result, true, ""},
  };
  gPipeName = pipe.c_str();
  auto unhook = qScopeGuard([] { gPipeName = nullptr; });
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, QByteArray> before;
    for (const std::string& n : {notes, rec, result, farResult}) before[n] = Sha256(n);
    const auto [key, t] = record(c.target, c.copy, c.marks);
    {
      TJournal journal;
      journal.Use(Q(Journal()));
      ASSERT_TRUE(journal.Change([&](TJournalRecords& r) {
        r.Tags[key] = t;
        // And as a file left plain under that name while a tag save wrote it.
        if (c.target == pipe) r.Entries[key] = {t.Path, t.Size, true, t.Marks, t.ModifiedNs};
      }));
    }
    struct stat js{};
    ASSERT_EQ(::stat(Journal().c_str(), &js), 0);
    EXPECT_EQ(js.st_mode & 0077, 0u);
    gPipeWaitedOn = false;
    StartAlone([&] { EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); })); });
    EXPECT_FALSE(gPipeWaitedOn);
    for (const auto& [n, bytes] : before) EXPECT_EQ(Sha256(n), bytes) << n << " after\n" << logged;
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    struct stat ps{};
    EXPECT_TRUE(::lstat(pipe.c_str(), &ps) == 0 && S_ISFIFO(ps.st_mode));
  }
}

// A save that ended is killed right at the journal write that forgets its
// tag record: the recording, rewritten and still plain, is locked again by
// the next start with its new tags.
TEST_F(UserFiles, AKillAsASaveIsForgottenLeavesARecordingTheStartLocksAgain) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseTool("exec exiftool \"$@\"\n");
  const std::string file = LockedVideo("DEV01_U120230101120000_a.mp4", 1);
  KilledAfter([&] {
    TUserFiles::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
    auto* own = new TUnlockedFileWrite(Q(file), {"evening", "", 4});
    QStringList lines;
    RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=evening", "-o", own->ToolOutput(), own->ToolInput()}, lines, 0);
    if (!own->PutInPlace([](const std::function<void()>& copy) { copy(); }).isEmpty()) return;
    gOnRename = [this](const std::string& to) {
      if (to != Journal() || !ReadJournal(Q(Journal())).Tags.empty()) return;
      ssize_t ignored = ::write(gReadyFd, "k", 1);
      (void)ignored;
      for (;;) ::pause();
    };
    delete own;
  });
  ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);
  StartAlone([&] { EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); })); });
  EXPECT_NE(logged.find(file + " locked again after the program was ended\r\n"), std::string::npos) << logged;
  ExpectLockedWithTitle(file, "evening");
}

// Where the file system refuses a rename that does not replace, the result
// kept aside takes its name without replacing a file another program makes
// there at the last moment; where a link gave it the name and the working
// name cannot be removed, the journal keeps that name for the next start.
TEST_F(UserFiles, AKeptResultTakesItsNameWithoutReplacingAnotherFileOrLeavingAHiddenOne) {
  const std::string from = dir.file(".talvex-tags-1-0.mp4"), to = dir.file("DEV01_U120230101120000_a (new tags).mp4");
  struct TCase {
    const char* name;
    int refuseLink;    // 0: links are taken
    bool otherMakes;   // another program makes the name just before the rename
    int unlinkFault;   // the working name's removal fails with it
  } cases[] = {
      {"no links, another program makes the name meanwhile", EPERM, true, 0},
      {"no links, the name free", EPERM, false, 0},
      {"a link, the working name cannot be removed", 0, false, EBUSY},
  };
  ::Journal().Use(Q(Journal()));
  auto restore = qScopeGuard([] {
    gRefuseNoReplace = 0;
    gRefuseLink = 0;
    gUnlinkFault = 0;
    gBeforeRename = nullptr;
    (void)::Journal().Change([](TJournalRecords& r) { r.Working.clear(); });
    ::Journal().Use(QString());
  });
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(from, "the result with the new tags");
    bool made = false;
    gBeforeRename = [&](const std::string& name) {
      if (!c.otherMakes || name != to || made) return;
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return;
      made = ::write(fd, "another program's file", 22) == 22;
      ::close(fd);
    };
    gRefuseNoReplace = EINVAL;
    gRefuseLink = c.refuseLink;
    gUnlinkFaultName = from;
    gUnlinkFault = c.unlinkFault;
    const int err = lockwork::RenameNoReplace(QByteArray::fromStdString(from), QByteArray::fromStdString(to));
    gUnlinkFault = 0;
    if (made) {
      EXPECT_EQ(ReadAll(to), "another program's file");
      EXPECT_EQ(err, EEXIST);
      EXPECT_EQ(ReadAll(from), "the result with the new tags");
    } else {
      EXPECT_EQ(err, 0) << std::strerror(err);
      EXPECT_EQ(ReadAll(to), "the result with the new tags");
    }
    // No hidden name the journal forgets: gone, or listed for the next start.
    const bool left = QFileInfo::exists(Q(from)) && !made;
    const auto working = ReadJournal(Q(Journal())).Working;
    EXPECT_EQ(left, std::find(working.begin(), working.end(), QByteArray::fromStdString(from)) != working.end());
    EXPECT_EQ(left, c.unlinkFault != 0);
    (void)::Journal().Change([](TJournalRecords& r) { r.Working.clear(); });
    ::unlink(from.c_str());
    ::unlink(to.c_str());
  }
}

// The tool's result is a working file: the owner's alone while the tool
// writes it, whatever the user's umask or the recording's mode.
TEST_F(UserFiles, TheToolsResultIsTheOwnersAloneWhileItIsWritten) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string main = Recording(dir.path(), RecName({"M", 0, 2}), 2, true);
  ASSERT_EQ(::chmod(main.c_str(), 0644), 0);
  // The tool notes its result's mode as it ends.
  UseTool("exiftool \"$@\"; rc=$?\nfor a; do [ \"$prev\" = -o ] && stat -c %a \"$a\" > \"" + dir.file("mode") +
          "\"; prev=$a; done\nexit $rc\n");
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.cbTitle->setEditText("Evening");
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information) << box->Text.toStdString();
  EXPECT_EQ(ReadAll(dir.file("mode")), "600\n");
  struct stat st{};
  ASSERT_EQ(::stat(main.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Close(f);
  EXPECT_EQ(TitleOfLocked(main), "Evening");
}

// A tool killed before it finished its write is told as such, and the
// recording is as it was.
TEST_F(UserFiles, AToolThatEndsWithoutFinishingIsToldAndTheRecordingStaysAsItWas) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string main = Recording(dir.path(), RecName({"M", 0, 2}), 2, true);
  struct TCase {
    const char* name;
    std::string end;  // what the tool does once its result is written
    QString told;
  } cases[] = {
      {"killed", "kill -KILL $$", "The tag writer ended without finishing (signal 9, Killed)."},
  };
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  const QByteArray before = Sha256(main);  // as the window holds it
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseTool("exiftool \"$@\" >/dev/null\n" + c.end + "\n");
    f->ui.cbTitle->setEditText("Evening");
    auto box = AnswerNextBox();
    f->btnSaveMetaClick();
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_EQ(box->Icon, QMessageBox::Critical);
    EXPECT_TRUE(box->Text.contains(c.told + " The file was left as it was.")) << box->Text.toStdString();
    EXPECT_EQ(Sha256(main), before);
    EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
  }
  Close(f);
}

// A close while the tool writes shows a box; "Stop waiting" ends the tool
// (here one that hangs), and the window closes with the tags told as not
// saved and the recording as it was.
TEST_F(UserFiles, ACloseDuringTheToolsWriteCanStopWaitingForIt) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string main = Recording(dir.path(), RecName({"M", 0, 2}), 2, true);
  const QByteArray before = Sha256(main);
  const std::string pidFile = dir.file("pid");
  // Its write hangs; its reads do not.
  UseTool("case \" $* \" in *\" -o \"*) echo $$ > \"" + pidFile + ".new\"; mv \"" + pidFile + ".new\" \"" +
          pidFile + "\"; kill -STOP $$;; esac\nexec exiftool \"$@\"\n");
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.cbTitle->setEditText("Evening");
  pid_t tool = 0;
  const auto stopped = [&] {
    if (!tool) tool = pid_t(std::atol(ReadAll(pidFile).c_str()));
    const std::string stat = tool ? ReadAll("/proc/" + std::to_string(tool) + "/stat") : std::string();
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "T") == 0;
  };
  bool closed = false, boxSeen = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (closed || !stopped()) return;
    closed = true;
    f->close();
    auto* wait = f->findChild<QMessageBox*>("ToolWait");
    boxSeen = wait && wait->isVisible();
    if (boxSeen && wait->button(QMessageBox::Cancel)) {
      EXPECT_EQ(wait->button(QMessageBox::Cancel)->text(), "Stop waiting");
      EXPECT_TRUE(wait->text().contains(Q(main))) << wait->text().toStdString();
      wait->button(QMessageBox::Cancel)->click();
    } else {
      ::kill(tool, SIGKILL);  // nothing would end it: the test ends all the same
    }
  });
  closer.start(10);
  {
    apptest::TStderrTo err(dir.file("stderr"));
    f->btnSaveMetaClick();
    ASSERT_TRUE(WaitFor([&] { return f->isHidden(); }));
  }
  closer.stop();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(boxSeen);
  EXPECT_NE(ReadAll(dir.file("stderr")).find("The information could not be saved to the file."), std::string::npos)
      << ReadAll(dir.file("stderr"));
  EXPECT_NE(ReadAll(dir.file("stderr")).find("The file was left as it was."), std::string::npos)
      << ReadAll(dir.file("stderr"));
  EXPECT_NE(::kill(tool, 0), 0);  // gone, not left running
  f.reset();
  bCellsCreated = false;
  EXPECT_EQ(Sha256(main), before);
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}
