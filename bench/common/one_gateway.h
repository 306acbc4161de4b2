// The platform links of the benchmarks: one gateway connection that every request goes over.
#pragma once

#include <expected>
#include <utility>

#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"

namespace bench {

// Links with only a gateway, connection `s`, serving as server 9001; the user route goes to
// gateway 3001.
class OneGateway : public kovo::platformsdk::handler::Links {
 public:
  explicit OneGateway(shared::gprotocol::SocketPtr s) : s_(std::move(s)) {}
  uint32_t ServerID() const override { return 9001; }
  [[nodiscard]] std::expected<shared::gprotocol::MsgBaseRoute, lib::Error> UserRoute()
      const override {
    return kovo::platformsdk::handler::Engine::GetRouteData(9001, 3001, 3, 0);
  }
  shared::gprotocol::SocketPtr CenterSocket() const override { return nullptr; }
  shared::gprotocol::SocketPtr GatewaySocket(uint32_t) const override { return s_; }
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(
      shared::gprotocol::Message msg) const override {
    return s_->Send(std::move(msg));
  }

 private:
  shared::gprotocol::SocketPtr s_;
};

}  // namespace bench
