// Channel play lists: real recordings in a channel folder matched to the
// main recording by the time stamps in their names, the folders in the
// settings, and the lock of channel files while they are in a list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <csignal>

#include "Application.h"
#include "IniFile.h"
#include "VideoPanel.h"
#include "ChannelFixture.h"

using apptest::Channels;
using apptest::Entry;
using apptest::Q;
using apptest::Rec;
using apptest::Stamp;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {


TEST_F(Channels, RecordingsAreMatchedByTheirTimeStamps) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::vector<Entry> expected;
  } cases[] = {
      {"starts before, ends within", {{"A", -10, 15}}, {{0, 0, 10, 5}, {5, -1, 0, 15}}},
      {"starts after, runs past", {{"A", 12, 14}}, {{0, -1, 0, 12}, {12, 0, 0, 8}}},
      {"covers it all", {{"A", -10, 40}}, {{0, 0, 10, 20}}},
      {"outside or at the end", {{"A", -70, 10}, {"B", 30, 5}, {"C", 20, 5}}, {{0, -1, 0, 20}, {20, 2, 0, 0}}},
      {"overlapping", {{"A", 2, 8}, {"B", 5, 10}}, {{0, -1, 0, 2}, {2, 0, 0, 8}, {10, 1, 5, 5}, {15, -1, 0, 5}}},
      // Name order, not time order: the later-named earlier recording only
      // counts from where the line already is, here not at all.
      {"names sort against times", {{"AAA", 10, 4}, {"BBB", 2, 4}}, {{0, -1, 0, 10}, {10, 0, 0, 4}, {14, -1, 0, 6}}},
      // Letter case is ignored in the order, and in the extension.
      {"letter case", {{"aaa", 0, 3}, {"BBB", 5, 3, ".MP4"}}, {{0, 0, 0, 3}, {3, -1, 0, 2}, {5, 1, 0, 3}, {8, -1, 0, 12}}},
  };
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  int n = 0;
  for (const Case& c : cases) {
    std::string folder = dir.file("case" + std::to_string(n++));
    std::vector<std::string> files;
    for (const Rec& r : c.recs) {
      files.push_back(folder + "/" + RecName(r));
      Recording(folder, RecName(r), r.seconds, false);
    }
    Cells[1].edFolder->setText(Q(folder));
    f->GetPlayFiles(Q(dir.file("CAM_U1" + Stamp(0) + "_main.mp4")), kMainDuration);
    EXPECT_EQ(ListOf(Cells[1], files), c.expected) << c.what;
    EXPECT_EQ(Cells[1].nPlayListIndex, -1);
    // The main cell has the main file alone.
    ASSERT_EQ(Cells[0].PlayListNum, 1);
    EXPECT_EQ(Cells[0].PlayList[0].PlayTime, 20);
  }
  Close(f);
}

