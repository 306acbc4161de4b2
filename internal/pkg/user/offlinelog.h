// The offline-pay log of the main database: one row per money or prop change made while the
// user was not online, waiting for the game servers. This service adds rows and reads them; it
// never changes or deletes them. Safe on any task.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "lib/error/error.h"

namespace shared::db {
class Database;
}

namespace kovo::user {

// Both run on `main`, the main database (null: "main database not opened").
//
// Writes one row: `userid`, `dataid`, `value` = amount, `type` and `ext` = `op_type`, `options`,
// `opfrom` "kovo", then every extra field as a column of its name (one named "ext" replacing the
// type there). True when the row was written; a failure (also an extra-field name that is no
// plain identifier) is logged at error level and gives false.
bool InsertOfflineDataLog(shared::db::Database* main, uint64_t userid, int64_t dataid,
                          int64_t amount, const std::string& op_type, int64_t options,
                          const std::map<std::string, std::string>& ext);
// Adds the amounts of the user's pending rows to the entries of `values` whose ids they name;
// rows of other ids add nothing. Query, scan and cursor errors are returned; what was added
// before stays added.
[[nodiscard]] std::expected<void, lib::Error> FixDataByOfflineLog(
    shared::db::Database* main, uint64_t userid, std::map<int64_t, int64_t>& values);

}  // namespace kovo::user
