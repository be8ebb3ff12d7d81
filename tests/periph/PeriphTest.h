// Shared pieces of the periphery tests.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FFLog.h"

namespace periphtest {

// Collects what the engine logs (FFmpeg's lines included) while it exists.
class TLogCapture {
public:
  explicit TLogCapture(TLogLevel ALevel = llVerbose);
  ~TLogCapture();
  // A line at exactly ALevel that contains AText.
  bool Has(TLogLevel ALevel, const std::string& AText) const;
  bool Has(const std::string& AText) const;
  std::string Dump() const;

private:
  struct TLine {
    TLogLevel Level;
    std::string Text;
  };
  mutable std::mutex FLock;
  std::vector<TLine> FLines;
};

// Polls APred until it holds; false after a generous cap (only a hang).
bool WaitFor(const std::function<bool()>& APred, int ASeconds = 60);

// What the SDL disk audio driver wrote, without its silence (zero bytes);
// the file is removed.
std::string PlayedSound(const std::string& AFile);
// The non-zero bytes the disk driver wrote so far.
size_t PlayedSoundSize(const std::string& AFile);

} // namespace periphtest
