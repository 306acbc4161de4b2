// The call layer of one client connection to one node: the pending-call table split into
// shards, the sequence counter, the building of request frames, the matching of replies by
// sequence number, the heartbeat and the failing of every waiting call when the connection ends.
//
// Each call is finished (its Error set, its Reply filled, the call put into its completion queue)
// exactly once, by whoever removes it from the pending table: the reader, the sweep at the end of
// the connection, `send` on a failure, or `Call` at its context's end. A call that was never
// registered (the connection was not active, or a one-way call) is finished by `send` alone.
// `Call` never returns while another party is still filling its reply.
//
// Threads per connection: the transport's writer and reader and, with a positive heartbeat
// interval, a heartbeat thread; any number of callers. A caller waiting on a context that can
// be cancelled notices the cancellation within 10 ms; deadlines are met exactly.
//
// Reading takes turns (on a transport with a descriptor to wait on): one party at a time holds
// the read turn and reads the socket, decoding every frame and finishing whichever call it
// answers. A caller waiting in `Call` takes the turn when nobody holds it, so the caller of an
// idle connection reads its own reply and nobody else is woken. A holder whose own call is
// finished, or whose context ends, passes the turn to the reader thread while eight or more
// callers wait for their replies, else to a waiting caller whose call is not finished yet, else
// to the reader thread while calls started with `Go` wait, else lets it go; the reader thread
// keeps the turn on the same terms. A caller with the turn looks at the socket without sleeping
// for up to 50 us before it sleeps on it: a reply that comes that soon is read without a wake-up,
// which costs more than the look where waking a sleeping thread is dear. Looks that find nothing
// become rarer (after n of them in a row, the next 2^n - 1 waits sleep at once, up to 63), so a
// connection whose replies come slowly spends next to no time looking.
// The reader thread, without the turn, sleeps until it is handed the turn, the peer hangs up or
// the socket is closed here; every 50 ms it also reads what arrived while nobody held the turn
// (a late reply). A read or decoding failure of any holder ends the connection through the
// reader thread, and nobody reads after it. Frames are read through one buffer that passes
// with the turn, so a frame read in part by one holder is finished by the next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/client_transport.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"
#include "shared/vendra/options.h"

namespace shared::vendra {

class CallQueue;

// An argument that is already encoded: its bytes become the request body unchanged.
struct BroadcastArg final : public Encodable {
  std::vector<uint8_t> data;
};

// One call in flight. Args must stay alive until Go returns; Reply until the call is delivered.
struct Call : public std::enable_shared_from_this<Call> {
  std::string ServiceMethod;  // "service.method"; empty for a heartbeat
  const Encodable* Args = nullptr;
  Encodable* Reply = nullptr;                  // none for a heartbeat
  std::optional<shared::vendra::Error> Error;  // the outcome; none on success
  std::shared_ptr<CallQueue> Done;
  uint64_t seq = 0;
  // Started through Go: nobody waits in Call to read for it.
  bool async = false;
  // Set just before the call goes into Done.
  std::atomic<bool> finished{false};

  // Puts this call into Done, waiting while Done is full.
  void done();
};
using CallPtr = std::shared_ptr<Call>;

// A completion queue of calls with a fixed room; a room of 0 is never used for a call. Whoever
// puts into a queue holds it (a shared pointer of its own) until Put returns.
class CallQueue {
 public:
  explicit CallQueue(size_t capacity) : capacity(capacity), ring(capacity) {}
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  size_t Cap() const { return capacity; }
  // Waits for room.
  void Put(CallPtr c);
  // Waits for a call.
  CallPtr Take();
  // A call queued now, or nullptr.
  CallPtr TryTake();
  // Waits for a call until ctx ends, or until *nudged is true after a Nudge; nullptr when that
  // came first with none queued.
  CallPtr TakeUntil(const Context& ctx, const std::atomic<bool>* nudged = nullptr);
  // Wakes a taker waiting in TakeUntil to look at its nudged flag (set before this).
  void Nudge();

 private:
  // Takes the oldest call; the queue holds one. True when a putter waits for the room made.
  CallPtr pop(bool& wakePutter) REQUIRES(mu);
  // TakeUntil; without a context, waits for ever.
  CallPtr take(const Context* ctx, const std::atomic<bool>* nudged);

