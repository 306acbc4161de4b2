/*
 * Looks a user up through `users`, then sends one platform request that carries the hall server
 * number from the user's session. A failed lookup ends either call before any request is made. The
 * outcome of the request passes through ErrorOf, so callers deal only in lib::Error.
 */
#include "internal/pkg/user/usercalls.h"

#include "internal/pkg/user/lookup.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace handler = platformsdk::handler;

namespace {

// A set `err` becomes the unexpected value; without one the call counts as a success.
std::expected<void, lib::Error> ErrorOf(const handler::Result& r) {
  if (r.err) return std::unexpected(*r.err);
  return {};
}

}  // namespace

std::expected<void, lib::Error> Dissolve(const Lookup& users, const lib::hprose::Context& ctx,
                                         uint64_t userid) {
  // Whatever made this lookup come back without a user, the caller gets the one text "user not
  // exist"; CmdMsg passes the lookup's own error on instead.
  auto u = users.ByID(ctx, userid, /*no_login_data=*/false);
  if (!u) return std::unexpected(lib::Error("user not exist"));
  // Tested before the session, so an offline user who is locked in no room still gets success.
  if (u->LockRoomID == 0) return {};
  // A locked room without a session (a stored record of a user who is offline) has no hall
  // server to address: the user is not online.
  if (!u->LoginData) return std::unexpected(lib::Error("user not exist"));
  return ErrorOf(
      users.platform().Call("/user/kick", {{"id", std::to_string(userid)},
                                           {"hallid", std::to_string(u->LoginData->HallServer)},
                                           {"roomid", std::to_string(u->LockRoomID)}}));
}

std::expected<void, lib::Error> CmdMsg(const Lookup& users, uint64_t userid,
                                       const std::string& cmd) {
  auto login = users.LoginDataByID(userid);
  if (!login) {
    if (!IsUserNotExist(login.error())) {
      shared::xlog::Errorf("[CmdMsg] %s : %d", login.error().text(), userid);
    }
    return std::unexpected(login.error());
  }
  return ErrorOf(
      users.platform().Call("/user/command", {{"clienttype", "65535"},
                                              {"userid", std::to_string(userid)},
                                              {"hallid", std::to_string(login->HallServer)},
                                              {"cmd", cmd}}));
}

}  // namespace kovo::user
