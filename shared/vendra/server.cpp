#include "shared/vendra/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "shared/utils/go.h"
#include "shared/utils/utils.h"
#include "shared/vendra/util/bufferpool/bufferpool.h"

namespace shared::vendra {

// ---- WaitGroup ----
//
// A waiter counts itself in waiters_ before it tests the count, and a change of the count is
// followed by a look at waiters_ (all sequentially consistent), so either the waiter sees the
// change or the changer sees the waiter and wakes it under mu_.

bool WaitGroup::TryAdd() {
  if (stopped_.load()) return false;
  int n = n_.load();
  while (n < cap_.load()) {
    if (n_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool WaitGroup::Add() {
  if (TryAdd()) return true;
  lib::sync::MutexLock lock(mu_);
  waiters_.fetch_add(1);
  bool added = false;
  cv_.Wait(mu_, [&] { return stopped_.load() || (added = TryAdd()); });
  waiters_.fetch_sub(1);
  return added;
}

void WaitGroup::SetCap(int cap) {
  cap_.store(cap);
  wake();
}

void WaitGroup::Done() {
  n_.fetch_sub(1);
  wake();
}

void WaitGroup::Stop() {
  stopped_.store(true);
  wake();
}

void WaitGroup::Wait() {
  if (n_.load() == 0) return;
  lib::sync::MutexLock lock(mu_);
  waiters_.fetch_add(1);
  cv_.Wait(mu_, [this] { return n_.load() == 0; });
  waiters_.fetch_sub(1);
}

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
  if (n_.load() == 0) return true;
  lib::sync::MutexLock lock(mu_);
  waiters_.fetch_add(1);
  const bool done = cv_.WaitFor(mu_, limit, [this] { return n_.load() == 0; });
  waiters_.fetch_sub(1);
  return done;
}

void WaitGroup::wake() {
  if (waiters_.load() == 0) return;
  lib::sync::MutexLock lock(mu_);
  cv_.NotifyAll();
}

// ---- helpers ----

namespace {

// Starts fn as the options say; throws when the system refuses a thread.
void RunTask(const Options& o, std::function<void()> fn) {
  if (o.startTask) {
    o.startTask(std::move(fn));
  } else {
    utils::Go(std::move(fn));
  }
}

}  // namespace

std::vector<std::shared_ptr<ServerFilter>>& globalServerFilters() {
  static auto& filters = *new std::vector<std::shared_ptr<ServerFilter>>;
  return filters;
}

const Error& ErrServeAddrInvalid() {
  static const Error& e = *new Error("serve addr invalid");
  return e;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() != 0 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string GetMeta(const Context& ctx, const std::string& key) {
  const std::any* v = ctx.Value(kMetaDataKey);
  if (!v) return "";
  const auto* m = std::any_cast<MetaDataPtr>(v);
  if (!m || !*m) return "";
  auto it = (*m)->find(key);
  return it == (*m)->end() ? "" : it->second;
}

std::expected<std::string, Error> PrepareAddress(const std::string& address) {
  if (std::count(address.begin(), address.end(), ':') != 1) {
    return std::unexpected(ErrServeAddrInvalid());
  }
  const auto colon = address.find(':');
  const std::string host = address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") return GetLocalIPv4() + address.substr(colon);
  return address;
}

std::string GetLocalIPv4() { return shared::utils::GetIntranetIP(); }

std::string LocalIPv4Of(const ifaddrs* list) { return shared::utils::IntranetIPOf(list); }

// ---- TransportServer ----

std::expected<std::shared_ptr<TransportServer>, Error> NewTransportServer(
    const std::string& name, ServeTransportFunc handler, std::span<const OptionPtr> opts) {
  return NewTransportServerWithOptions(name, std::move(handler), NewOptions(opts));
}

std::expected<std::shared_ptr<TransportServer>, Error> NewTransportServerWithOptions(
    const std::string& name, ServeTransportFunc handler, const Options& opts) {
  auto tr = GetServerTransporter(opts.GetTransporterName());
  if (!tr) return std::unexpected(Error("transporter undefined"));
  std::shared_ptr<TransportServer> s(new TransportServer());
  auto [ctx, cancel] = Context::Background().WithCancel();
  s->ctx = ctx;
  s->ctxCancel = cancel;
  s->option = opts;
  s->wg.SetCap(opts.maxServerRequests);
  s->tr = std::move(tr);
  s->handler = std::move(handler);
  {
    lib::sync::MutexLock lock(s->mu_);
    s->info.Name = name;
  }
  s->filters = globalServerFilters();
  return s;
}

ServiceInfo TransportServer::Info() const {
  lib::sync::MutexLock lock(mu_);
  return info;
}

std::expected<void, Error> TransportServer::Serve(const std::string& network,
                                                  const std::string& address) {
  auto prepared = PrepareAddress(address);
  {
    lib::sync::MutexLock lock(mu_);
    info.Addr = prepared ? *prepared : address;
  }
  if (!prepared) return std::unexpected(prepared.error());
  ServeTransportFunc h = handler;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) h = (*it)->FilterServeTransport(h);
  ServeFunc fn = [this, h](const std::string& n, const std::string& a) { return serve(n, a, h); };
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) fn = (*it)->FilterServe(fn);
  return fn(network, address);
}

std::expected<void, Error> TransportServer::serve(const std::string& network,
                                                  const std::string& address,
                                                  const ServeTransportFunc& h) {
  if (status_.IsClosing()) return {};
  const auto& registry = option.GetRegistry();
  const ServiceInfo announced = Info();
  if (auto r = registry->Register(announced); !r) {
    return std::unexpected(Error::Wrap("failed to register service", r.error()));
  }
  if (auto r = tr->Listen(network, address); !r) {
    // A node that never listened does not stay announced.
    (void)registry->Deregister(announced);
    return r;
  }
  auto self = shared_from_this();
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (status_.IsClosing()) return std::unexpected(ErrConnIsClosed());
    auto c = tr->Accept();
    if (c) {
      delay = std::chrono::milliseconds{0};
      std::shared_ptr<Transporter> t = std::move(*c);
      if (!track(t)) continue;
      try {
        RunTask(option, [self, h, t] {
          h(self->ctx, self->wg, *self, t);
          self->untrack(t.get());
        });
        startFailing_ = false;
      } catch (const std::exception& e) {
        untrack(t.get());
        (void)t->Close();
        if (!startFailing_) {
          startFailing_ = true;
          LogErrorf("vendra.TransportServer.serve: failed to start connection task: %s", e.what());
        }
      }
      continue;
    }
    if (status_.IsClosing()) return std::unexpected(ErrConnIsClosed());
    if (c.error().temporary) {
      delay = delay.count() == 0 ? std::chrono::milliseconds{5}
                                 : std::min(delay * 2, std::chrono::milliseconds{1000});
      LogErrorf("vendra.TransportServer.serve: accept error: %v; retrying in %v", c.error().err,
                DurationText(delay));
      if (option.acceptRetryWait) {
        option.acceptRetryWait(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
      continue;
    }
    return std::unexpected(Error::Wrap("failed to accept connection", c.error().err));
  }
}

bool TransportServer::track(const std::shared_ptr<Transporter>& t) {
  bool firstRefused = false;
  {
    lib::sync::MutexLock lock(mu_);
    if (!connsClosed_) {
      if (conns_.size() < static_cast<size_t>(option.maxServerConnections)) {
        refusing_ = false;
        conns_[t.get()] = t;
        return true;
      }
      firstRefused = !refusing_;
      refusing_ = true;
    }
  }
  (void)t->Close();
  if (firstRefused) {
    LogWarnf(
        "vendra.TransportServer.serve: %d connections open, the most served at once; new "
        "connections are closed until one ends",
        option.maxServerConnections);
  }
  return false;
}

void TransportServer::untrack(const Transporter* t) {
  lib::sync::MutexLock lock(mu_);
  conns_.erase(t);
}

std::expected<void, Error> TransportServer::Close() {
  CloseFunc fn = [this] { return close(); };
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) fn = (*it)->FilterClose(fn);
  return fn();
}

std::expected<void, Error> TransportServer::close() {
  if (!status_.BeginClosing()) return {};
  ctxCancel();
  // Readers waiting for room stop; running requests finish and write their replies, for a
  // while: a peer that reads nothing cannot hold the stop up.
  wg.Stop();
  if (!outstanding.WaitFor(option.closeWait)) {
    LogWarnf("vendra.TransportServer.close: requests still running or replies unwritten after %v",
             DurationText(option.closeWait));
  }
  std::unordered_map<const Transporter*, std::shared_ptr<Transporter>> open;
  {
    lib::sync::MutexLock lock(mu_);
    connsClosed_ = true;
    open.swap(conns_);
  }
  for (auto& [p, t] : open) (void)t->Close();
  auto lerr = tr->Close();
  auto derr = option.GetRegistry()->Deregister(Info());
  status_.ToClosed();
  if (lerr && derr) return {};
  if (!lerr && derr) return lerr;
  if (lerr && !derr) return derr;
  return std::unexpected(Error::Wrap(derr.error().text(), lerr.error()));
}

// ---- Server ----

namespace {

// Serves a connection's small frame reads from one larger read of the stream; errors and the end
// of the stream pass through unchanged. beforeWait runs whenever the next read goes to the
// connection, that is when what was read so far is used up.
class bufferedReader final : public Reader {
 public:
  static constexpr size_t kSize = 16 * 1024;
  bufferedReader(Transporter& t, std::function<void()> beforeWait)
      : t_(t), beforeWait_(std::move(beforeWait)) {}
  std::expected<size_t, Error> Read(std::span<uint8_t> out) override {
    if (pos_ == end_) {
      beforeWait_();
      // A read as large as the caller's goes straight through.
      if (out.size() >= kSize) return t_.Read(out);
      // Left unfilled until the first read, so an idle connection holds no touched pages.
      if (!buf_) buf_.reset(new uint8_t[kSize]);
      auto n = t_.Read(std::span<uint8_t>(buf_.get(), kSize));
      if (!n) return n;
      pos_ = 0;
      end_ = *n;
    }
    const size_t k = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Transporter& t_;
  std::function<void()> beforeWait_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<Server>, Error> Server::NewServer(const std::string& name,
                                                                std::span<const OptionPtr> opts) {
  std::shared_ptr<Server> s(new Server());
  s->option = NewOptions(opts);
  s->protocol = GetProtocol(s->option.GetProtocolName());
  if (!s->protocol) return std::unexpected(Error("protocol undefined"));
  s->codec = GetCodec(s->option.GetCodecName());
  if (!s->codec) return std::unexpected(Error("codec undefined"));
  std::weak_ptr<Server> weak = s;
  auto ts = NewTransportServerWithOptions(
      name,
      [weak](const Context& ctx, WaitGroup& wg, TransportServer&,
             const std::shared_ptr<Transporter>& t) {
        if (auto self = weak.lock()) {
          self->serveTransport(ctx, wg, t);
        } else {
          (void)t->Close();
        }
      },
      s->option);
  if (!ts) return std::unexpected(ts.error());
  s->ts = std::move(*ts);
  s->protocol->SetCodec(s->codec);
  if (s->option.enableMessagePool) s->mp = getMessagePool(s->option.GetCodecName());
  if (!s->mp) {
    s->ownPool = std::make_unique<fakedMessagePool>(s->codec);
    s->mp = s->ownPool.get();
  }
  s->reqHandler = [weak](const Context& ctx, Message& req, Message& res,
                         Transporter&) -> std::expected<bool, Error> {
    auto self = weak.lock();
    if (!self) return std::unexpected(ErrConnIsClosed());
    return self->requestHandle(ctx, req, res);
  };
  return s;
}

std::expected<void, Error> Server::Register(std::vector<MethodType> methods, const MetaData&) {
  const std::string name = ts->Info().Name;
  auto svc = std::make_shared<service>();
  svc->name = name;
  for (auto& m : methods) {
    if (m.name.empty() || !m.ArgType || !m.method || (!m.IsDummyReply && !m.ReplyType)) continue;
    std::string key = m.name;
    svc->methods.emplace(std::move(key), std::move(m));
  }
  if (svc->methods.empty()) {
    return std::unexpected(Error("type " + name + " has no exported methods of suitable type"));
  }
  lib::sync::WriterMutexLock lock(mapMu);
  if (serviceMap.contains(name)) {
    return std::unexpected(Error("service already defined: " + name));
  }
  serviceMap.emplace(name, std::move(svc));
  return {};
}

std::expected<void, Error> Server::Serve(const std::string& network, const std::string& address) {
  const auto& filters = globalServerFilters();
  if (!filters.empty() && ts->GetStatus().IsActive()) {
    RequestHandlerFunc h = reqHandler;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) h = (*it)->FilterRequestHandler(h);
    reqHandler = h;
  }
  return ts->Serve(network, address);
}

std::expected<void, Error> Server::Close() {
  auto closed = ts->Close();
  {
    // The request tasks waiting for calls end now rather than after their wait.
    lib::sync::MutexLock lock(runMu);
    stopping = true;
  }
  runWake.Wake();
  if (!closed) return closed;
  lib::sync::WriterMutexLock lock(mapMu);
  serviceMap.clear();
  return {};
}

Server::conn::~conn() {
  if (dropped > 0) {
    LogErrorf("vendra.Server.writeMessage: failed to write data for %d more replies to %s: %s",
              dropped, peer, why);
  }
}

void Server::serveTransport(const Context& ctx, WaitGroup& wg,
                            const std::shared_ptr<Transporter>& t) {
  auto c = std::make_shared<conn>();
  c->t = t;
  c->wg = &wg;
  c->outstanding = &ts->Outstanding();
  c->maxPending = option.maxUnwrittenReplyBytes;
  c->peer = t->RemoteAddr();
  const std::string& peer = c->peer;
  // Requests read from what one read of the stream brought are handed over together, before the
  // next read that may wait.
  std::vector<call> calls;
  bufferedReader in(*t, [&] { dispatch(calls); });
  for (;;) {
    if (ctx.Done()) break;
    std::unique_ptr<Message> req = mp->Get();
    auto r = protocol->DecodeMessage(in, *req);
    if (!r) {
      const Error& e = r.error();
      if (e == ErrEOF()) {
        // The peer closed the connection.
      } else if (e.text().find("use of closed network connection") != std::string::npos) {
        LogErrorf("vendra.Server.serveTransport: connection %s is closed", peer);
      } else {
        LogErrorf("vendra.Server.serveTransport: failed to read request: %s", e.text());
      }
      mp->Put(std::move(req));
      break;
    }
    // Once Close has begun a frame read is dropped rather than dispatched.
    if (ctx.Done()) {
      mp->Put(std::move(req));
      break;
    }
    call k{c, nullptr, mp->Clone(*req)};
    k.res->SetType(MessageTypeResponse);
    k.req = std::move(req);
    (void)c->outstanding->TryAdd();  // never refused: its cap is no bound
    if (!wg.TryAdd()) {
      // The requests already counted go first: waiting for room while holding them could wait
      // for ever.
      dispatch(calls);
      if (!wg.Add()) {
        c->outstanding->Done();
        mp->Put(std::move(k.req));
        mp->Put(std::move(k.res));
        break;
      }
    }
    calls.push_back(std::move(k));
  }
  // Requests read before the end still run and reply.
  dispatch(calls);
  if (auto r = t->Close(); !r) {
    LogErrorf("vendra.Server.serveTransport: failed to close connection: %s", r.error().text());
  }
}

namespace {

// How long a request task waits for a call before it ends, and how many wait at most.
constexpr auto kTaskLinger = std::chrono::seconds(1);
constexpr int kMaxLingering = 8;

}  // namespace

Server::helper Server::needSearcher() {
  if (searching > 0) return helper::none;
  ++searching;
  if (idle > 0) {
    --idle;
    ++handed;
    return helper::wake;
  }
  return helper::start;
}

void Server::startSearcher(helper h) {
  if (h == helper::wake) {
    runWake.WakeOne();
  } else if (h == helper::start) {
    auto self = shared_from_this();
    if (auto failed = startTask([self] { self->runCalls(); })) failQueued(*failed);
  }
}

std::optional<std::string> Server::startTask(std::function<void()> fn) {
  try {
    RunTask(option, std::move(fn));
  } catch (const std::exception& e) {
    if (!startFailing.exchange(true)) {
      LogErrorf("vendra.Server: failed to start request task: %s", e.what());
    }
    return std::string(e.what());
  }
  if (startFailing.load(std::memory_order_relaxed)) startFailing.store(false);
  return std::nullopt;
}

void Server::failQueued(const std::string& why) {
  std::deque<call> left;
  {
    lib::sync::MutexLock lock(runMu);
    --searching;  // the task that was to look at the queue
    // Tasks inside handlers come back to the queue; with none looking now, nobody would.
    if (searching == 0) left.swap(runq);
  }
  for (auto& k : left) {
    conn& c = *k.c;
    c.wg->Done();
    k.res->SetStatus(StatusSystemError);
    k.res->SetError("failed to start request task: " + why);
    k.res->SetData({});
    if (!writeMessage(c, *k.res)) c.outstanding->Done();
    mp->Put(std::move(k.req));
    mp->Put(std::move(k.res));
  }
}

void Server::dispatch(std::vector<call>& calls) {
  if (calls.empty()) return;
  helper h;
  {
    lib::sync::MutexLock lock(runMu);
    for (auto& k : calls) runq.push_back(std::move(k));
    h = needSearcher();
  }
  calls.clear();
  startSearcher(h);
}

void Server::runCalls() {
  lib::sync::MutexLock lock(runMu);
  for (;;) {
    if (runq.empty()) {
      --searching;
      if (stopping || idle + handed >= kMaxLingering) return;
      // Wait for the next call; a wake-up handed to a waiting task makes it a searcher again.
      ++idle;
      const auto until = std::chrono::steady_clock::now() + kTaskLinger;
      bool woken = false;
      for (;;) {
        const uint32_t seen = runWake.Load();
        lock.Unlock();
        runWake.Wait(seen, until);
        lock.Lock();
        if (handed > 0) {
          --handed;
          woken = true;
          break;
        }
        if (stopping || std::chrono::steady_clock::now() >= until) break;
      }
      if (!woken) {
        --idle;
        return;
      }
      continue;
    }
    call k = std::move(runq.front());
    runq.pop_front();
    --searching;
    // This task goes into a handler: if more calls wait and no other task looks at them, wake
    // or start one that will.
    const helper h = runq.empty() ? helper::none : needSearcher();
    lock.Unlock();
    startSearcher(h);
    runCall(k);
    lock.Lock();
    ++searching;
  }
}

void Server::runCall(call& k) {
  conn& c = *k.c;
  std::expected<bool, Error> out = std::unexpected(ErrConnIsClosed());
  try {
    out = reqHandler(Context::Background(), *k.req, *k.res, *c.t);
  } catch (const std::exception& ex) {
    out = std::unexpected(Error(ex.what()));
  } catch (...) {
    out = std::unexpected(Error("unknown exception"));
  }
  // The handler is done: its reply, if any, waits outside the cap of running requests.
  c.wg->Done();
  bool queued = false;
  if (!out) {
    queued = writeErrorResponse(c, *k.res, out.error());
  } else if (*out) {
    queued = writeMessage(c, *k.res);
  }
  if (!queued) c.outstanding->Done();
  mp->Put(std::move(k.req));
  mp->Put(std::move(k.res));
  k.c.reset();
}

std::expected<bool, Error> Server::requestHandle(const Context& ctx, Message& req, Message& res) {
  if (req.GetType() == MessageTypeHeartbeat) {
    res.SetType(MessageTypeHeartbeat);
    return true;
  }
  std::shared_ptr<const service> svc;
  {
    lib::sync::ReaderMutexLock lock(mapMu);
    auto it = serviceMap.find(req.GetService());
    if (it != serviceMap.end()) svc = it->second;
  }
  if (!svc)
    return std::unexpected(NewSystemLevelError("can not find service: " + req.GetService()));
  auto mit = svc->methods.find(req.GetMethod());
  if (mit == svc->methods.end()) {
    return std::unexpected(NewSystemLevelError("can not find method: " + req.GetMethod()));
  }
  const MethodType& m = mit->second;
  std::unique_ptr<Encodable> reply =
      m.IsDummyReply ? std::make_unique<DummyReply>() : m.ReplyType();
  std::unique_ptr<Encodable> arg = m.ArgType();
  if (auto r = codec->Decode(req.Data(), *arg); !r) {
    return std::unexpected(
        NewSystemLevelError("can not decode request: " + svc->name + "." + req.GetMethod()));
  }
  Context call = ctx;
  if (const auto& md = req.GetMetaData(); md && !md->empty()) {
    call = ctx.WithValue(kMetaDataKey, md);
  }
  std::expected<void, Error> err;
  try {
    err = m.method(call, *arg, *reply);
  } catch (const std::exception& ex) {
    // A handler that fails unexpectedly answers as the method's own error.
    err = std::unexpected(Error(ex.what()));
  } catch (...) {
    err = std::unexpected(Error("unknown exception"));
  }
  if (req.MetaIsExist(std::string(kIgnoreReplyKey))) return false;
  if (!err) return std::unexpected(err.error());
  if (!m.IsDummyReply) {
    auto body = codec->Encode(*reply);
    if (!body) return std::unexpected(body.error());
    res.SetData(std::move(*body));
  }
  res.SetStatus(StatusOK);
  return true;
}

bool Server::writeErrorResponse(conn& c, Message& res, const Error& err) {
  if (err.kind() == ErrorKind::kSystemLevel) {
    LogErrorf("vendra.Server.writeErrorResponse: server.requestHandle: %s", err.text());
    res.SetStatus(StatusSystemError);
  } else {
    res.SetStatus(StatusUserError);
  }
  res.SetError(err.text());
  res.SetData({});
  return writeMessage(c, res);
}

bool Server::writeMessage(conn& c, Message& res) {
  std::vector<uint8_t> buf = util::bufferpool::Get();
  bool queued = false;
  if (auto r = protocol->EncodeMessage(res, buf); !r) {
    LogErrorf("vendra.Server.writeMessage: failed to encode message for [%d] %d %s.%s: %s",
              res.GetSeq(), res.GetType(), res.GetService(), res.GetMethod(), r.error().text());
  } else {
    bool write = false;
    size_t overflowed = 0;  // replies dropped at the bound
    {
      lib::sync::MutexLock lock(c.mu);
      if (c.broken) {
        ++c.dropped;
      } else if (!c.writing) {
        c.writing = true;
        c.inflight = buf.size();
        write = true;
      } else if (c.inflight + c.pending.size() + buf.size() > c.maxPending) {
        // The peer does not read its replies: it gets none of them any more.
        c.broken = true;
        c.why = "connection shut down with too many replies unwritten";
        overflowed = c.queued.size() + 1;
        for (size_t i = 0; i < c.queued.size(); ++i) c.outstanding->Done();
        c.queued.clear();
        c.queued.shrink_to_fit();
        c.pending.clear();
        c.pending.shrink_to_fit();
      } else {
        c.pending.insert(c.pending.end(), buf.begin(), buf.end());
        c.queued.push_back({res.GetSeq(), res.GetType(), res.GetService(), res.GetMethod()});
        queued = true;
      }
    }
    if (overflowed > 0) {
      LogWarnf(
          "vendra.Server.writeMessage: more than %d bytes of replies wait to be written to %s; "
          "connection shut down, %d replies dropped",
          c.maxPending, c.peer, overflowed);
      (void)c.t->Close();
    }
    if (write) writeOut(c, buf, res);
  }
  util::bufferpool::Put(std::move(buf));
  return queued;
}

// The writer: writes its own frame, then whatever gathered meanwhile, until nothing is left. The
// first failed write is logged with its reply; the connection takes no replies after it, and
// those are counted for the one line of the connection's end.
void Server::writeOut(conn& c, std::vector<uint8_t>& buf, const Message& res) {
  queuedFrame own{res.GetSeq(), res.GetType(), res.GetService(), res.GetMethod()};
  std::vector<queuedFrame> frames;
  const queuedFrame* first = &own;
  size_t count = 1;      // frames in buf
  bool counted = false;  // whether the frames of buf count as outstanding here
  for (;;) {
    if (auto w = c.t->Write(buf); !w) {
      bool log = false;
      {
        lib::sync::MutexLock lock(c.mu);
        if (!c.broken) {
          c.broken = true;
          c.why = w.error().text();
          log = true;
          c.dropped += count - 1;
        } else {
          c.dropped += count;
        }
        // What gathered meanwhile is dropped with them.
        c.dropped += c.queued.size();
        for (size_t i = 0; i < c.queued.size(); ++i) c.outstanding->Done();
        c.queued.clear();
        c.pending.clear();
      }
      if (log) {
        LogErrorf("vendra.Server.writeMessage: failed to write data for [%d] %d %s.%s: %s",
                  first->seq, first->type, first->service, first->method, w.error().text());
      }
    }
    if (counted) {
      for (size_t i = 0; i < count; ++i) c.outstanding->Done();
    }
    buf.clear();
    frames.clear();
    {
      lib::sync::MutexLock lock(c.mu);
      if (c.pending.empty()) {
        c.writing = false;
        return;
      }
      buf.swap(c.pending);
      frames.swap(c.queued);
      c.inflight = buf.size();
    }
    first = &frames.front();
    count = frames.size();
    counted = true;
  }
}

}  // namespace shared::vendra
