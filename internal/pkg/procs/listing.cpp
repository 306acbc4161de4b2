// The listing procedures of rooms, games and servers, and the saved match data of one game. Each
// runs one select through `query`; caller values are bound, the server table comes from the
// configuration (checked as an identifier), the ignore list is written from configuration
// integers and the order column from a fixed pair.
#include <string>
#include <vector>

#include "internal/pkg/procs/procs.h"
#include "lib/gofmt/gofmt.h"
#include "shared/xlog/xlog.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;

// A condition text (empty, or starting with " WHERE ") and its bound values.
struct Condition {
  std::string text;
  std::vector<Value> args;
};

Value Pattern(const std::string& keyword) { return Value::String("%" + keyword + "%"); }

// The alternatives, each column of each non-empty keyword LIKE that keyword's pattern, added
// to the condition as "(filter) AND (alt OR alt ...)": a filter already in `c` applies to every
// alternative. Nothing is added when every keyword is empty.
void AddAlternatives(Condition& c,
                     const std::vector<std::pair<std::vector<std::string_view>, std::string>>& by) {
  std::vector<std::string_view> columns;
  std::vector<Value> args;
  for (const auto& [cols, keyword] : by) {
    if (keyword.empty()) continue;
    for (std::string_view col : cols) {
      columns.push_back(col);
      args.push_back(Pattern(keyword));
    }
  }
  if (columns.empty()) return;
  c.text += c.text.empty() ? " WHERE (" : " AND (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) c.text += " OR ";
    c.text += columns[i];
    c.text += " LIKE ?";
  }
  c.text += ")";
  for (Value& v : args) c.args.push_back(std::move(v));
}

// The rooms joined with their server and game, and the room condition: the platform filter,
// then the keyword alternatives of the game (g.ID, g.GameName) and the room (r.ID, r.RoomName).
struct RoomQuery {
  std::string from;
  Condition where;
};
std::optional<RoomQuery> Rooms(const Env& env, const std::string& game_kw,
                               const std::string& room_kw, int64_t platform) {
  auto table = ServerTable(*env.config);
  if (!table) return std::nullopt;
  RoomQuery q;
  q.from = " FROM troomtable AS r LEFT JOIN " + *table +
           " AS s ON r.ServerID = s.ID LEFT JOIN tgametable AS g ON r.GameID = g.ID";
  q.where.text = " WHERE (r.ClientTypeSupport = -1 OR (r.ClientTypeSupport & ?) = ?)";
  q.where.args = {Value::Int(platform), Value::Int(platform)};
  AddAlternatives(q.where, {{{"g.ID", "g.GameName"}, game_kw}, {{"r.ID", "r.RoomName"}, room_kw}});
  return q;
}

constexpr std::string_view kRoomColumns = "SELECT r.*, s.ServerName, g.GameName";
constexpr std::string_view kGameColumns =
    "SELECT ID, GameName, ShortName, CurrentVersion, SupportVersion, ShellFile, GameCommand, "
    "GameType, `Disable`, ClientTypeSupport FROM tgametable";

// "r.ID" for the order key "roomid" exactly, else "r.GameID".
std::string_view RoomOrder(const std::string& key) { return key == "roomid" ? "r.ID" : "r.GameID"; }

// The ignore list of the game pages: "ID NOT IN (1,2)", empty without ids.
std::string IgnoreList(const cfg::Config& config) {
  const auto& ids = config.Server.GetdataIgnoreGameids;
  if (ids.empty()) return {};
  std::string text = "ID NOT IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(ids[i]);
  }
  return text + ")";
}

}  // namespace

// The page's offset and size bound as " LIMIT ?, ?". False, logged as a refused statement, when
// size × (page − 1) does not fit 64 bits or the offset or the size is negative: MariaDB reads a
// negative bound LIMIT value as a huge unsigned one, where the written number is refused.
bool AddPage(std::string& sql, std::vector<Value>& args, int64_t page, int64_t size) {
  sql += " LIMIT ?, ?";
  int64_t before = 0;
  int64_t offset = 0;
  if (__builtin_sub_overflow(page, 1, &before) || __builtin_mul_overflow(size, before, &offset)) {
    shared::xlog::Errorf(
        "[Procedure] %s : %s", sql,
        lib::gofmt::Sprintf("LIMIT offset out of range: %d * (%d - 1)", size, page));
    return false;
  }
  if (offset < 0 || size < 0) {
    shared::xlog::Errorf("[Procedure] %s : %s", sql,
                         lib::gofmt::Sprintf("negative LIMIT: %d, %d", offset, size));
    return false;
  }
  args.push_back(Value::Int(offset));
  args.push_back(Value::Int(size));
  return true;
}

