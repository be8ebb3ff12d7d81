// While a handler of the window waits (players stopping as the grid
// changes, a box that reports), nothing meets state it has half changed:
// the grid stays whole, the clock stands, and a close request closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "IniFile.h"
#include "PlayFixture.h"
#include "gps.h"
#include "ThumbList.h"
#include "XInput.h"

using apptest::Q;
using apptest::WaitFor;

namespace {

class Waits : public apptest::Playing {
protected:
  // Whether every cell's panel is a live child of the video area.
  static bool GridWhole(TFormMain* f) {
    const QList<QWidget*> live = f->ui.ScrollBox1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (const CellRec& c : Cells)
      if (!c.plBack || !live.contains(c.plBack)) return false;
    return true;
  }

  // The centre of a list item on the screen.
  static QPoint ItemAt(TFormMain* f, int item) {
    QListWidget* list = f->ui.VideoFileList;
    QRect r = list->visualItemRect(list->item(item));
    return list->viewport()->mapToGlobal(r.center());
  }
};

// The players stop as the channel box changes the grid, and their stops
// serve the window's events: a layout and a tick of the clock come in
// then. Neither may find a cell whose panel is gone, and the line stands.
TEST_F(Waits, AChannelChangeWhilePlayingKeepsTheGridWholeForAResizeAndTheClockStill) {
  auto f = ShownWithChannel(40, 50);
  ASSERT_TRUE(f->PlayOn());
  bool inChange = false, torn = false, lineMoved = false;
  int served = 0, bar = -1;
  QString label;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!inChange) return;
    ++served;
    if (f->ui.TrackBar1->value() != bar || f->ui.lbCur->text() != label) lineMoved = true;
    if (!GridWhole(f.get())) {
      torn = true;  // a resize now would lay out a panel that is gone
      return;
    }
    f->resize(f->width() + (served % 2 ? 1 : -1), f->height());
  });
  probe.start(0);
  for (int index : {0, 1, 0, 1}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(WaitFor([&] { return GridWhole(f.get()) && Cells[0].VideoStatus == 1 && !P(0)->Paused(); }, kCap));
    bar = f->ui.TrackBar1->value();
    label = f->ui.lbCur->text();
    inChange = true;
    f->ui.cbChannel->setCurrentIndex(index);
    inChange = false;
    ASSERT_EQ(Cells.size(), index == 0 ? 1u : 2u);
  }
  probe.stop();
  EXPECT_GT(served, 0) << "the change served no events: nothing was tried inside it";
  EXPECT_FALSE(torn);
  EXPECT_FALSE(lineMoved);
  // And the line goes on afterwards.
  const int at = f->ui.TrackBar1->value();
  EXPECT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() >= at + 2; }, kCap));
  Close(f);
}

// A close request through the display, after an item was removed with
// the keyboard's answer to the question, closes the window; so does one
// while a box that only reports stands, which also leaves double clicks to
// the list.
TEST_F(Waits, EveryCloseRequestClosesAndAReportingBoxHoldsNothing) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  std::string a = Recording(dir.path(), RecName({"M", 0, 10}), 10, false);
  std::string b = Recording(dir.path(), RecName({"M", 20, 10}), 10, false);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto f = OpenWithCells(1);
    f->wmdropfiles({Q(a), Q(b)});
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
    f->activateWindow();
    ASSERT_TRUE(WaitFor([&] { return f->isActiveWindow(); }));
    // Right-click item 1, Delete, Alt+Y: the question waits inside the
    // handler, so the keys come from a timer.
    int step = 0;
    QTimer keys;
    QObject::connect(&keys, &QTimer::timeout, [&] {
      if (step == 0 && f->ui.PopupMenu1->isVisible()) {
        step = 1;
        input.Press(0xff54);  // Down
        input.Press(0xff0d);  // Return
      } else if (step == 1 && qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        // Without a window manager nothing gives the new box the keys.
        step = 2;
        QApplication::activeModalWidget()->activateWindow();
      } else if (step == 2 && QApplication::activeModalWidget() &&
                 input.Focus() == uint32_t(QApplication::activeModalWidget()->winId())) {
        step = 3;
        input.Chord(0xffe9, 'y');  // Alt+Y
      }
    });
    keys.start(10);
    input.MoveTo(ItemAt(f.get(), 1));
    input.Click();
    input.RightClick();
    ASSERT_TRUE(WaitFor([&] { return f->ui.VideoFileList->ImageCount() == 1; }, kCap)) << step;
    keys.stop();
    ASSERT_TRUE(WaitFor([&] { return QApplication::activeModalWidget() == nullptr; }, kCap));
    input.CloseRequest(uint32_t(f->winId()));
    EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }, kCap));
    f.reset();
    bCellsCreated = false;
  }

  // A refused file's box stands: a double click opens the listed file, and
  // a close request closes.
  std::string bad = dir.file("bad.mp4");
  apptest::WriteAll(bad, "no video");
  auto f = OpenWithCells(1);
  f->wmdropfiles({Q(a), Q(bad)});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = apptest::BoxInFront()) != nullptr && box->isVisible(); }, kCap));
  EXPECT_TRUE(box->text().startsWith(Msg(77)));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  input.MoveTo(ItemAt(f.get(), 0));
  input.DoubleClick();
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && FileOf(0) == Q(a); }, kCap));
  EXPECT_TRUE(box->isVisible());
  input.CloseRequest(uint32_t(f->winId()));
  EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }, kCap));
  f.reset();
  bCellsCreated = false;
}

