/*
 * Hooks the engine's default logger and records each delivered line, with its sender and level and
 * without its line end, in a mutex-guarded list. The queries work on a copied snapshot of that
 * list. One capture should exist at a time because it replaces the logger's single OnLog handler.
 */
#include "LogCapture.h"

namespace testsupport {

TLogCapture::TLogCapture(TLogLevel ALevel) {
  TFFLogger* logger = DefaultLogger();
  // Synchronous delivery means a line is recorded before the logging call returns. Not routing to
  // the main thread means a test that pumps no messages still sees it.
  logger->SetSynchronous(true);
  logger->SetTriggerEventInMainThread(false);
  logger->SetLogLevel(ALevel);
  // Trailing CR and LF are stripped so that Ends can match the end of the message.
  logger->SetOnLog([this](TObject* ASender, int, TLogLevel ALevel, const std::string& AMsg) {
    std::string text = AMsg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard<std::mutex> lk(FLock);
    FLines.push_back({ASender, ALevel, std::move(text)});
  });
  logger->SetActive(true);
}

TLogCapture::~TLogCapture() {
  // The handler is cleared first so that no callback reaches this object once it is gone.
  DefaultLogger()->SetOnLog(nullptr);
  DefaultLogger()->SetActive(false);
}

// A copy, so callers iterate without holding the lock while the logger may append.
std::vector<TLogLine> TLogCapture::Lines() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FLines;
}

bool TLogCapture::Has(const std::string& APart) const { return Count(APart) > 0; }

bool TLogCapture::Has(TLogLevel ALevel, const std::string& APart) const {
  for (const TLogLine& l : Lines())
    if (l.Level == ALevel && l.Text.find(APart) != std::string::npos) return true;
  return false;
}

// Suffix match, e.g. Text "open: done" and AText "done" compare from offset 6.
bool TLogCapture::Ends(TLogLevel ALevel, const std::string& AText) const {
  for (const TLogLine& l : Lines())
    if (l.Level == ALevel && l.Text.size() >= AText.size() &&
        l.Text.compare(l.Text.size() - AText.size(), AText.size(), AText) == 0)
      return true;
  return false;
}

// Counts matching lines, not occurrences: a line holding APart twice adds 1.
int TLogCapture::Count(const std::string& APart) const {
  int n = 0;
  for (const TLogLine& l : Lines())
    if (l.Text.find(APart) != std::string::npos) ++n;
  return n;
}

std::string TLogCapture::Dump() const {
  std::string s;
  for (const TLogLine& l : Lines()) s += "[" + std::to_string(int(l.Level)) + "] " + l.Text + "\n";
  return s;
}

}  // namespace testsupport
