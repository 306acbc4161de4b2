#include "internal/pkg/user/lock.h"

#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/uuid.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

constexpr int64_t kLifetimeNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(OperationLock::kLifetime).count();

// Gives a stale entry the lock's lifetime, only while it still holds the stamp that was read.
constexpr std::string_view kExpireStale =
    "if redis.call('get', KEYS[1]) == ARGV[1] then "
    "return redis.call('expire', KEYS[1], ARGV[2]) else return 0 end";

// A stamp as a signed 64-bit decimal (an optional sign, digits only); anything else reads 0.
int64_t ParseStamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

}  // namespace

LockClock RealLockClock() {
  return {[] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

OperationLock::OperationLock(std::shared_ptr<lib::redis::Client> redis, LockClock clock)
    : redis_(std::move(redis)), clock_(std::move(clock)) {}

bool OperationLock::Fresh(int64_t stamp, int64_t now) {
  // stamp + lifetime > now, written so that no stamp overflows.
  return stamp > now - kLifetimeNs;
}

std::optional<int64_t> OperationLock::OpLock(uint64_t id) const {
  const std::string key = std::to_string(id);
  bool all_stale = true;             // every try so far met one stale stamp
  std::optional<std::string> stale;  // that stamp's text
  for (int i = 0; i < kTries; ++i) {
    const int64_t now = clock_.now();
    auto set = redis_->SetNX(key, std::to_string(now), kLifetime);
    if (set && *set) return now;
    if (!set) {  // Redis failed: the try fails at once
      all_stale = false;
      continue;
    }
    auto held = redis_->Get(key);
    const bool present = held && held->has_value();
    const int64_t value = present ? ParseStamp(**held) : 0;
    if (Fresh(value, clock_.now())) {
      all_stale = false;
      clock_.sleep(kPause);
      continue;
    }
    // A stale stamp, or a key that vanished between the two commands: try again at once.
    if (!present || (stale && *stale != **held)) {
      all_stale = false;
    } else {
      stale = **held;
    }
  }
  if (all_stale && stale) {
    // An entry without a lifetime would block the user's data operations for ever while
    // LockExists calls it free; it gets the lock's lifetime, so it lapses like any other lock.
    auto r = redis_->Eval(kExpireStale, {key}, {*stale, std::to_string(kLifetime.count())});
    if (r && r->kind == lib::redis::Reply::Kind::kInteger && r->integer == 1) {
      shared::xlog::Warnf("stale operation lock: %d", id);
    }
  }
  return std::nullopt;
}

void OperationLock::OpUnlock(uint64_t id, int64_t stamp) const {
  // Delete only while the key still holds our stamp, so a lock re-taken after expiry survives.
  (void)redis_->CompareAndDelete(std::to_string(id), std::to_string(stamp));
}

bool OperationLock::LockExists(uint64_t id) const { return PollHeld(std::to_string(id), 0); }

bool OperationLock::PollHeld(const std::string& key, int from) const {
  for (int i = from; i < kTries; ++i) {
    auto held = redis_->Get(key);
    const int64_t value = held && *held ? ParseStamp(**held) : 0;
    if (!Fresh(value, clock_.now())) return false;
    clock_.sleep(kPause);
  }
  return true;
}

bool OperationLock::LockExistsReading(uint64_t id, lib::redis::Client& other, std::string_view key,
                                      std::optional<lib::redis::GetResult>& other_read) const {
  other_read.reset();
  const std::string lock_key = std::to_string(id);
  auto [held, read] = lib::redis::Client::GetBoth(*redis_, lock_key, other, key);
  const int64_t value = held && *held ? ParseStamp(**held) : 0;
  if (!Fresh(value, clock_.now())) {
    other_read = std::move(read);
    return false;
  }
  clock_.sleep(kPause);
  return PollHeld(lock_key, 1);
}

std::expected<std::shared_ptr<lib::redis::Client>, lib::Error> ConnectRedis(
    lib::redis::Options options) {
  auto client = lib::redis::Client::New(std::move(options));
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<lib::redis::Client> shared = std::move(*client);
  if (auto ok = shared->Ping(); !ok) return std::unexpected(ok.error());
  return shared;
}

std::expected<std::unique_ptr<OperationLock>, lib::Error> OpenOperationLock(
    const cfg::Config& config) {
  if (!config.Server.Redis) {
    return std::unexpected(lib::Error("failed to init redis: the redis section is not configured"));
  }
  const cfg::redisConfig& section = *config.Server.Redis;
  lib::redis::Options options;
  options.addr = section.Addr;
  options.password = section.Password;
  options.database = section.Database;
  auto client = ConnectRedis(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<OperationLock>(std::move(*client));
}

std::string NameLock::Key(int64_t userfrom, const std::string& name) {
  // The accounts column compares names as a padding, case-insensitive collation does: trailing
  // blanks do not count, nor does the case of ASCII letters. The key follows it, so two names the
  // duplicate check takes for one share one lock.
  std::string_view kept(name);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  std::string key = "reg:" + std::to_string(userfrom) + ":";
  key.reserve(key.size() + kept.size());
  for (char c : kept) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

bool NameLock::Take(const OperationLock* lock, int64_t userfrom, const std::string& name) {
  if (!lock) return true;
  return TakeOn(lock->redis(), userfrom, name,
                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

bool NameLock::TakeOn(std::shared_ptr<lib::redis::Client> redis, int64_t userfrom,
                      const std::string& name,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  const std::string key = Key(userfrom, name);
  const std::string value = NewUUIDHex();
  for (int i = 0; i < OperationLock::kTries; ++i) {
    auto set = redis->SetNX(key, value, kLifetime);
    if (set && *set) {
      redis_ = std::move(redis);
      key_ = key;
      value_ = value;
      return true;
    }
    sleep(OperationLock::kPause);
  }
  return false;
}

NameLock::~NameLock() {
  if (redis_) (void)redis_->CompareAndDelete(key_, value_);
}

}  // namespace kovo::user
