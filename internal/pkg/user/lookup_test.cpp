// Lookups on the real MariaDB (schema fixture with its seed users), the fake platform behind a
// request engine, and the real Redis (operation locks in database 2, the user cache in its fixed
// databases 0 and 1).
#include "internal/pkg/user/lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <thread>

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/codec.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "internal/pkg/user/usercalls.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"
#include "shared/xlog/xlog.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
namespace handler = platformsdk::handler;
using namespace std::chrono_literals;
using lib::hprose::Value;

// The hall server that AddOnline gives to both online users. It comes back as "hallserver":101 in
// the login data and as the destination of the frames that Dissolve and CmdMsg send, so all of
// these expectations follow this number.
constexpr uint16_t kHall = 101;
// 32 hex digits, decoded to the fake's binary session by AddOnline. The expected JSON holds the
// same lower-case text without dashes, so the text has to survive the way to binary and back.
constexpr char kSession1[] = "0011223344556677889900aabbccddee";
constexpr char kSession2[] = "ffeeddccbbaa00998877665544332211";

// One gateway link that reaches every server.

// A live record as the hall server holds it, of `type`.
handler::RespUser Live(uint32_t id, uint8_t type) {
  // Each value is chosen so that a wrong conversion shows. The expected JSON strings in
  // RecordsAsAnswered are worked out from these numbers, so a change here has to be carried over
  // there.
  handler::RespUser r;
  auto& b = r.UInfo;
  b.UserID = id;
  b.UserMoney = 777;
  b.BankMoney = 888;
  b.XZMoney = 0xFFFFFFFF;  // -1 as a signed 32-bit number
  b.Lottery = 5;
  b.Prestige = 6;
  b.UserType = type;
  // One below the highest unsigned 32-bit value, so the record must answer avatar -2 and not
  // 4294967294.
  b.AvatarID = 0xFFFFFFFE;
  b.ClothID = 3;
  b.UserTireTime = 100;
  b.Sex = 2;
  const std::u16string nick = u"在线";
  for (size_t i = 0; i < nick.size(); ++i) b.NickName[i] = nick[i];
  const std::string img = "img/x.png";
  // Written from element 2, leaving two elements in front as they were constructed. The lookup
  // must still answer "img/x.png" with nothing before it.
  for (size_t i = 0; i < img.size(); ++i) b.AvaterImgPath[2 + i] = img[i];
  r.AppID = 31;
  r.ChannelID = 32;
  r.LastLoginIP = 258;
  r.MoneyRoomID = 77;
  // The third member does not appear in the text, and the last one is printed as six fraction
  // digits: {2024, 3, 0, 4, 5, 6, 7, 8} gives "2024-03-04 05:06:07.000008", not ".008".
  r.LastLogOut = {2024, 3, 0, 4, 5, 6, 7, 8};
  // Taken over for user type 2, where it gives "2024-05-06 07:08:09.000123". The type 1 record
  // carries the same value and still answers an empty "vipendtime".
  r.VIPEnd = {2024, 5, 0, 6, 7, 8, 9, 123};
  // The two quote characters must be gone from the answer: "realname" is expected as the two
  // Chinese characters alone. The text starts at element 1, so the element before it has to be
  // skipped too.
  const std::u16string real = u"李'四\"";
  for (size_t i = 0; i < real.size(); ++i) r.RealName[1 + i] = real[i];
  // The C++ literal holds one backslash, which is dropped from the answer: 4401\0119 becomes
  // "44010119".
  const std::string card = "4401\\0119";
  for (size_t i = 0; i < card.size(); ++i) r.IDCard[1 + i] = card[i];
  r.CityID = 4401;
  // The highest 16-bit value, answered as -1 because the record's count is signed.
  r.JoinRoomCount = 0xFFFF;
  return r;
}

// The hall server's reply in its two lengths: 534 bytes as written by WriteRespUser, or 538 with
// four more bytes for the ping. The added bytes are little-endian: 0x92 + 0x10 * 256 = 146 + 4096
// = 4242. Without them the record answers ping 0.
gp::Bytes Body(const handler::RespUser& r, bool with_ping) {
  gp::Bytes b = handler::WriteRespUser(r);
  if (with_ping) {
    for (uint8_t v : {0x92, 0x10, 0, 0}) b.push_back(v);  // 4242
  }
  return b;
}

