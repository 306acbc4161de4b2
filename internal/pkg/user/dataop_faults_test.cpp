// The data operation controller when its peers fail: the log-service records of a change
// against golden texts, then the same change with the log service and the Kafka broker down; a
// MariaDB that refuses the second of two offline rows; a hall server answering "out of data".
// A process of its own, since the log-service project is made once per process.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/dataop.h"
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
using Result = std::map<int64_t, DataValue>;
using Rows = std::vector<std::pair<int64_t, int64_t>>;

// Message ids by which the fake platform counts requests and takes scripts: the data request and
// the lock request.
constexpr uint16_t kOpdata = 0x562E, kLockUser = 0x54F8;
// The same text feeds the fake user's session and the record's login data, so the two match.
constexpr char kSession[] = "00112233445566778899aabbccddeeff";

// A log record as one line per field, "name=value", in the order it came.
std::string Text(const tests::fakes::sls::StoredLog& log) {
  // Nothing is sorted here, so the golden texts also pin the order of the fields.
  std::string out;
  for (const auto& [k, v] : log.contents) out += k + "=" + v + "\n";
  return out;
}

// Each test gets its own fake platform, engine and database handles. Without a database, SetUp
// stops early and the handles stay null, which TearDown and `main()` allow for.
class DataOpFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The golden texts hold local times: 1717400000 is 07:33:20 UTC and 15:33:20 in Shanghai.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    OpenStoreDatabase(fixture_);
    if (!fixture_) return;
    // Must precede OpenDatabases, which works from the configuration stored here.
    Configure({});
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    auto platform = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(platform) << platform.error();
    platform_link_ = std::move(*platform);
    // Offline rows add to the stored value, so rows left by another test would shift every
    // "before" amount.
    Exec("DELETE FROM web_tlogofflinepay WHERE userid=90001");
    Exec("DELETE FROM tuserproptable");
    // The length 8 is given because the bytes hold zeros; without it the string would end after
    // its first two bytes.
    Exec("INSERT INTO tuserproptable (UserID, PropData) VALUES (90001, ?)",
         {shared::db::Arg::Bytes(std::string("\xe9\x03\0\0\x04\0\0\0", 8))});  // 1001 = 4
  }

  void TearDown() override {
    platform_link_.reset();
    cfg::Store(std::make_shared<cfg::Config>());
  }

  // Builds a whole new configuration and replaces the current one, so a second call has to repeat
  // the basics; `more` adds to them and may be empty.
  void Configure(std::function<void(cfg::Config&)> more) {
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    for (int64_t id : {14, 15, 16, 17}) config->PropDefMap[id] = "money";
    config->PropDefMap[1001] = "prop";
    if (more) more(*config);
    cfg::Store(config);
  }

  // A failed ASSERT leaves this helper, not the test that called it, so the test goes on after a
  // failed statement.
  void Exec(const std::string& sql, const shared::db::Args& args = {}) {
    auto r = fixture_->db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  OfflinePayRows OfflineRows(uint64_t id) { return OfflinePay(fixture_->db(), id); }

  // The controller of offline user 90001 with a fixed UUID, time and counted pauses.
  DataController Controller(User& user) {
    // The ends are raw pointers into the fixture, so a controller must not outlive its test. Tests
    // that want records set the log and Kafka ends themselves.
    DataController c = FixedController(user, pauses_);
    c.Ends.platform = platform_link_->engine().get();
    c.Ends.main = main();
    return c;
  }

  // `from` is the length of the fake's request list taken before the step under test, which keeps
  // earlier requests out of the count.
  std::vector<fp::ParsedRequest> Since(size_t from, uint16_t id) {
    return RequestsSince(fake_, from, id);
  }

  // The main database the test opened.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> platform_link_;
  // Filled by every controller of the test and never emptied on its own, so a later block clears
  // it before counting.
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DataOpFaultsTest, RecordsThenLogServiceAndKafkaDown) {
  // Held by pointer so that the server can be destroyed halfway through the test, while the
  // project made for it lives on.
  auto sls = std::make_unique<tests::fakes::sls::FakeLogService>();
  ASSERT_TRUE(sls->Start());
  PropTopicsCluster kafka;
  const shared::alisls::Config sc = LogServiceConfig(*sls);
  const auto project = shared::alisls::NewProject(sc);
  // The Kafka writer is opened from the stored configuration, so the brokers have to be in it
  // first.
  Configure([&](cfg::Config& c) { RecordsOn(c, sc, kafka.brokers()); });
  auto kafka_writer = OpenKafkaWriter(*cfg::Data());
  ASSERT_TRUE(kafka_writer) << kafka_writer.error().text();

  User user;
  user.ID = 90001;
  user.AppID = 11;
  user.ChannelID = 22;
  user.City = 4403;
  user.DeviceCode = "dev<1>";
  {
    SCOPED_TRACE("both up: the log-service records byte for byte");
    DataController dc = Controller(user);
    dc.Ends.log = project.get();
    dc.Ends.kafka = kafka_writer->get();
    // 4 sets neither the "online required" bit (1) nor the "allowed in a room" bit (2); it is
    // there to show up in the records.
    dc.Options = 4;
    // The "type" given here wins over the "shop" passed to Action: the records below say
    // "ext-type".
    dc.ExtLog = {{"type", "ext-type"}, {"ext2", "second"}};
    ASSERT_TRUE(dc.Action("demo", "shop", {{15, 5}, {1001, -1}}));
    // Two stores mean at least two batches, but the two "prop" records may travel apart. The
    // second wait therefore counts records: one query and two props make 3.
    auto got = sls->WaitForBatches(2, tests::support::kWait);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(tests::support::WaitUntil([&] {
      size_t n = 0;
      for (const auto& b : sls->batches()) n += b.logs.size();
      return n >= 3;
    }));
    std::map<std::string, std::vector<tests::fakes::sls::StoredLog>> by_store;
    for (const auto& b : sls->batches()) {
      EXPECT_EQ(b.topic, "kovo");
      for (const auto& l : b.logs) by_store[b.logstore].push_back(l);
    }
    // Indexing a store that got nothing creates an empty list, so a missing record fails the size
    // check instead of throwing.
    ASSERT_EQ(by_store["prop_query"].size(), 1u);
    ASSERT_EQ(by_store["prop"].size(), 2u);
    EXPECT_EQ(by_store["prop_query"][0].time, 1717400000u);
    // Inside "data" the ids are ordered as text, so "1001" stands before "15", while the "prop"
    // records below follow numeric order.
    EXPECT_EQ(Text(by_store["prop_query"][0]),
              "app=demo\n"
              "app_id=11\n"
              "channel_id=22\n"
              "data={\"1001\":-1,\"15\":5}\n"
              "devicecode=dev<1>\n"
              "ext2=second\n"
              "ip=10.0.0.9\n"
              "options=4\n"
              "region=4403\n"
              "time=2024-06-03 15:33:20\n"
              "type=ext-type\n"
              "userid=90001\n"
              "uuid=0123456789abcdef0123456789abcdef\n");
    // One record per applied id, in id order.
    std::vector<std::string> props;
    for (const auto& l : by_store["prop"]) props.push_back(Text(l));
    EXPECT_EQ(props[0],
              "after=1005\n"
              "app=demo\n"
              "app_id=11\n"
              "before=1000\n"
              "channel_id=22\n"
              "dataid=15\n"
              "devicecode=dev<1>\n"
              "ext2=second\n"
              "ip=10.0.0.9\n"
              "is_online=0\n"
              "options=4\n"
              "region=4403\n"
              "time=2024-06-03 15:33:20\n"
              "type=ext-type\n"
              "userid=90001\n"
              "uuid=0123456789abcdef0123456789abcdef\n"
              "value=5\n");
    EXPECT_EQ(props[1],
              "after=3\n"
              "app=demo\n"
              "app_id=11\n"
              "before=4\n"
              "channel_id=22\n"
              "dataid=1001\n"
              "devicecode=dev<1>\n"
              "ext2=second\n"
              "ip=10.0.0.9\n"
              "is_online=0\n"
              "options=4\n"
              "region=4403\n"
              "time=2024-06-03 15:33:20\n"
              "type=ext-type\n"
              "userid=90001\n"
              "uuid=0123456789abcdef0123456789abcdef\n"
              "value=-1\n");
    EXPECT_EQ(by_store["prop"][1].time, 1717400000u);
  }
  {
    SCOPED_TRACE("both down: the change applied once and reported as applied");
    // Read now, because the server object is gone after the next line; it proves at the end that
    // the first block did reach the server.
    const int accepted = sls->put_attempts();
    sls.reset();  // its port is closed from here on
    rd_kafka_mock_broker_set_down(kafka.cluster(), 1);
    pauses_.clear();
    // Removes the +5 row of the first block, so that id 15 starts from 1000 again and not from
    // 1005.
    Exec("DELETE FROM web_tlogofflinepay WHERE userid=90001");
    DataController dc = Controller(user);
    dc.Ends.log = project.get();
    dc.Ends.kafka = kafka_writer->get();
    ASSERT_TRUE(dc.Action("demo", "shop", {{15, 7}}));
    EXPECT_FALSE(dc.LastErr) << dc.LastErr->text();
    EXPECT_EQ(dc.LastResult, (Result{{15, {1000, 7, 1007}}}));
    // No pause means no try failed: lost records must not make the change run again, which would
    // pay the 7 twice.
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(OfflineRows(90001), (Rows{{15, 7}}));
    EXPECT_GE(accepted, 1);
  }
  (*kafka_writer)->Close();
}

