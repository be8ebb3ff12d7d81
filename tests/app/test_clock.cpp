// The play clock and the transport: which entry each cell has loaded for a
// position of the time line, where it starts in its file, the logo in gaps,
// the loop button and the end action's next file.
#include <gtest/gtest.h>

#include <QToolButton>

#include "ChannelFixture.h"
#include "ThumbList.h"
#include "VideoPanel.h"

using apptest::Channels;
using apptest::Q;
using apptest::Rec;
using apptest::Stamp;
using apptest::WaitFor;

namespace {

constexpr int kCap = 60000;  // only stops a hang

class Clock : public Channels {};

TEST_F(Clock, EachPositionLoadsTheCoveringEntryAtItsOffset) {
  std::string folder = dir.file("ch");
  // Cell 1: gap 0..2, A 2..5 (its seconds 0..3), gap 5..8.
  Recording(folder, RecName({"A", 2, 3}), 3, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1, folder);
  f->GetPlayFiles(Q(main), 8000000);
  ASSERT_EQ(Cells[1].PlayListNum, 3);
  CellRec& ch = Cells[1];

  struct Step {
    int pos;        // argument of PlayAll
    int index;      // cell 1's loaded entry afterwards
    int64_t seek;   // its start offset when it entered a recording
    bool logo;      // the logo shows
  } steps[] = {
      {0, 0, 0, true},
      {3, 1, 1, false},   // entering A one second in
      {4, 1, 1, false},   // same entry: no new open
      {6, 2, 1, true},    // gap after it
      {2, 1, 0, false},   // exactly at A's start
      {7, 2, 0, true},
  };
  for (const Step& s : steps) {
    f->PlayAll(s.pos);
    EXPECT_EQ(ch.nPlayListIndex, s.index) << s.pos;
    EXPECT_EQ(ch.SeekSnd, s.seek) << s.pos;
    EXPECT_EQ(ch.plVideo->LogoShown(), s.logo) << s.pos;
    EXPECT_EQ(Cells[0].nPlayListIndex, 0) << s.pos;
  }
  // -1 stands for the bar and starts an entry at its own offset.
  f->ui.TrackBar1->setMaximum(8);
  f->ui.TrackBar1->setValue(3);
  f->PlayAll(-1);
  EXPECT_EQ(ch.nPlayListIndex, 1);
  EXPECT_EQ(ch.SeekSnd, 0);

  // A cell with an empty list shows the logo on every call.
  f->GetPlayFiles(Q(dir.file("plain.mp4")), 8000000);
  ASSERT_EQ(ch.PlayListNum, 0);
  ch.plVideo->ShowLogo(QPixmap());
  f->PlayAll(3);
  EXPECT_TRUE(ch.plVideo->LogoShown());
  Close(f);
}

TEST_F(Clock, AChannelFileEnteredPausedAtItsFirstSecondShowsItsFirstPicture) {
  // The bar moved, paused, to the second where the channel's recording
  // starts: its first picture (number 0) shows, and a snapshot saves it.
  for (int start : {20, 30}) {
    std::string folder = dir.file("ch" + std::to_string(start));
    Recording(folder, RecName({"A", start, 4}), 4, false);
    std::string main = Recording(dir.file("m" + std::to_string(start)), RecName({"M", 0, start + 4}), start + 4, false);
    auto f = OpenWithCells(1, folder);
    OpenListed(f.get(), {Q(main)}, 0);
    f->ui.btnPlay->click();
    ASSERT_FALSE(f->PlayOn());
    MoveBar(f.get(), start);
    EXPECT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && ShownNumber(1) == 0; }, kCap))
        << start << ": cell 1 shows " << ShownNumber(1) << ", logo " << Cells[1].plVideo->LogoShown();
    EXPECT_TRUE(WaitFor([&] { return ShownNumber(0) == start * 5; }, kCap)) << start << ": " << ShownNumber(0);
    EXPECT_EQ(SnapshotNumber(1), 0) << start;
    Close(f);
  }
}

TEST_F(Clock, LoopButtonAndSpeedLabelsStartOffAndAt1X) {
  auto f = OpenWithCells(1);
  EXPECT_FALSE(bLoop);
  EXPECT_EQ(f->ui.lbPlaySpeed->text(), "1X");
  f->ui.btnRecyle->click();
  EXPECT_TRUE(bLoop);
  f->ui.btnRecyle->click();
  EXPECT_FALSE(bLoop);
  // Without a main file, fast forward and rewind do nothing.
  f->ui.btnForward->click();
  f->ui.btnBack->click();
  EXPECT_EQ(FwdSpeed, 1);
  EXPECT_EQ(RewSpeed, 0);
  EXPECT_EQ(f->ui.lbPlaySpeed->text(), "1X");
  Close(f);
}

}  // namespace
