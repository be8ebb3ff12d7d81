/*
 * Keeps the installed preview window factory under a mutex; creating a window copies it under the
 * lock and calls the copy outside it, so the factory itself may call back in.
 */
#include "PreviewWindow.h"

#include <mutex>

namespace platform {

namespace {
std::mutex gLock;
TPreviewWindowFactory gFactory;
} // namespace

void SetPreviewWindowFactory(TPreviewWindowFactory AFactory) {
  std::lock_guard<std::mutex> lk(gLock);
  gFactory = std::move(AFactory);
}

std::unique_ptr<IPreviewWindow> CreatePreviewWindow(std::function<void()> AOnClose) {
  TPreviewWindowFactory factory;
  {
    std::lock_guard<std::mutex> lk(gLock);
    factory = gFactory;
  }
  return factory ? factory(std::move(AOnClose)) : nullptr;
}

} // namespace platform
