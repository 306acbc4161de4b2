// A hand-over place for one value between threads: a queue with room for one, or, with `Hand`,
// a hand-over without room that succeeds only while somebody waits in `Take`.
//
//   lib::sync::OneSlot<Reply> slot;
//   // on the delivering thread:           // on the waiting thread:
//   if (!slot.Put(reply)) { /* full */ }    auto got = slot.Take(timeout);
//
// Rules:
// - Every operation is safe from any thread. Each takes the slot's mutex, so a `Put` or `Hand`
//   that succeeded happens-before the `Take` that returns its value (all writes made before the
//   put are visible to the taker).
// - `Close` is final: it ends every wait at once and makes every later `Put` and `Hand` fail. A
//   value put before `Close` is still handed to the next `Take`, which returns it rather than
//   `kClosed`. Closing twice is harmless.
// - `Put` and `TryTake` never wait; `Hand` waits at most `wait`, `Take` at most `timeout`.
// - Several takers may wait at once; each value goes to exactly one of them.
// - Every call must have returned before the slot is destroyed: threads that share a slot hold it
//   by shared_ptr (a `Put` or `Close` wakes the takers after releasing the mutex, so a woken
//   taker may return while the call still runs).
// - Not promised: fairness between takers, or that a `Hand` meets a particular taker.
#pragma once

#include <chrono>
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
    }
    // Woken after the unlock, so that the taker does not wake only to wait for the mutex.
    cv_.NotifyAll();
    return true;
  }

  // Hands `v` to a taker, waiting up to `wait` until one waits in `Take` and the slot is empty.
  // False when nobody took it in time or the slot closed meanwhile.
  template <class Rep, class Period>
  bool Hand(T v, std::chrono::duration<Rep, Period> wait) {
    MutexLock lock(mu_);
    const bool ready = cv_.WaitFor(
        mu_, wait, [this]() REQUIRES(mu_) { return closed_ || (takers_ > 0 && !value_); });
    if (!ready || closed_) return false;
    value_.emplace(std::move(v));
    cv_.NotifyAll();
    return true;
  }

  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  Taken Take(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    ++takers_;
    cv_.NotifyAll();  // a Hand may be waiting for a taker
    cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return value_.has_value() || closed_; });
    --takers_;
    return TakeLocked();
  }

  // The value when one is there; never waits.
  Taken TryTake() {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  Taken TakeLocked() REQUIRES(mu_) {
    Taken t;
    if (value_) {
      t.status = Status::kValue;
      t.value = std::move(value_);
      value_.reset();
      cv_.NotifyAll();  // the slot is empty again for a waiting Hand
    } else if (closed_) {
      t.status = Status::kClosed;
    }
    return t;
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  int takers_ GUARDED_BY(mu_) = 0;  // threads waiting in Take
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace lib::sync
