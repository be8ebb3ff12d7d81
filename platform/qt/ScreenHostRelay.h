// Makes a native QWindow a host a player can draw into: registers it by its
// window id and passes its resize (once the primary mouse button is up,
// unless the player wants resizes at once), uncovering and end on to the
// player attached to it.
#pragma once
#include <QObject>
#include <QSize>
#include <cstdint>

#include "ScreenHostLink.h"

class QWindow;

namespace platform {

class TScreenHostRelay : public QObject {
public:
  explicit TScreenHostRelay(QWindow* window);
  ~TScreenHostRelay() override;
  uintptr_t ScreenId();
  // The window's owner goes without waiting for a renderer still being made
  // on it: the player lets go of it at once, and such a making keeps the
  // window, hidden and taken from its parent, until it lets go; the window
  // is deleted then. Else the window goes with its parent as before.
  void LetGo();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QSize NativeSize() const;

  QWindow* FWindow;
  TScreenHostLink FLink;
};

}  // namespace platform
