// A user's files while the program, or its tag tool, writes: the tags go to
// the recording chosen or the user learns which file took them, a write
// under way at a start is left to end, the program's own working files are
// removed at the next start, clips and snapshots are on disk before they
// bear their names, and channel folders are taken by their names as they
// stand.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "IniFile.h"
#include "PlayFixture.h"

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

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (gNoteFileCalls) {
    char name[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    NoteFileCall("fsync " + QString::fromUtf8(name, n > 0 ? int(n) : 0));
  }
  return real(fd);
}

// Set in a forked copy of the program: the first write of the copy of a
// tag write's result into the recording is let through, then the copy
// says so on gReadyFd and waits to be killed.
std::atomic<bool> gStopInCopy{false};
int gReadyFd = -1;

ssize_t StopInCopy(ssize_t written, size_t n) {
  if (gStopInCopy && n > 256 && written > 0) {
    ssize_t ignored = ::write(gReadyFd, "k", 1);
    (void)ignored;
    for (;;) ::pause();
  }
  return written;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
  return StopInCopy(real(fd, buf, n, at), n);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite64"));
  return StopInCopy(real(fd, buf, n, at), n);
}

extern "C" ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned flags) {
  static auto real = reinterpret_cast<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>(
      ::dlsym(RTLD_NEXT, "copy_file_range"));
  return StopInCopy(real(in, inAt, out, outAt, n, flags), n);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  NoteFileCall(QStringLiteral("rename %1 %2").arg(QString::fromUtf8(from), QString::fromUtf8(to)));
  return real(from, to);
}

namespace {

QByteArray Sha256(const std::string& file) {
  return QCryptographicHash::hash(QByteArray::fromStdString(ReadAll(file)), QCryptographicHash::Sha256).toHex();
}

class UserFiles : public apptest::Playing {
protected:
  // A metadata tool of the test's own in the application folder.
  void UseTool(const std::string& script) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\n" + script);
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }
  std::string Journal() const { return dir.file("unlocked.lst"); }

  // The category the real tool reads from a locked recording, which stays
  // as it is.
  static QString TitleOfLocked(const std::string& file) {
    if (!TFormMain::XorFile(Q(file))) return "(cannot be unlocked)";
    QStringList lines;
    RunAndCapture({QStandardPaths::findExecutable("exiftool"), "-b", "-Title", Q(file)}, lines);
    TFormMain::XorFile(Q(file));
    return lines.join(QString());
  }

  // A locked recording long enough for the tool's work to be seen while it
  // runs: 100 MB of free space boxes after the movie.
  std::string LongLockedVideo(const std::string& name) {
    const std::string file = LockedVideo(name, 2);
    std::ofstream grow(file, std::ios::app | std::ios::binary);
    std::string box(5 << 20, '\0');
    box.replace(0, 8, std::string("\x00\x50\x00\x00free", 8));
    for (int i = 0; i < 20; ++i) grow << box;
    return file;
  }

  // A forked copy of the program unlocks the file and starts the tag write
  // on it, and is killed once started() holds.
  void KillDuringTagWrite(const std::string& file, const TTagValues& tags, const std::function<bool()>& started);

  // True while some process (the tool) holds a lock on the file.
  static bool Held(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }
};

// Runs body in a forked copy of the program, which signals once it has run
// and is then killed: nothing of it gets to clean up.
void KilledAfter(const std::function<void()>& body) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gReadyFd = ready[1];
    body();
    ssize_t ignored = ::write(ready[1], "k", 1);
    (void)ignored;
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

