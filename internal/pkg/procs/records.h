// File: records.h. What the writing procedures share: the cache refresh of one user's record, the
// data-platform event, the one-row rule of an update, the local time text and the NULL of an
// empty text; and the statements of the login check and the user-info search.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/procs/procs.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/user.h"
#include "shared/db/sql_builder.h"

namespace kovo::procs {

// With the user cache of `env.users` on: loads the user without login data (waiting while the
// operation lock is held), lets `set` change the record and stores it in the cache. Nothing
// without a record.
void RefreshCachedUser(const Env& env, uint64_t userid,
                       const std::function<void(user::User&)>& set);

// The event `name` through the call's Kafka writer, on the data-platform topic when one is set;
// `fill` sets its fields. Nothing without a writer.
void SendEvent(const Env& env, std::string_view name, const std::function<void(user::Kovo&)>& fill);

// The current local time as "2006-01-02 15:04:05".
std::string LocalNowText();

// The status row of a step that must change exactly one row: "1" with the error, "1" with
// "user data not update" when it changed none or more than one, else none (go on).
std::optional<Results> OneRowFailure(const shared::db::SBResult& r);

// A text column stored as NULL when empty.
inline shared::db::Arg TextOrNull(std::string s) {
  return s.empty() ? shared::db::Arg() : shared::db::Arg(std::move(s));
}

// Only ASCII letters, digits and "_" (an empty text passes).
inline bool IsWordText(std::string_view s) {
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The user-info statement: `prefix` columns first, the user's columns from `from` (the user
// table as m, or a table joined with it; the extension table as e and the closure log as n are
// joined to it), then `tail` (the condition and any order) and " LIMIT 1000".
std::string UserInfoSQL(std::string_view prefix, std::string_view from, std::string_view tail);
constexpr std::string_view kUserTableAsM = "tUserTable AS m";

// The login check's account read: userid, password and userstate by username and userfrom.
constexpr std::string_view kLoginAccountSQL =
    "SELECT userid, password, userstate FROM sensitive.accounts "
    "WHERE username=? and userfrom=? LIMIT 1";

constexpr std::string_view kNoMainDatabase = "main database undefined";
constexpr std::string_view kNotUpdated = "user data not update";

}  // namespace kovo::procs
