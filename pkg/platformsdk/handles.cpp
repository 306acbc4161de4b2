/*
 * Turns incoming notices into changes of the platform's shared state: the user server and client
 * versions in context_, the gateways in gates_, and the gateway serving each server in
 * server_map_. Handshake and join notices both pass through Announced, which decodes the server
 * and records or dials it, before each adds its own step. Leave and unmanaged notices take such
 * entries out again. The register reply changes none of this state: it goes to whoever waits in
 * the socket's reply slot.
 */
#include <stdexcept>

#include "pkg/platformsdk/platformsdk.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

namespace {

// Texts from the platform as log lines carry them: at most the first 256 bytes, with the whole
// length after a longer one, so that a huge command or body cannot flood the log.
constexpr size_t kLoggedTextBytes = 256;
std::string Clip(std::string_view text) {
  if (text.size() <= kLoggedTextBytes) return std::string(text);
  // The size check above keeps text[cut] in range. With 100 three-byte characters, byte 256 is the
  // second byte of the 86th, so cut steps back to 255 and 85 whole characters remain.
  size_t cut = kLoggedTextBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return lib::gofmt::Sprintf("%s... (%d bytes)", text.substr(0, cut), text.size());
}
std::string RawText(const gp::Bytes& body) {
  return Clip(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace

void Platform::registerServerReply(const SocketPtr& socket, const Message& msg) {
  auto slot = socket->FindReplySlot(define::MsgIDRegisterServerReply);
  // Offer waits up to reply_offer_wait for a taker, so a reply that arrives slightly before its
  // reader is not lost. Only an untaken reply reaches the log entry below.
  if (slot && slot->Offer(msg, timings_.reply_offer_wait)) return;
  // The reply carries the center's passwords: only its name, id, GUID and length are logged.
  const gp::Bytes& body = msg.GetBody();
  gp::UUID guid;
  // A body under 16 bytes has no whole GUID to copy; the entry is still logged, with its length.
  if (body.size() >= 16) std::copy(body.begin(), body.begin() + 16, guid.bytes.begin());
  xlog::exposeLogger().Error("registerServerReply recv timeout",
                             {{"msg", lib::gofmt::Arg::String("registerServerReply")},
                              {"id", lib::gofmt::Arg::Uint(msg.GetMessageID(), 16)},
                              {"guid", lib::gofmt::Arg::String(guid.Str())},
                              {"len", lib::gofmt::Arg::Int(static_cast<int64_t>(body.size()))}});
}

// An empty result means only that the body did not decode. A gateway that New refuses is logged
// here and still returned to the caller.
std::optional<define::CommonServer> Platform::Announced(const Message& msg) {
  auto s = define::CommonServer::FromBytes(msg.GetBody());
  if (!s) {
    xlog::Errorf("%s", s.error().text());
    return std::nullopt;
  }
  if (s->ServerType == define::ServerTypeUser) {
    // A new immutable record replaces the old one, so a reader still holding the earlier pointer
    // keeps consistent data.
    context_.SetUserServer(std::make_shared<const define::CommonServer>(*s));
  } else if (s->ServerType == define::ServerTypeGateway) {
    if (auto r = gates_->New(*s); !r) xlog::Errorf("%s", r.error().text());
  }
  return *s;
}

void Platform::serverHandshakeNotify(const SocketPtr&, const Message& msg) {
  auto s = Announced(msg);
  if (s && s->ServerType == define::ServerTypeHall &&
      (s->ServerID == 0 || s->ServerPort == 0 || s->ServerIP == 0)) {
    xlog::Errorf("handshake param error: %s", RawText(msg.GetBody()));
  }
}

// Only a joining login server is answered: id 77 with type 4 gives an eight-byte body holding 77,
// then 4, both little-endian.
void Platform::serverJoinPlatform(const SocketPtr&, const Message& msg) {
  auto s = Announced(msg);
  if (!s || s->ServerType != define::ServerTypeLogin) return;
  // Answered on the center link, whatever link the notice came on.
  gp::Message reply = gp::NewMessage(define::MsgIDReplyHandshake);
  gp::Bytes body;
  gp::AppendLE(body, s->ServerID);
  gp::AppendLE(body, s->ServerType);
  reply.SetBody(std::move(body));
  gp::SocketPtr center = CenterSocket();
  // A missing center link becomes an error value, so it shares the log line below with a failed
  // send.
  std::expected<void, lib::Error> sent =
      center ? center->Send(std::move(reply))
             : std::unexpected(lib::Error("center link not connected"));
  if (!sent) xlog::Errorf("failed reply server %d handshake: %s", s->ServerID, sent.error().text());
}

void Platform::serverLeavePlatform(const SocketPtr&, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  if (body.size() < 8) {
    xlog::Errorf("unexpected EOF");
    return;
  }
  const uint32_t id = gp::GetUint32(body, 0);
  const uint32_t type = gp::GetUint32(body, 4);
  if (type == define::ServerTypeUser) {
    context_.SetUserServer(nullptr);
  } else if (type == define::ServerTypeGateway) {
    (void)gates_->Remove(id);
  }
}

void Platform::serverSetting(const SocketPtr&, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  if (body.size() < 4) return;
  const uint32_t count = gp::GetUint32(body, 0);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // Checked per record, since count comes from the sender. If three are announced and two
    // present, the first two stay applied and the third ends the loop with a log line.
    if (pos + define::TagClientVersionInfo::kSize > body.size()) {
      xlog::Errorf("client version decode error %v", Clip(lib::gofmt::Sprintf("%v", body)));
      return;
    }
    define::TagClientVersionInfo v;
    v.Version = gp::GetUint64(body, pos);
    v.SupportVersion = gp::GetUint64(body, pos + 8);
    v.ClientType = gp::GetUint16(body, pos + 16);
    context_.SetClientVersion(v);
    pos += define::TagClientVersionInfo::kSize;
  }
}

void Platform::serverManaged(const SocketPtr& socket, const Message& msg) {
  const gp::Bytes& body = msg.GetBody();
  const uint32_t id = gp::GetUint32(body, 0);
  const uint32_t type = gp::GetUint32(body, 4);
  // The serving gateway is the one whose link carried the notice; a link without a gateway id
  // (the center link) cannot name one.
  const uint32_t gateway_id = define::LinkGatewayID(*socket);
  // Thrown before Add, so a refused notice leaves the map unchanged.
  if (gateway_id == 0) throw std::runtime_error("relation notice on a link without gateway id");
  server_map_.Add(id, type, gateway_id);
  xlog::Infof("server & gateway relation added, serverid: %d, type: %d, gateid: %d", id, type,
              gateway_id);
}

void Platform::serverUnmanaged(const SocketPtr&, const Message& msg) {
  const uint32_t id = gp::GetUint32(msg.GetBody(), 0);
  // Read before Del, because the log line needs the type and gateway of the relation being
  // deleted.
  auto rel = server_map_.Get(id);
  server_map_.Del(id);
  if (rel) {
    xlog::Infof("server & gateway relation removed, serverid: %d, type: %d, gateid: %d", id,
                rel->ServerType, rel->GatewayID);
  } else {
    xlog::Infof("server & gateway relation removed, serverid: %d", id);
  }
}

void Platform::serverCommond(const SocketPtr& socket, const Message& msg) {
  // The subtraction is signed: a Len of 5 gives -3 and is rejected.
  if (static_cast<int>(msg.GetHeader().Len) - 8 < 2) {
    xlog::Errorf("param error");
    return;
  }
  const gp::Bytes& body = msg.GetBody();
  // Len can pass the check above while the body is empty, as with a routed message, so the body is
  // measured too.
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
  // `used` counts the text's bytes with its closing zero unit. For "lua" that is 8, which puts the
  // reply switch at offset 10.
  auto [units, used] = gp::GetUint16Slice(body, 2);
  const std::string cmd = define::UTF16ToString(units);
  const uint16_t reply_switch = gp::GetUint16(body, 2 + used);
  if (cmd.empty()) {
    xlog::Errorf("cmd empty");
    return;
  }
  // The match is case-sensitive: "LUA x" is refused.
  if (!cmd.starts_with("lua")) {
    xlog::Errorf("cmd not supported: %s", Clip(cmd));
    return;
  }
  // Accepted; nothing is run.
  if (reply_switch == 0) return;
  gp::Message reply = gp::NewMessage(define::MsgIDRouteServerCommandReply);
  // The answer has a fixed size of 514 bytes: the target id, then 512 zero bytes. It returns on
  // the link that brought the command, unlike the join answer.
  gp::Bytes out(2 + 512, 0);
  gp::PutLE(out.data(), target);
  reply.SetBody(std::move(out));
  if (auto sent = socket->Send(std::move(reply)); !sent) xlog::Errorf("%s", sent.error().text());
}

}  // namespace kovo::platformsdk
