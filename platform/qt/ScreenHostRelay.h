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

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QSize NativeSize() const;

  QWindow* FWindow;
  TScreenHostLink FLink;
};

}  // namespace platform
