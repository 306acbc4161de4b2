// User lookups: by id or login token, through the operation lock, the user cache, the main
// database and the platform (login data and the live data of the hall server). Every lookup
// returns a record of the caller's own; none when there is no user. Failures are logged here
// and never reach the caller as errors. Safe for concurrent use; no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>

#include "internal/pkg/user/user.h"
#include "lib/error/error.h"
#include "lib/hprose/call.h"
#include "lib/hprose/value.h"
#include "pkg/platformsdk/handler/records.h"

namespace shared::db {
class Database;
}
namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::user {

class OperationLock;
class redisUserCache;

using platformsdk::handler::RespLoginData;

// The lookups over the back ends they read, which must outlive the object: the operation lock,
// the user cache (null when it was off at start-up; with one, it is read and written only while
// `enable_user_cache` is on in the current snapshot), the main database (null when none is
// configured: every load is then logged as failed with "main database not opened") and the
// request engine of the platform link.
class Lookup {
 public:
  Lookup(const OperationLock& lock, redisUserCache* cache, shared::db::Database* main,
         platformsdk::handler::Engine& platform)
      : lock_(lock), cache_(cache), main_(main), platform_(platform) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The user given as an Hprose value: an integer of up to 64 bits is a user id (a negative one
  // taken as its unsigned pattern), a text is a login token; anything else (a double included)
  // gives none. The no-login-data flag counts only when exactly one is given.
  std::optional<User> Get(const lib::hprose::Context& ctx, const lib::hprose::Value& user,
                          std::initializer_list<bool> no_login_data = {}) const;
  // None for id 0 or while the user's operation lock stays held (up to about 1.1 s); then the
  // cached record (cache on) or the stored one (stored in the cache as a separate copy); then,
  // unless `no_login_data`, the login data (from `reply` when given, so that it is not asked
  // again) and for an online user the live data.
  std::optional<User> ByID(const lib::hprose::Context& ctx, uint64_t id, bool no_login_data,
                           const RespLoginData* reply = nullptr) const;
  // The session's login reply, then ByID with it. A token that is not online gives none
  // silently; another platform error is logged "[GetUserByToken] (%s => %s) %s : %s" (the call's
  // "app" and "callname", the error, the token shortened).
  std::optional<User> ByToken(const lib::hprose::Context& ctx, const std::string& token,
                              bool no_login_data) const;
  // As Get, never reading the cache and always with login data.
  std::optional<User> WithoutCache(const lib::hprose::Context& ctx,
                                   const lib::hprose::Value& user) const;
  // As ByID without the cache read (the cache copy is still stored) and with login data.
  std::optional<User> ByIDWithoutCache(const lib::hprose::Context& ctx, uint64_t id,
                                       const RespLoginData* reply = nullptr) const;
  // "/user/getinfo" by "id" (decimal) or "sessionid" (the token as given); the platform's error
  // unchanged ("... user not exist" for a user who is not online).
  [[nodiscard]] std::expected<RespLoginData, lib::Error> LoginDataByID(uint64_t id) const;
  [[nodiscard]] std::expected<RespLoginData, lib::Error> LoginDataByToken(
      const std::string& token) const;
  // Clears `LoginData`, asks the platform by id and sets it from the reply; true when online.
  // Errors other than "user not exist" are logged "[IsLogined] %s : %d" and kept in the record's
  // `loginErr` (cleared otherwise).
  bool IsLogined(User& u) const;
  // The live data of the hall server in `u.LoginData` over the stored values; true when applied.
  // Errors other than "user not exist" are logged "[GetServerUserData] %s : %d".
  bool ServerUserData(User& u) const;

  const OperationLock& lock() const { return lock_; }
  shared::db::Database* main() const { return main_; }
  platformsdk::handler::Engine& platform() const { return platform_; }
  // The cache while it is on; null otherwise.
  redisUserCache* ActiveCache() const;

 private:
  const OperationLock& lock_;
  // The one cache there is: its reads share a round trip with the lock's first poll.
  redisUserCache* const cache_;
  shared::db::Database* const main_;
  platformsdk::handler::Engine& platform_;
};

// True for a platform error that means the user is not online: at least 14 bytes, ending with
// "user not exist".
bool IsUserNotExist(const lib::Error& err);
// A token as logs may show it: its first 4 characters and its length in characters.
std::string ShortToken(const std::string& token);

}  // namespace kovo::user
