/*
 * Drives the login-account operations against a test database and checks the answer, the rows left
 * behind and the side effects. The fixture stands in for the outer collaborators: a recording
 * cache, a captured event writer and two lambdas that replace the registration lookup and the call
 * to the platform. Tests insert their starting rows directly, so whatever the recorders hold came
 * from the operation under test. The configuration snapshot is shared by the whole process, so it
 * is set before each test and reset after it. Users get ids of their own, and cleanup removes rows
 * by those ids.
 */
#include "internal/pkg/user/accounts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/testing/kovo_events_test_support.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "internal/pkg/user/wechat.h"
#include "lib/redis/redis.h"
#include "shared/utils/utils.h"
#include "tests/support/mariadb.h"
#include "tests/support/ports.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

using tests::support::TestDatabase;

constexpr int64_t kDefaultFrom = 3;

// What the operations tell the user cache, in order.
class RecordingCache final : public userCacheAgent {
 public:
  // Answers success without keeping anything, so a test sees only the order and arguments of the
  // cache steps. The note reads "cancel name source", for example "cancel old'name% 5".
  bool CancelRegister(const std::string& username, int64_t userfrom) override {
    Note("cancel " + username + " " + std::to_string(userfrom));
    return true;
  }
  // The two reads leave no note, so the recorded calls hold changes only. A miss here and 0 from
  // IsRegistered mean that this cache never supplies data of its own.
  std::optional<User> GetInfo(uint64_t) override { return std::nullopt; }
  int64_t IsRegistered(const std::string&, int64_t) override { return 0; }
  // The note ends with the user id, so a name registered for the wrong user fails the comparison.
  bool Register(const std::string& username, int64_t userfrom, uint64_t userid) override {
    Note("register " + username + " " + std::to_string(userfrom) + " " + std::to_string(userid));
    return true;
  }
  bool SetInfo(User& u) override {
    Note("setinfo " + std::to_string(u.ID));
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The lock covers both the append here and the copy made by Calls, which hands out a snapshot
  // rather than a reference into the guarded vector.
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A client on a loopback port nothing listens on: every command it sends fails.
std::shared_ptr<lib::redis::Client> DownRedis() {
  lib::redis::Options options;
  options.addr = "127.0.0.1:" + std::to_string(tests::support::ClosedLoopbackPort());
  // Creating the client is expected to succeed although nobody listens on the port. The failure
  // shows up only when a command is sent, which is the point at which the tests need it.
  auto client = lib::redis::Client::New(options);
  EXPECT_TRUE(client.has_value());
  return client ? std::shared_ptr<lib::redis::Client>(std::move(*client)) : nullptr;
}

// Owns the test database and the recorders that the operations write to. The lambdas made by Make
// capture this fixture, so an Accounts must not outlive the test that made it.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenStoreDatabase(fixture_, /*with_users=*/false);
    // The fixture pointer can stay null, in which case the rest of the set-up is skipped. TearDown
    // tests db_ for the same reason.
    if (!fixture_) return;
    // The database belongs to fixture_. The empty deleter lets code that wants a shared pointer
    // use it without ever freeing it.
    db_ = std::shared_ptr<shared::db::Database>(&fixture_->db(), [](shared::db::Database*) {});
    cache_ = std::make_shared<RecordingCache>();
    auto config = std::make_shared<cfg::Config>();
    // The default source is read from the live snapshot at each use, so it decides which account
    // the password operations pick. Rows meant for those tests must carry kDefaultFrom.
    config->Server.DefaultUserFrom = kDefaultFrom;
    config->Server.EnableUserCache = true;
    cfg::Store(config);
  }
  void TearDown() override {
    // The account rows and the WeChat relations are removed by id, which is why each user has to
    // be created through NewUser.
    if (db_) DeleteAccountRows(*db_, ids_);
    if (db_) {
      for (uint64_t id : ids_)
        (void)db_->Exec("DELETE FROM ext.wechat_relation WHERE userid=?", {id});
    }
    // An empty configuration replaces this test's one, so the default source and the cache switch
    // do not leak into the next test.
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Builds the operations with no name lock and no platform engine. The update_type lambda takes
  // the engine's place, and wechat_ is passed as it is now, so WechatCache has to be called before
  // Make.
  Accounts Make(bool cache_on = true) {
    return Accounts(
        db_.get(), cache_on ? cache_.get() : nullptr, nullptr, events_.writer(), wechat_.get(),
        nullptr,
        Accounts::Options{
            .is_registered = [this](const std::string& name, int64_t from) -> int64_t {
              // Checked at call time rather than when Make runs, so a test may set no_key_ before
              // or after building its Accounts.
              if (no_key_) return kNoSensitiveKey;
              auto row = db_->SelectOne(
                  "SELECT userid FROM sensitive.accounts WHERE username=? AND userfrom=? LIMIT 1",
                  {name, from});
              // A failed query gives -2, since a negative id tells the operations that the lookup
              // failed, while 0 would mean that the name is free.
              return row ? row->GetInt64("userid") : -2;
            },
            .update_type = [this](const User& u,
                                  APIReqParams params) -> std::expected<void, lib::Error> {
              std::string line = std::to_string(u.ID);
              // Appends each parameter as " key=value", taking the first value of each key. The
              // expected text therefore depends on the order in which the map yields its keys: id,
              // psw, userfrom, username.
              for (const auto& [k, v] : params.ToURLValues()) line += " " + k + "=" + v[0];
              told_.push_back(line);
              // The call is recorded before the refusal is returned, so told_ also shows attempts
              // that the platform turned down.
              if (fail_platform_) return std::unexpected(lib::Error("[/user/changetype] down"));
              return {};
            },
        });
  }
  // The account events sent so far.
  const std::vector<std::string>& Events() { return events_.Get(); }

  // The WeChat login cache over `client`, reading the bindings from the test database.
  void WechatCache(std::shared_ptr<lib::redis::Client> client) {
    // The lambda fetches db_ each time the cache asks for it, and the bindings it reads are those
    // written by BindWechat.
    wechat_ = std::make_unique<WechatLoginCache>(std::move(client), [this] { return db_; });
  }
  // Binds `openid` to the user in the web database's WeChat bindings.
  void BindWechat(uint64_t id, const std::string& openid) {
    auto r =
        db_->Exec("INSERT INTO ext.wechat_relation (userid, openid) VALUES (?, ?)", {id, openid});
    EXPECT_TRUE(r) << r.error().text();
  }

  // A user of this test, with a row in tusertableex holding `phone`.
  uint64_t NewUser(const std::string& phone = "") {
    static std::atomic<uint64_t> n{0};
    // The process id keeps parallel runs apart and the static counter keeps tests of one process
    // apart. With process id 4321 the first user is 7000004321001. Each process has a block of
    // 1000 ids, so a run that created more users would enter the block of the next process id.
    const uint64_t id = 7'000'000'000'000ull + static_cast<uint64_t>(getpid()) * 1000 + ++n;
    ids_.push_back(id);
    auto r = db_->Exec("INSERT INTO tusertableex (UserID, MobilePhone) VALUES (?, ?)",
                       {id, phone.empty() ? shared::db::Arg() : shared::db::Arg(phone)});
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }
  // Inserts the row behind the operations' back, so neither an event nor a cache call results.
  // Without a password the column is NULL, which is different from a password of zero bytes.
  void Account(uint64_t id, const std::string& name, int64_t from, int64_t state = 0,
               std::optional<std::string> password = std::nullopt) {
    auto r = db_->Exec(
        "INSERT INTO sensitive.accounts (userid, username, userfrom, userstate, password) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, name, from, state, password ? shared::db::Arg::Bytes(*password) : shared::db::Arg()});
    EXPECT_TRUE(r) << r.error().text();
  }
  std::string One(const std::string& sql, const shared::db::Args& args) {
    auto row = db_->SelectOne(sql, args);
    EXPECT_TRUE(row) << row.error().text();
    return row && !row->empty() ? row->fields().begin()->second : "<none>";
  }
  // The table name is joined into the text because a placeholder can only stand for a value. A
  // failed query gives -1, which no expected count equals.
  int64_t Count(const std::string& table, uint64_t id) {
    auto row = db_->SelectOne("SELECT COUNT(*) AS n FROM " + table + " WHERE userid=?", {id});
    return row ? row->GetInt64("n") : -1;
  }
  // The user carries no login data and therefore counts as offline. A test that wants an online
  // user fills in LoginData itself.
  static User U(uint64_t id) {
    User u;
    u.ID = id;
    return u;
  }

  std::unique_ptr<TestDatabase> fixture_;
  // Points into the database owned by fixture_ and is declared after it, so it is destroyed first.
  std::shared_ptr<shared::db::Database> db_;
  std::shared_ptr<RecordingCache> cache_;
  std::vector<uint64_t> ids_;
  KovoEvents events_;
  std::unique_ptr<WechatLoginCache> wechat_;
  bool no_key_ = false;  // the lookup answers as without `sensitive_key`
  // One line per call to the platform, in call order; an empty vector proves that the platform was
  // not told.
  std::vector<std::string> told_;
  // Makes the update_type lambda refuse, so a test can see what remains after the platform says
  // no.
  bool fail_platform_ = false;
};

// Builds the exact text of an event, including the field order, with "T" where the time goes. The
// arguments are inserted unescaped, so a caller whose name holds a quote must pass it already
// escaped. Fields without a parameter are fixed at zero or empty; events that fill them are
// spelled out in their tests.
std::string Json(const std::string& event, int64_t userid, const std::string& rest_username,
                 int64_t userfrom, const std::string& oldname = "", int64_t state = 0,
                 const std::string& expire = "", const std::string& cause = "") {
  return "{\"event\":\"" + event + "\",\"time\":\"T\",\"userid\":" + std::to_string(userid) +
         ",\"oldid\":0,\"newid\":0,\"password\":\"\",\"devcode\":\"\",\"expire\":\"" + expire +
         "\",\"cause\":\"" + cause + "\",\"oldusername\":\"" + oldname + "\",\"username\":\"" +
         rest_username +
         "\",\"openid\":\"\",\"unionid\":\"\",\"avatarimg\":\"\",\"avatarid\":0,\"userfrom\":" +
         std::to_string(userfrom) +
         ",\"app_id\":0,\"channel_id\":0,\"state\":" + std::to_string(state) + "}";
}

TEST_F(AccountsTest, PasswordStoresBytesAndSendsOneEvent) {
  const uint64_t id = NewUser();
  // The explicit length gives the exact stored bytes, and HEX() later shows them as "0102".
  Account(id, "alice", kDefaultFrom, 0, std::string("\x01\x02", 2));
  const uint64_t none = NewUser();
  Accounts a = Make();
  struct Case {
    uint64_t user;
    std::string pass;
    std::string want;
  } cases[] = {
      {id, "abc", "密码转换失败: encoding/hex: odd length hex string"},
      {id, "zz", "密码转换失败: encoding/hex: invalid byte: U+007A 'z'"},
      {none, "AB", "用户名为空"},
  };
  // The rejected calls share one starting state, so the two checks after the loop prove for the
  // whole table that no event went out and that the stored password is untouched.
  for (const auto& c : cases) EXPECT_EQ(a.Password(U(c.user), c.pass), c.want) << c.pass;
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {id}), "0102");

