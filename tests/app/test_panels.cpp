// The window's panels driven by real key presses and focus changes: the
// category box adds what is typed and Enter moves on.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QScreen>
#include <QScopeGuard>
#include <QScrollBar>
#include <QtTest/QTest>

#include "Progrs.h"
#include "ThumbList.h"
#include "WindowFixture.h"
#include "XInput.h"
#include "settings.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

class Panels : public apptest::WindowTest {
protected:
  // The window shown and active, so key presses and focus changes reach it.
  std::unique_ptr<TFormMain> OpenActive() {
    auto f = Open();
    f->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(f.get()));
    return f;
  }

  // The texts of a shown dialog that its widgets cut: each text's room
  // (label, button with its mark, group title, list entry) against the
  // widget's own size.
  static QStringList CutTexts(QWidget* dialog) {
    QStringList cut;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(dialog)) continue;
      QString text;
      QSize need;
      if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
        need = l->sizeHint();
      } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text();
        need = b->sizeHint();
      } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = g->title();
        need = g->minimumSizeHint();
      } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < c->count(); ++i) text += c->itemText(i) + QLatin1Char(' ');
        need = c->sizeHint();
      }
      if (text.trimmed().isEmpty()) continue;
      if (need.width() > w->width() || need.height() > w->height())
        cut << QStringLiteral("%1 \"%2\": needs %3x%4, has %5x%6")
                   .arg(w->objectName(), text.trimmed())
                   .arg(need.width())
                   .arg(need.height())
                   .arg(w->width())
                   .arg(w->height());
    }
    return cut;
  }

  static QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }
};

TEST_F(Panels, TypedCategoryJoinsTheListAndEnterMovesToTheComment) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& head : {std::string(), bom}) {
    WriteAll(dir.file("Category.txt"), head + "b\r\nA\r\n");
    auto f = OpenActive();
    auto* box = f->ui.cbTitle;
    ASSERT_EQ(Items(box), (QStringList{"b", "A"}));

    // A click into the box, the text typed, Tab to leave it.
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }));
    QTest::keyClicks(box, "c");
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_TRUE(WaitFor([&] { return !box->hasFocus(); }));
    EXPECT_EQ(Items(box), (QStringList{"A", "b", "c"}));
    EXPECT_EQ(box->currentText(), "c");

    // Back in and out again without a change: nothing more is added.
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }));
    f->ui.memComment->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(WaitFor([&] { return f->ui.memComment->hasFocus(); }));
    EXPECT_EQ(Items(box), (QStringList{"A", "b", "c"}));

    // Enter in the box moves to the comment and adds no item of its own.
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(WaitFor([&] { return f->ui.memComment->hasFocus(); }));
    EXPECT_EQ(Items(box), (QStringList{"A", "b", "c"}));

    // Opening the box's own list is no leaving of it: the text typed before
    // joins the list when the box is left afterwards.
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }));
    box->lineEdit()->clear();
    QTest::keyClicks(box, "D");
    box->showPopup();
    ASSERT_TRUE(WaitFor([&] { return box->view()->isVisible(); }));
    EXPECT_EQ(Items(box), (QStringList{"A", "b", "c"}));
    box->hidePopup();
    ASSERT_TRUE(WaitFor([&] { return box->hasFocus(); }));
    QTest::keyClick(box, Qt::Key_Tab);
    ASSERT_TRUE(WaitFor([&] { return !box->hasFocus(); }));
    EXPECT_EQ(Items(box), (QStringList{"A", "b", "c", "D"}));

    Close(f);
    EXPECT_EQ(ReadAll(dir.file("Category.txt")), head + "A\r\nb\r\nc\r\nD\r\n") << (head.empty() ? "plain" : "BOM");
  }
}

