// The metadata panel: the real metadata tool on a generated recording, stub
// tools for its failures, the stars and the category list; tags saved while
// the file plays, with the window in use meanwhile.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <iostream>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FFPlay.h"
#include "Images.h"
#include "gps.h"
#include "Application.h"
#include "IniFile.h"
#include "LogCapture.h"
#include "PlayFixture.h"
#include "ThumbList.h"
#include "WindowFixture.h"
#include "XInput.h"
#include "journal.h"
#include "steps.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

// One tag as the tool itself reads it back, byte for byte.
QString ToolTag(const std::string& file, const char* tag) {
  QStringList lines;
  EXPECT_TRUE(RunAndCapture({QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), QStringLiteral("-b"),
                             QStringLiteral("-") + tag, Q(file)},
                            lines));
  return lines.join(QLatin1Char('\n'));
}

class MetaPanel : public apptest::WindowTest {
protected:
  std::string Tool() const { return dir.file("LibAV/tool"); }

  void UseRealTool() {
    QFile::remove(Q(Tool()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), Q(Tool())));
    ::chmod(Tool().c_str(), 0755);
  }

  void UseStubTool(const std::string& script) {
    QFile::remove(Q(Tool()));
    WriteAll(Tool(), "#!/bin/sh\n" + script);
    ::chmod(Tool().c_str(), 0755);
  }

  // A stand-in that writes as the tool does: its input, as it is, to the
  // file named after "-o"; then reports it.
  static std::string StubWrite() {
    return "out=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\ncat \"$a\" > \"$out\"\n"
           "echo '    1 image files created'\n";
  }

  std::string Video(const std::string& name) {
    std::string file = dir.file(name);
    fixtures::WriteVideo(file, apptest::SmallVideo());
    return file;
  }

};

TEST_F(MetaPanel, RealToolWritesOddTextsExactlyAndReadsThemBack) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseRealTool();
  auto f = Open();
  std::string file = Video("DEV01_U1720200131235959_a.mp4");
  std::string bare = Video("DEV01_U1720200131235959_b.mp4");
  const QString category = QStringLiteral("Traffic \"left\" 'lane' $HOME `id` 交通");
  const QString comment = QStringLiteral("first line\nsecond; line -Rating=5\n-overwrite_original");
  f->ui.cbTitle->setEditText(category);
  f->ui.memComment->setPlainText(comment);
  f->star1Click(f->ui.star[2]);
  auto box = AnswerNextBox();
  EXPECT_TRUE(f->SetMetaData(Q(file)));
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  EXPECT_EQ(box->Text, Msg(42) + "\n" + Q(file));

  EXPECT_EQ(ToolTag(file, "Title"), category);
  QString stored = ToolTag(file, "SubTitle");
  stored.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  EXPECT_EQ(stored, comment);
  EXPECT_EQ(ToolTag(file, "Rating"), "3");

  // Read back into the panel, then a file without tags clears it (typed
  // values let go first: they stay with their recording until then).
  f->ui.cbTitle->setEditText("stale");
  f->star1Click(f->ui.star[4]);
  f->LetMetaEditsGo();
  f->GetMetaData(Q(file));
  EXPECT_EQ(f->ui.cbTitle->currentText(), category);
  EXPECT_TRUE(f->ui.memComment->toPlainText().startsWith("first line"));
  EXPECT_EQ(f->Rating(), 3);
  f->GetMetaData(Q(bare));
  EXPECT_EQ(f->ui.cbTitle->currentText(), "");
  EXPECT_EQ(f->ui.memComment->toPlainText(), "");
  EXPECT_EQ(f->Rating(), 0);
  Close(f);
}

TEST_F(MetaPanel, ToolRepliesAreParsedByTheirLinePrefixes) {
  struct Case {
    const char* reply;
    const char* title;
    const char* comment;
    int stars;
  } cases[] = {
      {"Title                           : Traffic\nSubtitle                        : left lane\n"
       "Rating                          : 3\n",
       "Traffic", "left lane", 3},
      {"Title Traffic\r\nRating : many\r\n", "Traffic", "", 0},
      {"Title : a\nTitle : b\nSubtitle : x\nSubtitle : y\nRating : 9\nOther : z\n", "b", "x\ny", 5},
      {"", "", "", 0},
  };
  auto f = Open();
  std::string file = Video("plain.mp4");
  for (const Case& c : cases) {
    UseStubTool(std::string("printf '%s' '") + c.reply + "'\n");
    f->ui.cbTitle->setEditText("stale");
    f->ui.memComment->setPlainText("stale");
    // Changes of the recording read before stay until let go: a read anew.
    f->LetMetaEditsGo();
    f->GetMetaData(Q(file));
    EXPECT_EQ(f->ui.cbTitle->currentText(), c.title) << c.reply;
    EXPECT_EQ(f->ui.memComment->toPlainText(), c.comment) << c.reply;
    EXPECT_EQ(f->Rating(), c.stars) << c.reply;
  }
  Close(f);
}

TEST_F(MetaPanel, ToolGetsOneArgumentPerValueWithoutAShell) {
  auto f = Open();
  std::string file = Video("with space 'q'.mp4");
  std::string argsFile = dir.file("args");
  UseStubTool("for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + argsFile + "'\n" + StubWrite());
  f->ui.cbTitle->setEditText("a \"b\" c");
  f->ui.memComment->setPlainText("x\ny");
  f->star1Click(f->ui.star[1]);
  auto box = AnswerNextBox();
  EXPECT_TRUE(f->SetMetaData(Q(file)));
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  // The result goes to a working file beside the recording; the recording
  // is read through the descriptor the program holds.
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(std::regex_match(ReadAll(argsFile),
                               std::regex("-Title=a \"b\" c\n--\n-SubTitle=x\r\ny\n--\n-Rating=2\n--\n-o\n--\n"
                                          "/proc/self/fd/[0-9]+/\\.talvex-tags-" + pid + "-0\n--\n/proc/self/fd/[0-9]+\n--\n")))
      << ReadAll(argsFile);
  Close(f);
}

// An exFAT file system on a loop device (it has no hard links); Why() says
// why there is none.
class TExfatDisk {
public:
  TExfatDisk(const std::string& image, const std::string& folder) : FFolder(folder) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
      if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}).isEmpty()) {
        FWhy = std::string(tool) + " missing (exfatprogs, exfat-fuse, util-linux)";
        return;
      }
    ::mkdir(folder.c_str(), 0755);
    QStringList out;
    int rc = -1;
    auto run = [&](QStringList argv) {
      out.clear();
      argv[0] = QStandardPaths::findExecutable(argv[0], {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
      return RunAndCapture(argv, out, 30000, &rc, true) && rc == 0;
    };
    if (::truncate(image.c_str(), 0) != 0 && errno != ENOENT) return;
    WriteAll(image, "");
    if (::truncate(image.c_str(), 32 << 20) != 0 || !run({"mkfs.exfat", Q(image)})) {
      FWhy = "mkfs.exfat failed: " + out.join(' ').toStdString();
      return;
    }
    if (!run({"losetup", "-f", "--show", Q(image)})) {
      FWhy = "no loop device: " + out.join(' ').toStdString();
      return;
    }
    FLoop = out.join(QString()).trimmed();
    FMounted = run({"mount.exfat-fuse", FLoop, Q(folder)});
    if (!FMounted) FWhy = "mount.exfat-fuse failed: " + out.join(' ').toStdString();
  }
  ~TExfatDisk() {
    QStringList out;
    if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
    // Detached now, or as soon as the file system lets it go.
    if (!FLoop.isEmpty())
      RunAndCapture({QStandardPaths::findExecutable("losetup", {"/usr/sbin", "/sbin"}), "-d", FLoop}, out, 30000);
  }
  TExfatDisk(const TExfatDisk&) = delete;
  TExfatDisk& operator=(const TExfatDisk&) = delete;
  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }

