#include "PeriphTest.h"

namespace periphtest {

TLogCapture::TLogCapture(TLogLevel ALevel) {
  TFFLogger* logger = DefaultLogger();
  logger->SetSynchronous(true);
  logger->SetTriggerEventInMainThread(false);
  logger->SetLogLevel(ALevel);
  logger->SetOnLog([this](TObject*, int, TLogLevel ALevel, const std::string& AMsg) {
    std::lock_guard<std::mutex> lk(FLock);
    FLines.push_back({ALevel, AMsg});
  });
  logger->SetActive(true);
}

TLogCapture::~TLogCapture() {
  DefaultLogger()->SetOnLog(nullptr);
  DefaultLogger()->SetActive(false);
}

bool TLogCapture::Has(TLogLevel ALevel, const std::string& AText) const {
  std::lock_guard<std::mutex> lk(FLock);
  for (const TLine& l : FLines)
    if (l.Level == ALevel && l.Text.find(AText) != std::string::npos) return true;
  return false;
}

bool TLogCapture::Has(const std::string& AText) const {
  std::lock_guard<std::mutex> lk(FLock);
  for (const TLine& l : FLines)
    if (l.Text.find(AText) != std::string::npos) return true;
  return false;
}

std::string TLogCapture::Dump() const {
  std::lock_guard<std::mutex> lk(FLock);
  std::string s;
  for (const TLine& l : FLines) s += "[" + std::to_string(int(l.Level)) + "] " + l.Text + "\n";
  return s;
}

} // namespace periphtest
