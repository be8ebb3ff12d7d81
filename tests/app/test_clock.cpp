// The play clock and the transport: which entry each cell has loaded for a
// position of the time line, where it starts in its file, the logo in gaps,
// the loop button and the end action's next file.
#include <gtest/gtest.h>

#include <QTimer>
#include <QScopeGuard>
#include <QToolButton>
#include <cstdlib>
#include <sys/stat.h>
#include <functional>

#include "ChannelFixture.h"
#include "FFBasePlay.h"
#include "PictureHold.h"
#include "ThumbList.h"
#include "VideoPanel.h"

using apptest::Channels;
using apptest::Q;
using apptest::Rec;
using apptest::Stamp;
using apptest::WaitFor;

namespace {

constexpr int kCap = 60000;  // only stops a hang

class Clock : public Channels {
protected:
  // A main recording and a channel recording of the same start, 60 s at fps
  // pictures a second, open and playing in two cells.
  std::unique_ptr<TFormMain> PlayingPair(int fps = 25) {
    std::string folder = dir.file("ch");
    Recording(folder, RecName({"A", 0, 60}), 60, false, fps);
    std::string main = Recording(dir.path(), RecName({"M", 0, 60}), 60, false, fps);
    auto f = OpenWithCells(1, folder);
    OpenListed(f.get(), {Q(main)}, 0);
    return f;
  }

  // The channel's own seek pushes it three seconds ahead of the main cell
  // (made again should its player have dropped it for a seek still under
  // way); true once the screen shows it a second or more ahead, n the
  // picture numbers then.
  static bool PushChannelAhead(std::vector<int>& n) {
    int64_t target = -1;
    return WaitFor([&] {
      n = ShownNumbers();
      if (n[0] >= 0 && n[1] >= 0 && n[1] - n[0] > 25) return true;
      TFFPlayer* p = Cells[1].Player;
      if (!p->Seeking() && (target < 0 || std::llabs(p->CurrentPTS() - target) > 1000000))
        p->Seek(target = p->CurrentPTS() + 3000000);
      return false;
    }, kCap);
  }
};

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

// Both cells show pictures within two pictures of each other (same start).
bool InStep(const std::vector<int>& n) { return n[0] > 0 && n[1] >= 0 && std::abs(n[0] - n[1]) <= 2; }

TEST_F(Clock, CellsStartTogetherOnceEachShowsItsFirstPicture) {
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 20}), 20, false, 25);
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false, 25);
  auto f = OpenWithCells(1, folder);
  // The channel's open is held back until the main cell's file has been
  // open for two ticks of the clock.
  std::function<void()> release;
  auto forward = Cells[1].Player->OnFileOpen;
  Cells[1].Player->OnFileOpen = [&](TObject* s, int64_t d, int w, int h, int&, int&) {
    release = [=] {
      int sw = 0, sh = 0;
      forward(s, d, w, h, sw, sh);
    };
  };
  int ticks = 0;
  QObject::connect(f->TimerPosition, &QTimer::timeout, f.get(), [&] { ++ticks; });
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return release && Cells[0].VideoStatus == 1; }, kCap));
  ticks = 0;
  ASSERT_TRUE(WaitFor([&] { return ticks >= 2; }, kCap));
  // Neither cell shows a picture yet: the main cell keeps its first one back
  // until the channel's is ready too.
  std::vector<int> n = ShownNumbers();
  EXPECT_EQ(n[0], -1);
  EXPECT_EQ(n[1], -1);
  EXPECT_EQ(f->ui.TrackBar1->value(), 0);
  release();
  EXPECT_TRUE(WaitFor([&] { return InStep(n = ShownNumbers()); }, kCap)) << n[0] << " " << n[1];
  Close(f);
}

