// Phone risk scoring on the real MariaDB (schema fixture with its seed users), the fake risk
// service over HTTP and, for the kick of a closed user, the fake platform behind a request
// engine.
#include "internal/pkg/user/saf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/errors.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "shared/xlog/xlog.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/fakes/saf/fake_saf.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"

namespace kovo::user {
namespace {

namespace fp = tests::fakes::platform;
using tests::fakes::saf::Answer;
using namespace std::chrono_literals;

// The closure test waits for a request with this number at the fake platform to see that the kick
// was sent.
constexpr uint16_t kKickReq = 0x500C;  // "/user/lock"

// Fixture that rebuilds PhoneRisk whenever one of its parts changes. PhoneRisk keeps raw, constant
// pointers to the client, the main database and the engine, so a part can't be swapped inside it:
// risk_ is dropped first, the part replaced, then MakeRisk builds a new object.
class SAFTest : public ::testing::Test {
 protected:
  // The order matters: the configuration needs the fixture's connection settings, OpenDatabases
  // reads that configuration, and the client comes last because building PhoneRisk takes the main
  // database from dbs_.
  void SetUp() override {
    OpenStoreDatabase(fixture_);
    // The steps below dereference fixture_, so a null one ends the set-up here.
    if (!fixture_) return;
    StoreConfig([](cfg::serverConfig&) {});
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    UseClient(fake_.URL(), "fake-secret");
  }

