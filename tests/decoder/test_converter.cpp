/*
 * Tests TFormatConverter and TBitmap. The converter tests cover how a requested depth maps to a
 * bitmap format and an FFmpeg pixel format, and how a BGRA picture is copied into the bitmap row
 * by row, top row first, with its buffer reused. They also cover the round trip from a drawing on
 * the bitmap back to a picture through BitmapToRGB and RGBToPicture. TTestPicture supplies source
 * pixels whose bytes can be checked row by row. The bitmap tests check row padding, copying, the
 * 8-bit colour table and the canvas lock across threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FFUtils.h"

namespace {

// A BGRA picture whose every byte tells its row and column.
struct TTestPicture {
  int Width, Height;
  std::vector<uint8_t> Pixels;
  // Four planes in FFmpeg style; BGRA is packed, so only plane 0 is filled in.
  uint8_t* data[4] = {};
  int linesize[4] = {};
  // The size is computed in size_t, so w * h * 4 is not limited to int.
  TTestPicture(int w, int h) : Width(w), Height(h), Pixels(size_t(w) * h * 4) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &Pixels[(size_t(y) * w + x) * 4];
        // Bytes wrap modulo 256. For example, pixel (5,3) holds 5, 3, 8, 255, with alpha always
        // opaque.
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y), p[3] = 255;
      }
    data[0] = Pixels.data();
    // Rows are packed tight: 33 pixels give a stride of 132 bytes.
    linesize[0] = w * 4;
  }
};

} // namespace

TEST(decoder, ConverterBitsPixelRules) {
  TFormatConverter c;
  // Defaults: 32 bits, bicubic scaling, and a bitmap with defined alpha.
  EXPECT_EQ(c.BitsPixel(), 32);
  EXPECT_EQ(c.BMPPixFmt(), pf32bit);
  EXPECT_EQ(c.sws_flags(), SWS_BICUBIC);
  EXPECT_EQ(c.Bitmap().AlphaFormat(), platform::afDefined);
  // Asking for 15 stores a depth of 16 but keeps the 5-5-5 format pf15bit.
  c.SetBitsPixel(15);
  EXPECT_EQ(c.BitsPixel(), 16);
  EXPECT_EQ(c.BMPPixFmt(), pf15bit);
  c.SetBitsPixel(16);  // equals the current BitsPixel: nothing changes
  EXPECT_EQ(c.BMPPixFmt(), pf15bit);
  // A rejected depth throws with the value in the text and leaves the format as it was.
  try {
    c.SetBitsPixel(12);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid BitsPixel 12");
  }
  EXPECT_EQ(c.BMPPixFmt(), pf15bit);
  try {
    c.SetBMPPixFmt(9);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid PixelFormat 9");
  }
  struct {
    int Bits;
    TBMPPixelFormat Fmt;
    AVPixelFormat AV;
  } table[] = {{8, pf8bit, AV_PIX_FMT_BGR8},
               {24, pf24bit, AV_PIX_FMT_BGR24},
               {16, pf16bit, AV_PIX_FMT_RGB565LE},
               {32, pf32bit, AV_PIX_FMT_BGRA}};
  // Each valid depth sets the bitmap format and the matching AVPixelFormat together, and the
  // bitmap follows at once.
  for (const auto& t : table) {
    c.SetBitsPixel(t.Bits);
    EXPECT_EQ(c.BMPPixFmt(), t.Fmt);
    EXPECT_EQ(c.AVPixFmt(), t.AV);
    EXPECT_EQ(c.Bitmap().PixelFormat(), t.Fmt);
  }
}

TEST(decoder, ConverterCopiesRowsTopFirstAndReusesItsBuffer) {
  TFormatConverter c;
  TTestPicture pic(33, 17);
  // No RGB picture exists before the first conversion.
  EXPECT_EQ(c.RGBPictureRef(), nullptr);
  ASSERT_TRUE(c.PictureToRGB(pic.data, pic.linesize, AV_PIX_FMT_BGRA, 33, 17, true)) << c.LastErrMsg();
  ASSERT_NE(c.RGBPictureRef(), nullptr);
  const TBitmap& bmp = c.Bitmap();
  ASSERT_EQ(bmp.Width(), 33);
  ASSERT_EQ(bmp.Height(), 17);
  for (int y = 0; y < 17; ++y)
    ASSERT_EQ(std::memcmp(bmp.ScanLine(y), &pic.Pixels[size_t(y) * 33 * 4], 33 * 4), 0) << "row " << y;
  EXPECT_EQ(c.DIB()->bmWidthBytes, 33 * 4);
  // The DIB describes the RGB picture's own memory, not a copy.
  EXPECT_EQ(c.DIB()->bmBits, c.RGBPicture()->data[0]);

  const uint8_t* buffer = c.RGBPicture()->data[0];
  ASSERT_TRUE(c.PictureToRGB(pic.data, pic.linesize, AV_PIX_FMT_BGRA, 33, 17, false));
  // The same size reuses the buffer, and the smaller 8x8 picture below keeps the 33x17 one.
  EXPECT_EQ(c.RGBPicture()->data[0], buffer);
  TTestPicture small(8, 8);
  ASSERT_TRUE(c.PictureToRGB(small.data, small.linesize, AV_PIX_FMT_BGRA, 8, 8, false));
  EXPECT_EQ(c.RGBPicture()->data[0], buffer);  // never shrinks
  TTestPicture large(64, 40);
  // A larger picture needs room beyond the 33x17 buffer, and the bitmap takes the new width.
  ASSERT_TRUE(c.PictureToRGB(large.data, large.linesize, AV_PIX_FMT_BGRA, 64, 40, true));
  EXPECT_EQ(c.Bitmap().Width(), 64);

  c.SetBitsPixel(24);
  // A depth change drops the RGB picture until the next conversion.
  EXPECT_EQ(c.RGBPictureRef(), nullptr);
}

TEST(decoder, ConverterRoundTripThroughTheBitmap) {
  // A hook draws on the bitmap; the drawing goes back into the picture.
  for (int bits : {32, 24}) {
    SCOPED_TRACE(bits);
    TFormatConverter c;
    c.SetBitsPixel(bits);
    // With 4-byte row alignment, as in BitmapLayout, 90 bytes per row round up to 92.
    TTestPicture pic(30, 10);  // 30 × 3 bytes: the bitmap's rows are padded
    ASSERT_TRUE(c.PictureToRGB(pic.data, pic.linesize, AV_PIX_FMT_BGRA, 30, 10, true));
    // 0x00FF00 is green whether the bytes are read as RGB or BGR, so the expected values hold in
    // either order.
    c.Bitmap().Canvas().FillRect(0x00FF00);
    // Copies the drawing from the bitmap back into the RGB picture, which RGBToPicture then
    // converts into BGRA in out.
    c.BitmapToRGB();
    TTestPicture out(30, 10);
    ASSERT_TRUE(c.RGBToPicture(out.data, out.linesize, AV_PIX_FMT_BGRA, 30, 10)) << c.LastErrMsg();
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 30; ++x) {
        const uint8_t* p = &out.Pixels[(size_t(y) * 30 + x) * 4];
        ASSERT_EQ(p[0], 0);
        ASSERT_EQ(p[1], 255);
        ASSERT_EQ(p[2], 0);
      }
  }
}

TEST(decoder, BitmapLayout) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(5, 3);
  // 5 pixels x 3 bytes = 15 bytes, rounded to 16; 3 rows give 48.
  EXPECT_EQ(b.BytesPerLine(), 16);
  EXPECT_EQ(b.SizeInBytes(), 48u);
  EXPECT_EQ(b.ScanLine(1), b.Bits() + 16);
  // Rows run 0 to 2, so row 3 gives nullptr.
  EXPECT_EQ(b.ScanLine(3), nullptr);
  b.Canvas().FillRect(0x112233);
  // The last pixel of a row starts at byte 12: 0x33 is stored first and 0x11 last, so the colour
  // is written blue byte first.
  EXPECT_EQ(b.ScanLine(2)[12], 0x33);
  EXPECT_EQ(b.ScanLine(2)[14], 0x11);
  TBitmap copy;
  copy.Assign(b);
  EXPECT_EQ(copy.PixelFormat(), pf24bit);
  EXPECT_EQ(std::memcmp(copy.Bits(), b.Bits(), b.SizeInBytes()), 0);
  // 5 one-byte pixels round up to 8, and 3 two-byte pixels (6 bytes) also round up to 8.
  EXPECT_EQ(TBitmap::StrideOf(pf8bit, 5), 8);
  EXPECT_EQ(TBitmap::StrideOf(pf16bit, 3), 8);
  EXPECT_EQ(TBitmap::LayoutOf(pf15bit), platform::TPixelLayout::RGB555);
  EXPECT_EQ(TBitmap::ColorTable()[0xFF], 0xFFFFFFFFu);
  EXPECT_EQ(TBitmap::ColorTable()[0x07], 0xFFFF0000u);  // red in the low bits

  b.Canvas().Lock();
  // Starts as true, so the check passes only if TryLock really ran on the other thread and
  // returned false; join happens before the check.
  bool other = true;
  std::thread([&] { other = b.Canvas().TryLock(); }).join();
  EXPECT_FALSE(other);
  b.Canvas().Unlock();
}
