// Registration, activation, updates and the registration lookup on the real MariaDB (schema
// fixture; the shared database `sensitive`), the real Redis (the registration cache in its fixed
// database 1) and the fake risk service.
#include "internal/pkg/user/register.h"

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/saf.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "internal/pkg/user/user.h"
#include "tests/fakes/saf/fake_saf.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"
#include "tests/support/wait.h"

namespace kovo::user {
namespace {

using shared::db::SBValues;
using Row = std::map<std::string, std::string>;

// Serves as the configured key and also encrypts names that tests insert by hand, so IsRegistered
// computes the same text and finds them.
constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";  // 32 characters

// Holds two ways to the same data: main() is the database opened through the service's
// configuration and is handed to the code under test, while db() is the fixture's own handle for
// seeding and checking. Tests can therefore limit or break the service's pool without losing their
// own access.
class RegisterTest : public ::testing::Test {
 protected:
  // The order matters: OpenDatabases reads the stored configuration, and the risk checker is given
  // the main database and the client, so both must exist before it.
  void SetUp() override {
    OpenStoreDatabase(fixture_);
    if (!fixture_) return;
    StoreConfig([](cfg::serverConfig&) {});
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    // The shared accounts table is not part of the per-test schema, so rows left by an aborted run
    // are removed before the test as well as after it.
    CleanAccounts();
    cfg::safConfig section{"cn-shanghai", "fake-id", "fake-secret", fake_.URL()};
    auto client = NewSAFClient(section);
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    risk_ = std::make_unique<PhoneRisk>(client_.get(), main(), nullptr);
  }

