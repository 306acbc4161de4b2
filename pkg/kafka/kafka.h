// The Kafka producer factory: an asynchronous producer over librdkafka for the configured
// brokers, with a drain task that serves delivery reports.
//
// Failures are logged once per run, not once per message: a run of a topic starts with its first
// message that is dropped (no room in the local queue) or fails delivery, logged at error level as
// "kafka: Failed to produce message to topic <topic>: <cause>", and ends with the next message of
// that topic delivered, or at Close, with "kafka: <n> messages to topic <topic> not delivered:
// <cause>" (n counts the whole run, the cause is its first). When the client reports every
// broker down, one warn line says so.
//
// A full local queue holds a call for at most Producer::kQueueWait. Once a message has waited
// that long in vain, the queue counts as stuck: later messages are tried once and dropped at
// once while it stays full, so that a dead broker costs each call nothing; the first message
// the queue takes again ends that state. Producer is safe for concurrent use.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Messages the local queue holds at most; 0: the client's default.
  int64_t queue_max_messages = 0;
};

// What a producer's queueing did so far.
struct QueueStats {
  int64_t waits = 0;  // messages that waited for room in a full queue
  int64_t drops = 0;  // messages dropped for want of room
  // The longest that one message waited for room (whether it got in or not).
  std::chrono::steady_clock::duration longest_wait{};
};

// The failure runs of a producer, by topic; shared by its callbacks and its drain task.
class FailureRuns {
 public:
  // A message of `topic` that was dropped or not delivered.
  void Failed(const std::string& topic, std::string_view cause);
  // A message of `topic` delivered: ends its run.
  void Delivered(const std::string& topic);
  // Ends every run (at Close).
  void EndAll();

 private:
  struct Run {
    int64_t count = 0;
    std::string cause;
  };
  lib::sync::Mutex mu_;
  std::map<std::string, Run> runs_ GUARDED_BY(mu_);
};

class Producer {
 public:
  // How long Input waits for room in a full local queue before it drops the message.
  static constexpr std::chrono::milliseconds kQueueWait{100};

  // Takes `rk`, which must have been made with this module's callbacks and `runs` as its
  // opaque.
  Producer(rd_kafka_t* rk, std::unique_ptr<FailureRuns> runs);
  ~Producer();  // Close
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one message without a key; never waits more than kQueueWait, and not at all while
  // the queue is stuck (see above). A message that finds no room is dropped; drops and failed
  // deliveries count in their topic's failure run.
  void Input(Message message);

  QueueStats Stats() const;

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
  std::unique_ptr<FailureRuns> runs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stuck_{false};  // a message waited kQueueWait for room in vain
  mutable lib::sync::Mutex stats_mu_;
  QueueStats stats_ GUARDED_BY(stats_mu_);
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
