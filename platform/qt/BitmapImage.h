// The engine's bitmaps as Qt images.
#pragma once
#include <QImage>

#include "Bitmap.h"

namespace platform {

// A deep copy of the bitmap's pixels; a null image for an empty bitmap.
QImage ToQImage(const TBitmap& bitmap);

}  // namespace platform
