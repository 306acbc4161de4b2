/*
 * Connects the request engine to the process-wide link state of env and gateway. The links object
 * holds no state of its own, so each query sees the sockets and server context of that moment.
 * Start-up copies the configured limits into the engine, registers its handlers and then installs
 * it as the default.
 */
#include "pkg/platformsdk/handler/platform_links.h"

#include "pkg/platformsdk/define/define.h"
#include "pkg/platformsdk/env/env.h"
#include "pkg/platformsdk/gateway/gateway.h"

namespace kovo::platformsdk::handler {

namespace {

class PlatformLinks : public Links {
 public:
  uint32_t ServerID() const override {
    auto server = env::CurrentServerContext().Server();
    // With no current server the id reads as 0.
    return server ? server->ServerID : 0;
  }
  std::expected<MsgBaseRoute, lib::Error> UserRoute() const override {
    return define::GetUserRouteData(env::CurrentServerContext());
  }
  SocketPtr CenterSocket() const override { return env::CenterSocket(); }
  SocketPtr GatewaySocket(uint32_t server_id) const override {
    return gateway::GetGateway(server_id);
  }
  std::expected<void, lib::Error> Broadcast(Message msg) const override {
    auto n = gateway::Manager().Broadcast(std::move(msg));
    if (!n) return std::unexpected(n.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<Links> NewPlatformLinks() { return std::make_shared<PlatformLinks>(); }

std::shared_ptr<Engine> InitPlatformEngine() {
  Settings s;
  // Without a configuration the defaults of Settings stay in force.
  if (auto conf = env::Conf()) {
    s.req_timeout = std::chrono::seconds(conf->ReqTimeout);
    s.slowlog_send_ms = conf->SlowLogSendTimeout;
    s.slowlog_recv_ms = conf->SlowLogRecvTimeout;
  }
  auto engine = std::make_shared<Engine>(NewPlatformLinks(), s);
  // Handlers go in before SetDefault, so a user of the default engine finds them registered.
  engine->RegisterAll();
  SetDefault(engine);
  return engine;
}

}  // namespace kovo::platformsdk::handler
