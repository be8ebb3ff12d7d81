// Shared pieces of the periphery tests.
#pragma once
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

} // namespace periphtest
