// The eleven user requests: "/user", "/user/getinfo", the two prop operations, the profile,
// region, account-type, lock, kick and command notices, and the online counts.
#include <locale.h>
#include <wctype.h>

#include "lib/gofmt/gofmt.h"
#include "pkg/platformsdk/handler/base.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk::handler {

namespace gp = shared::gprotocol;
using gp::AppendLE;
using gp::GetUint32;
using gp::GetUint64;
using lib::gofmt::Sprintf;

namespace {

using BodyResult = std::expected<std::pair<Bytes, bool>, lib::Error>;

// Ends a GetMsgBody early. Send puts the request name and "failed to get message body: " before
// the text, so a kick without a room reads "[/user/kick] failed to get message body: roomid
// invalid".
std::unexpected<lib::Error> Refuse(std::string text) {
  return std::unexpected(lib::Error(std::move(text)));
}

// Gives a Result with an empty body, no value and the error set. Await returns a Handler's Result
// unchanged, so these texts reach the caller without the request name in front.
Result Fail(std::string text) { return Result{{}, {}, lib::Error(std::move(text))}; }

// The error a reader of a fixed record gives for a body that is too short.
std::string ShortReadText(size_t have) { return have == 0 ? "EOF" : "unexpected EOF"; }

lib::gofmt::Arg BodyArg(const Bytes& b) {
  return lib::gofmt::Arg::Bytes(std::string(b.begin(), b.end()));
}

// Appends the received bytes to the error. Replies whose failure text should not carry the body
// call Fail with ShortReadText instead.
Result DecodeFailure(const Bytes& body) {
  return Fail(Sprintf("failed to decode response data: %s, body: %v", ShortReadText(body.size()),
                      BodyArg(body)));
}

// The user id of `key` with its refusal; 0 is refused as well.
[[nodiscard]] std::expected<uint32_t, lib::Error> NonZeroUserID(handleContext& ctx,
                                                                const std::string& key,
                                                                std::string_view refusal) {
  // UserID turns a missing or non-numeric parameter into 0, which the next check refuses. It lets
  // -1 through as 4294967295, and that value passes here too.
  auto id = ctx.UserID(key, refusal);
  if (!id) return id;
  if (*id == 0) return std::unexpected(lib::Error(std::string(refusal)));
  return id;
}

// Lower-cases one UTF-16 unit at a time. The result is left in `units` and its length in
// `units_out`; callers read those, not the returned string.
std::string LowerText(std::string_view s, size_t& units_out, std::vector<uint16_t>& units) {
  // Created once, on the first call, and kept for the life of the process. If the locale cannot be
  // had, the loop below still lowers A to Z and leaves other letters as they are.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  units = StringToUTF16(s);
  for (uint16_t& u : units) {
    if (u >= 'A' && u <= 'Z') {
      u = static_cast<uint16_t>(u + 32);
    } else if (u >= 0x80 && (u < 0xD800 || u >= 0xE000) && loc != static_cast<locale_t>(0)) {
      // Surrogates were kept out by the condition above: half of a pair has no lower case of its
      // own, so characters beyond U+FFFF stay unchanged. A mapping that would not fit one unit is
      // dropped as well, which keeps the unit count the same.
      wint_t l = towlower_l(u, loc);
      if (l < 0x10000) u = static_cast<uint16_t>(l);
    }
  }
  units_out = units.size();
  return {};
}

// "/user"
class handleUser : public HallServerHandler {
 public:
  // The reply normally carries 0x562D. A message that comes back with the request's own 0x562C
  // never reaches Handler, because Await turns it into "user not exist" for this name.
  handleUser() : HallServerHandler(0x562C, {0x562D}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    std::array<uint8_t, 16> guid;
    if (!DecodeGUIDText(ctx.PGet("code"), guid)) return Refuse("code invalid");
    Bytes b;
    // The body is 25 bytes: 4 for the id, 4 for the cache time, 16 for the GUID and 1 for the
    // flag. The true returned with it makes Send enter a reply slot before the message leaves.
    AppendLE(b, *id);
    AppendLE(b, uint32_t{0});  // CacheTime
    b.insert(b.end(), guid.begin(), guid.end());
    b.push_back(0);  // Flag
    return std::pair{std::move(b), true};
  }
  Result Handler(handleContext&, const Message& reply) const override {
    if (reply.body.size() < RespUser::kSize) return DecodeFailure(reply.body);
    RespUser u = ReadRespUser(reply.body);
    // A complete record with user id 0 is the server's way of saying that there is no such user,
    // so it is told apart from a body that is too short.
    if (u.UInfo.UserID == 0) return Fail("user not exist");
    return Result{reply.body, std::move(u), std::nullopt};
  }
};

// "/user/getinfo"
class handleUserGetInfo : public UserServerHandler {
 public:
  handleUserGetInfo() : UserServerHandler(0x54F3, {0x54F4}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    Bytes b;
    // A non-empty "id" wins and "sessionid" is then not looked at, even if the id turns out to be
    // invalid. The id form is 4 bytes long and the session form 16. GetHallGatewayByUserID relies
    // on the id form.
    if (!ctx.PGet("id").empty()) {
      auto id = NonZeroUserID(ctx, "id", "param id error");
      if (!id) return std::unexpected(id.error());
      AppendLE(b, *id);
      return std::pair{std::move(b), true};
    }
    const std::string s = ctx.PGet("sessionid");
    if (s.size() != 32) return Refuse(Sprintf("sessionid invalid(%s)", s));
    std::array<uint8_t, 16> guid;
    if (!DecodeGUIDText(s, guid)) {
      // The hex decoder's text names the first byte that is not a hex digit.
      for (char c : s) {
        // The cast matters: isxdigit is undefined for a negative char, which a byte of 0x80 or
        // above can be where char is signed.
        if (!isxdigit(static_cast<unsigned char>(c))) {
          std::string ch;
          uint32_t cp = static_cast<uint8_t>(c);
          if (cp < 0x80) {
            ch.push_back(c);
          } else {
            // The byte is treated as a code point of its own and written as two UTF-8 bytes. For
            // 0xE9, 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
            ch.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            ch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          return Refuse(Sprintf("sessionid invalid(%s)",
                                Sprintf("encoding/hex: invalid byte: U+%04X '%s'", cp, ch)));
        }
      }
      // Reached when all 32 characters are hex digits and the decoder still refused them; the text
      // itself is shown then.
      return Refuse(Sprintf("sessionid invalid(%s)", s));
    }
    b.assign(guid.begin(), guid.end());
    return std::pair{std::move(b), true};
  }
  Result Handler(handleContext&, const Message& reply) const override {
    // The size test comes first so that the id is not read past the end. Anything under 4 bytes
    // therefore counts as an unknown user, and a decode failure is reported just for a non-zero id
    // followed by a cut record.
    if (reply.body.size() < 4 || GetUint32(reply.body, 0) == 0) return Fail("user not exist");
    if (reply.body.size() < RespLoginData::kSize) {
      return Fail(Sprintf("failed to decode response data: %s", ShortReadText(reply.body.size())));
    }
    return Result{reply.body, ReadRespLoginData(reply.body), std::nullopt};
  }
};

// "/user/opdata" and "/user/opdataex": the same operation; the second carries a game id, a daily
// flag and, in its reply, a save time.
class handleOpdataBase : public HallServerHandler {
 public:
  // `ex` selects both layouts, request and reply, so it has to match the ids passed with it;
  // UserRequests pairs them. kFlagRouted is not 0, so Send replaces the header flag with it.
  handleOpdataBase(bool ex, uint16_t req, uint16_t reply)
      : HallServerHandler(req, {reply}, kFlagRouted), ex_(ex) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    std::array<uint8_t, 16> guid;
    if (!DecodeGUIDText(ctx.PGet("code"), guid)) return Refuse("code invalid");
    const Opdata* op = ctx.opdata();
    Bytes b;
    AppendLE(b, *id);
    // The count precedes the entries and must equal the number appended below. A call without
    // opdata sends 0 and no entries. Each entry takes 12 bytes, a 4-byte id and an 8-byte value,
    // so two entries add 24.
    AppendLE(b, static_cast<uint32_t>(op ? op->size() : 0));
    if (ex_) AppendLE(b, ctx.PGetUint32("gameid"));
    b.insert(b.end(), guid.begin(), guid.end());
    AppendFixedBytes(b, ctx.PGet("key"), 36);
    // Any non-zero number becomes 1; a missing or unreadable "daily" becomes 0.
    if (ex_) AppendLE(b, static_cast<uint32_t>(ctx.PGetInt64("daily") != 0 ? 1 : 0));
    if (op) {
      for (const auto& [data_id, value] : *op) {
        AppendLE(b, static_cast<uint32_t>(data_id));
        AppendLE(b, static_cast<uint64_t>(value));
      }
    }
    return std::pair{std::move(b), true};
  }
  Result Handler(handleContext&, const Message& reply) const override {
    const Bytes& b = reply.body;
    // The fixed part holds the user id at 0, the entry count at 4 and the result code in its last
    // byte, which is offset 44 in the plain form and 52 in the extended one. Entries follow
    // directly after it.
    const size_t head = ex_ ? 53 : 45;
    if (b.size() < head) return DecodeFailure(b);
    const uint32_t count = GetUint32(b, 4);
    const uint8_t result = b[head - 1];
    // Codes 0 and 4 go on to read the entries, and 4 adds its error at the end. The other codes
    // return here without looking at the entries.
    switch (result) {
      case 0:
      case 4:
        break;
      case 1:
        return Fail("tryagain");
      case 2:
        return Fail("unlogin");
      case 3:
        return Fail("session invalid");
      case 5:
        return Fail("in room");
      default:
        return Fail("unknow");
    }
    RespOpdata values;
    size_t off = head;
    uint32_t read = 0;
    for (; read < count; ++read, off += 20) {
      // Bounds the loop by the bytes present, whatever the count claims. With a count of 3 and a
      // plain body of 85 bytes, entries at 45 and 65 are read, then 85 + 20 exceeds 85 and `read`
      // stays 2.
      if (off + 20 > b.size()) break;
      // An entry is 20 bytes: the id at 0 and the value at 12. The 8 bytes between them are
      // skipped.
      values[GetUint32(b, off)] = static_cast<int64_t>(GetUint64(b, off + 12));
    }
    if (read < count) {
      // The hall server has applied the operation already: keep what the reply holds rather than
      // fail and invite a retry that would apply it twice.
      shared::xlog::Errorf("[%s] reply holds %d of %d entries, userid: %d", Name(), read, count,
                           GetUint32(b, 0));
    } else if (ex_) {
      // All entries were read here, so `off` stands just past the last one and cannot exceed the
      // body size; the subtraction does not wrap. With two entries `off` is 53 + 40 = 93.
      const size_t rest = b.size() - off;
      if (rest >= 2 && rest < SystemTime::kSize) {
        return Fail(Sprintf("failed to decode response data(saveTime): %s, body: %v",
                            ShortReadText(rest), BodyArg(b)));
      }
    }
    Result r{{}, std::move(values), std::nullopt};
    // Sets the error beside the values, not in place of them, so a caller that stops at the error
    // loses the amounts the reply did carry.
    if (result == 4) r.err = lib::Error("out of data");
    return r;
  }

