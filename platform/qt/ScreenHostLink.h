// A host window's side of the screen host registry, shared by the panels a
// player draws into: the registered id, and a resize passed on to the player
// at once when it asks for that, else once the primary mouse button is up (a
// drag has ended).
#pragma once
#include <QEvent>
#include <QSize>
#include <QTimer>

#include "ScreenHost.h"

namespace platform {

class TScreenHostLink {
public:
  TScreenHostLink();
  TScreenHostLink(const TScreenHostLink&) = delete;
  TScreenHostLink& operator=(const TScreenHostLink&) = delete;
  // 0 while not registered.
  TScreenId Id() const { return FId; }
  void Register(TScreenId AId, QSize ASize);
  // The player lets go of the window before this returns. A renderer still
  // being made on it: with AEndLater, False at once and AEndLater runs once
  // the making lets go (on its thread); without, waits for it.
  bool Unregister(std::function<void()> AEndLater = nullptr);
  void Resized(QSize ASize);
  // Passes ANotice on to the player, when registered.
  void Notify(TScreenNotice ANotice);
  // An event of the host's native window: an expose is passed on, and the
  // link ends before the native surface goes.
  void WindowEvent(QEvent* AEvent);

private:
  void ResizeTick();

  TScreenId FId = 0;
  QTimer FResizeTimer;
};

}  // namespace platform
