/*
 * Turns the records of the platform link into wire bytes and back, and holds the process-wide link
 * state behind one mutex. A link is dialed with `DialTCP` and tagged with its owner;
 * `RegisterServer` then sends the encoded registration and returns the reply body, from which
 * `ReadServerInfoBlock` takes the settings. Incoming messages pass the filter first and otherwise
 * reach the owner through the routed table entries, both finding it through the tag in the
 * socket's context. Numbers are little-endian and texts are UTF-16, converted by the helpers here.
 */
#include "pkg/platformsdk/define/define.h"

#include <any>
#include <cstring>

#include "lib/utf8/utf8.h"

namespace kovo::platformsdk::define {

namespace gp = shared::gprotocol;

// The append order is the wire layout: id at byte 0, type at 4, address at 8, port at 12.
// `FromBytes` reads the same fixed offsets, so the two must change together.
Bytes CommonServer::ToBytes() const {
  Bytes out;
  out.reserve(kSize);
  gp::AppendLE(out, ServerID);
  gp::AppendLE(out, ServerType);
  gp::AppendLE(out, ServerIP);
  gp::AppendLE(out, ServerPort);
  return out;
}

std::expected<CommonServer, lib::Error> CommonServer::FromBytes(std::span<const uint8_t> b) {
  // Only a short input fails; bytes after the first 14 are ignored, so a larger buffer may be
  // passed.
  if (b.size() < kSize) return std::unexpected(lib::Error("unexpected EOF"));
  CommonServer s;
  s.ServerID = gp::GetUint32(b, 0);
  s.ServerType = gp::GetUint32(b, 4);
  s.ServerIP = gp::GetUint32(b, 8);
  s.ServerPort = gp::GetUint16(b, 12);
  return s;
}

lib::gofmt::Arg GoArg(const CommonServer& s) {
  using lib::gofmt::Arg;
  return Arg::Pointer(
      Arg::Struct("define.CommonServer", {{"ServerID", Arg::Uint(s.ServerID, 32)},
                                          {"ServerType", Arg::Uint(s.ServerType, 32)},
                                          {"ServerIP", Arg::Uint(s.ServerIP, 32)},
                                          {"ServerPort", Arg::Uint(s.ServerPort, 16)}}));
}

namespace {

// Reads one zero-ended text at `pos` and moves past it.
std::vector<uint16_t> ReadText(std::span<const uint8_t> b, size_t& pos) {
  auto [units, used] = gp::GetUint16Slice(b, pos);
  pos += used;
  return units;
}
uint32_t ReadU32(std::span<const uint8_t> b, size_t& pos) {
  uint32_t v = gp::GetUint32(b, pos);
  // The position advances even when the read fell past the end, so after a truncated body the
  // remaining numbers read 0 and the remaining texts come out empty.
  pos += 4;
  return v;
}
uint16_t ReadU16(std::span<const uint8_t> b, size_t& pos) {
  uint16_t v = gp::GetUint16(b, pos);
  pos += 2;
  return v;
}

}  // namespace

ServerInfo ReadServerInfoBlock(std::span<const uint8_t> body) {
  ServerInfo s;
  // Byte 16 is the result byte that `RegisterServer` checks, so the block starts right after it.
  // Each text has a variable length and shifts everything behind it; the reads below must
  // therefore stay in wire order. Fields not read here keep their defaults.
  size_t pos = 17;
  s.CenterServerPass = ReadText(body, pos);
  s.DBServerIP = ReadText(body, pos);
  s.ParentServerIP = ReadText(body, pos);
  s.ServerCommand = ReadText(body, pos);
  s.DBServerPass = ReadText(body, pos);
  s.ParentServerPass = ReadText(body, pos);
  s.IsChild = ReadU32(body, pos);
  s.ServerID = ReadU32(body, pos);
  s.LogFilter = ReadU32(body, pos);
  s.KeepPingTimeOut = ReadU32(body, pos);
  s.MaxClient = ReadU16(body, pos);
  s.ServerPort = ReadU16(body, pos);
  s.DBServerPort = ReadU16(body, pos);
  s.ParentServerPort = ReadU16(body, pos);
  s.LogServerIP = ReadText(body, pos);
  s.LogServerPort = ReadU16(body, pos);
  return s;
}

// The user server starts as a non-null zero record, so `GetUserRouteData` reports it as not
// announced only after a null pointer was stored.
HostContext::HostContext()
    : guid_(gp::GenerateUUID()),
      server_(std::make_shared<const ServerInfo>()),
      user_server_(std::make_shared<const CommonServer>()) {}

gp::UUID HostContext::GUID() const {
  lib::sync::MutexLock lock(mu_);
  return guid_;
}
void HostContext::SetGUID(const gp::UUID& g) {
  lib::sync::MutexLock lock(mu_);
  guid_ = g;
}
// The caller gets a shared hold on an immutable record, which stays valid and unchanged after a
// later `SetServer` swaps in another.
std::shared_ptr<const ServerInfo> HostContext::Server() const {
  lib::sync::MutexLock lock(mu_);
  return server_;
}
void HostContext::SetServer(ServerInfo info) {
  // Built before the lock is taken, so the allocation does not hold up readers.
  auto p = std::make_shared<const ServerInfo>(std::move(info));
  lib::sync::MutexLock lock(mu_);
  server_ = std::move(p);
}
std::shared_ptr<const CommonServer> HostContext::UserServer() const {
  lib::sync::MutexLock lock(mu_);
  return user_server_;
}
void HostContext::SetUserServer(std::shared_ptr<const CommonServer> s) {
  lib::sync::MutexLock lock(mu_);
  user_server_ = std::move(s);
}
void HostContext::SetClientVersion(const TagClientVersionInfo& v) {
  lib::sync::MutexLock lock(mu_);
  client_versions_[v.ClientType] = v;
}
std::map<uint16_t, TagClientVersionInfo> HostContext::ClientVersions() const {
  lib::sync::MutexLock lock(mu_);
  return client_versions_;
}

void TagLink(gp::Socket& socket, std::weak_ptr<Dispatcher> owner, uint32_t gateway_id) {
  socket.SetContext(LinkTag{std::move(owner), gateway_id});
}

uint32_t LinkGatewayID(const gp::Socket& socket) {
  std::any ctx = socket.GetContext();
  // The pointer form of `any_cast` yields null instead of throwing when the context is empty or
  // holds another type.
  if (const LinkTag* tag = std::any_cast<LinkTag>(&ctx)) return tag->gateway_id;
  return 0;
}

void ClearLinkGatewayID(gp::Socket& socket) {
  std::any ctx = socket.GetContext();
  if (LinkTag* tag = std::any_cast<LinkTag>(&ctx)) {
    tag->gateway_id = 0;
    // `ctx` is a local copy, so the change takes effect only once it is stored back; the owner is
    // kept.
    socket.SetContext(std::move(*tag));
  }
}

std::shared_ptr<Dispatcher> LinkOwner(const gp::Socket& socket) {
  std::any ctx = socket.GetContext();
  // The tag does not keep the owner alive, but the returned pointer does for as long as the caller
  // uses it.
  if (const LinkTag* tag = std::any_cast<LinkTag>(&ctx)) return tag->owner.lock();
  return nullptr;
}

void RouteToOwner(gp::MessageTable& table, std::span<const uint16_t> ids) {
  for (uint16_t id : ids) {
    // The handler captures nothing and looks up the owner when a message arrives, so the entry is
    // the same whichever owner made it.
    table.Handle(id, [](const gp::SocketPtr& socket, const gp::Message& msg) {
      if (auto owner = LinkOwner(*socket)) owner->Dispatch(socket, msg);
    });
  }
}

bool Filter::OnMessage(gp::Socket& socket, const gp::Message& msg) {
  if (msg.GetMessageID() == gp::MsgIDKeepAlive) return true;
  auto owner = LinkOwner(socket);
  // False, also when the owner is gone, leaves the message to the normal dispatch.
  return owner && owner->DispatchInline(socket, msg);
}
std::expected<Bytes, lib::Error> RegisterServer(const gp::SocketPtr& socket,
                                                const MsgRegisterServer& reg,
                                                std::chrono::milliseconds wait,
                                                std::string_view refused) {
  // Made before sending because a fast reply could otherwise arrive with no slot to receive it.
  auto slot = socket->MakeReplySlot(MsgIDRegisterServerReply);
  gp::Message msg = gp::NewMessage(MsgIDRegisterServer);
  msg.SetBody(reg.ToBytes());
  if (auto sent = socket->Send(std::move(msg)); !sent) return std::unexpected(sent.error());
  auto got = slot->Take(wait, socket->GetChReplyStop());
  if (got.status == gp::ReplySlot::TakeStatus::kTimeout) {
    return std::unexpected(lib::Error("register server timeout"));
  }
  if (got.status == gp::ReplySlot::TakeStatus::kStopped) {
    return std::unexpected(lib::Error("stop recv reply"));
  }
  const Bytes& body = got.message->GetBody();
  // The result byte is at index 16, so 17 bytes are the least that can be judged. A caller that
  // gets a body back can rely on that length.
  if (body.size() < 17) return std::unexpected(lib::Error("unexpected EOF"));
  if (body[16] != 0) return std::unexpected(lib::Error(lib::gofmt::Sprintf(refused, body[16])));
  return body;
}

bool Filter::OnRecv(gp::Socket&, std::span<const uint8_t>) { return false; }

std::expected<gp::MsgBaseRoute, lib::Error> GetUserRouteData(const HostContext& ctx) {
  // Id and type are taken from this one snapshot, so a concurrent replacement cannot mix two
  // servers in a route.
  auto user = ctx.UserServer();
  if (!user) return std::unexpected(lib::Error("user server not announced"));
  gp::MsgBaseRoute r;
  r.GUID = gp::GenerateUUID();
  r.FromServer = static_cast<uint16_t>(ctx.Server()->ServerID & 0xFFFF);
  // Only the low 16 bits survive: id 0x00012345 becomes 0x2345.
  r.ToServer = static_cast<uint16_t>(user->ServerID & 0xFFFF);
  r.ServerType = static_cast<uint16_t>(user->ServerType & 0xFFFF);
  r.Reserved = 0;
  return r;
}

std::vector<uint16_t> StringToUTF16(std::string_view text) {
  std::vector<uint16_t> out;
  // The byte count is an upper bound on the units: even four bytes yield only two.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // These defaults stand whenever no branch below accepts the sequence. One byte is then
    // consumed and decoding resumes at the next, so a cut-off E2 82 gives two U+FFFD.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // The bound is tested first, so a sequence cut off at the end of the text is never read past.
    auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      uint32_t v = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // Refuses overlong forms and encoded surrogates: ED A0 80 would be 0xD800 and comes out as
      // three U+FFFD instead.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      uint32_t v = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                   (s[i + 3] & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten 0x200 give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::string UTF16ToString(std::span<const uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // The reverse of the split in `StringToUTF16`: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600. The extra increment skips the low half, which is already used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    lib::utf8::AppendRune(out, cp);
  }
  return out;
}

