// The system-command methods: commands to the platform's game, hall, gateway and center servers
// through the platform link's request engine.
#pragma once

#include <map>
#include <string>
#include <tuple>

namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::funcs {

// A server command through the platform request "/system/cmd", `params` passed on unchanged:
// (0, the reply text), (0, "ok") when the request awaits no reply, (1, the request's error text).
// An empty map answers (1, "参数不能为空") and sends nothing; without an engine (the platform
// link is not up), (1, "the platform link is not up"). Waits up to the request time-out.
std::tuple<int, std::string> LuaCMD(platformsdk::handler::Engine* engine,
                                    std::map<std::string, std::string> params);

}  // namespace kovo::funcs
