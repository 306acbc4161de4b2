// The writing procedures of scores, rooms, servers and games. Every step is a statement of the
// SQL layer's builders with bound values; the one statement that takes a caller text as a name,
// the CREATE of a game's data table, takes it only after a check for letters, digits and "_".
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "internal/pkg/procs/procs.h"
#include "internal/pkg/procs/records.h"
#include "internal/pkg/user/accounts.h"
#include "lib/gofmt/gofmt.h"
#include "shared/db/sql_builder.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;
using shared::db::Arg;
using shared::db::SBValues;

// A status row from the outcome of one builder statement: "1" with its error, else "0" with
// `msg`.
Results FromResult(const shared::db::SBResult& r, std::string_view msg = {}) {
  // Only r.Err decides; the number of rows touched is not looked at. On an error `msg` is dropped,
  // so callers may build it from r.LastID without testing the outcome first.
  if (r.Err) return Fail(r.Err->text());
  return Ok(msg);
}

// The columns of a server row that callers may edit, as they are written.
const std::set<std::string, std::less<>>& EditableServerColumns() {
  // Names are compared exactly, letter case included: "Disable" passes, "disable" does not. "ID"
  // is not among them, so EditServer cannot move a row to another id. What passes goes to the
  // builder as a column name, so this set decides which caller text can reach that place. The set
  // is allocated once and not freed, which keeps it usable while the program shuts down.
  static const auto* names =
      new std::set<std::string, std::less<>>{"ServerName",       "ServerType",
                                             "KeepPingTimeOut",  "LogFilter",
                                             "MaxClient",        "ServerIP",
                                             "ServerPort",       "IsChildServer",
                                             "MacAddr",          "CenterServerPassword",
                                             "DBServerIP",       "DBServerPort",
                                             "DBServerPassword", "ParentServerIP",
                                             "ParentServerPort", "ParentServerPassword",
                                             "ServerCommand",    "Disable",
                                             "LogServerIP",      "LogServerPort"};
  return *names;
}

// A map key in its plain text form.
std::string KeyText(const Value& key) { return key.IsText() ? key.text() : key.DebugString(); }

// A time as the MySQL driver binds one: its text in UTC (the connection's zone), with the
// fraction in 3, 6 or 9 digits as it needs them.
std::expected<Arg, std::string> TimeArg(const lib::hprose::DateTime& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  // tm_year counts from 1900, so 124 is 2024. The range keeps the year at four digits; a year of
  // 10000 ends as an error text and EditServer then runs no statement.
  if (year < 1 || year > 9999) {
    return std::unexpected(lib::gofmt::Sprintf("year is not in the range [1, 9999]: %d", year));
  }
  std::string text = lib::gofmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const int64_t ns = t.nanosecond;
  // The shortest of the three widths that loses nothing is taken: 120000000 ns gives ".120",
  // 1500000 ns gives ".001500" and 1500 ns gives ".000001500". A whole second gets no fraction.
  if (ns % 1000000000 != 0) {
    if (ns % 1000000 == 0) {
      text += lib::gofmt::Sprintf(".%03d", ns / 1000000);
    } else if (ns % 1000 == 0) {
      text += lib::gofmt::Sprintf(".%06d", ns / 1000);
    } else {
      text += lib::gofmt::Sprintf(".%09d", ns);
    }
  }
  return Arg(std::move(text));
}

// A value bound as it arrives; the text of the SQL layer's refusal for a kind it cannot bind,
// `n` being the argument's place in the statement.
std::expected<Arg, std::string> AsArriving(const Value& v, size_t n) {
  switch (v.kind()) {
    case Value::Kind::kBytes:
      return Arg::Bytes(v.text());
    case Value::Kind::kDateTime:
      return TimeArg(v.time());
    case Value::Kind::kList:
      return std::unexpected(lib::gofmt::Sprintf(
          "sql: converting argument $%d type: unsupported type []interface {}, a slice of "
          "interface",
          n));
    case Value::Kind::kMap:
      return std::unexpected(lib::gofmt::Sprintf(
          "sql: converting argument $%d type: unsupported type map[interface {}]interface {}, a "
          "map",
          n));
    default:
      break;
  }
  auto arg = BindValue(v);
  if (!arg) {
    return std::unexpected(lib::gofmt::Sprintf(
        "sql: converting argument $%d type: unsupported type %s", n, v.GoTypeName()));
  }
  return std::move(*arg);
}

}  // namespace

