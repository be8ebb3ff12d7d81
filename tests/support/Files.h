// Whole files in and out, and fixtures made by patching a generated one.
#pragma once
#include <string>

namespace testsupport {

// The file's bytes ("" when it cannot be read).
std::string ReadBytes(const std::string& APath);
void WriteBytes(const std::string& APath, const std::string& ABytes);
// ASource (an MP4) with its first track's time scale (the first "mdhd") at
// 2^31-1: time stamps far finer than its frame rate.
void WriteHugeTimeScale(const std::string& APath, const std::string& ASource);

}  // namespace testsupport