// Puts real stores and a fake platform under the lookups. SetUp connects everything with the cache
// off; a test then shapes the outside world through StoreConfig, CacheOn, LiveReply or the raw
// Redis clients and calls users(), which binds a Lookup to whatever the members hold at that
// moment. Results are judged on three sides: the returned record, the captured log and the number
// of requests that reached the fake.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    OpenStoreDatabase(fixture_);
    // A fatal assertion or a skip inside a helper ends only that helper. The empty fixture tells
    // SetUp to stop here, before StoreConfig dereferences it.
    if (!fixture_) return;
    // Has to come before OpenDatabases, which gets its settings from the current snapshot.
    StoreConfig(false);
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);

    // These clients play the other side: tests use them to plant locks and cache entries and to
    // look at what the lookups wrote. The code under test has connections of its own.
    auto locks = tests::support::TestRedis::Open(2, "user_lookup");
    ASSERT_TRUE(locks) << locks.error().text();
    locks_ = std::move(*locks);
    auto info = tests::support::TestRedis::Open(0, "user_lookup");
    ASSERT_TRUE(info) << info.error().text();
    info_ = std::move(*info);
    // Lock keys and cache keys are the bare decimal user id, with nothing that marks them as
    // belonging to a test. An entry left by an interrupted run would act as a held lock or a cache
    // hit, so the ids used here are cleared first.
    for (int id = 90001; id <= 90012; ++id) {
      (void)locks_->client().Del({std::to_string(id)});
      (void)info_->client().Del({std::to_string(id)});
    }
    // Must name the same database as `locks_`, or a lock planted by a test would not be seen by
    // the lookups.
    lib::redis::Options lock_options;
    lock_options.addr = *tests::support::RedisFromEnv();
    lock_options.database = 2;
    auto lock_client = ConnectRedis(lock_options);
    ASSERT_TRUE(lock_client);
    lock_ = std::make_shared<OperationLock>(*lock_client);
    auto main = cfg::connMySQL(MainDBConfig(fixture_->settings()));
    ASSERT_TRUE(main) << main.error().text();
    main_ = std::move(*main);

    auto platform = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(platform) << platform.error();
    platform_link_ = std::move(*platform);

    // These two are the users the fake platform knows as online. The other seed users get "user
    // not exist" for their login data, which the lookups treat as a normal answer and do not log.
    AddOnline(90011, kSession1);
    AddOnline(90012, kSession2);
    // The two names that ByToken puts into its log line; TokenRoadAsksForTheLoginDataOnce expects
    // them there as "(demo => UserInfo)".
    call_.app = "demo";
    call_.callname = "UserInfo";
    // The context holds a pointer, not a copy, so `call_` must live as long as `ctx_`. It is
    // declared before it and therefore destroyed after it.
    ctx_.Set(callctx::kCallKey, static_cast<callctx::CallRecord*>(&call_));
  }

  // Runs after a skipped or failed SetUp as well, so it must cope with members that were not set;
  // resetting a null pointer does nothing. The empty configuration keeps this test's settings from
  // reaching the next one, as the snapshot is global.
  void TearDown() override {
    platform_link_.reset();
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Publishes a fresh snapshot and leaves `cache_` alone. That lets a test turn the switch off
  // while a cache object still exists, or on while there is none. A `key_timeout` of 0 gives
  // entries without expiry; above 0 it is their lifetime in seconds.
  void StoreConfig(bool cache, int64_t key_timeout = 0) {
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.EnableUserCache = cache;
    config->Server.UserCache.Addr = tests::support::RedisFromEnv().value_or("");
    config->Server.UserCache.KeyTimeout = key_timeout;
    cfg::Store(config);
  }

  // The cache on: a cache over databases 0 and 1 and the switch on.
  void CacheOn(int64_t key_timeout = 0) {
    // The snapshot comes first because the cache is built from the settings in it. Replacing
    // `cache_` afterwards affects lookups made by later users() calls; a copy of the old pointer
    // keeps the old cache and its old lifetime.
    StoreConfig(true, key_timeout);
    auto cache = NewRedisUserCache(cfg::Data()->Server.UserCache);
    ASSERT_TRUE(cache) << cache.error().text();
    cache_ = std::move(*cache);
  }

  // The lookups over this fixture's lock, cache, database and engine.
  Lookup users() const {
    // Built anew for each call, so a test may replace `lock_` or `cache_` between two calls. The
    // Lookup keeps references and raw pointers and owns nothing; it must not outlive the fixture
    // or a member that is being replaced.
    return Lookup(*lock_, cache_.get(), main_.get(), *platform_link_->engine());
  }

  // The session is given as text and stored in binary, as the fake compares or returns it in the
  // platform's form. The fields not set here keep the fake's defaults, and those appear in the
  // expected login data as well.
  void AddOnline(uint32_t id, const char* session) {
    fp::FakeUser u;
    u.id = id;
    handler::DecodeGUIDText(session, u.session);
    u.hall = kHall;
    fake_.AddUser(u);
  }

  // Sets the answer to the live data request, 0x562C, for whichever user is asked about. It stays
  // until it is replaced, so a test with several users or states calls this before each lookup
  // that needs another answer.
  void LiveReply(gp::Bytes body) {
    fp::Script s;
    s.body = std::move(body);
    fake_.SetScript(0x562C, s);
  }

  // The raw bytes cached for a user. A failed Redis command and a missing key both give none, so a
  // caller that needs the entry asserts that there is one before using it.
  std::optional<std::string> Entry(uint64_t id) {
    auto v = info_->client().Get(std::to_string(id));
    if (!v || !*v) return std::nullopt;
    return **v;
  }

  // Members are destroyed from the last to the first. The connection `main_` is closed before the
  // test database in `fixture_` goes, and the engine link goes before the fake platform it talks
  // to. Keep that order when adding members.
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  std::unique_ptr<tests::support::TestRedis> locks_, info_;
  std::shared_ptr<OperationLock> lock_;
  std::shared_ptr<redisUserCache> cache_;  // null while the cache is off
  std::unique_ptr<shared::db::Database> main_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  callctx::CallRecord call_;
  lib::hprose::Context ctx_;
};

// Compares the complete JSON text, so a field that is added, renamed, moved or typed differently
// fails here. The same text is the cached form of a user, as CacheStoresACopyWithoutVolatileFields
// shows, so a change here also concerns entries already in Redis.
TEST_F(LookupTest, RecordsAsAnswered) {
  struct Case {
    const char* rule;
    uint64_t id;
    std::optional<gp::Bytes> live;  // the hall server's reply for an online user
    std::string want;
  };
  const Case
      cases[] =
          {
              {"plain", 90001, std::nullopt,
               R"json({"result":0,"msg":"","brandid":0,"id":90001,"username":"","nick":"玩家\u003c一\u003e","hasbankpass":0,"money":1000,"bankmoney":2000,"xzmoney":3,"lottery":4,"prestige":5,"cloth":6,"gender":1,"usertype":1,"avatar":7,"userstate":0,"tiretime":8,"lastloginip":"192.168.1.1","lastloginouttime":"2024-01-02 03:04:05","bindmac":"","from":0,"customface":"face/1.png","devicecode":"dev-90001","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":11,"channelid":22,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"2023-05-06 07:08:09","regip":"192.168.1.1","idcard":"11010119900101123X","mobilephone":"13800000001","realname":"张三","firstmobilephone":"13800000000","source":"homepage-src","vipvalue":9,"vipendtime":"","city":4403,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"without extension row", 90002, std::nullopt,
               R"json({"result":0,"msg":"","brandid":0,"id":90002,"username":"","nick":"noext","hasbankpass":0,"money":10,"bankmoney":20,"xzmoney":30,"lottery":40,"prestige":50,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":0,"tiretime":0,"lastloginip":"0.0.0.0","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"pending -50 on 100; zero sums leave columns", 90003, std::nullopt,
               R"json({"result":0,"msg":"","brandid":0,"id":90003,"username":"","nick":"pending","hasbankpass":0,"money":50,"bankmoney":200,"xzmoney":300,"lottery":400,"prestige":0,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":0,"tiretime":0,"lastloginip":"0.0.0.0","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"closed with a closure row",
               90004, std::nullopt, R"json({"result":0,"msg":"","brandid":0,"id":90004,"username":"","nick":"closed","hasbankpass":0,"money":0,"bankmoney":0,"xzmoney":0,"lottery":0,"prestige":0,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":-61,"tiretime":0,"lastloginip":"0.0.0.0","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"违规封号","closure_time":"2024-02-03 04:05:06","closure_expire":"2030-01-01 00:00:00","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"state 0 ignores its closure row", 90005, std::nullopt,
               R"json({"result":0,"msg":"","brandid":0,"id":90005,"username":"","nick":"notclosed","hasbankpass":0,"money":0,"bankmoney":0,"xzmoney":0,"lottery":0,"prestige":0,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":0,"tiretime":0,"lastloginip":"0.0.0.0","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"address 258 and NULL RegIP", 90006, std::nullopt,
               R"json({"result":0,"msg":"","brandid":0,"id":90006,"username":"","nick":"ip258","hasbankpass":0,"money":0,"bankmoney":0,"xzmoney":0,"lottery":0,"prestige":0,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":0,"tiretime":0,"lastloginip":"0.0.1.2","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null})json"},
              {"online type 1, 534 bytes", 90011, Body(Live(90011, 1), false),
               R"json({"result":0,"msg":"","brandid":0,"id":90011,"username":"","nick":"在线","hasbankpass":0,"money":777,"bankmoney":888,"xzmoney":-1,"lottery":5,"prestige":6,"cloth":3,"gender":2,"usertype":1,"avatar":-2,"userstate":0,"tiretime":100,"lastloginip":"0.0.1.2","lastloginouttime":"2024-03-04 05:06:07.000008","bindmac":"","from":0,"customface":"img/x.png","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":31,"current_channelid":32,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"44010119","mobilephone":"","realname":"李四","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":4401,"lockroomid":77,"joinroomcount":-1,"ping":0,"LoginData":{"id":90011,"ipvalue":2130706433,"ip":"127.0.0.1","loginserver":9001,"hallserver":101,"session":"0011223344556677889900aabbccddee","version":"1.2.3.4","app":11,"channel":22,"client":3}})json"},
              {"online type 2, 538 bytes",
               90012, Body(Live(90012, 2), true), R"json({"result":0,"msg":"","brandid":0,"id":90012,"username":"","nick":"在线","hasbankpass":0,"money":777,"bankmoney":888,"xzmoney":-1,"lottery":5,"prestige":6,"cloth":3,"gender":2,"usertype":2,"avatar":-2,"userstate":0,"tiretime":100,"lastloginip":"0.0.1.2","lastloginouttime":"2024-03-04 05:06:07.000008","bindmac":"","from":0,"customface":"img/x.png","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":0,"channelid":0,"current_appid":31,"current_channelid":32,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"44010119","mobilephone":"","realname":"李四","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"2024-05-06 07:08:09.000123","city":4401,"lockroomid":77,"joinroomcount":-1,"ping":4242,"LoginData":{"id":90012,"ipvalue":2130706433,"ip":"127.0.0.1","loginserver":9001,"hallserver":101,"session":"ffeeddccbbaa00998877665544332211","version":"1.2.3.4","app":11,"channel":22,"client":3}})json"},
          };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Set before the lookup, which fetches the live data within the same call. The offline cases
    // need no reply, as no live data is asked for without login data.
    if (c.live) LiveReply(*c.live);
    // A new capture for each case, so an unexpected line is reported under the case that caused
    // it.
    tests::support::LogCapture log;
    auto u = users().Get(ctx_, Value::Int(static_cast<int64_t>(c.id)));
    EXPECT_EQ(ToJSON(u), c.want);
    EXPECT_EQ(log.Text(), "");
  }
}

