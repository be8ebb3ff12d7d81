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
#include <QPushButton>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

#include "IntentTable.h"
#include "PlayFixture.h"
#include "steps.h"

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

// The category and comment a recording arrives with.
void RecordingAsReadTags(const std::string& file) {
  QStringList lines;
  ASSERT_TRUE(RunAndCapture({QStandardPaths::findExecutable("exiftool"), QStringLiteral("-Title=Accident"),
                             QStringLiteral("-SubTitle=Red car, left lane"), QStringLiteral("-overwrite_original_in_place"),
                             Q(file)},
                            lines));
}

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
    // The success box names the recording it wrote.
    if (boxes.texts.isEmpty() || boxes.texts.last() != Msg(42) + "\n" + Q(meant))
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
  if (moved && (f->MetaStateText().toStdString().find(aName) != std::string::npos ||
                !f->ui.cbTitle->currentText().isEmpty()))
    fault += "after the save the fields still stand for " + aName + ": " + f->MetaStateText().toStdString() + "; ";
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

// What the recording under the fields' name is at the save, against what
// it was when its tags were read: another recording's bytes copied over it
// (the same inode), another recording copied under its name once it was
// removed (ext4 often gives the inode number back), or its own tags changed
// by another program (another instance's save) in a field the user typed
// into or in one the user left alone. Each by the route the fields took:
// the recording still plays, or another was double-clicked since.
class RecordingAsRead : public IntentFields {
protected:
  // Another program writes tags into the recording in place, as another
  // instance's save leaves it.
  static void OtherSave(const std::string& file, const QStringList& tags) {
    QStringList lines;
    ASSERT_TRUE(RunAndCapture(QStringList{QStandardPaths::findExecutable("exiftool")} + tags +
                                  QStringList{QStringLiteral("-overwrite_original_in_place"), Q(file)},
                              lines));
  }
public:
  static void CopyBytesOver(const std::string& from, const std::string& to) { CopyBytes(from, to); }
  static void CopyBytes(const std::string& from, const std::string& to) {
    QFile in(Q(from)), out(Q(to));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(in.readAll()), in.size());
  }
};

