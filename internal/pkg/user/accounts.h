// Login accounts: the rows of `sensitive.accounts` (a login name with its source and, for some
// sources, a password), the WeChat binding of a user (`sensitive.wechat_unique`) and the WeChat
// identity behind an account (`sensitive.thirdpart`), and the operations on them. Names and
// passwords are always bound as values. Every change that succeeds sends one account event;
// a failure sends none. The operations take no lock.
//
// Accounts is safe for concurrent use: it keeps no state of its own between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/user.h"
#include "internal/pkg/user/wechat.h"
#include "lib/error/error.h"
#include "lib/hprose/bind.h"
#include "lib/hprose/call.h"
#include "lib/hprose/value.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/db/db.h"

namespace kovo::user {

// One row of GetAccounts: column name to text (NULL as "").
using AccountRow = std::map<std::string, std::string>;

class Accounts {
 public:
  // The registration lookup of a login name and source: the user id, 0 when none, negative when
  // the lookup failed.
  using Registered = std::function<int64_t(const std::string&, int64_t)>;
  // Tells the platform of an online user's change.
  using TellPlatform = std::function<std::expected<void, lib::Error>(const User&, APIReqParams)>;
  struct Options {
    // Empty: IsRegistered over the main database and the user cache given.
    Registered is_registered;
    // Empty: "/user/changetype" through the platform's engine given.
    TellPlatform update_type;
  };

  // `main` null: every operation fails as on a closed database. `cache` null when the user
  // cache was off at start-up (with one, it is used while `enable_user_cache` is on in the live
  // snapshot). `names` is the operation lock whose Redis holds the account-name locks (none taken
  // when null). `wechat` null without the WeChat login cache: a rename deletes nothing there.
  // `platform` null: the platform cannot be told ("[/user/changetype] api not exist"). The
  // account events go to `kafka`; `default_userfrom` is read from the live snapshot at each use.
  Accounts(shared::db::Database* main, userCacheAgent* cache, const OperationLock* names,
           const KafkaWriter& kafka, const WechatLoginCache* wechat,
           platformsdk::handler::Engine* platform, Options options = {});
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The name and stored password bytes of the user's `default_userfrom` account; an empty name
  // when there is none.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, lib::Error> getAccountPassword(
      uint64_t userid) const;

  // The body of both password changes for a loaded user: the name of the `default_userfrom`
  // account, the hex-decoded new password stored, for a user carrying login data the platform
  // told ("/user/changetype"), the event "Password". Answers "ok" or the message.
  std::string password(const User& u, std::string_view new_hex) const;
  // `u` loaded past the cache with login data.
  std::string Password(const User& u, std::string_view new_hex) const;
  // `u` loaded without login data; the old password must equal the upper-case hex of the stored
  // bytes exactly (a NULL password matches ""), compared in constant time.
  std::string PasswordByOld(const User& u, std::string_view old_hex,
                            std::string_view new_hex) const;
  // Renames the account of `userfrom`. The cache steps and the event only when exactly one row
  // changed; no row changed (the same name again) answers "ok" with neither.
  std::string Username(User& u, int64_t userfrom, const std::string& name) const;

