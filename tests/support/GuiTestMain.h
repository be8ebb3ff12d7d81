// The start of a test program that opens windows.
#pragma once
#include <functional>

#include "FFLoad.h"

namespace testsupport {

// Initialises gtest. True when it is only asked to list the tests, which
// needs no display (the caller returns RUN_ALL_TESTS()); otherwise waits for
// a virtual display that may still be coming up.
bool InitWindowTests(int& argc, char** argv);

// RunEngineTests in an application object, with the Qt main thread service
// installed and numbers read and written the C way.
int RunEngineTestsInApplication(int& argc, char** argv, const TLibraries& ALibraries, const char* AWhat,
                                const std::function<void()>& AReady = {});

}  // namespace testsupport
