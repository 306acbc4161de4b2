// User-id moves, type changes and closing: maintenance operations over a user's rows in the user
// tables, each in one transaction on the main database (a move also renumbers the user in the
// rank database's friend table afterwards, outside that transaction, and holds the user's
// operation lock). They touch no cache. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "lib/error/error.h"
#include "shared/db/db.h"

namespace kovo::user {

class UserMoves {
 public:
  // Now; the closing prefix is the local date of it.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `main` null: every operation fails as on a closed database; `rank` null when no rank
  // database is open. `lock` is the users' operation lock (null: a move takes no lock). The
  // events go to `kafka`. The schema that qualifies `user_friend` is `rand_db_user_schema` of the
  // live snapshot (default: the `rand_db` section's `dbname`), read at each move.
  UserMoves(shared::db::Database* main, shared::db::Database* rank, const OperationLock* lock,
            const KafkaWriter& kafka, Clock clock = std::chrono::system_clock::now);
  UserMoves(const UserMoves&) = delete;
  UserMoves& operator=(const UserMoves&) = delete;

  // Moves every row of `old_id` in the main tables (type set to 2, the pending offline changes
  // and, where the main database has that table, the wide effort row included) to `new_id` in
  // one transaction, then the friend rows of the rank database. Holds the old id's operation lock
  // from before its first statement to its end, so that no data operation of the old id runs
  // meanwhile. Fails with "rankdb not initialized", "invalid new id: %d" (0 or above 32 bits),
  // "failed to add oplock", "user not exists: %d", "user already exists: %d" before any change.
  // A failure of the rank step keeps the committed move and is answered.
  [[nodiscard]] std::expected<void, lib::Error> EditUserID(uint64_t old_id, uint64_t new_id) const;
  [[nodiscard]] std::expected<void, lib::Error> EditUserType(uint64_t userid,
                                                             uint64_t user_type) const;
  // Puts the closing prefix and "_" in front of the user's names, phone, e-mail and WeChat ids
  // and sets the states to -61. No test that the user exists; NULL stays NULL.
  [[nodiscard]] std::expected<void, lib::Error> CloseUserID(uint64_t userid) const;

 private:
  // Whether the main database has `tuserefforttableex`, looked up once.
  [[nodiscard]] std::expected<bool, lib::Error> HasEffortEx(shared::db::Database& db) const;

  shared::db::Database* const main_;
  shared::db::Database* const rank_;
  const OperationLock* const lock_;
  const KafkaWriter& kafka_;
  const Clock clock_;
  mutable std::atomic<int> effort_ex_{-1};  // -1 not looked up yet, 0 no, 1 yes
};

// The base-62 text of the local date of `t` as the number yymmdd: 2026-12-14 gives "8X51".
std::string ClosingPrefix(std::chrono::system_clock::time_point t);

}  // namespace kovo::user
