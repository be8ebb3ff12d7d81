// Shared pieces of the decoder tests: the media files (made once per run by
// the fixture generator) and a capture of the engine log.
#pragma once
#include <string>
#include <vector>

#include "Files.h"
#include "LogCapture.h"

namespace dectest {

// Path of a generated file: "av.mp4" (H.264 320x240, 25 fps, 2 s, key frame
// every second, B-frames, AAC 44100 Hz stereo), "odd.mp4" (318x240, 1 s, no
// sound), "gps.mp4" (with a mov_text track), "rot.mp4" (rotated 90 degrees),
// "mpeg4.avi", "hevc.mkv" (empty string when no HEVC encoder is here),
// "s16.wav" (44100 Hz stereo 16-bit, 2 s), "f48.wav" (48000 Hz stereo, 2 s),
// "big.wav" (120 s), "empty.mp4", "text.mp4", "trunc.mp4", "damaged.mp4",
// "fastrate.mp4" (av.mp4 claiming over a million pictures per second).
const std::string& Fixture(const std::string& AName);
// A fresh file name in the run's temporary folder.
using testsupport::TempFile;

// Collects what the engine logs, level info and above.
struct TLogCapture : testsupport::TLogCapture {
  TLogCapture() : testsupport::TLogCapture(llInfo) {}
};

} // namespace dectest
