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
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <cstring>
#include <iostream>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "PlayFixture.h"
#include "settings.h"
#include "VideoPanel.h"
#include "XInput.h"

using apptest::Q;
using apptest::Rec;
using apptest::Input;
using apptest::WaitFor;

namespace {

class Screen : public apptest::Playing {
protected:
  // The whole screen as the display holds it (the root window).
  static QImage Root() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  // The position bar has the keys: the display's input focus is on the
  // window, and the window's on the bar.
  static bool KeysOnTheBar(Input& in, TFormMain* f) {
    return in.Focus() == uint32_t(f->winId()) && QApplication::focusWidget() == f->ui.TrackBar1;
  }
  static void GiveTheBarTheKeys(TFormMain* f) {
    f->activateWindow();
    f->ui.TrackBar1->setFocus(Qt::MouseFocusReason);
  }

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

TEST_F(Screen, ACellWithoutAFileShowsNothingOldWhenRebuiltOrUncovered) {
  // A cell's video area on the screen is black all over.
  auto blank = [&](size_t i) {
    QWidget* video = Cells[i].plVideo;
    const QRect r(video->mapToGlobal(QPoint(0, 0)), video->size());
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (!Dark(shot.pixel(x, y))) return false;
    return true;
  };
  auto allBlank = [&] {
    for (size_t i = 0; i < Cells.size(); ++i)
      if (!blank(i)) return false;
    return true;
  };
  auto f = OpenWithCells(1);
  ASSERT_TRUE(WaitFor(allBlank, kCap));
  // Two cells, the second selected (its frame red), then one cell: nothing
  // of the old frames stays inside the new cell.
  f->plVideoClick(Cells[1].plVideo);
  ASSERT_TRUE(WaitFor([&] {
    const QPoint at = Cells[1].plBack->mapToGlobal(QPoint(0, Cells[1].plBack->height() / 2));
    const QRgb p = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0);
    return qRed(p) > 200 && qGreen(p) < 50;
  }));
  f->ui.cbChannel->setCurrentIndex(0);
  ASSERT_EQ(Cells.size(), 1u);
  EXPECT_TRUE(WaitFor(allBlank)) << "after two cells became one";
  f->ui.cbChannel->setCurrentIndex(1);
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_TRUE(WaitFor(allBlank)) << "after one cell became two";

  // The settings dialog over the cells, closed: no image of it stays.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(WaitFor([] { return FormSettings && FormSettings->isVisible(); }));
    const QRect cells(Cells[0].plVideo->mapToGlobal(QPoint(0, 0)),
                      Cells[1].plVideo->mapToGlobal(QPoint(Cells[1].plVideo->width(), Cells[1].plVideo->height())));
    FormSettings->move(cells.center() - QPoint(FormSettings->width() / 2, FormSettings->height() / 2));
    EXPECT_TRUE(WaitFor([&] { return !blank(0) || !blank(1); }, kCap)) << "the dialog was not seen over the cells";
    FormSettings->reject();
  });
  f->btnSetupClick();
  EXPECT_TRUE(WaitFor(allBlank)) << "after the settings dialog closed";
  Close(f);
}

TEST_F(Screen, APopUpOverAPlayingCellLeavesNoCopy) {
  // A 4:3 picture in a wide cell: black bands left and right of it.
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  // The window as it opens gives the cell about the picture's own shape.
  // Without the map and wider, the cell has bands.
  f->btnShowMapClick();
  f->resize(f->width() + 400, f->height());
  OpenListed(f.get(), {Q(main)}, 0);
  QWidget* video = Cells[0].plVideo;
  ASSERT_TRUE(WaitFor([&] { return video->width() > video->height() * 4 / 3 + video->width() / 5; }, kCap))
      << video->width() << "x" << video->height();
  // On the screen: the bands are judged beside a picture, not before the first.
  ASSERT_TRUE(WaitFor([&] { return Showing(0) && ShownNumber(0) >= 0; }, kCap));
  ASSERT_TRUE(f->PlayOn());
  const QRect band(video->mapToGlobal(QPoint(4, video->height() / 4)), QSize(video->width() / 10, video->height() / 2));
  auto bandBlack = [&] {
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, band.x(), band.y(), band.width(), band.height()).toImage();
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (!Dark(shot.pixel(x, y))) return false;
    return true;
  };
  ASSERT_TRUE(WaitFor(bandBlack, kCap));
  // A pop-up list (as a completion list is) shown over the band, then gone.
  QWidget popup(nullptr, Qt::Popup);
  QPalette white = popup.palette();
  white.setColor(QPalette::Window, Qt::white);
  popup.setPalette(white);
  popup.setAutoFillBackground(true);
  popup.setGeometry(band);
  popup.show();
  ASSERT_TRUE(WaitFor([&] { return !bandBlack(); }, kCap));
  popup.hide();
  EXPECT_TRUE(WaitFor(bandBlack));
  EXPECT_TRUE(f->PlayOn());
  Close(f);
}

