// Waits for another program's lock on a recording: the window's thread
// never waits for one without an end. A wait is shown (a box that names the
// file), a close or a termination signal ends it, the recording is left to
// the next start, which locks it again or says why it stays unlocked.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <QApplication>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "Application.h"
#include "ChannelFixture.h"
#include "HoldFixture.h"
#include "XInput.h"
#include "journal.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

// The box that shows a wait for another program's lock on file, when one
// stands.
QMessageBox* HoldWaitBox(const std::string& file) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && box->objectName() == "HoldWait" && box->text().contains(Q(file)))
      return box;
  return nullptr;
}

// How the user ends a wait for another program's lock.
enum class TEnd { CloseRequest, Signal, StopButton };

class HoldWaits : public apptest::Channels {
protected:
  std::string Journal() const { return dir.file("unlocked.lst"); }

  void UseTool(const std::string& script) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\n" + script);
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }

  // Once the wait's box for file stands: notes it, checks that the window
  // serves a timer of its own meanwhile, and ends the wait as end says.
  struct TWatch {
    bool Shown = false;
    bool Served = false;
    QString Text;
  };
  std::shared_ptr<TWatch> EndWaitWhenShown(const std::string& file, TEnd end, TFormMain* f) {
    auto seen = std::make_shared<TWatch>();
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
      QMessageBox* box = HoldWaitBox(file);
      if (!box) return;
      if (!seen->Shown) {
        seen->Shown = true;
        seen->Text = box->text();
        // A tick of the window's own: it serves events while it waits.
        QTimer::singleShot(0, f, [seen] { seen->Served = true; });
        return;
      }
      if (!seen->Served) return;
      poll->stop();
      poll->deleteLater();
      switch (end) {
        case TEnd::CloseRequest: apptest::Input().CloseRequest(uint32_t(f->winId())); break;
        case TEnd::Signal: ::raise(SIGTERM); break;
        case TEnd::StopButton: box->button(QMessageBox::Cancel)->click(); break;
      }
    });
    poll->start();
    return seen;
  }
};

// How a close's wait for another program's hold is ended, and whether that
// program (another instance's save, say) changes the recording before it
// lets go.
struct THeldCase {
  const char* name;
  TEnd end;
  bool changed;
};

class CloseWhileHeld : public HoldWaits, public ::testing::WithParamInterface<THeldCase> {};

}  // namespace

// A backup or sync tool holds a lock on a listed recording for a minute:
// the close, which locks the recording again, shows that it waits for
// another program, and a close request or a termination signal ends that
// wait at once. The recording stays unlocked and journaled; the next start
// locks it again once the other program has let go, or, when that program
// changed it meanwhile, tells the user that it stays unlocked and why.
TEST_P(CloseWhileHeld, EndsTheWaitAndLeavesTheRecordingToTheNextStart) {
  auto f = Open();
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([&f](int) { f->CloseRequested(); }, f.get());
  const std::string file = LockedVideo("DEV01_U120230101120000_h.mp4", 1);
  const std::string locked = ReadAll(file);
  f->wmdropfiles({Q(file)});
  ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);
  const std::string plain = ReadAll(file);
  const std::string go = dir.file("go");
  const bool changed = GetParam().changed;
  apptest::THeldElsewhere other(
      file,
      [&](int fd) {
        apptest::AwaitFile(go);
        struct stat st{};
        if (changed && (::fstat(fd, &st) != 0 || ::pwrite(fd, "more", 4, st.st_size) != 4)) ::_exit(1);
      },
      changed ? F_WRLCK : F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto let = qScopeGuard([&] { WriteAll(go, ""); });
  auto seen = EndWaitWhenShown(file, GetParam().end, f.get());
  f->close();
  EXPECT_TRUE(seen->Shown);
  EXPECT_TRUE(seen->Served);
  EXPECT_TRUE(seen->Text.contains("another program")) << seen->Text.toStdString();
  // What stopping means.
  EXPECT_TRUE(seen->Text.contains("it stays unlocked until the next start locks it again"))
      << seen->Text.toStdString();
  // Ended while the other program still holds it.
  EXPECT_FALSE(QFile::exists(Q(go)));
  EXPECT_TRUE(f->isHidden());
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
  EXPECT_EQ(ReadJournal(Q(Journal())).Files.size(), 1u);
  EXPECT_NE(DailyLog().find(file + " not locked again yet: another program holds it"), std::string::npos)
      << DailyLog();
  f.reset();
  bCellsCreated = false;
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  auto box = AnswerNextBox();
  f = Open();
  if (changed) {
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_TRUE(box->Text.contains(Q(file) + " stays unlocked")) << box->Text.toStdString();
    EXPECT_EQ(ReadAll(file), plain + "more");
  } else {
    EXPECT_EQ(ReadAll(file), locked);
  }
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(HoldWaits, CloseWhileHeld,
                         ::testing::Values(THeldCase{"CloseRequest", TEnd::CloseRequest, false},
                                           THeldCase{"SignalAndChangedMeanwhile", TEnd::Signal, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A termination signal (a logout, a shutdown) while a backup or sync tool
// holds a listed locked recording: the close never waits for it. The
// recording is left unlocked and journaled, stderr says so at once, and
// the next start locks it again.
TEST_F(HoldWaits, ASignalsCloseNeverWaitsForAnotherProgram) {
  auto f = Open();
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([&f](int) { f->CloseRequested(); }, f.get());
  const std::string file = LockedVideo("DEV01_U120230101120000_t.mp4", 1);
  const std::string locked = ReadAll(file);
  f->wmdropfiles({Q(file)});
  ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int) { apptest::AwaitFile(go); }, F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto let = qScopeGuard([&] { WriteAll(go, ""); });
  // A wait begun, shown or not yet, lets the other program go, so that a
  // close that waits ends soon all the same.
  bool waited = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "HoldWait" && !waited) {
        waited = true;
        WriteAll(go, "");
      }
  });
  poll.start(5);
  {
    apptest::TStderrTo err(dir.file("stderr"));
    ::raise(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return f->isHidden(); }));
  }
  poll.stop();
  EXPECT_FALSE(waited);
  EXPECT_FALSE(QFile::exists(Q(go)));
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
  EXPECT_EQ(ReadJournal(Q(Journal())).Files.size(), 1u);
  const std::string said = ReadAll(dir.file("stderr"));
  EXPECT_NE(said.find(file + " stays unlocked for now: another program holds it."), std::string::npos) << said;
  f.reset();
  bCellsCreated = false;
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  f = Open();
  EXPECT_EQ(ReadAll(file), locked);
  Close(f);
}

