// A capture of what reaches the engine's logger.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "FFLog.h"

namespace testsupport {

struct TLogLine {
  const TObject* Sender;
  TLogLevel Level;
  std::string Text;  // without its line end
};

// The logger delivers synchronously to the capture (lines at ALevel and
// above) while it exists.
class TLogCapture {
public:
  explicit TLogCapture(TLogLevel ALevel = llVerbose);
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  std::vector<TLogLine> Lines() const;
  bool Has(const std::string& APart) const;
  // A line at exactly ALevel that contains APart.
  bool Has(TLogLevel ALevel, const std::string& APart) const;
  // A line at exactly ALevel whose message (after the logger's prefix) is AText.
  bool Ends(TLogLevel ALevel, const std::string& AText) const;
  int Count(const std::string& APart) const;
  std::string Dump() const;

private:
  mutable std::mutex FLock;
  std::vector<TLogLine> FLines;
};

}  // namespace testsupport
