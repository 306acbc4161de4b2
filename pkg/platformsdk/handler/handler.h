// The platform request engine: the service's named requests to the platform's servers ("/user",
// "/user/getinfo", "/system/cmd", ...), each built by its request type, sent on the link the type
// chooses and, when the type awaits an answer, matched with its reply by the route GUID in a
// reply place of its own. A call that awaits its reply queues its frame behind a write under way
// on the link instead of waiting for it; a write that fails later ends the call's wait with the
// send error.
//
// `Call` runs and waits on the caller's task; any number of calls may run at once. The request
// table is filled by `RegisterAll` before links run and only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "pkg/platformsdk/define/define.h"
#include "pkg/platformsdk/handler/records.h"
#include "shared/gprotocol/protocol.h"
#include "shared/gprotocol/socket.h"
#include "shared/utils/utils.h"

namespace kovo::platformsdk::handler {

using shared::gprotocol::Bytes;
using shared::gprotocol::Message;
using shared::gprotocol::MsgBaseRoute;
using shared::gprotocol::SocketPtr;
using shared::gprotocol::UUID;

using Params = std::map<std::string, std::string>;
using Opdata = std::map<int64_t, int64_t>;  // data id -> value

// The decoded value of a reply: none, a record, the success of "/user/setcity", or a text.
using Value = std::variant<std::monostate, RespUser, RespLoginData, RespOpdata, bool, std::string>;

// What `Call` gives: the reply body, the decoded value and an error. A prop request may give a
// value and an error together ("out of data").
struct Result {
  Bytes body;
  Value value;
  std::optional<lib::Error> err;

  bool ok() const { return !err.has_value(); }
};

// Where requests go out; the center link and the gateway manager stand behind it.
// Implementations are safe to call from any thread.
class Links {
 public:
  virtual ~Links() = default;
  // This server's id as the center handed it out (0 before registration).
  virtual uint32_t ServerID() const = 0;
  // A fresh user-server route: a new GUID, from this server to the user server, with its type.
  // Fails once the user server has left the platform.
  [[nodiscard]] virtual std::expected<MsgBaseRoute, lib::Error> UserRoute() const = 0;
  // The center link, or nullptr.
  virtual SocketPtr CenterSocket() const = 0;
  // The gateway recorded for `server_id` (any gateway in turn when that one is not connected);
  // 0: any gateway in turn. nullptr when the server is not recorded or no gateway is connected.
  virtual SocketPtr GatewaySocket(uint32_t server_id) const = 0;
  // Encodes `msg` once and writes it to every connected gateway; fails when it reached none.
  [[nodiscard]] virtual std::expected<void, lib::Error> Broadcast(Message msg) const = 0;
};

struct Settings {
  std::chrono::milliseconds req_timeout{0};  // the wait for a reply
  int64_t slowlog_send_ms = 0;               // above 0: warn about sends slower than this
  int64_t slowlog_recv_ms = 0;               // above 0: warn about waits slower than this
};

class Engine;

// The per-call context: the caller's parameters and prop data, read through typed readers.
// Numbers are decimal texts with an optional sign; a missing key or a text that does not parse
// (overflow included) reads 0.
class handleContext {
 public:
  handleContext(Engine& engine, const Params& params, const Opdata* opdata)
      : engine_(engine), Params_(params), Opdata_(opdata) {}

  Engine& engine() const { return engine_; }
  const Params& params() const { return Params_; }
  const Opdata* opdata() const { return Opdata_; }
  bool Has(const std::string& key) const { return Params_.count(key) != 0; }

  std::string PGet(const std::string& key) const;
  Bytes PGetByte(const std::string& key) const;
  Bytes PGetUTF16Byte(const std::string& key) const;
  int64_t PGetInt(const std::string& key) const { return PGetInt64(key); }
  int16_t PGetInt16(const std::string& key) const { return static_cast<int16_t>(PGetInt64(key)); }
  int32_t PGetInt32(const std::string& key) const { return static_cast<int32_t>(PGetInt64(key)); }
  int64_t PGetInt64(const std::string& key) const;
  uint64_t PGetUint(const std::string& key) const { return static_cast<uint64_t>(PGetInt64(key)); }
  uint16_t PGetUint16(const std::string& key) const {
    return static_cast<uint16_t>(PGetInt64(key));
  }
  uint32_t PGetUint32(const std::string& key) const {
    return static_cast<uint32_t>(PGetInt64(key));
  }
  uint64_t PGetUint64(const std::string& key) const;
  int64_t OPGet(int64_t id) const;

  // A user id parameter as 32 bits, refused (with `refusal`) when it does not fit: "-1" keeps
  // its all-ones bytes, anything below it or above 32 bits is an error rather than cut.
  [[nodiscard]] std::expected<uint32_t, lib::Error> UserID(const std::string& key,
                                                           std::string_view refusal) const;
  // A server id parameter as 16 bits, "-1" giving 0xFFFF; refused with "serverid invalid" when
  // it lies outside -1..65535.
  [[nodiscard]] std::expected<uint16_t, lib::Error> ServerIDParam(const std::string& key) const;

