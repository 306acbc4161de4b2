// The gateway links and the server map. `GateManager` keeps one registered link per gateway the
// center announced (or an operator added): by id, and in a round-robin list. It dials a gateway
// only after the center registration succeeded, re-dials a gateway whose link dropped every 5
// seconds until it is back or removed, and sends one message to every gateway.
// `GategayServerMap` records which gateway serves which platform server.
//
// Both are plain objects owned by the platform link; every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "lib/sync/wait_group.h"
#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/socket.h"
#include "shared/xlog/buffer.h"

namespace kovo::platformsdk::gateway {

using shared::gprotocol::Message;
using shared::gprotocol::SocketPtr;

// The waits of dialling and registering; the defaults are the link's fixed timings.
struct Timings {
  std::chrono::milliseconds retry_wait{5000};   // between dial attempts, and between re-dials
  std::chrono::milliseconds center_poll{5000};  // re-check of the center registration
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds register_wait{5000};  // for the 0x7001 reply
  int attempts = 4;
};

struct Settings {
  Timings timings;
  uint32_t version = 0;       // sent in every registration
  uint32_t password_key = 0;  // see GatewayPassword
  int64_t tcp_read_buf = 0;   // 0: 8 MiB
  int64_t tcp_write_buf = 0;  // 0: 8 MiB
  std::vector<uint32_t> ignore_gateway_ids;
};

// One relation: the served server's type and the gateway that serves it.
struct GategayServer {
  uint32_t ServerType = 0;
  uint32_t GatewayID = 0;
  friend bool operator==(const GategayServer&, const GategayServer&) = default;
};

class GategayServerMap {
 public:
  void Add(uint32_t server_id, uint32_t server_type, uint32_t gateway_id);
  void Del(uint32_t server_id);
  std::optional<GategayServer> Get(uint32_t server_id);
  // Deletes every relation whose gateway is `gateway_id`.
  void Remove(uint32_t gateway_id);
  // Calls `fn` (server id, server type, gateway id) for every relation under the map's lock;
  // `fn` must not touch the map.
  void Range(const std::function<void(uint32_t, uint32_t, uint32_t)>& fn);

 private:
  lib::sync::SharedMutex mu_;
  std::map<uint32_t, GategayServer> m_ GUARDED_BY(mu_);
};

class GateManager {
 public:
  // `context` (the center registration's results) and `map` must outlive the manager. Links are
  // tagged with `owner`, which handles their messages, and dispatch by `messages`.
  GateManager(Settings settings, const define::HostContext& context, GategayServerMap& map,
              std::weak_ptr<define::Dispatcher> owner,
              std::shared_ptr<const shared::gprotocol::MessageTable> messages);
  ~GateManager();  // Close
  GateManager(const GateManager&) = delete;
  GateManager& operator=(const GateManager&) = delete;

  // Dials and registers a gateway and adds its link. No error (and no link) for an ignored id
  // and for an id whose connection is already under way. A second link to a connected gateway
  // replaces the first everywhere; the first is closed without re-dial. A link that closes
  // before it was added fails the call and is re-dialled like a dropped one.
  [[nodiscard]] std::expected<void, lib::Error> New(const define::CommonServer& server);
  // Closes the gateway's link (without re-dial), deletes its relations and cancels its re-dial
  // loop. False when a removal of the id is already under way.
  bool Remove(uint32_t gateway_id);
  // The link of a connected gateway id; otherwise (and for 0) the next link in turn; nullptr
  // when no gateway is connected.
  SocketPtr Get(uint32_t id);
  // For 0, the next gateway in turn; for a server without a relation, nullptr; otherwise the
  // link of its gateway, or the next one in turn when that gateway is not connected.
  SocketPtr GetGateway(uint32_t server_id);
  // Calls `fn` with each connected gateway's id and link, in no fixed order. `fn` must not call
  // back into the manager.
  void Range(const std::function<void(uint32_t, const SocketPtr&)>& fn);
  // Encodes `msg` once and writes the same bytes to every gateway link, each with the link's send
  // time-out. Failures are logged ("failed to broadcast gateway: %s"). Returns how many links
  // took the bytes; reaching none is the error "no gateway reached".
  [[nodiscard]] std::expected<size_t, lib::Error> Broadcast(Message msg);
  // Connected gateways.
  size_t Count();