TEST_F(LookupTest, TokenRoadAsksForTheLoginDataOnce) {
  LiveReply(Body(Live(90012, 2), true));
  tests::support::LogCapture log;
  auto u = users().Get(ctx_, Value::String(kSession2));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, 90012u);
  ASSERT_TRUE(u->LoginData);
  EXPECT_EQ(u->LoginData->Session, kSession2);
  EXPECT_EQ(u->Ping, 4242);
  // The token is resolved by one login request, and its reply is handed to ByID. A second 0x54F3
  // would mean that ByID asked again for what was already known.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 1u);
  EXPECT_EQ(fake_.CountRequests(0x562C), 1u);

  // A session that is not online: none, and nothing logged.
  EXPECT_FALSE(users().Get(ctx_, Value::String("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")));
  // GetUserWithoutCache takes the same token road.
  auto again = users().WithoutCache(ctx_, Value::String(kSession2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, 90012u);
  // One request each for the first lookup, the unknown session and the lookup without the cache: 1
  // + 1 + 1 = 3. An unknown session is asked for too, but ends there.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 3u);
  EXPECT_EQ(log.Text(), "");

  // A token the engine refuses is logged, shortened wherever it appears.
  const std::string huge(1 << 20, 'x');
  // 1 << 20 is 1048576 characters, the length expected in the shortened form. The error text may
  // quote the token, so shortening has to cover that text as well as the end of the line.
  EXPECT_FALSE(users().Get(ctx_, Value::String(huge)));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[GetUserByToken] (demo => UserInfo) "), std::string::npos) << text;
  EXPECT_NE(text.find(" : xxxx...(1048576)"), std::string::npos) << text.substr(0, 600);
  // The shortened form holds four x characters, so a run of five would mean that a longer piece of
  // the token had slipped through.
  EXPECT_EQ(text.find("xxxxx"), std::string::npos) << text.substr(0, 600);
  EXPECT_LT(text.size(), 20000u);  // never the megabyte

  // A failed login of a token of a few characters: the error text is written as it came.
  fp::Script cut;
  // Cuts the login reply to 3 bytes. That is an error other than "user not exist", so the line is
  // written and its wording can be examined.
  cut.fault = fp::Fault::kShort;
  cut.short_len = 3;
  fake_.SetScript(0x54F3, cut);
  // Each token is also the start of the word "error". If such short tokens were replaced wherever
  // they occur, ordinary words of the message would be torn: with "er", "error" would turn into
  // "er...(2)ror".
  for (const std::string token : {"e", "er", "err", "erro"}) {
    SCOPED_TRACE(token);
    tests::support::LogCapture short_log;
    EXPECT_FALSE(users().Get(ctx_, Value::String(token)));
    const std::string line = short_log.Text();
    // A token of up to four characters appears whole, followed by its length: "er" gives " :
    // er...(2)".
    const std::string tail = " : " + token + "...(" + std::to_string(token.size()) + ")";
    ASSERT_NE(line.find(tail), std::string::npos) << line;
    // The shortened form once, at the end of the line.
    EXPECT_EQ(line.find("...("), line.find(tail) + 3 + token.size()) << line;
    // Together with the check above this allows one shortened form in the line. The first "...("
    // must lie 3 characters (" : ") plus the token's length behind the start of the tail, and no
    // other may follow.
    EXPECT_EQ(line.find("...(", line.find(tail) + tail.size()), std::string::npos) << line;
  }
  fake_.ClearScript(0x54F3);
}

// A login-data request that fails for another reason than "user not exist" leaves the user's
// state unknown: the record keeps that error (a data change must not take the user as offline);
// a user who is not online, and a later request that succeeds, leave none.
TEST_F(LookupTest, AFailedLoginDataRequestStaysOnTheRecord) {
  // The request comes back undelivered, as while a gateway link is re-dialled.
  fp::Script echo;
  // Makes the login request fail without saying anything about the user, which is the state that
  // must be told apart from being offline.
  echo.fault = fp::Fault::kEcho;
  fake_.SetScript(0x54F3, echo);
  {
    tests::support::LogCapture log;
    // Both the normal lookup and the one without the cache have to put the error on the record
    // they return.
    for (const bool without_cache : {false, true}) {
      SCOPED_TRACE(without_cache);
      auto u = without_cache ? users().ByIDWithoutCache(ctx_, 90011)
                             : users().Get(ctx_, Value::Int(90011));
      // The failure does not cost the caller the user: the stored record is still answered,
      // without login data and with the error beside it.
      ASSERT_TRUE(u);
      EXPECT_FALSE(u->LoginData);
      ASSERT_TRUE(u->loginErr) << log.Text();
      EXPECT_NE(log.Text().find("[IsLogined] " + u->loginErr->text() + " : 90011"),
                std::string::npos)
          << log.Text();
    }
  }
  fake_.ClearScript(0x54F3);
  // The error belongs to one record and one request. A new lookup builds a new record, so nothing
  // of the earlier failure may show once the platform answers again.
  auto online = users().Get(ctx_, Value::Int(90011));
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->LoginData);
  EXPECT_FALSE(online->loginErr);
  // Offline is told by the pair of no login data and no error; the cases above had no login data
  // but an error.
  auto offline = users().Get(ctx_, Value::Int(90001));
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->LoginData);
  EXPECT_FALSE(offline->loginErr);
}

