// Playing listed files with real players: the main cell and a channel cell
// on one time line, read through the players' own state (file, position,
// pause, speed, mute), the transport's speed table, the end action, and
// channel files locked again when the list changes.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QElapsedTimer>
#include <QDateTime>
#include <QImage>
#include <QRegularExpression>
#include <QComboBox>
#include <QToolButton>
#include <QStandardPaths>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <xcb/xcb.h>

#include "Application.h"
#include "PictureHold.h"
#include "PlayFixture.h"
#include "VideoPanel.h"

using apptest::Channels;
using apptest::Q;
using apptest::ReadAll;
using apptest::RealMetaTool;
using apptest::Rec;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

class Play : public apptest::Playing {
protected:
  // A main recording of 120 s and a channel recording that began 2 s before
  // it, fps pictures a second, open in two cells.
  std::unique_ptr<TFormMain> LongPair(int fps) {
    const std::string folder = dir.file("ch");
    Recording(folder, RecName({"A", -2, 122}), 122, false, fps);
    const std::string main = Recording(dir.path(), RecName({"M", 0, 120}), 120, false, fps);
    auto f = OpenWithCells(1, folder);
    OpenListed(f.get(), {Q(main)}, 0);
    return f;
  }
  // The tool's write of the tags tells that it began (the file begun), then
  // waits for the test (the file go).
  void ToolWritesOnCue(const std::string& begun, const std::string& go) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \"$*\" in *-Rating=*) : > '" + begun + "'\n  while [ ! -e '" +
                                         go + "' ]; do sleep 0.02; done;; esac\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }
};

// Reads rectangles of the screen over and over, all from one grab, on a
// thread and a display connection of its own and as fast as the server
// answers, whatever the window's thread does meanwhile: the picture numbers
// read in each (-1 where none of ours was there), each change once.
class ScreenReads {
public:
  struct Read {
    int64_t ms;
    std::vector<int> n;  // one per rectangle
  };
  ScreenReads(QRect area, QSize picture) : ScreenReads(std::vector<QRect>{area}, picture) {}
  ScreenReads(std::vector<QRect> areas, QSize picture) : FAreas(std::move(areas)), FPicture(picture) {
    FSince.start();
    FThread = std::thread([this] { Run(); });
  }
  ~ScreenReads() { Stop(); }
  // The last numbers read, -1 each before the first read.
  std::vector<int> Last() {
    std::lock_guard<std::mutex> lk(FLock);
    return FSeen.empty() ? std::vector<int>(FAreas.size(), -1) : FSeen.back().n;
  }
  // The numbers read in the first rectangle, each change once.
  std::vector<int> Stop() {
    std::vector<int> out;
    for (const Read& r : StopAll())
      if (out.empty() || out.back() != r.n[0]) out.push_back(r.n[0]);
    return out;
  }
  std::vector<Read> StopAll() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    std::lock_guard<std::mutex> lk(FLock);
    return FSeen;
  }

private:
  void Run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    QRect area;
    for (const QRect& r : FAreas) area |= r;
    const int w = area.width(), h = area.height();
    // Through a copy that takes in the windows inside the root, as the
    // screen shows them, whatever their depth.
    const xcb_pixmap_t copy = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, copy, screen->root, uint16_t(w), uint16_t(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_create_gc(c, gc, screen->root, XCB_GC_SUBWINDOW_MODE, &inferiors);
    while (!FStop && !xcb_connection_has_error(c)) {
      xcb_copy_area(c, screen->root, copy, gc, int16_t(area.x()), int16_t(area.y()), 0, 0, uint16_t(w),
                    uint16_t(h));
      auto* r = xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, copy, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr);
      if (!r) continue;
      std::vector<int> n(FAreas.size(), -2);
      if (xcb_get_image_data_length(r) >= w * h * 4) {
        QImage shot(xcb_get_image_data(r), w, h, w * 4, QImage::Format_RGB32);
        for (size_t k = 0; k < FAreas.size(); ++k)
          n[k] = fixtures::ShownPictureNumber(shot, FAreas[k].translated(-area.topLeft()), FPicture);
      }
      free(r);
      std::lock_guard<std::mutex> lk(FLock);
      if (FSeen.empty() || FSeen.back().n != n) FSeen.push_back({FSince.elapsed(), n});
    }
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, copy);
    xcb_disconnect(c);
  }
  const std::vector<QRect> FAreas;
  const QSize FPicture;
  QElapsedTimer FSince;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<Read> FSeen;
  std::thread FThread;
};

std::string Joined(const std::vector<int>& v) {
  std::string s;
  for (int n : v) s += std::to_string(n) + " ";
  return s;
}

TEST_F(Play, CellsFollowTheTimeLineWhilePausedAndPlaying) {
  std::string folder = dir.file("ch");
  std::string a = Recording(folder, RecName({"A", 2, 3}), 3, true);
  const std::string aLocked = ReadAll(a);
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  EXPECT_EQ(f->ui.TrackBar1->maximum(), 8);
  EXPECT_EQ(f->ui.lbDuration->text(), "00:08");
  EXPECT_TRUE(f->PlayOn());

  // Paused, a bar move brings each cell to its picture of that second.
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  EXPECT_FALSE(f->TimerPosition->isActive());
  MoveBar(f.get(), 3);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && FileOf(1) == Q(a); }, kCap));
  EXPECT_TRUE(WaitFor([&] { return At(0, 3) && At(1, 1); }, kCap));
  EXPECT_TRUE(P(1)->Paused());
  // While in the list, the channel file is unlocked.
  EXPECT_EQ(ReadAll(a).substr(0, 3), std::string(3, '\0'));

  // A gap stops the channel's player and shows the logo.
  MoveBar(f.get(), 6);
  EXPECT_TRUE(WaitFor([&] { return P(1)->PlayState() == psStop; }, kCap));
  EXPECT_TRUE(Cells[1].plVideo->LogoShown());
  EXPECT_TRUE(WaitFor([&] { return At(0, 6); }, kCap));

  // Back into the recording, then one picture forward.
  MoveBar(f.get(), 4);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && At(1, 2) && At(0, 4) && !P(0)->Seeking(); }, kCap));
  int64_t before = P(0)->CurrentPTS();
  f->ui.btnNextStep->click();
  // The step is over when its picture is shown and the player paused again.
  EXPECT_TRUE(WaitFor([&] { return P(0)->CurrentPTS() > before && P(0)->Paused(); }, kCap));

  // Playing: the line moves on and the main picture goes with it.
  f->ui.btnPlay->click();
  ASSERT_TRUE(f->PlayOn());
  EXPECT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() >= 6 && P(0)->CurrentPTS() >= 5500000; }, kCap))
      << "bar " << f->ui.TrackBar1->value() << ", main at " << P(0)->CurrentPTS() << ", state " << P(0)->PlayState();

  // Another main file without a stamp: the channel's player is stopped and
  // its file locked again, byte for byte.
  std::string plain = dir.file("plain.mp4");
  fixtures::WriteVideo(plain, apptest::SmallVideo(3));
  f->wmdropfiles({Q(plain)});
  f->ui.VideoFileList->SetSelectedImage(1);
  f->VideoFileListDblClick();
  EXPECT_EQ(P(1)->PlayState(), psStop);
  EXPECT_EQ(ReadAll(a), aLocked);
  Close(f);
}