 private:
  const char* Name() const { return ex_ ? "/user/opdataex" : "/user/opdata"; }
  const bool ex_;
};

// "/user/face"
class handleUserFace : public HallServerHandler {
 public:
  // No reply ids, and GetMsgBody returns false: Send gives back an empty Result once the link
  // takes the message, and no Handler runs. The other notices below work the same way.
  handleUserFace() : HallServerHandler(0x5010, {}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = ctx.UserID("id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    const Bytes url = ctx.PGetByte("url");
    const Bytes nick = ctx.PGetUTF16Byte("nick");
    Bytes b;
    // Counts 4 bytes for the id, 1 for the zero after the url, 2 for the zero unit after the nick
    // and 1 for the sex. "hdurl" is not counted and may make the buffer grow.
    b.reserve(4 + url.size() + 1 + nick.size() + 3);
    AppendLE(b, *id);
    b.insert(b.end(), url.begin(), url.end());
    b.push_back(0);
    b.insert(b.end(), nick.begin(), nick.end());
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(ctx.PGetInt64("sex")));
    Bytes hd = ctx.PGetByte("hdurl");
    // The last field is optional: without it the body ends at the sex byte, with no empty string
    // in its place.
    if (!hd.empty()) {
      b.insert(b.end(), hd.begin(), hd.end());
      b.push_back(0);
    }
    return std::pair{std::move(b), false};
  }
};

// "/user/setcity"
class handleUserSetCity : public BaseHandler {
 public:
  // Built on BaseHandler directly because the target comes from "serverid", while
  // HallServerHandler takes route and gateway from "hallid".
  handleUserSetCity() : BaseHandler(0x5013, {0x5014}, kFlagRouted) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "id invalid");
    if (!id) return std::unexpected(id.error());
    // Checked here for GetRouteMsg and GetSocket too. They read the same parameter again without a
    // range check, and Send calls them only after the body was built.
    auto server = ctx.ServerIDParam("serverid");
    if (!server) return std::unexpected(server.error());
    Bytes b;
    // The body is 20 bytes: a zero word, "setcity" with its ending zero (8 bytes), the user id and
    // the city.
    AppendLE(b, uint32_t{0});
    for (char c : std::string_view("setcity")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    AppendLE(b, *id);
    AppendLE(b, ctx.PGetUint32("city"));
    return std::pair{std::move(b), true};
  }
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const override {
    // GetRouteData makes a new GUID on each call, and Send files the reply slot under it. The
    // server type is 0 here, where the "hallid" routes use 5.
    return Engine::GetRouteData(ctx.engine().OwnServerID16(), ctx.PGetUint16("serverid"), 0, 0);
  }
  std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const override {
    return GatewayOf(ctx, ctx.PGetUint16("serverid"));
  }
  // The request id is 0x5013, so Await's test for a returned message does not catch 0x562C and it
  // has to be tested here, before the body is read as a result code.
  Result Handler(handleContext&, const Message& reply) const override {
    // The hall server answers a user it does not hold with the "/user" id.
    if (reply.header.MessageID == 0x562C) return Fail("unlogin");
    if (reply.body.size() < 4) return Fail("unknown");
    switch (GetUint32(reply.body, 0)) {
      case 0:
        return Result{reply.body, true, std::nullopt};
      case 5:
        return Fail("user is in room");
      case 6:
        return Fail("this user cannot be found");
      case 7:
        return Fail("unchanged");
      default:
        return Fail("unknown");
    }
  }
};