private:
  std::string FFolder, FWhy;
  QString FLoop;
  bool FMounted = false;
};

// The name of the recording holds another file from before the tool opens
// it to after it ended: the tool still reads the recording chosen, which
// ends with its own bytes plus the tags, exactly as the tool writes them
// into a copy. On the local file system (in a folder whose name holds the
// tool's "%" codes) and on one without hard links.
TEST_F(MetaPanel, TheToolReadsTheRecordingChosenWhateverItsNameHolds) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  auto f = Open();
  f->ui.cbTitle->setEditText("Traffic");
  f->ui.memComment->setPlainText("left lane");
  f->star1Click(f->ui.star[1]);
  std::unique_ptr<TExfatDisk> exfat;
  for (const char* fs : {"local", "exFAT"}) {
    SCOPED_TRACE(fs);
    std::string folder = dir.file("100%d %f%%");
    if (std::string(fs) == "exFAT") {
      folder = dir.file("exfat");
      exfat = std::make_unique<TExfatDisk>(dir.file("exfat.img"), folder);
      if (!exfat->Mounted()) GTEST_SKIP() << "no exFAT file system: " << exfat->Why();
    } else {
      ASSERT_TRUE(QDir().mkpath(Q(folder)));
    }
    const std::string rec = folder + "/DEV01_U120200131235959_a.mp4", other = folder + "/other.mp4";
    fixtures::WriteVideo(rec, apptest::SmallVideo(0));
    auto longer = apptest::SmallVideo(1);
    longer.seconds = 2;
    fixtures::WriteVideo(other, longer);
    const std::string otherBytes = ReadAll(other);
    // What the tool itself makes of the recording with these tags.
    const std::string copy = dir.file(std::string("copy_") + fs + ".mp4"),
                      expected = dir.file(std::string("expected_") + fs + ".mp4");
    WriteAll(copy, ReadAll(rec));
    QStringList lines;
    ASSERT_TRUE(RunAndCapture({QStandardPaths::findExecutable("exiftool"), "-Title=Traffic", "-SubTitle=left lane",
                               "-Rating=2", "-o", Q(expected), Q(copy)},
                              lines));
    ASSERT_FALSE(ReadAll(expected).empty());
    auto sh = [](const std::string& path) { return "'" + path + "'"; };
    UseStubTool("mv " + sh(rec) + " " + sh(rec + ".away") + " && mv " + sh(other) + " " + sh(rec) + " || exit 9\n" +
                "'" TALVEX_BIN_DIR "/LibAV/tool' \"$@\"; rc=$?\nmv " + sh(rec) + " " + sh(other) + " && mv " +
                sh(rec + ".away") + " " + sh(rec) + " || exit 9\nexit $rc\n");
    auto box = AnswerNextBox();
    EXPECT_TRUE(f->SetMetaData(Q(rec)));
    EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_EQ(box->Icon, QMessageBox::Information) << box->Text.toStdString();
    EXPECT_TRUE(ReadAll(rec) == ReadAll(expected));
    EXPECT_TRUE(ReadAll(other) == otherBytes);
    EXPECT_EQ(QDir(Q(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"DEV01_U120200131235959_a.mp4", "other.mp4"}));
  }
  Close(f);
}

// The tool makes a file of its own kind out of no bytes: an empty recording
// is left empty, and the save refused.
TEST_F(MetaPanel, AnEmptyRecordingIsLeftAsItIs) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseRealTool();
  auto f = Open();
  const std::string rec = dir.file("DEV01_U120200131235959_a.mp4");
  WriteAll(rec, "");
  f->ui.cbTitle->setEditText("Traffic");
  auto box = AnswerNextBox();
  EXPECT_FALSE(f->SetMetaData(Q(rec)));
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains(Q(rec))) << box->Text.toStdString();
  EXPECT_EQ(ReadAll(rec), "");
  EXPECT_TRUE(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden).isEmpty());
  Close(f);
}

