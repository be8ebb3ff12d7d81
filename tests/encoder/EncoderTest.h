// Shared by the encoder tests: generated media (made once per run) and a
// temporary folder.
#pragma once
#include <functional>
#include <string>

#include "Files.h"
#include "Wait.h"

namespace enctest {

// "clip.mp4": H.264 320x240 25 fps 2 s, AAC stereo and a GPS text track;
// "plain.mp4": the same without the text track; "text.mp4": not a video.
const std::string& Fixture(const std::string& AName);
// A name in the run's temporary folder (nothing is created).
using testsupport::TempFile;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
bool Exists(const std::string& APath);
// Serves the main thread until the condition holds; the cap only stops a hang.
using testsupport::ServeUntil;

}  // namespace enctest
