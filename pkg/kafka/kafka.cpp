/*
 * Hands messages to librdkafka and turns its callbacks into log lines. The factory configures a
 * client, probes the brokers and passes the client to a Producer, whose thread polls it so that
 * delivery callbacks run. Those callbacks and refused messages meet in FailureRuns, which logs the
 * start and end of a topic's failures. A shared lock lets many Input calls run together and keeps
 * Close from destroying the client under them.
 */
#include "pkg/kafka/kafka.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "shared/xlog/xlog.h"

namespace kovo::kafka {
namespace {

void ReportFailure(std::string_view topic, std::string_view cause) {
  std::string text = "kafka: Failed to produce message to topic ";
  text.append(topic).append(": ").append(cause);
  // The text goes in as an argument, so a percent sign in a topic or cause is not read as a
  // format.
  shared::xlog::Errorf("%s", text);
}

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  // The opaque pointer is the FailureRuns that the factory set on the configuration before making
  // the client.
  auto* runs = static_cast<FailureRuns*>(opaque);
  const std::string topic = message->rkt != nullptr ? rd_kafka_topic_name(message->rkt) : "";
  if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    runs->Delivered(topic);
  } else {
    runs->Failed(topic, rd_kafka_err2str(message->err));
  }
}

void OnError(rd_kafka_t*, int err, const char* reason, void*) {
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    shared::xlog::Warnf("kafka: every broker is down: %s", reason);
  } else {
    shared::xlog::Debugf("kafka client error: %s: %s",
                         rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)), reason);
  }
}

// The client's own log lines are diagnostics, kept at debug level.
void OnLog(const rd_kafka_t*, int, const char* facility, const char* text) {
  shared::xlog::Debugf("kafka client %s: %s", facility, text);
}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    // Joins "a:1" and "b:2" as "a:1,b:2", the list form that bootstrap.servers takes; no brokers
    // give an empty text.
    if (!out.empty()) out.push_back(',');
    out += b;
  }
  return out;
}

}  // namespace

void FailureRuns::Failed(const std::string& topic, std::string_view cause) {
  lib::sync::MutexLock lock(mu_);
  Run& run = runs_[topic];
  // Only the step from 0 to 1 logs and keeps the cause. Logging under the lock puts this line
  // ahead of the one that ends the run, as Delivered needs the same lock to take the run out.
  if (run.count++ == 0) {
    run.cause = cause;
    ReportFailure(topic, cause);
  }
}

void FailureRuns::Delivered(const std::string& topic) {
  Run run;
  {
    lib::sync::MutexLock lock(mu_);
    auto it = runs_.find(topic);
    // The usual case: the topic has no open run, so a successful delivery logs nothing.
    if (it == runs_.end()) return;
    // The run is moved out so that the log call below happens without the lock.
    run = std::move(it->second);
    runs_.erase(it);
  }
  shared::xlog::Errorf("kafka: %d messages to topic %s not delivered: %s", run.count, topic,
                       run.cause);
}

void FailureRuns::EndAll() {
  std::map<std::string, Run> runs;
  {
    lib::sync::MutexLock lock(mu_);
    // Swapping empties the shared map in one step, and the logging then works on a private copy
    // without the lock.
    runs.swap(runs_);
  }
  for (const auto& [topic, run] : runs) {
    shared::xlog::Errorf("kafka: %d messages to topic %s not delivered: %s", run.count, topic,
                         run.cause);
  }
}

Producer::Producer(rd_kafka_t* rk, std::unique_ptr<FailureRuns> runs)
    : rk_(rk), runs_(std::move(runs)) {
  // The thread starts in the body, once all members are set. It gets `rk` as an argument because
  // reading rk_ would need mu_, which Close holds while it joins this thread.
  drain_ = std::thread([this, rk] { Drain(rk); });
}

Producer::~Producer() { Close(); }

// Each poll returns after at most 100 ms without events, which bounds how long Close waits for the
// loop to notice stop_.
void Producer::Drain(rd_kafka_t* rk) {
  // The only reader of the delivery reports: runs until Close.
  while (!stop_.load()) rd_kafka_poll(rk, 100);
}