// "/user/changetype"
class handleUserChangeType : public UserServerHandler {
 public:
  handleUserChangeType() : UserServerHandler(0x5630, {}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    const std::string name = ctx.PGet("username");
    // The limits count UTF-8 bytes, not characters. Valid UTF-8 never gives more UTF-16 units than
    // it has bytes, so at most 35 of the 36 units below are used and a zero unit ends the name.
    if (name.size() < 6 || name.size() > 35) return Refuse("username invalid");
    Bytes b;
    AppendLE(b, *id);
    std::vector<uint16_t> units;
    size_t n = 0;
    LowerText(name, n, units);
    for (size_t k = 0; k < 36; ++k) AppendLE(b, k < n ? units[k] : uint16_t{0});
    // The field takes 16 bytes whatever "psw" holds, so the two values after it stay at offsets 92
    // and 94: 4 for the id, 72 for the name and 16 here.
    std::array<uint8_t, 16> pwd{};
    const std::string psw = ctx.PGet("psw");
    if (psw.size() == 32) {
      // Decoding stops at the first pair that is not hex; what was decoded stays.
      for (size_t k = 0; k < 16; ++k) {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
        int hi = hex(psw[2 * k]), lo = hex(psw[2 * k + 1]);
        if (hi < 0 || lo < 0) break;
        pwd[k] = static_cast<uint8_t>(hi * 16 + lo);
      }
    }
    b.insert(b.end(), pwd.begin(), pwd.end());
    AppendLE(b, ctx.PGetUint16("userfrom"));
    AppendLE(b, ctx.PGetUint16("is_tolvane"));
    return std::pair{std::move(b), false};
  }
};

