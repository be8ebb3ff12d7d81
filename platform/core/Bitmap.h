// A plain in-memory bitmap: what the engine hands out as a picture and what a
// video hook draws on. Rows lie top-down, each padded to a multiple of 4 bytes.
// The pixel layout of each format is stated here once; the application wraps
// Bits() in an image of its toolkit using LayoutOf() and ColorTable().
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

enum TBMPPixelFormat { pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// How the alpha byte of pf32bit is meant: ignored, or real opacity.
enum TAlphaFormat { afIgnored, afDefined };

// Byte layout of one pixel, little-endian as stored in memory.
enum class TPixelLayout {
  Palette8,  // one byte: index into ColorTable() (3-3-2: red low bits, blue high)
  RGB555,    // 16-bit word: x R5 G5 B5, red in the high bits
  RGB565,    // 16-bit word: R5 G6 B5, red in the high bits
  BGR24,     // bytes B, G, R
  BGRA32,    // bytes B, G, R, A (a 0xAARRGGBB word)
};

// The description of a block of pixels, the shape of a DIB's BITMAP header.
struct BITMAP {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;
  uint16_t bmPlanes = 0;
  uint16_t bmBitsPixel = 0;
  void* bmBits = nullptr;
};

class TBitmap;

// The drawing surface of a bitmap; its lock lets a worker thread and the
// owner of the bitmap take turns (as a video hook does).
class TCanvas {
public:
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  bool TryLock() { return FLock.try_lock(); }
  // Fills the whole bitmap with one colour, given as 0xRRGGBB.
  void FillRect(uint32_t rgb);

private:
  friend class TBitmap;
  explicit TCanvas(TBitmap& owner) : FOwner(owner) {}
  TBitmap& FOwner;
  std::recursive_mutex FLock;
};

class TBitmap {
public:
  TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void SetSize(int width, int height);
  TBMPPixelFormat PixelFormat() const { return FPixelFormat; }
  void SetPixelFormat(TBMPPixelFormat fmt);
  TAlphaFormat AlphaFormat() const { return FAlphaFormat; }
  void SetAlphaFormat(TAlphaFormat af) { FAlphaFormat = af; }

  int BitsPerPixel() const { return BitsPerPixelOf(FPixelFormat); }
  int BytesPerLine() const { return FStride; }
  bool Empty() const { return FWidth <= 0 || FHeight <= 0; }
  // Row y, 0 the top row; nullptr outside the bitmap.
  uint8_t* ScanLine(int y);
  const uint8_t* ScanLine(int y) const;
  uint8_t* Bits() { return FPixels.empty() ? nullptr : FPixels.data(); }
  const uint8_t* Bits() const { return FPixels.empty() ? nullptr : FPixels.data(); }
  size_t SizeInBytes() const { return FPixels.size(); }

  // Takes size, format, alpha format and pixels of another bitmap.
  void Assign(const TBitmap& src);
  TCanvas& Canvas() { return FCanvas; }

  static int BitsPerPixelOf(TBMPPixelFormat fmt);
  static TPixelLayout LayoutOf(TBMPPixelFormat fmt);
  // Stride of a row: width × bytes per pixel rounded up to 4 bytes.
  static int StrideOf(TBMPPixelFormat fmt, int width);
  // The 256 colours of pf8bit as 0xAARRGGBB.
  static const std::vector<uint32_t>& ColorTable();

private:
  void Reallocate();
  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
  TBMPPixelFormat FPixelFormat = pf32bit;
  TAlphaFormat FAlphaFormat = afIgnored;
  std::vector<uint8_t> FPixels;
  TCanvas FCanvas;
};

} // namespace platform
