// The window's panels driven by real key presses and focus changes: the
// category box adds what is typed and Enter moves on.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QGroupBox>
#include <QRadioButton>
#include <QtTest/QTest>

#include "Progrs.h"
#include "ThumbList.h"
#include "WindowFixture.h"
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
      QCoreApplication::processEvents();
      QStringList cut = CutTexts(d);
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

TEST_F(Panels, ListItemFactsStandOnTheirLinesWithoutBareLabels) {
  std::string recorder = dir.file(fixtures::RecorderName("DEV01", "U17", "20200131235959", "x"));
  std::string plain = dir.file("abc.mp4");
  fixtures::WriteVideo(recorder, apptest::SmallVideo(1));
  fixtures::WriteVideo(plain, apptest::SmallVideo(2));
  auto f = Open();
  auto* list = f->ui.VideoFileList;
  // The list column at its default width of 350 pixels.
  EXPECT_EQ(f->ui.plPlayList->width(), 350);
  QFontMetrics top(platform::TThumbList::TopFont()), facts(platform::TThumbList::FactFont());
  for (int lang = 0; lang < 3; ++lang) {
    LanguageIndex = lang;
    f->SetLanguage();
    f->ClearVideoFileList();
    f->wmdropfiles({Q(recorder), Q(plain)});
    ASSERT_EQ(list->ImageCount(), 2);
    QString size = TFormMain::FileSizeToStr(f->ItemRec(0)->FileSize) + ", 00:01";
    QString date, time, dev, user;
    TFormMain::GetFileInfo(Q(recorder), dev, user, date, time);
    EXPECT_EQ(list->InfoText(0), Msg(67) + " " + date + "\n" + Msg(68) + " 11:59 PM");
    EXPECT_EQ(list->BottomText(0), Msg(69) + " U17\n" + Msg(70) + " " + size);
    // No name facts: only the size has a value.
    EXPECT_EQ(list->TopText(1), "");
    EXPECT_EQ(list->InfoText(1), "");
    EXPECT_EQ(list->BottomText(1), Msg(70) + " " + TFormMain::FileSizeToStr(f->ItemRec(1)->FileSize) + ", 00:01");

    // In the list's default width each fact is one line, and all of them
    // fit into the item.
    QRect room = platform::TThumbList::TextRect(list->visualItemRect(list->item(0)));
    QStringList lines = (list->InfoText(0) + "\n" + list->BottomText(0)).split('\n');
    for (const QString& line : lines)
      EXPECT_LE(facts.horizontalAdvance(line), room.width()) << lang << " " << line.toStdString();
    EXPECT_LE(top.height() + 4 + facts.lineSpacing() * lines.size() + 4, room.height()) << lang;
  }
  Close(f);
}

}  // namespace
