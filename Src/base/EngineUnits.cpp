#include "EngineUnits.h"

#include <malloc.h>

#include <cstdlib>

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "MainThread.h"
#include "MyUtils.h"
#include "SDL2Stubs.h"

namespace {

// The C library gives every thread that allocates an arena of its own (up to
// eight per core) and keeps what an arena once held when its thread ends.
// Each open starts and ends a dozen threads or more (reader, decoders and
// their frame threads, sound), so a program that opens recording after
// recording would grow by hundreds of megabytes. Two arenas shared by all
// threads keep it flat. Set before main, while only the main thread runs
// (the bound holds only for arenas not yet made); a MALLOC_ARENA_MAX of the
// environment is left to rule.
constexpr int kMallocArenas = 2;
const bool ArenasBounded = [] {
  if (std::getenv("MALLOC_ARENA_MAX")) return false;
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1;
}();

}  // namespace

void EngineStartup() {
  platform::MainThread();  // fixes the main thread when no service is installed
  MyUtilsUnitStartup();
  FFBaseComponentUnitStartup();
  FFLoadUnitStartup();
  FFLogUnitStartup();
}

// Reverse order of the start; the shared SDL start-up goes last, quitting SDL
// when the libraries were kept loaded.
void EngineShutdown() {
  FFLogUnitShutdown();
  FFLoadUnitShutdown();
  SDL2StubsUnitShutdown();
}
