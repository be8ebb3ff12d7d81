/*
 * Converts decoded pictures in any FFmpeg pixel format to and from one packed RGB buffer laid out
 * for the chosen bitmap format, and copies that buffer into or out of a TBitmap. Changing the
 * format goes through ApplyFormat, which drops the buffer's description, so PictureToRGB must run
 * again before RGBToBitmap, BitmapToRGB or RGBToPicture. A non-null RGBPictureRef marks a filled
 * buffer. The buffer and both cached swscale contexts are reused across calls and freed by the
 * destructor.
 */
#include "FFUtilsConverter.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

#include "FFLoad.h"
#include "MyUtils.h"

AVPixelFormat TFormatConverter::AVPixFmtOf(TBMPPixelFormat fmt) {
  switch (fmt) {
    case pf8bit: return AV_PIX_FMT_BGR8;
    // 5-5-5 and 5-6-5 bitmaps keep red in the high bits, which FFmpeg calls RGB.
    case pf15bit: return AV_PIX_FMT_RGB555LE;
    case pf16bit: return AV_PIX_FMT_RGB565LE;
    case pf24bit: return AV_PIX_FMT_BGR24;
    case pf32bit: return AV_PIX_FMT_BGRA;
  }
  // Reached only for a value outside the five listed formats.
  return AV_PIX_FMT_NONE;
}

// Makes FBitsPixel, FAVPixFmt and the bitmap agree with the pf32bit default from the start.
TFormatConverter::TFormatConverter() {
  ApplyFormat();
}

TFormatConverter::~TFormatConverter() {
  // After the libraries were unloaded the memory cannot be given back to them.
  if (FRGBBuffer && dyn::av_free) dyn::av_free(FRGBBuffer);
  if (FtoRGB_convert_ctx && dyn::sws_freeContext) dyn::sws_freeContext(FtoRGB_convert_ctx);
  if (FfromRGB_convert_ctx && dyn::sws_freeContext) dyn::sws_freeContext(FfromRGB_convert_ctx);
}

void TFormatConverter::SetBitsPixel(int value) {
  // The test uses FBitsPixel, so a depth the current format already reports leaves the format as
  // it is.
  if (value == FBitsPixel) return;
  switch (value) {
    case 8: SetBMPPixFmt(pf8bit); break;
    case 15: SetBMPPixFmt(pf15bit); break;
    case 16: SetBMPPixFmt(pf16bit); break;
    case 24: SetBMPPixFmt(pf24bit); break;
    case 32: SetBMPPixFmt(pf32bit); break;
    default: throw std::runtime_error(FormatText("Invalid BitsPixel %d", value));
  }
}

void TFormatConverter::SetBMPPixFmt(int value) {
  // The integer is range-checked before the cast, so the enum member never holds an unlisted
  // value.
  if (value < pf8bit || value > pf32bit) throw std::runtime_error(FormatText("Invalid PixelFormat %d", value));
  // The same format skips ApplyFormat, so a filled buffer stays usable.
  if (value == FBMPPixFmt) return;
  FBMPPixFmt = static_cast<TBMPPixelFormat>(value);
  ApplyFormat();
}

void TFormatConverter::ApplyFormat() {
  // The old buffer was laid out for the previous format. Clearing FRGBPictureRef makes CopyRows
  // and RGBToPicture refuse until the next PictureToRGB. The allocation itself is kept.
  FDIB = platform::BITMAP();
  FRGBPicture = TAVPicture();
  FRGBPictureRef = nullptr;
  FBitsPixel = TBitmap::BitsPerPixelOf(FBMPPixFmt);
  FAVPixFmt = AVPixFmtOf(FBMPPixFmt);
  FBitmap.SetPixelFormat(FBMPPixFmt);
  if (FBMPPixFmt == pf32bit) FBitmap.SetAlphaFormat(platform::afDefined);
}

