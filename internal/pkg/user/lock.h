// The per-user operation lock on the application cache Redis (section `redis`): it serialises
// the data operations on one user across every instance of the service, and user lookups wait
// while one runs.
//
// An entry is the key "<user id>" holding its stamp, the nanoseconds since the Unix epoch at which
// it was taken, with a lifetime of 5 seconds. A lock counts as held while its stamp is less than
// 5 seconds old by the local clock; an unreadable stamp counts as 0 (stale). A release deletes
// the key only while it still holds the releaser's stamp, so a lock that lapsed and was taken
// again survives the old holder's release.
//
// OperationLock is safe for concurrent use; the Redis client keeps its own pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "lib/redis/redis.h"

namespace kovo::user {

// The lock's sense of time. Tests count sleeps and move time on instead of sleeping.
struct LockClock {
  std::function<int64_t()> now;                          // nanoseconds since the Unix epoch
  std::function<void(std::chrono::milliseconds)> sleep;  // pauses the calling task
};
// The system clock and std::this_thread::sleep_for.
LockClock RealLockClock();

class OperationLock;

// A lock of one user taken through OperationLock::Hold: released (OpUnlock with the stamp it was
// taken with) when the guard ends. Movable; a moved-from guard releases nothing.
class OpLockGuard {
 public:
  OpLockGuard(OpLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), id_(other.id_), stamp_(other.stamp_) {}
  // Releases the lock held, then holds that of `other`.
  inline OpLockGuard& operator=(OpLockGuard&& other) noexcept;
  OpLockGuard(const OpLockGuard&) = delete;
  OpLockGuard& operator=(const OpLockGuard&) = delete;
  inline ~OpLockGuard();

  int64_t stamp() const { return stamp_; }

 private:
  friend class OperationLock;
  OpLockGuard(const OperationLock& lock, uint64_t id, int64_t stamp)
      : lock_(&lock), id_(id), stamp_(stamp) {}
  const OperationLock* lock_;
  uint64_t id_;
  int64_t stamp_;
};

class OperationLock {
 public:
  static constexpr int kTries = 11;  // tries of OpLock, polls of LockExists
  static constexpr std::chrono::seconds kLifetime{5};
  static constexpr std::chrono::milliseconds kPause{100};  // after a try that met a fresh lock

  explicit OperationLock(std::shared_ptr<lib::redis::Client> redis,
                         LockClock clock = RealLockClock());
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Takes the lock of `id`: up to 11 set-if-absent tries with the 5-second lifetime. A try that
  // meets a fresh stamp is followed by a 100 ms pause (the eleventh too, so a held lock costs
  // about 1.1 s); a stale or vanished stamp and a Redis error are retried at once. Gives the
  // stamp it set, to hand to OpUnlock, or none when the lock was not taken.
  // When every try met the same stale stamp (an entry left without a lifetime), the entry is
  // given the 5-second lifetime while it still holds that stamp, and "stale operation lock: %d"
  // is logged at warn level; the call still gives none.
  [[nodiscard]] std::optional<int64_t> OpLock(uint64_t id) const;
  // Deletes the lock of `id` only while it holds `stamp`. Errors are ignored.
  void OpUnlock(uint64_t id, int64_t stamp) const;
  // OpLock, with the lock held until the guard ends; none when the lock was not taken.
  [[nodiscard]] std::optional<OpLockGuard> Hold(uint64_t id) const {
    std::optional<int64_t> stamp = OpLock(id);
    if (!stamp) return std::nullopt;
    return OpLockGuard(*this, id, *stamp);
  }
  // Waits while the lock of `id` is held: up to 11 polls, each followed by a 100 ms pause while
  // the stamp is fresh. False as soon as a poll finds no lock, a stale one or a Redis error;
  // true when the lock was still held at the eleventh poll (after its pause).
  [[nodiscard]] bool LockExists(uint64_t id) const;
  // LockExists whose first poll reads `key` of `other` in the same round trip. When that first
  // poll finds the lock free (the call answers false at once), `other_read` holds what the read
  // gave; otherwise it stays empty, and a caller that still wants the key reads it afresh.
  [[nodiscard]] bool LockExistsReading(uint64_t id, lib::redis::Client& other, std::string_view key,
                                       std::optional<lib::redis::GetResult>& other_read) const;

  const std::shared_ptr<lib::redis::Client>& redis() const { return redis_; }

 private:
  // True when `stamp` is less than the lifetime older than `now`.
  static bool Fresh(int64_t stamp, int64_t now);
  // Polls `from` to the last of LockExists: each GET that finds a fresh stamp is followed by
  // the pause; false at the first that does not.
  bool PollHeld(const std::string& key, int from) const;

  const std::shared_ptr<lib::redis::Client> redis_;
  const LockClock clock_;
};

OpLockGuard::~OpLockGuard() {
  if (lock_ != nullptr) lock_->OpUnlock(id_, stamp_);
}

OpLockGuard& OpLockGuard::operator=(OpLockGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->OpUnlock(id_, stamp_);
    lock_ = std::exchange(other.lock_, nullptr);
    id_ = other.id_;
    stamp_ = other.stamp_;
  }
  return *this;
}

// A client for `options`, pinged once; the client's error when the address is refused or the
// PING fails.
[[nodiscard]] std::expected<std::shared_ptr<lib::redis::Client>, lib::Error> ConnectRedis(
    lib::redis::Options options);

// The lock over the client of the section `redis` of `config` (`addr`, `password`, `database`;
// the library's default pool), pinged once. "failed to init redis: the redis section is not
// configured" without the section; the client's error when the PING fails.
[[nodiscard]] std::expected<std::unique_ptr<OperationLock>, lib::Error> OpenOperationLock(
    const cfg::Config& config);

// The lock of one account name and origin, shared by every instance: each step that creates or
// renames an account name holds it from before its duplicate check until its transaction has
// ended, so that two instances (or two connections) cannot both find the name free and both
// write it. The key "reg:<userfrom>:<name>" in the operation-lock Redis holds a value unique to
// the holder for at most 60 seconds; the release deletes it only while it holds that value.
class NameLock {
 public:
  static constexpr std::chrono::seconds kLifetime{60};

  // Takes the lock on the Redis of `lock`: up to 11 set-if-absent tries, each failed one
  // followed by a 100 ms pause. False when it is still held by another (or Redis failed) after
  // the last try. Without a lock nothing is locked and true is returned.
  [[nodiscard]] bool Take(const OperationLock* lock, int64_t userfrom, const std::string& name);
  // As Take on `redis` with `sleep` for the pauses.
  [[nodiscard]] bool TakeOn(std::shared_ptr<lib::redis::Client> redis, int64_t userfrom,
                            const std::string& name,
                            const std::function<void(std::chrono::milliseconds)>& sleep);
  ~NameLock();  // releases a lock taken

  NameLock() = default;
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  // "reg:<userfrom>:<name>" with the name's trailing blanks removed and its ASCII letters in
  // lower case, as the accounts column compares names; the name written to a row stays as given.
  static std::string Key(int64_t userfrom, const std::string& name);

 private:
  std::shared_ptr<lib::redis::Client> redis_;  // set while a lock is held
  std::string key_;
  std::string value_;
};

}  // namespace kovo::user
