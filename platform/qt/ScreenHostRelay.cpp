/*
 * Attaches a screen host link to a QWindow through an event filter. The window is registered
 * lazily, on the first ScreenId call. From then on its resizes go to Resized and its other events
 * go to WindowEvent.
 */
#include "ScreenHostRelay.h"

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

void TScreenHostRelay::LetGo() {
  QWindow* w = FWindow;
  // Called on the maker's thread: the window goes on its own thread.
  if (FLink.Unregister([w] { QMetaObject::invokeMethod(w, [w] { delete w; }, Qt::QueuedConnection); })) return;
  w->setVisible(false);
  w->setParent(nullptr);
}

QSize TScreenHostRelay::NativeSize() const { return FWindow->size() * FWindow->devicePixelRatio(); }

bool TScreenHostRelay::eventFilter(QObject* watched, QEvent* event) {
  if (watched != FWindow || !FLink.Id()) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::Resize)
    FLink.Resized(NativeSize());
  else
    FLink.WindowEvent(event);
  return QObject::eventFilter(watched, event);
}

}  // namespace platform
