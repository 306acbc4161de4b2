// The data operation controller on the real MariaDB (schema fixture), the fake platform behind a
// request engine, the fake log service and librdkafka's mock cluster: reads and changes online
// and offline, every refusal, the game-server lock around deductions, half-applied changes and
// the records of each operation.
#include "internal/pkg/user/dataop.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/testing/dataop_test_support.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/alisls/alisls.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/fakes/sls/fake_log_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/wait.h"

namespace kovo::user {
namespace {

namespace fp = tests::fakes::platform;
namespace handler = platformsdk::handler;
using namespace std::chrono_literals;
using lib::hprose::Value;

// The hall number given both to the fake user and to the record's login data.
constexpr uint16_t kHall = 101;
constexpr char kSession[] = "0011223344556677889900aabbccddee";
// Message ids of the plain data request, the extended one that carries effort ids, and the lock
// request.
constexpr uint16_t kOpdata = 0x562E, kOpdataEx = 0x5632, kLockUser = 0x54F8;

// SetUp opens the back ends but leaves the stored rows alone; tests that depend on stored amounts
// call ResetStore first.
class DataControllerTest : public ::testing::Test {
 public:  // the case table's lambdas reach the fixture
  void SetUp() override {
    // Record times are written in local time, and the expected texts are in Shanghai time.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    OpenStoreDatabase(fixture_);
    if (!fixture_) return;
    // Stored before the databases are opened, since OpenDatabases reads the main database's
    // settings from it.
    Configure(false);
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);

    auto platform = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(platform) << platform.error();
    platform_link_ = std::move(*platform);
  }

