/*
 * Runs getAutoExpandServerNames against a real MySQL server, checking how a prefix becomes a LIKE
 * pattern and how its failures end the process. SetUp creates a table of names, then UseTable
 * publishes a configuration naming that table and opens the databases from it. Both steps are
 * needed, as the function takes the table name from the global configuration and the connection as
 * an argument.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/app/server/server.h"
#include "internal/pkg/cfg/cfg.h"
#include "shared/xlog/xlog.h"
#include "tests/sql/fixture.h"

namespace kovo::server {
namespace {

class AutoExpandNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The death tests below start threads, so the child process re-executes the test binary
    // instead of continuing from a fork; SetUp therefore runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto server = tests::sql::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto fixture = tests::sql::TestDatabase::Create(*server);
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    ASSERT_TRUE(fixture_->db().Exec(
        "CREATE TABLE tservers (id INT AUTO_INCREMENT PRIMARY KEY, ServerName VARCHAR(64))"));
    for (const char* name : {"kovo'a-1", "other", "kovoX", "kovo'b", "kov", "kovo_", "ko%o"}) {
      ASSERT_TRUE(fixture_->db().Exec("INSERT INTO tservers (ServerName) VALUES (?)", {name}));
    }
    // NULL LIKE a pattern yields NULL, so this row matches no prefix.
    ASSERT_TRUE(fixture_->db().Exec("INSERT INTO tservers (ServerName) VALUES (NULL)"));
    UseTable("tservers");
  }
  // This runs after a skipped SetUp as well, so it must not touch fixture_, which is then null.
  void TearDown() override { cfg::Store(std::make_shared<cfg::Config>()); }
  void UseTable(const std::string& table) {
    const auto& s = fixture_->settings();
    auto config = std::make_shared<cfg::Config>();
    config->Server.ServerTableName = table;
    config->Server.MainDB =
        cfg::dbConfig{s.host, s.port, s.dbname, s.user, s.pass, "utf8mb4", 0, 0};
    cfg::Store(config);
    auto dbs = cfg::OpenDatabases(*config);
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
  }
  std::vector<std::string> Names(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : getAutoExpandServerNames(dbs_->main.get(), prefix)) out.push_back(n.Name);
    return out;
  }
  std::unique_ptr<tests::sql::TestDatabase> fixture_;
  // Declared after fixture_, hence destroyed before it.
  std::unique_ptr<cfg::Databases> dbs_;
};

TEST_F(AutoExpandNamesTest, QuotesAreEscapedAndPatternCharactersKeepTheirMeaning) {
  using V = std::vector<std::string>;
  // The bound pattern is kovo\'% and LIKE reads the escaped quote as a plain one.
  EXPECT_EQ(Names("kovo'"), (V{"kovo'a-1", "kovo'b"}));
  EXPECT_EQ(Names("kovo"), (V{"kovo'a-1", "kovoX", "kovo'b", "kovo_"}));
  EXPECT_EQ(Names("kovo_"), (V{"kovo'a-1", "kovoX", "kovo'b", "kovo_"}));  // "_" is any character
  EXPECT_EQ(Names("k%X"), (V{"kovoX"}));
  EXPECT_EQ(Names("nobody"), V{});
}

TEST_F(AutoExpandNamesTest, AnEmptyPrefixOrAFailedQueryEndsTheProcess) {
  // Start-up runs on a thread of its own here: what escapes it ends the process as in `main`.
  EXPECT_EXIT(
      {
        shared::xlog::InstallPanicExit();
        std::thread([this] { Names(""); }).join();
      },
      ::testing::ExitedWithCode(2), "not set server name prefix for auto expand mode");
  // This name passes the identifier check, so the failure comes from the query itself.
  UseTable("no_such_table");
  EXPECT_EXIT(
      {
        shared::xlog::InstallPanicExit();
        std::thread([this] { Names("kovo"); }).join();
      },
      ::testing::ExitedWithCode(2),
      "panic: Error 1146 \\(42S02\\): Table '.*no_such_table' doesn't exist");
}

}  // namespace
}  // namespace kovo::server
