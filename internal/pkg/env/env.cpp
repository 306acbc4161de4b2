/*
 * Holds the process-wide counters and switches and turns counter maps into text reports. Threads
 * add to separate shards that a read sums up; each map's lock guards lookup and insertion, not the
 * counting itself. Reports copy the names and counts first, then sort and format without holding
 * the map's lock. The maintenance flag and message share one mutex so that they can change as a
 * pair.
 */
#include "internal/pkg/env/env.h"

#include <algorithm>

#include "lib/gofmt/gofmt.h"

namespace kovo::env {

GateState Gate;
statsCount ProcCounter;
statsCount ProcTimeCounter;

Counter UserCacheInfoHit;
Counter UserCacheRegisterHit;

std::atomic<bool> IsMaintain{false};
std::atomic<bool> Debug{false};
std::atomic<bool> SaveAllCallLog{false};

namespace {

std::atomic<size_t> next_shard{0};

lib::sync::Mutex maintain_mu;
std::string maintain_msg GUARDED_BY(maintain_mu);

// Highest value first; equal values keep no fixed order.
void SortDescending(SortList& list) {
  std::sort(list.begin(), list.end(),
            [](const SortItem& a, const SortItem& b) { return a.Value > b.Value; });
}

}  // namespace

void SetMaintainMsg(std::string msg) {
  lib::sync::MutexLock lock(maintain_mu);
  maintain_msg = std::move(msg);
}

std::string MaintainMsg() {
  lib::sync::MutexLock lock(maintain_mu);
  return maintain_msg;
}

void SetMaintenance(bool on, std::string msg) {
  lib::sync::MutexLock lock(maintain_mu);
  // Stored under the lock although it is atomic: GetMaintenance takes the same lock and so cannot
  // see the new flag with the old message.
  IsMaintain.store(on);
  maintain_msg = std::move(msg);
}

Maintenance GetMaintenance() {
  lib::sync::MutexLock lock(maintain_mu);
  return Maintenance{IsMaintain.load(), maintain_msg};
}

size_t ThisShard() {
  // Runs once per thread, so a thread keeps its shard; the ninth thread gets 8 % 8 = 0 again.
  // Relaxed order is enough, as only the number handed out matters.
  thread_local const size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

int64_t ShardedCounter::Get() const {
  int64_t sum = 0;
  // The shards are read one after another, so an Add running meanwhile may or may not be counted.
  for (const Shard& s : shards_) sum += s.v.load(std::memory_order_seq_cst);
  return sum;
}

ShardedCounter& statsCount::Init(std::string_view name) {
  lib::sync::MutexLock lock(mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) {
    it = counters_.emplace(std::string(name), std::make_unique<ShardedCounter>()).first;
  }
  // The reference stays valid after the lock is released: the counter sits behind a unique_ptr,
  // and entries are not erased.
  return *it->second;
}

ShardedCounter* statsCount::Find(std::string_view name) const {
  lib::sync::MutexLock lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

size_t statsCount::Len() const {
  lib::sync::MutexLock lock(mu_);
  return counters_.size();
}

std::vector<std::pair<std::string, int64_t>> statsCount::Items() const {
  lib::sync::MutexLock lock(mu_);
  std::vector<std::pair<std::string, int64_t>> items;
  items.reserve(counters_.size());
  for (const auto& [name, counter] : counters_) items.emplace_back(name, counter->Get());
  return items;
}

std::string statsCount::ToString(const statsCount& time_counter) const {
  SortList list;
  for (auto& [name, count] : Items()) list.push_back({name, count});
  SortDescending(list);
  std::string out;
  for (const SortItem& item : list) {
    // Locks only the other map, since Items has already released this one's lock.
    const ShardedCounter* t = time_counter.Find(item.Name);
    const int64_t total = t ? t->Get() : 0;
    // Avoids dividing by zero for a name that was bound but not called.
    const int64_t avg = item.Value == 0 ? 0 : total / item.Value;
    out += lib::gofmt::Sprintf("%s : %d (avg: %d ms, total: %d ms)\n", item.Name, item.Value, avg,
                               total);
  }
  return out;
}

std::string statsCount::ToStringWithoutTimeCounter() const {
  SortList list;
  for (auto& [name, count] : Items()) {
    if (count > 0) list.push_back({name, count});
  }
  SortDescending(list);
  std::string out;
  for (const SortItem& item : list) out += lib::gofmt::Sprintf("%s : %d\n", item.Name, item.Value);
  return out;
}

}  // namespace kovo::env
