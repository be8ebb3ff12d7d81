// A main window in a temporary application folder: map pages, language
// files and a home of its own.
#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QWebEnginePage>
#include <functional>
#include <memory>

#include "AppTestUtil.h"
#include "ExportSettings.h"
#include "WebBrowser.h"
#include "XInput.h"
#include "main.h"

namespace apptest {

// openbox on the display from Start until the object goes.
class TWindowManager {
public:
  TWindowManager() = default;
  TWindowManager(const TWindowManager&) = delete;
  TWindowManager& operator=(const TWindowManager&) = delete;
  ~TWindowManager() {
    if (FWm.state() == QProcess::NotRunning) return;
    FWm.terminate();
    if (!FWm.waitForFinished(10000)) FWm.kill();
    FWm.waitForFinished();
  }

  // Starts it and waits until it frames windows.
  ::testing::AssertionResult Start(Input& input, int capMs) {
    FWm.setProcessChannelMode(QProcess::ForwardedChannels);
    FWm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!FWm.waitForStarted())
      return ::testing::AssertionFailure() << "openbox is not installed (scripts/setup.sh installs it)";
    if (!WaitFor([&] { return input.WindowManagerRunning(); }, capMs))
      return ::testing::AssertionFailure() << "openbox frames no window";
    return ::testing::AssertionSuccess();
  }

private:
  QProcess FWm;
};

// The message box in front: a modal one, else a box that only reports,
// which the window shows without waiting for it (a wait's own box is none).
inline QMessageBox* BoxInFront() {
  if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return box;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w);
        box && box->isVisible() && !box->property("answered").toBool() && box->objectName() != "HoldWait" &&
        box->objectName() != "ToolWait")
      return box;
  return nullptr;
}

// Calls onEvent with every widget that gets an event of type while it
// lives, as it gets it.
class TOnEvent : public QObject {
public:
  TOnEvent(QEvent::Type type, std::function<void(QWidget*)> onEvent) : FType(type), FOnEvent(std::move(onEvent)) {
    qApp->installEventFilter(this);
  }
  ~TOnEvent() override { qApp->removeEventFilter(this); }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == FType && watched->isWidgetType()) FOnEvent(static_cast<QWidget*>(watched));
    return false;
  }

private:
  QEvent::Type FType;
  std::function<void(QWidget*)> FOnEvent;
};

// Answers the modal windows that come up while a handler runs: message
// boxes are recorded and closed (a question with questionAnswer), the export
// dialog goes to onDialog.
class TModalAnswer {
public:
  std::function<void(TFormExport*)> onDialog;
  QStringList boxes;
  QMessageBox::StandardButton questionAnswer = QMessageBox::No;

  TModalAnswer() {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (auto* box = BoxInFront()) {
        box->setProperty("answered", true);
        boxes << box->text();
        if (box->button(QMessageBox::Yes))
          box->button(questionAnswer)->click();
        else
          box->done(QMessageBox::Ok);
      } else if (auto* dlg = qobject_cast<TFormExport*>(w); dlg && dlg->isVisible() && onDialog) {
        auto f = onDialog;
        onDialog = nullptr;
        f(dlg);
      }
    });
    timer.start();
  }

  // Boxes that only report stand after the handler that showed them has
  // returned: waits until n of them have been answered.
  bool Await(int n, int capMs = 60000) {
    return WaitFor([&] { return boxes.size() >= n; }, capMs);
  }

private:
  QTimer timer;
};

class WindowTest : public ::testing::Test {
protected:
  fixtures::TempDir dir{"appwin"};
  QString home;

