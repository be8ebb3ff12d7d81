// Shared pieces of the periphery tests.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Wait.h"

namespace periphtest {

// What the engine logs (FFmpeg's lines included), verbose and above unless
// told otherwise.
using testsupport::TLogCapture;

using testsupport::WaitFor;

// What the SDL disk audio driver wrote, without its silence (zero bytes);
// the file is removed.
std::string PlayedSound(const std::string& AFile);
// The non-zero bytes the disk driver wrote so far.
size_t PlayedSoundSize(const std::string& AFile);

} // namespace periphtest
