/*
 * Gathers what several SELECTs say about one user into a single row of named columns, where later
 * reads add to or replace what earlier ones set. ReadUserRows does this for one id; the lookups by
 * name first find the ids in the accounts table and then run it for each. A `strict` flag decides
 * whether a failed statement ends the lookup with its error or is only logged. The reads are
 * separate statements, and no transaction is opened here.
 */
#include "internal/pkg/user/load.h"

#include <string_view>

#include "internal/pkg/mask/mask.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace {

constexpr char kMainSelect[] = "SELECT * FROM tusertable WHERE ID=?";
// The aliases and column names become keys of the merged row, so HomePage is found there as
// `source`.
constexpr char kExtSelect[] =
    "SELECT RegDate, RegIP, SpreadID, IDCard, Email, MobilePhone, HomePage AS source, RealName, "
    "City, FirstMobilePhone, FirstEmail FROM tusertableex WHERE UserID=?";
// Turns the user's entries into one row with a column per data id. Entries (14, 100), (14, -30)
// and (15, 5) give BankMoney 70, Money 5 and 0 for the other two.
constexpr char kPendingSelect[] =
    "SELECT SUM(IF(dataid=14,`value`,0)) AS BankMoney, SUM(IF(dataid=15,`value`,0)) AS Money, "
    "SUM(IF(dataid=16,`value`,0)) AS Lottery, SUM(IF(dataid=17,`value`,0)) AS XZMoney FROM "
    "web_tlogofflinepay WHERE userid=?";
// The aliases must equal the closure columns that ReadUserRows presets, so that a found row
// overwrites them.
constexpr char kClosureSelect[] =
    "SELECT expire AS closure_expire, addtime AS closure_addtime, cause AS closure_cause FROM "
    "web_tclosurelog WHERE userid=?";

// Shared by all failures in ReadUserRows, so the line names the user but not which statement
// failed.
void LogByID(const lib::Error& err, uint64_t id) {
  shared::xlog::Errorf("[GetDBUserDataByID] SQL exec error: %s (params: %d)", err.text(), id);
}

// Adds the non-zero pending sums to their columns.
void AddPending(shared::db::OneRow& row, const shared::db::OneRow& sums) {
  // These names must match both the aliases in kPendingSelect and the columns of the main row.
  for (std::string_view column : {"BankMoney", "Money", "Lottery", "XZMoney"}) {
    const int64_t sum = shared::db::Atoi64(sums.Get(column));
    // A zero sum leaves the column's text untouched and does not create a missing column.
    if (sum == 0) continue;
    // Wraps as the stored 64-bit column would, instead of overflowing.
    const int64_t value = static_cast<int64_t>(
        static_cast<uint64_t>(shared::db::Atoi64(row.Get(column))) + static_cast<uint64_t>(sum));
    // For example, a stored 500 with a sum of -200 is written back as 300: the unsigned addition
    // wraps past 2^64 and the cast restores the signed value.
    row.Set(std::string(column), std::to_string(value));
  }
}

