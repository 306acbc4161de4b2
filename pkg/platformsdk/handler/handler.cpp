#include "pkg/platformsdk/handler/handler.h"

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <typeinfo>

#include "lib/gofmt/gofmt.h"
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
  if (const auto* p = std::any_cast<uint32_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<int64_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<int>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<uint16_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<uint64_t>(&v)) return lib::gofmt::ToArg(*p);
  if (const auto* p = std::any_cast<std::string>(&v)) return lib::gofmt::ToArg(*p);
  return lib::gofmt::Arg::Nil();
}

std::mutex default_mu;
std::shared_ptr<Engine> default_engine;  // guarded by default_mu

}  // namespace

// One caller's reply queue with room for one message.
struct Engine::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Message> msg;  // guarded by mu
  bool taken = false;          // guarded by mu: the caller has had its reply
  bool stopped = false;        // guarded by mu: the sending link closed
};

struct Engine::Pending {
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;  // guarded by mu

  std::shared_ptr<Slot> Find(const std::string& guid) const {
    std::lock_guard lock(mu);
    auto it = slots.find(guid);
    return it == slots.end() ? nullptr : it->second;
  }

  void Deliver(const std::string& name, const SocketPtr& socket, const Message& msg) const {
    const std::string guid = msg.route ? msg.route->GUID.Str() : UUID{}.Str();
    std::shared_ptr<Slot> slot = Find(guid);
    if (!slot) {
      shared::xlog::Errorf("[%s] invalid message id (%d, from %v) for reply: %s", name,
                           msg.header.MessageID, ContextArg(socket), guid);
      return;
    }
    {
      std::lock_guard lock(slot->mu);
      if (!slot->msg && !slot->taken) {
        slot->msg = msg;
        slot->cv.notify_all();
        return;
      }
    }
    shared::xlog::Errorf("[%s] failed to write data to channel, message id: %s, data: %v", name,
                         guid, Summary(msg));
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

Engine::Engine(std::shared_ptr<Links> links, Settings settings)
    : links_(std::move(links)),
      settings_(settings),
      reqCache_(std::make_shared<Pending>()),
      counter_(std::make_shared<shared::utils::Counter>()) {}

Engine::~Engine() = default;

void Engine::RegisterHandle(std::string name, std::shared_ptr<const IHandler> h) {
  std::vector<uint16_t> ids;
  if (h->GetReqMsgID() != 0) ids.push_back(h->GetReqMsgID());
  for (uint16_t id : h->GetMsgReplyID()) ids.push_back(id);
  std::weak_ptr<Pending> pending = reqCache_;
  for (uint16_t id : ids) {
    gp::RegisterRouteMsg(id);
    gp::RegHandler(id, [pending, name](const SocketPtr& socket, const Message& msg) {
      if (auto p = pending.lock()) p->Deliver(name, socket, msg);
    });
  }
  handleMap_[std::move(name)] = std::move(h);
}

void Engine::msgReply(const std::string& name, const SocketPtr& socket, const Message& msg) {
  reqCache_->Deliver(name, socket, msg);
}

size_t Engine::PendingForTest() const {
  std::lock_guard lock(reqCache_->mu);
  return reqCache_->slots.size();
}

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
  const std::string guid = route->GUID.Str();
  const uint16_t req_id = h.GetReqMsgID();
  const uint16_t target = route->ToServer;
  const std::string summary = Summary(msg);

  // The entry exists before the message leaves, so a reply that comes back at once finds its
  // caller; it is gone again on every way out.
  std::shared_ptr<Slot> slot;
  struct Cleanup {
    Engine* e;
    const std::string* guid;
    std::shared_ptr<Slot>* slot;
    SocketPtr socket;
    int watcher = 0;
    ~Cleanup() {
      if (!*slot) return;
      if (watcher != 0) socket->GetChReplyStop().RemoveWatcher(watcher);
      {
        std::lock_guard lock(e->reqCache_->mu);
        e->reqCache_->slots.erase(*guid);
      }
      e->counter_->Add(-1);
    }
  } cleanup{this, &guid, &slot, nullptr};
  if (await && !broadcast) {
    slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(reqCache_->mu);
      reqCache_->slots[guid] = slot;
    }
    counter_->Add(1);
  }

  auto start = std::chrono::steady_clock::now();
  if (broadcast) {
    auto sent = links_->Broadcast(std::move(msg));
    if (!sent) return Fail(Sprintf("[%s] socket not exist", name));
    return Result{};
  }
  if (!socket) return Fail(Sprintf("[%s] socket not exist", name));

  if (slot) {
    cleanup.socket = socket;
    std::weak_ptr<Slot> weak = slot;
    cleanup.watcher = socket->GetChReplyStop().AddWatcher([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->stopped = true;
        s->cv.notify_all();
      }
    });
  }
  if (auto sent = socket->Send(std::move(msg)); !sent) {
    return Fail(
        Sprintf("[%s] failed to send message to center server: %s", name, sent.error().text()));
  }
  auto ms = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
  };
  if (int64_t took = ms(start);
      settings_.slowlog_send_ms > 0 && took > settings_.slowlog_send_ms) {
    shared::xlog::Warnf("[%s] send message timeout %d, msgid: %d, targetid: %d, guid: %s, %v", name,
                        took, req_id, target, guid, summary);
  }
  if (!await) return Result{};

  auto wait_start = std::chrono::steady_clock::now();
  std::optional<Message> reply;
  bool stopped = false;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, settings_.req_timeout, [&] { return slot->msg || slot->stopped; });
    if (slot->msg) {
      reply = std::move(slot->msg);
      slot->msg.reset();
      slot->taken = true;
    } else {
      stopped = slot->stopped;
      slot->taken = true;
    }
  }
  if (!reply) {
    if (stopped) return Fail(Sprintf("[%s] conn closed: %s", name, guid));
    return Fail(Sprintf("[%s] message response timeout: %s", name, guid));
  }
  if (int64_t took = ms(wait_start);
      settings_.slowlog_recv_ms > 0 && took > settings_.slowlog_recv_ms) {
    shared::xlog::Warnf("[%s] recv message timeout %d, msgid: %d, targetid: %d, guid: %s, %v", name,
                        took, req_id, target, guid, summary);
  }
  if (reply->header.MessageID == req_id) {
    if (name == "/user") return Fail("user not exist");
    return Fail(
        Sprintf("[%s] the message sent to server was returned: dst %d, %s", name, target, guid));
  }
  return h.Handler(ctx, *reply);
}

void SetDefault(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(default_mu);
  default_engine = std::move(engine);
}

std::shared_ptr<Engine> Default() {
  std::lock_guard lock(default_mu);
  return default_engine;
}

Result Call(std::string_view name, const Params& params, const Opdata* opdata) {
  std::shared_ptr<Engine> e = Default();
  if (!e) return Fail(Sprintf("[%s] api not exist", name));
  return e->Call(name, params, opdata);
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
