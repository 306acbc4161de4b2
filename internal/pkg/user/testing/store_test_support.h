// What the user store's tests and benchmarks start from: a test database with the store's tables
// and the main-database settings that reach it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "lib/error/error.h"
#include "shared/db/db.h"
#include "tests/support/mariadb.h"

namespace kovo::user {

// A new database on `server` with the store's tables and, when `with_users`, the fixture users.
[[nodiscard]] inline std::expected<std::unique_ptr<tests::support::TestDatabase>, lib::Error>
CreateStoreDatabase(const shared::db::Settings& server, bool with_users = true) {
  if (!with_users) {
    return tests::support::TestDatabase::Create(server,
                                                {tests::support::FixturePath("schema.sql")});
  }
  return tests::support::TestDatabase::Create(server, {tests::support::FixturePath("schema.sql"),
                                                       tests::support::FixturePath("users.sql")});
}

// The main-database settings for the database `s` names, in utf8mb4.
inline cfg::dbConfig MainDBConfig(const shared::db::Settings& s) {
  cfg::dbConfig db;
  db.Host = s.host;
  db.Port = s.port;
  db.DBName = s.dbname;
  db.User = s.user;
  db.Pass = s.pass;
  db.Charset = "utf8mb4";
  return db;
}

// Deletes the login-account rows (accounts, WeChat and third-party bindings) of the users `ids`.
inline void DeleteAccountRows(shared::db::Database& db, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    for (const char* t : {"sensitive.accounts", "sensitive.wechat_unique", "sensitive.thirdpart"}) {
      (void)db.Exec(std::string("DELETE FROM ") + t + " WHERE userid=?", {id});
    }
  }
}

}  // namespace kovo::user
