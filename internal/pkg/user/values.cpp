/*
 * Reads and writes a user's effort values, prop counts, money and prestige on the database handed
 * in. The effort calls ask the config switch each time and go either to a packed byte list, which
 * is read, merged and written back whole, or to a table with one column per id. Most single-row
 * reads go through QueryFirst, which keeps the NULL marks beside the texts, so that ScanInt64 and
 * the prop rules can tell a NULL from a 0.
 */
#include "internal/pkg/user/values.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "lib/gofmt/gofmt.h"
#include "shared/db/sql_builder.h"

namespace kovo::user {

namespace {

// Shared by both packed-list parsers, so a bad length reads the same for efforts and props.
const lib::Error kInvalidData("invalid data");

// Puts `width` bytes together, lowest first, whatever the byte order of the host: 01 02 with width
// 2 gives 0x0201, or 513. The inner cast to uint8_t is needed because char may be signed; 0xFF
// would otherwise widen to all ones and spoil the higher bytes. The caller must make sure that `at
// + width` lies within `b`, which both parsers do by checking the length first.
uint64_t LoadLE(std::string_view b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  }
  return v;
}

// Not cached: a config stored later counts from the next effort or prop call on.
bool EffortExport() { return cfg::Data()->Server.EffortDataIsExport; }

// The id of a column name's rest: decimal digits only; none otherwise.
std::optional<int64_t> DecimalID(std::string_view s) {
  // Refuses a minus sign, which from_chars would accept. The end check below refuses "7a", where
  // from_chars stops after the 7 without an error; a number too large for int64 gives none as
  // well.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first row of a cursor query: its values and NULL marks, or none when there is no row.
struct FirstRow {
  // The two vectors run in parallel, in the order of the select list.
  std::vector<std::string> values;
  std::vector<bool> nulls;
};

// Tells three outcomes apart: an error when the database fails, an empty optional when the query
// worked but matched nothing, and a row. The values are copied out before the cursor is closed,
// and each return after the cursor has opened closes it first.
std::expected<std::optional<FirstRow>, lib::Error> QueryFirst(shared::db::SB* sb,
                                                              const shared::db::Args& args) {
  auto rows = sb->QueryAllRow(args);
  if (!rows) return std::unexpected(rows.error());
  auto& cursor = **rows;
  auto next = cursor.Next();
  if (!next) {
    cursor.Close();
    return std::unexpected(next.error());
  }
  if (!*next) {
    cursor.Close();
    return std::optional<FirstRow>();
  }
  FirstRow row;
  row.values = cursor.Values();
  for (size_t i = 0; i < row.values.size(); ++i) row.nulls.push_back(cursor.IsNull(i));
  cursor.Close();
  return std::optional<FirstRow>(std::move(row));
}

// The packed list of the user and whether the user has a row.
std::expected<std::pair<EffortMap, bool>, lib::Error> getDBUserEffort(shared::db::Database* main,
                                                                      uint64_t id, bool daily) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto row = QueryFirst(shared::db::Select(daily ? "dailyData" : "effortData")
                            ->From("tuserefforttable")
                            ->Where("UserID=?")
                            ->DB(db),
                        {id});
  if (!row) return std::unexpected(row.error());
  // The flag keeps a missing row apart from an empty list: a read treats both as no values, while
  // a write refuses the missing row.
  if (!*row) return std::pair<EffortMap, bool>{{}, false};
  // A NULL column comes through as empty text, which parses as an empty list.
  auto values = ParseEffortDataToMap((*row)->values.at(0));
  if (!values) return std::unexpected(values.error());
  return std::pair<EffortMap, bool>{std::move(*values), true};
}

// Fetches the whole row and finds the ids in the column names, so a new numbered column needs no
// change here. With `daily` false, "e7" gives id 7, "d7" has the wrong prefix and "eX" has no
// decimal rest, so the last two are skipped.
std::expected<EffortMap, lib::Error> getDBUserEffortEx(shared::db::Database* main, uint64_t id,
                                                       bool daily) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto row =
      shared::db::Select()->From("tuserefforttableex")->Where("UserID=?")->DB(db)->QueryOne({id});
  if (!row) return std::unexpected(row.error());
  const char prefix = daily ? 'd' : 'e';
  EffortMap out;
  for (const auto& [name, text] : row->fields()) {
    if (name.empty() || name[0] != prefix) continue;
    auto effort_id = DecimalID(std::string_view(name).substr(1));
    if (!effort_id) continue;
    // A NULL column still yields its id, with the value 0, because the id comes from the column's
    // name.
    out[*effort_id] = shared::db::Atoi64(text);
  }
  return out;
}