// Tab and Shift+Tab move the focus on from the comment, typed at the keyboard.
TEST_F(Panels, TabMovesOnFromTheComment) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  auto f = OpenActive();
  auto* memo = f->ui.memComment;
  const QPoint at = memo->mapToGlobal(memo->rect().center());
  input.Click(at.x(), at.y());
  ASSERT_TRUE(WaitFor([&] { return memo->hasFocus(); }));
  input.Press('a');
  ASSERT_TRUE(WaitFor([&] { return memo->toPlainText() == "a"; }));
  input.Press(0xff09);  // Tab
  EXPECT_TRUE(WaitFor([&] { return !memo->hasFocus(); }));
  input.Chord(0xffe1, 0xff09);  // Shift+Tab
  EXPECT_TRUE(WaitFor([&] { return memo->hasFocus(); }));
  EXPECT_EQ(memo->toPlainText(), "a");
  Close(f);
}

// The settings dialog's lists, opened by a click, show their items on the
// screen: not a black box, without a window manager and under one.
TEST_F(Panels, TheSettingsListsDraw) {
  constexpr int kCap = 60000;  // only stops a hang: a busy machine delays the manager
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
    apptest::TWindowManager wm;
    if (managed) ASSERT_TRUE(wm.Start(input, kCap));
    auto f = Open();
    QStringList drawn;
    QTimer::singleShot(0, [&] {
      auto done = qScopeGuard([] {
        if (FormSettings) FormSettings->reject();
      });
      // Clicked where the screen shows it: a window manager frames and
      // places the dialog after it is shown, and the window learns where.
      ASSERT_TRUE(WaitFor([&] {
        return FormSettings && FormSettings->isVisible() &&
               input.ShownAt(uint32_t(FormSettings->winId())) == FormSettings->mapToGlobal(QPoint(0, 0));
      }, kCap)) << "the dialog is not shown where the window has it";
      for (QComboBox* box : {FormSettings->ui.cbLanguage, FormSettings->ui.cbMap}) {
        const QPoint at = box->mapToGlobal(box->rect().center());
        input.Click(at.x(), at.y());
        ASSERT_TRUE(WaitFor([&] { return box->view()->isVisible(); }, kCap)) << qPrintable(box->objectName());
        // Lit pixels of the open list, as the screen shows them.
        auto lit = [&] {
          QWidget* popup = box->view()->window();
          const QRect r(popup->mapToGlobal(QPoint(0, 0)), popup->size());
          const QImage shot =
              QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
          int n = 0;
          for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) n += qGray(shot.pixel(x, y)) > 128;
          return n > shot.width() * shot.height() / 2;
        };
        if (WaitFor(lit, kCap)) drawn << box->objectName();
        box->hidePopup();
        ASSERT_TRUE(WaitFor([&] { return !box->view()->isVisible(); }, kCap));
      }
    });
    f->btnSetupClick();
    EXPECT_EQ(drawn, (QStringList{"cbLanguage", "cbMap"}));
    Close(f);
  }
}

TEST_F(Panels, EveryDialogShowsItsTextsWholeInEveryLanguage) {
  auto f = Open();
  for (int lang = 0; lang < 3; ++lang) {
    LanguageIndex = lang;
    f->SetLanguage();
    ASSERT_FALSE(Msg(57).isEmpty());
    TFormExport exportDialog(f->SaveDialog(), f.get());
    TFormSettings settings(f.get());
    TFormProg progress(f.get());
    progress.ui.lbPercent->setText(QStringLiteral("100%"));
    for (QDialog* d : {static_cast<QDialog*>(&exportDialog), static_cast<QDialog*>(&settings),
                       static_cast<QDialog*>(&progress)}) {
      d->show();
      ASSERT_TRUE(WaitFor([&] { return d->isVisible(); }));
      // Laid out once the dialog's own events have come, which a busy
      // machine delays.
      QStringList cut;
      WaitFor([&] {
        cut = CutTexts(d);
        return cut.isEmpty();
      });
      EXPECT_TRUE(cut.isEmpty()) << "language " << lang << ", " << d->objectName().toStdString() << ": "
                                 << cut.join("; ").toStdString();
      d->hide();
    }
    // The export dialog keeps at least its own size.
    EXPECT_GE(exportDialog.width(), 444);
    EXPECT_GE(exportDialog.height(), 200);
  }
  Close(f);
}