// The copy into the recording ended, but the journal can never say so:
// the save's box says that the tags are in, and where the tool's result
// stays; the next start finds the tags in and removes it.
TEST_F(MetaPanel, ASaveWhoseEndTheJournalCannotHoldSaysWhereItsResultStays) {
  UseStubTool(StubWrite());
  auto f = Open();
  const std::string rec = Video("DEV01_U120200131235959_a.mp4");
  const std::string bytes = ReadAll(rec);
  f->ui.cbTitle->setEditText("Traffic");
  SetDurableStepHook([](const char* what, const std::string&) {
    for (const auto& [key, t] : Journal().Records().Tags)
      if (std::string(what) == "journal write" && t.State == TTagState::Copied) return EIO;
    return 0;
  });
  auto box = AnswerNextBox();
  const bool saved = f->SetMetaData(Q(rec));
  SetDurableStepHook(nullptr);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  const QStringList left = QDir(Q(dir.path())).entryList({".talvex-tags-*"}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(box->Text.toStdString(),
            (Msg(42) + "\n" + Q(rec) + "\n\nThe journal " + Q(dir.file("unlocked.lst")) +
             " cannot be written (Input/output error), so it does not say that " + Q(rec) +
             " holds the new tags: the tag writer's copy " + Q(dir.file(left[0].toStdString())) +
             " stays beside it, and the next start removes it once it finds the new tags in the recording.")
                .toStdString());
  Close(f);
  box = AnswerNextBox();
  f = Open();
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains(Q(rec) + " holds its new tags")) << box->Text.toStdString();
  EXPECT_TRUE(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_EQ(ReadAll(rec), bytes);
  Close(f);
}

TEST_F(MetaPanel, MissingSilentFailingOrHangingToolGivesTheErrorBox) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no tool at all
    bool write;          // a hanging tool is only ever read: a write waits for its end
  } cases[] = {
      {"missing", nullptr, true},
      {"silent", "exit 0\n", true},
      {"failing", "echo '    0 image files updated'\necho '    1 files weren'\"'\"'t updated due to errors'\nexit 1\n", true},
      {"hanging", "exec sleep 600\n", false},
  };
  auto f = Open();
  f->MetaToolTimeoutMs = 1500;
  std::string file = Video("plain.mp4");
  for (const Case& c : cases) {
    if (c.script) {
      UseStubTool(c.script);
    } else {
      QFile::remove(Q(Tool()));
    }
    if (c.write) {
      auto box = AnswerNextBox();
      EXPECT_FALSE(f->SetMetaData(Q(file))) << c.name;
      EXPECT_TRUE(WaitFor([&] { return box->Shown; })) << c.name;
      EXPECT_EQ(box->Icon, QMessageBox::Critical) << c.name;
      // The program's words first; what stood in the way after them.
      EXPECT_TRUE(box->Text.startsWith(Msg(43))) << c.name << ": " << box->Text.toStdString();
    }
    // The window keeps serving its events while the tool runs.
    bool servedWhileBusy = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (f->MetaToolBusy()) servedWhileBusy = true;
    });
    probe.start(5);
    // Reading with the same tool leaves the panel empty.
    f->ui.cbTitle->setEditText("stale");
    f->LetMetaEditsGo();
    f->GetMetaData(Q(file));
    probe.stop();
    EXPECT_EQ(f->ui.cbTitle->currentText(), "") << c.name;
    if (std::string(c.name) == "hanging") {
      EXPECT_TRUE(servedWhileBusy);
    }
    EXPECT_FALSE(f->MetaToolBusy());
  }
  Close(f);
}

// Whether the process of the pid written in file has ended (gone, or left
// unreaped by an init that does not reap).
bool ProcessEnded(const std::string& pidFile) {
  std::string pid = ReadAll(pidFile);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty()) return false;
  std::string stat = ReadAll("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A close request from the display while the tags are read closes the
// window once the read has ended, with nothing else going on in the window.
TEST_F(MetaPanel, ACloseRequestDuringARead) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  auto f = Open();
  std::string file = Video("plain.mp4");
  std::string go = dir.file("go"), started = dir.file("started");
  UseStubTool("touch '" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\necho 'Title : read'\n");
  bool asked = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!f->MetaToolBusy() || !QFile::exists(Q(started))) return;
    if (!asked) {
      asked = true;
      input.CloseRequest(uint32_t(f->winId()));
      return;
    }
    // The request has reached the window before the read ends.
    WriteAll(go, "");
  });
  probe.start(10);
  f->GetMetaData(Q(file));
  probe.stop();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }));
  f.reset();
  bCellsCreated = false;
}

TEST_F(MetaPanel, WriteSlowerThanTheReadTimeOutRunsToItsEnd) {
  auto f = Open();
  f->MetaToolTimeoutMs = 300;
  std::string file = Video("plain.mp4");
  std::string go = dir.file("go"), wrote = dir.file("wrote");
  // The stand-in writes only once the test lets it, well after the time-out.
  UseStubTool("while [ ! -e '" + go + "' ]; do sleep 0.05; done\ntouch '" + wrote + "'\n" + StubWrite());
  for (bool closeMeanwhile : {false, true}) {
    ::unlink(go.c_str());
    ::unlink(wrote.c_str());
    QElapsedTimer busy;
    QString said;
    bool shownBeside = false;
    bool stayedOpen = true;
    QString waitBox;  // the box a close during the write shows
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (!f->MetaToolWriting()) return;
      if (!busy.isValid()) busy.start();
      said = f->MetaStateText();
      // Shown beside the save button.
      auto* label = f->ui.plPlayListBot->findChild<QLabel*>("lbMetaState");
      shownBeside = label && label->isVisible() &&
                    std::abs(label->geometry().center().y() - f->ui.btnSaveMeta->geometry().center().y()) < 10;
      if (closeMeanwhile && busy.elapsed() < 100) f->close();  // as a termination signal does
      if (!f->isVisible()) stayedOpen = false;
      if (auto* wait = f->findChild<QMessageBox*>("ToolWait"); wait && wait->isVisible()) waitBox = wait->text();
      if (busy.elapsed() > 4 * f->MetaToolTimeoutMs) WriteAll(go, "");
    });
    probe.start(5);
    auto box = AnswerNextBox();
    EXPECT_TRUE(f->SetMetaData(Q(file))) << closeMeanwhile;
    probe.stop();
    EXPECT_TRUE(QFile::exists(Q(wrote)));
    EXPECT_FALSE(said.isEmpty());
    EXPECT_TRUE(shownBeside);
    // The write's text is gone with it.
    EXPECT_FALSE(f->MetaStateText().startsWith(Msg(85)) || f->MetaStateText().startsWith(Msg(86)))
        << f->MetaStateText().toStdString();
    EXPECT_TRUE(stayedOpen);
    if (!closeMeanwhile) {
      EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
      EXPECT_EQ(box->Icon, QMessageBox::Information);
      EXPECT_TRUE(waitBox.isEmpty()) << waitBox.toStdString();
    } else {
      // The close asked for meanwhile, again and again, waits in its box for
      // the write, and comes after it, without a box of its own.
      EXPECT_TRUE(waitBox.contains(Q(file))) << waitBox.toStdString();
      EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }));
      EXPECT_FALSE(box->Shown);
    }
  }
  f.reset();
  bCellsCreated = false;
}

