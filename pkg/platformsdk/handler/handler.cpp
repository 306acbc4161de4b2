#include "pkg/platformsdk/handler/handler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <typeinfo>

#include "lib/gofmt/gofmt.h"
#include "lib/sync/blocking.h"
#include "lib/sync/mutex.h"
#include "lib/sync/one_slot.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk::handler {

namespace gp = shared::gprotocol;
using lib::gofmt::Sprintf;

namespace {

// Decimal with an optional sign and nothing else; nullopt for anything else or an overflow.
std::optional<int64_t> ParseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

Result Fail(std::string text) { return Result{{}, {}, lib::Error(std::move(text))}; }

// What warnings show of a message instead of its bytes.
std::string Summary(const Message& msg) {
  return Sprintf("{id:%d len:%d}", msg.header.MessageID, msg.body.size());
}

// The socket's context value as the logs show it: the gateway id, or <nil>.
lib::gofmt::Arg ContextArg(const SocketPtr& socket) {
  if (!socket) return lib::gofmt::Arg::Nil();
  std::any v = socket->GetContext();
  if (const auto* tag = std::any_cast<define::LinkTag>(&v)) {
    if (tag->gateway_id == 0) return lib::gofmt::Arg::Nil();
    return lib::gofmt::ToArg(tag->gateway_id);
  }
  if (const auto* p = std::any_cast<uint32_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<int64_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<int>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<uint16_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<uint64_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<std::string>(&v)) return lib::gofmt::ToArg(*p);
  return lib::gofmt::Arg::Nil();
}

// The reply place of one waiting call: the reply (or the failure of the request's write) and the
// waiting caller's futex. Filling it never wakes the caller by itself: the filler learns whether
// the caller sleeps and leaves the wake-up to the pending table's relay (below), so the reading
// task of a busy link does not spend its time waking callers one after another.
class ReplyPlace {
 public:
  enum class Status { kValue, kFailed, kTimeout, kClosed };
  struct Taken {
    Status status = Status::kTimeout;
    std::optional<Message> value;     // with kValue
    std::optional<lib::Error> error;  // with kFailed
    bool turn = false;                // the taker now holds a turn of the relay
  };

  // Leaves the reply; false when one is there already or the place is closed. `sleeping` tells
  // whether the taker sleeps and must be woken (`GiveTurn`).
  bool Put(Message msg, bool& sleeping) {
    lib::sync::MutexLock lock(mu_);
    if (closed_ || value_ || error_) return false;
    value_.emplace(std::move(msg));
    seq_.fetch_add(1);
    sleeping = sleepers_ > 0;
    return true;
  }

  // Leaves the failure of the request's write and wakes the taker.
  void Fail(const lib::Error& err) {
    {
      lib::sync::MutexLock lock(mu_);
      if (closed_ || value_ || error_) return;
      error_ = err;
      seq_.fetch_add(1);
    }
    WakeAll();
  }

  // Gives a turn of the relay with the reply and wakes the taker; false when the reply was taken
  // already (the taker did not wait for the wake-up).
  bool GiveTurn() {
    {
      lib::sync::MutexLock lock(mu_);
      if (!value_) return false;
      turn_ = true;
      seq_.fetch_add(1);
    }
    WakeAll();
    return true;
  }

  // Waits up to `timeout`. A reply left before the place closed is still taken.
  Taken Take(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    lib::sync::MutexLock lock(mu_);
    for (;;) {
      if (value_) {
        Taken t{Status::kValue, std::move(value_), std::nullopt, turn_};
        value_.reset();
        turn_ = false;
        return t;
      }
      if (error_) return Taken{Status::kFailed, std::nullopt, error_, false};
      if (closed_) return Taken{Status::kClosed, std::nullopt, std::nullopt, false};
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return Taken{Status::kTimeout, std::nullopt, std::nullopt, false};
      const uint32_t seen = seq_.load();
      ++sleepers_;
      lock.Unlock();
      lib::sync::WillBlock();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr,
              0);
      lock.Lock();
      --sleepers_;
    }
  }

  // Ends every wait; a reply left stays for the next Take.
  void Close() {
    {
      lib::sync::MutexLock lock(mu_);
      closed_ = true;
      seq_.fetch_add(1);
    }
    WakeAll();
  }

