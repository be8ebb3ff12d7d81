#include <gtest/gtest.h>

#include <cstdio>

#include "EngineUnits.h"
#include "FFLoad.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  EngineStartup();
  int result = 1;
  if (!LibraryLoader->Load(EncoderLibraries))
    std::fprintf(stderr, "cannot load the encoder's libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
  else
    result = RUN_ALL_TESTS();
  EngineShutdown();
  return result;
}