TEST_F(MetaPanel, ReadTimeOutEndsTheToolAndEveryProcessItStarted) {
  struct Case {
    const char* name;
    const char* script;  // writes the pid of a child that never ends to $1
    const char* title;   // what the panel shows afterwards
  } cases[] = {
      {"child keeps the output", "sleep 600 &\necho $! > \"$PIDFILE\"\necho 'Title : x'\n", ""},
      {"tool waits for the child", "sleep 600 &\necho $! > \"$PIDFILE\"\necho 'Title : x'\nwait\n", ""},
      {"child left behind", "sleep 600 > /dev/null &\necho $! > \"$PIDFILE\"\necho 'Title : x'\n", "x"},
  };
  auto f = Open();
  f->MetaToolTimeoutMs = 1000;
  std::string file = Video("plain.mp4");
  int n = 0;
  for (const Case& c : cases) {
    std::string pidFile = dir.file("pid" + std::to_string(n++));
    UseStubTool("PIDFILE='" + pidFile + "'\n" + c.script);
    f->GetMetaData(Q(file));
    EXPECT_EQ(f->ui.cbTitle->currentText(), c.title) << c.name;
    EXPECT_TRUE(WaitFor([&] { return ProcessEnded(pidFile); })) << c.name;
  }
  Close(f);
}

// Tags, lock and sidecar of a file go to exactly the name that was opened,
// never to a twin whose name differs in blanks, case, normal form or a
// folded "..".
TEST_F(MetaPanel, FileOperationsTakeTheExactNameThatPlays) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseRealTool();
  LockKey = DefaultLockKey;
  QDir().mkpath(Q(dir.file("real/inner")));
  ASSERT_EQ(::symlink(dir.file("real/inner").c_str(), dir.file("link").c_str()), 0);
  const std::string stamp = "DEV01_U120230101120000_";
  struct Case {
    std::string name;  // as opened
    std::string twin;  // another file beside it
  } cases[] = {
      {stamp + "sp.mp4 ", stamp + "sp.mp4"},
      {" " + stamp + "sp.mp4", stamp + "sp.mp4"},
      {stamp + "s\np.mp4", stamp + "sp.mp4"},
      {stamp + "caf\u00e9.mp4", stamp + "cafe\u0301.mp4"},
      {"dev01_u120230101120000_sp.mp4", "DEV01_U120230101120000_SP.mp4"},
      {"link/../" + stamp + "ln.mp4", stamp + "ln.mp4"},  // lies in real/
  };
  QStringList opened;
  std::vector<std::string> twinBytes;
  for (auto& c : cases) {
    std::string twin = dir.file(c.twin), file = dir.file(c.name);
    // Long enough that no end of file moves the list on meanwhile.
    for (const std::string& name : {twin, file}) {
      fixtures::VideoSpec spec = apptest::SmallVideo(name == twin ? 7 : 3);
      spec.width = 160;
      spec.height = 120;
      spec.fps = 5;
      spec.seconds = 60;
      fixtures::WriteVideo(name, spec);
      ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(name)));
    }
    QString twinStem = Q(twin).left(Q(twin).lastIndexOf('.'));
    WriteAll((twinStem + ".gps").toStdString(), "");
    twinBytes.push_back(ReadAll(twin));
    c.twin = twin;
    opened << Q(file);
  }
  auto f = Open();
  f->wmdropfiles(opened);
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), opened.size());
  // A name in the daily log never breaks its line: every line is stamped.
  f->SaveToDailyAt(QStringLiteral("a\rb\tc\x1b[2J\u0085d\u2028e \u00e9"), QDateTime::currentDateTime());
  const std::string log = DailyLog();
  EXPECT_NE(log.find("s\\x0ap.mp4 file add\r\n"), std::string::npos);
  EXPECT_NE(log.find(" a\\x0db\\x09c\\x1b[2J\\x85d\\u2028e \u00e9\r\n"), std::string::npos);
  static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\r\n]*)");
  std::string rest = log;
  for (size_t end; (end = rest.find("\r\n")) != std::string::npos; rest = rest.substr(end + 2))
    EXPECT_TRUE(std::regex_match(rest.substr(0, end), stamped)) << rest.substr(0, end);
  EXPECT_EQ(rest, "");
  for (int i = 0; i < opened.size(); ++i) {
    const QString& file = opened[i];
    SCOPED_TRACE(file.toStdString());
    // Its sidecar is its own name's, or none.
    QString stem = file.left(file.lastIndexOf('.'));
    EXPECT_EQ(GpsSidecarFile(file), QFile::exists(stem + ".gps") ? stem + ".gps" : QString());
    f->ui.VideoFileList->SetSelectedImage(i);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] {
      return Cells[0].VideoStatus == 1 && Cells[0].Player && Q(Cells[0].Player->FileName()) == file;
    }, 60000)) << "status " << int(Cells[0].VideoStatus) << ", playing \"" << Cells[0].Player->FileName() << "\", listed \""
                << f->ItemRec(i)->FileName.toStdString() << "\"";
    f->ui.cbTitle->setEditText(QStringLiteral("case %1").arg(i));
    auto box = AnswerNextBox();
    f->btnSaveMetaClick();
    EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_EQ(box->Icon, QMessageBox::Information);
    EXPECT_EQ(ToolTag(file.toStdString(), "Title"), QStringLiteral("case %1").arg(i));
    EXPECT_EQ(ReadAll(cases[i].twin), twinBytes[size_t(i)]);
  }
  Close(f);
  for (int i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(FileLockState(opened[i]), TLockState::Locked) << opened[i].toStdString();
    EXPECT_EQ(ReadAll(cases[i].twin), twinBytes[size_t(i)]) << opened[i].toStdString();
  }
}

