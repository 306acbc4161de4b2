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

// The level and the score, answered as a list.
[[nodiscard]] std::expected<std::tuple<int64_t, double>, lib::Error> RiskLevelPhone(
    const user::PhoneRisk& risk, std::string phone) {
  auto r = risk.RiskLevelPhone(phone);
  if (!r) return std::unexpected(r.error());
  return std::tuple<int64_t, double>{r->first, r->second};
}

// The rows (each a map of column name to text) and the total, answered as a list.
[[nodiscard]] std::expected<std::tuple<Rows, int64_t>, lib::Error> QueryDangerPhone(
    const user::PhoneRisk& risk, double min_score, double max_score, std::string min_time,
    std::string max_time, int64_t offset, int64_t count, Rest<int64_t> status) {
  auto r =
      risk.QueryDangerPhone(min_score, max_score, min_time, max_time, offset, count, status.values);
  if (!r) return std::unexpected(r.error());
  Rows rows;
  rows.reserve(r->first.size());
  for (const auto& row : r->first) {
    rows.emplace_back(row.fields().begin(), row.fields().end());
  }
  return std::tuple<Rows, int64_t>{std::move(rows), r->second};
}

// The procedure's rows, or null for a name that is not in the procedure table.
std::optional<Rows> Procedure(const cfg::Databases& dbs, const user::Lookup* users,
                              const procs::Stores& stores, std::string procName,
                              Rest<lib::hprose::Value> args) {
  auto r = procs::Procedure(dbs, users, stores, procName, std::move(args.values));
  if (!r) return std::nullopt;
  Rows rows;
  rows.reserve(r->size());
  for (const auto& row : *r) rows.emplace_back(row.fields().begin(), row.fields().end());
  return rows;
}

// --- Login accounts and user-id moves ------------------------------------------------------------

using lib::hprose::Context;
using lib::hprose::Value;

std::string Password(const user::Lookup& users, const user::Accounts& accounts, Value user,
                     std::string pass, Context& ctx) {
  auto u = users.WithoutCache(ctx, user);
  if (!u) return "user not exist";
  return accounts.Password(*u, pass);
}

std::string PasswordByOld(const user::Lookup& users, const user::Accounts& accounts, Value user,
                          std::string old_pass, std::string new_pass, Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return accounts.PasswordByOld(*u, old_pass, new_pass);
}

[[nodiscard]] std::expected<int64_t, lib::Error> BanAllAccounts(const user::Accounts& accounts,
                                                                uint64_t userid, int64_t state,
                                                                std::string expire,
                                                                std::string cause) {
  auto [n, err] = accounts.BanAllAccounts(userid, state, expire, cause);
  if (!err) return std::unexpected(err.error());
  return n;
}

[[nodiscard]] std::expected<int64_t, lib::Error> UnbanAllAccounts(
    const user::Accounts& accounts, uint64_t userid, lib::hprose::Rest<int64_t> states) {
  auto [n, err] = accounts.UnbanAllAccounts(userid, states.values);
  if (!err) return std::unexpected(err.error());
  return n;
}

