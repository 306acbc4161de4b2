/*
 * Writes go through a producer that sends records in batches, while reads go straight to the
 * service through a client that both paths share. Reading first resolves the logstore's client,
 * from a mutex-guarded cache or the service, then pages through the query until a short page or
 * the record cap. NewProject wires the client and producer together and starts the producer before
 * any caller can insert.
 */
#include "shared/alisls/alisls.h"

#include <chrono>
#include <ctime>

namespace shared::alisls {
// Being a plain overload, it also accepts a braced list of pairs, from which the template could
// not deduce its map type.
std::expected<void, lib::Error> Project::Insert(std::string_view logstore, std::string_view topic,
                                                const std::map<std::string, std::string>& record,
                                                std::initializer_list<uint32_t> timestamp) {
  return Enqueue(logstore, topic, record, timestamp);
}

uint32_t Project::NowSeconds() {
  // The whole second, as time(2) gives it without reading the clock.
  return static_cast<uint32_t>(std::time(nullptr));
}

std::expected<std::shared_ptr<const lib::sls::LogStore>, lib::Error> Project::GetLogStore(
    std::string_view name) {
  {
    lib::sync::MutexLock lock(log_store_mu_);
    // The shared_ptr is copied while the lock is still held, so a concurrent replacement cannot
    // invalidate what the caller gets.
    if (auto it = logStoreMap_.find(name); it != logStoreMap_.end()) return it->second;
  }
  // Fetched outside the lock: two tasks missing the same logstore both fetch it, the later
  // store wins.
  auto description = lp_->GetLogStore(name);
  if (!description) return std::unexpected(description.error().ToError());
  auto store =
      std::make_shared<const lib::sls::LogStore>(lp_, std::string(name), std::move(*description));
  lib::sync::MutexLock lock(log_store_mu_);
  // Callers holding a replaced store keep it alive through their own shared_ptr.
  logStoreMap_.insert_or_assign(std::string(name), store);
  return store;
}

std::expected<std::vector<std::map<std::string, std::string>>, lib::Error> Project::GetAllLogs(
    std::string_view logstore, std::string_view topic, std::string_view query, int64_t from,
    int64_t to, bool reverse) {
  auto store = GetLogStore(logstore);
  if (!store) return std::unexpected(store.error());
  std::vector<std::map<std::string, std::string>> result;
  int64_t offset = 0;
  int64_t total = 0;
  while (true) {
    lib::sls::GetLogsRequest request;
    request.topic = std::string(topic);
    request.from = from;
    request.to = to;
    request.query = std::string(query) + " LIMIT " + std::to_string(offset) + ", " +
                    std::to_string(kLogsPageSize);
    request.line = kLogsPageSize;
    request.offset = 0;
    request.reverse = reverse;
    auto page = (*store)->GetLogs(request);
    if (!page) return std::unexpected(page.error().ToError());
    const int64_t count = static_cast<int64_t>(page->size());
    result.insert(result.end(), std::make_move_iterator(page->begin()),
                  std::make_move_iterator(page->end()));
    // With 25000 matches the offsets are 0, 10000 and 20000, and the last page of 5000 ends the
    // loop; with exactly 20000, a third, empty page does.
    if (count < kLogsPageSize) break;
    offset += count;
    total += count;
    // Reaching the cap, after 100 full pages, returns success, so the caller is not told that more
    // records may exist.
    if (total >= kMaxAllLogs) break;
  }
  return result;
}

// Reads don't use the producer, only inserts do.
void Project::CloseProducer() { producer_->SafeClose(); }

std::shared_ptr<Project> NewProject(const Config& config) {
  return NewProject(config, DefaultProducerConfig());
}

std::shared_ptr<Project> NewProject(const Config& config, const ProducerConfig& producer_config,
                                    lib::sls::ClientOptions client_options) {
  // These four fields overwrite whatever the caller set; the other options pass through.
  client_options.project = config.Name;
  client_options.endpoint = config.Endpoint;
  client_options.access_key_id = config.AccessKeyID;
  client_options.access_key_secret = config.AccessKeySecret;
  auto lp = std::make_shared<const lib::sls::Client>(std::move(client_options));
  // The producer gets its own copy of the pointer, so lp may be moved only afterwards.
  auto producer = std::make_unique<Producer>(lp, producer_config);
  producer->Start();
  return std::make_shared<Project>(std::move(lp), std::move(producer), config.Source);
}

}  // namespace shared::alisls
