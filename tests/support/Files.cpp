/*
 * Helpers for test files: whole-file reads and writes, bad-input fixtures written by name, paths
 * in a per-program temporary folder, and a lazily filled table of generated files.
 */
#include "Files.h"

#include <errno.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "FixtureGen.h"

namespace testsupport {

std::string ReadBytes(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  // An unopened stream yields no characters, so a missing file reads as "".
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& APath, const std::string& ABytes) {
  std::ofstream f(APath, std::ios::binary);
  f << ABytes;
}

void WriteHugeTimeScale(const std::string& APath, const std::string& ASource) {
  std::string bytes = ReadBytes(ASource);
  // In a version-0 mdhd box, the 4-byte time scale starts 16 bytes after the box type: 4 bytes of
  // version and flags, then 4 each for the creation and modification times.
  const size_t at = bytes.find("mdhd");
  if (at == std::string::npos) throw std::runtime_error(ASource + " has no mdhd box");
  bytes.replace(at + 16, 4, "\x7f\xff\xff\xff");
  WriteBytes(APath, bytes);
}

bool WriteBadInput(const std::string& AName, const std::string& APath, const std::function<std::string()>& AGood) {
  if (AName == "empty.mp4") {
    WriteBytes(APath, "");
  } else if (AName == "text.mp4") {
    WriteBytes(APath, "This is a plain text file, not a video.\n");
  } else if (AName == "trunc.mp4") {
    fixtures::WriteTruncated(APath, AGood(), 0.5);
  } else if (AName == "damaged.mp4") {
    fixtures::WriteDamaged(APath, AGood());
  } else {
    return false;
  }
  return true;
}

std::string TempFile(const std::string& AName) {
  // Built once on first call; the function-local static keeps concurrent first calls safe. It is
  // named after the running program, so separate test programs get separate folders.
  static const fixtures::TempDir dir(program_invocation_short_name);
  return dir.file(AName);
}

const std::string& TMadeFiles::Get(const std::string& AName) {
  // The lock is recursive so that FMake, run under it, can call Get for another file on the same
  // thread.
  std::lock_guard<std::recursive_mutex> lk(FLock);
  auto it = FMade.find(AName);
  // Stored only after FMake returns, so a throwing FMake stores nothing. std::map references
  // survive later inserts, so the returned reference stays valid.
  if (it == FMade.end()) it = FMade.emplace(AName, FMake(AName)).first;
  return it->second;
}

}  // namespace testsupport
