// "/user", "/prop" and "/AccountsDecrypt" on the user store: the real MariaDB with the fixture
// users, the real Redis for the operation locks, and the fake platform for the login data; the
// routes whose task cannot start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/testing/request_test_support.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "internal/pkg/user/testing/store_test_support.h"
#include "pkg/platformsdk/handler/records.h"
#include "shared/utils/go.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"
#include "tests/support/redis.h"
#include "tests/support/wait.h"

namespace kovo::manager {
namespace {

namespace fp = tests::fakes::platform;
// Encrypts the names the tests insert and is also the configured SensitiveKey, so the migration
// can decrypt them.
constexpr char kKey[] = "0123456789abcdefABCDEF0123456789";
// The login token of the fake platform's user in its text form; SetUp decodes it into the user's
// session and UserDumps sends it as the query's token.
constexpr char kSession[] = "0011223344556677889900aabbccddee";

// Each test gets a router over a real store, a real Redis and a fake platform. SetUp builds from
// the bottom up: configuration, databases, locks, engine, the lookup over them, and last the
// router that is given the lookup.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    user::OpenStoreDatabase(fixture_);
    if (!fixture_) return;
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = user::MainDBConfig(fixture_->settings());
    config->Server.SensitiveKey = kKey;
    // The definitions PropValues asks for. The negative id -5 is there to show that data ids,
    // unlike user ids, may be below zero.
    for (int64_t id : {14, 15, 16}) config->PropDefMap[id] = "money";
    config->PropDefMap[1001] = "prop";
    config->PropDefMap[-5] = "effort";
    cfg::Store(config);
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    auto locks = tests::support::TestRedis::Open(2, "manager_users");
    ASSERT_TRUE(locks) << locks.error().text();
    locks_ = std::move(*locks);
    // Removes keys named by the fixture's user ids, so that nothing left by an earlier run stands
    // in the way of this one's operation locks.
    for (int id = 90001; id <= 90012; ++id) (void)locks_->client().Del({std::to_string(id)});
    lib::redis::Options lock_options;
    lock_options.addr = *tests::support::RedisFromEnv();
    // The same number as given to TestRedis::Open above; with another one the clean-up and the
    // locks would work on different databases.
    lock_options.database = 2;
    auto lock_client = user::ConnectRedis(lock_options);
    ASSERT_TRUE(lock_client);
    lock_ = std::make_unique<user::OperationLock>(*lock_client);
    auto link = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(link) << link.error();
    link_ = std::move(*link);
    users_ = std::make_unique<user::Lookup>(*lock_, nullptr, dbs_->main.get(), *link_->engine());
    InitRouter(*dbs_, cfg::ProcessDownloads(), users_.get());
    // User 90011 is the one known to the platform, so it has login data both by id and by session.
    // User 90001 is not added there and serves as the offline case.
    fp::FakeUser u;
    u.id = 90011;
    platformsdk::handler::DecodeGUIDText(kSession, u.session);
    u.hall = 101;
    fake_.AddUser(u);
  }
  // GoogleTest calls this even after a skipped or failed SetUp, so it has to cope with members
  // that are still null. The router lets go of the lookup first, then the lookup goes before the
  // engine it refers to.
  void TearDown() override {
    InitRouter(cfg::Databases{}, cfg::ProcessDownloads(), nullptr);
    users_.reset();
    link_.reset();
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Members are destroyed in reverse order, so each one stands below what it uses: `link_` below
  // `fake_`, and `users_` below the lock, the databases and the engine.
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  std::unique_ptr<tests::support::TestRedis> locks_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> link_;
  std::unique_ptr<user::OperationLock> lock_;
  std::unique_ptr<user::Lookup> users_;
};

TEST_F(Users, UserDumps) {
  EXPECT_EQ(Get("/user?id=99999").body, "===== Via UserID =====\nnull\n\n\n");
  EXPECT_EQ(Get("/user").body, "");
  // This is 2^64 + 1, which would turn into user 1 if the digits were added up in 64 bits with
  // wrap-around.
  EXPECT_EQ(Get("/user?id=18446744073709551617").body, "");  // too long: not read as an id
  EXPECT_EQ(Get("/user?token=" + std::string(10000, 'a')).body,
            "===== Via Token =====\nnull\n\n\n");

  const std::string offline = Get("/user?id=90001").body;
  EXPECT_TRUE(offline.starts_with("===== Via UserID =====\n{")) << offline;
  EXPECT_TRUE(offline.ends_with("}\n\n\n")) << offline;
  EXPECT_EQ(offline.find("LoginData:"), std::string::npos);
  // The heading with its line end is 23 bytes and the three closing line ends make 26 in all, so
  // the cut leaves exactly the JSON object.
  EXPECT_EQ(nlohmann::json::parse(offline.substr(23, offline.size() - 26))["id"], 90001);

  const std::string both = Get(std::string("/user?token=") + kSession + "&id=90011").body;
  // The query names the token first, yet the part found by id is expected first: the order of the
  // answer is fixed.
  const size_t by_id = both.find("===== Via UserID =====\n");
  const size_t by_token = both.find("===== Via Token =====\n");
  ASSERT_NE(by_id, std::string::npos) << both;
  ASSERT_NE(by_token, std::string::npos) << both;
  EXPECT_LT(by_id, by_token);
  EXPECT_NE(both.find("\n\nLoginData:\n{", by_id), std::string::npos) << both;
  EXPECT_NE(both.find("\n\nLoginData:\n{", by_token), std::string::npos) << both;
}

TEST_F(Users, PropValues) {
  // Unescaped, the list reads "14, 15 ,x,1001": blanks around a number and an entry that is no
  // number must not spoil the rest.
  const std::string body = Get("/prop?id=90003&dataid=14,%2015%20,x,1001").body;
  ASSERT_FALSE(body.empty());
  auto json = nlohmann::json::parse(body);
  EXPECT_TRUE(json["14"].is_number_integer()) << body;
  // Keys compare as text, so "1001" comes before "14": the first characters are equal and then '0'
  // is less than '4'.
  EXPECT_LT(body.find("\"1001\""), body.find("\"14\""));  // ascending text order
  EXPECT_LT(body.find("\"14\""), body.find("\"15\""));

  std::string many;
  for (int i = 1; i <= 33; ++i) many += std::to_string(i) + ",";
  EXPECT_EQ(Get("/prop?id=90003&dataid=" + many).body, "");       // refused by the controller
  EXPECT_FALSE(Get("/prop?id=90003&dataid=-5,14").body.empty());  // a negative id is read
  // A negative user id is answered with a message, while an unknown but well-formed one below gets
  // an empty body.
  EXPECT_EQ(Get("/prop?id=-90003&dataid=14").body, "userid error");
  EXPECT_EQ(Get("/prop?id=99999&dataid=14").body, "");  // no such user
}

// Two migrations side by side rewrite the same rows to the same plain names. Each row has a name
// of its own, as the accounts of one source do: rows of one name would wait on each other's name
// lock.
TEST_F(Users, AccountsDecryptAnswersAtOnce) {
  auto& db = fixture_->db();
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts"));
  std::string sql =
      "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES ";
  shared::db::Args args;
  for (int i = 0; i < 300; ++i) {
    // Starting at 10000 keeps the leading zeros of the last four digits: i = 7 gives "10007", cut
    // to "0007", and so 13912340007.
    std::string phone = std::to_string(10000 + i);
    phone = "1391234" + phone.substr(1);  // 13912340000 and up
    auto [stored, msg] = crypto::AesEncryptStr(phone, kKey);
    ASSERT_EQ(msg, "ok");
    // All 300 rows go in with one statement; the placeholders and `args` grow together and so stay
    // in step.
    sql += i ? ",(3, ?, 1, 1)" : "(3, ?, 1, 1)";
    args.push_back(stored);
  }
  ASSERT_TRUE(db.Exec(sql, args));
  tests::support::LogCapture log;
  // An empty body means the migration was started. The second request does not wait for the first,
  // which is what sets the two runs side by side.
  EXPECT_EQ(Get("/AccountsDecrypt").body, "");
  EXPECT_EQ(Get("/AccountsDecrypt").body, "");
  auto count = [&](const char* where) {
    auto row =
        db.SelectOne(std::string("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE ") + where);
    // A failed query gives "?", which equals no expected count, so it fails the comparison instead
    // of passing for a number.
    return row ? row->Get("n") : std::string("?");
  };
  // Both runs end with "done".
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    // The rows are checked only after two end marks, since a run still going could be rewriting
    // them.
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find("\"msg\":\"done\""); at != std::string::npos;
         at = text.find("\"msg\":\"done\"", at + 1)) {
      ++n;
    }
    return n >= 2;
  })) << log.Text();
  EXPECT_EQ(count("encrypted=1"), "0");
  // No encrypted rows alone would also be true of an emptied table; this count shows that all 300
  // are still there under their plain names.
  EXPECT_EQ(count("username REGEXP '^1391234[0-9]{4}$' AND encrypted=0"), "300");
  (void)db.Exec("DELETE FROM sensitive.accounts");
}

