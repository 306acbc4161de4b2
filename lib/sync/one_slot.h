// A hand-over place for one value between threads: a queue with room for one, or, with `Hand`,
// a hand-over without room that succeeds only while somebody waits in `Take`.
//
//   auto slot = std::make_shared<lib::sync::OneSlot<Reply>>();
//   // on the delivering thread:            // on the waiting thread:
//   if (!slot->Put(reply)) { /* full */ }    auto got = slot->Take(timeout);
//
// Rules:
// - Every operation is safe from any thread. The value and the state live under the slot's
//   mutex, so a `Put` or `Hand` that succeeded happens-before the `Take` that returns its value
//   (all writes made before the put are visible to the taker).
// - `Close` is final: it ends every wait at once and makes every later `Put` and `Hand` fail. A
//   value put before `Close` is still handed to the next `Take`, which returns it rather than
//   `kClosed`. Closing twice is harmless.
// - `Put` and `TryTake` never wait; `Hand` waits at most `wait`, `Take` at most `timeout`.
// - Several takers may wait at once; each value goes to exactly one of them.
// - Every call must have returned before the slot is destroyed: threads that share a slot hold it
//   by shared_ptr (a `Put` or `Close` wakes the takers after releasing the mutex, so a woken
//   taker may return while the call still runs).
// - Cost: a hand-over to a blocked taker is one futex wait and one futex wake; nothing is woken
//   when nobody waits.
// - Not promised: fairness between takers, or that a `Hand` meets a particular taker.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "lib/sync/mutex.h"

namespace lib::sync {

template <class T>
class OneSlot {
 public:
  enum class Status { kValue, kTimeout, kClosed };
  struct Taken {
    Status status = Status::kTimeout;
    std::optional<T> value;  // set exactly when status is kValue
  };

  OneSlot() = default;
  OneSlot(const OneSlot&) = delete;
  OneSlot& operator=(const OneSlot&) = delete;

  // Leaves `v` in the slot. False (and `v` is dropped) when the slot is full or closed.
  bool Put(T v) {
    {
      MutexLock lock(mu_);
      if (closed_ || value_) return false;
      value_.emplace(std::move(v));
      Changed();
    }
    WakeWaiters();
    return true;
  }

  // Hands `v` to a taker, waiting up to `wait` until one waits in `Take` and the slot is empty.
  // False when nobody took it in time or the slot closed meanwhile.
  template <class Rep, class Period>
  bool Hand(T v, std::chrono::duration<Rep, Period> wait) {
    const auto deadline = Deadline(wait);
    MutexLock lock(mu_);
    while (!closed_ && (takers_ == 0 || value_)) {
      if (!WaitChange(deadline)) break;
    }
    if (closed_ || takers_ == 0 || value_) return false;
    value_.emplace(std::move(v));
    Changed();
    lock.Unlock();
    WakeWaiters();
    return true;
  }

  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  Taken Take(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = Deadline(timeout);
    MutexLock lock(mu_);
    ++takers_;
    bool wake = false;
    if (waiting_.load() > 0) {  // a Hand may be waiting for a taker
      Changed();
      wake = true;
    }
    while (!value_ && !closed_) {
      if (wake) {
        lock.Unlock();
        WakeWaiters();
        lock.Lock();
        wake = false;
        continue;
      }
      if (!WaitChange(deadline)) break;
    }
    --takers_;
    Taken t = TakeLocked();
    const bool emptied = t.status == Status::kValue && waiting_.load() > 0;
    if (emptied) Changed();
    lock.Unlock();
    if (emptied) WakeWaiters();  // the slot is empty again for a waiting Hand
    return t;
  }

  // The value when one is there; never waits.
  Taken TryTake() {
    MutexLock lock(mu_);
    Taken t = TakeLocked();
    const bool emptied = t.status == Status::kValue && waiting_.load() > 0;
    if (emptied) Changed();
    lock.Unlock();
    if (emptied) WakeWaiters();
    return t;
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
      Changed();
    }
    WakeWaiters();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  template <class Rep, class Period>
  static Clock::time_point Deadline(std::chrono::duration<Rep, Period> d) {
    const auto now = Clock::now();
    if (d <= d.zero()) return now;
    if (d >= std::chrono::hours(24 * 365)) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
  }

  Taken TakeLocked() REQUIRES(mu_) {
    Taken t;
    if (value_) {
      t.status = Status::kValue;
      t.value = std::move(value_);
      value_.reset();
    } else if (closed_) {
      t.status = Status::kClosed;
    }
    return t;
  }

  // Marks a change of the state; waiters that read the older mark do not block on it.
  void Changed() REQUIRES(mu_) { seq_.fetch_add(1, std::memory_order_release); }

  void WakeWaiters() {
    if (waiting_.load() == 0) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }

  // Releases the mutex until the state changes or `deadline` passes, then holds it again. False
  // once the deadline has passed. The mark is read, and the waiter counted, under the mutex, so
  // a change made after the release either alters the mark (the wait returns at once) or sees
  // the waiter and wakes it.
  bool WaitChange(Clock::time_point deadline) REQUIRES(mu_) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const uint32_t mark = seq_.load(std::memory_order_acquire);
    waiting_.fetch_add(1);
    mu_.Unlock();
    timespec ts{};
    timespec* limit = nullptr;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, mark, limit, nullptr,
            0);
    waiting_.fetch_sub(1);
    mu_.Lock();
    return true;
  }

  mutable Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  int takers_ GUARDED_BY(mu_) = 0;  // threads waiting in Take
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<uint32_t> seq_{0};  // the change mark that blocked threads wait on
  std::atomic<int> waiting_{0};   // threads blocked on seq_ or about to block
};

}  // namespace lib::sync
