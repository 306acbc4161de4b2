// The request engine over the process's platform link: the center link and the HostContext of the
// center registration, the gateway manager and the server map.
#pragma once

#include <memory>

#include "pkg/platformsdk/handler/handler.h"

namespace kovo::platformsdk::handler {

// Links over the process-wide link state.
std::shared_ptr<Links> NewPlatformLinks();

// An engine over the process-wide links with the request time-out and slow-log limits of the
// configuration kept by `Init`, its fifteen request types registered and installed as the
// process-wide engine. Call before the center link enters its dispatch entries.
std::shared_ptr<Engine> InitPlatformEngine();

}  // namespace kovo::platformsdk::handler
