// The preview window tests run in a real application object (under xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "EngineUnits.h"
#include "FFLoad.h"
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
  EngineStartup();
  platform::InstallQtPreviewWindow();
  int rc = 1;
  if (!LibraryLoader->Load(EncoderLibraries))
    std::fprintf(stderr, "cannot load the encoder's libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
  else
    rc = RUN_ALL_TESTS();
  EngineShutdown();
  platform::SetMainThread(nullptr);
  return rc;
}
