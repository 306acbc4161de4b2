// A run of failures of one kind, to report once: the caller reports the first failure of a run
// with its reason, and the count of the rest when the run ends (the next success, or the end of
// the work).
//
//   if (!started && refusals.Failed()) Log("cannot start a task: " + why);
//   if (started) {
//     if (int more = refusals.Ended(); more > 0) Log(more, " more tasks could not start");
//   }
//
// Safe from any thread; a success costs one relaxed load while no run is under way.
#pragma once

#include <algorithm>
#include <atomic>

namespace lib::sync {

class FailureRun {
 public:
  // Counts a failure; true for the first of a run.
  [[nodiscard]] bool Failed() { return count_.fetch_add(1) == 0; }
  // Ends the run under way, if any: answers how many failures it had after its first.
  [[nodiscard]] int Ended() {
    if (count_.load(std::memory_order_relaxed) == 0) return 0;
    return std::max(0, count_.exchange(0) - 1);
  }

 private:
  std::atomic<int> count_{0};
};

}  // namespace lib::sync