TEST_F(Channels, NamesThatDoNotQualifyAreNeverUnlockedAndTheListHasRoomForEleven) {
  std::string folder = dir.file("ch");
  // Locked files whose names break the convention, and a locked .mov.
  std::vector<std::string> odd;
  for (const std::string& name : {std::string("nounderscore.mp4"), "A_U1" + Stamp(1) + "_c_d.mp4",
                                  std::string("A_U1202001311200_c.mp4"), std::string("A_U120201331120000_c.mp4"),
                                  "A_U1" + Stamp(1) + "_c.mov"})
    odd.push_back(Recording(folder, name, 1, true));
  // Twelve locked one-second recordings two seconds apart: gap and file
  // each, so the list fills before the last ones.
  std::vector<std::string> recs;
  for (int i = 0; i < 12; ++i) recs.push_back(Recording(folder, RecName({"D", 1 + 2 * i, 1}), 1, true));
  std::map<std::string, std::string> bytes;
  for (auto& file : odd) bytes[file] = ReadAll(file);
  for (auto& file : recs) bytes[file] = ReadAll(file);

  auto f = OpenWithCells(1, folder);
  ASSERT_EQ(Cells[1].edFolder->text(), Q(folder));
  f->GetPlayFiles(Q(dir.file("CAM_U1" + Stamp(0) + "_main.mp4")), 30000000);
  const CellRec& cell = Cells[1];
  ASSERT_EQ(cell.PlayListNum, PlayListSize);
  std::vector<Entry> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back({2 * i, -1, 0, 1});
    expected.push_back({2 * i + 1, i, 0, 1});
  }
  expected.push_back({10, -1, 0, 20});
  EXPECT_EQ(ListOf(cell, recs), expected);
  for (auto& file : odd) EXPECT_EQ(ReadAll(file), bytes[file]) << file;
  for (int i = 0; i < 12; ++i) {
    std::string now = ReadAll(recs[size_t(i)]);
    // In the list: unlocked; beyond it: never touched.
    if (i < 5) {
      EXPECT_EQ(now.substr(0, 3), std::string(3, '\0')) << i;
    } else {
      EXPECT_EQ(now, bytes[recs[size_t(i)]]) << i;
    }
  }
  // A main file without a stamp: the channel's files go back as they came.
  f->GetPlayFiles(Q(dir.file("plain.mp4")), 30000000);
  EXPECT_EQ(Cells[1].PlayListNum, 0);
  for (auto& file : recs) EXPECT_EQ(ReadAll(file), bytes[file]) << file;
  Close(f);
}

