// tools/fakekafka as a program: a producer on the bootstrap it prints, and the record it writes of
// every message, on topics made up front and on topics the mock makes when first produced to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
constexpr auto kWait = std::chrono::seconds(30);

// The program with its standard output in a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    const char* bin = std::getenv("KOVO_FAKEKAFKA");
    if (bin == nullptr) return;
    args.insert(args.begin(), bin);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of standard output, waiting up to kWait; "" when none came.
  std::string Line() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends SIGTERM and answers the exit status (-1 when it did not end normally).
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }
  void Signal(int signo) { ::kill(pid_, signo); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

std::vector<json> Records(const std::string& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Waits (inotify on the file, bounded) until the record holds at least `n` lines.
std::vector<json> WaitRecords(const std::string& file, size_t n) {
  const int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, file.c_str(), IN_MODIFY);
  const auto end = std::chrono::steady_clock::now() + kWait;
  std::vector<json> got = Records(file);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char events[4096];
      (void)::read(fd, events, sizeof events);
    }
    got = Records(file);
  }
  ::close(fd);
  return got;
}

struct Message {
  std::string topic;
  std::optional<std::string> key;
  std::optional<std::string> value;
  int64_t timestamp;
};

// Produces `messages` to `bootstrap` and waits for their delivery.
std::string Produce(const std::string& bootstrap, const std::vector<Message>& messages) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) return errstr;
  std::string error;
  for (const auto& m : messages) {
    const char* key = m.key ? m.key->data() : nullptr;
    const size_t key_len = m.key ? m.key->size() : 0;
    char* value = m.value ? const_cast<char*>(m.value->data()) : nullptr;
    const size_t value_len = m.value ? m.value->size() : 0;
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC(m.topic.c_str()), RD_KAFKA_V_KEY(key, key_len),
        RD_KAFKA_V_VALUE(value, value_len), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_TIMESTAMP(m.timestamp), RD_KAFKA_V_END);
    if (err) error = rd_kafka_err2str(err);
  }
  if (rd_kafka_resp_err_t err = rd_kafka_flush(rk, 30000)) error = rd_kafka_err2str(err);
  rd_kafka_destroy(rk);
  return error;
}

// The record file in a fresh directory of its own, named after `name`.
std::string RecordFile(const std::string& name) {
  const std::string dir = testing::TempDir() + name + "-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir + "/kafka.jsonl";
}

// The bootstrap address the program prints before "ready"; empty when it says something else,
// which `seen` then holds.
std::string ReadyBootstrap(Program& kafka, std::string& seen) {
  const std::string first = kafka.Line();
  const std::string second = kafka.Line();
  seen = first + " | " + second;
  if (first.rfind("bootstrap 127.0.0.1:", 0) != 0 || second != "ready") return "";
  return first.substr(10);
}

