#include <gtest/gtest.h>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/cfg/internal.h"
#include "tests/sql/fixture.h"

namespace kovo::cfg {
namespace {

class ConnectMySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::sql::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto fixture = tests::sql::TestDatabase::Create(*server);
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    ResetDatabasesForTest();
  }
  void TearDown() override {
    ResetDatabasesForTest();
    Store(std::make_shared<Config>());
  }
  dbConfig Section() const {
    const auto& s = fixture_->settings();
    return dbConfig{s.host, s.port, s.dbname, s.user, s.pass, "utf8mb4", 0, 0};
  }
  void Use(std::function<void(serverConfig&)> edit) {
    auto c = std::make_shared<Config>();
    edit(c->Server);
    Store(c);
  }
  std::unique_ptr<tests::sql::TestDatabase> fixture_;
};

TEST_F(ConnectMySQLTest, OpensConfiguredDatabasesAndSetsTheDefault) {
  dbConfig main = Section();
  main.MaxConnection = 3;
  dbConfig rank_without_host = Section();
  rank_without_host.Host = "";
  Use([&](serverConfig& s) {
    s.MainDB = main;
    s.WebDB = Section();
    s.RankDB = rank_without_host;
  });
  ASSERT_TRUE(ConnectMySQL());
  ASSERT_TRUE(MainDB());
  EXPECT_EQ(shared::db::DefaultDB(), MainDB().get());
  EXPECT_FALSE(GameDB());
  ASSERT_TRUE(WebDB());
  EXPECT_FALSE(RankDB());
  EXPECT_EQ(MainDB()->Stats().MaxOpenConnections, 3);
  auto row = MainDB()->SelectOne("SELECT ? AS v", {shared::db::Arg(int64_t{7})});
  ASSERT_TRUE(row) << row.error().text();

  // A reload re-applies the limits of the sections still present, only values above 0.
  Config next;
  next.Server.MainDB = main;
  next.Server.MainDB->MaxConnection = 5;
  next.Server.WebDB = Section();
  ApplyPoolLimits(next);
  EXPECT_EQ(MainDB()->Stats().MaxOpenConnections, 5);
  next.Server.MainDB.reset();
  ApplyPoolLimits(next);
  EXPECT_EQ(MainDB()->Stats().MaxOpenConnections, 5);
}

TEST_F(ConnectMySQLTest, FirstFailureEndsTheOpeningWithoutTheCause) {
  dbConfig bad = Section();
  bad.Pass = "wrong-password";
  Use([&](serverConfig& s) {
    s.MainDB = bad;
    s.GameDB = Section();
  });
  auto st = ConnectMySQL();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to connection MainDB " + bad.Host + ":" + bad.Port);
  EXPECT_FALSE(MainDB());
  EXPECT_FALSE(GameDB());

  bad = Section();
  bad.DBName = "kovo_no_such_database";
  Use([&](serverConfig& s) {
    s.MainDB = Section();
    s.GameDB = bad;
    s.WebDB = Section();
  });
  st = ConnectMySQL();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to connection GameDB " + bad.Host + ":" + bad.Port);
  EXPECT_TRUE(MainDB());
  EXPECT_FALSE(WebDB());
}

}  // namespace
}  // namespace kovo::cfg
