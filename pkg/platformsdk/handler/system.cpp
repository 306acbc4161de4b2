// The four system requests: a system message to one user or everybody, a command to a platform
// server, the platform's lock on a user, and the locks of a room.
#include <time.h>

#include "lib/gofmt/gofmt.h"
#include "pkg/platformsdk/handler/base.h"

namespace kovo::platformsdk::handler {

namespace gp = shared::gprotocol;
using gp::AppendLE;

namespace {

using BodyResult = std::expected<std::pair<Bytes, bool>, lib::Error>;

std::unexpected<lib::Error> Refuse(std::string text) {
  return std::unexpected(lib::Error(std::move(text)));
}

// Unix seconds as local time; all zero unless `v` is above 0.
SystemTime CreateTime(int64_t v) {
  SystemTime t;
  if (v <= 0) return t;
  time_t secs = static_cast<time_t>(v);
  struct tm lt {};
  // A time that cannot be converted gives the same all-zero result as no time at all.
  if (localtime_r(&secs, &lt) == nullptr) return t;
  // The C library counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become
  // year 2024, month 1. Milliseconds stay 0, as the input has whole seconds.
  t.Year = static_cast<uint16_t>(lt.tm_year + 1900);
  t.Month = static_cast<uint16_t>(lt.tm_mon + 1);
  t.DayOfWeek = static_cast<uint16_t>(lt.tm_wday);
  t.Day = static_cast<uint16_t>(lt.tm_mday);
  t.Hour = static_cast<uint16_t>(lt.tm_hour);
  t.Minute = static_cast<uint16_t>(lt.tm_min);
  t.Second = static_cast<uint16_t>(lt.tm_sec);
  return t;
}

// "/system/msg"
class handleSystemMsg : public BaseHandler {
 public:
  handleSystemMsg() : BaseHandler(0x5005, {}, kFlagRouted) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    const std::string nick = ctx.PGet("nick");
    const std::string msg = ctx.PGet("msg");
    // The limit counts UTF-8 bytes, and a byte yields at most one UTF-16 unit. 34 bytes therefore
    // leave at least two zero units in the 36-unit field below.
    if (nick.size() > 34) return Refuse("nick invalid");
    // At most 1022 bytes pass, so the 1024-unit field also ends in at least two zeros.
    if (msg.empty() || msg.size() >= 1023) return Refuse("msg invalid");
    auto from = ctx.UserID("from", "userid invalid");
    if (!from) return std::unexpected(from.error());
    auto to = ctx.UserID("to", "userid invalid");
    if (!to) return std::unexpected(to.error());
    uint32_t type = ctx.PGetUint32("type");
    // Bit 31 asks for the offline save and is set only with a single receiver; a message to
    // everybody (`to` 0) goes without it.
    if (*to != 0 && ctx.PGetInt64("outlinesave") == 1) type |= 0x80000000u;
    Bytes b;
    AppendLE(b, *from);
    AppendLE(b, *to);
    AppendLE(b, type);
    // A missing "tm" becomes 0, which CreateTime turns into sixteen zero bytes, so the fields
    // behind it keep their offsets.
    WriteSystemTime(b, CreateTime(ctx.PGet("tm").empty() ? 0 : ctx.PGetInt64("tm")));
    AppendLE(b, ctx.PGetUint16("client"));
    AppendFixedUTF16(b, nick, 36);
    AppendFixedUTF16(b, msg, 1024);
    return std::pair{std::move(b), false};
  }
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    if (ctx.PGetUint32("to") != 0) {
      auto r = UserRoute(ctx);
      if (!r) return r;
      // The type is set to 3 whatever UserRoute filled in; the other route fields stay as they
      // came.
      r->ServerType = 3;
      return r;
    }
    // A message to everybody names no destination server, just type 5.
    return Engine::GetRouteData(ctx.engine().OwnServerID16(), 0, 5, 0);
  }
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    const std::string to = ctx.PGet("to");
    if (!to.empty()) {
      // An offline user, or a "to" that names nobody, gets the message through every gateway.
      if (SocketPtr s = ctx.engine().GetHallGatewayByUserID(to)) return {s, false};
    }
    // No single socket, with true beside it, selects sending through every gateway.
    return {nullptr, true};
  }
};