// The score is written as given, not added up: for a user who already has a row, score and tmSave
// are replaced. tuser_score is written on each call, the weekly and monthly tables only when their
// flag is exactly 1, so a flag of 2 or a missing one leaves them out.
Results UpdateUserScore(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const int64_t score = p.IntWD(1, 0);
  const bool weekly = p.IntWD(2, 0) == 1;
  const bool monthly = p.IntWD(3, 0) == 1;
  const std::string now = LocalNowText();
  for (auto [table, on] : {std::pair<std::string_view, bool>{"tuser_score", true},
                           {"tuser_score_week", weekly},
                           {"tuser_score_month", monthly}}) {
    if (!on) continue;
    auto r = shared::db::InsertUpdate()
                 ->DB(env.main.get())
                 ->Table(std::string(table))
                 ->Value({{"userid", userid}, {"score", score}, {"tmSave", now}})
                 ->DuplicateUpdateValue({{"score", score}, {"tmSave", now}})
                 ->Exec();
    // The first failure ends the loop. No transaction is opened here, so rows written to the
    // tables before it stay.
    if (r.Err) return Fail(r.Err->text());
  }
  return Ok();
}

// Id 0, or a call without an id, inserts a room; any other id updates that one. The update writes
// the full column list, so a parameter left out stores its default, 0 or empty text, over the old
// value. Callers therefore have to send the whole room, not only what changed.
Results SaveRoom(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t id = p.IntWD(0, 0);
  SBValues v;
  v.Add("ServerID", p.IntWD(1, 0));
  v.Add("GameID", p.IntWD(2, 0));
  v.Add("RoomName", p.StringWD(3, ""));
  v.Add("RoomType", p.IntWD(4, 0));
  v.Add("BaseMoney", p.IntWD(5, 0));
  v.Add("Tax", p.Float64WD(6, 0));
  v.Add("VIPTax", p.Float64WD(7, 0));
  v.Add("CriticalPlayers", p.IntWD(8, 0));
  v.Add("MaxPlayers", p.IntWD(9, 0));
  v.Add("DeskCount", p.IntWD(10, 0));
  v.Add("PlayersPerDesk", p.IntWD(11, 0));
  v.Add("MinMoneyLimit", p.IntWD(12, 0));
  v.Add("MaxMoneyLimit", p.IntWD(13, 0));
  v.Add("LeastPlayersWhenStart", p.IntWD(14, 0));
  v.Add("JoinRight", p.IntWD(15, 0));
  v.Add("RoomCmd", p.StringWD(16, ""));
  v.Add("Disable", p.IntWD(17, 0));
  v.Add("ClientTypeSupport", p.IntWD(18, 0));
  if (id != 0) {
    return FromResult(shared::db::Update()
                          ->DB(env.main.get())
                          ->Table("troomtable")
                          ->Value(std::move(v))
                          ->Where("id=?")
                          ->Exec({id}));
  }
  auto r =
      shared::db::Insert()->DB(env.main.get())->Table("troomtable")->Value(std::move(v))->Exec();
  return FromResult(r, std::to_string(r.LastID));
}

Results DeleteRoom(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  return FromResult(shared::db::Delete()
                        ->DB(env.main.get())
                        ->Table("troomtable")
                        ->Where("id=?")
                        ->Exec({p.IntWD(0, 0)}));
}