TEST_F(DataOpFaultsTest, SecondOfflineRowRefusedByTheDatabase) {
  // A trigger refuses the prop row, so the money row before it is written and the prop row is
  // not: the same outcome as a connection lost between the two statements, without timing.
  Exec(
      "CREATE TRIGGER refuse_prop_rows BEFORE INSERT ON web_tlogofflinepay FOR EACH ROW "
      "BEGIN IF NEW.dataid = 1001 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'prop rows "
      "refused'; END IF; END");
  // Opened before the change because neither the return value nor LastErr tells of the refused
  // row; the log line has to name the user, id and amount.
  tests::support::LogCapture log;
  User user;
  user.ID = 90001;
  DataController dc = Controller(user);
  ASSERT_TRUE(dc.Action("demo", "shop", {{15, 5}, {1001, 2}}));
  EXPECT_FALSE(dc.LastErr) << dc.LastErr->text();
  // Only the row that was written is reported; the refused one is left out, never retried.
  EXPECT_EQ(dc.LastResult, (Result{{15, {1000, 5, 1005}}}));
  EXPECT_EQ(OfflineRows(90001), (Rows{{15, 5}}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(log.Contains("[InsertOfflineDataLog] SQL exec error: ")) << log.Text();
  EXPECT_TRUE(log.Contains("prop rows refused (userid: 90001, dataid: 1001, value: 2)"))
      << log.Text();
  // The trigger stays with the table until it is dropped and would refuse later prop rows there.
  Exec("DROP TRIGGER refuse_prop_rows");
}

TEST_F(DataOpFaultsTest, HallServerAnswersOutOfData) {
  fp::FakeUser online;
  online.id = 90011;
  handler::DecodeGUIDText(kSession, online.session);
  online.hall = 101;
  online.props = {{15, 100}};
  fake_.AddUser(online);
  User user;
  user.ID = 90011;
  LoginData d;
  d.ID = 90011;
  d.Session = kSession;
  d.HallServer = 101;
  user.LoginData = d;

  // The read goes through; the change is answered with result 4 ("out of data").
  fp::Script held;
  // Holds the reply to the read, which gives the thread below time to set the answer for the
  // change.
  held.fault = fp::Fault::kHeld;
  fake_.SetScript(kOpdata, held);
  // Counted before the thread and the change start, so `base + 1` is the read of this change.
  const size_t base = fake_.CountRequests(kOpdata);
  std::thread swap([&] {
    (void)tests::support::WaitUntil([&] { return fake_.CountRequests(kOpdata) >= base + 1; });
    fp::Script out_of_data;
    out_of_data.result = 4;
    // Set before the release: once the read is answered the change follows at once and must
    // already meet this script.
    fake_.SetScript(kOpdata, out_of_data);
    fake_.ReleaseHeld();
  });
  const size_t from = fake_.Requests().size();
  DataController dc = Controller(user);
  // Three tries are allowed, so the single change request counted below shows that the refusal
  // itself ended the operation.
  dc.RetryCount = 3;
  EXPECT_FALSE(dc.Action("demo", "shop", {{15, -5}}));
  // Joined before the first ASSERT, since returning with a running thread object would end the
  // process.
  swap.join();
  ASSERT_TRUE(dc.LastErr);
  EXPECT_EQ(dc.LastErr->text(), "out of data");
  EXPECT_TRUE(dc.LastResult.empty());
  EXPECT_EQ(fake_.User(90011).props.at(15), 100);
  EXPECT_EQ(Since(from, kOpdata).size(), 2u);  // the read and one change, never a second
  EXPECT_EQ(pauses_.size(), 1u);
  // A refusal by the hall server must not turn into an offline payment.
  EXPECT_TRUE(OfflineRows(90011).empty());
  // The unlock may reach the fake after Action has returned, so it is waited for.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return Since(from, kLockUser).size() == 2; }));
  auto locks = Since(from, kLockUser);
  EXPECT_EQ(locks[1].fields.at("Lock"), "0");
  // The release has to carry the key the lock was taken with.
  EXPECT_EQ(locks[0].fields.at("Key"), locks[1].fields.at("Key"));
}

}  // namespace
}  // namespace kovo::user