// A write that fails leaves the recording as it was, the very file it was
// (device and inode), locked as it arrived, and says why: a disk too full
// for the tool's result (the tool's own error line), or with room for the
// result but not for the recording to grow by its tags.
TEST_F(MetaPanel, AFailedWriteSaysWhyAndLeavesTheRecordingAsItWas) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseRealTool();
  auto f = Open();
  struct {
    const char* name;
    bool roomForResult;
    QString reason;  // a part of the box's text
  } cases[] = {
      {"a.mp4", false, "Error writing output file"},
      {"b.mp4", true, QString::fromLocal8Bit(strerror(ENOSPC))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::TSmallDisk disk(dir.file(std::string("small_") + c.name), "size=2m");
    ASSERT_TRUE(disk.Mounted()) << disk.Why();
    const std::string file = dir.file(std::string("small_") + c.name + "/DEV01_U120200131235959_" + c.name);
    fixtures::WriteVideo(file, apptest::SmallVideo());
    // A whole number of pages: any growth takes one more.
    const size_t size = ReadAll(file).size();
    size_t pad = 4096 - size % 4096;
    if (pad < 8) pad += 4096;
    std::string box(pad, '\0');
    box.replace(0, 8, std::string{char(pad >> 24), char(pad >> 16), char(pad >> 8), char(pad), 'f', 'r', 'e', 'e'});
    WriteAll(file, ReadAll(file) + box);
    ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
    if (c.roomForResult) {
      // Room for the result (one page more than the recording), no more.
      struct statvfs fs{};
      ASSERT_EQ(::statvfs(file.c_str(), &fs), 0);
      const size_t leave = size + pad + 4096;
      ASSERT_GT(fs.f_bavail * fs.f_bsize, leave);
      WriteAll(dir.file(std::string("small_") + c.name + "/filler"),
               std::string(fs.f_bavail * fs.f_bsize - leave, 'f'));
    } else {
      ASSERT_TRUE(disk.Fill());
    }
    struct stat before{}, after{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string lockedBefore = ReadAll(file);
    bool held = false;
    TUserFiles::Locks().DecVideoFile(Q(file), held);
    ASSERT_TRUE(held);
    f->ui.cbTitle->setEditText("title");
    auto answer = AnswerNextBox();
    EXPECT_FALSE(f->SetMetaData(Q(file)));
    TUserFiles::Locks().EncVideoFile(Q(file));
    EXPECT_TRUE(WaitFor([&] { return answer->Shown; }));
    EXPECT_EQ(answer->Icon, QMessageBox::Critical);
    EXPECT_TRUE(answer->Text.startsWith(Msg(43) + "\n")) << answer->Text.toStdString();
    EXPECT_TRUE(answer->Text.contains(c.reason)) << answer->Text.toStdString();
    EXPECT_TRUE(answer->Text.contains(Q(file))) << answer->Text.toStdString();
    EXPECT_FALSE(answer->Text.contains("Error:")) << answer->Text.toStdString();
    EXPECT_FALSE(answer->Text.contains(".talvex-")) << answer->Text.toStdString();
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(ReadAll(file) == lockedBefore);
    EXPECT_EQ(QDir(Q(dir.file(std::string("small_") + c.name))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"DEV01_U120200131235959_" + QString(c.name), "filler"}));
  }
  Close(f);
}

// Tags saved while the file plays, by the real tool, which starts its write
// only once the test opens the gate: everything the test looks at during
// the write happens while the tool has not yet touched the file.
class TagsWhilePlaying : public apptest::Playing {
protected:
  void SetUp() override {
    apptest::Playing::SetUp();
    if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
    gate = dir.file("gate");
    writing = dir.file("writing");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \" $* \" in *\" -o \"*)\n  : > '" +
                                         writing + "'\n  read line < '" + gate + "' ;;\nesac\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }

  // A 20 s recording with a GPS text track; 5 pictures a second, a key
  // picture every second.
  std::string TrackedRecording(const std::string& folder) { return GpsRecording(folder, "M", 20, 20, 22.5); }

  // Lets the waiting write go on; false while the tool is not waiting yet.
  bool OpenGate() { return apptest::OpenGate(gate); }

  // The number of the picture on the screen in the cell's video area, what
  // ever draws it there.
  static int OnScreen(size_t cell) {
    QWidget* area = Cells[cell].plVideo;
    const QPoint at = area->mapToGlobal(QPoint(0, 0));
    QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), area->width(), area->height()).toImage();
    return fixtures::ShownPictureNumber(shot, shot.rect(), QSize(160, 120));
  }

  static bool Moving(size_t cell, int64_t from) { return !P(cell)->Paused() && P(cell)->CurrentPTS() > from; }

  std::string gate, writing;
};

// The whole line stands while the tool writes and goes on afterwards from
// the picture each cell showed, reading the file as it now is: the main
// cell and a channel cell that plays the same file.
TEST_F(TagsWhilePlaying, TheLineStandsDuringTheWriteAndGoesOnFromWhereItWas) {
  std::string folder = dir.file("rec");
  QDir().mkpath(Q(folder));
  std::string main = TrackedRecording(folder);
  auto f = OpenWithCells(1, folder);  // the channel cell finds the main file itself
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Moving(0, 2000000) && Moving(1, 2000000) && f->ui.TrackBar1->value() >= 2; }, kCap));
  ASSERT_EQ(FileOf(1), Q(main));
  testsupport::TLogCapture log(llWarning);

  f->ui.memComment->setPlainText(QStringLiteral("seen at the crossing"));
  struct {
    int bar = -1;
    QString label;
    int64_t pts[2] = {-1, -1};
    int gpsPoint = -1;
    bool lineMoved = false, cellMoved = false;
    std::vector<int> shown;
  } during;
  QElapsedTimer standing;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!f->MetaToolWriting() || !QFile::exists(Q(writing))) return;
    if (!standing.isValid()) {
      // The line has stopped once the tool has started.
      standing.start();
      during.bar = f->ui.TrackBar1->value();
      during.label = f->ui.lbCur->text();
      during.gpsPoint = f->CurGpsPoint();
      for (size_t c = 0; c < 2; ++c) during.pts[c] = P(c)->CurrentPTS();
      return;
    }
    if (f->ui.TrackBar1->value() != during.bar || f->ui.lbCur->text() != during.label ||
        f->CurGpsPoint() != during.gpsPoint)
      during.lineMoved = true;
    for (size_t c = 0; c < 2; ++c)
      if (P(c)->CurrentPTS() > during.pts[c] + 100000 && !P(c)->Paused()) during.cellMoved = true;
    // Two of the clock's ticks: time enough for a line that runs on to show it.
    if (standing.elapsed() > 2500 && during.shown.empty())
      for (size_t c = 0; c < 2; ++c) during.shown.push_back(OnScreen(c));
    if (standing.elapsed() > 2500) OpenGate();
  });
  probe.start(10);
  auto box = AnswerNextBox();
  const int barBefore = f->ui.TrackBar1->value();
  const int64_t before[2] = {P(0)->CurrentPTS(), P(1)->CurrentPTS()};
  f->btnSaveMetaClick();
  probe.stop();
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.startsWith(Msg(42) + "\n")) << box->Text.toStdString();
  EXPECT_EQ(ToolTag(main, "SubTitle"), "seen at the crossing");
  ASSERT_TRUE(standing.isValid());
  EXPECT_GE(during.gpsPoint, 1);
  EXPECT_FALSE(during.lineMoved) << during.bar << " " << during.label.toStdString() << " " << during.gpsPoint;
  EXPECT_FALSE(during.cellMoved);
  // Each cell still shows the picture it stood at (five a second).
  ASSERT_EQ(during.shown.size(), 2u);
  for (size_t c = 0; c < 2; ++c) EXPECT_NEAR(during.shown[c], double(before[c]) * 5 / 1e6, 2) << c;

  // Afterwards: the same file goes on from where each cell stood, the bar
  // from its second, and nothing ends early.
  int64_t lowest[2] = {INT64_MAX, INT64_MAX};
  int lowestBar = INT_MAX;
  auto note = [&] {
    for (size_t c = 0; c < 2; ++c) {
      int64_t shown = -1;
      if (P(c)->ShownPicture(shown) && shown >= 0) lowest[c] = std::min(lowest[c], shown);
    }
    lowestBar = std::min(lowestBar, f->ui.TrackBar1->value());
  };
  EXPECT_TRUE(WaitFor([&] {
    note();
    return Moving(0, before[0] + 1500000) && Moving(1, before[1] + 1500000) &&
           f->ui.TrackBar1->value() >= barBefore + 2;
  }, kCap)) << P(0)->CurrentPTS() << " " << P(1)->CurrentPTS();
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(FileOf(c), Q(main)) << c;
    // A key picture every second: the cell goes on from at most that far back.
    EXPECT_GE(lowest[c], before[c] - 1300000) << c;
  }
  EXPECT_GE(lowestBar, barBefore);
  EXPECT_EQ(f->ui.VideoFileList->SelectedImage(), 0);
  // Each picture read from the rewritten file as it now is: no run of
  // broken packets.
  EXPECT_EQ(log.Count("Invalid NAL"), 0) << log.Dump();
  EXPECT_EQ(log.Count("invalid UTF-8"), 0) << log.Dump();
  EXPECT_LT(log.Lines().size(), 5u) << log.Dump();
  Close(f);
}

