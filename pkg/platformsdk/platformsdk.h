// The platform link: one object that owns the center link, the gateway manager, the server map,
// the lease of an automatically expanded server name and the request engine, and hands the
// engine its links.
//
// `Init` keeps the settings (and, with automatic server-name expansion, opens the lease Redis),
// `Connect` dials the center, registers this service as a login server (type 4) and records the
// id and settings the center hands back; the gateways the center announces are then dialled by
// the manager. Losing the center link afterwards ends the process: the center-close callback
// runs, and ten seconds later the process exits with status 1.
//
// Thread model: `Init` runs once, before anything else; every other member is safe from any
// thread. `Close` (also run by the destructor) ends and waits for every task the object started:
// link readers, dials, re-dials, the lease renewal and the handling of messages in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "lib/sync/wait_group.h"
#include "pkg/platformsdk/define/define.h"
#include "pkg/platformsdk/gateway/gateway.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"

namespace lib::redis {
class Client;
}

namespace kovo::platformsdk {

using shared::gprotocol::Message;
using shared::gprotocol::SocketPtr;

// The fixed timings of the link; tests shorten them.
struct Timings {
  std::chrono::milliseconds retry_wait{2000};        // between center dial attempts
  std::chrono::milliseconds register_wait{5000};     // for the center's register reply
  std::chrono::milliseconds reply_offer_wait{1000};  // a register reply waits this long for a taker
  std::chrono::milliseconds exit_delay{10000};       // from the center loss to the exit
  std::chrono::milliseconds lease_retry{1000};       // between tries of a held name
  std::chrono::milliseconds lease_renew{1000};       // between renewals of the leased name
  gateway::Timings gateway;
};

class Platform final : public handler::Links {
 public:
  // `exit` ends the process after the center link was lost (with status 1); empty: the
  // process's own exit.
  explicit Platform(Timings timings = {}, std::function<void(int)> exit = {});
  ~Platform() override;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Keeps `config`, and builds the request engine with its request time-out and slow-log limits.
  // With `EnableAutoExpand`: keeps the candidate names when exactly one list is given, requires
  // `Redis.Addr` ("after enable automatic expansion, must set the redis address") and pings the
  // lease Redis ("failed to init redis client: %s").
  [[nodiscard]] std::expected<void, lib::Error> Init(
      define::Config config, std::vector<std::vector<define::ServerName>> server_names = {});
  // Dials the center (4 attempts 2 seconds apart), starts the link's tasks and registers. A call
  // while another runs returns no error and does nothing. The error of the last attempt, of the
  // address or of the registration is returned.
  [[nodiscard]] std::expected<void, lib::Error> Connect();
  // Sends the registration on the center link and reads the reply; the server id the center gave.
  [[nodiscard]] std::expected<uint32_t, lib::Error> RegisterCenter();
  // This service's id as the last registration returned it; 0 before.
  uint32_t CurrentServerID() const { return current_server_id_.load(); }
  // A reload of "ignore_gateway_ids": later dials skip these ids; links already up stay.
  void SetIgnoreGatewayIDs(std::vector<uint32_t> ids);

  // A platform request through the engine; "[%s] api not exist" before `Init`.
  handler::Result Call(std::string_view name, const handler::Params& params,
                       const handler::Opdata* opdata = nullptr);
  // The engine; nullptr before `Init`.
  std::shared_ptr<handler::Engine> Engine() const { return engine_; }

  // The configuration kept by `Init`.
  const define::Config& Conf() const { return config_; }
  define::HostContext& CurrentServerContext() { return context_; }
  // The gateway manager; made by `Init`.
  gateway::GateManager& Manager() { return *gates_; }
  gateway::GategayServerMap& GategayServerMap() { return server_map_; }
  // The current user server; nullptr after it left (an all-zero record before it was announced).
  std::shared_ptr<const define::CommonServer> UserServer() const { return context_.UserServer(); }

  // handler::Links
  uint32_t ServerID() const override;
  [[nodiscard]] std::expected<shared::gprotocol::MsgBaseRoute, lib::Error> UserRoute()
      const override;
  SocketPtr CenterSocket() const override;
  SocketPtr GatewaySocket(uint32_t server_id) const override;
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(Message msg) const override;

  // Closes every link without the center-close sequence, stops the lease renewal and waits
  // until every task of the object has returned. Idempotent.
  void Close();

 private:
  class Router;
  class CenterNotify;

  // Message handling, on the task the link dispatched the message to.
  void Dispatch(const SocketPtr& socket, const Message& msg);
  bool DispatchInline(shared::gprotocol::Socket& socket, const Message& msg);
  void OnCenterClosed(shared::gprotocol::Socket& socket);

  // The center's notices and server commands (handles.cpp).
  void registerServerReply(const SocketPtr& socket, const Message& msg);    // 0x7001
  void serverHandshakeNotify(const SocketPtr& socket, const Message& msg);  // 0x7009
  void serverSetting(const SocketPtr& socket, const Message& msg);          // 0x700A
  void serverJoinPlatform(const SocketPtr& socket, const Message& msg);     // 0x7006
  void serverLeavePlatform(const SocketPtr& socket, const Message& msg);    // 0x7007
  void serverCommond(const SocketPtr& socket, const Message& msg);          // 0x5002
  void serverManaged(const SocketPtr& socket, const Message& msg);          // 0x700B
  void serverUnmanaged(const SocketPtr& socket, const Message& msg);        // 0x700C
  // What the handshake and join notices share: the announced server, with a user server
  // recorded and a gateway dialled; nullopt for a short body (logged).
  std::optional<define::CommonServer> Announced(const Message& msg);

  // Leases a server name and starts its renewal.
  [[nodiscard]] std::expected<std::string, lib::Error> getAutoExpandServerName();
  void RenewLease(const std::string& name);

 public:
  // The value of this process's server-name lease.
  const std::string& LeaseValue() const { return lease_value_; }

 private:
  // Runs `fn` on a task of its own that Close waits for.
  bool StartTask(std::function<void()> fn);

  const Timings timings_;
  const std::function<void(int)> exit_;
  define::Config config_;
  std::vector<define::ServerName> server_names_;
  define::HostContext context_;
  gateway::GategayServerMap server_map_;
  std::shared_ptr<Router> router_;  // the owner the links are tagged with
  // The message table of the center and gateway links, filled by the constructor and the engine.
  const std::shared_ptr<shared::gprotocol::MessageTable> messages_;
  std::unique_ptr<gateway::GateManager> gates_;
  std::shared_ptr<handler::Engine> engine_;
  std::shared_ptr<lib::redis::Client> redis_;

  shared::gprotocol::StopSignal stop_;  // closed by Close
  lib::sync::WaitGroup tasks_;          // the center link's reader and other tasks started here
  std::atomic<uint32_t> current_server_id_{0};
  std::atomic<uint32_t> connecting_{0};
  std::atomic<SocketPtr> center_;
  // The value this process stores under its leased name: host name, process id and a random
  // part, so that a renewal tells its own lease from another instance's.
  const std::string lease_value_;
  std::thread lease_renewal_;  // started by the first lease; joined by Close
  bool lease_lost_ = false;    // touched by the renewal thread only; logged once per loss
  lib::sync::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
};

// The instance the service owns; set once by start-up, nullptr before.
void SetDefault(Platform* platform);
Platform* Default();

}  // namespace kovo::platformsdk
