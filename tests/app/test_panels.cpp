// The window's panels driven by real key presses and focus changes: the
// category box adds what is typed and Enter moves on.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QtTest/QTest>

#include "WindowFixture.h"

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

}  // namespace
