// Typed tags and the recording they were typed for: the fields' recording
// changes between the typing and the save (the list plays on, an open, a
// Delete...), or the recording is renamed or deleted while it plays. The
// real metadata tool writes and reads the tags back. And Next frame leaves
// the play buttons on their play face.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "IntentTable.h"
#include "PlayFixture.h"

using apptest::Q;
using apptest::TIntentRow;
using apptest::WaitFor;

namespace {

// One tag as the tool itself reads it back.
std::string ToolTag(const std::string& file, const char* tag) {
  QStringList lines;
  RunAndCapture({QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), QStringLiteral("-b"), QStringLiteral("-") + tag, Q(file)},
                lines);
  return lines.join(QLatin1Char('\n')).toStdString();
}

// Every message box while it lives: its text and whether it stands within
// the screen; questions get answer.
class TBoxes {
public:
  QStringList texts;
  std::string offScreen;
  QMessageBox::StandardButton answer = QMessageBox::Yes;

  TBoxes() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      QMessageBox* box = apptest::BoxInFront();
      if (!box) return;
      box->setProperty("answered", true);
      texts << box->text();
      offScreen += apptest::BoxOffScreen(box);
      if (box->button(QMessageBox::Yes))
        box->button(answer)->click();
      else
        box->done(QMessageBox::Ok);
    });
    FTimer.start();
  }
  // Waits for a box beyond the first `seen`; a cap only where none may come.
  bool Await(int seen, int capMs = 60000) const {
    return WaitFor([&] { return texts.size() > seen; }, capMs);
  }
  std::string All() const { return texts.join(QStringLiteral(" | ")).toStdString(); }

private:
  QTimer FTimer;
};

const char kCategory[] = "Crossing";
const char kComment[] = "a van turns left";

