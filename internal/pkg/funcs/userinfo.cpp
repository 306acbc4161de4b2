/*
 * Answers user-record queries by asking the user store and turning what it returns into text: the
 * three record methods serialise it to JSON, while UserToken picks the session out of the login
 * data.
 */
#include "internal/pkg/funcs/userinfo.h"

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/user.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {

using lib::hprose::Context;
using lib::hprose::Value;

std::string UserInfo(const user::Lookup& users, const Value& user, const Context* ctx) {
  return user::ToJSON(users.Get(callctx::ContextOrEmpty(ctx), user));
}

std::string UserInfoNoLoginData(const user::Lookup& users, const Value& user, const Context* ctx) {
  return user::ToJSON(users.Get(callctx::ContextOrEmpty(ctx), user, {true}));
}

std::string UserInfoWithoutCache(const user::Lookup& users, uint64_t userid, const Context* ctx) {
  return user::ToJSON(users.ByIDWithoutCache(callctx::ContextOrEmpty(ctx), userid));
}

std::tuple<std::string, std::string> UserToken(const user::Lookup& users, uint64_t userid) {
  auto reply = users.LoginDataByID(userid);
  if (!reply) {
    // A user that does not exist is an ordinary answer and is returned unlogged; other errors are
    // logged as well as returned.
    if (!user::IsUserNotExist(reply.error())) {
      shared::xlog::Errorf("[UserToken] %s : %d", reply.error().text(), userid);
    }
    return {"", reply.error().text()};
  }
  return {user::LoginDataFromResp(*reply).Session, "ok"};
}

}  // namespace kovo::funcs
