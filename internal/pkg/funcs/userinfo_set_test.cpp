// The user-info changes on the test MariaDB (fixture users), the user cache in the test Redis and
// the fake platform behind a real request engine.
#include "internal/pkg/funcs/userinfo_set.h"

#include <gtest/gtest.h>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/kafka_method.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "internal/pkg/user/testing/store_test_support.h"
#include "pkg/platformsdk/handler/handler.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::funcs {
namespace {

namespace fp = tests::fakes::platform;
using lib::hprose::Value;
using Row = std::map<std::string, std::string>;
using Params = std::map<std::string, Value>;

// Frame ids by which the tests pick the two sync requests out of what the fake platform recorded:
// kFace for the face sync, kSetCity for the city sync.
constexpr uint16_t kFace = 0x5010;
constexpr uint16_t kSetCity = 0x5013;
constexpr uint16_t kHall = 101;
// Thirty-two hex digits, the text form of a 16-byte id. AddOnline decodes it into the fake user's
// session.
constexpr char kSession[] = "0011223344556677889900aabbccddee";

class SetUserInfoTest : public ::testing::Test {
 protected:
  // The order matters. The config is stored first because OpenDatabases and NewRedisUserCache are
  // both fed from cfg::Data(), and users_ is built last because it takes the lock, the cache, the
  // main database and the engine made by the steps before it.
  void SetUp() override {
    user::OpenStoreDatabase(fixture_);
    if (!fixture_) return;
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = user::MainDBConfig(fixture_->settings());
    config->Server.EnableUserCache = true;
    config->Server.UserCache.Addr = *tests::support::RedisFromEnv();
    cfg::Store(config);
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    auto info = tests::support::TestRedis::Open(0, "userinfo_set");
    ASSERT_TRUE(info) << info.error().text();
    info_ = std::move(*info);
    // Records left by an earlier run would otherwise answer the first lookups with old values
    // instead of those of the fixture's tables.
    ClearCache();
    auto cache = user::NewRedisUserCache(cfg::Data()->Server.UserCache);
    ASSERT_TRUE(cache) << cache.error().text();
    cache_ = std::move(*cache);
    // No test holds an operation lock: the lookups find every user free.
    lib::redis::Options lock_options;
    lock_options.addr = *tests::support::RedisFromEnv();
    lock_options.database = 2;
    auto lock_client = user::ConnectRedis(lock_options);
    ASSERT_TRUE(lock_client) << lock_client.error().text();
    lock_ = std::make_unique<user::OperationLock>(std::move(*lock_client));
    auto platform = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(platform) << platform.error();
    platform_link_ = std::move(*platform);
    users_ =
        std::make_unique<user::Lookup>(*lock_, cache_.get(), main(), *platform_link_->engine());
  }
  // users_ goes first because it was given the engine that platform_link_ owns. The empty config
  // then replaces the one pointing at this test's database, which later tests in the same process
  // would otherwise read.
  void TearDown() override {
    if (!fixture_) return;
    users_.reset();
    platform_link_.reset();
    ClearCache();
    cfg::Store(std::make_shared<cfg::Config>());
  }
  // A cached user sits under its bare decimal id, for example the key "90001". The range covers
  // the fixture ids the tests change, and a key that is absent is no failure, so the result of Del
  // is dropped.
  void ClearCache() {
    for (int id = 90001; id <= 90012; ++id) (void)info_->client().Del({std::to_string(id)});
  }
  // Makes the user online for the fake platform, with a session and a hall. A user not added here
  // is offline, and its changes then send neither a face nor a city request.
  void AddOnline(uint32_t id) {
    fp::FakeUser u;
    u.id = id;
    platformsdk::handler::DecodeGUIDText(kSession, u.session);
    u.hall = kHall;
    fake_.AddUser(u);
  }
  // The first row of `sql`, NULL written as "NULL".
  Row Get(const std::string& sql) {
    auto rows = fixture_->db().Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().text();
    // A failed query has already failed the test, and the empty row lets the caller carry on:
    // looking up a column in it gives "". A query without rows also gives "", so a missing row can
    // be told from a stored null, which reads "NULL".
    if (!rows) return {};
    Row out;
    auto next = (*rows)->Next();
    if (next && *next) {
      for (size_t i = 0; i < (*rows)->Columns().size(); ++i) {
        out[(*rows)->Columns()[i]] = (*rows)->IsNull(i) ? "NULL" : (*rows)->Values()[i];
      }
    }
    return out;
  }
  Row Main(uint64_t id) {
    return Get(
        "SELECT NickName,Sex,AvatarID,AvatarImg,app_id,channel_id,devicecode,TireTime "
        "FROM tusertable WHERE ID=" +
        std::to_string(id));
  }
  // The city is kept in tusertableex under UserID, apart from the columns that Main reads, so a
  // change of city has to be checked with a query of its own.
  std::string City(uint64_t id) {
    return Get("SELECT City FROM tusertableex WHERE UserID=" + std::to_string(id))["City"];
  }
  // Reads through the same cache object that users_ works with, so a test sees the record that the
  // setters left there.
  std::optional<user::User> Cached(uint64_t id) { return cache_->GetInfo(id); }
  // There are three outcomes to tell apart: the value "ok", a value holding a refusal text such as
  // "user not exist", and an error when a parameter has the wrong type. Checking only that the
  // result has a value therefore doesn't prove that the change was made.
  std::expected<std::string, lib::Error> Set(uint64_t id, Params params) {
    return SetUserInfo(*users_, no_kafka_, Value::Int(static_cast<int64_t>(id)), params, ctx_);
  }