TEST_F(LookupTest, NoUserForOtherKindsZeroAndAHeldLock) {
  tests::support::LogCapture log;
  EXPECT_FALSE(users().Get(ctx_, Value::Int(0)));
  // A double gives no user even when its value is a whole number that is a valid id.
  EXPECT_FALSE(users().Get(ctx_, Value::Double(90001)));
  EXPECT_FALSE(users().Get(ctx_, Value::Bool(true)));
  EXPECT_FALSE(users().Get(ctx_, Value::Null()));
  EXPECT_FALSE(users().Get(ctx_, Value::Int(12345)));  // no such user
  // Each of these lookups ends before the platform is involved: by the kind of value, by id 0, or
  // because there is no stored user 12345.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 0u);
  // A negative integer is the unsigned pattern of its bits: no user of that id here.
  EXPECT_FALSE(users().Get(ctx_, Value::Int(-90001)));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The value is the current time in nanoseconds, so the lock counts as just taken. Its expiry of
  // 5 seconds is well beyond the wait of about 1.1 seconds, so the lookup has to give up by itself
  // and not because the key ran out.
  ASSERT_TRUE(locks_->client().Set(
      "90001", std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
      std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  // Without login data, so that the measured time is the wait for the lock and not a platform
  // call.
  EXPECT_FALSE(users().Get(ctx_, Value::Int(90001), {true}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  (void)locks_->client().Del({"90001"});
  EXPECT_TRUE(users().Get(ctx_, Value::Int(90001), {true}));
  // Giving up on a held lock is silent, as are the other reasons for having no user in this test.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(LookupTest, TheOneFlagDecidesAboutLoginData) {
  LiveReply(Body(Live(90011, 1), false));
  auto bare = users().Get(ctx_, Value::Int(90011), {true});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->LoginData);
  // The stored money. 777 here would mean that the live reply prepared above had been asked for
  // and applied.
  EXPECT_EQ(bare->Money, 500);
  EXPECT_EQ(fake_.CountRequests(0x54F3), 0u);
  // Two flags are as none: login data is fetched.
  auto full = users().Get(ctx_, Value::Int(90011), {true, true});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->LoginData);
  EXPECT_EQ(full->Money, 777);
  // Still a single request after two lookups, so it belongs to the second one.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 1u);
}

TEST_F(LookupTest, PlatformFailuresLeaveTheStoredValues) {
  // A live reply shorter than the record: logged, the session kept, the stored values answered.
  LiveReply(gp::Bytes(100, 1));
  {
    tests::support::LogCapture log;
    auto u = users().Get(ctx_, Value::Int(90011));
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->LoginData);
    // The short reply must not be applied in part: both money and nickname are the stored ones,
    // although the user stays online.
    EXPECT_EQ(u->Money, 500);
    EXPECT_EQ(u->NickName, "online1");
    EXPECT_NE(log.Text().find("[GetServerUserData] "), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find(" : 90011"), std::string::npos) << log.Text();
  }
  // The hall server does not hold the user: silent.
  handler::RespUser gone;
  // Unlike the case above, this reply has its full length, so it can be read; it just does not
  // describe the requested user. That is a normal answer, not an error.
  LiveReply(handler::WriteRespUser(gone));
  {
    tests::support::LogCapture log;
    auto u = users().Get(ctx_, Value::Int(90011));
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->LoginData);
    EXPECT_EQ(u->Money, 500);
    EXPECT_EQ(log.Text(), "");
  }
  // An id above 32 bits: the engine refuses the login request, the stored record is answered.
  const uint64_t big = (uint64_t{1} << 32) + 5;
  ASSERT_TRUE(
      fixture_->db().Exec("INSERT INTO tusertable (ID, NickName) VALUES (?, 'big')", {big}));
  {
    tests::support::LogCapture log;
    auto u = users().Get(ctx_, Value::Uint(big));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ID, big);
    EXPECT_FALSE(u->LoginData);
    EXPECT_NE(log.Text().find("[IsLogined] "), std::string::npos) << log.Text();
    // The id is logged in full, not in its 32-bit form.
    EXPECT_NE(log.Text().find(" : 4294967301"), std::string::npos) << log.Text();
  }
}

TEST_F(LookupTest, ExtensionReadErrorAlsoLeavesThePendingSumsOut) {
  // Takes away the extension table, which is read after the main row. The id has a pending sum of
  // -50, so the money shows whether the later reads still took place.
  ASSERT_TRUE(fixture_->db().Exec("DROP TABLE tusertableex"));
  tests::support::LogCapture log;
  auto u = users().Get(ctx_, Value::Int(90003), {true});
  ASSERT_TRUE(u);
  // 100 is the stored value. With the pending sums included it would be 50, so the load stopped
  // adding to the row once the extension read had failed.
  EXPECT_EQ(u->Money, 100);
  EXPECT_EQ(u->RegIP, "0.0.0.0");
  EXPECT_NE(log.Text().find("[GetDBUserDataByID] SQL exec error: "), std::string::npos);
  EXPECT_NE(log.Text().find("(params: 90003)"), std::string::npos) << log.Text();
}

TEST_F(LookupTest, PendingSumAndClosureReadErrorsLeaveOnlyThoseOut) {
  struct Case {
    const char* rule;
    const char* table;  // renamed out of the way
    uint64_t id;
  };
  // Each id is one for which the table matters: 90003 has a pending -50, and 90004 is closed,
  // which is what makes the load read the closure log.
  for (const Case& c : {Case{"pending sums", "web_tlogofflinepay", 90003},
                        Case{"closure log", "web_tclosurelog", 90004}}) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(fixture_->db().Exec(std::string("RENAME TABLE ") + c.table + " TO away"));
    tests::support::LogCapture log;
    auto u = users().Get(ctx_, Value::Int(static_cast<int64_t>(c.id)), {true});
    // Put back before the result is checked. A failed assertion leaves the test at once and would
    // leave the table under its other name.
    ASSERT_TRUE(fixture_->db().Exec(std::string("RENAME TABLE away TO ") + c.table));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ID, c.id);
    if (c.id == 90003) {
      EXPECT_EQ(u->Money, 100);  // the stored money, without the pending -50
      EXPECT_EQ(u->NickName, "pending");
    } else {
      EXPECT_EQ(u->UserState, -61);  // closed, without the closure columns
      EXPECT_EQ(u->ClosureCause, "");
    }
    EXPECT_NE(log.Text().find("[GetDBUserDataByID] SQL exec error: "), std::string::npos);
    EXPECT_NE(log.Text().find("(params: " + std::to_string(c.id) + ")"), std::string::npos)
        << log.Text();
  }
}

