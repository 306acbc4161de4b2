#include "pkg/platformsdk/gateway/gateway.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "lib/gofmt/gofmt.h"
#include "pkg/platformsdk/env/env.h"
#include "shared/gprotocol/task.h"
#include "shared/utils/utils.h"
#include "shared/xlog/buffer.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk::gateway {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

namespace {

std::mutex g_timings_mu;
Timings g_timings;
std::atomic<bool> g_center_connected{false};
std::atomic<uint32_t> g_notify_id{0};

// The notify hook of one gateway link.
class GateNotify : public gp::Notify {
 public:
  GateNotify(uint32_t id, define::CommonServer server) : id_(id), server_(server) {}
  void OnClose(gp::Socket& socket) override {
    Manager().OnLinkClosed(id_, server_, socket.shared_from_this());
  }
  void OnReadTimeOut(gp::Socket&) override {}

 private:
  const uint32_t id_;
  const define::CommonServer server_;
};

bool IgnoredGateway(uint32_t id) {
  auto snapshot = kovo::cfg::Data();
  if (!snapshot) return false;
  const auto& ids = snapshot->Server.IgnoreGatewayIDs;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sends the registration on `socket` and waits for the 0x7001 reply.
std::expected<void, lib::Error> RegisterServer(const define::MsgRegisterServer& reg,
                                               const SocketPtr& socket) {
  auto slot = socket->MakeReplySlot(define::MsgIDRegisterServerReply);
  gp::Message msg = gp::NewMessage(define::MsgIDRegisterServer);
  msg.SetBody(reg.ToBytes());
  if (auto sent = socket->Send(std::move(msg)); !sent) return std::unexpected(sent.error());
  auto got = slot->Take(GetTimings().register_wait, socket->GetChReplyStop());
  if (got.status == gp::ReplySlot::TakeStatus::kTimeout) {
    return std::unexpected(lib::Error("register server timeout"));
  }
  if (got.status == gp::ReplySlot::TakeStatus::kStopped) {
    return std::unexpected(lib::Error("stop recv reply"));
  }
  const gp::Bytes& body = got.message->GetBody();
  if (body.size() < 17) return std::unexpected(lib::Error("unexpected EOF"));
  if (body[16] != 0) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("register error, result: %v", body[16])));
  }
  return {};
}

// Dials and registers one gateway. The link is returned with the registration's error.
std::pair<SocketPtr, std::expected<void, lib::Error>> ConnectGate(
    xlog::Buffer& buf, const define::CommonServer& server, const std::function<bool()>& reset) {
  const std::string host = shared::utils::Long2ip(server.ServerIP);
  auto conf = env::Conf();
  if (server.ServerPort == 0) {
    return {nullptr,
            std::unexpected(lib::Error("failed to connect gateway server, server info error"))};
  }
  buf.Appendf("%s:%d ... ", host, server.ServerPort);
  const Timings t = GetTimings();
  std::expected<int, lib::Error> fd = std::unexpected(lib::Error());
  for (int attempt = 0; attempt < t.attempts; ++attempt) {
    if (attempt > 0) {
      buf.AppendfWithTime("failed to connecting gateway server: %s", fd.error().text());
      std::this_thread::sleep_for(t.retry_wait);
    }
    if (reset()) return {nullptr, std::unexpected(lib::Error("gateway manager reset"))};
    while (!CenterConnected()) {
      if (reset()) return {nullptr, std::unexpected(lib::Error("gateway manager reset"))};
      std::this_thread::sleep_for(t.center_poll);
    }
    fd = define::DialTCP(host, server.ServerPort, t.dial_timeout,
                         define::BufferSize(conf->TCPReadBufSize),
                         define::BufferSize(conf->TCPWriteBufSize));
    if (fd) break;
  }
  if (!fd) {
    return {nullptr, std::unexpected(lib::Error(
                         lib::gofmt::Sprintf("failed to connection gate: %v", server)))};
  }
  // The name and the password come from the center registration, which has completed by now.
  auto info = env::CurrentServerContext().Server();
  const std::string password = GatewayPassword(*info, conf->GatewayPasswordKey);
  SocketPtr socket = gp::Socket::NewSocket(*fd);
  uint32_t number = g_notify_id.fetch_add(1) + 1;
  socket->SetNotify(std::make_shared<GateNotify>(number, server));
  socket->SetFilter(std::make_shared<define::Filter>());
  socket->SetContext(server.ServerID);

  define::MsgRegisterServer reg;
  reg.GUID = gp::GenerateUUID();
  reg.ServerName = info->ServerName;
  reg.Password = define::StringToUTF16(password);
  reg.ServerType = define::ServerTypeLogin;
  reg.Version = conf->Version;
  reg.MacAddress = define::LocalMacAddress();
  reg.NeedServerInfo = 0;
  reg.ServerFlag = 1;
  if (!gp::RunTask([socket] { socket->Run(); })) {
    socket->Close();
    return {nullptr, std::unexpected(lib::Error("failed to start the gateway link"))};
  }
  return {socket, RegisterServer(reg, socket)};
}

}  // namespace

