// The video panel of a cell: a black panel holding a native child window
// that a player draws into, or, while there is nothing to play, a logo in
// the middle. Clicks, double clicks and mouse moves over either are
// reported; the native window's resizes and uncovering reach its player.
// The native window never takes the keyboard focus from the window's
// controls.
#pragma once
#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QWindow;

namespace platform {

class TScreenHostRelay;

class TVideoPanel : public QWidget {
  Q_OBJECT
public:
  explicit TVideoPanel(QWidget* parent = nullptr);
  ~TVideoPanel() override;

  // The native window handle the player draws into.
  quintptr HostHandle();
  QWidget* Host() const { return FHost; }

  // Shows pm centred instead of the host window; a null pixmap shows the
  // host window again.
  void ShowLogo(const QPixmap& pm);
  bool LogoShown() const { return !FLogo.isNull(); }
  // Shows the host window again in place of the logo, the display itself
  // filling it with the logo's picture until the player draws over it: a
  // player that draws before the host is shown again draws into nothing,
  // and the host would be black until its next picture. ShowLogo ends it.
  // False (the logo stays) where the display cannot take the picture.
  bool ShowHostOverLogo();
  bool BackdropShown() const { return !FBackdrop.isNull(); }
  QSize LogoSize() const { return FLogo.size(); }

signals:
  void Clicked();
  void DoubleClicked();
  void MouseMoved();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  bool MouseEvent(QEvent* event);
  // Hands the keyboard back to the window's control that had it.
  void GiveBackFocus(int tries);
  // FFrame moves with the panel; the player draws into FHostWindow, a child
  // of it that always lies at its origin, so a player that puts its window
  // back where it first found it cannot misplace it.
  QWindow* FFrame;
  QWindow* FHostWindow;
  TScreenHostRelay* FRelay;
  QWidget* FHost;
  QPixmap FLogo;
  QImage FBackdrop;  // what the display fills the host window with, else black
  QPointer<QWidget> FKeyboard;  // the control that last had the keyboard
  bool FHadFocus = false;        // the native window took the focus last
};

}  // namespace platform
