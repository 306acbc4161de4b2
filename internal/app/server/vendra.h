// The service's internal RPC service: the `zelsdk` section's preparation (InitVendra), the
// registry, server and client that start-up makes for the back ends, the handle whose methods
// other services call, and IPDisable, the one call this service makes to the DDoS-defence service
// "varnholt".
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

// Normalises `zelsdk.Addr` (no ":" gets one in front, more than one fails "addr invalid"),
// installs the framework logger and answers the registry of the section's Nacos settings.
// The snapshots carry the address normalised already (cfg::Prepare), which this leaves as it is.
[[nodiscard]] std::expected<std::shared_ptr<shared::vendra::Registry>, shared::vendra::Error>
InitVendra(cfg::zelSDKConfig& zelsdk);

// The methods of the internal service, to register under the section's name. They reach the
// stores through `backends`, which must outlive them.
std::vector<shared::vendra::MethodType> VendraHandle(Backends& backends);

// Calls "varnholt.IPDisable" (10-second deadline) through `client`: the call's error text, the
// reply's Msg when its Status is not 0, else "ok". Without a client: the error "vendra client not
// initialized".
[[nodiscard]] std::expected<std::string, lib::Error> IPDisable(shared::vendra::Client* client,
                                                               std::string ip, std::string ext);

// Start-up with a `zelsdk` section: InitVendra, NewServer, Register, NewClient, each kept in
// `backends`; a failure is fatal. Does nothing without the section.
void StartVendra(Backends& backends);
// The serve task of the backends' internal RPC server beside the Hprose server; "failed to serve
// vendra: %s" is fatal for anything but a closed connection. Nothing without a server.
void ServeVendra(Backends& backends);
// Closes the backends' internal RPC server when there is one.
void CloseVendra(Backends& backends);

}  // namespace kovo::server
