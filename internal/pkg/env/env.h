// Runtime state of the process: the per-name counter maps with their text reports, the counters
// of calls in progress and cache hits, the stop and maintenance flags, and the open databases,
// word filter and IP database that the configuration sets up.
//
// Everything here is safe for concurrent use. Counter maps only grow; the counters themselves are
// atomic, so callers may keep a reference to one for the life of its map. The counters a call
// changes on every call are sharded: a call adds to the shard of its thread, and readers sum the
// shards, so calls on different cores do not write one cache line.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/utils/utils.h"

namespace kovo::env {

using shared::utils::Counter;

// The number of shards of a ShardedCounter; threads are spread over them round robin.
inline constexpr size_t kShards = 8;
// The shard of the calling thread, in [0, kShards).
size_t ThisShard();

// A signed 64-bit counter in kShards cache lines. Add changes one shard (the caller's, or the one
// given); Get sums them, so a Get that runs beside Adds sees each Add whole or not at all.
class ShardedCounter {
 public:
  ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void Add(int64_t delta) { AddTo(ThisShard(), delta); }
  void AddTo(size_t shard, int64_t delta) {
    shards_[shard].v.fetch_add(delta, std::memory_order_seq_cst);
  }
  int64_t Get() const;

 private:
  struct alignas(64) Shard {
    std::atomic<int64_t> v{0};
  };
  Shard shards_[kShards];
};

// A map from a name to its counter. Entries are added under the map's lock and never removed.
class statsCount {
 public:
  statsCount() = default;
  statsCount(const statsCount&) = delete;
  statsCount& operator=(const statsCount&) = delete;

  // The name's counter, created at 0 when absent.
  ShardedCounter& Init(std::string_view name);
  // The name's counter, or nullptr when the map has no entry for it.
  ShardedCounter* Find(std::string_view name) const;
  // The number of names.
  size_t Len() const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Every name with its current count, in name order.
  std::vector<std::pair<std::string, int64_t>> Items() const;

  // One line "%s : %d (avg: %d ms, total: %d ms)\n" per name of this map, highest count first;
  // the average is total / count in whole milliseconds (0 for a count of 0), the total comes from
  // `time_counter` (0 when it has no entry for the name).
  std::string ToString(const statsCount& time_counter) const;
  // One line "%s : %d\n" per name whose count is above 0, highest count first.
  std::string ToStringWithoutTimeCounter() const;

 private:
  mutable lib::sync::Mutex mu_;
  std::map<std::string, std::unique_ptr<ShardedCounter>, std::less<>> counters_ GUARDED_BY(mu_);
};

// The calls in progress. A call enters on the shard of its thread and leaves on the same shard,
// wherever it then runs, so no shard goes below 0 and a Get that runs while a call neither starts
// nor ends counts it.
class InProgress {
 public:
  // Counts one call in; answers the shard to leave on.
  size_t Enter() {
    const size_t shard = ThisShard();
    count_.AddTo(shard, 1);
    return shard;
  }
  void Leave(size_t shard) { count_.AddTo(shard, -1); }
  int64_t Get() const { return count_.Get(); }

 private:
  ShardedCounter count_;
};

// What one call gate counts and the flag that stops it. The process has one (below); a test
// builds its own for the gate under test.
struct GateState {
  GateState() = default;
  GateState(const GateState&) = delete;
  GateState& operator=(const GateState&) = delete;

  // Calls per bound method; every bound name has an entry from binding on.
  statsCount APICounter;
  // Total milliseconds per method name as callers wrote it.
  statsCount APITimeCounter;
  // Open connections per client IPv4 address.
  statsCount ClientConnCounter;
  InProgress CurrentRequest;
  // Set once by the stop sequence; every call after it is answered "service stopped".
  std::atomic<bool> IsStopped{false};
};

// The process's gate state.
extern GateState Gate;

// The process gate's counters and stop flag under their own names.
inline statsCount& APICounter = Gate.APICounter;
inline statsCount& APITimeCounter = Gate.APITimeCounter;
inline statsCount& ClientConnCounter = Gate.ClientConnCounter;
inline InProgress& CurrentRequest = Gate.CurrentRequest;
inline std::atomic<bool>& IsStopped = Gate.IsStopped;
// Calls and total milliseconds per named procedure.
extern statsCount ProcCounter;
extern statsCount ProcTimeCounter;

extern Counter UserCacheInfoHit;
extern Counter UserCacheRegisterHit;

extern std::atomic<bool> IsMaintain;

// The two live switches of the management interface, `debug` and `save_all_call_log`: each
// configuration snapshot sets them to its values as it is stored (cfg::Store), and the toggle
// routes flip them in place until the next one.
extern std::atomic<bool> Debug;
extern std::atomic<bool> SaveAllCallLog;
void SetMaintainMsg(std::string msg);
std::string MaintainMsg();

// The maintenance switch of registration: the flag and its message as one value.
struct Maintenance {
  bool on = false;
  std::string msg;
};
// Replaces flag and message together (also `IsMaintain` and `MaintainMsg`), so a reader of
// GetMaintenance sees the old pair or the new one, never a mix.
void SetMaintenance(bool on, std::string msg);
Maintenance GetMaintenance();

// The configuration package opens the databases (cfg::OpenDatabases; start-up owns them) and keeps
// the sensitive-word filter and the IP database reader, which it replaces: see cfg::Filter and
// cfg::IPDB.

struct SortItem {
  std::string Name;
  int64_t Value = 0;
};
// Ordered by `Value`; the reports sort it highest first.
using SortList = std::vector<SortItem>;

}  // namespace kovo::env
