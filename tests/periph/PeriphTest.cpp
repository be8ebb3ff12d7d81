#include "PeriphTest.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace periphtest {

bool WaitFor(const std::function<bool()>& APred, int ASeconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (!APred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
std::string ReadAll(const std::string& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

std::string PlayedSound(const std::string& AFile) {
  std::string bytes = ReadAll(AFile);
  std::filesystem::remove(AFile);
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  return bytes;
}

size_t PlayedSoundSize(const std::string& AFile) {
  std::string bytes = ReadAll(AFile);
  return size_t(std::count_if(bytes.begin(), bytes.end(), [](char c) { return c != 0; }));
}

} // namespace periphtest
