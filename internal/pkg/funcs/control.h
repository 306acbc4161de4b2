// The notification and user-control methods: kick a user, dissolve the room a user is locked
// in, send a system message or a client command, run a room-shell command on a game server.
// Each is one platform request through the request engine given (null before the platform link
// is up: "[%s] api not exist") or the lookups' engine; failures are answers (the error's text),
// never errors. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lib/hprose/bind.h"
#include "lib/hprose/call.h"

namespace kovo::user {
class Lookup;
}
namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::funcs {

// Kicks the user; closing (state -1) only when exactly one value is given and it is true.
// "ok" or the error text.
std::string Kick(platformsdk::handler::Engine* engine, uint64_t userID,
                 const std::vector<bool>& isClosure = {});
// Dissolves the room the user is locked in; nothing is sent for a user in no room. "ok" or the
// error text ("user not exist" for no user).
std::string Dissolve(const user::Lookup& users, uint64_t userID, lib::hprose::Context& ctx);
// "/system/msg" with `params` over the defaults. "ok" or the error text.
std::string SysMsg(platformsdk::handler::Engine* engine, std::map<std::string, std::string> params);
// "/user/command" to the user's hall server. "ok" or the error text.
std::string CmdMsg(const user::Lookup& users, uint64_t userID, std::string cmd);

// The command text "roomshell -%d %s" of room and tag, then each parameter query-escaped
// after a blank.
std::string RoomShellCommand(int64_t roomID, std::string_view cmdTag,
                             std::span<const std::string> params);
// Runs the room-shell command on game server `serverID`: (0, the reply or "ok") or (1, the
// refusal or error). A tag of anything but letters, digits, "_", "-" and "." is refused with
// "命令标记只能包含字母、数字、_、-、." before anything is sent.
std::tuple<int, std::string> RoomShell(platformsdk::handler::Engine* engine, int64_t roomID,
                                       int64_t serverID, std::string cmdTag,
                                       std::span<const std::string> params = {});

// Kick and RoomShell as methods of the RPC port: the closure flag and the parameters are their
// trailing parameters.
std::string KickMethod(platformsdk::handler::Engine* engine, uint64_t userID,
                       lib::hprose::Rest<bool> isClosure);
std::tuple<int, std::string> RoomShellMethod(platformsdk::handler::Engine* engine, int64_t roomID,
                                             int64_t serverID, std::string cmdTag,
                                             lib::hprose::Rest<std::string> params);

}  // namespace kovo::funcs