TEST(FakeKafka, RecordsEveryMessageOfEveryTopic) {
  const std::string file = RecordFile("fakekafka");
  Program kafka({"-topics", "prop_query,prop", "-record", file});
  ASSERT_TRUE(kafka.started()) << "KOVO_FAKEKAFKA names no program";
  std::string seen;
  const std::string bootstrap = ReadyBootstrap(kafka, seen);
  ASSERT_FALSE(bootstrap.empty()) << seen;
  ASSERT_TRUE(std::filesystem::exists(file));

  // On a topic made up front, one partition keeps the order; a topic made by the mock on first
  // use (four partitions) is read too, keyed messages landing on any partition.
  std::vector<Message> sent = {
      {"prop_query", std::nullopt, R"({"userid":10004,"uuid":"u-1"})", 1717400000123},
      {"prop", "k1", R"({"dataid":15,"value":100})", 1717400000124},
      {"prop", std::nullopt, "bytes \xff\xfe", 1717400000125},
      {"prop_query", std::nullopt, std::nullopt, 1717400000126},
  };
  for (int i = 0; i < 6; ++i) {
    sent.push_back(
        {"register", "key-" + std::to_string(i), "r" + std::to_string(i), 1717400001000 + i});
  }
  ASSERT_EQ(Produce(bootstrap, sent), "");
  std::vector<json> got = WaitRecords(file, sent.size());
  ASSERT_EQ(got.size(), sent.size());

  std::vector<json> prop_query, prop, registered;
  for (const auto& r : got) {
    (r["topic"] == "prop_query" ? prop_query
     : r["topic"] == "prop"     ? prop
                                : registered)
        .push_back(r);
  }
  EXPECT_EQ(prop_query, (std::vector<json>{
                            json::parse(R"({"topic":"prop_query","partition":0,"offset":0,
        "timestamp":1717400000123,"value":"{\"userid\":10004,\"uuid\":\"u-1\"}"})"),
                            json::parse(R"({"topic":"prop_query","partition":0,"offset":1,
        "timestamp":1717400000126,"value":null})"),
                        }));
  ASSERT_EQ(prop.size(), 2u);
  EXPECT_EQ(prop[0], json::parse(R"({"topic":"prop","partition":0,"offset":0,"key":"k1",
        "timestamp":1717400000124,"value":"{\"dataid\":15,\"value\":100}"})"));
  EXPECT_EQ(prop[1]["value"], "bytes \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(prop[1].contains("key"));
  ASSERT_EQ(registered.size(), 6u);
  std::set<std::string> keys;
  for (const auto& r : registered) {
    const std::string key = r["key"];
    keys.insert(key);
    EXPECT_EQ(r["value"], "r" + key.substr(4));
    EXPECT_EQ(r["timestamp"], 1717400001000 + std::stoi(key.substr(4)));
  }
  EXPECT_EQ(keys.size(), 6u);

  // Messages that come later are appended; nothing is recorded twice.
  ASSERT_EQ(Produce(bootstrap, {{"prop", std::nullopt, "late", 1717400002000}}), "");
  got = WaitRecords(file, sent.size() + 1);
  ASSERT_EQ(got.size(), sent.size() + 1);
  EXPECT_EQ(got.back()["value"], "late");
  EXPECT_EQ(got.back()["offset"], 2);

  EXPECT_EQ(kafka.Stop(), 0);
  EXPECT_EQ(Records(file).size(), sent.size() + 1);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

// The record goes on where it stopped once a broker that went down comes back: every offset the
// broker took is in the file once.
TEST(FakeKafka, RecordsOnAcrossTheBrokerGoingDownAndUp) {
  const std::string file = RecordFile("fakekafka-down");
  Program kafka({"-topics", "prop", "-record", file});
  ASSERT_TRUE(kafka.started()) << "KOVO_FAKEKAFKA names no program";
  std::string seen;
  const std::string bootstrap = ReadyBootstrap(kafka, seen);
  ASSERT_FALSE(bootstrap.empty()) << seen;
  auto batch = [](int from, int n) {
    std::vector<Message> out;
    for (int i = from; i < from + n; ++i) {
      out.push_back(
          {"prop", std::nullopt, std::string("m").append(std::to_string(i)), 1717400000000 + i});
    }
    return out;
  };
  ASSERT_EQ(Produce(bootstrap, batch(0, 200)), "");
  ASSERT_EQ(WaitRecords(file, 200).size(), 200u);
  for (int round = 0; round < 2; ++round) {
    kafka.Signal(SIGUSR1);
    ASSERT_EQ(kafka.Line(), "broker down");
    // Sent while the broker is down: the producer holds them until it is back.
    auto produced = std::async(std::launch::async,
                               [&] { return Produce(bootstrap, batch(200 + 300 * round, 300)); });
    kafka.Signal(SIGUSR2);
    ASSERT_EQ(kafka.Line(), "broker up");
    ASSERT_EQ(produced.get(), "") << round;
  }
  const std::vector<json> got = WaitRecords(file, 800);
  ASSERT_EQ(got.size(), 800u);
  std::set<int64_t> offsets;
  for (const auto& r : got) offsets.insert(r["offset"].get<int64_t>());
  EXPECT_EQ(offsets.size(), 800u);
  EXPECT_EQ(*offsets.rbegin(), 799);
  EXPECT_EQ(kafka.Stop(), 0);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

TEST(FakeKafka, RefusesARecordFileItCannotWrite) {
  Program kafka({"-record", "/nonexistent-dir/kafka.jsonl"});
  ASSERT_TRUE(kafka.started());
  EXPECT_EQ(kafka.Line(), "");
  EXPECT_EQ(kafka.Stop(), 1);
}

}  // namespace