  void TearDown() override {
    if (!fixture_) return;
    CleanAccounts();
    if (cache_) {
      // The cache lives in a real Redis and outlasts the test; an entry left there would answer
      // for a name in the next run.
      for (const auto& [name, from] : cached_) cache_->CancelRegister(name, from);
    }
    risk_.reset();
    // Puts back a default configuration, so that nothing of this test's settings reaches the next
    // one.
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Accounts of the shared database made by these tests: user ids from sensitive.tids and the
  // seed range.
  void CleanAccounts() {
    // The two ranges together match every user id, so the whole shared table is emptied.
    auto r = db().Exec("DELETE FROM sensitive.accounts WHERE userid>=100000 OR userid<100000");
    ASSERT_TRUE(r) << r.error().text();
  }

  template <class F>
  void StoreConfig(F change) {
    // Starts from defaults on every call, so a call also undoes the changes of earlier ones. A
    // test that needs two settings together must make both in one `change`.
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.SensitiveKey = kKey;
    // Activate falls back to this when it is given userfrom 0, so tests expect 7 there.
    config->Server.DefaultUserFrom = 7;
    // With these two limits the tests use 60, which lies between them and is let through but
    // recorded, and 85, which is refused.
    config->Server.RiskScoreRejectLimit = 80;
    config->Server.RiskScoreDangerLimit = 50;
    config->Server.UserCache.Addr = tests::support::RedisFromEnv().value_or("");
    change(config->Server);
    cfg::Store(config);
  }

  void CacheOn() {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    // Stored before the agent is made: the agent takes its settings from the snapshot, and Cache()
    // hands it out only while the switch is on there.
    StoreConfig([](cfg::serverConfig& s) { s.EnableUserCache = true; });
    auto cache = NewRedisUserCache(cfg::Data()->Server.UserCache);
    ASSERT_TRUE(cache) << cache.error().text();
    cache_ = std::move(*cache);
  }

  // The cache while it is on: made by CacheOn (or a test) and switched on in the snapshot.
  userCacheAgent* Cache() const {
    return cfg::Data()->Server.EnableUserCache ? cache_.get() : nullptr;
  }

  shared::db::Database& db() { return fixture_->db(); }

  // The first row of `sql`, NULL written as "NULL"; empty when there is none.
  Row Get(const std::string& sql) {
    auto rows = db().Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().text();
    if (!rows) return {};
    Row out;
    auto next = (*rows)->Next();
    // Tested twice on purpose: first whether the read worked, then whether there was a row.
    if (next && *next) {
      for (size_t i = 0; i < (*rows)->Columns().size(); ++i) {
        // Written as text so that an expected row can tell NULL from an empty string.
        out[(*rows)->Columns()[i]] = (*rows)->IsNull(i) ? "NULL" : (*rows)->Values()[i];
      }
    }
    return out;
  }
  int64_t Count(const std::string& sql) {
    Row r = Get(sql);
    // Takes the first column by name, so the statement should select just one. No row gives -1,
    // which cannot be mistaken for a count.
    return r.empty() ? -1 : std::stoll(r.begin()->second);
  }
  void Exec(const std::string& sql) {
    auto r = db().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Compared before and after a call to tell whether an id was used up; an empty table gives 0.
  int64_t LastTid() { return Count("SELECT IFNULL(MAX(id), 0) AS n FROM sensitive.tids"); }
  // Rows of the three tables a registration writes.
  int64_t UserRows() {
    // The user tables also hold seed rows below 100000, which are left out. Accounts are counted
    // whole, because that table is emptied before each test.
    return Count("SELECT count(*) AS n FROM tusertable WHERE ID>=100000") +
           Count("SELECT count(*) AS n FROM tusertableex WHERE UserID>=100000") +
           Count("SELECT count(*) AS n FROM sensitive.accounts");
  }

  // The main database the test opened.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  // Declared before `risk_`: members are destroyed in reverse order, so the database outlives the
  // checker that points to it.
  std::unique_ptr<cfg::Databases> dbs_;
  tests::fakes::saf::FakeSAF fake_;
  // Name and userfrom pairs a test may put into the cache; TearDown removes them again.
  std::set<std::pair<std::string, int64_t>> cached_;
  std::unique_ptr<userCacheAgent> cache_;  // null until a test makes one
  // The phone-risk checks of the registrations: the fake risk service and the test database.
  std::unique_ptr<lib::saf::Client> client_;
  std::unique_ptr<PhoneRisk> risk_;
};

// Runs each case through Register and reads the three tables back by the returned id. Only the
// columns a case lists are compared, so an empty expected row checks nothing.
TEST_F(RegisterTest, RegistrationRows) {
  // The times cannot be foretold, so these columns only prove that a value was stored.
  const std::string main_cols =
      "SELECT NickName, Password, Money, Sex, AvatarID, LastLoginOutTime IS NOT NULL AS t, "
      "AvatarImg, VIPValue, devicecode, app_id, channel_id FROM tusertable WHERE ID=";
  const std::string ex_cols =
      "SELECT RegDate IS NOT NULL AS d, RegIP, SpreadID, IDCard, MobilePhone, RealName, City, "
      "FirstMobilePhone, HomePage FROM tusertableex WHERE UserID=";
  // HEX makes the bytes comparable as text; the separate NULL test shows that a missing password
  // is stored as empty bytes and not as NULL.
  const std::string acc_cols =
      "SELECT username, userfrom, HEX(password) AS pw, password IS NULL AS pwnull, devcode, "
      "app_id, channel_id FROM sensitive.accounts WHERE userid=";
  struct Case {
    const char* rule;
    SBValues values;
    int64_t money;
    Row main, ex, account;
    Row result;  // besides "userid" and "regtime"
    bool relation;
  };
  // The first case gives mixed-case hex ("0A0bFf" is stored as 0A0BFF), an ip above the signed
  // 32-bit range and a numeric sex, which is stored as 1 but comes back empty because the result
  // takes text only. In the second, the number 5 as nickname and the text "9" as spread_id count
  // as absent, so there is no relation. In the third, no id card is given, so the caller's city
  // 999 stays.
  const Case cases[] = {
      {"every value",
       {{"devicecode", "dev-r1"},
        {"username", "reg_a"},
        {"userfrom", int64_t{3}},
        {"nickname", "昵称"},
        {"sex", int64_t{1}},
        {"avatarid", int64_t{5}},
        {"avatarimg", "img/a.png"},
        {"app_id", int64_t{11}},
        {"channel_id", int64_t{22}},
        {"password", "0A0bFf"},
        {"ip", int64_t{3232235777}},
        {"spread_id", int64_t{90001}},
        {"idcard", "44030119900101123X"},
        {"realname", "王五"},
        {"source", "src"}},
       500,
       {{"NickName", "昵称"},
        {"Password", "0x0"},
        {"Money", "500"},
        {"Sex", "1"},
        {"AvatarID", "5"},
        {"t", "1"},
        {"AvatarImg", "img/a.png"},
        {"VIPValue", "0"},
        {"devicecode", "dev-r1"},
        {"app_id", "11"},
        {"channel_id", "22"}},
       {{"d", "1"},
        {"RegIP", "-1062731519"},
        {"SpreadID", "90001"},
        {"IDCard", "44030119900101123X"},
        {"MobilePhone", "NULL"},
        {"RealName", "王五"},
        {"City", "440301"},
        {"FirstMobilePhone", "NULL"},
        {"HomePage", "src"}},
       {{"username", "reg_a"},
        {"userfrom", "3"},
        {"pw", "0A0BFF"},
        {"pwnull", "0"},
        {"devcode", "dev-r1"},
        {"app_id", "11"},
        {"channel_id", "22"}},
       {{"username", "reg_a"},
        {"nickname", "昵称"},
        {"idcard", "44030119900101123X"},
        {"sex", ""},
        {"city", "440301"}},
       true},
      {"only a name; other kinds count as absent",
       {{"username", "reg_b"}, {"nickname", int64_t{5}}, {"devicecode", ""}, {"spread_id", "9"}},
       0,
       {{"NickName", ""},
        {"Password", "0x0"},
        {"Money", "0"},
        {"Sex", "0"},
        {"AvatarID", "0"},
        {"t", "1"},
        {"AvatarImg", "NULL"},
        {"VIPValue", "0"},
        {"devicecode", "NULL"},
        {"app_id", "0"},
        {"channel_id", "0"}},
       {{"d", "1"},
        {"RegIP", "0"},
        {"SpreadID", "0"},
        {"IDCard", "NULL"},
        {"MobilePhone", "NULL"},
        {"RealName", "NULL"},
        {"City", "NULL"},
        {"FirstMobilePhone", "NULL"},
        {"HomePage", "NULL"}},
       {{"username", "reg_b"},
        {"userfrom", "0"},
        {"pw", ""},
        {"pwnull", "0"},
        {"devcode", "NULL"},
        {"app_id", "0"},
        {"channel_id", "0"}},
       {{"username", "reg_b"}, {"nickname", ""}, {"idcard", ""}, {"sex", ""}},
       false},
      {"a phone-shaped name with the check off is the phone",
       {{"username", "13312345678"}, {"userfrom", int64_t{2}}, {"city", "999"}},
       0,
       {},
       {{"MobilePhone", "13312345678"}, {"FirstMobilePhone", "13312345678"}, {"City", "999"}},
       {{"username", "13312345678"}, {"userfrom", "2"}},
       {{"username", "13312345678"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Register changes the map it is given, so each case works on a copy and `c.values` still
    // tells what was sent.
    SBValues values = c.values;
    auto r = Register(main(), *risk_, nullptr, Cache(), values, c.money);
    ASSERT_TRUE(r) << r.error().text();
    const std::string id = r->at("userid");
    // New ids are expected from 100000 up, clear of seed users such as 90001.
    EXPECT_GE(std::stoll(id), 100000);
    // Ten characters of date, a space and eight of time make 19.
    EXPECT_EQ(r->at("regtime").size(), 19u);
    Row result = *r;
    result.erase("userid");
    result.erase("regtime");
    // The phone case lists only its name, so the whole result is compared just for the cases that
    // list more.
    if (c.result.size() > 1) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_FALSE(values.IsExist("password"));
    auto check = [&](const std::string& sql, const Row& want) {
      // Each statement ends in "=", so the id completes it.
      Row got = Get(sql + id);
      for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
    };
    check(main_cols, c.main);
    check(ex_cols, c.ex);
    check(acc_cols, c.account);
    // Checked for all cases: the count must be 0 where no usable spread_id was given.
    EXPECT_EQ(Count("SELECT count(*) AS n FROM user_relation WHERE userid=" + id +
                    " AND friendid=90001 AND event='register'"),
              c.relation ? 1 : 0);
    if (c.values.IsExist("idcard")) {
      EXPECT_EQ(values.GetString("city"), "440301");
    }
  }
  // The stored address reads back as the dotted form.
  auto row = GetDBUserDataByName(main(), "reg_a", {3});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(InitUserByRow(row[0]).RegIP, "192.168.1.1");
  // The check is off by default here, so even the phone-shaped name must not have reached the risk
  // service.
  EXPECT_EQ(fake_.Count(), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tDangerPhone"), 0);
}

// Takes one phone through each outcome: 60 lies between the limits 50 and 80, so the user is
// registered and recorded; 85 is above 80, so nothing is created.
TEST_F(RegisterTest, PhoneRiskLevels) {
  StoreConfig([](cfg::serverConfig& s) { s.AutoCheckRisk = true; });
  fake_.Set("13400000001", tests::fakes::saf::Answer::Score(60));
  fake_.Set("13400000002", tests::fakes::saf::Answer::Score(85));
  SBValues danger{{"username", "13400000001"}, {"password", "00"}};
  auto r = Register(main(), *risk_, nullptr, Cache(), danger, 0);
  ASSERT_TRUE(r) << r.error().text();
  const std::string id = r->at("userid");
  EXPECT_EQ(Get("SELECT MobilePhone FROM tusertableex WHERE UserID=" + id)["MobilePhone"],
            "13400000001");
  Row d = Get("SELECT userid, phone, score, status FROM tDangerPhone");
  // The record carries the id of the new user, which shows that it was written after the
  // registration.
  EXPECT_EQ(d, (Row{{"userid", id}, {"phone", "13400000001"}, {"score", "60"}, {"status", "0"}}));

  const int64_t before = UserRows();
  const int64_t tid = LastTid();
  SBValues reject{{"username", "13400000002"}};
  auto refused = Register(main(), *risk_, nullptr, Cache(), reject, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "注册受限");
  EXPECT_EQ(UserRows(), before);
  EXPECT_EQ(LastTid(), tid);  // refused before an id was taken
  // The one row is still that of the first phone; a refused phone is not recorded.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tDangerPhone"), 1);
}

// Each case fails at one check, and the expected text shows which one was reached. The first case
// has no name either, so "limited device" proves that the device is checked before the name.
TEST_F(RegisterTest, RefusalsInOrder) {
  Exec("INSERT INTO tblocklistdevice (devicecode) VALUES ('bad-dev')");
  // The userfrom is 3 as in the "taken" case; a name counts as taken only within its own userfrom.
  Exec("INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90001, 'taken', 3)");
  // Longer than the device code and account name columns can hold, so the server itself refuses
  // the insert.
  const std::string long_text(10000, 'x');
  struct Case {
    const char* rule;
    SBValues values;
    std::string want;
    bool uses_id;  // an id of sensitive.tids is used up
    // The change applied for this case alone; "short" as a key does not carry over, since the next
    // case stores a new configuration.
    std::function<void(cfg::serverConfig&)> config;
  };
  auto none = [](cfg::serverConfig&) {};
  // The two password cases are the only ones that use up an id, because the password is decoded
  // after the first two inserts. The risk case uses the same phone as the key case, but with the
  // usual key, and so gets one check further.
  const Case cases[] = {
      {"blocked device before the name",
       {{"devicecode", "bad-dev"}},
       "limited device",
       false,
       none},
      {"no name", {{"username", ""}}, "username is empty", false, none},
      {"name of another kind", {{"username", int64_t{5}}}, "username is empty", false, none},
      {"taken", {{"username", "taken"}, {"userfrom", int64_t{3}}}, "user was exist", false, none},
      {"phone without a valid key",
       {{"username", "13500000001"}},
       "sensitive_key not configured",
       false,
       [](cfg::serverConfig& s) { s.SensitiveKey = "short"; }},
      {"risk check fails",
       {{"username", "13500000001"}},
       "failed to check risk score of phone: [500] down",
       false,
       [](cfg::serverConfig& s) { s.AutoCheckRisk = true; }},
      {"odd password",
       {{"username", "reg_p1"}, {"password", "abc"}},
       "[Register] failed to coding password",
       true,
       none},
      {"password with another character",
       {{"username", "reg_p2"}, {"password", "0g"}},
       "[Register] failed to coding password",
       true,
       none},
  };
  // The code and text come back in the refusal as "[500] down".
  fake_.Set("13500000001", tests::fakes::saf::Answer::Code(500, "down"));
  tests::support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    StoreConfig(c.config);
    const int64_t before = UserRows();
    const int64_t tid = LastTid();
    SBValues values = c.values;
    auto r = Register(main(), *risk_, nullptr, Cache(), values, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(UserRows(), before);
    // True exactly for the refusals that come after the insert into `sensitive.tids`.
    EXPECT_EQ(LastTid() > tid, c.uses_id);
  }
  EXPECT_TRUE(log.Contains("limited device: bad-dev")) << log.Text();
  // A risk check that failed gives no level, so it must leave no record either.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tDangerPhone"), 0);

  // Failing inserts inside the transaction leave no row behind.
  struct Fault {
    const char* rule;
    SBValues values;
    // Only the beginning is compared; the rest is the server's own message.
    std::string prefix;
  };
  // Each fault gets one insert further: into the main table, the extension table, then the
  // account. In the later two, rows were already inserted in the transaction, so an unchanged
  // count proves the rollback.
  const Fault faults[] = {
      {"device code too long",
       {{"username", "reg_f1"}, {"devicecode", long_text}},
       "[Register] failed to insert main table: "},
      {"city that is no number",
       {{"username", "reg_f2"}, {"city", "abc"}},
       "[Register] failed to insert extend table: "},
      {"name too long for the account", {{"username", long_text}}, "failed to insert account: "},
  };
  // Drops the risk check switched on by an earlier case before the plain registrations below.
  StoreConfig(none);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.rule);
    const int64_t before = UserRows();
    const int64_t tid = LastTid();
    SBValues values = f.values;
    auto r = Register(main(), *risk_, nullptr, Cache(), values, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(f.prefix)) << r.error().text();
    EXPECT_EQ(UserRows(), before);
    // The id is taken outside the transaction, so it stays used although the rows are gone.
    EXPECT_GT(LastTid(), tid);
  }
}

TEST_F(RegisterTest, IsRegisteredRoads) {
  // The lookup compares encrypted text for equality, so encrypting the same name with the same key
  // must give the same text each time.
  auto [enc, ok] = crypto::AesEncryptStr("13600000001", kKey);
  ASSERT_EQ(ok, "ok");
  // One row for each way to be found: a plain name, a phone stored encrypted and a phone stored
  // plain.
  Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES "
      "(90001, 'plainname', 3, 0), (90002, '" +
      enc + "', 3, 1), (90003, '13600000002', 3, 0)");
  struct Case {
    const char* rule;
    std::string name;
    int64_t userfrom;
    int64_t want;
  };
  // "13600000001" is found by the first select. "13600000002" has no encrypted account, so its
  // first select gives 0 and the second, plain one gives 90003. "13600000009" passes both and
  // stays 0.
  const Case cases[] = {
      {"plain name", "plainname", 3, 90001},
      {"other userfrom", "plainname", 4, 0},
      {"encrypted form of a phone", "13600000001", 3, 90002},
      {"phone stored plain", "13600000002", 3, 90003},
      {"unknown phone", "13600000009", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IsRegistered(main(), Cache(), c.name, c.userfrom), c.want);
  }
  StoreConfig([](cfg::serverConfig& s) { s.DisableAccountsCrypto = true; });
  EXPECT_EQ(IsRegistered(main(), Cache(), "13600000001", 3), 0);  // crypto off: only the plain form
  EXPECT_EQ(IsRegistered(main(), Cache(), "13600000002", 3), 90003);
  // A new configuration is built here, so crypto is on again and a phone-shaped name needs a valid
  // key once more.
  StoreConfig([](cfg::serverConfig& s) { s.SensitiveKey = ""; });
  {
    tests::support::LogCapture log;
    // The account exists under the plain name, yet the result is -1, because the key is checked
    // before any select.
    EXPECT_EQ(IsRegistered(main(), Cache(), "13600000002", 3), -1);
    EXPECT_TRUE(log.Contains("sensitive_key not configured")) << log.Text();
  }
  EXPECT_EQ(IsRegistered(main(), Cache(), "plainname", 3), 90001);  // no key needed

  // Brings back the valid key, so that the failure below comes from the missing table alone.
  StoreConfig([](cfg::serverConfig&) {});
  Exec("RENAME TABLE sensitive.accounts TO sensitive.accounts_away");
  tests::support::LogCapture log;
  const int64_t failed = IsRegistered(main(), Cache(), "plainname", 3);
  // Renamed back before anything is checked, because the other tests share this table.
  Exec("RENAME TABLE sensitive.accounts_away TO sensitive.accounts");
  EXPECT_EQ(failed, -2);
  EXPECT_TRUE(log.Contains("[IsRegistered] SQL exec error: ")) << log.Text();
  EXPECT_TRUE(log.Contains("(params: plainname, 3)")) << log.Text();

  // A phone number looked up as it is: the line holds it shortened.
  StoreConfig([](cfg::serverConfig& s) { s.DisableAccountsCrypto = true; });
  Exec("RENAME TABLE sensitive.accounts TO sensitive.accounts_away");
  tests::support::LogCapture phone_log;
  const int64_t phone_failed = IsRegistered(main(), Cache(), "13600000002", 3);
  Exec("RENAME TABLE sensitive.accounts_away TO sensitive.accounts");
  EXPECT_EQ(phone_failed, -2);
  // The shortened form keeps the first three digits and the length, here 11.
  EXPECT_TRUE(phone_log.Contains("(params: 136...(11), 3)")) << phone_log.Text();
  EXPECT_FALSE(phone_log.Contains("13600000002")) << phone_log.Text();
}

TEST_F(RegisterTest, IsRegisteredUsesTheRegistrationCache) {
  CacheOn();
  userCacheAgent* cache = cache_.get();
  // Noted for TearDown, and cleared now too, since entries of an earlier run would answer the
  // first lookup.
  cached_ = {{"13600000001", 3}, {"cachedonly", 3}, {"reg_c", 0}};
  for (const auto& [name, from] : cached_) cache->CancelRegister(name, from);
  auto [enc, ok] = crypto::AesEncryptStr("13600000001", kKey);
  Exec("INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES (90002, '" +
       enc + "', 3, 1)");
  // Nothing is cached yet, so this answer comes from the encrypted account and fills the cache.
  EXPECT_EQ(IsRegistered(main(), Cache(), "13600000001", 3), 90002);
  // Cached under the plain name.
  EXPECT_EQ(cache->IsRegistered("13600000001", 3), 90002);
  // With no account left, the same id can now come only from the cache.
  Exec("DELETE FROM sensitive.accounts");
  EXPECT_EQ(IsRegistered(main(), Cache(), "13600000001", 3), 90002);
  // This name never had an account, so finding it shows that the cache is asked before the
  // database.
  ASSERT_TRUE(cache->Register("cachedonly", 3, 90005));
  EXPECT_EQ(IsRegistered(main(), Cache(), "cachedonly", 3), 90005);

  SBValues values{{"username", "reg_c"}};
  auto r = Register(main(), *risk_, nullptr, Cache(), values, 0);
  ASSERT_TRUE(r) << r.error().text();
  // Shows that Register fills the cache itself; no lookup has run since that could have done so.
  EXPECT_EQ(cache->IsRegistered("reg_c", 0), std::stoll(r->at("userid")));
  SBValues again{{"username", "reg_c"}};
  // The cached entry is already enough to refuse the name a second time.
  auto dup = Register(main(), *risk_, nullptr, Cache(), again, 0);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "user was exist");
}

TEST_F(RegisterTest, Activate) {
  // Userfrom 1 marks a guest, so 90005 cannot be activated. 'other' belongs to userfrom 7, the
  // configured default, to clash with an activation that names no userfrom.
  Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90001, 'guest1', 1), "
      "(90003, 'guest3', 1), (90005, 'named5', 2), (90011, 'other', 7)");
  // Userfrom 0 is replaced by the configured 7, which the row below must show.
  ASSERT_TRUE(Activate(main(), nullptr, Cache(), 90001, "named1", "0A0B", "110101199001011234",
                       "13800000009", 0)
                  .has_value());
  EXPECT_EQ(Get("SELECT username, HEX(password) AS pw, userfrom FROM sensitive.accounts WHERE "
                "userid=90001"),
            (Row{{"username", "named1"}, {"pw", "0A0B"}, {"userfrom", "7"}}));
  EXPECT_EQ(Get("SELECT IDCard, MobilePhone, FirstMobilePhone FROM tusertableex WHERE "
                "UserID=90001"),
            (Row{{"IDCard", "110101199001011234"},
                 {"MobilePhone", "13800000009"},
                 {"FirstMobilePhone", "13800000009"}}));
  // Without a phone the stored phones are cleared.
  Exec("UPDATE sensitive.accounts SET userfrom=1, username='guest1' WHERE userid=90001");
  // The row was made a guest again, since only userfrom 1 can be activated. The given userfrom 4
  // is used as it is, and the empty password passes as zero bytes.
  ASSERT_TRUE(Activate(main(), nullptr, Cache(), 90001, "named1b", "", "", "", 4).has_value());
  EXPECT_EQ(Get("SELECT IDCard, MobilePhone, FirstMobilePhone FROM tusertableex WHERE "
                "UserID=90001"),
            (Row{{"IDCard", "NULL"}, {"MobilePhone", "NULL"}, {"FirstMobilePhone", "NULL"}}));