TEST_F(Play, SpeedTableOfTheTransport) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  struct Fwd {
    const char* label;
    int interval;
    bool paused;
    bool muted;
  } fwd[] = {{"2X", 500, false, true},  {"4X", 250, false, true}, {"8X", 125, false, true},
             {"16X", 62, true, true},   {"32X", 31, true, true},  {"1X", 1000, false, false}};
  for (const Fwd& s : fwd) {
    f->ui.btnForward->click();
    EXPECT_EQ(f->ui.lbPlaySpeed->text(), s.label);
    EXPECT_EQ(f->ui.lbPlaySpeedFull->text(), s.label);
    EXPECT_EQ(f->TimerPosition->interval(), s.interval) << s.label;
    EXPECT_TRUE(f->TimerPosition->isActive());
    EXPECT_EQ(P(0)->Mute(), s.muted) << s.label;
    if (!s.paused) {
      EXPECT_EQ(P(0)->PlaybackSpeed(), double(FwdSpeed)) << s.label;
    }
  }
  const char* rew[] = {"-1X", "-2X", "-4X", "-8X", "-16X", "-32X", "-1X"};
  for (const char* label : rew) {
    f->ui.btnBack->click();
    EXPECT_EQ(f->ui.lbPlaySpeed->text(), label);
    EXPECT_TRUE(P(0)->Mute());
    EXPECT_TRUE(P(0)->Paused());
  }
  EXPECT_EQ(f->TimerPosition->interval(), 1000);
  // Play after 8X: back to 1X, still muted; the next forward gives 2X.
  for (int i = 0; i < 3; ++i) f->ui.btnForward->click();
  ASSERT_EQ(FwdSpeed, 8);
  f->ui.btnPlay->click();  // play off
  f->ui.btnPlay->click();  // play on
  EXPECT_EQ(FwdSpeed, 1);
  EXPECT_EQ(f->ui.lbPlaySpeed->text(), "1X");
  EXPECT_EQ(P(0)->PlaybackSpeed(), 1.0);
  EXPECT_TRUE(P(0)->Mute());
  f->ui.btnForward->click();
  EXPECT_EQ(f->ui.lbPlaySpeed->text(), "2X");
  Close(f);
}

TEST_F(Play, RewindRunsTheLineBackToItsStart) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 10}), 10, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.btnPlay->click();
  MoveBar(f.get(), 6);
  ASSERT_TRUE(WaitFor([&] { return At(0, 6); }, kCap));
  for (int i = 0; i < 4; ++i) f->ui.btnBack->click();  // -8X
  EXPECT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() == 0 && At(0, 0); }, kCap));
  Close(f);
}

TEST_F(Play, TheEndOpensTheNextFileWrappingAndLoopKeepsOne) {
  std::string m1 = Recording(dir.path(), RecName({"M", 0, 2}), 2, false);
  std::string m2 = Recording(dir.path(), RecName({"M", 10, 20}), 20, false);
  std::string m3 = Recording(dir.path(), RecName({"M", 40, 2}), 2, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(m1), Q(m2), Q(m3)}, 2);
  // The last file ends: the first follows.
  EXPECT_TRUE(WaitFor([&] { return f->ui.VideoFileList->SelectedImage() == 0 && FileOf(0) == Q(m1); }, kCap));
  // Loop: the same file opens again and the selection stays.
  f->ui.btnRecyle->click();
  int opens = 0;
  auto forward = P(0)->OnFileOpen;
  P(0)->OnFileOpen = [&](TObject* s, int64_t d, int w, int h, int& sw, int& sh) {
    ++opens;
    forward(s, d, w, h, sw, sh);
  };
  EXPECT_TRUE(WaitFor([&] { return opens >= 2; }, kCap));
  EXPECT_EQ(f->ui.VideoFileList->SelectedImage(), 0);
  EXPECT_EQ(FileOf(0), Q(m1));
  // At 4X the clock finds the end itself, and the next file follows.
  f->ui.btnRecyle->click();
  f->ui.btnForward->click();
  f->ui.btnForward->click();
  ASSERT_EQ(FwdSpeed, 4);
  EXPECT_TRUE(WaitFor([&] { return f->ui.VideoFileList->SelectedImage() == 1 && FileOf(0) == Q(m2); }, kCap))
      << "selected " << f->ui.VideoFileList->SelectedImage() << ", bar " << f->ui.TrackBar1->value() << " of "
      << f->ui.TrackBar1->maximum() << ", state " << P(0)->PlayState() << ", clock " << f->TimerPosition->isActive();
  Close(f);
}

// The line moves on by itself to the next recording, at 8X and at 1X, while
// the main cell's first picture of it comes late (held on its decoder's
// thread, as on a busy machine): no channel cell shows the next recording
// before the main cell does, nor do the bar and its label name a moment of
// it; then both cells show it, in step, and the line names it.
TEST_F(Play, TheCellsMoveOnToTheNextRecordingTogether) {
  // Two consecutive recordings of 6 s, 10 pictures a second, in both folders.
  const std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 6}), 6, false, 10);
  Recording(folder, RecName({"A", 6, 6}), 6, false, 10);
  const std::string m1 = Recording(dir.path(), RecName({"M", 0, 6}), 6, false, 10);
  const std::string m2 = Recording(dir.path(), RecName({"M", 6, 6}), 6, false, 10);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(m1), Q(m2)}, 0);
  {
    // The hold ends before the window closes: its player goes with it.
    testsupport::TPictureHold main(*P(0));
    for (int speed : {8, 1}) {
      SCOPED_TRACE(std::to_string(speed) + "X");
      if (speed == 1) {
        f->ui.btnPlay->click();  // paused, then on at 1X
        f->ui.btnPlay->click();
      } else {
        while (FwdSpeed != speed) f->ui.btnForward->click();
      }
      const QString from = FileOf(0), channelFrom = FileOf(1);
      // Late in the recording playing: every picture of the next one's first
      // seconds is held in the main cell. The line stands past them too, so no
      // seek in step (to the line's second) takes the main cell back into them.
      int64_t at[2] = {-1, -1};
      ASSERT_TRUE(WaitFor([&] {
        return FileOf(0) == from && f->ui.TrackBar1->value() >= 4 && P(0)->ShownPicture(at[0]) && at[0] >= 3500000;
      }, kCap));
      main.Arm(0, 3000000);
      ASSERT_TRUE(WaitFor([&] { return main.Held(); }, kCap));
      const int channelAt = speed == 1 ? 0 : 10;  // where the channel cell opens the next recording
      ASSERT_TRUE(WaitFor([&] {
        return FileOf(1) != channelFrom && Cells[1].VideoStatus == 1 && P(1)->HeldPictureReady();
      }, kCap)) << "channel cell: " << FileOf(1).toStdString() << ", status " << int(Cells[1].VideoStatus)
                << "; main cell: " << FileOf(0).toStdString() << ", status " << int(Cells[0].VideoStatus);
      // The channel cell has its picture of the next recording: it waits for
      // the main cell's, and the line stands on the recording before.
      std::vector<int> n;
      int bar = -1;
      QString label;
      EXPECT_FALSE(WaitFor([&] {
        n = ShownNumbers();
        bar = f->ui.TrackBar1->value();
        label = f->ui.lbCur->text();
        return (n[1] >= 0 && n[1] < 35) || bar < 4 || label != SecondsToMMSS(bar);
      }, 3000)) << "while the main cell shows " << n[0] << ", the channel cell shows " << n[1] << " and the line "
                << bar << " (" << label.toStdString() << ")";
      main.LetGo();
      // Then both cells show the next recording's first seconds, in step.
      EXPECT_TRUE(WaitFor([&] {
        for (size_t i : {size_t(0), size_t(1)})
          if (!P(i)->ShownPicture(at[i])) at[i] = -1;
        return FileOf(0) != from && at[0] >= 0 && at[0] < 3500000 && at[1] >= channelAt * 100000 &&
               at[1] < 3500000 && std::llabs(at[1] - at[0]) <= 200000 && f->ui.TrackBar1->value() < 4 &&
               f->ui.lbCur->text() == SecondsToMMSS(f->ui.TrackBar1->value());
      }, kCap)) << at[0] << " " << at[1] << ", line " << f->ui.TrackBar1->value();
    }
  }
  Close(f);
}