// "/system/cmd"
class handleSystemCMD : public BaseHandler {
 public:
  handleSystemCMD() : BaseHandler(0x5002, {0x500E}, kFlagRouted) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    const std::string cmd = ctx.PGet("cmd");
    // Between 1 and 1024 bytes are accepted, counted before the conversion to UTF-16.
    if (cmd.empty() || cmd.size() > 1024) return Refuse("cmd invalid, size[0,1024]");
    auto id = ctx.ServerIDParam("id");
    if (!id) return std::unexpected(id.error());
    Bytes b;
    AppendLE(b, *id);
    Bytes text = StringToUTF16Bytes(cmd);
    b.insert(b.end(), text.begin(), text.end());
    // The command has no length field, so a zero unit marks its end before the flag word.
    AppendLE(b, uint16_t{0});
    AppendLE(b, static_cast<uint16_t>(*id != 0 ? 0x0020 : 0));
    // The boolean beside the body is true in the same case in which 0x0020 is written: a command
    // that names one server by id.
    return std::pair{std::move(b), *id != 0};
  }
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    return Engine::GetRouteData(ctx.engine().OwnServerID16(), ctx.PGetUint16("id"),
                                ctx.PGetUint16("servertype"), 0);
  }
  // Type 2 goes over the center link. Types 4 and 5 go to every gateway when the id is 0,
  // otherwise only to the gateway of that id, with no fallback if there is none. Other types try
  // the gateway of a non-zero id and fall back to the socket given for id 0.
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    const uint32_t type = ctx.PGetUint32("servertype");
    const uint32_t id = ctx.PGetUint32("id");
    Links& links = ctx.engine().links();
    if (type == 2) return {links.CenterSocket(), false};
    if (type == 4 || type == 5) {
      if (id == 0) return {nullptr, true};
      return {links.GatewaySocket(id), false};
    }
    if (id != 0) {
      if (SocketPtr s = links.GatewaySocket(id)) return {s, false};
    }
    return {links.GatewaySocket(0), false};
  }
  Result Handler(handleContext&, const Message& reply) const override {
    std::string text;
    // The text starts after the first two bytes, so a reply of two bytes or fewer gives an empty
    // text. The whole body is returned beside it either way.
    if (reply.body.size() > 2) {
      auto [units, used] = gp::GetUint16Slice(reply.body, 2);
      (void)used;
      text = UTF16ToString(units);
    }
    return Result{reply.body, std::move(text), std::nullopt};
  }
};

// "/system/lockuser"
class handleSystemLockUser : public UserServerHandler {
 public:
  handleSystemLockUser() : UserServerHandler(0x54F8, {0x54F9}, kFlagRouted) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = ctx.UserID("id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    // Here id 0 is refused, while in "/system/msg" a receiver of 0 means everybody.
    if (*id == 0) return Refuse("userid invalid");
    uint32_t seconds = ctx.PGetUint32("time");
    // A time of 0 is replaced by 10 seconds, so a zero duration never goes out.
    if (seconds == 0) seconds = 10;
    const auto lock = static_cast<uint8_t>(ctx.PGetInt64("lock"));
    Bytes b;
    AppendLE(b, *id);
    AppendLE(b, seconds);
    b.push_back(lock);
    Bytes key = ctx.PGetByte("key");
    b.insert(b.end(), key.begin(), key.end());
    // The key has variable length and comes last, closed by a zero byte. With a key of 3 bytes the
    // body has 4 + 4 + 1 + 3 + 1 = 13 bytes.
    b.push_back(0);
    // True for a lock and false for a release, whose byte is 0.
    return std::pair{std::move(b), lock != 0};
  }
  // Any reply ends the wait; its content is not read, so a refusal by the user server would
  // read as a lock taken.
};

// "/system/lockroom"
class handleSystemLockRoom : public BaseHandler {
 public:
  handleSystemLockRoom() : BaseHandler(0x500A, {}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto server = ctx.ServerIDParam("serverid");
    if (!server) return std::unexpected(server.error());
    Bytes b;
    AppendLE(b, ctx.PGetUint32("room"));
    // Any non-zero value is sent as 1. The body is 6 bytes: four for the room and one for each
    // switch.
    b.push_back(ctx.PGetInt64("join") != 0 ? 1 : 0);
    b.push_back(ctx.PGetInt64("startgame") != 0 ? 1 : 0);
    return std::pair{std::move(b), false};
  }
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    // The server goes into the route as the destination, with type 6, and not into the body. Any
    // gateway may carry the message, since the route names its target.
    return Engine::GetRouteData(ctx.engine().OwnServerID16(), ctx.PGetUint16("serverid"), 6, 0);
  }
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    return AnyGateway(ctx);
  }
};

}  // namespace

// The handler classes above declare no fields; what a request needs comes in through its context,
// so one const instance can serve many requests.
std::shared_ptr<const IHandler> NewSystemMsg() { return std::make_shared<handleSystemMsg>(); }
std::shared_ptr<const IHandler> NewSystemCMD() { return std::make_shared<handleSystemCMD>(); }
std::shared_ptr<const IHandler> NewSystemLockUser() {
  return std::make_shared<handleSystemLockUser>();
}
std::shared_ptr<const IHandler> NewSystemLockRoom() {
  return std::make_shared<handleSystemLockRoom>();
}

}  // namespace kovo::platformsdk::handler
