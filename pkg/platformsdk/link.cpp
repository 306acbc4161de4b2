/*
 * Free functions that forward to the env and gateway modules, so code sending platform requests
 * can find its link without holding the objects that own it.
 */
#include "pkg/platformsdk/link.h"

#include "pkg/platformsdk/env/env.h"
#include "pkg/platformsdk/gateway/gateway.h"

namespace kovo::platformsdk {

shared::gprotocol::SocketPtr CenterLink() { return env::CenterSocket(); }
// Id 0 asks for no particular gateway.
shared::gprotocol::SocketPtr AnyGateway() { return gateway::Manager().Get(0); }
shared::gprotocol::SocketPtr GatewayForServer(uint32_t server_id) {
  return gateway::GetGateway(server_id);
}
std::expected<size_t, lib::Error> BroadcastGateways(shared::gprotocol::Message msg) {
  return gateway::Manager().Broadcast(std::move(msg));
}
std::shared_ptr<const define::CommonServer> UserServer() {
  return env::CurrentServerContext().UserServer();
}

}  // namespace kovo::platformsdk