  // Mixed case is accepted on input: "a1FF" becomes the two bytes A1 and FF, and HEX() prints them
  // in upper case whatever the caller typed.
  EXPECT_EQ(a.Password(U(id), "a1FF"), "ok");
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {id}), "A1FF");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], Json("Password", static_cast<int64_t>(id), "alice", kDefaultFrom));
}

// The order of the cases matters. The wrong guesses for the first user come before "ABCD", because
// that success replaces the stored bytes with 0A0B. A user without an account gets "user not
// exist" here, whereas Password answers "用户名为空" for the same situation.
TEST_F(AccountsTest, PasswordByOldMatchesUpperCaseHexOnly) {
  const uint64_t with = NewUser();
  Account(with, "bob", kDefaultFrom, 0, std::string("\xab\xcd", 2));
  const uint64_t null_pass = NewUser();
  Account(null_pass, "carol", kDefaultFrom);
  const uint64_t none = NewUser();
  Accounts a = Make();
  struct Case {
    uint64_t user;
    std::string old_pass;
    std::string want;
  } cases[] = {
      {with, "abcd", "old password error"},  // lower case never matches
      {with, "", "old password error"},
      {with, "ABCD00", "old password error"},
      {none, "", "user not exist"},
      {with, "ABCD", "ok"},
      {null_pass, "", "ok"},  // an account made without a password gets its first one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.PasswordByOld(U(c.user), c.old_pass, "0A0B"), c.want) << c.old_pass;
  }
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {with}), "0A0B");
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {null_pass}),
            "0A0B");
  // One event for each of the two "ok" cases; the four refusals added none.
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(AccountsTest, OnlyPasswordOfAnOnlineUserTellsThePlatform) {
  const uint64_t id = NewUser();
  Account(id, "dora", kDefaultFrom, 0, std::string("\x01", 1));
  User online = U(id);
  // The presence of login data is what makes the user online for the password change.
  online.LoginData = LoginData{};
  online.LoginData->ID = static_cast<uint32_t>(id);
  Accounts a = Make();
  // The user is online, yet the change by old password does not reach the platform. It still sends
  // its event, which is the first of the three counted below.
  EXPECT_EQ(a.PasswordByOld(online, "01", "0a0b"), "ok");
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(a.Password(U(id), "0a0c"), "ok");  // offline: nothing to tell
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(a.Password(online, "0a0d"), "ok");
  // The platform receives the new password as hex text, not as the decoded bytes, together with
  // the account's name and source.
  EXPECT_EQ(told_, std::vector<std::string>{std::to_string(id) + " id=" + std::to_string(id) +
                                            " psw=0a0d userfrom=3 username=dora"});
  EXPECT_EQ(Events().size(), 3u);
  // A refusal of the platform is answered; the password stays changed and no event is sent.
  fail_platform_ = true;
  // The new bytes are stored before the platform is asked, so a refusal changes the answer and
  // suppresses the event but does not bring the old password back.
  EXPECT_EQ(a.Password(online, "0E"), "[/user/changetype] down");
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {id}), "0E");
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(AccountsTest, UsernameTellsCacheAndEventOnlyWhenARowChanged) {
  const uint64_t id = NewUser();
  Account(id, "old'name%", 5);
  const uint64_t other = NewUser();
  Account(other, "taken", 5);
  // The user's cached WeChat login, which the rename deletes.
  if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
  auto redis = tests::support::TestRedis::Open(/*database=*/8, "accounts_test");
  ASSERT_TRUE(redis) << redis.error().text();
  lib::redis::Options options;
  options.addr = (*redis)->addr();
  // Must be the database that TestRedis opened above, otherwise the rename would delete from one
  // database while the test looks in another.
  options.database = 8;
  auto client = lib::redis::Client::New(options);
  ASSERT_TRUE(client) << client.error().text();
  WechatCache(std::move(*client));
  // The prefixed key serves as the open id itself, so the entry the rename deletes is the one this
  // test planted.
  const std::string openid = (*redis)->Key("openid");
  BindWechat(id, openid);
  ASSERT_TRUE((*redis)->client().Set(openid, "login", std::chrono::seconds(60)));
  auto cached = [&] {
    auto v = (*redis)->client().Get(openid);
    EXPECT_TRUE(v) << v.error().text();
    return v && v->has_value();
  };
  Accounts a = Make();
  User u = U(id);
  // Two different refusals: the first name belongs to another user under source 5, the second is
  // free but the user has no account under source 6. Both must leave the cache, the events and the
  // cached login alone.
  EXPECT_EQ(a.Username(u, 5, "taken"), "account has been exist");
  EXPECT_EQ(a.Username(u, 6, "fresh"), "current username not exist");
  EXPECT_TRUE(cache_->Calls().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(cached());

  // Quotes and a percent sign would break a statement put together as text, and the 160 characters
  // show that a long name is stored whole.
  const std::string name = "new\"name'%" + std::string(150, 'x');
  EXPECT_EQ(a.Username(u, 5, name), "ok");
  EXPECT_EQ(One("SELECT username FROM sensitive.accounts WHERE userid=?", {id}), name);
  // The order is part of the expectation: the user record is stored first, then the old name is
  // dropped, then the new one is registered.
  EXPECT_EQ(cache_->Calls(),
            (std::vector<std::string>{"setinfo " + std::to_string(id), "cancel old'name% 5",
                                      "register " + name + " 5 " + std::to_string(id)}));
  EXPECT_FALSE(cached());
  ASSERT_EQ(Events().size(), 1u);
  // In the event only the double quote is escaped; the apostrophe and the percent sign pass
  // through unchanged.
  EXPECT_EQ(Events()[0], Json("Username", static_cast<int64_t>(id),
                              "new\\\"name'%" + std::string(150, 'x'), 5, "old'name%"));

  // The lookup finds the user's own new name taken.
  EXPECT_EQ(a.Username(u, 5, name), "account has been exist");
}

// With the name reported as free, the update runs but sets the value the row already has, so no
// row counts as changed. That case answers "ok" and skips the cache steps and the event.
TEST_F(AccountsTest, UsernameSameNameWithoutLookupChangesNothing) {
  const uint64_t id = NewUser();
  Account(id, "same", 5);
  // A lookup that misses (as a registration cache that lost the entry would).
  Accounts a(db_.get(), cache_.get(), nullptr, events_.writer(), nullptr, nullptr,
             {.is_registered = [](const std::string&, int64_t) -> int64_t { return 0; },
              .update_type = nullptr});
  User u = U(id);
  EXPECT_EQ(a.Username(u, 5, "same"), "ok");
  EXPECT_TRUE(cache_->Calls().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(AccountsTest, UsernameWechatDeletionFailureAnswersItsText) {
  const uint64_t id = NewUser();
  Account(id, "w1", 5);
  // The binding is found and the deletion goes to a Redis that is down.
  BindWechat(id, "o_w1");
  WechatCache(DownRedis());
  // The direct call captures the error text that the rename should answer, so the test does not
  // depend on the wording of the Redis client.
  const std::string down = wechat_->DeleteLoginWechatOpenIDCache(id).error().text();
  ASSERT_FALSE(down.empty());
  Accounts a = Make(/*cache_on=*/false);
  User u = U(id);
  EXPECT_EQ(a.Username(u, 5, "w2"), down);
  // The row is renamed before the cached login is deleted. The caller gets an error although the
  // new name is stored, and no event announces it.
  EXPECT_EQ(One("SELECT username FROM sensitive.accounts WHERE userid=?", {id}), "w2");
  EXPECT_TRUE(Events().empty());
}

// The name is shaped like a phone number, so the user's phone changes from 13900000000 to the
// account name. The quote in the device code must survive both the insert and the event.
TEST_F(AccountsTest, AddAccountWritesRowAndPhoneTogether) {
  const uint64_t id = NewUser("13900000000");
  Accounts a = Make();
  ASSERT_TRUE(a.AddAccount(id, "13812345678", "0aFF", 2, 7, 8, "dev'1"));
  EXPECT_EQ(One("SELECT HEX(password) FROM sensitive.accounts WHERE userid=?", {id}), "0AFF");
  EXPECT_EQ(One("SELECT MobilePhone FROM tusertableex WHERE UserID=?", {id}), "13812345678");
  EXPECT_EQ(cache_->Calls(),
            std::vector<std::string>{"register 13812345678 2 " + std::to_string(id)});
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0],
            "{\"event\":\"AddAccount\",\"time\":\"T\",\"userid\":" + std::to_string(id) +
                ",\"oldid\":0,\"newid\":0,\"password\":\"\",\"devcode\":\"dev'1\","
                "\"expire\":\"\",\"cause\":\"\",\"oldusername\":\"\",\"username\":"
                "\"13812345678\",\"openid\":\"\",\"unionid\":\"\",\"avatarimg\":\"\","
                "\"avatarid\":0,\"userfrom\":2,\"app_id\":7,\"channel_id\":8,"
                "\"state\":0}");

  // One duplicate name and one password of odd length. The count of rows and events after the loop
  // shows that neither attempt left anything behind.
  struct Bad {
    std::string name, pass, want;
  } bad[] = {
      {"13812345678", "", "account has been exist"},
      {"x1", "123", "failed to parse password: encoding/hex: odd length hex string"},
  };
  for (const auto& b : bad) {
    auto r = a.AddAccount(id, b.name, b.pass, 2, 0, 0, "");
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().text(), b.want);
  }
  EXPECT_EQ(Count("sensitive.accounts", id), 1);
  EXPECT_EQ(Events().size(), 1u);
}

