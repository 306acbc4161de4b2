// Spares<T>: spare objects kept for reuse, at most `max_spare` of them; further ones are dropped,
// so a burst leaves no lasting memory behind. The store is split into shards, each with its own
// lock, so that the threads of a busy server seldom meet on one: a thread keeps to its own shard
// and looks at the others only when its own has none. Take answers a spare object whenever one is
// held.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"

namespace lib::sync {

namespace detail {
inline constexpr size_t kSpareShards = 16;
// The shard of the calling thread, given out in turn as threads first ask.
inline size_t SpareShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kSpareShards;
  return shard;
}
}  // namespace detail

template <class T>
class Spares {
 public:
  explicit Spares(size_t max_spare) : max_spare_(max_spare) {}
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  std::optional<T> Take() {
    if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    const size_t home = detail::SpareShard();
    for (size_t i = 0; i < detail::kSpareShards; ++i) {
      Shard& s = shards_[(home + i) % detail::kSpareShards];
      lib::sync::MutexLock lock(s.mu);
      if (s.items.empty()) continue;
      std::optional<T> v(std::move(s.items.back()));
      s.items.pop_back();
      count_.fetch_sub(1, std::memory_order_relaxed);
      return v;
    }
    return std::nullopt;
  }

  void Keep(T v) {
    size_t n = count_.load(std::memory_order_relaxed);
    do {
      if (n >= max_spare_) return;
    } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    Shard& s = shards_[detail::SpareShard()];
    lib::sync::MutexLock lock(s.mu);
    s.items.push_back(std::move(v));
  }

  // Exact while no Take or Keep runs.
  size_t Count() const { return count_.load(); }

 private:
  struct alignas(64) Shard {
    lib::sync::Mutex mu;
    std::vector<T> items GUARDED_BY(mu);
  };

  const size_t max_spare_;
  alignas(64) std::atomic<size_t> count_{0};  // held, or about to be; never above max_spare_
  Shard shards_[detail::kSpareShards];
};

}  // namespace lib::sync
