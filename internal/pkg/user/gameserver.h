// The user calls to the game servers over the platform link: kick, system message and the
// game-server user lock with its key. Each sends one named request through the request engine
// and returns the engine's error unchanged. Safe for concurrent use, as the engine is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/pkg/user/apiresult.h"
#include "lib/error/error.h"
#include "pkg/platformsdk/handler/handler.h"

namespace kovo::user {

class GameServer {
 public:
  // `engine` must outlive this object.
  explicit GameServer(platformsdk::handler::Engine& engine) : engine_(engine) {}

  // "/user/lock" with "kick" "1", "id" and "state" "-1" when `closure` is set, else "0".
  [[nodiscard]] std::expected<void, lib::Error> Kick(uint64_t id, bool closure) const;
  // "/system/msg": the defaults "from" "0", "to" "0", "type" "2", "outlinesave" "0", "client"
  // "65535", "nick" "" and "msg" "", then every parameter of `params`, replacing a default of
  // the same key.
  [[nodiscard]] std::expected<void, lib::Error> Notification(const APIReqParams& params) const;
  // "/system/lockuser" with "lock" "1", "dump" "json", "id", "time" (the one time-out given, in
  // seconds; 5 when none or several are given) and "key", a new version-4 UUID as 32 lower-case
  // hex digits. The key, which Unlock takes; on a failure the empty text and the error.
  [[nodiscard]] std::expected<std::string, lib::Error> Lock(
      uint64_t id, const std::vector<int64_t>& timeout = {}) const;
  // "/system/lockuser" with "lock" "0", "dump" "json", "id" and "key".
  [[nodiscard]] std::expected<void, lib::Error> Unlock(uint64_t id, const std::string& key) const;

 private:
  [[nodiscard]] std::expected<void, lib::Error> Send(std::string_view name,
                                                     const platformsdk::handler::Params& p) const;
  platformsdk::handler::Engine& engine_;
};

// The same calls on `engine`; without one (the platform link is not up) they fail with
// "[%s] api not exist".
[[nodiscard]] std::expected<void, lib::Error> Kick(platformsdk::handler::Engine* engine,
                                                   uint64_t id, bool closure);
[[nodiscard]] std::expected<void, lib::Error> Notification(platformsdk::handler::Engine* engine,
                                                           const APIReqParams& params);
[[nodiscard]] std::expected<std::string, lib::Error> Lock(platformsdk::handler::Engine* engine,
                                                          uint64_t id,
                                                          const std::vector<int64_t>& timeout = {});
[[nodiscard]] std::expected<void, lib::Error> Unlock(platformsdk::handler::Engine* engine,
                                                     uint64_t id, const std::string& key);

}  // namespace kovo::user
