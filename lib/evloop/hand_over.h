// Who holds an event loop while one of its calls runs.
//
// An event loop is held by one thread at a time: the holder waits on the loop's sockets and runs
// the calls they bring. A call that runs too long must not keep the loop's other connections
// waiting, so a watcher may give the loop to a fresh thread while the call goes on; the thread in
// the call then finishes that call alone and leaves the loop to the new holder. This class is the
// agreement between the two, one counter of calls:
//
//   idle     (even n)  the holder is between calls
//   in call  (odd n)   the holder runs call n
//
//   Begin()        idle n    -> in call n+1   by the holder; answers the call's number
//   End(c)         in call c -> idle c+1      by the holder; true: it still holds the loop
//                  anything else              false: the loop was taken over during call c
//   TakeOver(c)    in call c -> idle c+1      by a fresh thread; true: it holds the loop now
//                  anything else              false: call c ended first; the thread leaves
//   Running()                                 the call now running, or 0; any thread
//
// For each call exactly one of End(c) and TakeOver(c) succeeds. The counter only grows, so a
// late End or TakeOver never mistakes a later call for its own. Writes the holder made before
// Begin are visible to the thread whose TakeOver succeeds; the thread whose End failed must touch
// nothing of the loop afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace lib::evloop {

class HandOver {
 public:
  uint64_t Begin() {
    const uint64_t n = state_.fetch_add(1, std::memory_order_seq_cst);
    Check((n & 1) == 0, "Begin while a call runs");
    return n + 1;
  }

  [[nodiscard]] bool End(uint64_t call) { return Leave(call, "End"); }
  [[nodiscard]] bool TakeOver(uint64_t call) { return Leave(call, "TakeOver"); }

  uint64_t Running() const {
    // Sequentially consistent: the watcher orders it against its own flags (lib/evloop/loops.cpp).
    const uint64_t n = state_.load(std::memory_order_seq_cst);
    return (n & 1) ? n : 0;
  }

 private:
  bool Leave(uint64_t call, const char* what) {
    Check((call & 1) == 1, what);
    uint64_t expect = call;
    if (state_.compare_exchange_strong(expect, call + 1, std::memory_order_acq_rel)) return true;
    Check(expect > call, what);  // the counter never goes back
    return false;
  }

  // The invariants hold in every build: a broken one would hand one loop to two threads.
  static void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "HandOver: %s out of order\n", what);
    std::abort();
  }

  std::atomic<uint64_t> state_{0};
};

}  // namespace lib::evloop
