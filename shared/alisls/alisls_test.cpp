/*
 * Checks the log producer, the project calls and the client against a fake log service that the
 * tests start themselves. A test typically scripts the service, inserts records through a project,
 * then compares the batches, refusals or queries the service noted down. Accepted records sit in
 * open batches until a count, size, linger or close sends them, so tests wait for batches or close
 * the producer before they count. Waiting before the close shows that something other than the
 * close did the sending.
 */
#include "shared/alisls/alisls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "shared/xlog/xlog.h"
#include "tests/fakes/sls/fake_log_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace shared::alisls {
namespace {

using namespace std::chrono_literals;
using tests::fakes::sls::Batch;
using tests::fakes::sls::FakeLogService;

using tests::support::kWait;

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// The service is a fixture member and projects are locals of the test body, so a project is gone
// before the service is, even when a failed assertion leaves the test early.
class AlislsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start().has_value()); }

  // Call this only after SetUp has started the service, as the endpoint is read from it. The id
  // and secret come from the service's own options so that signatures match; the last value must
  // come back as the source of every batch.
  Config MakeConfig() const {
    return Config{"proj", service_.endpoint(), service_.options().access_key_id,
                  service_.options().access_key_secret, "10.1.2.3"};
  }
  // Producer settings for tests: nothing is sent by linger unless a test asks for it.
  static ProducerConfig Quiet() {
    ProducerConfig c;
    // With an hour of linger, a batch leaves only by count, size or close, so a test knows exactly
    // which of them sent it.
    c.linger = 1h;
    c.base_retry_backoff = 1ms;
    return c;
  }

  FakeLogService service_;
};

TEST_F(AlislsTest, ServiceDecodesTopicSourceFieldsAndTime) {
  ProducerConfig config = Quiet();
  config.linger = 20ms;
  auto project = NewProject(MakeConfig(), config);
  // Taken before the first insert and again after the close: both are whole seconds, so stamps set
  // in between must lie within the two, ends included.
  const uint32_t before = Now();
  ASSERT_TRUE(
      project->Insert("store", "kovo", {{"a", "1"}, {"b", "二"}}, {1700000000}).has_value());
  ASSERT_TRUE(project->Insert("store", "kovo", {{"zero", ""}}, {0}).has_value());
  ASSERT_TRUE(
      project->Insert("store", "kovo", std::unordered_map<std::string, std::string>{{"none", "x"}})
          .has_value());
  ASSERT_TRUE(project->Insert("store", "kovo", {{"two", "x"}}, {5, 6}).has_value());
  project->CloseProducer();
  const uint32_t after = Now();

  EXPECT_TRUE(service_.rejections().empty());
  // A linger of 20 ms can end between two inserts and split the four records over several batches,
  // so the logs are joined before they are counted.
  std::vector<tests::fakes::sls::StoredLog> logs;
  for (const Batch& b : service_.batches()) {
    EXPECT_EQ(b.host, "proj." + service_.endpoint());
    EXPECT_EQ(b.logstore, "store");
    EXPECT_EQ(b.topic, "kovo");
    EXPECT_EQ(b.source, "10.1.2.3");
    logs.insert(logs.end(), b.logs.begin(), b.logs.end());
  }
  ASSERT_EQ(logs.size(), 4u);
  using Contents = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(logs[0].time, 1700000000u);
  EXPECT_EQ(logs[0].contents, (Contents{{"a", "1"}, {"b", "二"}}));
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(logs[i].time, before);  // 0, none or two stamps: the current time
    EXPECT_LE(logs[i].time, after);
  }
  EXPECT_EQ(logs[1].contents, (Contents{{"zero", ""}}));
}

TEST_F(AlislsTest, WrongSecretIsRefusedByTheService) {
  ProducerConfig config = Quiet();
  // With no retries the first refusal is final, since attempt 1 already exceeds 0.
  config.retries = 0;
  Config c = MakeConfig();
  c.AccessKeySecret = "wrong";
  auto project = NewProject(c, config);
  // Insert succeeds despite the wrong secret: it only queues the record, and the signature is
  // checked when the batch is sent.
  ASSERT_TRUE(project->Insert("store", "t", {{"k", "v"}}).has_value());
  project->CloseProducer();
  EXPECT_TRUE(service_.batches().empty());
  EXPECT_EQ(service_.rejections(), std::vector<std::string>{"signature mismatch"});
}

