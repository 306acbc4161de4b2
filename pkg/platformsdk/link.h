// Where platform requests go out: the center link, any gateway in turn, the gateway that serves a
// given server, every gateway. Replies arrive through the process-wide dispatch table
// (`shared::gprotocol::RegHandler`); a request engine enters its ids there before
// `RegisterCenterHandlers` runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "lib/error/error.h"
#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/socket.h"

namespace kovo::platformsdk {

// The center link; nullptr before `Connect`.
shared::gprotocol::SocketPtr CenterLink();
// The next gateway link in turn; nullptr when none is connected.
shared::gprotocol::SocketPtr AnyGateway();
// The link of the gateway that serves `server_id` (the next one in turn when that gateway is not
// connected); nullptr when no relation names the server. 0 gives the next link in turn.
shared::gprotocol::SocketPtr GatewayForServer(uint32_t server_id);
// Sends `msg` to every gateway (encoded once); how many links took it, or "no gateway reached".
[[nodiscard]] std::expected<size_t, lib::Error> BroadcastGateways(shared::gprotocol::Message msg);
// The current user server; nullptr after it left (an all-zero record before it was announced).
std::shared_ptr<const define::CommonServer> UserServer();

}  // namespace kovo::platformsdk