// A lookup that answers kNoSensitiveKey cannot tell whether the name is taken, so adding and
// renaming both stop with that reason instead of treating the name as free.
TEST_F(AccountsTest, ANameThatCannotBeLookedUpWithoutTheKeyIsRefused) {
  const uint64_t id = NewUser();
  Account(id, "old", 5);
  no_key_ = true;
  Accounts a = Make();
  auto added = a.AddAccount(id, "13812345678", "", 2, 0, 0, "");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "sensitive_key not configured");
  User u = U(id);
  EXPECT_EQ(a.Username(u, 5, "13812345678"), "sensitive_key not configured");
  EXPECT_EQ(Count("sensitive.accounts", id), 1);
  EXPECT_EQ(One("SELECT username FROM sensitive.accounts WHERE userid=?", {id}), "old");
  EXPECT_TRUE(Events().empty());
}

TEST_F(AccountsTest, AddAccountFailedPhoneUpdateLeavesNoAccount) {
  const uint64_t id = NewUser();
  // Dropped only after NewUser, which inserts into this table. The account insert can still
  // succeed, so the phone update is the step that fails and the row count shows whether the insert
  // was rolled back.
  ASSERT_TRUE(db_->Exec("DROP TABLE tusertableex"));
  Accounts a = Make();
  auto r = a.AddAccount(id, "13712345678", "", 2, 0, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("failed to update extable: ", 0), 0u) << r.error().text();
  EXPECT_EQ(Count("sensitive.accounts", id), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(cache_->Calls().empty());
}

// The second user has since moved to another phone, so deleting the old account must not clear the
// new number. Where name and phone still agree, the phone becomes the text "unbind" rather than
// NULL.
TEST_F(AccountsTest, DelAccountUnbindsPhoneOnlyWhereItStillEqualsTheName) {
  const uint64_t same = NewUser("13800000001");
  Account(same, "13800000001", 2);
  const uint64_t moved = NewUser("13800000009");
  Account(moved, "13800000002", 2);
  Accounts a = Make();
  ASSERT_TRUE(a.DelAccount(same, "13800000001", 2));
  ASSERT_TRUE(a.DelAccount(moved, "13800000002", 2));
  EXPECT_EQ(One("SELECT MobilePhone FROM tusertableex WHERE UserID=?", {same}), "unbind");
  EXPECT_EQ(One("SELECT MobilePhone FROM tusertableex WHERE UserID=?", {moved}), "13800000009");
  EXPECT_EQ(Count("sensitive.accounts", same) + Count("sensitive.accounts", moved), 0);
  EXPECT_EQ(cache_->Calls(),
            (std::vector<std::string>{"cancel 13800000001 2", "cancel 13800000002 2"}));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0], Json("DelAccount", static_cast<int64_t>(same), "13800000001", 2));
}

