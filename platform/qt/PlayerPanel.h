// A cell's video panel: a native child window that a player draws into.
// Hand ScreenId() to the player as its screen handle (Open's or TryOpen's
// AScreenHandle, or ScreenHandle). Qt never paints over the panel; its
// resize, uncovering, close and end reach the player drawing into it. A
// resize reaches it once the primary mouse button is up (a drag has ended),
// unless the player asks for resizes at once.
#pragma once
#include <QWidget>
#include <cstdint>

#include "ScreenHostLink.h"

namespace platform {

class TPlayerPanel : public QWidget {
  Q_OBJECT
public:
  explicit TPlayerPanel(QWidget* parent = nullptr);
  ~TPlayerPanel() override;
  // The native window id (made here when it does not exist yet); GUI thread.
  uintptr_t ScreenId();
  // Nothing paints here but the player.
  QPaintEngine* paintEngine() const override { return nullptr; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

private:
  void Register();
  QSize NativeSize() const;

  TScreenHostLink FLink;
};

}  // namespace platform
