// For tests of code that is handed the store's back ends but must not reach them: an operation
// lock on a closed port (every poll fails, so no lock is held and none can be taken), a request
// engine without links (every request fails), no database, a Kafka writer without a producer and
// no log-service project.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/user/dataop.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"

namespace kovo::user {

// Links that reach nobody.
class NoLinks : public platformsdk::handler::Links {
 public:
  uint32_t ServerID() const override { return 0; }
  [[nodiscard]] std::expected<platformsdk::handler::MsgBaseRoute, lib::Error> UserRoute()
      const override {
    return std::unexpected(lib::Error("no links"));
  }
  platformsdk::handler::SocketPtr CenterSocket() const override { return nullptr; }
  platformsdk::handler::SocketPtr GatewaySocket(uint32_t) const override { return nullptr; }
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(
      shared::gprotocol::Message) const override {
    return std::unexpected(lib::Error("no links"));
  }
};

// The lock of a Redis on a closed port; the client dials only when first used.
inline std::unique_ptr<OperationLock> UnreachableLock() {
  lib::redis::Options options;
  options.addr = "127.0.0.1:1";
  auto client = lib::redis::Client::New(options);
  if (!client) return nullptr;
  return std::make_unique<OperationLock>(std::move(*client));
}

inline std::shared_ptr<platformsdk::handler::Engine> EngineWithoutLinks() {
  return std::make_shared<platformsdk::handler::Engine>(
      std::make_shared<NoLinks>(), platformsdk::handler::Settings{},
      std::make_shared<shared::gprotocol::MessageTable>());
}

struct OfflineEnds {
  std::unique_ptr<OperationLock> lock = UnreachableLock();
  std::shared_ptr<platformsdk::handler::Engine> engine = EngineWithoutLinks();
  KafkaWriter kafka{nullptr, [] { return std::string(); }};
  Lookup users{*lock, nullptr, nullptr, *engine};
  DataOps data{users, kafka, nullptr};
};

}  // namespace kovo::user
