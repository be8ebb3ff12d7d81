// The engine around a test run.
#pragma once
#include <functional>

#include "FFLoad.h"

namespace testsupport {

// Starts the engine, loads ALibraries (AWhat names them in the error), calls
// AReady, runs every test, calls ADone and shuts the engine down. The exit
// code of the test run, 1 when the libraries did not load.
int RunEngineTests(const TLibraries& ALibraries, const char* AWhat, const std::function<void()>& AReady = {},
                   const std::function<void()>& ADone = {});

}  // namespace testsupport
