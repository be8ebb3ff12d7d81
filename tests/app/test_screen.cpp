// The window as the user sees it, read back from the screen itself: a cell
// in full screen shows its whole picture; a rotation chosen while paused
// turns the picture at once; and the keyboard stays with the window's
// controls when a cell opens a file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QScreen>
#include <QToolButton>
#include <QWindow>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "PlayFixture.h"
#include "VideoPanel.h"
#include "XInput.h"

using apptest::Q;
using apptest::Rec;
using apptest::Keyboard;
using apptest::WaitFor;

namespace {

class Screen : public apptest::Playing {
protected:
  // The whole screen as the display holds it (the root window).
  static QImage Root() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  static bool Dark(QRgb p) { return qRed(p) < 12 && qGreen(p) < 12 && qBlue(p) < 12; }

  // First and last column of row y within [x0, x1) that is not black; -1, -1 when all are.
  static std::pair<int, int> LitSpan(const QImage& img, int y, int x0, int x1) {
    int first = -1, last = -1;
    for (int x = x0; x < x1; ++x)
      if (!Dark(img.pixel(x, y))) {
        if (first < 0) first = x;
        last = x;
      }
    return {first, last};
  }
};

TEST_F(Screen, FullScreenShowsTheWholePictureAndComesBackInTheCell) {
  // Cell 1 plays a channel recording that began before the main one; both
  // are 4:3.
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", -2, 10}), 10, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  // Both cells have put a picture on screen; then paused: still pictures.
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && Showing(0) && Showing(1); }, kCap));
  f->ui.btnPlay->click();
  const QRect screen = f->screen()->geometry();

  // The picture is centred on the screen and as high as the screen: its
  // left and right edges are where a 4:3 picture of that height has them.
  auto centredOnScreen = [&] {
    QImage root = Root();
    const int pw = screen.height() * 4 / 3, left = (screen.width() - pw) / 2;
    for (int y : {screen.height() / 4, screen.height() / 2, screen.height() * 3 / 4}) {
      auto [first, last] = LitSpan(root, y, 0, screen.width());
      if (std::abs(first - left) > 6 || std::abs(last - (left + pw - 1)) > 6) return false;
    }
    return true;
  };
  // Back in the grid, each cell's picture is centred in its video panel.
  auto centredInCell = [&](size_t i) {
    QImage root = Root();
    QWidget* video = Cells[i].plVideo;
    QRect r(video->mapToGlobal(QPoint(0, 0)), video->size());
    auto [first, last] = LitSpan(root, r.center().y(), r.left(), r.right() + 1);
    return first >= 0 && last - first > r.width() / 2 && std::abs((first - r.left()) - (r.right() - last)) <= 6;
  };

  for (size_t cell : {size_t(1), size_t(0)}) {
    if (cell == 0) f->btnShowMapClick();  // cell 0 with the map hidden
    f->btnFullScrnClick(Cells[cell].btnFullScrn);
    ASSERT_TRUE(f->FullScreen());
    EXPECT_TRUE(WaitFor(centredOnScreen, kCap)) << "cell " << cell;
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(f.get(), &esc);
    ASSERT_FALSE(f->FullScreen());
    for (size_t i = 0; i < Cells.size(); ++i) EXPECT_TRUE(WaitFor([&] { return centredInCell(i); }, kCap)) << i;
  }
  Close(f);
}

TEST_F(Screen, ARotationChosenWhilePausedTurnsThePictureAtOnce) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);  // 160 x 120
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  // The picture shown: its size and its time.
  int64_t shownAt = -1;
  auto shownSize = [&] {
    TBitmap* shown = nullptr;
    return P(0)->CurrentFrame(shown, shownAt) && shown ? QSize(shown->Width(), shown->Height()) : QSize();
  };
  QDir snaps(SnapPath);
  for (auto [index, size] : {std::pair{1, QSize(120, 160)}, std::pair{0, QSize(160, 120)},
                             std::pair{2, QSize(120, 160)}}) {
    Cells[0].cbRotate->setCurrentIndex(index);
    // The picture shown turns at once, and so does every frame step.
    EXPECT_TRUE(WaitFor([&] { return shownSize() == size; }, kCap)) << index;
    for (int step = 0; step < 4; ++step) {
      shownSize();
      const int64_t before = shownAt;
      f->ui.btnNextStep->click();
      QSize shown;
      ASSERT_TRUE(WaitFor([&] { return (shown = shownSize()).isValid() && shownAt > before && P(0)->Paused(); }, kCap));
      EXPECT_EQ(shown, size) << index << " step " << step;
    }
    // And the snapshot.
    QStringList before = snaps.entryList({"*.jpg"}, QDir::Files);
    Cells[0].btnPic->click();
    QStringList after = snaps.entryList({"*.jpg"}, QDir::Files);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const QString& n : after) {
      if (!before.contains(n)) {
        EXPECT_EQ(QImage(SnapPath + n).size(), size) << index;
      }
    }
    WaitFor([] { return false; }, 5);  // the next snapshot gets a name of its own
  }
  Close(f);
}