// Inserts only: the caller chooses the id, and an id or a name already in the table is refused, so
// changes to an existing server go through EditServer. The table name comes from the config
// through ServerTable, not from the caller, and the call stops when there is none to use.
Results SaveServer(const Env& env, const Params& p) {
  const int64_t id = p.IntWD(0, 0);
  if (id <= 0) return Fail("ID无效");
  if (!env.main) return Fail(kNoMainDatabase);
  auto table = ServerTable(*env.config);
  if (!table) return Fail("invalid server table name");
  const std::string name = p.StringWD(1, "");
  auto by_id =
      shared::db::Select("ID")->DB(env.main.get())->From(*table)->Where("ID=?")->QueryOne({id});
  if (!by_id) return Fail(by_id.error().text());
  if (!by_id->empty()) return Fail("ID重复");
  auto by_name = shared::db::Select("ID")
                     ->DB(env.main.get())
                     ->From(*table)
                     ->Where("ServerName=?")
                     ->QueryOne({name});
  if (!by_name) return Fail(by_name.error().text());
  if (!by_name->empty()) return Fail("名称重复");
  SBValues v;
  // Parameter 9 is hex text and the column takes the raw bytes: "0a1b" is stored as the two bytes
  // 0x0a and 0x1b. Text that does not decode refuses the whole insert. When it is empty, MacAddr
  // is left out of the statement and the column is left to the table's own default.
  if (const std::string hex = p.StringWD(9, ""); !hex.empty()) {
    auto mac = user::HexDecode(hex);
    if (!mac) return Fail("failed to convert macaddr code: " + mac.error().text());
    v.Add("MacAddr", Arg::Bytes(std::move(*mac)));
  }
  v.Add("ID", id);
  v.Add("ServerName", name);
  v.Add("ServerType", p.IntWD(2, 0));
  v.Add("KeepPingTimeOut", p.IntWD(3, 0));
  v.Add("LogFilter", p.IntWD(4, 0));
  v.Add("MaxClient", p.IntWD(5, 0));
  v.Add("ServerIP", TextOrNull(p.StringWD(6, "")));
  v.Add("ServerPort", p.IntWD(7, 0));
  v.Add("IsChildServer", p.IntWD(8, 0));
  v.Add("CenterServerPassword", TextOrNull(p.StringWD(10, "")));
  v.Add("DBServerIP", TextOrNull(p.StringWD(11, "")));
  v.Add("DBServerPort", p.IntWD(12, 0));
  v.Add("DBServerPassword", TextOrNull(p.StringWD(13, "")));
  v.Add("ParentServerIP", TextOrNull(p.StringWD(14, "")));
  v.Add("ParentServerPort", p.IntWD(15, 0));
  v.Add("ParentServerPassword", TextOrNull(p.StringWD(16, "")));
  v.Add("ServerCommand", TextOrNull(p.StringWD(17, "")));
  v.Add("Disable", p.IntWD(18, 0));
  v.Add("LogServerIP", TextOrNull(p.StringWD(19, "")));
  v.Add("LogServerPort", p.IntWD(20, 0));
  return FromResult(
      shared::db::Insert()->DB(env.main.get())->Table(*table)->Value(std::move(v))->Exec(),
      std::to_string(id));
}

Results EditServer(const Env& env, const Params& p) {
  const int64_t id = p.IntWD(0, 0);
  if (id <= 0) return Fail("ID无效");
  // These are pointers to the caller's values, not copies, so `p` has to stay alive and unchanged
  // until they are bound below.
  std::vector<std::pair<std::string, const Value*>> kept;
  if (const Value* m = p.At(1); m && m->IsMap()) {
    for (const auto& [key, value] : m->entries()) {
      std::string name = KeyText(key);
      if (EditableServerColumns().contains(name)) kept.emplace_back(std::move(name), &value);
    }
  }
  // A key given twice keeps its last value, as a decoded map does.
  std::map<std::string, const Value*, std::less<>> columns;
  for (auto& [name, value] : kept) columns[name] = value;
  // Counted after the filter, which drops unknown names without an error. A map holding only such
  // names, a parameter that is not a map and a missing one are all refused here, so no UPDATE
  // without columns is built.
  if (columns.empty()) return Fail("改动数据不能为空");
  if (!env.main) return Fail(kNoMainDatabase);
  auto table = ServerTable(*env.config);
  if (!table) return Fail("invalid server table name");
  SBValues v;
  size_t n = 0;
  for (const auto& [name, value] : columns) {
    // std::map walks in name order, and the place given to AsArriving follows that order, not the
    // caller's: with MaxClient and Disable, Disable is $1 and MaxClient is $2. One value that
    // cannot be bound refuses the whole edit before anything is written.
    auto arg = AsArriving(*value, ++n);
    if (!arg) return Fail(arg.error());
    v.Add(name, std::move(*arg));
  }
  return FromResult(shared::db::Update()
                        ->DB(env.main.get())
                        ->Table(*table)
                        ->Value(std::move(v))
                        ->Where("ID=?")
                        ->Exec({id}));
}

Results DeleteServer(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  auto table = ServerTable(*env.config);
  if (!table) return Fail("invalid server table name");
  return FromResult(shared::db::Delete()
                        ->DB(env.main.get())
                        ->Table(*table)
                        ->Where("ID=?")
                        ->Exec({p.IntWD(0, 0)}));
}

