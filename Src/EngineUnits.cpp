#include "EngineUnits.h"

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "MainThread.h"
#include "SDL2Stubs.h"

void EngineStartup() {
  platform::MainThread();  // fixes the main thread when no service is installed
  FFBaseComponentUnitStartup();
  FFLoadUnitStartup();
  FFLogUnitStartup();
}

void EngineShutdown() {
  SDL2StubsUnitShutdown();
  FFLogUnitShutdown();
  FFLoadUnitShutdown();
}
