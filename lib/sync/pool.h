// The elastic task pool behind every "one task per X" of the tree: Run(fn) hands fn to an idle
// pool thread, or to a new one when none is idle, so a task that blocks (SQL, Redis, a platform
// reply, a sleep) never holds up another. There is no cap on the number of threads; a thread idle
// for the idle time-out (a minute by default) ends. Threads are detached: the pool does not join
// them, and a task may outlive the code that started it.
//
// Run is safe from any thread, also from inside a task. An exception escaping a task is not
// caught: it reaches std::terminate like a crashing thread. The process shares one pool
// (SharedPool); tests may build their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "lib/sync/mutex.h"

namespace lib::sync {

class Pool {
 public:
  Pool() = default;
  // Waits until every thread has ended. REQUIRES: no task still runs or is queued.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn for a thread of its own. Throws std::system_error, with nothing queued, when the
  // system refuses a new thread.
  void Run(std::function<void()> fn);

  struct Stats {
    size_t threads;  // threads alive
    size_t idle;     // of those, waiting for a task
  };
  Stats GetStats();

  // How long a thread waits idle before it ends; a change applies at once, also to threads
  // already waiting.
  void SetIdleTimeout(std::chrono::milliseconds timeout);

 private:
  void Work();

  Mutex mu_;
  CondVar cv_;       // a task was queued, the time-out changed or the pool is going away
  CondVar gone_cv_;  // a thread ended
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;  // never more than threads_; every queued task has one
  std::chrono::milliseconds idle_timeout_ GUARDED_BY(mu_) = std::chrono::minutes(1);
  bool closing_ GUARDED_BY(mu_) = false;
};

// The pool the whole process shares. Never destroyed: detached threads may still use it while
// the process exits.
Pool& SharedPool();

}  // namespace lib::sync
