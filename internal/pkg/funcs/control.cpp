/*
 * Checks and shapes the arguments of user-control calls, hands them on, and folds each outcome
 * into a text or a code with a text. Kick, Dissolve, SysMsg and CmdMsg leave the request to the
 * user functions and differ in what they pass. RoomShell does more itself: it refuses bad
 * arguments, has the command text built, sends it and reads the reply. The two RPC forms unpack
 * their trailing arguments and call the plain ones. No state is kept between calls.
 */
#include "internal/pkg/funcs/control.h"

#include <variant>

#include "internal/pkg/user/apiresult.h"
#include "internal/pkg/user/gameserver.h"
#include "internal/pkg/user/usercalls.h"
#include "lib/gofmt/gofmt.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/utils/utils.h"

namespace kovo::funcs {
namespace {

std::string OkOrText(const std::expected<void, lib::Error>& r) {
  return r ? std::string("ok") : r.error().text();
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Bytes are read unsigned and those above 127 fail, so accented or Chinese letters are refused. An
// empty tag passes here, which is why RoomShell tests for it first.
bool ValidTag(std::string_view tag) {
  for (unsigned char c : tag) {
    if (!Unreserved(c) || c == '~') return false;
  }
  return true;
}

}  // namespace

std::string Kick(platformsdk::handler::Engine* engine, uint64_t userID,
                 const std::vector<bool>& isClosure) {
  // The size is tested first because front() on an empty vector is undefined. Two trues give
  // false.
  const bool closure = isClosure.size() == 1 && isClosure.front();
  return OkOrText(user::Kick(engine, userID, closure));
}

std::string Dissolve(const user::Lookup& users, uint64_t userID, lib::hprose::Context& ctx) {
  return OkOrText(user::Dissolve(users, ctx, userID));
}

std::string SysMsg(platformsdk::handler::Engine* engine,
                   std::map<std::string, std::string> params) {
  return OkOrText(user::Notification(engine, user::APIReqParams(std::move(params))));
}

std::string CmdMsg(const user::Lookup& users, uint64_t userID, std::string cmd) {
  return OkOrText(user::CmdMsg(users, userID, cmd));
}

std::string RoomShellCommand(int64_t roomID, std::string_view cmdTag,
                             std::span<const std::string> params) {
  // The minus belongs to the format: room 12 with tag "reload" gives "roomshell -12 reload". A
  // negative room would print two, so RoomShell demands a positive one first.
  std::string cmd = lib::gofmt::Sprintf("roomshell -%d %s", roomID, cmdTag);
  for (const std::string& p : params) {
    cmd.push_back(' ');
    // Escaping keeps each parameter one word: "y z" becomes "y+z", and the blanks left in the text
    // are the separators.
    cmd += shared::utils::UrlEncode(p);
  }
  return cmd;
}

std::tuple<int, std::string> RoomShell(platformsdk::handler::Engine* engine, int64_t roomID,
                                       int64_t serverID, std::string cmdTag,
                                       std::span<const std::string> params) {
  if (roomID <= 0) return {1, "房间ID必须是一个大于0的整数"};
  if (serverID <= 0) return {1, "服务器ID必须是一个大于0的整数"};
  if (cmdTag.empty()) return {1, "必须指定命令标记"};
  // The tag goes into the command unescaped, so it may not hold blanks or anything else that
  // would change what the game server runs.
  if (!ValidTag(cmdTag)) return {1, "命令标记只能包含字母、数字、_、-、."};
  platformsdk::handler::Result r =
      platformsdk::handler::Call(engine, "/system/cmd",
                                 {{"servertype", "6"},
                                  {"id", std::to_string(serverID)},
                                  {"cmd", RoomShellCommand(roomID, cmdTag, params)}});
  if (!r.ok()) return {1, r.err->text()};
  // A reply that holds something other than a string still counts as success and is answered with
  // "ok".
  if (const auto* text = std::get_if<std::string>(&r.value)) return {0, *text};
  return {0, "ok"};
}

std::string KickMethod(platformsdk::handler::Engine* engine, uint64_t userID,
                       lib::hprose::Rest<bool> isClosure) {
  return Kick(engine, userID, isClosure.values);
}

std::tuple<int, std::string> RoomShellMethod(platformsdk::handler::Engine* engine, int64_t roomID,
                                             int64_t serverID, std::string cmdTag,
                                             lib::hprose::Rest<std::string> params) {
  return RoomShell(engine, roomID, serverID, std::move(cmdTag), params.values);
}

}  // namespace kovo::funcs
