#include "shared/alisls/producer.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/sync/blocking.h"
#include "shared/xlog/xlog.h"

namespace shared::alisls {

using Clock = std::chrono::steady_clock;

// The room a new batch's records start with, besides what a full batch needs.
constexpr size_t kMinRecordsRoom = 16384;
// How much lower than the process the sender threads run (nice).
constexpr int kSenderNiceness = 10;
// A shard adds its records' bytes to the producer's total once they reach this (or less under a
// small memory limit), so that threads adding records on several processors rarely write the
// same memory.
constexpr int64_t kPublishBytes = 16384;
// Rooms grown past this by one large batch are not kept.
constexpr size_t kMaxKeptRoom = size_t{4} << 20;

struct Producer::Batch {
  std::string logstore;
  std::string topic;
  std::string source;
  // The group's records in order (lib::sls::AppendLog), written by the adding threads into room
  // used again batch after batch; a sender adds the topic and source (lib::sls::AppendGroupTail)
  // and compresses it where it lies. Given back once compressed.
  std::string records;
  // Once compressed, for the first attempt: the body every attempt sends. Its room is given
  // back when the batch finishes.
  lib::sls::CompressedGroup compressed;
  bool is_compressed = false;
  int count = 0;     // records
  int64_t size = 0;  // 4 + key and value lengths of each record
  Clock::time_point created;
  int attempts = 0;
  std::vector<lib::sls::ServiceError> failures;  // at most max_reserved_attempts, oldest first
};

namespace {

// Whether `room` holds memory of its own, beyond what every string holds in itself.
bool HasRoom(const std::string& room) { return room.capacity() > std::string().capacity(); }

}  // namespace

ProducerConfig DefaultProducerConfig() { return ProducerConfig{}; }

namespace {

// Four shards per processor the process may run on, from 4 to 64: threads take slots in turn as
// they first add a record, so two threads adding at the same time rarely share a shard even when
// many threads have taken slots before them.
size_t ShardCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = sched_getaffinity(0, sizeof set, &set) == 0
                    ? CPU_COUNT(&set)
                    : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp<size_t>(4 * static_cast<size_t>(std::max(n, 1)), 4, 64);
}

}  // namespace

Producer::Producer(std::shared_ptr<const lib::sls::Client> client, ProducerConfig config)
    : client_(std::move(client)),
      config_(std::move(config)),
      shards_(ShardCount()),
      publish_step_(std::min<int64_t>(
          kPublishBytes, config_.total_size_bytes / (64 * static_cast<int64_t>(shards_.size())))),
      records_room_(std::clamp<size_t>(
          static_cast<size_t>(std::max<int64_t>(0, config_.max_batch_size)) * 3 / 2,
          kMinRecordsRoom, kMaxKeptRoom)),
      kept_rooms_(shards_.size() + 4) {}

Producer::~Producer() { SafeClose(); }

void Producer::Start() {
  lib::sync::MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  threads_.emplace_back([this] { MoverLoop(); });
  AddSender();
}

