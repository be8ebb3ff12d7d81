// Waiting on a condition in tests: no sleeps that decide a result.
#pragma once
#include <functional>

namespace testsupport {

// Polls APred until it holds; false after ACapMs, a generous cap that only
// stops a hang.
bool WaitFor(const std::function<bool()>& APred, int ACapMs = 60000);
// WaitFor with no rest between polls, for a test that acts the moment
// APred holds (to meet a race); false after ACapMs.
bool SpinUntil(const std::function<bool()>& APred, int ACapMs = 60000);
// WaitFor on the main thread, serving it (its pending requests, and a GUI's
// events) between polls.
bool ServeUntil(const std::function<bool()>& APred, int ACapMs = 60000);

}  // namespace testsupport
