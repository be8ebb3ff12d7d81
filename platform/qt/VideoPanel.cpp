#include "VideoPanel.h"

#include <dlfcn.h>
#include <algorithm>
#include <type_traits>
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

// The few X requests the panel makes itself, on Qt's own connection (so
// they keep their order with Qt's map and unmap requests). Qt's X11 layer
// has the library loaded already.
struct TXcb {
  decltype(&xcb_change_window_attributes) change = nullptr;
  decltype(&xcb_clear_area) clear = nullptr;
  decltype(&xcb_flush) flush = nullptr;
  decltype(&xcb_generate_id) id = nullptr;
  decltype(&xcb_get_setup) setup = nullptr;
  decltype(&xcb_setup_pixmap_formats) formats = nullptr;
  decltype(&xcb_setup_pixmap_formats_length) formatCount = nullptr;
  decltype(&xcb_get_maximum_request_length) maxRequest = nullptr;
  decltype(&xcb_get_geometry) geometry = nullptr;
  decltype(&xcb_get_geometry_reply) geometryReply = nullptr;
  decltype(&xcb_create_pixmap) createPixmap = nullptr;
  decltype(&xcb_free_pixmap) freePixmap = nullptr;
  decltype(&xcb_create_gc) createGc = nullptr;
  decltype(&xcb_free_gc) freeGc = nullptr;
  decltype(&xcb_put_image) putImage = nullptr;

  // The functions and Qt's connection, or null off X11.
  static const TXcb* Get(xcb_connection_t*& conn) {
    static const TXcb loaded = [] {
      TXcb x;
      void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (!lib) return x;
      auto load = [lib](auto& f, const char* name) { f = reinterpret_cast<std::decay_t<decltype(f)>>(dlsym(lib, name)); };
      load(x.change, "xcb_change_window_attributes");
      load(x.clear, "xcb_clear_area");
      load(x.flush, "xcb_flush");
      load(x.id, "xcb_generate_id");
      load(x.setup, "xcb_get_setup");
      load(x.formats, "xcb_setup_pixmap_formats");
      load(x.formatCount, "xcb_setup_pixmap_formats_length");
      load(x.maxRequest, "xcb_get_maximum_request_length");
      load(x.geometry, "xcb_get_geometry");
      load(x.geometryReply, "xcb_get_geometry_reply");
      load(x.createPixmap, "xcb_create_pixmap");
      load(x.freePixmap, "xcb_free_pixmap");
      load(x.createGc, "xcb_create_gc");
      load(x.freeGc, "xcb_free_gc");
      load(x.putImage, "xcb_put_image");
      return x;
    }();
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    conn = x11 ? x11->connection() : nullptr;
    if (!conn || !loaded.change || !loaded.clear || !loaded.flush) return nullptr;
    return &loaded;
  }
  bool CanDraw() const {
    return id && setup && formats && formatCount && maxRequest && geometry && geometryReply && createPixmap &&
           freePixmap && createGc && freeGc && putImage;
  }
};

// Has the X server fill the native window with black wherever it is shown,
// uncovered or enlarged; clear paints it black at once. Qt gives its OpenGL
// windows no background, so a window nobody draws into would keep whatever
// was on the screen there before (another cell's frame, a closed dialog).
void BlackBackground(QWindow* w, bool clear) {
  xcb_connection_t* c = nullptr;
  const TXcb* x = TXcb::Get(c);
  if (!x) return;
  const uint32_t black = 0;
  x->change(c, xcb_window_t(w->winId()), XCB_CW_BACK_PIXEL, &black);
  if (clear) x->clear(c, 0, xcb_window_t(w->winId()), 0, 0, 0, 0);
  x->flush(c);
}

// Has the X server fill the native window with picture (fitted, centred, on
// black) wherever nothing is drawn over it: from the moment it is mapped,
// with nobody to draw it. False where the display's pixel layout is not
// the 32-bit one this writes. A window not given its size yet (made while
// hidden) is drawn for the size it is to have.
bool PictureBackground(QWindow* w, const QImage& picture, const QSize& toHave = QSize()) {
  xcb_connection_t* c = nullptr;
  const TXcb* x = TXcb::Get(c);
  if (!x || !x->CanDraw() || picture.isNull()) return false;
  const xcb_window_t win = xcb_window_t(w->winId());
  const xcb_setup_t* setup = x->setup(c);
  xcb_get_geometry_reply_t* geo = x->geometryReply(c, x->geometry(c, win), nullptr);
  if (!geo) return false;
  const uint8_t depth = geo->depth;
  free(geo);
  // The size Qt gives it: the server may not have taken a resize yet.
  const QSize size = w->size().isEmpty() ? toHave : w->size() * w->devicePixelRatio();
  const int width = size.width(), height = size.height();
  const bool fits = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && (depth == 24 || depth == 32) &&
              width > 0 && height > 0;
  const xcb_format_t* formats = x->formats(setup);
  bool wide = false;
  for (int i = 0; i < x->formatCount(setup); ++i)
    if (formats[i].depth == depth) wide = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad == 32;
  if (!fits || !wide) return false;
  QImage canvas(width, height, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  {
    const QImage fitted = picture.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter p(&canvas);
    p.drawImage((width - fitted.width()) / 2, (height - fitted.height()) / 2, fitted);
  }
  const xcb_pixmap_t pixmap = x->id(c);
  x->createPixmap(c, depth, pixmap, win, uint16_t(width), uint16_t(height));
  const xcb_gcontext_t gc = x->id(c);
  x->createGc(c, gc, pixmap, 0, nullptr);
  // In bands that each fit in one request.
  const int stride = int(canvas.bytesPerLine());
  const int rows = std::max(1, int((uint64_t(x->maxRequest(c)) * 4 - 64) / uint64_t(stride)));
  for (int y = 0; y < height; y += rows) {
    const int n = std::min(rows, height - y);
    x->putImage(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(width), uint16_t(n), 0, int16_t(y), 0, depth,
                uint32_t(stride * n), canvas.constScanLine(y));
  }
  x->change(c, win, XCB_CW_BACK_PIXMAP, &pixmap);
  // The window keeps the pixmap for as long as it is its background.
  x->freeGc(c, gc);
  x->freePixmap(c, pixmap);
  x->flush(c);
  return true;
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

// A renderer still being made on the host window keeps that window until it
// is made; the window's thread does not wait for it.
TVideoPanel::~TVideoPanel() {
  FHostWindow->removeEventFilter(this);
  FRelay->LetGo();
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
  if (!FBackdrop.isNull()) {
    FBackdrop = QImage();
    BlackBackground(FHostWindow, false);
  }
  FLogo = pm;
  FHost->setVisible(pm.isNull());
  update();
}

bool TVideoPanel::ShowHostOverLogo() {
  if (FLogo.isNull()) return false;
  const QImage picture = FLogo.toImage();
  if (!PictureBackground(FHostWindow, picture, size() * devicePixelRatio())) return false;
  FBackdrop = picture;
  FLogo = QPixmap();
  FHost->setVisible(true);
  update();
  return true;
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
    BlackBackground(static_cast<QWindow*>(watched), true);
  if (watched == FFrame && event->type() == QEvent::Resize)
    FHostWindow->setGeometry(QRect(QPoint(0, 0), FFrame->size()));
  // The picture fitted anew.
  if (watched == FHostWindow && event->type() == QEvent::Resize && !FBackdrop.isNull())
    PictureBackground(FHostWindow, FBackdrop);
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