void SetTimingsForTest(Timings t) {
  std::lock_guard lock(g_timings_mu);
  g_timings = t;
}
Timings GetTimings() {
  std::lock_guard lock(g_timings_mu);
  return g_timings;
}

uint32_t LinkGatewayID(const gp::Socket& socket) {
  std::any ctx = socket.GetContext();
  if (const uint32_t* id = std::any_cast<uint32_t>(&ctx)) return *id;
  return 0;
}

std::string GatewayPassword(const define::ServerInfo& info, uint32_t key) {
  if (!info.ParentServerPass.empty()) return define::UTF16ToString(info.ParentServerPass);
  uint32_t v = info.ServerID ^ key;
  char out[17];
  std::snprintf(out, sizeof out, "00000000%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                (v >> 16) & 0xFF, (v >> 24) & 0xFF);
  return out;
}

class GateManager::Flight {
 public:
  explicit Flight(GateManager* m) : m_(m) {
    std::lock_guard lock(m_->flight_mu_);
    ++m_->in_flight_;
  }
  ~Flight() {
    {
      std::lock_guard lock(m_->flight_mu_);
      --m_->in_flight_;
    }
    m_->flight_cv_.notify_all();
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

 private:
  GateManager* const m_;
};

std::expected<void, lib::Error> GateManager::New(const define::CommonServer& server) {
  return NewInEpoch(server, epoch_.load());
}

std::expected<void, lib::Error> GateManager::NewInEpoch(const define::CommonServer& server,
                                                        uint64_t epoch) {
  Flight flight(this);
  const uint32_t id = server.ServerID;
  if (IgnoredGateway(id)) {
    xlog::Infof("ignore gateway id:%d", id);
    return {};
  }
  xlog::Buffer buf = xlog::NewBufferf("connecting gateway (id: %d) ", id);
  {
    std::lock_guard lock(connMu_);
    if (!connecting_.insert(id).second) return {};
  }
  struct Leave {
    GateManager* m;
    uint32_t id;
    ~Leave() {
      std::lock_guard lock(m->connMu_);
      m->connecting_.erase(id);
    }
  } leave{this, id};

  auto [socket, registered] =
      ConnectGate(buf, server, [this, epoch] { return epoch_.load() != epoch; });
  if (registered && epoch_.load() != epoch) {
    registered = std::unexpected(lib::Error("gateway manager reset"));
  }
  if (!registered) {
    // A link whose registration failed is closed at once; its context is cleared first so that
    // its closing starts no re-dial.
    if (socket) {
      socket->SetContext(uint32_t{0});
      socket->Close();
    }
    buf.Append("failed");
    buf.Error();
    buf.Output();
    return std::unexpected(registered.error());
  }
  SocketPtr replaced;
  {
    std::unique_lock lock(mu_);
    if (epoch_.load() != epoch) {
      // The manager was reset while the link registered: it is not added.
      lock.unlock();
      socket->SetContext(uint32_t{0});
      socket->Close();
      buf.Append("failed");
      buf.Error();
      buf.Output();
      return std::unexpected(lib::Error("gateway manager reset"));
    }
    auto it = gates_.find(id);
    if (it != gates_.end()) {
      // A second link to a gateway replaces the first everywhere.
      replaced = it->second;
      std::erase(randlist_, replaced);
    }
    gates_[id] = socket;
    randlist_.push_back(socket);
  }
  if (replaced) {
    replaced->SetContext(uint32_t{0});
    replaced->Close();
  }
  buf.Append("succeed");
  buf.Info();
  buf.Output();
  return {};
}

bool GateManager::Remove(uint32_t gateway_id) {
  {
    std::lock_guard lock(removeMu_);
    if (!removing_.insert(gateway_id).second) return false;
  }
  xlog::Warnf("remove gateway server: %d", gateway_id);
  {
    std::unique_lock lock(mu_);
    auto it = gates_.find(gateway_id);
    if (it != gates_.end()) {
      SocketPtr link = it->second;
      std::erase(randlist_, link);
      link->SetContext(uint32_t{0});
      link->Close();
    }
    ServerMap().Remove(gateway_id);
    gates_.erase(gateway_id);
  }
  {
    std::lock_guard lock(reconnMu_);
    auto it = reconnecting_.find(gateway_id);
    if (it != reconnecting_.end()) {
      it->second->Close();
      reconnecting_.erase(it);
    }
  }
  std::lock_guard lock(removeMu_);
  removing_.erase(gateway_id);
  return true;
}

SocketPtr GateManager::Get(uint32_t id) {
  std::shared_lock lock(mu_);
  if (id != 0) {
    auto it = gates_.find(id);
    if (it != gates_.end()) return it->second;
  }
  const size_t count = randlist_.size();
  if (count == 0) return nullptr;
  if (count == 1) return randlist_.front();
  uint64_t i = index_.load();
  SocketPtr s = randlist_[i % count];
  index_.fetch_add(1);
  return s;
}

void GateManager::Range(const std::function<void(uint32_t, const SocketPtr&)>& fn) {
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : gates_) fn(id, s);
}

std::expected<size_t, lib::Error> GateManager::Broadcast(Message msg) {
  const gp::Bytes bytes = msg.Encode();
  std::vector<SocketPtr> links;
  {
    std::shared_lock lock(mu_);
    links = randlist_;
  }
  size_t reached = 0;
  for (const SocketPtr& s : links) {
    if (auto r = s->PostByte(bytes); !r) {
      xlog::Errorf("failed to broadcast gateway: %s", r.error().text());
      continue;
    }
    ++reached;
  }
  if (reached == 0) return std::unexpected(lib::Error("no gateway reached"));
  return reached;
}

size_t GateManager::CountForTest() {
  std::shared_lock lock(mu_);
  return randlist_.size();
}

void GateManager::ResetForTest() {
  // A new epoch first: every dial, registration and re-dial loop of the old one gives up at its
  // next check, and a close handling that begins from now on starts no loop.
  epoch_.fetch_add(1);
  {
    std::lock_guard lock(reconnMu_);
    for (auto& [id, sig] : reconnecting_) sig->Close();
    reconnecting_.clear();
  }
  std::vector<SocketPtr> links;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, s] : gates_) links.push_back(s);
    gates_.clear();
    randlist_.clear();
  }
  for (auto& s : links) {
    s->SetContext(uint32_t{0});
    s->Close();
  }
  {
    // Bounded by the longest single wait of a dial (time-out, registration wait, retry wait).
    std::unique_lock lock(flight_mu_);
    if (!flight_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return in_flight_ == 0; })) {
      xlog::Errorf("gateway manager reset: %d dials still under way", in_flight_);
    }
  }
  std::lock_guard lock(connMu_);
  connecting_.clear();
}