TEST_F(LookupTest, RowsByAccountName) {
  auto& db = fixture_->db();
  // The accounts lie in the separate `sensitive` database, so rows of an interrupted run may still
  // be there and would add to the expected lists. The same rows are deleted again once the reads
  // are done.
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts WHERE username='u2-lookup'"));
  // Three accounts share one name and differ in `userfrom`. The middle one points to user 12345,
  // who has no user row.
  ASSERT_TRUE(db.Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (90001, 'u2-lookup', 1), "
      "(12345, 'u2-lookup', 2), (90002, 'u2-lookup', 3)"));
  // Reduces rows to their ids. An empty row gives "", so an account without a user keeps its place
  // in the list and can be seen there.
  auto ids = [](const std::vector<shared::db::OneRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Get("ID"));
    return out;
  };
  using V = std::vector<std::string>;
  // The rows are inserted in the order of both the name index and the table, so the order of the
  // account rows does not depend on the plan the server picks.
  EXPECT_EQ(ids(GetDBUserDataByName(main_.get(), "u2-lookup", {3})), V({"90002"}));
  EXPECT_EQ(ids(GetDBUserDataByName(main_.get(), "u2-lookup")), V({"90001", "", "90002"}));
  // Two `userfrom` values act as none: the account with 3 is in the result although {1, 2} was
  // asked for. The filter counts when exactly one value is given, like the single flag of Get.
  EXPECT_EQ(ids(GetDBUserDataByName(main_.get(), "u2-lookup", {1, 2})), V({"90001", "", "90002"}));
  EXPECT_EQ(ids(GetDBUserDataByName(main_.get(), "nobody")), V());
  // An account without a user row yields one empty row, while an unknown name yields no rows.
  // Callers have to test the row as well as the length of the list.
  EXPECT_TRUE(GetDBUserDataByName(main_.get(), "u2-lookup", {2})[0].empty());
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts WHERE username='u2-lookup'"));

  // A failed read is logged with the name, shortened when it is a phone number.
  ASSERT_TRUE(db.Exec("RENAME TABLE sensitive.accounts TO sensitive.accounts_away"));
  tests::support::LogCapture log;
  const auto plain = GetDBUserDataByName(main_.get(), "u2-lookup", {3});
  const auto phone = GetDBUserDataByName(main_.get(), "13712345678", {3});
  // Restored before the expectations, so that a failed check does not leave the accounts table
  // missing.
  ASSERT_TRUE(db.Exec("RENAME TABLE sensitive.accounts_away TO sensitive.accounts"));
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(phone.empty());
  EXPECT_TRUE(log.Contains("(params: u2-lookup, userfrom: [3])")) << log.Text();
  // Of a phone number the first 3 digits and the length are shown: "13712345678" becomes
  // "137...(11)". A login token shows 4 characters instead.
  EXPECT_TRUE(log.Contains("(params: 137...(11), userfrom: [3])")) << log.Text();
  EXPECT_FALSE(log.Contains("13712345678")) << log.Text();
}

// The lookup of guest login: a user row that cannot be read fails the lookup (a caller told "no
// such user" would make a new guest); an account whose user has no row is an empty row.
TEST_F(LookupTest, AccountUsersFailWhereAUserRowCannotBeRead) {
  auto& db = fixture_->db();
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts WHERE username='u3-lookup'"));
  ASSERT_TRUE(
      db.Exec("INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES "
              "(90001, 'u3-lookup', 1), (12345, 'u3-lookup', 2), (90004, 'u3-lookup', 3)"));
  // `read` run while `table` is renamed out of the way.
  auto with_table_away = [&](const char* table, const std::function<void()>& read) {
    // A fatal assertion ends this lambda alone, so `read` is skipped when the rename fails, and
    // the test goes on with a result that was not filled.
    ASSERT_TRUE(db.Exec(std::string("RENAME TABLE ") + table + " TO away"));
    read();
    ASSERT_TRUE(db.Exec(std::string("RENAME TABLE away TO ") + table));
  };
  // This account exists but its user 12345 has no row. That is a successful answer of one account
  // with an empty user, and must stay distinct from the failures below.
  auto none = GetDBAccountUsersByName(main_.get(), "u3-lookup", {2});
  ASSERT_TRUE(none) << none.error().text();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_TRUE(none->front().user.empty());
  struct Case {
    const char* table;  // renamed out of the way
    int64_t userfrom;   // 90004 is closed, so its closure log is read
  };
  // One case for each table that goes into a user's row. Account 1 belongs to 90001, for whom the
  // first three are read; the closure log needs account 3, whose user 90004 is closed.
  for (const Case& c : {Case{"tusertable", 1}, Case{"tusertableex", 1},
                        Case{"web_tlogofflinepay", 1}, Case{"web_tclosurelog", 3}}) {
    SCOPED_TRACE(c.table);
    tests::support::LogCapture log;
    // Starts as a success with an empty list. If the read did not run, this value remains and the
    // assertion that a failure came back does not hold.
    std::expected<std::vector<AccountUser>, lib::Error> got;
    with_table_away(c.table,
                    [&] { got = GetDBAccountUsersByName(main_.get(), "u3-lookup", {c.userfrom}); });
    ASSERT_FALSE(got) << got->size() << " accounts";
    // The error names the table that could not be read, which ties the failure to this case and
    // not to some other problem.
    EXPECT_NE(got.error().text().find(c.table), std::string::npos) << got.error().text();
    EXPECT_NE(log.Text().find("[GetDBUserDataByID] SQL exec error: "), std::string::npos);
    // The rows as every other lookup reads them are still answered where the main row is read.
    if (std::string_view(c.table) != "tusertable") {
      std::vector<shared::db::OneRow> rows;
      with_table_away(c.table,
                      [&] { rows = GetDBUserDataByName(main_.get(), "u3-lookup", {c.userfrom}); });
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_FALSE(rows[0].empty());
    }
  }
  auto ok = GetDBAccountUsersByName(main_.get(), "u3-lookup", {1});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().user.Get("ID"), "90001");
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts WHERE username='u3-lookup'"));
}

