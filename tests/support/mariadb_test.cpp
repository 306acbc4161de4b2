/*
 * Checks the per-test database fixture against a live server: the schema loads, the database goes
 * away with its fixture, two fixtures share no rows, and a failed load tells which file it came
 * from. Each test asks ServerFromEnv first and skips without a server. The settings it returns go
 * to TestDatabase::Create, and queries then run through the handle that the fixture owns.
 */
#include "tests/support/mariadb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace tests::support {
namespace {

TEST(TestDatabase, LoadsTheSchemaAndDropsTheDatabaseAtTheEnd) {
  auto server = ServerFromEnv();
  if (!server) GTEST_SKIP() << kNoServer;
  // Declared outside the inner block because the fixture ends with that block, and the name is
  // still needed to look for the database afterwards.
  std::string name;
  {
    auto fixture = TestDatabase::Create(*server, {FixturePath("schema.sql")});
    ASSERT_TRUE(fixture) << fixture.error().text();
    name = (*fixture)->name();
    auto tables = (*fixture)->db().Select(
        "SELECT table_name AS t FROM information_schema.tables WHERE table_schema=?", {name});
    ASSERT_TRUE(tables) << tables.error().text();
    std::set<std::string> names;
    for (const auto& row : *tables) names.insert(row.Get("t"));
    for (const char* want :
         {"tusertable", "tusertableex", "tuserproptable", "tuserefforttable", "tuserefforttableex",
          "tuserinfotable", "user_relation", "tblocklistdevice", "web_tlogofflinepay",
          "web_tclosurelog", "triskphone", "tdangerphone", "tuser_score", "tuser_score_week",
          "tuser_score_month", "troomtable", "tservertable", "tgametable"}) {
      EXPECT_TRUE(names.count(want)) << want;
    }
    // Mixed-case table names reach the same tables; column names keep their case.
    auto row = (*fixture)->db().SelectOne("SELECT * FROM tUserTable");
    ASSERT_TRUE(row) << row.error().text();
    // Only ID is given, so UserName is read back as the schema leaves it when an insert omits it.
    ASSERT_TRUE((*fixture)->db().Exec("INSERT INTO tusertable (ID) VALUES (?)", {1}));
    row = (*fixture)->db().SelectOne("SELECT * FROM tUserTable WHERE ID=?", {1});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_TRUE(row->Exist("NickName"));
    EXPECT_EQ(row->Get("UserName"), "");
  }
  // The first handle is gone with its fixture, so a second, empty database provides the connection
  // for querying information_schema.
  auto other = TestDatabase::Create(*server);
  ASSERT_TRUE(other) << other.error().text();
  auto left = (*other)->db().Select(
      "SELECT schema_name FROM information_schema.schemata WHERE schema_name=?", {name});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->empty()) << name << " was not dropped";
}

TEST(TestDatabase, EachFixtureHasItsOwnDatabase) {
  auto server = ServerFromEnv();
  if (!server) GTEST_SKIP() << kNoServer;
  auto a = TestDatabase::Create(*server, {FixturePath("schema.sql")});
  auto b = TestDatabase::Create(*server, {FixturePath("schema.sql")});
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->name(), (*b)->name());
  ASSERT_TRUE((*a)->db().Exec("INSERT INTO tgametable (GameName) VALUES (?)", {"x"}));
  EXPECT_EQ((*b)->db().Select("SELECT * FROM tgametable")->size(), 0u);
}

TEST(TestDatabase, AFailingStatementNamesTheFile) {
  auto server = ServerFromEnv();
  if (!server) GTEST_SKIP() << kNoServer;
  std::string path = ::testing::TempDir() + "kovo_bad_fixture.sql";
  {
    std::ofstream f(path);
    // The second statement creates table a again, which the server refuses, so Create must return
    // an error rather than a half-loaded database.
    f << "CREATE TABLE a (id INT);\nCREATE TABLE a (id INT);\nCREATE TABLE c (id INT);\n";
  }
  auto fixture = TestDatabase::Create(*server, {path});
  ASSERT_FALSE(fixture);
  EXPECT_NE(fixture.error().text().find(path), std::string::npos) << fixture.error().text();
  EXPECT_NE(fixture.error().text().find("already exists"), std::string::npos)
      << fixture.error().text();
  auto missing = TestDatabase::Create(*server, {"/nonexistent/x.sql"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot read /nonexistent/x.sql");
}

}  // namespace
}  // namespace tests::support
