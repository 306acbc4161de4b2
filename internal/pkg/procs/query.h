// File: query.h. What a named procedure runs on: the databases and the configuration of one call,
// and the query function of the listing procedures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/cfg/config.h"
#include "lib/hprose/value.h"
#include "shared/db/db.h"

namespace kovo::user {
class Accounts;
class KafkaWriter;
class Lookup;
class PhoneRisk;
}  // namespace kovo::user

namespace kovo::procs {

using shared::db::OneRow;
using shared::db::Results;

// The user store's objects the procedures reach.
struct Stores {
  // The login accounts of the account procedures (null: they fail as on a closed database).
  const user::Accounts* accounts = nullptr;
  // Where the account events go (null: nowhere).
  const user::KafkaWriter* kafka = nullptr;
  // The phone-risk check of a bound number (null: one without a client of the risk service).
  const user::PhoneRisk* risk = nullptr;
};

// The inputs of one call: the main and the game database (null when not open) and the
// configuration snapshot taken when the call started (never null); `clock` gives the time of
// the day-dependent tables (the system clock when empty); `users` the user lookups, whose user
// cache the writing procedures read and refresh (no cache when null).
struct Env {
  std::shared_ptr<shared::db::Database> main;
  std::shared_ptr<shared::db::Database> game;
  std::shared_ptr<const cfg::Config> config;
  std::function<std::chrono::system_clock::time_point()> clock;
  const user::Lookup* users = nullptr;
  Stores stores;
};

// Runs the select `sql` on `db` with its `?` marks bound in order to `args` and answers its rows,
// every column as text and NULL as "". Arguments may be truth values, integers (longs of any
// length included), floating-point numbers, texts or null; any other kind logs
// "[Procedure] failed to fill sql params : invalid sql argument type: %v => %v (sql: %s)" at
// error level (the value shortened to its first 4 characters and length, as personal data is)
// and answers no rows before the statement runs. A failing statement (or a null
// `db`) logs "[Procedure] %s : %s" with the statement and the error and answers no rows.
Results query(shared::db::Database* db, std::string_view sql,
              const std::vector<lib::hprose::Value>& args);

// The value as the SQL layer binds it, or the refusal text of `query` for a kind it does not
// bind.
[[nodiscard]] std::expected<shared::db::Arg, std::string> BindValue(const lib::hprose::Value& v);

// Appends " LIMIT ?, ?" to `sql` and the page's offset and size to `args`. False, logged as a
// refused statement, when size × (page − 1) does not fit 64 bits or the offset or the size is
// negative.
bool AddPage(std::string& sql, std::vector<lib::hprose::Value>& args, int64_t page, int64_t size);

}  // namespace kovo::procs