// Files opened through the open button while the opening of the file that
// loops at its end waits: the track drawn is the one of the file that
// plays, and that file's own extraction follows its listing.
TEST_F(Waits, TheTrackDrawnIsTheOneOfTheFileThatPlays) {
  platform::TIniFile(Ini()).WriteInteger("Settings", "Map", 0);
  const std::string first = GpsRecording(dir.path(), "A", 3, 2, 22.5), second = GpsRecording(dir.path(), "B", 3, 2, 30.5);
  auto f = OpenWithCells(0);
  ASSERT_TRUE(f->ui.plRight->isVisible());
  // The open dialog picks the second file whenever it comes.
  QTimer dialog;
  QObject::connect(&dialog, &QTimer::timeout, [&] {
    if (!f->OpenDialog1->isVisible()) return;
    f->OpenDialog1->setDirectory(Q(dir.path()));
    if (auto* edit = f->OpenDialog1->findChild<QLineEdit*>("fileNameEdit")) edit->setText(QFileInfo(Q(second)).fileName());
    static_cast<QDialog*>(f->OpenDialog1)->accept();
  });
  dialog.start(10);
  f->wmdropfiles({Q(first)});
  f->ui.VideoFileList->SetSelectedImage(0);
  // Each end of the only file opens it again; the open button is clicked
  // while one of those openings waits.
  bool inOpening = false, clicked = false, otherTrack = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // Once the list holds only the second file, the first's track is never
    // on the map.
    FileInfoRec* rec = f->ui.VideoFileList->ImageCount() == 1 ? f->ItemRec(0) : nullptr;
    if (rec && rec->FileName == Q(second) && GpsTrackCount > 0 && std::abs(GpsTrack[0].Lat - 22.5) < 0.01)
      otherTrack = true;
    if (!inOpening || clicked) return;
    clicked = true;
    f->ui.btnOpen->click();
  });
  probe.start(0);
  inOpening = true;
  f->VideoFileListDblClick();
  inOpening = false;
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && FileOf(0) == Q(second); }, kCap));
  EXPECT_TRUE(WaitFor([&] { return GpsTrackCount == 2 && std::abs(GpsTrack[0].Lat - 30.5) < 0.01; }, kCap))
      << GpsTrackCount << " " << GpsTrack[0].Lat;
  probe.stop();
  dialog.stop();
  EXPECT_FALSE(otherTrack);
  // The log names the second file's extraction after its listing, and no
  // extraction of the first after that.
  const std::string log = DailyLog();
  const size_t added = log.find(second + " file add");
  ASSERT_NE(added, std::string::npos);
  EXPECT_NE(log.find(second + " get GPS subtitle from video", added), std::string::npos) << log;
  EXPECT_EQ(log.find(first + " get GPS subtitle from video", added), std::string::npos) << log;
  Close(f);
}

}  // namespace
