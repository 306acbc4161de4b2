/*
 * Reads and changes a user's numbered data values for calls that may carry a context. Each entry
 * point finds the user first or refuses, then lets a controller made for that user and the
 * caller's address do the work. OpDataX, the one that changes values, also needs an app with
 * rights to the data and holds the user's operation lock until it returns. GetProp answers nothing
 * while that lock exists, whereas GetEffortEx does not look at it.
 */
#include "internal/pkg/funcs/dataops.h"

#include <string_view>
#include <utility>

#include "internal/pkg/app/rights.h"
#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/user.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Context;
using lib::hprose::Value;

// The caller's address up to its first colon; empty without a context.
std::string ClientIP(const Context* ctx) {
  if (!ctx) return "";
  const std::string& addr = ctx->remote_address();
  // "host:80" gives "host". Without a colon, find returns npos and substr keeps the whole address.
  return addr.substr(0, addr.find(':'));
}

Value IDList(const DataIDs& ids) {
  std::vector<Value> items;
  items.reserve(ids.size());
  for (int64_t id : ids) items.push_back(Value::Int(id));
  return Value::List(std::move(items));
}

// The call's client facts replace the record's: a non-zero "appid" and "channelid", a "region"
// above 0.
void SetUserClientInfo(user::User& u, const callctx::CallRecord* call) {
  if (!call) return;
  if (call->appid != 0) u.AppID = call->appid;
  if (call->channelid != 0) u.ChannelID = call->channelid;
  if (call->region > 0) u.City = call->region;
}

// "[OpDataX] completed part, ...": what was applied as "id:before/value/after" and the ids that
// were not, each in ascending id order.
void LogCompletedPart(const user::DataController& c, const DataValues& data) {
  std::string applied, not_applied;
  for (const auto& [id, v] : c.LastResult) {
    if (!applied.empty()) applied += ',';
    applied += std::to_string(id) + ':' + std::to_string(v.Before) + '/' + std::to_string(v.Value) +
               '/' + std::to_string(v.After);
  }
  for (const auto& [id, amount] : data) {
    // An id missing from the result was not applied, so the two lists together cover all the
    // requested ids.
    if (c.LastResult.contains(id)) continue;
    if (!not_applied.empty()) not_applied += ',';
    not_applied += std::to_string(id);
  }
  shared::xlog::Errorf(
      "[OpDataX] completed part, userid: %d, uuid: %s, applied: %s, not applied: %s, error: %s",
      c.UserData.ID, c.LastActionQueryUUID, applied, not_applied,
      c.LastErr ? c.LastErr->text() : std::string());
}

}  // namespace

std::map<std::string, std::string> ExtLogFields(const std::vector<std::string>& ext) {
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i < ext.size(); ++i) {
    // The first text has no number and the second is numbered 2: {"a", "b"} gives ext=a and
    // ext2=b.
    fields.emplace(i == 0 ? std::string("ext") : "ext" + std::to_string(i + 1), ext[i]);
  }
  return fields;
}

// An unknown user, a locked user and a failed read all give nullopt; the failed read alone is
// logged here.
std::optional<DataValues> GetProp(const user::DataOps& ops, const Value& user, const DataIDs& ids,
                                  const Context* ctx) {
  auto u = ops.users().Get(callctx::ContextOrEmpty(ctx), user);
  if (!u) return std::nullopt;
  if (ops.users().lock().LockExists(u->ID)) return std::nullopt;
  user::DataController c = ops.Controller(*u, ClientIP(ctx));
  user::DataValues read = c.GetDataValues(IDList(ids));
  if (read.err) {
    shared::xlog::Errorf("道具获取失败: (userid: %d) %s", u->ID, read.err->text());
    return std::nullopt;
  }
  return std::move(read.values);
}

std::tuple<std::string, std::optional<DataResult>> OpDataX(
    const user::DataOps& ops, const std::string& op_type, const Value& user, const DataValues& data,
    int64_t options, const std::vector<std::string>& ext, const Context* ctx) {
  const callctx::CallRecord* call = ctx ? callctx::CallOf(*ctx) : nullptr;
  // Passing this check also proves that ctx is not null, which the later uses of *ctx rely on.
  if (!call || call->app.empty() || !call->config) return {"app not exist", std::nullopt};
  const std::string app_name(call->app);
  auto found = call->config->Apps.find(app_name);
  if (found == call->config->Apps.end()) return {"app not exist", std::nullopt};
  // Rights are checked before the user is looked up or locked, so a forbidden change never takes
  // the lock.
  if (auto ok = app::DatasActionIsOK(found->second, data); !ok) {
    return {ok.error().text(), std::nullopt};
  }

  auto u = ops.users().Get(*ctx, user);
  if (!u) return {"user not exist", std::nullopt};
  // Released when the call leaves, however it leaves.
  const std::optional<user::OpLockGuard> held = ops.users().lock().Hold(u->ID);
  if (!held) return {"failed to add oplock", std::nullopt};

  // Must come before the controller is made, so that it is given the user with this call's client
  // facts.
  SetUserClientInfo(*u, call);
  user::DataController c = ops.Controller(*u, ClientIP(ctx));
  c.Options = options;
  c.ExtLog = ExtLogFields(ext);
  if (!c.Action(app_name, op_type, data)) {
    return {c.LastErr ? c.LastErr->text() : std::string(), std::nullopt};
  }
  // The action can succeed and still apply nothing, which is answered as a failure.
  if (c.LastResult.empty()) return {"failed", std::nullopt};
  // Sizes decide the answer: 3 results for 3 ids is "ok", while 2 of 3 is "completed part". The
  // partial answer carries no values; what was applied goes to the log.
  if (c.LastResult.size() == data.size()) return {"ok", std::move(c.LastResult)};
  LogCompletedPart(c, data);
  return {"completed part", std::nullopt};
}

std::tuple<std::string, std::optional<DataValues>> GetEffortEx(const user::DataOps& ops,
                                                               const Value& user,
                                                               const DataIDs& ids, bool daily,
                                                               const Context* ctx) {
  auto u = ops.users().Get(callctx::ContextOrEmpty(ctx), user);
  if (!u) return {"user not exist", std::nullopt};
  user::DataController c = ops.Controller(*u, ClientIP(ctx));
  // Once the user is found the answer is "ok"; no read error is looked at here.
  return {"ok", c.GetEffortValues(IDList(ids), {daily})};
}

}  // namespace kovo::funcs
