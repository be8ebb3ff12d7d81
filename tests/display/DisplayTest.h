// Shared pieces of the display tests: generated media, waits that serve the
// GUI thread, and what a panel shows on screen.
#pragma once
#include <QImage>
#include <QRect>
#include <functional>
#include <string>

#include "FFPlay.h"
#include "Wait.h"

namespace disptest {

// "v.mp4" 160x120 25 fps 4 s; "av.mp4" the same with sound; "b.mp4" like
// "v.mp4" with other pictures; "rot.mp4" 160x120 turned by 90 degrees;
// "a.mp4" sound only, 4 s.
const std::string& Fixture(const std::string& AName);

// Serves the GUI and main thread until a condition holds (the cap only stops
// a hang).
using testsupport::ServeUntil;

// What the screen shows in AArea (global coordinates).
QImage Grab(const QRect& AArea);

// The picture number read from the bars along the bottom of ARect in AImage;
// -1 when the bars are not clean.
int BarsIndex(const QImage& AImage, const QRect& ARect);

// The number of the picture on the player's screen (-1 for none).
int ShownIndex(TFFPlayer& APlayer);

}  // namespace disptest