TEST_F(AccountsTest, BansAndUnbans) {
  const uint64_t id = NewUser();
  Account(id, "a", 1);
  // Already banned with a state of its own, so it shows both that a mass ban passes it over and
  // that a mass unban can spare it.
  Account(id, "b", 2, -5);
  Account(id, "c", 3);
  Accounts a = Make();
  auto bad = a.BanAccount(id, "a", 1, 0, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid banstate");
  // A state of 0 is rejected for the mass ban as well, with a count of 0 beside the error.
  auto [zero, zerr] = a.BanAllAccounts(id, 0, "", "");
  EXPECT_EQ(zero, 0);
  ASSERT_FALSE(zerr);
  EXPECT_EQ(zerr.error().text(), "invalid banstate");
  EXPECT_TRUE(Events().empty());

  auto [n, err] = a.BanAllAccounts(id, -7, "2027-01-01 00:00:00", "cheat");
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_EQ(n, 2);  // b was banned already
  EXPECT_EQ(
      One("SELECT ClosureExpire FROM sensitive.accounts WHERE userid=? AND username='a'", {id}),
      "2027-01-01 00:00:00");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0], Json("BanAccount", static_cast<int64_t>(id), "a", 1, "", -7,
                              "2027-01-01 00:00:00", "cheat"));
  // Every account is banned by now. Finding nothing to do is a success with count 0, not an error.
  auto [none, nerr] = a.BanAllAccounts(id, -7, "", "");
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(nerr);

  // Now a, c at -7 and b at -5: the one state given is left alone.
  events_.Clear();
  auto [u1, e1] = a.UnbanAllAccounts(id, {-5});
  ASSERT_TRUE(e1);
  EXPECT_EQ(u1, 2);
  EXPECT_EQ(One("SELECT userstate FROM sensitive.accounts WHERE userid=? AND username='b'", {id}),
            "-5");
  // With two states given, neither is used as a filter, so all three accounts are handled: b at
  // -5, and also a and c, which are already back at 0.
  auto [u2, e2] = a.UnbanAllAccounts(id, {-5, -6});
  ASSERT_TRUE(e2);
  EXPECT_EQ(u2, 3);
  // Bans are negative, so a minimum of 0 means that no account is still banned.
  EXPECT_EQ(One("SELECT MIN(userstate) FROM sensitive.accounts WHERE userid=?", {id}), "0");
  // Two events from the first unban and three from the second; an account that was already usable
  // counts and sends an event too.
  EXPECT_EQ(Events().size(), 5u);
  EXPECT_EQ(Events()[0], Json("UnbanAccount", static_cast<int64_t>(id), "a", 1));
}

