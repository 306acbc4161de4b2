// The process-wide state of the platform link: the configuration given to `Init`, the center
// link and the `HostContext`. Every accessor is safe from any thread.
#pragma once

#include <memory>

#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/socket.h"

namespace kovo::platformsdk::env {

// The configuration kept by `Init`; an empty Config before.
std::shared_ptr<const define::Config> Conf();
void SetConf(define::Config conf);

// The center link; nullptr before `Connect` made it.
shared::gprotocol::SocketPtr CenterSocket();
void SetCenterSocket(shared::gprotocol::SocketPtr socket);

// The link state, made at process start.
define::HostContext& CurrentServerContext();

// Fresh state for an in-process test: empty Conf, no center link, a new HostContext.
void ResetForTest();

}  // namespace kovo::platformsdk::env
