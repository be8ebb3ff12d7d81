// Full screen of one cell with its floating control panel, and snapshots
// of a cell's picture.
#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QKeyEvent>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QVBoxLayout>

#include "BitmapImage.h"
#include "FFPlay.h"
#include "VideoPanel.h"
#include "main.h"
#include "main_private.h"

bool TFormMain::FullScreen() const { return ui.plVideoControl->isHidden(); }

void TFormMain::btnFullScrnClick(QObject* sender) {
  if (!FullScreen()) {
    int i = -1;
    for (size_t k = 0; k < Cells.size() && i < 0; ++k)
      if (sender == Cells[k].btnFullScrn || sender == Cells[k].plVideo) i = int(k);
    if (i < 0) return;
    // Hiding the controls would hand the keys to the next visible one (a
    // channel's folder box): the window itself takes them, so Esc reaches it.
    FFocusBeforeFull = QApplication::focusWidget();
    setFocus(Qt::OtherFocusReason);
    ui.plPlayList->hide();
    if (bShowMap) ui.plRight->hide();
    ui.plVideoControl->hide();
    layout()->setContentsMargins(0, 0, 0, 0);  // no border
    FullScreenSaved[0] = width();
    FullScreenSaved[1] = height();
    FullScreenSaved[2] = y();
    FullScreenSaved[3] = x();
    FullScreenSaved[4] = ui.plLeft->width();
    // The window manager drops the border of a full-screen window; without
    // one the geometry alone covers the screen.
    QRect screenRect = screen() ? screen()->geometry() : QRect(0, 0, width(), height());
    setWindowState(windowState() | Qt::WindowFullScreen);
    setGeometry(screenRect);
    FFullCell = i;
    for (size_t k = 0; k < Cells.size(); ++k) {
      CellRec& cell = Cells[k];
      if (int(k) != i) {
        cell.plBack->hide();
        continue;
      }
      cell.plBar->hide();
      cell.plBack->layout()->setContentsMargins(0, 0, 0, 0);
    }
    ResizeCell();
    return;
  }
  const QPointer<QWidget> keys = FFocusBeforeFull;
  setWindowState(windowState() & ~Qt::WindowFullScreen);
  layout()->setContentsMargins(2, 2, 2, 2);
  ui.plVideoControl->show();
  move(FullScreenSaved[3], FullScreenSaved[2]);
  resize(FullScreenSaved[0], FullScreenSaved[1]);
  ui.plPlayList->show();
  FFullCell = -1;
  for (CellRec& cell : Cells) {
    cell.plBack->show();
    cell.plBar->show();
    cell.plBack->layout()->setContentsMargins(2, 2, 2, 2);
  }
  if (bShowMap) ui.plRight->show();
  QList<int> sizes = ui.sSplitter1->sizes();
  if (bShowMap && sizes.size() == 2) {
    int total = sizes[0] + sizes[1];
    ui.sSplitter1->setSizes({FullScreenSaved[4], std::max(0, total - FullScreenSaved[4])});
  }
  ResizeCell();
  // The keys go back to the control that had them.
  activateWindow();
  if (keys && keys->window() == this && keys->isVisible()) keys->setFocus(Qt::OtherFocusReason);
  FFocusBeforeFull = nullptr;
}

void TFormMain::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    FormKeyPress(QChar(27));
    return;
  }
  QWidget::keyPressEvent(e);
}

void TFormMain::FormKeyPress(QChar key) {
  if (key == QChar(27) && FullScreen()) btnFullScrnClick(this);
}

void TFormMain::plPlayerMouseMove() {
  if (!FullScreen() || !ui.plFullScreenControl->isHidden()) return;
  if (!bFullScreenControlSet) {
    // Above the players' windows only a window of its own shows: a
    // frameless tool window over the main window.
    // A click on it must not take the keys from the main window: Esc stays
    // with the window once the panel hides.
    ui.plFullScreenControl->setParent(
        this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    QPoint at((width() - ui.plFullScreenControl->width()) / 2, height() - ui.plFullScreenControl->height() - 20);
    ui.plFullScreenControl->move(mapToGlobal(at));
    bFullScreenControlSet = true;
  }
  ui.plFullScreenControl->show();
  ui.plFullScreenControl->raise();
  TimerScreenControl->start();
}

void TFormMain::TimerScreenControlTimer() {
  if (ui.plFullScreenControl->isVisible()) ui.plFullScreenControl->hide();
  TimerScreenControl->stop();
}

void TFormMain::PicBtnClick(QObject* sender) {
  int i = -1;
  for (size_t k = 0; k < Cells.size() && i < 0; ++k)
    if (sender == Cells[k].btnPic) i = int(k);
  if (i < 0 || !Cells[size_t(i)].Player || !mainwin::PlayerShowing(Cells[size_t(i)])) return;
  TBitmap& frame = Cells[size_t(i)].Player->CurrentFrame();
  if (frame.Width() <= 0) return;
  QImage image = platform::ToQImage(frame);
  QString file = SnapPath + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz")) +
                 QStringLiteral(".jpg");
  // Written beside its name, flushed, and renamed into place only when
  // whole, so a full disk, a failed write or a power loss leaves no broken
  // picture under the name. Unbuffered: a write that fails only when the
  // buffer is flushed at the close would not count as failed.
  int err = 0;
  const QString working = TUserFiles::CreateWorkingFile(QFileInfo(file).absolutePath(), QStringLiteral("snap"),
                                            QStringLiteral(".jpg"), err);
  QString why = working.isEmpty() ? SystemReason(err) : QString();
  if (!working.isEmpty()) {
    QFile out(working);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !image.save(&out, "JPG", 90))
      why = out.errorString();
    out.close();
    if (why.isEmpty()) why = TUserFiles::PlaceWorkingFile(working, file);
    if (!why.isEmpty()) TUserFiles::RemoveWorkingFile(working);
  }
  if (!why.isEmpty()) {
    const QString text = QStringLiteral("Cannot write the snapshot %1: %2").arg(file, why);
    LogDaily(text);
    ShowReport(QMessageBox::Critical, text);
  }
}
