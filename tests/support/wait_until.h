// Test helper: waits, with a bound, for something that should happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Asks `done` every 20 ms until it answers true (true) or timeoutMs have passed (false).
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

} // namespace testing_support
