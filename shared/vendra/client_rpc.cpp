#include "shared/vendra/client_rpc.h"

#include <sched.h>

#include <algorithm>
#include <bit>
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

// A reader that reads its source in large pieces and hands them out in the sizes asked. Errors
// of the source come back unchanged once the bytes read before them have been handed out.
class bufferedReader final : public Reader {
 public:
  explicit bufferedReader(Reader& src) : src(src), buf(kReadBuffer) {}

  std::expected<size_t, Error> Read(std::span<uint8_t> out) override {
    if (pos == end) {
      // A read as large as the buffer gains nothing from it.
      if (out.size() >= buf.size()) return src.Read(out);
      auto n = src.Read(buf);
      if (!n || *n == 0) return n;
      pos = 0;
      end = *n;
    }
    const size_t k = std::min(out.size(), end - pos);
    std::memcpy(out.data(), buf.data() + pos, k);
    pos += k;
    return k;
  }

 private:
  Reader& src;
  std::vector<uint8_t> buf;
  size_t pos = 0, end = 0;
};

}  // namespace

// ---- Call and its completion queue ----

void Call::done() {
  // The taker may drop the call, and with it Done, as soon as it is queued.
  std::shared_ptr<CallQueue> q = Done;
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

CallPtr CallQueue::Take() { return take(nullptr); }

CallPtr CallQueue::TakeUntil(const Context& ctx) { return take(&ctx); }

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

CallPtr CallQueue::take(const Context* ctx) {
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
  c->tc->Run();
  if (c->heartbeatTimeout.count() > 0) {
    utils::Go([c] { c->heartbeat(); });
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
      heartbeatTimeout(std::max<int64_t>(0, option->GetHeartbeatInterval())) {
  if (option->enableMessagePool) mp = getMessagePool(option->GetCodecName());
  if (!mp) {
    ownPool = std::make_unique<fakedMessagePool>(codec);
    mp = ownPool.get();
  }
}

CallPtr rpcClient::Go(const Context& ctx, const std::string& serviceMethod, const Encodable* args,
                      Encodable* reply, std::shared_ptr<CallQueue> done) {
  if (done && done->Cap() == 0) {
    throw std::logic_error("vendra.rpcClient.Go: done channel is unbuffered");
  }
  auto call = std::make_shared<vendra::Call>();
  call->ServiceMethod = serviceMethod;
  call->Args = args;
  call->Reply = reply;
  call->seq = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  call->Done = done ? std::move(done) : std::make_shared<CallQueue>(10);
  send(ctx, call);
  return call;
}

std::expected<void, Error> rpcClient::Call(const Context& ctx, const std::string& serviceMethod,
                                           const Encodable* args, Encodable* reply) {
  auto q = std::make_shared<CallQueue>(1);
  CallPtr call = Go(ctx, serviceMethod, args, reply, q);
  CallPtr got;
  if (ctx.Value(kIgnoreReplyContextKey) != nullptr) {
    // A one-way call is delivered only when its sending failed, before Go returned.
    got = q->TryTake();
    if (!got) return {};
  } else {
    got = q->TakeUntil(ctx);
    if (!got) {
      if (pending.Delete(call->seq)) return std::unexpected(ErrClientRequestTimeout());
      // The reader or the sweep took the call a moment ago: its delivery is under way.
      got = q->Take();
    }
  }
  if (got->Error) return std::unexpected(*got->Error);
  return {};
}

void rpcClient::send(const Context& ctx, const CallPtr& call) {
  if (tc->IsClosed()) {
    call->Error = ErrConnIsClosed();
    call->done();
    return;
  }
  const bool oneWay = ctx.Value(kIgnoreReplyContextKey) != nullptr;
  if (!oneWay && !pending.Store(call->seq, call)) {
    // The connection's end has already swept this shard.
    call->Error = ErrConnIsClosed();
    call->done();
    return;
  }
  auto fail = [&](const Error& err) {
    if (!oneWay && !pending.Delete(call->seq)) return;  // finished by whoever took it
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
  std::unique_ptr<Message> res = codec->NewMessage();
  bufferedReader in(tr);
  for (;;) {
    res->Reset();
    if (auto r = protocol->DecodeMessage(in, *res); !r) return r.error();
    const uint64_t s = res->GetSeq();
    CallPtr call = pending.Delete(s);
    if (!call) {
      LogErrorf("vendra.rpcClient.receive: pending miss: %d %s.%s, %s; error: %s", s,
                res->GetService(), res->GetMethod(), tr.RemoteAddr(), res->GetError());
      continue;
    }
    if (!res->GetError().empty()) {
      call->Error = res->GetStatus() == StatusSystemError ? NewSystemLevelError(res->GetError())
                                                          : NewUserLevelError(res->GetError());
      call->done();
      continue;
    }
    std::optional<Error> bodyErr;
    if (res->GetType() != MessageTypeHeartbeat && call->Reply) {
      if (auto d = codec->Decode(res->Data(), *call->Reply); !d) {
        bodyErr = d.error();
        call->Error = Error("reading body " + d.error().text());
      }
    }
    call->done();
    if (bodyErr) return *bodyErr;
  }
}

void rpcClient::onClosed(TransportClient&, const Error& err) {
  pending.Sweep([&](const CallPtr& c) {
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
