/*
 * Renumbers users, changes their type and closes their accounts with plain SQL. The changing
 * methods share one path: check what must hold, open a transaction on the main database, run the
 * updates in order, commit, then send an event if the operation has one. Refusals before the
 * transaction return unlogged, while failures after it go through Closing, which logs them. A move
 * updates the rank database after the commit, so that part can fail while the main change stands.
 */
#include "internal/pkg/user/moves.h"

#include <ctime>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/coding/coding.h"
#include "internal/pkg/user/errors.h"
#include "internal/pkg/user/lock.h"
#include "lib/gofmt/gofmt.h"
#include "shared/db/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using shared::db::Database;

// The user's state row, or none; the select's error.
[[nodiscard]] std::expected<bool, lib::Error> UserExists(Database& db, uint64_t id) {
  // Only the presence of a row counts. The state itself is not looked at, so a closed user
  // (UserState -61) still exists here.
  auto row = db.SelectOne("SELECT UserState FROM tusertable WHERE ID=? LIMIT 1", {id});
  if (!row) return std::unexpected(row.error());
  return !row->empty();
}

// Runs the statements in order inside `tx`, each with `args`; the first failure.
[[nodiscard]] std::expected<void, lib::Error> RunAll(shared::db::Tx& tx,
                                                     std::initializer_list<const char*> sqls,
                                                     const shared::db::Args& args) {
  // After a failure the earlier statements remain applied inside `tx`, so the caller must return
  // without committing.
  for (const char* sql : sqls) {
    if (auto r = tx.Exec(sql, args); !r) return std::unexpected(r.error());
  }
  return {};
}

// Logs the error of a way out once the transaction was open.
std::unexpected<lib::Error> Closing(std::string_view op, lib::Error err) {
  shared::xlog::Errorf("[%s] %s", std::string(op), err.text());
  return std::unexpected(std::move(err));
}

// The schema of the rank database's friend table in the live snapshot.
std::string RankSchema() {
  auto config = cfg::Data();
  if (!config) return std::string();
  if (!config->Server.RandDBUserSchema.empty()) return config->Server.RandDBUserSchema;
  return config->Server.RankDB ? config->Server.RankDB->DBName : std::string();
}

}  // namespace

// The digits come out least significant first. 2026-12-14 has tm_year 126 and tm_mon 11, so the
// number is 26*10000 + 12*100 + 14 = 261214; dividing by 62 repeatedly leaves 8, 59, 5 and 1,
// written 8, X, 5, 1.
std::string ClosingPrefix(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int64_t yymmdd =
      static_cast<int64_t>(tm.tm_year % 100) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  return coding::Encode62(yymmdd);
}

UserMoves::UserMoves(Database* main, Database* rank, const OperationLock* lock,
                     const KafkaWriter& kafka, Clock clock)
    : main_(main), rank_(rank), lock_(lock), kafka_(kafka), clock_(std::move(clock)) {}

std::expected<void, lib::Error> UserMoves::EditUserID(uint64_t old_id, uint64_t new_id) const {
  Database* const rank = rank_;
  if (rank == nullptr) return std::unexpected(ErrRandDBUninitialized);
  if (new_id == 0 || new_id > 4294967295ull) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("invalid new id: %d", new_id)));
  }
  // The schema becomes part of the SQL text further down, because a table name cannot be bound as
  // a parameter. Checking it here keeps a bad setting from showing only after the main rows have
  // moved.
  const std::string schema = RankSchema();
  if (!shared::db::IsIdentifier(schema)) {
    return std::unexpected(
        lib::Error(lib::gofmt::Sprintf("invalid rand_db_user_schema: %s", schema)));
  }
  Database* const db = main_;
  if (db == nullptr) return std::unexpected(lib::Error("sql: database is closed"));
  // No data operation of the old id may write for it (an offline-pay row, say) once it moved.
  std::optional<OpLockGuard> held;
  // The guard is declared before the transaction and so destroyed after it: the lock lasts through
  // the commit, the rank updates and the event. An empty result from Hold means the lock was not
  // obtained.
  if (lock_ != nullptr) {
    held = lock_->Hold(old_id);
    if (!held) return std::unexpected(lib::Error("failed to add oplock"));
  }
  // Asked before any update because an UPDATE on an absent table would fail the whole move.
  auto effort_ex = HasEffortEx(*db);
  if (!effort_ex) return std::unexpected(effort_ex.error());
  auto old_exists = UserExists(*db, old_id);
  if (!old_exists) return std::unexpected(old_exists.error());
  if (!*old_exists) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("user not exists: %d", old_id)));
  }
  // The new id must be free, or the rows of two users would mix under it. A move of an id onto
  // itself is refused here too.
  auto new_exists = UserExists(*db, new_id);
  if (!new_exists) return std::unexpected(new_exists.error());
  if (*new_exists) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("user already exists: %d", new_id)));
  }
  auto tx = db->Begin();
  if (!tx) return std::unexpected(tx.error());
  // The user's eight tables, then the pending offline changes and the wide effort row, so that
  // no money waits on an id nobody uses.
  if (auto ok = (*tx)->Exec("UPDATE tusertable SET id=?, UserType=2 WHERE id=?", {new_id, old_id});
      !ok) {
    return Closing("EditUserID", ok.error());
  }
  if (auto ok = RunAll(**tx,
                       {
                           "UPDATE tusertableex SET userid=? WHERE userid=?",
                           "UPDATE tuserproptable SET userid=? WHERE userid=?",
                           "UPDATE tuserefforttable SET userid=? WHERE userid=?",
                           "UPDATE tuserinfotable SET userid=? WHERE userid=?",
                           "UPDATE sensitive.accounts SET userid=? WHERE userid=?",
                           "UPDATE sensitive.thirdpart SET userid=? WHERE userid=?",
                           "UPDATE sensitive.wechat_unique SET userid=? WHERE userid=?",
                           "UPDATE web_tlogofflinepay SET userid=? WHERE userid=?",
                       },
                       {new_id, old_id});
      !ok) {
    return Closing("EditUserID", ok.error());
  }
  if (*effort_ex) {
    if (auto ok =
            (*tx)->Exec("UPDATE tuserefforttableex SET UserID=? WHERE UserID=?", {new_id, old_id});
        !ok) {
      return Closing("EditUserID", ok.error());
    }
  }
  if (auto ok = (*tx)->Commit(); !ok) return Closing("EditUserID", ok.error());
  // The rank database has its own handle and takes no part in the transaction just committed. The
  // two updates also stand alone, so a failure of either returns before the event is sent and
  // leaves the main rows moved.
  const std::string table = schema + ".user_friend";
  if (auto ok = rank->Exec("UPDATE " + table + " SET id=? WHERE id=?", {new_id, old_id}); !ok) {
    return Closing("EditUserID", ok.error());
  }
  if (auto ok =
          rank->Exec("UPDATE " + table + " SET friendid=? WHERE friendid=?", {new_id, old_id});
      !ok) {
    return Closing("EditUserID", ok.error());
  }
  kafka_.SendKovo("EditUserID", [&](Kovo& k) {
    k.OldID = static_cast<int64_t>(old_id);
    k.NewID = static_cast<int64_t>(new_id);
  });
  return {};
}