TEST_F(AlislsTest, BatchGoesOutAtMaxCountAndCloseSendsTheRest) {
  auto project = NewProject(MakeConfig(), Quiet());
  // Relies on a default limit of 4096 records: numbers 0 to 4095 fill the first batch and 4096
  // opens a second one. One thread adds them all, so they share a shard and therefore a batch.
  for (int i = 0; i < 4097; ++i) {
    ASSERT_TRUE(project->Insert("store", "t", {{"i", std::to_string(i)}}).has_value());
  }
  // Waited for before the close, which would otherwise send the first batch too and hide a count
  // limit that does not work.
  ASSERT_TRUE(service_.WaitForBatches(1, kWait).has_value());
  ASSERT_EQ(service_.batches()[0].logs.size(), 4096u);
  EXPECT_EQ(service_.batches()[0].logs[4095].contents[0].second, "4095");
  project->CloseProducer();
  ASSERT_EQ(service_.batches().size(), 2u);
  EXPECT_EQ(service_.batches()[1].logs.size(), 1u);
  EXPECT_EQ(service_.batches()[1].logs[0].contents[0].second, "4096");
}

TEST_F(AlislsTest, EverySentBatchHoldsOnlyItsOwnRecords) {
  // Batch buffers are reused once sent: no batch may carry a byte of an earlier one.
  ProducerConfig config = Quiet();
  config.max_batch_count = 3;
  auto project = NewProject(MakeConfig(), config);
  constexpr int kBatches = 6;
  for (int b = 0; b < kBatches; ++b) {
    for (int j = 0; j < 3; ++j) {
      // The topics differ in length, so a tail left over from an earlier batch in the same room
      // would show up in the comparison.
      const std::string topic = b % 2 == 0 ? "even" : "odd";
      ASSERT_TRUE(project->Insert("store", topic, {{"i", std::to_string(b * 3 + j)}}).has_value());
    }
    // A sender gives the records' room back after compressing and before sending. Once batch b has
    // arrived its room is therefore spare, and the next batch takes it. Waiting also fixes the
    // arrival order that the index b relies on below.
    ASSERT_TRUE(service_.WaitForBatches(b + 1, kWait).has_value());
  }
  project->CloseProducer();
  EXPECT_TRUE(service_.rejections().empty());
  const auto batches = service_.batches();
  ASSERT_EQ(batches.size(), static_cast<size_t>(kBatches));
  for (int b = 0; b < kBatches; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(batches[b].topic, b % 2 == 0 ? "even" : "odd");
    EXPECT_EQ(batches[b].source, "10.1.2.3");
    ASSERT_EQ(batches[b].logs.size(), 3u);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(
          batches[b].logs[j].contents,
          (std::vector<std::pair<std::string, std::string>>{{"i", std::to_string(b * 3 + j)}}));
    }
  }
}

TEST_F(AlislsTest, RecordsOfEverySizeKeepTheirOrderPerGroup) {
  // Records far smaller and far larger than a batch's first room share it in order; records of
  // other logstores and topics go to batches of their own.
  auto project = NewProject(MakeConfig(), Quiet());
  // 16000 and 16400 lie on either side of the 16384-byte least room of a batch, and 70000 is far
  // beyond it, so appends both fit and force the buffer to grow.
  const std::vector<size_t> sizes = {10, 20000, 5, 16000, 16400, 1, 70000, 3};
  std::vector<std::string> values;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each value repeats a letter of its own, from a for index 0 to h for index 7, so a byte
    // copied to the wrong place changes a value.
    values.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    ASSERT_TRUE(project->Insert("store", "t", {{"v", values.back()}}).has_value());
    ASSERT_TRUE(project->Insert("other", "t", {{"i", std::to_string(i)}}).has_value());
    ASSERT_TRUE(project->Insert("store", "u", {{"i", std::to_string(i)}}).has_value());
  }
  project->CloseProducer();
  EXPECT_TRUE(service_.rejections().empty());
  std::map<std::string, std::vector<std::string>> got;  // logstore|topic: the values in order
  for (const Batch& b : service_.batches()) {
    for (const auto& log : b.logs) {
      ASSERT_EQ(log.contents.size(), 1u);
      got[b.logstore + "|" + b.topic].push_back(log.contents[0].second);
    }
  }
  std::vector<std::string> numbers;
  for (size_t i = 0; i < sizes.size(); ++i) numbers.push_back(std::to_string(i));
  EXPECT_EQ(got["store|t"], values);
  EXPECT_EQ(got["other|t"], numbers);
  EXPECT_EQ(got["store|u"], numbers);
  // Looking up with [] adds a missing key, so the three lookups above leave at least three
  // entries; exactly 3 means that no record landed in another group.
  EXPECT_EQ(got.size(), 3u);
}

