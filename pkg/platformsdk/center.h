// The center link: `Init` keeps the platform section (and, with automatic server-name expansion,
// opens the lease Redis), `Connect` dials the center, registers this service as a login server
// (type 4) and records the id and settings the center hands back. Losing the link afterwards
// ends the process: the center-close callback runs, and ten seconds later the process exits with
// status 1.
//
// Start-up order: the request engine enters its dispatch ids, then `RegisterCenterHandlers`,
// then `Init`, then `Connect`; a failure of either is fatal to start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "pkg/platformsdk/define/define.h"

namespace kovo::platformsdk {

// Keeps `config` for the life of the process. With `EnableAutoExpand`: keeps the candidate names
// when exactly one list is given, requires `Redis.Addr` ("after enable automatic expansion, must
// set the redis address") and pings the lease Redis ("failed to init redis client: %s").
[[nodiscard]] std::expected<void, lib::Error> Init(
    define::Config config, std::vector<std::vector<define::ServerName>> server_names = {});

// Dials the center (4 attempts 2 seconds apart), starts the link's tasks and registers. A call
// while another runs returns no error and does nothing. The error of the last attempt, of the
// address or of the registration is returned.
[[nodiscard]] std::expected<void, lib::Error> Connect();

// Sends the registration on the center link and reads the reply; the server id the center gave.
[[nodiscard]] std::expected<uint32_t, lib::Error> RegisterCenter();

// This service's id as the last registration returned it; 0 before.
uint32_t CurrentServerID();

// Enters the center's dispatch entries (0x7001, the notices, 0x5002, 0x7012, 0x7013). Call after
// the request engine entered its ids, so that 0x5002 reaches the server-command handler.
void RegisterCenterHandlers();

// The fixed timings of the center link and the end of the process; tests shorten and divert.
struct CenterTimings {
  std::chrono::milliseconds retry_wait{2000};
  std::chrono::milliseconds register_wait{5000};
  std::chrono::milliseconds reply_offer_wait{1000};
  std::chrono::milliseconds exit_delay{10000};
  std::chrono::milliseconds lease_retry{1000};
  std::chrono::milliseconds lease_renew{1000};
};
void SetCenterTimingsForTest(CenterTimings t);
// How long a register reply waits to be taken by a registration.
std::chrono::milliseconds CenterReplyOfferWait();
// Called instead of ending the process after the center link is lost.
void SetExitHookForTest(std::function<void(int)> hook);
// Fresh link state for an in-process test; stops the lease renewals.
void ResetForTest();

}  // namespace kovo::platformsdk
