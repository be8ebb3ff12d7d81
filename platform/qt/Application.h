// The application object: an error that escapes an event handler is shown
// in an error box instead of ending the program; termination signals close
// the main window in order; a close request to a window that a modal dialog
// blocks reaches that window.
#pragma once
#include <QApplication>
#include <QPointer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class TApplication : public QApplication {
  Q_OBJECT
public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;
  bool notify(QObject* receiver, QEvent* event) override;

  // SIGTERM, SIGINT and SIGHUP run handler on the GUI thread (once each);
  // with a receiver, only for as long as it lives: once it is gone, a signal
  // that came before is dropped and later ones act as they did before the
  // handler was set. A later call takes the place of an earlier one.
  void OnTerminationSignal(std::function<void(int)> handler, QObject* receiver = nullptr);
  // Runs the handler now for a signal caught while no events were served
  // (a start's work before its window is up), rather than once they are.
  void TakeCaughtSignal();

  // Error box of an unhandled error; does not block the caller.
  static void ShowError(const QString& text);
  // Message box titled "Information"; callable from any thread, never blocks.
  static void ShowInformation(const QString& text);

  // Environment the embedded browser and the X event loop need, set before
  // the application object is made (the browser's when the caller has not
  // set it).
  static void PrepareEnvironment();

private:
  void ReleaseSignals();
  std::function<void(int)> FSignalHandler;
  QMetaObject::Connection FReceiverGone;
  class TBlockedCloseFilter;
  std::unique_ptr<TBlockedCloseFilter> FCloseFilter;
};

}  // namespace platform