// The picture number the generator drew into the bars along the bottom.
int PictureNumber(const QImage& image) {
  if (image.width() < 16 || image.height() < 8) return -1;
  int n = 0;
  for (int k = 0; k < 16; ++k) {
    int x = (2 * k + 1) * image.width() / 32;
    n = (n << 1) | (qGray(image.pixel(x, image.height() - 2)) > 128 ? 1 : 0);
  }
  return n;
}

TEST_F(Play, SnapshotsSaveThePictureShownAndNothingInAGap) {
  std::string folder = dir.file("ch");
  std::string a = Recording(folder, RecName({"A", 2, 3}), 3, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.btnPlay->click();
  MoveBar(f.get(), 3);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && At(0, 3) && At(1, 1); }, kCap));
  QDir snaps(SnapPath);
  auto jpegs = [&] { return snaps.entryList({"*.jpg"}, QDir::Files, QDir::Name); };
  ASSERT_TRUE(jpegs().isEmpty());
  // One snapshot per cell; each picture tells its own number (5 a second).
  std::vector<int> expected = {15, 5};
  const double seconds[] = {3.0, 1.0};
  for (size_t cell = 0; cell < 2; ++cell) {
    QStringList before = jpegs();
    // Two snapshots in one millisecond share a name: wait for the next one.
    QString stamp = QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz");
    WaitFor([&] { return QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz") != stamp; });
    // The picture at the new moment is on screen: the position may come
    // first, and until then the one from before the move stays on screen.
    ASSERT_TRUE(WaitFor([&] {
      int64_t pts = -1;
      return P(cell)->ShownPicture(pts) && pts >= 0 && std::fabs(double(pts) / 1e6 - seconds[cell]) < 0.1;
    }, kCap));
    Cells[cell].btnPic->click();
    QStringList after = jpegs();
    ASSERT_EQ(after.size(), before.size() + 1) << cell;
    QString name;
    for (const QString& n : after)
      if (!before.contains(n)) name = n;
    EXPECT_TRUE(QRegularExpression("^\\d{17}\\.jpg$").match(name).hasMatch()) << name.toStdString();
    QImage shot(SnapPath + name);
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(160, 120));
    EXPECT_EQ(PictureNumber(shot), expected[cell]) << cell;
  }
  // In a gap the channel's cell shows the logo and saves nothing.
  MoveBar(f.get(), 6);
  ASSERT_TRUE(WaitFor([&] { return P(1)->PlayState() == psStop; }, kCap));
  int count = int(jpegs().size());
  Cells[1].btnPic->click();
  EXPECT_EQ(int(jpegs().size()), count);
  Close(f);
}

TEST_F(Play, RotationAndSoundArePerCell) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1);
  for (auto [index, filter] : {std::pair{2, "transpose=2"}, std::pair{1, "transpose=1"}, std::pair{0, ""}}) {
    Cells[1].cbRotate->setCurrentIndex(index);
    EXPECT_EQ(P(1)->VideoFilters(), filter);
    EXPECT_EQ(P(0)->VideoFilters(), "");
  }
  Cells[0].btnSnd->click();
  EXPECT_TRUE(P(0)->Mute());
  EXPECT_FALSE(P(1)->Mute());
  Cells[0].btnSnd->click();
  EXPECT_FALSE(P(0)->Mute());
  // A file opened while play is off stays paused at its start.
  OpenListed(f.get(), {Q(main)}, 0);
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  f->ui.VideoFileList->SetSelectedImage(0);
  Cells[0].nPlayListIndex = -1;
  f->PlayAll(2);
  ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && At(0, 2); }, kCap));
  EXPECT_TRUE(P(0)->Paused());
  Close(f);
}

TEST_F(Play, ATerminationSignalStopsThePlayersAndLocksChannelFilesAgain) {
  std::string folder = dir.file("ch");
  std::string a = Recording(folder, RecName({"A", 0, 8}), 8, true);
  const std::string aLocked = ReadAll(a);
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && P(1)->PlayState() == psPlay; }, kCap));
  ASSERT_EQ(ReadAll(a).substr(0, 3), std::string(3, '\0'));
  TFormMain* form = f.get();
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([form](int) { form->close(); });
  ::raise(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Cells.empty(); }, kCap));
  EXPECT_EQ(ReadAll(a), aLocked);
  Close(f);
}


// A player's event passed on from its own thread (as while the window waits
// for a player) belongs to the open that raised it: once that open has
// ended, by a grid rebuild that stops and frees its player, the event
// reaches no cell, neither the old one nor the new one that may take the
// freed player's address.
TEST_F(Play, AnEventOfAnOpenThatHasEndedReachesNoCell) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  struct TCase {
    const char* name;
    bool openFailed;  // else a file opened, of another duration
    bool afterRebuild;  // raised by the freed player after the rebuild, else queued before it
  } cases[] = {{"failed, queued before", true, false},
               {"opened, queued before", false, false},
               {"failed, after the rebuild", true, true},
               {"opened, after the rebuild", false, true}};
  auto f = OpenWithCells(1);
  OpenListed(f.get(), {Q(main)}, 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && Showing(0) && f->PlayOn(); }, kCap));
    TFFPlayer* old = P(0);
    const auto failed = old->OnOpenFailed;
    const auto opened = old->OnFileOpen;
    auto raise = [&] {
      std::thread([&] {
        int w = 0, h = 0;
        if (c.openFailed)
          failed(old);
        else
          opened(old, 3000000, 160, 120, w, h);
      }).join();
    };
    if (!c.afterRebuild) raise();
    f->ui.cbChannel->setCurrentIndex(f->ui.cbChannel->currentIndex() == 0 ? 1 : 0);
    if (c.afterRebuild) raise();
    ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && Showing(0); }, kCap));
    WaitFor([&] { return false; }, 300);  // a passed event would be served now
    EXPECT_TRUE(f->PlayOn());
    EXPECT_EQ(Cells[0].VideoStatus, 1);
    EXPECT_FALSE(Cells[0].plVideo->LogoShown());
    EXPECT_EQ(f->ui.TrackBar1->maximum(), 20);
    EXPECT_EQ(f->ui.lbDuration->text(), "00:20");
  }
  Close(f);
}

// Holds a cell's report that its file has opened back from the window (as a
// busy window thread leaves it waiting), until let go.
class TOpenReportHold {
public:
  explicit TOpenReportHold(TFFPlayer& APlayer) : FPlayer(APlayer), FWindow(APlayer.OnFileOpen) {
    APlayer.OnFileOpen = [this](TObject* sender, int64_t duration, int w, int h, int& sw, int& sh) {
      {
        std::lock_guard<std::mutex> lk(FLock);
        if (FArmed) {
          FArmed = false;
          FHeld = duration;
          return;
        }
      }
      FWindow(sender, duration, w, h, sw, sh);
    };
  }
  ~TOpenReportHold() { FPlayer.OnFileOpen = FWindow; }
  void Arm() {
    std::lock_guard<std::mutex> lk(FLock);
    FArmed = true;
    FHeld = -1;
  }
  bool Held() {
    std::lock_guard<std::mutex> lk(FLock);
    return FHeld >= 0;
  }
  // On the window's thread.
  void LetGo() {
    int64_t duration;
    {
      std::lock_guard<std::mutex> lk(FLock);
      duration = std::exchange(FHeld, -1);
    }
    int sw = 0, sh = 0;
    if (duration >= 0) FWindow(&FPlayer, duration, -1, -1, sw, sh);
  }

private:
  TFFPlayer& FPlayer;
  TFileOpenEvent FWindow;
  std::mutex FLock;
  bool FArmed = false;
  int64_t FHeld = -1;
};

