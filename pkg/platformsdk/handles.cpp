#include "pkg/platformsdk/handles.h"

#include <stdexcept>

#include "pkg/platformsdk/center.h"
#include "pkg/platformsdk/env/env.h"
#include "pkg/platformsdk/gateway/gateway.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

namespace {

std::string RawText(const gp::Bytes& body) { return std::string(body.begin(), body.end()); }

void NewGateway(const define::CommonServer& server) {
  if (auto r = gateway::Manager().New(server); !r) xlog::Errorf("%s", r.error().text());
}

}  // namespace

void registerServerReply(const SocketPtr& socket, const Message& msg) {
  auto slot = socket->FindReplySlot(define::MsgIDRegisterServerReply);
  if (slot && slot->Offer(msg, CenterReplyOfferWait())) return;
  // The reply carries the center's passwords: only its name, id, GUID and length are logged.
  const gp::Bytes& body = msg.GetBody();
  gp::UUID guid;
  if (body.size() >= 16) std::copy(body.begin(), body.begin() + 16, guid.bytes.begin());
  xlog::exposeLogger().Error("registerServerReply recv timeout",
                             {{"msg", lib::gofmt::Arg::String("registerServerReply")},
                              {"id", lib::gofmt::Arg::Uint(msg.GetMessageID(), 16)},
                              {"guid", lib::gofmt::Arg::String(guid.Str())},
                              {"len", lib::gofmt::Arg::Int(static_cast<int64_t>(body.size()))}});
}

void serverHandshakeNotify(const SocketPtr&, const Message& msg) {
  auto s = define::CommonServer::FromBytes(msg.GetBody());
  if (!s) {
    xlog::Errorf("%s", s.error().text());
    return;
  }
  switch (s->ServerType) {
    case define::ServerTypeUser:
      env::CurrentServerContext().SetUserServer(std::make_shared<const define::CommonServer>(*s));
      break;
    case define::ServerTypeHall:
      if (s->ServerID == 0 || s->ServerPort == 0 || s->ServerIP == 0) {
        xlog::Errorf("handshake param error: %s", RawText(msg.GetBody()));
      }
      break;
    case define::ServerTypeGateway:
      NewGateway(*s);
      break;
    default:
      break;
  }
}

void serverJoinPlatform(const SocketPtr&, const Message& msg) {
  auto s = define::CommonServer::FromBytes(msg.GetBody());
  if (!s) {
    xlog::Errorf("%s", s.error().text());
    return;
  }
  switch (s->ServerType) {
    case define::ServerTypeUser:
      env::CurrentServerContext().SetUserServer(std::make_shared<const define::CommonServer>(*s));
      break;
    case define::ServerTypeLogin: {
      // Answered on the center link, whatever link the notice came on.
      gp::Message reply = gp::NewMessage(define::MsgIDReplyHandshake);
      gp::Bytes body;
      gp::AppendLE(body, s->ServerID);
      gp::AppendLE(body, s->ServerType);
      reply.SetBody(std::move(body));
      gp::SocketPtr center = env::CenterSocket();
      std::expected<void, lib::Error> sent =
          center ? center->Send(std::move(reply))
                 : std::unexpected(lib::Error("center link not connected"));
      if (!sent) {
        xlog::Errorf("failed reply server %d handshake: %s", s->ServerID, sent.error().text());
      }
      break;
    }
    case define::ServerTypeGateway:
      NewGateway(*s);
      break;
    default:
      break;
  }
}

void serverLeavePlatform(const SocketPtr&, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  if (body.size() < 8) {
    xlog::Errorf("unexpected EOF");
    return;
  }
  const uint32_t id = gp::GetUint32(body, 0);
  const uint32_t type = gp::GetUint32(body, 4);
  if (type == define::ServerTypeUser) {
    env::CurrentServerContext().SetUserServer(nullptr);
  } else if (type == define::ServerTypeGateway) {
    (void)gateway::Manager().Remove(id);
  }
}

