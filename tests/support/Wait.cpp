/*
 * The three waits share one polling loop with a deadline. They differ only in the rest between
 * polls (1 ms, a yield, or 2 ms) and in ServeUntil pumping messages before each check.
 */
#include "Wait.h"

#include <chrono>
#include <thread>

#include "MyUtils.h"

namespace testsupport {

namespace {

bool Poll(const std::function<bool()>& APred, int ACapMs, int ARestMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ACapMs);
  // The predicate is tested before the deadline, so it runs at least once even with a cap of 0. A
  // true result returns at once, without resting.
  while (!APred()) {
    // Once past the deadline it returns false without testing the predicate again.
    if (std::chrono::steady_clock::now() > until) return false;
    if (ARestMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ARestMs));
    else
      std::this_thread::yield();
  }
  return true;
}

}  // namespace

bool WaitFor(const std::function<bool()>& APred, int ACapMs) { return Poll(APred, ACapMs, 1); }

bool SpinUntil(const std::function<bool()>& APred, int ACapMs) { return Poll(APred, ACapMs, 0); }

bool ServeUntil(const std::function<bool()>& APred, int ACapMs) {
  // A longer rest than WaitFor's leaves the GUI and the engine's threads room.
  return Poll(
      [&] {
        // Pumped before each check, so the predicate sees whatever the served work just did.
        PumpMessages();
        return APred();
      },
      ACapMs, 2);
}

}  // namespace testsupport
