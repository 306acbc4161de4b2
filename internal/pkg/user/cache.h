// The optional user cache in Redis: user records by user id (database 0) and the user id of a
// login account by user name and userfrom (database 1, the registration cache), so that common
// lookups need not reach MySQL. Several instances may share these databases.
//
// The cache is on while `enable_user_cache` is on in the current snapshot and a cache exists; it
// is made once at start-up, only when the switch was on then. No operation reports an error:
// failures are logged and read as a miss, 0 or false. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/cfg/config.h"
#include "internal/pkg/user/user.h"
#include "lib/error/error.h"
#include "lib/redis/redis.h"

namespace kovo::user {

class userCacheAgent {
 public:
  virtual ~userCacheAgent() = default;
  // Removes the registration entry; true also when there was none.
  virtual bool CancelRegister(const std::string& username, int64_t userfrom) = 0;
  // The cached record (volatile fields empty, no login data, no passwords), or none.
  virtual std::optional<User> GetInfo(uint64_t userid) = 0;
  // The cached user id of the account; 0 when not cached or unreadable.
  virtual int64_t IsRegistered(const std::string& username, int64_t userfrom) = 0;
  virtual bool Register(const std::string& username, int64_t userfrom, uint64_t userid) = 0;
  // Clears the volatile fields of `u` itself (money, bank money, lottery, xz money, tire time,
  // last login address and logout time, login data), then stores it under its id.
  virtual bool SetInfo(User& u) = 0;
};

// The Redis implementation: records through `redisClientInfo` (database 0), registrations through
// `redisClientRegister` (database 1). Lifetimes are `key_timeout` of the current snapshot's
// `usercache` section (none when 0 or less).
class redisUserCache final : public userCacheAgent {
 public:
  redisUserCache(std::unique_ptr<lib::redis::Client> info,
                 std::unique_ptr<lib::redis::Client> registration);

  bool CancelRegister(const std::string& username, int64_t userfrom) override;
  std::optional<User> GetInfo(uint64_t userid) override;
  int64_t IsRegistered(const std::string& username, int64_t userfrom) override;
  bool Register(const std::string& username, int64_t userfrom, uint64_t userid) override;
  bool SetInfo(User& u) override;

  // For a caller that reads a record's key together with another read (one round trip for
  // both): the client and key of the record of `userid`, and GetInfo's answer from that read.
  lib::redis::Client& InfoClient() const { return *redisClientInfo; }
  static std::string InfoKey(uint64_t userid) { return std::to_string(userid); }
  std::optional<User> InfoFromRead(uint64_t userid, lib::redis::GetResult value);

 private:
  const std::unique_ptr<lib::redis::Client> redisClientInfo;
  const std::unique_ptr<lib::redis::Client> redisClientRegister;
};

// The two clients of `section` (its address, password and pool size; databases 0 and 1), each
// pinged once; the first client error.
[[nodiscard]] std::expected<std::unique_ptr<redisUserCache>, lib::Error> NewRedisUserCache(
    const cfg::userCacheConfig& section);

// The cache of `config` when `enable_user_cache` is on (NewRedisUserCache of its `usercache`
// section); null without an error when it is off.
[[nodiscard]] std::expected<std::unique_ptr<redisUserCache>, lib::Error> OpenUserCache(
    const cfg::Config& config);

// The start-up check of a shared Redis: with the cache enabled, when the `redis` and `usercache`
// sections name the same address and `redis.database` is 0, logs at error level "redis and
// usercache share database 0 of %s: operation locks and cached records use the same keys".
void CheckUserCacheRedis(const cfg::Config& config);

}  // namespace kovo::user