  // The main database the test opened.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  // Members are destroyed in reverse order of declaration, so each one is declared after those it
  // depends on: users_ after the cache, the lock and the link, and platform_link_ after the fake
  // it talks to. Keep that order when adding a member.
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  std::unique_ptr<tests::support::TestRedis> info_;
  std::unique_ptr<user::redisUserCache> cache_;
  std::unique_ptr<user::OperationLock> lock_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  std::unique_ptr<user::Lookup> users_;
  lib::hprose::Context ctx_;
  // The promotion changes find no producer, as in a service without a `kafka` section.
  const user::KafkaWriter no_kafka_{nullptr, funcs::DorvikTopic};
};

TEST_F(SetUserInfoTest, ChangeMapsOfAnOfflineUser) {
  // 90001 starts as: NickName "玩家<一>", Sex 257 (1 in the record's one byte), AvatarID 7,
  // AvatarImg "face/1.png", app_id 11, channel_id 22, City 4403.
  struct Case {
    // Printed by SCOPED_TRACE when a check of this case fails. The texts after params are the
    // whole state expected once the change is done, not only the columns it touches.
    const char* rule;
    Params params;
    std::string nick, sex, avatar_id, avatar_img, app, channel, city;
  };
  // The cases run in order on one user, and each starts from what the one before left, so
  // inserting or moving a case shifts the expectations after it. Sex shows this: 257 at first, 2
  // from the text "2", still 2 after the empty text, 0 from "x", 300 - 256 = 44 from 300, then -1,
  // which the double 2.5 leaves alone. Texts count as numbers for sex, city and channel_id, but
  // not for avatarid.
  const Case cases[] = {
      {"unknown names only",
       {{"other", Value::String("x")}},
       "玩家<一>",
       "257",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"an unchanged nickname",
       {{"nickname", Value::String("玩家<一>")}},
       "玩家<一>",
       "257",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"a new nickname",
       {{"nickname", Value::String("alice")}},
       "alice",
       "257",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"sex as the text 2",
       {{"sex", Value::String("2")}},
       "alice",
       "2",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"sex as an empty text",
       {{"sex", Value::String("")}},
       "alice",
       "2",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"sex as the text x",
       {{"sex", Value::String("x")}},
       "alice",
       "0",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"sex 300 wraps to one byte",
       {{"sex", Value::Int(300)}},
       "alice",
       "44",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"sex -1", {{"sex", Value::Int(-1)}}, "alice", "-1", "7", "face/1.png", "11", "22", "4403"},
      {"sex as a double or a list",
       {{"sex", Value::Double(2.5)}},
       "alice",
       "-1",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"avatarid as a text is ignored",
       {{"avatarid", Value::String("5")}},
       "alice",
       "-1",
       "7",
       "face/1.png",
       "11",
       "22",
       "4403"},
      {"avatarurl with quotes",
       {{"avatarurl", Value::String("javascript:'\"x")}},
       "alice",
       "-1",
       "7",
       "javascript:'\"x",
       "11",
       "22",
       "4403"},
      {"avatarid 5 clears the image and ignores hdavatar",
       {{"avatarid", Value::Int(5)}, {"hdavatar", Value::String("http://hd/1.png")}},
       "alice",
       "-1",
       "5",
       "NULL",
       "11",
       "22",
       "4403"},
      {"city as a text",
       {{"city", Value::String("110000")}},
       "alice",
       "-1",
       "5",
       "NULL",
       "11",
       "22",
       "110000"},
      {"city -5 is stored",
       {{"city", Value::Int(-5)}},
       "alice",
       "-1",
       "5",
       "NULL",
       "11",
       "22",
       "-5"},
      {"app and channel ids",
       {{"app_id", Value::Int(3)}, {"channel_id", Value::String("4")}},
       "alice",
       "-1",
       "5",
       "NULL",
       "3",
       "4",
       "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Set(90001, c.params);
    ASSERT_TRUE(r) << r.error().text();
    // The answer is "ok" also when nothing was changed, as for unknown names, so the rows below
    // are what shows the effect.
    EXPECT_EQ(*r, "ok");
    Row m = Main(90001);
    EXPECT_EQ(m["NickName"], c.nick);
    EXPECT_EQ(m["Sex"], c.sex);
    EXPECT_EQ(m["AvatarID"], c.avatar_id);
    EXPECT_EQ(m["AvatarImg"], c.avatar_img);
    EXPECT_EQ(m["app_id"], c.app);
    EXPECT_EQ(m["channel_id"], c.channel);
    EXPECT_EQ(City(90001), c.city);
    // SetUp emptied the cache, so even the first case, which changes nothing, must have put the
    // user's record there.
    auto cached = Cached(90001);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->NickName, c.nick);
    // The table column is wider than the record's signed byte. The first cases keep 257 in the
    // table while the cached record holds 257 - 256 = 1; 44 and -1 fit and are equal in both.
    EXPECT_EQ(cached->Sex, static_cast<int8_t>(std::stoi(c.sex)));
    EXPECT_EQ(std::to_string(cached->AvatarID), c.avatar_id);
    // The record has no null for the image: NULL in the table is an empty text in the cache.
    EXPECT_EQ(cached->AvatarImg, c.avatar_img == "NULL" ? "" : c.avatar_img);
    EXPECT_EQ(std::to_string(cached->City), c.city);
  }
  // 90001 was never added to the fake, so the changes of face and city above, 110000 included,
  // must not have sent anything.
  EXPECT_EQ(fake_.CountRequests(kFace), 0u);
  EXPECT_EQ(fake_.CountRequests(kSetCity), 0u);
}

TEST_F(SetUserInfoTest, TypeErrorsAndRefusals) {
  // An unknown user is an ordinary answer text, not an error, which is why the result can be
  // dereferenced at once.
  EXPECT_EQ(*Set(1, {{"nickname", Value::String("x")}}), "user not exist");
  auto bad_nick = Set(90002, {{"nickname", Value::Int(5)}});
  ASSERT_FALSE(bad_nick);
  EXPECT_EQ(bad_nick.error().text(), "interface conversion: interface {} is int, not string");
  // With the key the nickname is not checked, and a non-text one changes nothing.
  EXPECT_EQ(*Set(90002, {{"nickname", Value::Int(5)}, {"-allowBadWord", Value::Null()}}), "ok");
  // hdavatar must be a text as well: a number ends the call with an error instead of being skipped
  // as the text avatarid is.
  auto bad_hd = Set(90002, {{"hdavatar", Value::Int(1)}});
  ASSERT_FALSE(bad_hd);
  EXPECT_EQ(Main(90002)["NickName"], "noext");
  // The database's refusal: nothing of that table update is stored.
  tests::support::LogCapture log;
  // The nickname has 1 << 20 = 1,048,576 characters, which the database refuses. That refusal
  // comes back as the answer text, so r holds a value. The avatarurl of the same call belongs to
  // the same table update and must be lost with it: AvatarImg stays NULL.
  auto r = Set(90002, {{"nickname", Value::String(std::string(1 << 20, 'n'))},
                       {"avatarurl", Value::String("http://new")}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("[UpdateUserData] failed to update tusertable")) << *r;
  EXPECT_TRUE(log.Contains("用户信息修改失败")) << log.Text();
  EXPECT_EQ(Main(90002)["NickName"], "noext");
  EXPECT_EQ(Main(90002)["AvatarImg"], "NULL");
}

TEST_F(SetUserInfoTest, HdAvatarAloneIsStoredAsTheProfilePhoto) {
  // Without avatarid in the map, hdavatar takes effect and goes to tuserinfotable. Together with
  // an avatarid it is ignored, as a case of ChangeMapsOfAnOfflineUser shows.
  auto r = Set(90005, {{"hdavatar", Value::String("http://hd/5.png")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ok");
  EXPECT_EQ(Get("SELECT ProfilePhotoUrl FROM tuserinfotable WHERE UserID=90005")["ProfilePhotoUrl"],
            "http://hd/5.png");
  EXPECT_EQ(fake_.CountRequests(kFace), 0u);  // offline
}

TEST_F(SetUserInfoTest, OnlineUsersAreSyncedCityFirst) {
  AddOnline(90011);
  auto r = Set(90011, {{"city", Value::Int(110000)}, {"hdavatar", Value::String("http://hd/11")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(City(90011), "110000");
  // The face sync follows the city's after an "ok": the fake may record it a moment later.
  const bool ok = *r == "ok";
  // One city request must arrive in either case, but a face request is awaited only after "ok".
  // After a refused city sync none is sent, and waiting for it would run into the timeout.
  ASSERT_TRUE(fake_.WaitRequests([ok](const std::vector<fp::ParsedRequest>& list) {
    size_t city = 0, face = 0;
    for (const auto& q : list) {
      city += q.frame.id == kSetCity;
      face += q.frame.id == kFace;
    }
    return city >= 1 && (!ok || face >= 1);
  })) << *r;
  auto requests = fake_.Requests();
  // Positions of the first request of each kind, with -1 for none. If the face request were
  // missing, -1 would not be greater than city_at, so the order check also catches that.
  int city_at = -1, face_at = -1;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].frame.id == kSetCity && city_at < 0) city_at = static_cast<int>(i);
    if (requests[i].frame.id == kFace && face_at < 0) face_at = static_cast<int>(i);
  }
  EXPECT_GE(city_at, 0);
  if (*r == "ok") {
    EXPECT_GT(face_at, city_at);
  } else {
    // A refused city sync answers with the prefix, the tables changed and the cache updated.
    EXPECT_TRUE(r->starts_with("用户地区码设置失败: ")) << *r;
    EXPECT_EQ(face_at, -1);
  }
  // Holds for both answers: the cached city is new even when the platform refused the sync.
  auto cached = Cached(90011);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->City, 110000);
  // A city of 0 or less is stored but not sent.
  const size_t before = fake_.CountRequests(kSetCity);
  ASSERT_TRUE(Set(90011, {{"city", Value::Int(0)}}));
  EXPECT_EQ(City(90011), "0");
  // The table took the 0, yet the count of city requests is the one taken before the call.
  EXPECT_EQ(fake_.CountRequests(kSetCity), before);
}

TEST_F(SetUserInfoTest, TheSettersAlwaysWrite) {
  Params none;
  // These setters answer with a plain text and have no separate error, so an unknown user and a
  // refused update can be told from success only by comparing with "ok".
  EXPECT_EQ(SetUserApp(*users_, Value::Int(1), 1, 2, ctx_), "user not exist");
  EXPECT_EQ(SetDevicecode(*users_, Value::Int(1), "d", ctx_), "user not exist");
  EXPECT_EQ(SetUserTireTime(*users_, Value::Int(1), 5, ctx_), "user not exist");
  // The current values still answer "ok".
  EXPECT_EQ(SetUserApp(*users_, Value::Int(90001), 11, 22, ctx_), "ok");
  EXPECT_EQ(Cached(90001)->AppID, 11u);
  EXPECT_EQ(SetUserApp(*users_, Value::Int(90001), 12, 23, ctx_), "ok");
  EXPECT_EQ(Main(90001)["app_id"], "12");
  EXPECT_EQ(Main(90001)["channel_id"], "23");
  EXPECT_EQ(Cached(90001)->ChannelID, 23u);
  EXPECT_EQ(SetDevicecode(*users_, Value::Int(90001), "dev-new", ctx_), "ok");
  EXPECT_EQ(Main(90001)["devicecode"], "dev-new");
  EXPECT_EQ(Cached(90001)->DeviceCode, "dev-new");
  // The tire time leaves the cache alone: the cached record keeps a device code that the table
  // no longer holds.
  ASSERT_TRUE(fixture_->db().Exec("UPDATE tusertable SET devicecode='raw' WHERE ID=90001"));
  // The row now says "raw" and the cache "dev-new". Had this call rewritten the cached record from
  // the table, the device code checked below would have become "raw".
  EXPECT_EQ(SetUserTireTime(*users_, Value::Int(90001), 77, ctx_), "ok");
  EXPECT_EQ(Main(90001)["TireTime"], "77");
  EXPECT_EQ(Cached(90001)->DeviceCode, "dev-new");
  // A refused update answers "[0] <error>" and logs the method's message.
  tests::support::LogCapture log;
  // Again 1 << 20 characters, more than the database accepts for the column, to reach the failing
  // branch. The log capture is opened before the call so that its message is caught.
  const std::string r = SetDevicecode(*users_, Value::Int(90001), std::string(1 << 20, 'd'), ctx_);
  EXPECT_TRUE(r.starts_with("[0] ")) << r;
  EXPECT_TRUE(log.Contains("用户设备码修改失败: [0] ")) << log.Text();
}

}  // namespace
}  // namespace kovo::funcs