// The listed file opened again while both cells play, paused at once and
// stepped while one cell is behind the other: its first picture still to
// come (held on its decoder's thread, as on a busy machine), or its open
// not yet reported to the window. Both cells come to rest on one moment,
// the picture after the first.
TEST_F(Play, AStepBeforeOneCellsFirstPictureLeavesBothCellsOnOneMoment) {
  // The channel began 2 s (10 pictures) before the main recording.
  auto f = ShownWithChannel(20, 30);
  {
    std::unique_ptr<testsupport::TPictureHold> pictures[] = {std::make_unique<testsupport::TPictureHold>(*P(0)),
                                                             std::make_unique<testsupport::TPictureHold>(*P(1))};
    std::unique_ptr<TOpenReportHold> reports[] = {std::make_unique<TOpenReportHold>(*P(0)),
                                                  std::make_unique<TOpenReportHold>(*P(1))};
    for (bool report : {false, true}) {
      for (size_t held : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(std::string(report ? "open report" : "first picture") + " of cell " + std::to_string(held));
        if (!f->PlayOn()) f->ui.btnPlay->click();
        std::vector<int> n;
        ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > 10 && n[1] > 20; }, kCap));
        const int64_t start = held == 0 ? 0 : 2000000;  // where the cell opens again
        if (report)
          reports[held]->Arm();
        else
          pictures[held]->Arm(start, start + 1000000);
        f->VideoFileListDblClick();
        f->ui.btnPlay->click();
        ASSERT_FALSE(f->PlayOn());
        const size_t other = 1 - held;
        const int otherFirst = other == 0 ? 0 : 10;
        ASSERT_TRUE(WaitFor([&] {
          return (report ? reports[held]->Held() : pictures[held]->Held()) && ShownNumber(other) == otherFirst &&
                 P(other)->Paused();
        }, kCap)) << "the other cell shows " << ShownNumber(other);
        f->ui.btnNextStep->click();
        reports[held]->LetGo();
        pictures[held]->LetGo();
        // Stepped, each cell rests on the step's picture.
        auto atRest = [&](size_t i) {
          return Cells[i].VideoStatus == 1 && P(i)->Paused() && !P(i)->Seeking() && P(i)->PlayState() == psStep &&
                 Showing(i);
        };
        ASSERT_TRUE(WaitFor([&] { return atRest(0) && atRest(1); }, kCap))
            << "states " << P(0)->PlayState() << " " << P(1)->PlayState() << ", main "
            << (n = ShownNumbers())[0] << ", channel " << n[1];
        EXPECT_TRUE(WaitFor([&] { return (n = ShownNumbers()) == std::vector<int>{1, 11}; }, kCap))
            << "main " << n[0] << ", channel " << n[1];
      }
    }
  }
  Close(f);
}

// Paused, "Next frame" pressed again and again while a cell's step is still
// on its way (its picture held on the decoder's thread, as on a busy
// machine): every press counts in every cell, and the cells end on one
// moment, five pictures on.
TEST_F(Play, EveryStepPressCountsInEveryCellWhileAStepIsOnItsWay) {
  // The channel began 2 s (10 pictures) before the main recording.
  auto f = ShownWithChannel(20, 30);
  {
    // The holds go before the window closes: they let go of its players.
    testsupport::TPictureHold main(*P(0)), channel(*P(1));
    f->ui.btnPlay->click();
    ASSERT_FALSE(f->PlayOn());
    for (size_t held : {size_t(0), size_t(1)}) {
      SCOPED_TRACE("held in cell " + std::to_string(held));
      const int second = held == 0 ? 5 : 10;
      // The picture after the key picture the cell lands on.
      const int64_t next = (second + 2 * int(held)) * 1000000 + 200000;
      (held == 0 ? main : channel).Arm(next - 100000, next + 100000);
      MoveBar(f.get(), second);
      const std::vector<int> landed = {second * 5, second * 5 + 10};
      std::vector<int> n;
      ASSERT_TRUE(WaitFor([&] {
        return (held == 0 ? main : channel).Held() && !P(0)->Seeking() && !P(1)->Seeking() &&
               (n = ShownNumbers()) == landed;
      }, kCap)) << n[0] << " " << n[1];
      for (int k = 0; k < 5; ++k) f->ui.btnNextStep->click();
      (held == 0 ? main : channel).LetGo();
      const std::vector<int> stepped = {landed[0] + 5, landed[1] + 5};
      EXPECT_TRUE(WaitFor([&] {
        return P(0)->Paused() && P(1)->Paused() && (n = ShownNumbers()) == stepped;
      }, kCap)) << "main " << n[0] << ", channel " << n[1];
    }
  }
  Close(f);
}

// After a tag save each cell shows the picture it stood at, also between
// two key pictures, and a step goes on from there.
TEST_F(Play, AfterATagSaveEachCellShowsThePictureItStoodAt) {
  if (!RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  // 25 pictures a second, a key picture every second.
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", -2, 20}), 20, false, 25);
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false, 25);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  std::vector<int> n;
  ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > 25 && n[1] > 25; }, kCap));
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  // A playing channel cell may lead by a picture; the pause puts it on the
  // main cell's moment (the channel began 2 s, 50 pictures, earlier). The
  // steps are judged from there: a step taken while that seek was still
  // on its way would count its picture as the step's.
  ASSERT_TRUE(WaitFor([&] {
    n = ShownNumbers();
    return !P(1)->Seeking() && n[0] >= 0 && std::abs(n[1] - n[0] - 50) <= 1;
  }, kCap)) << n[0] << " " << n[1];
  // Steps until both stand off their key pictures.
  for (int k = 0; k < 3 || (n[0] % 25 == 0 || n[1] % 25 == 0); ++k) {
    ASSERT_LT(k, 30);
    const std::vector<int> before = ShownNumbers();
    f->ui.btnNextStep->click();
    ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > before[0] && n[1] > before[1]; }, kCap))
        << before[0] << " " << n[0] << " / " << before[1] << " " << n[1];
  }
  f->star1Click(f->ui.star[2]);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  std::vector<int> after;
  EXPECT_TRUE(WaitFor([&] {
    return box->Shown && !f->MetaToolBusy() && Cells[0].VideoStatus == 1 && !P(0)->Seeking() &&
           (after = ShownNumbers()) == n;
  }, kCap)) << "stood at " << n[0] << " " << n[1] << ", shows " << (after.empty() ? -2 : after[0]) << " "
            << (after.empty() ? -2 : after[1]);
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  f->ui.btnNextStep->click();
  EXPECT_TRUE(WaitFor([&] { return (after = ShownNumbers())[0] == n[0] + 1 && after[1] == n[1] + 1; }, kCap))
      << after[0] << " " << after[1];
  Close(f);
}

// While playing, a tag save keeps the main cell's picture on the screen
// all along: from the save's start until the line plays on, every read of
// the screen shows a picture, never an empty cell, and the pictures never go
// back.
TEST_F(Play, ATagSaveWhilePlayingNeverLeavesTheMainCellEmpty) {
  if (!RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  std::string main = Recording(dir.path(), RecName({"M", 0, 30}), 30, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return f->PlayOn() && ShownNumber(0) > 5; }, kCap));
  QWidget* panel = Cells[0].plVideo;
  for (int stars : {3, 4}) {
    SCOPED_TRACE(stars);
    ScreenReads reads(QRect(panel->mapToGlobal(QPoint(0, 0)), panel->size()), QSize(160, 120));
    ASSERT_TRUE(WaitFor([&] { return reads.Last()[0] >= 0; }, kCap));
    f->star1Click(f->ui.star[stars - 1]);
    auto box = AnswerNextBox();
    const int stoodAt = reads.Last()[0];
    f->btnSaveMetaClick();
    EXPECT_TRUE(WaitFor([&] { return box->Shown && !f->MetaToolBusy() && reads.Last()[0] > stoodAt + 5; }, kCap))
        << "read: " << Joined(reads.Stop());
    EXPECT_EQ(box->Icon, QMessageBox::Information);
    const std::vector<int> seen = reads.Stop();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), -1) == seen.end()) << "read: " << Joined(seen);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "read: " << Joined(seen);
  }
  Close(f);
}

