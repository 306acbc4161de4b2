// A Kafka broker for the local stack and the whole-process tests: librdkafka's mock cluster with
// one broker on 127.0.0.1, which keeps what it is sent in memory.
//
//   fakekafka [-topics a,b,...] [-partitions N] [-record FILE]
//
// Prints "bootstrap <host:port>" and then "ready" on standard output, and runs until SIGINT or
// SIGTERM. SIGUSR1 takes the broker down (its connections are closed and new ones refused) and
// prints "broker down"; SIGUSR2 brings it back and prints "broker up". The topics given are made up
// front with N partitions (default 1), so that their messages keep one order; others are made by
// the mock when first produced to (with 4 partitions).
//
// -record FILE: a consumer reads back every message of every topic and partition (topics made
// later included; it looks for new ones every 200 ms) and appends it to FILE as one JSON line:
//   {"topic":"prop","partition":0,"offset":3,"timestamp":1717400000000,"key":"k","value":"..."}
// "timestamp" is the message time in milliseconds since 1970 (what the producer set, or the time
// the broker took it); "key" is there only when the message has one; key and value are texts
// (bytes that are not UTF-8 are replaced by U+FFFD). Each line is written whole with a single
// write and ends in a newline, so a reader never sees half a line followed by more. The file is
// created empty (or cut to empty) at the start, before "ready". The recorder goes on where it
// was after the broker went down and came back. Memory stays bounded: the mock keeps the latest
// 5 MB (or 100,000 message sets) of each partition, librdkafka's own bound, and the recorder
// reads at most 4 MB ahead; should messages be gone from the broker before the recorder read
// them, it says so on standard error and goes on from the earliest left.
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Reads back what the cluster holds and appends it to the record file.
class Recorder {
 public:
  Recorder(int fd, std::string bootstrap) : fd_(fd), bootstrap_(std::move(bootstrap)) {}
  ~Recorder() { Stop(); }