class IntentFields : public apptest::Playing, public ::testing::WithParamInterface<TIntentRow> {
protected:
  void SetUp() override {
    apptest::Playing::SetUp();
    if (!apptest::RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
    folder = dir.file("rec");
    QDir().mkpath(Q(folder));
  }

  // The fields' tags of the opened recording have been read.
  bool TagsRead(TFormMain* f, int item) {
    FileInfoRec* rec = f->ItemRec(item);
    return rec && rec->bFlayed && !f->MetaToolBusy();
  }

  void Type(TFormMain* f) {
    f->ui.cbTitle->setEditText(QString::fromLatin1(kCategory));
    f->ui.memComment->setPlainText(QString::fromLatin1(kComment));
    f->star1Click(f->ui.star[3]);
  }

  // What is wrong once the typed tags were saved: they must be in `meant`
  // and nowhere else, every box true.
  std::string Judged(const std::string& meant, const apptest::TFolderState& before, const TBoxes& boxes) {
    std::string fault;
    const std::string title = ToolTag(meant, "Title"), comment = ToolTag(meant, "SubTitle"),
                      rating = ToolTag(meant, "Rating");
    if (title != kCategory || comment != kComment || rating != "4")
      fault += "the typed tags are not in the recording they were typed for (" + title + " / " + comment + " / " +
               rating + "); ";
    const std::string changed =
        apptest::TFolderState(Q(folder)).ChangedSince(before, {QFileInfo(Q(meant)).fileName().toStdString()});
    if (!changed.empty()) fault += "other files changed: " + changed;
    if (boxes.texts.isEmpty() || boxes.texts.last() != Msg(42))
      fault += "the save said: " + boxes.All() + "; ";
    if (!boxes.offScreen.empty()) fault += boxes.offScreen + "; ";
    return fault;
  }

  // The fields still hold the typed tags once their recording changed.
  std::string FieldsKept(TFormMain* f) {
    if (f->ui.cbTitle->currentText() == kCategory && f->ui.memComment->toPlainText() == kComment && f->Rating() == 4)
      return {};
    return "the typed tags left the fields without a word (\"" + f->ui.cbTitle->currentText().toStdString() + "\", \"" +
           f->ui.memComment->toPlainText().toStdString() + "\", " + std::to_string(f->Rating()) + " stars); ";
  }

  std::string folder;
};

// Each change of what the fields stand for, between the typing and the save.
TEST_P(IntentFields, TypedTagsReachTheRecordingTheyWereTypedFor) {
  const TIntentRow row = GetParam();
  const std::string change = row.change;
  // A, the recording typed for, short where the list plays on; B after it.
  const int seconds = change == "list plays on" ? 8 : 20;
  const std::string a = Recording(folder, RecName({"A", 0, seconds}), seconds, false);
  const std::string b = Recording(folder, RecName({"B", 30, 20}), 20, false);
  auto f = OpenWithCells(0);
  TBoxes boxes;
  const bool single = change == "Delete";
  OpenListed(f.get(), single ? QStringList{Q(a)} : QStringList{Q(a), Q(b)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  Type(f.get());
  ASSERT_EQ(FileOf(0), Q(a)) << "typed too late: the list played on first";

  if (change == "list plays on") {
    ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 1); }, kCap)) << FileOf(0).toStdString();
  } else if (change == "double-click") {
    f->ui.VideoFileList->SetSelectedImage(1);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 1); }, kCap));
  } else if (change == "open") {
    QTimer::singleShot(0, [&] {
      WaitFor([&] { return f->OpenDialog1->isVisible(); });
      f->OpenDialog1->setDirectory(Q(folder));
      auto* edit = f->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_TRUE(edit);
      edit->setText("\"" + QFileInfo(Q(b)).fileName() + "\"");
      static_cast<QDialog*>(f->OpenDialog1)->accept();
    });
    f->btnOpenClick();
    ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 0); }, kCap));
  } else if (change == "drop") {
    const std::string c = Recording(folder, RecName({"C", 60, 20}), 20, false);
    f->wmdropfiles({Q(c)});
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 3);
  } else if (change == "Delete") {
    const int seen = int(boxes.texts.size());
    f->ui.VideoFileList->SetSelectedImage(0);
    f->ItemDeleClick();
    ASSERT_TRUE(boxes.Await(seen));  // the question, answered Yes
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 0);
  } else if (change == "channel change") {
    f->ui.cbChannel->setCurrentIndex(1);
    ASSERT_TRUE(WaitFor([&] { return Cells.size() >= 2 && Cells[0].VideoStatus == 1 && !f->Waiting(); }, kCap));
  }
  std::string fault = FieldsKept(f.get());
  // Where another recording now plays, the window names the one the fields are for.
  const bool moved = change == "list plays on" || change == "double-click" || change == "open";
  const std::string aName = QFileInfo(Q(a)).fileName().toStdString();
  if (moved && f->MetaStateText().toStdString().find(aName) == std::string::npos)
    fault += "nothing names the recording the fields are for: \"" + f->MetaStateText().toStdString() + "\"; ";

  const apptest::TFolderState before(Q(folder));
  // The user lets the typed tags go (the link beside the save): the fields
  // show the playing recording's tags, and a save then writes nothing.
  const bool letGo = std::string(row.moment) == "let go, then save";
  if (letGo) {
    auto* label = f->findChild<QLabel*>(QStringLiteral("lbMetaState"));
    ASSERT_TRUE(label);
    emit label->linkActivated(QStringLiteral("let go"));
    ASSERT_TRUE(WaitFor([&] { return !f->MetaToolBusy(); }, kCap));
    if (!f->ui.cbTitle->currentText().isEmpty() || !f->ui.memComment->toPlainText().isEmpty() || f->Rating() != 0)
      fault += "let go, the fields do not show the playing recording's tags; ";
  }
  const int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  if (!boxes.Await(seen, 20000)) fault += "the save said nothing; ";
  if (letGo) {
    const std::string changed = apptest::TFolderState(Q(folder)).ChangedSince(before);
    if (!changed.empty()) fault += "files changed: " + changed;
    if (boxes.texts.isEmpty() || !boxes.texts.last().contains(QStringLiteral("nothing was saved")))
      fault += "the save said: " + boxes.All() + "; ";
    apptest::JudgeIntentRow(row, fault);
    Close(f);
    return;
  }
  fault += Judged(a, before, boxes);
  // Saved, the fields stand for the playing recording again.
  if (moved && (!f->MetaStateText().isEmpty() || !f->ui.cbTitle->currentText().isEmpty()))
    fault += "after the save the fields still stand for " + aName + "; ";
  apptest::JudgeIntentRow(row, fault);
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    FieldsMove, IntentFields,
    ::testing::Values(TIntentRow{"fields", "list plays on", "between input and save"},
                      TIntentRow{"fields", "double-click", "between input and save"},
                      TIntentRow{"fields", "open", "between input and save"},
                      TIntentRow{"fields", "drop", "between input and save"},
                      TIntentRow{"fields", "Delete", "between input and save"},
                      TIntentRow{"fields", "channel change", "between input and save"},
                      TIntentRow{"fields", "list plays on", "let go, then save"}),
    apptest::IntentRowParamName);

using RecordingMoves = IntentFields;

