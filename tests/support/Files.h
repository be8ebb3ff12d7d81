// Whole files in and out, and fixtures made by patching a generated one.
#pragma once
#include <functional>
#include <map>
#include <string>

namespace testsupport {

// The file's bytes ("" when it cannot be read).
std::string ReadBytes(const std::string& APath);
void WriteBytes(const std::string& APath, const std::string& ABytes);
// ASource (an MP4) with its first track's time scale (the first "mdhd") at
// 2^31-1: time stamps far finer than its frame rate.
void WriteHugeTimeScale(const std::string& APath, const std::string& ASource);

// Files made on first use and kept for the run; AMake makes the one named
// and gives its path.
class TMadeFiles {
public:
  explicit TMadeFiles(std::function<std::string(const std::string&)> AMake) : FMake(std::move(AMake)) {}
  const std::string& Get(const std::string& AName);

private:
  std::function<std::string(const std::string&)> FMake;
  std::map<std::string, std::string> FMade;
};

}  // namespace testsupport