  void SetUp() override {
    QDir().mkpath(Q(dir.file("LibAV")));
    for (const char* f : {"baidu.html", "google.html", "mapview.js"})
      QFile::copy(QStringLiteral(TALVEX_SOURCE_DIR "/LibAV/") + f, Q(dir.file("LibAV/")) + f);
    for (int i = 0; i < 3; ++i)
      QFile::copy(QStringLiteral(TALVEX_SOURCE_DIR "/app/lang/Language%1.ini").arg(i),
                  Q(dir.file("")) + QStringLiteral("Language%1.ini").arg(i));
    // Default folders land in a home of our own.
    home = Q(dir.file("home"));
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    Messages.clear();
  }

  // The result of a script run in the page.
  static QVariant Eval(platform::TWebBrowser* b, const QString& code) {
    QVariant result;
    bool done = false;
    b->page()->runJavaScript(code, [&](const QVariant& v) {
      result = v;
      done = true;
    });
    WaitFor([&] { return done; });
    return result;
  }

  // Today's file of the program's own log (of the instance run from
  // folder, when given).
  std::string DailyLog(const std::string& folder = "") const {
    QDate d = QDate::currentDate();
    const std::string log = "log/" + d.toString("yyyyMM").toStdString() + "/" + d.toString("yyyyMMdd").toStdString() +
                            ".txt";
    return ReadAll(folder.empty() ? dir.file(log) : folder + "/" + log);
  }

  std::string Ini() const { return dir.file("ZidIzavez10.ini"); }

  // A window of the process under the caption, its id ("" when none yet).
  // Other tests may show windows of the same caption on the same display
  // at the same time.
  static QString WindowOf(qint64 pid, const QByteArray& caption = "Talvex Multiple Channel Player V2.1") {
    return WindowsOf(pid, caption).value(0);
  }
  static QStringList WindowsOf(qint64 pid, const QByteArray& caption) {
    QStringList found;
    const QByteArray pidText = QByteArray::number(pid);
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    tree.waitForFinished();
    for (const QByteArray& line : tree.readAllStandardOutput().split('\n')) {
      if (!line.contains("\"" + caption + "\"")) continue;
      QString id = QString::fromLatin1(line.trimmed().split(' ').value(0));
      QProcess prop;
      prop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID")});
      prop.waitForFinished();
      if (prop.readAllStandardOutput().trimmed().endsWith("= " + pidText)) found << id;
    }
    return found;
  }

  // A recording that arrives locked; its path.
  std::string LockedVideo(const std::string& name, int seed) {
    LockKey = DefaultLockKey;
    std::string file = dir.file(name);
    fixtures::WriteVideo(file, apptest::SmallVideo(seed));
    EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
    return file;
  }

  std::unique_ptr<TFormMain> Open() {
    auto f = std::make_unique<TFormMain>(Q(dir.path()));
    FormMain = f.get();
    f->show();
    EXPECT_TRUE(WaitFor([&] { return f->isVisible() && bCellsCreated; }));
    return f;
  }

  void Close(std::unique_ptr<TFormMain>& f) {
    f->close();
    f.reset();
    bCellsCreated = false;
  }

  // Answers the next message box with button, noting its icon and text.
  // Polls without blocking, so it also works while the window runs a
  // nested event loop of its own before the box appears.
  struct TBoxSeen {
    bool Shown = false;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QString Text;
  };
  static std::shared_ptr<TBoxSeen> AnswerNextBox(QMessageBox::StandardButton button = QMessageBox::Ok) {
    auto seen = std::make_shared<TBoxSeen>();
    auto* poll = new QTimer;
    poll->setInterval(10);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, poll, [seen, button, poll, started] {
      auto* box = BoxInFront();
      if (!box || !box->isVisible()) {
        // No box after two minutes: this answer is not needed any more.
        if (started->elapsed() > 120000) {
          poll->stop();
          poll->deleteLater();
        }
        return;
      }
      seen->Shown = true;
      seen->Icon = box->icon();
      seen->Text = box->text();
      box->setProperty("answered", true);
      poll->stop();
      poll->deleteLater();
      box->button(button)->click();
    });
    poll->start();
    return seen;
  }
};

}  // namespace apptest
