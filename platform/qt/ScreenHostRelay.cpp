#include "ScreenHostRelay.h"

#include <QPlatformSurfaceEvent>
#include <QWindow>

#include "ScreenHost.h"

namespace platform {

TScreenHostRelay::TScreenHostRelay(QWindow* window) : QObject(window), FWindow(window) {
  FWindow->installEventFilter(this);
}

TScreenHostRelay::~TScreenHostRelay() { FLink.Unregister(); }

uintptr_t TScreenHostRelay::ScreenId() {
  if (!FLink.Id()) FLink.Register(uintptr_t(FWindow->winId()), NativeSize());
  return FLink.Id();
}

QSize TScreenHostRelay::NativeSize() const { return FWindow->size() * FWindow->devicePixelRatio(); }

bool TScreenHostRelay::eventFilter(QObject* watched, QEvent* event) {
  if (watched != FWindow || !FLink.Id()) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Resize:
      FLink.Resized(NativeSize());
      break;
    case QEvent::Expose:
      NotifyScreenClient(FLink.Id(), TScreenNotice::Exposed);
      break;
    case QEvent::PlatformSurface:
      if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
        FLink.Unregister();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace platform
