// Small writes and the program's own files, as rows of the table of acts:
// a snapshot into a folder that cannot take it, language files missing or
// damaged at the start, and the category list at the close.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <cstring>
#include <sstream>

#include "IntentTable.h"
#include "PlayFixture.h"

using apptest::JudgeIntentRow;
using apptest::Q;
using apptest::ReadAll;
using apptest::Rec;
using apptest::TFolderState;
using apptest::TIntentRow;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

// The rows of an act at a moment, one for each change.
std::vector<TIntentRow> Rows(const char* act, std::initializer_list<const char*> changes, const char* moment) {
  std::vector<TIntentRow> rows;
  for (const char* change : changes) rows.push_back({act, change, moment});
  return rows;
}

class IntentSmall : public apptest::Playing, public ::testing::WithParamInterface<TIntentRow> {
protected:
  // The log file of today, relative to the application folder.
  static std::string DailyLogName() {
    const QDate d = QDate::currentDate();
    return "log/" + d.toString("yyyyMM").toStdString() + "/" + d.toString("yyyyMMdd").toStdString() + ".txt";
  }

  // What changed in the application folder but the log (and the state Qt's
  // file dialog keeps in the home folder), one a line.
  std::string ChangedBut(const TFolderState& before, std::vector<std::string> allowed = {}) const {
    allowed.push_back(DailyLogName());
    allowed.push_back("home/.config/QtProject.conf");
    return TFolderState(Q(dir.path())).ChangedSince(before, allowed);
  }

  // Judges the row by its fault and by the files changed since before.
  void Judge(const TIntentRow& row, std::string fault, const TFolderState& before,
             const std::vector<std::string>& allowed = {}) const {
    const std::string changed = ChangedBut(before, allowed);
    if (!changed.empty()) fault += "files changed: " + changed;
    JudgeIntentRow(row, fault);
  }
};

// ---------------------------------------------------------------------------
// A snapshot into a folder that cannot take it: said with its reason, in a
// box and in the daily log; no file is left in the folder, none changes
// elsewhere.

class SnapshotRows : public IntentSmall {};