TEST_F(LookupTest, DissolveAndCmdMsgSendTheirRequests) {
  LiveReply(Body(Live(90011, 1), false));  // locked in room 77
  // The room number is not passed in: Dissolve looks the user up and takes both the room, 77, and
  // the hall server from the live and login data.
  ASSERT_TRUE(Dissolve(users(), ctx_, 90011));
  auto kick = fake_.WaitRequest(0x500D);
  ASSERT_TRUE(kick) << kick.error();
  EXPECT_EQ(kick->fields["UserID"], "90011");
  EXPECT_EQ(kick->fields["RoomID"], "77");
  ASSERT_TRUE(kick->frame.route);
  EXPECT_EQ(kick->frame.route->to, kHall);

  handler::RespUser free_user = Live(90011, 1);
  free_user.MoneyRoomID = 0;
  LiveReply(handler::WriteRespUser(free_user));
  // A user in no room needs nothing sent, which counts as success. The same holds for an offline
  // user without a room; the request count near the end confirms that neither sent anything.
  EXPECT_TRUE(Dissolve(users(), ctx_, 90011));
  EXPECT_TRUE(Dissolve(users(), ctx_, 90002));  // offline and in no room
  auto missing = Dissolve(users(), ctx_, 12345);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user not exist");

  ASSERT_TRUE(CmdMsg(users(), 90011, "open shop"));
  auto cmd = fake_.WaitRequest(0x5634);
  ASSERT_TRUE(cmd) << cmd.error();
  EXPECT_EQ(cmd->fields["UserID"], "90011");
  EXPECT_EQ(cmd->fields["ClientType"], "65535");
  EXPECT_EQ(cmd->fields["Cmd"], "open shop");
  ASSERT_TRUE(cmd->frame.route);
  EXPECT_EQ(cmd->frame.route->to, kHall);
  {
    tests::support::LogCapture log;
    // For an offline user the caller gets the error but the log stays quiet, since this is an
    // ordinary state.
    auto offline = CmdMsg(users(), 90002, "x");
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().text().ends_with("user not exist")) << offline.error().text();
    // 2^33 = 8589934592 does not fit a 32-bit user id. Unlike the offline case this failure is
    // logged.
    auto refused = CmdMsg(users(), uint64_t{1} << 33, "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(log.Text().find("[CmdMsg] "), std::string::npos);
    EXPECT_NE(log.Text().find(" : 8589934592"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("user not exist"), std::string::npos) << log.Text();
  }
  // One request of each kind in total. The calls that had nothing to send or that failed left no
  // request behind.
  EXPECT_EQ(fake_.CountRequests(0x500D), 1u);
  EXPECT_EQ(fake_.CountRequests(0x5634), 1u);

  // A cached record keeps its locked room while the user is offline: nothing to address.
  CacheOn();
  // Built from the stored row and given a room by hand, because an offline user gets no room from
  // live data. The cache is turned on just before, so the steps above worked without it and this
  // one finds the planted record.
  User stored = InitUserByRow(*GetDBUserDataByID(main_.get(), 90005));
  stored.LockRoomID = 5;
  ASSERT_TRUE(cache_->SetInfo(stored));
  auto offline_room = Dissolve(users(), ctx_, 90005);
  ASSERT_FALSE(offline_room);
  EXPECT_EQ(offline_room.error().text(), "user not exist");
  EXPECT_EQ(fake_.CountRequests(0x500D), 1u);
}

TEST_F(LookupTest, CacheStoresACopyWithoutVolatileFields) {
  CacheOn();
  LiveReply(Body(Live(90011, 1), false));
  // The counter is shared by the whole process and earlier tests may have raised it, so the checks
  // compare against its value at the start.
  const int64_t hits = env::UserCacheInfoHit.Get();
  auto u = users().Get(ctx_, Value::Int(90011));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Money, 777);
  EXPECT_TRUE(u->LoginData);
  // The caller's record carries the password bytes from the database, but the cached entry must
  // not. A record that comes from a cache hit therefore has an empty password.
  EXPECT_EQ(u->password, "\x0A\x0B");
  auto entry = Entry(90011);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("password"), std::string::npos);
  User cached;
  ASSERT_TRUE(Codec.Decode(*entry, cached));
  // The entry is a separate copy with its changing fields cleared. Clearing them in the caller's
  // own record would have lost the 777 checked above.
  EXPECT_EQ(cached.Money, 0);
  EXPECT_EQ(cached.BankMoney, 0);
  EXPECT_EQ(cached.XZMoney, 0);
  EXPECT_EQ(cached.Ingot, 0);
  EXPECT_EQ(cached.TireTime, 0);
  EXPECT_EQ(cached.LastLoginIP, "");
  EXPECT_FALSE(cached.LoginData);
  EXPECT_EQ(cached.NickName, "online1");  // stored before the live data was applied
  // In Redis -1 means that the key exists without an expiry, which is what a `key_timeout` of 0
  // asks for; a missing key would answer -2.
  EXPECT_EQ(info_->client().Do({"TTL", "90011"})->integer, -1);
  // The first lookup was a miss, and storing an entry does not count as a hit.
  EXPECT_EQ(env::UserCacheInfoHit.Get(), hits);

  // A hit answers the cached form and counts.
  auto hit = users().Get(ctx_, Value::Int(90011), {true});
  ASSERT_TRUE(hit);
  // Without login data nothing is laid over the cached record, so writing it out again gives the
  // entry byte for byte.
  EXPECT_EQ(ToJSON(hit), *entry);
  EXPECT_TRUE(hit->password.empty());
  EXPECT_EQ(env::UserCacheInfoHit.Get(), hits + 1);

  // A lookup without the cache refreshes the entry.
  ASSERT_TRUE(fixture_->db().Exec("UPDATE tusertable SET NickName='renamed' WHERE ID=90011"));
  // The old name proves that the entry is still in use: a change made directly in the database is
  // not seen by cached lookups.
  EXPECT_EQ(users().Get(ctx_, Value::Int(90011), {true})->NickName, "online1");
  auto fresh = users().ByIDWithoutCache(ctx_, 90011);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->NickName, "在线");  // the live data over the stored name
  ASSERT_TRUE(Codec.Decode(*Entry(90011), cached));
  // The entry got the new stored name and not the live one, because the copy is made before the
  // live data is applied.
  EXPECT_EQ(cached.NickName, "renamed");
}

// The cache read that goes with the lock's first poll is not used when that poll met a held
// lock: the record is read again once the lock is gone, and counts once.
TEST_F(LookupTest, CachedRecordIsReadAfterAHeldLockGoes) {
  CacheOn();
  ASSERT_TRUE(users().Get(ctx_, Value::Int(90001), {true}));  // fills the entry
  auto entry = Entry(90001);
  ASSERT_TRUE(entry);
  // A version of the record that differs from the current entry in its nickname, prepared in
  // advance so that the holder of the lock can write it in one step.
  User changed;
  ASSERT_TRUE(Codec.Decode(*entry, changed));
  changed.NickName = "written under the lock";
  auto changed_bytes = Codec.Encode(changed);
  ASSERT_TRUE(changed_bytes);

  lib::redis::Options lock_options;
  lock_options.addr = *tests::support::RedisFromEnv();
  lock_options.database = 2;
  auto lock_client = ConnectRedis(lock_options);
  ASSERT_TRUE(lock_client);
  std::atomic<int> pauses{0};
  // The holder rewrites the entry and lets go during the first pause.
  LockClock clock{RealLockClock().now, [&](std::chrono::milliseconds) {
                    if (++pauses == 1) {
                      ASSERT_TRUE(info_->client().Set("90001", *changed_bytes));
                      ASSERT_TRUE(locks_->client().Del({"90001"}));
                    }
                  }};
  // users() picks up this lock on its next call. The entry was filled earlier through the original
  // lock, so the pause count begins with the lookup examined here.
  lock_ = std::make_shared<OperationLock>(*lock_client, clock);
  // The stamp comes from the clock the lock itself uses, so the lock is seen as freshly taken.
  ASSERT_TRUE(locks_->client().Set("90001", std::to_string(clock.now()), std::chrono::seconds(5)));
  const int64_t hits = env::UserCacheInfoHit.Get();
  auto u = users().Get(ctx_, Value::Int(90001), {true});
  ASSERT_TRUE(u);
  // The first poll also brought back the old entry. Answering "玩家<一>" here would mean that a
  // record read while another holder was changing it had been used.
  EXPECT_EQ(u->NickName, "written under the lock");
  // One pause: the first poll met the lock, the second found it gone.
  EXPECT_EQ(pauses.load(), 1);
  // Two reads of the entry were made, but the discarded one is not counted, so the count grows by
  // 1.
  EXPECT_EQ(env::UserCacheInfoHit.Get(), hits + 1);

  // A free lock: the read made with the poll is the answer.
  auto again = users().Get(ctx_, Value::Int(90001), {true});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->NickName, "written under the lock");
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_EQ(env::UserCacheInfoHit.Get(), hits + 2);
}

