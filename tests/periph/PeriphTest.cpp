/*
 * Reads what the SDL disk audio driver wrote and drops its zero bytes, which count as silence.
 * PlayedSound also deletes the file, while PlayedSoundSize leaves it for repeated polling.
 */
#include "PeriphTest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Files.h"

namespace periphtest {

using testsupport::ReadBytes;

std::string PlayedSound(const std::string& AFile) {
  std::string bytes = ReadBytes(AFile);
  std::filesystem::remove(AFile);
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  return bytes;
}

size_t PlayedSoundSize(const std::string& AFile) {
  std::string bytes = ReadBytes(AFile);
  return size_t(std::count_if(bytes.begin(), bytes.end(), [](char c) { return c != 0; }));
}

} // namespace periphtest