TEST_P(RecordingAsRead, TheSaveWritesOnlyIntoTheRecordingAsRead) {
  const TIntentRow row = GetParam();
  const std::string change = row.change, route = row.moment;
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  const std::string b = Recording(folder, RecName({"B", 30, 20}), 20, false);
  // Another recording of the same length and size, other pictures.
  const std::string c = Recording(dir.path(), RecName({"C", 0, 20}), 20, false, 5, 500);
  RecordingAsReadTags(a);
  auto f = OpenWithCells(0);
  TBoxes boxes;
  OpenListed(f.get(), {Q(a), Q(b)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  const bool otherSave = change.rfind("another instance's save", 0) == 0;
  // Typed: a comment and a star; the category as read.
  f->ui.memComment->setPlainText(QString::fromLatin1(kComment));
  f->star1Click(f->ui.star[3]);
  if (route == "after a double-click") {
    f->ui.VideoFileList->SetSelectedImage(1);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 1); }, kCap));
  }
  // Between the click and the save's look on the descriptor it holds: as
  // the save's first journal record is written.
  if (route == "at the save's open") {
    auto once = std::make_shared<std::atomic<bool>>(true);
    SetDurableStepHook([=](const char* what, const std::string&) {
      if (std::strcmp(what, "journal write") == 0 && once->exchange(false)) CopyBytesOver(c, a);
      return 0;
    });
  } else if (change == "another recording's bytes copied over it") {
    CopyBytes(c, a);
  }
  if (change == "removed, another recording copied under its name") {
    ASSERT_EQ(::unlink(a.c_str()), 0);
    CopyBytes(c, a);
  }
  if (change == "another instance's save, the typed field")
    OtherSave(a, {QStringLiteral("-Title=From B"), QStringLiteral("-SubTitle=Typed in B")});
  if (change == "another instance's save, another field") OtherSave(a, {QStringLiteral("-Title=From B")});

  const apptest::TFolderState before(Q(folder));
  int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  SetDurableStepHook(nullptr);
  std::string fault;
  if (!boxes.Await(seen, 20000)) fault += "the save said nothing; ";
  const std::string said = boxes.All();
  if (!boxes.offScreen.empty()) fault += boxes.offScreen + "; ";
  if (!otherSave) {
    // Another recording: nothing is written, the box and the daily log say so.
    // (Put there during the save, it holds the other recording's bytes.)
    const bool during = route == "at the save's open";
    const std::string changed = apptest::TFolderState(Q(folder)).ChangedSince(
        before, during ? std::vector<std::string>{QFileInfo(Q(a)).fileName().toStdString()} : std::vector<std::string>{});
    if (!changed.empty()) fault += "files changed: " + changed;
    if (during && apptest::ReadAll(a) != apptest::ReadAll(c)) fault += "the other recording's bytes changed; ";
    if (said.find(a + " now holds another file") == std::string::npos)
      fault += "the box does not say that another file bears its name: " + said + "; ";
    if (DailyLog().find(a + " tags not saved: another file bears its name") == std::string::npos)
      fault += "no daily log line; ";
    if (f->ui.memComment->toPlainText() != kComment || f->Rating() != 4) fault += "the typed tags left the fields; ";
  } else if (change == "another instance's save, another field") {
    // Only the typed fields are written: the other's category stays.
    if (ToolTag(a, "Title") != "From B" || ToolTag(a, "SubTitle") != kComment || ToolTag(a, "Rating") != "4")
      fault += "the recording holds " + ToolTag(a, "Title") + " / " + ToolTag(a, "SubTitle") + " / " +
               ToolTag(a, "Rating") + "; ";
    if (said.find(Msg(42).toStdString()) == std::string::npos || said.find(a) == std::string::npos)
      fault += "the save said: " + said + "; ";
  } else {
    // The typed comment would write over the other's: told, nothing
    // written, the fields kept; a second Save puts the typed values in.
    const std::string changed = apptest::TFolderState(Q(folder)).ChangedSince(before);
    if (!changed.empty()) fault += "the first save changed files: " + changed;
    if (said.find("Typed in B") == std::string::npos || said.find(a) == std::string::npos)
      fault += "the box does not say what the recording holds now: " + said + "; ";
    if (f->ui.memComment->toPlainText() != kComment || f->Rating() != 4) fault += "the typed tags left the fields; ";
    seen = int(boxes.texts.size());
    f->btnSaveMetaClick();
    if (!boxes.Await(seen, 20000)) fault += "the second save said nothing; ";
    if (ToolTag(a, "Title") != "From B" || ToolTag(a, "SubTitle") != kComment || ToolTag(a, "Rating") != "4")
      fault += "after the second save the recording holds " + ToolTag(a, "Title") + " / " + ToolTag(a, "SubTitle") +
               " / " + ToolTag(a, "Rating") + "; ";
  }
  apptest::JudgeIntentRow(row, fault);
  f->LetMetaEditsGo();
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheSave, RecordingAsRead,
    ::testing::Values(
        TIntentRow{"tag save", "another recording's bytes copied over it", "still playing"},
        TIntentRow{"tag save", "another recording's bytes copied over it", "after a double-click"},
        TIntentRow{"tag save", "another recording's bytes copied over it", "at the save's open"},
        TIntentRow{"tag save", "removed, another recording copied under its name", "still playing"},
        TIntentRow{"tag save", "removed, another recording copied under its name", "after a double-click"},
        TIntentRow{"tag save", "another instance's save, the typed field", "still playing"},
        TIntentRow{"tag save", "another instance's save, the typed field", "after a double-click"},
        TIntentRow{"tag save", "another instance's save, another field", "still playing"}),
    apptest::IntentRowParamName);

// The close of a window whose fields hold typed tags not saved: it asks
// (save them, let them go, stay); a second close request while it asks and
// a termination signal close without asking, and the daily log names the
// recording and the typed tags. Every close closes.
class TypedTagsAtTheClose : public IntentFields {
protected:
  static QMessageBox* Question() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->objectName() == "TypedTags")
        return box;
    return nullptr;
  }
};