// Threads adding at once, while batches fill, linger out and close runs: every record is sent
// exactly once, and each thread's records keep their order inside every batch.
TEST_F(AlislsTest, ConcurrentInsertsAreEachSentOnceInTheirThreadsOrder) {
  ProducerConfig config = Quiet();
  // 12 threads with 1500 records each make 18000 records, so a limit of 37 forces at least 487
  // batches and many hand-overs while other threads still add.
  config.max_batch_count = 37;
  config.linger = 5ms;
  auto project = NewProject(MakeConfig(), config);
  constexpr int kThreads = 12;
  constexpr int kRecords = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. A failing
    // assertion inside leaves only this thread's function, not the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(
            project->Insert("store", "t", {{"t", std::to_string(t)}, {"i", std::to_string(i)}})
                .has_value());
      }
    });
  }
  // Joined before the close, since an insert after it would be refused and fail the test.
  for (auto& th : threads) th.join();
  project->CloseProducer();
  EXPECT_TRUE(service_.rejections().empty());
  std::vector<std::vector<int>> seen(kThreads);
  for (const Batch& b : service_.batches()) {
    ASSERT_LE(b.logs.size(), 37u);
    // Order is checked afresh in each batch: several senders work at once, so a later batch can
    // reach the service before an earlier one. Starting at -1 lets record 0 pass.
    std::vector<int> last(kThreads, -1);
    for (const auto& log : b.logs) {
      ASSERT_EQ(log.contents.size(), 2u);
      // Fields are read in key order, i before t, though the insert names t first.
      const int i = std::stoi(log.contents[0].second);
      const int t = std::stoi(log.contents[1].second);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_GT(i, last[t]);
      last[t] = i;
      seen[t].push_back(i);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // Sorted, a thread's numbers must be exactly 0 to 1499: a lost record changes the size, and a
    // repeated one shifts the values that follow.
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kRecords)) << t;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// Close while threads still add: each record is either refused as closed or sent, never lost.
TEST_F(AlislsTest, CloseDuringInsertsLosesNoAcceptedRecord) {
  auto project = NewProject(MakeConfig(), Quiet());
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The bound only keeps the loop finite; threads are meant to leave through the refusal once
      // the producer closes.
      for (int i = 0; i < 100000; ++i) {
        auto r = project->Insert("store", "t", {{"k", "v"}});
        if (!r) {
          EXPECT_EQ(r.error().text(), kProducerClosedText);
          return;
        }
        // Counted only after Insert reported success, so the total holds exactly the records the
        // producer has promised to send.
        ++accepted;
      }
    });
  }
  go = true;
  // Closing only after 2000 accepted records makes sure that the close meets threads in the middle
  // of adding.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return accepted.load() >= 2000; }));
  project->CloseProducer();
  // A thread may have had a record accepted but not yet counted, so accepted is final only after
  // the joins. The sent side is complete already, as the close waits for all batches.
  for (auto& th : threads) th.join();
  size_t sent = 0;
  for (const Batch& b : service_.batches()) sent += b.logs.size();
  EXPECT_EQ(sent, static_cast<size_t>(accepted.load()));
}

// Connections to `port` of 127.0.0.1 that the server has closed and this side has not yet
// (state CLOSE_WAIT in /proc/net/tcp).
int ClosedByServer(int port) {
  // If the file cannot be opened no line is read and the result is 0.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    // The remote field is address and port in hex, as in 0100007F:1F90, where the part after the
    // colon gives port 8080.
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
  }
  return n;
}

