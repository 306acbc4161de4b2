// For tests: librdkafka's mock cluster of one broker, a producer of this package on it and a
// reader of what its topics hold.
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kafka/kafka.h"
#include "tests/support/wait.h"

namespace kovo::kafka::testutil {

// One message as a consumer reads it back.
struct Read {
  std::string topic;
  std::string value;
  std::optional<std::string> key;
  int64_t timestamp_ms = 0;
};

// The cluster with the given topics of one partition each; other topics are made on demand.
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

  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  rd_kafka_mock_cluster_t* get() { return cluster_; }

  // A producer of this package on the cluster (null, with a test failure, when it cannot be made).
  std::shared_ptr<Producer> MakeProducer() const {
    auto producer = GetKafkaProducer(Config{{bootstraps()}, "", {}, 0, 0});
    EXPECT_TRUE(producer.has_value()) << producer.error().text();
    return producer ? *producer : nullptr;
  }

  // The messages of partition 0 of `topic` from the start, until `want` are read or the wait ends.
  std::vector<Read> Consume(const std::string& topic, size_t want) const {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "group.id", "mock_cluster_reader", errstr, sizeof errstr);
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
        Read r;
        r.topic = rd_kafka_topic_name(m->rkt);
        r.value.assign(static_cast<const char*>(m->payload), m->len);
        if (m->key != nullptr) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
        r.timestamp_ms = rd_kafka_message_timestamp(m, nullptr);
        out.push_back(std::move(r));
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

}  // namespace kovo::kafka::testutil