// The user stops waiting for another program's hold on a locked recording
// to be listed: one box says why it was not listed, and its reason is the
// true one.
TEST_F(HoldWaits, AListingGivenUpForAnotherProgramsHoldIsToldOnceAndTruly) {
  auto f = Open();
  const std::string file = LockedVideo("DEV01_U120230101120000_l.mp4", 1);
  const std::string locked = ReadAll(file);
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int) { apptest::AwaitFile(go); }, F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto let = qScopeGuard([&] { WriteAll(go, ""); });
  auto seen = EndWaitWhenShown(file, TEnd::StopButton, f.get());
  f->wmdropfiles({Q(file)});
  EXPECT_TRUE(seen->Shown);
  // Reports stand once the drop is taken.
  QStringList boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->objectName() != "HoldWait") {
      boxes << box->text();
      box->close();
    }
  ASSERT_EQ(boxes.size(), 1) << boxes.join("\n---\n").toStdString();
  EXPECT_TRUE(boxes[0].contains(Q(file) + ": " + Msg(80).arg("another program holds it"))) << boxes[0].toStdString();
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 0);
  EXPECT_EQ(ReadAll(file), locked);
  EXPECT_TRUE(ReadJournal(Q(Journal())).Files.empty());
  Close(f);
}

// A save whose copy waits for another program's read lock on the recording
// shows that wait; the user ends it: the recording is left as it was, the
// user learns why, and nothing of the save is left behind.
TEST_F(HoldWaits, ASaveStopsWaitingForAnotherProgramsLockWhenTheUserSaysSo) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_s.mp4", 1);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  const std::string plain = ReadAll(file);
  UseTool("exec exiftool \"$@\"\n");
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int) { apptest::AwaitFile(go); }, F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto let = qScopeGuard([&] { WriteAll(go, ""); });
  f->ui.cbTitle->setEditText("Evening");
  auto seen = EndWaitWhenShown(file, TEnd::StopButton, f.get());
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  EXPECT_TRUE(seen->Shown);
  EXPECT_TRUE(seen->Served);
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains(Q(file))) << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains("another program")) << box->Text.toStdString();
  EXPECT_FALSE(QFile::exists(Q(go)));
  EXPECT_EQ(ReadAll(file), plain);
  EXPECT_TRUE(ReadJournal(Q(Journal())).Tags.empty());
  EXPECT_EQ(QDir(Q(dir.path())).entryList({".talvex-*"}, QDir::Files | QDir::Hidden), QStringList());
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
}