void Producer::AddSender() {
  for (const std::thread::id id : ended_senders_) {
    // An ended sender's last step was to let go of mu_: the join waits for no lock.
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  ended_senders_.clear();
  threads_.emplace_back([this] { WorkerLoop(); });
  ++senders_;
  ++starting_senders_;
}

void Producer::WakeSender() {
  send_cv_.NotifyOne();
  // A sender more only when the queue holds more batches than senders are free to take.
  if (stop_ || senders_ >= std::max(1, config_.max_io_workers)) return;
  if (send_queue_.size() <= static_cast<size_t>(idle_senders_ + starting_senders_)) return;
  try {
    AddSender();
  } catch (const std::system_error&) {
    // The running senders take the batch in turn.
  }
}

std::expected<void, lib::Error> Producer::SendLog(std::string_view logstore, std::string_view topic,
                                                  std::string_view source, lib::sls::Log log) {
  int64_t size = 4;
  for (const auto& [k, v] : log.contents) size += static_cast<int64_t>(k.size() + v.size());
  std::string encoded;
  lib::sls::AppendLog(encoded, log.time, log.contents);
  return SendEncodedLog(logstore, topic, source, size, encoded);
}

Producer::Shard& Producer::ShardOfThisThread() {
  // A thread keeps its slot for its life, so its records stay in one shard and in order.
  thread_local const unsigned slot = next_slot_.fetch_add(1, std::memory_order_relaxed);
  return shards_[slot % shards_.size()];
}

std::expected<void, lib::Error> Producer::WaitForSpace() {
  lib::sync::MutexLock lock(mu_);
  auto has_space = [&]() REQUIRES(mu_) {
    return closing_.load() || total_size_.load() <= config_.total_size_bytes;
  };
  if (has_space()) return {};
  if (config_.max_block.count() == 0) return std::unexpected(lib::Error(kMaxBlockText));
  // A wait on the log service's senders: a loop thread gives its other work away first.
  lib::sync::WillBlock();
  if (config_.max_block.count() < 0) {
    space_cv_.Wait(mu_, has_space);
  } else if (!space_cv_.WaitFor(mu_, config_.max_block, has_space)) {
    return std::unexpected(lib::Error(kMaxBlockText));
  }
  return {};
}

std::unique_ptr<Producer::Batch> Producer::NewBatch(std::string_view logstore,
                                                    std::string_view topic,
                                                    std::string_view source) {
  auto batch = std::make_unique<Batch>();
  batch->records = TakeRoom(Room::kRecords);
  batch->logstore = std::string(logstore);
  batch->topic = std::string(topic);
  batch->source = std::string(source);
  batch->created = Clock::now();
  ++mover_gen_;
  mover_cv_.NotifyOne();  // a new linger deadline
  return batch;
}

std::expected<void, lib::Error> Producer::SendEncodedLog(std::string_view logstore,
                                                         std::string_view topic,
                                                         std::string_view source, int64_t size,
                                                         std::string_view encoded) {
  return SendWrittenLog(
      logstore, topic, source, size, encoded.size(),
      [](char* p, const void* arg) {
        const auto* bytes = static_cast<const std::string_view*>(arg);
        std::memcpy(p, bytes->data(), bytes->size());
      },
      &encoded);
}

std::expected<void, lib::Error> Producer::SendWrittenLog(std::string_view logstore,
                                                         std::string_view topic,
                                                         std::string_view source, int64_t size,
                                                         size_t encoded_size, LogWriter write,
                                                         const void* arg) {
  if (closing_.load()) return std::unexpected(lib::Error(kProducerClosedText));
  if (total_size_.load(std::memory_order_relaxed) > config_.total_size_bytes) {
    if (auto space = WaitForSpace(); !space) return space;
  }

  Shard& shard = ShardOfThisThread();
  lib::sync::MutexLock lock(shard.mu);
  if (closing_.load()) return std::unexpected(lib::Error(kProducerClosedText));
  shard.unpublished += size;
  if (shard.unpublished >= publish_step_) Publish(shard);
  auto it = std::find_if(shard.open.begin(), shard.open.end(), [&](const auto& b) {
    return b->logstore == logstore && b->topic == topic && b->source == source;
  });
  if (it == shard.open.end()) {
    lib::sync::MutexLock central(mu_);
    shard.open.push_back(NewBatch(logstore, topic, source));
    it = shard.open.end() - 1;
  }
  Batch& batch = **it;
  std::string* into = &batch.records;
  // The positions come from the old size alone (see lib::sls::AppendLog).
  const size_t old = into->size();
  into->resize_and_overwrite(old + encoded_size, [&](char* data, size_t) {
    write(data + old, arg);
    return old + encoded_size;
  });
  ++batch.count;
  batch.size += size;
  if (batch.size >= config_.max_batch_size || batch.count >= config_.max_batch_count) {
    std::unique_ptr<Batch> full = std::move(*it);
    shard.open.erase(it);
    Publish(shard);
    lib::sync::MutexLock central(mu_);
    Dispatch(std::move(full));
  }
  return {};
}

void Producer::Publish(Shard& shard) {
  if (shard.unpublished == 0) return;
  total_size_.fetch_add(shard.unpublished, std::memory_order_relaxed);
  shard.unpublished = 0;
}

void Producer::Dispatch(std::unique_ptr<Batch> batch) {
  if (batch->attempts == 0) ++unfinished_;
  send_queue_.push_back(std::move(batch));
  WakeSender();
}

void Producer::Finish(Batch& batch) {
  total_size_.fetch_sub(batch.size);
  --unfinished_;
  GiveRoom(Room::kBody, batch.compressed.body);
  GiveRoom(Room::kRecords, batch.records);
  space_cv_.NotifyAll();
  done_cv_.NotifyAll();
}

std::string Producer::TakeRoom(Room kind) {
  {
    lib::sync::MutexLock lock(room_mu_);
    std::vector<std::string>& spare = SpareRooms(kind);
    if (!spare.empty()) {
      std::string room = std::move(spare.back());
      spare.pop_back();
      return room;
    }
  }
  std::string room;
  // Only reserved: the memory is touched as records are written.
  if (kind == Room::kRecords) room.reserve(records_room_);
  return room;
}

void Producer::GiveRoom(Room kind, std::string& room) {
  if (!HasRoom(room)) return;
  std::string given = std::move(room);
  room = std::string();
  // Room grown far by one large record or batch is not kept.
  if (given.capacity() > kMaxKeptRoom) return;
  given.clear();
  lib::sync::MutexLock lock(room_mu_);
  std::vector<std::string>& spare = SpareRooms(kind);
  if (spare.size() < kept_rooms_) spare.push_back(std::move(given));
}

std::expected<void, lib::sls::ServiceError> Producer::Compress(Batch& batch) {
  const size_t records_size = batch.records.size();
  lib::sls::AppendGroupTail(batch.records, batch.topic, batch.source);
  if (!HasRoom(batch.compressed.body)) batch.compressed.body = TakeRoom(Room::kBody);
  auto compressed = lib::sls::CompressGroup(batch.records, batch.compressed);
  if (!compressed) {
    batch.records.resize(records_size);  // as it was for the next attempt
    return std::unexpected(compressed.error());
  }
  batch.is_compressed = true;
  GiveRoom(Room::kRecords, batch.records);
  return {};
}

void Producer::MoverLoop() {
  std::vector<std::unique_ptr<Batch>> due_batches;
  lib::sync::MutexLock lock(mu_);
  while (!stop_) {
    // Batches opened after this count was read wake the wait below.
    const uint64_t gen = mover_gen_;
    lock.Unlock();
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Shard& shard : shards_) {
      lib::sync::MutexLock shard_lock(shard.mu);
      for (auto it = shard.open.begin(); it != shard.open.end();) {
        auto due = (*it)->created + config_.linger;
        if (due <= now) {
          due_batches.push_back(std::move(*it));
          it = shard.open.erase(it);
        } else {
          next = std::min(next, due);
          ++it;
        }
      }
      if (!due_batches.empty()) {
        // Dispatched before the shard is let go, so a later batch of the same threads cannot
        // overtake these.
        Publish(shard);
        lib::sync::MutexLock central(mu_);
        for (auto& batch : due_batches) Dispatch(std::move(batch));
        due_batches.clear();
      }
    }
    lock.Lock();
    now = Clock::now();
    while (!retry_queue_.empty() && retry_queue_.begin()->first <= now) {
      std::unique_ptr<Batch> batch = std::move(retry_queue_.begin()->second);
      retry_queue_.erase(retry_queue_.begin());
      send_queue_.push_back(std::move(batch));
      WakeSender();
    }
    if (!retry_queue_.empty()) next = std::min(next, retry_queue_.begin()->first);
    auto woken = [&]() REQUIRES(mu_) { return stop_ || mover_gen_ != gen; };
    if (next == Clock::time_point::max()) {
      mover_cv_.Wait(mu_, woken);
    } else {
      (void)mover_cv_.WaitUntil(mu_, next, woken);
    }
  }
}

