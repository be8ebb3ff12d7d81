#include "WebBrowser.h"

#include <QChildEvent>
#include <QUrl>
#include <QWebEnginePage>

namespace platform {

namespace {
// Script errors of the page stay out of the program's output.
class TQuietPage : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;
protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};
}  // namespace

TWebBrowser::TWebBrowser(QWidget* parent) : QWebEngineView(parent) {
  setPage(new TQuietPage(this));
  setAcceptDrops(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(this, &QWebEngineView::loadStarted, this, [this] { FBusy = true; });
  connect(this, &QWebEngineView::loadFinished, this, [this](bool) {
    FBusy = false;
    emit DocumentComplete();
  });
}

// Files dropped on the map pane belong to the window (the file list), not
// to the page, which would navigate away from the map: the view's inner
// render widget, made after the view, must not take drops either.
bool TWebBrowser::event(QEvent* e) {
  if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildPolished) {
    if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child())) w->setAcceptDrops(false);
  }
  return QWebEngineView::event(e);
}

void TWebBrowser::Navigate(const QString& fileName) { setUrl(QUrl::fromLocalFile(fileName)); }

void TWebBrowser::ExecScript(const QString& code, const QString& language) {
  if (language.compare(QStringLiteral("JavaScript"), Qt::CaseInsensitive) != 0) return;
  // Errors end in the quiet page's console; the result is not used.
  page()->runJavaScript(code);
}

}  // namespace platform
