// The metadata panel: the real metadata tool on a generated recording, stub
// tools for its failures, the stars and the category list.
#include <gtest/gtest.h>

#include <QFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <sys/stat.h>

#include "Images.h"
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
  } cases[] = {
      {"missing", nullptr},
      {"silent", "exit 0\n"},
      {"failing", "echo '    0 image files updated'\necho '    1 files weren'\"'\"'t updated due to errors'\nexit 1\n"},
      {"hanging", "exec sleep 600\n"},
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
    // The window keeps serving its events while the tool runs.
    bool servedWhileBusy = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (f->MetaToolBusy()) servedWhileBusy = true;
    });
    probe.start(5);
    auto box = AnswerNextBox();
    EXPECT_FALSE(f->SetMetaData(Q(file))) << c.name;
    probe.stop();
    EXPECT_TRUE(box->Shown) << c.name;
    EXPECT_EQ(box->Icon, QMessageBox::Critical) << c.name;
    EXPECT_EQ(box->Text, Msg(43)) << c.name;
    if (std::string(c.name) == "hanging") {
      EXPECT_TRUE(servedWhileBusy);
    }
    // Reading with the same tool leaves the panel empty.
    f->ui.cbTitle->setEditText("stale");
    f->GetMetaData(Q(file));
    EXPECT_EQ(f->ui.cbTitle->currentText(), "") << c.name;
    EXPECT_FALSE(f->MetaToolBusy());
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