// Compressing and sending batches is background work: the sender threads give way to the
// threads that add records (the service's calls) when both want a processor.
void LowerThisThreadsPriority() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(nice + kSenderNiceness, 19));
}

void Producer::WorkerLoop() {
  LowerThisThreadsPriority();
  lib::sync::MutexLock lock(mu_);
  --starting_senders_;
  while (true) {
    ++idle_senders_;
    auto woken = [&]() REQUIRES(mu_) { return stop_ || !send_queue_.empty(); };
    bool has_work = true;
    if (senders_ > 1) {
      has_work = send_cv_.WaitFor(mu_, config_.sender_idle_end, woken);
    } else {
      send_cv_.Wait(mu_, woken);
    }
    --idle_senders_;
    if (!has_work && senders_ > 1) {
      // Idle past the limit while others run: this sender ends. The first one stays.
      --senders_;
      ended_senders_.push_back(std::this_thread::get_id());
      return;
    }
    if (send_queue_.empty()) {
      if (!stop_) continue;  // another sender took the batch first
      return;                // stop_ and nothing left
    }
    std::unique_ptr<Batch> batch = std::move(send_queue_.front());
    send_queue_.pop_front();
    lock.Unlock();
    std::expected<void, lib::sls::ServiceError> sent;
    if (!batch->is_compressed) sent = Compress(*batch);
    if (sent) sent = client_->PutCompressedLogs(batch->logstore, batch->compressed);
    lock.Lock();
    if (sent) {
      Finish(*batch);
      continue;
    }
    ++batch->attempts;
    if (static_cast<int>(batch->failures.size()) >= std::max(1, config_.max_reserved_attempts)) {
      batch->failures.erase(batch->failures.begin());
    }
    batch->failures.push_back(sent.error());
    const auto& codes = config_.no_retry_status_codes;
    bool final = closing_ || batch->attempts > config_.retries ||
                 std::find(codes.begin(), codes.end(), sent.error().http_code) != codes.end();
    if (final) {
      shared::xlog::Errorf("failed to send %d logs to logstore %s after %d attempts: %s",
                           batch->count, batch->logstore, batch->attempts, sent.error().Text());
      Finish(*batch);
      continue;
    }
    // Back-off doubles from the base at each failed attempt, up to the maximum.
    int64_t wait_ms = config_.base_retry_backoff.count();
    for (int i = 1; i < batch->attempts && wait_ms < config_.max_retry_backoff.count(); ++i) {
      wait_ms *= 2;
    }
    wait_ms = std::min<int64_t>(wait_ms, config_.max_retry_backoff.count());
    retry_queue_.emplace(Clock::now() + std::chrono::milliseconds(wait_ms), std::move(batch));
    ++mover_gen_;
    mover_cv_.NotifyOne();
  }
}