  struct Case {
    const char* rule;
    uint64_t id;
    std::string name, password;
    std::string want;
  };
  // The first user exists but is no guest. The second fails at the password, before any name is
  // looked up. The third asks for 'other' with userfrom 0, which becomes 7, where that name is
  // taken.
  const Case cases[] = {
      {"no guest account", 90005, "n", "00", "no guest account, userid: 90005"},
      {"odd password", 90003, "n3", "abc", "[Activate] failed to coding password"},
      {"name taken", 90003, "other", "00", "username was exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Activate(main(), nullptr, Cache(), c.id, c.name, c.password, "", "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A phone-shaped name cannot be looked up without the key: no name is taken for it.
  for (const std::string key : {"", "0123456789abcdef"}) {
    SCOPED_TRACE(key);
    // Only 32 characters are accepted, so the sixteen-character key is refused before any
    // encryption is tried.
    StoreConfig([&](cfg::serverConfig& s) { s.SensitiveKey = key; });
    tests::support::LogCapture log;
    auto r = Activate(main(), nullptr, Cache(), 90003, "13800000077", "00", "", "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sensitive_key not configured");
    EXPECT_TRUE(log.Contains("sensitive_key not configured")) << log.Text();
  }
  StoreConfig([](cfg::serverConfig&) {});
  // The same guest served for the refusals above, apart from the one without a guest account, and
  // must still be unchanged.
  EXPECT_EQ(Get("SELECT username, userfrom FROM sensitive.accounts WHERE userid=90003"),
            (Row{{"username", "guest3"}, {"userfrom", "1"}}));
}

// A registration cache whose lookup stands in for another caller: it renames the guest account
// between Activate's first select and its guarded update, and answers "not cached".
class RenamingCache : public userCacheAgent {
 public:
  explicit RenamingCache(shared::db::Database& db) : db_(db) {}
  // The scene reaches only IsRegistered; the other overrides are there because the interface asks
  // for them.
  bool CancelRegister(const std::string&, int64_t) override { return true; }
  std::optional<User> GetInfo(uint64_t) override { return std::nullopt; }
  int64_t IsRegistered(const std::string&, int64_t) override {
    (void)db_.Exec("UPDATE sensitive.accounts SET username='renamed' WHERE userid=90003");
    // Not a final answer, so the lookup goes on to the database, finds the new name free and lets
    // Activate reach its update.
    return 0;
  }
  bool Register(const std::string&, int64_t, uint64_t) override { return true; }
  bool SetInfo(User&) override { return true; }

 private:
  shared::db::Database& db_;
};

TEST_F(RegisterTest, ActivateOfAChangedGuestRollsBack) {
  Exec("INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90003, 'guest3', 1)");
  // Without the switch Cache() gives null and the rename would never happen.
  StoreConfig([](cfg::serverConfig& s) { s.EnableUserCache = true; });
  cache_ = std::make_unique<RenamingCache>(db());
  auto r = Activate(main(), nullptr, Cache(), 90003, "n3", "00", "", "13800000003", 0);
  ASSERT_FALSE(r);
  // The update still asks for 'guest3', finds no such row and reports the guest as gone.
  EXPECT_EQ(r.error().text(), "no guest account, userid: 90003");
  EXPECT_EQ(Get("SELECT MobilePhone FROM tusertableex WHERE UserID=90003")["MobilePhone"], "NULL");
  // The name is that of the other caller, not "n3": the activation did not overwrite it.
  EXPECT_EQ(Get("SELECT username, userfrom FROM sensitive.accounts WHERE userid=90003"),
            (Row{{"username", "renamed"}, {"userfrom", "1"}}));
}

TEST_F(RegisterTest, ActivateOnAPoolOfOneConnection) {
  Exec("INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90003, 'guest3', 1)");
  // With one connection, a lookup made inside the open transaction would wait for the connection
  // the transaction holds, so a wrong order would hang here.
  main()->SetMaxOpenConns(1);
  ASSERT_TRUE(Activate(main(), nullptr, Cache(), 90003, "solo", "00", "", "", 2).has_value());
  EXPECT_EQ(Get("SELECT username FROM sensitive.accounts WHERE userid=90003")["username"], "solo");
}

TEST_F(RegisterTest, FailuresInsideTheTransactionRollBack) {
  Exec("INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90003, 'guest3', 1)");
  // Too long for the account name and for the id card column alike.
  const std::string long_text(300, 'x');
  struct Case {
    const char* rule;
    std::string name, idcard;
    std::string prefix;
  };
  // In the second case the account update has already worked when the extension update fails, so
  // finding 'guest3' with userfrom 1 again proves that both belong to one transaction.
  const Case cases[] = {
      {"the account update", long_text, "", "[Activate] failed to update sensitive.accounts: "},
      {"the extension update", "named3", long_text, "[Activate] failed to update tusertableex: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Activate(main(), nullptr, Cache(), 90003, c.name, "00", c.idcard, "13800000003", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_EQ(Get("SELECT username, userfrom FROM sensitive.accounts WHERE userid=90003"),
              (Row{{"username", "guest3"}, {"userfrom", "1"}}));
    EXPECT_EQ(Get("SELECT MobilePhone FROM tusertableex WHERE UserID=90003")["MobilePhone"],
              "NULL");
  }
  // A failed duplicate check of Register is a taken name: nothing is created.
  const int64_t before = UserRows();
  const int64_t tid = LastTid();
  Exec("RENAME TABLE sensitive.accounts TO sensitive.accounts_away");
  SBValues values{{"username", "reg_lookup_fails"}};
  auto r = Register(main(), *risk_, nullptr, Cache(), values, 0);
  Exec("RENAME TABLE sensitive.accounts_away TO sensitive.accounts");
  ASSERT_FALSE(r);
  // IsRegistered gives -2 here, and Register refuses on any answer but 0.
  EXPECT_EQ(r.error().text(), "user was exist");
  EXPECT_EQ(UserRows(), before);
  // The lookup comes before the id is taken, so none is used up.
  EXPECT_EQ(LastTid(), tid);
}

// The connection ids of the server's sessions that run `info` now (the processlist shows the
// statement a trigger is running, not the one the client sent).
std::vector<int64_t> SessionsRunning(shared::db::Database& db, const std::string& info) {
  // Compares the whole statement text and leaves out the session that asks, so an id in the list
  // belongs to another connection running exactly `info`.
  std::vector<int64_t> ids;
  auto rows = db.Select(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO=? AND ID<>CONNECTION_ID()", {info});
  EXPECT_TRUE(rows) << rows.error().text();
  if (rows) {
    for (const auto& row : *rows) ids.push_back(std::stoll(row.Get("ID")));
  }
  return ids;
}

// A MariaDB account without administrative rights (new connections of such an account run the
// server's init_connect), and the statements that undo what a test set up around it.
class FaultScene {
 public:
  explicit FaultScene(shared::db::Database& db) : db_(db) {}
  ~FaultScene() {
    // Undone last to first, because later steps may build on earlier ones. The destructor also
    // runs when an assertion leaves the test early, and a failing statement is reported without
    // stopping the ones after it.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      auto r = db_.Exec(*it);
      EXPECT_TRUE(r) << *it << ": " << r.error().text();
    }
  }
  // The undo statement is noted only once the change has worked, so nothing is undone that was
  // never done.
  void Do(const std::string& sql, const std::string& undo) {
    auto r = db_.Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
    undo_.push_back(undo);
  }
  // For a change that something else will make, such as a trigger: there is no statement to run
  // now, only one to undo it.
  void Later(const std::string& undo) { undo_.push_back(undo); }

 private:
  shared::db::Database& db_;
  std::vector<std::string> undo_;
};

// The name appears in the account, its grants, the trigger's condition and the configuration; all
// four must agree for the fault to hit the service alone.
constexpr char kFaultUser[] = "kovo_regfault";

TEST_F(RegisterTest, ATransactionThatCannotBeginLeavesNoRow) {
  // The service connects as an account without administrative rights and keeps no idle
  // connection, so the transaction needs a new one. The id insert makes the server refuse every
  // new connection of that account from then on.
  FaultScene scene(db());
  // Made first, so it is dropped last, after the trigger that refers to it.
  scene.Do(std::string("CREATE USER ") + kFaultUser + "@'%' IDENTIFIED BY 'fault'",
           std::string("DROP USER ") + kFaultUser + "@'%'");
  // Register writes the user rows in one database and the id and account in the other, so the
  // account needs rights on both.
  for (const std::string& dbname : {fixture_->name(), std::string("`sensitive`")}) {
    auto r = db().Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON " + dbname + ".* TO " + kFaultUser +
                       "@'%'");
    ASSERT_TRUE(r) << r.error().text();
  }
  // The trigger acts only when the client is the fault account, so inserts by other accounts
  // change nothing. From then on each new connection of an account without administrative rights
  // runs a statement that fails, and the server drops the connection.
  scene.Do(std::string("CREATE TRIGGER sensitive.tids_refuse AFTER INSERT ON sensitive.tids FOR "
                       "EACH ROW BEGIN IF SUBSTRING_INDEX(USER(), '@', 1)='") +
               kFaultUser +
               "' THEN SET GLOBAL init_connect=\"SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT='no new connections'\"; END IF; END",
           "DROP TRIGGER sensitive.tids_refuse");
  // Read before the registration, while the variable still has the value to put back.
  auto restore = db().SelectOne("SELECT @@GLOBAL.init_connect AS v");
  ASSERT_TRUE(restore) << restore.error().text();
  // Noted last and so undone first: the server accepts ordinary connections again before the
  // trigger and the account are dropped.
  scene.Later("SET GLOBAL init_connect='" + restore->Get("v") + "'");
  StoreConfig([](cfg::serverConfig& s) {
    s.MainDB->User = kFaultUser;
    s.MainDB->Pass = "fault";
  });
  // Opened anew, because the databases from SetUp are still connected as the fixture's account.
  auto dbs = cfg::OpenDatabases(*cfg::Data());
  ASSERT_TRUE(dbs) << dbs.error().text();
  dbs_ = std::move(*dbs);
  // The connection that took the id is closed after use instead of being kept, so Begin has to
  // open a new one and is refused.
  main()->SetMaxIdleConns(0);

  const int64_t before = UserRows();
  const int64_t tid = LastTid();
  SBValues values{{"username", "reg_no_begin"}, {"password", "00"}};
  auto r = Register(main(), *risk_, nullptr, Cache(), values, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[Register] failed to begin transaction");
  EXPECT_EQ(UserRows(), before);
  EXPECT_EQ(LastTid(), tid + 1);  // the id is used up, as for every later failure
}

TEST_F(RegisterTest, AFailedCommitIsAnErrorAndLeavesNoRow) {
  // The account insert waits in a trigger on a lock that this test holds. Meanwhile the test
  // blocks every commit of the server, lets the insert finish, and kills the registration's
  // connection while its commit waits.
  auto lock_db = shared::db::Database::Open(fixture_->settings());
  ASSERT_TRUE(lock_db) << lock_db.error().text();
  // A named lock belongs to one session; the transaction keeps one connection, so the lock is
  // later released by the session that took it.
  auto holder = (*lock_db)->Begin();
  ASSERT_TRUE(holder) << holder.error().text();
  // A timeout of 0 does not wait, and 1 means that the lock was obtained.
  auto taken = (*holder)->SelectOne("SELECT GET_LOCK('kovo_reg_commit', 0) AS n");
  ASSERT_TRUE(taken) << taken.error().text();
  ASSERT_EQ(taken->Get("n"), "1");
  FaultScene scene(db());
  // Works as a gate: the insert waits for the lock and gives it back at once. It acts on this one
  // name, so other inserts pass.
  scene.Do(
      "CREATE TRIGGER sensitive.accounts_wait AFTER INSERT ON sensitive.accounts FOR EACH ROW "
      "BEGIN IF NEW.username='reg_commit_killed' THEN DO GET_LOCK('kovo_reg_commit', 600); DO "
      "RELEASE_LOCK('kovo_reg_commit'); END IF; END",
      "DROP TRIGGER sensitive.accounts_wait");
  shared::db::Settings one = fixture_->settings();
  one.max_conn = 1;
  one.max_idle = 1;
  auto backup_db = shared::db::Database::Open(one);  // one session: the backup stage is its own
  ASSERT_TRUE(backup_db) << backup_db.error().text();

  const int64_t before = UserRows();
  const int64_t tid = LastTid();
  // Written by the thread and read here only after the join, so it needs no lock.
  std::expected<std::map<std::string, std::string>, lib::Error> r;
  std::thread registration([&] {
    SBValues values{{"username", "reg_commit_killed"}, {"password", "00"}};
    r = Register(main(), *risk_, nullptr, Cache(), values, 0);
  });
  // On every way out: the lock and the backup stage end with their sessions, so the
  // registration finishes.
  struct Join {
    std::unique_ptr<shared::db::Tx>& holder;
    shared::db::Database& lock;
    shared::db::Database& backup;
    std::thread& t;
    ~Join() {
      // The waits are ended before the join, or the join would wait for a registration that still
      // waits for the lock or the backup stage. The join itself is needed because destroying a
      // thread that can still be joined ends the program.
      holder.reset();
      (void)lock.Close();
      (void)backup.Close();
      if (t.joinable()) t.join();
    }
  } join{*holder, **lock_db, **backup_db, registration};

  std::vector<int64_t> waiting;
  // Exactly one waiting session means that the insert has reached the trigger; its id tells which
  // connection to kill later.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    waiting = SessionsRunning(db(), "DO GET_LOCK('kovo_reg_commit', 600)");
    return waiting.size() == 1;
  }));
  // Commits are blocked while the insert still waits at the gate. Done after the release, the
  // commit could slip through first.
  for (const char* stage : {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"}) {
    auto done = (*backup_db)->Exec(stage);
    ASSERT_TRUE(done) << stage << ": " << done.error().text();
  }
  auto released = (*holder)->SelectOne("SELECT RELEASE_LOCK('kovo_reg_commit') AS n");
  ASSERT_TRUE(released) << released.error().text();
  ASSERT_EQ(released->Get("n"), "1");
  // Compares ids and not just the number, so the commit seen waiting is that of the registration
  // and not of some other session.
  ASSERT_TRUE(
      tests::support::WaitUntil([&] { return SessionsRunning(db(), "COMMIT") == waiting; }));
  // The commit is still blocked, so the session ends before its rows can become permanent and the
  // client gets an error.
  auto killed = db().Exec("KILL CONNECTION " + std::to_string(waiting[0]));
  ASSERT_TRUE(killed) << killed.error().text();
  // Commits go on only once the killed session has ended: on a loaded server it may not yet have
  // seen the kill when they are let through, and its commit would then finish after all.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    return Count("SELECT count(*) AS n FROM information_schema.PROCESSLIST WHERE ID=" +
                 std::to_string(waiting[0])) == 0;
  }));
  auto ended = (*backup_db)->Exec("BACKUP STAGE END");
  ASSERT_TRUE(ended) << ended.error().text();
  // Makes `r` complete and readable; the guard above then finds nothing left to join.
  registration.join();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("[Register] failed to commit: Error "))
      << r.error().text();
  // The rows went with the killed session, while the id taken before the transaction stays used.
  EXPECT_EQ(UserRows(), before);
  EXPECT_EQ(LastTid(), tid + 1);
}