TEST_F(LookupTest, BadEntriesAreLoggedMisses) {
  CacheOn(100);
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end: 2 bytes and the 7 letters of "garbage" make 9.
  ASSERT_TRUE(info_->client().Set("90003", std::string("\x00\x01garbage", 9)));
  User other = InitUserByRow(*GetDBUserDataByID(main_.get(), 90006));
  // A well-formed record of user 90006 under the key of 90005. Decoding succeeds, so only the
  // comparison of the id with the key can keep the wrong user from being answered.
  ASSERT_TRUE(info_->client().Set("90005", *Codec.Encode(other)));
  tests::support::LogCapture log;
  auto u = users().Get(ctx_, Value::Int(90003), {true});
  ASSERT_TRUE(u);
  // Loaded from the database: 100 with the pending -50. A bad entry costs a log line and a load,
  // not the lookup.
  EXPECT_EQ(u->Money, 50);
  EXPECT_TRUE(
      log.Contains("failed to decode user info cache: cached user is not valid JSON "
                   "(userid: 90003)"))
      << log.Text();
  auto v = users().Get(ctx_, Value::Int(90005), {true});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->NickName, "notclosed");
  EXPECT_TRUE(
      log.Contains("failed to decode user info cache: the entry holds user 90006 (userid: 90005)"))
      << log.Text();
  // Both entries were overwritten by the loads, with the lifetime of key_timeout.
  User back;
  EXPECT_TRUE(Codec.Decode(*Entry(90003), back));
  EXPECT_EQ(back.ID, 90003u);
  // Anything from 1 to 100 is accepted, since time passes between the write and this question. The
  // planted entry had no expiry, so a positive value also proves that it was replaced.
  const int64_t ttl = info_->client().Do({"TTL", "90005"})->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);
}

TEST_F(LookupTest, CacheSwitchedOffIsNotUsed) {
  CacheOn();
  // An entry that would be noticed if it were touched: reading it would log a decoding failure,
  // and a load with the cache on would overwrite it.
  ASSERT_TRUE(info_->client().Set("90004", "garbage"));
  // Changes the snapshot alone. `cache_` still points to a working cache, so the switch is what
  // keeps the lookup away from it.
  StoreConfig(false);
  tests::support::LogCapture log;
  auto u = users().Get(ctx_, Value::Int(90004), {true});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->UserState, -61);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(Entry(90004), "garbage");
  EXPECT_FALSE(users().ActiveCache());
}

TEST_F(LookupTest, RedisDownServesTheDatabase) {
  StoreConfig(true);
  lib::redis::Options down;
  down.addr = "127.0.0.1:1";
  down.dial_timeout = 2000ms;
  // Creating a client succeeds although nothing answers at the address, so the failure appears at
  // the first command. This stands for a Redis that goes down after start-up.
  auto info = lib::redis::Client::New(down);
  down.database = 1;
  auto registration = lib::redis::Client::New(down);
  ASSERT_TRUE(info && registration);
  // Only the cache is unreachable. The operation lock keeps its working connection, so the lookup
  // gets past the lock and reaches the database.
  cache_ = std::make_shared<redisUserCache>(std::move(*info), std::move(*registration));
  tests::support::LogCapture log;
  auto u = users().Get(ctx_, Value::Int(90003), {true});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Money, 50);
  EXPECT_TRUE(log.Contains("failed to get user info cache: ")) << log.Text();
  EXPECT_TRUE(log.Contains("(userid: 90003)")) << log.Text();
  // The load after the failed read still tries to store the record, so one lookup logs both a
  // failed read and a failed write.
  EXPECT_TRUE(log.Contains("failed to set user info cache: ")) << log.Text();
  auto cache = cache_;
  // A failed check answers 0, the same as an unknown name, so a caller cannot take 0 as proof that
  // the name is free. The failed writes answer false.
  EXPECT_EQ(cache->IsRegistered("alice", 2), 0);
  EXPECT_FALSE(cache->Register("alice", 2, 1));
  EXPECT_FALSE(cache->CancelRegister("alice", 2));
  EXPECT_TRUE(log.Contains("failed to check user register state via redis: ")) << log.Text();
  EXPECT_TRUE(log.Contains("failed to set user register cache: ")) << log.Text();
  EXPECT_TRUE(log.Contains("failed to del user register cache: ")) << log.Text();
}

