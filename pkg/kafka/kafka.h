// The Kafka producer factory: an asynchronous producer over librdkafka for the configured
// brokers, with a drain task that serves delivery reports and logs every failed delivery at
// error level as "kafka: Failed to produce message to topic <topic>: <cause>".
// Producer is safe for concurrent use.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"

namespace kovo::kafka {

// The configuration section "kafka"; only Brokers is read.
struct Config {
  std::vector<std::string> Brokers;  // "brokers": host:port
  std::string GroupID;               // "groupid"
  std::vector<std::string> Topic;    // "topic"
  int64_t MinBytes = 0;              // "minbytes"
  int64_t MaxBytes = 0;              // "maxbytes"
};

struct Message {
  std::string topic;
  std::string value;
  // The message's time stamp; the client's current time when absent.
  std::optional<std::chrono::system_clock::time_point> timestamp;
};

struct ProducerOptions {
  // How long creation waits for the brokers' metadata before it fails.
  std::chrono::milliseconds probe_timeout{10000};
};

class Producer {
 public:
  // Takes `rk`, which must have been made with this module's delivery-report callback.
  explicit Producer(rd_kafka_t* rk);
  ~Producer();  // Close
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one message without a key. A message that cannot be queued or delivered is logged
  // by the drain task's rule; when the local queue stays full it is given up after 10 seconds.
  void Input(Message message);

  // Waits up to `timeout` until every queued message has been delivered or has failed; true
  // when none is left.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the drain task and closes the client; messages still queued are dropped (call Flush
  // first to send them). Idempotent; Input after Close logs the message as failed.
  void Close();

 private:
  // Serves delivery reports of `rk` until Close, which joins it before destroying `rk`.
  void Drain(rd_kafka_t* rk);

  lib::sync::SharedMutex mu_;       // Input and Flush hold it shared, Close exclusively
  rd_kafka_t* rk_ GUARDED_BY(mu_);  // null once closed
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// A started producer for `config.Brokers` (acknowledged by the leader; 3 retries 100 ms apart;
// 10-second request time-out; messages of at most 1000000 bytes; protocol 0.10.0.0 when the
// brokers cannot tell their versions; no TLS, no SASL). Fails with
// "kafka producer config invalidate. err: %s" when the client refuses a setting and with
// "kafak producer create fail. err: %s" when the client cannot be made or no broker answers a
// metadata request within `options.probe_timeout`.
[[nodiscard]] std::expected<std::shared_ptr<Producer>, lib::Error> GetKafkaProducer(
    const Config& config, const ProducerOptions& options = {});

}  // namespace kovo::kafka
