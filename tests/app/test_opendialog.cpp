// The "Open video files" dialog driven by real keys and clicks on the
// display: once it closes, nothing of it stays on the screen, and the next
// click reaches the window; without a window manager and under one.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTimer>

#include "PlayFixture.h"

using apptest::Q;
using apptest::WaitFor;

namespace {

class OpenDialog : public apptest::Playing {};

// A name typed into the file name field, its completion list up, and Enter:
// the dialog closes and its completion list with it, so a click on Save
// right after runs the save (which says that nothing was changed).
TEST_F(OpenDialog, NothingOfItStaysAfterEnterAndTheNextClickReachesSave) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  const std::string folder = dir.file("rec");
  // Lower-case names: typed without Shift.
  const std::string clip = Recording(folder, "clip1.mp4", 4, false);
  Recording(folder, "clip2.mp4", 4, false);
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
    apptest::TWindowManager wm;
    if (managed) ASSERT_TRUE(wm.Start(input, kCap));
    auto f = Open();
    QFileDialog* dialog = f->OpenDialog1;
    QWidget* list = nullptr;
    QTimer::singleShot(0, [&] {
      auto done = qScopeGuard([&] {
        if (dialog->isVisible()) dialog->reject();
      });
      // Typed into where the screen shows the dialog: a window manager
      // frames and places it after it is shown.
      ASSERT_TRUE(WaitFor([&] {
        return dialog->isVisible() && input.ShownAt(uint32_t(dialog->winId())) == dialog->mapToGlobal(QPoint(0, 0));
      }, kCap)) << "the dialog is not shown where the window has it";
      dialog->setDirectory(Q(folder));
      // The folder read, so the completion has names to offer.
      auto* files = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
      ASSERT_TRUE(files);
      ASSERT_TRUE(WaitFor([&] { return files->model()->rowCount(files->rootIndex()) >= 2; }, kCap));
      auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_TRUE(edit && edit->completer());
      list = edit->completer()->popup();
      // Keys typed before the click has come would land before it: a window
      // manager holds a click on a window until it has seen it.
      bool clicked = false;
      apptest::TOnEvent release(QEvent::MouseButtonRelease, [&](QWidget* w) { clicked = clicked || w == edit; });
      input.MoveTo(edit->mapToGlobal(edit->rect().center()));
      input.Click();
      // Keys go where the display has its focus: the dialog, once active.
      ASSERT_TRUE(WaitFor([&] { return clicked && dialog->isActiveWindow() && edit->hasFocus(); }, kCap));
      for (char c : std::string("clip")) input.Press(uint32_t(c));
      ASSERT_TRUE(WaitFor([&] { return list->isVisible(); }, kCap))
          << "no completion list came up: \"" << edit->text().toStdString() << "\"";
      for (char c : std::string("1.mp4")) input.Press(uint32_t(c));
      ASSERT_TRUE(WaitFor([&] { return edit->text() == "clip1.mp4" && list->isVisible(); }, kCap))
          << edit->text().toStdString();
      input.Press(0xff0d);  // Return
      ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }, kCap));
    });
    f->btnOpenClick();
    ASSERT_TRUE(list);
    ASSERT_TRUE(
        WaitFor([&] { return FileOf(0) == Q(clip) && Cells[0].VideoStatus == 1 && !f->MetaToolBusy(); }, kCap));
    const bool stays = list->isVisible();
    EXPECT_FALSE(stays) << "the completion list stays on the screen after the dialog closed";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    apptest::TModalAnswer answer;
    auto* save = f->ui.btnSaveMeta;
    ASSERT_TRUE(WaitFor([&] { return input.ShownAt(uint32_t(f->winId())) == f->mapToGlobal(QPoint(0, 0)); }, kCap));
    input.MoveTo(save->mapToGlobal(save->rect().center()));
    input.Click();
    // A list left standing takes the click: the press closes it and the
    // Save button never gets one.
    if (stays)
      ASSERT_TRUE(WaitFor([&] { return !list->isVisible(); }, kCap));
    else
      EXPECT_TRUE(answer.Await(1, kCap));
    EXPECT_TRUE(!answer.boxes.isEmpty() && answer.boxes.first().contains(QStringLiteral("Nothing was changed")))
        << "the click on Save did not reach it: " << answer.boxes.join(" | ").toStdString();
    Close(f);
  }
}

}  // namespace
