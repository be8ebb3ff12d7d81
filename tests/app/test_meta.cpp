// The metadata panel: the real metadata tool on a generated recording, stub
// tools for its failures, the stars and the category list.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "FFPlay.h"
#include "Images.h"
#include "gps.h"
#include "IniFile.h"
#include "ThumbList.h"
#include "WindowFixture.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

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

  std::string Video(const std::string& name) {
    std::string file = dir.file(name);
    fixtures::WriteVideo(file, apptest::SmallVideo());
    return file;
  }

  // One tag as the tool itself reads it back, byte for byte.
  static QString ToolTag(const std::string& file, const char* tag) {
    QStringList lines;
    EXPECT_TRUE(RunAndCapture({QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), QStringLiteral("-b"),
                               QStringLiteral("-") + tag, Q(file)},
                              lines));
    return lines.join(QLatin1Char('\n'));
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
  EXPECT_TRUE(box->Shown);
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  EXPECT_EQ(box->Text, Msg(42));

  EXPECT_EQ(ToolTag(file, "Title"), category);
  QString stored = ToolTag(file, "SubTitle");
  stored.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  EXPECT_EQ(stored, comment);
  EXPECT_EQ(ToolTag(file, "Rating"), "3");

  // Read back into the panel, then a file without tags clears it.
  f->ui.cbTitle->setEditText("stale");
  f->star1Click(f->ui.star[4]);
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
  UseStubTool("for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + argsFile +
              "'\necho '    1 image files updated'\n");
  f->ui.cbTitle->setEditText("a \"b\" c");
  f->ui.memComment->setPlainText("x\ny");
  f->star1Click(f->ui.star[1]);
  auto box = AnswerNextBox();
  EXPECT_TRUE(f->SetMetaData(Q(file)));
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  EXPECT_EQ(ReadAll(argsFile), "-Title=a \"b\" c\n--\n-SubTitle=x\r\ny\n--\n-Rating=2\n--\n-overwrite_original_in_place\n--\n" +
                                   file + "\n--\n");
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
      EXPECT_TRUE(box->Shown) << c.name;
      EXPECT_EQ(box->Icon, QMessageBox::Critical) << c.name;
      EXPECT_EQ(box->Text, Msg(43)) << c.name;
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

TEST_F(MetaPanel, WriteSlowerThanTheReadTimeOutRunsToItsEnd) {
  auto f = Open();
  f->MetaToolTimeoutMs = 300;
  std::string file = Video("plain.mp4");
  std::string go = dir.file("go"), wrote = dir.file("wrote");
  // The stand-in writes only once the test lets it, well after the time-out.
  UseStubTool("while [ ! -e '" + go + "' ]; do sleep 0.05; done\ntouch '" + wrote +
              "'\necho '    1 image files updated'\n");
  for (bool closeMeanwhile : {false, true}) {
    ::unlink(go.c_str());
    ::unlink(wrote.c_str());
    QElapsedTimer busy;
    QString said;
    bool shownBeside = false;
    bool stayedOpen = true;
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
      if (busy.elapsed() > 4 * f->MetaToolTimeoutMs) WriteAll(go, "");
    });
    probe.start(5);
    auto box = AnswerNextBox();
    EXPECT_TRUE(f->SetMetaData(Q(file))) << closeMeanwhile;
    probe.stop();
    EXPECT_TRUE(QFile::exists(Q(wrote)));
    EXPECT_FALSE(said.isEmpty());
    EXPECT_TRUE(shownBeside);
    EXPECT_TRUE(f->MetaStateText().isEmpty());
    EXPECT_TRUE(stayedOpen);
    if (!closeMeanwhile) {
      EXPECT_TRUE(box->Shown);
      EXPECT_EQ(box->Icon, QMessageBox::Information);
    } else {
      // The close asked for meanwhile comes after the write, without a box.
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
      ASSERT_TRUE(TFormMain::XorFile(Q(name)));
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
    EXPECT_TRUE(box->Shown);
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

// The tool's own error line says why a write failed: a full disk, a name so
// long that the tool's temporary name passes the system's limit.
TEST_F(MetaPanel, AFailedWriteSaysTheToolsReasonAndLeavesTheFile) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  UseRealTool();
  auto f = Open();
  apptest::TSmallDisk disk(dir.file("small"), "size=1m");
  struct {
    std::string file;
    const char* reason;  // a part of the tool's error line
  } cases[] = {
      {dir.file("small/DEV01_U1720200131235959_a.mp4"), "Error writing output file"},
      {Video(std::string(250, 'n') + ".mp4"), "Error creating file"},
  };
  for (auto& c : cases) {
    if (c.file.find("/small/") != std::string::npos) {
      if (!disk.Mounted()) {
        std::cout << "[ SKIPPED  ] full disk: no file system of our own (" << disk.Why() << ")\n";
        continue;
      }
      fixtures::WriteVideo(c.file, apptest::SmallVideo());
      ASSERT_TRUE(disk.Fill());
    }
    const std::string before = ReadAll(c.file);
    f->ui.cbTitle->setEditText("title");
    auto box = AnswerNextBox();
    EXPECT_FALSE(f->SetMetaData(Q(c.file)));
    EXPECT_TRUE(box->Shown);
    EXPECT_EQ(box->Icon, QMessageBox::Critical);
    EXPECT_TRUE(box->Text.startsWith(Msg(43) + "\n")) << box->Text.toStdString();
    EXPECT_TRUE(box->Text.contains(c.reason)) << box->Text.toStdString();
    EXPECT_FALSE(box->Text.contains("Error:")) << box->Text.toStdString();
    EXPECT_TRUE(ReadAll(c.file) == before);
  }
  Close(f);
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
  EXPECT_TRUE(box->Shown);
  EXPECT_EQ(box->Icon, QMessageBox::Warning);
  EXPECT_EQ(box->Text, Msg(46));
  Close(f);
}

}  // namespace