  // risk_ goes before the engine it points to. The live configuration is global to the process, so
  // a default one replaces it and later tests don't inherit this database's settings.
  void TearDown() override {
    risk_.reset();
    platform_link_.reset();
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Each call starts from a new configuration, so changes made by an earlier call don't carry
  // over: an empty `change` brings back reject at 80, danger at 50 and the check switched on.
  // `change` runs last and can override these values.
  template <class F>
  void StoreConfig(F change) {
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.RiskScoreRejectLimit = 80;
    config->Server.RiskScoreDangerLimit = 50;
    config->Server.AutoCheckRisk = true;
    change(config->Server);
    cfg::Store(config);
  }

  // The secret is a parameter so that a test can sign with one the fake service doesn't accept.
  // The endpoint sends the requests to the fake instead of the regional service.
  void UseClient(const std::string& endpoint, const std::string& secret) {
    cfg::safConfig section{"cn-shanghai", "fake-id", secret, endpoint};
    auto client = NewSAFClient(section);
    ASSERT_TRUE(client) << client.error().text();
    UseClient(std::move(*client));
  }
  // The operations over `client` (null: none), the test's main database and, once connected,
  // the fake platform's engine.
  void UseClient(std::unique_ptr<lib::saf::Client> client) {
    // The old client is freed by the next assignment, so the PhoneRisk that points to it must be
    // gone by then.
    risk_.reset();
    client_ = std::move(client);
    MakeRisk();
  }
  // The engine stays null until ConnectPlatform has run, so a test that expects a kick must
  // connect first.
  void MakeRisk() {
    risk_ = std::make_unique<PhoneRisk>(client_.get(), main(),
                                        platform_link_ ? platform_link_->engine().get() : nullptr);
  }

  // The fake platform's request engine, for kicks.
  void ConnectPlatform() {
    auto platform = fp::EngineOverFake::Start(platform_);
    ASSERT_TRUE(platform) << platform.error();
    // Dropped before the link is replaced, since it may hold the engine of an earlier link.
    risk_.reset();
    platform_link_ = std::move(*platform);
    MakeRisk();
  }

  // Preparation and checks run on the fixture's own handle, while PhoneRisk works on dbs_->main,
  // the one opened from the configuration.
  shared::db::Database& db() { return fixture_->db(); }
  // Reads one whole number from a column that the statement must name `n`. A failed read marks the
  // test as failed and gives -1, which is also a real status value, so the recorded failure is
  // what tells the two apart.
  int64_t Count(const std::string& sql) {
    auto row = db().SelectOne(sql);
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->GetInt64("n") : -1;
  }
  std::string Get1(const std::string& sql) {
    auto row = db().SelectOne(sql);
    EXPECT_TRUE(row) << row.error().text();
    return row ? row->Get("n") : "";
  }
  // ASSERT_TRUE leaves only this helper: after a failed statement the test is marked as failed but
  // its body goes on.
  void Exec(const std::string& sql) {
    auto r = db().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // The main database the test opened.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  // Members are destroyed in reverse order, so risk_ goes first, then the client and the platform
  // link it points to, and the databases and the fixture last. Keep risk_ at the end when adding
  // members.
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  tests::fakes::saf::FakeSAF fake_;
  fp::FakePlatform platform_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  std::unique_ptr<lib::saf::Client> client_;
  std::unique_ptr<PhoneRisk> risk_;
};

TEST_F(SAFTest, ServiceReplyShapes) {
  fake_.Set("13800000001", Answer::Score(83.5));
  fake_.Set("13800000002", tests::fakes::saf::Answer::Code(402, "no quota"));
  fake_.Set("13800000003", Answer::NoScore());
  // A score sent as text is refused with the same error as a missing one; it isn't converted to
  // 12.
  fake_.Set("13800000004", Answer::TextScore(12));
  fake_.Set("13800000005", Answer::Garbage());

  auto ok = risk_->SAFPhone("13800000001");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_DOUBLE_EQ(*ok, 83.5);
  EXPECT_EQ(fake_.Count(), 1);
  EXPECT_EQ(fake_.Mobiles(), std::vector<std::string>{"13800000001"});

  struct Case {
    const char* phone;
    std::string want;
  };
  const Case cases[] = {
      {"13800000002", "[402] no quota"},
      {"13800000003", "saf response invalid"},
      {"13800000004", "saf response invalid"},
      {"13800000005", "saf: invalid reply: not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    auto r = risk_->SAFPhone(c.phone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // One request for the good answer and one for each of the four bad ones: a failed answer isn't
  // asked for again.
  EXPECT_EQ(fake_.Count(), 5);
  // Only the good answer was stored.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tRiskPhone"), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tRiskPhone WHERE phone='13800000001' AND score=83.5"),
            1);
}

TEST_F(SAFTest, TransportFailuresStoreNothing) {
  // The request is signed with another secret, so the service answers HTTP 400, and its code and
  // message end up in the error text.
  UseClient(fake_.URL(), "wrong-secret");
  auto bad_sig = risk_->SAFPhone("13800000001");
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().text(),
            "saf: HTTP 400: SignatureDoesNotMatch Specified signature is not matched.");
  // Count leaves out the refused request, while Received includes it: 0 against 1 shows that the
  // request arrived and was turned down.
  EXPECT_EQ(fake_.Count(), 0);
  EXPECT_EQ(fake_.Received(), 1);

  std::string down_url;
  {
    // This fake lives only to the end of the block, so its URL then points to a server that has
    // stopped.
    tests::fakes::saf::FakeSAF gone;
    down_url = gone.URL();
  }
  UseClient(down_url, "fake-secret");
  auto down = risk_->SAFPhone("13800000001");
  ASSERT_FALSE(down);
  // Only the start is compared, because the rest is the reason the connection failed, which can
  // differ between systems.
  EXPECT_TRUE(down.error().text().starts_with("Post \"" + down_url + "\": "))
      << down.error().text();

  UseClient(fake_.URL(), "fake-secret");
  // The answer is held back for 11.5 seconds, longer than the client's 10 second limit, so this
  // test takes at least that limit to run.
  fake_.Set("13800000009", Answer::Score(1, 11500));
  auto slow = risk_->SAFPhone("13800000009");
  ASSERT_FALSE(slow);
  // Leaving out the first letter matches both "Timed out" and "timed out".
  EXPECT_TRUE(slow.error().text().find("imed out") != std::string::npos) << slow.error().text();
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tRiskPhone"), 0);
}

TEST_F(SAFTest, StoredScoresAndTheTableOnlyFlag) {
  Exec("INSERT INTO tRiskPhone (phone, score) VALUES ('13900000001', 42.25)");
  // Without a client the score 42.25 can only come from the table, and a number with no row has to
  // fail.
  UseClient(nullptr);
  auto stored = risk_->SAFPhone("13900000001");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_DOUBLE_EQ(*stored, 42.25);
  auto none = risk_->SAFPhone("13900000002");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errSAFClientNotInit);
  EXPECT_EQ(none.error().text(), "saf client not init");

  UseClient(fake_.URL(), "fake-secret");
  fake_.Set("13900000002", tests::fakes::saf::Answer::Score(60));
  // The fake could answer 60 here, so -1 together with a request count of 0 shows that a single
  // true flag stops after the table read.
  auto only = risk_->SAFPhone("13900000002", {true});
  ASSERT_TRUE(only);
  EXPECT_DOUBLE_EQ(*only, -1);
  EXPECT_EQ(fake_.Count(), 0);
  // Two flags, or one false flag, ask the service.
  auto two = risk_->SAFPhone("13900000002", {true, true});
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_DOUBLE_EQ(*two, 60);
  EXPECT_EQ(fake_.Count(), 1);
  // The stored first score answers from now on.
  fake_.Set("13900000002", tests::fakes::saf::Answer::Score(99));
  // The service would now say 99, but the stored 60 is found first and the count stays at 1. A
  // false flag doesn't force a new request.
  auto again = risk_->SAFPhone("13900000002", {false});
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(*again, 60);
  EXPECT_EQ(fake_.Count(), 1);

  // Deleting the row is what lets the service be asked again: the next call makes the second
  // request and gets 99.
  EXPECT_TRUE(risk_->RemoveSAFPhone("13900000002"));
  auto rescored = risk_->SAFPhone("13900000002");
  ASSERT_TRUE(rescored);
  EXPECT_DOUBLE_EQ(*rescored, 99);
  EXPECT_EQ(fake_.Count(), 2);
}

TEST_F(SAFTest, LevelsByThresholds) {
  Exec(
      "INSERT INTO tRiskPhone (phone, score) VALUES ('13700000080', 80), ('13700007999', 79.99), "
      "('13700000050', 50), ('13700004999', 49.99), ('13700000000', 0)");
  // All five scores are in the table, so no client is needed, and the last check can use its
  // absence to provoke an error.
  UseClient(nullptr);
  struct Case {
    const char* phone;
    double score;
    // `level` is expected with limits 80 and 50, `level_at_zero` with both limits at 0.
    int64_t level, level_at_zero;
  };
  // Both limits are inclusive: 80 is level 2 and 79.99 level 1, 50 is level 1 and 49.99 level 0.
  const Case cases[] = {
      {"13700000080", 80, 2, 2},    {"13700007999", 79.99, 1, 2}, {"13700000050", 50, 1, 2},
      {"13700004999", 49.99, 0, 2}, {"13700000000", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    // Puts 80 and 50 back, since the round before left both limits at 0.
    StoreConfig([](cfg::serverConfig&) {});
    auto r = risk_->RiskLevelPhone(c.phone);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first, c.level);
    EXPECT_DOUBLE_EQ(r->second, c.score);
    // A limit of 0 doesn't switch the level off: even score 0 is at or above it, and reject wins
    // over danger, so all five phones get level 2. The same PhoneRisk object follows the change
    // because it reads the live configuration on each call.
    StoreConfig([](cfg::serverConfig& s) {
      s.RiskScoreRejectLimit = 0;
      s.RiskScoreDangerLimit = 0;
    });
    r = risk_->RiskLevelPhone(c.phone);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.level_at_zero);
  }
  // A score that can't be obtained is an error, not level 0.
  auto err = risk_->RiskLevelPhone("13700000001");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "saf client not init");
}

TEST_F(SAFTest, ProcessRiskPhoneUserActsOnlyWhenOnForPhones) {
  fake_.Set("13600000001", tests::fakes::saf::Answer::Score(60));
  fake_.Set("13600000002", tests::fakes::saf::Answer::Score(90));
  struct Case {
    const char* rule;
    bool on;
    const char* phone;
  };
  // Each case breaks one condition. The first uses the phone that scores 90, which would close the
  // user if the check were on.
  const Case quiet[] = {
      {"check off", false, "13600000002"},
      {"ten digits", true, "1360000000"},
      {"second digit below 3", true, "12600000002"},
  };
  for (const Case& c : quiet) {
    SCOPED_TRACE(c.rule);
    StoreConfig([&](cfg::serverConfig& s) { s.AutoCheckRisk = c.on; });
    EXPECT_TRUE(risk_->ProcessRiskPhoneUser(90001, c.phone).has_value());
  }
  // The conditions are tested before scoring, so not even a request went out.
  EXPECT_EQ(fake_.Count(), 0);
  StoreConfig([](cfg::serverConfig&) {});

  // 60 lies between 50 and 80, so this is level 1: the entry takes the default status 0, its
  // processtime stays NULL and reads as empty text, and UserState is untouched. No engine is
  // needed yet.
  ASSERT_TRUE(risk_->ProcessRiskPhoneUser(90001, "13600000001").has_value());
  auto danger =
      db().SelectOne("SELECT userid, phone, score, status, processtime FROM tDangerPhone");
  ASSERT_TRUE(danger);
  EXPECT_EQ(danger->Get("userid"), "90001");
  EXPECT_EQ(danger->Get("phone"), "13600000001");
  EXPECT_EQ(danger->Get("score"), "60");
  EXPECT_EQ(danger->Get("status"), "0");
  EXPECT_EQ(danger->Get("processtime"), "");
  EXPECT_EQ(Count("SELECT UserState AS n FROM tusertable WHERE ID=90001"), 0);

  // From here on a score of 90 closes the user, which includes a kick, and with a null engine that
  // kick would fail.
  ConnectPlatform();
  ASSERT_TRUE(risk_->ProcessRiskPhoneUser(90002, "13600000002").has_value());
  EXPECT_EQ(Count("SELECT UserState AS n FROM tusertable WHERE ID=90002"), -88);
  auto closure = db().SelectOne("SELECT cause FROM web_tclosurelog WHERE userid=90002");
  ASSERT_TRUE(closure);
  // The cause holds the phone and the score with two decimals, so 90 is written as 90.00.
  EXPECT_EQ(closure->Get("cause"), "手机号风险等级超过阈值 13600000002 (90.00)");
  // State 0 with Kick 1 asks only for the kick; the closure itself is the UserState -88 checked
  // above.
  auto kick = platform_.WaitRequest(kKickReq, fp::Millis(30000));
  ASSERT_TRUE(kick) << kick.error();
  EXPECT_EQ(kick->fields.at("UserID"), "90002");
  EXPECT_EQ(kick->fields.at("State"), "0");
  EXPECT_EQ(kick->fields.at("Kick"), "1");
  // Unlike the danger-level entry, this one is recorded as already handled: status -1 and a
  // processtime.
  auto closed = db().SelectOne(
      "SELECT phone, score, status, processtime IS NOT NULL AS p FROM tDangerPhone WHERE "
      "userid=90002");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Get("status"), "-1");
  EXPECT_EQ(closed->Get("score"), "90");
  EXPECT_EQ(closed->Get("p"), "1");