TEST_F(AccountsTest, UnbanRegistersOnlyAnExistingAccount) {
  const uint64_t id = NewUser();
  Account(id, "real", 1, -3);
  Accounts a = Make();
  ASSERT_TRUE(a.UnbanAccount(id, "real", 1));
  // Succeeds although there is no such row. The check below proves that the name was not
  // registered, since that would point the cache at an account that does not exist.
  ASSERT_TRUE(a.UnbanAccount(id, "ghost", 1));
  EXPECT_EQ(cache_->Calls(), std::vector<std::string>{"register real 1 " + std::to_string(id)});
}

TEST_F(AccountsTest, LinkAndUnlinkWechat) {
  const uint64_t b = NewUser();
  const uint64_t a_id = NewUser();
  Accounts a = Make();
  auto first = a.LinkWechatUnique(b, "open'b%", "union\"b", 9, 1, 2, "devb");
  ASSERT_TRUE(first) << first.error().text();
  // 0 means that the binding was made for this user; a different value would name the user who
  // already holds the union id.
  EXPECT_EQ(*first, 0u);
  const std::string account = "wx" + shared::utils::Md5Sum("open'b%");
  EXPECT_EQ(One("SELECT username FROM sensitive.accounts WHERE userid=?", {b}), account);
  // The join proves that the third-party row points at the account just created. The doubled quote
  // is SQL's way of writing one quote inside a literal.
  EXPECT_EQ(One("SELECT COUNT(*) FROM sensitive.thirdpart t JOIN sensitive.accounts a "
                "ON a.id=t.accountid WHERE t.userid=? AND t.openid='open''b%'",
                {b}),
            "1");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0],
            "{\"event\":\"LinkWechatUnique\",\"time\":\"T\",\"userid\":" + std::to_string(b) +
                ",\"oldid\":0,\"newid\":0,\"password\":\"\",\"devcode\":\"devb\","
                "\"expire\":\"\",\"cause\":\"\",\"oldusername\":\"\",\"username\":"
                "\"\",\"openid\":\"open'b%\",\"unionid\":\"union\\\"b\","
                "\"avatarimg\":\"\",\"avatarid\":0,\"userfrom\":9,\"app_id\":1,"
                "\"channel_id\":2,\"state\":0}");

  // Bound to someone: that user, nothing changed.
  auto other = a.LinkWechatUnique(a_id, "x", "union\"b", 9, 0, 0, "");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, b);
  EXPECT_EQ(Count("sensitive.wechat_unique", a_id), 0);
  // A second binding of b replaces the union id: no account, no event.
  auto again = a.LinkWechatUnique(b, "open2", "union2", 9, 0, 0, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(One("SELECT unionid FROM sensitive.wechat_unique WHERE userid=?", {b}), "union2");
  EXPECT_EQ(Count("sensitive.accounts", b), 1);
  EXPECT_EQ(Events().size(), 1u);

  // Each call adds another prefix without looking for an earlier one, so two calls turn "union2"
  // into "#@_#@_union2". Each also sends its own event, which brings the total from one to three.
  ASSERT_TRUE(a.UnlinkWechatUnique(b));
  ASSERT_TRUE(a.UnlinkWechatUnique(b));
  EXPECT_EQ(One("SELECT unionid FROM sensitive.wechat_unique WHERE userid=?", {b}), "#@_#@_union2");
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_EQ(Events()[2], Json("UnlinkWechatUnique", static_cast<int64_t>(b), "", 0));

  // Unlinking changes only the binding. The account made from the open id stays and can still be
  // found by name and source.
  auto found = a.GetUserIDByUsername(account, 9);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b);
  // The text is bound as a value and so compared literally. It matches no account, which gives 0
  // and not an error.
  auto missing = a.GetUserIDByUsername("' OR '1'='1", 9);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

