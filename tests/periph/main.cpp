/*
 * Parses gtest's flags, then runs the tests through RunEngineTests with EncoderLibraries.
 */
#include <gtest/gtest.h>

#include "EngineTestMain.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return testsupport::RunEngineTests(EncoderLibraries, "encoder");
}
