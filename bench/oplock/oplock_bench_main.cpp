// The operation lock and the account-event writer against their floors, in one run:
//
//   bench_oplock lock <redis host:port> <milliseconds per round>
//     take-and-release pairs per second of OpLock/OpUnlock with 64 threads on 64 distinct users
//     and on 1 user (with its failed takes), beside the floor: the same two commands (SET NX EX
//     and the compare-and-delete script) sent bare through lib/redis by 64 threads on 64 keys.
//     Both use the library's default pool, as the service's lock client does.
//   bench_oplock kafka <events>
//     WriteKafkaDorvik events per second against librdkafka's mock cluster, beside
//     Producer::Input of the same bytes (the floor); each side ends with a flush.
//
// run.sh pins Redis and this program to separate cores.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "lib/gojson/gojson.h"
#include "lib/redis/redis.h"
#include "pkg/kafka/kafka.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 64;
constexpr int kRounds = 15;
constexpr uint64_t kBaseID = 9'100'000'000'000ull;

struct Count {
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> failed{0};
};

// Runs `body(thread index)` on kThreads threads until `millis` have passed; the rate of `ok`.
template <class Body>
double Run(int millis, Count& count, Body body) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) body(t);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  stop = true;
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(count.ok.load()) / secs;
}

int Lock(const std::string& addr, int millis) {
  lib::redis::Options options;
  options.addr = addr;
  options.database = 9;
  auto client = kovo::user::ConnectRedis(options);
  if (!client) {
    std::fprintf(stderr, "redis: %s\n", client.error().text().c_str());
    return 1;
  }
  kovo::user::OperationLock lock(*client);

  // Floor and lock alternate in short rounds, so that a noisy moment of the machine hits both;
  // medians of kRounds.
  std::vector<double> floor_rates, many_rates, ratios;
  int64_t floor_failed = 0, many_failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    Count floor;
    floor_rates.push_back(Run(millis, floor, [&](int t) {
      const std::string key = "floor:" + std::to_string(kBaseID + static_cast<uint64_t>(t));
      const std::string value = std::to_string(Clock::now().time_since_epoch().count());
      auto set = (*client)->SetNX(key, value, std::chrono::seconds(5));
      if (!set || !*set) {
        ++floor.failed;
        return;
      }
      (void)(*client)->CompareAndDelete(key, value);
      ++floor.ok;
    }));
    floor_failed += floor.failed.load();
    Count many;
    many_rates.push_back(Run(millis, many, [&](int t) {
      const uint64_t id = kBaseID + static_cast<uint64_t>(t);
      auto stamp = lock.OpLock(id);
      if (!stamp) {
        ++many.failed;
        return;
      }
      lock.OpUnlock(id, *stamp);
      ++many.ok;
    }));
    many_failed += many.failed.load();
    ratios.push_back(many_rates.back() / floor_rates.back());
  }
  const double floor_rate = bench::Median(floor_rates);
  const double many_rate = bench::Median(many_rates);

  Count one;
  const double one_rate = Run(millis, one, [&](int) {
    auto stamp = lock.OpLock(kBaseID + 1000);
    if (!stamp) {
      ++one.failed;
      return;
    }
    lock.OpUnlock(kBaseID + 1000, *stamp);
    ++one.ok;
  });

  std::printf("floor (bare SET NX EX + compare-and-delete, 64 keys): %.0f pairs/s (%lld failed)\n",
              floor_rate, static_cast<long long>(floor_failed));
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "OpLock+OpUnlock, 64 users: %.0f pairs/s (%lld failed), median ratio %.2f of %d rounds "
      "(quartiles %.2f..%.2f) (target >= 0.80)\n",
      many_rate, static_cast<long long>(many_failed), bench::Median(ratios), kRounds,
      sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4]);
  std::printf("OpLock+OpUnlock, 1 user:   %.0f pairs/s (%lld failed takes), ratio %.3f\n", one_rate,
              static_cast<long long>(one.failed.load()), one_rate / floor_rate);
  return 0;
}

int Kafka(int events) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
  rd_kafka_mock_topic_create(cluster, "dorvik", 1, 1);
  rd_kafka_mock_topic_create(cluster, "floor", 1, 1);
  const std::string brokers = rd_kafka_mock_cluster_bootstraps(cluster);

  kovo::user::Kovo record;
  record.Event = "BanAccount";
  record.Time = "2024-03-01 12:30:45";
  record.UserID = 1001;
  record.Username = "张三";
  record.UserFrom = 3;
  record.State = 2;
  record.Expire = "2024-04-01 00:00:00";
  record.Cause = "<script>&";
  const std::string bytes = *lib::gojson::Marshal(record);

  auto make = [&]() {
    auto p = kovo::kafka::GetKafkaProducer(kovo::kafka::Config{{brokers}, "", {}, 0, 0});
    if (!p) std::fprintf(stderr, "kafka: %s\n", p.error().text().c_str());
    return p ? *p : nullptr;
  };

  auto floor_producer = make();
  auto writer_producer = make();
  if (!floor_producer || !writer_producer) return 1;

  kovo::user::KafkaWriter writer(writer_producer, [] { return std::string("dorvik"); });
  std::vector<double> floor_rates, writer_rates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
      floor_producer->Input(kovo::kafka::Message{"floor", bytes, std::chrono::system_clock::now()});
    }
    floor_producer->Flush(std::chrono::seconds(60));
    floor_rates.push_back(events / std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    for (int i = 0; i < events; ++i) writer.WriteKafkaDorvik(record);
    writer_producer->Flush(std::chrono::seconds(60));
    writer_rates.push_back(events / std::chrono::duration<double>(Clock::now() - start).count());
    ratios.push_back(writer_rates.back() / floor_rates.back());
  }
  floor_producer->Close();
  writer.Close();

  std::printf("Producer::Input of the same %zu bytes: %.0f events/s\n", bytes.size(),
              bench::Median(floor_rates));
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "WriteKafkaDorvik: %.0f events/s, median ratio %.2f of %d rounds (quartiles %.2f..%.2f) "
      "(target >= 0.70)\n",
      bench::Median(writer_rates), bench::Median(ratios), kRounds, sorted[sorted.size() / 4],
      sorted[sorted.size() * 3 / 4]);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock" && argc == 4) return Lock(argv[2], std::atoi(argv[3]));
  if (mode == "kafka" && argc == 3) return Kafka(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: %s lock <redis host:port> <ms per round> | kafka <events>\n",
               argv[0]);
  return 2;
}