// "/user/lock"
class handleUserLock : public UserServerHandler {
 public:
  handleUserLock() : UserServerHandler(0x500C, {}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    Bytes b;
    AppendLE(b, *id);
    // The cast keeps the bits, so a state of -1 goes out as four 0xFF bytes. The whole body is 9
    // bytes.
    AppendLE(b, static_cast<uint32_t>(ctx.PGetInt32("state")));
    b.push_back(ctx.PGetInt64("kick") != 0 ? 1 : 0);
    return std::pair{std::move(b), false};
  }
};

// "/user/kick"
class handleUserKick : public HallServerHandler {
 public:
  handleUserKick() : HallServerHandler(0x500D, {}, 0) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    auto id = NonZeroUserID(ctx, "id", "userid invalid");
    if (!id) return std::unexpected(id.error());
    const uint32_t room = ctx.PGetUint32("roomid");
    // The room is a required field here; on 0 the request is refused before a route is made or
    // anything is sent.
    if (room == 0) return Refuse("roomid invalid");
    Bytes b;
    AppendLE(b, *id);
    AppendLE(b, room);
    return std::pair{std::move(b), false};
  }
};

// "/user/command"
class handleUserCommand : public HallServerHandler {
 public:
  handleUserCommand() : HallServerHandler(0x5634, {}, kFlagRouted) {}
  BodyResult GetMsgBody(handleContext& ctx) const override {
    // The parameter is "userid" here, where the other user requests read "id".
    auto id = NonZeroUserID(ctx, "userid", "userid invalid");
    if (!id) return std::unexpected(id.error());
    std::string cmd = ctx.PGet("cmd");
    // Only blanks are cut, not other white space.
    size_t first = cmd.find_first_not_of(' ');
    // For "  go " the first non-blank is at 2 and the last at 3, so substr(2, 2) gives "go". Text
    // made up of blanks becomes empty and is refused below.
    cmd = first == std::string::npos ? std::string()
                                     : cmd.substr(first, cmd.find_last_not_of(' ') - first + 1);
    // Measured after trimming: at most 7999 bytes pass, which makes 8000 with the ending zero.
    if (cmd.empty() || cmd.size() >= 8000) return Refuse("cmd invalid");
    Bytes b;
    AppendLE(b, *id);
    AppendLE(b, ctx.PGetUint16("clienttype"));
    b.insert(b.end(), cmd.begin(), cmd.end());
    b.push_back(0);
    return std::pair{std::move(b), false};
  }
};

