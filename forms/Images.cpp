/*
 * Draws every icon and picture the forms use with QPainter at run time. Each function starts from
 * a transparent square canvas, turns on antialiasing and picks the shapes by index or name:
 * MainImage gives 24-pixel button icons, FontIcon 20-pixel rating stars, MapIcon 16-pixel map
 * markers, and NamedImage a few other pictures chosen by string. An unknown index gets a small dot
 * and an unknown name an empty canvas. Each call paints its picture afresh.
 */
#include "Images.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

namespace forms {

namespace {

// The transparent fill is needed because a new QPixmap holds undefined pixels.
QPixmap Canvas(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  return pm;
}

// An isosceles triangle in the box x0, y0, w, h: with right true the tip is at the middle of the
// right edge, otherwise at the middle of the left edge. Example: Triangle(7, 4, 12, 16, true)
// gives (7,4), (19,12), (7,20).
QPolygonF Triangle(double x0, double y0, double w, double h, bool right) {
  if (right) return QPolygonF({QPointF(x0, y0), QPointF(x0 + w, y0 + h / 2), QPointF(x0, y0 + h)});
  return QPolygonF({QPointF(x0 + w, y0), QPointF(x0, y0 + h / 2), QPointF(x0 + w, y0 + h)});
}

// Ten points, 36 degrees apart, alternate between the outer radius r and the inner radius 0.45r,
// starting straight up because y grows downward; for r = 8.5 the inner points lie about 3.8 from
// the centre.
QPolygonF Star(double cx, double cy, double r) {
  QPolygonF poly;
  for (int i = 0; i < 10; ++i) {
    double a = -M_PI / 2 + i * M_PI / 5;
    double rr = (i % 2) ? r * 0.45 : r;
    poly << QPointF(cx + rr * std::cos(a), cy + rr * std::sin(a));
  }
  return poly;
}

}  // namespace

QIcon MainImage(int index) {
  QPixmap pm = Canvas(24);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ink(0x30, 0x40, 0x60);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  // The brush starts as the dark ink colour; cases that need another colour or an outline set
  // brush and pen themselves.
  switch (index) {
    case imgOpen:
      p.setBrush(QColor(0xE8, 0xB0, 0x30));
      p.drawRect(3, 8, 18, 12);
      p.drawRect(3, 5, 8, 4);
      break;
    case imgBegin:
      p.drawRect(5, 5, 3, 14);
      p.drawPolygon(Triangle(8, 5, 11, 14, false));
      break;
    case imgBack:
      p.drawPolygon(Triangle(2, 5, 10, 14, false));
      p.drawPolygon(Triangle(11, 5, 10, 14, false));
      break;
    case imgPrevStep:
      p.drawPolygon(Triangle(5, 5, 11, 14, false));
      p.drawRect(17, 5, 3, 14);
      break;
    case imgPlay:
      p.drawPolygon(Triangle(7, 4, 12, 16, true));
      break;
    case imgNextStep:
      p.drawRect(4, 5, 3, 14);
      p.drawPolygon(Triangle(9, 5, 11, 14, true));
      break;
    case imgPause:
      p.drawRect(6, 5, 4, 14);
      p.drawRect(14, 5, 4, 14);
      break;
    case imgForward:
      p.drawPolygon(Triangle(3, 5, 10, 14, true));
      p.drawPolygon(Triangle(12, 5, 10, 14, true));
      break;
    case imgEnd:
      p.drawPolygon(Triangle(5, 5, 11, 14, true));
      p.drawRect(16, 5, 3, 14);
      break;
    case imgSetup:
      // Draws a ring of radius 6 around (12,12) plus eight spokes 45 degrees apart, each running
      // from radius 7 to 10.
      p.setPen(QPen(ink, 3));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(12, 12), 6, 6);
      for (int i = 0; i < 8; ++i) {
        double a = i * M_PI / 4;
        p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                   QPointF(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)));
      }
      break;
    case imgMap:
      p.setBrush(QColor(0x3C, 0x9A, 0x50));
      p.drawRect(3, 4, 18, 16);
      p.setBrush(QColor(0xD0, 0x30, 0x30));
      p.drawEllipse(QPointF(12, 10), 4, 4);
      p.drawPolygon(QPolygonF({QPointF(8.5, 11), QPointF(15.5, 11), QPointF(12, 18)}));
      break;
    case imgSave:
      p.drawRect(4, 4, 16, 16);
      p.setBrush(Qt::white);
      p.drawRect(7, 5, 10, 6);
      break;
    case imgGoto:
      p.drawPolygon(QPolygonF({QPointF(12, 20), QPointF(5, 10), QPointF(19, 10)}));
      p.drawRect(10, 3, 4, 8);
      break;
    case imgLoopOn:
    case imgLoopOff: {
      // imgLoopOn and imgLoopOff share one shape and differ only in colour: red for on, ink for
      // off.
      p.setPen(QPen(index == imgLoopOn ? QColor(0xD0, 0x30, 0x30) : ink, 2.5));
      p.setBrush(Qt::NoBrush);
      // QPainter takes arc angles in sixteenths of a degree, so this draws 300 degrees from 30,
      // leaving a 60-degree gap on the right side.
      p.drawArc(QRectF(4, 4, 16, 16), 30 * 16, 300 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(index == imgLoopOn ? QColor(0xD0, 0x30, 0x30) : ink);
      p.drawPolygon(QPolygonF({QPointF(17, 2), QPointF(22, 8), QPointF(15, 9)}));
      break;
    }
    // Any index not listed draws a small dot, so an unknown index still gives a visible icon.
    default:
      p.drawEllipse(QPointF(12, 12), 4, 4);
      break;
  }
  return QIcon(pm);
}

