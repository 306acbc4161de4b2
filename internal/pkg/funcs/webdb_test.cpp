// The methods that read the web database and write the WeChat black list, on the test MariaDB,
// the test Redis and the fake log service.
#include <gtest/gtest.h>

#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/service.h"
#include "tests/fakes/sls/fake_log_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::funcs {
namespace {

using tests::support::TestDatabase;

// Each test gets its own database built from web_defense.sql, with both package tables emptied, so
// only the rows it inserts can match.
class PkgGameNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::support::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::support::kNoServer;
    auto fixture = TestDatabase::Create(*server, {tests::support::FixturePath("web_defense.sql")});
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    Exec("DELETE FROM defense.game_pkg");
    Exec("DELETE FROM defense.game_list");
  }
  // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but goes on
  // with its next statement.
  void Exec(const std::string& sql) {
    auto r = fixture_->db().Exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::unique_ptr<TestDatabase> fixture_;
};

TEST_F(PkgGameNamesTest, TheBestMatchingPackageGivesItsGames) {
  Exec(
      "INSERT INTO defense.game_pkg (id, product_id, app_id, channel_id, version) VALUES "
      "(1, 10, 20, 30, '1.0'), (2, 10, 21, 30, ''), (3, 13, 0, 0, ''), (4, 11, 0, 0, '')");
  Exec(
      "INSERT INTO defense.game_list (pkg_id, game_id, name) VALUES "
      "(1, 101, '斗地主'), (1, 102, '麻将'), (2, 201, '象棋'), (3, 301, '围棋'), "
      "(3, 0, '零'), (3, 302, ''), (3, 303, 'first'), (3, 303, 'later')");
  // The lookup tries the closest match first: product, app, channel and version, then the same
  // without the version, then the product alone. So version "9.9" still finds package 1, and
  // product 13 with app 20 and channel 31 finds package 3, whose own app and channel are 0.
  struct Case {
    const char* rule;
    int64_t product, app, channel;
    std::string version;
    // Game id to name. For package 3 the rows with id 0 and with an empty name are left out, and
    // of the two rows for 303 the later one wins, which leaves 301 and 303.
    GameNames want;
  };
  const Case cases[] = {
      {"all four match", 10, 20, 30, "1.0", {{101, "斗地主"}, {102, "麻将"}}},
      {"another version falls back to product, app, channel",
       10,
       20,
       30,
       "9.9",
       {{101, "斗地主"}, {102, "麻将"}}},
      {"only the product matches", 13, 20, 31, "1.0", {{301, "围棋"}, {303, "later"}}},
      {"a package without games", 11, 5, 5, "", {}},
      {"product, app and channel of another package", 10, 21, 30, "2.0", {{201, "象棋"}}},
      {"no package", 12, 20, 30, "1.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto [msg, names] = GetPkgGameNamesIn(&fixture_->db(), c.product, c.app, c.channel, c.version);
    // "ok" holds for all cases: no matching package and a package without games both give an empty
    // map, not an error message.
    EXPECT_EQ(msg, "ok");
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(PkgGameNamesTest, AFailingStatementAnswersItsError) {
  Exec(
      "INSERT INTO defense.game_pkg (id, product_id, app_id, channel_id, version) VALUES "
      "(5, 10, 20, 30, '1.0')");
  // The package lookup and the game list, each failing in turn: the database's error, no names.
  struct Case {
    const char* rule;
    const char* away;  // the table renamed out of the way
  };
  // Package 5 was inserted so that the second round gets past the package lookup and fails at the
  // game list. Without a matching package the missing game_list might never be read.
  for (const Case c : {Case{"package lookup", "game_pkg"}, Case{"game list", "game_list"}}) {
    SCOPED_TRACE(c.rule);
    Exec(std::string("RENAME TABLE defense.") + c.away + " TO defense." + c.away + "_away");
    auto [msg, names] = GetPkgGameNamesIn(&fixture_->db(), 10, 20, 30, "1.0");
    // The table gets its name back before the checks, so the next round starts with both tables in
    // place whatever this one finds.
    Exec(std::string("RENAME TABLE defense.") + c.away + "_away TO defense." + c.away);
    EXPECT_NE(msg, "ok");
    // The database's message names the table it missed, such as defense.game_pkg, which proves
    // that the intended statement was the one that failed.
    EXPECT_NE(msg.find(std::string("defense.") + c.away), std::string::npos) << msg;
    EXPECT_TRUE(names.empty());
  }
}

TEST_F(PkgGameNamesTest, NoWebDatabase) {
  tests::support::LogCapture log;
  auto [msg, names] = GetPkgGameNamesIn(nullptr, 1, 2, 3, "");
  EXPECT_EQ(msg, "WebDB not set.");
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(log.Contains("[GetPkgGameNames] WebDB not set.")) << log.Text();
}

// Two clients look at the same Redis database: cache_ is the one the code under test writes with,
// and redis_ clears and reads the hash from outside. project_ points at the fake log service,
// which supplies the login records and keeps the queries and batches it received.
class BlackListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    auto redis = tests::support::TestRedis::Open(/*database=*/9, "blacklist_test");
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    lib::redis::Options options;
    // Address and database must be those of redis_, or the checks would look at a hash that cache_
    // never writes.
    options.addr = redis_->addr();
    options.database = 9;
    auto client = lib::redis::Client::New(options);
    ASSERT_TRUE(client) << client.error().text();
    cache_ = std::make_unique<user::WechatLoginCache>(std::move(*client), [] { return nullptr; });
    ASSERT_TRUE(redis_->client().Del({"wechat_blacklist"}));
    ASSERT_TRUE(sls_.Start());
    shared::alisls::Config sc;
    sc.Name = "kovo";
    sc.Endpoint = sls_.endpoint();
    sc.AccessKeyID = sls_.options().access_key_id;
    sc.AccessKeySecret = sls_.options().access_key_secret;
    sc.Source = "test";
    project_ = shared::alisls::NewProject(sc);
  }
  // SetUp may have skipped before either pointer was set, and one test resets project_ itself, so
  // both are tested here.
  void TearDown() override {
    if (project_) project_->CloseProducer();
    if (redis_) (void)redis_->client().Del({"wechat_blacklist"});
  }
  // Flattens an array reply into texts. HGETALL returns names and values in turn, so a hash with
  // two fields gives four texts, and a missing hash gives none.
  std::vector<std::string> Do(std::vector<std::string> args) {
    auto r = redis_->client().Do(args);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : r->elements) out.push_back(e.str);
    }
    return out;
  }
  // Redis itself answers -1 for a key without a lifetime and -2 for a missing key, so -100 marks a
  // command that failed.
  int64_t TTL() {
    auto r = redis_->client().Do({"TTL", "wechat_blacklist"});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->integer : -100;
  }

  // Declared before project_ so that it is destroyed after it: the project's endpoint is this
  // fake.
  tests::fakes::sls::FakeLogService sls_;
  std::shared_ptr<shared::alisls::Project> project_;
  std::unique_ptr<tests::support::TestRedis> redis_;
  std::unique_ptr<user::WechatLoginCache> cache_;
};

