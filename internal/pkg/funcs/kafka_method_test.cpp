#include "internal/pkg/funcs/kafka_method.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::funcs {
namespace {

using Clock = std::chrono::system_clock;

int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Read {
  std::string value;
  int64_t timestamp_ms = 0;
};

// librdkafka's mock cluster with one broker and the given topics of one partition each.
class MockCluster {
 public:
  explicit MockCluster(const std::vector<std::string>& topics) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    for (const auto& t : topics) rd_kafka_mock_topic_create(cluster_, t.c_str(), 1, 1);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  std::shared_ptr<kafka::Producer> Producer() const {
    auto producer = kafka::GetKafkaProducer(
        kafka::Config{{rd_kafka_mock_cluster_bootstraps(cluster_)}, "", {}, 0, 0});
    EXPECT_TRUE(producer.has_value()) << producer.error().text();
    return producer ? *producer : nullptr;
  }

  // Every message of partition 0 of `topic`, read until `want` have come or the wait ends.
  std::vector<Read> Consume(const std::string& topic, size_t want) const {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(cluster_), errstr,
                      sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", "kafka_method_test", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "fetch.message.max.bytes", "2000000", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<Read> out;
    const auto deadline = std::chrono::steady_clock::now() + tests::support::kWait;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 200);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.push_back(Read{std::string(static_cast<const char*>(m->payload), m->len),
                           rd_kafka_message_timestamp(m, nullptr)});
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return out;
  }

 private:
  rd_kafka_t* owner_;
  rd_kafka_mock_cluster_t* cluster_;
};

TEST(WriteKafka, TheFirstPositiveStampCountsElseNow) {
  struct Case {
    const char* rule;
    std::vector<int64_t> ts;
    int64_t want_ms;  // 0: the current time
  };
  const Case cases[] = {
      {"no stamp", {}, 0},
      {"zero", {0}, 0},
      {"negative", {-5}, 0},
      {"seconds", {1700000000}, 1700000000000},
      {"only the first counts", {1700000000, 5}, 1700000000000},
      {"a non-positive first means now", {-5, 1700000000}, 0},
      {"beyond the clock", {std::numeric_limits<int64_t>::max()}, 0},
      {"the clock's last second", {9223372036}, 9223372036000},
  };
  MockCluster cluster({"stamps"});
  user::KafkaWriter writer(cluster.Producer(), [] { return std::string(); });
  const auto before = Clock::now();
  for (const Case& c : cases) EXPECT_EQ(WriteKafka(writer, "", "stamps", c.rule, c.ts), "ok");
  writer.Close();
  const auto after = Clock::now();
  auto got = cluster.Consume("stamps", std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rule);
    EXPECT_EQ(got[i].value, cases[i].rule);
    if (cases[i].want_ms != 0) {
      EXPECT_EQ(got[i].timestamp_ms, cases[i].want_ms);
    } else {
      EXPECT_GE(got[i].timestamp_ms, Millis(before));
      EXPECT_LE(got[i].timestamp_ms, Millis(after));
    }
  }
}

TEST(WriteKafka, InvalidTopicsAreLoggedAndNotProduced) {
  const std::string longest(249, 'a');
  MockCluster cluster({longest, "ok.topic_1-X"});
  tests::support::LogCapture log;
  user::KafkaWriter writer(cluster.Producer(), [] { return std::string(); });
  struct Case {
    const char* rule;
    std::string topic;
    std::string want_log;  // "" = produced
  };
  const Case cases[] = {
      {"empty", "", R"(invalid kafka topic: \"\")"},
      {"250 bytes", std::string(250, 'a'), "invalid kafka topic: \\\"" + std::string(250, 'a')},
      {"blank", "a b", R"(invalid kafka topic: \"a b\")"},
      {"slash", "a/b", R"(invalid kafka topic: \"a/b\")"},
      {"non-ASCII", "t\xc3\xb3pico", R"(invalid kafka topic: \"tópico\")"},
      {"NUL byte", std::string("a\0b", 3), R"(invalid kafka topic: \"a\\x00b\")"},
      {"249 bytes", longest, ""},
      {"all allowed kinds", "ok.topic_1-X", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(WriteKafka(writer, "", c.topic, "v", {}), "ok");
    if (!c.want_log.empty()) {
      EXPECT_TRUE(log.Contains(c.want_log)) << log.Text();
    }
  }
  writer.Close();
  EXPECT_EQ(cluster.Consume(longest, 1).size(), 1u);
  EXPECT_EQ(cluster.Consume("ok.topic_1-X", 1).size(), 1u);
  // Six refusals, each one error line; nothing reached the producer's failure report.
  size_t errors = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("invalid kafka topic") != std::string::npos) {
      ++errors;
      EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(errors, 6u);
  EXPECT_FALSE(log.Contains("Failed to produce")) << log.Text();
}

TEST(WriteKafka, OwnTopicsAreWrittenWithAWarningNamingTheApplication) {
  MockCluster cluster({"prop", "register", "sync_dorvik", "other"});
  user::KafkaWriter writer(cluster.Producer(), [] { return std::string("sync_dorvik"); });
  struct Case {
    const char* rule;
    std::string topic;
    KafkaCaller caller;
    bool warned;
  };
  const Case cases[] = {
      {"fixed own topic", "prop", {"demo", false}, true},
      {"the event topic", "sync_dorvik", {"demo", false}, true},
      {"no application", "register", {"", false}, true},
      {"the service's own write", "register", {"", true}, false},
      {"another topic", "other", {"demo", false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    tests::support::LogCapture log;
    EXPECT_EQ(WriteKafka(writer, "sync_dorvik", c.topic, c.rule, {}, c.caller), "ok");
    if (c.warned) {
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u) << log.Text();
      EXPECT_NE(lines[0].find("\"level\":\"warn\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("own topic " + c.topic + " (app: " + std::string(c.caller.app) + ")"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
  writer.Close();
  EXPECT_EQ(cluster.Consume("prop", 1).size(), 1u);
  EXPECT_EQ(cluster.Consume("sync_dorvik", 1).size(), 1u);
  EXPECT_EQ(cluster.Consume("register", 2).size(), 2u);
  EXPECT_EQ(cluster.Consume("other", 1).size(), 1u);
}

TEST(WriteKafka, ValuesPastTheProducerLimitAreLoggedAndDropped) {
  MockCluster cluster({"big"});
  tests::support::LogCapture log;
  user::KafkaWriter writer(cluster.Producer(), [] { return std::string(); });
  const std::string near_limit(999000, 'x');
  EXPECT_EQ(WriteKafka(writer, "", "big", near_limit, {}), "ok");
  EXPECT_EQ(WriteKafka(writer, "", "big", std::string(1000001, 'y'), {}), "ok");
  EXPECT_EQ(WriteKafka(writer, "", "big", "after", {}), "ok");
  writer.Close();
  EXPECT_TRUE(log.Contains("kafka: Failed to produce message to topic big: ")) << log.Text();
  auto got = cluster.Consume("big", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, near_limit);
  EXPECT_EQ(got[1].value, "after");
}

TEST(WriteKafka, WithoutAProducerTheStoreLogsAndTheAnswerIsOk) {
  tests::support::LogCapture log;
  user::KafkaWriter writer(nullptr, [] { return std::string(); });
  EXPECT_EQ(WriteKafka(writer, "", "t", "v", {}), "ok");
  EXPECT_TRUE(log.Contains("failed not init. topic: t, val: v")) << log.Text();
}

}  // namespace
}  // namespace kovo::funcs