// The recording playing is renamed, deleted or replaced by another file (a
// file manager) after the typing, before the save: the save says so, nothing
// is written, the fields keep the typed tags; or, with nothing typed, a save
// writes nothing.
TEST_P(RecordingMoves, TheSaveSaysWhatBecameOfTheRecording) {
  const TIntentRow row = GetParam();
  const std::string change = row.change;
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  TBoxes boxes;
  OpenListed(f.get(), {Q(a)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  if (change != "nothing typed") Type(f.get());
  if (change == "renamed") ASSERT_EQ(::rename(a.c_str(), (a + ".moved").c_str()), 0);
  if (change == "deleted") ASSERT_EQ(::unlink(a.c_str()), 0);
  if (change == "replaced by another file") {
    // Another program puts another recording under its name.
    const std::string other = Recording(dir.path(), RecName({"O", 0, 7}), 7, false);
    ASSERT_EQ(::rename(other.c_str(), a.c_str()), 0);
  }

  const apptest::TFolderState before(Q(folder));
  const int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  std::string fault;
  if (!boxes.Await(seen, 20000)) fault += "the save said nothing; ";
  const std::string said = boxes.All();
  const std::string changed = apptest::TFolderState(Q(folder)).ChangedSince(before);
  if (!changed.empty()) fault += "files changed: " + changed;
  if (!boxes.offScreen.empty()) fault += boxes.offScreen + "; ";
  if (change == "nothing typed") {
    if (said.find(a) == std::string::npos || said.find("nothing was saved") == std::string::npos)
      fault += "the box does not say that nothing was saved: " + said + "; ";
  } else if (change == "replaced by another file") {
    if (said.find(a + " now holds another file") == std::string::npos ||
        said.find("the tags were not saved") == std::string::npos)
      fault += "the box does not say that another file bears its name: " + said + "; ";
    fault += FieldsKept(f.get());
    if (DailyLog().find(a + " tags not saved: another file bears its name") == std::string::npos)
      fault += "no daily log line; ";
  } else {
    if (said.find(a + " is no longer under its name") == std::string::npos ||
        said.find("the tags were not saved") == std::string::npos)
      fault += "the box does not say that the recording is no longer under its name: " + said + "; ";
    fault += FieldsKept(f.get());
    if (DailyLog().find(a + " tags not saved: no longer under its name") == std::string::npos)
      fault += "no daily log line; ";
  }
  apptest::JudgeIntentRow(row, fault);
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    WhilePlaying, RecordingMoves,
    ::testing::Values(TIntentRow{"tag save", "renamed", "while it plays, before the save"},
                      TIntentRow{"tag save", "deleted", "while it plays, before the save"},
                      TIntentRow{"tag save", "replaced by another file", "while it plays, before the save"},
                      TIntentRow{"tag save", "nothing typed", "after the read"}),
    apptest::IntentRowParamName);

using NextFrame = apptest::Playing;

// Next frame pressed while the cells play (at 1X and 8X) stops them on the
// play face: one Play press then plays.
TEST_F(NextFrame, PressedWhilePlayingLeavesThePlayFace) {
  const std::string a = Recording(dir.path(), RecName({"M", 0, 60}), 60, false);
  auto f = OpenWithCells(0);
  for (int speed : {1, 8}) {
    SCOPED_TRACE(std::to_string(speed) + "X");
    // Opened anew, at 1X from its start.
    OpenListed(f.get(), {Q(a)}, 0);
    ASSERT_TRUE(WaitFor([&] { return f->PlayOn() && !P(0)->Paused() && P(0)->CurrentPTS() > 500000; }, kCap));
    while (f->ui.lbPlaySpeed->text() != QString::number(speed) + "X") f->btnForwardClick();
    const int64_t from = P(0)->CurrentPTS();
    ASSERT_TRUE(WaitFor([&] { return f->PlayOn() && !P(0)->Paused() && P(0)->CurrentPTS() > from + 1000000; }, kCap));
    f->btnNextStepClick();
    ASSERT_TRUE(WaitFor([&] { return P(0)->Paused() && !P(0)->Stepping(); }, kCap));
    EXPECT_FALSE(f->PlayOn()) << "the play buttons keep their pause face";
    const int64_t stood = P(0)->CurrentPTS();
    f->btnPlayClick();
    EXPECT_TRUE(WaitFor([&] { return !P(0)->Paused() && P(0)->CurrentPTS() > stood + 600000; }, 20000))
        << "one Play press did not play: " << stood << " -> " << P(0)->CurrentPTS();
  }
  Close(f);
}

}  // namespace
