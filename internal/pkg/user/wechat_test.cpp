/*
 * Runs the cache against a real Redis and a real database, then inspects both from outside through
 * a separate client. Where a test must show that nothing was sent, the cache gets a client whose
 * commands all fail, so a success there proves silence. The tests share one hash key and one
 * bindings table, which is why set-up clears the hash and tear-down removes it along with the rows
 * that were added.
 */
#include "internal/pkg/user/wechat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "internal/pkg/user/testing/store_test_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/ports.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

using V = lib::gojson::Value;
using tests::support::TestDatabase;
using tests::support::TestRedis;

// A client on a loopback port nothing listens on: every command it sends fails, so a call that
// answers no error through it sent none.
std::shared_ptr<lib::redis::Client> DeadClient() {
  lib::redis::Options options;
  options.addr = "127.0.0.1:" + std::to_string(tests::support::ClosedLoopbackPort());
  auto client = lib::redis::Client::New(options);
  // Creating the client succeeds even though nobody listens; the failure comes with the first
  // command, which the tests rely on.
  EXPECT_TRUE(client.has_value());
  return client ? std::shared_ptr<lib::redis::Client>(std::move(*client)) : nullptr;
}

// Holds one test's connections and the ids it has inserted. The cache under test normally uses
// client_, while redis_->client() prepares and checks the data.
class WechatLoginCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT returns from SetUp at once. GoogleTest then leaves out the test
    // body but still calls TearDown, which must cope with members that were never set.
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    OpenStoreDatabase(fixture_, /*with_users=*/false);
    // Without a fixture redis_ stays null as well, and TearDown takes that as its sign to do
    // nothing.
    if (!fixture_) return;
    auto redis = TestRedis::Open(/*database=*/8, "wechat_test");
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    lib::redis::Options options;
    options.addr = redis_->addr();
    // Must be the database number given to TestRedis above, or the cache would write where the
    // checks don't look.
    options.database = 8;
    auto client = lib::redis::Client::New(options);
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    // The empty deleter makes this a borrowed pointer: fixture_ owns the database, and a default
    // deleter would destroy it a second time.
    web_db_ = std::shared_ptr<shared::db::Database>(&fixture_->db(), [](shared::db::Database*) {});
    // Fields left by a run that was cut short would spoil the element count that the hash test
    // expects.
    ASSERT_TRUE(redis_->client().Del({"wechat_blacklist"}));
  }
  void TearDown() override {
    // redis_ is set after fixture_, so once it is non-null the fixture can be used below too.
    if (!redis_) return;
    (void)redis_->client().Del({"wechat_blacklist"});
    for (uint64_t id : ids_) {
      (void)fixture_->db().Exec("DELETE FROM ext.wechat_relation WHERE userid=?", {id});
    }
  }

  // A user of this test with `openid` in the web database's bindings.
  uint64_t Bind(const std::string& openid) {
    static std::atomic<uint64_t> n{0};
    // The process id and a counter keep ids apart between processes and between calls: the first
    // call in process 4321 gives 8000004321001. Past 999 calls the ids would run into the range of
    // the next process id.
    const uint64_t id = 8'000'000'000'000ull + static_cast<uint64_t>(getpid()) * 1000 + ++n;
    // Noted before the insert, so tear-down covers the id whatever the insert reports.
    ids_.push_back(id);
    auto r = fixture_->db().Exec("INSERT INTO ext.wechat_relation (userid, openid) VALUES (?, ?)",
                                 {id, openid});
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }
  WechatLoginCache Cache(std::shared_ptr<lib::redis::Client> client) {
    // The lambda holds `this` and reads web_db_ at each deletion, so the cache must not outlive
    // the test object. The class can't be copied; returning it by value works because the object
    // is built directly in the caller's variable.
    return WechatLoginCache(std::move(client), [this] { return web_db_; });
  }
  bool Exists(const std::string& key) {
    // Two layers: the outer one tells whether the command worked, the inner one whether the key
    // exists. A failed command is reported here, so it can't pass unnoticed as an absent key.
    auto v = redis_->client().Get(key);
    EXPECT_TRUE(v) << v.error().text();
    return v && v->has_value();
  }

  std::unique_ptr<TestDatabase> fixture_;
  std::unique_ptr<TestRedis> redis_;
  std::shared_ptr<lib::redis::Client> client_;
  std::shared_ptr<shared::db::Database> web_db_;
  std::vector<uint64_t> ids_;
};

