// A start of the program's user files in this process, after whatever an
// earlier run left: with the window, or without one (the user files alone,
// as the window starts them), its boxes, daily log lines and stderr
// recorded for the test to judge.
#pragma once
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HoldFixture.h"
#include "PlayFixture.h"
#include "journal.h"
#include "steps.h"
#include "userfiles.h"

namespace apptest {

class Starting : public Playing {
protected:
  // True while the start's settle runs.
  bool starting = false;
  // The boxes of the start under way, as shown, and their icons.
  std::vector<QString> shown;
  std::vector<QMessageBox::Icon> icons;
  // The daily log lines of a start without its window, each ending as in
  // the daily log ("\r\n").
  std::string logged;

  // A start in this process whose steps pass through hook; starting is
  // true while its settle runs. Once it has settled (its window up, with
  // window), up runs. The start ends when the watch has nothing left (none
  // of its records, tag or lock, is still watched), its window has closed,
  // or stable says that what is left will stay as it is. Without window the
  // user files are started as the window starts them, their boxes recorded
  // as the window's are once shown.
  std::vector<QString> StartWith(const std::function<int(const char*, const std::string&)>& hook,
                                 const std::function<void()>& up = nullptr,
                                 const std::function<bool()>& stable = nullptr, bool window = false) {
    shown.clear();
    icons.clear();
    logged.clear();
    auto err = std::make_unique<TStderrTo>(dir.file("stderr"));
    // A hook is always on: the copy's step a test sets is the save's.
    SetDurableStepHook(hook ? hook : [](const char*, const std::string&) { return 0; });
    if (window)
      StartWindow(up, stable);
    else
      StartOwner(up, stable);
    SetDurableStepHook(nullptr);
    err.reset();
    return ToldSoFar();
  }

  // The start of the user files alone, as the window makes it; while its
  // watch runs, up. What it told.
  std::vector<QString> StartAlone(const std::function<void()>& up = nullptr,
                                  const std::function<bool()>& stable = nullptr) {
    return StartWith(nullptr, up, stable);
  }

  // Waits for the start's first box.
  bool BoxShown() { return WaitFor([&] { return !shown.empty(); }); }

  void StartWindow(const std::function<void()>& up, const std::function<bool()>& stable) {
    starting = true;
    auto f = std::make_unique<TFormMain>(Q(dir.path()));
    starting = false;
    FormMain = f.get();
    f->show();
    EXPECT_TRUE(WaitFor([&] { return f->isVisible() && bCellsCreated; }));
    const auto drain = [&] {
      QApplication::processEvents();
      while (QMessageBox* box = BoxInFront()) {
        shown.push_back(box->text());
        icons.push_back(box->icon());
        box->setProperty("answered", true);
        box->button(QMessageBox::Ok)->click();
        QApplication::processEvents();
      }
    };
    drain();
    if (up) up();
    // The cap only stops a hang: a record that stays is judged below.
    WaitFor([&] {
      drain();
      return !f->isVisible() || !f->UserFiles().Watching() || (stable && stable());
    }, 30000);
    drain();
    Close(f);
  }

  // The boxes and daily log lines of a start without its window, as the
  // window records them once shown; the rest as with no window at all.
  class TRecorded : public TStderrTeller {
  public:
    explicit TRecorded(Starting& test) : FTest(test) {}
    void Log(const QString& text) override { FTest.logged += text.toStdString() + "\r\n"; }
    void Box(TSeverity severity, const QString& text) override {
      FTest.shown.push_back(text);
      FTest.icons.push_back(severity == TSeverity::Warning ? QMessageBox::Warning : QMessageBox::Information);
      ::Journal().Told(text);
    }

  private:
    Starting& FTest;
  };

  void StartOwner(const std::function<void()>& up, const std::function<bool()>& stable) {
    TRecorded teller(*this);
    auto files = std::make_unique<TUserFiles>(teller);
    starting = true;
    files->Settle(Q(dir.path()) + "/");
    starting = false;
    QApplication::processEvents();
    if (up) up();
    // The cap only stops a hang: a record that stays is judged below.
    WaitFor([&] {
      QApplication::processEvents();
      return !files->Watching() || (stable && stable());
    }, 30000);
    // The boxes its last turn posted.
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }

  // What the start under way has told so far: its boxes, and what it wrote
  // on stderr (once its window is closing, say), judged as a box is.
  std::vector<QString> ToldSoFar() const {
    std::vector<QString> told = shown;
    const QString text = QString::fromStdString(ReadAll(dir.file("stderr")));
    static const QRegularExpression line(QStringLiteral("(?:^|\n)talvex: "));
    const QStringList parts = text.split(line);
    // The first part is what came before the first such line.
    for (qsizetype i = 1; i < parts.size(); ++i)
      if (!parts[i].trimmed().isEmpty()) told.push_back(parts[i].trimmed());
    return told;
  }
};

}  // namespace apptest
