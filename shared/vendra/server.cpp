#include "shared/vendra/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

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
      // The handler takes the connection over and untracks it when it ends.
      h(self->ctx, self->wg, *self, t);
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

size_t TransportServer::Connections() const {
  lib::sync::MutexLock lock(mu_);
  return conns_.size();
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

// The smallest buffer a connection reads into, and the most read from one connection per event.
constexpr size_t kFirstBuffer = 4 * 1024;
constexpr size_t kReadPerEvent = 256 * 1024;
// How often a run of the same failure logs its count while it goes on.
constexpr auto kRunLogEvery = std::chrono::seconds(60);

// A frame already read whole, as the frame reader reads it.
class spanReader final : public Reader {
 public:
  explicit spanReader(std::span<const uint8_t> b) : b_(b) {}
  std::expected<size_t, Error> Read(std::span<uint8_t> out) override {
    if (b_.empty()) return std::unexpected(ErrEOF());
    const size_t k = std::min(out.size(), b_.size());
    std::memcpy(out.data(), b_.data(), k);
    b_ = b_.subspan(k);
    return k;
  }

 private:
  std::span<const uint8_t> b_;
};

// The kind of a request failure for its run: the text before its first colon.
std::string FailureKind(const std::string& text) { return text.substr(0, text.find(':')); }

}  // namespace

std::span<uint8_t> Server::inBuffer::Room(size_t want) {
  const size_t have = end - begin;
  // Room grows with what arrived: at most as much again as the frame holds so far.
  size_t size = std::max(kFirstBuffer, 2 * have);
  if (want > 0) size = std::min(size, std::max(want, kFirstBuffer));
  size = std::max(size, have + 1);
  if (cap < size || (begin > 0 && cap - begin < size)) {
    const size_t newCap = std::max(cap, size);
    if (newCap != cap) {
      std::unique_ptr<uint8_t[]> grown(new uint8_t[newCap]);
      if (have > 0) std::memcpy(grown.get(), data.get() + begin, have);
      data = std::move(grown);
      cap = newCap;
    } else if (have > 0) {
      std::memmove(data.get(), data.get() + begin, have);
    }
    begin = 0;
    end = have;
  }
  return {data.get() + end, std::min(cap - end, size - have)};
}

void Server::inBuffer::Consume(size_t n) {
  begin += n;
  if (begin < end) return;
  begin = end = 0;
  // An idle connection keeps no buffer.
  data.reset();
  cap = 0;
}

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
      [weak](const Context& ctx, WaitGroup& wg, TransportServer& ts,
             const std::shared_ptr<Transporter>& t) {
        if (auto self = weak.lock()) {
          self->serveTransport(ctx, wg, t);
        } else {
          (void)t->Close();
          ts.Untrack(t.get());
        }
      },
      s->option);
  if (!ts) return std::unexpected(ts.error());
  s->ts = std::move(*ts);
  lib::evloop::Options lo;
  lo.start_task = s->option.startTask;
  lo.on_error = [](const std::string& line) { LogErrorf("vendra.Server: %s", line); };
  s->loops = std::make_unique<lib::evloop::Loops>(std::move(lo));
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
  const auto deadline = std::chrono::steady_clock::now() + option.closeWait;
  auto closed = ts->Close();
  if (!closed) return closed;
  // The connections are shut down and their loops end them at once; a request still running
  // holds its own, and the wait for it is the one closeWait in all.
  {
    lib::sync::MutexLock lock(liveMu);
    if (!liveCv.WaitUntil(liveMu, deadline, [this]() REQUIRES(liveMu) { return live == 0; })) {
      LogWarnf("vendra.Server.Close: %d connections still held after %v", live,
               DurationText(option.closeWait));
    }
  }
  lib::sync::WriterMutexLock lock(mapMu);
  serviceMap.clear();
  return {};
}

Server::conn::~conn() {
  if (run.more > 0) {
    LogErrorf("vendra.Server.writeErrorResponse: %d more like this on %s: %s", run.more, peer,
              run.text);
  }
  if (dropped > 0) {
    LogErrorf("vendra.Server.writeMessage: failed to write data for %d more replies to %s: %s",
              dropped, peer, why);
  }
  lib::sync::MutexLock lock(srv->liveMu);
  if (--srv->live == 0) srv->liveCv.NotifyAll();
}

