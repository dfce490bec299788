// Waiting in tests on state that another thread or process changes: poll
// the condition until it holds or the bound passes. The bound only decides
// how long a failing test takes; a passing one goes on as soon as the
// condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls cond every 10 ms until true or the bound; returns the last value.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