void GateManager::OnLinkClosed(uint32_t link_number, const define::CommonServer& server,
                               const SocketPtr& socket) {
  Flight flight(this);
  // Taken before anything is looked at, so that a reset from here on ends this handling.
  const uint64_t epoch = epoch_.load();
  const uint32_t id = LinkGatewayID(*socket);
  if (id == 0) return;  // closed by Remove or replaced: no re-dial
  {
    // A closing link removes only itself: a link that is no longer the gateway's current one
    // (say, one whose registration is still under way) leaves the manager alone.
    std::shared_lock lock(mu_);
    auto it = gates_.find(id);
    if (it == gates_.end() || it->second != socket) return;
  }
  xlog::Warnf("%d gateway server on close: %d", link_number, id);
  if (!Remove(id)) return;
  auto cancel = std::make_shared<gp::StopSignal>();
  {
    std::lock_guard lock(reconnMu_);
    if (epoch_.load() != epoch) {
      cancel->Close();  // reset meanwhile: the loop below ends at once
    } else {
      reconnecting_[id] = cancel;
    }
  }
  while (true) {
    if (cancel->IsClosed() || epoch_.load() != epoch) {
      xlog::Warnf("%d cancel gateway reconnect %d", link_number, id);
      return;
    }
    xlog::Warnf("%d reconnect to gateway %d", link_number, id);
    auto r = NewInEpoch(server, epoch);
    if (r) {
      if (cancel->IsClosed()) {
        // Removed while the re-dial ran: the new link is dropped.
        xlog::Warnf("%d cancel gateway reconnect %d", link_number, id);
        Remove(id);
        return;
      }
      xlog::Warnf("%d gateway %d reconnect successed", link_number, id);
      return;
    }
    xlog::Errorf("%d failed to reconnect gateway server %d err: %s", link_number, id,
                 r.error().text());
    cancel->WaitFor(GetTimings().retry_wait);
  }
}

