// Whole files in and out, the test program's temporary folder, and fixtures
// made by patching a generated one.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace testsupport {

// The file's bytes ("" when it cannot be read).
std::string ReadBytes(const std::string& APath);
void WriteBytes(const std::string& APath, const std::string& ABytes);
// ASource (an MP4) with its first track's time scale (the first "mdhd") at
// 2^31-1: time stamps far finer than its frame rate.
void WriteHugeTimeScale(const std::string& APath, const std::string& ASource);
// The bad inputs the media areas try, written at APath by name: "empty.mp4"
// (no bytes), "text.mp4" (a line of text), "trunc.mp4" (the first half of
// AGood()) and "damaged.mp4" (AGood() damaged inside). False for any other
// name.
bool WriteBadInput(const std::string& AName, const std::string& APath, const std::function<std::string()>& AGood);

// A path in the test program's temporary folder (made on first use, removed
// with what it holds when the program ends); nothing is made at the path.
std::string TempFile(const std::string& AName);

// Files made on first use and kept for the run; AMake makes the one named
// and gives its path. Any thread; AMake may ask for other files.
class TMadeFiles {
public:
  explicit TMadeFiles(std::function<std::string(const std::string&)> AMake) : FMake(std::move(AMake)) {}
  const std::string& Get(const std::string& AName);

private:
  std::function<std::string(const std::string&)> FMake;
  std::recursive_mutex FLock;
  std::map<std::string, std::string> FMade;
};

}  // namespace testsupport