  // Closes the place for good once its caller is done with it, and drops a reply left in it.
  // True when that reply carried a turn of the relay, which the caller must pass on.
  bool Finish() {
    lib::sync::MutexLock lock(mu_);
    closed_ = true;
    value_.reset();
    const bool turn = turn_;
    turn_ = false;
    return turn;
  }

 private:
  void WakeAll() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }

  lib::sync::Mutex mu_;
  std::atomic<uint32_t> seq_{0};  // the futex word: changes with every change of the place
  std::optional<Message> value_ GUARDED_BY(mu_);
  std::optional<lib::Error> error_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool turn_ GUARDED_BY(mu_) = false;
  int sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// The pending-reply table: one one-slot queue per waiting call, by the route GUID of its request,
// spread over shards so that concurrent callers rarely meet on a lock. The links that carry
// replies are watched once each: when one closes, every call waiting on it ends.
struct Engine::Pending : define::Dispatcher, std::enable_shared_from_this<Pending> {
  using Slot = ReplyPlace;
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t a, b;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + 8, 8);
      return static_cast<size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 7);
    }
  };
  struct Entry {
    std::shared_ptr<Slot> slot;
    const gp::Socket* link = nullptr;  // the link the request left on
  };
  struct Shard {
    mutable lib::sync::Mutex mu;
    std::unordered_map<Key, Entry, KeyHash> entries GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 64;

  std::array<Shard, kShards> shards;
  std::unordered_map<uint16_t, std::string>
      names;  // reply id -> request name; fixed once links run
  lib::sync::SharedMutex links_mu;
  // Links whose closing is watched, by address, with the link itself to tell a reused address.
  std::unordered_map<const gp::Socket*, std::weak_ptr<gp::Socket>> links GUARDED_BY(links_mu);

  // The wake-up relay. Waking a sleeping caller is a system call that costs far more than
  // handing it its reply, and one reading task serves every caller of a link. So the reading task
  // wakes a caller itself only while fewer than kTurns woken callers are passing wake-ups on;
  // otherwise it queues the caller. Each woken caller holds a turn: it wakes the next queued
  // caller (handing the turn on) before it decodes its own reply, and gives the turn back when
  // nobody is queued. The wake-ups of a busy link thus run on the callers' own threads, several
  // at a time.
  static constexpr int kTurns = 4;
  lib::sync::Mutex relay_mu;
  std::deque<std::shared_ptr<Slot>> relay GUARDED_BY(relay_mu);
  int turns GUARDED_BY(relay_mu) = 0;

  // Wakes the sleeping taker of `slot`, which holds a reply, or queues it for a turn holder.
  void Wake(std::shared_ptr<Slot> slot) {
    {
      lib::sync::MutexLock lock(relay_mu);
      if (turns >= kTurns) {
        relay.push_back(std::move(slot));
        return;
      }
      ++turns;
    }
    if (!slot->GiveTurn()) PassOn();
  }

  // Hands a turn on to the next queued caller that still waits, or gives it back.
  void PassOn() {
    for (;;) {
      std::shared_ptr<Slot> next;
      {
        lib::sync::MutexLock lock(relay_mu);
        if (relay.empty()) {
          --turns;
          return;
        }
        next = std::move(relay.front());
        relay.pop_front();
      }
      if (next->GiveTurn()) return;
    }
  }

  Shard& ShardOf(const Key& k) { return shards[KeyHash{}(k) % kShards]; }
  const Shard& ShardOf(const Key& k) const { return shards[KeyHash{}(k) % kShards]; }

  // Enters the slot of a call about to be sent on `link`; a link that closed meanwhile closes it.
  void Add(const Key& key, std::shared_ptr<Slot> slot, const SocketPtr& link) {
    {
      Shard& sh = ShardOf(key);
      lib::sync::MutexLock lock(sh.mu);
      sh.entries[key] = Entry{std::move(slot), link.get()};
    }
    {
      lib::sync::ReaderMutexLock lock(links_mu);
      auto it = links.find(link.get());
      if (it != links.end() && it->second.lock() == link) return;
    }
    {
      lib::sync::WriterMutexLock lock(links_mu);
      links[link.get()] = link;
    }
    // Runs at once when the link has closed already; outside the lock, since it takes it.
    std::weak_ptr<Pending> self = weak_from_this();
    const gp::Socket* raw = link.get();
    link->GetChReplyStop().AddWatcher([self, raw] {
      if (auto p = self.lock()) p->LinkClosed(raw);
    });
  }

  void Erase(const Key& key) {
    Shard& sh = ShardOf(key);
    lib::sync::MutexLock lock(sh.mu);
    sh.entries.erase(key);
  }

  void LinkClosed(const gp::Socket* raw) {
    {
      lib::sync::WriterMutexLock lock(links_mu);
      links.erase(raw);
    }
    for (Shard& sh : shards) {
      lib::sync::MutexLock lock(sh.mu);
      for (auto& [key, e] : sh.entries) {
        if (e.link == raw) e.slot->Close();
      }
    }
  }

  size_t Count() const {
    size_t n = 0;
    for (const Shard& sh : shards) {
      lib::sync::MutexLock lock(sh.mu);
      n += sh.entries.size();
    }
    return n;
  }

  void Deliver(const SocketPtr& socket, const Message& msg) {
    auto named = names.find(msg.header.MessageID);
    const std::string& name = named == names.end() ? kUnnamed : named->second;
    Key key{};
    if (msg.route) key = msg.route->GUID.bytes;
    std::shared_ptr<Slot> slot;
    {
      const Shard& sh = ShardOf(key);
      lib::sync::MutexLock lock(sh.mu);
      auto it = sh.entries.find(key);
      if (it != sh.entries.end()) slot = it->second.slot;
    }
    if (!slot) {
      shared::xlog::Errorf("[%s] invalid message id (%d, from %v) for reply: %s", name,
                           msg.header.MessageID, ContextArg(socket), UUID{key}.Str());
      return;
    }
    bool sleeping = false;
    if (slot->Put(msg, sleeping)) {
      if (sleeping) Wake(std::move(slot));
      return;
    }
    shared::xlog::Errorf("[%s] failed to write data to channel, message id: %s, data: %v", name,
                         UUID{key}.Str(), Summary(msg));
  }

  // define::Dispatcher
  void Dispatch(const SocketPtr& socket, const Message& msg) override { Deliver(socket, msg); }
  bool DispatchInline(gp::Socket& socket, const Message& msg) override {
    if (!names.contains(msg.header.MessageID)) return false;
    Deliver(socket.shared_from_this(), msg);
    return true;
  }

  static inline const std::string kUnnamed;
};