TEST_P(TypedTagsAtTheClose, TheCloseNeverDropsTypedTagsWithoutAWord) {
  const TIntentRow row = GetParam();
  const std::string act = row.act, answer = row.moment;
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  const std::string b = Recording(folder, RecName({"B", 30, 20}), 20, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(a), Q(b)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  Type(f.get());
  if (std::string(row.change) == "for a recording that no longer plays") {
    f->ui.VideoFileList->SetSelectedImage(1);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 1); }, kCap));
  }
  // Another program copies another recording's bytes over it: "save them"
  // is refused and the window stays with the fields.
  const bool replaced = std::string(row.change) == "another recording's bytes copied over it";
  if (replaced)
    RecordingAsRead::CopyBytesOver(Recording(dir.path(), RecName({"C", 0, 20}), 20, false, 5, 500), a);
  const apptest::TFolderState before(Q(folder));
  std::string fault;
  if (act == "a termination signal") {
    f->CloseRequested();
    if (Question()) fault += "a termination signal asked; ";
  } else {
    f->close();
    if (!WaitFor([&] { return Question() != nullptr; }, 20000)) fault += "the close asked nothing; ";
    QMessageBox* box = Question();
    if (box && !box->text().contains(Q(a))) fault += "the question does not name the recording: " + box->text().toStdString() + "; ";
    if (box && answer == "stay") box->button(QMessageBox::Cancel)->click();
    if (box && answer == "let them go") box->button(QMessageBox::Discard)->click();
    if (box && answer == "save them") {
      // The save's own box is answered; the question by the test alone.
      box->setProperty("answered", true);
      TBoxes boxes;
      QTimer::singleShot(0, box->button(QMessageBox::Save), &QPushButton::click);
      WaitFor([&] { return !f->isVisible() || boxes.texts.size() > 0; }, kCap);
      if (replaced && (boxes.texts.isEmpty() || !boxes.texts.last().contains(Q(a) + " now holds another file")))
        fault += "the refused save said: " + boxes.All() + "; ";
    }
    if (box && answer == "close again") f->close();
  }
  const bool stays = answer == "stay" || (replaced && answer == "save them");
  if (stays) {
    if (!f->isVisible()) fault += "the window closed though the user chose to stay; ";
    fault += FieldsKept(f.get());
  } else if (!WaitFor([&] { return !f->isVisible(); }, kCap)) {
    fault += "the window did not close; ";
  }
  const std::string log = DailyLog();
  const std::string changed = apptest::TFolderState(Q(folder)).ChangedSince(before,
      answer == "save them" && !replaced ? std::vector<std::string>{QFileInfo(Q(a)).fileName().toStdString()}
                                         : std::vector<std::string>{});
  if (!changed.empty()) fault += "files changed: " + changed;
  if (answer == "save them" && !replaced && (ToolTag(a, "Title") != kCategory || ToolTag(a, "Rating") != "4"))
    fault += "the tags are not in the recording: " + ToolTag(a, "Title") + "; ";
  if (answer == "let them go" && log.find(a + " typed tags let go at the close") == std::string::npos)
    fault += "no daily log line of the tags let go; ";
  if ((answer == "close again" || act == "a termination signal") &&
      (log.find(a + " typed tags not saved at the close") == std::string::npos ||
       log.find(kComment) == std::string::npos))
    fault += "the daily log does not name the typed tags dropped; ";
  apptest::JudgeIntentRow(row, fault);
  if (stays) f->LetMetaEditsGo();
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    Close, TypedTagsAtTheClose,
    ::testing::Values(TIntentRow{"the window's close", "for the recording that plays", "stay"},
                      TIntentRow{"the window's close", "for the recording that plays", "let them go"},
                      TIntentRow{"the window's close", "for the recording that plays", "save them"},
                      TIntentRow{"the window's close", "for a recording that no longer plays", "save them"},
                      TIntentRow{"the window's close", "for a recording that no longer plays", "close again"},
                      TIntentRow{"a termination signal", "for the recording that plays", "no question"},
                      TIntentRow{"the window's close", "another recording's bytes copied over it", "save them"},
                      TIntentRow{"a termination signal", "another recording's bytes copied over it", "no question"}),
    apptest::IntentRowParamName);

using FieldsPanel = IntentFields;

