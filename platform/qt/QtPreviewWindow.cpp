/*
 * Provides the Qt preview form. Each bitmap it gets is copied into a QImage under the canvas lock.
 * The form sizes and centres itself on the first bitmap and repaints at once on every one.
 * InstallQtPreviewWindow registers a factory that makes a form per request with the given close
 * callback.
 */
#include "QtPreviewWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "Bitmap.h"
#include "BitmapImage.h"
#include "PreviewWindow.h"

namespace platform {

namespace {

class TPreviewerForm : public QWidget, public IPreviewWindow {
public:
  explicit TPreviewerForm(std::function<void()> AOnClose)
      : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        FOnClose(std::move(AOnClose)) {
    setObjectName("TPreviewerForm");
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  void Paint(TBitmap& ABitmap, const std::string& ACaption) override {
    // The canvas lock is held only while the pixels are copied; after that the form keeps no
    // reference to the bitmap.
    ABitmap.Canvas().Lock();
    FImage = ToQImage(ABitmap);
    ABitmap.Canvas().Unlock();
    if (!FShown) {
      // Sized once, to the first picture; later ones are drawn at the same place.
      setFixedSize(std::max(ABitmap.Width(), 1), std::max(ABitmap.Height(), 1));
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = screen->availableGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
      }
      show();
      FShown = true;
    }
    setWindowTitle(QString::fromStdString(ACaption));
    // repaint draws synchronously, unlike update, which only schedules a paint.
    repaint();  // done before the job's frame goes on
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!FImage.isNull()) painter.drawImage(0, 0, FImage);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A left press hands the move to the window system, so the window is dragged from any point of
    // the picture.
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  }
  void closeEvent(QCloseEvent* event) override {
    if (FOnClose) FOnClose();
    event->accept();
  }

private:
  std::function<void()> FOnClose;
  QImage FImage;
  bool FShown = false;
};

}  // namespace

void InstallQtPreviewWindow() {
  SetPreviewWindowFactory([](std::function<void()> AOnClose) -> std::unique_ptr<IPreviewWindow> {
    return std::make_unique<TPreviewerForm>(std::move(AOnClose));
  });
}

}  // namespace platform
