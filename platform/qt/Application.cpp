#include "Application.h"

#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
int gSignalFds[2] = {-1, -1};
struct sigaction gOldActions[3];
const int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
bool gHandlersInstalled = false;

void OnSignal(int sig) {
  unsigned char b = (unsigned char)sig;
  if (gSignalFds[0] >= 0) {
    ssize_t ignored = ::write(gSignalFds[0], &b, 1);
    (void)ignored;
  }
}

void ShowBox(QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The program ends with its main window, also while such a box is open.
  box->setAttribute(Qt::WA_QuitOnClose, false);
  box->setModal(false);
  box->show();
}
}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

TApplication::~TApplication() {
  if (gHandlersInstalled) {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &gOldActions[i], nullptr);
    gHandlersInstalled = false;
    ::close(gSignalFds[0]);
    ::close(gSignalFds[1]);
    gSignalFds[0] = gSignalFds[1] = -1;
  }
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowError(QStringLiteral("Unknown error."));
  }
  return false;
}

void TApplication::OnTerminationSignal(std::function<void(int)> handler) {
  if (gHandlersInstalled) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalFds[1], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [handler] {
    unsigned char b = 0;
    if (::read(gSignalFds[1], &b, 1) == 1) handler(int(b));
  });
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &gOldActions[i]);
  gHandlersInstalled = true;
}

void TApplication::ShowError(const QString& text) {
  ShowBox(QMessageBox::Critical, QApplication::applicationDisplayName(), text);
}

void TApplication::ShowInformation(const QString& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, [text] { ShowBox(QMessageBox::Information, QStringLiteral("Information"), text); },
                            Qt::QueuedConnection);
}

void TApplication::PrepareEnvironment() {
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Software rendering works everywhere, also on a virtual display.
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "xcb");
  // Qt's glib loop takes X events only on a pass that still sees the wake-up
  // its reader thread gave; on a busy machine another source can use that
  // wake-up up first, and an X event (a close request) then waits for the
  // next one to come. Qt's own loop reads the X queue on every pass.
  qputenv("QT_NO_GLIB", "1");
  // The browser's start-up report is no news to the user.
  if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES")) qputenv("QT_LOGGING_RULES", "qt.webenginecontext.debug=false");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace platform
