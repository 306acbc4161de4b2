// File: mariadb.h. The test MariaDB: each test gets a fresh, uniquely named database loaded from
// .sql files, and a shared::db::Database on it; the database is dropped at the end. Also a
// private MariaDB for tests that stop and start the server. The schema fixture itself lives in
// tests/sql (FixturePath). Redis is in redis.h.
//
// The server is the one `scripts/test-services start` announces in KOVO_TEST_MYSQL
// ("user:password@host:port"). Tests skip when it is unset:
//
//   auto server = tests::support::ServerFromEnv();
//   if (!server) GTEST_SKIP() << tests::support::kNoServer;
//   auto fixture =
//       tests::support::TestDatabase::Create(*server, {tests::support::FixturePath("schema.sql")});
//   ASSERT_TRUE(fixture) << fixture.error().text();
//   shared::db::Database& db = (*fixture)->db();
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "shared/db/db.h"

namespace tests::support {

inline constexpr char kNoServer[] =
    "KOVO_TEST_MYSQL is not set: run under scripts/test-services (scripts/test does)";

// The settings that reach the test server (no database chosen), or none when KOVO_TEST_MYSQL
// is unset.
std::optional<shared::db::Settings> ServerFromEnv();

// The absolute path of a fixture file of tests/sql, such as "schema.sql".
std::string FixturePath(std::string_view name);

// Runs the statements of the file (separated by ";", comments allowed, no DELIMITER lines) in
// database `dbname` of `server`. The first failing statement ends the load with its error and
// the file's name.
[[nodiscard]] std::expected<void, lib::Error> LoadSqlFile(const shared::db::Settings& server,
                                                          const std::string& dbname,
                                                          const std::string& path);

class TestDatabase {
 public:
  // Creates a database named kovo_t_<pid>_<n>_<random> on `server`, loads `sql_files` into it
  // in order, and opens a Database on it with the pool limits of `server`.
  [[nodiscard]] static std::expected<std::unique_ptr<TestDatabase>, lib::Error> Create(
      const shared::db::Settings& server, const std::vector<std::string>& sql_files = {});
  // Closes the handle, then drops the database.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  shared::db::Database& db() { return *db_; }
  const std::string& name() const { return settings_.dbname; }
  // Settings that reach this database, to open further handles on it.
  const shared::db::Settings& settings() const { return settings_; }

 private:
  TestDatabase() = default;
  shared::db::Settings settings_;
  std::unique_ptr<shared::db::Database> db_;
};

// A MariaDB of its own (started through scripts/test-services in a fresh directory) for tests
// that stop and restart the server. Slow to start (seconds); stopped when destroyed.
class PrivateServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<PrivateServer>, lib::Error> Start();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const shared::db::Settings& settings() const { return settings_; }
  // Stops mariadbd (SIGTERM, then waits until it is gone).
  [[nodiscard]] std::expected<void, lib::Error> StopServer();
  // Starts mariadbd again on the same port and data, and waits until it accepts connections.
  [[nodiscard]] std::expected<void, lib::Error> StartServer();

 private:
  PrivateServer() = default;
  std::string dir_;
  shared::db::Settings settings_;
};

}  // namespace tests::support