// While the tool writes, the window goes on taking the user's input: a
// click on Play, keys in the comment; only the save button waits. A close
// or a termination signal meanwhile says that it waits for the write, which
// runs to its end.
TEST_F(TagsWhilePlaying, TheWindowTakesInputDuringTheWriteAndAClosingWaitsForIt) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  std::string main = TrackedRecording(dir.path());
  auto f = OpenWithCells(0);
  // As the program itself closes on a signal.
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([](int) {
    if (FormMain) FormMain->CloseRequested();
  });
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Moving(0, 1000000); }, kCap));
  auto centre = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };

  // A click on Play and a key in the comment during the write.
  f->ui.memComment->setPlainText(QStringLiteral("first"));
  f->ui.memComment->moveCursor(QTextCursor::End);
  int step = 0;
  bool saveWaited = false;
  // What the write says beside the save button moves nothing else: a click
  // meant for Play lands on Play.
  const QPoint playAt = centre(f->ui.btnPlay);
  const QRect cellAt = Cells[0].plVideo->geometry();
  QElapsedTimer cap;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!f->MetaToolWriting() || !QFile::exists(Q(writing))) return;
    if (!cap.isValid()) cap.start();
    if (cap.elapsed() > kCap) OpenGate();  // only stops a hang
    saveWaited = saveWaited || !f->ui.btnSaveMeta->isEnabled();
    if (step == 0) {
      QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      EXPECT_EQ(centre(f->ui.btnPlay), playAt);
      EXPECT_EQ(Cells[0].plVideo->geometry(), cellAt);
      QPoint at = centre(f->ui.btnPlay);
      input.Click(at.x(), at.y());
      at = centre(f->ui.memComment);
      input.Click(at.x(), at.y());
      step = 1;
    } else if (step == 1 && f->ui.memComment->hasFocus()) {
      input.Press('x');
      step = 2;
    } else if (step == 2 && f->ui.memComment->toPlainText().contains('x') && !f->PlayOn()) {
      step = 3;
      EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
    }
  });
  probe.start(10);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  probe.stop();
  EXPECT_EQ(step, 3);
  EXPECT_TRUE(saveWaited);
  EXPECT_TRUE(f->ui.btnSaveMeta->isEnabled());
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.startsWith(Msg(42) + "\n")) << box->Text.toStdString();
  EXPECT_EQ(ToolTag(main, "SubTitle"), "first");
  // Play was switched off meanwhile: the line stays paused after the write.
  EXPECT_FALSE(f->PlayOn());
  ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && P(0)->Paused(); }, kCap));

  // A close and a termination signal during the write: said, then done once
  // the write has ended, without a box.
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal" : "close");
    if (!f->isVisible()) {
      f.reset();
      bCellsCreated = false;
      f = OpenWithCells(0);
      OpenListed(f.get(), {Q(main)}, 0);
    }
    ::unlink(writing.c_str());
    f->ui.cbTitle->setEditText(signal ? "by signal" : "by close");
    bool asked = false, toldWaiting = false, stayedOpen = false;
    QElapsedTimer cap;
    QTimer asker;
    QObject::connect(&asker, &QTimer::timeout, [&] {
      if (!f->MetaToolWriting() || !QFile::exists(Q(writing)) || toldWaiting) return;
      if (!cap.isValid()) cap.start();
      if (cap.elapsed() > kCap) OpenGate();  // only stops a hang
      if (!asked) {
        asked = true;
        if (signal)
          ::raise(SIGTERM);
        else
          f->close();
      } else if (f->MetaStateText() == Msg(86)) {
        toldWaiting = true;
        stayedOpen = f->isVisible();
        auto* wait = f->findChild<QMessageBox*>("ToolWait");
        EXPECT_TRUE(wait && wait->isVisible() && wait->text().contains(Q(main)));
        EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
      }
    });
    asker.start(10);
    auto none = AnswerNextBox();
    f->btnSaveMetaClick();
    asker.stop();
    EXPECT_TRUE(toldWaiting);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }));
    EXPECT_FALSE(none->Shown);
    EXPECT_EQ(ToolTag(main, "Title"), signal ? "by signal" : "by close");
  }
  f.reset();
  bCellsCreated = false;
}

// A locked recording whose item is removed during the write is locked again
// only once the tool has ended: the tool gets the plain file it was given.
TEST_F(TagsWhilePlaying, ARemovedItemIsLockedAgainOnlyAfterTheWrite) {
  LockKey = DefaultLockKey;
  std::string main = TrackedRecording(dir.path());
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(main)));
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_EQ(FileLockState(Q(main)), TLockState::Plain);
  f->ui.cbTitle->setEditText("removed meanwhile");
  std::shared_ptr<TBoxSeen> saved;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (saved || !f->MetaToolWriting() || !QFile::exists(Q(writing))) return;
    auto yes = AnswerNextBox(QMessageBox::Yes);
    f->ItemDeleClick();
    EXPECT_TRUE(yes->Shown);
    EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 0);
    saved = AnswerNextBox();
    EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
  });
  probe.start(10);
  f->btnSaveMetaClick();
  probe.stop();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(WaitFor([&] { return saved->Shown; }));
  EXPECT_TRUE(saved->Text.startsWith(Msg(42) + "\n")) << saved->Text.toStdString();
  EXPECT_EQ(FileLockState(Q(main)), TLockState::Locked);
  Close(f);
  // Unlocked, the recording carries the new tag.
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(main)));
  EXPECT_EQ(ToolTag(main, "Title"), "removed meanwhile");
}

