// Shared by the transcoder tests: a capture of what reaches the engine's
// logger, every level.
#pragma once
#include "LogCapture.h"

namespace transcodertest {

struct TLogCapture : testsupport::TLogCapture {
  TLogCapture() : testsupport::TLogCapture(llDebug) {}
};

}  // namespace transcodertest
