/*
 * Hands out database connections under a limit and takes them back for reuse. Acquire loops until
 * it can take the newest idle connection, open another within the limit, or fail; the lease it
 * returns passes its connection to Release when destroyed, which parks or closes it. Paths that
 * free a slot or park a connection signal the condition variable Acquire waits on. Connecting,
 * liveness checks and closing run with the mutex released, so one slow connection does not hold up
 * other callers.
 */
#include "shared/db/pool.h"

#include <errmsg.h>

#include <algorithm>

#include "lib/sync/blocking.h"

namespace shared::db::internal {

Lease::~Lease() {
  if (conn) pool->Release(std::move(conn));
}

Pool::~Pool() { Close(); }

// Lifetime is tested first, so a connection past both limits counts once, as a lifetime closure. A
// limit of zero turns its test off.
bool Pool::ExpiredLocked(const Conn& c, Clock::time_point now, bool count) {
  if (max_lifetime_.count() > 0 && now - c.created() >= max_lifetime_) {
    if (count) ++max_lifetime_closed_;
    return true;
  }
  if (max_idle_time_.count() > 0 && now - c.idle_since() >= max_idle_time_) {
    if (count) ++max_idle_time_closed_;
    return true;
  }
  return false;
}

void Pool::TrimLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) {
  // Compacts in place and keeps the order, so the newest stays last: [A, B, C] with B expired
  // becomes [A, C], and open_ falls by 1.
  auto keep = idle_.begin();
  for (auto& c : idle_) {
    if (ExpiredLocked(*c, now, true)) {
      out.push_back(std::move(c));
    } else {
      *keep++ = std::move(c);
    }
  }
  idle_.erase(keep, idle_.end());
  // `out` must be empty on entry, since its whole size is subtracted.
  open_ -= static_cast<int>(out.size());
}

std::expected<std::unique_ptr<Lease>, lib::Error> Pool::Acquire() {
  lib::sync::WillBlock();  // a statement on the lease follows
  std::vector<std::unique_ptr<Conn>> to_close;
  lib::sync::MutexLock lock(mu_);
  bool waited = false;
  Clock::time_point wait_start;
  auto stop_waiting = [&] {
    if (waited) {
      wait_duration_ += Clock::now() - wait_start;
      waited = false;
    }
  };
  while (true) {
    if (closed_) {
      stop_waiting();
      return std::unexpected(lib::Error("sql: database is closed"));
    }
    TrimLocked(Clock::now(), to_close);
    if (!to_close.empty()) {
      cv_.NotifyAll();
      lock.Unlock();
      to_close.clear();
      lock.Lock();
      continue;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      stop_waiting();
      lock.Unlock();
      if (c->Alive()) {
        c->UseStatementGeneration(statement_generation_.load());
        return std::make_unique<Lease>(this, std::move(c));
      }
      // The server dropped it while it idled: close it and look again.
      c.reset();
      lock.Lock();
      --open_;
      cv_.NotifyOne();
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // Reserves the slot before unlocking, so callers connecting at the same time cannot pass the
      // limit together; a failed connect gives it back and wakes one waiter.
      ++open_;
      stop_waiting();
      lock.Unlock();
      auto c = Conn::Connect(settings_);
      if (!c) {
        lock.Lock();
        --open_;
        cv_.NotifyOne();
        return std::unexpected(c.error());
      }
      (*c)->UseStatementGeneration(statement_generation_.load());
      return std::make_unique<Lease>(this, std::move(*c));
    }
    // A call counts once however often it wakes and waits again; its duration runs from the first
    // wait.
    if (!waited) {
      waited = true;
      wait_start = Clock::now();
      ++wait_count_;
    }
    ++waiting_;
    cv_.Wait(mu_);
    --waiting_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (conn->last_error() == CR_NEW_STMT_METADATA) statement_generation_.fetch_add(1);
  const Clock::time_point now = Clock::now();
  lib::sync::MutexLock lock(mu_);
  // With 5 open and the limit lowered to 3, the next two releases close and the third may be kept.
  // Expiry is tested last, so a broken connection is not counted as expired.
  bool keep = !conn->broken() && !conn->cursor && !closed_ &&
              (max_open_ <= 0 || open_ <= max_open_) && !ExpiredLocked(*conn, now, true);
  // While callers wait, the idle limit is ignored, because a waiter receives the connection
  // through idle_.
  if (keep && waiting_ == 0 && static_cast<int>(idle_.size()) >= max_idle_) {
    ++max_idle_closed_;
    keep = false;
  }
  if (keep) {
    conn->set_idle_since(now);
    idle_.push_back(std::move(conn));
    cv_.NotifyOne();
    return;
  }
  --open_;
  cv_.NotifyOne();
  lock.Unlock();
  conn.reset();  // closes outside the lock
}

void Pool::Close() {
  // Declared outside the locked block so that the connections close after the mutex is released.
  // Leased ones are closed later, when Release sees closed_.
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    lib::sync::MutexLock lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    to_close.swap(idle_);
  }
  cv_.NotifyAll();
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> to_close;
  {
    lib::sync::MutexLock lock(mu_);
    max_idle_ = std::max(n, 0);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      // The front is the connection idle longest, so the recently used ones survive.
      to_close.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      ++max_idle_closed_;
      --open_;
    }
  }
  cv_.NotifyAll();
}

void Pool::SetMaxOpen(int n) {
  bool lower_idle = false;
  {
    lib::sync::MutexLock lock(mu_);
    max_open_ = std::max(n, 0);
    lower_idle = max_open_ > 0 && max_idle_ > max_open_;
  }
  cv_.NotifyAll();
  // SetMaxIdle locks mu_ itself, so it runs after the block above. With max_idle_ at 2,
  // SetMaxOpen(1) lowers it to 1, and raising the limit later does not restore it.
  if (lower_idle) SetMaxIdle(n);
}

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) {
  lib::sync::MutexLock lock(mu_);
  max_lifetime_ = std::max(d, std::chrono::nanoseconds(0));
}

void Pool::SetMaxIdleTime(std::chrono::nanoseconds d) {
  lib::sync::MutexLock lock(mu_);
  max_idle_time_ = std::max(d, std::chrono::nanoseconds(0));
}

PoolStats Pool::Stats() const {
  lib::sync::MutexLock lock(mu_);
  PoolStats s;
  s.MaxOpenConnections = max_open_;
  s.OpenConnections = open_;
  s.Idle = static_cast<int>(idle_.size());
  // Also counts connections still being opened or checked for life, as open_ includes them.
  s.InUse = open_ - s.Idle;
  s.WaitCount = wait_count_;
  s.WaitDuration = wait_duration_;
  s.MaxIdleClosed = max_idle_closed_;
  s.MaxIdleTimeClosed = max_idle_time_closed_;
  s.MaxLifetimeClosed = max_lifetime_closed_;
  return s;
}

}  // namespace shared::db::internal
