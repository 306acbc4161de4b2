/*
 * Turns each user operation into a named request with text parameters and hands it to the engine
 * through one shared send step, which reduces the result to success or the engine's error. The
 * free functions check for a missing engine first, then run the same operation on a short-lived
 * object that borrows it.
 */
#include "internal/pkg/user/gameserver.h"

#include <memory>

#include "internal/pkg/user/uuid.h"
#include "lib/gofmt/gofmt.h"

namespace kovo::user {
namespace {

using platformsdk::handler::Params;

std::expected<void, lib::Error> NotUp(std::string_view name) {
  return std::unexpected(lib::gofmt::Errorf("[%s] api not exist", name));
}

}  // namespace

std::expected<void, lib::Error> GameServer::Send(std::string_view name, const Params& p) const {
  auto r = engine_.Call(name, p);
  if (r.err) return std::unexpected(*r.err);
  return {};
}

std::expected<void, lib::Error> GameServer::Kick(uint64_t id, bool closure) const {
  return Send("/user/lock",
              {{"kick", "1"}, {"id", std::to_string(id)}, {"state", closure ? "-1" : "0"}});
}

std::expected<void, lib::Error> GameServer::Notification(const APIReqParams& params) const {
  Params p{{"from", "0"},       {"to", "0"},  {"type", "2"}, {"outlinesave", "0"},
           {"client", "65535"}, {"nick", ""}, {"msg", ""}};
  // Runs after the defaults are in place, so a caller's "type" of "5" replaces "2", and a key
  // without a default, such as "tm", is added.
  for (const auto& [k, v] : params.params()) p[k] = v;
  return Send("/system/msg", p);
}

std::expected<std::string, lib::Error> GameServer::Lock(uint64_t id,
                                                        const std::vector<int64_t>& timeout) const {
  // A single value is sent as given, even 0, while {} and {0, 10} both give 5.
  const int64_t seconds = timeout.size() == 1 ? timeout[0] : 5;
  // Made before sending, because the request and the return value must carry the same key.
  std::string key = NewUUIDHex();
  auto sent = Send("/system/lockuser", {{"lock", "1"},
                                        {"dump", "json"},
                                        {"id", std::to_string(id)},
                                        {"time", std::to_string(seconds)},
                                        {"key", key}});
  if (!sent) return std::unexpected(sent.error());
  return key;
}

// Success means only that the engine reported no error on sending, not that the game server
// confirmed the release.
std::expected<void, lib::Error> GameServer::Unlock(uint64_t id, const std::string& key) const {
  return Send("/system/lockuser",
              {{"lock", "0"}, {"dump", "json"}, {"id", std::to_string(id)}, {"key", key}});
}

std::expected<void, lib::Error> Kick(platformsdk::handler::Engine* engine, uint64_t id,
                                     bool closure) {
  if (!engine) return NotUp("/user/lock");
  return GameServer(*engine).Kick(id, closure);
}

std::expected<void, lib::Error> Notification(platformsdk::handler::Engine* engine,
                                             const APIReqParams& params) {
  if (!engine) return NotUp("/system/msg");
  return GameServer(*engine).Notification(params);
}

std::expected<std::string, lib::Error> Lock(platformsdk::handler::Engine* engine, uint64_t id,
                                            const std::vector<int64_t>& timeout) {
  // NotUp's result has no string to offer, so only its error is carried over.
  if (!engine) return std::unexpected(NotUp("/system/lockuser").error());
  return GameServer(*engine).Lock(id, timeout);
}

std::expected<void, lib::Error> Unlock(platformsdk::handler::Engine* engine, uint64_t id,
                                       const std::string& key) {
  if (!engine) return NotUp("/system/lockuser");
  return GameServer(*engine).Unlock(id, key);
}

}  // namespace kovo::user
