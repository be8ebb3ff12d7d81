#include "ScreenHostRelay.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#include "ScreenHost.h"

namespace platform {

TScreenHostRelay::TScreenHostRelay(QWindow* window) : QObject(window), FWindow(window) {
  FResizeTimer.setInterval(100);
  connect(&FResizeTimer, &QTimer::timeout, this, [this] { ResizeTick(); });
  FWindow->installEventFilter(this);
}

TScreenHostRelay::~TScreenHostRelay() { Unregister(); }

uintptr_t TScreenHostRelay::ScreenId() {
  if (!FId) Register();
  return FId;
}

void TScreenHostRelay::Register() {
  FId = uintptr_t(FWindow->winId());
  const QSize s = FWindow->size() * FWindow->devicePixelRatio();
  RegisterScreenHost(FId, s.width(), s.height());
}

void TScreenHostRelay::Unregister() {
  FResizeTimer.stop();
  if (!FId) return;
  // The player lets go of the window before it goes.
  UnregisterScreenHost(FId);
  FId = 0;
}

void TScreenHostRelay::ResizeTick() {
  // While a drag goes on, the player keeps the old size.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
  FResizeTimer.stop();
  if (FId) NotifyScreenClient(FId, TScreenNotice::Resized);
}

bool TScreenHostRelay::eventFilter(QObject* watched, QEvent* event) {
  if (watched != FWindow || !FId) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Resize: {
      const QSize s = FWindow->size() * FWindow->devicePixelRatio();
      UpdateScreenHostSize(FId, s.width(), s.height());
      if (ScreenClientResizesAtOnce(FId, false))
        NotifyScreenClient(FId, TScreenNotice::Resized);
      else
        FResizeTimer.start();
      break;
    }
    case QEvent::Expose:
      NotifyScreenClient(FId, TScreenNotice::Exposed);
      break;
    case QEvent::PlatformSurface:
      if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
        Unregister();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace platform
