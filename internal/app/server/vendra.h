// The service's internal RPC service: the `zelsdk` section's preparation (InitVendra), the
// process-wide registry, server and client, the handle whose methods other services call, and
// IPDisable, the one call this service makes to the DDoS-defence service "varnholt".
//
// The internal port authenticates nobody: deployments keep it on the internal network.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "shared/vendra/client.h"
#include "shared/vendra/error.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/server.h"

namespace kovo::server {

struct Backends;

// Set once during start-up, before the tasks that read them start; empty without the section.
extern std::shared_ptr<shared::vendra::Registry> vendraRegistry;
extern std::shared_ptr<shared::vendra::Server> vendraServer;
extern std::shared_ptr<shared::vendra::Client> vendraClient;

// Normalises `zelsdk.Addr` (no ":" gets one in front, more than one fails "addr invalid"),
// installs the framework logger and creates vendraRegistry from the section's Nacos settings.
// The snapshots carry the address normalised already (cfg::Prepare), which this leaves as it is.
[[nodiscard]] std::expected<void, shared::vendra::Error> InitVendra(cfg::zelSDKConfig& zelsdk);

// The methods of the internal service, to register under the section's name. They reach the
// stores through `backends`, which must outlive them.
std::vector<shared::vendra::MethodType> VendraHandle(Backends& backends);

// Calls "varnholt.IPDisable" (10-second deadline): the call's error text, the reply's Msg when
// its Status is not 0, else "ok". Without a client: the error "vendra client not initialized".
[[nodiscard]] std::expected<std::string, lib::Error> IPDisable(std::string ip, std::string ext);

// Start-up with a `zelsdk` section: InitVendra, NewServer, Register, NewClient; a failure is
// fatal. Does nothing without the section.
void StartVendra(Backends& backends);
// The serve task beside the Hprose server; "failed to serve vendra: %s" is fatal for anything but
// a closed connection.
void ServeVendra();
// Closes vendraServer when there is one.
void CloseVendra();

}  // namespace kovo::server
