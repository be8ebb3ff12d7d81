#include "Wait.h"

#include <chrono>
#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& APred, int ACapMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ACapMs);
  while (!APred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