TEST_F(Panels, ListItemTextsStayInTheirOwnRowsAndFitTheColumn) {
  // A name with a user id, one without, and one without any name facts; in
  // three folders, so the list scrolls.
  const std::vector<std::string> names = {fixtures::RecorderName("DEV01", "U17", "20200131235959", "x"),
                                          fixtures::RecorderName("DEV01", "", "20200131235959", "x"), "abc.mp4"};
  QStringList files;
  for (const char* folder : {"a", "b", "c"}) {
    QDir().mkpath(Q(dir.file(folder)));
    for (size_t k = 0; k < names.size(); ++k) {
      std::string file = dir.file(std::string(folder) + "/" + names[k]);
      fixtures::WriteVideo(file, apptest::SmallVideo(int(k)));
      files << Q(file);
    }
  }
  auto f = Open();
  auto* list = f->ui.VideoFileList;
  QWidget* view = list->viewport();
  // Text pixels: the top text's red or the facts' black.
  auto ink = [](QRgb p) { return qGray(p) < 110 || (qRed(p) > 150 && qGreen(p) < 90 && qBlue(p) < 90); };
  // Every row wholly in sight shows texts inside its own text column: none
  // missing, none cut at the row's bottom, none running past the column.
  // Read from the screen once it shows the list as it now stands.
  auto rowsRight = [&](QString& why) {
    const QPoint at = view->mapToGlobal(QPoint(0, 0));
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), view->width(), view->height())
                      .toImage()
                      .convertToFormat(QImage::Format_RGB32);
    why = QStringLiteral("the screen does not show the list yet");
    if (shot != view->grab().toImage().convertToFormat(QImage::Format_RGB32)) return false;
    for (int i = 0; i < list->count(); ++i) {
      QRect row = list->visualItemRect(list->item(i));
      if ((row & view->rect()) != row) continue;
      QRect text = platform::TThumbList::TextRect(row);
      int first = -1, last = -1, beyond = 0;
      for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = text.left(); x < row.right(); ++x) {
          if (!ink(shot.pixel(x, y))) continue;
          if (x > text.right()) ++beyond;
          if (first < 0) first = y;
          last = y;
        }
      why = QStringLiteral("row %1 at %2: ink from %3 to %4, %5 beyond the column")
                .arg(i).arg(row.top()).arg(first).arg(last).arg(beyond);
      if (first < 0 || last > row.bottom() - 2 || beyond > 0) return false;
    }
    return true;
  };
  for (int lang = 0; lang < 3; ++lang) {
    LanguageIndex = lang;
    f->SetLanguage();
    f->ClearVideoFileList();
    f->wmdropfiles(files);
    ASSERT_EQ(list->ImageCount(), files.size());
    // The texts: the labels stand also where a value is empty.
    for (int i = 0; i < list->count(); ++i) {
      QString dev, user, date, time;
      TFormMain::GetFileInfo(files[i], dev, user, date, time);
      EXPECT_EQ(list->TopText(i), dev);
      EXPECT_EQ(list->InfoText(i), Msg(67) + " " + date + "  " + Msg(68) + " " + time) << i;
      EXPECT_EQ(list->BottomText(i), Msg(69) + " " + user + "  " + Msg(70) + " " +
                                         TFormMain::FileSizeToStr(f->ItemRec(i)->FileSize) + ", 00:01")
          << i;
    }
    EXPECT_TRUE(list->BottomText(1).startsWith(Msg(69) + "   " + Msg(70) + " "));
    EXPECT_EQ(list->InfoText(2), Msg(67) + "   " + Msg(68) + " ");

    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_TRUE(WaitFor([&] { return bar->maximum() > bar->minimum(); }));
    for (int v = bar->minimum(); v <= bar->maximum(); ++v) {
      bar->setValue(v);
      QString why;
      ASSERT_TRUE(WaitFor([&] { return rowsRight(why); }, 5000))
          << "language " << lang << ", scrolled to " << v << ": " << why.toStdString();
    }
  }
  Close(f);
}

}  // namespace
