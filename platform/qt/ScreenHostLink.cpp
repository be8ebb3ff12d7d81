/*
 * Wraps one registration in the screen host registry. Every call does nothing while the id is 0. A
 * resize is passed on either at once or after a 100 ms timer that keeps waiting while the left
 * button is down.
 */
#include "ScreenHostLink.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <utility>

namespace platform {

TScreenHostLink::TScreenHostLink() {
  FResizeTimer.setInterval(100);
  QObject::connect(&FResizeTimer, &QTimer::timeout, &FResizeTimer, [this] { ResizeTick(); });
}

void TScreenHostLink::Register(TScreenId AId, QSize ASize) {
  FId = AId;
  RegisterScreenHost(FId, ASize.width(), ASize.height());
}

bool TScreenHostLink::Unregister(std::function<void()> AEndLater) {
  FResizeTimer.stop();
  if (!FId) return true;
  // std::exchange zeroes the id before the registry is told, so the link reads as unregistered
  // from then on.
  return UnregisterScreenHost(std::exchange(FId, 0), std::move(AEndLater));
}

void TScreenHostLink::Resized(QSize ASize) {
  if (!FId) return;
  UpdateScreenHostSize(FId, ASize.width(), ASize.height());
  if (ScreenClientResizesAtOnce(FId, false))
    Notify(TScreenNotice::Resized);
  else
    FResizeTimer.start();
}

void TScreenHostLink::Notify(TScreenNotice ANotice) {
  if (FId) NotifyScreenClient(FId, ANotice);
}

void TScreenHostLink::WindowEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::Expose)
    Notify(TScreenNotice::Exposed);
  else if (AEvent->type() == QEvent::PlatformSurface &&
           static_cast<QPlatformSurfaceEvent*>(AEvent)->surfaceEventType() ==
               QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
    Unregister();
}

void TScreenHostLink::ResizeTick() {
  // While a drag goes on, the player keeps the old size.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
  FResizeTimer.stop();
  Notify(TScreenNotice::Resized);
}

}  // namespace platform
