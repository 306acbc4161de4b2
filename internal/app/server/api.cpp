// The method table: every method callers can reach, in binding order. Binding a name makes it
// known to the call gate, which creates its call and time counters and tells bound names from
// others.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/app/server/backends.h"
#include "internal/app/server/server.h"
#include "internal/app/server/vendra.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/funcs/activate.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/funcs/base.h"
#include "internal/pkg/funcs/control.h"
#include "internal/pkg/funcs/dataops.h"
#include "internal/pkg/funcs/kafka_method.h"
#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/ping.h"
#include "internal/pkg/funcs/promotion.h"
#include "internal/pkg/funcs/realauth.h"
#include "internal/pkg/funcs/register.h"
#include "internal/pkg/funcs/service.h"
#include "internal/pkg/funcs/sms.h"
#include "internal/pkg/funcs/system.h"
#include "internal/pkg/funcs/userinfo.h"
#include "internal/pkg/funcs/userinfo_set.h"
#include "internal/pkg/procs/procs.h"
#include "internal/pkg/user/accounts.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/moves.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"

namespace kovo::server {
namespace {

using lib::hprose::Bytes;
using lib::hprose::Rest;
using Rows = std::vector<std::map<std::string, std::string>>;

// Binding one name on the server also binds it on the gate.
class MethodTable {
 public:
  MethodTable(lib::hprose::Server& server, funcs::Gate& gate) : server_(server), gate_(gate) {}
  template <class F>
  void bind(const std::string& name, F fn) {
    gate_.Bind(name);
    server_.Bind(name, std::move(fn));
  }

