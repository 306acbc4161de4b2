// The game-server user calls that look the user up first: dissolving the room a user is locked in
// and sending a command to the user's client. Both go to the hall server of the user's session,
// through the request engine of `users`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/error/error.h"
#include "lib/hprose/call.h"

namespace kovo::user {

class Lookup;

// Looks the user up with login data: "user not exist" without a user, or for a record that names
// a locked room but has no session (there is no hall server to address). No locked room: success
// without a request. Otherwise "/user/kick" with "id", "hallid", "roomid"; its error unchanged.
[[nodiscard]] std::expected<void, lib::Error> Dissolve(const Lookup& users,
                                                       const lib::hprose::Context& ctx,
                                                       uint64_t userid);

// The user's login data, then "/user/command" with "clienttype" "65535", "userid", "hallid" and
// "cmd". A login-data error is returned, and logged "[CmdMsg] %s : %d" unless it ends with
// "user not exist".
[[nodiscard]] std::expected<void, lib::Error> CmdMsg(const Lookup& users, uint64_t userid,
                                                     const std::string& cmd);

}  // namespace kovo::user
