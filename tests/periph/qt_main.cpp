// The preview window tests run in a real application object (under xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "EngineTestMain.h"
#include "MainThread.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  const int rc = testsupport::RunEngineTests(EncoderLibraries, "encoder", platform::InstallQtPreviewWindow);
  platform::SetMainThread(nullptr);
  return rc;
}
