// File: wait.h. Bounded waits for tests: every wait in a test ends on the event it waits for,
// with a generous upper bound that a loaded machine never reaches on the expected path. A wait
// that times out is a failure of the test, never the expected way on.
//
//   ASSERT_TRUE(tests::support::WaitUntil([&] { return server.Count("GET /a") == 1; }));
//
// Prefer a fake's own event wait (EventCounts::WaitFor, a condition variable) where it has one;
// WaitUntil is for state that only polling can see (another process, a file, a counter of the
// code under test).
#pragma once

#include <chrono>
#include <functional>

namespace tests::support {

// The default upper bound of every wait in the tests: tens of seconds, so that a busy machine
// (several builds and test runs beside this one) still passes.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(30);

// Calls `pred` until it is true or `timeout` has passed, sleeping briefly between calls (1 ms at
// first, growing to 20 ms). True when `pred` became true; `pred` is called once more at the
// deadline, so a timeout of zero checks once. `pred` runs on the calling thread.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout = kWait);

}  // namespace tests::support