int Producer::Senders() const {
  lib::sync::MutexLock lock(mu_);
  return senders_;
}

void Producer::SafeClose() {
  std::call_once(close_once_, [this] {
    {
      lib::sync::MutexLock lock(mu_);
      closing_.store(true);
      space_cv_.NotifyAll();
      if (!started_) {
        // Never started: nothing can send, so nothing was accepted for sending.
        stop_ = true;
        return;
      }
    }
    // Every record added before a shard's lock is taken here is in that shard; every later one
    // sees closing_.
    for (Shard& shard : shards_) {
      lib::sync::MutexLock shard_lock(shard.mu);
      Publish(shard);
      lib::sync::MutexLock lock(mu_);
      for (auto& batch : shard.open) Dispatch(std::move(batch));
      shard.open.clear();
    }
    lib::sync::MutexLock lock(mu_);
    for (auto& [due, batch] : retry_queue_) {
      send_queue_.push_back(std::move(batch));
      WakeSender();
    }
    retry_queue_.clear();
    send_cv_.NotifyAll();
    done_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return unfinished_ == 0; });
    stop_ = true;
    send_cv_.NotifyAll();
    mover_cv_.NotifyAll();
    std::vector<std::thread> threads = std::move(threads_);
    lock.Unlock();
    for (std::thread& t : threads) t.join();
  });
}

}  // namespace shared::alisls