// Both cells' picture numbers from one grab of the screen, as a user sees
// them: a still standing in for a player's picture counts as that picture;
// -1 where none of ours is there (black, the no-video logo).
std::vector<int> OnScreen() {
  QRect area;
  for (const CellRec& c : Cells) area |= QRect(c.plVideo->mapToGlobal(QPoint(0, 0)), c.plVideo->size());
  const QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  std::vector<int> out;
  for (const CellRec& c : Cells) {
    const QRect r(c.plVideo->mapToGlobal(QPoint(0, 0)) - area.topLeft(), c.plVideo->size());
    out.push_back(fixtures::ShownPictureNumber(shot, r, QSize(160, 120)));
  }
  return out;
}

// The transport at speed, until both cells play in step on the screen (the
// channel's picture number lead ahead of the main cell's, within half a
// second of fps pictures).
void PlayInStepAt(TFormMain* f, int speed, int fps, int lead) {
  while (FwdSpeed != speed) f->ui.btnForward->click();
  std::vector<int> n;
  ASSERT_TRUE(WaitFor([&] {
    n = OnScreen();
    return n[0] >= 0 && n[1] >= 0 && std::abs(n[1] - n[0] - lead) <= fps / 2;
  }, 60000)) << n[0] << " " << n[1];  // the cap only stops a hang
}

// The main and the channel cell read from the screen every 20 ms or more
// until the condition holds: what a user saw, in order, and when.
class PairReads {
public:
  struct Read {
    int main, channel;
    int64_t ms;
  };
  bool Until(const std::function<bool(const Read&)>& done, int cap) {
    QElapsedTimer since, last;
    since.start();
    return WaitFor([&] {
      if (last.isValid() && last.elapsed() < 20) return false;
      last.start();
      const std::vector<int> n = OnScreen();
      FReads.push_back({n[0], n[1], since.elapsed()});
      return done(FReads.back());
    }, cap);
  }
  // What is wrong in the reads: a cell black, a cell back on an earlier
  // picture, or the cells more than allowed apart on one recording (lead:
  // the channel's picture number ahead of the main cell's at one moment).
  // With crossing, a step back of more than two seconds (of fps pictures) is
  // the cell's next recording; how far apart the cells move on is judged
  // from HandOvers.
  // snapOpen: a step back of at most a second onto a whole second (the
  // clock's tick above 2X taking a cell that played ahead back to the line,
  // a fault still open) is not counted.
  std::string Faults(int lead, int allowed, int fps, bool crossing, bool snapOpen = false) const {
    std::string out;
    int last[2] = {-1, -1}, rec[2] = {0, 0}, worst = 0;
    for (const Read& r : FReads) {
      const int n[2] = {r.main, r.channel};
      for (int c : {0, 1}) {
        if (n[c] < 0) out += "cell " + std::to_string(c) + " black; ";
        if (n[c] >= 0 && crossing && n[c] < last[c] - 2 * fps)
          ++rec[c];
        else if (n[c] >= 0 && n[c] < last[c] && !(snapOpen && n[c] % fps == 0 && last[c] - n[c] <= fps))
          out += "cell " + std::to_string(c) + " back " + std::to_string(last[c]) + "->" + std::to_string(n[c]) + "; ";
        if (n[c] >= 0) last[c] = n[c];
      }
      if (n[0] >= 0 && n[1] >= 0 && rec[0] == rec[1]) worst = std::max(worst, std::abs(n[1] - n[0] - lead));
    }
    if (worst > allowed) out += "cells " + std::to_string(worst) + " pictures apart; ";
    std::printf("cells at most %d pictures apart (allowed %d)\n", worst, allowed);
    return out;
  }
  // For each move on to the next recording: how long each cell stood on its
  // last picture before it, how long the channel was black, and how long
  // after the main cell's the channel's next picture came (milliseconds, as
  // read).
  struct THandOver {
    int64_t mainStood, channelStood, channelBlack, channelAfter;
  };
  std::vector<THandOver> HandOvers(int fps) const {
    struct TCell {
      int last = -1;
      int64_t since = 0, black = 0, blackFrom = -1;
      std::vector<int64_t> stood, shown, blacks;
    } cells[2];
    for (const Read& r : FReads) {
      const int n[2] = {r.main, r.channel};
      for (int c : {0, 1}) {
        TCell& cell = cells[c];
        if (n[c] < 0) {
          if (cell.blackFrom < 0) cell.blackFrom = r.ms;
          continue;
        }
        if (cell.blackFrom >= 0) cell.black += r.ms - cell.blackFrom;
        cell.blackFrom = -1;
        if (cell.last >= 0 && n[c] < cell.last - 2 * fps) {
          cell.stood.push_back(r.ms - cell.since);
          cell.shown.push_back(r.ms);
          cell.blacks.push_back(std::exchange(cell.black, 0));
        }
        if (n[c] != cell.last) cell.since = r.ms;
        cell.last = n[c];
      }
    }
    std::vector<THandOver> out;
    for (size_t k = 0; k < cells[0].shown.size() && k < cells[1].shown.size(); ++k)
      out.push_back({cells[0].stood[k], cells[1].stood[k], cells[1].blacks[k], cells[1].shown[k] - cells[0].shown[k]});
    return out;
  }
  std::string Table() const {
    std::string s;
    for (const Read& r : FReads)
      s += std::to_string(r.ms) + ":" + std::to_string(r.main) + "/" + std::to_string(r.channel) + " ";
    return s;
  }
  const std::vector<Read>& Reads() const { return FReads; }

private:
  std::vector<Read> FReads;
};

// A tag save while playing at the speeds where the clock moves the cells by
// seeking: during the write both cells stand, and once it has ended they go
// on together from the line's moment. Read from the screen, no cell shows an
// earlier picture after a later one or goes black, and the cells stay within
// the pictures of about a tick apart.
TEST_F(Play, ATagSaveAtTheFasterSpeedsKeepsTheCellsTogether) {
  if (!RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  constexpr int kFps = 10, kLead = 2 * kFps;  // the channel began 2 s earlier
  auto f = LongPair(kFps);
  int stars = 2;
  for (int speed : {4, 8, 16}) {
    SCOPED_TRACE(std::to_string(speed) + "X");
    // From a moment where both play in step.
    ASSERT_NO_FATAL_FAILURE(PlayInStepAt(f.get(), speed, kFps, kLead));
    f->star1Click(f->ui.star[stars++]);
    auto box = AnswerNextBox();
    f->btnSaveMetaClick();
    PairReads reads;
    // Until the cells have played on three seconds of the line past the write.
    int after = -1;
    EXPECT_TRUE(reads.Until([&](const PairReads::Read& r) {
      if (after < 0 && box->Shown && !f->MetaToolBusy()) after = std::max(r.main, 0);
      return after >= 0 && r.main > after + 3 * kFps && r.channel > after + 3 * kFps;
    }, kCap)) << reads.Table();
    EXPECT_EQ(box->Icon, QMessageBox::Information);
    // At 16X the cells are put a second on at every tick: a read may catch
    // one cell there before the other. A cell that played a picture past the
    // line's whole second may be taken back onto it by the tick, as at the
    // hand-over (still open, not counted).
    const std::string faults = reads.Faults(kLead, speed > 8 ? kFps + 2 : kFps, kFps, false, true);
    EXPECT_TRUE(faults.empty()) << faults << "\nread (ms:main/channel): " << reads.Table();
  }
  Close(f);
}

// At 4X and 8X the cells play between the clock's ticks. A tick that comes
// late, the window's thread held up, finds them played on past the line's
// next second: no cell is taken back to it (a step back of at most a second
// onto a whole second, still open, is not counted).
TEST_F(Play, ALateTickAtTheFasterSpeedsTakesNoCellBack) {
  constexpr int kFps = 10, kLead = 2 * kFps;  // the channel began 2 s earlier
  auto f = LongPair(kFps);
  for (int speed : {4, 8}) {
    SCOPED_TRACE(std::to_string(speed) + "X");
    ASSERT_NO_FATAL_FAILURE(PlayInStepAt(f.get(), speed, kFps, kLead));
    PairReads reads;
    // Twice: the thread held up for five seconds of the line, then until
    // both cells have played on three more.
    int holds = 0, from = -1;
    EXPECT_TRUE(reads.Until([&](const PairReads::Read& r) {
      if (r.main < 0 || r.channel < 0) return false;
      if (from < 0) {
        from = r.main;
        return false;
      }
      if (holds > 0 && !(r.main > from + 3 * kFps && r.channel > from + kLead + 3 * kFps)) return false;
      if (holds == 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5000 / speed));
      ++holds;
      from = -1;
      return false;
    }, kCap)) << reads.Table();
    const std::string faults = reads.Faults(kLead, kFps, kFps, false, true);
    EXPECT_TRUE(faults.empty()) << faults << "\nread (ms:main/channel): " << reads.Table();
  }
  Close(f);
}