TEST_F(Clock, AChannelCellPushedAwayComesBackAt1XAnd2X) {
  auto f = PlayingPair();
  for (const char* speed : {"1X", "2X"}) {
    if (f->ui.lbPlaySpeed->text() != speed) f->ui.btnForward->click();
    ASSERT_EQ(f->ui.lbPlaySpeed->text(), speed);
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] { return InStep(n = ShownNumbers()); }, kCap)) << speed << " " << n[0] << " " << n[1];
    ASSERT_TRUE(PushChannelAhead(n)) << speed << " " << n[0] << " " << n[1];
    int pushedAt = n[0];
    // Back in step before the channel's file ends (where both would stand
    // on their last pictures).
    EXPECT_TRUE(WaitFor([&] { return InStep(n = ShownNumbers()) && n[0] > pushedAt && n[1] < 1400; }, kCap))
        << speed << " " << n[0] << " " << n[1];
  }
  while (f->ui.lbPlaySpeed->text() != "1X") f->ui.btnForward->click();
  Close(f);
}

// From 4X up the clock seeks every cell to the line's second; a cell that
// has its new picture first holds it until every cell has its own, and a
// playing cell plays on only from there.
TEST_F(Clock, FromABarMoveNoCellShowsTheNewSecondBeforeEveryCellHasIt) {
  for (const char* speed : {"8X", "32X"}) {
    SCOPED_TRACE(speed);
    auto f = PlayingPair();
    while (f->ui.lbPlaySpeed->text() != speed) f->ui.btnForward->click();
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > 0 && n[1] > 0; }, kCap)) << n[0] << " " << n[1];
    // The channel's player is busy with a seek of its own to second 40, so
    // the clock's seek of it to the bar's new second waits behind it and the
    // main cell has its new picture first.
    TFFPlayer* ch = Cells[1].Player;
    ch->Seek(int64_t(40000000));
    MoveBar(f.get(), 20);
    auto newPlace = [](int x) { return x >= 500 && x < 1000; };
    std::string early;
    ASSERT_TRUE(WaitFor([&] {
      n = ShownNumbers();
      // Let go together, the cells still put their pictures on screen one
      // after the other: the channel then has its own waiting.
      if (!newPlace(n[1]) && newPlace(n[0]) && !ch->HeldPictureReady() && early.empty())
        early = std::to_string(n[0]) + " " + std::to_string(n[1]);
      return newPlace(n[1]);
    }, kCap)) << n[0] << " " << n[1];
    EXPECT_EQ(early, "") << "the main cell showed the new second while the channel was still on its way";
    // How close the cells then stay depends on the machine's pace: that
    // figure is bench_sync's. Here both go on from the new place.
    ASSERT_TRUE(WaitFor([&] { return newPlace((n = ShownNumbers())[0]) && newPlace(n[1]); }, kCap))
        << n[0] << " " << n[1];
    while (f->ui.lbPlaySpeed->text() != "1X") f->ui.btnForward->click();
    Close(f);
  }
}

// Begin and End put every cell on the line's first or last second: the main
// cell shows the new moment only together with the channel, also when the
// channel's picture comes late (held on its decoder).
TEST_F(Clock, BeginAndEndShowTheNewMomentInBothCellsTogether) {
  auto f = PlayingPair();
  std::vector<int> n;
  ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > 25 && n[1] > 25; }, kCap)) << n[0] << " " << n[1];
  {
    // The hold ends before the window closes: its player goes with it.
    testsupport::TPictureHold channel(*Cells[1].Player);
    struct TCase {
      const char* name;
      QToolButton* button;
      int64_t from, until;  // the channel's pictures held (microseconds)
      int first, last;      // the new moment's picture numbers
    };
    const TCase cases[] = {{"End", f->ui.btnEnd, 58000000, INT64_MAX, 58 * 25, 60 * 25},
                           {"Begin", f->ui.btnBegin, 0, 1000000, 0, 25}};
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto isNew = [&](int x) { return x >= c.first && x < c.last; };
      channel.Arm(c.from, c.until);
      c.button->click();
      ASSERT_TRUE(WaitFor([&] { return channel.Held(); }, kCap));
      // Read until the main cell's player has its new picture, held (its seek
      // then still under way) or shown.
      std::string alone;
      int reads = 0;
      WaitFor([&] {
        n = ShownNumbers();
        if (alone.empty() && isNew(n[0]) && !isNew(n[1]))
          alone = "main cell showed " + std::to_string(n[0]) + " while the channel showed " + std::to_string(n[1]);
        TFFPlayer* main = Cells[0].Player;
        return ++reads >= 10 && (main->HeldPictureReady() || isNew(n[0]));
      }, kCap);
      channel.LetGo();
      EXPECT_EQ(alone, "");
      EXPECT_TRUE(WaitFor([&] { return isNew((n = ShownNumbers())[0]) && isNew(n[1]); }, kCap)) << n[0] << " " << n[1];
    }
  }
  Close(f);
}

