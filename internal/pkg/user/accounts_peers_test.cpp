// The login-account operations against their real peers: the password change of an online user
// reaching the fake platform's user server as "/user/changetype", and the user-cache steps on the
// real Redis (the cached records in database 0, the registrations in database 1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/accounts.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "lib/redis/redis.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

namespace fp = tests::fakes::platform;
constexpr int64_t kFrom = 3;
constexpr uint16_t kChangeType = 0x5630;

class AccountsPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenStoreDatabase(fixture_, /*with_users=*/false);
    if (!fixture_) return;
    db_ = std::shared_ptr<shared::db::Database>(&fixture_->db(), [](shared::db::Database*) {});
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.DefaultUserFrom = kFrom;
    config->Server.UserCache.Addr = tests::support::RedisFromEnv().value_or("");
    config->Server.UserCache.KeyTimeout = 600;
    config->Server.UserCache.PoolSize = 2;
    config->Server.EnableUserCache = true;
    cfg::Store(config);
  }
  void TearDown() override {
    if (db_) DeleteAccountRows(*db_, ids_);
    if (cache_) {
      for (const auto& [name, from] : names_) cache_->CancelRegister(name, from);
      if (info_) {
        for (uint64_t id : ids_) (void)info_->Del({std::to_string(id)});
      }
    }
    platform_link_.reset();
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // The real user cache and a client of each of its databases; false (the test skipped) without
  // the test Redis.
  bool CacheOn() {
    if (!tests::support::RedisFromEnv()) return false;
    auto cache = NewRedisUserCache(cfg::Data()->Server.UserCache);
    EXPECT_TRUE(cache) << cache.error().text();
    if (!cache) return false;
    cache_ = std::shared_ptr<userCacheAgent>(std::move(*cache));
    for (int64_t db : {0, 1}) {
      lib::redis::Options o;
      o.addr = *tests::support::RedisFromEnv();
      o.database = db;
      o.pool_size = 1;
      auto c = lib::redis::Client::New(o);
      EXPECT_TRUE(c) << c.error().text();
      if (!c) return false;
      (db == 0 ? info_ : registrations_) = std::move(*c);
    }
    return true;
  }

  // The platform is told through the fake's engine once a test has linked it; the account names
  // are locked on `name_lock_` once a test has made it.
  Accounts Make() {
    return Accounts(db_.get(), cache_.get(), name_lock_.get(), no_events_, nullptr,
                    platform_link_ ? platform_link_->engine().get() : nullptr,
                    {.is_registered = [this](const std::string& name, int64_t from) -> int64_t {
                       auto row = db_->SelectOne(
                           "SELECT userid FROM sensitive.accounts WHERE username=? AND userfrom=? "
                           "LIMIT 1",
                           {name, from});
                       return row ? row->GetInt64("userid") : -2;
                     },
                     // The platform is told through the engine.
                     .update_type = nullptr});
  }

  // A user id of this run within 32 bits (the platform's requests carry 32-bit ids).
  uint64_t NewID() {
    static std::atomic<uint64_t> n{0};
    const uint64_t id = 3'000'000'000ull + (static_cast<uint64_t>(getpid()) % 100000) * 100 + ++n;
    ids_.push_back(id);
    return id;
  }
  std::string Name(const std::string& base) {
    const std::string name = base + std::to_string(getpid()) + "_" + std::to_string(ids_.size());
    names_.emplace_back(name, kFrom);
    return name;
  }
  void Account(uint64_t id, const std::string& name) {
    auto r = db_->Exec(
        "INSERT INTO sensitive.accounts (userid, username, userfrom, password) VALUES (?, ?, ?, ?)",
        {id, name, kFrom, shared::db::Arg::Bytes(std::string("\x01\x02", 2))});
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string Password(uint64_t id) {
    auto row =
        db_->SelectOne("SELECT HEX(password) AS p FROM sensitive.accounts WHERE userid=?", {id});
    return row && !row->empty() ? row->Get("p") : "<none>";
  }
  // The registration entry of `name`, or "<none>".
  std::string Registered(const std::string& name) {
    auto v = registrations_->Get(name + "_" + std::to_string(kFrom));
    EXPECT_TRUE(v) << v.error().text();
    return v && *v ? **v : "<none>";
  }
  int64_t TTL(lib::redis::Client& c, const std::string& key) {
    auto r = c.Do({"TTL", key});
    return r ? r->integer : -100;
  }

  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::shared_ptr<shared::db::Database> db_;
  std::shared_ptr<userCacheAgent> cache_;
  std::unique_ptr<lib::redis::Client> info_, registrations_;
  std::vector<uint64_t> ids_;
  std::vector<std::pair<std::string, int64_t>> names_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  std::unique_ptr<OperationLock> name_lock_;
  // No event topic: no event is sent.
  const KafkaWriter no_events_{nullptr, [] { return std::string(); }};
};

TEST_F(AccountsPeersTest, PasswordOfAnOnlineUserReachesThePlatform) {
  auto link = fp::EngineOverFake::Start(fake_);
  ASSERT_TRUE(link) << link.error();
  platform_link_ = std::move(*link);
  const uint64_t id = NewID();
  const std::string name = Name("Online_");
  Account(id, name);
  const uint64_t short_id = NewID();
  Account(short_id, "ab");  // too short a name for the platform's request
  Accounts a = Make();
  auto online = [](uint64_t uid) {
    User u;
    u.ID = uid;
    LoginData d;
    d.ID = static_cast<uint32_t>(uid);
    d.Session = "00112233445566778899aabbccddeeff";
    d.HallServer = 5001;
    u.LoginData = d;
    return u;
  };

  const std::string hex = "00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(a.Password(online(id), hex), "ok");
  EXPECT_EQ(Password(id), hex);
  auto told = fake_.WaitRequest(kChangeType);
  ASSERT_TRUE(told) << told.error();
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(told->fields.at("UserID"), std::to_string(id));
  EXPECT_EQ(told->fields.at("UserName"), lower);
  EXPECT_EQ(told->fields.at("Pwd"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(told->fields.at("UserType"), std::to_string(kFrom));
  EXPECT_EQ(told->fields.at("ClientType"), "1");  // is_tolvane with the brand of this snapshot
  EXPECT_EQ(told->fields.count("error"), 0u);

  // Offline: the platform hears nothing.
  User offline;
  offline.ID = id;
  EXPECT_EQ(a.Password(offline, "A1A2"), "ok");
  EXPECT_EQ(Password(id), "A1A2");
  // The platform refuses the name: the answer says so.
  const std::string refused = a.Password(online(short_id), hex);
  EXPECT_NE(refused.find("username invalid"), std::string::npos) << refused;
  EXPECT_EQ(fake_.CountRequests(kChangeType), 1u);
}

TEST_F(AccountsPeersTest, CacheStepsOnTheRealRedis) {
  if (!CacheOn()) GTEST_SKIP() << tests::support::kNoRedis;
  Accounts a = Make();
  const uint64_t id = NewID();
  const std::string first = Name("cache_a_");
  const std::string second = Name("cache_b_");

  // A new account registers its name (database 1) with the cache's lifetime.
  ASSERT_TRUE(a.AddAccount(id, first, "0A0B", kFrom, 0, 0, ""));
  EXPECT_EQ(Registered(first), std::to_string(id));
  const int64_t ttl = TTL(*registrations_, first + "_" + std::to_string(kFrom));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);

  // A rename stores the record (database 0) and moves the registration.
  User u;
  u.ID = id;
  u.NickName = "nick";
  u.Money = 77;  // volatile: not kept in the cache
  EXPECT_EQ(a.Username(u, kFrom, second), "ok");
  EXPECT_EQ(Registered(first), "<none>");
  EXPECT_EQ(Registered(second), std::to_string(id));
  auto cached = cache_->GetInfo(id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->ID, id);
  EXPECT_EQ(cached->NickName, "nick");
  EXPECT_EQ(cached->Money, 0);
  auto raw = info_->Get(std::to_string(id));
  ASSERT_TRUE(raw && *raw);
  EXPECT_GT(TTL(*info_, std::to_string(id)), 0);

  // A ban forgets the name; an unban registers it again; a deletion forgets it.
  ASSERT_TRUE(a.BanAccount(id, second, kFrom, -1, "", "test"));
  EXPECT_EQ(Registered(second), "<none>");
  ASSERT_TRUE(a.UnbanAccount(id, second, kFrom));
  EXPECT_EQ(Registered(second), std::to_string(id));
  ASSERT_TRUE(a.DelAccount(id, second, kFrom));
  EXPECT_EQ(Registered(second), "<none>");
  // An unban of an account that no longer exists registers nothing.
  ASSERT_TRUE(a.UnbanAccount(id, second, kFrom));
  EXPECT_EQ(Registered(second), "<none>");
}

// Another instance holds the lock of a name and origin (the operation-lock Redis, as every
// instance shares it): an account of that name is neither added nor renamed to until it is let go,
// and a step that took the lock leaves it free again.
TEST_F(AccountsPeersTest, ANameLockedElsewhereIsTakenAsExisting) {
  auto addr = tests::support::RedisFromEnv();
  if (!addr) GTEST_SKIP() << tests::support::kNoRedis;
  lib::redis::Options o;
  o.addr = *addr;
  o.database = 10;
  auto client = ConnectRedis(o);
  ASSERT_TRUE(client) << client.error().text();
  name_lock_ = std::make_unique<OperationLock>(*client);
  Accounts a = Make();
  const uint64_t id = NewID();
  const std::string held = Name("locked_");
  const std::string other = Name("other_");
  ASSERT_TRUE(a.AddAccount(id, other, "", kFrom, 0, 0, ""));
  {
    NameLock elsewhere;
    ASSERT_TRUE(elsewhere.TakeOn(*client, kFrom, held, [](std::chrono::milliseconds) {}));
    auto added = a.AddAccount(id, held, "", kFrom, 0, 0, "");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "account has been exist");
    User u;
    u.ID = id;
    EXPECT_EQ(a.Username(u, kFrom, held), "account has been exist");
    auto row =
        db_->SelectOne("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE username=?", {held});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->GetInt64("n"), 0);
  }
  User u;
  u.ID = id;
  EXPECT_EQ(a.Username(u, kFrom, held), "ok");
  auto left = (*client)->Get(NameLock::Key(kFrom, held));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_FALSE(left->has_value());
}

}  // namespace
}  // namespace kovo::user