// "/user/count"
class handleUserCount : public UserServerHandler {
 public:
  handleUserCount() : UserServerHandler(0x54F6, {0x54F7}, 0) {}
  BodyResult GetMsgBody(handleContext&) const override { return std::pair{Bytes(1, 0), true}; }
  Result Handler(handleContext&, const Message& reply) const override {
    const Bytes& b = reply.body;
    // Ten counters of 4 bytes each. A longer body is accepted and the bytes after the first 40 are
    // not turned into keys.
    if (b.size() < 40) {
      return Fail(Sprintf("failed to decode response data: %s", ShortReadText(b.size())));
    }
    // The order is that of the counters in the reply: key k names the number at offset 4 * k, so
    // "pomrapc", at index 4, is read from offset 16. Moving a key would put its name on another
    // counter.
    static constexpr const char* kKeys[10] = {
        "cached",   "users",          "pomraandroid", "pomraios",  "pomrapc",
        "pomraweb", "tolvaneandroid", "tolvaneios",   "tolvanepc", "tolvaneweb"};
    std::string json = "{";
    for (size_t k = 0; k < 10; ++k) {
      if (k) json += ",";
      // Nothing needs escaping, since the keys are fixed plain letters and the values are numbers.
      json += Sprintf("\"%s\":%d", kKeys[k], GetUint32(b, 4 * k));
    }
    json += "}";
    return Result{b, std::move(json), std::nullopt};
  }
};

}  // namespace

// The handlers are shared and const and keep nothing of a call; what varies comes in through the
// context. The names are the keys that Engine::Call looks up, and RegisterAll picks entries by the
// same spelling.
std::vector<std::pair<std::string, std::shared_ptr<const IHandler>>> UserRequests() {
  return {
      {"/user", std::make_shared<handleUser>()},
      {"/user/getinfo", std::make_shared<handleUserGetInfo>()},
      {"/user/opdata", std::make_shared<handleOpdataBase>(false, 0x562E, 0x562F)},
      {"/user/opdataex", std::make_shared<handleOpdataBase>(true, 0x5632, 0x5633)},
      {"/user/face", std::make_shared<handleUserFace>()},
      {"/user/setcity", std::make_shared<handleUserSetCity>()},
      {"/user/changetype", std::make_shared<handleUserChangeType>()},
      {"/user/lock", std::make_shared<handleUserLock>()},
      {"/user/kick", std::make_shared<handleUserKick>()},
      {"/user/command", std::make_shared<handleUserCommand>()},
      {"/user/count", std::make_shared<handleUserCount>()},
  };
}

// Has to finish before links deliver messages: RegisterHandle fills the table of reply names,
// which Pending reads without a lock.
void Engine::RegisterAll() {
  auto user = UserRequests();
  // Registers the entry with this name. A name that is not in the list registers nothing and gives
  // no sign of it, so a spelling changed in UserRequests must be changed here too.
  auto take = [&](const char* name) {
    for (auto& [n, h] : user) {
      if (n == name) RegisterHandle(n, h);
    }
  };
  // The platform's order: later entries of a shared id replace earlier ones.
  take("/user");
  take("/user/getinfo");
  take("/user/opdata");
  take("/user/opdataex");
  take("/user/face");
  take("/user/setcity");
  take("/user/changetype");
  take("/user/lock");
  take("/user/kick");
  RegisterHandle("/system/msg", NewSystemMsg());
  take("/user/command");
  RegisterHandle("/system/cmd", NewSystemCMD());
  RegisterHandle("/system/lockuser", NewSystemLockUser());
  take("/user/count");
  RegisterHandle("/system/lockroom", NewSystemLockRoom());
}

}  // namespace kovo::platformsdk::handler
