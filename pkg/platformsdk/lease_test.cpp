#include <gtest/gtest.h>

#include <string_view>

#include "lib/redis/redis.h"
#include "pkg/platformsdk/platformsdk.h"
#include "tests/fakes/platform/fake_center.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis.h"
#include "tests/support/wait.h"

namespace kovo::platformsdk {
namespace {

namespace fp = tests::fakes::platform;
using std::chrono::milliseconds;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    auto redis = tests::support::TestRedis::Open(5, "lease_test");
    ASSERT_TRUE(redis) << redis.error().text();
    test_redis_ = std::move(*redis);
    redis_ = &test_redis_->client();
  }
  // The test's own key `name`.
  std::string Key(std::string_view name) const { return test_redis_->Key(name); }
  // A new instance of the service's link (the one before is closed, its renewal ended).
  Platform& Fresh() {
    platform_.reset();
    Timings t;
    t.lease_retry = milliseconds(50);
    t.lease_renew = milliseconds(300);
    t.exit_delay = milliseconds(10);
    platform_ = std::make_unique<Platform>(t, [](int) {});
    return *platform_;
  }
  define::Config Conf(uint16_t port) {
    define::Config c;
    c.IP = "127.0.0.1";
    c.Port = port;
    c.EnableAutoExpand = true;
    c.NamePrefix = Key("counter");
    c.Redis.Addr = test_redis_->addr();
    c.Redis.Database = test_redis_->database();
    return c;
  }
  std::vector<define::ServerName> Names() { return {{Key("a")}, {Key("b")}, {Key("c")}}; }
  // Registers a new instance with a fake center; the name the center saw. The instance stays up
  // (renewing its lease) until the next one replaces it.
  std::string RegisterOnce() {
    fp::CenterOptions o;
    fp::FakeCenter center(o);
    Platform& p = Fresh();
    EXPECT_TRUE(p.Init(Conf(center.port()), {Names()}));
    auto r = p.Connect();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    auto units = center.SentName();
    std::string name;
    for (size_t i = 0; i + 1 < units.size() && units[i] != 0; i += 2) name.push_back(units[i]);
    return name;
  }

  std::unique_ptr<tests::support::TestRedis> test_redis_;
  lib::redis::Client* redis_ = nullptr;
  std::unique_ptr<Platform> platform_;
};

TEST_F(LeaseTest, SuccessiveInstancesTakeSuccessiveNamesAndRenewThem) {
  // A closed instance stops renewing, but its lease runs for its 5 seconds: each next instance
  // finds the earlier names held.
  EXPECT_EQ(RegisterOnce(), Key("b"));  // a fresh counter gives 1
  EXPECT_EQ(RegisterOnce(), Key("c"));
  EXPECT_EQ(RegisterOnce(), Key("a"));
  // Every name is held now: the next instance keeps trying until one lapses. Let ":b" go.
  ASSERT_TRUE(redis_->Del({Key("b")}));
  EXPECT_EQ(RegisterOnce(), Key("b"));  // ":b" was taken again after skipping held ones
  // Each instance stores a value of its own.
  EXPECT_EQ(**redis_->Get(Key("b")), platform_->LeaseValue());
  EXPECT_NE(**redis_->Get(Key("a")), platform_->LeaseValue());
  EXPECT_FALSE(redis_->Get(Key("a"))->value_or("").empty());
  // Renewed every interval: a lifetime cut short is back to up to 5 s after a renewal.
  ASSERT_TRUE(redis_->Do({"EXPIRE", Key("b"), "2"}));
  int64_t ttl = 0;
  EXPECT_TRUE(tests::support::WaitUntil([&] {
    auto r = redis_->Do({"TTL", Key("b")});  // the lease of the running instance
    ttl = r ? r->integer : 0;
    return ttl > 3;
  })) << "the lease was not renewed";
  EXPECT_LE(ttl, 5);
}

// The lease Redis lost the key (a restart): the next renewal takes the name again, and a name
// that another instance took meanwhile is reported once, not renewed for it.
TEST_F(LeaseTest, RenewalTakesALostNameAgain) {
  const std::string name = RegisterOnce();
  ASSERT_EQ(name, Key("b"));
  const std::string mine = platform_->LeaseValue();
  ASSERT_EQ(**redis_->Get(name), mine);
  ASSERT_TRUE(redis_->Del({name}));
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    auto v = redis_->Get(name);
    return v && *v && **v == mine;
  })) << "the renewal did not set the lost key again";
  auto ttl = redis_->Do({"TTL", name});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 5);
}

// After a restart of the lease Redis another instance set the name with its own value: this
// instance logs the loss once and never refreshes the other's key; once that key lapses, the
// name is this instance's again.
TEST_F(LeaseTest, ANameHeldByAnotherIsLostNotRenewed) {
  const std::string name = RegisterOnce();
  const std::string mine = platform_->LeaseValue();
  tests::support::LogCapture log;
  ASSERT_TRUE(redis_->Set(name, "other-instance", std::chrono::seconds(3)));
  ASSERT_TRUE(log.WaitFor("server name lease lost: " + name)) << log.Text();
  EXPECT_EQ(**redis_->Get(name), "other-instance");
  auto ttl = redis_->Do({"TTL", name});
  ASSERT_TRUE(ttl);
  EXPECT_LE(ttl->integer, 3);  // not extended to the lease's 5 s
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    auto v = redis_->Get(name);
    return v && *v && **v == mine;
  })) << "the lapsed name was not taken back";
  size_t lost = 0;
  for (const std::string& line : log.Lines())
    lost += line.find("server name lease lost") != line.npos;
  EXPECT_EQ(lost, 1u) << log.Text();
}

TEST_F(LeaseTest, InitFailures) {
  define::Config c = Conf(1);
  c.Redis.Addr = "";
  EXPECT_EQ(Fresh().Init(c).error().text(),
            "after enable automatic expansion, must set the redis address");
  c.Redis.Addr = "127.0.0.1:1";
  auto r = Fresh().Init(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to init redis client: ")) << r.error().text();
  // No candidate names: the registration fails before anything is sent.
  fp::FakeCenter center({});
  ASSERT_TRUE(Fresh().Init(Conf(center.port())));
  auto connected = platform_->Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "failed to get server names, prefix: " + Key("counter"));
}

}  // namespace
}  // namespace kovo::platformsdk