// One call's entry in the pending table and its place in the waiting count, given back when the
// call ends, whichever way it ends.
struct Engine::Awaited {
  Engine* engine = nullptr;
  Pending::Key key{};
  std::shared_ptr<Pending::Slot> slot;  // null while no reply is awaited
  UUID guid;
  uint16_t req_id = 0;
  uint16_t target = 0;
  size_t body_len = 0;

  // What slow-request warnings show of the request instead of its bytes.
  std::string Summary() const { return Sprintf("{id:%d len:%d}", req_id, body_len); }

  ~Awaited() {
    if (!slot) return;
    // A reply arriving from now on is refused, not kept; a turn left with a reply is passed on.
    if (slot->Finish()) engine->reqCache_->PassOn();
    engine->reqCache_->Erase(key);
    engine->counter_->Add(-1);
  }
};

// handleContext

std::string handleContext::PGet(const std::string& key) const {
  auto it = Params_.find(key);
  return it == Params_.end() ? std::string() : it->second;
}

Bytes handleContext::PGetByte(const std::string& key) const {
  std::string s = PGet(key);
  return Bytes(s.begin(), s.end());
}

Bytes handleContext::PGetUTF16Byte(const std::string& key) const {
  return StringToUTF16Bytes(PGet(key));
}

int64_t handleContext::PGetInt64(const std::string& key) const {
  auto it = Params_.find(key);
  if (it == Params_.end()) return 0;
  return ParseSigned(it->second).value_or(0);
}