TEST_F(WechatLoginCacheTest, DeleteRemovesExactlyTheStoredOpenIDKey) {
  // Blanks, quotes and line ends stay one argument.
  const std::string openid = redis_->Key("o \"penid\" 'x'\r\n* 1");
  // Made from the text before the open id's first blank, so a command split at blanks would be
  // caught deleting this key.
  const std::string neighbour = redis_->Key("o");
  const uint64_t id = Bind(openid);
  ASSERT_TRUE(redis_->client().Set(openid, "login"));
  ASSERT_TRUE(redis_->client().Set(neighbour, "other", std::chrono::seconds(60)));
  WechatLoginCache cache = Cache(client_);
  auto r = cache.DeleteLoginWechatOpenIDCache(id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(Exists(openid));
  EXPECT_TRUE(Exists(neighbour));
  (void)redis_->client().Del({neighbour});
}

TEST_F(WechatLoginCacheTest, DeleteSendsNoCommandWithoutAUsableOpenID) {
  struct Case {
    const char* rule;
    std::optional<std::string> openid;  // none: no binding row
  };
  const Case cases[] = {
      {"no row", std::nullopt},
      {"empty open id", ""},
      {"the black list is no login", "wechat_blacklist"},
  };
  WechatLoginCache cache = Cache(DeadClient());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Bind would need the process id 999999999 to reach this id, so it serves as a user without a
    // row.
    const uint64_t id = c.openid ? Bind(*c.openid) : 8'999'999'999'999ull;
    auto r = cache.DeleteLoginWechatOpenIDCache(id);
    EXPECT_TRUE(r) << r.error().text();
  }
  // The same client fails as soon as a command goes out.
  const uint64_t bound = Bind(redis_->Key("reachable"));
  EXPECT_FALSE(cache.DeleteLoginWechatOpenIDCache(bound).has_value());
}

TEST_F(WechatLoginCacheTest, DeleteReturnsAFailedSelect) {
  // The table goes away for a moment (every user of it holds the same resource lock); a run cut
  // short here leaves it to the next fixture load, which makes it again.
  ASSERT_TRUE(fixture_->db().Exec("DROP TABLE IF EXISTS ext.wechat_relation_away"));
  ASSERT_TRUE(fixture_->db().Exec("RENAME TABLE ext.wechat_relation TO ext.wechat_relation_away"));
  WechatLoginCache cache = Cache(DeadClient());
  auto r = cache.DeleteLoginWechatOpenIDCache(1);
  // The table goes back before the result is checked, because a failing ASSERT_FALSE would leave
  // the test with the table still renamed.
  ASSERT_TRUE(fixture_->db().Exec("RENAME TABLE ext.wechat_relation_away TO ext.wechat_relation"));
  ASSERT_FALSE(r.has_value());
  // The text has to be matched: the dead client's commands fail too, and only the message shows
  // that the error came from the select.
  EXPECT_NE(r.error().text().find("wechat_relation' doesn't exist"), std::string::npos)
      << r.error().text();
}

TEST_F(WechatLoginCacheTest, DeleteWithoutAWebDatabaseWarnsAndAnswersNoError) {
  tests::support::LogCapture log;
  // This provider is set but answers null, which takes the same path in the cache as a provider
  // that was never set.
  WechatLoginCache cache(DeadClient(), [] { return nullptr; });
  EXPECT_TRUE(cache.DeleteLoginWechatOpenIDCache(42).has_value());
  EXPECT_TRUE(log.Contains("wechat login cache: no web database (userid: 42)")) << log.Text();
  EXPECT_TRUE(log.Contains("\"level\":\"warn\"")) << log.Text();
}

TEST_F(WechatLoginCacheTest, BlackListHashAndItsLifetime) {
  WechatLoginCache cache = Cache(client_);
  auto ttl = [&] {
    auto r = redis_->client().Do({"TTL", "wechat_blacklist"});
    EXPECT_TRUE(r) << r.error().text();
    // TTL answers -1 for a key without a lifetime and -2 for a missing key, so -100 can't be
    // mistaken for either.
    return r ? r->integer : -100;
  };
  ASSERT_TRUE(
      cache.AddBlackListUsers({{"1001", V::Int(1700000000)}, {"1002", V::String("x y")}}, 0));
  auto all = redis_->client().Do({"HGETALL", "wechat_blacklist"});
  ASSERT_TRUE(all) << all.error().text();
  // HGETALL lists each field followed by its value, so two fields make four elements. Redis
  // promises no order among the fields, hence the comparison through a map.
  ASSERT_EQ(all->elements.size(), 4u);
  std::map<std::string, std::string> got;
  for (size_t i = 0; i + 1 < all->elements.size(); i += 2) {
    got[all->elements[i].str] = all->elements[i + 1].str;
  }
  const std::map<std::string, std::string> want{{"1001", "1700000000"}, {"1002", "x y"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ttl(), -1);  // lifetime 0: none given
  ASSERT_TRUE(cache.AddBlackListUsers({{"1003", V::Int(1)}}, 60));
  const int64_t given = ttl();
  // A range, since time may pass between EXPIRE and TTL.
  EXPECT_GE(given, 1);
  EXPECT_LE(given, 60);
  ASSERT_TRUE(cache.AddBlackListUsers({{"1004", V::Int(2)}}, 0));
  EXPECT_GE(ttl(), 1);  // unchanged by lifetime 0
  // The upper bound shows that the second write didn't start the lifetime afresh.
  EXPECT_LE(ttl(), given);

  auto refused = cache.AddBlackListUsers({{"1005", V::Array({})}}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "redis: can't marshal []interface {} (implement encoding.BinaryMarshaler)");

  // An integer converts without trouble, so this error has to come from HMSET itself.
  auto down = Cache(DeadClient()).AddBlackListUsers({{"1001", V::Int(1)}}, 10);
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().text().empty());
}

}  // namespace
}  // namespace kovo::user
