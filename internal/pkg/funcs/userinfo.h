// The user-record methods: a user's record as JSON and a user's session token. Thin fronts over
// the user store's lookups (`users`, which must outlive the call); they keep no state and are safe
// to call from any number of call tasks.
//
// `ctx` is the call context of the RPC call, or nullptr for a caller without one; the store reads
// the call's "app" and "callname" from it for its log lines.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/hprose/call.h"
#include "lib/hprose/value.h"

namespace kovo::user {
class Lookup;
}

namespace kovo::funcs {

// The record of the user given as an id (an integer) or a login token (a text), with its login
// data and, for an online user, the live values of its hall server; "null" for no user (id 0, an
// unknown id or token, any other kind of value, or a user whose operation lock stays held).
std::string UserInfo(const user::Lookup& users, const lib::hprose::Value& user,
                     const lib::hprose::Context* ctx);
// As UserInfo, from the cache or the database only: "LoginData" is null and no platform request
// is made for an id (a token still costs its "/user/getinfo").
std::string UserInfoNoLoginData(const user::Lookup& users, const lib::hprose::Value& user,
                                const lib::hprose::Context* ctx);
// As UserInfo by id, reading the database even when the cache holds the user and storing the
// fresh record in the cache.
std::string UserInfoWithoutCache(const user::Lookup& users, uint64_t userid,
                                 const lib::hprose::Context* ctx);
// (the session GUID of the user's login as 32 lower-case hex digits, "ok"), or ("", the error
// text). An error that does not end in "user not exist" (the user is online but the request
// failed) is logged at error level as "[UserToken] %s : %d". Never fails the call.
std::tuple<std::string, std::string> UserToken(const user::Lookup& users, uint64_t userid);

}  // namespace kovo::funcs