// The folder is scanned at every change of the main file. A recording that
// starts after the main recording's end is not on its line, and one probed
// before and not changed since has a known length: neither is opened (nor,
// when locked, unlocked and written) to learn it. A recording replaced
// under its name is probed again.
int64_t ModifiedNs(const std::string& file) {
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TEST_F(Channels, ScansOpenOnlyRecordingsThatMayBeOnTheLineAndWereNotProbedAsTheyAre) {
  std::string folder = dir.file("ch");
  std::string later = Recording(folder, RecName({"L", 21, 3}), 3, true);
  std::string earlier = Recording(folder, RecName({"E", -70, 3}), 3, true);
  std::string within = Recording(folder, RecName({"W", 5, 3}), 3, true);
  const std::string laterBytes = ReadAll(later), earlierBytes = ReadAll(earlier);
  const int64_t laterAt = ModifiedNs(later);
  auto f = OpenWithCells(1, folder);
  const QString main = Q(dir.file("CAM_U1" + Stamp(0) + "_main.mp4"));
  f->GetPlayFiles(main, kMainDuration);
  EXPECT_EQ(ListOf(Cells[1], {within}), (std::vector<Entry>{{0, -1, 0, 5}, {5, 0, 0, 3}, {8, -1, 0, 12}}));
  EXPECT_EQ(ModifiedNs(later), laterAt);
  const int64_t earlierAt = ModifiedNs(earlier);
  f->GetPlayFiles(main, kMainDuration);
  EXPECT_EQ(ModifiedNs(earlier), earlierAt);
  EXPECT_EQ(ModifiedNs(later), laterAt);
  // A longer recording in the place of the one on the line.
  std::string longer = Recording(dir.file("other"), RecName({"W", 5, 8}), 8, true);
  ASSERT_EQ(::rename(longer.c_str(), within.c_str()), 0);
  f->GetPlayFiles(main, kMainDuration);
  EXPECT_EQ(ListOf(Cells[1], {within}), (std::vector<Entry>{{0, -1, 0, 5}, {5, 0, 0, 8}, {13, -1, 0, 7}}));
  Close(f);
  EXPECT_EQ(ReadAll(later), laterBytes);
  EXPECT_EQ(ReadAll(earlier), earlierBytes);
}

TEST_F(Channels, ChannelFilesAreLockedAgainAtCloseAndOnATerminationSignal) {
  std::string folder = dir.file("ch");
  std::string rec = Recording(folder, RecName({"A", 0, 3}), 3, true);
  const std::string locked = ReadAll(rec);
  // Closing the window, then a termination signal to the process.
  for (bool bySignal : {false, true}) {
    auto f = OpenWithCells(1, folder);
    f->GetPlayFiles(Q(dir.file("CAM_U1" + Stamp(0) + "_main.mp4")), kMainDuration);
    ASSERT_EQ(Cells[1].PlayListNum, 2);
    EXPECT_EQ(ReadAll(rec).substr(0, 3), std::string(3, '\0'));
    if (!bySignal) {
      Close(f);
    } else {
      TFormMain* form = f.get();
      static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([form](int) { form->close(); });
      ::raise(SIGTERM);
      EXPECT_TRUE(WaitFor([&] { return ReadAll(rec) == locked; }, 60000));
      Close(f);
    }
    EXPECT_EQ(ReadAll(rec), locked) << bySignal;
  }
}

// The cell's folder button opens its dialog at the folder in the field, else
// at the main recording's folder, else at the top of the file system.
TEST_F(Channels, TheFolderDialogOpensAtTheFieldsFolderElseTheMainRecordings) {
  const std::string mainFolder = dir.file("main"), typed = dir.file("typed one ");
  ASSERT_TRUE(QDir().mkpath(Q(typed)));
  const std::string rec = Recording(mainFolder, "CAM_U1" + Stamp(0) + "_main.mp4", 2, false);
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  // Where the dialog opens for the field's text (its folder, cleaned),
  // Cancel leaving the field.
  auto opensAt = [&](const QString& field) {
    Cells[1].edFolder->setText(field);
    QString at;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!at.isEmpty() || !d || !d->isVisible()) return;
      at = d->directory().absolutePath();
      d->reject();
    });
    answer.start(10);
    Cells[1].btnSeleFolder->click();
    EXPECT_TRUE(WaitFor([&] { return !at.isEmpty(); }));
    EXPECT_EQ(Cells[1].edFolder->text(), field);
    return QDir::cleanPath(at).toStdString();
  };
  EXPECT_EQ(opensAt(""), "/");  // nothing open, no folder
  OpenListed(f.get(), {Q(rec)}, 0);
  struct {
    QString field, at;
  } cases[] = {
      {"", Q(mainFolder)},
      {Q(typed), Q(typed)},  // as it stands, its blank too
      {Q(dir.file("gone")), Q(mainFolder)},
      {Q(rec), Q(mainFolder)},  // a file is no folder
  };
  for (auto& c : cases) EXPECT_EQ(opensAt(c.field), QDir::cleanPath(c.at).toStdString()) << c.field.toStdString();
  Close(f);
}

TEST_F(Channels, FoldersComeFromTheSettingsAndAreSavedWhenEdited) {
  platform::TIniFile(Ini()).WriteString("SubChannelFolder", "Path1", "/stored/one");
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_FALSE(Cells[0].edFolder->isVisibleTo(Cells[0].plBar));
  EXPECT_FALSE(Cells[0].btnSeleFolder->isVisibleTo(Cells[0].plBar));
  EXPECT_TRUE(Cells[1].edFolder->isVisibleTo(Cells[1].plBar));
  EXPECT_EQ(Cells[1].edFolder->text(), "/stored/one");
  Cells[1].edFolder->setText("/edited/one");
  // A rebuild reads the stored folders again.
  f->ui.cbChannel->setCurrentIndex(0);
  ASSERT_EQ(Cells.size(), 1u);
  f->ui.cbChannel->setCurrentIndex(1);
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_EQ(Cells[1].edFolder->text(), "/stored/one");
  Cells[1].edFolder->setText("  /edited/again ");
  Close(f);
  platform::TIniFile ini(Ini());
  EXPECT_EQ(ini.ReadString("SubChannelFolder", "Path1", ""), "  /edited/again ");
  EXPECT_EQ(ini.ReadInteger("WinStatus", "Channel", -1), 1);
}

}  // namespace