TEST_P(SnapshotRows, ASnapshotThatCannotBeWrittenIsTold) {
  const TIntentRow row = GetParam();
  const std::string change = row.change;
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  const std::string folder = dir.file("snaps");
  std::unique_ptr<apptest::TSmallDisk> disk;
  int cause = 0;
  if (change == "full") {
    disk = std::make_unique<apptest::TSmallDisk>(folder, "size=64k");
    if (!disk->Mounted()) GTEST_SKIP() << "no file system of our own: " << disk->Why();
    ASSERT_TRUE(disk->Fill());
    cause = ENOSPC;
  } else if (change == "read-only") {
    disk = std::make_unique<apptest::TSmallDisk>(folder, "size=64k", true);
    if (!disk->Mounted()) GTEST_SKIP() << "no file system of our own: " << disk->Why();
    cause = EROFS;
  } else {
    cause = ENOENT;  // made at the start, gone at the act
  }
  QDir().mkpath(Q(folder));
  platform::TIniFile(Ini()).WriteString("Settings", "SnapPath", folder);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  if (change == "folder gone") ASSERT_TRUE(QDir(Q(folder)).removeRecursively());
  ASSERT_EQ(SnapPath, Q(folder) + "/");

  const TFolderState before(Q(dir.path()));
  const std::string logBefore = DailyLog();
  // Through the application's own event delivery, as a click of the user's.
  QTest::mouseClick(Cells[0].btnPic, Qt::LeftButton);
  QMessageBox* box = nullptr;
  WaitFor([&] { return (box = apptest::BoxInFront()) != nullptr; }, 10000);

  std::string fault;
  const std::string reason = std::strerror(cause);
  const std::string log = DailyLog().substr(logBefore.size());
  if (!box)
    fault += "no box; ";
  else {
    const std::string text = box->text().toStdString();
    if (text.find("snapshot") == std::string::npos || text.find(folder) == std::string::npos ||
        text.find(reason) == std::string::npos)
      fault += "the box does not say the snapshot in " + folder + " was not written (" + reason + "): " + text + "; ";
    const std::string off = apptest::BoxOffScreen(box);
    if (!off.empty()) fault += off + "; ";
  }
  if (log.find("snapshot") == std::string::npos || log.find(reason) == std::string::npos)
    fault += "no daily log line with the reason (" + reason + "); ";
  Judge(row, fault, before);
  if (box) box->done(QMessageBox::Ok);
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(IntentSmall, SnapshotRows,
                         ::testing::ValuesIn(Rows("snapshot", {"full", "folder gone", "read-only"}, "at the act")),
                         apptest::IntentRowParamName);

// ---------------------------------------------------------------------------
// A language file missing or damaged at the start: every text it does not
// give stays English, and the daily log names the file and why.

class LanguageRows : public IntentSmall {
protected:
  // Each text and tip of the window's labels, buttons and actions, by the
  // control's place among them.
  static std::vector<std::pair<std::string, QString>> Texts(TFormMain* f) {
    std::vector<std::pair<std::string, QString>> out;
    int n = 0;
    for (QObject* o : f->findChildren<QObject*>()) {
      const std::string name =
          std::to_string(n++) + " " + o->metaObject()->className() + " " + o->objectName().toStdString();
      if (auto* l = qobject_cast<QLabel*>(o)) out.emplace_back(name + " text", l->text());
      if (auto* b = qobject_cast<QAbstractButton*>(o)) out.emplace_back(name + " text", b->text());
      if (auto* a = qobject_cast<QAction*>(o)) out.emplace_back(name + " text", a->text());
      if (auto* w = qobject_cast<QWidget*>(o)) out.emplace_back(name + " tip", w->toolTip());
    }
    return out;
  }
};

TEST_P(LanguageRows, ATextTheLanguageFileDoesNotGiveStaysEnglish) {
  const TIntentRow row = GetParam();
  const std::string change = row.change;
  const std::string file = dir.file("Language1.ini");
  const std::string english = ReadAll(file);
  ASSERT_FALSE(english.empty());

  // The window with the whole file: each text it shows, and what its own
  // start changes in the folder.
  TFolderState before(Q(dir.path()));
  auto f = Open();
  const auto shown = Texts(f.get());
  std::vector<QString> messages;
  for (int i = 0; i < 90; ++i) messages.push_back(Msg(i));
  std::vector<std::string> startChanges;
  {
    std::istringstream lines(ChangedBut(before));
    for (std::string line; std::getline(lines, line);) startChanges.push_back(line.substr(0, line.find(": ")));
  }
  Close(f);

  if (change == "missing")
    QFile::remove(Q(file));
  else if (change == "not text") {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += char((i * 151 + 7) % 256);
    WriteAll(file, bytes);
  } else {
    WriteAll(file, english.substr(0, english.find("info40=") + 10));  // cut within a line
  }
  before = TFolderState(Q(dir.path()));
  const std::string logBefore = DailyLog();
  Messages.clear();
  f = Open();
  std::string fault;
  const auto now = Texts(f.get());
  if (now.size() != shown.size()) fault += "the window has other controls; ";
  std::string empty;
  for (size_t i = 0; i < std::min(now.size(), shown.size()); ++i)
    if (now[i].first == shown[i].first && !shown[i].second.isEmpty() && now[i].second.isEmpty())
      empty += now[i].first + " (" + shown[i].second.toStdString() + "), ";
  if (!empty.empty()) fault += "empty: " + empty + "; ";
  for (int i = 0; i < 90; ++i)
    if (Msg(i).isEmpty() && !messages[size_t(i)].isEmpty()) {
      fault += "message " + std::to_string(i) + " empty; ";
      break;
    }
  const std::string log = DailyLog().substr(logBefore.size());
  if (log.find("Language1.ini") == std::string::npos) fault += "no daily log line names Language1.ini; ";
  Judge(row, fault, before, startChanges);
  Close(f);
}

INSTANTIATE_TEST_SUITE_P(IntentSmall, LanguageRows,
                         ::testing::ValuesIn(Rows("language file", {"missing", "not text", "cut short"},
                                                  "at the start")),
                         apptest::IntentRowParamName);

// ---------------------------------------------------------------------------
// The category list at the close: a list the user did not change is not
// written; a damaged one is never rewritten.

// A list with LF lines; and one damaged: bytes that are not UTF-8, NULs,
// a lone CR, no line end at its end.
std::string CategoryBytes(const std::string& change) {
  if (change == "unchanged, LF lines") return "Alpha\nBeta\nGamma\n";
  std::string bytes;
  for (int i = 0; bytes.size() < 2990; ++i) {
    bytes += "Item " + std::to_string(i);
    if (i % 7 == 3) bytes += std::string("\xff\xfe\x00\x81", 4);
    bytes += i % 11 == 5 ? "\r" : "\r\n";
  }
  bytes.resize(3000, 'x');
  return bytes;
}

class CategoryRows : public IntentSmall {};

TEST_P(CategoryRows, ACategoryListNotChangedIsNotWritten) {
  const TIntentRow row = GetParam();
  const std::string file = dir.file("Category.txt");
  const std::string bytes = CategoryBytes(row.change);
  WriteAll(file, bytes);
  auto f = Open();
  ASSERT_GE(f->ui.cbTitle->count(), 3);
  const TFolderState before(Q(dir.path()));
  Close(f);
  std::string fault;
  const std::string now = ReadAll(file);
  if (now != bytes)
    fault += "Category.txt rewritten: " + std::to_string(bytes.size()) + " to " + std::to_string(now.size()) +
             " bytes; ";
  Judge(row, fault, before, {"ZidIzavez10.ini"});  // the window's own state is saved at the close
}

INSTANTIATE_TEST_SUITE_P(IntentSmall, CategoryRows,
                         ::testing::ValuesIn(Rows("category list", {"unchanged, LF lines", "damaged"}, "at the close")),
                         apptest::IntentRowParamName);

// A category added is saved in the list's line ends: a list read whole is
// written sorted, a damaged one keeps every byte and gets it after them.
TEST_F(IntentSmall, ACategoryAddedIsSavedInTheListsLineEndsAndADamagedListKeepsEveryByte) {
  for (const std::string change : {"unchanged, LF lines", "damaged"}) {
    const std::string file = dir.file("Category.txt");
    const std::string bytes = CategoryBytes(change);
    WriteAll(file, bytes);
    auto f = Open();
    f->cbTitleEnter();
    f->ui.cbTitle->setEditText("Delta");
    f->cbTitleExit();
    Close(f);
    if (change == "damaged")
      EXPECT_EQ(ReadAll(file), bytes + "\r\nDelta\r\n");  // it ended within a line
    else
      EXPECT_EQ(ReadAll(file), "Alpha\nBeta\nDelta\nGamma\n");
    EXPECT_FALSE(QFile::exists(Q(file + ".tmp~"))) << change;
  }
}

// Categories added to a list whose encoding cannot hold them ("Łódź" in a
// Windows-1252 list): never written as "?"; the list keeps every byte it
// had, takes the categories it can hold, and the left-out ones are told.
TEST_F(IntentSmall, ACategoryTheListsEncodingCannotHoldIsLeftOutAndTold) {
  struct TCase {
    const char* list;
    std::string before;
    QStringList added;
    std::string after;
    bool told;
  };
  const TCase cases[] = {
      {"Windows-1252, only a category it cannot hold", "Alpha\r\nCaf\xe9\r\n", {"Łódź"}, "Alpha\r\nCaf\xe9\r\n",
       true},
      {"Windows-1252, also one it holds", "Alpha\r\nCaf\xe9\r\n", {"Łódź", "Delta"},
       "Alpha\r\nCaf\xe9\r\nDelta\r\n", true},
      {"Windows-1252, damaged (a lone CR)", "Alpha\rCaf\xe9\r\n", {"Łódź", "Delta"},
       "Alpha\rCaf\xe9\r\nDelta\r\n", true},
      {"UTF-8", "Alpha\r\nCaf\xc3\xa9\r\n", {"Łódź", "Delta"},
       "Alpha\r\nCaf\xc3\xa9\r\nDelta\r\n\xc5\x81\xc3\xb3\x64\xc5\xba\r\n", false},
  };
  const std::string file = dir.file("Category.txt");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.list);
    WriteAll(file, c.before);
    auto f = Open();
    for (const QString& category : c.added) {
      f->cbTitleEnter();
      f->ui.cbTitle->setEditText(category);
      f->cbTitleExit();
    }
    const std::string logBefore = DailyLog();
    Close(f);
    EXPECT_EQ(ReadAll(file), c.after);
    const std::string log = DailyLog().substr(logBefore.size());
    const std::string told = Msg(122).arg(Q(file), QStringLiteral("\"Łódź\"")).toStdString();
    if (c.told)
      EXPECT_NE(log.find(told), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("Łódź"), std::string::npos) << log;
  }
}

// The English texts are those of the English language file.
TEST(IntentSmallTexts, TheEnglishTextsAreThoseOfTheEnglishLanguageFile) {
  const auto values = platform::TIniFile(TALVEX_SOURCE_DIR "/app/lang/Language1.ini").ReadSectionValues("client");
  ASSERT_EQ(values.size(), size_t(EnglishMsgCount));
  for (int i = 0; i < EnglishMsgCount; ++i) {
    EXPECT_EQ(values[size_t(i)].first, "info" + std::to_string(i));
    EXPECT_EQ(values[size_t(i)].second, EnglishMsg(i).toStdString()) << i;
  }
}

}  // namespace