  const size_t capacity;
  lib::sync::Mutex mu;
  wakeWord ready;                            // a call queued
  lib::sync::CondVar room;                   // room made
  std::vector<CallPtr> ring GUARDED_BY(mu);  // capacity slots, the oldest at head
  size_t head GUARDED_BY(mu) = 0;
  size_t count GUARDED_BY(mu) = 0;
  int takers GUARDED_BY(mu) = 0;   // waiting in Take or TakeUntil
  int putters GUARDED_BY(mu) = 0;  // waiting in Put
};

using CallFunc = std::function<std::expected<void, Error>(const Context&, const std::string&,
                                                          const Encodable*, Encodable*)>;
using GoFunc = std::function<CallPtr(const Context&, const std::string&, const Encodable*,
                                     Encodable*, std::shared_ptr<CallQueue>)>;

// The shard mask for a processor count: the smallest power of two not below it, minus one.
uint64_t shardMaskFor(unsigned processors);
// The process's shard mask, from the processors available to it (sched_getaffinity), fixed at
// the first use.
uint64_t panddingShardNum();

// The calls waiting for their reply, in num + 1 shards; the shard of seq is seq & num. Lookups
// take the shard's shared lock, changes its exclusive lock; no two shard locks are held at once.
class shardPendding {
 public:
  explicit shardPendding(uint64_t num);

  uint64_t getPendingIndex(uint64_t seq) const { return seq & num; }
  CallPtr Load(uint64_t seq);
  // False (nothing stored) once the shard has been swept.
  [[nodiscard]] bool Store(uint64_t seq, CallPtr c);
  // The removed call, or nullptr when seq was not pending.
  CallPtr Delete(uint64_t seq);
  // Marks each shard swept, in index order, and hands every call in it to f under its lock.
  void Sweep(const std::function<void(const CallPtr&)>& f);

  // Calls waiting, in all shards / in shard i.
  size_t Len();
  size_t ShardLen(uint64_t i);

  const uint64_t num;

 private:
  struct alignas(64) pendingMap {
    lib::sync::SharedMutex mu;
    std::unordered_map<uint64_t, CallPtr> pending GUARDED_BY(mu);
    bool swept GUARDED_BY(mu) = false;
  };
  std::unique_ptr<pendingMap[]> data;
};

class rpcClient : public std::enable_shared_from_this<rpcClient> {
 public:
  // Dials address and starts the connection's threads. Fails with "protocol undefined", "codec
  // undefined" or "transporter undefined" for a name no table holds, or the dial's error.
  [[nodiscard]] static std::expected<std::shared_ptr<rpcClient>, Error> newRPCClient(
      const std::string& network, const std::string& address,
      std::shared_ptr<const Options> options);

  rpcClient(const rpcClient&) = delete;
  rpcClient& operator=(const rpcClient&) = delete;
  ~rpcClient();

  // Starts a call; its outcome arrives in done (a new queue with room for 10 when none is
  // given). A queue without room is a programming error: std::logic_error
  // "vendra.rpcClient.Go: done channel is unbuffered".
  CallPtr Go(const Context& ctx, const std::string& serviceMethod, const Encodable* args,
             Encodable* reply, std::shared_ptr<CallQueue> done = nullptr);
  // Makes a call and waits for its outcome, or ErrClientRequestTimeout when ctx ends first. A
  // one-way call (a value under "vendra_ignore_reply") succeeds once its frame is queued.
  [[nodiscard]] std::expected<void, Error> Call(const Context& ctx,
                                                const std::string& serviceMethod,
                                                const Encodable* args, Encodable* reply);
  [[nodiscard]] std::expected<void, Error> Close() { return tc->Close(); }
  bool IsClosed() const { return tc->IsClosed(); }

  // Calls waiting for their reply.
  size_t PendingLen() { return pending.Len(); }
  const std::shared_ptr<TransportClient>& transport() const { return tc; }

 private:
  rpcClient(std::shared_ptr<TransportClient> tc, std::shared_ptr<const Options> options,
            Protocol* protocol, const Codec* codec);

  // A caller of Call waiting for its reply while another party holds the read turn.
  struct turnWaiter {
    vendra::Call* call = nullptr;
    std::atomic<bool> handed{false};  // the turn was passed to it; set under rmu
    bool linked = false;              // in the waiters' list
    turnWaiter* prev = nullptr;
    turnWaiter* next = nullptr;
  };
  // Who is to be told after a turn was passed on (outside rmu).
  struct turnPass {
    std::shared_ptr<CallQueue> waiter;  // the queue of the caller handed the turn
    bool reader = false;
  };