QPixmap FontIcon(int index) {
  QPixmap pm = Canvas(20);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor gold(0xF5, 0xC5, 0x18);
  p.setPen(QPen(gold, 1.5));
  // Only StarFilled gets the gold fill; any other index draws the gold outline alone.
  p.setBrush(index == StarFilled ? QBrush(gold) : QBrush(Qt::NoBrush));
  p.drawPolygon(Star(10, 10.5, 8.5));
  return pm;
}

QIcon MapIcon(int index) {
  QPixmap pm = Canvas(16);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Index 0 gives a blue marker and any other index a green one.
  p.setBrush(index == 0 ? QColor(0x2E, 0x6F, 0xD8) : QColor(0x3C, 0x9A, 0x50));
  p.drawEllipse(QPointF(8, 6), 5, 5);
  p.drawPolygon(QPolygonF({QPointF(3.5, 7.5), QPointF(12.5, 7.5), QPointF(8, 15)}));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(8, 6), 2, 2);
  return QIcon(pm);
}

QPixmap NamedImage(const QString& name) {
  if (name == QLatin1String("pngimg0") || name == QLatin1String("pngimg1")) {
    // The two names differ only in size, 48 pixels for the name ending in 0 and 72 for the other;
    // every coordinate is a fraction of s, so the shape scales, and the pen width s/16 comes to 3
    // or 4.5 pixels.
    int s = name.endsWith('0') ? 48 : 72;
    QPixmap pm = Canvas(s);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor grey(0x90, 0x90, 0x90);
    p.setPen(QPen(grey, s / 16.0));
    p.setBrush(Qt::NoBrush);
    QRectF body(s * 0.1, s * 0.3, s * 0.55, s * 0.4);
    p.drawRoundedRect(body, s * 0.05, s * 0.05);
    p.drawPolygon(QPolygonF({QPointF(s * 0.65, s * 0.45), QPointF(s * 0.9, s * 0.32),
                             QPointF(s * 0.9, s * 0.68), QPointF(s * 0.65, s * 0.55)}));
    p.drawLine(QPointF(s * 0.08, s * 0.08), QPointF(s * 0.92, s * 0.92));
    return pm;
  }
  // Only fullscreen0 gets a 24-pixel canvas; any other name gets 16 pixels, and a name that
  // matches no branch below returns that canvas empty.
  QPixmap pm = Canvas(name == QLatin1String("fullscreen0") ? 24 : 16);
  int s = pm.width();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ink(0x30, 0x40, 0x60);
  p.setPen(QPen(ink, 1.5));
  p.setBrush(ink);
  // Both names share the speaker outline; the name ending in 1 adds two arcs, the other a red
  // cross.
  if (name == QLatin1String("snd1") || name == QLatin1String("snd0")) {
    p.drawPolygon(QPolygonF({QPointF(2, 6), QPointF(5, 6), QPointF(9, 2), QPointF(9, 14), QPointF(5, 10), QPointF(2, 10)}));
    p.setBrush(Qt::NoBrush);
    if (name.endsWith('1')) {
      p.drawArc(QRectF(7, 4, 6, 8), -60 * 16, 120 * 16);
      p.drawArc(QRectF(7, 1, 9, 14), -60 * 16, 120 * 16);
    } else {
      p.setPen(QPen(QColor(0xD0, 0x30, 0x30), 1.5));
      p.drawLine(11, 5, 15, 11);
      p.drawLine(15, 5, 11, 11);
    }
  } else if (name == QLatin1String("pic")) {
    p.drawRoundedRect(QRectF(1, 4, 14, 10), 2, 2);
    p.drawRect(QRectF(5, 2, 6, 3));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8, 9), 3, 3);
  } else if (name == QLatin1String("fullscreen0")) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 2.5));
    // a and b are the corner positions 3 pixels in from each edge, and l is the length of each
    // bracket arm; on the 24-pixel canvas b is 21.
    const double a = 3, b = s - 3, l = 6;
    p.drawPolyline(QPolygonF({QPointF(a, a + l), QPointF(a, a), QPointF(a + l, a)}));
    p.drawPolyline(QPolygonF({QPointF(b - l, a), QPointF(b, a), QPointF(b, a + l)}));
    p.drawPolyline(QPolygonF({QPointF(a, b - l), QPointF(a, b), QPointF(a + l, b)}));
    p.drawPolyline(QPolygonF({QPointF(b - l, b), QPointF(b, b), QPointF(b, b - l)}));
  } else if (name == QLatin1String("folder")) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE8, 0xB0, 0x30));
    p.drawRect(QRectF(1, 5, 14, 9));
    p.drawRect(QRectF(1, 3, 6, 3));
  }
  return pm;
}

}  // namespace forms
