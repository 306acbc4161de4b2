#include "shared/vendra/client_rpc.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "shared/utils/go.h"
#include "shared/vendra/util/bufferpool/bufferpool.h"

namespace shared::vendra {

namespace {

// How long a waiting caller sleeps between looks at a context that may be cancelled.
constexpr auto kContextPoll = std::chrono::milliseconds(10);
// The reader's buffer: one read of the socket takes in every reply that has arrived, up to this.
constexpr size_t kReadBuffer = 64 * 1024;

// How often the reader thread, without the read turn, looks for bytes nobody is reading.
constexpr auto kReaderLook = std::chrono::milliseconds(50);
static_assert(kReaderLook < std::chrono::seconds(1));  // a timespec of nanoseconds alone
// With this many callers waiting for their replies, the reader thread reads for them: a turn
// passed from caller to caller would wake one for nearly every reply, while a reader that has
// replies coming one after another reads on without sleeping.
constexpr int kReaderReadsFor = 8;
// How long a caller with the read turn looks at the socket without sleeping before it sleeps on
// it, and how many waits at most go without a look after looks that found nothing.
constexpr auto kCallerLook = std::chrono::microseconds(50);
constexpr int kLookSkipMost = 63;

// The buffered bytes of a frame being decoded. Without `end`, running out is not an error of the
// stream: it notes how many bytes the decoding wanted (from the start) and the frame is decoded
// again once they are there. With `end` (the error of the read that failed after those bytes),
// running out gives that error.
class bufferReader final : public Reader {
 public:
  bufferReader(const uint8_t* p, size_t n, std::optional<Error> end = std::nullopt)
      : p(p), n(n), end(std::move(end)) {}

  std::expected<size_t, Error> Read(std::span<uint8_t> out) override {
    if (used == n) {
      if (end) return std::unexpected(*end);
      starved = true;
      want = used + out.size();
      return std::unexpected(Error("short buffer"));
    }
    const size_t k = std::min(out.size(), n - used);
    std::memcpy(out.data(), p + used, k);
    used += k;
    return k;
  }