// Gives a client without a producer around it, so a test sees the result of each request itself,
// with no batching or producer retries in between. The service must be running, since its endpoint
// is copied here.
lib::sls::Client ClientOf(const FakeLogService& service) {
  lib::sls::ClientOptions options;
  options.project = "proj";
  options.endpoint = service.endpoint();
  options.access_key_id = service.options().access_key_id;
  options.access_key_secret = service.options().access_key_secret;
  return lib::sls::Client(options);
}

// Builds a group the way the producer does: records first, then the tail with topic and source.
// The number i makes each group different.
std::string OneRecordGroup(int i) {
  std::string raw;
  lib::sls::AppendLog(raw, 1, std::map<std::string, std::string>{{"i", std::to_string(i)}});
  lib::sls::AppendGroupTail(raw, "t", "s");
  return raw;
}

TEST(LogServiceClient, KeepsItsConnectionFromRequestToRequest) {
  FakeLogService service;
  ASSERT_TRUE(service.Start().has_value());
  const lib::sls::Client client = ClientOf(service);
  for (int i = 0; i < 6; ++i) {
    auto sent = client.PutEncodedLogs("store", OneRecordGroup(i));
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }
  EXPECT_EQ(service.batches().size(), 6u);
  // Six groups over one connection: the client must reuse it after each reply rather than open
  // another.
  EXPECT_EQ(service.put_connections(), 1u);
}

// A service that keeps no records reads each group on the wire instead of through the protobuf
// parser: both must accept the same groups and count the same records.
TEST(LogServiceClient, ServiceKeepingNoRecordsAcceptsWhatTheParserAccepts) {
  std::string three;
  for (int i = 0; i < 3; ++i) {
    lib::sls::AppendLog(three, 7, std::map<std::string, std::string>{{"a", "1"}, {"b", ""}});
  }
  lib::sls::AppendGroupTail(three, "topic", "source");
  using namespace std::string_literals;
  // The s suffix makes std::string literals of known length. Without it, a string built from bytes
  // containing a zero would end at the first one and the case would test something else.
  const struct {
    const char* name;
    std::string raw;
    int64_t records;  // -1: refused
  } cases[] = {
      {"three records", three, 3},
      {"no record", "", 0},
      {"cut short", three.substr(0, three.size() - 1), -1},
      {"unknown fields passed over", "\x2a\x01x\x0a\x0a\x08\x01\x12\x04\x0a\x00\x12\x00\x28\x05"s,
       1},
      {"log without time", "\x0a\x08\x12\x06\x0a\x01k\x12\x01v"s, -1},
      {"content without value", "\x0a\x07\x08\x01\x12\x03\x0a\x01k"s, -1},
      {"length past the end", "\x0a\x09\x08\x01"s, -1},
      {"field number 0", "\x02\x00"s, -1},
  };
  for (bool keep : {true, false}) {
    tests::fakes::sls::Options options;
    options.keep_records = keep;
    FakeLogService service(options);
    ASSERT_TRUE(service.Start().has_value());
    const lib::sls::Client client = ClientOf(service);
    // Runs over all cases of one service: after the first four it is 3, 3, 3 and 4, and the
    // refused ones leave it at 4. A refused group must add nothing, not even the records read
    // before its error.
    int64_t total = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : ", not kept"));
      auto sent = client.PutEncodedLogs("store", c.raw);
      if (c.records < 0) {
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().http_code, 400);
        EXPECT_EQ(sent.error().code, "PostBodyInvalid");
      } else {
        ASSERT_TRUE(sent.has_value()) << sent.error().Text();
        total += c.records;
      }
      EXPECT_EQ(service.accepted_records(), total);
    }
  }
}