void GategayServerMap::Add(uint32_t server_id, uint32_t server_type, uint32_t gateway_id) {
  std::unique_lock lock(mu_);
  m_[server_id] = GategayServer{server_type, gateway_id};
}
void GategayServerMap::Del(uint32_t server_id) {
  std::unique_lock lock(mu_);
  m_.erase(server_id);
}
std::optional<GategayServer> GategayServerMap::Get(uint32_t server_id) {
  std::shared_lock lock(mu_);
  auto it = m_.find(server_id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}
void GategayServerMap::Remove(uint32_t gateway_id) {
  std::unique_lock lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return e.second.GatewayID == gateway_id; });
}
void GategayServerMap::Range(const std::function<void(uint32_t, uint32_t, uint32_t)>& fn) {
  std::unique_lock lock(mu_);
  for (const auto& [id, g] : m_) fn(id, g.ServerType, g.GatewayID);
}
SocketPtr GategayServerMap::GetSocket(uint32_t server_id) {
  if (server_id == 0) return Manager().Get(0);
  uint32_t gateway_id = 0;
  {
    std::shared_lock lock(mu_);
    auto it = m_.find(server_id);
    if (it == m_.end()) return nullptr;
    gateway_id = it->second.GatewayID;
  }
  return Manager().Get(gateway_id);
}
void GategayServerMap::ResetForTest() {
  std::unique_lock lock(mu_);
  m_.clear();
}

GateManager& Manager() {
  static GateManager* m = new GateManager();
  return *m;
}
GategayServerMap& ServerMap() {
  static GategayServerMap* m = new GategayServerMap();
  return *m;
}

void SetCenterConnectionStatus(bool connected) { g_center_connected.store(connected); }
bool CenterConnected() { return g_center_connected.load(); }

void AddGatewayRelation(uint32_t server_id, uint32_t server_type, uint32_t gateway_id) {
  ServerMap().Add(server_id, server_type, gateway_id);
}
std::optional<GategayServer> GetGatewayRelation(uint32_t server_id) {
  return ServerMap().Get(server_id);
}
void DelGatewayRelation(uint32_t server_id) { ServerMap().Del(server_id); }
void RemoveGatewayRelation(uint32_t gateway_id) { ServerMap().Remove(gateway_id); }
void RangeGatewayRelation(const std::function<void(uint32_t, uint32_t, uint32_t)>& fn) {
  ServerMap().Range(fn);
}
SocketPtr GetGateway(uint32_t server_id) { return ServerMap().GetSocket(server_id); }

}  // namespace kovo::platformsdk::gateway