  [[nodiscard]] std::expected<std::vector<AccountRow>, lib::Error> GetAccounts(
      uint64_t userid) const;
  // The account row and, for a phone-shaped name, the user's phone, in one transaction.
  [[nodiscard]] std::expected<void, lib::Error> AddAccount(
      uint64_t userid, const std::string& username, const std::string& password_hex,
      int64_t userfrom, int64_t app_id, int64_t channel_id, const std::string& devcode) const;
  [[nodiscard]] std::expected<void, lib::Error> DelAccount(uint64_t userid,
                                                           const std::string& username,
                                                           int64_t userfrom) const;
  // Fails with "invalid banstate" for a state of 0 or more. An empty `expire` stores NULL.
  [[nodiscard]] std::expected<void, lib::Error> BanAccount(uint64_t userid,
                                                           const std::string& username,
                                                           int64_t userfrom, int64_t state,
                                                           const std::string& expire,
                                                           const std::string& cause) const;
  // Bans every usable account; the count banned, with the first failure.
  std::pair<int64_t, std::expected<void, lib::Error>> BanAllAccounts(
      uint64_t userid, int64_t state, const std::string& expire, const std::string& cause) const;
  // The registration cache learns the name only when such an account row exists.
  [[nodiscard]] std::expected<void, lib::Error> UnbanAccount(uint64_t userid,
                                                             const std::string& username,
                                                             int64_t userfrom) const;
  // Unbans every account, skipping those in the state given when exactly one state is given.
  std::pair<int64_t, std::expected<void, lib::Error>> UnbanAllAccounts(
      uint64_t userid, const std::vector<int64_t>& states) const;
  // The user id the union id is bound to (nothing changed), or 0 after replacing the user's
  // binding or making a first one (binding, account "wx"+MD5(openid) and third-party row in one
  // transaction).
  [[nodiscard]] std::expected<uint64_t, lib::Error> LinkWechatUnique(
      uint64_t userid, const std::string& openid, const std::string& unionid, int64_t userfrom,
      int64_t app_id, int64_t channel_id, const std::string& devcode) const;
  // Puts one more "#@_" in front of the user's union id.
  [[nodiscard]] std::expected<void, lib::Error> UnlinkWechatUnique(uint64_t userid) const;
  [[nodiscard]] std::expected<uint64_t, lib::Error> GetUserIDByUsername(const std::string& username,
                                                                        int64_t userfrom) const;

 private:
  [[nodiscard]] std::expected<shared::db::Database*, lib::Error> DB() const;
  int64_t DefaultUserFrom() const;
  // The user cache while `enable_user_cache` is on in the live snapshot; null otherwise.
  userCacheAgent* Cache() const;
  int64_t Registration(const std::string& name, int64_t userfrom) const;
  [[nodiscard]] std::expected<void, lib::Error> UpdateType(const User& u,
                                                           APIReqParams params) const;

  shared::db::Database* const main_;
  userCacheAgent* const cache_;
  const OperationLock* const names_;
  const KafkaWriter& kafka_;
  const WechatLoginCache* const wechat_;
  platformsdk::handler::Engine* const platform_;
  const Options options_;
};

// Go's hex.DecodeString: the bytes, or "encoding/hex: odd length hex string" /
// "encoding/hex: invalid byte: %#U".
[[nodiscard]] std::expected<std::string, lib::Error> HexDecode(std::string_view hex);

class Lookup;

// The account methods of the RPC port that find their user first or answer differently from the
// operations above. The user is looked up in `users` ("user not exist" when there is none):
// Password without the cache, PasswordByOld and Username without login data.
std::string PasswordMethod(const Lookup& users, const Accounts& accounts,
                           const lib::hprose::Value& user, std::string pass,
                           lib::hprose::Context& ctx);
std::string PasswordByOldMethod(const Lookup& users, const Accounts& accounts,
                                const lib::hprose::Value& user, std::string old_pass,
                                std::string new_pass, lib::hprose::Context& ctx);
std::string UsernameMethod(const Lookup& users, const Accounts& accounts,
                           const lib::hprose::Value& user, int64_t userfrom, std::string username,
                           lib::hprose::Context& ctx);
// The count, or the error alone; the states of UnbanAllAccounts are its trailing parameter.
[[nodiscard]] std::expected<int64_t, lib::Error> BanAllAccountsMethod(const Accounts& accounts,
                                                                      uint64_t userid,
                                                                      int64_t state,
                                                                      std::string expire,
                                                                      std::string cause);
[[nodiscard]] std::expected<int64_t, lib::Error> UnbanAllAccountsMethod(
    const Accounts& accounts, uint64_t userid, lib::hprose::Rest<int64_t> states);

}  // namespace kovo::user