// The box that says the tags were saved comes once the line is released:
// the cells play on and the busy cursor is gone while it stands.
TEST_F(TagsWhilePlaying, TheSaveIsReportedOnceTheLineGoesOn) {
  std::string main = TrackedRecording(dir.path());
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Moving(0, 1000000); }, kCap));
  f->ui.cbTitle->setEditText("reported after");
  bool seen = false, released = false;
  QString text;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (f->MetaToolWriting() && QFile::exists(Q(writing))) OpenGate();
    QMessageBox* box = apptest::BoxInFront();
    if (seen || !box || !box->isVisible()) return;
    seen = true;
    text = box->text();
    const int64_t at = P(0)->CurrentPTS();
    // The cap only stops a hang: a held line never moves while the box stands.
    released = WaitFor([&] { return Moving(0, at + 400000) && !QApplication::overrideCursor(); }, 20000);
    box->done(QMessageBox::Ok);
  });
  probe.start(10);
  f->btnSaveMetaClick();
  EXPECT_TRUE(WaitFor([&] { return seen; }, kCap));
  probe.stop();
  EXPECT_TRUE(text.startsWith(Msg(42) + "\n")) << text.toStdString();
  EXPECT_TRUE(released);
  EXPECT_EQ(ToolTag(main, "Title"), "reported after");
  Close(f);
}

// Nothing reads the recording while the tool rewrites it: an export asked
// for meanwhile starts only once the write has ended.
TEST_F(TagsWhilePlaying, AnExportAskedDuringTheWriteWaitsForItsEnd) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  std::string main = TrackedRecording(dir.path());
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.cbTitle->setEditText("exported meanwhile");
  f->ui.edFrom->setText("00:01.000");
  f->ui.edTo->setText("00:03.000");
  f->activateWindow();
  bool clicked = false, waited = false, dialogDuringWrite = false, writeEnded = false, dialogAfter = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (FormExport && !writeEnded) dialogDuringWrite = true;
    if (FormExport && writeEnded && !dialogAfter) {
      dialogAfter = true;
      FormExport->reject();
    }
    if (!f->MetaToolWriting() || !QFile::exists(Q(writing))) return;
    if (!clicked) {
      clicked = true;
      const QPoint at = f->ui.btnClip->mapToGlobal(f->ui.btnClip->rect().center());
      input.Click(at.x(), at.y());
      return;
    }
    // Time enough for a click that starts an export at once to show its dialog.
    if (!waited && WaitFor([] { return FormExport != nullptr; }, 1500)) dialogDuringWrite = true;
    waited = true;
    OpenGate();
  });
  probe.start(10);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  writeEnded = true;
  EXPECT_TRUE(clicked);
  EXPECT_FALSE(dialogDuringWrite);
  EXPECT_TRUE(WaitFor([&] { return dialogAfter; }, kCap));
  probe.stop();
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  Close(f);
}

// The channel box changed during the write: once the write has ended,
// every cell of the new grid shows the line's second, playing or paused
// as the line was.
TEST_F(TagsWhilePlaying, AChannelChangeDuringTheWriteKeepsTheLine) {
  std::string folder = dir.file("rec");
  QDir().mkpath(Q(folder));
  std::string main = TrackedRecording(folder);
  for (bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "playing" : "paused");
    auto f = OpenWithCells(1, folder);  // the channel cell finds the main file itself
    OpenListed(f.get(), {Q(main)}, 0);
    ASSERT_TRUE(WaitFor([&] { return Moving(0, 3000000) && f->ui.TrackBar1->value() >= 3; }, kCap));
    f->ui.cbTitle->setEditText(playing ? "grid changed playing" : "grid changed paused");
    if (!playing) {
      f->ui.btnPlay->click();
      ASSERT_TRUE(WaitFor([&] { return P(0)->Paused(); }, kCap));
    }
    const int index = f->ui.cbChannel->currentIndex() == 1 ? 0 : 1;
    bool changed = false, going = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (going || !f->MetaToolWriting() || !QFile::exists(Q(writing))) return;
      if (!changed) f->ui.cbChannel->setCurrentIndex(index);
      changed = true;
      going = OpenGate();
    });
    probe.start(10);
    auto box = AnswerNextBox();
    f->btnSaveMetaClick();
    ASSERT_TRUE(changed);
    probe.stop();
    EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
    // Each cell shows the file at the line's second.
    auto onTheLine = [&] {
      if (Cells.size() != (index == 0 ? 1u : 2u)) return false;
      for (size_t c = 0; c < Cells.size(); ++c) {
        int64_t shown = -1;
        if (Cells[c].VideoStatus != 1 || !P(c)->ShownPicture(shown) || shown < 0) return false;
        if (std::abs(double(shown) / 1e6 - f->ui.TrackBar1->value()) > 1.5) return false;
      }
      return true;
    };
    EXPECT_TRUE(WaitFor(onTheLine, kCap)) << "bar " << f->ui.TrackBar1->value() << ", cell 0 at "
                                          << P(0)->CurrentPTS();
    EXPECT_EQ(f->PlayOn(), playing);
    if (playing) {
      const int64_t at = P(0)->CurrentPTS();
      EXPECT_TRUE(WaitFor([&] { return Moving(0, at + 1000000) && onTheLine(); }, kCap));
    } else {
      for (size_t c = 0; c < Cells.size(); ++c) EXPECT_TRUE(P(c)->Paused()) << c;
    }
    Close(f);
  }
}

