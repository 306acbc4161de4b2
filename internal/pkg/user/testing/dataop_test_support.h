// What the data operation controller's tests share: the controller with a fixed UUID, time and
// recorded pauses, the offline-pay rows of a user, the platform requests since a point, and the
// peers of the records (the fake log service's settings, a mock Kafka cluster).
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/dataop.h"
#include "shared/alisls/alisls.h"
#include "shared/db/db.h"
#include "tests/fakes/platform/servers.h"
#include "tests/fakes/sls/fake_log_service.h"

namespace kovo::user {

using OfflinePayRows = std::vector<std::pair<int64_t, int64_t>>;  // data id, value

// A controller of `user` from 10.0.0.9 at 1717400000 (2024-06-03 15:33:20 in Shanghai) whose
// UUID is 0123456789abcdef0123456789abcdef and whose pauses are appended to `pauses`.
inline DataController FixedController(User& user, std::vector<std::chrono::milliseconds>& pauses) {
  DataController c(user, "10.0.0.9", std::chrono::system_clock::from_time_t(1717400000));
  c.NewUUID = [] {
    return std::expected<std::string, lib::Error>("0123456789abcdef0123456789abcdef");
  };
  c.Sleep = [&pauses](std::chrono::milliseconds d) { pauses.push_back(d); };
  return c;
}

// The offline-pay rows of `id` in the order they were written.
inline OfflinePayRows OfflinePay(shared::db::Database& db, uint64_t id) {
  auto rows =
      db.Select("SELECT dataid, `value` FROM web_tlogofflinepay WHERE userid=? ORDER BY id", {id});
  OfflinePayRows out;
  if (!rows) return out;
  for (const auto& r : *rows) out.emplace_back(r.GetInt64("dataid"), r.GetInt64("value"));
  return out;
}

// The requests of `id` that `fake` recorded from the `from`-th on.
inline std::vector<tests::fakes::platform::ParsedRequest> RequestsSince(
    const tests::fakes::platform::FakePlatform& fake, size_t from, uint16_t id) {
  std::vector<tests::fakes::platform::ParsedRequest> out;
  auto all = fake.Requests();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].frame.id == id) out.push_back(all[i]);
  }
  return out;
}

// librdkafka's mock cluster of one broker holding the topics "prop_query" and "prop", one
// partition each.
class PropTopicsCluster {
 public:
  PropTopicsCluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
    rd_kafka_mock_topic_create(cluster_, "prop_query", 1, 1);
    rd_kafka_mock_topic_create(cluster_, "prop", 1, 1);
    brokers_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~PropTopicsCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(owner_);
  }
  PropTopicsCluster(const PropTopicsCluster&) = delete;
  PropTopicsCluster& operator=(const PropTopicsCluster&) = delete;

  rd_kafka_mock_cluster_t* cluster() const { return cluster_; }
  const std::string& brokers() const { return brokers_; }

 private:
  rd_kafka_t* owner_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string brokers_;
};

// The log-service settings that reach `sls` (project "kovo", source "test").
inline shared::alisls::Config LogServiceConfig(const tests::fakes::sls::FakeLogService& sls) {
  shared::alisls::Config sc;
  sc.Name = "kovo";
  sc.Endpoint = sls.endpoint();
  sc.AccessKeyID = sls.options().access_key_id;
  sc.AccessKeySecret = sls.options().access_key_secret;
  sc.Source = "test";
  return sc;
}

// Turns both records on in `c`: the log-service section of `sc`, write_kafka and `brokers`.
inline void RecordsOn(cfg::Config& c, const shared::alisls::Config& sc,
                      const std::string& brokers) {
  c.Server.LogProject =
      cfg::slsConfig{sc.Name, sc.Endpoint, sc.AccessKeyID, sc.AccessKeySecret, sc.Source};
  c.Server.WriteKafka = true;
  cfg::kafkaConfig k;
  k.Brokers = {brokers};
  c.Server.Kafka = k;
}

}  // namespace kovo::user