  void TearDown() override {
    platform_link_.reset();
    // The configuration is shared by the whole process, so an empty one replaces this test's
    // settings.
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Replaces the whole configuration rather than amending it; `more` runs last and may override
  // anything set before.
  void Configure(bool effort_export, std::function<void(cfg::Config&)> more = {}) {
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.EffortDataIsExport = effort_export;
    for (int64_t id : {14, 15, 16, 17, 19}) config->PropDefMap[id] = "money";
    for (int64_t id : {251, 1001}) config->PropDefMap[id] = "prop";
    // Both signs of 7 are effort ids. -14 is prestige, -5 is a negative id with no offline store,
    // and 3000000 lies over the bound of the packed list.
    for (int64_t id : {1, 3, 7, -7, -14, -5, 3000000}) config->PropDefMap[id] = "effort";
    // A defined id whose kind is none of money, prop and effort, for the case where the split
    // drops an id.
    config->PropDefMap[500] = "other";
    // Forty ids, enough to go past the limit of 32 ids in one read.
    for (int64_t id = 2000; id < 2040; ++id) config->PropDefMap[id] = "prop";
    if (more) more(*config);
    cfg::Store(config);
  }

  // A failed ASSERT ends this helper and not its caller.
  void Exec(const std::string& sql, const shared::db::Args& args = {}) {
    auto r = fixture_->db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Stored state every case starts from: no offline rows for the two users, prestige 5 and 50,
  // an effort list of ids 0-7 (values 0, 10, ..., 70) for 90001 only.
  void ResetStore() {
    Exec("DELETE FROM web_tlogofflinepay WHERE userid IN (90001, 90002)");
    Exec("UPDATE tusertable SET Prestige=5 WHERE ID=90001");
    Exec("UPDATE tusertable SET Prestige=50 WHERE ID=90002");
    Exec("DELETE FROM tuserefforttable");
    EffortMap list;
    // Ten times the id, so that a value read from the wrong place shows: id 3 holds 30 and id 7
    // holds 70.
    for (int64_t i = 0; i < 8; ++i) list[i] = i * 10;
    // The daily list gives id 7 the value 700 against 70 in the plain list, which tells the two
    // columns apart. 90002 gets no row, for the cases where the effort row is missing.
    Exec("INSERT INTO tuserefforttable (UserID, effortData, dailyData) VALUES (90001, ?, ?)",
         {shared::db::Arg::Bytes(BuildEffortByteByMap(list)),
          shared::db::Arg::Bytes(BuildEffortByteByMap({{7, 700}}))});
    Exec("DELETE FROM tuserproptable");
    // The explicit length keeps the zero bytes, which would otherwise end the string early.
    Exec("INSERT INTO tuserproptable (UserID, PropData) VALUES (90001, ?)",
         {shared::db::Arg::Bytes(std::string("\xe9\x03\0\0\x04\0\0\0", 8))});  // 1001 = 4
  }

  // 90011 online on the hall server with `values`.
  User Online(std::map<uint32_t, int64_t> values, int64_t room = 0) {
    fp::FakeUser u;
    u.id = 90011;
    handler::DecodeGUIDText(kSession, u.session);
    u.hall = kHall;
    u.props = std::move(values);
    // Scripts outlast the case that set them, so each user starts by removing them. A case that
    // needs a script sets it after this call.
    fake_.ClearScripts();
    fake_.AddUser(u);
    User user;
    user.ID = 90011;
    // Any value but 0 puts the user in a room in the caller's record; the fake server is not told.
    user.LockRoomID = room;
    LoginData d;
    d.ID = 90011;
    d.Session = kSession;
    d.HallServer = kHall;
    // Login data is what sends the controller to the hall server; a record without it is handled
    // from the database.
    user.LoginData = d;
    return user;
  }
  User Offline(uint64_t id) {
    // No login data and no login error: the user counts as offline.
    fake_.ClearScripts();
    User user;
    user.ID = id;
    return user;
  }

  // The controller with a fixed UUID and a counted pause.
  DataController Controller(User& user) {
    // `pauses_` collects the pauses instead of sleeping, so failed tries cost the test no time.
    DataController c = FixedController(user, pauses_);
    c.Ends.platform = platform_link_->engine().get();
    c.Ends.main = main();
    return c;
  }

  // Requests of `id` received since `from`.
  std::vector<fp::ParsedRequest> Since(size_t from, uint16_t id) {
    return RequestsSince(fake_, from, id);
  }

  OfflinePayRows OfflineRows(uint64_t id) { return OfflinePay(fixture_->db(), id); }

  // The main database the test opened.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  std::vector<std::chrono::milliseconds> pauses_;
};

using Result = std::map<int64_t, DataValue>;
using Rows = std::vector<std::pair<int64_t, int64_t>>;

// Runs each case on freshly reset rows with a new controller and the default of one try, then
// compares the outcome, the lock requests and the stored rows.
TEST_F(DataControllerTest, Changes) {
  struct Case {
    const char* name;
    // A function and not a value, because it also prepares the fake server and must run after the
    // reset in the loop.
    std::function<User(DataControllerTest&)> user;
    DataMap changes;
    bool ok;
    std::string err;  // LastErr; "" for none, "*" for any
    // Compared when Action returns true; for a refused change it is not looked at.
    Result result;
    bool locked;  // a lock and an unlock with its key
    Rows rows;    // offline-pay rows of the user afterwards
    int64_t options = 0;
    // Left empty, the stored prestige is not checked.
    std::optional<int64_t> prestige = std::nullopt;  // of 90001 afterwards
    // Gets the length of the request list before the change, for use with Since.
    std::function<void(DataControllerTest&, size_t)> check = nullptr;
  };
  // The id is captured by value, since the returned function is called long after this one has
  // ended.
  auto offline = [](uint64_t id) { return [id](DataControllerTest& t) { return t.Offline(id); }; };
  // Amounts follow from the stored state: 90001 has 1000 of id 15 and 2000 of id 14, 90002 has 10
  // of id 15. Taking 1000 leaves 0 and is allowed, taking 1001 would leave -1 and is refused, and
  // adding INT64_MAX to 1000 overflows. One negative amount is enough for the lock to be taken;
  // increases go without it.
  const Case cases[] = {
      {"offline increases take no lock",
       offline(90001),
       {{15, 5}, {1001, 2}, {251, 1}},
       true,
       "",
       {{15, {1000, 5, 1005}}, {251, {0, 1, 1}}, {1001, {4, 2, 6}}},
       false,
       {{15, 5}, {251, 1}, {1001, 2}}},
      {"offline deduction of everything",
       offline(90001),
       {{15, -1000}, {14, 1}},
       true,
       "",
       {{14, {2000, 1, 2001}}, {15, {1000, -1000, 0}}},
       true,
       {{14, 1}, {15, -1000}}},
      {"offline deduction below 0",
       offline(90001),
       {{15, -1001}},
       false,
       "操作的数据中存在异常数值(minus): 90001, 15, 1000, -1001",
       {},
       true,
       {}},
      {"overflow",
       offline(90001),
       {{15, INT64_MAX}},
       false,
       "操作的数据中存在异常数值(overflow): 90001, 15, 1000, 9223372036854775807",
       {},
       false,
       {}},
      {"an id of no kind",
       offline(90001),
       {{15, 1}, {500, 1}},
       false,
       "raw data exception, userid: 90001 online: false, before count: 1, params count: 2, "
       "before data: map[15:1000], params data: map[15:1 500:1]",
       {},
       false,
       {}},
      {"empty change", offline(90001), {}, false, "操作道具为空", {}, false, {}},
      {"offline with option 1",
       offline(90001),
       {{15, 1}},
       false,
       "必须登录才能操作",
       {},
       false,
       {},
       1},
      {"prestige alone",
       offline(90001),
       {{-14, -5}},
       true,
       "",
       {{-14, {5, -5, 0}}},
       true,
       {},
       0,
       0,
       [](DataControllerTest& t, size_t) {
         // Prestige lives in the user table, so the effort list must keep its eight ids and not
         // gain -14.
         auto e = GetDBUserEffort(t.main(), 90001, false);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->size(), 8u);
       }},
      {"effort and money offline",
       offline(90001),
       {{3, 4}, {15, 1}, {-14, 2}},
       true,
       "",
       {{-14, {5, 2, 7}}, {3, {30, 4, 34}}, {15, {1000, 1, 1001}}},
       false,
       {{15, 1}},
       0,
       7,
       [](DataControllerTest& t, size_t) {
         // Changing one id must carry the rest of the list along: 3 goes from 30 to 34 and 7 keeps
         // its 70.
         auto e = GetDBUserEffort(t.main(), 90001, false);
         ASSERT_TRUE(e);
         EXPECT_EQ(e->at(3), 34);
         EXPECT_EQ(e->at(7), 70);
       }},
      {"offline effort id below 0",
       offline(90001),
       {{15, 1}, {-5, 1}},
       false,
       "invalid effort id: -5",
       {},
       false,
       {}},
      {"packed effort id over the bound",
       offline(90001),
       {{15, 1}, {3000000, 1}},
       false,
       "invalid effort id: 3000000",
       {},
       false,
       {}},
      {"no effort row alone",
       offline(90002),
       {{3, 1}},
       false,
       "effort row not exist: 90002",
       {},
       false,
       {}},
      {"no effort row after a money row: half applied",
       offline(90002),
       {{15, 5}, {3, 1}, {-14, -1}},
       true,
       "effort row not exist: 90002",
       {{15, {10, 5, 15}}, {-14, {50, -1, 49}}},
       true,
       {{15, 5}}},
      {"online increase",
       [](DataControllerTest& t) {
         // The server knows the effort value as id 7, while the change and its result use -7: 3 +
         // 2 gives 5.
         return t.Online({{15, 100}, {7, 3}});
       },
       {{15, 5}, {-7, 2}},
       true,
       "",
       {{15, {100, 5, 105}}, {-7, {3, 2, 5}}},
       false,
       {},
       0,
       std::nullopt,
       [](DataControllerTest& t, size_t from) {
         auto op = t.Since(from, kOpdata);
         // One read and one change. The read is the same request with amount 0, which adds nothing
         // and brings back the current value.
         ASSERT_EQ(op.size(), 2u);
         EXPECT_EQ(op[0].fields.at("entry.15"), "0");
         EXPECT_EQ(op[1].fields.at("entry.15"), "5");
         // An increase holds no lock, so there is no key to send.
         EXPECT_EQ(op[1].fields.at("Key"), "");
         auto ex = t.Since(from, kOpdataEx);
         ASSERT_EQ(ex.size(), 2u);
         // The extended request carries the id without its sign: -7 travels as entry 7, first with
         // 0 and then with 2.
         EXPECT_EQ(ex[0].fields.at("entry.7"), "0");
         EXPECT_EQ(ex[1].fields.at("entry.7"), "2");
         EXPECT_EQ(ex[1].fields.at("Daily"), "0");
       }},
      {"online deduction in a room",
       [](DataControllerTest& t) {
         // The refusal comes after the lock is taken, so the case also expects the unlock.
         return t.Online({{15, 100}}, 9);
       },
       {{15, -5}},
       false,
       "正在游戏房间内，无法操作道具",
       {},
       true,
       {}},
      {"online deduction in a room with option 2",
       [](DataControllerTest& t) {
         // Option 2 lifts the room check. The server has no entry for 1001, which reads as 0 and
         // becomes 1.
         return t.Online({{15, 100}}, 9);
       },
       {{15, -5}, {1001, 1}},
       true,
       "",
       {{15, {100, -5, 95}}, {1001, {0, 1, 1}}},
       true,
       {},
       2},
      {"online increase in a room",
       [](DataControllerTest& t) {
         // Being in a room stands in the way of deductions, not of increases.
         return t.Online({{15, 1}}, 9);
       },
       {{15, 5}},
       true,
       "",
       {{15, {1, 5, 6}}},
       false,
       {}},
      {"unlogin on the read goes offline",
       [](DataControllerTest& t) {
         User u = t.Online({});
         // The online user is 90011, but the record now bears the id of a user with stored rows,
         // so the fall-back finds 1000 of id 15.
         u.ID = 90001;
         fp::Script s;
         // Result 2 is "unlogin". It answers the read, before anything was changed, so carrying on
         // offline cannot apply the change twice.
         s.result = 2;
         t.fake_.SetScript(kOpdata, s);
         return u;
       },
       {{15, 5}},
       true,
       "",
       {{15, {1000, 5, 1005}}},
       false,
       {{15, 5}}},
      {"in room answer",
       [](DataControllerTest& t) {
         User u = t.Online({{15, 100}});
         fp::Script s;
         // The room is reported by the server here: LockRoomID is 0 and the controller's own check
         // lets the deduction through to the read.
         s.result = 5;
         t.fake_.SetScript(kOpdata, s);
         return u;
       },
       {{15, -1}},
       false,
       "in room",
       {},
       true,
       {}},
      {"short answer",
       [](DataControllerTest& t) {
         User u = t.Online({{15, 100}});
         fp::Script s;
         s.fault = fp::Fault::kShort;
         // The reply is cut to ten bytes. The case asks for an error of any text, and still for
         // the unlock.
         s.short_len = 10;
         t.fake_.SetScript(kOpdata, s);
         return u;
       },
       {{15, -1}},
       false,
       "*",
       {},
       true,
       {}},
      {"lock refused: no try",
       [](DataControllerTest& t) {
         // A deduction asks for the lock before its first try. When that request is refused there
         // is no try, no pause and nothing to unlock.
         User u = t.Offline(90001);
         u.ID = 0;  // refused by the request before it is sent
         return u;
       },
       {{15, -1}},
       false,
       "[/system/lockuser] failed to get message body: userid invalid",
       {},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStore();
    pauses_.clear();
    // Comes after ResetStore and before `from`, so that preparing the user is not counted among
    // the requests of the change.
    User user = c.user(*this);
    const size_t from = fake_.Requests().size();
    DataController dc = Controller(user);
    dc.Options = c.options;
    const bool ok = dc.Action("demo", "shop", c.changes);
    EXPECT_EQ(ok, c.ok);
    if (c.err.empty()) {
      // The text after << is evaluated when the check fails, which is when LastErr holds an error,
      // so the access is valid.
      EXPECT_FALSE(dc.LastErr) << dc.LastErr->text();
    } else if (c.err == "*") {
      EXPECT_TRUE(dc.LastErr);
    } else {
      // ASSERT ends the whole table, not just this case; it guards the access in the next line.
      ASSERT_TRUE(dc.LastErr);
      EXPECT_EQ(dc.LastErr->text(), c.err);
    }
    if (ok) {
      EXPECT_EQ(dc.LastResult, c.result);
    }
    // One pause after each failed try, none otherwise; a refused lock makes no try.
    EXPECT_EQ(pauses_.size(),
              dc.LastErr && c.name != std::string("lock refused: no try") ? 1u : 0u);
    // The half-applied case pauses too: it returns true, but its LastErr is set.
    if (!pauses_.empty()) {
      EXPECT_EQ(pauses_[0], 1000ms);
    }
    if (c.locked) {
      // The unlock can arrive after Action has returned, hence the wait for both requests.
      ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
      auto locks = Since(from, kLockUser);
      EXPECT_EQ(locks[0].fields.at("Lock"), "1");
      EXPECT_EQ(locks[0].fields.at("Time"), "10");
      EXPECT_EQ(locks[1].fields.at("Lock"), "0");
      EXPECT_EQ(locks[0].fields.at("Key"), locks[1].fields.at("Key"));
      // The key has the length of a UUID written as 32 hex digits.
      EXPECT_EQ(locks[0].fields.at("Key").size(), 32u);
    } else {
      EXPECT_TRUE(Since(from, kLockUser).empty());
    }
    // Looks under the record's own id, which a case may have altered: the "unlogin" case finds its
    // row under 90001.
    EXPECT_EQ(OfflineRows(user.ID), c.rows);
    if (c.prestige) {
      // -1 stands for a failed read and equals none of the expected values.
      EXPECT_EQ(GetDBUserPrestige(main(), 90001).value_or(-1), *c.prestige);
    }
    if (c.check) c.check(*this, from);
  }
}

// Replies that change between the read and the change: the replies of "/user/opdata" are held
// until the test lets them go, and the script of the change is set while the last one is held.
TEST_F(DataControllerTest, ChangeRequestsThatFail) {
  // Lets the first `count` requests of `watch` after `base` through one by one; before the last of
  // them is answered, `target` gets the script `s`.
  auto swap_after = [this](uint16_t watch, size_t base, size_t count, uint16_t target,
                           fp::Script s) {
    // Copies the arguments, because the thread runs on after this function has returned and its
    // parameters are gone.
    return std::thread([=, this] {
      for (size_t i = 1; i <= count; ++i) {
        (void)tests::support::WaitUntil([&] { return fake_.CountRequests(watch) >= base + i; });
        // The script goes in before the last reply is let out; the other way round, the next
        // request could arrive first and meet the old script.
        if (i == count) fake_.SetScript(target, s);
        fake_.ReleaseHeld();
      }
    });
  };
  fp::Script late;
  // Replies under this script wait for ReleaseHeld.
  late.fault = fp::Fault::kHeld;

  {
    SCOPED_TRACE("money applied, effort refused: half applied, reported as applied");
    User user = Online({{15, 100}, {7, 3}});
    fake_.SetScript(kOpdata, late);
    const size_t base = fake_.CountRequests(kOpdata);
    fp::Script again;
    // Result 1 is "tryagain", which despite its name must not lead to a second try once the money
    // has moved.
    again.result = 1;
    // The plain data requests are the read (1) and the money change (2). While the second is held,
    // the effort read is already over and the effort change not yet sent, so the new script hits
    // exactly the effort change.
    std::thread t = swap_after(kOpdata, base, 2, kOpdataEx, again);
    DataController dc = Controller(user);
    // With three tries allowed, a controller that started again would take the 5 twice and leave
    // 90.
    dc.RetryCount = 3;
    const size_t from = fake_.Requests().size();
    EXPECT_TRUE(dc.Action("demo", "shop", {{15, -5}, {7, 1}}));
    t.join();
    // Every case waits for its release, so that it never arrives in the next case.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
    ASSERT_TRUE(dc.LastErr);
    EXPECT_EQ(dc.LastErr->text(), "tryagain");
    // The refused effort id is absent from the result, while the money shows as 100 - 5 = 95.
    EXPECT_EQ(dc.LastResult, (Result{{15, {100, -5, 95}}}));
    EXPECT_EQ(pauses_.size(), 1u);  // one try only
    EXPECT_EQ(fake_.User(90011).props.at(15), 95);
    EXPECT_EQ(fake_.User(90011).props.at(7), 3);
  }
  // Both scripts start out empty and are filled in below, by the name of the case.
  for (auto [name, script] : {std::pair{"change answered unlogin: no fall-back", fp::Script{}},
                              std::pair{"change timed out: never tried again", fp::Script{}}}) {
    SCOPED_TRACE(name);
    pauses_.clear();
    User user = Online({{15, 100}});
    fake_.SetScript(kOpdata, late);
    const size_t base = fake_.CountRequests(kOpdata);
    const bool timeout = std::string(name).find("timed out") != std::string::npos;
    if (timeout) {
      // Without a reply nobody knows whether the server applied the change, so a second request
      // could deduct twice.
      script.fault = fp::Fault::kNoReply;
    } else {
      // "unlogin" in answer to the change, not to the read: here the controller must fail and
      // write no offline row.
      script.result = 2;
    }
    // Watches and scripts the same request: the first one, the read, is held and answered, and the
    // change after it meets the new script.
    std::thread t = swap_after(kOpdata, base, 1, kOpdata, script);
    DataController dc = Controller(user);
    dc.RetryCount = 3;
    const size_t from = fake_.Requests().size();
    EXPECT_FALSE(dc.Action("demo", "shop", {{15, -5}}));
    t.join();
    ASSERT_TRUE(dc.LastErr);
    // The text of the timeout error is left open.
    if (!timeout) {
      EXPECT_EQ(dc.LastErr->text(), "unlogin");
      EXPECT_TRUE(OfflineRows(90011).empty());
    }
    EXPECT_EQ(pauses_.size(), 1u);
    EXPECT_EQ(Since(from, kOpdata).size(), 2u);  // the read and one change
    ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
  }
  {
    SCOPED_TRACE("a failure before anything was sent is tried again");
    pauses_.clear();
    ResetStore();
    User user = Offline(90001);
    DataController dc = Controller(user);
    // 1000 - 1001 is refused before anything is written, so trying again is harmless: two tries,
    // two pauses.
    dc.RetryCount = 2;
    const size_t from = fake_.Requests().size();
    EXPECT_FALSE(dc.Action("demo", "shop", {{15, -1001}}));
    EXPECT_EQ(pauses_.size(), 2u);
    // Still one lock and one unlock, because the lock spans all tries and is not taken for each.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
  }
  {
    SCOPED_TRACE("an exception out of a try still releases the lock");
    ResetStore();
    User user = Offline(90001);
    DataController dc = Controller(user);
    // The refused deduction leads to a pause, and the pause throws while the lock is held. The
    // release therefore has to happen as the exception leaves Action.
    dc.Sleep = [](std::chrono::milliseconds) { throw std::runtime_error("stop"); };
    const size_t from = fake_.Requests().size();
    EXPECT_THROW((void)dc.Action("demo", "shop", {{15, -1001}}), std::runtime_error);
    ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
    auto locks = Since(from, kLockUser);
    EXPECT_EQ(locks[1].fields.at("Lock"), "0");
    EXPECT_EQ(locks[0].fields.at("Key"), locks[1].fields.at("Key"));
  }
}

TEST_F(DataControllerTest, RecordWithALoginErrorIsNeitherReadNorChanged) {
  // The login-data request failed ("socket not exist" while the gateway link is re-dialled):
  // the user may be online, so the stored values are not the user's values.
  ResetStore();
  // An increase, a deduction that would need the lock, and prestige, which is stored apart from
  // the offline log.
  for (const DataMap& changes :
       {DataMap{{15, 5}}, DataMap{{15, -5}, {1001, 1}}, DataMap{{-14, 1}}}) {
    SCOPED_TRACE(testing::PrintToString(changes));
    pauses_.clear();
    User user = Offline(90001);
    user.loginErr = lib::Error("socket not exist");
    DataController dc = Controller(user);
    const size_t from = fake_.Requests().size();
    EXPECT_FALSE(dc.Action("demo", "shop", changes));
    ASSERT_TRUE(dc.LastErr);
    EXPECT_EQ(dc.LastErr->text(), "socket not exist");
    EXPECT_TRUE(dc.LastResult.empty());
    EXPECT_TRUE(OfflineRows(90001).empty());
    EXPECT_TRUE(Since(from, kLockUser).empty());  // no game-server lock either
    EXPECT_TRUE(Since(from, kOpdata).empty());
  }
  User user = Offline(90001);
  user.loginErr = lib::Error("socket not exist");
  DataController dc = Controller(user);
  DataValues read = dc.GetDataValues(lib::hprose::Value::String("15,1001"));
  ASSERT_TRUE(read.err);
  EXPECT_EQ(read.err->text(), "socket not exist");
  EXPECT_TRUE(read.values.empty());
  // GetEffortValues has no way to return an error; the failure shows as an empty map.
  EXPECT_TRUE(dc.GetEffortValues(lib::hprose::Value::String("1,-14")).empty());
  // Prestige is still 5, so the third change above did not reach the user table.
  EXPECT_EQ(
      fixture_->db().Select("SELECT 1 FROM tusertable WHERE ID=90001 AND Prestige=5", {})->size(),
      1u);
}

TEST_F(DataControllerTest, Reads) {
  ResetStore();
  // Rows not yet settled count towards the value: id 15 reads as 1000 + 20 = 1020. The row for 16
  // is there to be ignored, as that id is not asked for.
  Exec(
      "INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES (90001, 15, 20), "
      "(90001, 16, 5)");
  User off = Offline(90001);
  DataController dc = Controller(off);
  // Six pieces give four ids: "x" is skipped, spaces around a number do no harm, and the second 15
  // counts once.
  auto r = dc.GetDataValues(Value::String("15, x, 1001,-14,3 ,15"));
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_FALSE(dc.IsOnline);
  EXPECT_EQ(r.values, (DataMap{{-14, 5}, {3, 30}, {15, 1020}, {1001, 4}}));

  std::vector<Value> ids;
  // 2000 to 2032 are 33 ids, one over the limit.
  for (int64_t id = 2000; id < 2033; ++id) ids.push_back(Value::Int(id));
  auto many = dc.GetDataValues(Value::List(ids));
  ASSERT_TRUE(many.err);
  // Searching backwards from position 0 tests whether the text starts with this; the rest of the
  // id list is left open.
  EXPECT_EQ(many.err->text().rfind("action prop more than 32, userid: 90001, ids: [2000 2001", 0),
            0u)
      << many.err->text();
  // Swaps 2032 for a second 2000. The list still has 33 entries but 32 distinct ids, and the
  // distinct ones are what the limit counts.
  ids.pop_back();
  ids.push_back(Value::Int(2000));  // 32 distinct
  auto exact = dc.GetDataValues(Value::List(ids));
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.values.size(), 32u);

  // Two bytes are too short for one entry of the list, so the read must report an error and not a
  // value of 0.
  Exec("UPDATE tuserproptable SET PropData=0x0102 WHERE UserID=90001");
  auto bad = dc.GetDataValues(Value::Int(1001));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->text(), "failed to get prop binary data, userid: 90001, error: invalid data");