void Server::serveTransport(const Context& ctx, WaitGroup& wg,
                            const std::shared_ptr<Transporter>& t) {
  auto c = std::make_shared<conn>();
  c->srv = shared_from_this();
  {
    lib::sync::MutexLock lock(liveMu);
    ++live;
  }
  c->t = t;
  c->ctx = ctx;
  c->fd = t->Descriptor();
  c->wg = &wg;
  c->outstanding = &ts->Outstanding();
  c->maxPending = option.maxUnwrittenReplyBytes;
  c->peer = t->RemoteAddr();
  c->self = c;
  c->room.c = c.get();
  std::expected<int, std::string> added = std::unexpected("connection has no descriptor");
  if (c->fd >= 0) added = loops->Add(*c, c->fd);
  if (!added) {
    c->self.reset();
    (void)t->Close();
    ts->Untrack(t.get());
    if (startFailing.Failed()) {
      LogErrorf("vendra.TransportServer.serve: failed to start connection task: %s", added.error());
    }
    return;
  }
  if (const int more = startFailing.Ended(); more > 0) {
    LogErrorf("vendra.TransportServer.serve: %d more connections could not start a task", more);
  }
}

void Server::conn::Serve(lib::evloop::Turn& turn, uint32_t events) {
  Server& s = *srv;
  {
    lib::sync::MutexLock lock(mu);
    roomSet = turn.room_set();
    corked = true;
  }
  // With no events the loop was taken over from a call of this connection: the bytes buffered
  // come first; the socket is looked at when the connection is watched again.
  if (!s.readAndServe(turn, *this, events != 0)) return;
}

void Server::conn::roomWatch::Serve(lib::evloop::Turn&, uint32_t) {
  std::shared_ptr<conn> hold;
  {
    lib::sync::MutexLock lock(c->mu);
    hold = std::move(c->roomHold);
    c->waitsRoom = false;
    c->srv->flushLocked(*c);  // may wait for room again, with a hold of its own
  }
  // The last thing done with the connection here: it may end with this.
}

bool Server::readAndServe(lib::evloop::Turn& turn, conn& c, bool read) {
  std::optional<Error> failed;  // how the stream ended
  size_t got = 0;
  for (;;) {
    // Whole frames first: their requests go before more is read.
    for (;;) {
      auto len = protocol->FrameLength(c.in.Bytes());
      if (!len) {
        failed = len.error();
        break;
      }
      if (*len == 0 || c.in.Bytes().size() < *len) break;
      std::unique_ptr<Message> req = mp->Get();
      spanReader frame(c.in.Bytes().first(*len));
      auto r = protocol->DecodeMessage(frame, *req);
      c.in.Consume(*len);
      if (!r) {
        mp->Put(std::move(req));
        failed = r.error();
        break;
      }
      if (!serveFrame(turn, c, std::move(req))) return false;
    }
    if (failed || !read || got >= kReadPerEvent) break;
    auto want = protocol->FrameLength(c.in.Bytes());
    std::span<uint8_t> room = c.in.Room(want ? *want : 0);
    auto n = c.t->TryRead(room);
    if (!n) {
      failed = n.error();
      if (n.error() == ErrEOF() && !c.in.Bytes().empty()) {
        // A frame cut off: the frame reader's error for it.
        std::unique_ptr<Message> req = mp->Get();
        spanReader rest(c.in.Bytes());
        if (auto r = protocol->DecodeMessage(rest, *req); !r) failed = r.error();
        mp->Put(std::move(req));
      }
      break;
    }
    if (*n == 0) {
      c.in.Consume(0);
      break;
    }
    c.in.end += *n;
    got += *n;
  }
  if (failed) {
    const Error& e = *failed;
    if (e == ErrEOF()) {
      // The peer closed the connection.
    } else if (e.text().find("use of closed network connection") != std::string::npos) {
      LogErrorf("vendra.Server.serveTransport: connection %s is closed", c.peer);
    } else {
      LogErrorf("vendra.Server.serveTransport: failed to read request: %s", e.text());
    }
    endReading(turn, c);
    return true;
  }
  // Once Close has begun the connection stays watched, its frames dropped, until Close shuts it
  // down: the replies still to come are written meanwhile.
  lib::sync::MutexLock lock(c.mu);
  c.corked = false;
  flushLocked(c);
  if (c.broken) {
    lock.Unlock();
    endReading(turn, c);
    return true;
  }
  turn.Watch(c, EPOLLIN);
  return true;
}

