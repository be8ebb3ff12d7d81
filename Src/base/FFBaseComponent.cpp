/*
 * Translates the engine's seek flags into the library's AVSEEK bits and keeps a process-wide
 * counted mask of the SSE floating-point exceptions; FFBaseComponentUnitStartup saves the start-up
 * mask bits that the last restore writes back.
 */
#include "FFBaseComponent.h"

#include <xmmintrin.h>

#include <atomic>

namespace {
const char* const EngineVersion = "2.1.0";
constexpr unsigned FPUMaskBits = 0x1F80;  // the six exception mask bits of MXCSR
std::atomic<int> gFPUDisableCount{0};
unsigned gSavedFPUExceptionMask = FPUMaskBits;
} // namespace

int SeekFlagsToAVSeekFlags(TSeekFlags AFlags) {
  int r = 0;
  if (AFlags & SeekFlag(sfBackward)) r |= AVSEEK_FLAG_BACKWARD;
  if (AFlags & SeekFlag(sfByte)) r |= AVSEEK_FLAG_BYTE;
  if (AFlags & SeekFlag(sfAny)) r |= AVSEEK_FLAG_ANY;
  if (AFlags & SeekFlag(sfFrame)) r |= AVSEEK_FLAG_FRAME;
  return r;
}

TFFBaseComponent::TFFBaseComponent(TComponent* AOwner)
    : TComponent(AOwner), FVersion(EngineVersion), FReadTimeout(30000), FWriteTimeout(30000) {}

void TFFBaseComponent::DisableFPUExceptions() {
  if (++gFPUDisableCount == 1) _mm_setcsr(_mm_getcsr() | FPUMaskBits);
}

void TFFBaseComponent::RestoreFPUExceptions() {
  // Decrements only above zero and c keeps the prior count, so after two disables only the second
  // restore (c == 1) reapplies the saved bits.
  int c = gFPUDisableCount.load();
  while (c > 0 && !gFPUDisableCount.compare_exchange_weak(c, c - 1)) {
  }
  if (c == 1) _mm_setcsr((_mm_getcsr() & ~FPUMaskBits) | gSavedFPUExceptionMask);
}

bool TFFBaseComponent::FPUExceptionsDisabled() { return gFPUDisableCount.load() > 0; }

void FFBaseComponentUnitStartup() { gSavedFPUExceptionMask = _mm_getcsr() & FPUMaskBits; }
