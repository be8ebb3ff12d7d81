// The application tests run inside a real application object (under
// xvfb-run), with the engine started as the program starts it.
#include <gtest/gtest.h>

#include "Application.h"
#include "GuiTestMain.h"
#include "global.h"
#include "QtMainThread.h"

int main(int argc, char** argv) {
  if (testsupport::InitWindowTests(argc, argv)) return RUN_ALL_TESTS();
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  int rc = RUN_ALL_TESTS();
  EngineStop();
  return rc;
}