// A server that closes kept connections without saying so: every request still goes through at
// its first call, each on a new connection.
TEST(LogServiceClient, ConnectionClosedByTheServerIsNotUsedAgain) {
  tests::fakes::sls::Options options;
  options.keep_idle_connections = false;
  FakeLogService service(options);
  ASSERT_TRUE(service.Start().has_value());
  const lib::sls::Client client = ClientOf(service);
  for (int i = 0; i < 6; ++i) {
    auto sent = client.PutEncodedLogs("store", OneRecordGroup(i));
    ASSERT_TRUE(sent.has_value()) << i << ": " << sent.error().Text();
    // The server's close has to reach this side before the next request; otherwise that request
    // could still go out on a connection that is about to end, and the result would depend on
    // timing.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return ClosedByServer(service.port()) >= 1; }));
  }
  EXPECT_EQ(service.batches().size(), 6u);
  // Six attempts for six groups show that no request was sent twice to get through.
  EXPECT_EQ(service.put_attempts(), 6);
  EXPECT_EQ(service.put_connections(), 6u);
}

TEST_F(AlislsTest, BatchGoesOutAtMaxSize) {
  ProducerConfig config = Quiet();
  // A record counts 4 bytes plus its key and value: the first makes 4 + 5 + 1 = 10, the second 4 +
  // 3 + 1100 = 1107. The limit is checked after a record is added, so the sum of 1117 sends both
  // in one batch.
  config.max_batch_size = 1024;
  auto project = NewProject(MakeConfig(), config);
  ASSERT_TRUE(project->Insert("store", "t", {{"small", "x"}}).has_value());
  ASSERT_TRUE(project->Insert("store", "t", {{"big", std::string(1100, 'x')}}).has_value());
  ASSERT_TRUE(service_.WaitForBatches(1, kWait).has_value());
  EXPECT_EQ(service_.batches()[0].logs.size(), 2u);
  project->CloseProducer();
}

TEST_F(AlislsTest, BatchGoesOutAfterLingerPerTopic) {
  ProducerConfig config = Quiet();
  config.linger = 50ms;
  auto project = NewProject(MakeConfig(), config);
  ASSERT_TRUE(project->Insert("store", "a", {{"k", "1"}}).has_value());
  ASSERT_TRUE(project->Insert("store", "b", {{"k", "2"}}).has_value());
  // Nothing but the linger sends these two batches: close is not called before they arrive.
  ASSERT_TRUE(service_.WaitForBatches(2, kWait).has_value());
  // A set, because the two batches may be taken by different senders and arrive in either order.
  std::set<std::string> topics;
  for (const Batch& b : service_.batches()) topics.insert(b.topic);
  EXPECT_EQ(topics, (std::set<std::string>{"a", "b"}));
  project->CloseProducer();
}

// One worker and one record per batch: record A meets the scripted replies, then record B
// shows that the worker has finished with A. A batch left for retry would be sent by close.
TEST_F(AlislsTest, RetriesByStatus) {
  // The replies answer the first requests in turn; later requests are served normally.
  // attempts_for_a counts the first try too, so two replies of 500 followed by a success make 3.
  struct Case {
    const char* rule;
    std::vector<int> replies;
    int retries;
    std::chrono::milliseconds backoff;
    int attempts_for_a;
    bool a_stored;
  };
  // A failed batch is dropped once its attempts exceed retries: with 2 retries, failures 1 and 2
  // are tried again and failure 3 is final. The hour of back-off in the 400 and 404 cases keeps a
  // wrongly retried batch waiting until close, where it would appear as a stored A.
  const Case cases[] = {
      {"500 is retried", {500, 500}, 10, 1ms, 3, true},
      {"503 is retried", {503}, 10, 1ms, 2, true},
      {"400 fails at once", {400}, 10, 1h, 1, false},
      {"404 fails at once", {404}, 10, 1h, 1, false},
      {"retries run out", {500, 500, 500}, 2, 1ms, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    FakeLogService service;
    ASSERT_TRUE(service.Start().has_value());
    service.ScriptPutReplies(c.replies);
    ProducerConfig config = Quiet();
    config.max_io_workers = 1;
    config.max_batch_count = 1;
    config.retries = c.retries;
    config.base_retry_backoff = c.backoff;
    Config cfg{"proj", service.endpoint(), service.options().access_key_id,
               service.options().access_key_secret, "src"};
    auto project = NewProject(cfg, config);
    ASSERT_TRUE(project->Insert("store", "t", {{"r", "A"}}).has_value());
    // B must wait for A's last attempt. Inserted earlier, while A sits in the retry queue, it
    // would be sent first and use up a reply meant for A.
    ASSERT_TRUE(service.WaitForPutAttempts(c.attempts_for_a, kWait).has_value());
    ASSERT_TRUE(project->Insert("store", "t", {{"r", "B"}}).has_value());
    ASSERT_TRUE(service.WaitForBatches(c.a_stored ? 2 : 1, kWait).has_value());
    project->CloseProducer();
    // The one attempt more is B's, which succeeds at once.
    EXPECT_EQ(service.put_attempts(), c.attempts_for_a + 1);
    std::vector<std::string> stored;
    for (const Batch& b : service.batches()) stored.push_back(b.logs.at(0).contents.at(0).second);
    const std::vector<std::string> want =
        c.a_stored ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"B"};
    EXPECT_EQ(stored, want);
  }
}