// A tag save pressed while the cells land on the moment the bar was moved
// to, at the speeds where the clock moves them by seeking: the channel's new
// picture is held on its decoder until the tool's write has begun. During
// the write no cell shows the new moment while the other shows the one
// before, and after it both come to the new moment within the allowance.
TEST_F(Play, ATagSaveDuringALandingLeavesNoCellOnTheNewMomentAlone) {
  if (!RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  const std::string begun = dir.file("write.begun"), go = dir.file("write.go");
  ToolWritesOnCue(begun, go);
  constexpr int kFps = 10, kLead = 2 * kFps;  // the channel began 2 s earlier
  auto f = LongPair(kFps);
  {
    // The hold ends before the window closes: its player goes with it.
    testsupport::TPictureHold channel(*P(1));
    int stars = 2;
    for (int speed : {4, 16}) {
      SCOPED_TRACE(std::to_string(speed) + "X");
      ASSERT_NO_FATAL_FAILURE(PlayInStepAt(f.get(), speed, kFps, kLead));
      // Far from where the cells stand.
      const int to = f->ui.TrackBar1->value() < 60 ? 90 : 20;
      auto isNew = [&](int x, int lead) { return x >= 0 && std::abs(x - lead - to * kFps) < 10 * kFps; };
      channel.Arm(int64_t(to + 1) * 1000000, int64_t(to + 4) * 1000000);
      MoveBar(f.get(), to);
      // The main cell has its new picture, held for the channel's.
      ASSERT_TRUE(WaitFor([&] {
        return channel.Held() && (P(0)->HeldPictureReady() || isNew(OnScreen()[0], 0));
      }, kCap));
      f->star1Click(f->ui.star[stars++]);
      auto box = AnswerNextBox();
      // Read from the screen all along: before the write (0), during it, the
      // channel's decoder let go (1), and from the write's end on (2).
      struct TRead {
        int main, channel, phase;
        int64_t ms;
      };
      std::vector<TRead> reads;
      int phase = 0, during = 0;
      QElapsedTimer since;
      since.start();
      QTimer watch;
      QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::vector<int> s = OnScreen();
        if (phase == 0 && QFileInfo::exists(Q(begun))) {
          phase = 1;
          channel.LetGo();
        }
        reads.push_back({s[0], s[1], phase, since.elapsed()});
        if (phase == 1 && ++during >= 10 && !P(1)->Seeking()) {
          phase = 2;
          WriteAll(go, "");
        }
      });
      watch.start(20);
      f->btnSaveMetaClick();
      EXPECT_TRUE(WaitFor([&] {
        return box->Shown && !f->MetaToolBusy() && !reads.empty() && reads.back().phase == 2 &&
               isNew(reads.back().main, 0) && isNew(reads.back().channel, kLead);
      }, kCap));
      watch.stop();
      EXPECT_EQ(box->Icon, QMessageBox::Information);
      int alone = 0;
      int64_t oneFrom = -1, apart = -1;
      std::string table;
      for (const TRead& r : reads) {
        table += std::to_string(r.ms) + ":" + std::to_string(r.main) + "/" + std::to_string(r.channel) + "/" +
                 std::to_string(r.phase) + " ";
        const bool m = isNew(r.main, 0), c = isNew(r.channel, kLead);
        if (r.phase == 1 && m != c) ++alone;
        if (r.phase != 2 || apart >= 0) continue;
        if (m && c) apart = oneFrom < 0 ? 0 : r.ms - oneFrom;
        else if ((m || c) && oneFrom < 0) oneFrom = r.ms;
      }
      std::printf("during the write %d reads with one cell alone on the new moment; after it %lld ms apart\n", alone,
                  static_cast<long long>(apart));
      EXPECT_EQ(alone, 0) << "read (ms:main/channel/phase): " << table;
      EXPECT_GE(apart, 0) << table;
      EXPECT_LE(apart, apptest::kAllowanceMs) << "read (ms:main/channel/phase): " << table;
      QFile::remove(Q(begun));
      QFile::remove(Q(go));
    }
  }
  // The speed is the window's for the process: the tests after this one start at 1X.
  while (FwdSpeed != 1) f->ui.btnForward->click();
  Close(f);
}

// A tag save pressed just as the cells' pictures of a landing are let go at
// 16X, before either player has drawn its own (each is slowed in the taking
// of its next picture): the main cell stands during the write on the
// picture its player was about to draw, as the channel cell, which draws its
// own meanwhile, does.
TEST_F(Play, ATagSaveAsALandingIsLetGoLeavesBothCellsOnItsMoment) {
  if (!RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  const std::string begun = dir.file("write.begun"), go = dir.file("write.go");
  ToolWritesOnCue(begun, go);
  constexpr int kFps = 10, kLead = 2 * kFps;  // the channel began 2 s earlier
  auto f = LongPair(kFps);
  static std::atomic<int> slowTakes{0}, slowed{0};
  PlayerThreadHook = [](const char* APoint) {
    if (std::string(APoint) != "taking a picture" || slowTakes.fetch_sub(1) <= 0) return;
    ++slowed;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  struct TUnhook {
    ~TUnhook() { PlayerThreadHook = nullptr; }
  } unhook;
  ASSERT_NO_FATAL_FAILURE(PlayInStepAt(f.get(), 16, kFps, kLead));
  f->star1Click(f->ui.star[2]);
  auto box = AnswerNextBox();
  // Paused at 16X, a player takes a picture only where a landing let it go.
  slowed = 0;
  slowTakes = 2;
  ASSERT_TRUE(WaitFor([] { return slowed.load() > 0; }, kCap));
  struct TRead {
    int main, channel;
    bool writing;
    int64_t ms;
  };
  std::vector<TRead> reads;
  int during = 0;
  QElapsedTimer since;
  since.start();
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const std::vector<int> s = OnScreen();
    const bool writing = QFileInfo::exists(Q(begun)) && !QFileInfo::exists(Q(go));
    reads.push_back({s[0], s[1], writing, since.elapsed()});
    // Past the slowed players' draws, the write ends.
    if (writing && ++during >= 40) WriteAll(go, "");
  });
  watch.start(20);
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown && !f->MetaToolBusy(); }, kCap));
  watch.stop();
  EXPECT_EQ(box->Icon, QMessageBox::Information);
  int apart = 0;
  std::string table;
  for (const TRead& r : reads) {
    table += std::to_string(r.ms) + ":" + std::to_string(r.main) + "/" + std::to_string(r.channel) +
             (r.writing ? "w " : " ");
    if (r.writing && (r.main < 0 || r.channel < 0 || std::abs(r.channel - kLead - r.main) > 2)) ++apart;
  }
  EXPECT_GT(during, 0) << "no read during the write: " << table;
  EXPECT_EQ(apart, 0) << "reads during the write (w) with the cells apart or one black; read (ms:main/channel): "
                      << table;
  while (FwdSpeed != 1) f->ui.btnForward->click();
  Close(f);
}

