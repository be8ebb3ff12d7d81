// Shared by the transcoder tests: the loaded encoder libraries and a capture
// of what reaches the engine's logger.
#pragma once
#include <string>
#include <vector>

#include "FFLog.h"

namespace transcodertest {

struct TLogLine {
  const TObject* Sender;
  TLogLevel Level;
  std::string Text;
};

// The logger delivers synchronously to the capture while a scope is open.
class TLogCapture {
public:
  TLogCapture();
  ~TLogCapture();
  std::vector<TLogLine> Lines() const;
  // A line at ALevel whose message (after the logger's prefix, line end
  // stripped) is AText.
  bool Has(TLogLevel ALevel, const std::string& AText) const;
  bool Contains(const std::string& APart) const;
  std::string Dump() const;
};

}  // namespace transcodertest