Results GetRoomTotal(const Env& env, const Params& p) {
  auto q = Rooms(env, p.StringWD(0, ""), p.StringWD(1, ""), p.IntWD(2, -1));
  if (!q) return {};
  return query(env.main.get(), "SELECT COUNT(1) AS total" + q->from + q->where.text, q->where.args);
}

Results GetRoomDataByPage(const Env& env, const Params& p) {
  const int64_t page = p.IntWD(0, 1);
  const int64_t size = p.IntWD(1, 100);
  auto q = Rooms(env, p.StringWD(2, ""), p.StringWD(3, ""), p.IntWD(4, -1));
  if (!q) return {};
  std::string sql = std::string(kRoomColumns) + q->from + q->where.text + " ORDER BY " +
                    std::string(RoomOrder(p.StringWD(5, "gameid"))) + " DESC";
  if (!AddPage(sql, q->where.args, page, size)) return {};
  return query(env.main.get(), sql, q->where.args);
}

Results GetRoomData(const Env& env, const Params& p) {
  auto table = ServerTable(*env.config);
  if (!table) return {};
  return query(env.main.get(),
               std::string(kRoomColumns) + " FROM troomtable AS r LEFT JOIN " + *table +
                   " AS s ON r.ServerID = s.ID LEFT JOIN tgametable AS g ON r.GameID = g.ID" +
                   " ORDER BY " + std::string(RoomOrder(p.StringWD(0, "gameid"))) + " DESC",
               {});
}

Results GetGameTotal(const Env& env, const Params& p) {
  Condition c;
  AddAlternatives(c, {{{"ID", "GameName"}, p.StringWD(0, "")}});
  return query(env.main.get(), "SELECT COUNT(1) AS total FROM tgametable" + c.text, c.args);
}

Results GetGameDataByPage(const Env& env, const Params& p) {
  const int64_t page = p.IntWD(0, 1);
  const int64_t size = p.IntWD(1, 100);
  Condition c;
  if (std::string ignore = IgnoreList(*env.config); !ignore.empty()) {
    c.text = " WHERE (" + ignore + ")";
  }
  AddAlternatives(c, {{{"ID", "GameName"}, p.StringWD(2, "")}});
  std::string sql = std::string(kGameColumns) + c.text;
  if (!AddPage(sql, c.args, page, size)) return {};
  return query(env.main.get(), sql, c.args);
}

Results GetGameData(const Env& env, const Params&) {
  std::string sql(kGameColumns);
  if (std::string ignore = IgnoreList(*env.config); !ignore.empty()) sql += " WHERE " + ignore;
  return query(env.main.get(), sql + " ORDER BY ID DESC", {});
}

Results GetServerTotal(const Env& env, const Params& p) {
  auto table = ServerTable(*env.config);
  if (!table) return {};
  Condition c;
  AddAlternatives(c, {{{"ID", "ServerName"}, p.StringWD(0, "")}});
  return query(env.main.get(), "SELECT COUNT(1) AS total FROM " + *table + c.text, c.args);
}

Results GetServerDataByPage(const Env& env, const Params& p) {
  const int64_t page = p.IntWD(0, 1);
  const int64_t size = p.IntWD(1, 100);
  auto table = ServerTable(*env.config);
  if (!table) return {};
  Condition c{" WHERE (ServerType = 6)", {}};
  AddAlternatives(c, {{{"ID", "ServerName"}, p.StringWD(2, "")}});
  std::string sql = "SELECT * FROM " + *table + c.text + " ORDER BY ID DESC";
  if (!AddPage(sql, c.args, page, size)) return {};
  return query(env.main.get(), sql, c.args);
}

Results GetServerData(const Env& env, const Params&) {
  auto table = ServerTable(*env.config);
  if (!table) return {};
  return query(env.main.get(), "SELECT * FROM " + *table + " ORDER BY ID DESC", {});
}

Results GetErdzBinMatchData(const Env& env, const Params& p) {
  if (!env.game) return {};
  return query(env.game.get(),
               "SELECT LastSaveTime, binTaskData, binMatchData FROM tgamedata_erdz WHERE UserID=?",
               {Value::Int(p.IntWD(0, 0))});
}

}  // namespace kovo::procs
