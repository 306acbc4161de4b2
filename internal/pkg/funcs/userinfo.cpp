#include "internal/pkg/funcs/userinfo.h"

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/user.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {

using lib::hprose::Context;
using lib::hprose::Value;

std::string UserInfo(const Value& user, const Context* ctx) {
  return user::ToJSON(user::GetUser(callctx::ContextOrEmpty(ctx), user));
}

std::string UserInfoNoLoginData(const Value& user, const Context* ctx) {
  return user::ToJSON(user::GetUser(callctx::ContextOrEmpty(ctx), user, {true}));
}

std::string UserInfoWithoutCache(uint64_t userid, const Context* ctx) {
  return user::ToJSON(user::GetUserByIDWithoutCache(callctx::ContextOrEmpty(ctx), userid));
}

std::tuple<std::string, std::string> UserToken(uint64_t userid) {
  auto reply = user::GetUserLoginDataByID(userid);
  if (!reply) {
    if (!user::IsUserNotExist(reply.error())) {
      shared::xlog::Errorf("[UserToken] %s : %d", reply.error().text(), userid);
    }
    return {"", reply.error().text()};
  }
  return {user::LoginDataFromResp(*reply).Session, "ok"};
}

}  // namespace kovo::funcs
