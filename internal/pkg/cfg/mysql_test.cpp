/*
 * Exercises the opening of databases and the reapplying of pool limits against a real MySQL
 * server. The fixture creates a test database and turns its settings into config sections, which
 * the tests edit and pass to OpenDatabases. One test goes the whole way instead: a fake
 * configuration center publishes YAML, Init loads it, and a second publication has to change the
 * limits of a pool that is already open.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "tests/fakes/cfgcenter/fake_center.h"
#include "tests/sql/fixture.h"

namespace kovo::cfg {
namespace {

class OpenDatabasesTest : public ::testing::Test {
 protected:
  // Without a configured server the tests are skipped, not failed.
  void SetUp() override {
    auto server = tests::sql::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto fixture = tests::sql::TestDatabase::Create(*server);
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
  }
  // Puts an empty snapshot in place of whatever the test loaded, so the process-wide configuration
  // does not leak into the next test.
  void TearDown() override { Store(std::make_shared<Config>()); }
  dbConfig Section() const {
    const auto& s = fixture_->settings();
    // Both pool limits are 0, and ConnectTimeout, left out of the list, takes its default of 10.
    return dbConfig{s.host, s.port, s.dbname, s.user, s.pass, "utf8mb4", 0, 0};
  }
  static std::expected<std::unique_ptr<Databases>, lib::Error> Open(
      std::function<void(serverConfig&)> edit) {
    Config c;
    edit(c.Server);
    return OpenDatabases(c);
  }
  std::unique_ptr<tests::sql::TestDatabase> fixture_;
};

TEST_F(OpenDatabasesTest, OpensConfiguredDatabases) {
  dbConfig main = Section();
  main.MaxConnection = 3;
  dbConfig rank_without_host = Section();
  // An empty host must leave the slot empty just as the absent GameDB section does.
  rank_without_host.Host = "";
  auto dbs = Open([&](serverConfig& s) {
    s.MainDB = main;
    s.WebDB = Section();
    s.RankDB = rank_without_host;
  });
  ASSERT_TRUE(dbs) << dbs.error().text();
  ASSERT_TRUE((*dbs)->main);
  EXPECT_FALSE((*dbs)->game);
  ASSERT_TRUE((*dbs)->web);
  EXPECT_FALSE((*dbs)->rank);
  EXPECT_EQ((*dbs)->main->Stats().MaxOpenConnections, 3);
  // Running a statement shows that the database is usable, not merely that an object was created.
  auto row = (*dbs)->main->SelectOne("SELECT ? AS v", {shared::db::Arg(int64_t{7})});
  ASSERT_TRUE(row) << row.error().text();

  // A reload re-applies the limits of the sections still present, only values above 0.
  Config next;
  next.Server.MainDB = main;
  next.Server.MainDB->MaxConnection = 5;
  next.Server.WebDB = Section();
  (*dbs)->ApplyPoolLimits(next);
  EXPECT_EQ((*dbs)->main->Stats().MaxOpenConnections, 5);
  // With the section gone the limit must stay at 5, neither returning to 3 nor being lifted.
  next.Server.MainDB.reset();
  (*dbs)->ApplyPoolLimits(next);
  EXPECT_EQ((*dbs)->main->Stats().MaxOpenConnections, 5);
}

TEST_F(OpenDatabasesTest, AReloadAppliesThePoolLimits) {
  tests::fakes::cfgcenter::FakeCenter center;
  const auto& s = fixture_->settings();
  auto server_yaml = [&](int idle, int open) {
    return "port: \"9000\"\nmain_db: {host: " + s.host + ", port: \"" + s.port +
           "\", dbname: " + s.dbname + ", user: " + s.user + ", pass: \"" + s.pass +
           "\", charset: utf8mb4, max_idle: " + std::to_string(idle) +
           ", max_conn: " + std::to_string(open) + ", connect_timeout: 3}\n";
  };
  // Published before Init, so the first snapshot already holds the section and the pool opens with
  // a limit of 4.
  center.PublishContent("server.yaml", server_yaml(4, 4));
  const auto dir =
      std::filesystem::temp_directory_path() / ("cfg_sql_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::shared_ptr<shared::cfgcenter::Client> client;
  ::setenv("cfgcenter_appid", "kovo", 1);
  ::setenv("cfgcenter_ip", center.Address().c_str(), 1);
  ::setenv("cfgcenter_namespaces", "server.yaml", 1);
  ::setenv("cfgcenter_tagname", "yaml", 1);
  auto cleanup = [&] {
    client.reset();  // stops the client before its center goes
    for (const char* v :
         {"cfgcenter_appid", "cfgcenter_ip", "cfgcenter_namespaces", "cfgcenter_tagname"}) {
      ::unsetenv(v);
    }
    // The working directory is restored before the temporary one is removed, so the process never
    // stands in a deleted directory.
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(dir);
  };
  auto started = Init({}, "kovoserver", {50, 2000, 5000});
  ASSERT_TRUE(started);
  client = *started;
  // 3 comes from the YAML; the default of 10 here would mean the key was not read.
  EXPECT_EQ(Data()->Server.MainDB->ConnectTimeout, 3);
  auto dbs = OpenDatabases(*Data());
  ASSERT_TRUE(dbs) << dbs.error().text();
  // Registered before the second publication, so that reload cannot be missed.
  ApplyPoolLimitsOnReload(**dbs);
  const std::shared_ptr<shared::db::Database> main = (*dbs)->main;
  ASSERT_TRUE(main);
  EXPECT_EQ(main->Stats().MaxOpenConnections, 4);

  // The idle limit goes down from 4 to 1 while the open limit goes up from 4 to 7, so each change
  // can be observed separately.
  center.PublishContent("server.yaml", server_yaml(1, 7));
  bool applied = false;
  // The reload happens in the background, so the test polls and stops as soon as the new limit
  // shows.
  for (int i = 0; i < 2000 && !applied; ++i) {  // up to 20 s
    applied = main->Stats().MaxOpenConnections == 7;
    if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(applied);
  {
    // Three connections at once; given back, only one stays idle.
    auto a = main->Query("SELECT 1");
    auto b = main->Query("SELECT 2");
    auto c = main->Query("SELECT 3");
    // All three results are held together, which forces three separate connections; they are given
    // back when the block ends.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(main->Stats().InUse, 3);
  }
  // Under the first idle limit of 4 all three would have stayed, so 1 proves that the new idle
  // limit is in force.
  EXPECT_EQ(main->Stats().Idle, 1);
  cleanup();
}

TEST_F(OpenDatabasesTest, FirstFailureEndsTheOpeningWithoutTheCause) {
  // MainDB is opened first, so its failure must be the one reported although GameDB is valid.
  dbConfig bad = Section();
  bad.Pass = "wrong-password";
  auto st = Open([&](serverConfig& s) {
    s.MainDB = bad;
    s.GameDB = Section();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to connection MainDB " + bad.Host + ":" + bad.Port);

  // Now MainDB opens and GameDB fails: a success before the failure must not hide it, and the
  // message must name the failing section.
  bad = Section();
  bad.DBName = "kovo_no_such_database";
  st = Open([&](serverConfig& s) {
    s.MainDB = Section();
    s.GameDB = bad;
    s.WebDB = Section();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to connection GameDB " + bad.Host + ":" + bad.Port);
}

}  // namespace
}  // namespace kovo::cfg
