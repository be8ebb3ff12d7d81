/*
 * Converts an engine bitmap to a QImage. It wraps the bitmap's pixels in a temporary view of the
 * matching Qt format and returns a deep copy of that view.
 */
#include "BitmapImage.h"

namespace platform {

QImage ToQImage(const TBitmap& bitmap) {
  if (bitmap.Empty() || !bitmap.Bits()) return QImage();
  QImage::Format fmt;
  switch (TBitmap::LayoutOf(bitmap.PixelFormat())) {
    case TPixelLayout::Palette8: fmt = QImage::Format_Indexed8; break;
    case TPixelLayout::RGB555: fmt = QImage::Format_RGB555; break;
    case TPixelLayout::RGB565: fmt = QImage::Format_RGB16; break;
    case TPixelLayout::BGR24: fmt = QImage::Format_BGR888; break;
    case TPixelLayout::BGRA32:
    default:
      // BGRA32 and any unlisted layout become 32-bit, and the alpha channel counts only when the
      // bitmap marks it as defined.
      fmt = bitmap.AlphaFormat() == afDefined ? QImage::Format_ARGB32 : QImage::Format_RGB32;
      break;
  }
  QImage view(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.BytesPerLine(), fmt);
  if (fmt == QImage::Format_Indexed8) {
    QList<QRgb> table;
    for (uint32_t c : TBitmap::ColorTable()) table << QRgb(c);
    view.setColorTable(table);
  }
  // The view borrows the bitmap's bits, so the copy is what lets the result outlive them.
  return view.copy();
}

}  // namespace platform
