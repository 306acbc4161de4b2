// Go(fn) runs fn as a task of the process's one elastic pool (lib/sync/pool.h): on an idle pool
// thread, or on a new one when none is idle, so a task that blocks (SQL, Redis, a platform reply,
// a sleep) never holds up another. There is no cap on the number of threads; a thread idle for a
// minute ends. An exception escaping fn is not caught: it reaches std::terminate like a crashing
// thread. Safe to call from any thread, also from inside a task.
#pragma once

#include <chrono>
#include <functional>

#include "lib/sync/pool.h"

namespace shared::utils {

void Go(std::function<void()> fn);

// Counts of the pool's threads, for tests and the management report.
using GoStats = lib::sync::Pool::Stats;
GoStats GetGoStats();

}  // namespace shared::utils
