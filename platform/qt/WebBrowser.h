// The embedded browser of the map pane: loads a local page, reports when the
// document is complete and runs script text in the page. Script calls are
// fire-and-forget: failures (no page yet, a missing function, a script
// error) are swallowed and nothing is read back.
#pragma once
#include <QWebEngineView>

namespace platform {

class TWebBrowser : public QWebEngineView {
  Q_OBJECT
public:
  explicit TWebBrowser(QWidget* parent = nullptr);

  void Navigate(const QString& fileName);
  bool Busy() const { return FBusy; }
  // Runs code in the page's window; only the language "JavaScript" runs.
  void ExecScript(const QString& code, const QString& language);

signals:
  void DocumentComplete();

protected:
  bool event(QEvent* e) override;

private:
  bool FBusy = false;
};

}  // namespace platform