// 2024-03-01 12:30 and 13:30 in the tests' zone (Asia/Shanghai).
constexpr uint32_t kStart = 1709267400;
constexpr uint32_t kEnd = 1709271000;

TEST_F(BlackListTest, TheHallsUsersBecomeFieldsWithTheLifetime) {
  sls_.AddLoginRecord(kStart + 10, "7", "10002");
  sls_.AddLoginRecord(kStart + 20, "7", "10001");
  sls_.AddLoginRecord(kStart + 30, "7", "10002");  // distinct
  sls_.AddLoginRecord(kStart + 40, "8", "20001");  // another hall
  sls_.AddLoginRecord(kEnd + 1, "7", "30001");     // after the end
  // Taken before the call, so the time written into the hash can't be smaller.
  const int64_t before = time(nullptr);
  auto n = SaveHallUserToWechatBlackListIn(project_.get(), cache_.get(), 7, "202403011230",
                                           "202403011330", 600);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  // The two minute texts must reach the log service as Unix seconds, 3600 apart, in a single query
  // that asks for the distinct users of hall 7.
  auto queries = sls_.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].logstore, "login");
  EXPECT_EQ(queries[0].topic, "");
  EXPECT_EQ(queries[0].query,
            "hall_id=7|SELECT DISTINCT userid ORDER BY userid ASC LIMIT 0, 10000");
  EXPECT_EQ(queries[0].from, kStart);
  EXPECT_EQ(queries[0].to, kEnd);
  auto all = Do({"HGETALL", "wechat_blacklist"});
  ASSERT_EQ(all.size(), 4u);
  // Redis does not promise an order of hash fields. If the first name is 10001, the other one at
  // index 2 must be 10002; otherwise the first itself must be.
  EXPECT_EQ(all[0] == "10001" ? all[2] : all[0], "10002");
  EXPECT_GE(std::stoll(all[1]), before);
  EXPECT_EQ(all[1], all[3]);  // one time for every field
  const int64_t ttl = TTL();
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);
  // expire 0 keeps the lifetime the hash has.
  sls_.AddLoginRecord(kStart + 50, "7", "10003");
  auto again = SaveHallUserToWechatBlackListIn(project_.get(), cache_.get(), 7, "202403011230",
                                               "202403011330", 0);
  ASSERT_TRUE(again) << again.error().text();
  // The count covers all users found in the period, the two already listed included, not only the
  // new one.
  EXPECT_EQ(*again, 3);
  // A lifetime lost by the second write would show as -1 here.
  EXPECT_GT(TTL(), 0);
}

