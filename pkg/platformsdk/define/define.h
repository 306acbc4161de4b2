// The records of the platform link: the platform section of the configuration, other servers as
// the center describes them, this service's settings as the center hands them back, the
// process-wide link state (`HostContext`), the heartbeat filter every link installs, and the
// UTF-16 texts of message bodies.
//
// Records are plain values; `HostContext` guards itself and may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/gofmt/gofmt.h"
#include "lib/sync/mutex.h"
#include "shared/gprotocol/protocol.h"
#include "shared/gprotocol/socket.h"

namespace kovo::platformsdk::define {

using shared::gprotocol::Bytes;

// Server types the link acts on.
inline constexpr uint32_t ServerTypeCenter = 2;
inline constexpr uint32_t ServerTypeUser = 3;
inline constexpr uint32_t ServerTypeLogin = 4;  // this service
inline constexpr uint32_t ServerTypeHall = 5;
inline constexpr uint32_t ServerTypeGame = 6;
inline constexpr uint32_t ServerTypeGateway = 11;

// Message ids of registration, notices and server commands.
inline constexpr uint16_t MsgIDRegisterServer = 0x7000;
inline constexpr uint16_t MsgIDRegisterServerReply = 0x7001;
inline constexpr uint16_t MsgIDServerJoinPlatform = 0x7006;
inline constexpr uint16_t MsgIDServerLeavePlatform = 0x7007;
inline constexpr uint16_t MsgIDReplyHandshake = 0x7008;
inline constexpr uint16_t MsgIDServerHandshakeNotify = 0x7009;
inline constexpr uint16_t MsgIDServerSetting = 0x700A;
inline constexpr uint16_t MsgIDServerManaged = 0x700B;
inline constexpr uint16_t MsgIDServerUnmanaged = 0x700C;
inline constexpr uint16_t MsgIDIgnored1 = 0x7012;
inline constexpr uint16_t MsgIDIgnored2 = 0x7013;
inline constexpr uint16_t MsgIDRouteServerCommand = 0x5002;
inline constexpr uint16_t MsgIDRouteServerCommandReply = 0x500E;

// The lease Redis of automatic server-name expansion.
struct RedisConfig {
  std::string Addr, Password;
  int64_t Database = 0;
};

// What the platform link needs of the configuration: the platform section ("platform_sdk"),
// the gateway ids never to connect ("ignore_gateway_ids") and the center-close callback. Start-up
// fills it from the configuration snapshot; tests write one inline.
struct Config {
  std::string IP;
  int64_t Port = 0;
  std::string Name;
  std::string NamePrefix;
  uint32_t Version = 0;
  bool EnableAutoExpand = false;
  int64_t Timeout = 0;  // not used
  std::string Password;
  int64_t TCPReadBufSize = 0;      // bytes; 0: 8 MiB
  int64_t TCPWriteBufSize = 0;     // bytes; 0: 8 MiB
  int64_t ReqTimeout = 0;          // seconds
  int64_t SlowLogSendTimeout = 0;  // milliseconds
  int64_t SlowLogRecvTimeout = 0;  // milliseconds
  RedisConfig Redis;
  // The 32-bit constant the gateways share, from which the gateway password is built when the
  // center hands none out.
  uint32_t GatewayPasswordKey = 0;
  std::vector<uint32_t> IgnoreGatewayIDs;
  // Runs once when the center link is lost (it stops the RPC server). Must not block; its error
  // is not looked at.
  std::function<lib::Error()> CenterOnClose;
};

// One candidate server name (column `ServerName` of the server table).
struct ServerName {
  std::string Name;
};

// Another platform server: 14 bytes on the wire.
struct CommonServer {
  uint32_t ServerID = 0;
  uint32_t ServerType = 0;
  uint32_t ServerIP = 0;  // IPv4, first octet most significant
  uint16_t ServerPort = 0;