void Producer::Input(Message message) {
  // Held for the whole call, waits included, so the client cannot be destroyed between two
  // attempts.
  lib::sync::ReaderMutexLock lock(mu_);
  if (rk_ == nullptr) {
    // Logged directly and not through runs_, because Close has already ended the runs and nothing
    // would end a new one.
    ReportFailure(message.topic, "kafka producer is closed");
    return;
  }
  int64_t timestamp_ms = 0;  // 0: the client stamps the current time
  if (message.timestamp) {
    timestamp_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(message.timestamp->time_since_epoch())
            .count();
  }
  // The wait for room starts with the first refusal; a stuck queue is not waited on.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  // Called once per message, at its end. A message taken at the first try returns before the lock,
  // so the normal path does not touch the statistics.
  auto note_wait = [&](bool dropped) {
    if (!waiting_since && !dropped) return;
    // A lock of its own is needed because concurrent Input calls hold mu_ only shared.
    lib::sync::MutexLock stats_lock(stats_mu_);
    if (dropped) stats_.drops++;
    if (!waiting_since) return;
    stats_.waits++;
    stats_.longest_wait =
        std::max(stats_.longest_wait, std::chrono::steady_clock::now() - *waiting_since);
  };
  while (true) {
    rd_kafka_resp_err_t err =
        rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(message.topic.c_str()),
                          RD_KAFKA_V_VALUE(message.value.data(), message.value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_TIMESTAMP(timestamp_ms), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Reading first spares a write to the shared flag for each message while the queue is
      // healthy.
      if (stuck_.load(std::memory_order_relaxed)) stuck_.store(false);
      note_wait(false);
      return;
    }
    // A full local queue drains as the drain task serves delivery reports.
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL && !stop_.load() && !stuck_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (!waiting_since) waiting_since = now;
      const auto give_up = *waiting_since + kQueueWait;
      if (now < give_up) {
        // Sleeps no longer than the time left: after 98 ms it sleeps about 2 ms, tries once more,
        // and on another refusal marks the queue stuck.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), give_up - now));
        continue;
      }
      stuck_.store(true);
    }
    // Only a full queue counts as a drop in the statistics; other refusals still join the failure
    // run below.
    note_wait(err == RD_KAFKA_RESP_ERR__QUEUE_FULL);
    runs_->Failed(message.topic, rd_kafka_err2str(err));
    return;
  }
}

QueueStats Producer::Stats() const {
  lib::sync::MutexLock lock(stats_mu_);
  // Copied under the lock, so the three figures belong to the same moment.
  return stats_;
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  // Shared, so Input may go on meanwhile, while Close has to wait until the flush returns.
  lib::sync::ReaderMutexLock lock(mu_);
  if (rk_ == nullptr) return true;
  return rd_kafka_flush(rk_, static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

void Producer::Close() {
  // Waits for running Input and Flush calls to leave; later ones find rk_ null.
  lib::sync::WriterMutexLock lock(mu_);
  if (rk_ == nullptr) return;
  stop_.store(true);
  // The thread must be gone before the client is destroyed, since it polls that same handle.
  if (drain_.joinable()) drain_.join();
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
  // Comes after the join and the destruction, so that failures reported until then are in the
  // closing counts.
  runs_->EndAll();
}

std::expected<std::shared_ptr<Producer>, lib::Error> GetKafkaProducer(
    const Config& config, const ProducerOptions& options) {
  char errstr[512] = {0};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", JoinBrokers(config.Brokers)},
      {"security.protocol", "plaintext"},
      {"acks", "1"},
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      {"request.timeout.ms", "10000"},
      {"message.max.bytes", "1000000"},
      {"broker.version.fallback", "0.10.0.0"},
      {"log.connection.close", "false"},
  };
  std::vector<std::pair<const char*, std::string>> more;
  if (options.queue_max_messages > 0) {
    more.emplace_back("queue.buffering.max.messages", std::to_string(options.queue_max_messages));
  }
  auto set = [&](const char* name, const std::string& value) {
    return rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
  };
  bool accepted = true;
  // After the first refusal `set` is not called again, so errstr keeps the message of the setting
  // that failed.
  for (const auto& [name, value] : settings) accepted = accepted && set(name, value);
  for (const auto& [name, value] : more) accepted = accepted && set(name, value);
  if (!accepted) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(
        lib::Error(std::string("kafka producer config invalidate. err: ") + errstr));
  }
  auto runs = std::make_unique<FailureRuns>();
  // The client keeps this raw pointer. Moving the unique_ptr into the Producer later leaves the
  // object where it is, so the pointer stays valid.
  rd_kafka_conf_set_opaque(conf, runs.get());
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_error_cb(conf, OnError);
  rd_kafka_conf_set_log_cb(conf, OnLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    // A successful rd_kafka_new takes over the configuration; after a failure it still belongs to
    // the caller and must be freed here.
    rd_kafka_conf_destroy(conf);
    return std::unexpected(lib::Error(std::string("kafak producer create fail. err: ") + errstr));
  }
  // The client connects lazily; asking for the brokers' metadata shows whether one answers.
  const rd_kafka_metadata_t* metadata = nullptr;
  rd_kafka_resp_err_t err =
      rd_kafka_metadata(rk, 0, nullptr, &metadata, static_cast<int>(options.probe_timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Destroyed by hand, as no Producer owns the client yet, and before `runs`, which its
    // callbacks point to, goes out of scope.
    rd_kafka_destroy(rk);
    return std::unexpected(
        lib::Error(std::string("kafak producer create fail. err: ") + rd_kafka_err2str(err)));
  }
  rd_kafka_metadata_destroy(metadata);
  // The drain thread starts only here, so the failure paths above have no thread to stop.
  return std::make_shared<Producer>(rk, std::move(runs));
}

}  // namespace kovo::kafka