// A route whose task the system refuses answers the failure and changes nothing; the refusals are
// logged once, their count once a task of the route starts again, and the route then works.
TEST_F(Users, RoutesWhoseTaskCannotStartAnswerTheFailure) {
  auto& db = fixture_->db();
  ASSERT_TRUE(db.Exec("DELETE FROM sensitive.accounts"));
  auto [stored, msg] = crypto::AesEncryptStr("13912340001", kKey);
  ASSERT_EQ(msg, "ok");
  ASSERT_TRUE(db.Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES (3, ?, 1, 1)",
      {stored}));
  auto flagged = [&] {
    auto row = db.SelectOne("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE encrypted=1");
    // -1 marks a failed query and can match neither the 1 nor the 0 expected below.
    return row ? row->GetInt64("n") : -1;
  };
  // Nothing listens on this port, so the started download fails and its logged error marks the end
  // of the task.
  const int port = tests::support::ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  struct Case {
    const char* place;
    std::string path;
    const char* refused;  // the answer while the task is refused
    const char* started;  // the answer once it starts
    const char* ended;    // what the task logs at its end
  };
  const Case cases[] = {
      {"manager: update ipdb", "/updateipdb?url=http://127.0.0.1:" + std::to_string(port) + "/x",
       "failed to update ipdb: cannot start a task", "cmd sent", "failed to update ipdb: "},
      {"manager: AccountsDecrypt", "/AccountsDecrypt", "cannot start a task", "",
       "\"msg\":\"done\""},
  };
  // Built from the same code and category as the exception thrown below, so the expected log text
  // matches on any system's wording.
  const std::string reason = std::system_error(EAGAIN, std::generic_category()).what();
  const std::string md5 = cfg::IPDBMD5();
  std::atomic<int> refuse{0};  // the starts still to refuse
  Ends ends;
  ends.start_task = [&](std::function<void()> fn) {
    // fetch_sub returns the value before the subtraction: with 3 set, three starts see 3, 2 and 1
    // and are refused, the fourth sees 0 and runs. The exception is the one std::thread throws
    // when the system has no thread to give.
    if (refuse.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category());
    shared::utils::Go(std::move(fn));
  };
  // Sets the router up again with the hook in place, so both routes start their tasks through it.
  InitRouter(*dbs_, cfg::ProcessDownloads(), users_.get(), ends);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    // A fresh capture for each case, so the counts below start from zero.
    tests::support::LogCapture log;
    refuse = 3;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(c.path).body, c.refused);
    // Of three refusals the first is logged with its reason and the other two are only counted,
    // which gives the "2 more" reported after the next start.
    EXPECT_EQ(log.Count(std::string(c.place) + ": cannot start a task: " + reason), 1)
        << log.Text();
    EXPECT_EQ(log.Count("more tasks could not start"), 0) << log.Text();
    EXPECT_EQ(flagged(), 1);
    EXPECT_EQ(cfg::IPDBMD5(), md5);
    EXPECT_EQ(Get(c.path).body, c.started);
    // The task runs in the background, so its end has to be seen before the final counts are taken
    // and the capture goes out of scope.
    ASSERT_TRUE(log.WaitFor(c.ended)) << log.Text();
    EXPECT_EQ(log.Count("more tasks could not start"), 1) << log.Text();
    EXPECT_TRUE(log.Contains(std::string(c.place) + ": 2 more tasks could not start"))
        << log.Text();
    EXPECT_EQ(log.Count("cannot start a task"), 1) << log.Text();
  }
  EXPECT_EQ(flagged(), 0);  // the migration ran once its task started
  (void)db.Exec("DELETE FROM sensitive.accounts");
}

}  // namespace
}  // namespace kovo::manager