  static constexpr size_t kSize = 14;
  Bytes ToBytes() const;
  // Fails with "unexpected EOF" when `b` holds fewer than 14 bytes.
  [[nodiscard]] static std::expected<CommonServer, lib::Error> FromBytes(
      std::span<const uint8_t> b);
  friend bool operator==(const CommonServer&, const CommonServer&) = default;
};
// "&{id type ip port}" in decimal, as Go prints a pointer to the record.
lib::gofmt::Arg GoArg(const CommonServer& s);

// This service's settings from the center's register reply; texts are UTF-16 code units.
struct ServerInfo {
  std::vector<uint16_t> ServerName, ServerCommand, ServerIP, CenterServerIP, DBServerIP,
      ParentServerIP, LogServerIP, CenterServerPass, DBServerPass, ParentServerPass;
  uint32_t IsChild = 0, ServerID = 0, ServerType = 0, LogFilter = 0, KeepPingTimeOut = 0,
           ThreadCount = 0;
  uint16_t MaxClient = 0, ServerPort = 0, CenterServerPort = 0, DBServerPort = 0,
           ParentServerPort = 0, LogServerPort = 0;
  std::array<uint8_t, 6> MacAddress{};
};

// Reads the server-information block of a register reply, which starts at byte 17 of `body`:
// six zero-ended texts, four u32, four u16, one text, one u16. A text ends at its zero unit or at
// the end of the body; one starting at or past the end is empty; a number past the end reads 0.
ServerInfo ReadServerInfoBlock(std::span<const uint8_t> body);

// One client kind's versions: 18 bytes on the wire.
struct TagClientVersionInfo {
  uint64_t Version = 0;
  uint64_t SupportVersion = 0;
  uint16_t ClientType = 0;
  static constexpr size_t kSize = 18;
};

// The process-wide state of the link. Thread-safe.
class HostContext {
 public:
  HostContext();  // a fresh GUID, empty ServerInfo, all-zero user server, no client versions

  shared::gprotocol::UUID GUID() const;
  void SetGUID(const shared::gprotocol::UUID& g);
  // Empty until the center registration succeeded.
  std::shared_ptr<const ServerInfo> Server() const;
  void SetServer(ServerInfo info);
  // The current user server; nullptr after a leave notice of type 3. Replaced whole.
  std::shared_ptr<const CommonServer> UserServer() const;
  void SetUserServer(std::shared_ptr<const CommonServer> s);
  // Stores or replaces the entry of its client type.
  void SetClientVersion(const TagClientVersionInfo& v);
  std::map<uint16_t, TagClientVersionInfo> ClientVersions() const;

 private:
  mutable lib::sync::Mutex mu_;
  shared::gprotocol::UUID guid_ GUARDED_BY(mu_);
  std::shared_ptr<const ServerInfo> server_ GUARDED_BY(mu_);
  // Under the mutex too: libstdc++ 12's std::atomic<std::shared_ptr> releases a load's hold
  // without ordering it before a later store, so a reader and a writer at once race on it.
  std::shared_ptr<const CommonServer> user_server_ GUARDED_BY(mu_);
  std::map<uint16_t, TagClientVersionInfo> client_versions_ GUARDED_BY(mu_);
};

// Who handles the messages of a platform link; the link carries it, weakly, in its context.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Handles `msg` on the task the link dispatched it to.
  virtual void Dispatch(const shared::gprotocol::SocketPtr& socket,
                        const shared::gprotocol::Message& msg) = 0;
  // Called on the reading task before any dispatch; true when `msg` was handled here. Must never
  // wait. By default nothing is handled here.
  virtual bool DispatchInline(shared::gprotocol::Socket&, const shared::gprotocol::Message&) {
    return false;
  }
};

// The context of a platform link: its owner and, on a gateway link, the gateway's id.
struct LinkTag {
  std::weak_ptr<Dispatcher> owner;
  uint32_t gateway_id = 0;  // 0: the center link, or a gateway link no longer counted
};
void TagLink(shared::gprotocol::Socket& socket, std::weak_ptr<Dispatcher> owner,
             uint32_t gateway_id);
