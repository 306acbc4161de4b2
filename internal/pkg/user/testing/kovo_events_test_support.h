// For the tests of the operations that send account events: a Kafka writer on librdkafka's mock
// cluster and a reader of the events it sent, in order.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/pkg/user/kafka.h"
#include "pkg/kafka/testing/mock_cluster_testing.h"
#include "tests/support/wait.h"

namespace kovo::user {

class KovoEvents {
 public:
  static constexpr char kTopic[] = "sync_dorvik";

  // `on_event` runs whenever the writer asks for the event topic, that is while it sends an event.
  explicit KovoEvents(std::function<void()> on_event = {})
      : cluster_({kTopic}), writer_(cluster_.MakeProducer(), [on_event = std::move(on_event)] {
          if (on_event) on_event();
          return std::string(kTopic);
        }) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", cluster_.bootstraps().c_str(), errstr,
                      sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", "kovo_events_reader", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, kTopic, 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer_, parts);
    rd_kafka_topic_partition_list_destroy(parts);
  }
  ~KovoEvents() {
    writer_.Close();
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
  }
  KovoEvents(const KovoEvents&) = delete;
  KovoEvents& operator=(const KovoEvents&) = delete;

  const KafkaWriter& writer() const { return writer_; }

  // Every event sent so far, in order, each as its JSON with the time written as "T". A marker
  // sent after them tells where they end.
  const std::vector<std::string>& Get() {
    const std::string marker = "end of events " + std::to_string(++markers_);
    writer_.WriteKafka(kTopic, marker, std::chrono::system_clock::now());
    EXPECT_TRUE(writer_.producer()->Flush(tests::support::kWait));
    static const std::regex time(R"re("time":"[^"]*")re");
    const auto deadline = std::chrono::steady_clock::now() + tests::support::kWait;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, 200);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::string value(static_cast<const char*>(m->payload), m->len);
        if (value == marker) {
          ended = true;
        } else if (value.rfind("end of events ", 0) != 0) {
          events_.push_back(std::regex_replace(value, time, R"("time":"T")",
                                               std::regex_constants::format_first_only));
        }
      }
      rd_kafka_message_destroy(m);
    }
    EXPECT_TRUE(ended) << "the events did not come back from the mock cluster";
    return events_;
  }
  // Forgets the events sent so far.
  void Clear() {
    Get();
    events_.clear();
  }

 private:
  kafka::testutil::MockCluster cluster_;
  KafkaWriter writer_;
  rd_kafka_t* consumer_ = nullptr;
  int markers_ = 0;
  std::vector<std::string> events_;
};

}  // namespace kovo::user
