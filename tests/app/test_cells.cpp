// The cell grid under a real display: layout, selection, sound button, the
// no-video logo, and full screen of one cell with its floating panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include "IniFile.h"
#include "VideoPanel.h"
#include "WindowFixture.h"

using apptest::Q;
using apptest::WaitFor;

namespace {

class CellGrid : public apptest::WindowTest {
protected:
  std::unique_ptr<TFormMain> OpenWithCells(int channelIndex) {
    platform::TIniFile(Ini()).WriteInteger("WinStatus", "Channel", channelIndex);
    return Open();
  }

  static QColor Frame(const CellRec& cell) { return cell.plBack->palette().color(QPalette::Window); }
};

TEST_F(CellGrid, CellsFillTheVideoAreaRowByRow) {
  auto f = OpenWithCells(0);
  ASSERT_EQ(Cells.size(), 1u);
  QSize area = f->ui.ScrollBox1->size();
  EXPECT_EQ(Cells[0].plBack->geometry(), QRect(1, 1, area.width() - 2, area.height() - 2));
  f->ui.cbChannel->setCurrentIndex(1);
  ASSERT_EQ(Cells.size(), 2u);
  int w = (area.width() - 3) / 2;
  EXPECT_EQ(Cells[0].plBack->geometry(), QRect(1, 1, w, area.height() - 2));
  EXPECT_EQ(Cells[1].plBack->geometry(), QRect(w + 2, 1, w, area.height() - 2));
  EXPECT_EQ(Cells[0].lbPolName->text(), Msg(62));
  EXPECT_EQ(Cells[1].lbPolName->text(), Msg(64));
  // A video area too small for two cells still gives cells of 10 x 30.
  f->ui.ScrollBox1->resize(20, 20);
  EXPECT_EQ(Cells[1].plBack->geometry(), QRect(12, 1, 10, 30));
  Close(f);
}

TEST_F(CellGrid, SelectionSurvivesARebuildAndTheSoundButtonToggles) {
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  f->plVideoClick(Cells[1].plVideo);
  EXPECT_EQ(SelectedCell, 1);
  EXPECT_EQ(Frame(Cells[1]), QColor(255, 0, 0));
  EXPECT_EQ(Frame(Cells[0]), QColor(0x80, 0x80, 0x80));
  f->ui.cbChannel->setCurrentIndex(0);
  ASSERT_EQ(Cells.size(), 1u);
  EXPECT_EQ(Frame(Cells[0]), QColor(0x80, 0x80, 0x80));
  f->ui.cbChannel->setCurrentIndex(1);
  EXPECT_EQ(Frame(Cells[1]), QColor(255, 0, 0));
  f->plVideoClick(Cells[0].plVideo);
  EXPECT_EQ(Frame(Cells[1]), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(Frame(Cells[0]), QColor(255, 0, 0));
  SelectedCell = -1;

  for (int expected : {0, 1}) {
    Cells[1].btnSnd->click();
    EXPECT_EQ(Cells[1].btnSnd->property("Tag").toInt(), expected);
  }
  Close(f);
}

TEST_F(CellGrid, LogoSizeFollowsThePanelWidth) {
  auto f = OpenWithCells(1);
  platform::TVideoPanel* panel = Cells[1].plVideo;
  for (auto [width, logo] : {std::pair{200, 48}, std::pair{201, 72}}) {
    panel->setFixedWidth(width);
    TFormMain::DrawNoVideoLogo(panel);
    EXPECT_TRUE(panel->LogoShown());
    EXPECT_EQ(panel->LogoSize(), QSize(logo, logo)) << width;
    EXPECT_FALSE(panel->Host()->isVisible());
  }
  panel->ShowLogo(QPixmap());
  EXPECT_TRUE(panel->Host()->isVisible());
  Close(f);
}

TEST_F(CellGrid, OneCellGoesFullScreenAndComesBack) {
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  QRect before = f->geometry();
  QRect cell0 = Cells[0].plBack->geometry();
  // Esc outside full screen does nothing.
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(f.get(), &esc);
  EXPECT_FALSE(f->FullScreen());

  f->btnFullScrnClick(Cells[1].btnFullScrn);
  ASSERT_TRUE(f->FullScreen());
  QRect screen = f->screen()->geometry();
  EXPECT_TRUE(WaitFor([&] { return f->geometry().size() == screen.size(); }));
  EXPECT_TRUE(WaitFor([&] { return Cells[1].plBack->geometry() == f->ui.ScrollBox1->rect(); }));
  EXPECT_FALSE(Cells[0].plBack->isVisible());
  EXPECT_FALSE(Cells[1].plBar->isVisible());
  EXPECT_FALSE(f->ui.plPlayList->isVisible());
  EXPECT_FALSE(f->ui.plRight->isVisible());

  // The floating panel: centred, 20 pixels above the bottom, until its timer.
  EXPECT_FALSE(f->ui.plFullScreenControl->isVisible());
  emit Cells[1].plVideo->MouseMoved();
  ASSERT_TRUE(f->ui.plFullScreenControl->isVisible());
  QPoint at = f->mapFromGlobal(f->ui.plFullScreenControl->pos());
  EXPECT_EQ(at, QPoint((f->width() - 212) / 2, f->height() - 39 - 20));
  EXPECT_TRUE(f->TimerScreenControl->isActive());
  EXPECT_TRUE(WaitFor([&] { return !f->ui.plFullScreenControl->isVisible(); }));
  EXPECT_FALSE(f->TimerScreenControl->isActive());

  // Esc comes back: both cells with their bars, the window as it was.
  QCoreApplication::sendEvent(f.get(), &esc);
  EXPECT_FALSE(f->FullScreen());
  EXPECT_TRUE(WaitFor([&] { return f->geometry() == before; }));
  EXPECT_TRUE(WaitFor([&] { return Cells[0].plBack->geometry() == cell0; }));
  for (const CellRec& cell : Cells) {
    EXPECT_TRUE(cell.plBack->isVisible());
    EXPECT_TRUE(cell.plBar->isVisible());
  }
  EXPECT_TRUE(f->ui.plPlayList->isVisible());
  EXPECT_TRUE(f->ui.plRight->isVisible());

  // With the map hidden before, it stays hidden; a double click on the
  // video goes full screen too.
  f->btnShowMapClick();
  ASSERT_FALSE(bShowMap);
  emit Cells[0].plVideo->DoubleClicked();
  ASSERT_TRUE(f->FullScreen());
  EXPECT_TRUE(Cells[0].plBack->isVisible());
  EXPECT_FALSE(Cells[1].plBack->isVisible());
  f->btnFullScrnClick(f->ui.btnPlay);  // any sender leaves
  EXPECT_FALSE(f->FullScreen());
  EXPECT_FALSE(f->ui.plRight->isVisible());
  Close(f);
}

TEST_F(CellGrid, WindowWithCellsAndMapReachesTheScreen) {
  // The players' windows beside the map's browser once left the rest of the
  // window black on screen: read the screen itself, not a rendering of it.
  auto f = OpenWithCells(1);
  auto onScreen = [&](QWidget* w, QPoint at) {
    QPoint c = w->mapTo(f.get(), at);
    QImage shot = f->screen()->grabWindow(f->winId(), c.x(), c.y(), 1, 1).toImage();
    return shot.isNull() ? QColor(Qt::black) : QColor(shot.pixel(0, 0));
  };
  EXPECT_TRUE(WaitFor([&] { return onScreen(f->ui.btnClip, f->ui.btnClip->rect().center()).lightness() > 128; }));
  EXPECT_TRUE(WaitFor([&] { return onScreen(Cells[1].plBar, QPoint(2, 15)) == QColor(0xA6, 0xCA, 0xF0); }));
  Close(f);
}

}  // namespace

// A cell's folder button pressed while the window waits opens its dialog
// only once the wait has ended (the dialog's own loop would hold the wait's
// end), and that dialog is Qt's own; the folder chosen lands in the cell's
// field.
TEST_F(CellGrid, TheFolderButtonDuringAWaitOpensItsDialogAfterIt) {
  auto f = OpenWithCells(1);
  ASSERT_EQ(Cells.size(), 2u);
  const QString chosen = Q(dir.file("channel"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  bool waiting = false, early = false, native = false, answered = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (answered || !d || !d->isVisible()) return;
    answered = true;
    early = waiting;
    native = !d->testOption(QFileDialog::DontUseNativeDialog);
    d->setDirectory(chosen);
    static_cast<QDialog*>(d)->accept();  // as its Choose button does
  });
  answer.start(10);
  {
    TFormMain::TWaitScope wait(f.get(), TFormMain::TWait::Exporting);
    waiting = true;
    Cells[1].btnSeleFolder->click();
    // What the wait's own loop would serve meanwhile.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    waiting = false;
  }
  EXPECT_TRUE(WaitFor([&] { return answered; }));
  EXPECT_FALSE(early) << "the dialog opened during the wait";
  EXPECT_FALSE(native);
  EXPECT_EQ(QDir::cleanPath(Cells[1].edFolder->text()), QDir::cleanPath(chosen));
  Close(f);
}