// A batch waiting for its retry keeps its compressed body while later batches are written into
// the room its records left and compressed into rooms of their own: each batch arrives whole,
// the retried one last, at close.
TEST_F(AlislsTest, BatchAwaitingRetryKeepsItsBytesWhileLaterBatchesReuseRooms) {
  service_.ScriptPutReplies({500});
  ProducerConfig config = Quiet();
  config.max_io_workers = 1;
  config.max_batch_count = 2;
  config.base_retry_backoff = 1h;  // sent again only by close
  auto project = NewProject(MakeConfig(), config);
  const std::vector<std::vector<std::string>> batches = {
      {std::string(40000, 'a'), "a2"}, {"b1", std::string(30000, 'b')}, {"c1", "c2"}};
  // An assertion failing in here leaves only the lambda; the test goes on to its waits and
  // comparisons.
  auto insert = [&](const std::vector<std::string>& values) {
    for (const std::string& v : values) {
      ASSERT_TRUE(project->Insert("store", "t", {{"v", v}}).has_value());
    }
  };
  insert(batches[0]);
  // The scripted 500 must hit the first batch, so nothing else may be sent before its attempt has
  // arrived. Its records were compressed by then, and their room is free for the next batch.
  ASSERT_TRUE(service_.WaitForPutAttempts(1, kWait).has_value());
  insert(batches[1]);
  // Counts stored batches only: the refused first batch is not among them, so 1 means the second
  // has arrived.
  ASSERT_TRUE(service_.WaitForBatches(1, kWait).has_value());
  insert(batches[2]);
  ASSERT_TRUE(service_.WaitForBatches(2, kWait).has_value());
  project->CloseProducer();
  EXPECT_TRUE(service_.rejections().empty());
  std::vector<std::vector<std::string>> got;
  for (const Batch& b : service_.batches()) {
    EXPECT_EQ(b.topic, "t");
    EXPECT_EQ(b.source, "10.1.2.3");
    auto& values = got.emplace_back();
    for (const auto& log : b.logs) values.push_back(log.contents.at(0).second);
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{batches[1], batches[2], batches[0]}));
}

TEST_F(AlislsTest, DroppedBatchIsLoggedAtErrorLevel) {
  // Created before the project so that it is listening before any sender can write.
  tests::support::LogCapture log;
  service_.ScriptPutReplies({400});
  auto project = NewProject(MakeConfig(), Quiet());
  ASSERT_TRUE(project->Insert("store", "t", {{"k", "v"}}).has_value());
  project->CloseProducer();
  // The close returns only when no batch is unfinished, and a dropped batch is logged before it is
  // marked finished, so the message is complete here.
  const std::string text = log.Text();
  EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("failed to send 1 logs to logstore store after 1 attempts"),
            std::string::npos)
      << text;
}

