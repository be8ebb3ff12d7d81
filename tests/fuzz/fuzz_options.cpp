// Option strings from the fuzzer through the command-line splitter, the
// option parser, the log-level handler and opt_default (see OptionFuzzInput).
// A broken invariant aborts, so libFuzzer keeps the input as a crasher; add
// such inputs to the kept cases of tests/options/test_random.cpp.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "EngineUnits.h"
#include "FFLoad.h"
#include "OptionFuzzInput.h"

namespace {
void QuietLog(void*, int, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EngineStartup();
  if (!LibraryLoader->Load(DecoderLibraries)) {
    std::fprintf(stderr, "%s\n", LibraryLoader->LastErrMsg().c_str());
    std::abort();
  }
  dyn::av_log_set_callback(QuietLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    optionstest::RunOptionFuzzInput(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fault: %s\n", e.what());
    std::abort();
  }
  return 0;
}