  const uint8_t* const p;
  const size_t n;
  const std::optional<Error> end;
  size_t used = 0;
  bool starved = false;
  size_t want = 0;
};

timespec untilNow(std::chrono::steady_clock::time_point until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// ---- Call and its completion queue ----

void Call::done() {
  // The taker may drop the call, and with it Done, as soon as it is queued.
  std::shared_ptr<CallQueue> q = Done;
  finished.store(true, std::memory_order_release);
  q->Put(shared_from_this());
}

// Wake-ups are sent after the lock is let go, so that the woken thread does not at once block
// on the lock again, and only to threads that wait.

void CallQueue::Put(CallPtr c) {
  bool wake = false;
  {
    lib::sync::MutexLock lock(mu);
    while (count >= capacity) {
      ++putters;
      room.Wait(mu);
      --putters;
    }
    ring[(head + count) % capacity] = std::move(c);
    ++count;
    wake = takers > 0;
  }
  if (wake) ready.Wake();
}

CallPtr CallQueue::pop(bool& wakePutter) {
  CallPtr c = std::move(ring[head]);
  head = (head + 1) % capacity;
  --count;
  wakePutter = putters > 0;
  return c;
}

CallPtr CallQueue::Take() { return take(nullptr, nullptr); }

CallPtr CallQueue::TakeUntil(const Context& ctx, const std::atomic<bool>* nudged) {
  return take(&ctx, nudged);
}

void CallQueue::Nudge() {
  bool wake = false;
  {
    lib::sync::MutexLock lock(mu);
    wake = takers > 0;
  }
  if (wake) ready.Wake();
}

CallPtr CallQueue::TryTake() {
  bool wakePutter = false;
  CallPtr c;
  {
    lib::sync::MutexLock lock(mu);
    if (count == 0) return nullptr;
    c = pop(wakePutter);
  }
  if (wakePutter) room.NotifyOne();
  return c;
}

CallPtr CallQueue::take(const Context* ctx, const std::atomic<bool>* nudged) {
  std::optional<Context::Clock::time_point> deadline;
  bool cancellable = false;
  if (ctx) {
    deadline = ctx->Deadline();
    cancellable = ctx->Cancellable();
  }
  bool wakePutter = false;
  CallPtr c;
  {
    lib::sync::MutexLock lock(mu);
    for (;;) {
      if (count > 0) {
        c = pop(wakePutter);
        break;
      }
      std::optional<Context::Clock::time_point> until;
      if (ctx) {
        if (ctx->Done()) return nullptr;
        if (nudged && nudged->load(std::memory_order_acquire)) return nullptr;
        // Only a cancellable context needs looking at before its deadline.
        until = deadline;
        if (cancellable) {
          const auto poll = Context::Clock::now() + kContextPoll;
          if (!until || poll < *until) until = poll;
        }
      }
      ++takers;
      const uint32_t seen = ready.Load();
      lock.Unlock();
      ready.Wait(seen, until);
      lock.Lock();
      --takers;
    }
  }
  if (wakePutter) room.NotifyOne();
  return c;
}

// ---- The pending table ----

uint64_t shardMaskFor(unsigned processors) { return std::bit_ceil(std::max(1u, processors)) - 1; }

uint64_t panddingShardNum() {
  static const uint64_t mask = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    return shardMaskFor(n);
  }();
  return mask;
}

shardPendding::shardPendding(uint64_t num) : num(num), data(new pendingMap[num + 1]) {}

CallPtr shardPendding::Load(uint64_t seq) {
  pendingMap& p = data[getPendingIndex(seq)];
  lib::sync::ReaderMutexLock lock(p.mu);
  auto it = p.pending.find(seq);
  return it == p.pending.end() ? nullptr : it->second;
}

bool shardPendding::Store(uint64_t seq, CallPtr c) {
  pendingMap& p = data[getPendingIndex(seq)];
  lib::sync::WriterMutexLock lock(p.mu);
  if (p.swept) return false;
  p.pending[seq] = std::move(c);
  return true;
}

CallPtr shardPendding::Delete(uint64_t seq) {
  pendingMap& p = data[getPendingIndex(seq)];
  lib::sync::WriterMutexLock lock(p.mu);
  auto it = p.pending.find(seq);
  if (it == p.pending.end()) return nullptr;
  CallPtr c = std::move(it->second);
  p.pending.erase(it);
  return c;
}

void shardPendding::Sweep(const std::function<void(const CallPtr&)>& f) {
  for (uint64_t i = 0; i <= num; ++i) {
    pendingMap& p = data[i];
    lib::sync::WriterMutexLock lock(p.mu);
    p.swept = true;
    for (auto& [s, c] : p.pending) f(c);
    p.pending.clear();
  }
}

size_t shardPendding::Len() {
  size_t n = 0;
  for (uint64_t i = 0; i <= num; ++i) n += ShardLen(i);
  return n;
}

size_t shardPendding::ShardLen(uint64_t i) {
  pendingMap& p = data[i];
  lib::sync::ReaderMutexLock lock(p.mu);
  return p.pending.size();
}

// ---- The connection ----

std::expected<std::shared_ptr<rpcClient>, Error> rpcClient::newRPCClient(
    const std::string& network, const std::string& address,
    std::shared_ptr<const Options> options) {
  Protocol* protocol = GetProtocol(options->GetProtocolName());
  if (!protocol) return std::unexpected(Error("protocol undefined"));
  const Codec* codec = GetCodec(options->GetCodecName());
  if (!codec) return std::unexpected(Error("codec undefined"));
  auto t = TransportClient::NewTransportClientWithOptions(network, address, nullptr, options);
  if (!t) return std::unexpected(t.error());
  std::shared_ptr<rpcClient> c(new rpcClient(std::move(*t), std::move(options), protocol, codec));
  // The handlers hold the connection until the threads that use them drop them at its end.
  c->tc->SetReceiveHandler([c](const Context& ctx, TransportClient& tc, Transporter& tr) {
    return c->receive(ctx, tc, tr);
  });
  c->tc->SetOnClosed([c](TransportClient& tc, const Error& err) { c->onClosed(tc, err); });
  protocol->SetCodec(codec);
  if (auto r = c->tc->Run(); !r) {
    // The reader never ran: the handlers that hold this client go with it.
    c->tc->SetReceiveHandler(nullptr);
    c->tc->SetOnClosed(nullptr);
    return std::unexpected(r.error());
  }
  if (c->heartbeatTimeout.count() > 0 && !c->heartbeatTasks.Start([c] { c->heartbeat(); })) {
    (void)c->tc->Close();  // the reader ends and lets the client go
    return std::unexpected(ErrCannotStartTask());
  }
  return c;
}

rpcClient::rpcClient(std::shared_ptr<TransportClient> t, std::shared_ptr<const Options> options,
                     Protocol* p, const Codec* cd)
    : tc(std::move(t)),
      protocol(p),
      codec(cd),
      pending(panddingShardNum()),
      option(std::move(options)),
      heartbeatTimeout(std::max<int64_t>(0, option->GetHeartbeatInterval())),
      heartbeatTasks("vendra.rpcClient", option->startTask,
                     [](const std::string& line) { LogErrorf("%s", line); }),
      rbuf(kReadBuffer),
      rmsg(codec->NewMessage()) {
  if (option->enableMessagePool) mp = getMessagePool(option->GetCodecName());
  if (!mp) {
    ownPool = std::make_unique<fakedMessagePool>(codec);
    mp = ownPool.get();
  }
  fd = tc->GetTransporter()->Descriptor();
  if (fd >= 0) kickFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  taking = fd >= 0 && kickFd >= 0;
}

rpcClient::~rpcClient() {
  if (kickFd >= 0) ::close(kickFd);
}

CallPtr rpcClient::Go(const Context& ctx, const std::string& serviceMethod, const Encodable* args,
                      Encodable* reply, std::shared_ptr<CallQueue> done) {
  CallPtr call = start(ctx, serviceMethod, args, reply, std::move(done), true);
  if (taking && !call->finished.load(std::memory_order_acquire)) {
    // Nobody waits in Call for this one: the reader thread reads unless someone already does
    // (who hands the turn to it at the end).
    bool kick = false;
    {
      lib::sync::MutexLock lock(rmu);
      if (!turnHeld && !readErr) {
        turnHeld = readerTurn = true;
        kick = true;
      }
    }
    if (kick) kickReader();
  }
  return call;
}

CallPtr rpcClient::start(const Context& ctx, const std::string& serviceMethod,
                         const Encodable* args, Encodable* reply, std::shared_ptr<CallQueue> done,
                         bool async) {
  if (done && done->Cap() == 0) {
    throw std::logic_error("vendra.rpcClient.Go: done channel is unbuffered");
  }
  auto call = std::make_shared<vendra::Call>();
  call->ServiceMethod = serviceMethod;
  call->Args = args;
  call->Reply = reply;
  call->async = async;
  call->seq = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  call->Done = done ? std::move(done) : std::make_shared<CallQueue>(10);
  send(ctx, call);
  return call;
}

std::expected<void, Error> rpcClient::Call(const Context& ctx, const std::string& serviceMethod,
                                           const Encodable* args, Encodable* reply) {
  auto q = std::make_shared<CallQueue>(1);
  CallPtr call = start(ctx, serviceMethod, args, reply, q, false);
  CallPtr got;
  if (ctx.Value(kIgnoreReplyContextKey) != nullptr) {
    // A one-way call is delivered only when its sending failed, before Go returned.
    got = q->TryTake();
    if (!got) return {};
  } else {
    got = taking ? awaitTaking(ctx, call, q) : q->TakeUntil(ctx);
    if (!got) {
      if (pending.Delete(call->seq)) return std::unexpected(ErrClientRequestTimeout());
      // The reader or the sweep took the call a moment ago: its delivery is under way.
      got = q->Take();
    }
  }
  if (got->Error) return std::unexpected(*got->Error);
  return {};
}

CallPtr rpcClient::awaitTaking(const Context& ctx, const CallPtr& call,
                               const std::shared_ptr<CallQueue>& q) {
  turnWaiter w;
  w.call = call.get();
  CallPtr got;
  for (;;) {
    if ((got = q->TryTake())) break;
    if (ctx.Done()) break;
    bool leadNow = false;
    {
      lib::sync::MutexLock lock(rmu);
      if (w.handed.load(std::memory_order_relaxed)) {
        w.handed.store(false, std::memory_order_relaxed);
        leadNow = true;
      } else if (!turnHeld && !readErr) {
        turnHeld = true;
        leadNow = true;
        if (w.linked) unlink(&w);
      } else if (!w.linked) {
        link(&w);
      }
    }
    if (leadNow) {
      lead(ctx, *call);
      continue;
    }
    if ((got = q->TakeUntil(ctx, &w.handed))) break;
  }
  // Out of the waiters; a turn passed meanwhile goes on to the next.
  turnPass p;
  bool passed = false;
  {
    lib::sync::MutexLock lock(rmu);
    if (w.linked) unlink(&w);
    if (w.handed.load(std::memory_order_relaxed)) {
      w.handed.store(false, std::memory_order_relaxed);
      p = passTurn(false);
      passed = true;
    }
  }
  if (passed) tell(p);
  return got;
}

void rpcClient::lead(const Context& ctx, const vendra::Call& call) {
  Transporter& tr = *tc->GetTransporter();
  const auto deadline = ctx.Deadline();
  const bool cancellable = ctx.Cancellable();
  for (;;) {
    if (auto e = drainBuffered(tr)) {
      failReading(*e);
      return;
    }
    if (call.finished.load(std::memory_order_acquire) || ctx.Done()) break;
    std::optional<std::chrono::steady_clock::time_point> until = deadline;
    if (cancellable) {
      const auto poll = std::chrono::steady_clock::now() + kContextPoll;
      if (!until || poll < *until) until = poll;
    }
    auto f = fill(tr, until, true);
    if (!f) {
      failReading(readFailure(tr, f.error()));
      return;
    }
  }
  turnPass p;
  {
    lib::sync::MutexLock lock(rmu);
    p = passTurn(false);
  }
  tell(p);
}

void rpcClient::failReading(const Error& err) {
  {
    lib::sync::MutexLock lock(rmu);
    readErr = err;
  }
  kickReader();
}

rpcClient::turnPass rpcClient::passTurn(bool byReader) {
  int undelivered = 0;
  turnWaiter* first = nullptr;
  for (turnWaiter* w = waitHead; w && undelivered < kReaderReadsFor; w = w->next) {
    if (!w->call->finished.load(std::memory_order_acquire)) {
      if (!first) first = w;
      ++undelivered;
    }
  }
  if (undelivered >= kReaderReadsFor ||
      (undelivered == 0 && asyncPending.load(std::memory_order_acquire) > 0)) {
    const bool kick = !readerTurn;
    readerTurn = true;
    return {nullptr, kick || byReader};
  }
  readerTurn = false;
  if (first) {
    unlink(first);
    first->handed.store(true, std::memory_order_release);
    // The caller may leave, and drop its queue, as soon as the lock is let go.
    return {first->call->Done, false};
  }
  turnHeld = false;
  return {};
}

void rpcClient::tell(const turnPass& p) {
  if (p.waiter) p.waiter->Nudge();
  if (p.reader) kickReader();
}

void rpcClient::link(turnWaiter* w) {
  w->linked = true;
  w->next = nullptr;
  w->prev = waitTail;
  if (waitTail) {
    waitTail->next = w;
  } else {
    waitHead = w;
  }
  waitTail = w;
}

void rpcClient::unlink(turnWaiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    waitHead = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    waitTail = w->prev;
  }
  w->prev = w->next = nullptr;
  w->linked = false;
}

void rpcClient::kickReader() {
  const uint64_t one = 1;
  (void)!::write(kickFd, &one, sizeof one);
}

bool rpcClient::parkReader(bool watchSocket) {
  // The socket is watched only for its end (POLLRDHUP, with POLLHUP and POLLERR always): data
  // arriving for a caller that reads does not wake this thread.
  pollfd p[2] = {{kickFd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
  constexpr timespec ts{0,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(kReaderLook).count()};
  const int n = ::ppoll(p, watchSocket ? 2 : 1, &ts, nullptr);
  if (n > 0 && (p[0].revents & POLLIN)) {
    uint64_t v;
    (void)!::read(kickFd, &v, sizeof v);
  }
  if (!watchSocket) return false;
  if (n > 0 && p[1].revents) return true;
  if (n != 0) return false;
  pollfd r{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&r, 1, 0) > 0;
}

void rpcClient::send(const Context& ctx, const CallPtr& call) {
  if (tc->IsClosed()) {
    call->Error = ErrConnIsClosed();
    call->done();
    return;
  }
  const bool oneWay = ctx.Value(kIgnoreReplyContextKey) != nullptr;
  const bool counted = call->async && !oneWay;
  // Counted before it can be answered, so that a holder of the read turn never lets the turn go
  // while it waits.
  if (counted) asyncPending.fetch_add(1, std::memory_order_acq_rel);
  if (!oneWay && !pending.Store(call->seq, call)) {
    // The connection's end has already swept this shard.
    if (counted) asyncPending.fetch_sub(1, std::memory_order_acq_rel);
    call->Error = ErrConnIsClosed();
    call->done();
    return;
  }
  auto fail = [&](const Error& err) {
    if (!oneWay && !pending.Delete(call->seq)) return;  // finished by whoever took it
    if (counted) asyncPending.fetch_sub(1, std::memory_order_acq_rel);
    call->Error = err;
    call->done();
  };

  std::unique_ptr<Message> req = mp->Get();
  struct PutBack {
    MessagePool* mp;
    std::unique_ptr<Message>& m;
    ~PutBack() { mp->Put(std::move(m)); }
  } putBack{mp, req};
  req->SetSeq(call->seq);

  if (call->ServiceMethod.empty()) {
    req->SetType(MessageTypeHeartbeat);
  } else {
    req->SetType(MessageTypeRequest);
    const std::string& sm = call->ServiceMethod;
    const size_t dot = sm.rfind('.');
    if (dot == std::string::npos) {
      fail(Error("service.method request ill-formed: " + sm));
      return;
    }
    req->SetService(sm.substr(0, dot));
    req->SetMethod(sm.substr(dot + 1));
    if (const std::any* v = ctx.Value(kMetaDataKey)) {
      if (const auto* md = std::any_cast<MetaDataPtr>(v); md && *md) {
        req->SetMetaData(std::make_shared<MetaData>(**md));
      } else if (const auto* mv = std::any_cast<MetaData>(v)) {
        req->SetMetaData(std::make_shared<MetaData>(*mv));
      }
    }
    if (const Encodable* arg = call->Args) {
      // BroadcastArg is final: comparing the type is enough, and cheaper than a cast.
      if (const std::type_info& t = typeid(*arg); t == typeid(BroadcastArg)) {
        req->SetData(static_cast<const BroadcastArg*>(arg)->data);
      } else {
        auto body = codec->Encode(*arg);
        if (!body) {
          fail(body.error());
          return;
        }
        req->SetData(std::move(*body));
      }
    }
    if (oneWay) req->SetMeta(std::string(kIgnoreReplyKey), "yes");
  }

  std::vector<uint8_t> buf = util::bufferpool::Get();
  if (auto r = protocol->EncodeMessage(*req, buf); !r) {
    util::bufferpool::Put(std::move(buf));
    fail(r.error());
    return;
  }
  if (auto r = tc->Send(ctx, std::move(buf)); !r) fail(r.error());
}

Error rpcClient::receive(const Context&, TransportClient&, Transporter& tr) {
  if (!taking) {
    // Nobody else reads: read for ever.
    for (;;) {
      if (auto e = drainBuffered(tr)) return *e;
      auto f = fill(tr, std::nullopt);
      if (!f) return readFailure(tr, f.error());
    }
  }
  for (;;) {
    {
      lib::sync::MutexLock lock(rmu);
      for (;;) {
        if (readErr) return *readErr;
        if (readerTurn) break;
        const bool free = !turnHeld;
        lock.Unlock();
        const bool ready = parkReader(free);
        lock.Lock();
        if (ready && !turnHeld && !readErr) {
          turnHeld = readerTurn = true;
          break;
        }
      }
    }
    // With the turn: read until it can be passed on. What was buffered when it came is part
    // of a frame: the turn's holders decode every whole frame before they let it go.
    for (;;) {
      std::optional<Error> err;
      if (auto f = fill(tr, std::nullopt); !f) {
        err = readFailure(tr, f.error());
      } else {
        err = drainBuffered(tr);
      }
      if (!err) {
        turnPass p;
        {
          lib::sync::MutexLock lock(rmu);
          p = passTurn(true);
        }
        if (p.reader) continue;
        tell(p);
        break;
      }
      lib::sync::MutexLock lock(rmu);
      readErr = *err;
      return *err;
    }
  }
}

std::optional<Error> rpcClient::drainBuffered(Transporter& tr) {
  while (rend > rpos && rend - rpos >= rneed) {
    bufferReader in(rbuf.data() + rpos, rend - rpos);
    rmsg->Reset();
    auto r = protocol->DecodeMessage(in, *rmsg);
    if (in.starved) {
      rneed = in.want;
      break;
    }
    if (!r) return r.error();
    rpos += in.used;
    rneed = 0;
    if (auto e = deliver(tr)) return e;
  }
  if (rpos == rend) {
    rpos = rend = 0;
    // A large frame's room is not kept.
    if (rbuf.size() > 4 * kReadBuffer) {
      rbuf.resize(kReadBuffer);
      rbuf.shrink_to_fit();
    }
  }
  return std::nullopt;
}

void rpcClient::lookFor(std::optional<std::chrono::steady_clock::time_point> until) {
  if (lookSkip > 0) {
    --lookSkip;
    return;
  }
  auto end = std::chrono::steady_clock::now() + kCallerLook;
  if (until && *until < end) end = *until;
  pollfd p{fd, POLLIN, 0};
  do {
    if (::poll(&p, 1, 0) != 0) {
      lookMisses = 0;
      return;
    }
  } while (std::chrono::steady_clock::now() < end);
  // Looks that keep finding nothing become rarer: one in 2, 4, ... up to one in kLookSkipMost + 1.
  lookMisses = std::min(lookMisses * 2 + 1, kLookSkipMost);
  lookSkip = lookMisses;
}

std::expected<bool, Error> rpcClient::fill(
    Transporter& tr, std::optional<std::chrono::steady_clock::time_point> until, bool caller) {
  // Room for the whole of the next frame when its size is known, else for a good read.
  const size_t have = rend - rpos;
  const size_t want = std::max(rneed, have + kReadBuffer / 4);
  if (rbuf.size() - rpos < want || rbuf.size() - rend < kReadBuffer / 4) {
    if (rpos > 0) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, have);
      rpos = 0;
      rend = have;
    }
    if (rbuf.size() < want) rbuf.resize(std::max(want, kReadBuffer));
  }
  if (caller) lookFor(until);
  if (until) {
    pollfd p{fd, POLLIN, 0};
    const timespec ts = untilNow(*until);
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n == 0 || (n < 0 && errno == EINTR)) return false;
  }
  auto n = tr.Read(std::span<uint8_t>(rbuf.data() + rend, rbuf.size() - rend));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(ErrEOF());
  rend += *n;
  return true;
}

