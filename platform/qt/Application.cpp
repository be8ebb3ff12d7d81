#include "Application.h"

#include <QAbstractNativeEventFilter>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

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

// Qt drops the window manager's close request to a window that a modal
// dialog blocks, so a close asked while a question stands would be lost
// without a word: the request is handed to the window itself, as close()
// hands it (which the window may take or refuse, as for any close).
class TApplication::TBlockedCloseFilter : public QAbstractNativeEventFilter {
public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* m = static_cast<const xcb_client_message_event_t*>(message);
    if (m->format != 32 || !KnowAtoms() || m->type != FProtocols || m->data.data32[0] != FDeleteWindow) return false;
    QWidget* modal = QApplication::activeModalWidget();
    QWidget* target = QWidget::find(WId(m->window));
    // Unblocked windows and the dialogs themselves take it as Qt gives it.
    if (!modal || !target || !target->isWindow() || target == modal || target->isModal()) return false;
    QPointer<QWidget> window = target;
    QMetaObject::invokeMethod(
        target, [window] {
          if (window) window->close();
        },
        Qt::QueuedConnection);
    return true;
  }

private:
  bool KnowAtoms() {
    if (FProtocols && FDeleteWindow) return true;
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return false;
    FProtocols = Atom(c, "WM_PROTOCOLS");
    FDeleteWindow = Atom(c, "WM_DELETE_WINDOW");
    return FProtocols && FDeleteWindow;
  }
  static xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return atom;
  }
  xcb_atom_t FProtocols = XCB_ATOM_NONE, FDeleteWindow = XCB_ATOM_NONE;
};

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv), FCloseFilter(std::make_unique<TBlockedCloseFilter>()) {
  installNativeEventFilter(FCloseFilter.get());
}

TApplication::~TApplication() {
  removeNativeEventFilter(FCloseFilter.get());
  ReleaseSignals();
  if (gSignalFds[0] >= 0) {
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

void TApplication::OnTerminationSignal(std::function<void(int)> handler, QObject* receiver) {
  if (gSignalFds[0] < 0) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalFds[1], QSocketNotifier::Read, this);
    // Read whether or not a handler is set, so a signal left over never
    // stays pending for a later one.
    connect(notifier, &QSocketNotifier::activated, this, [this] { TakeCaughtSignal(); });
  }
  disconnect(FReceiverGone);
  FSignalHandler = std::move(handler);
  if (receiver) FReceiverGone = connect(receiver, &QObject::destroyed, this, [this] { ReleaseSignals(); });
  if (gHandlersInstalled) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &gOldActions[i]);
  gHandlersInstalled = true;
}

void TApplication::TakeCaughtSignal() {
  unsigned char b = 0;
  if (gSignalFds[1] < 0 || ::recv(gSignalFds[1], &b, 1, MSG_DONTWAIT) != 1 || !FSignalHandler) return;
  const auto handler = FSignalHandler;
  handler(int(b));
}

// What the handler acted on is gone: the signals act as before it was set.
void TApplication::ReleaseSignals() {
  disconnect(FReceiverGone);
  FSignalHandler = nullptr;
  if (!gHandlersInstalled) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &gOldActions[i], nullptr);
  gHandlersInstalled = false;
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