  User on = Online({{7, 9}, {15, 3}});
  DataController oc = Controller(on);
  const size_t from = fake_.Requests().size();
  // The sign is dropped in the request and restored in the result: entry 7 is asked for, -7 comes
  // back.
  auto daily = oc.GetEffortValues(Value::List({Value::Int(-7)}), {true});
  EXPECT_EQ(daily, (DataMap{{-7, 9}}));
  auto ex = Since(from, kOpdataEx);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].fields.at("Daily"), "1");
  EXPECT_EQ(ex[0].fields.at("entry.7"), "0");
  // Two flags are not "exactly one", so the plain values are asked for even though both are true.
  auto two_flags = oc.GetEffortValues(Value::Int(-7), {true, true});
  EXPECT_EQ(two_flags, (DataMap{{-7, 9}}));
  EXPECT_EQ(Since(from, kOpdataEx).back().fields.at("Daily"), "0");

  fp::Script unlogin;
  unlogin.result = 2;
  fake_.SetScript(kOpdataEx, unlogin);
  // The controller holds a reference to `on`, so the new id takes effect without making another
  // controller.
  on.ID = 90001;  // the same record falls back to the stored daily list of 90001
  auto fallback = oc.GetEffortValues(Value::Int(7), {true});
  // 700 comes from the daily list; the plain one would have given 70.
  EXPECT_EQ(fallback, (DataMap{{7, 700}}));
  // The caller's own record lost its login data, so further calls on it go to the database
  // directly.
  EXPECT_FALSE(on.LoginData);
}

