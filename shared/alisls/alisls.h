// The log-service writer: one project per configuration with a batching asynchronous producer
// (producer.h), a cache of logstore clients, and the paged reading of a logstore. The service
// makes its project once at start-up and hands it to what writes to it.
// Project is safe for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/sls/client.h"
#include "lib/sync/mutex.h"
#include "shared/alisls/producer.h"

namespace shared::alisls {

// The configuration section "sls".
struct Config {
  std::string Name;             // "name": the project
  std::string Endpoint;         // "endpoint": the service endpoint of the project's region
  std::string AccessKeyID;      // "access_key_id"
  std::string AccessKeySecret;  // "access_key_secret"
  std::string Source;           // "source": the source field of every record
};

// Records asked per page by GetAllLogs, and the most records it reads.
inline constexpr int64_t kLogsPageSize = 10000;
inline constexpr int64_t kMaxAllLogs = 1000000;

class Project {
 public:
  Project(std::shared_ptr<const lib::sls::Client> lp, std::unique_ptr<Producer> producer,
          std::string source)
      : Source(std::move(source)), lp_(std::move(lp)), producer_(std::move(producer)) {}

  // Queues one record for `logstore` under `topic` with `Source`: one content pair per entry
  // of `record`, stamped with the given Unix second when exactly one timestamp is given and it
  // is not 0, else with the current time. Fails only when the producer refuses the record
  // (closed, or memory full past its maximum block); sending happens later.
  [[nodiscard]] std::expected<void, lib::Error> Insert(
      std::string_view logstore, std::string_view topic,
      const std::map<std::string, std::string>& record,
      std::initializer_list<uint32_t> timestamp = {});
  // The same for any other map of text to text (an unordered_map, for example).
  template <class Map>
  requires(!std::is_same_v<Map, std::map<std::string, std::string>>)
      [[nodiscard]] std::expected<void, lib::Error> Insert(
          std::string_view logstore, std::string_view topic, const Map& record,
          std::initializer_list<uint32_t> timestamp = {}) {
    return Enqueue(logstore, topic, record, timestamp);
  }

  // The logstore's client, fetched from the service on first use and kept. A failure of the
  // service is returned and nothing is kept, so the next call asks again.
  [[nodiscard]] std::expected<std::shared_ptr<const lib::sls::LogStore>, lib::Error> GetLogStore(
      std::string_view name);

  // Every record of `query` for `topic` in [from, to) (Unix seconds), read in pages of
  // kLogsPageSize by appending " LIMIT <offset>, 10000" to the query; stops after a page of
  // fewer records or once kMaxAllLogs were read. The first failing page fails the call with
  // none of the records read before it.
  [[nodiscard]] std::expected<std::vector<std::map<std::string, std::string>>, lib::Error>
  GetAllLogs(std::string_view logstore, std::string_view topic, std::string_view query,
             int64_t from, int64_t to, bool reverse);

  // Waits until every queued record has been sent or finally failed, then stops the producer.
  // Later Inserts fail.
  void CloseProducer();

  const std::string Source;

 private:
  // Encodes the record straight from `record` into its batch.
  template <class Map>
  [[nodiscard]] std::expected<void, lib::Error> Enqueue(std::string_view logstore,
                                                        std::string_view topic, const Map& record,
                                                        std::initializer_list<uint32_t> timestamp) {
    struct Written {
      uint32_t time;
      const Map& record;
      size_t encoded_size;
    };
    const uint32_t time =
        (timestamp.size() == 1 && *timestamp.begin() != 0) ? *timestamp.begin() : NowSeconds();
    int64_t size = 4;
    for (const auto& [k, v] : record) {
      size += static_cast<int64_t>(std::string_view(k).size() + std::string_view(v).size());
    }
    const Written written{time, record, lib::sls::EncodedLogSize(time, record)};
    return producer_->SendWrittenLog(
        logstore, topic, Source, size, written.encoded_size,
        [](char* p, const void* arg) {
          const auto& w = *static_cast<const Written*>(arg);
          lib::sls::WriteLog(p, w.encoded_size, w.time, w.record);
        },
        &written);
  }
  static uint32_t NowSeconds();

  const std::shared_ptr<const lib::sls::Client> lp_;
  const std::unique_ptr<Producer> producer_;
  lib::sync::Mutex log_store_mu_;
  std::map<std::string, std::shared_ptr<const lib::sls::LogStore>, std::less<>> logStoreMap_
      GUARDED_BY(log_store_mu_);
};

// A project for `config` with the producer's standard settings, its workers started.
std::shared_ptr<Project> NewProject(const Config& config);
// The same with other producer settings and client options (time-outs); the project name,
// endpoint and keys come from `config`.
std::shared_ptr<Project> NewProject(const Config& config, const ProducerConfig& producer_config,
                                    lib::sls::ClientOptions client_options = {});

// The error text of a write that finds no project (the service was started without one).
inline constexpr char kNotInitText[] = "alisls not initialized";

}  // namespace shared::alisls