  CallPtr start(const Context& ctx, const std::string& serviceMethod, const Encodable* args,
                Encodable* reply, std::shared_ptr<CallQueue> done, bool async);
  void send(const Context& ctx, const CallPtr& call);
  Error receive(const Context& ctx, TransportClient& t, Transporter& tr);
  void onClosed(TransportClient& t, const Error& err);
  void heartbeat();

  // Call's wait for its outcome while reading takes turns: nullptr when ctx ended first.
  CallPtr awaitTaking(const Context& ctx, const CallPtr& call, const std::shared_ptr<CallQueue>& q);
  // Reads with the turn until call is finished or ctx ends, then passes the turn on (unless the
  // connection failed: then the reader thread is told and the turn stays taken).
  void lead(const Context& ctx, const vendra::Call& call);
  // Ends the reading with err: nobody reads after it, the reader thread returns it.
  void failReading(const Error& err) EXCLUDES(rmu);
  // Passes the turn on from its holder (byReader: the reader thread, which is told to read on
  // through `reader`); see the file comment for the order.
  turnPass passTurn(bool byReader) REQUIRES(rmu);
  void tell(const turnPass& p);
  void link(turnWaiter* w) REQUIRES(rmu);
  void unlink(turnWaiter* w) REQUIRES(rmu);
  // The reader thread without the turn: sleeps until something may need it; true when the socket
  // has something (data, its end) or the sleep's 50 ms passed with the socket readable.
  bool parkReader(bool watchSocket);
  void kickReader();

  // For the holder of the read turn only. Decodes and finishes the calls of the complete frames
  // buffered; the error that ends the connection, if any.
  std::optional<Error> drainBuffered(Transporter& tr);
  // Reads more into the buffer, waiting for the socket until `until` (for ever without): false
  // when the time ran out first. A caller waiting for its own reply (`caller`) looks at the
  // socket first (lookFor).
  std::expected<bool, Error> fill(Transporter& tr,
                                  std::optional<std::chrono::steady_clock::time_point> until,
                                  bool caller = false);
  // Polls the socket without sleeping for a short while (no later than until) or until it is
  // readable, unless looks that found nothing skip this one.
  void lookFor(std::optional<std::chrono::steady_clock::time_point> until);
  // The error a failed read ends the connection with, decoding the bytes buffered before it as
  // one reader of the whole stream would.
  Error readFailure(Transporter& tr, const Error& err);
  // Finishes the call of the decoded frame in rmsg; the error that ends the connection, if any.
  std::optional<Error> deliver(Transporter& tr);

  const std::shared_ptr<TransportClient> tc;
  Protocol* const protocol;
  const Codec* const codec;
  MessagePool* mp = nullptr;
  std::unique_ptr<MessagePool> ownPool;
  shardPendding pending;
  const std::shared_ptr<const Options> option;
  std::atomic<uint64_t> seq{0};
  const std::chrono::seconds heartbeatTimeout;
  utils::TaskStarter heartbeatTasks;

  // Reading in turns; off (the reader thread reads alone) without a descriptor.
  int fd = -1;
  int kickFd = -1;  // an eventfd that wakes the reader thread
  bool taking = false;
  lib::sync::Mutex rmu;
  bool turnHeld GUARDED_BY(rmu) = false;
  bool readerTurn GUARDED_BY(rmu) = false;  // the reader thread holds it
  std::optional<Error> readErr GUARDED_BY(rmu);
  turnWaiter* waitHead GUARDED_BY(rmu) = nullptr;
  turnWaiter* waitTail GUARDED_BY(rmu) = nullptr;
  // Calls started with Go and still pending.
  std::atomic<int64_t> asyncPending{0};
  // The read buffer: bytes [rpos, rend) are read and not yet decoded; the next frame needs
  // rneed of them (0: unknown). With the turn.
  std::vector<uint8_t> rbuf;
  size_t rpos = 0, rend = 0, rneed = 0;
  std::unique_ptr<Message> rmsg;
  // The callers' looks at the socket: the waits still to go without one, and the looks that
  // found nothing lately (0 after one that found something). With the turn.
  int lookSkip = 0;
  int lookMisses = 0;
};

}  // namespace shared::vendra