TEST_F(AccountsTest, FailedFirstBindingLeavesNoBindingWithoutItsAccount) {
  const uint64_t id = NewUser();
  Accounts a = Make();
  // An open id longer than the third-party column fails the last insert of the binding.
  auto r = a.LinkWechatUnique(id, std::string(200, 'o'), "u-long", 1, 0, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("sensitive.wechat_unique", id), 0);
  EXPECT_EQ(Count("sensitive.accounts", id), 0);
  EXPECT_TRUE(Events().empty());
  // The retry with a sound open id is not blocked.
  auto retry = a.LinkWechatUnique(id, "o", "u-long", 1, 0, 0, "");
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(Count("sensitive.wechat_unique", id), 1);
}

TEST_F(AccountsTest, GetAccountsAnswersEveryColumnAsText) {
  const uint64_t id = NewUser();
  Account(id, "g1", 1);
  Account(id, "g2", 2, -1);
  auto rows = Make().GetAccounts(id);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  // Reads the second row inserted, so the test expects the rows in the order in which they were
  // added.
  const AccountRow& r = (*rows)[1];
  EXPECT_EQ(r.at("username"), "g2");
  EXPECT_EQ(r.at("userstate"), "-1");
  // Never set by the insert; a NULL column arrives as an empty string instead of being left out of
  // the map.
  EXPECT_EQ(r.at("devicecode"), "");
  EXPECT_EQ(r.at("ClosureExpire"), "");
  // Pins the number of selected columns, so adding or removing one in the query means changing
  // this value.
  EXPECT_EQ(r.size(), 10u);
}

// Checks the error texts and which error wins. "a" is a valid digit and fails for its odd length,
// while "g" is just as short but is reported as an invalid byte. A line feed is not printable, so
// its text ends after the code point, without a quoted character.
TEST(HexDecodeTest, GoTexts) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"", "", ""},
      {"0aFf", std::string("\x0a\xff", 2), ""},
      {"a", "", "encoding/hex: odd length hex string"},
      {"g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00\n", "", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace kovo::user
