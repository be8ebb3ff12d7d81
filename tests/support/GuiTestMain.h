// The start of a test program that opens windows.
#pragma once

namespace testsupport {

// Initialises gtest. True when it is only asked to list the tests, which
// needs no display (the caller returns RUN_ALL_TESTS()); otherwise waits for
// a virtual display that may still be coming up.
bool InitWindowTests(int& argc, char** argv);

}  // namespace testsupport
