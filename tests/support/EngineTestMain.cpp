/*
 * Runs the gtest suite inside one engine session: engine startup, library loading, the caller's
 * hooks around RUN_ALL_TESTS, then engine shutdown, which happens whether or not loading worked.
 */
#include "EngineTestMain.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "EngineUnits.h"

namespace testsupport {

int RunEngineTests(const TLibraries& ALibraries, const char* AWhat, const std::function<void()>& AReady,
                   const std::function<void()>& ADone) {
  EngineStartup();
  // Stays 1 when loading fails, so the run reports failure without running any tests.
  int result = 1;
  if (!LibraryLoader->Load(ALibraries)) {
    std::fprintf(stderr, "cannot load the %s libraries: %s\n", AWhat, LibraryLoader->LastErrMsg().c_str());
  } else {
    if (AReady) AReady();
    result = RUN_ALL_TESTS();
    if (ADone) ADone();
  }
  EngineShutdown();
  return result;
}

}  // namespace testsupport
