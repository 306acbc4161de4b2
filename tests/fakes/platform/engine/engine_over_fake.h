// A request engine over one gateway link to a FakePlatform: what tests and benchmarks of code that
// calls the platform start from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"
#include "tests/fakes/platform/servers.h"

namespace tests::fakes::platform {

class EngineOverFake {
 public:
  // This server's id towards the fake, and the route of its user-server requests.
  static constexpr uint32_t kServerID = 9001;

  // Dials `fake`, accepts the link on its side, runs the link's reader and makes an engine with
  // every request type and `req_timeout`; the error names the step that failed.
  [[nodiscard]] static std::expected<std::unique_ptr<EngineOverFake>, std::string> Start(
      FakePlatform& fake, std::chrono::milliseconds req_timeout = std::chrono::seconds(10));
  // Closes the link and joins its reader.
  ~EngineOverFake();
  EngineOverFake(const EngineOverFake&) = delete;
  EngineOverFake& operator=(const EngineOverFake&) = delete;

  const std::shared_ptr<kovo::platformsdk::handler::Engine>& engine() const { return engine_; }
  const shared::gprotocol::SocketPtr& socket() const { return socket_; }

 private:
  EngineOverFake() = default;

  shared::gprotocol::SocketPtr socket_;
  std::thread reader_;
  std::shared_ptr<kovo::platformsdk::handler::Engine> engine_;
};

}  // namespace tests::fakes::platform