  // A user already on the danger list is closed on the same entry.
  fake_.Set("13600000001", tests::fakes::saf::Answer::Score(95));
  // Without this the stored 60 would answer again, and the user would stay at level 1 instead of
  // being closed at 95.
  ASSERT_TRUE(risk_->RemoveSAFPhone("13600000001"));
  ASSERT_TRUE(risk_->ProcessRiskPhoneUser(90001, "13600000001").has_value());
  // Puts the entry in one text: "1 -1 95 1" means one row, status -1, score 95 and processtime
  // set. With a single row each MAX is just that row's value.
  EXPECT_EQ(Get1("SELECT CONCAT(count(*), ' ', MAX(status), ' ', MAX(score), ' ', "
                 "MAX(processtime IS NOT NULL)) AS n FROM tDangerPhone WHERE userid=90001"),
            "1 -1 95 1");

  // An existing closure record is overwritten, not duplicated.
  ASSERT_TRUE(risk_->ProcessRiskPhoneUser(90004, "13600000002").has_value());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM web_tclosurelog WHERE userid=90004"), 1);
  auto over = db().SelectOne("SELECT cause FROM web_tclosurelog WHERE userid=90004");
  EXPECT_EQ(over->Get("cause"), "手机号风险等级超过阈值 13600000002 (90.00)");