bool TFormatConverter::PictureToRGB(const uint8_t* const data[], const int linesize[], AVPixelFormat pix_fmt,
                                    int width, int height, bool copy) {
  FBitmap.SetSize(width, height);
  // Alignment 1 packs the rows. For example, 24 bits, width 10 and height 2 give 30 × 2 = 60
  // bytes.
  const int needed = dyn::av_image_get_buffer_size(FAVPixFmt, width, height, 1);
  if (needed <= 0) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Invalid picture size for the RGB conversion";
    return false;
  }
  // The buffer only grows. A smaller picture reuses it, and FRGBBufSize records the size without
  // the spare bytes.
  if (FRGBBuffer && FRGBBufSize < needed) {
    dyn::av_free(FRGBBuffer);
    FRGBBuffer = nullptr;
    FRGBBufSize = 0;
  }
  if (!FRGBBuffer) {
    // swscale's vector code writes up to a few dozen bytes past the last
    // pixel of an exactly sized picture: the buffer keeps room for that.
    FRGBBuffer = static_cast<uint8_t*>(dyn::av_malloc(size_t(needed) + 256));
    if (!FRGBBuffer) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Cannot allocate the RGB buffer";
      return false;
    }
    FRGBBufSize = needed;
  }
  // Reset first, so planes the packed format does not use stay null.
  FRGBPicture = TAVPicture();
  dyn::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer, FAVPixFmt, width, height, 1);

  // The source and destination sizes are equal, so only the pixel format changes. The cached
  // context is rebuilt when the size, formats or flags differ from its last use.
  FtoRGB_convert_ctx = dyn::sws_getCachedContext(FtoRGB_convert_ctx, width, height, pix_fmt, width, height,
                                                 FAVPixFmt, Fsws_flags, nullptr, nullptr, nullptr);
  if (!FtoRGB_convert_ctx) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  dyn::sws_scale(FtoRGB_convert_ctx, data, linesize, 0, height, FRGBPicture.data, FRGBPicture.linesize);

  FRGBPictureRef = &FRGBPicture;
  FDIB.bmType = 0;
  FDIB.bmWidth = width;
  FDIB.bmHeight = height;
  // This is the packed row length (30 for the example above), not padded to 4 bytes.
  FDIB.bmWidthBytes = FRGBPicture.linesize[0];
  FDIB.bmPlanes = 1;
  FDIB.bmBitsPixel = uint16_t(FBitsPixel);
  FDIB.bmBits = FRGBPicture.data[0];
  if (copy) RGBToBitmap();
  return true;
}

// Each side steps by its own row length: the bitmap's rows are padded to 4
// bytes, the RGB buffer's are not.
void TFormatConverter::CopyRows(bool toBitmap) {
  assert(FRGBPictureRef);
  if (!FRGBPictureRef) return;
  const int rgbStride = FRGBPicture.linesize[0];
  // Copying the shorter row leaves the bitmap's padding bytes untouched. For example, the RGB
  // stride is 30 and the bitmap row is 32, so 30 bytes are copied.
  const int rowBytes = std::min(rgbStride, FBitmap.BytesPerLine());
  // Guards against a bitmap resized since the conversion.
  const int rows = std::min(FBitmap.Height(), FDIB.bmHeight);
  uint8_t* rgb = FRGBPicture.data[0];
  for (int y = 0; y < rows; ++y, rgb += rgbStride) {
    uint8_t* line = FBitmap.ScanLine(y);
    if (toBitmap)
      std::memcpy(line, rgb, rowBytes);
    else
      std::memcpy(rgb, line, rowBytes);
  }
}

void TFormatConverter::RGBToBitmap() { CopyRows(true); }

void TFormatConverter::BitmapToRGB() { CopyRows(false); }

// Reads the buffer laid out by the last PictureToRGB, so width and height must be those of that
// call.
bool TFormatConverter::RGBToPicture(uint8_t* const data[], const int linesize[], AVPixelFormat pix_fmt, int width,
                                    int height) {
  assert(FRGBPictureRef);
  if (!FRGBPictureRef) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  FfromRGB_convert_ctx = dyn::sws_getCachedContext(FfromRGB_convert_ctx, width, height, FAVPixFmt, width, height,
                                                   pix_fmt, Fsws_flags, nullptr, nullptr, nullptr);
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // A const-qualified copy of the four plane pointers, as sws_scale takes read-only source planes.
  const uint8_t* const src[4] = {FRGBPicture.data[0], FRGBPicture.data[1], FRGBPicture.data[2],
                                 FRGBPicture.data[3]};
  dyn::sws_scale(FfromRGB_convert_ctx, src, FRGBPicture.linesize, 0, height, data, linesize);
  return true;
}
