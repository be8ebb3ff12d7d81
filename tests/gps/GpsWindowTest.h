// A main window in a folder of its own (map pages and language files beside
// it), and reading the map page's state back.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>
#include <QWebEnginePage>
#include <functional>
#include <memory>

#include "AppTestUtil.h"
#include "WindowFixture.h"
#include "ExportSettings.h"
#include "WebBrowser.h"
#include "global.h"
#include "gps.h"
#include "main.h"

// Texts in test failures as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace gpstest {

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

// What the page holds after a track point's texts were sent.
inline QString Pair(int i) {
  return QStringLiteral("[%1,%2]").arg(GpsTrack[size_t(i)].LonText.Text(), GpsTrack[size_t(i)].LatText.Text());
}

using apptest::TModalAnswer;

class GpsWindow : public apptest::WindowTest {
protected:
  // The window with its map page loaded and ready for script calls.
  std::unique_ptr<TFormMain> Open() {
    auto f = WindowTest::Open();
    EXPECT_TRUE(
        WaitFor([&] { return Eval(f->ui.WebBrowser1, "typeof ShowLineAllCords").toString() == "function"; }, 30000));
    return f;
  }

  // window.mapState: "view", "line" and "marker" as compact JSON texts.
  static QString State(platform::TWebBrowser* b, const char* key) {
    QJsonObject s = QJsonDocument::fromJson(Eval(b, "JSON.stringify(window.mapState)").toString().toUtf8()).object();
    QJsonValue v = s[QLatin1String(key)];
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return v.isNull() ? QStringLiteral("null") : QStringLiteral("?");
  }

  // Script calls run in order: a probe call that returns means every call
  // before it has run.
  static void Settle(platform::TWebBrowser* b) { Eval(b, "1"); }
};

}  // namespace gpstest