 private:
  lib::hprose::Server& server_;
  funcs::Gate& gate_;
};

[[nodiscard]] std::expected<Bytes, lib::Error> AesEncryptBytes(Bytes content, Bytes key) {
  auto r = crypto::AesEncrypt(content.data, key.data);
  if (!r) return std::unexpected(r.error());
  return Bytes{std::move(*r)};
}

[[nodiscard]] std::expected<Bytes, lib::Error> AesDecryptBytes(Bytes ciphertext, Bytes key) {
  auto r = crypto::AesDecrypt(ciphertext.data, key.data);
  if (!r) return std::unexpected(r.error());
  return Bytes{std::move(*r)};
}

// The text forms answer two texts: the result and "ok", or "" and the error text.
std::tuple<std::string, std::string> AesEncryptText(std::string content, std::string key) {
  auto [text, msg] = crypto::AesEncryptStr(content, key);
  return {std::move(text), std::move(msg)};
}

std::tuple<std::string, std::string> AesDecryptText(std::string ciphertext, std::string key) {
  auto [text, msg] = crypto::AesDecryptStr(ciphertext, key);
  return {std::move(text), std::move(msg)};
}

int64_t IsRegistered(const user::Lookup& users, std::string username, int64_t userfrom) {
  return user::IsRegistered(users.main(), users.ActiveCache(), username, userfrom);
}

[[nodiscard]] std::expected<void, lib::Error> AddUserRelation(shared::db::Database* main,
                                                              uint64_t userid, uint64_t friendid,
                                                              Rest<std::string> event) {
  return user::AddUserRelation(main, userid, friendid, event.values);
}

[[nodiscard]] std::expected<double, lib::Error> SAFPhone(shared::db::Database* main,
                                                         std::string phone, Rest<bool> only_db) {
  return user::SAFPhone(main, phone, only_db.values);
}

bool RemoveSAFPhone(shared::db::Database* main, std::string phone) {
  return user::RemoveSAFPhone(main, phone);
}

// The level and the score, answered as a list.
[[nodiscard]] std::expected<std::tuple<int64_t, double>, lib::Error> RiskLevelPhone(
    shared::db::Database* main, std::string phone) {
  auto r = user::RiskLevelPhone(main, phone);
  if (!r) return std::unexpected(r.error());
  return std::tuple<int64_t, double>{r->first, r->second};
}

[[nodiscard]] std::expected<void, lib::Error> ProcessRiskPhoneUser(shared::db::Database* main,
                                                                   uint64_t userid,
                                                                   std::string phone) {
  return user::ProcessRiskPhoneUser(main, userid, phone);
}

// The rows (each a map of column name to text) and the total, answered as a list.
[[nodiscard]] std::expected<std::tuple<Rows, int64_t>, lib::Error> QueryDangerPhone(
    shared::db::Database* main, double min_score, double max_score, std::string min_time,
    std::string max_time, int64_t offset, int64_t count, Rest<int64_t> status) {
  auto r = user::QueryDangerPhone(main, min_score, max_score, min_time, max_time, offset, count,
                                  status.values);
  if (!r) return std::unexpected(r.error());
  Rows rows;
  rows.reserve(r->first.size());
  for (const auto& row : r->first) {
    rows.emplace_back(row.fields().begin(), row.fields().end());
  }
  return std::tuple<Rows, int64_t>{std::move(rows), r->second};
}

[[nodiscard]] std::expected<void, lib::Error> ProcessDangerPhone(shared::db::Database* main,
                                                                 uint64_t userid, int8_t status) {
  return user::ProcessDangerPhone(main, userid, status);
}

// The procedure's rows, or null for a name that is not in the procedure table.
std::optional<Rows> Procedure(const cfg::Databases& dbs, const user::Lookup* users,
                              std::string procName, Rest<lib::hprose::Value> args) {
  auto r = procs::Procedure(dbs, users, procName, std::move(args.values));
  if (!r) return std::nullopt;
  Rows rows;
  rows.reserve(r->size());
  for (const auto& row : *r) rows.emplace_back(row.fields().begin(), row.fields().end());
  return rows;
}

// --- Login accounts and user-id moves ------------------------------------------------------------

using lib::hprose::Context;
using lib::hprose::Value;
using Status = std::expected<void, lib::Error>;

std::string Password(const user::Lookup& users, Value user, std::string pass, Context& ctx) {
  auto u = users.WithoutCache(ctx, user);
  if (!u) return "user not exist";
  return user::DefaultAccounts().Password(*u, pass);
}

std::string PasswordByOld(const user::Lookup& users, Value user, std::string old_pass,
                          std::string new_pass, Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return user::DefaultAccounts().PasswordByOld(*u, old_pass, new_pass);
}

[[nodiscard]] std::expected<std::vector<user::AccountRow>, lib::Error> GetAccounts(
    uint64_t userid) {
  return user::DefaultAccounts().GetAccounts(userid);
}

[[nodiscard]] Status AddAccount(uint64_t userid, std::string username, std::string password,
                                int64_t userfrom, int64_t app_id, int64_t channel_id,
                                std::string devicecode) {
  return user::DefaultAccounts().AddAccount(userid, username, password, userfrom, app_id,
                                            channel_id, devicecode);
}

[[nodiscard]] Status UnlinkWechatUnique(uint64_t userid) {
  return user::DefaultAccounts().UnlinkWechatUnique(userid);
}

[[nodiscard]] Status DelAccount(uint64_t userid, std::string username, int64_t userfrom) {
  return user::DefaultAccounts().DelAccount(userid, username, userfrom);
}

[[nodiscard]] std::expected<int64_t, lib::Error> BanAllAccounts(uint64_t userid, int64_t state,
                                                                std::string expire,
                                                                std::string cause) {
  auto [n, err] = user::DefaultAccounts().BanAllAccounts(userid, state, expire, cause);
  if (!err) return std::unexpected(err.error());
  return n;
}

[[nodiscard]] Status BanAccount(uint64_t userid, std::string username, int64_t userfrom,
                                int64_t state, std::string expire, std::string cause) {
  return user::DefaultAccounts().BanAccount(userid, username, userfrom, state, expire, cause);
}

[[nodiscard]] std::expected<int64_t, lib::Error> UnbanAllAccounts(
    uint64_t userid, lib::hprose::Rest<int64_t> states) {
  auto [n, err] = user::DefaultAccounts().UnbanAllAccounts(userid, states.values);
  if (!err) return std::unexpected(err.error());
  return n;
}

[[nodiscard]] Status UnbanAccount(uint64_t userid, std::string username, int64_t userfrom) {
  return user::DefaultAccounts().UnbanAccount(userid, username, userfrom);
}

std::string Username(const user::Lookup& users, Value user, int64_t userfrom, std::string username,
                     Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return user::DefaultAccounts().Username(*u, userfrom, username);
}

[[nodiscard]] Status EditUserID(uint64_t old_id, uint64_t new_id) {
  return user::DefaultUserMoves().EditUserID(old_id, new_id);
}

[[nodiscard]] Status EditUserType(uint64_t userid, uint64_t user_type) {
  return user::DefaultUserMoves().EditUserType(userid, user_type);
}

[[nodiscard]] std::expected<uint64_t, lib::Error> LinkWechatUnique(
    uint64_t userid, std::string openid, std::string unionid, int64_t userfrom, int64_t app_id,
    int64_t channel_id, std::string device_code) {
  return user::DefaultAccounts().LinkWechatUnique(userid, openid, unionid, userfrom, app_id,
                                                  channel_id, device_code);
}

[[nodiscard]] std::expected<uint64_t, lib::Error> GetUserIDByUsername(std::string username,
                                                                      int64_t userfrom) {
  return user::DefaultAccounts().GetUserIDByUsername(username, userfrom);
}

[[nodiscard]] Status CloseUserID(uint64_t userid) {
  return user::DefaultUserMoves().CloseUserID(userid);
}

// --- User records, tokens and data operations --------------------------------------------------

// --- Maintenance, notifications, user control and service methods ------------------------------

// The platform link's request engine; null without a link (back ends a test left without one).
platformsdk::handler::Engine* EngineOf(const Backends& b) {
  return b.platform ? b.platform->Engine().get() : nullptr;
}

std::string Kick(platformsdk::handler::Engine* engine, uint64_t userid, Rest<bool> is_closure) {
  return funcs::Kick(engine, userid, is_closure.values);
}

std::tuple<std::string, std::string> LockUser(platformsdk::handler::Engine* engine, uint64_t userid,
                                              Rest<int64_t> lock_timeout) {
  return funcs::LockUser(engine, userid, lock_timeout.values);
}

std::tuple<int, std::string> RoomShell(platformsdk::handler::Engine* engine, int64_t room_id,
                                       int64_t server_id, std::string cmd_tag,
                                       Rest<std::string> params) {
  return funcs::RoomShell(engine, room_id, server_id, std::move(cmd_tag), params.values);
}

std::string WriteKafka(std::string topic, std::string val, Rest<int64_t> ts) {
  const callctx::CallRecord* call = callctx::current_call;
  return funcs::WriteKafka(topic, val, ts.values, {call ? call->app : std::string_view()});
}

std::tuple<bool, std::chrono::nanoseconds> PingIP(std::string host, Rest<int64_t> timeout) {
  return funcs::PingIP(std::move(host), timeout.values);
}

}  // namespace

void bindAPI(lib::hprose::Server& server, funcs::Gate& gate, Backends& backends) {
  MethodTable table(server, gate);
  Backends& b = backends;
  table.bind("Test", funcs::Test);
  table.bind("UserInfo",
             [&b](Value user, Context& ctx) { return funcs::UserInfo(*b.users, user, &ctx); });
  table.bind("UserInfoNoLoginData", [&b](Value user, Context& ctx) {
    return funcs::UserInfoNoLoginData(*b.users, user, &ctx);
  });
  table.bind("UserInfoWithoutCache", [&b](uint64_t userid, Context& ctx) {
    return funcs::UserInfoWithoutCache(*b.users, userid, &ctx);
  });
  table.bind("UserToken", [&b](uint64_t userid) { return funcs::UserToken(*b.users, userid); });
  table.bind("SetUserInfo",
             [&b](const Value& user, const std::map<std::string, Value>& params, Context& ctx) {
               return funcs::SetUserInfo(*b.users, user, params, ctx);
             });
  table.bind("SetUserApp", [&b](const Value& user, int64_t app, int64_t channel, Context& ctx) {
    return funcs::SetUserApp(*b.users, user, app, channel, ctx);
  });
  table.bind("SetDevicecode", [&b](const Value& user, const std::string& devicecode, Context& ctx) {
    return funcs::SetDevicecode(*b.users, user, devicecode, ctx);
  });
  table.bind("SetUserTireTime", [&b](const Value& user, int64_t tire_time, Context& ctx) {
    return funcs::SetUserTireTime(*b.users, user, tire_time, ctx);
  });
  table.bind("RealAuth", [&b](std::string idcard, std::string realname) {
    return funcs::RealAuth(b.main_db(), std::move(idcard), std::move(realname));
  });
  // The methods of the user store, the data operations and the management helpers join the
  // table here, in its order, as they are built.
  table.bind("IsRegistered", [&b](std::string username, int64_t userfrom) {
    return IsRegistered(*b.users, std::move(username), userfrom);
  });
  table.bind("Activate", [&b](Value user, funcs::ParamMap params, Context& ctx) {
    return funcs::Activate(*b.users, std::move(user), std::move(params), ctx);
  });
  // A benchmark of the registrations may leave the lock and the lookups empty.
  table.bind("Register", [&b](funcs::ParamMap params) {
    return funcs::Register({*b.products, b.log_project.get(), b.main_db()}, b.lock.get(),
                           b.users ? b.users->ActiveCache() : nullptr, std::move(params));
  });
  table.bind("RegisterGuest", [&b](funcs::ParamMap params) {
    return funcs::RegisterGuest({*b.products, b.log_project.get(), b.main_db()}, b.lock.get(),
                                b.users ? b.users->ActiveCache() : nullptr, std::move(params));
  });
  table.bind("Password", [&b](Value user, std::string pass, Context& ctx) {
    return Password(*b.users, user, std::move(pass), ctx);
  });
  table.bind("PasswordByOld",
             [&b](Value user, std::string old_pass, std::string new_pass, Context& ctx) {
               return PasswordByOld(*b.users, user, std::move(old_pass), std::move(new_pass), ctx);
             });
  table.bind("GetAccounts", GetAccounts);
  table.bind("AddAccount", AddAccount);
  table.bind("UnlinkWechatUnique", UnlinkWechatUnique);
  table.bind("DelAccount", DelAccount);
  table.bind("BanAllAccounts", BanAllAccounts);
  table.bind("BanAccount", BanAccount);
  table.bind("UnbanAllAccounts", UnbanAllAccounts);
  table.bind("UnbanAccount", UnbanAccount);
  table.bind("Username", [&b](Value user, int64_t userfrom, std::string username, Context& ctx) {
    return Username(*b.users, user, userfrom, std::move(username), ctx);
  });
  table.bind("AddUserRelation", [&b](uint64_t userid, uint64_t friendid, Rest<std::string> event) {
    return AddUserRelation(b.main_db(), userid, friendid, std::move(event));
  });
  table.bind("GuestLogin", [&b](std::string username, std::string devicecode, int64_t userfrom) {
    return funcs::GuestLogin(b.main_db(), std::move(username), std::move(devicecode), userfrom);
  });
  table.bind("EditUserID", EditUserID);
  table.bind("EditUserType", EditUserType);
  table.bind("LinkWechatUnique", LinkWechatUnique);
  table.bind("GetUserIDByUsername", GetUserIDByUsername);
  table.bind("CloseUserID", CloseUserID);
  table.bind("GetProp", [&b](Value user, funcs::DataIDs ids, Context& ctx) {
    return funcs::GetProp(*b.data, user, ids, &ctx);
  });
  table.bind("OpDataX", [&b](std::string op_type, Value user, funcs::DataValues data,
                             int64_t options, std::vector<std::string> ext, Context& ctx) {
    return funcs::OpDataX(*b.data, op_type, user, data, options, ext, &ctx);
  });
  table.bind("GetEffortEx", [&b](Value user, funcs::DataIDs ids, bool daily, Context& ctx) {
    return funcs::GetEffortEx(*b.data, user, ids, daily, &ctx);
  });
  table.bind("Kick", [&b](uint64_t userid, Rest<bool> is_closure) {
    return Kick(EngineOf(b), userid, std::move(is_closure));
  });
  table.bind("Dissolve", [&b](uint64_t userid, Context& ctx) {
    return funcs::Dissolve(*b.users, userid, ctx);
  });
  table.bind("LockUser", [&b](uint64_t userid, Rest<int64_t> lock_timeout) {
    return LockUser(EngineOf(b), userid, std::move(lock_timeout));
  });
  table.bind("UnlockUser", [&b](uint64_t userid, std::string key) {
    return funcs::UnlockUser(EngineOf(b), userid, std::move(key));
  });
  table.bind("CmdMsg", [&b](uint64_t userid, std::string cmd) {
    return funcs::CmdMsg(*b.users, userid, std::move(cmd));
  });
  table.bind("SysMsg", [&b](std::map<std::string, std::string> params) {
    return funcs::SysMsg(EngineOf(b), std::move(params));
  });
  table.bind("LuaCMD", [&b](std::map<std::string, std::string> params) {
    return funcs::LuaCMD(EngineOf(b), std::move(params));
  });
  table.bind("MLuaCMD", [&b](funcs::CommandBatch params) {
    return funcs::MLuaCMD(EngineOf(b), std::move(params));
  });
  table.bind("RoomShell", [&b](int64_t room_id, int64_t server_id, std::string cmd_tag,
                               Rest<std::string> params) {
    return RoomShell(EngineOf(b), room_id, server_id, std::move(cmd_tag), std::move(params));
  });
  table.bind("SAFPhone", [&b](std::string phone, Rest<bool> only_db) {
    return SAFPhone(b.main_db(), std::move(phone), std::move(only_db));
  });
  table.bind("RemoveSAFPhone",
             [&b](std::string phone) { return RemoveSAFPhone(b.main_db(), std::move(phone)); });
  table.bind("RiskLevelPhone",
             [&b](std::string phone) { return RiskLevelPhone(b.main_db(), std::move(phone)); });
  table.bind("ProcessRiskPhoneUser", [&b](uint64_t userid, std::string phone) {
    return ProcessRiskPhoneUser(b.main_db(), userid, std::move(phone));
  });
  table.bind("QueryDangerPhone",
             [&b](double min_score, double max_score, std::string min_time, std::string max_time,
                  int64_t offset, int64_t count, Rest<int64_t> status) {
               return QueryDangerPhone(b.main_db(), min_score, max_score, std::move(min_time),
                                       std::move(max_time), offset, count, std::move(status));
             });
  table.bind("ProcessDangerPhone", [&b](uint64_t userid, int8_t status) {
    return ProcessDangerPhone(b.main_db(), userid, status);
  });
  table.bind("Procedure", [&b](std::string procName, Rest<lib::hprose::Value> args) {
    static const cfg::Databases kNone;
    return Procedure(b.databases ? *b.databases : kNone, b.users.get(), std::move(procName),
                     std::move(args));
  });
  table.bind("InsertPromotionData", [&b](funcs::ParamMap data, Context& ctx) {
    return funcs::InsertPromotionData(*b.products, std::move(data), ctx);
  });
  table.bind("UpdatePromotionData", funcs::UpdatePromotionDataRPC);
  table.bind("SmsCaptcha", funcs::SmsCaptcha);
  table.bind("HasBadWord", funcs::HasBadWord);
  table.bind("RemoveBadWord", funcs::RemoveBadWord);
  table.bind("WriteKafka", WriteKafka);
  table.bind("InsertSLS",
             [&b](std::string table, std::map<std::string, std::string> data, Context& ctx) {
               return funcs::InsertSLS(b.log_project.get(), std::move(table), std::move(data), ctx);
             });
  table.bind("IPInfoJSON", funcs::IPInfoJSON);
  table.bind("IPDisable", [&b](std::string ip, std::string ext) {
    return IPDisable(b.vendra_client.get(), std::move(ip), std::move(ext));
  });
  table.bind("AesEncrypt", AesEncryptBytes);
  table.bind("AesDecrypt", AesDecryptBytes);
  table.bind("AesEncryptStr", AesEncryptText);
  table.bind("AesDecryptStr", AesDecryptText);
  table.bind("Maintain", funcs::Maintain);
  table.bind("GetPkgGameNames",
             [&b](int64_t product_id, int64_t app_id, int64_t channel_id, std::string version) {
               return funcs::GetPkgGameNamesIn(b.databases ? b.databases->web.get() : nullptr,
                                               product_id, app_id, channel_id, version);
             });
  table.bind("SystemUserCount", [&b] { return funcs::SystemUserCount(EngineOf(b)); });
  table.bind("SaveHallUserToWechatBlackList",
             [&b](int64_t hallID, std::string startTime, std::string endTime, int64_t expire) {
               return funcs::SaveHallUserToWechatBlackList(
                   b.log_project.get(), hallID, std::move(startTime), std::move(endTime), expire);
             });
  table.bind("PingIP", PingIP);
}

}  // namespace kovo::server