TEST_F(DataControllerTest, RecordsToLogServiceAndKafka) {
  tests::fakes::sls::FakeLogService sls;
  ASSERT_TRUE(sls.Start());
  char errstr[256];
  PropTopicsCluster kafka;
  const std::string& brokers = kafka.brokers();
  const shared::alisls::Config sc = LogServiceConfig(sls);
  const auto project = shared::alisls::NewProject(sc);
  // Has to come before OpenKafkaWriter, which takes the brokers from the stored configuration.
  Configure(false, [&](cfg::Config& c) { RecordsOn(c, sc, brokers); });
  auto kafka_writer = OpenKafkaWriter(*cfg::Data());
  ASSERT_TRUE(kafka_writer) << kafka_writer.error().text();

  ResetStore();
  User user = Offline(90001);
  user.AppID = 11;
  user.ChannelID = 22;
  user.City = 4403;
  user.DeviceCode = "dev<1>";
  DataController dc = Controller(user);
  dc.Ends.log = project.get();
  dc.Ends.kafka = kafka_writer->get();
  dc.Options = 4;
  // This "type" replaces the "shop" given to Action in every record, and "ext" is added as a field
  // of its own.
  dc.ExtLog = {{"type", "ext-type"}, {"ext", "note"}};
  ASSERT_TRUE(dc.Action("demo", "shop", {{15, 5}, {1001, -1}}));

  const std::string query =
      R"({"app":"demo","app_id":"11","channel_id":"22","data":"{\"1001\":-1,\"15\":5}","devicecode":"dev\u003c1\u003e","ext":"note","ip":"10.0.0.9","options":"4","region":"4403","time":"2024-06-03 15:33:20","type":"ext-type","userid":"90001","uuid":"0123456789abcdef0123456789abcdef"})";
  // The record of one applied id: 1000 before, 5 added, 1005 after.
  const std::string prop15 =
      R"({"after":"1005","app":"demo","app_id":"11","before":"1000","channel_id":"22","dataid":"15","devicecode":"dev\u003c1\u003e","ext":"note","ip":"10.0.0.9","is_online":"0","options":"4","region":"4403","time":"2024-06-03 15:33:20","type":"ext-type","userid":"90001","uuid":"0123456789abcdef0123456789abcdef","value":"5"})";
  (*kafka_writer)->Close();
  // Kafka: read back from the mock cluster.
  auto consume = [&](const std::string& topic, size_t want) {
    rd_kafka_conf_t* cc = rd_kafka_conf_new();
    rd_kafka_conf_set(cc, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(cc, "group.id", "dataop_test", errstr, sizeof errstr);
    rd_kafka_conf_set(cc, "log_level", "0", errstr, sizeof errstr);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, cc, errstr, sizeof errstr);
    auto* parts = rd_kafka_topic_partition_list_new(1);
    // Reads partition 0 from its beginning, so messages written before this consumer existed are
    // seen. The offset is set on the entry inside the list, before the list is assigned.
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<std::string> out;
    // Bounds the wait: when messages are missing the loop ends and the caller's size check fails,
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + tests::support::kWait;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 200);
      if (!m) continue;
      // A polled message may be an event with an error and no record; it is not counted, but like
      // the others it must be destroyed.
      if (!m->err) out.emplace_back(static_cast<const char*>(m->payload), m->len);
      rd_kafka_message_destroy(m);
    }
    // The consumer is closed before its handle is destroyed, and `m` has been released by then.
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return out;
  };
  auto q = consume("prop_query", 1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], query);
  auto p = consume("prop", 2);
  ASSERT_EQ(p.size(), 2u);
  // Ids are recorded in ascending order, so 15 comes before 1001.
  EXPECT_EQ(p[0], prop15);

  // Log service: the same fields, stamped with the operation's time.
  project->CloseProducer();
  // The two stores receive separate batches, so two is the least to wait for.
  auto got = sls.WaitForBatches(2, tests::support::kWait);
  ASSERT_TRUE(got) << got.error();
  std::map<std::string, std::vector<tests::fakes::sls::StoredLog>> by_store;
  for (const auto& b : sls.batches()) {
    EXPECT_EQ(b.topic, "kovo");
    for (const auto& l : b.logs) by_store[b.logstore].push_back(l);
  }
  ASSERT_EQ(by_store["prop_query"].size(), 1u);
  ASSERT_EQ(by_store["prop"].size(), 2u);
  // The record bears the operation's fixed time, not the time of sending.
  EXPECT_EQ(by_store["prop_query"][0].time, 1717400000u);
  // Turned into a map to look fields up by name; their order plays no part in these checks.
  std::map<std::string, std::string> fields(by_store["prop"][0].contents.begin(),
                                            by_store["prop"][0].contents.end());
  EXPECT_EQ(fields.at("type"), "ext-type");
  EXPECT_EQ(fields.at("dataid"), "15");
  EXPECT_EQ(fields.at("after"), "1005");
}

}  // namespace
}  // namespace kovo::user
