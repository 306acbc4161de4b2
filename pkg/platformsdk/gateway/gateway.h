// The gateway links and the server map. `GateManager` keeps one registered link per gateway the
// center announced (or an operator added): by id, and in a round-robin list. It dials a gateway
// only after the center registration succeeded, re-dials a gateway whose link dropped every 5
// seconds until it is back or removed, and sends one message to every gateway. `GategayServerMap`
// records which gateway serves which platform server.
//
// One process-wide instance of each; every operation is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "lib/error/error.h"
#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/socket.h"

namespace kovo::platformsdk::gateway {

using shared::gprotocol::Message;
using shared::gprotocol::SocketPtr;

// The waits of dialling and registering. The defaults are the link's fixed timings; tests
// shorten them.
struct Timings {
  std::chrono::milliseconds retry_wait{5000};      // between dial attempts, and between re-dials
  std::chrono::milliseconds center_poll{5000};     // re-check of the center registration
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds register_wait{5000};   // for the 0x7001 reply
  int attempts = 4;
};
void SetTimingsForTest(Timings t);
Timings GetTimings();

// One relation: the served server's type and the gateway that serves it.
struct GategayServer {
  uint32_t ServerType = 0;
  uint32_t GatewayID = 0;
  friend bool operator==(const GategayServer&, const GategayServer&) = default;
};

class GateManager {
 public:
  // Dials and registers a gateway and adds its link. No error (and no link) for an id listed in
  // `ignore_gateway_ids` and for an id whose connection is already under way. A second link to a
  // connected gateway replaces the first everywhere; the first is closed without re-dial.
  [[nodiscard]] std::expected<void, lib::Error> New(const define::CommonServer& server);
  // Closes the gateway's link (without re-dial), deletes its relations and cancels its re-dial
  // loop. False when a removal of the id is already under way.
  bool Remove(uint32_t gateway_id);
  // The link of a connected gateway id; otherwise (and for 0) the next link in turn; nullptr
  // when no gateway is connected.
  SocketPtr Get(uint32_t id);
  // Calls `fn` with each connected gateway's id and link, in no fixed order. `fn` must not call
  // back into the manager.
  void Range(const std::function<void(uint32_t, const SocketPtr&)>& fn);
  // Encodes `msg` once and writes the same bytes to every gateway link, each with the link's send
  // time-out. Failures are logged ("failed to broadcast gateway: %s"). Returns how many links
  // took the bytes; reaching none is the error "no gateway reached".
  [[nodiscard]] std::expected<size_t, lib::Error> Broadcast(Message msg);

  size_t CountForTest();
  // Closes every link (without re-dial), ends every dial and re-dial loop under way, waits until
  // they have returned, and empties the manager. A link that closes while this runs starts no
  // re-dial that outlives it.
  void ResetForTest();

  // The close handling of a gateway link (its notify hook).
  void OnLinkClosed(uint32_t link_number, const define::CommonServer& server,
                    const SocketPtr& socket);

 private:
  // New for a dial that gives up once the manager's epoch is no longer `epoch`.
  std::expected<void, lib::Error> NewInEpoch(const define::CommonServer& server, uint64_t epoch);

  std::shared_mutex mu_;
  std::map<uint32_t, SocketPtr> gates_;  // guarded by mu_
  std::vector<SocketPtr> randlist_;      // guarded by mu_; the round-robin list
  std::atomic<uint64_t> index_{0};
  std::atomic<uint64_t> epoch_{0};  // advanced by ResetForTest; dials of an older epoch give up

  // Calls of New and close handlings under way; ResetForTest waits until none is left.
  class Flight;
  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;  // guarded by flight_mu_

  std::mutex connMu_;
  std::set<uint32_t> connecting_;  // guarded by connMu_
  std::mutex removeMu_;
  std::set<uint32_t> removing_;  // guarded by removeMu_
  std::mutex reconnMu_;
  // Cancel signal of each gateway's re-dial loop; guarded by reconnMu_.
  std::map<uint32_t, std::shared_ptr<shared::gprotocol::StopSignal>> reconnecting_;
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
  // For 0, the next gateway in turn; for a server without a relation, nullptr; otherwise the
  // link of its gateway, or the next one in turn when that gateway is not connected.
  SocketPtr GetSocket(uint32_t server_id);
  void ResetForTest();

 private:
  std::shared_mutex mu_;
  std::map<uint32_t, GategayServer> m_;  // guarded by mu_
};

// The process-wide instances.
GateManager& Manager();
GategayServerMap& ServerMap();

// The center registration succeeded (true) or the center link closed (false); gateway dials wait
// for true.
void SetCenterConnectionStatus(bool connected);
bool CenterConnected();

void AddGatewayRelation(uint32_t server_id, uint32_t server_type, uint32_t gateway_id);
std::optional<GategayServer> GetGatewayRelation(uint32_t server_id);
void DelGatewayRelation(uint32_t server_id);
void RemoveGatewayRelation(uint32_t gateway_id);
void RangeGatewayRelation(const std::function<void(uint32_t, uint32_t, uint32_t)>& fn);
// The link for a request addressed to `server_id` (0 for any gateway); see GetSocket.
SocketPtr GetGateway(uint32_t server_id);

// The gateway id a gateway link carries as its context; 0 for a link without one (the center
// link) or one closed by Remove.
uint32_t LinkGatewayID(const shared::gprotocol::Socket& socket);

// The password sent to gateways: the center's ParentServerPass, or, when it gave none, the 8
// bytes 00 00 00 00 followed by LE32(server_id ^ key) as 16 lower-case hex digits.
std::string GatewayPassword(const define::ServerInfo& info, uint32_t key);

}  // namespace kovo::platformsdk::gateway