TEST_F(AlislsTest, RefusalsOfInsert) {
  ProducerConfig config = Quiet();
  // Memory is checked before a record is added: the first finds 0 bytes in use and is accepted
  // although it counts 4 + 3 + 10 = 17. The second finds 17, more than 10. So small a limit also
  // makes the publishing step 0, which puts each record's size in the total at once.
  config.total_size_bytes = 10;
  // Zero means refuse at once instead of waiting for space.
  config.max_block = 0ms;
  auto project = NewProject(MakeConfig(), config);
  // The first record fits (nothing queued yet); the second finds memory full.
  ASSERT_TRUE(project->Insert("store", "t", {{"key", "0123456789"}}).has_value());
  auto full = project->Insert("store", "t", {{"k", "v"}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), kMaxBlockText);
  project->CloseProducer();
  ASSERT_EQ(service_.batches().size(), 1u);
  // Refused as closed rather than as full, because the closed state is checked before the memory.
  auto closed = project->Insert("store", "t", {{"k", "v"}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), kProducerClosedText);
}

TEST_F(AlislsTest, GetAllLogsPages) {
  struct Case {
    const char* rule;
    int64_t matching;
    std::vector<int64_t> offsets;
    size_t records;
  };
  // Another page is asked for only after a full one of 10000. With 25000 matches the third page
  // brings 5000 and ends the reading; with exactly 10000 the second page comes back empty. At 100
  // pages reading stops with 1000000 records, leaving the last 10000 unread.
  const Case cases[] = {
      {"three pages", 25000, {0, 10000, 20000}, 25000},
      {"a full page asks one more", 10000, {0, 10000}, 10000},
      {"nothing", 0, {0}, 0},
      {"stops after 100 full pages", 1010000, {}, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    FakeLogService service;
    ASSERT_TRUE(service.Start().has_value());
    service.AddSyntheticRecords("login", c.matching, c.matching < 100000);
    Config cfg{"proj", service.endpoint(), service.options().access_key_id,
               service.options().access_key_secret, "src"};
    auto project = NewProject(cfg, Quiet());
    auto logs = project->GetAllLogs("login", "top", "hall:7 | select distinct uid", 100, 200, true);
    ASSERT_TRUE(logs.has_value()) << logs.error().text();
    EXPECT_EQ(logs->size(), c.records);
    // n counts from 0, so the last of 25000 records must carry 24999. It is compared only in the
    // cases that passed true when adding the records.
    if (c.matching < 100000 && c.records > 0) {
      EXPECT_EQ(logs->back().at("n"), std::to_string(c.records - 1));
    }
    // An empty list in the table stands for the 100 page starts 0, 10000 and so on to 990000.
    std::vector<int64_t> offsets = c.offsets;
    if (offsets.empty()) {
      for (int i = 0; i < 100; ++i) offsets.push_back(i * 10000);
    }
    auto queries = service.queries();
    ASSERT_EQ(queries.size(), offsets.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(queries[i].query,
                "hall:7 | select distinct uid LIMIT " + std::to_string(offsets[i]) + ", 10000");
      EXPECT_EQ(queries[i].line, 10000);
      // The page position travels in the LIMIT clause added to the query text, so the request's
      // own offset stays 0 on every page.
      EXPECT_EQ(queries[i].offset, 0);
      EXPECT_EQ(queries[i].topic, "top");
      EXPECT_EQ(queries[i].from, 100);
      EXPECT_EQ(queries[i].to, 200);
      EXPECT_TRUE(queries[i].reverse);
    }
    // All pages of one call share a single lookup of the logstore.
    EXPECT_EQ(service.logstore_lookups("login"), 1);
    EXPECT_TRUE(service.rejections().empty());
    project->CloseProducer();
  }
}

TEST_F(AlislsTest, GetAllLogsFailingPageGivesOnlyTheError) {
  service_.AddSyntheticRecords("login", 25000, true);
  // The first page succeeds with 10000 records and the second fails. The caller gets the error
  // without those records, and the third page is never requested.
  service_.FailQuery(2);
  auto project = NewProject(MakeConfig(), Quiet());
  auto logs = project->GetAllLogs("login", "", "*", 0, 10, false);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().text(),
            "{\n    \"httpCode\": 500,\n    \"errorCode\": \"InternalServerError\",\n"
            "    \"errorMessage\": \"scripted query failure\",\n"
            "    \"requestID\": \"fake-request\"\n}");
  EXPECT_EQ(service_.queries().size(), 2u);
  project->CloseProducer();
}

