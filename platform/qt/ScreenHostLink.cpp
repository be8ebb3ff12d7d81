#include "ScreenHostLink.h"

#include <QGuiApplication>

namespace platform {

TScreenHostLink::TScreenHostLink() {
  FResizeTimer.setInterval(100);
  QObject::connect(&FResizeTimer, &QTimer::timeout, &FResizeTimer, [this] { ResizeTick(); });
}

void TScreenHostLink::Register(TScreenId AId, QSize ASize) {
  FId = AId;
  RegisterScreenHost(FId, ASize.width(), ASize.height());
}

void TScreenHostLink::Unregister() {
  FResizeTimer.stop();
  if (!FId) return;
  UnregisterScreenHost(FId);
  FId = 0;
}

void TScreenHostLink::Resized(QSize ASize) {
  if (!FId) return;
  UpdateScreenHostSize(FId, ASize.width(), ASize.height());
  if (ScreenClientResizesAtOnce(FId, false))
    NotifyScreenClient(FId, TScreenNotice::Resized);
  else
    FResizeTimer.start();
}

void TScreenHostLink::ResizeTick() {
  // While a drag goes on, the player keeps the old size.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
  FResizeTimer.stop();
  if (FId) NotifyScreenClient(FId, TScreenNotice::Resized);
}

}  // namespace platform
