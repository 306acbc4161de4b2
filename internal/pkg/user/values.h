// The stored game values of a user in the main database: the money columns and the prestige of
// the main user table, the prop counts (a packed record list and six fixed columns) and the
// effort values (a packed value list, or one column per value when the effort data has been
// moved to the wide-column table, as the switch `effort_data_is_export` says at every call).
//
// The operations keep no state and may run on any task. A user's read-change-write of a packed
// effort list relies on the per-user operation lock that the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace shared::db {
class Database;
}

namespace kovo::user {

// The money columns of one user.
// The text of column `index` (named `name`) of a read row as a signed 64-bit integer, as a scan
// into one checks it: NULL ("sql: Scan error on column index %d, name %q: converting NULL to
// int64 is unsupported") and a text that is no decimal integer in range ("... converting
// driver.Value type []uint8 (%q) to a int64: invalid syntax" or "value out of range") are errors.
[[nodiscard]] std::expected<int64_t, lib::Error> ScanInt64(std::string_view text, bool null,
                                                           size_t index, std::string_view name);

struct Money {
  int64_t ID = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Lottery = 0;
  int64_t Prestige = 0;
  int64_t VIPValue = 0;
  friend bool operator==(const struct Money&, const struct Money&) = default;
};

using EffortMap = std::map<int64_t, int64_t>;  // effort id -> value
using PropMap = std::map<uint32_t, uint32_t>;  // prop id -> count

// The highest effort id a packed list holds (a list of 16 MiB); a higher one is refused.
inline constexpr int64_t kMaxPackedEffortID = 2097151;

// A packed effort list (8 bytes per id, signed little-endian, entry i is id i). A length that
// is not a multiple of 8 fails with "invalid data".
[[nodiscard]] std::expected<EffortMap, lib::Error> ParseEffortDataToMap(std::string_view data);
// The packed list of ids 0 up to the highest id of `values` (0 for ids it lacks); ids below 0
// have no place and are skipped. Callers keep ids at most kMaxPackedEffortID.
std::string BuildEffortByteByMap(const EffortMap& values);
// A packed prop list (records of a 32-bit id and a 32-bit count, little-endian; a later record
// of an id wins). A length that is not a multiple of 8 fails with "invalid data".
[[nodiscard]] std::expected<PropMap, lib::Error> GetPropData(std::string_view data);

// Each of these runs on `main`, the main database (null: each fails with "main database not
// opened").
//
// The effort values (the daily ones when `daily`). A user without a row has none; database
// errors come back unchanged.
[[nodiscard]] std::expected<EffortMap, lib::Error> GetDBUserEffort(shared::db::Database* main,
                                                                   uint64_t id, bool daily);
// Sets the given ids to their values, leaving the user's other values as they were. Fails with
// "invalid effort id: %d" for an id below 0 (and in the packed form above kMaxPackedEffortID)
// and with "effort row not exist: %d" (the user id) when the user has no effort row; in both
// cases nothing is written. An empty map writes nothing.
[[nodiscard]] std::expected<void, lib::Error> SetDBUserEffort(shared::db::Database* main,
                                                              uint64_t id, const EffortMap& values,
                                                              bool daily);

// The money columns; a missing row or any database error is the error.
[[nodiscard]] std::expected<Money, lib::Error> GetDBUserMoney(shared::db::Database* main,
                                                              uint64_t id);
// The prestige column; a missing row or any database error is the error.
[[nodiscard]] std::expected<int64_t, lib::Error> GetDBUserPrestige(shared::db::Database* main,
                                                                   uint64_t id);
// Adds `amount` to the prestige (sets it when `set`); the amount is bound, never written into
// the statement text.
[[nodiscard]] std::expected<void, lib::Error> SetDBUserPrestige(shared::db::Database* main,
                                                                uint64_t id, int64_t amount,
                                                                bool set);
// The prop counts: the packed list, then the fixed columns p251 and p262 (NULL gives 0), p263
// (likewise while `effort_data_is_export` is off, only when set while it is on), and p258, p261,
// p404 only when set, each the low 32 bits read unsigned. No row: no counts.
[[nodiscard]] std::expected<PropMap, lib::Error> GetUserProp(shared::db::Database* main,
                                                             uint64_t id);

}  // namespace kovo::user
