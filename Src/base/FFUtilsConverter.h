// Conversion between decoded pictures and the platform's bitmaps
// (8, 15, 16, 24 or 32 bits per pixel). Part of unit FFUtils.
#pragma once
#include <cstdint>
#include <string>

#include "Bitmap.h"
#include "FFHeaders.h"

using platform::TBitmap;
using platform::TBMPPixelFormat;
using platform::pf8bit;
using platform::pf15bit;
using platform::pf16bit;
using platform::pf24bit;
using platform::pf32bit;

// Plane pointers and row lengths of a picture.
struct TAVPicture {
  uint8_t* data[8] = {};
  int linesize[8] = {};
};

class TFormatConverter {
public:
  TFormatConverter();
  ~TFormatConverter();
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  TBitmap& Bitmap() { return FBitmap; }
  // 8, 16 (for both 15 and 16 bits), 24 or 32.
  int BitsPixel() const { return FBitsPixel; }
  // 8, 15, 16, 24, 32; throws "Invalid BitsPixel %d" otherwise.
  void SetBitsPixel(int value);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // Throws "Invalid PixelFormat %d" for a value outside pf8bit..pf32bit;
  // takes the integer so that no value outside is ever held as the enum.
  void SetBMPPixFmt(int value);
  const platform::BITMAP* DIB() const { return &FDIB; }
  const TAVPicture* RGBPicture() const { return &FRGBPicture; }
  const TAVPicture* RGBPictureRef() const { return FRGBPictureRef; }
  AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int sws_flags() const { return Fsws_flags; }
  void set_sws_flags(int value) { Fsws_flags = value; }

  // Converts a picture into the RGB buffer; with copy also into Bitmap().
  bool PictureToRGB(const uint8_t* const data[], const int linesize[], AVPixelFormat pix_fmt, int width,
                    int height, bool copy);
  void RGBToBitmap();
  void BitmapToRGB();
  // Converts the RGB buffer back into a picture of the same size.
  bool RGBToPicture(uint8_t* const data[], const int linesize[], AVPixelFormat pix_fmt, int width, int height);

  // The FFmpeg pixel format that matches a bitmap format.
  static AVPixelFormat AVPixFmtOf(TBMPPixelFormat fmt);

private:
  void ApplyFormat();
  void CopyRows(bool toBitmap);

  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  TBitmap FBitmap;
  TBMPPixelFormat FBMPPixFmt = pf32bit;
  platform::BITMAP FDIB;
  uint8_t* FRGBBuffer = nullptr;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture;
  TAVPicture* FRGBPictureRef = nullptr;
  int Fsws_flags = SWS_BICUBIC;
  SwsContext* FtoRGB_convert_ctx = nullptr;
  SwsContext* FfromRGB_convert_ctx = nullptr;
  std::string FLastErrMsg;
};