// Two databases take part: the data table is made in env.game, the game's row in env.main. The
// table comes first, so a game is listed in tgametable only after its CREATE has succeeded.
Results CreateGame(const Env& env, const Params& p) {
  const std::string game_name = p.StringWD(0, "");
  const std::string short_name = p.StringWD(1, "");
  // This has to stay ahead of the ddl below: short_name becomes part of the statement's text
  // there, as a table name cannot be a bound value. "abc" gives the table tgamedata_abc.
  if (!IsWordText(short_name)) return Fail("forbidden character");
  if (!env.main) return Fail(kNoMainDatabase);
  auto found = shared::db::Select("id")
                   ->DB(env.main.get())
                   ->From("tgametable")
                   ->Where("GameName=? or ShortName=?")
                   ->QueryOne({game_name, short_name});
  if (!found) return Fail(found.error().text());
  if (!found->empty()) return Fail("游戏名或者缩写名已经存在");
  if (!env.game) return Fail("game database undefined");
  // UserID is the primary key, so a user has at most one row in a game's table. The number columns
  // are NOT NULL without a default, so whoever inserts a row should supply them; LastSaveTime and
  // the two blobs may be null.
  const std::string ddl = "CREATE TABLE `tgamedata_" + short_name +
                          "` ("
                          "`UserID` int(11) NOT NULL, "
                          "`WinCount` int(11) NOT NULL, "
                          "`LostCount` int(11) NOT NULL, "
                          "`DrawCount` int(11) NOT NULL, "
                          "`FleeCount` int(11) NOT NULL, "
                          "`Score` bigint(20) NOT NULL, "
                          "`JoinRight` int(11) NOT NULL, "
                          "`GameData1` int(11) NOT NULL, "
                          "`GameData2` int(11) NOT NULL, "
                          "`PKKempCount` int(11) NOT NULL, "
                          "`PKAwardCount` int(11) NOT NULL, "
                          "`PKCount` int(11) NOT NULL, "
                          "`PKWinCount` int(11) NOT NULL, "
                          "`PKEliminate` int(11) NOT NULL, "
                          "`LastSaveTime` datetime DEFAULT NULL, "
                          "`binTaskData` longblob, "
                          "`binMatchData` longblob, "
                          "PRIMARY KEY (`UserID`)"
                          ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  if (auto created = env.game->Exec(ddl); !created) return Fail(created.error().text());
  SBValues v;
  v.Add("GameName", game_name);
  v.Add("ShortName", short_name);
  v.Add("ShellFile", p.StringWD(2, ""));
  v.Add("GameCommand", p.StringWD(3, ""));
  v.Add("GameType", p.IntWD(4, 0));
  v.Add("CurrentVersion", p.Int64WD(5, 0));
  v.Add("SupportVersion", p.Int64WD(6, 0));
  v.Add("Disable", p.IntWD(7, 0));
  v.Add("ClientTypeSupport", p.IntWD(8, 0));
  // Only an id above 0 is passed on; with 0 or none the column is left out and the id is left to
  // the table.
  if (const int64_t id = p.IntWD(9, 0); id > 0) v.Add("ID", id);
  auto r =
      shared::db::Insert()->DB(env.main.get())->Table("tgametable")->Value(std::move(v))->Exec();
  return FromResult(r, std::to_string(r.LastID));
}

// ShellFile and GameCommand are written on each call, so leaving one out stores empty text.
// GameName and Disable are written only when given: an empty name or a negative Disable keeps the
// old value. The default of -1 tells a missing Disable from 0, which is a real value. ShortName is
// not changed here; CreateGame built the data table's name from it.
Results EditGame(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  SBValues v;
  v.Add("ShellFile", p.StringWD(1, ""));
  v.Add("GameCommand", p.StringWD(2, ""));
  if (std::string name = p.StringWD(3, ""); !name.empty()) v.Add("GameName", std::move(name));
  if (const int64_t disable = p.IntWD(4, -1); disable >= 0) v.Add("Disable", disable);
  return FromResult(shared::db::Update()
                        ->DB(env.main.get())
                        ->Table("tgametable")
                        ->Value(std::move(v))
                        ->Where("ID=?")
                        ->Exec({p.IntWD(0, 0)}));
}

}  // namespace kovo::procs
