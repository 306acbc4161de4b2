/*
 * Dials gateways, registers with them and keeps their links, re-dialling those that drop. A new
 * link passes from ConnectGate, where it sits in `registering_`, to Add, which moves it into
 * `gates_` and `randlist_`. When it closes, OnLinkClosed decides by the id tagged on the link
 * whether Redial starts; clearing that id first is how a deliberate close avoids a re-dial. Work
 * under way holds tickets of `flights_`, which Close waits for after setting `closing_` and
 * signalling stop.
 */
#include "pkg/platformsdk/gateway/gateway.h"

#include <algorithm>
#include <cstdio>

#include "lib/gofmt/gofmt.h"
#include "shared/gprotocol/task.h"
#include "shared/utils/utils.h"
#include "shared/xlog/buffer.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk::gateway {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

// The notify hook of one gateway link. The manager outlives it in use: the link's reading task,
// which alone calls it, is a task Close waits for.
class GateManager::LinkNotify : public gp::Notify {
 public:
  LinkNotify(GateManager* m, uint32_t number, define::CommonServer server)
      : m_(m), number_(number), server_(server) {}
  // Passes on the server record copied at dial time, so a re-dial has the address although the
  // manager keeps only links.
  void OnClose(gp::Socket& socket) override {
    m_->OnLinkClosed(number_, server_, socket.shared_from_this());
  }
  void OnReadTimeOut(gp::Socket&) override {}

 private:
  GateManager* const m_;
  const uint32_t number_;
  const define::CommonServer server_;
};

