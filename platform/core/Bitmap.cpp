/*
 * Keeps a bitmap's pixels in one byte vector, with rows a fixed stride apart, and fills or copies
 * them. SetSize and SetPixelFormat both go through Reallocate, which recomputes the stride and
 * sets every byte to zero, so a change of size or format does not keep the old pixels. FillRect
 * packs one colour with PackColor and copies its low bytes into each pixel while holding the
 * canvas lock.
 */
#include "Bitmap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// A colour as it is stored in one pixel of the format.
uint32_t PackColor(TBMPPixelFormat fmt, uint32_t rgb) {
  // For pf16bit, 0xFF8040 keeps the top 5, 6 and 5 bits of each channel: (31 << 11) | (32 << 5) |
  // 8 = 0xFC08. pf8bit puts red in the low 3 bits and blue in the top 2, the order ColorTable
  // decodes.
  const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  switch (fmt) {
    case pf8bit: return (r >> 5) | ((g >> 5) << 3) | ((b >> 6) << 6);
    case pf15bit: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case pf16bit: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case pf24bit: return rgb & 0xFFFFFF;
    case pf32bit: return 0xFF000000u | (rgb & 0xFFFFFF);
  }
  return 0;
}

} // namespace

void TCanvas::FillRect(uint32_t rgb) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TBitmap& bmp = FOwner;
  // pf15bit and pf16bit both take 2 bytes, so only the low two bytes of the packed word are
  // copied. pixel holds the word little-endian, as TPixelLayout states.
  const int bytes = TBitmap::BitsPerPixelOf(bmp.PixelFormat()) / 8;
  const uint32_t packed = PackColor(bmp.PixelFormat(), rgb);
  uint8_t pixel[4];
  for (int i = 0; i < 4; ++i) pixel[i] = uint8_t(packed >> (8 * i));
  for (int y = 0; y < bmp.Height(); ++y) {
    uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < bmp.Width(); ++x) std::memcpy(row + x * bytes, pixel, bytes);
  }
}

TBitmap::TBitmap() : FCanvas(*this) {}

int TBitmap::BitsPerPixelOf(TBMPPixelFormat fmt) {
  switch (fmt) {
    case pf8bit: return 8;
    case pf15bit:
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
  }
  throw std::invalid_argument("invalid bitmap pixel format");
}

TPixelLayout TBitmap::LayoutOf(TBMPPixelFormat fmt) {
  switch (fmt) {
    case pf8bit: return TPixelLayout::Palette8;
    case pf15bit: return TPixelLayout::RGB555;
    case pf16bit: return TPixelLayout::RGB565;
    case pf24bit: return TPixelLayout::BGR24;
    case pf32bit: return TPixelLayout::BGRA32;
  }
  throw std::invalid_argument("invalid bitmap pixel format");
}

int TBitmap::StrideOf(TBMPPixelFormat fmt, int width) {
  if (width <= 0) return 0;
  // The product is taken in 64 bits, so it cannot overflow before the division. For example,
  // pf24bit with width 5 gives 15 bytes, rounded up to 16.
  const int64_t bytes = int64_t(width) * BitsPerPixelOf(fmt) / 8;
  return int((bytes + 3) & ~int64_t(3));
}

const std::vector<uint32_t>& TBitmap::ColorTable() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      // Each channel's bits are spread over 0..255. Index 7 gives red 7 * 255 / 7 = 255, and index
      // 192 gives blue 3 * 255 / 3 = 255.
      const uint32_t r = (i & 7) * 255 / 7, g = ((i >> 3) & 7) * 255 / 7, b = (i >> 6) * 255 / 3;
      t[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
    return t;
  }();
  return table;
}

void TBitmap::Reallocate() {
  FStride = StrideOf(FPixelFormat, FWidth);
  // A zero height gives no storage, so ScanLine and Bits then return nullptr.
  const size_t size = FHeight > 0 ? size_t(FStride) * size_t(FHeight) : 0;
  FPixels.assign(size, 0);
}

void TBitmap::SetSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // Only an unchanged size keeps the pixels; any other size clears them.
  if (width == FWidth && height == FHeight) return;
  FWidth = width;
  FHeight = height;
  Reallocate();
}

void TBitmap::SetPixelFormat(TBMPPixelFormat fmt) {
  // The format is checked before any field changes, so an invalid value throws and leaves the
  // bitmap as it was.
  BitsPerPixelOf(fmt); // rejects values outside the enumeration
  if (fmt == FPixelFormat) return;
  FPixelFormat = fmt;
  Reallocate();
}

uint8_t* TBitmap::ScanLine(int y) {
  if (y < 0 || y >= FHeight || FPixels.empty()) return nullptr;
  return FPixels.data() + size_t(y) * size_t(FStride);
}

const uint8_t* TBitmap::ScanLine(int y) const {
  if (y < 0 || y >= FHeight || FPixels.empty()) return nullptr;
  return FPixels.data() + size_t(y) * size_t(FStride);
}

void TBitmap::Assign(const TBitmap& src) {
  if (&src == this) return;
  FWidth = src.FWidth;
  FHeight = src.FHeight;
  FStride = src.FStride;
  FPixelFormat = src.FPixelFormat;
  FAlphaFormat = src.FAlphaFormat;
  // The canvas is not taken over; FCanvas and its lock stay bound to this bitmap.
  FPixels = src.FPixels;
}

} // namespace platform
