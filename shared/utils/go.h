// Go(fn) runs fn as a task of the process's one elastic pool (lib/sync/pool.h): on an idle pool
// thread, or on a new one when none is idle, so a task that blocks (SQL, Redis, a platform reply,
// a sleep) never holds up another. There is no cap on the number of threads; a thread idle for a
// minute ends. An exception escaping fn is not caught: it reaches std::terminate like a crashing
// thread. Safe to call from any thread, also from inside a task.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/sync/failure_run.h"
#include "lib/sync/pool.h"

namespace shared::utils {

void Go(std::function<void()> fn);

// How a server or a link starts its tasks: runs fn on a thread of its own, throwing when none can
// be started (Go when empty). Given to a server's constructor, as its task-starter option.
using StartFunc = std::function<void(std::function<void()>)>;

// Starts the tasks of one place of the process (a listener's connections, a link's messages, a
// batch's entries) and survives a refused thread: Start answers false, nothing runs, and the
// caller fails that task's work. The refusals are logged once per run: the first with its reason,
// "<place>: cannot start a task: <reason>", and the rest of the run with its count once a task
// starts again, "<place>: %d more tasks could not start". Safe from any thread.
class TaskStarter {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  // `log` writes a line (shared/xlog's error level when empty).
  explicit TaskStarter(std::string place, StartFunc start = {}, LogFunc log = {});

  [[nodiscard]] bool Start(std::function<void()> fn);
  // Ends the run of refusals under way now: its count is logged as at the next start. For a
  // starter whose work ends (one run of a migration), so that a run's last refusals are told.
  void Flush();

 private:
  void Log(const std::string& line) const;

  const std::string place_;
  const StartFunc start_;
  const LogFunc log_;
  lib::sync::FailureRun refused_;
};

// Counts of the pool's threads, for tests and the management report.
using GoStats = lib::sync::Pool::Stats;
GoStats GetGoStats();

}  // namespace shared::utils