// After the write every cell goes on together: a channel cell that kept
// its own file stands until the main cell, which reads its file anew,
// shows its picture at the held second, and is never pulled back; the main
// cell is never empty meanwhile. The main file has 5 pictures a second, the
// channel's 25: the channel stands a picture or more past the main cell's
// picture.
TEST_F(TagsWhilePlaying, AfterTheWriteEveryCellGoesOnTogether) {
  Recording(dir.file("ch"), RecName({"A", -2, 30}), 30, false, 25);
  std::string main = TrackedRecording(dir.path());
  auto f = OpenWithCells(1, dir.file("ch"));
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Moving(0, 2000000) && Moving(1, 4000000); }, kCap));
  f->ui.cbTitle->setEditText("together after");
  int64_t held[2] = {-1, -1};
  bool writeEnded = false, mainBack = false, movedAlone = false, pulledBack = false, blank = false, mainShowed = false;
  int64_t last1 = -1;
  std::string back, behind;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (f->MetaToolWriting()) {
      if (!QFile::exists(Q(writing))) return;
      if (held[0] < 0) {
        // The main cell has let go of its file: the line's second stands for it.
        held[0] = int64_t(f->ui.TrackBar1->value()) * 1000000;
        P(1)->ShownPicture(held[1]);
      }
      OpenGate();
      return;
    }
    if (held[0] < 0) return;
    writeEnded = true;
    int64_t shown0 = -1, shown1 = -1;
    // The main cell shows the picture it stood at (in place of its host
    // window, then behind the player's first picture in it) until its file,
    // read anew, shows its own: never nothing.
    int64_t any = -1;
    if (Cells[0].VideoStatus == 1 && P(0)->ShownPicture(any)) mainShowed = true;
    if (!Cells[0].plVideo->LogoShown() && !Cells[0].plVideo->BackdropShown() && !mainShowed) blank = true;
    if (!mainBack && Cells[0].VideoStatus == 1 && !P(0)->Seeking() && P(0)->ShownPicture(shown0) &&
        std::llabs(shown0 - held[0]) < 1500000) {
      mainBack = true;
      // Both still stand: the main cell goes on from no earlier a moment
      // than the channel's picture (which runs two seconds ahead), else the
      // channel starts ahead of it and is pulled back.
      int64_t stands = -1;
      if (P(0)->Paused() && P(1)->Paused() && P(1)->ShownPicture(stands) && shown0 < stands - 2000000)
        behind = std::to_string(shown0) + " < " + std::to_string(stands) + " - 2 s";
    }
    if (!P(1)->ShownPicture(shown1) || shown1 < 0) return;
    // 25 pictures a second: two pictures on is a cell that plays.
    if (!mainBack && shown1 > held[1] + 80000) movedAlone = true;
    if (last1 >= 0 && shown1 < last1 - 80000 && !pulledBack) {
      pulledBack = true;
      back = std::to_string(last1) + " -> " + std::to_string(shown1) + ", main " + std::to_string(shown0) +
             ", held " + std::to_string(held[0]) + "/" + std::to_string(held[1]);
    }
    last1 = std::max(last1, shown1);
  });
  probe.start(0);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return writeEnded && mainBack && last1 > held[1] + 1500000; }, kCap))
      << held[1] << " " << last1;
  probe.stop();
  EXPECT_FALSE(movedAlone);
  EXPECT_EQ(behind, "");
  EXPECT_FALSE(pulledBack) << back;
  EXPECT_FALSE(blank);
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  Close(f);
}

// A save that fails on a full disk, then a termination signal while its
// box stands: the program closes in order (run under AddressSanitizer too).
TEST_F(TagsWhilePlaying, ATerminationSignalAfterAFailedSaveClosesInOrder) {
  apptest::TSmallDisk disk(dir.file("small"), "size=2m");
  if (!disk.Mounted()) GTEST_SKIP() << "no file system of our own: " << disk.Why();
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([](int) {
    if (FormMain) FormMain->CloseRequested();
  });
  std::string main = TrackedRecording(dir.file("small"));
  LockKey = DefaultLockKey;
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(main)));
  auto f = OpenWithCells(1, dir.file("small"));
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Moving(0, 1000000); }, kCap));
  ASSERT_TRUE(disk.Fill());
  f->ui.cbTitle->setEditText(QString(200, QLatin1Char('t')));
  bool raised = false;
  QString said;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (f->MetaToolWriting() && QFile::exists(Q(writing))) OpenGate();
    QMessageBox* box = apptest::BoxInFront();
    if (raised || !box || !box->isVisible()) return;
    said = box->text();
    raised = true;
    ::raise(SIGTERM);
  });
  probe.start(10);
  f->btnSaveMetaClick();
  EXPECT_TRUE(WaitFor([&] { return raised && !f->isVisible(); }, kCap));
  probe.stop();
  EXPECT_TRUE(said.startsWith(Msg(43))) << said.toStdString();
  f.reset();
  bCellsCreated = false;
  EXPECT_EQ(FileLockState(Q(main)), TLockState::Locked);
}

TEST_F(MetaPanel, StarClicks) {
  auto f = Open();
  struct Step {
    int star;
    int rating;
  } steps[] = {{3, 3}, {1, 1}, {1, 0}, {1, 1}, {5, 5}, {1, 1}, {2, 2}, {2, 2}};
  for (const Step& s : steps) {
    f->star1Click(f->ui.star[s.star - 1]);
    EXPECT_EQ(f->Rating(), s.rating) << "star " << s.star;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(f->ui.star[i]->ImageIndex, i < s.rating ? forms::StarFilled : forms::StarEmpty);
  }
  f->star1Click(f.get());  // not a star
  EXPECT_EQ(f->Rating(), 2);
  Close(f);
}

TEST_F(MetaPanel, NewCategoriesAreSortedKeptOnceAndSavedAtClose) {
  auto f = Open();
  auto leaveWith = [&](const QString& text) {
    f->cbTitleEnter();
    f->ui.cbTitle->setEditText(text);
    f->cbTitleExit();
  };
  leaveWith("traffic");
  leaveWith("  Accident ");
  leaveWith("Bus\tlane");
  leaveWith("TRAFFIC");   // already there, by another case
  leaveWith("   ");       // blank
  f->cbTitleEnter();      // unchanged text
  f->cbTitleExit();
  QStringList items;
  for (int i = 0; i < f->ui.cbTitle->count(); ++i) items << f->ui.cbTitle->itemText(i);
  EXPECT_EQ(items, (QStringList{"Accident", "Bus\tlane", "traffic"}));
  f->ui.cbTitle->setEditText("交通");
  f->cbTitleExit();
  Close(f);
  std::string saved = ReadAll(dir.file("Category.txt"));
  EXPECT_NE(saved.find("Accident\r\n"), std::string::npos);
  EXPECT_NE(saved.find("traffic\r\n"), std::string::npos);
  EXPECT_NE(saved.find("交通"), std::string::npos);

  // The next start offers them again.
  auto g = Open();
  EXPECT_EQ(g->ui.cbTitle->count(), 4);
  Close(g);
}

TEST_F(MetaPanel, SaveWithoutAnOpenFileWarns) {
  auto f = Open();
  // An empty list: nothing at all.
  f->btnSaveMetaClick();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // A listed file that the main cell has not opened: the warning.
  f->wmdropfiles({Q(Video("plain.mp4"))});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Warning);
  EXPECT_EQ(box->Text, Msg(46));
  Close(f);
}

}  // namespace
