// Inside of the SQL layer: the bounded connection pool behind a Database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "shared/db/conn.h"
#include "shared/db/db.h"

namespace shared::db::internal {

class Pool;

// One connection taken from the pool; given back when destroyed.
struct Lease {
  Lease(Pool* p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Pool* pool;
  std::unique_ptr<Conn> conn;
};

// At most `max_open` connections (0: no limit), of which at most `max_idle` are kept idle.
// A caller that finds every connection busy waits until one comes back or closes. Connections
// that broke, outlived their lifetime or were dropped by the server while idle are closed and
// replaced on demand. A statement whose columns changed since it was prepared (the client finds
// out from the answer, after the server has run it) fails, is not run again, and makes every
// connection prepare its statements anew before it next runs one. Thread-safe.
class Pool {
 public:
  explicit Pool(Settings settings) : settings_(std::move(settings)) {}
  ~Pool();  // closes what is idle; leases must be gone

  [[nodiscard]] std::expected<std::unique_ptr<Lease>, lib::Error> Acquire();
  void Release(std::unique_ptr<Conn> conn);
  void Close();

  void SetMaxIdle(int n);
  void SetMaxOpen(int n);
  void SetMaxLifetime(std::chrono::nanoseconds d);
  void SetMaxIdleTime(std::chrono::nanoseconds d);
  PoolStats Stats() const;

 private:
  // Takes out of `idle_` what has expired; the caller closes it outside the lock.
  void TrimLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) REQUIRES(mu_);
  bool ExpiredLocked(const Conn& c, Clock::time_point now, bool count) REQUIRES(mu_);

  const Settings settings_;
  std::atomic<uint64_t> statement_generation_{0};
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);  // the most recent last
  int open_ GUARDED_BY(mu_) = 0;                             // open or being opened
  int waiting_ GUARDED_BY(mu_) = 0;                          // callers waiting in Acquire
  bool closed_ = false;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::nanoseconds max_lifetime_{0};
  std::chrono::nanoseconds max_idle_time_{0};
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  int64_t max_idle_closed_ = 0;
  int64_t max_idle_time_closed_ = 0;
  int64_t max_lifetime_closed_ = 0;
};

}  // namespace shared::db::internal