// The next listed file plays while the metadata tool still reads its tags,
// and a file that ends before its own tags are read is followed all the
// same. The tool here holds each read until the test lets it go (a file
// named after the recording with ".go" added).
TEST_F(Clock, AFileShowsBeforeItsTagsAreReadAndItsEndMeanwhileIsFollowed) {
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 1}), 1, false, 25);
  Recording(folder, RecName({"B", 1, 20}), 20, false, 25);
  std::string first = Recording(dir.path(), RecName({"M", 0, 1}), 1, false, 25);
  std::string second = Recording(dir.path(), RecName({"N", 1, 20}), 20, false, 25);
  apptest::WriteAll(dir.file("LibAV/tool"),
                    "#!/bin/sh\nfor a; do f=$a; done\n"
                    "while [ ! -e \"$f.go\" ]; do sleep 0.02; done\necho 'Title : read'\n");
  ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  auto f = OpenWithCells(1, folder);
  f->wmdropfiles({Q(first), Q(second)});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  TFFPlayer* main = Cells[0].Player;
  bool firstEndedUnread = false, secondShownUnread = false;
  int secondNumber = -1;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const bool unread = f->ui.cbTitle->currentText().isEmpty();
    if (!firstEndedUnread && main->FileName() == first && main->PlayState() == psEnd) {
      firstEndedUnread = unread;
      apptest::WriteAll(first + ".go", "");
    }
    int64_t pts = 0;
    if (!secondShownUnread && main->FileName() == second && main->ShownPicture(pts)) {
      secondShownUnread = unread;
      secondNumber = ShownNumber(0);
      apptest::WriteAll(second + ".go", "");
    }
  });
  watch.start(10);
  f->ui.VideoFileList->SetSelectedImage(0);
  f->VideoFileListDblClick();
  EXPECT_TRUE(WaitFor([&] { return main->FileName() == second && f->ui.cbTitle->currentText() == "read"; }, kCap))
      << "playing " << main->FileName();
  EXPECT_TRUE(firstEndedUnread);
  EXPECT_TRUE(secondShownUnread);
  EXPECT_GE(secondNumber, 0);
  EXPECT_EQ(f->ui.VideoFileList->SelectedImage(), 1);
  watch.stop();
  Close(f);
}

// With the loop on, the end of the main recording starts every cell's
// recording again, the channel cell's with the main cell's: none stays on
// its last picture.
TEST_F(Clock, TheLoopStartsEveryCellAgainTogether) {
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 3}), 3, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 3}), 3, false);
  auto f = OpenWithCells(1, folder);
  f->ui.btnRecyle->click();
  ASSERT_TRUE(bLoop);
  int opens = 0;
  auto forward = Cells[0].Player->OnFileOpen;
  Cells[0].Player->OnFileOpen = [&](TObject* s, int64_t d, int w, int h, int& sw, int& sh) {
    ++opens;
    forward(s, d, w, h, sw, sh);
  };
  OpenListed(f.get(), {Q(main)}, 0);
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Its end reached (5 pictures a second, the last is 14), the main
    // recording opens again and both cells show its first second.
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] { return opens >= round; }, kCap));
    EXPECT_TRUE(WaitFor([&] {
      n = ShownNumbers();
      return n[0] >= 0 && n[0] < 5 && n[1] >= 0 && n[1] < 5;
    }, kCap)) << n[0] << " " << n[1];
  }
  f->ui.btnRecyle->click();
  Close(f);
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