TEST_F(AlislsTest, MissingLogStoreIsNotCached) {
  auto project = NewProject(MakeConfig(), Quiet());
  for (int i = 1; i <= 2; ++i) {
    auto logs = project->GetAllLogs("nosuch", "", "*", 0, 10, false);
    ASSERT_FALSE(logs.has_value());
    EXPECT_NE(logs.error().text().find("\"httpCode\": 404"), std::string::npos);
    EXPECT_NE(logs.error().text().find("LogStoreNotExist"), std::string::npos);
    // Each failed read looks the logstore up again, so the count follows i; a remembered failure
    // would hide a logstore created later.
    EXPECT_EQ(service_.logstore_lookups("nosuch"), i);
  }
  service_.AddLogStore("nosuch");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(project->GetAllLogs("nosuch", "", "*", 0, 10, false));
  // The third lookup finds the new logstore and is kept: the second read, and GetLogStore below,
  // add none.
  EXPECT_EQ(service_.logstore_lookups("nosuch"), 3);
  EXPECT_TRUE(project->GetLogStore("nosuch").has_value());
  EXPECT_EQ(service_.logstore_lookups("nosuch"), 3);
  project->CloseProducer();
}

TEST_F(AlislsTest, InsertedRecordsReadBackByTopicAndTime) {
  auto project = NewProject(MakeConfig(), Quiet());
  ASSERT_TRUE(project->Insert("login", "hall", {{"uid", "1"}}, {1000}).has_value());
  ASSERT_TRUE(project->Insert("login", "hall", {{"uid", "2"}}, {2000}).has_value());
  ASSERT_TRUE(project->Insert("login", "other", {{"uid", "3"}}, {1000}).has_value());
  project->CloseProducer();  // reading needs no producer
  // The end of the range is exclusive: uid 2 at time 2000 is left out, while uid 1 at 1000 is
  // included. uid 3 has the right time but another topic.
  auto logs = project->GetAllLogs("login", "hall", "*", 1000, 2000, false);
  ASSERT_TRUE(logs.has_value()) << logs.error().text();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).at("uid"), "1");
  EXPECT_EQ(logs->at(0).at("__source__"), "10.1.2.3");
  EXPECT_EQ(logs->at(0).at("__time__"), "1000");
}

// A burst with every sender waiting on the log service starts more senders; once the burst is
// sent and they find nothing more to do, all but one end, and the next burst starts them again.
TEST_F(AlislsTest, SendersStartedForABurstEndWhenIdle) {
  ProducerConfig config = Quiet();
  config.max_io_workers = 4;
  config.max_batch_count = 1;
  config.sender_idle_end = 50ms;
  lib::sls::ClientOptions options;
  options.project = "proj";
  options.endpoint = service_.endpoint();
  options.access_key_id = service_.options().access_key_id;
  options.access_key_secret = service_.options().access_key_secret;
  // Built without a project, so the test can read Senders() and has to call Start and SafeClose
  // itself.
  Producer producer(std::make_shared<const lib::sls::Client>(options), config);
  producer.Start();
  // Attempts add up over both bursts: the first waits for 4, the second for 12, which is the 8
  // finished before plus 4 newly held.
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    // Held before the first insert, so each sender stays busy with its batch and the growing queue
    // makes the producer start another, up to max_io_workers.
    service_.HoldPuts(true);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(producer.SendLog("store", "t", "src", {Now(), {{"i", std::to_string(i)}}}));
    }
    // Four senders wait on the held service with a batch each; four batches stay queued.
    ASSERT_TRUE(service_.WaitForPutAttempts(4 * burst + 4 * (burst - 1), kWait).has_value());
    EXPECT_EQ(producer.Senders(), 4);
    service_.HoldPuts(false);
    ASSERT_TRUE(service_.WaitForBatches(8 * static_cast<size_t>(burst), kWait).has_value());
    // Extra senders end after 50 ms without work; the last one waits with no time limit, so the
    // count settles at 1 and not at 0.
    EXPECT_TRUE(tests::support::WaitUntil([&] { return producer.Senders() == 1; }, kWait))
        << producer.Senders() << " senders left";
  }
  producer.SafeClose();
  EXPECT_EQ(service_.batches().size(), 16u);
}

}  // namespace
}  // namespace shared::alisls