TEST_F(Screen, FullScreenShowsTheWholePictureAndComesBackInTheCell) {
  // Cell 1 plays a channel recording that began before the main one; both
  // are 4:3. Paused: still pictures.
  auto f = ShownWithChannel(8, 10);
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
    f->PicBtnClick(Cells[0].btnPic);
    std::string error;
    if (QMessageBox* box = apptest::BoxInFront()) {
      error = box->text().toStdString();
      box->done(QMessageBox::Ok);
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

  Input keys;
  ASSERT_TRUE(keys.Ready());
  auto keyboardOnTheBar = [&] { return KeysOnTheBar(keys, f.get()); };
  GiveTheBarTheKeys(f.get());
  ASSERT_TRUE(WaitFor(keyboardOnTheBar));
  keys.Watch(uint32_t(f->winId()));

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

TEST_F(Screen, EscLeavesFullScreenWhateverWasClickedAndTheKeysComeBackWhereTheyWere) {
  std::string folder = dir.file("ch");
  Recording(folder, RecName({"A", 0, 20}), 20, false);
  std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(1, folder);
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  const QString channelFolder = Cells[1].edFolder->text();
  ASSERT_FALSE(channelFolder.isEmpty());

  Input in;
  ASSERT_TRUE(in.Ready());
  auto keyboardOnTheBar = [&] { return KeysOnTheBar(in, f.get()); };
  GiveTheBarTheKeys(f.get());
  ASSERT_TRUE(WaitFor(keyboardOnTheBar));
  auto centre = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };

  // Left by Esc after a click on the floating panel, then after a click on
  // the video.
  for (bool panel : {true, false}) {
    SCOPED_TRACE(panel ? "after a click on the panel" : "after a click on the video");
    // A double click on the main cell's video.
    in.MoveTo(centre(Cells[0].plVideo));
    in.Click();
    in.Click();
    ASSERT_TRUE(WaitFor([&] { return f->FullScreen(); }, kCap));
    const QPoint video = centre(Cells[0].plVideo);
    if (panel) {
      // The mouse moved over the video shows the panel; its play button
      // pauses; the panel hides itself.
      in.MoveTo(video + QPoint(7, 7));
      ASSERT_TRUE(WaitFor([&] { return f->ui.plFullScreenControl->isVisible(); }, kCap));
      const bool wasOn = f->PlayOn();
      in.MoveTo(centre(f->ui.btnPlayFull));
      in.Click();
      ASSERT_TRUE(WaitFor([&] { return f->PlayOn() != wasOn; }, kCap));
      ASSERT_TRUE(WaitFor([&] { return f->ui.plFullScreenControl->isHidden(); }, kCap));
      // The display's input focus stayed with the window.
      EXPECT_EQ(in.Focus(), uint32_t(f->winId()));
    } else {
      in.MoveTo(video);
      in.Click();
    }
    in.Press(0xff1b);  // Esc
    ASSERT_TRUE(WaitFor([&] { return !f->FullScreen(); }, kCap));
    // The keys are back on the position bar: the next key moves the line,
    // and the channel's folder is as it was.
    EXPECT_TRUE(WaitFor(keyboardOnTheBar)) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "no widget");
    const int pos = f->ui.TrackBar1->value();
    in.Press(0xff53);  // Right
    EXPECT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() == pos + 1; }, kCap));
    EXPECT_EQ(Cells[1].edFolder->text(), channelFolder);
  }
  Close(f);
}

TEST_F(Screen, ChangingTheChannelBoxKeepsThePicturesPlayingOrPaused) {
  auto f = ShownWithChannel(40, 50);
  MoveBar(f.get(), 4);
  // Every cell shows its file at the line's second (5 pictures a second),
  // within the two seconds the line may run on meanwhile.
  std::vector<int> n;
  auto showsTheLine = [&] {
    n = ShownNumbers();
    const int at = f->ui.TrackBar1->value();
    for (size_t i = 0; i < n.size(); ++i)
      if (n[i] < 0 || std::abs(n[i] - 5 * (at + (i == 0 ? 0 : 2))) > 10) return false;
    return true;
  };
  for (bool playing : {true, false}) {
    if (f->PlayOn() != playing) f->ui.btnPlay->click();
    for (int index : {0, 1}) {
      SCOPED_TRACE(std::string(playing ? "playing" : "paused") + (index == 0 ? ", two cells to one" : ", one to two"));
      const int at = f->ui.TrackBar1->value();
      f->ui.cbChannel->setCurrentIndex(index);
      ASSERT_EQ(Cells.size(), index == 0 ? 1u : 2u);
      // Playing, the main cell's last picture stands in its new host window,
      // where its new player draws over it: a first picture drawn into a
      // hidden window would be lost, the cell black until the next one.
      if (playing)
        EXPECT_TRUE(Cells[0].plVideo->BackdropShown() && Cells[0].plVideo->Host()->isVisible())
            << "logo " << Cells[0].plVideo->LogoShown() << ", host shown " << Cells[0].plVideo->Host()->isVisible();
      EXPECT_TRUE(WaitFor(showsTheLine, kCap)) << "line at " << f->ui.TrackBar1->value() << ", cell 0 shows " << n[0];
      EXPECT_GE(f->ui.TrackBar1->value(), at);
      EXPECT_EQ(f->PlayOn(), playing);
      if (playing) {
        const int first = n[0];
        EXPECT_TRUE(WaitFor([&] { return ShownNumbers()[0] > first + 5; }, kCap)) << "the pictures stand";
      } else {
        for (size_t i = 0; i < Cells.size(); ++i) EXPECT_TRUE(P(i)->Paused()) << i;
      }
    }
  }
  Close(f);
}

}  // namespace
