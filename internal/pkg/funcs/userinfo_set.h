// The user-info changes: SetUserInfo applies a map of named changes (nickname, sex, avatar,
// avatar addresses, city, application and channel ids) to the user's rows, tells the promotion
// consumers and, for an online user, the platform, and refreshes the user cache; the three small
// setters write one or two columns of the user's main row. No state of their own besides the
// checker table, which is filled once at start and only read afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/user.h"
#include "lib/error/error.h"
#include "lib/hprose/call.h"
#include "lib/hprose/value.h"
#include "shared/db/sql_builder.h"

namespace kovo::user {
class Lookup;
}

namespace kovo::funcs {

// The change sets of one SetUserInfo call.
struct userChangeData {
  shared::db::SBValues main;                            // columns of tusertable
  shared::db::SBValues extend;                          // columns of tusertableex
  std::map<std::string, lib::hprose::Value> promotion;  // fields of the promotion update
};

// One parameter's checker: applies `value` to the record and the change sets; true when it
// changed something.
using userInfoChecker = bool (*)(user::User& u, const lib::hprose::Value& value,
                                 userChangeData& changes);
const std::map<std::string, userInfoChecker>& userInfoCheckers();

// Each finds the user, stores its changes in the main database (null: the update fails as on a
// database that is not open) and caches the changed record, all through `users`.
//
// "ok" or a message; an error (an RPC error reply) for a "nickname" that is not text while the
// sensitive-word rule applies, or an "hdavatar" that is not text. Promotion changes go to `kafka`.
[[nodiscard]] std::expected<std::string, lib::Error> SetUserInfo(
    const user::Lookup& users, const user::KafkaWriter& kafka,
    const lib::hprose::Value& userIDorToken,
    const std::map<std::string, lib::hprose::Value>& params, lib::hprose::Context& ctx);

// "ok", "user not exist", or "[%d] %s" with the builder's code and the error text.
std::string SetUserApp(const user::Lookup& users, const lib::hprose::Value& userIDorToken,
                       int64_t appID, int64_t channelID, lib::hprose::Context& ctx);
std::string SetDevicecode(const user::Lookup& users, const lib::hprose::Value& userIDorToken,
                          const std::string& devicecode, lib::hprose::Context& ctx);
std::string SetUserTireTime(const user::Lookup& users, const lib::hprose::Value& userIDorToken,
                            int64_t tireTime, lib::hprose::Context& ctx);

}  // namespace kovo::funcs
