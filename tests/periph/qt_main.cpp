// The preview window tests run in a real application object (under xvfb-run).
#include <gtest/gtest.h>

#include "GuiTestMain.h"
#include "QtPreviewWindow.h"

int main(int argc, char** argv) {
  if (testsupport::InitWindowTests(argc, argv)) return RUN_ALL_TESTS();
  return testsupport::RunEngineTestsInApplication(argc, argv, EncoderLibraries, "encoder",
                                                  platform::InstallQtPreviewWindow);
}