std::string Username(const user::Lookup& users, const user::Accounts& accounts, Value user,
                     int64_t userfrom, std::string username, Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return accounts.Username(*u, userfrom, username);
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
               return funcs::SetUserInfo(*b.users, *b.kafka, user, params, ctx);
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
    return funcs::Activate(*b.users, *b.phone_risk, std::move(user), std::move(params), ctx);
  });
  // A benchmark of the registrations may leave the lock and the lookups empty.
  table.bind("Register", [&b](funcs::ParamMap params) {
    return funcs::Register(
        {*b.products, b.registrations, *b.kafka, *b.phone_risk, b.log_project.get(), b.main_db()},
        b.lock.get(), b.users ? b.users->ActiveCache() : nullptr, std::move(params));
  });
  table.bind("RegisterGuest", [&b](funcs::ParamMap params) {
    return funcs::RegisterGuest(
        {*b.products, b.registrations, *b.kafka, *b.phone_risk, b.log_project.get(), b.main_db()},
        b.lock.get(), b.users ? b.users->ActiveCache() : nullptr, std::move(params));
  });
  table.bind("Password", [&b](Value user, std::string pass, Context& ctx) {
    return Password(*b.users, *b.accounts, user, std::move(pass), ctx);
  });
  table.bind("PasswordByOld",
             [&b](Value user, std::string old_pass, std::string new_pass, Context& ctx) {
               return PasswordByOld(*b.users, *b.accounts, user, std::move(old_pass),
                                    std::move(new_pass), ctx);
             });
  table.bind("GetAccounts", [&b](uint64_t userid) { return b.accounts->GetAccounts(userid); });
  table.bind("AddAccount",
             [&b](uint64_t userid, std::string username, std::string password, int64_t userfrom,
                  int64_t app_id, int64_t channel_id, std::string devicecode) {
               return b.accounts->AddAccount(userid, username, password, userfrom, app_id,
                                             channel_id, devicecode);
             });
  table.bind("UnlinkWechatUnique",
             [&b](uint64_t userid) { return b.accounts->UnlinkWechatUnique(userid); });
  table.bind("DelAccount", [&b](uint64_t userid, std::string username, int64_t userfrom) {
    return b.accounts->DelAccount(userid, username, userfrom);
  });
  table.bind("BanAllAccounts", [&b](uint64_t userid, int64_t state, std::string expire,
                                    std::string cause) {
    return BanAllAccounts(*b.accounts, userid, state, std::move(expire), std::move(cause));
  });
  table.bind("BanAccount", [&b](uint64_t userid, std::string username, int64_t userfrom,
                                int64_t state, std::string expire, std::string cause) {
    return b.accounts->BanAccount(userid, username, userfrom, state, expire, cause);
  });
  table.bind("UnbanAllAccounts", [&b](uint64_t userid, Rest<int64_t> states) {
    return UnbanAllAccounts(*b.accounts, userid, std::move(states));
  });
  table.bind("UnbanAccount", [&b](uint64_t userid, std::string username, int64_t userfrom) {
    return b.accounts->UnbanAccount(userid, username, userfrom);
  });
  table.bind("Username", [&b](Value user, int64_t userfrom, std::string username, Context& ctx) {
    return Username(*b.users, *b.accounts, user, userfrom, std::move(username), ctx);
  });
  table.bind("AddUserRelation", [&b](uint64_t userid, uint64_t friendid, Rest<std::string> event) {
    return AddUserRelation(b.main_db(), userid, friendid, std::move(event));
  });
  table.bind("GuestLogin", [&b](std::string username, std::string devicecode, int64_t userfrom) {
    return funcs::GuestLogin(b.main_db(), std::move(username), std::move(devicecode), userfrom);
  });
  table.bind("EditUserID", [&b](uint64_t old_id, uint64_t new_id) {
    return b.moves->EditUserID(old_id, new_id);
  });
  table.bind("EditUserType", [&b](uint64_t userid, uint64_t user_type) {
    return b.moves->EditUserType(userid, user_type);
  });
  table.bind("LinkWechatUnique",
             [&b](uint64_t userid, std::string openid, std::string unionid, int64_t userfrom,
                  int64_t app_id, int64_t channel_id, std::string device_code) {
               return b.accounts->LinkWechatUnique(userid, openid, unionid, userfrom, app_id,
                                                   channel_id, device_code);
             });
  table.bind("GetUserIDByUsername", [&b](std::string username, int64_t userfrom) {
    return b.accounts->GetUserIDByUsername(username, userfrom);
  });
  table.bind("CloseUserID", [&b](uint64_t userid) { return b.moves->CloseUserID(userid); });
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
    return b.phone_risk->SAFPhone(phone, only_db.values);
  });
  table.bind("RemoveSAFPhone",
             [&b](std::string phone) { return b.phone_risk->RemoveSAFPhone(phone); });
  table.bind("RiskLevelPhone",
             [&b](std::string phone) { return RiskLevelPhone(*b.phone_risk, std::move(phone)); });
  table.bind("ProcessRiskPhoneUser", [&b](uint64_t userid, std::string phone) {
    return b.phone_risk->ProcessRiskPhoneUser(userid, phone);
  });
  table.bind("QueryDangerPhone",
             [&b](double min_score, double max_score, std::string min_time, std::string max_time,
                  int64_t offset, int64_t count, Rest<int64_t> status) {
               return QueryDangerPhone(*b.phone_risk, min_score, max_score, std::move(min_time),
                                       std::move(max_time), offset, count, std::move(status));
             });
  table.bind("ProcessDangerPhone", [&b](uint64_t userid, int8_t status) {
    return b.phone_risk->ProcessDangerPhone(userid, status);
  });
  table.bind("Procedure", [&b](std::string procName, Rest<lib::hprose::Value> args) {
    static const cfg::Databases kNone;
    return Procedure(b.databases ? *b.databases : kNone, b.users.get(),
                     {b.accounts.get(), b.kafka.get(), b.phone_risk.get()}, std::move(procName),
                     std::move(args));
  });
  table.bind("InsertPromotionData", [&b](funcs::ParamMap data, Context& ctx) {
    return funcs::InsertPromotionData(*b.products, *b.kafka, std::move(data), ctx);
  });
  table.bind("UpdatePromotionData", [&b](uint64_t user_id, funcs::ParamMap data, Context& ctx) {
    return funcs::UpdatePromotionDataRPC(*b.kafka, user_id, std::move(data), ctx);
  });
  table.bind("SmsCaptcha", funcs::SmsCaptcha);
  table.bind("HasBadWord", funcs::HasBadWord);
  table.bind("RemoveBadWord", funcs::RemoveBadWord);
  table.bind("WriteKafka", [&b](Context& ctx, std::string topic, std::string val,
                                Rest<int64_t> ts) {
    return funcs::WriteKafkaMethod(*b.kafka, ctx, std::move(topic), std::move(val), std::move(ts));
  });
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
               return funcs::SaveHallUserToWechatBlackListIn(b.log_project.get(), b.wechat.get(),
                                                             hallID, startTime, endTime, expire);
             });
  table.bind("PingIP", PingIP);
}

}  // namespace kovo::server
