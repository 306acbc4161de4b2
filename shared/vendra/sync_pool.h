// A thread-safe pool of reusable objects: Get hands out a spare object or nullptr, Put keeps one
// for reuse. At most `max_spare` objects are kept; further ones are dropped, so a burst leaves no
// lasting memory behind (the pools of the framework keep what a burst needs and no more).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"

namespace shared::vendra {

template <class T>
class SyncPool {
 public:
  explicit SyncPool(size_t max_spare = 1024) : max_spare_(max_spare) {}
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  // A spare object, or nullptr when none is held.
  std::unique_ptr<T> Take() {
    lib::sync::MutexLock lock(mu_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<T> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }

  // Keeps v for reuse, or drops it when max_spare objects are held.
  void Keep(std::unique_ptr<T> v) {
    if (!v) return;
    lib::sync::MutexLock lock(mu_);
    if (spare_.size() < max_spare_) spare_.push_back(std::move(v));
  }

  size_t SpareCount() {
    lib::sync::MutexLock lock(mu_);
    return spare_.size();
  }

 private:
  const size_t max_spare_;
  lib::sync::Mutex mu_;
  std::vector<std::unique_ptr<T>> spare_ GUARDED_BY(mu_);
};

}  // namespace shared::vendra