void UserFiles::KillDuringTagWrite(const std::string& file, const TTagValues& tags,
                                   const std::function<bool()>& started) {
  KilledAfter([&] {
    TFormMain::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TFormMain::DecVideoFile(Q(file), wasLocked);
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

TEST_F(UserFiles, WorkingFilesLeftByAKilledProgramAreRemovedAtTheNextStart) {
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  // The user's own files beside them, hidden ones too, stay as they are.
  WriteAll(out + "/clip.mp4", "the user's clip");
  WriteAll(out + "/.talvex-notes", "the user's own hidden file");
  const QByteArray clipBefore = Sha256(out + "/clip.mp4"), notesBefore = Sha256(out + "/.talvex-notes");
  QString left[2];
  KilledAfter([&] {
    TFormMain::UseLockJournal(Q(Journal()));
    int err = 0;
    left[0] = TFormMain::CreateWorkingFile(Q(out), "clip", ".mp4", err);
    WriteAll(left[0].toStdString(), std::string(10000, 'c'));
    left[1] = TFormMain::CreateWorkingFile(Q(out), "snap", ".jpg", err);
    // What the parent must look for: the same names, made the same way.
    WriteAll(dir.file("names"), left[0].toStdString() + "\n" + left[1].toStdString());
  });
  QStringList names = QString::fromStdString(ReadAll(dir.file("names"))).split('\n');
  ASSERT_EQ(names.size(), 2);
  for (const QString& n : names) ASSERT_TRUE(QFileInfo::exists(n)) << n.toStdString();
  auto f = Open();
  for (const QString& n : names) {
    EXPECT_FALSE(QFileInfo::exists(n)) << n.toStdString();
    EXPECT_NE(DailyLog().find(n.toStdString() + " removed: a working file the program left when it was ended\r\n"),
              std::string::npos)
        << DailyLog();
  }
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  Close(f);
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
  auto box = AnswerNextBox();
  auto f = Open();
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
  EXPECT_NE(DailyLog().find(file + " not locked again yet: its tag write is still under way\r\n"), std::string::npos)
      << DailyLog();
  // The tool ends: this run locks the recording again, as it was.
  WriteAll(dir.file("go"), "");
  EXPECT_TRUE(WaitFor([&] { return FileLockState(Q(file)) == TLockState::Locked; }, 120000));
  EXPECT_NE(DailyLog().find(file + " locked again after the program was ended\r\n"), std::string::npos) << DailyLog();
  EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(Q(Journal())); }));
  const std::string kept = dir.file("DEV01_U120230101120000_w (new tags).mp4");
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains("The information was not saved to " + Q(file))) << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains("is kept as " + Q(kept))) << box->Text.toStdString();
  Close(f);
  EXPECT_EQ(Sha256(file), before);
  EXPECT_EQ(TitleOfLocked(kept), "evening");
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
  KillDuringTagWrite(file, {"Evening", "left lane", 3}, [&] { return ReadAll(dir.file("pid")).size() > 1; });
  ASSERT_TRUE(WaitFor([&] { return !Held(file); }, 120000));
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);  // a backup program, say
  auto box = AnswerNextBox();
  auto f = Open();
  EXPECT_EQ(Sha256(file), before);
  const std::string kept = dir.file("DEV01_U120230101120000_k (new tags).mp4");
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Warning);
  EXPECT_TRUE(box->Text.contains("The information was not saved to " + Q(file))) << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains("category \"Evening\", comment \"left lane\", 3 stars")) << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains("which may not be whole, is kept as " + Q(kept))) << box->Text.toStdString();
  EXPECT_LT(QFileInfo(Q(kept)).size(), QFileInfo(Q(file)).size());
  EXPECT_GT(QFileInfo(Q(kept)).size(), 0);
  const std::string log = DailyLog();
  for (const std::string& line : {file + " locked again after the program was ended\r\n",
                                  file + " tags not saved: the program was ended during the write; they were "
                                         "category \"Evening\", comment \"left lane\", 3 stars\r\n",
                                  kept + " kept: the tag writer's copy of " + file + ", which may not be whole\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  Close(f);
  EXPECT_EQ(Sha256(file), before);
}

// The program is killed while it copies the tool's whole result into the
// recording: the next start finishes the copy from the result the journal
// shows whole, and locks the recording again, with its new tags.
TEST_F(UserFiles, AKillWhileTheResultGoesIntoTheRecordingIsMendedAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LongLockedVideo("DEV01_U120230101120000_o.mp4");
  UseTool("exec exiftool \"$@\"\n");
  QString result;
  KilledAfter([&] {
    TFormMain::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TFormMain::DecVideoFile(Q(file), wasLocked);
    auto* own = new TUnlockedFileWrite(Q(file), {"Evening", "", 3});
    QStringList lines;
    RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=Evening", "-Rating=3", "-o", own->ToolOutput(),
                   own->ToolInput()},
                  lines, 0);
    const QStringList results = QDir(Q(dir.path())).entryList({".talvex-tags-*"}, QDir::Files | QDir::Hidden);
    WriteAll(dir.file("result"), results.size() == 1 ? dir.file(results[0].toStdString()) : std::string());
    gStopInCopy = true;
    own->PutInPlace([](const std::function<void()>& copy) { copy(); });
  });
  const std::string copy = ReadAll(dir.file("result"));
  ASSERT_TRUE(QFileInfo::exists(Q(copy)));
  const std::string whole = ReadAll(copy);
  ASSERT_NE(ReadAll(file), whole);  // half copied
  auto box = AnswerNextBox();
  auto f = Open();
  EXPECT_FALSE(QFileInfo::exists(Q(copy)));
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
  EXPECT_NE(DailyLog().find(file + " restored whole with its new tags from the tag writer's copy, locked again\r\n"),
            std::string::npos)
      << DailyLog();
  EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
  Close(f);
  EXPECT_FALSE(box->Shown) << box->Text.toStdString();
  ASSERT_TRUE(TFormMain::XorFile(Q(file)));
  EXPECT_TRUE(ReadAll(file) == whole);
  ASSERT_TRUE(TFormMain::XorFile(Q(file)));
  EXPECT_EQ(TitleOfLocked(file), "Evening");
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
}

// A working file that a kill would leave behind unknown (the journal
// cannot be written) is told before it is made.
TEST_F(UserFiles, AWorkingFileTheJournalCannotHoldIsToldBeforeItIsMade) {
  auto f = Open();
  const std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  ASSERT_EQ(::symlink("/dev/full", (Journal() + ".new").c_str()), 0);
  QString told;
  bool madeWhenTold = true;
  apptest::TOnEvent shown(QEvent::Show, [&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return;
    told = box->text();
    madeWhenTold = !QDir(Q(out)).entryList(QDir::Files | QDir::Hidden).isEmpty();
  });
  int err = 0;
  const QString working = TFormMain::CreateWorkingFile(Q(out), "clip", ".mp4", err);
  ASSERT_FALSE(working.isEmpty());
  EXPECT_TRUE(told.contains(working)) << told.toStdString();
  EXPECT_FALSE(madeWhenTold);
  TFormMain::RemoveWorkingFile(working);
  if (auto* box = apptest::BoxInFront()) box->done(QMessageBox::Ok);
  ::unlink((Journal() + ".new").c_str());
  Close(f);
}

// A clip and a snapshot are flushed before they get their names, and their
// folder after, so that a power loss never leaves a short file under the
// name, nor the replaced file gone.
TEST_F(UserFiles, ClipsAndSnapshotsAreOnDiskBeforeTheyBearTheirNames) {
  const std::string main = Recording(dir.path(), RecName({"M", 0, 4}), 4, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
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
  answer.onDialog = [&](TFormExport* d) {
    d->edSaveFile->setText(Q(replaced));
    d->rbNoEncrypt->setChecked(true);
    d->btnOK->click();
  };
  f->ui.edFrom->setText("00:00.000");
  f->ui.edTo->setText("00:01.000");
  f->ui.btnClip->click();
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
