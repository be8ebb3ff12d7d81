#include "VideoPanel.h"

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPlatformSurfaceEvent>
#include <QTimer>
#include <QWindow>

#include "ScreenHostRelay.h"

namespace platform {

namespace {

// Has the X server fill the native window with black wherever it is shown,
// uncovered or enlarged. Qt gives its OpenGL windows no background, so a
// window nobody draws into would keep whatever was on the screen there
// before (another cell's frame, a closed dialog).
void BlackBackground(QWindow* w) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  // Qt's X11 layer has the library loaded already.
  static void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return;
  using TChange = xcb_void_cookie_t (*)(xcb_connection_t*, xcb_window_t, uint32_t, const void*);
  using TClear = xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_window_t, int16_t, int16_t, uint16_t, uint16_t);
  using TFlush = int (*)(xcb_connection_t*);
  static auto change = reinterpret_cast<TChange>(dlsym(lib, "xcb_change_window_attributes"));
  static auto clear = reinterpret_cast<TClear>(dlsym(lib, "xcb_clear_area"));
  static auto flush = reinterpret_cast<TFlush>(dlsym(lib, "xcb_flush"));
  if (!change || !clear || !flush) return;
  const uint32_t black = 0;
  change(x11->connection(), xcb_window_t(w->winId()), XCB_CW_BACK_PIXEL, &black);
  clear(x11->connection(), 0, xcb_window_t(w->winId()), 0, 0, 0, 0);
  flush(x11->connection());
}

}  // namespace

TVideoPanel::TVideoPanel(QWidget* parent)
    : QWidget(parent), FFrame(new QWindow), FHostWindow(new QWindow(FFrame)) {
  // A window of its own for the player. Its surfaces are OpenGL ones: a
  // raster child window would break the flushing of a window that also
  // holds the map's browser.
  FFrame->setSurfaceType(QSurface::OpenGLSurface);
  FFrame->installEventFilter(this);
  FHostWindow->setSurfaceType(QSurface::OpenGLSurface);
  FHostWindow->installEventFilter(this);
  FHostWindow->setVisible(true);
  // Keys belong to the window's controls. The player's library may still
  // hand the native window the input focus (it does so without a window
  // manager): then it goes back at once to the control that had it.
  for (QWindow* w : {FFrame, FHostWindow}) w->setFlag(Qt::WindowDoesNotAcceptFocus);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now) FKeyboard = now;
  });
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
    // Also when the native window that took it goes and the focus with it.
    bool ours = w == FFrame || w == FHostWindow;
    bool lost = !w && FHadFocus;
    FHadFocus = ours;
    if (ours || lost) QMetaObject::invokeMethod(this, [this] { GiveBackFocus(0); }, Qt::QueuedConnection);
  });
  FRelay = new TScreenHostRelay(FHostWindow);
  FHost = QWidget::createWindowContainer(FFrame, this);
  FHost->setMouseTracking(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setAutoFillBackground(true);
  setMouseTracking(true);
  FHost->installEventFilter(this);
  installEventFilter(this);
}

void TVideoPanel::GiveBackFocus(int tries) {
  QWindow* focus = QGuiApplication::focusWindow();
  if (focus && focus != FFrame && focus != FHostWindow) return;
  // Not activateWindow(): the window counts as active while a child of it
  // has the focus.
  if (QWindow* top = window()->windowHandle()) top->requestActivate();
  if (FKeyboard) FKeyboard->setFocus(Qt::OtherFocusReason);
  // The display may answer late, or the focus be taken again meanwhile.
  if (tries < 20) QTimer::singleShot(50, this, [this, tries] { GiveBackFocus(tries + 1); });
}

quintptr TVideoPanel::HostHandle() { return quintptr(FRelay->ScreenId()); }

void TVideoPanel::ShowLogo(const QPixmap& pm) {
  FLogo = pm;
  FHost->setVisible(pm.isNull());
  update();
}

bool TVideoPanel::MouseEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) emit Clicked();
      return true;
    case QEvent::MouseButtonDblClick:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) emit DoubleClicked();
      return true;
    case QEvent::MouseMove:
      emit MouseMoved();
      return true;
    default:
      return false;
  }
}

bool TVideoPanel::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == FFrame || watched == FHostWindow) && event->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
    BlackBackground(static_cast<QWindow*>(watched));
  if (watched == FFrame && event->type() == QEvent::Resize)
    FHostWindow->setGeometry(QRect(QPoint(0, 0), FFrame->size()));
  if (watched == FHostWindow || watched == FFrame || watched == FHost || watched == this) {
    if (MouseEvent(event)) return false;
  }
  return QWidget::eventFilter(watched, event);
}

void TVideoPanel::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  if (FLogo.isNull()) return;
  QPainter p(this);
  p.drawPixmap((width() - FLogo.width()) / 2, (height() - FLogo.height()) / 2, FLogo);
}

void TVideoPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  FHost->setGeometry(rect());
}

}  // namespace platform