// At the end of the main file the line stands where no entry covers it: a
// change of the channel box there still leaves the list to wrap to the next
// file once play goes on.
TEST_F(Clock, AChannelChangeAtTheEndLeavesTheListToWrap) {
  std::string first = Recording(dir.path(), RecName({"M", 0, 3}), 3, false);
  std::string second = Recording(dir.path(), RecName({"N", 100, 3}), 3, false);
  auto f = OpenWithCells(1);
  OpenListed(f.get(), {Q(first), Q(second)}, 0);
  f->ui.btnEnd->click();
  ASSERT_EQ(f->ui.TrackBar1->value(), 3);
  f->ui.cbChannel->setCurrentIndex(0);
  ASSERT_EQ(Cells.size(), 1u);
  f->ui.btnPlay->click();
  EXPECT_TRUE(WaitFor([&] { return Cells[0].Player->FileName() == second && Cells[0].VideoStatus == 1; }, kCap))
      << "bar " << f->ui.TrackBar1->value() << ", status " << int(Cells[0].VideoStatus) << ", file "
      << Cells[0].Player->FileName();
  Close(f);
}

// At 1X a channel cell that strayed is brought back at the clock's next
// tick; a pause before that tick still leaves every cell on one moment, also
// one pressed while the channel's own seek is still under way (that seek's
// picture would leave it apart).
TEST_F(Clock, APauseLeavesEveryCellOnOneMoment) {
  for (bool whileSeeking : {false, true}) {
    SCOPED_TRACE(whileSeeking ? "the channel still seeking" : "the channel ahead");
    auto f = PlayingPair();
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] { return InStep(n = ShownNumbers()); }, kCap)) << n[0] << " " << n[1];
    if (whileSeeking) {
      TFFPlayer* p = Cells[1].Player;
      p->Seek(p->CurrentPTS() + 3000000);
      ASSERT_TRUE(p->Seeking());
    } else {
      ASSERT_TRUE(PushChannelAhead(n)) << n[0] << " " << n[1];
    }
    f->ui.btnPlay->click();
    ASSERT_FALSE(f->PlayOn());
    EXPECT_TRUE(WaitFor([&] {
      n = ShownNumbers();
      return n[0] >= 0 && n[1] >= 0 && std::abs(n[0] - n[1]) <= 1 && !Cells[1].Player->Seeking();
    }, kCap)) << n[0] << " " << n[1];
    EXPECT_TRUE(Cells[0].Player->Paused());
    EXPECT_TRUE(Cells[1].Player->Paused());
    Close(f);
  }
}

// Where a cell showed a picture more than two past every picture the other
// cell showed from then on (one cell played on alone): "" when none did.
std::string PlayedOnAlone(const std::vector<std::vector<int>>& reads) {
  for (size_t k = 0; k < reads.size(); ++k)
    for (size_t i = 0; i < 2; ++i) {
      int other = -1;
      for (size_t m = k; m < reads.size(); ++m) other = std::max(other, reads[m][1 - i]);
      if (reads[k][i] >= 0 && other >= 0 && reads[k][i] > other + 2)
        return "cell " + std::to_string(i) + " showed " + std::to_string(reads[k][i]) + " (read " +
               std::to_string(k) + "), the other no more than " + std::to_string(other) + " from then on";
    }
  return "";
}

// While armed, the next seek a player's reader makes waits before its flush
// until the test lets it go (a busy machine's seek); the cap only stops a
// hang.
std::atomic<int> SeekArmed{0}, SeekLetGo{0};
void SlowSeek(const char* point) {
  if (std::strcmp(point, "seek made") != 0 || !SeekArmed.exchange(0)) return;
  for (int k = 0; k < 3000 && !SeekLetGo; ++k) QThread::msleep(5);
}