 private:
  Engine& engine_;
  const Params& Params_;
  const Opdata* Opdata_;
};

// One request type. Stateless; the engine calls its operations in the order of `Call`.
class IHandler {
 public:
  virtual ~IHandler() = default;
  // A flag byte and whether it replaces the default flag 0x0E.
  virtual std::pair<uint8_t, bool> GetFlag(handleContext& ctx) const = 0;
  // The body and whether a reply is awaited; the error is a refusal of the parameters.
  [[nodiscard]] virtual std::expected<std::pair<Bytes, bool>, lib::Error> GetMsgBody(
      handleContext& ctx) const = 0;
  // Reply message ids; empty for requests without a reply.
  virtual std::vector<uint16_t> GetMsgReplyID() const = 0;
  virtual uint16_t GetReqMsgID() const = 0;
  // The route record, its GUID naming the request.
  [[nodiscard]] virtual std::expected<MsgBaseRoute, lib::Error> GetRouteMsg(
      handleContext& ctx) const = 0;
  // The socket to send on (may be none) and whether to send to every gateway instead.
  virtual std::pair<SocketPtr, bool> GetSocket(handleContext& ctx) const = 0;
  // Decodes a reply.
  virtual Result Handler(handleContext& ctx, const Message& reply) const = 0;
};

class Engine {
 public:
  // `messages` is the message table of the links the engine's requests and replies travel on.
  Engine(std::shared_ptr<Links> links, Settings settings,
         std::shared_ptr<shared::gprotocol::MessageTable> messages);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Puts a request type into the table. A request id other than 0 and every reply id are marked
  // as route-carrying in the links' message table and reach the reply matcher of this engine on
  // every link tagged with `Replies()`. Call before links run.
  void RegisterHandle(std::string name, std::shared_ptr<const IHandler> h);
  // Registers the fifteen request types in the platform's order.
  void RegisterAll();

  // Sends the request `name` and, when its type awaits one, waits up to the request time-out
  // for the reply. Exactly one prop map may be given; a request that awaits no reply gives
  // nothing once sent. Error texts begin with the name in square brackets, except those that
  // the request type decodes from a reply and the undelivered "/user" ("user not exist").
  Result Call(std::string_view name, const Params& params, const Opdata* opdata = nullptr);

  // The reply matcher as a link owner: hands a reply to the caller waiting on its route GUID, or
  // logs and drops it, never waiting; on the reading task itself (`DispatchInline`) for the ids
  // of the request table. Tag a link with it (`define::TagLink`) to serve the engine's replies.
  std::shared_ptr<define::Dispatcher> Replies() const;
  // True when `id` is a request or reply id of the request table.
  bool HandlesID(uint16_t id) const;

  // The hall route to `hallid` (1 to 65535, else "hallid invalid").
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> GetHallRouteData(int64_t hallid) const;
  // A fresh GUID and a route from `from` to `to`.
  static MsgBaseRoute GetRouteData(uint16_t from, uint16_t to, uint16_t server_type,
                                   uint16_t reserved);
  // The socket of the gateway that serves the user's hall server, found through
  // "/user/getinfo"; nullptr on any failure.
  SocketPtr GetHallGatewayByUserID(const std::string& id);

  Links& links() const { return *links_; }
  uint16_t OwnServerID16() const { return static_cast<uint16_t>(links_->ServerID()); }
  // Requests waiting for a reply ("center_requests").
  int64_t Waiting() const { return counter_->Get(); }
  // Entries of the pending-reply table; 0 whenever no call is waiting.
  size_t PendingCount() const;

 private:
  struct Pending;  // the pending-reply table, shared with the links that carry replies
  struct Awaited;  // one call's entry in it, given back on every way out
  // Builds and sends the request. A result when the call is over (a refusal, a send error, a
  // request that awaits nothing); nullopt when the reply is awaited in `awaited`.
  std::optional<Result> Send(const std::string& name, const IHandler& h, handleContext& ctx,
                             Awaited& awaited);
  // Waits for the reply of a sent request and decodes it.
  Result Await(const std::string& name, const IHandler& h, handleContext& ctx, Awaited& awaited);

  std::shared_ptr<Links> links_;
  Settings settings_;
  const std::shared_ptr<shared::gprotocol::MessageTable> messages_;
  std::unordered_map<std::string, std::shared_ptr<const IHandler>> handleMap_;
  std::shared_ptr<Pending> reqCache_;
  std::shared_ptr<shared::utils::Counter> counter_;
};

// `Call` of `engine`; "[%s] api not exist" without one (the platform link is not up).
Result Call(Engine* engine, std::string_view name, const Params& params,
            const Opdata* opdata = nullptr);

// "%d.%d.%d.%d" of the four 16-bit parts of `v`, most significant first.
std::string VersionStr(uint64_t v);
// The text's characters as UTF-16 code units in little-endian bytes, no terminator; bytes that
// are not valid UTF-8 become U+FFFD.
Bytes StringToUTF16Bytes(std::string_view s);

}  // namespace kovo::platformsdk::handler
