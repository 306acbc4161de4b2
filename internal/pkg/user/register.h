// Registration, activation and user-data updates: new users (device block list, duplicate check,
// phone risk, a new id from `sensitive.tids`, the main, extension and account rows in one
// transaction, then the inviter relation, the danger list and the registration cache), guest
// accounts turned into named ones, updates of the main and extension tables and of the profile
// photo, the registration lookup and user relations. All on the main database they are given
// (null: each fails as on a database that is not open), with bound values. Safe for concurrent use;
// no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/saf.h"
#include "lib/error/error.h"
#include "lib/hprose/bind.h"
#include "shared/db/sql_builder.h"

namespace kovo::user {

class Lookup;
class OperationLock;
class userCacheAgent;

// In the calls below `names` is the operation lock whose Redis holds the account-name locks (none
// taken when null) and `cache` the user cache while it is on (null otherwise).

// Registers a user from `values` ("devicecode", "username", "userfrom", "nickname", "sex",
// "avatarid", "avatarimg", "app_id", "channel_id", "password" (hexadecimal), "ip", "spread_id",
// "idcard", "realname", "city", "source"; an entry of another kind counts as absent) with
// `money`. Removes "password" from `values` and sets "city" there when an id card is given.
// The result: "userid", "regtime", "username", "nickname", "idcard", "sex" (each the text value,
// else empty) and, with an id card, "city". The refusals, in their order: "limited device",
// "username is empty", "user was exist", "failed to check risk score of phone: %s", "注册受限",
// "[Register] failed to get userid: %s", "[Register] failed to get userid (%d): %s",
// "[Register] failed to begin transaction", "[Register] failed to insert main table: %s",
// "[Register] failed to insert extend table: %s", "[Register] failed to coding password",
// "failed to insert account: %s", "[Register] failed to commit: %s"; a device-list read error as
// it is. No row but the used-up id survives a refusal. The phone risk is checked with `risk`.
[[nodiscard]] std::expected<std::map<std::string, std::string>, lib::Error> Register(
    shared::db::Database* main, const PhoneRisk& risk, const OperationLock* names,
    userCacheAgent* cache, shared::db::SBValues& values, int64_t money);

// Turns the user's guest account (userfrom 1) into the account `username` of `userfrom` (0: the
// configured `default_userfrom`) with `password` (hexadecimal), and stores the id card and phone
// (NULL when empty) in the extension row, in one transaction. Errors: "[Activate] SQL exec
// error: %s (userid: %d)", "no guest account, userid: %d" (also when the guest account changed
// before the update), "[Activate] failed to coding password", "username was exist",
// "[Activate] failed to begin transaction", "[Activate] failed to update %s: %s",
// "[Activate] failed to commit: %s". The password and the name are checked before the
// transaction takes its connection.
[[nodiscard]] std::expected<void, lib::Error> Activate(
    shared::db::Database* main, const OperationLock* names, userCacheAgent* cache, uint64_t userid,
    const std::string& username, const std::string& password, const std::string& idcard,
    const std::string& phone, int64_t userfrom);

// Updates `tusertable` (by ID) with `main` and then `tusertableex` (by UserID) with `ex`; an
// empty map sends nothing; not one transaction. "[UpdateUserData] failed to update %s: [%d] %s".
[[nodiscard]] std::expected<void, lib::Error> UpdateUserData(shared::db::Database* db,
                                                             uint64_t userid,
                                                             const shared::db::SBValues& main,
                                                             const shared::db::SBValues& ex);

// Sets the profile photo; "[UpdateUserProfile] failed to update %s: [%d] %s".
[[nodiscard]] std::expected<void, lib::Error> UpdateUserProfile(shared::db::Database* main,
                                                                uint64_t userid,
                                                                const std::string& url);

// The user id of the account (registration cache first): above 0 registered, 0 not,
// kNoSensitiveKey when a phone-shaped name must be encrypted (crypto on) and `sensitive_key` is no
// 32-character key (logged "sensitive_key not configured"), -2 when the lookup failed (logged
// "[IsRegistered] SQL exec error: %s (params: %s, %d)"). With crypto on, a phone-shaped name is
// looked up encrypted and then plain. A found id is cached under the plain name.
int64_t IsRegistered(shared::db::Database* main, userCacheAgent* cache, const std::string& username,
                     int64_t userfrom);
inline constexpr int64_t kNoSensitiveKey = -1;
// The error of an operation that needs `sensitive_key` without one.
inline constexpr std::string_view kNoSensitiveKeyText = "sensitive_key not configured";

// Records the relation, ignoring a duplicate; the event is the one text when exactly one is given.
// "failed to insert user relation data: %s".
[[nodiscard]] std::expected<void, lib::Error> AddUserRelation(
    shared::db::Database* main, uint64_t userid, uint64_t friendid,
    const std::vector<std::string>& event = {});

// IsRegistered and AddUserRelation as methods of the RPC port: over the main database and the
// active cache of `users`, and with the events as the trailing repeated parameter.
int64_t IsRegisteredMethod(const Lookup& users, std::string username, int64_t userfrom);
[[nodiscard]] std::expected<void, lib::Error> AddUserRelationMethod(
    shared::db::Database* main, uint64_t userid, uint64_t friendid,
    lib::hprose::Rest<std::string> event);

// Decodes hexadecimal text of either case; none for an odd length or another character.
std::optional<std::string> DecodeHexPassword(const std::string& text);

}  // namespace kovo::user