  // Phone 13600000003 has no stored score, so without a client the scoring fails and its error
  // follows the method's own prefix.
  UseClient(nullptr);
  auto err = risk_->ProcessRiskPhoneUser(90003, "13600000003");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "failed to check risk score of phone: saf client not init");
}

TEST_F(SAFTest, ClosureFailureKeepsTheCauseInTheLog) {
  Exec("INSERT INTO tRiskPhone (phone, score) VALUES ('13600000005', 95)");
  // Without this column the statement that closes the user fails, while the stored 95 can still be
  // read.
  Exec("ALTER TABLE tusertable DROP COLUMN UserState");
  tests::support::LogCapture log;
  auto r = risk_->ProcessRiskPhoneUser(90001, "13600000005");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to closure user 90001, because risk limit");
  // The returned error has no database detail; the log line repeats it and adds the detail after
  // the colon.
  EXPECT_TRUE(log.Contains("failed to closure user 90001, because risk limit: ")) << log.Text();
  // A failed closure ends the processing before the danger list is written, so no entry claims a
  // closed user.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tDangerPhone"), 0);
}

// The trigger refuses inserts only: the lookup before them still works and finds no row, so the
// service is asked and the store then fails.
TEST_F(SAFTest, AFailedStoreLogsTheNumberShortened) {
  // A refused insert: the score is still answered, and the line holds no whole number.
  Exec(
      "CREATE TRIGGER refuse_risk BEFORE INSERT ON tRiskPhone FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'");
  fake_.Set("13600000006", Answer::Score(10));
  tests::support::LogCapture log;
  auto score = risk_->SAFPhone("13600000006");
  ASSERT_TRUE(score) << score.error().text();
  EXPECT_DOUBLE_EQ(*score, 10);
  // Through the check that activation and phone binding run.
  fake_.Set("13600000007", Answer::Score(10));
  // A score of 10 is level 0, so apart from the failed store nothing happens and no error is
  // returned.
  ASSERT_TRUE(risk_->ProcessRiskPhoneUser(90001, "13600000007"));
  // The log keeps the first three digits and the length, "136...(11)", and the score has four
  // decimals. Both phones give this same line, so the two searches below are what cover each of
  // them.
  EXPECT_TRUE(log.Contains("failed to insert new phone risk, phone: 136...(11), score: 10.0000"))
      << log.Text();
  EXPECT_EQ(log.Text().find("13600000006"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("13600000007"), std::string::npos) << log.Text();
  EXPECT_EQ(Count("SELECT count(*) AS n FROM tRiskPhone"), 0);
}

TEST_F(SAFTest, QueryDangerPhone) {
  // The rows sit on the edges of the filters: 0.5 on a minimum, 60 on a maximum, times a few hours
  // after midnight, and one entry with status -1.
  Exec(
      "INSERT INTO tDangerPhone (userid, phone, score, status, addtime) VALUES "
      "(1, '13500000001', 0.4, 0, '2024-01-01 10:00:00'), "
      "(2, '13500000002', 0.5, 0, '2024-01-02 10:00:00'), "
      "(3, '13500000003', 70, 0, '2024-02-01 10:00:00'), "
      "(4, '13500000004', 90, -1, '2024-03-01 10:00:00'), "
      "(5, '13500000005', 60, 0, '2024-03-02 10:00:00')");
  auto ids = [](const shared::db::Results& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Get("userid"));
    return out;
  };
  using V = std::vector<std::string>;
  // A `min` or `max` of 0 leaves that side open. `total` counts the matches before paging, so it
  // can exceed the number of rows in `want`.
  struct Case {
    const char* rule;
    double min, max;
    std::string min_time, max_time;
    int64_t offset, count;
    std::vector<int64_t> status;
    V want;
    int64_t total;
  };
  // The minimum is inclusive (0.5 finds user 2) and the maximum exclusive (60 leaves out user 5).
  // A date alone means midnight, so the bound 2024-03-02 leaves out user 5, added at 10:00 that
  // day. One second past 10:00 drops user 2. User 4 appears only when -1 is the single status
  // given. Offset 1 with two rows takes users 2 and 3 from 1, 2, 3 and 5, and the total stays 4.
  const Case cases[] = {
      {"minimum only", 0.5, 0, "", "", 0, 10, {}, V{"2", "3", "5"}, 3},
      {"maximum only, below", 0, 60, "", "", 0, 10, {}, V{"1", "2"}, 2},
      {"8-character time ignored", 0.5, 0, "2024-1-1", "", 0, 10, {}, V{"2", "3", "5"}, 3},
      {"date bounds", 0.1, 0, "2024-01-02", "2024-03-02", 0, 10, {}, V{"2", "3"}, 2},
      {"full time bound", 0.1, 0, "2024-01-02 10:00:01", "", 0, 10, {}, V{"3", "5"}, 2},
      {"status -1", 0.1, 0, "", "", 0, 10, {-1}, V{"4"}, 1},
      {"two statuses list status 0", 0.1, 0, "", "", 0, 10, {0, -1}, V{"1", "2", "3", "5"}, 4},
      {"page keeps the total", 0.1, 0, "", "", 1, 2, {}, V{"2", "3"}, 4},
      {"page past the end", 0.1, 0, "", "", 10, 2, {}, V{}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r =
        risk_->QueryDangerPhone(c.min, c.max, c.min_time, c.max_time, c.offset, c.count, c.status);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids(r->first), c.want);
    EXPECT_EQ(r->second, c.total);
  }
  auto row = risk_->QueryDangerPhone(89, 0, "", "", 0, 1, {-1});
  ASSERT_TRUE(row);
  ASSERT_EQ(row->first.size(), 1u);
  EXPECT_EQ(row->first[0].Get("phone"), "13500000004");
  EXPECT_EQ(row->first[0].Get("addtime"), "2024-03-01 10:00:00");

  // NaN gives false in every ordered comparison, so a test for negative values alone would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    double min, max;
    std::string min_time, max_time, want;
  };
  // One bad score is enough, even beside a valid one, and two zeros would leave no score filter at
  // all. The two texts with a quote character are exactly 10 and 19 characters long, so they pass
  // the length rule and are refused by the digit check. Its error quotes the text from the failing
  // field onward.
  const Bad bad[] = {
      {0, 0, "", "", "invalid minScore or maxScore"},
      {-1, 10, "", "", "invalid minScore or maxScore"},
      {1, -0.5, "", "", "invalid minScore or maxScore"},
      {nan, 0, "", "", "invalid minScore or maxScore"},
      {1, inf, "", "", "invalid minScore or maxScore"},
      {1, 0, "2024-13-01", "", "minTime error: parsing time \"2024-13-01\": month out of range"},
      {1, 0, "2024-02-30", "", "minTime error: parsing time \"2024-02-30\": day out of range"},
      {1, 0, "", "2024-01-01 24:00:00",
       "maxTime error: parsing time \"2024-01-01 24:00:00\": hour out of range"},
      {1, 0, "2024-01-0'", "",
       "minTime error: parsing time \"2024-01-0'\" as \"2006-01-02\": cannot parse \"0'\" as "
       "\"02\""},
      {1, 0, "", "2024-01-01 1' OR 1=",
       "maxTime error: parsing time \"2024-01-01 1' OR 1=\" as \"2006-01-02 15:04:05\": cannot "
       "parse \"1' OR 1=\" as \"15\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.want);
    auto r = risk_->QueryDangerPhone(b.min, b.max, b.min_time, b.max_time, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.want);
  }
  // February 29 exists in 2024, a leap year, but not in 2023, so the day is checked against the
  // month of that year.
  EXPECT_TRUE(CheckTimeText("2024-02-29").has_value());
  EXPECT_FALSE(CheckTimeText("2023-02-29").has_value());

  // The count fails here, and its fixed text is returned without the database's own message.
  Exec("DROP TABLE tDangerPhone");
  auto gone = risk_->QueryDangerPhone(1, 0, "", "", 0, 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "failed to get data count");
}