  // Starts the consumer; false with the reason when it cannot be made.
  bool Start(std::string& error) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::pair<const char*, const char*> settings[] = {
        {"bootstrap.servers", bootstrap_.c_str()},
        {"group.id", "fakekafka-record"},
        {"enable.auto.commit", "false"},
        {"enable.partition.eof", "false"},
        {"allow.auto.create.topics", "false"},
        {"fetch.wait.max.ms", "50"},
        // After the broker was down the recorder is back within a tenth of a second, before a
        // burst of what the producers held can push the first unread messages out of the
        // mock's bounded log; should that happen all the same, it goes on from the earliest
        // the broker still has rather than from the end.
        {"reconnect.backoff.ms", "10"},
        {"reconnect.backoff.max.ms", "100"},
        {"auto.offset.reset", "earliest"},
        // What it reads ahead stays small: the record on disk is whole, memory bounded.
        {"queued.max.messages.kbytes", "4096"},
        {"queued.min.messages", "1000"},
        {"log_level", "3"},
    };
    for (const auto& [k, v] : settings) {
      if (rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
        error = std::string(k) + ": " + errstr;
        rd_kafka_conf_destroy(conf);
        return false;
      }
    }
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    if (rk_ == nullptr) {
      error = errstr;
      return false;
    }
    rd_kafka_poll_set_consumer(rk_);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (rk_ != nullptr) {
      rd_kafka_consumer_close(rk_);
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
    }
  }

 private:
  using Partition = std::pair<std::string, int32_t>;

  void Run() {
    auto next_look = std::chrono::steady_clock::time_point{};
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next_look) {
        LookForPartitions();
        next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      }
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 50);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) Write(m);
      rd_kafka_message_destroy(m);
    }
  }

  // Assigns partitions that came up since the last look, from their beginning; the ones read so
  // far go on from their next offset.
  void LookForPartitions() {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk_, 1, nullptr, &md, 1000) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
    bool grew = false;
    for (int t = 0; t < md->topic_cnt; ++t) {
      const rd_kafka_metadata_topic_t& topic = md->topics[t];
      if (topic.err != RD_KAFKA_RESP_ERR_NO_ERROR || std::strncmp(topic.topic, "__", 2) == 0) {
        continue;
      }
      for (int p = 0; p < topic.partition_cnt; ++p) {
        if (next_.emplace(Partition{topic.topic, topic.partitions[p].id}, RD_KAFKA_OFFSET_BEGINNING)
                .second) {
          grew = true;
        }
      }
    }
    rd_kafka_metadata_destroy(md);
    if (!grew) return;
    rd_kafka_topic_partition_list_t* list =
        rd_kafka_topic_partition_list_new(static_cast<int>(next_.size()));
    for (const auto& [tp, offset] : next_) {
      rd_kafka_topic_partition_list_add(list, tp.first.c_str(), tp.second)->offset = offset;
    }
    if (rd_kafka_resp_err_t err = rd_kafka_assign(rk_, list)) {
      std::fprintf(stderr, "fakekafka: record: assign: %s\n", rd_kafka_err2str(err));
    }
    rd_kafka_topic_partition_list_destroy(list);
  }

  void Write(const rd_kafka_message_t* m) {
    const std::string topic = rd_kafka_topic_name(m->rkt);
    int64_t& next = next_[Partition{topic, m->partition}];
    if (next >= 0 && m->offset > next) {
      std::fprintf(stderr, "fakekafka: record: %s/%d: offsets %lld..%lld were gone before read\n",
                   topic.c_str(), static_cast<int>(m->partition), static_cast<long long>(next),
                   static_cast<long long>(m->offset - 1));
    }
    next = m->offset + 1;
    rd_kafka_timestamp_type_t kind;
    json line;
    line["topic"] = topic;
    line["partition"] = m->partition;
    line["offset"] = m->offset;
    line["timestamp"] = rd_kafka_message_timestamp(m, &kind);
    if (m->key != nullptr) line["key"] = std::string(static_cast<const char*>(m->key), m->key_len);
    line["value"] = m->payload == nullptr
                        ? json(nullptr)
                        : json(std::string(static_cast<const char*>(m->payload), m->len));
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "fakekafka: record: %s\n", std::strerror(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  const int fd_;
  const std::string bootstrap_;
  rd_kafka_t* rk_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<Partition, int64_t> next_;  // of the recorder's thread only
};

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s [-topics a,b,...] [-partitions N] [-record FILE]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> topics;
  int partitions = 1;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-topics" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string t; std::getline(list, t, ',');) {
        if (!t.empty()) topics.push_back(t);
      }
    } else if (arg == "-partitions" && i + 1 < argc) {
      partitions = std::atoi(argv[++i]);
      if (partitions < 1) partitions = 1;
    } else if (arg == "-record" && i + 1 < argc && argv[i + 1][0] != '\0') {
      record = argv[++i];
    } else {
      return Usage(argv[0]);
    }
  }

  // Stop signals are taken by sigwait below, before any thread of the cluster starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int record_fd = -1;
  if (!record.empty()) {
    record_fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0) {
      std::fprintf(stderr, "fakekafka: %s: %s\n", record.c_str(), std::strerror(errno));
      return 1;
    }
  }

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (owner == nullptr) {
    std::fprintf(stderr, "fakekafka: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "fakekafka: the mock cluster cannot be made\n");
    rd_kafka_destroy(owner);
    return 1;
  }
  for (const auto& t : topics) {
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, t.c_str(), partitions, 1)) {
      std::fprintf(stderr, "fakekafka: topic %s: %s\n", t.c_str(), rd_kafka_err2str(err));
    }
  }
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
  std::unique_ptr<Recorder> recorder;
  if (record_fd >= 0) {
    recorder = std::make_unique<Recorder>(record_fd, bootstrap);
    std::string error;
    if (!recorder->Start(error)) {
      std::fprintf(stderr, "fakekafka: record: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("bootstrap %s\nready\n", bootstrap.c_str());
  std::fflush(stdout);

  while (true) {
    int signo = 0;
    if (sigwait(&stop, &signo) != 0) break;
    if (signo == SIGUSR1 || signo == SIGUSR2) {
      const bool up = signo == SIGUSR2;
      rd_kafka_resp_err_t err =
          up ? rd_kafka_mock_broker_set_up(cluster, 1) : rd_kafka_mock_broker_set_down(cluster, 1);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::fprintf(stderr, "fakekafka: broker %s: %s\n", up ? "up" : "down",
                     rd_kafka_err2str(err));
      }
      std::printf("broker %s\n", up ? "up" : "down");
      std::fflush(stdout);
      continue;
    }
    break;
  }
  recorder.reset();
  if (record_fd >= 0) ::close(record_fd);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}
