/*
 * Makes the panel a native child window and registers its window id with the screen host registry
 * through FLink. The panel's own resize, paint, close and window-id-change events are forwarded to
 * that link. An event filter on the panel's QWindow passes expose and surface-destruction events
 * on too. Register runs again whenever the native window changes, from WinIdChange or from
 * ScreenId.
 */
#include "PlayerPanel.h"

#include <dlfcn.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdio>
#include <mutex>


namespace platform {

namespace {

// An X error (a request on a window that has just gone) must not end the
// process, which Xlib's own handler does: it is logged and passed over.
struct TXErrorEvent {
  int type;
  void* display;
  unsigned long resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

// Logs the error code, request code and resource id (0 for each when no event is given), then
// returns, so the process goes on.
int LogXError(void*, TXErrorEvent* e) {
  std::fprintf(stderr, "X error %d (request %d) on 0x%lx\n", e ? e->error_code : 0, e ? e->request_code : 0,
               e ? e->resourceid : 0UL);
  return 0;
}

void InstallXErrorHandler() {
  // The handler is installed at most once per process, however many panels are made, and only on
  // the xcb platform.
  static std::once_flag once;
  std::call_once(once, [] {
    if (QGuiApplication::platformName() != "xcb") return;
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (!x11) return;
    using THandler = int (*)(void*, TXErrorEvent*);
    using TSetHandler = THandler (*)(THandler);
    if (auto set = reinterpret_cast<TSetHandler>(dlsym(x11, "XSetErrorHandler"))) set(&LogXError);
  });
}

}  // namespace

TPlayerPanel::TPlayerPanel(QWidget* parent) : QWidget(parent) {
  InstallXErrorHandler();
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_PaintOnScreen);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // Drops and context menus go on to the parent.
  setAcceptDrops(false);
  Register();
}

TPlayerPanel::~TPlayerPanel() { FLink.Unregister(); }

uintptr_t TPlayerPanel::ScreenId() {
  if (!FLink.Id()) Register();
  return FLink.Id();
}

QSize TPlayerPanel::NativeSize() const { return size() * devicePixelRatioF(); }

void TPlayerPanel::Register() {
  // winId() creates the native window when it does not exist yet.
  const uintptr_t id = uintptr_t(winId());
  if (QWindow* w = windowHandle()) {
    // The filter is reattached on each call, so a window handle that is new after a recreation
    // gets it too.
    w->removeEventFilter(this);
    w->installEventFilter(this);
  }
  // The same id is already registered, so the registry is left as it is.
  if (id == FLink.Id()) return;
  FLink.Unregister();
  FLink.Register(id, NativeSize());
}

bool TPlayerPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle()) FLink.WindowEvent(event);
  return QWidget::eventFilter(watched, event);
}

bool TPlayerPanel::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      FLink.Resized(NativeSize());
      break;
    case QEvent::Paint:
      FLink.Notify(TScreenNotice::Exposed);
      // Paint is consumed without drawing anything; the player redraws on the Exposed notice.
      return true;
    case QEvent::Close:
      // The player stops; the panel stays.
      FLink.Notify(TScreenNotice::Closed);
      // Ignoring the close keeps the widget open.
      event->ignore();
      return true;
    case QEvent::WinIdChange:
      // A changed id ends the old registration. A new one is made only if a native window exists
      // again.
      if (FLink.Id() && uintptr_t(internalWinId()) != FLink.Id()) {
        FLink.Unregister();
        if (internalWinId()) Register();
      }
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

}  // namespace platform
