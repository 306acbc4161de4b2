#include "pkg/kafka/kafka.h"

#include <mutex>
#include <utility>

#include "shared/xlog/xlog.h"

namespace kovo::kafka {
namespace {

void ReportFailure(std::string_view topic, std::string_view cause) {
  std::string text = "kafka: Failed to produce message to topic ";
  text.append(topic).append(": ").append(cause);
  shared::xlog::Errorf("%s", text);
}

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) return;  // successes are dropped
  ReportFailure(message->rkt != nullptr ? rd_kafka_topic_name(message->rkt) : "",
                rd_kafka_err2str(message->err));
}

// The client's own log lines are diagnostics, kept at debug level.
void OnLog(const rd_kafka_t*, int, const char* facility, const char* text) {
  shared::xlog::Debugf("kafka client %s: %s", facility, text);
}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) {
    if (!out.empty()) out.push_back(',');
    out += b;
  }
  return out;
}

}  // namespace

Producer::Producer(rd_kafka_t* rk) : rk_(rk) {
  drain_ = std::thread([this, rk] { Drain(rk); });
}

Producer::~Producer() { Close(); }

void Producer::Drain(rd_kafka_t* rk) {
  // The only reader of the delivery reports: runs until Close.
  while (!stop_.load()) rd_kafka_poll(rk, 100);
}

void Producer::Input(Message message) {
  lib::sync::ReaderMutexLock lock(mu_);
  if (rk_ == nullptr) {
    ReportFailure(message.topic, "kafka producer is closed");
    return;
  }
  int64_t timestamp_ms = 0;  // 0: the client stamps the current time
  if (message.timestamp) {
    timestamp_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(message.timestamp->time_since_epoch())
            .count();
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    rd_kafka_resp_err_t err =
        rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(message.topic.c_str()),
                          RD_KAFKA_V_VALUE(message.value.data(), message.value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_TIMESTAMP(timestamp_ms), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
    // A full local queue drains as the drain task serves delivery reports.
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL && std::chrono::steady_clock::now() < give_up &&
        !stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ReportFailure(message.topic, rd_kafka_err2str(err));
    return;
  }
}

bool Producer::Flush(std::chrono::milliseconds timeout) {
  lib::sync::ReaderMutexLock lock(mu_);
  if (rk_ == nullptr) return true;
  return rd_kafka_flush(rk_, static_cast<int>(timeout.count())) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

void Producer::Close() {
  lib::sync::WriterMutexLock lock(mu_);
  if (rk_ == nullptr) return;
  stop_.store(true);
  if (drain_.joinable()) drain_.join();
  rd_kafka_destroy(rk_);
  rk_ = nullptr;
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
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return std::unexpected(
          lib::Error(std::string("kafka producer config invalidate. err: ") + errstr));
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_log_cb(conf, OnLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(lib::Error(std::string("kafak producer create fail. err: ") + errstr));
  }
  // The client connects lazily; asking for the brokers' metadata shows whether one answers.
  const rd_kafka_metadata_t* metadata = nullptr;
  rd_kafka_resp_err_t err =
      rd_kafka_metadata(rk, 0, nullptr, &metadata, static_cast<int>(options.probe_timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_destroy(rk);
    return std::unexpected(
        lib::Error(std::string("kafak producer create fail. err: ") + rd_kafka_err2str(err)));
  }
  rd_kafka_metadata_destroy(metadata);
  return std::make_shared<Producer>(rk);
}

}  // namespace kovo::kafka