Error rpcClient::readFailure(Transporter& tr, const Error& err) {
  bufferReader in(rbuf.data() + rpos, rend - rpos, err);
  rpos = rend = rneed = 0;
  for (;;) {
    rmsg->Reset();
    if (auto r = protocol->DecodeMessage(in, *rmsg); !r) return r.error();
    if (auto e = deliver(tr)) return *e;
  }
}

std::optional<Error> rpcClient::deliver(Transporter& tr) {
  Message& res = *rmsg;
  const uint64_t s = res.GetSeq();
  CallPtr call = pending.Delete(s);
  if (!call) {
    LogErrorf("vendra.rpcClient.receive: pending miss: %d %s.%s, %s; error: %s", s,
              res.GetService(), res.GetMethod(), tr.RemoteAddr(), res.GetError());
    return std::nullopt;
  }
  if (call->async) asyncPending.fetch_sub(1, std::memory_order_acq_rel);
  if (!res.GetError().empty()) {
    call->Error = res.GetStatus() == StatusSystemError ? NewSystemLevelError(res.GetError())
                                                       : NewUserLevelError(res.GetError());
    call->done();
    return std::nullopt;
  }
  std::optional<Error> bodyErr;
  if (res.GetType() != MessageTypeHeartbeat && call->Reply) {
    if (auto d = codec->Decode(res.Data(), *call->Reply); !d) {
      bodyErr = d.error();
      call->Error = Error("reading body " + d.error().text());
    }
  }
  call->done();
  return bodyErr;
}

void rpcClient::onClosed(TransportClient&, const Error& err) {
  pending.Sweep([&](const CallPtr& c) {
    if (c->async) asyncPending.fetch_sub(1, std::memory_order_acq_rel);
    c->Error = err;
    c->done();
  });
}

void rpcClient::heartbeat() {
  const auto interval = std::chrono::duration_cast<Context::Clock::duration>(heartbeatTimeout);
  auto next = Context::Clock::now() + interval;
  for (;;) {
    // The connection's end wakes the wait, so no thread outlives the connection by an interval.
    if (tc->GetContext().WaitUntil(next)) break;
    if (tc->IsClosed()) break;
    auto [hctx, cancel] = Context::Background().WithTimeout(interval);
    auto r = Call(hctx, "", nullptr, nullptr);
    cancel();
    if (!r) {
      LogErrorf("vendra.rpcClient.heartbeat: failed to sent heartbeat: %s", r.error().text());
      break;
    }
    next += interval;
    const auto now = Context::Clock::now();
    if (next <= now) next = now + interval;  // ticks missed while waiting are dropped
  }
  (void)Close();
}

}  // namespace shared::vendra