uint64_t handleContext::PGetUint64(const std::string& key) const {
  auto it = Params_.find(key);
  if (it == Params_.end()) return 0;
  const std::string& s = it->second;
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

int64_t handleContext::OPGet(int64_t id) const {
  if (!Opdata_) return 0;
  auto it = Opdata_->find(id);
  return it == Opdata_->end() ? 0 : it->second;
}

std::expected<uint32_t, lib::Error> handleContext::UserID(const std::string& key,
                                                          std::string_view refusal) const {
  // An id that does not fit 32 bits is refused rather than cut to another user's id.
  int64_t v = PGetInt64(key);
  if (v < -1 || v > int64_t{UINT32_MAX}) return std::unexpected(lib::Error(std::string(refusal)));
  return static_cast<uint32_t>(v);
}

std::expected<uint16_t, lib::Error> handleContext::ServerIDParam(const std::string& key) const {
  // An id that does not fit 16 bits is refused rather than cut to another server's id.
  int64_t v = PGetInt64(key);
  if (v < -1 || v > 0xFFFF) return std::unexpected(lib::Error("serverid invalid"));
  return static_cast<uint16_t>(v);
}

// Engine

Engine::Engine(std::shared_ptr<Links> links, Settings settings,
               std::shared_ptr<gp::MessageTable> messages)
    : links_(std::move(links)),
      settings_(settings),
      messages_(std::move(messages)),
      reqCache_(std::make_shared<Pending>()),
      counter_(std::make_shared<shared::utils::Counter>()) {}

Engine::~Engine() = default;

void Engine::RegisterHandle(std::string name, std::shared_ptr<const IHandler> h) {
  std::vector<uint16_t> ids;
  if (h->GetReqMsgID() != 0) ids.push_back(h->GetReqMsgID());
  for (uint16_t id : h->GetMsgReplyID()) ids.push_back(id);
  for (uint16_t id : ids) {
    messages_->routes().Add(id);
    reqCache_->names[id] = name;  // a later type with the same id names it
  }
  define::RouteToOwner(*messages_, ids);
  handleMap_[std::move(name)] = std::move(h);
}

std::shared_ptr<define::Dispatcher> Engine::Replies() const { return reqCache_; }

bool Engine::HandlesID(uint16_t id) const { return reqCache_->names.contains(id); }

size_t Engine::PendingCount() const { return reqCache_->Count(); }

MsgBaseRoute Engine::GetRouteData(uint16_t from, uint16_t to, uint16_t server_type,
                                  uint16_t reserved) {
  MsgBaseRoute r;
  r.GUID = gp::GenerateUUID();
  r.FromServer = from;
  r.ToServer = to;
  r.ServerType = server_type;
  r.Reserved = reserved;
  return r;
}

std::expected<MsgBaseRoute, lib::Error> Engine::GetHallRouteData(int64_t hallid) const {
  if (hallid < 1 || hallid > 65535) return std::unexpected(lib::Error("hallid invalid"));
  return GetRouteData(OwnServerID16(), static_cast<uint16_t>(hallid), 5, 0);
}

SocketPtr Engine::GetHallGatewayByUserID(const std::string& id) {
  Result r = Call("/user/getinfo", Params{{"id", id}});
  if (!r.ok()) return nullptr;
  const auto* login = std::get_if<RespLoginData>(&r.value);
  if (!login) return nullptr;
  return links_->GatewaySocket(login->HallServer);
}

Result Engine::Call(std::string_view name_view, const Params& params, const Opdata* opdata) {
  const std::string name(name_view);
  auto it = handleMap_.find(name);
  if (it == handleMap_.end()) return Fail(Sprintf("[%s] api not exist", name));
  const IHandler& h = *it->second;
  handleContext ctx(*this, params, opdata);
  Awaited awaited;
  awaited.engine = this;
  if (std::optional<Result> done = Send(name, h, ctx, awaited)) return std::move(*done);
  return Await(name, h, ctx, awaited);
}

namespace {
int64_t MillisSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}
}  // namespace