TEST_F(SAFTest, ProcessDangerPhoneSetsTheStatus) {
  // The insert gives no status, so the 3 read back can only come from ProcessDangerPhone.
  Exec("INSERT INTO tDangerPhone (userid, phone, score) VALUES (7, '13500000007', 55)");
  ASSERT_TRUE(risk_->ProcessDangerPhone(7, 3).has_value());
  EXPECT_EQ(Count("SELECT status AS n FROM tDangerPhone WHERE userid=7"), 3);
  Exec("DROP TABLE tDangerPhone");
  auto r = risk_->ProcessDangerPhone(7, 1);
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the database's own message follows it.
  EXPECT_TRUE(r.error().text().starts_with("[0] ")) << r.error().text();
}

TEST_F(SAFTest, OpenSAFClientNeedsAllThreeKeysAndFailsOnABadEndpoint) {
  // An incomplete section is no error: the call succeeds and holds a null client, which PhoneRisk
  // accepts.
  StoreConfig([](cfg::serverConfig& s) { s.SAF = {"cn-shanghai", "id", "", ""}; });
  auto none = OpenSAFClient(*cfg::Data());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, nullptr);
  StoreConfig([](cfg::serverConfig& s) { s.SAF = {"cn-shanghai", "id", "secret", ""}; });
  auto made = OpenSAFClient(*cfg::Data());
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_NE(*made, nullptr);
  // With no endpoint configured, the host is built from the region name.
  EXPECT_EQ((*made)->endpoint(), "https://saf.cn-shanghai.aliyuncs.com/");
  // Start-up ends the process with this text at panic level.
  StoreConfig([](cfg::serverConfig& s) { s.SAF = {"cn-shanghai", "id", "secret", "no url"}; });
  // All three keys are set, so a client is attempted and the malformed endpoint becomes an error
  // instead of a null client.
  auto bad = OpenSAFClient(*cfg::Data());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "failed init saf client: invalid endpoint: no url");
}

}  // namespace
}  // namespace kovo::user
