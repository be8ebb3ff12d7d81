#include "Files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

std::string ReadBytes(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& APath, const std::string& ABytes) {
  std::ofstream f(APath, std::ios::binary);
  f << ABytes;
}

void WriteHugeTimeScale(const std::string& APath, const std::string& ASource) {
  std::string bytes = ReadBytes(ASource);
  const size_t at = bytes.find("mdhd");
  if (at == std::string::npos) throw std::runtime_error(ASource + " has no mdhd box");
  bytes.replace(at + 16, 4, "\x7f\xff\xff\xff");
  WriteBytes(APath, bytes);
}

const std::string& TMadeFiles::Get(const std::string& AName) {
  auto it = FMade.find(AName);
  if (it == FMade.end()) it = FMade.emplace(AName, FMake(AName)).first;
  return it->second;
}

}  // namespace testsupport