std::optional<Result> Engine::Send(const std::string& name, const IHandler& h, handleContext& ctx,
                                   Awaited& awaited) {
  // The body is built before the route, so a request with both wrong reports its body.
  auto body = h.GetMsgBody(ctx);
  if (!body) {
    return Fail(
        Sprintf("[%s] %s", name, Sprintf("failed to get message body: %s", body.error().text())));
  }
  Message msg = gp::NewMessage(h.GetReqMsgID());
  auto route = h.GetRouteMsg(ctx);
  if (!route) {
    return Fail(
        Sprintf("[%s] %s", name, Sprintf("failed to get route message: %s", route.error().text())));
  }
  msg.route = *route;
  msg.body = std::move(body->first);
  if (auto [flag, replace] = h.GetFlag(ctx); replace) msg.header.Flag = flag;
  const bool await = body->second;
  auto [socket, broadcast] = h.GetSocket(ctx);

  const auto start = std::chrono::steady_clock::now();
  if (broadcast) {
    if (!links_->Broadcast(std::move(msg))) return Fail(Sprintf("[%s] socket not exist", name));
    return Result{};
  }
  if (!socket) return Fail(Sprintf("[%s] socket not exist", name));
  awaited.guid = route->GUID;
  awaited.req_id = h.GetReqMsgID();
  awaited.target = route->ToServer;
  awaited.body_len = msg.body.size();
  if (await) {
    // The entry exists before the message leaves, so a reply that comes back at once finds its
    // caller.
    awaited.key = route->GUID.bytes;
    awaited.slot = std::make_shared<Pending::Slot>();
    counter_->Add(1);
    reqCache_->Add(awaited.key, awaited.slot, socket);
  }
  // A request that awaits its reply does not wait for another caller's write on the link: its
  // frame queues behind that write, and should the write fail, the failure ends the wait.
  auto sent =
      await ? socket->SendQueued(std::move(msg),
                                 [slot = awaited.slot](const lib::Error& err) { slot->Fail(err); })
            : socket->Send(std::move(msg));
  if (!sent) {
    return Fail(
        Sprintf("[%s] failed to send message to center server: %s", name, sent.error().text()));
  }
  if (int64_t took = MillisSince(start);
      settings_.slowlog_send_ms > 0 && took > settings_.slowlog_send_ms) {
    shared::xlog::Warnf("[%s] send message timeout %d, msgid: %d, targetid: %d, guid: %s, %v", name,
                        took, awaited.req_id, awaited.target, awaited.guid.Str(),
                        awaited.Summary());
  }
  if (!await) return Result{};
  return std::nullopt;
}

Result Engine::Await(const std::string& name, const IHandler& h, handleContext& ctx,
                     Awaited& awaited) {
  const auto start = std::chrono::steady_clock::now();
  auto got = awaited.slot->Take(settings_.req_timeout);
  if (got.turn) reqCache_->PassOn();  // first, so the next caller is woken at once
  if (got.status == Pending::Slot::Status::kFailed) {
    return Fail(
        Sprintf("[%s] failed to send message to center server: %s", name, got.error->text()));
  }
  if (got.status == Pending::Slot::Status::kClosed) {
    return Fail(Sprintf("[%s] conn closed: %s", name, awaited.guid.Str()));
  }
  if (got.status == Pending::Slot::Status::kTimeout) {
    return Fail(Sprintf("[%s] message response timeout: %s", name, awaited.guid.Str()));
  }
  if (int64_t took = MillisSince(start);
      settings_.slowlog_recv_ms > 0 && took > settings_.slowlog_recv_ms) {
    shared::xlog::Warnf("[%s] recv message timeout %d, msgid: %d, targetid: %d, guid: %s, %v", name,
                        took, awaited.req_id, awaited.target, awaited.guid.Str(),
                        awaited.Summary());
  }
  const Message& reply = *got.value;
  if (reply.header.MessageID == awaited.req_id) {
    if (name == "/user") return Fail("user not exist");
    return Fail(Sprintf("[%s] the message sent to server was returned: dst %d, %s", name,
                        awaited.target, awaited.guid.Str()));
  }
  return h.Handler(ctx, reply);
}

Result Call(Engine* engine, std::string_view name, const Params& params, const Opdata* opdata) {
  if (!engine) return Fail(Sprintf("[%s] api not exist", name));
  return engine->Call(name, params, opdata);
}

std::string VersionStr(uint64_t v) {
  return Sprintf("%d.%d.%d.%d", (v >> 48) & 0xFFFF, (v >> 32) & 0xFFFF, (v >> 16) & 0xFFFF,
                 v & 0xFFFF);
}

Bytes StringToUTF16Bytes(std::string_view s) {
  Bytes out;
  for (uint16_t u : StringToUTF16(s)) gp::AppendLE(out, u);
  return out;
}

}  // namespace kovo::platformsdk::handler