void PutUTF16Fixed(uint8_t* out, std::span<const uint16_t> units, size_t max_units) {
  // `out` must have room for `max_units * 2` bytes, all of which are written even when `units` is
  // empty.
  std::memset(out, 0, max_units * 2);
  size_t n = std::min(units.size(), max_units);
  for (size_t i = 0; i < n; ++i) gp::PutLE(out + 2 * i, units[i]);
}

}  // namespace kovo::platformsdk::define

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shared/utils/utils.h"

namespace kovo::platformsdk::define {

// The body is packed, hence the explicit offsets: the name fills bytes 16 to 95, the password 96
// to 135, and the flag sits unaligned at 155 to 158, ending at 159. Changing a field's width moves
// all offsets after it and `kSize`.
Bytes MsgRegisterServer::ToBytes() const {
  Bytes out(kSize, 0);
  uint8_t* p = out.data();
  std::memcpy(p, GUID.bytes.data(), 16);
  PutUTF16Fixed(p + 16, ServerName, 40);
  PutUTF16Fixed(p + 96, Password, 20);
  gp::PutLE(p + 136, ServerType);
  gp::PutLE(p + 140, IP);
  gp::PutLE(p + 144, Version);
  std::memcpy(p + 148, MacAddress.data(), 6);
  p[154] = NeedServerInfo;
  gp::PutLE(p + 155, ServerFlag);
  return out;
}

std::array<uint8_t, 6> LocalMacAddress() {
  std::array<uint8_t, 6> mac{};
  auto text = shared::utils::GetLocalMacAddr();
  if (!text) return mac;
  size_t n = 0;
  const std::string& t = *text;
  // Steps over two digits and one separator at a time: "0a:1b" gives 0x0A, 0x1B and leaves four
  // zero bytes.
  for (size_t i = 0; i + 2 <= t.size() && n < 6; i += 3) {
    mac[n++] = static_cast<uint8_t>(std::stoul(t.substr(i, 2), nullptr, 16));
  }
  return mac;
}

int BufferSize(int64_t configured) {
  // Values above 1 GiB also fall back to the default, which keeps the cast to `int` in range.
  if (configured <= 0 || configured > (int64_t{1} << 30)) return 8388608;
  return static_cast<int>(configured);
}

namespace {
std::string ErrnoText(int err) { return std::strerror(err); }
}  // namespace

// Tries the resolved addresses in order, IPv4 or IPv6, and returns the first that connects and
// accepts both buffer sizes; the caller then owns the descriptor. If none does, the error of the
// last one tried is returned. The timeout is applied to each address, and name lookup is not
// covered by it.
std::expected<int, lib::Error> DialTCP(const std::string& host, uint16_t port,
                                       std::chrono::milliseconds timeout, int read_buf,
                                       int write_buf) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return std::unexpected(lib::Error("dial tcp: lookup " + host + ": " + gai_strerror(rc)));
  }
  lib::Error last("dial tcp " + where + ": no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = lib::Error("dial tcp " + where + ": socket: " + ErrnoText(errno));
      continue;
    }
    bool ok = true;
    if (timeout.count() > 0) {
      // Non-blocking mode makes `connect` return at once, so that `poll` can limit the wait.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int pr;
        do {
          pr = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        } while (pr < 0 && errno == EINTR);
        if (pr == 0) {
          last = lib::Error("dial tcp " + where + ": i/o timeout");
          ok = false;
        } else {
          // Becoming writable only means the attempt has ended; `SO_ERROR` tells whether it
          // succeeded.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (pr < 0) err = errno;
          if (err != 0) {
            last = lib::Error("dial tcp " + where + ": connect: " + ErrnoText(err));
            ok = false;
          }
        }
      } else if (rc != 0) {
        last = lib::Error("dial tcp " + where + ": connect: " + ErrnoText(errno));
        ok = false;
      }
      // Restores the original flags, so the caller gets the same kind of descriptor with or
      // without a timeout.
      if (ok) ::fcntl(fd, F_SETFL, flags);
    } else {
      do {
        rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        last = lib::Error("dial tcp " + where + ": connect: " + ErrnoText(errno));
        ok = false;
      }
    }
    // A refused buffer option counts as a failed address: the descriptor is closed and the next
    // address is tried.
    if (ok && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &read_buf, sizeof read_buf) != 0) {
      last = lib::Error("set tcp " + where + ": setsockopt: " + ErrnoText(errno));
      ok = false;
    }
    if (ok && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &write_buf, sizeof write_buf) != 0) {
      last = lib::Error("set tcp " + where + ": setsockopt: " + ErrnoText(errno));
      ok = false;
    }
    if (ok) {
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

}  // namespace kovo::platformsdk::define