// Faster than 2X the clock lands every cell on the line's whole second and
// the cells play on from there together. A Pause, or the move up to 16X
// (where the clock moves the cells by seeking only) followed by "Next
// frame", leaves both cells on one moment, none having played on alone;
// "Next frame" then moves both one picture on.
TEST_F(Clock, AStopAfterALandingLeavesNoCellPlayingOnAlone) {
  struct TCase {
    const char* speed;  // played at
    int ups;            // forward presses, one after the other, up to 16X; 0: Pause
    bool landing;       // pressed while the cells land, else while they play on
    bool slow;          // the main cell's seek of that landing is slow
  };
  const TCase cases[] = {{"8X", 1, false, false},
                         {"1X", 4, false, false},
                         {"4X", 2, true, true},
                         {"8X", 0, false, false},
                         {"4X", 0, false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.speed) + (c.ups ? ", forward to 16X" : ", Pause") +
                 (c.landing ? " while landing" : "") + (c.slow ? ", slow seek" : ""));
    auto f = PlayingPair(10);
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] { return InStep(n = ShownNumbers()); }, kCap)) << n[0] << " " << n[1];
    while (f->ui.lbPlaySpeed->text() != c.speed) f->ui.btnForward->click();
    // Both play on, from 4X up from a landing on one of the line's whole
    // seconds (10 pictures a second): the press comes between two landings,
    // or, asked for, while the next one is under way.
    auto playsOn = [&](int x) { return x > 10 && (x % 10 >= 2 || FwdSpeed < 4); };
    ASSERT_TRUE(WaitFor([&] { return playsOn((n = ShownNumbers())[0]) && playsOn(n[1]); }, kCap))
        << "the cells do not play on: " << n[0] << " " << n[1];
    auto unhook = qScopeGuard([] {
      SeekLetGo = 1;
      PlayerThreadHook = nullptr;
      SeekArmed = 0;
    });
    if (c.slow) {
      SeekLetGo = 0;
      PlayerThreadHook = SlowSeek;
      SeekArmed = 1;
    }
    if (c.landing)
      ASSERT_TRUE(WaitFor([&] { return Cells[0].Player->Seeking() || Cells[1].Player->Seeking(); }, kCap));
    std::vector<std::vector<int>> reads;
    // Every player stands, no step or seek on its way, and the last three
    // reads, all made since the last button, show both on the picture the
    // players stand on (10 a second; a channel cell that waits to step
    // after its seek stands a picture behind meanwhile): that picture.
    auto stood = [&](std::vector<int>& at) {
      const size_t since = reads.size();
      return WaitFor([&] {
        reads.push_back(ShownNumbers());
        // The screen shows a picture a moment after its player has it there.
        for (size_t i = 0; i < Cells.size(); ++i) {
          TFFPlayer* p = Cells[i].Player;
          int64_t pts = -1;
          if (!p->Paused() || p->Stepping() || p->Seeking() || !p->ShownPicture(pts) ||
              reads.back()[i] != int((pts + 50000) / 100000))
            return false;
        }
        const size_t k = reads.size();
        if (k < since + 3 || reads[k - 1] != reads[k - 2] || reads[k - 1] != reads[k - 3]) return false;
        at = reads.back();
        return at[0] == at[1];
      }, kCap);
    };
    if (c.ups) {
      for (int k = 0; k < c.ups; ++k) {
        f->ui.btnForward->click();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        reads.push_back(ShownNumbers());
      }
      ASSERT_EQ(f->ui.lbPlaySpeed->text(), "16X");
      // A few reads while the line runs at 16X.
      for (int k = 0; k < 5; ++k) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        reads.push_back(ShownNumbers());
      }
      SeekLetGo = 1;
      f->ui.btnNextStep->click();
    } else {
      f->ui.btnPlay->click();
      ASSERT_FALSE(f->PlayOn());
    }
    std::vector<int> at;
    ASSERT_TRUE(stood(at)) << "the cells did not stand on one picture: " << reads.back()[0] << " " << reads.back()[1];
    EXPECT_EQ(PlayedOnAlone(reads), "");
    f->ui.btnNextStep->click();
    std::vector<int> stepped;
    ASSERT_TRUE(stood(stepped)) << "the cells did not stand after the step: " << reads.back()[0] << " "
                                << reads.back()[1];
    EXPECT_EQ(stepped[0], at[0] + 1);
    while (f->ui.lbPlaySpeed->text() != "1X") f->ui.btnForward->click();
    Close(f);
  }
}

}  // namespace