// The gateway id a link carries; 0 for the center link, a link closed by its manager and a link
// without tag.
uint32_t LinkGatewayID(const shared::gprotocol::Socket& socket);
// Sets the gateway id of a tagged link to 0 (its closing then starts no re-dial).
void ClearLinkGatewayID(shared::gprotocol::Socket& socket);
// The owner a link is tagged with; nullptr when it has none or it is gone.
std::shared_ptr<Dispatcher> LinkOwner(const shared::gprotocol::Socket& socket);
// Enters `ids` in the links' message table `table`: a message of one of them goes to the owner of
// the link it came on, and is dropped when the link has none. Entering an id again changes
// nothing, so owners may enter their ids in any order, and several owners may share a table.
void RouteToOwner(shared::gprotocol::MessageTable& table, std::span<const uint16_t> ids);

// The filter of every platform link: peer heartbeats (0xFFFF) are swallowed, then the link's
// owner may handle a message at once (`DispatchInline`); bytes are never consumed.
class Filter : public shared::gprotocol::Filter {
 public:
  bool OnMessage(shared::gprotocol::Socket& socket, const shared::gprotocol::Message& msg) override;
  bool OnRecv(shared::gprotocol::Socket& socket, std::span<const uint8_t> received) override;
};

// The route of a request to the user server: a fresh GUID, from this service's server id to the
// user server's id and type (each cut to 16 bits). Fails with "user server not announced" when
// the user server is none.
[[nodiscard]] std::expected<shared::gprotocol::MsgBaseRoute, lib::Error> GetUserRouteData(
    const HostContext& ctx);

// The registration body (message 0x7000): 159 bytes.
struct MsgRegisterServer {
  shared::gprotocol::UUID GUID;
  std::vector<uint16_t> ServerName;  // cut to 40 units
  std::vector<uint16_t> Password;    // cut to 20 units
  uint32_t ServerType = ServerTypeLogin;
  uint32_t IP = 0;
  uint32_t Version = 0;
  std::array<uint8_t, 6> MacAddress{};
  uint8_t NeedServerInfo = 0;
  uint32_t ServerFlag = 0;

  static constexpr size_t kSize = 159;
  Bytes ToBytes() const;
};

// The registration exchange of the center and the gateway links: sends `reg` (0x7000) on
// `socket` and waits up to `wait` for the 0x7001 reply, whose slot exists before the message
// leaves; the reply body. Fails with the send error, "register server timeout", "stop recv
// reply" (the link stopped), "unexpected EOF" (a reply under 17 bytes), or `refused` (a format
// taking the result byte) for a result other than 0.
[[nodiscard]] std::expected<Bytes, lib::Error> RegisterServer(
    const shared::gprotocol::SocketPtr& socket, const MsgRegisterServer& reg,
    std::chrono::milliseconds wait, std::string_view refused);

// The first six bytes of the host's hardware address, zero-filled when shorter or unavailable.
std::array<uint8_t, 6> LocalMacAddress();

// A socket buffer size setting: 0 or less means 8388608 bytes.
int BufferSize(int64_t configured);

// Dials host:port over TCP (with `timeout` above 0, at most that long) and sets the receive and
// send buffer sizes; the connected descriptor. The error names the failing step.
[[nodiscard]] std::expected<int, lib::Error> DialTCP(const std::string& host, uint16_t port,
                                                     std::chrono::milliseconds timeout,
                                                     int read_buf, int write_buf);

// UTF-16 code units of UTF-8 text: surrogate pairs outside the basic plane, invalid bytes as
// U+FFFD, no terminator.
std::vector<uint16_t> StringToUTF16(std::string_view text);
// UTF-8 text of code units; an unpaired surrogate becomes U+FFFD.
std::string UTF16ToString(std::span<const uint16_t> units);
// Writes `units` cut to `max_units` into `out` as little-endian bytes, zero-padded to
// `max_units` units (no terminator when all are used).
void PutUTF16Fixed(uint8_t* out, std::span<const uint16_t> units, size_t max_units);

}  // namespace kovo::platformsdk::define
