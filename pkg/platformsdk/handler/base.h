// Shared parts of the request types: ids and flag, the link choices and the routes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platformsdk/handler/handler.h"

namespace kovo::platformsdk::handler {

inline constexpr uint8_t kFlagRouted = 0x88;  // a route header follows; compression only

class BaseHandler : public IHandler {
 public:
  // `flag` 0 keeps the default flag.
  BaseHandler(uint16_t req_id, std::vector<uint16_t> reply_ids, uint8_t flag)
      : req_id_(req_id), reply_ids_(std::move(reply_ids)), flag_(flag) {}

  std::pair<uint8_t, bool> GetFlag(handleContext&) const override { return {flag_, flag_ != 0}; }
  std::vector<uint16_t> GetMsgReplyID() const override { return reply_ids_; }
  uint16_t GetReqMsgID() const override { return req_id_; }
  // Requests that read nothing of their reply give nothing.
  Result Handler(handleContext&, const Message&) const override { return Result{}; }

 protected:
  static std::pair<SocketPtr, bool> AnyGateway(handleContext& ctx) {
    return {ctx.engine().links().GatewaySocket(0), false};
  }
  static std::pair<SocketPtr, bool> GatewayOf(handleContext& ctx, uint32_t server_id) {
    return {ctx.engine().links().GatewaySocket(server_id), false};
  }
  [[nodiscard]] static std::expected<MsgBaseRoute, lib::Error> HallRoute(handleContext& ctx) {
    return ctx.engine().GetHallRouteData(ctx.PGetInt64("hallid"));
  }
  [[nodiscard]] static std::expected<MsgBaseRoute, lib::Error> UserRoute(handleContext& ctx) {
    return ctx.engine().links().UserRoute();
  }

 private:
  const uint16_t req_id_;
  const std::vector<uint16_t> reply_ids_;
  const uint8_t flag_;
};

// The request types in the order the platform registers them.
std::vector<std::pair<std::string, std::shared_ptr<const IHandler>>> UserRequests();
std::shared_ptr<const IHandler> NewSystemMsg();
std::shared_ptr<const IHandler> NewSystemCMD();
std::shared_ptr<const IHandler> NewSystemLockUser();
std::shared_ptr<const IHandler> NewSystemLockRoom();

// A request to the user server, sent through any gateway in turn.
class UserServerHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    return UserRoute(ctx);
  }
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    return AnyGateway(ctx);
  }
};

// A request to the hall server named by "hallid", sent through the gateway that serves it.
class HallServerHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    return HallRoute(ctx);
  }
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    return GatewayOf(ctx, ctx.PGetUint32("hallid"));
  }
};

}  // namespace kovo::platformsdk::handler
