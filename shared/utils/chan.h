// A small bounded queue in the manner of a Go channel: one-slot reply queues, stop signals and
// the like. Safe for any number of senders and receivers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "lib/sync/mutex.h"

namespace shared::utils {

template <class T>
class Chan {
 public:
  // A queue with room for `capacity` values; a capacity of 0 is taken as 1 (there is no
  // rendezvous form).
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room, then queues `v`. Returns false (and drops `v`) when the queue is or becomes
  // closed.
  bool Send(T v) {
    lib::sync::MutexLock lock(mu_);
    not_full_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.NotifyOne();
    return true;
  }

  // Queues `v` when there is room now; false when the queue is full or closed.
  bool TrySend(T v) {
    lib::sync::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.NotifyOne();
    return true;
  }

  // Waits for a value. After Close, the values still queued are handed out, then nullopt.
  std::optional<T> Recv() {
    lib::sync::MutexLock lock(mu_);
    not_empty_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // A value queued now, or nullopt.
  std::optional<T> TryRecv() {
    lib::sync::MutexLock lock(mu_);
    return PopLocked();
  }

  // Waits at most `timeout` for a value; nullopt on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    lib::sync::MutexLock lock(mu_);
    (void)not_empty_.WaitFor(mu_, timeout,
                             [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Refuses further sends and wakes every waiter. Closing twice is harmless.
  void Close() {
    lib::sync::MutexLock lock(mu_);
    closed_ = true;
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  bool Closed() const {
    lib::sync::MutexLock lock(mu_);
    return closed_;
  }
  size_t Len() const {
    lib::sync::MutexLock lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.NotifyOne();
    return v;
  }

  const size_t capacity_;
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar not_empty_;
  lib::sync::CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace shared::utils
