// File: procs.h. The named procedures that web back ends run through the RPC method `Procedure`:
// the table `Map` of procedure names, the dispatch that counts and times each call, and the
// procedures themselves (listing.cpp: rooms, games and servers; writes.cpp: scores, rooms,
// servers and games; userrecord.cpp: one user's record; admin.cpp: devices and accounts). Params
// is in params.h, query and Env in query.h.
//
// Every procedure answers rows: a reading one the rows of its statement (none when it fails), a
// writing one a single status row of exactly `status` and `msg` ("0" and "" on success, "1" and
// the message on failure). Nothing is undone when a later step fails.
//
// Thread safety: the table is filled before the first call and only read afterwards; the
// procedures and Procedure may run on many call tasks at once.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/procs/params.h"
#include "internal/pkg/procs/query.h"
#include "lib/hprose/bind.h"

namespace kovo::procs {

// A procedure function.
using ProcFunc = Results (*)(const Env& env, const Params& p);

// The procedure of `name`, compared exactly; null when the table has none.
ProcFunc Find(std::string_view name);
// The names of the table, in table order.
std::vector<std::string_view> Names();

// Where a dispatch counts: calls and total milliseconds per procedure name.
struct Counters {
  env::statsCount& calls;
  env::statsCount& millis;
};

// Runs the procedure `name` with `args` (a first argument that is a list becomes the whole
// list). An unknown name logs "未定义的存储过程: %s" at error level and answers none, with no
// counter touched. Otherwise the call is counted before it runs and its whole milliseconds are
// added after it; a call slower than `slow_proc_limit` is logged at warn level when
// `display_slow_log` is on, its passwords masked. An exception of the procedure leaves the call
// counted without time and reaches the caller.
std::optional<Results> Dispatch(const Env& env, Counters counters, std::string_view name,
                                std::vector<lib::hprose::Value> args);

// Dispatch on the main and game databases of `dbs`, the live configuration snapshot, `users`
// (null, as in a benchmark of the listing procedures: no user cache), `stores` and the counters
// env::ProcCounter and env::ProcTimeCounter.
std::optional<Results> Procedure(const cfg::Databases& dbs, const user::Lookup* users,
                                 const Stores& stores, std::string_view procName,
                                 std::vector<lib::hprose::Value> args);

// Procedure as the RPC port's method: the arguments are its trailing parameter; the rows answer
// as maps of column name to text, and an unknown name as null.
std::optional<std::vector<std::map<std::string, std::string>>> ProcedureMethod(
    const cfg::Databases& dbs, const user::Lookup* users, const Stores& stores,
    std::string procName, lib::hprose::Rest<lib::hprose::Value> args);

// A status row.
OneRow Status(std::string_view status, std::string_view msg);
inline Results Ok(std::string_view msg = {}) { return {Status("0", msg)}; }
inline Results Fail(std::string_view msg) { return {Status("1", msg)}; }

// The server table: `server_table_name`, "tservertable" when empty; none when it is not a plain
// identifier (logged).
std::optional<std::string> ServerTable(const cfg::Config& config);

// Rooms, games and servers (listing.cpp).
Results GetRoomTotal(const Env& env, const Params& p);
Results GetRoomDataByPage(const Env& env, const Params& p);
Results GetRoomData(const Env& env, const Params& p);
Results GetGameTotal(const Env& env, const Params& p);
Results GetGameDataByPage(const Env& env, const Params& p);
Results GetGameData(const Env& env, const Params& p);
Results GetServerTotal(const Env& env, const Params& p);
Results GetServerDataByPage(const Env& env, const Params& p);
Results GetServerData(const Env& env, const Params& p);
Results GetErdzBinMatchData(const Env& env, const Params& p);

// Scores, rooms, servers and games (writes.cpp).
Results UpdateUserScore(const Env& env, const Params& p);
Results SaveRoom(const Env& env, const Params& p);
Results DeleteRoom(const Env& env, const Params& p);
Results SaveServer(const Env& env, const Params& p);
Results EditServer(const Env& env, const Params& p);
Results DeleteServer(const Env& env, const Params& p);
Results CreateGame(const Env& env, const Params& p);
Results EditGame(const Env& env, const Params& p);

// One user's record (userrecord.cpp).
Results SaveAcatar(const Env& env, const Params& p);
Results GetUserScore(const Env& env, const Params& p);
Results TruncateUserScore(const Env& env, const Params& p);
Results RealAuth(const Env& env, const Params& p);
Results GetUserInfo(const Env& env, const Params& p);
Results BindPhone(const Env& env, const Params& p);
Results UnBindPhone(const Env& env, const Params& p);
Results SetUserDeviceCode(const Env& env, const Params& p);
Results SaveExtData(const Env& env, const Params& p);
Results Login(const Env& env, const Params& p);
Results Closure(const Env& env, const Params& p);
Results IDCard(const Env& env, const Params& p);

// Devices, closures and accounts (admin.cpp).
Results ClosureDevice(const Env& env, const Params& p);
Results DeviceBlackList(const Env& env, const Params& p);
Results RemoveDeviceBlackList(const Env& env, const Params& p);
Results LogExceptionDeviceDailyTotal(const Env& env, const Params& p);
Results LogExceptionDeviceDaily(const Env& env, const Params& p);
Results LogExceptionDeviceList(const Env& env, const Params& p);
Results Unban(const Env& env, const Params& p);
Results PasswordSecond(const Env& env, const Params& p);
Results ChUserChannel(const Env& env, const Params& p);
Results StatsUserKeep(const Env& env, const Params& p);
Results GetUserCount(const Env& env, const Params& p);
// Today's per-device registration counter table at `now`: "sensitive.tdevicedailyregistercounter_"
// and the parity of the whole local days since 2016-01-01.
std::string CounterTable(std::time_t now);

}  // namespace kovo::procs