void serverSetting(const SocketPtr&, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  if (body.size() < 4) return;
  const uint32_t count = gp::GetUint32(body, 0);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + define::TagClientVersionInfo::kSize > body.size()) {
      xlog::Errorf("client version decode error %v", body);
      return;
    }
    define::TagClientVersionInfo v;
    v.Version = gp::GetUint64(body, pos);
    v.SupportVersion = gp::GetUint64(body, pos + 8);
    v.ClientType = gp::GetUint16(body, pos + 16);
    env::CurrentServerContext().SetClientVersion(v);
    pos += define::TagClientVersionInfo::kSize;
  }
}

void serverManaged(const SocketPtr& socket, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  const uint32_t id = gp::GetUint32(body, 0);
  const uint32_t type = gp::GetUint32(body, 4);
  // The serving gateway is the one whose link carried the notice; a link without a gateway id
  // (the center link) cannot name one.
  std::any ctx = socket->GetContext();
  const uint32_t* gateway_id = std::any_cast<uint32_t>(&ctx);
  if (gateway_id == nullptr) throw std::runtime_error("relation notice on a link without gateway id");
  gateway::AddGatewayRelation(id, type, *gateway_id);
  xlog::Infof("server & gateway relation added, serverid: %d, type: %d, gateid: %d", id, type,
              *gateway_id);
}

void serverUnmanaged(const SocketPtr&, const Message& msg) {
  const uint32_t id = gp::GetUint32(msg.GetBody(), 0);
  auto rel = gateway::GetGatewayRelation(id);
  gateway::DelGatewayRelation(id);
  if (rel) {
    xlog::Infof("server & gateway relation removed, serverid: %d, type: %d, gateid: %d", id,
                rel->ServerType, rel->GatewayID);
  } else {
    xlog::Infof("server & gateway relation removed, serverid: %d", id);
  }
}

void serverCommond(const SocketPtr& socket, const Message& msg) {
  if (static_cast<int>(msg.GetHeader().Len) - 8 < 2) {
    xlog::Errorf("param error");
    return;
  }
  const gp::Bytes& body = msg.GetBody();
  if (body.size() < 2) {
    xlog::Errorf("unexpected EOF");
    return;
  }
  const uint16_t target = gp::GetUint16(body, 0);
  const uint32_t own = CurrentServerID();
  if (uint32_t{target} != own) {
    xlog::Errorf("recv server cmd error, server mismatch, hostServerID: %d, targetServerID: %d",
                 own, target);
    return;
  }
  auto [units, used] = gp::GetUint16Slice(body, 2);
  const std::string cmd = define::UTF16ToString(units);
  const uint16_t reply_switch = gp::GetUint16(body, 2 + used);
  if (cmd.empty()) {
    xlog::Errorf("cmd empty");
    return;
  }
  if (!cmd.starts_with("lua")) {
    xlog::Errorf("cmd not supported: %s", cmd);
    return;
  }
  // Accepted; nothing is run.
  if (reply_switch == 0) return;
  gp::Message reply = gp::NewMessage(define::MsgIDRouteServerCommandReply);
  gp::Bytes out(2 + 512, 0);
  gp::PutLE(out.data(), target);
  reply.SetBody(std::move(out));
  if (auto sent = socket->Send(std::move(reply)); !sent) xlog::Errorf("%s", sent.error().text());
}

void RegisterCenterHandlers() {
  gp::RegHandler(define::MsgIDRegisterServerReply, registerServerReply);
  gp::RegHandler(define::MsgIDServerHandshakeNotify, serverHandshakeNotify);
  gp::RegHandler(define::MsgIDServerSetting, serverSetting);
  gp::RegHandler(define::MsgIDServerJoinPlatform, serverJoinPlatform);
  gp::RegHandler(define::MsgIDServerLeavePlatform, serverLeavePlatform);
  gp::RegHandler(define::MsgIDRouteServerCommand, serverCommond);
  gp::RegHandler(define::MsgIDServerManaged, serverManaged);
  gp::RegHandler(define::MsgIDServerUnmanaged, serverUnmanaged);
  gp::RegHandler(define::MsgIDIgnored1, [](const SocketPtr&, const Message&) {});
  gp::RegHandler(define::MsgIDIgnored2, [](const SocketPtr&, const Message&) {});
}

}  // namespace kovo::platformsdk
