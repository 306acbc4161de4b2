/*
 * Polls a predicate against a steady-clock deadline, which changes to the wall clock cannot move.
 */
#include "tests/support/wait.h"

#include <algorithm>
#include <thread>

namespace tests::support {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tests::support
