#include "VideoPanel.h"

#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>

namespace platform {

namespace {

// A native child that Qt never paints over: its content belongs to the
// player drawing into it.
class TNativeHost : public QWidget {
public:
  explicit TNativeHost(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
  }
  QPaintEngine* paintEngine() const override { return nullptr; }

protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

TVideoPanel::TVideoPanel(QWidget* parent) : QWidget(parent), FHost(new TNativeHost(this)) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  setAutoFillBackground(true);
  setMouseTracking(true);
  FHost->installEventFilter(this);
  installEventFilter(this);
}

quintptr TVideoPanel::HostHandle() { return quintptr(FHost->winId()); }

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
  if (watched == FHost || watched == this) {
    if (MouseEvent(event)) return false;
    if (watched == FHost && event->type() == QEvent::Resize) {
      auto* r = static_cast<QResizeEvent*>(event);
      emit HostResized(r->size().width(), r->size().height());
    }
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
