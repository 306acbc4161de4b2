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
#include "internal/pkg/user/user.h"
#include "lib/error/error.h"
#include "shared/db/db.h"

namespace kovo::user {

// One row of GetAccounts: column name to text (NULL as "").
using AccountRow = std::map<std::string, std::string>;

class Accounts {
 public:
  // The seams of the operations, each asked at every use.
  struct Deps {
    std::function<std::shared_ptr<shared::db::Database>()> main_db;
    std::function<int64_t()> default_userfrom;
    // The user cache while it is on; null otherwise.
    std::function<std::shared_ptr<userCacheAgent>()> cache;
    // The user id of a login name and source: 0 when none, negative when the lookup failed.
    std::function<int64_t(const std::string&, int64_t)> is_registered;
    std::function<std::expected<void, lib::Error>(uint64_t)> delete_wechat_login_cache;
    std::function<void(std::string_view, const std::function<void(Kovo&)>&)> send_kovo;
    // Tells the platform of an online user's change; empty: `User::UpdateType`.
    std::function<std::expected<void, lib::Error>(const User&, APIReqParams)> update_type;
  };

  explicit Accounts(Deps deps);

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
  [[nodiscard]] std::expected<std::shared_ptr<shared::db::Database>, lib::Error> DB() const;
  void Send(std::string_view event, const std::function<void(Kovo&)>& fill) const;

  const Deps deps_;
};

// Go's hex.DecodeString: the bytes, or "encoding/hex: odd length hex string" /
// "encoding/hex: invalid byte: %#U".
[[nodiscard]] std::expected<std::string, lib::Error> HexDecode(std::string_view hex);

// The process's accounts: the main database, the live snapshot, the active user cache, the
// registration lookup (`IsRegistered`), the process's WeChat login cache and event sender.
const Accounts& DefaultAccounts();

}  // namespace kovo::user