TEST_F(LookupTest, RegistrationEntries) {
  CacheOn();
  auto reg = tests::support::TestRedis::Open(1, "user_lookup");
  ASSERT_TRUE(reg);
  lib::redis::Client& db1 = (*reg)->client();
  const std::string name = (*reg)->Key("alice");
  auto cache = cache_;
  const int64_t hits = env::UserCacheRegisterHit.Get();
  tests::support::LogCapture log;

  EXPECT_EQ(cache->IsRegistered(name, 2), 0);  // a miss: silent
  EXPECT_EQ(log.Text(), "");
  // The key is the name, an underscore and the number given as the second argument, here "_2".
  ASSERT_TRUE(db1.Set(name + "_2", "abc"));
  EXPECT_EQ(cache->IsRegistered(name, 2), 0);
  EXPECT_TRUE(log.Contains(R"(failed to check user register state via redis: strconv.ParseInt: )"
                           R"(parsing \"abc\": invalid syntax, key: )" +
                           name + "_2"))
      << log.Text();
  // A name that is a phone number is shortened in the key the line quotes.
  const std::string phone = "13712345678";
  // This key is the bare phone number with its suffix and is not tied to this test, so it is
  // removed right after the check.
  ASSERT_TRUE(db1.Set(phone + "_2", "abc"));
  EXPECT_EQ(cache->IsRegistered(phone, 2), 0);
  (void)db1.Del({phone + "_2"});
  EXPECT_TRUE(log.Contains("invalid syntax, key: 137...(11)_2")) << log.Text();
  EXPECT_FALSE(log.Contains(phone)) << log.Text();
  // Twenty digits, beyond the signed 64-bit limit of 9223372036854775807. It is logged and
  // answered as 0, not cut to the limit.
  ASSERT_TRUE(db1.Set(name + "_2", "99999999999999999999"));
  EXPECT_EQ(cache->IsRegistered(name, 2), 0);
  EXPECT_TRUE(log.Contains("value out of range")) << log.Text();
  ASSERT_TRUE(db1.Set(name + "_2", "+7"));
  EXPECT_EQ(cache->IsRegistered(name, 2), 7);
  ASSERT_TRUE(db1.Set(name + "_2", "-3"));
  EXPECT_EQ(cache->IsRegistered(name, 2), -3);  // returned as it is; callers test above 0
  // Of the values read so far 7 counted and -3 did not: a hit is a value above 0. The stored "0"
  // below leaves the count unchanged as well.
  EXPECT_EQ(env::UserCacheRegisterHit.Get(), hits + 1);
  ASSERT_TRUE(db1.Set(name + "_2", "0"));
  EXPECT_EQ(cache->IsRegistered(name, 2), 0);
  EXPECT_EQ(env::UserCacheRegisterHit.Get(), hits + 1);

  EXPECT_TRUE(cache->Register(name, 2, 90001));
  EXPECT_EQ(*db1.Get(name + "_2"), "90001");
  EXPECT_EQ(db1.Do({"TTL", name + "_2"})->integer, -1);
  EXPECT_EQ(cache->IsRegistered(name, 2), 90001);
  EXPECT_EQ(env::UserCacheRegisterHit.Get(), hits + 2);
  EXPECT_TRUE(cache->CancelRegister(name, 2));
  // The command succeeded and the key is gone; the outer value is Redis's answer, the inner one
  // the entry.
  EXPECT_EQ(*db1.Get(name + "_2"), std::nullopt);
  EXPECT_TRUE(cache->CancelRegister(name, 2));  // never existed now: still true

  CacheOn(60);
  // Uses `cache_` because `cache` still holds the previous object, which writes entries without
  // expiry. The lifetime of 60 applies to the new one.
  EXPECT_TRUE(cache_->Register(name, 3, 7));
  const int64_t ttl = db1.Do({"TTL", name + "_3"})->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  EXPECT_TRUE(cache_->CancelRegister(name, 3));
}

// Clients of the test Redis on database 1 (a new connection starts on database 0).
int ClientsOnDatabase1(lib::redis::Client& c) {
  // The search text includes the spaces around "db=1", so a client on database 10 or higher is not
  // counted. A failed command gives -1, which is no valid count.
  auto list = c.Do({"CLIENT", "LIST"});
  if (!list) return -1;
  int n = 0;
  for (size_t at = list->str.find(" db=1 "); at != std::string::npos;
       at = list->str.find(" db=1 ", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(LookupTest, OpenUserCacheOnlyWhenEnabledAtStart) {
  const int before = ClientsOnDatabase1(info_->client());
  StoreConfig(false);
  // A disabled cache is a success with a null pointer, so both the result and the pointer in it
  // have to be tested.
  auto off = OpenUserCache(*cfg::Data());
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(*off);
  EXPECT_EQ(ClientsOnDatabase1(info_->client()), before);
  // The object decides together with the switch: without a cache from start-up, turning the switch
  // on gives ActiveCache nothing to return.
  StoreConfig(true);  // switched on later: still no cache
  EXPECT_FALSE(Lookup(*lock_, off->get(), main_.get(), *platform_link_->engine()).ActiveCache());
  {
    tests::support::LogCapture log;
    auto on = OpenUserCache(*cfg::Data());
    ASSERT_TRUE(on) << on.error().text();
    EXPECT_EQ(log.Text(), "");
    ASSERT_TRUE(*on);
    EXPECT_TRUE(Lookup(*lock_, on->get(), main_.get(), *platform_link_->engine()).ActiveCache());
    // One more client on database 1 while the cache is open, the connection for registrations. The
    // unchanged count above shows that a disabled cache did not connect there.
    EXPECT_EQ(ClientsOnDatabase1(info_->client()), before + 1);
  }

  // A Redis that does not answer the PING is an error, which start-up ends the process with.
  auto bad = std::make_shared<cfg::Config>(*cfg::Data());
  bad->Server.UserCache.Addr = "127.0.0.1:1";
  cfg::Store(bad);
  EXPECT_FALSE(OpenUserCache(*cfg::Data()));
}

TEST_F(LookupTest, SharedRedisDatabaseIsReported) {
  cfg::Config c;
  c.Server.EnableUserCache = true;
  c.Server.UserCache.Addr = "127.0.0.1:6379";
  c.Server.Redis = cfg::redisConfig{};
  c.Server.Redis->Addr = "127.0.0.1:6379";
  tests::support::LogCapture log;
  CheckUserCacheRedis(c);
  EXPECT_TRUE(
      log.Contains("redis and usercache share database 0 of 127.0.0.1:6379: operation "
                   "locks and cached records use the same keys"))
      << log.Text();
  // Kept as the reference: the following calls must not add a line, so the text has to be the same
  // at the end.
  const std::string first = log.Text();
  // From here each call breaks one condition and restores the one before: another database, the
  // cache switched off, another port. So each condition is shown to be needed for the report.
  c.Server.Redis->Database = 2;
  CheckUserCacheRedis(c);
  c.Server.Redis->Database = 0;
  c.Server.EnableUserCache = false;
  CheckUserCacheRedis(c);
  c.Server.EnableUserCache = true;
  c.Server.UserCache.Addr = "127.0.0.1:6380";
  CheckUserCacheRedis(c);
  EXPECT_EQ(log.Text(), first);
}

TEST_F(LookupTest, UpdateTypeSetsIsTolvaneByBrand) {
  User u;
  // The body's "7" is sent as 1, so it is passed on as a yes or no and not as the number itself.
  // `userfrom` becomes the request's UserType.
  APIReqParams params(
      {{"id", "90011"}, {"username", "player01"}, {"userfrom", "2"}, {"is_tolvane", "7"}});
  ASSERT_TRUE(u.UpdateType(platform_link_->engine().get(), params));
  auto first = fake_.WaitRequest(0x5630);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->fields["UserID"], "90011");
  EXPECT_EQ(first->fields["UserName"], "player01");
  EXPECT_EQ(first->fields["UserType"], "2");    // the userfrom field of the body
  EXPECT_EQ(first->fields["ClientType"], "1");  // the is_tolvane field of the body
  auto config = std::make_shared<cfg::Config>(*cfg::Data());
  config->Server.DBBrandID = 1;
  // With brand 1 the same parameters must give ClientType 0. The two calls differ in this setting
  // alone, so it overrides the field of the body.
  cfg::Store(config);
  ASSERT_TRUE(u.UpdateType(platform_link_->engine().get(), params));
  // The last argument skips the request already examined. Without it the first 0x5630 would be
  // found again and its "1" compared.
  auto second = fake_.WaitRequest(0x5630, fp::kWait, 1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->fields["ClientType"], "0");
}

}  // namespace
}  // namespace kovo::user
