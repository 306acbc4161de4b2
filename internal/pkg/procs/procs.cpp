/*
 * Runs a stored procedure by name: the name is looked up in a fixed table, the arguments are
 * wrapped in Params, and the function found is called with an Env while its calls and time are
 * counted. ProcedureMethod calls Procedure, which builds the Env and calls Dispatch; the rows come
 * back the same way and are turned into maps at the end. Status and ServerTable serve the
 * procedures themselves, with the row a write answers and the checked table name for their
 * statements.
 */
#include "internal/pkg/procs/procs.h"

#include <chrono>
#include <unordered_map>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/mask/mask.h"
#include "shared/db/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;

// The name views point at string literals, so the keys of the map and the result of Names stay
// valid for the whole run.
struct Entry {
  std::string_view name;
  ProcFunc func;
};

// The procedure table: one line per name.
constexpr Entry kTable[] = {
    {"p_web_SaveAvatar", SaveAcatar},
    {"p_web_GetUserScore", GetUserScore},
    {"p_web_TruncateUserScore", TruncateUserScore},
    {"p_web_RealAuth", RealAuth},
    {"p_web_GetUserInfo", GetUserInfo},
    {"p_web_BindPhone", BindPhone},
    {"p_web_UnBindPhone", UnBindPhone},
    {"p_web_SaveExtData", SaveExtData},
    {"p_web_GetGameData", GetGameData},
    {"p_web_Login", Login},
    {"p_web_Closure", Closure},
    {"p_web_Idcard", IDCard},
    {"p_web_SetUserDeviceCode", SetUserDeviceCode},
    {"p_web_GetErdzBinMatchData", GetErdzBinMatchData},
    {"p_web_GetRoomTotal", GetRoomTotal},
    {"p_web_GetRoomDataByPage", GetRoomDataByPage},
    {"p_web_GetGameTotal", GetGameTotal},
    {"p_web_GetGameDataByPage", GetGameDataByPage},
    {"p_web_GetServerTotal", GetServerTotal},
    {"p_web_GetServerDataByPage", GetServerDataByPage},
    {"p_web_GetServerData", GetServerData},
    {"p_web_GetRoomData", GetRoomData},
    {"p_web_ClosureDevice", ClosureDevice},
    {"p_web_stats_UserKeep", StatsUserKeep},
    {"p_web_ChUserChannel", ChUserChannel},
    {"p_web_Unban", Unban},
    {"p_web_PasswordSecond", PasswordSecond},
    {"p_web_Log_ExceptionDeviceDailyTotal", LogExceptionDeviceDailyTotal},
    {"p_web_Log_ExceptionDeviceDaily", LogExceptionDeviceDaily},
    {"p_web_Log_ExceptionDeviceList", LogExceptionDeviceList},
    {"p_web_DeviceBlackList", DeviceBlackList},
    {"p_web_RemoveDeviceBlackList", RemoveDeviceBlackList},
    {"p_web_GetUserCount", GetUserCount},
    {"p_web_UpdateUserScore", UpdateUserScore},
    {"p_go_SaveRoom", SaveRoom},
    {"p_go_DeleteRoom", DeleteRoom},
    {"p_go_SaveServer", SaveServer},
    {"p_go_EditServer", EditServer},
    {"p_go_DeleteServer", DeleteServer},
    {"p_CreateGame", CreateGame},
    {"p_EditGame", EditGame},
};

// The map is built once, under the language's guarantee for local statics, and is not destroyed,
// so a lookup during program exit still finds it. If a name stood in the table twice, emplace
// would keep the first entry.
const std::unordered_map<std::string_view, ProcFunc>& Map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, ProcFunc>();
    for (const Entry& e : kTable) m->emplace(e.name, e.func);
    return m;
  }();
  return *map;
}

// The table is complete before the first call.
[[maybe_unused]] const bool kFilled = (Map(), true);

}  // namespace

ProcFunc Find(std::string_view name) {
  const auto& map = Map();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

std::vector<std::string_view> Names() {
  std::vector<std::string_view> names;
  for (const Entry& e : kTable) names.push_back(e.name);
  return names;
}

std::optional<Results> Dispatch(const Env& env, Counters counters, std::string_view name,
                                std::vector<Value> args) {
  if (!args.empty() && args.front().IsList()) {
    // The items live inside args, so they are copied out before args is replaced. Only one level
    // is unwrapped, and an empty list leaves no arguments.
    std::vector<Value> items = args.front().items();
    args = std::move(items);
  }
  // The lookup comes before the counters, so a name sent by a caller cannot create a counter entry
  // unless the table has it.
  const ProcFunc func = Find(name);
  if (!func) {
    shared::xlog::Errorf("未定义的存储过程: %s", name);
    return std::nullopt;
  }
  counters.calls.Init(name).Add(1);
  const Params params(std::move(args));
  const auto start = std::chrono::steady_clock::now();
  Results rows = func(env, params);
  // The cast drops the fraction: a call of 12.9 ms counts as 12, and one under a millisecond as 0.
  const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  const auto& server = env.config->Server;
  // A call that takes exactly the limit is not slow. The level is checked here so that the
  // arguments are masked and printed only when the line will be written.
  if (t > server.SlowProcimit && server.DisplaySlowLog &&
      shared::xlog::Enabled(shared::xlog::Level::kWarn)) {
    const Value shown =
        Value::List(mask::MaskProcArgs(name, params.values(), mask::Personal::kShorten));
    shared::xlog::Warnf("存储过程 %s 超时 %dms(>%dms) : %v", name, t, server.SlowProcimit,
                        shown.DebugString());
  }
  counters.millis.Init(name).Add(t);
  return rows;
}

std::optional<Results> Procedure(const cfg::Databases& dbs, const user::Lookup* users,
                                 const Stores& stores, std::string_view procName,
                                 std::vector<Value> args) {
  Env env{dbs.main, dbs.game, cfg::Data(), {}, users, stores};
  return Dispatch(env, {env::ProcCounter, env::ProcTimeCounter}, procName, std::move(args));
}

OneRow Status(std::string_view status, std::string_view msg) {
  OneRow row;
  row.Set("status", std::string(status));
  row.Set("msg", std::string(msg));
  return row;
}

std::optional<std::string> ServerTable(const cfg::Config& config) {
  std::string name = config.Server.ServerTableName;
  if (name.empty()) name = "tservertable";
  // A table name cannot be bound as a statement parameter and has to stand in the SQL text, hence
  // the identifier check on the configured value.
  if (!shared::db::IsIdentifier(name)) {
    shared::xlog::Errorf("[Procedure] invalid server table name: %q", name);
    return std::nullopt;
  }
  return name;
}

std::optional<std::vector<std::map<std::string, std::string>>> ProcedureMethod(
    const cfg::Databases& dbs, const user::Lookup* users, const Stores& stores,
    std::string procName, lib::hprose::Rest<lib::hprose::Value> args) {
  auto r = Procedure(dbs, users, stores, procName, std::move(args.values));
  // None for an unknown name stays distinct from an empty list, which is a known procedure that
  // gave no rows.
  if (!r) return std::nullopt;
  return shared::db::RowMaps(*r);
}

}  // namespace kovo::procs