TEST_F(BlackListTest, FailuresWriteNothing) {
  // This test adds no login record, so the log store is created explicitly and stays empty.
  sls_.AddLogStore("login");
  struct Case {
    const char* rule;
    int64_t hall;
    std::string start, end;
    bool with_cache;
    std::string want_prefix;
    // Total since the start of the test, not per case, because the fake keeps its list. It tells
    // how far each call got: a bad hall or time stops before any query, while the reversed period,
    // the hall without rows and the missing Redis each add one, giving 1, 2 and 3. The cases must
    // therefore keep their order.
    size_t queries;
  };
  const Case cases[] = {
      {"hall 0", 0, "202403011230", "202403011330", true, "hallid error", 0},
      {"eleven digits", 7, "20240301123", "202403011330", true, "parsing time \"20240301123\"", 0},
      {"end before start", 7, "202403011330", "202403011230", true, "", 1},
      {"no rows: Redis refuses the empty HMSET", 9, "202403011230", "202403011330", true,
       "ERR wrong number of arguments for 'hmset' command", 2},
      {"no WeChat Redis", 7, "202403011230", "202403011330", false, "redis not connected", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = SaveHallUserToWechatBlackListIn(project_.get(), c.with_cache ? cache_.get() : nullptr,
                                             c.hall, c.start, c.end, 60);
    ASSERT_FALSE(r.has_value());
    // The empty prefix of the reversed period matches any text, so that case only requires some
    // error.
    EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << r.error().text();
    EXPECT_EQ(sls_.queries().size(), c.queries);
    EXPECT_TRUE(Do({"HGETALL", "wechat_blacklist"}).empty());
  }
}

TEST_F(BlackListTest, InsertSLSFilesUnderTheCallingApplication) {
  tests::support::LogCapture log;
  EXPECT_EQ(InsertSLSIn(project_.get(), "demo", "e2e_store", {{"a", "1"}}), "ok");
  EXPECT_EQ(InsertSLSIn(project_.get(), "", "e2e_store", {{"b", "2"}}), "ok");
  EXPECT_EQ(InsertSLSIn(project_.get(), "demo", "prop", {{"c", "3"}}), "ok");
  EXPECT_EQ(InsertSLSIn(nullptr, "demo", "e2e_store", {}), "alisls not initialized");
  // Logs leave through the producer, so it is closed before the batches are read.
  project_->CloseProducer();
  std::map<std::string, std::string> topic_of;  // content key -> topic
  for (const auto& b : sls_.batches()) {
    for (const auto& l : b.logs) {
      // Each call used its own content key, so a, b and c lead back to the store and topic of
      // their call. The application becomes the topic, and an empty one leaves it empty, as in
      // "e2e_store/".
      for (const auto& [k, v] : l.contents) topic_of[k] = b.logstore + "/" + b.topic;
    }
  }
  EXPECT_EQ(topic_of["a"], "e2e_store/demo");
  EXPECT_EQ(topic_of["b"], "e2e_store/");
  EXPECT_EQ(topic_of["c"], "prop/demo");
  EXPECT_TRUE(log.Contains("InsertSLS to the service's own logstore prop (app: demo)"))
      << log.Text();
  // The producer is closed already. With project_ empty, TearDown does not close it a second time.
  project_.reset();
}

}  // namespace
}  // namespace kovo::funcs
