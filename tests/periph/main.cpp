#include <gtest/gtest.h>

#include "EngineUnits.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  EngineStartup();
  int result = RUN_ALL_TESTS();
  EngineShutdown();
  return result;
}
