// File: records.h. What the user-record and account procedures share: the cache refresh of one
// user's record, the data-platform event and the one-row rule of an update.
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

// With the user cache on: loads the user without login data (waiting while the operation lock is
// held), lets `set` change the record and stores it in the cache. Nothing without a record.
void RefreshCachedUser(uint64_t userid, const std::function<void(user::User&)>& set);

// The event `name` on the data-platform topic, when one is set; `fill` sets its fields.
void SendEvent(std::string_view name, const std::function<void(user::Kovo&)>& fill);

// The current local time as "2006-01-02 15:04:05".
std::string LocalNowText();

// The status row of a step that must change exactly one row: "1" with the error, "1" with
// "user data not update" when it changed none or more than one, else none (go on).
std::optional<Results> OneRowFailure(const shared::db::SBResult& r);

constexpr std::string_view kNoMainDatabase = "main database undefined";
constexpr std::string_view kNotUpdated = "user data not update";

}  // namespace kovo::procs