// The rows of user `id` as GetDBUserDataByID gives them. With `strict`, any failed statement
// answers its error (logged as always); otherwise a failure of the main row's read gives none and
// the later reads leave their columns out.
std::expected<std::optional<shared::db::OneRow>, lib::Error> ReadUserRows(shared::db::Database* db,
                                                                          uint64_t id,
                                                                          bool strict) {
  if (!db) {
    const lib::Error err("main database not opened");
    LogByID(err, id);
    if (strict) return std::unexpected(err);
    return std::nullopt;
  }
  auto main = db->SelectOne(kMainSelect, {id});
  if (!main) {
    LogByID(main.error(), id);
    if (strict) return std::unexpected(main.error());
    return std::nullopt;
  }
  shared::db::OneRow row = std::move(*main);
  // The read worked but found no user. This is not an error even with `strict`, so strict callers
  // can tell an absent user from an unreadable one.
  if (!row.Exist("ID")) return std::nullopt;

  if (auto ext = db->SelectOne(kExtSelect, {id}); !ext) {
    LogByID(ext.error(), id);
    if (strict) return std::unexpected(ext.error());
  } else {
    // Replaces main-row columns of the same name. It comes before the pending sums, which are
    // added to the merged values.
    for (const auto& [k, v] : ext->fields()) row.Set(k, v);
    if (auto sums = db->SelectOne(kPendingSelect, {id}); !sums) {
      LogByID(sums.error(), id);
      if (strict) return std::unexpected(sums.error());
    } else {
      AddPending(row, *sums);
    }
  }

  // Preset so that the closure columns exist even when the user is not closed, has no log entry or
  // the read fails.
  row.Set("closure_expire", "");
  row.Set("closure_addtime", "");
  row.Set("closure_cause", "");
  if (row.GetInt64("UserState") < 0) {
    if (auto closure = db->SelectOne(kClosureSelect, {id}); !closure) {
      LogByID(closure.error(), id);
      if (strict) return std::unexpected(closure.error());
    } else {
      for (const auto& [k, v] : closure->fields()) row.Set(k, v);
    }
  }
  return row;
}

}  // namespace

std::optional<shared::db::OneRow> GetDBUserDataByID(shared::db::Database* db, uint64_t id) {
  // The dereference relies on ReadUserRows returning an error only behind `if (strict)`. A new
  // error return without that test would make it undefined behaviour.
  return *ReadUserRows(db, id, false);
}

namespace {

// The account users of GetDBAccountUsersByName; with `strict`, any failed read of a user's rows
// answers its error, otherwise such a user is an empty row.
std::expected<std::vector<AccountUser>, lib::Error> AccountUsers(
    shared::db::Database* db, const std::string& username, const std::vector<int64_t>& userfrom,
    bool strict) {
  // Starts out as an error, so a null database takes the same logging and return path as a failed
  // query.
  std::expected<shared::db::Results, lib::Error> accounts =
      std::unexpected(lib::Error("main database not opened"));
  if (db) {
    // Only a single source filters: {3} narrows the query, while {} and {3, 5} both search every
    // source.
    if (userfrom.size() == 1) {
      accounts = db->Select(
          "SELECT userid, userstate FROM sensitive.accounts WHERE username=? AND userfrom=?",
          {username, userfrom[0]});
    } else {
      accounts = db->Select("SELECT userid, userstate FROM sensitive.accounts WHERE username=?",
                            {username});
    }
  }
  if (!accounts) {
    // The name is passed through the mask before it is logged, unlike the ids in LogByID.
    shared::xlog::Errorf("[GetDBUserDataByName] SQL exec error: %s (params: %s, userfrom: %v)",
                         accounts.error().text(), mask::ShortAccountName(username), userfrom);
    return std::unexpected(accounts.error());
  }
  std::vector<AccountUser> out;
  out.reserve(accounts->size());
  for (const auto& account : *accounts) {
    auto row = ReadUserRows(db, account.GetUint64("userid"), strict);
    if (!row) return std::unexpected(row.error());
    // A user without a main row still takes a place, which keeps the entries in step with the
    // account rows.
    out.push_back({account.GetInt64("userstate"), *row ? std::move(**row) : shared::db::OneRow()});
  }
  return out;
}

}  // namespace

std::expected<std::vector<AccountUser>, lib::Error> GetDBAccountUsersByName(
    shared::db::Database* db, const std::string& username, const std::vector<int64_t>& userfrom) {
  return AccountUsers(db, username, userfrom, true);
}

std::vector<shared::db::OneRow> GetDBUserDataByName(shared::db::Database* main,
                                                    const std::string& username,
                                                    const std::vector<int64_t>& userfrom) {
  auto accounts = AccountUsers(main, username, userfrom, false);
  // The failure is already logged; to the caller it looks the same as a name without accounts.
  if (!accounts) return {};
  std::vector<shared::db::OneRow> rows;
  rows.reserve(accounts->size());
  for (AccountUser& a : *accounts) rows.push_back(std::move(a.user));
  return rows;
}

}  // namespace kovo::user
