// Runtime state of the process: the per-name counter maps with their text reports, the counters
// of calls in progress and cache hits, the stop and maintenance flags, and the open databases,
// word filter and IP database that the configuration sets up.
//
// Everything here is safe for concurrent use. Counter maps only grow; the counters themselves are
// atomic, so callers may keep a reference to one for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/utils/utils.h"

namespace kovo::env {

using shared::utils::Counter;

// A map from a name to its counter. Entries are added under the map's lock and never removed.
class statsCount {
 public:
  statsCount() = default;
  statsCount(const statsCount&) = delete;
  statsCount& operator=(const statsCount&) = delete;

  // The name's counter, created at 0 when absent.
  Counter& Init(std::string_view name);
  // The name's counter, or nullptr when the map has no entry for it.
  Counter* Find(std::string_view name) const;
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
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;  // guarded by mu_
};

// Calls and total milliseconds per bound method (and per name as callers wrote it, for times).
extern statsCount APICounter;
extern statsCount APITimeCounter;
// Calls and total milliseconds per named procedure.
extern statsCount ProcCounter;
extern statsCount ProcTimeCounter;
// Open connections per client IPv4 address.
extern statsCount ClientConnCounter;

extern Counter CurrentRequest;
extern Counter UserCacheInfoHit;
extern Counter UserCacheRegisterHit;

// Set once by the stop sequence; every call after it is answered "service stopped".
extern std::atomic<bool> IsStopped;
extern std::atomic<bool> IsMaintain;
void SetMaintainMsg(std::string msg);
std::string MaintainMsg();

// The open databases (empty when not configured), the sensitive-word filter and the IP database
// reader are kept by the configuration package, which opens and replaces them: see cfg::MainDB,
// cfg::GameDB, cfg::WebDB, cfg::RankDB, cfg::Filter and cfg::IPDB.

struct SortItem {
  std::string Name;
  int64_t Value = 0;
};
// Ordered by `Value`; the reports sort it highest first.
using SortList = std::vector<SortItem>;

}  // namespace kovo::env
