// The application tests run inside a real application object (under
// xvfb-run), with the engine started as the program starts it.
#include <gtest/gtest.h>

#include <cstring>

#include "Application.h"
#include "global.h"
#include "QtMainThread.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  int rc = RUN_ALL_TESTS();
  EngineStop();
  return rc;
}