// A tag read that fails (here: runs out of time) is told beside the save
// and in the daily log; a star then saved writes the rating alone, and the
// category and comment the recording held stay.
TEST_F(FieldsPanel, AFailedReadIsToldAndTheSaveWritesOnlyWhatWasChanged) {
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  RecordingAsReadTags(a);
  const std::string slow = dir.file("slow-read");
  apptest::WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \" $* \" in *\" -o \"*) ;; *) [ -e '" + slow +
                                                "' ] && sleep 40 ;; esac\nexec exiftool \"$@\"\n");
  ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  apptest::WriteAll(slow, "");
  auto f = OpenWithCells(0);
  f->MetaToolTimeoutMs = 1500;
  TBoxes boxes;
  OpenListed(f.get(), {Q(a)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  const std::string name = QFileInfo(Q(a)).fileName().toStdString();
  EXPECT_NE(f->MetaStateText().toStdString().find(name + " could not be read"), std::string::npos)
      << f->MetaStateText().toStdString();
  EXPECT_NE(DailyLog().find(a + " tags not read: "), std::string::npos);
  ::unlink(slow.c_str());
  f->star1Click(f->ui.star[3]);
  const int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  ASSERT_TRUE(boxes.Await(seen, 20000));
  EXPECT_EQ(boxes.texts.last(), Msg(42) + "\n" + Q(a));
  EXPECT_EQ(ToolTag(a, "Title"), "Accident");
  EXPECT_EQ(ToolTag(a, "SubTitle"), "Red car, left lane");
  EXPECT_EQ(ToolTag(a, "Rating"), "4");
  Close(f);
}

// Tags typed before any recording opened are kept for the first one
// opened, named beside the save, and a save puts them there. The line
// beside the save never moves the save button: it stays one line.
TEST_F(FieldsPanel, TypedBeforeTheOpenTheTagsAreKeptForItAndTheButtonStays) {
  const std::string a = Recording(folder, RecName({"A_a_rather_long_name_of_a_recording", 0, 20}), 20, false);
  const std::string b = Recording(folder, RecName({"B", 30, 20}), 20, false);
  auto f = OpenWithCells(0);
  TBoxes boxes;
  const QPoint saveAt = f->ui.btnSaveMeta->mapTo(f.get(), QPoint());
  Type(f.get());
  OpenListed(f.get(), {Q(a), Q(b)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  EXPECT_EQ(FieldsKept(f.get()), "");
  const std::string name = QFileInfo(Q(a)).fileName().toStdString();
  EXPECT_NE(f->MetaStateText().toStdString().find(name), std::string::npos) << f->MetaStateText().toStdString();
  // Handed over to B: the line names A, and the button has not moved.
  f->ui.VideoFileList->SetSelectedImage(1);
  f->VideoFileListDblClick();
  ASSERT_TRUE(WaitFor([&] { return FileOf(0) == Q(b) && TagsRead(f.get(), 1); }, kCap));
  QApplication::processEvents();
  EXPECT_NE(f->MetaStateText().toStdString().find(name), std::string::npos) << f->MetaStateText().toStdString();
  EXPECT_EQ(f->ui.btnSaveMeta->mapTo(f.get(), QPoint()), saveAt) << "the save button moved";
  const int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  ASSERT_TRUE(boxes.Await(seen, 20000));
  EXPECT_EQ(ToolTag(a, "Title"), kCategory);
  EXPECT_EQ(ToolTag(a, "SubTitle"), kComment);
  EXPECT_EQ(ToolTag(b, "Title"), "");
  Close(f);
}

// A write the folder refuses (mounted read-only under the program) says
// what stands in the way in the program's words, the tool's after them;
// the recording and the fields stay as they were.
TEST_F(FieldsPanel, AWriteTheFolderRefusesSaysWhatStandsInTheWay) {
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  TBoxes boxes;
  OpenListed(f.get(), {Q(a)}, 0);
  ASSERT_TRUE(WaitFor([&] { return TagsRead(f.get(), 0); }, kCap));
  Type(f.get());
  const bool readOnly = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  auto unmount = qScopeGuard([&] { ::umount2(folder.c_str(), MNT_DETACH); });
  if (!readOnly) GTEST_SKIP() << "no read-only mount of its own: " << std::strerror(errno);
  const std::string bytes = apptest::ReadAll(a);
  const int seen = int(boxes.texts.size());
  f->btnSaveMetaClick();
  ASSERT_TRUE(boxes.Await(seen, 20000));
  const QString said = boxes.texts.last();
  EXPECT_TRUE(said.startsWith(Msg(43) + "\n" + Msg(108).arg(Q(a)) + "\n")) << said.toStdString();
  EXPECT_FALSE(said.contains("/proc/self/fd")) << said.toStdString();
  EXPECT_EQ(apptest::ReadAll(a), bytes);
  EXPECT_EQ(FieldsKept(f.get()), "");
  unmount.dismiss();
  ::umount2(folder.c_str(), MNT_DETACH);
  f->LetMetaEditsGo();
  Close(f);
}

// Whether a recording is the one its tags were read from: its media data,
// whatever a lock or a tag save did to its other bytes; another recording
// is another, even of the same size, under the same inode.
TEST_F(FieldsPanel, ARecordingIsKnownByItsMediaData) {
  const std::string a = Recording(folder, RecName({"A", 0, 20}), 20, false);
  const std::string c = Recording(folder, RecName({"C", 0, 20}), 20, false, 5, 500);
  const TRecordingState read = RecordingStateAt(Q(a));
  ASSERT_TRUE(read.Media.has_value());
  struct TCase {
    const char* what;
    std::function<void()> change;
    bool same;
  } cases[] = {
      {"locked", [&] { ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(a))); }, true},
      {"unlocked again", [&] { ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(a))); }, true},
      {"its tags rewritten", [&] { RecordingAsReadTags(a); }, true},
      {"another recording's bytes over it", [&] { RecordingAsRead::CopyBytesOver(c, a); }, false},
  };
  for (const auto& k : cases) {
    k.change();
    EXPECT_EQ(read.SameRecording(RecordingStateAt(Q(a))), k.same) << k.what;
  }
}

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
