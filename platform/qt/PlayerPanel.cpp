#include "PlayerPanel.h"

#include <dlfcn.h>

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <cstdio>
#include <mutex>

#include "ScreenHost.h"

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

int LogXError(void*, TXErrorEvent* e) {
  std::fprintf(stderr, "X error %d (request %d) on 0x%lx\n", e ? e->error_code : 0, e ? e->request_code : 0,
               e ? e->resourceid : 0UL);
  return 0;
}

void InstallXErrorHandler() {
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
  FResizeTimer.setInterval(100);
  connect(&FResizeTimer, &QTimer::timeout, this, [this] { ResizeTick(); });
  Register();
}

TPlayerPanel::~TPlayerPanel() { Unregister(); }

uintptr_t TPlayerPanel::ScreenId() {
  if (!FId) Register();
  return FId;
}

QSize TPlayerPanel::NativeSize() const { return size() * devicePixelRatioF(); }

void TPlayerPanel::Register() {
  const uintptr_t id = uintptr_t(winId());
  if (QWindow* w = windowHandle()) {
    w->removeEventFilter(this);
    w->installEventFilter(this);
  }
  if (id == FId) return;
  Unregister();
  FId = id;
  const QSize s = NativeSize();
  RegisterScreenHost(FId, s.width(), s.height());
}

void TPlayerPanel::Unregister() {
  FResizeTimer.stop();
  if (!FId) return;
  // The player lets go of the window before it goes.
  UnregisterScreenHost(FId);
  FId = 0;
}

void TPlayerPanel::SizeChanged() {
  if (!FId) return;
  const QSize s = NativeSize();
  UpdateScreenHostSize(FId, s.width(), s.height());
  if (ScreenClientResizesAtOnce(FId, false)) {
    NotifyScreenClient(FId, TScreenNotice::Resized);
  } else {
    FResizeTimer.start();
  }
}

void TPlayerPanel::ResizeTick() {
  // While a drag goes on, the player keeps the old size.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
  FResizeTimer.stop();
  NotifyScreenClient(FId, TScreenNotice::Resized);
}

bool TPlayerPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle()) {
    switch (event->type()) {
      case QEvent::Expose:
        if (FId) NotifyScreenClient(FId, TScreenNotice::Exposed);
        break;
      case QEvent::PlatformSurface:
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
          Unregister();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool TPlayerPanel::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      SizeChanged();
      break;
    case QEvent::Paint:
      if (FId) NotifyScreenClient(FId, TScreenNotice::Exposed);
      return true;
    case QEvent::Close:
      // The player stops; the panel stays.
      if (FId) NotifyScreenClient(FId, TScreenNotice::Closed);
      event->ignore();
      return true;
    case QEvent::WinIdChange:
      if (FId && uintptr_t(internalWinId()) != FId) {
        Unregister();
        if (internalWinId()) Register();
      }
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

}  // namespace platform
