// Account activation: a guest account (origin 1) becomes a named account with a password and an
// origin, the ID card and phone are stored, the cached record is refreshed, the platform hears of
// the changed account type when the user is online, and the new name gets the phone risk check.
#pragma once

#include <expected>
#include <string>

#include "internal/pkg/funcs/params.h"
#include "internal/pkg/user/saf.h"
#include "lib/error/error.h"
#include "lib/hprose/call.h"
#include "lib/hprose/value.h"

namespace kovo::user {
class Lookup;
}

namespace kovo::funcs {

// "ok", or a message: "user not exist", the store's refusal ("no guest account, userid: %d",
// "username was exist", ...) or the platform's "/user/changetype" failure, which comes after
// the activation is stored, the cache refreshed and the risk check run. Of `params` only "id",
// "username", "password", "idcard", "phone" and "userfrom" count; the ID card and phone start
// as the user's current ones. Error replies before anything is stored:
// "<key>不是有效的数据类型(string)" for the four texts, "userfrom不是有效的数据类型(int)".
// The user is found, the activation stored in its main database, and the refreshed record
// cached, through `users`; the risk check runs with `risk`.
[[nodiscard]] std::expected<std::string, lib::Error> Activate(const user::Lookup& users,
                                                              const user::PhoneRisk& risk,
                                                              lib::hprose::Value user,
                                                              ParamMap params,
                                                              lib::hprose::Context& ctx);

}  // namespace kovo::funcs