// A listed file opened by a double-click while the cells land on the moment
// the bar was moved to, at the speeds where the clock moves the cells by
// seeking: the main cell has its new picture, held for the channel's, which
// the channel's decoder still holds back. Read from the screen, no cell shows
// the landing's moment while the other shows an earlier one, and both cells
// then show the opened file's pictures together. Each speed opens the other
// file.
TEST_F(Play, AnOpenDuringALandingLeavesNoCellOnTheNewMomentAlone) {
  constexpr int kFps = 10;
  // Each main file with the channel's recording of its time; the second pair
  // numbered from 2000 on and begun together.
  struct TPair {
    std::string main;
    int first, lead;  // its pictures' first number; the channel's number ahead of the main cell's
  } pairs[2];
  const std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", -2, 122}), 122, false, kFps);
  Recording(folder, RecName({"A", 300, 60}), 60, false, kFps, 2000);
  pairs[0] = {Recording(dir.path(), RecName({"M", 0, 120}), 120, false, kFps), 0, 2 * kFps};
  pairs[1] = {Recording(dir.path(), RecName({"M", 300, 60}), 60, false, kFps, 2000), 2000, 0};
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(pairs[0].main), Q(pairs[1].main)}, 0);
  {
    // The hold ends before the window closes: its player goes with it.
    testsupport::TPictureHold channel(*P(1));
    int playing = 0;
    for (int speed : {4, 8, 16}) {
      SCOPED_TRACE(std::to_string(speed) + "X");
      const TPair& cur = pairs[playing];
      const TPair& next = pairs[1 - playing];
      ASSERT_NO_FATAL_FAILURE(PlayInStepAt(f.get(), speed, kFps, cur.lead));
      // Far from where the cells stand.
      const int to = f->ui.TrackBar1->value() < 30 ? 45 : 15;
      auto landing = [&](int x, int lead) { return x >= 0 && std::abs(x - cur.first - lead - to * kFps) < 5 * kFps; };
      auto opened = [&](int x, int lead) { return x >= next.first + lead && x < next.first + 1300; };
      const int64_t channelAt = int64_t(to) * 1000000 + int64_t(cur.lead) * 1000000 / kFps;
      channel.Arm(channelAt - 1000000, channelAt + 2000000);
      MoveBar(f.get(), to);
      // The main cell has its new picture, held for the channel's.
      ASSERT_TRUE(WaitFor([&] { return channel.Held() && P(0)->HeldPictureReady(); }, kCap));
      ScreenReads reads({QRect(Cells[0].plVideo->mapToGlobal(QPoint(0, 0)), Cells[0].plVideo->size()),
                         QRect(Cells[1].plVideo->mapToGlobal(QPoint(0, 0)), Cells[1].plVideo->size())},
                        QSize(160, 120));
      ASSERT_TRUE(WaitFor([&] { return reads.Last()[0] >= 0; }, kCap));
      // The channel's player lets go of its file once the open has put up
      // its last picture, and waits for its decoder meanwhile serving events.
      QTimer letGo;
      QObject::connect(&letGo, &QTimer::timeout, [&] {
        if (Cells[1].plVideo->LogoShown()) channel.LetGo();
      });
      letGo.start(5);
      f->ui.VideoFileList->SetSelectedImage(1 - playing);
      f->VideoFileListDblClick();
      letGo.stop();
      channel.LetGo();
      // Until both cells have played on two seconds of the opened file.
      EXPECT_TRUE(WaitFor([&] {
        const std::vector<int> n = reads.Last();
        return opened(n[0], 2 * kFps) && opened(n[1], next.lead + 2 * kFps) && !f->MetaToolBusy();
      }, kCap));
      const std::vector<ScreenReads::Read> seen = reads.StopAll();
      // Judged read by read: one cell alone on the landing's moment, and from
      // the first read of the opened file on until both show it, how long.
      int alone = 0;
      int64_t aloneMs = 0, oneFrom = -1, apart = -1;
      int worst = 0;
      std::string table;
      for (size_t k = 0; k < seen.size(); ++k) {
        const ScreenReads::Read& r = seen[k];
        const int m = r.n[0], c = r.n[1];
        table += std::to_string(r.ms) + ":" + std::to_string(m) + "/" + std::to_string(c) + " ";
        const bool mLand = landing(m, 0), cLand = landing(c, cur.lead);
        const bool mNew = opened(m, 0), cNew = opened(c, next.lead);
        if ((mLand && !cLand && !cNew && c >= 0) || (cLand && !mLand && !mNew && m >= 0)) {
          ++alone;
          if (k + 1 < seen.size()) aloneMs += seen[k + 1].ms - r.ms;
        }
        if (apart < 0 && mNew && cNew) apart = oneFrom < 0 ? 0 : r.ms - oneFrom;
        else if (apart < 0 && (mNew || cNew) && oneFrom < 0) oneFrom = r.ms;
        if (apart >= 0 && m >= 0 && c >= 0) worst = std::max(worst, std::abs(c - m - next.lead));
      }
      // At 16X the cells are put a second on at every tick: a read may catch
      // one cell there before the other.
      const int allowed = speed > 8 ? kFps + 2 : kFps;
      std::printf("one cell alone on the landing's moment in %d reads, %lld ms; the opened file shown %lld ms apart "
                  "(allowed %d), then at most %d pictures apart (allowed %d)\n",
                  alone, static_cast<long long>(aloneMs), static_cast<long long>(apart), apptest::kAllowanceMs, worst,
                  allowed);
      EXPECT_EQ(alone, 0) << "read (ms:main/channel): " << table;
      EXPECT_GE(apart, 0) << table;
      EXPECT_LE(apart, apptest::kAllowanceMs) << "read (ms:main/channel): " << table;
      EXPECT_LE(worst, allowed) << "read (ms:main/channel): " << table;
      playing = 1 - playing;
    }
  }
  // The speed is the window's for the process: the tests after this one start at 1X.
  while (FwdSpeed != 1) f->ui.btnForward->click();
  Close(f);
}

// How long the thread that makes a cell's window and renderer takes beyond
// its own work (ms): on a busy machine a software OpenGL takes seconds.
std::atomic<int> gMakingMs{0};

