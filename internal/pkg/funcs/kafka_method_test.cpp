/*
 * Runs the Kafka write method against a mock cluster and reads back what arrived, next to the log
 * lines captured on the way. Writes only queue, so the tests close the writer before they consume,
 * and they look for the outcome in the cluster or in the log because the answer is "ok" in each
 * case. The table tests carry a rule text that names the case in a failure and, in some, doubles
 * as the message value.
 */
#include "internal/pkg/funcs/kafka_method.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pkg/kafka/testing/mock_cluster_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::funcs {
namespace {

using Clock = std::chrono::system_clock;

// Cuts to whole milliseconds, the unit of the consumed timestamps. Rounding down also keeps the
// lower bound fair: a message stamped in the same millisecond as `before` still passes.
int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

using kafka::testutil::MockCluster;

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
  user::KafkaWriter writer(cluster.MakeProducer(), [] { return std::string(); });
  const auto before = Clock::now();
  for (const Case& c : cases) EXPECT_EQ(WriteKafka(writer, "", "stamps", c.rule, c.ts), "ok");
  writer.Close();
  // The stamp for "now" is taken inside WriteKafka, so the two clock readings enclose it.
  const auto after = Clock::now();
  auto got = cluster.Consume("stamps", std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rule);
    // Matching by index relies on messages coming back in the order they were written; the value
    // is checked first so a shifted message is recognised.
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
  user::KafkaWriter writer(cluster.MakeProducer(), [] { return std::string(); });
  struct Case {
    const char* rule;
    std::string topic;
    std::string want_log;  // "" = produced
  };
  // The log lines are JSON, so the quotes %q puts around the topic are searched as \" and its
  // escape for a NUL byte, \x00, as \\x00. That topic needs the explicit length 3, or the string
  // would end at the NUL.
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
  user::KafkaWriter writer(cluster.MakeProducer(), [] { return std::string("sync_dorvik"); });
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
    // A capture of its own for each case, so a warning from an earlier case cannot satisfy or
    // spoil this one.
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
  // Two cases write to "register", with and without the warning, and both messages must arrive.
  EXPECT_EQ(cluster.Consume("register", 2).size(), 2u);
  EXPECT_EQ(cluster.Consume("other", 1).size(), 1u);
}

TEST(WriteKafka, ValuesPastTheProducerLimitAreLoggedAndDropped) {
  MockCluster cluster({"big"});
  tests::support::LogCapture log;
  user::KafkaWriter writer(cluster.MakeProducer(), [] { return std::string(); });
  // The first value stays 1000 bytes under the limit to leave room for what the record adds;
  // 1000001 bytes passes it with the value alone.
  const std::string near_limit(999000, 'x');
  EXPECT_EQ(WriteKafka(writer, "", "big", near_limit, {}), "ok");
  EXPECT_EQ(WriteKafka(writer, "", "big", std::string(1000001, 'y'), {}), "ok");
  EXPECT_EQ(WriteKafka(writer, "", "big", "after", {}), "ok");
  writer.Close();
  EXPECT_TRUE(log.Contains("kafka: Failed to produce message to topic big: ")) << log.Text();
  auto got = cluster.Consume("big", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, near_limit);
  // The message queued after the oversized one arrives second, so the refusal dropped just that
  // one value.
  EXPECT_EQ(got[1].value, "after");
}

TEST(WriteKafka, WithoutAProducerTheStoreLogsAndTheAnswerIsOk) {
  tests::support::LogCapture log;
  user::KafkaWriter writer(nullptr, [] { return std::string(); });
  // The null producer is met in the store, past the topic check, so the answer stays "ok" and the
  // text appears only in the log.
  EXPECT_EQ(WriteKafka(writer, "", "t", "v", {}), "ok");
  EXPECT_TRUE(log.Contains("failed not init. topic: t, val: v")) << log.Text();
}

}  // namespace
}  // namespace kovo::funcs
