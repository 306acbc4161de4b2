/*
 * Keeps named counters in a sorted map under one mutex; Add wakes the waiters after it has
 * released the lock, and each one checks its own count again.
 */
#include "tests/support/event_counts.h"

namespace tests::support {

void EventCounts::Add(const std::string& name, int64_t n) {
  {
    lib::sync::MutexLock lock(mu_);
    counts_[name] += n;
  }
  changed_.NotifyAll();
}

int64_t EventCounts::Count(const std::string& name) const {
  lib::sync::MutexLock lock(mu_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

int64_t EventCounts::CountPrefix(const std::string& prefix) const {
  lib::sync::MutexLock lock(mu_);
  int64_t sum = 0;
  // Names sharing a prefix stand together in the sorted map, so the loop can stop at the first
  // other name. With "GET /a" 2, "GET /b" 3 and "put" 1, the prefix "GET " gives 5.
  for (auto it = counts_.lower_bound(prefix); it != counts_.end() && it->first.starts_with(prefix);
       ++it) {
    sum += it->second;
  }
  return sum;
}

std::map<std::string, int64_t> EventCounts::Snapshot() const {
  lib::sync::MutexLock lock(mu_);
  return counts_;
}

bool EventCounts::WaitFor(const std::string& name, int64_t n,
                          std::chrono::milliseconds timeout) const {
  lib::sync::MutexLock lock(mu_);
  return changed_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) {
    auto it = counts_.find(name);
    // A name never added does not satisfy the wait, even for n = 0.
    return it != counts_.end() && it->second >= n;
  });
}

void EventCounts::Reset() {
  lib::sync::MutexLock lock(mu_);
  counts_.clear();
}

}  // namespace tests::support