// With ServerID 9001 (0x2329), key 0 and no ParentServerPass the result is "0000000029230000": low
// byte first. The buffer holds these 16 digits and the terminator.
std::string GatewayPassword(const define::ServerInfo& info, uint32_t key) {
  if (!info.ParentServerPass.empty()) return define::UTF16ToString(info.ParentServerPass);
  uint32_t v = info.ServerID ^ key;
  char out[17];
  std::snprintf(out, sizeof out, "00000000%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                (v >> 16) & 0xFF, (v >> 24) & 0xFF);
  return out;
}

GateManager::GateManager(Settings settings, const define::HostContext& context,
                         GategayServerMap& map, std::weak_ptr<define::Dispatcher> owner,
                         std::shared_ptr<const gp::MessageTable> messages)
    : settings_(std::move(settings)),
      context_(context),
      map_(map),
      owner_(std::move(owner)),
      messages_(std::move(messages)) {
  // `settings_` is const, so the list that SetIgnoreGatewayIDs can replace is a separate copy.
  ignored_ = settings_.ignore_gateway_ids;
}

GateManager::~GateManager() { Close(); }

bool GateManager::StartTask(std::function<void()> fn) {
  {
    lib::sync::ReaderMutexLock lock(mu_);
    if (closing_) return false;
  }
  // The captured ticket lives as long as the task's function, which keeps Close waiting. StartTask
  // is called only within Add, whose own ticket keeps the count above zero until this one is
  // taken.
  return gp::RunTask([ticket = flights_.Share(), fn = std::move(fn)] { fn(); });
}

bool GateManager::Ignored(uint32_t id) {
  lib::sync::MutexLock lock(ignore_mu_);
  return std::find(ignored_.begin(), ignored_.end(), id) != ignored_.end();
}

void GateManager::SetIgnoreGatewayIDs(std::vector<uint32_t> ids) {
  lib::sync::MutexLock lock(ignore_mu_);
  ignored_ = std::move(ids);
}

void GateManager::SetCenterConnectionStatus(bool connected) {
  // Changing the flag under the waiters' mutex keeps a wake-up from falling between a waiter's
  // check and its sleep.
  lib::sync::MutexLock lock(center_mu_);
  center_connected_.store(connected);
  center_cv_.NotifyAll();
}
bool GateManager::CenterConnected() const { return center_connected_.load(); }

bool GateManager::WaitCenter(std::chrono::milliseconds poll) {
  lib::sync::MutexLock lock(center_mu_);
  center_cv_.WaitFor(center_mu_, poll, [this]() REQUIRES(center_mu_) {
    return center_connected_.load() || stop_.IsClosed();
  });
  // Reports only the stop, not whether the center is connected: after a time-out the caller has to
  // test that again.
  return stop_.IsClosed();
}

// A null socket means nothing is left to clean up. A non-null one comes back even on failure, and
// Add must then take it out of `registering_` and close it.
std::pair<SocketPtr, std::expected<void, lib::Error>> GateManager::ConnectGate(
    xlog::Buffer& buf, const define::CommonServer& server) {
  const std::string host = shared::utils::Long2ip(server.ServerIP);
  if (server.ServerPort == 0) {
    return {nullptr,
            std::unexpected(lib::Error("failed to connect gateway server, server info error"))};
  }
  buf.Appendf("%s:%d ... ", host, server.ServerPort);
  const Timings& t = settings_.timings;
  const auto closed = [] { return std::unexpected(lib::Error("gateway manager closed")); };
  // Placeholder error: if `attempts` is 0 the loop is skipped and the dial counts as failed.
  std::expected<int, lib::Error> fd = std::unexpected(lib::Error());
  // The default 4 attempts have three pauses of 5 s between them. With 5 s for each dial, an
  // unreachable gateway fails after about 35 s, plus the time spent waiting for the center.
  for (int attempt = 0; attempt < t.attempts; ++attempt) {
    if (attempt > 0) {
      buf.AppendfWithTime("failed to connecting gateway server: %s", fd.error().text());
      if (stop_.WaitFor(t.retry_wait)) return {nullptr, closed()};
    }
    // Tested before each attempt, as the center link can drop during the pause.
    while (!CenterConnected()) {
      if (WaitCenter(t.center_poll)) return {nullptr, closed()};
    }
    if (stop_.IsClosed()) return {nullptr, closed()};
    fd = define::DialTCP(host, server.ServerPort, t.dial_timeout,
                         define::BufferSize(settings_.tcp_read_buf),
                         define::BufferSize(settings_.tcp_write_buf));
    if (fd) break;
  }
  if (!fd) {
    return {nullptr, std::unexpected(
                         lib::Error(lib::gofmt::Sprintf("failed to connection gate: %v", server)))};
  }
  // The name and the password come from the center registration, which has completed by now.
  auto info = context_.Server();
  SocketPtr socket = gp::Socket::NewSocket(*fd, messages_);
  socket->SetNotify(std::make_shared<LinkNotify>(this, link_numbers_.fetch_add(1) + 1, server));
  socket->SetFilter(std::make_shared<define::Filter>());
  define::TagLink(*socket, owner_, server.ServerID);
  bool closing = false;
  {
    // Known before it runs, so that Close reaches it and an early close is not missed.
    lib::sync::WriterMutexLock lock(mu_);
    // Testing `closing_` and storing the link under one lock leaves no gap: either Close finds the
    // link in `registering_`, or the flag is seen here.
    closing = closing_;
    if (!closing) registering_[socket.get()] = {socket, false};
  }
  if (closing) {
    socket->Close();
    return {nullptr, closed()};
  }

  define::MsgRegisterServer reg;
  reg.GUID = gp::GenerateUUID();
  reg.ServerName = info->ServerName;
  reg.Password = define::StringToUTF16(GatewayPassword(*info, settings_.password_key));
  reg.ServerType = define::ServerTypeLogin;
  reg.Version = settings_.version;
  reg.MacAddress = define::LocalMacAddress();
  reg.NeedServerInfo = 0;
  reg.ServerFlag = 1;
  // The reading task has to run before RegisterServer waits, since it is what receives the reply.
  if (!StartTask([socket] { socket->Run(); })) {
    socket->Close();
    return {socket, std::unexpected(lib::Error("failed to start the gateway link"))};
  }
  auto registered =
      define::RegisterServer(socket, reg, t.register_wait, "register error, result: %v");
  if (!registered) return {socket, std::unexpected(registered.error())};
  return {socket, {}};
}

std::expected<void, lib::Error> GateManager::New(const define::CommonServer& server) {
  return Add(server, false);
}

std::expected<void, lib::Error> GateManager::Add(const define::CommonServer& server, bool redial) {
  // Taken before `closing_` is read: a call that still sees false already holds a ticket, so Close
  // waits for it.
  lib::sync::WaitGroup::Ticket flight(flights_);
  const uint32_t id = server.ServerID;
  if (Ignored(id)) {
    xlog::Infof("ignore gateway id:%d", id);
    return {};
  }
  {
    lib::sync::ReaderMutexLock lock(mu_);
    if (closing_) return std::unexpected(lib::Error("gateway manager closed"));
  }
  xlog::Buffer buf = xlog::NewBufferf("connecting gateway (id: %d) ", id);
  {
    lib::sync::MutexLock lock(conn_mu_);
    // An id already being dialled ends here as a success without a link.
    if (!connecting_.insert(id).second) return {};
  }
  // Frees the id on every way out, or earlier through Now. `done` stops a second erase, which
  // could remove the mark of a later call for the same id.
  struct Leave {
    GateManager* m;
    uint32_t id;
    bool done = false;
    void Now() {
      if (done) return;
      done = true;
      lib::sync::MutexLock lock(m->conn_mu_);
      m->connecting_.erase(id);
    }
    ~Leave() { Now(); }
  } leave{this, id};

  auto [socket, registered] = ConnectGate(buf, server);
  bool closed_early = false;
  SocketPtr replaced;
  if (socket) {
    // The link leaves `registering_` and enters `gates_` under one lock, so its close handling
    // finds it in one or the other, never between them.
    lib::sync::WriterMutexLock lock(mu_);
    auto it = registering_.find(socket.get());
    closed_early = it != registering_.end() && it->second.second;
    if (it != registering_.end()) registering_.erase(it);
    // Close may have emptied the maps during the registration; a link added after that would never
    // be closed by it.
    if (registered && closing_) registered = std::unexpected(lib::Error("gateway manager closed"));
    if (registered && closed_early) {
      registered = std::unexpected(lib::Error(
          lib::gofmt::Sprintf("gateway %d closed its link right after the registration", id)));
    }
    if (registered) {
      auto old = gates_.find(id);
      if (old != gates_.end()) {
        // A second link to a gateway replaces the first everywhere.
        replaced = old->second;
        std::erase(randlist_, replaced);
      }
      gates_[id] = socket;
      randlist_.push_back(socket);
      // No longer under way before its close handling can see it: a re-dial that handling
      // starts must not take this connection for its own.
      leave.Now();
    }
  }
  if (!registered) {
    // A link that is not added is closed at once; its id is cleared first so that its closing
    // starts no re-dial.
    if (socket) {
      define::ClearLinkGatewayID(*socket);
      socket->Close();
    }
    buf.Append("failed");
    buf.Error();
    buf.Output();
    // A re-dial loop tries again by itself after this error; starting another here would give the
    // gateway two loops.
    if (closed_early && !redial) {
      // Its close handling found nothing to remove: the re-dial starts here instead, once this
      // connection no longer counts as under way (the re-dial would take it for itself).
      leave.Now();
      // The latest number given out, which may be another link's when dials run in parallel.
      // Redial uses it only in its log lines.
      const uint32_t number = link_numbers_.load();
      // Runs as a separate task because Redial can loop for long, while New should return its
      // error now.
      StartTask([this, number, server] { Redial(number, server); });
    }
    return std::unexpected(registered.error());
  }
  if (replaced) {
    define::ClearLinkGatewayID(*replaced);
    replaced->Close();
  }
  buf.Append("succeed");
  buf.Info();
  buf.Output();
  return {};
}

bool GateManager::Remove(uint32_t gateway_id) {
  {
    lib::sync::MutexLock lock(remove_mu_);
    // Marks the id as being removed; a call for the same id that overlaps this one changes nothing
    // and returns false.
    if (!removing_.insert(gateway_id).second) return false;
  }
  xlog::Warnf("remove gateway server: %d", gateway_id);
  {
    lib::sync::WriterMutexLock lock(mu_);
    auto it = gates_.find(gateway_id);
    if (it != gates_.end()) {
      SocketPtr link = it->second;
      std::erase(randlist_, link);
      // The id must go before the close: OnLinkClosed returns on id 0 and would otherwise dial the
      // removed gateway again.
      define::ClearLinkGatewayID(*link);
      link->Close();
    }
    map_.Remove(gateway_id);
    gates_.erase(gateway_id);
  }
  {
    lib::sync::MutexLock lock(reconn_mu_);
    auto it = reconnecting_.find(gateway_id);
    if (it != reconnecting_.end()) {
      // Wakes the loop from its pause. A dial it has under way runs on, and the loop drops the new
      // link afterwards.
      it->second->Close();
      reconnecting_.erase(it);
    }
  }
  lib::sync::MutexLock lock(remove_mu_);
  removing_.erase(gateway_id);
  return true;
}

SocketPtr GateManager::Get(uint32_t id) {
  lib::sync::ReaderMutexLock lock(mu_);
  if (id != 0) {
    auto it = gates_.find(id);
    if (it != gates_.end()) return it->second;
  }
  // An unknown id falls through to the rotation. With three links, successive calls take positions
  // 0, 1, 2 and 0 again.
  const size_t count = randlist_.size();
  if (count == 0) return nullptr;
  if (count == 1) return randlist_.front();
  return randlist_[index_.fetch_add(1) % count];
}

SocketPtr GateManager::GetGateway(uint32_t server_id) {
  if (server_id == 0) return Get(0);
  auto rel = map_.Get(server_id);
  if (!rel) return nullptr;
  return Get(rel->GatewayID);
}

void GateManager::Range(const std::function<void(uint32_t, const SocketPtr&)>& fn) {
  lib::sync::ReaderMutexLock lock(mu_);
  for (const auto& [id, s] : gates_) fn(id, s);
}

std::expected<size_t, lib::Error> GateManager::Broadcast(Message msg) {
  const gp::Bytes bytes = msg.Encode();
  std::vector<SocketPtr> links;
  {
    lib::sync::ReaderMutexLock lock(mu_);
    // Posting works on a copy, so a slow link does not hold `mu_` against additions and removals.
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
  // Also the result when there are no links at all.
  if (reached == 0) return std::unexpected(lib::Error("no gateway reached"));
  return reached;
}

size_t GateManager::Count() {
  lib::sync::ReaderMutexLock lock(mu_);
  return randlist_.size();
}

// The order matters: `closing_` bars new links before the present ones are collected, the signals
// end the waits, and only then are the tasks awaited. It must not be called from a link's reading
// task, which would wait for its own ticket.
void GateManager::Close() {
  std::vector<SocketPtr> links;
  {
    lib::sync::WriterMutexLock lock(mu_);
    closing_ = true;
    for (auto& [id, s] : gates_) links.push_back(s);
    // These entries stay in the map; the Add call that owns each one erases it.
    for (auto& [raw, entry] : registering_) links.push_back(entry.first);
    gates_.clear();
    randlist_.clear();
  }
  stop_.Close();
  {
    // The stop signal does not wake this condition variable, so WaitCenter would otherwise sleep
    // until its poll time is over.
    lib::sync::MutexLock lock(center_mu_);
    center_cv_.NotifyAll();
  }
  {
    lib::sync::MutexLock lock(reconn_mu_);
    for (auto& [id, sig] : reconnecting_) sig->Close();
    reconnecting_.clear();
  }
  for (auto& s : links) {
    define::ClearLinkGatewayID(*s);
    s->Close();
  }
  // Every wait of a dial ends at the stop signal or at its link's closing; a dial's connect is
  // bounded by its own time-out.
  flights_.Wait();
}

void GateManager::OnLinkClosed(uint32_t link_number, const define::CommonServer& server,
                               const SocketPtr& socket) {
  const uint32_t id = define::LinkGatewayID(*socket);
  if (id == 0) return;  // closed by Remove, replaced or not added: no re-dial
  {
    // A closing link removes only itself. One still registering is marked, and its dial re-dials
    // it once the registration is over.
    lib::sync::WriterMutexLock lock(mu_);
    auto pending = registering_.find(socket.get());
    if (pending != registering_.end()) {
      pending->second.second = true;
      return;
    }
    auto it = gates_.find(id);
    // The id alone is not enough: after a replacement it belongs to the newer link, which must
    // stay.
    if (it == gates_.end() || it->second != socket) return;
  }
  // Runs on the closed link's own task and occupies it until the loop ends.
  Redial(link_number, server);
}

void GateManager::Redial(uint32_t link_number, const define::CommonServer& server) {
  const uint32_t id = server.ServerID;
  xlog::Warnf("%d gateway server on close: %d", link_number, id);
  // Clears the old link and relations and cancels an earlier loop for this id. If another removal
  // is under way, that one wins and no re-dial starts.
  if (!Remove(id)) return;
  auto cancel = std::make_shared<gp::StopSignal>();
  {
    lib::sync::MutexLock lock(reconn_mu_);
    // Close signals stop before it empties `reconnecting_` under this lock. A signal stored after
    // that would be missed, so it is closed here.
    if (stop_.IsClosed()) cancel->Close();
    reconnecting_[id] = cancel;
  }
  while (true) {
    if (cancel->IsClosed() || stop_.IsClosed()) {
      xlog::Warnf("%d cancel gateway reconnect %d", link_number, id);
      return;
    }
    xlog::Warnf("%d reconnect to gateway %d", link_number, id);
    auto r = Add(server, true);
    // Success may also mean no link, when the id has become ignored or another call is dialling
    // it; the loop ends in those cases too.
    if (r) {
      if (cancel->IsClosed()) {
        xlog::Warnf("%d cancel gateway reconnect %d", link_number, id);
        bool superseded;
        {
          lib::sync::MutexLock lock(reconn_mu_);
          // Remove and Close erase the entry of the loop they cancel, so an entry found here
          // belongs to a newer loop.
          superseded = reconnecting_.contains(id);
        }
        // Removed while the re-dial ran (a leave notice): the new link is dropped. When the
        // new link closed meanwhile and a re-dial of its own took over, that one owns the
        // gateway now, and removing it again would end its re-dial and its link.
        if (!superseded) Remove(id);
        return;
      }
      xlog::Warnf("%d gateway %d reconnect successed", link_number, id);
      lib::sync::MutexLock lock(reconn_mu_);
      // Compares the signal itself, not just the id, so that a newer loop's entry is left alone.
      if (auto it = reconnecting_.find(id); it != reconnecting_.end() && it->second == cancel) {
        reconnecting_.erase(it);
      }
      return;
    }
    xlog::Errorf("%d failed to reconnect gateway server %d err: %s", link_number, id,
                 r.error().text());
    if (stop_.IsClosed()) continue;
    // Waits on the loop's own signal, so Remove and Close both end the pause at once.
    cancel->WaitFor(settings_.timings.retry_wait);
  }
}

void GategayServerMap::Add(uint32_t server_id, uint32_t server_type, uint32_t gateway_id) {
  lib::sync::WriterMutexLock lock(mu_);
  // Overwrites an earlier relation, so a server has one gateway at a time.
  m_[server_id] = GategayServer{server_type, gateway_id};
}
void GategayServerMap::Del(uint32_t server_id) {
  lib::sync::WriterMutexLock lock(mu_);
  m_.erase(server_id);
}
std::optional<GategayServer> GategayServerMap::Get(uint32_t server_id) {
  lib::sync::ReaderMutexLock lock(mu_);
  auto it = m_.find(server_id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}
void GategayServerMap::Remove(uint32_t gateway_id) {
  lib::sync::WriterMutexLock lock(mu_);
  // With servers 1 and 2 on gateway 5 and server 3 on 6, removing 5 leaves only server 3.
  std::erase_if(m_, [&](const auto& e) { return e.second.GatewayID == gateway_id; });
}
void GategayServerMap::Range(const std::function<void(uint32_t, uint32_t, uint32_t)>& fn) {
  lib::sync::WriterMutexLock lock(mu_);
  for (const auto& [id, g] : m_) fn(id, g.ServerType, g.GatewayID);
}

}  // namespace kovo::platformsdk::gateway
