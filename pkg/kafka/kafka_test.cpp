#include "pkg/kafka/kafka.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/kafka/testing/mock_cluster_testing.h"
#include "shared/xlog/xlog.h"
#include "tests/support/log_capture.h"
#include "tests/support/ports.h"

namespace kovo::kafka {
namespace {

using namespace std::chrono_literals;

using testutil::MockCluster;

// The longest a call may wait on a full queue.
static_assert(Producer::kQueueWait <= 100ms);

// A loopback port that nothing listens on.
std::string ClosedPort() {
  return "127.0.0.1:" + std::to_string(tests::support::ClosedLoopbackPort());
}

TEST(GetKafkaProducer, DeliversWithTheGivenTimestamp) {
  MockCluster cluster({"events"});
  tests::support::LogCapture log;
  auto producer = GetKafkaProducer(Config{{cluster.bootstraps()}, "g", {}, 0, 0});
  ASSERT_TRUE(producer.has_value()) << producer.error().text();
  const auto stamp = std::chrono::system_clock::time_point(1700000000123ms);
  (*producer)->Input(Message{"events", "first", stamp});
  (*producer)->Input(Message{"events", "second", std::nullopt});
  EXPECT_TRUE((*producer)->Flush(tests::support::kWait));
  (*producer)->Close();
  auto got = cluster.Consume("events", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "first");
  EXPECT_EQ(got[0].timestamp_ms, 1700000000123);
  EXPECT_EQ(got[1].value, "second");
  EXPECT_GT(got[1].timestamp_ms, 1700000000123);
  EXPECT_EQ(log.Text().find("Failed to produce"), std::string::npos) << log.Text();
}

TEST(GetKafkaProducer, DrainLogsAFailedDelivery) {
  MockCluster cluster({"events"});
  tests::support::LogCapture log;
  auto producer = GetKafkaProducer(Config{{cluster.bootstraps()}, "", {}, 0, 0});
  ASSERT_TRUE(producer.has_value()) << producer.error().text();
  rd_kafka_mock_push_request_errors(cluster.get(), 0 /* Produce */, 1,
                                    RD_KAFKA_RESP_ERR_INVALID_MSG);
  (*producer)->Input(Message{"events", "lost", std::nullopt});
  EXPECT_TRUE((*producer)->Flush(tests::support::kWait));
  (*producer)->Close();
  (*producer)->Input(Message{"late", "after close", std::nullopt});
  const std::string text = log.Text();
  EXPECT_NE(text.find("\"level\":\"error\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"kafka: Failed to produce message to topic events: "
                      "Broker: Invalid message\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kafka: Failed to produce message to topic late: kafka producer is closed"),
            std::string::npos)
      << text;
}

// How many lines of `log` contain `part`.
size_t CountLines(const tests::support::LogCapture& log, std::string_view part) {
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

TEST(GetKafkaProducer, ABrokerDownDropsWhatFindsNoRoomAndLogsOncePerRun) {
  MockCluster cluster({"events"});
  tests::support::LogCapture log;
  ProducerOptions options;
  options.queue_max_messages = 5;
  auto made = GetKafkaProducer(Config{{cluster.bootstraps()}, "", {}, 0, 0}, options);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::shared_ptr<Producer> producer = *made;
  rd_kafka_mock_broker_set_down(cluster.get(), 1);
  ASSERT_TRUE(log.WaitFor("kafka: every broker is down: ")) << log.Text();
  // 5 fill the queue and wait there; the other 45 are dropped: the first after the queue wait,
  // the rest at once, since the queue is stuck (at 10 s a message, as before, the test would
  // run out of time).
  constexpr int kSent = 50;
  for (int i = 0; i < kSent; ++i) producer->Input(Message{"events", std::to_string(i), {}});
  const QueueStats stats = producer->Stats();
  EXPECT_EQ(stats.drops, 45);
  EXPECT_EQ(stats.waits, 1);  // no call after the first waited
  EXPECT_GE(stats.longest_wait, Producer::kQueueWait);
  // Bounded from above by the producer's own account of the wait, which holds the time the
  // message waited for room and not what the test's thread went through around it: a wait a few
  // times the bound means the bound is not kept (a loaded machine only adds the lateness of
  // the last pause's wake-up).
  EXPECT_LT(stats.longest_wait, 8 * Producer::kQueueWait);
  EXPECT_EQ(CountLines(log, "kafka: Failed to produce message to topic events: Local: Queue full"),
            1u)
      << log.Text();
  EXPECT_EQ(CountLines(log, "not delivered"), 0u) << log.Text();  // the run goes on
  // The broker back: the queued ones go out, and the first delivery ends the run with its count.
  rd_kafka_mock_broker_set_up(cluster.get(), 1);
  ASSERT_TRUE(log.WaitFor("kafka: 45 messages to topic events not delivered: Local: Queue full"))
      << log.Text();
  producer->Input(Message{"events", "after", {}});
  EXPECT_TRUE(producer->Flush(tests::support::kWait));
  producer->Close();
  auto got = cluster.Consume("events", 6);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].value, std::to_string(i));
  EXPECT_EQ(got[5].value, "after");
  // The queue took "after" at once, and the stuck state ended with it.
  EXPECT_EQ(producer->Stats().waits, 1);
  EXPECT_EQ(CountLines(log, "not delivered"), 1u) << log.Text();
  EXPECT_EQ(CountLines(log, "Failed to produce"), 1u) << log.Text();
}

TEST(GetKafkaProducer, CloseEndsARunThatIsStillOpen) {
  MockCluster cluster({"events"});
  tests::support::LogCapture log;
  auto producer = GetKafkaProducer(Config{{cluster.bootstraps()}, "", {}, 0, 0});
  ASSERT_TRUE(producer.has_value()) << producer.error().text();
  rd_kafka_mock_push_request_errors(cluster.get(), 0 /* Produce */, 3,
                                    RD_KAFKA_RESP_ERR_INVALID_MSG, RD_KAFKA_RESP_ERR_INVALID_MSG,
                                    RD_KAFKA_RESP_ERR_INVALID_MSG);
  for (int i = 0; i < 3; ++i) {
    (*producer)->Input(Message{"events", "lost", std::nullopt});
    EXPECT_TRUE((*producer)->Flush(tests::support::kWait));
  }
  (*producer)->Close();
  EXPECT_EQ(CountLines(log, "Failed to produce"), 1u) << log.Text();
  EXPECT_TRUE(
      log.Contains("kafka: 3 messages to topic events not delivered: Broker: Invalid message"))
      << log.Text();
}

TEST(GetKafkaProducer, CreateFailsWithoutABroker) {
  struct Case {
    const char* rule;
    std::vector<std::string> brokers;
  };
  const Case cases[] = {
      {"closed port", {ClosedPort()}},
      {"no broker configured", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto producer = GetKafkaProducer(Config{c.brokers, "", {}, 0, 0}, ProducerOptions{1000ms});
    ASSERT_FALSE(producer.has_value());
    const std::string prefix = "kafak producer create fail. err: ";
    EXPECT_TRUE(producer.error().text().starts_with(prefix)) << producer.error().text();
    EXPECT_GT(producer.error().text().size(), prefix.size());
  }
}

}  // namespace
}  // namespace kovo::kafka
