// The batching asynchronous producer of the log service. Records are grouped per logstore,
// topic and source; a group is sent when it reaches `max_batch_size` bytes or
// `max_batch_count` records, or `linger` after its first record, by up to `max_io_workers`
// concurrent requests. A failed send is retried `retries` times with a back-off doubling from
// `base_retry_backoff` up to `max_retry_backoff`; statuses in `no_retry_status_codes` fail the
// batch at once. A batch that finally fails is dropped and logged at error level.
// Thread-safe: SendLog may be called from any thread. Open groups are kept in shards, one
// shard per calling thread's slot, so that threads adding records take different locks; the
// records of one thread keep their order.
#pragma once

#include <atomic>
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
  // A sender beyond the first that finds no batch for this long ends, so that a burst leaves
  // no threads behind.
  std::chrono::milliseconds sender_idle_end{10000};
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
  // The same for one record that `write(p, arg)` writes (as lib::sls::AppendLog) into the
  // `encoded_size` bytes at `p`, straight into its batch. `write` runs under the batch's shard
  // lock: it only writes those bytes.
  using LogWriter = void (*)(char* p, const void* arg);
  [[nodiscard]] std::expected<void, lib::Error> SendWrittenLog(std::string_view logstore,
                                                               std::string_view topic,
                                                               std::string_view source,
                                                               int64_t size, size_t encoded_size,
                                                               LogWriter write, const void* arg);

  // The sender threads running now.
  int Senders() const EXCLUDES(mu_);

  // Refuses further records, sends every queued batch at once (failures are no longer
  // retried), waits until each is sent or failed, then stops the workers. Idempotent.
  void SafeClose();

 private:
  struct Batch;
  // The open batches of the threads whose slot falls on this shard. A shard's lock is taken
  // before mu_, never while holding it.
  struct alignas(64) Shard {
    lib::sync::Mutex mu;
    // One per logstore, topic and source; a shard holds a few.
    std::vector<std::unique_ptr<Batch>> open GUARDED_BY(mu);
    // Bytes of this shard's records not yet added to total_size_: added there once they reach
    // publish_step_, and always before a batch of the shard leaves it.
    int64_t unpublished GUARDED_BY(mu) = 0;
  };

  Shard& ShardOfThisThread();
  // Adds the shard's unpublished bytes to total_size_.
  void Publish(Shard& shard) REQUIRES(shard.mu);
  // A new open batch for the key.
  std::unique_ptr<Batch> NewBatch(std::string_view logstore, std::string_view topic,
                                  std::string_view source) REQUIRES(mu_);
  // Waits while memory is full; fails when `max_block` passes or close begins.
  [[nodiscard]] std::expected<void, lib::Error> WaitForSpace() EXCLUDES(mu_);
  void MoverLoop();
  void WorkerLoop();
  // Starts one more sender, after joining the senders that ended.
  void AddSender() REQUIRES(mu_);
  // Wakes a sender for a batch just queued; starts one more when every sender is busy and fewer
  // than `max_io_workers` run, so that a light load keeps its batches on a few senders.
  void WakeSender() REQUIRES(mu_);
  // Moves `batch` to the send queue.
  void Dispatch(std::unique_ptr<Batch> batch) REQUIRES(mu_);
  // Releases the batch's memory and its place among the unfinished batches.
  void Finish(Batch& batch) REQUIRES(mu_);

  const std::shared_ptr<const lib::sls::Client> client_;
  const ProducerConfig config_;

  std::vector<Shard> shards_;
  // At most 16 KiB and a 64th of the memory limit over the shards (0 for a small limit: every
  // record is counted at once).
  const int64_t publish_step_;
  std::atomic<unsigned> next_slot_{0};

  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar mover_cv_;  // a new open batch or a retry (mover_gen_), or stop
  lib::sync::CondVar send_cv_;   // the send queue grew, or stop
  lib::sync::CondVar space_cv_;  // memory was released, or close began
  lib::sync::CondVar done_cv_;   // a batch finished
  // Counts new open batches and retries: the mover's wait ends when it moved.
  uint64_t mover_gen_ GUARDED_BY(mu_) = 0;
  std::deque<std::unique_ptr<Batch>> send_queue_ GUARDED_BY(mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Batch>> retry_queue_
      GUARDED_BY(mu_);
  // Bytes of records not yet sent or failed: added by the shards (Publish), so that records in
  // open batches may be missing from it by less than publish_step_ per shard; taken off under
  // mu_ (with space_cv_ notified) as batches finish.
  std::atomic<int64_t> total_size_{0};
  int unfinished_ GUARDED_BY(mu_) = 0;  // batches dispatched and not yet sent or failed

  // Room for a batch's records (records_room_ of it reserved when new) or its compressed body,
  // from the spare ones when there is one.
  enum class Room { kRecords, kBody };
  std::string TakeRoom(Room kind) EXCLUDES(room_mu_);
  // Gives `room` back, emptied, for the next batches; `room` is left without memory.
  void GiveRoom(Room kind, std::string& room) EXCLUDES(room_mu_);
  std::vector<std::string>& SpareRooms(Room kind) REQUIRES(room_mu_) {
    return kind == Room::kRecords ? spare_records_ : spare_bodies_;
  }
  // Compresses the batch's records, with their topic and source, into its body; the records'
  // room goes back to the spare ones.
  [[nodiscard]] std::expected<void, lib::sls::ServiceError> Compress(Batch& batch)
      EXCLUDES(room_mu_);

  // The room a new batch's records are given: a full batch's worth, so that records are not
  // moved as a batch grows.
  const size_t records_room_;
  // At most this many spare rooms of each kind: one for each shard's open batch and a few
  // batches on their way.
  const size_t kept_rooms_;
  // Taken alone, or after a shard's lock or mu_; nothing is taken while holding it.
  lib::sync::Mutex room_mu_;
  // Emptied rooms of finished batches, the last given back on top: records are written into
  // memory recently used rather than into memory never touched, and no batch's memory goes back
  // to the system and is mapped again.
  std::vector<std::string> spare_records_ GUARDED_BY(room_mu_);
  std::vector<std::string> spare_bodies_ GUARDED_BY(room_mu_);
  bool started_ GUARDED_BY(mu_) = false;
  // Set under mu_ and then read by SendLog under its shard's lock: a record either sees it or
  // is in its shard before SafeClose takes the shard's batches.
  std::atomic<bool> closing_{false};
  bool stop_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // the mover, then the senders
  // Senders that found no work for `sender_idle_end` and ended; joined by the next AddSender or
  // by SafeClose.
  std::vector<std::thread::id> ended_senders_ GUARDED_BY(mu_);
  int senders_ GUARDED_BY(mu_) = 0;
  int starting_senders_ GUARDED_BY(mu_) = 0;  // started, not yet waiting for batches
  int idle_senders_ GUARDED_BY(mu_) = 0;      // waiting for batches
};

}  // namespace shared::alisls