  // Replaces the ignored ids (a configuration reload); links already up stay.
  void SetIgnoreGatewayIDs(std::vector<uint32_t> ids);
  // The center registration succeeded (true) or the center link closed (false); dials wait
  // for true, looking again every center poll and at once when it is set.
  void SetCenterConnectionStatus(bool connected);
  bool CenterConnected() const;

  // Closes every link without re-dial, ends every dial and re-dial under way and waits until
  // they and the links' reading tasks have returned. Later calls of New fail. Idempotent.
  void Close();

 private:
  class LinkNotify;
  // New from a re-dial loop (`redial`: a link closing early is left to that loop).
  [[nodiscard]] std::expected<void, lib::Error> Add(const define::CommonServer& server,
                                                    bool redial);
  // Dials and registers; the link comes back with the registration's outcome.
  std::pair<SocketPtr, std::expected<void, lib::Error>> ConnectGate(
      shared::xlog::Buffer& buf, const define::CommonServer& server);
  bool Ignored(uint32_t id);
  // Waits up to `poll` for the center registration; true when the manager closed meanwhile.
  bool WaitCenter(std::chrono::milliseconds poll);
  // The close handling of a gateway link.
  void OnLinkClosed(uint32_t link_number, const define::CommonServer& server,
                    const SocketPtr& socket);
  // Removes the gateway and dials it again every retry wait until it is back, removed or the
  // manager closes.
  void Redial(uint32_t link_number, const define::CommonServer& server);
  // Runs `fn` on a task of its own that Close waits for; false once closing.
  bool StartTask(std::function<void()> fn);

  const Settings settings_;
  const define::HostContext& context_;
  GategayServerMap& map_;
  const std::weak_ptr<define::Dispatcher> owner_;
  const std::shared_ptr<const shared::gprotocol::MessageTable> messages_;
  shared::gprotocol::StopSignal stop_;  // closed by Close; ends every wait of a dial
  lib::sync::Mutex center_mu_;  // serialises the changes of center_connected_ with its waits
  lib::sync::CondVar center_cv_;
  std::atomic<bool> center_connected_{false};
  std::atomic<uint64_t> index_{0};
  std::atomic<uint32_t> link_numbers_{0};

  lib::sync::SharedMutex mu_;
  std::map<uint32_t, SocketPtr> gates_ GUARDED_BY(mu_);
  std::vector<SocketPtr> randlist_ GUARDED_BY(mu_);  // the round-robin list
  // Links between their dial and their addition, with whether they closed meanwhile.
  std::map<const shared::gprotocol::Socket*, std::pair<SocketPtr, bool>> registering_
      GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;

  lib::sync::WaitGroup flights_;  // calls of New and the links' reading tasks under way

  lib::sync::Mutex ignore_mu_;
  std::vector<uint32_t> ignored_ GUARDED_BY(ignore_mu_);
  lib::sync::Mutex conn_mu_;
  std::set<uint32_t> connecting_ GUARDED_BY(conn_mu_);
  lib::sync::Mutex remove_mu_;
  std::set<uint32_t> removing_ GUARDED_BY(remove_mu_);
  lib::sync::Mutex reconn_mu_;
  // Cancel signal of each gateway's re-dial loop.
  std::map<uint32_t, std::shared_ptr<shared::gprotocol::StopSignal>> reconnecting_
      GUARDED_BY(reconn_mu_);
};

// The password sent to gateways: the center's ParentServerPass, or, when it gave none, the 8
// bytes 00 00 00 00 followed by LE32(server_id ^ key) as 16 lower-case hex digits.
std::string GatewayPassword(const define::ServerInfo& info, uint32_t key);

}  // namespace kovo::platformsdk::gateway
