#include "EngineUnits.h"

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "MainThread.h"
#include "MyUtils.h"
#include "SDL2Stubs.h"

void EngineStartup() {
  platform::MainThread();  // fixes the main thread when no service is installed
  MyUtilsUnitStartup();
  FFBaseComponentUnitStartup();
  FFLoadUnitStartup();
  FFLogUnitStartup();
}

// Reverse order of the start; the shared SDL start-up goes last, quitting SDL
// when the libraries were kept loaded.
void EngineShutdown() {
  FFLogUnitShutdown();
  FFLoadUnitShutdown();
  SDL2StubsUnitShutdown();
}
