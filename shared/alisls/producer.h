// The batching asynchronous producer of the log service. Records are grouped per logstore,
// topic and source; a group is sent when it reaches `max_batch_size` bytes or
// `max_batch_count` records, or `linger` after its first record, by up to `max_io_workers`
// concurrent requests. A failed send is retried `retries` times with a back-off doubling from
// `base_retry_backoff` up to `max_retry_backoff`; statuses in `no_retry_status_codes` fail the
// batch at once. A batch that finally fails is dropped and logged at error level.
// Thread-safe: SendLog may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error/error.h"
#include "lib/sls/client.h"
#include "lib/sls/log_group.h"
#include "lib/sync/mutex.h"

namespace shared::alisls {

struct ProducerConfig {
  int64_t total_size_bytes = 104857600;  // memory for records waiting to be sent
  int max_io_workers = 50;
  // How long SendLog waits for memory: 0 fails at once, a negative value waits for ever.
  std::chrono::milliseconds max_block{60000};
  int64_t max_batch_size = 524288;
  int max_batch_count = 4096;
  std::chrono::milliseconds linger{2000};
  int retries = 10;
  int max_reserved_attempts = 11;
  std::chrono::milliseconds base_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{50000};
  // Only for records sent with a shard-hash key, which SendLog never takes.
  bool adjust_shard_hash = true;
  int buckets = 64;
  std::vector<int> no_retry_status_codes = {400, 404};
};

// The settings of the service's producer.
ProducerConfig DefaultProducerConfig();

// The failure of SendLog after SafeClose began.
inline constexpr char kProducerClosedText[] = "log producer is closed";
// The failure of SendLog when memory stayed full for `max_block`.
inline constexpr char kMaxBlockText[] =
    "log producer memory stayed full past the maximum block time";

class Producer {
 public:
  // `client` sends the batches; its project is the batches' project.
  Producer(std::shared_ptr<const lib::sls::Client> client, ProducerConfig config);
  ~Producer();  // SafeClose when still running
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Starts the workers and the linger task. Called once.
  void Start();

  // Queues one record; it is sent later by a worker. Fails with kProducerClosedText once
  // SafeClose began, and with kMaxBlockText when memory stays full past `max_block`.
  [[nodiscard]] std::expected<void, lib::Error> SendLog(std::string_view logstore,
                                                        std::string_view topic,
                                                        std::string_view source, lib::sls::Log log);
  // The same for one record already encoded by lib::sls::AppendLog; `size` is its size as the
  // batch limits count it: 4 plus the lengths of its keys and values.
  [[nodiscard]] std::expected<void, lib::Error> SendEncodedLog(std::string_view logstore,
                                                               std::string_view topic,
                                                               std::string_view source,
                                                               int64_t size,
                                                               std::string_view encoded);

  // Refuses further records, sends every queued batch at once (failures are no longer
  // retried), waits until each is sent or failed, then stops the workers. Idempotent.
  void SafeClose();

 private:
  struct Batch;

  void MoverLoop();
  void WorkerLoop();
  // Moves `batch` to the send queue.
  void Dispatch(std::unique_ptr<Batch> batch) REQUIRES(mu_);
  // Releases the batch's memory and its place among the unfinished batches.
  void Finish(Batch& batch) REQUIRES(mu_);

  const std::shared_ptr<const lib::sls::Client> client_;
  const ProducerConfig config_;

  lib::sync::Mutex mu_;
  lib::sync::CondVar mover_cv_;  // a new open batch, a retry, or stop
  lib::sync::CondVar send_cv_;   // the send queue grew, or stop
  lib::sync::CondVar space_cv_;  // memory was released, or close began
  lib::sync::CondVar done_cv_;   // a batch finished
  std::map<std::string, std::unique_ptr<Batch>> open_ GUARDED_BY(mu_);  // by logstore|topic|source
  std::deque<std::unique_ptr<Batch>> send_queue_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Batch>> retry_queue_
      GUARDED_BY(mu_);
  int64_t total_size_ GUARDED_BY(mu_) = 0;  // bytes of records not yet sent or failed
  int unfinished_ GUARDED_BY(mu_) = 0;      // batches dispatched and not yet sent or failed
  // Buffers of finished batches, emptied, for the next batches: no batch grows its buffer from
  // nothing again once the producer runs.
  std::vector<std::string> spare_buffers_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  std::vector<std::thread> threads_;
};

}  // namespace shared::alisls