// The first answer, yes or no, is kept for the life of the object, so a table created later goes
// unnoticed until a new UserMoves is built. A failed lookup stores nothing, and the next call asks
// again. Threads arriving before the first answer may each run the query.
std::expected<bool, lib::Error> UserMoves::HasEffortEx(Database& db) const {
  const int known = effort_ex_.load();
  if (known >= 0) return known == 1;
  auto row = db.SelectOne(
      "SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME='tuserefforttableex'");
  if (!row) return std::unexpected(row.error());
  const bool has = row->GetInt64("n") > 0;
  effort_ex_.store(has ? 1 : 0);
  return has;
}

// The existence check is what makes an unknown id an error, since an UPDATE that matches no row
// succeeds. No event is sent and no operation lock is taken.
std::expected<void, lib::Error> UserMoves::EditUserType(uint64_t userid, uint64_t user_type) const {
  Database* const db = main_;
  if (db == nullptr) return std::unexpected(lib::Error("sql: database is closed"));
  auto exists = UserExists(*db, userid);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("user not exists: %d", userid)));
  }
  auto tx = db->Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = (*tx)->Exec("UPDATE tusertable SET UserType=? WHERE id=?", {user_type, userid});
      !ok) {
    return Closing("EditUserType", ok.error());
  }
  if (auto ok = (*tx)->Commit(); !ok) return Closing("EditUserType", ok.error());
  return {};
}

std::expected<void, lib::Error> UserMoves::CloseUserID(uint64_t userid) const {
  Database* const db = main_;
  if (db == nullptr) return std::unexpected(lib::Error("sql: database is closed"));
  auto tx = db->Begin();
  if (!tx) return std::unexpected(tx.error());
  // Taken once, so that every table gets the same date even if the closing runs past midnight.
  const std::string p = ClosingPrefix(clock_ ? clock_() : std::chrono::system_clock::now());
  // The prefix is bound as a value like the id.
  struct Step {
    const char* sql;
    // In the order of the placeholders: the prefix once for each CONCAT, so twice where two
    // columns change, then the id for the WHERE.
    shared::db::Args args;
  } steps[] = {
      {"UPDATE tusertable SET UserName=CONCAT(?, '_', UserName), UserState=-61 WHERE ID=?",
       {p, userid}},
      {"UPDATE tusertableex SET MobilePhone=CONCAT(?, '_', MobilePhone), "
       "Email=CONCAT(?, '_', Email) WHERE UserID=?",
       {p, p, userid}},
      {"UPDATE sensitive.accounts SET username=CONCAT(?, '_', username), userstate=-61 "
       "WHERE userid=?",
       {p, userid}},
      {"UPDATE sensitive.thirdpart SET openid=CONCAT(?, '_', openid), "
       "unionid=CONCAT(?, '_', unionid) WHERE userid=?",
       {p, p, userid}},
      {"UPDATE sensitive.wechat_unique SET unionid=CONCAT(?, '_', unionid) WHERE userid=?",
       {p, userid}},
  };
  for (const Step& s : steps) {
    if (auto ok = (*tx)->Exec(s.sql, s.args); !ok) return Closing("CloseUserID", ok.error());
  }
  if (auto ok = (*tx)->Commit(); !ok) return Closing("CloseUserID", ok.error());
  // Sent after the commit whether or not a row matched, so closing an unknown id also produces an
  // event.
  kafka_.SendKovo("CloseUserID", [&](Kovo& k) { k.UserID = static_cast<int64_t>(userid); });
  return {};
}

}  // namespace kovo::user
