#include "GuiTestMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>

#include "Display.h"
#include "EngineTestMain.h"
#include "MainThread.h"
#include "QtMainThread.h"

namespace testsupport {

bool InitWindowTests(int& argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  testing::InitGoogleTest(&argc, argv);
  if (listing) return true;
  // A virtual display started just before may still be coming up (and under
  // load that takes a while): wait for it rather than abort.
  std::string why;
  for (int i = 0; i < 600 && !platform::DisplayAvailable(why); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return false;
}

int RunEngineTestsInApplication(int& argc, char** argv, const TLibraries& ALibraries, const char* AWhat,
                                const std::function<void()>& AReady) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  const int rc = RunEngineTests(ALibraries, AWhat, AReady);
  platform::SetMainThread(nullptr);
  return rc;
}

}  // namespace testsupport
