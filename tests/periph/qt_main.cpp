// The preview window tests run in a real application object (under xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <clocale>
#include <cstdio>

#include "EngineTestMain.h"
#include "GuiTestMain.h"
#include "MainThread.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

int main(int argc, char** argv) {
  if (testsupport::InitWindowTests(argc, argv)) return RUN_ALL_TESTS();

  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  const int rc = testsupport::RunEngineTests(EncoderLibraries, "encoder", platform::InstallQtPreviewWindow);
  platform::SetMainThread(nullptr);
  return rc;
}