bool Server::serveFrame(lib::evloop::Turn& turn, conn& c, std::unique_ptr<Message> req) {
  // Once Close has begun a frame read is dropped rather than served.
  if (c.ctx.Done()) {
    mp->Put(std::move(req));
    return true;
  }
  call k{c.self, nullptr, mp->Clone(*req)};
  k.res->SetType(MessageTypeResponse);
  k.req = std::move(req);
  (void)c.outstanding->TryAdd();  // never refused: its cap is no bound
  bool room = c.wg->TryAdd();
  if (!room) {
    // At the cap the reader waits for room, holding its loop: every request counts against the
    // cap, so the loop's other connections would wait for it as well. The replies gathered so
    // far go first.
    {
      lib::sync::MutexLock lock(c.mu);
      flushLocked(c);
    }
    room = c.wg->Add();
  }
  if (!room) {
    // Stopped: nothing more is read.
    c.outstanding->Done();
    mp->Put(std::move(k.req));
    mp->Put(std::move(k.res));
    c.in.Consume(c.in.Bytes().size());
    return true;
  }
  return turn.Call([&] { runCall(k); });
}

void Server::endReading(lib::evloop::Turn& turn, conn& c) {
  {
    lib::sync::MutexLock lock(c.mu);
    if (c.ended) return;
    c.ended = true;
    c.corked = false;
    flushLocked(c);
  }
  turn.Unwatch(c);
  c.in = inBuffer();
  if (auto r = c.t->Close(); !r) {
    LogErrorf("vendra.Server.serveTransport: failed to close connection: %s", r.error().text());
  }
  {
    // Replies still waiting for room can no longer go: they fail as later ones will. The room
    // set reports the shut-down socket and lets its hold go.
    lib::sync::MutexLock lock(c.mu);
    c.waitsRoom = false;
    flushLocked(c);
  }
  ts->Untrack(c.t.get());
  // The last thing done with the connection here: it may end with this.
  std::shared_ptr<conn> keep = std::move(c.self);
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
  } else {
    noteSuccess(c);
    if (*out) queued = writeMessage(c, *k.res);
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

void Server::noteFailure(conn& c, const Error& err) {
  const std::string kind = FailureKind(err.text());
  const auto now = std::chrono::steady_clock::now();
  failureRun ended;    // a run of another kind that this failure ends
  bool first = false;  // this failure starts a run
  int more = 0;        // the count to log while the run goes on
  std::string text;
  {
    lib::sync::MutexLock lock(c.mu);
    if (c.run.kind == kind) {
      ++c.run.more;
      if (now - c.run.logged >= kRunLogEvery) {
        more = std::exchange(c.run.more, 0);
        text = c.run.text;
        c.run.logged = now;
      }
    } else {
      ended = std::exchange(c.run, failureRun{kind, err.text(), 0, now});
      c.inRun.store(true);
      first = true;
    }
  }
  if (ended.more > 0) {
    LogErrorf("vendra.Server.writeErrorResponse: %d more like this on %s: %s", ended.more, c.peer,
              ended.text);
  }
  if (first) LogErrorf("vendra.Server.writeErrorResponse: server.requestHandle: %s", err.text());
  if (more > 0) {
    LogErrorf("vendra.Server.writeErrorResponse: %d more like this on %s: %s", more, c.peer, text);
  }
}

void Server::noteSuccess(conn& c) {
  if (!c.inRun.load(std::memory_order_relaxed)) return;
  failureRun ended;
  {
    lib::sync::MutexLock lock(c.mu);
    ended = std::exchange(c.run, failureRun{});
    c.inRun.store(false);
  }
  if (ended.more > 0) {
    LogErrorf("vendra.Server.writeErrorResponse: %d more like this on %s: %s", ended.more, c.peer,
              ended.text);
  }
}

bool Server::writeErrorResponse(conn& c, Message& res, const Error& err) {
  if (err.kind() == ErrorKind::kSystemLevel) {
    noteFailure(c, err);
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
    size_t overflowed = 0;  // replies dropped at the bound
    {
      lib::sync::MutexLock lock(c.mu);
      if (!c.broken && c.out.size() - c.outBegin + buf.size() > c.maxPending) {
        flushLocked(c);  // what gathered behind the reader's cork may go first
      }
      const size_t unwritten = c.out.size() - c.outBegin;
      if (c.broken) {
        ++c.dropped;
      } else if (unwritten > 0 && unwritten + buf.size() > c.maxPending) {
        // The peer does not read its replies: it gets none of them any more.
        c.broken = true;
        c.why = "connection shut down with too many replies unwritten";
        overflowed = c.queued.size() + 1;
        for (size_t i = 0; i < c.queued.size(); ++i) c.outstanding->Done();
        c.queued.clear();
        c.queued.shrink_to_fit();
        c.out.clear();
        c.out.shrink_to_fit();
        c.outBegin = 0;
      } else {
        c.out.insert(c.out.end(), buf.begin(), buf.end());
        c.queued.push_back({res.GetSeq(), res.GetType(), res.GetService(), res.GetMethod(),
                            c.written + (c.out.size() - c.outBegin)});
        queued = true;
        if (!c.corked && !c.waitsRoom) flushLocked(c);
      }
    }
    if (overflowed > 0) {
      LogWarnf(
          "vendra.Server.writeMessage: more than %d bytes of replies wait to be written to %s; "
          "connection shut down, %d replies dropped",
          c.maxPending, c.peer, overflowed);
      (void)c.t->Close();
    }
  }
  util::bufferpool::Put(std::move(buf));
  return queued;
}

void Server::failWritesLocked(conn& c, const std::string& why) {
  c.broken = true;
  c.why = why;
  const queuedFrame first = c.queued.front();
  c.dropped += c.queued.size() - 1;
  for (size_t i = 0; i < c.queued.size(); ++i) c.outstanding->Done();
  c.queued.clear();
  c.out.clear();
  c.outBegin = 0;
  LogErrorf("vendra.Server.writeMessage: failed to write data for [%d] %d %s.%s: %s", first.seq,
            first.type, first.service, first.method, why);
}

// Writes what the socket takes. The first failed write is logged with its reply; the connection
// takes no replies after it, and those are counted for the one line of the connection's end.
void Server::flushLocked(conn& c) {
  if (c.broken || c.waitsRoom) return;
  while (c.outBegin < c.out.size()) {
    auto w = c.t->TryWrite(std::span<const uint8_t>(c.out).subspan(c.outBegin));
    if (!w) {
      failWritesLocked(c, w.error().text());
      return;
    }
    if (*w == 0) break;
    c.outBegin += *w;
    c.written += *w;
    while (!c.queued.empty() && c.queued.front().end <= c.written) {
      c.queued.pop_front();
      c.outstanding->Done();
    }
  }
  if (c.outBegin == c.out.size()) {
    c.out.clear();
    c.outBegin = 0;
    if (c.out.capacity() > (size_t{256} << 10)) c.out.shrink_to_fit();
    return;
  }
  // The socket is full: the rest waits for room.
  if (c.outBegin > (size_t{64} << 10) && c.outBegin * 2 > c.out.size()) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(c.outBegin));
    c.outBegin = 0;
  }
  // The room set calls back once the socket has room, on a worker of the connection's loop; a
  // request still outstanding flushes when it comes.
  c.waitsRoom = true;
  if (c.roomHold != nullptr || c.roomSet < 0) return;
  c.roomHold = c.shared_from_this();
  if (lib::evloop::Loops::WatchRoom(c.roomSet, c.room, c.fd)) return;
  // No room can be waited for: the replies fail as after a failed write, and the connection ends.
  const std::string why = std::string("epoll_ctl: ") + std::strerror(errno);
  c.roomHold.reset();  // the caller holds the connection too
  c.waitsRoom = false;
  failWritesLocked(c, why);
  (void)c.t->Close();
}

}  // namespace shared::vendra