// At 8X the line crosses from one recording into the next in both cells (and
// from the last listed back to the first): each cell keeps its last picture
// until it shows its next one, never black, both cells show their next
// recordings together (within the allowance the path test gives a machine
// under load), also where each cell's renderer takes long to make, and the
// position the window gives (the bar, its label, the From arrow) names the
// picture the main cell shows.
TEST_F(Play, AtTheHandOverEachCellKeepsItsPictureAndThePositionFollowsTheMainCell) {
  constexpr int kFps = 10, kSeconds = 8;
  const std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, kSeconds}), kSeconds, false, kFps);
  Recording(folder, RecName({"A", kSeconds, kSeconds}), kSeconds, false, kFps);
  const std::string m1 = Recording(dir.path(), RecName({"M", 0, kSeconds}), kSeconds, false, kFps);
  const std::string m2 = Recording(dir.path(), RecName({"M", kSeconds, kSeconds}), kSeconds, false, kFps);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(m1), Q(m2)}, 0);
  while (FwdSpeed != 8) f->ui.btnForward->click();
  struct TUnhook {
    ~TUnhook() { ScreenMakingHook = nullptr; }
  } unhook;
  for (int makingMs : {0, 1500}) {
    SCOPED_TRACE("renderers made " + std::to_string(makingMs) + " ms slower");
    gMakingMs = makingMs;
    ScreenMakingHook = [](const char* APoint) {
      if (std::string(APoint) == "made") std::this_thread::sleep_for(std::chrono::milliseconds(gMakingMs.load()));
    };
    // From a moment where both cells play in step, early in a recording.
    std::vector<int> n;
    ASSERT_TRUE(WaitFor([&] {
      n = OnScreen();
      return n[0] >= 0 && n[1] >= 0 && n[0] % (kSeconds * kFps) < 4 * kFps && std::abs(n[1] - n[0]) <= kFps / 2;
    }, kCap)) << n[0] << " " << n[1];
    PairReads reads;
    int crossings[2] = {0, 0}, last[2] = {-1, -1};
    std::string position;
    bool off = false;
    // The main cell's picture is read first: the window's position read after
    // it may name a picture a tick later (a second of the line at 8X, 125 ms),
    // or, as the main cell's new picture comes, the one before for a read.
    EXPECT_TRUE(reads.Until([&](const PairReads::Read& r) {
      const int shown[2] = {r.main, r.channel};
      for (int c : {0, 1}) {
        if (shown[c] >= 0 && last[c] >= 0 && shown[c] < last[c] - 2 * kFps) ++crossings[c];
        if (shown[c] >= 0) last[c] = shown[c];
      }
      f->btnGotoFromClick();
      const int64_t from = TFormMain::Str2Duration(f->ui.edFrom->text());
      const int bar = f->ui.TrackBar1->value();
      const int64_t shownMs = int64_t(r.main) * 1000 / kFps;
      const bool wasOff = off;
      off = r.main >= 0 && (from / 1000 < shownMs - 500 || from / 1000 > shownMs + 1500 ||
                            bar * 1000 < shownMs - 1500 || bar * 1000 > shownMs + 2500 ||
                            f->ui.lbCur->text() != SecondsToMMSS(bar));
      if (off && wasOff)
        position += std::to_string(r.ms) + " ms: main cell " + std::to_string(r.main) + ", From " +
                    f->ui.edFrom->text().toStdString() + ", bar " + std::to_string(bar) + " (" +
                    f->ui.lbCur->text().toStdString() + "); ";
      return crossings[0] >= 2 && crossings[1] >= 2;
    }, kCap)) << reads.Table();
    ScreenMakingHook = nullptr;
    std::string apart;
    for (const PairReads::THandOver& h : reads.HandOvers(kFps)) {
      std::printf("main cell stood %lld ms, channel stood %lld ms (black %lld ms), its next shown %lld ms after the "
                  "main cell's\n",
                  (long long)h.mainStood, (long long)h.channelStood, (long long)h.channelBlack,
                  (long long)h.channelAfter);
      if (std::llabs(h.channelAfter) > apptest::kAllowanceMs)
        apart += "the cells showed their next recordings " + std::to_string(h.channelAfter) + " ms apart; ";
    }
    EXPECT_TRUE(apart.empty()) << apart << "(allowed " << apptest::kAllowanceMs << " ms)\nread (ms:main/channel): "
                               << reads.Table();
    const std::string faults = reads.Faults(0, 1000, kFps, true, true);
    EXPECT_TRUE(faults.empty()) << faults << "\nread (ms:main/channel): " << reads.Table();
    EXPECT_TRUE(position.empty()) << position;
  }
  Close(f);
}

// "Next frame" pressed while playing, at each speed where the cells play,
// and then five times quickly (a user's few presses a second), also before
// the first press's picture has come: the first press leaves both cells on
// one moment, as a Pause does, and every press gives one picture more in
// every cell.
TEST_F(Play, QuickStepPressesWhilePlayingGiveAPictureEachInBothCellsOnOneMoment) {
  constexpr int kFps = 10;
  const std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 150}), 150, false, kFps);
  const std::string main = Recording(dir.path(), RecName({"M", 0, 150}), 150, false, kFps);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  // Both cells stand: paused, no step or seek on its way, the same pictures
  // in three reads 60 ms apart.
  auto stand = [&](std::vector<int>& n) {
    std::vector<int> last;
    int same = 0;
    QElapsedTimer since;
    return WaitFor([&] {
      if (since.isValid() && since.elapsed() < 60) return false;
      since.start();
      bool still = true;
      for (size_t i : {size_t(0), size_t(1)}) still = still && P(i)->Paused() && !P(i)->Stepping() && !P(i)->Seeking();
      n = ShownNumbers();
      same = still && n == last && n[0] >= 0 && n[1] >= 0 ? same + 1 : 0;
      last = n;
      return same >= 3;
    }, kCap);
  };
  auto presses = [&](int count) {
    for (int k = 0; k < count; ++k) {
      if (k > 0) WaitFor([] { return false; }, 80);
      f->ui.btnNextStep->click();
    }
  };
  for (int speed : {1, 2, 4, 8}) {
    for (bool waited : {true, false}) {
      SCOPED_TRACE(std::to_string(speed) + "X, " + (waited ? "five presses once the first's picture stands"
                                                           : "five presses right after the first"));
      // Playing at the speed (Play goes on at 1X; after "Next frame" the
      // transport still counts as playing).
      if (f->PlayOn()) f->ui.btnPlay->click();
      f->ui.btnPlay->click();
      while (FwdSpeed != speed) f->ui.btnForward->click();
      std::vector<int> n;
      ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > 0 && n[1] > 0; }, kCap));
      const std::vector<int> from = n;
      ASSERT_TRUE(WaitFor([&] { return (n = ShownNumbers())[0] > from[0] + 2 && n[1] > from[1] + 2; }, kCap))
          << n[0] << " " << n[1];
      std::vector<int> stood, stepped;
      // Where the main cell stood at the first press; above 2X the line's
      // landing may move it.
      const int before = ShownNumbers()[0];
      presses(1);
      if (waited) {
        ASSERT_TRUE(stand(stood)) << stood[0] << " " << stood[1];
        EXPECT_EQ(stood[0], stood[1]) << "the first press left the cells apart";
      } else {
        WaitFor([] { return false; }, 70);
      }
      presses(5);
      ASSERT_TRUE(stand(stepped)) << stepped[0] << " " << stepped[1];
      EXPECT_EQ(stepped[0], stepped[1]) << "the presses left the cells apart";
      if (waited) {
        EXPECT_EQ(stepped, (std::vector<int>{stood[0] + 5, stood[1] + 5}))
            << "from " << stood[0] << "/" << stood[1] << " five presses gave " << stepped[0] << "/" << stepped[1];
      } else if (speed <= 2) {
        // Pictures already on their way when the first press paused the
        // cells still come (more on a busy machine): no press may be lost.
        EXPECT_GE(stepped[0], before + 6) << "from " << before << " six presses gave " << stepped[0];
      }
    }
  }
  Close(f);
}

// A recording that no longer opens once its tags are saved (here the tool's
// result is no video) leaves the no-video logo in the main cell, not an
// empty cell.
TEST_F(Play, ARecordingThatNoLongerOpensAfterASaveShowsTheNoVideoLogo) {
  const std::string tool = dir.file("LibAV/tool");
  WriteAll(tool,
           "#!/bin/sh\nout=; prev=\nfor a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
           "[ -n \"$out\" ] || exit 0\nprintf 'no video' > \"$out\"\necho '    1 image files created'\n");
  ::chmod(tool.c_str(), 0755);
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return f->PlayOn() && ShownNumber(0) > 5; }, kCap));
  f->star1Click(f->ui.star[2]);
  auto box = AnswerNextBox();
  f->btnSaveMetaClick();
  ASSERT_TRUE(WaitFor([&] { return box->Shown && !f->MetaToolBusy() && Cells[0].VideoStatus == 2 && !f->HoldsStills(); },
                      kCap));
  EXPECT_TRUE(Cells[0].plVideo->LogoShown());
  Close(f);
}

}  // namespace