lib::Error InvalidEffortID(int64_t id) {
  return lib::Error(lib::gofmt::Sprintf("invalid effort id: %d", id));
}

lib::Error NoEffortRow(uint64_t id) {
  return lib::Error(lib::gofmt::Sprintf("effort row not exist: %d", id));
}

// Checks each id before it touches the database, then reads the stored list, lays the new values
// over it and writes the whole list back. The values of other ids survive only through that read,
// so another write between the two steps would be lost; the caller's lock has to cover both.
std::expected<void, lib::Error> setDBUserEffort(shared::db::Database* main, uint64_t id,
                                                const EffortMap& values, bool daily) {
  for (const auto& [effort_id, value] : values) {
    // The highest id sets the length of the whole list, so this bounds the blob: id 2097151 needs
    // 2097152 * 8 = 16777216 bytes.
    if (effort_id < 0 || effort_id > kMaxPackedEffortID) {
      return std::unexpected(InvalidEffortID(effort_id));
    }
  }
  auto current = getDBUserEffort(main, id, daily);
  // A stored list of bad length ends the write here, so its bytes stay as they are.
  if (!current) return std::unexpected(current.error());
  if (!current->second) return std::unexpected(NoEffortRow(id));
  EffortMap merged = std::move(current->first);
  // New values win. With ids 0 to 5 stored and {9: -3} given, the merged map ends at id 9 and is
  // written as 10 entries, 80 bytes.
  for (const auto& [effort_id, value] : values) merged[effort_id] = value;
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto r = shared::db::Update()
               ->Table("tuserefforttable")
               ->AddValue(daily ? "dailyData" : "effortData",
                          shared::db::Arg::Bytes(BuildEffortByteByMap(merged)))
               ->Where("UserID=?")
               ->DB(db)
               ->Exec({id});
  // Only the error counts: writing the same bytes again may change 0 rows and is still a success.
  if (r.Err) return std::unexpected(*r.Err);
  return {};
}