// A snapshot that cannot be written says why and leaves no file: a full
// disk, a read-only one; a folder that takes it gets the whole picture.
TEST_F(Screen, ASnapshotThatCannotBeWrittenSaysWhyAndLeavesNoFile) {
  std::string main = Recording(dir.path(), RecName({"M", 0, 8}), 8, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  f->ui.btnPlay->click();
  ASSERT_FALSE(f->PlayOn());
  apptest::TSmallDisk full(dir.file("full"), "size=64k"), readOnly(dir.file("ro"), "size=64k", true);
  QDir().mkpath(Q(dir.file("fine")));
  struct {
    const char* folder;
    const apptest::TSmallDisk* disk;
    int cause;  // 0: written
  } cases[] = {{"full", &full, ENOSPC}, {"ro", &readOnly, EROFS}, {"fine", nullptr, 0}};
  for (auto& c : cases) {
    if (c.disk && !c.disk->Mounted()) {
      std::cout << "[ SKIPPED  ] " << c.folder << ": no file system of our own (" << c.disk->Why() << ")\n";
      continue;
    }
    if (c.disk == &full) {
      ASSERT_TRUE(full.Fill());
    }
    SnapPath = Q(dir.file(c.folder)) + "/";
    QDir folder(SnapPath);
    QStringList before = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    std::string error;
    try {
      f->PicBtnClick(Cells[0].btnPic);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    QStringList after = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (c.cause) {
      EXPECT_NE(error.find("Cannot write the snapshot " + SnapPath.toStdString()), std::string::npos) << error;
      EXPECT_NE(error.find(std::strerror(c.cause)), std::string::npos) << error;
      EXPECT_EQ(after, before) << c.folder;
    } else {
      EXPECT_EQ(error, "");
      ASSERT_EQ(after.size(), 1);
      EXPECT_EQ(QImage(SnapPath + after[0]).size(), QSize(160, 120));
    }
  }
  Close(f);
}

TEST_F(Screen, AVideoWindowNeverTakesTheKeyboardFocus) {
  // The channel has no recording before second 2 nor at second 5: its cell
  // shows the logo there with its player closed, and opens a file again on
  // either side.
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 2, 3}), 3, false);
  Recording(folder, RecName({"B", 6, 3}), 3, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 10}), 10, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  f->ui.btnPlay->click();
  MoveBar(f.get(), 1);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].plVideo->LogoShown(); }, kCap));

  Keyboard keys;
  ASSERT_TRUE(keys.Ready());
  const uint32_t top = uint32_t(f->winId());
  f->activateWindow();
  f->ui.TrackBar1->setFocus(Qt::MouseFocusReason);
  auto keyboardOnTheBar = [&] { return keys.Focus() == top && QApplication::focusWidget() == f->ui.TrackBar1; };
  ASSERT_TRUE(WaitFor(keyboardOnTheBar));
  keys.Watch(top);

  // The position bar's arrow keys move the time line: into the channel's
  // first recording and on in it, then across the gap and back.
  const uint32_t kLeft = 0xff51, kRight = 0xff53;
  std::vector<std::pair<uint32_t, int>> moves = {{kRight, 2}, {kRight, 3}, {kRight, 4}};
  for (int round = 0; round < 8; ++round)
    for (auto move : {std::pair{kRight, 5}, std::pair{kRight, 6}, std::pair{kLeft, 5}, std::pair{kLeft, 4}})
      moves.push_back(move);
  for (size_t i = 0; i < moves.size(); ++i) {
    const int pos = moves[i].second;
    keys.Press(moves[i].first);
    ASSERT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() == pos; }, kCap))
        << "move " << i << ": the key for " << pos << " was lost";
    // The cell has settled: the logo in the gap, a picture on either side.
    ASSERT_TRUE(WaitFor(
        [&] { return pos == 5 ? Cells[1].plVideo->LogoShown() : Cells[1].VideoStatus == 1 && Showing(1); }, kCap))
        << pos;
    ASSERT_TRUE(WaitFor(keyboardOnTheBar)) << "move " << i << " to " << pos;
    // Not even for a moment did a video window have it.
    EXPECT_EQ(keys.FocusLeft(), 0) << "move " << i << " to " << pos;
  }
  Close(f);
}

}  // namespace