TEST_F(RegisterTest, UpdatesAndRelations) {
  // Both maps are empty, so no statement is sent and the call succeeds.
  ASSERT_TRUE(UpdateUserData(main(), 90001, {}, {}).has_value());
  ASSERT_TRUE(
      UpdateUserData(main(), 90001, {{"NickName", "新名"}}, {{"RealName", "赵六"}}).has_value());
  EXPECT_EQ(Get("SELECT NickName FROM tusertable WHERE ID=90001")["NickName"], "新名");
  EXPECT_EQ(Get("SELECT RealName FROM tusertableex WHERE UserID=90001")["RealName"], "赵六");
  // The main table is updated first and the unknown column fails only in the second, so '留下'
  // stays: the two updates are not one transaction.
  auto bad = UpdateUserData(main(), 90001, {{"NickName", "留下"}}, {{"NoSuchColumn", 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().text().starts_with("[UpdateUserData] failed to update tusertableex: [0] "))
      << bad.error().text();
  EXPECT_EQ(Get("SELECT NickName FROM tusertable WHERE ID=90001")["NickName"], "留下");
  // Here the first update fails, so the second is never sent and RealName keeps its value.
  auto first = UpdateUserData(main(), 90001, {{"NoSuchColumn", 1}}, {{"RealName", "不写"}});
  ASSERT_FALSE(first);
  EXPECT_TRUE(
      first.error().text().starts_with("[UpdateUserData] failed to update tusertable: [0] "));
  EXPECT_EQ(Get("SELECT RealName FROM tusertableex WHERE UserID=90001")["RealName"], "赵六");

  ASSERT_TRUE(UpdateUserProfile(main(), 90001, "http://x/1.png").has_value());
  // The second call meets the existing row and replaces its photo, so one row with the second
  // value is expected.
  ASSERT_TRUE(UpdateUserProfile(main(), 90001, "http://x/2.png").has_value());
  EXPECT_EQ(Get("SELECT count(*) AS n, MAX(ProfilePhotoUrl) AS u FROM tuserinfotable"),
            (Row{{"n", "1"}, {"u", "http://x/2.png"}}));

  ASSERT_TRUE(AddUserRelation(main(), 1, 2).has_value());
  // The pair is already recorded, so "again" is ignored without an error and the event stays
  // empty.
  ASSERT_TRUE(AddUserRelation(main(), 1, 2, {"again"}).has_value());
  // Two events cannot go into the one column, so the empty text is stored.
  ASSERT_TRUE(AddUserRelation(main(), 1, 3, {"a", "b"}).has_value());
  ASSERT_TRUE(AddUserRelation(main(), 1, 4, {"one"}).has_value());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM user_relation WHERE userid=1 AND friendid=2 AND "
                  "event=''"),
            1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM user_relation WHERE friendid=3 AND event=''"), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM user_relation WHERE friendid=4 AND event='one'"), 1);
  // Dropped last, since the checks above need both tables; without them the statements fail and
  // the error texts can be compared.
  Exec("DROP TABLE tuserinfotable");
  Exec("DROP TABLE user_relation");
  auto p = UpdateUserProfile(main(), 1, "u");
  ASSERT_FALSE(p);
  EXPECT_TRUE(
      p.error().text().starts_with("[UpdateUserProfile] failed to update tuserinfotable: [0] "));
  auto rel = AddUserRelation(main(), 1, 2);
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().text().starts_with("failed to insert user relation data: "));
}

TEST(DecodeHexPassword, Forms) {
  // An empty string is a result, not a refusal.
  EXPECT_EQ(DecodeHexPassword(""), std::string());
  // Both cases of digit are taken; the length is given because the expected text is raw bytes.
  EXPECT_EQ(DecodeHexPassword("0aFF"), std::string("\x0a\xff", 2));
  // Three digits leave a half byte over; in the next line the length is even and the character
  // itself is refused.
  EXPECT_EQ(DecodeHexPassword("abc"), std::nullopt);
  EXPECT_EQ(DecodeHexPassword("zz"), std::nullopt);
}

}  // namespace
}  // namespace kovo::user