// Updates just the named columns, so no merge is needed. There is no upper limit on the id; one
// without a column fails in the database.
std::expected<void, lib::Error> setDBUserEffortEx(shared::db::Database* main, uint64_t id,
                                                  const EffortMap& values, bool daily) {
  for (const auto& [effort_id, value] : values) {
    if (effort_id < 0) return std::unexpected(InvalidEffortID(effort_id));
  }
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  // The row is looked for first because an UPDATE that matches no row is no error, and a
  // changed-row count of 0 could also mean that the values were the same already.
  auto row = QueryFirst(
      shared::db::Select("UserID")->From("tuserefforttableex")->Where("UserID=?")->DB(db), {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(NoEffortRow(id));
  shared::db::SBValues set;
  for (const auto& [effort_id, value] : values) {
    // The id becomes part of a column name; one letter and the digits of a non-negative number are
    // all that can get in.
    set.Add(std::string(1, daily ? 'd' : 'e').append(std::to_string(effort_id)), value);
  }
  auto r = shared::db::Update()
               ->Table("tuserefforttableex")
               ->Value(std::move(set))
               ->Where("UserID=?")
               ->DB(db)
               ->Exec({id});
  if (r.Err) return std::unexpected(*r.Err);
  return {};
}

}  // namespace

// The position is the id, so zeros are kept too. Sixteen bytes, 05 and seven 00 followed by eight
// FF, give {0: 5, 1: -1}. Empty data is a valid list without entries.
std::expected<EffortMap, lib::Error> ParseEffortDataToMap(std::string_view data) {
  if (data.size() % 8 != 0) return std::unexpected(kInvalidData);
  EffortMap out;
  for (size_t i = 0; i * 8 < data.size(); ++i) {
    out[static_cast<int64_t>(i)] = static_cast<int64_t>(LoadLE(data, i * 8, 8));
  }
  return out;
}

// The map is sorted, so its last key fixes the length. For {-1: 2, 1: 9} that is id 1 and 16
// bytes: id 0 stays zero, id 1 gets 09 and seven 00, and lower_bound(0) passes over -1.
std::string BuildEffortByteByMap(const EffortMap& values) {
  auto last = values.rbegin();
  // Must come before the cast below: a negative highest id such as -14 would turn into an enormous
  // size.
  if (last == values.rend() || last->first < 0) return {};
  const auto count = static_cast<size_t>(last->first) + 1;
  std::string out(count * 8, '\0');
  for (auto it = values.lower_bound(0); it != values.end(); ++it) {
    auto v = static_cast<uint64_t>(it->second);
    for (size_t b = 0; b < 8; ++b) {
      out[static_cast<size_t>(it->first) * 8 + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

// Each record names its own id, so records may come in any order. Assigning through operator[]
// makes the later one count: (1001, 3) and then (1001, 5) leave 5.
std::expected<PropMap, lib::Error> GetPropData(std::string_view data) {
  if (data.size() % 8 != 0) return std::unexpected(kInvalidData);
  PropMap out;
  for (size_t at = 0; at < data.size(); at += 8) {
    out[static_cast<uint32_t>(LoadLE(data, at, 4))] =
        static_cast<uint32_t>(LoadLE(data, at + 4, 4));
  }
  return out;
}

std::expected<int64_t, lib::Error> ScanInt64(std::string_view text, bool null, size_t index,
                                             std::string_view name) {
  // The error's text is built only when the scan fails: this runs for every column read.
  auto head = [&] {
    return lib::gofmt::Sprintf("sql: Scan error on column index %d, name %q: ", index, name);
  };
  if (null) return std::unexpected(lib::Error(head() + "converting NULL to int64 is unsupported"));
  int64_t v = 0;
  // A leading "+" is taken, as the number parser of the scan takes it.
  std::string_view digits = text;
  // from_chars takes a "-" but no "+". "+15" becomes "15"; a lone "+" is kept and fails as invalid
  // syntax.
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) return v;
  // from_chars moves `p` past all the digits even when the number overflows. So
  // "99999999999999999999" is out of range, while the same digits with a letter behind them are
  // invalid syntax.
  const char* why = ec == std::errc::result_out_of_range && p == digits.data() + digits.size()
                        ? "value out of range"
                        : "invalid syntax";
  return std::unexpected(lib::Error(
      head() +
      lib::gofmt::Sprintf("converting driver.Value type []uint8 (%q) to a int64: %s", text, why)));
}

std::expected<EffortMap, lib::Error> GetDBUserEffort(shared::db::Database* main, uint64_t id,
                                                     bool daily) {
  if (EffortExport()) return getDBUserEffortEx(main, id, daily);
  auto r = getDBUserEffort(main, id, daily);
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

std::expected<void, lib::Error> SetDBUserEffort(shared::db::Database* main, uint64_t id,
                                                const EffortMap& values, bool daily) {
  // Comes before the row check, so an empty map succeeds even for a user without a row; the wide
  // form would otherwise build an UPDATE with nothing to set.
  if (values.empty()) return {};
  if (EffortExport()) return setDBUserEffortEx(main, id, values, daily);
  return setDBUserEffort(main, id, values, daily);
}

std::expected<Money, lib::Error> GetDBUserMoney(shared::db::Database* main, uint64_t id) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto row =
      QueryFirst(shared::db::Select("id, Money, BankMoney, XZMoney, Lottery, Prestige, VIPValue")
                     ->From("tusertable")
                     ->Where("ID=?")
                     ->DB(db),
                 {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(lib::Error("sql: no rows in result set"));
  // The select list, these names and the fields of Money share one order, and position `i` ties
  // them together. A column added or moved in one place must follow in the others.
  static constexpr std::string_view kNames[] = {"id",      "Money",    "BankMoney", "XZMoney",
                                                "Lottery", "Prestige", "VIPValue"};
  int64_t v[7] = {};
  for (size_t i = 0; i < 7; ++i) {
    auto n = ScanInt64((*row)->values.at(i), (*row)->nulls.at(i), i, kNames[i]);
    // The first bad column ends the read, so a half-filled Money is never returned.
    if (!n) return std::unexpected(n.error());
    v[i] = *n;
  }
  return Money{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

std::expected<int64_t, lib::Error> GetDBUserPrestige(shared::db::Database* main, uint64_t id) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto row =
      QueryFirst(shared::db::Select("Prestige")->From("tusertable")->Where("ID=?")->DB(db), {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(lib::Error("sql: no rows in result set"));
  // The index counts within this select, so Prestige is 0 here and 5 in GetDBUserMoney.
  return ScanInt64((*row)->values.at(0), (*row)->nulls.at(0), 0, "Prestige");
}

// The database does the adding within one statement, so two adds at the same time both count. An
// id without a row changes nothing and is still a success.
std::expected<void, lib::Error> SetDBUserPrestige(shared::db::Database* main, uint64_t id,
                                                  int64_t amount, bool set) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto r = db->Update(set ? "UPDATE tusertable SET Prestige=? WHERE ID=?"
                          : "UPDATE tusertable SET Prestige=Prestige+? WHERE ID=?",
                      {amount, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<PropMap, lib::Error> GetUserProp(shared::db::Database* main, uint64_t id) {
  if (!main) return std::unexpected(lib::Error("main database not opened"));
  shared::db::Database* const db = main;
  auto row = QueryFirst(shared::db::Select("PropData, p258, p251, p261, p404, p262, p263")
                            ->From("tuserproptable")
                            ->Where("UserID=?")
                            ->DB(db),
                        {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return PropMap{};
  const FirstRow& r = **row;
  // The packed counts go in first because the fixed columns are laid over them below.
  auto props = GetPropData(r.values.at(0));
  if (!props) return std::unexpected(props.error());
  const bool export_on = EffortExport();
  // Column index, prop id, and whether a NULL still sets the count (to 0).
  struct Fixed {
    size_t column;
    uint32_t prop;
    bool always;
  };
  // The first number is the position in the select list above, which is not sorted by prop id:
  // column 1 is p258 and column 2 is p251. Changing that list means changing this table.
  const Fixed fixed[] = {{1, 258, false}, {2, 251, true}, {3, 261, false},
                         {4, 404, false}, {5, 262, true}, {6, 263, !export_on}};
  for (const Fixed& f : fixed) {
    // Skipping keeps the packed count. With 258 -> 8 and 251 -> 9 packed and both columns NULL,
    // 258 stays 8 and 251 becomes 0.
    if (r.nulls.at(f.column) && !f.always) continue;
    // The casts below keep the count modulo 2^32: -1 ends as 4294967295 and 4294967298 as 2.
    const int64_t v = r.nulls.at(f.column) ? 0 : shared::db::Atoi64(r.values.at(f.column));
    (*props)[f.prop] = static_cast<uint32_t>(static_cast<uint64_t>(v));
  }
  return props;
}

}  // namespace kovo::user
