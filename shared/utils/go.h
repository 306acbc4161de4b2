// The elastic task pool behind every "one task per X": Go(fn) runs fn on an idle pool thread, or
// on a new one when none is idle, so a task that blocks (SQL, Redis, a platform reply, a sleep)
// never holds up another. There is no cap on the number of threads; a thread idle for a minute
// ends. An exception escaping fn is not caught: it reaches std::terminate like a crashing thread.
// Safe to call from any thread, also from inside a task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace shared::utils {

void Go(std::function<void()> fn);

// Counts of the pool's threads, for tests and the management report.
struct GoStats {
  size_t threads;  // threads alive
  size_t idle;     // of those, waiting for a task
};
GoStats GetGoStats();

// Changes how long a thread waits idle before it ends (a minute by default).
void SetGoIdleTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace shared::utils
