/*
 * Exposes the service's operations to internal callers over an RPC server found through a Nacos
 * registry, and makes one outgoing call, IPDisable. Small handlers turn request structs into calls
 * on the user and funcs layers and turn the answers into replies or errors. StartVendra builds
 * registry, server and client once the other back ends exist, ServeVendra then listens on a thread
 * of its own, and CloseVendra ends that at shutdown. The three share their state through Backends,
 * where a null vendra_server means the service is not configured.
 */
#include "internal/app/server/vendra.h"

#include <chrono>
#include <ctime>
#include <source_location>
#include <span>
#include <string_view>
#include <thread>

#include "internal/app/server/backends.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/control.h"
#include "internal/pkg/funcs/dataops.h"
#include "internal/pkg/funcs/kafka_method.h"
#include "internal/pkg/funcs/sms.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/register.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "lib/sync/blocking.h"
#include "pkg/logger/logger.h"
#include "shared/alisls/alisls.h"
#include "shared/varnholt/pb/pb.h"
#include "shared/vendra/context.h"
#include "shared/vendra/options.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/registry/nacos/nacos.h"
#include "shared/xlog/xlog.h"
#include "shared/zelsdk/protocol/rpcdata.h"

namespace kovo::server {

namespace {

namespace zp = shared::zelsdk::protocol;
namespace pb = shared::vendra::protobuf::pb;
using shared::vendra::Context;
using shared::vendra::Error;
using VoidResult = std::expected<void, Error>;

// Upper limit for the outgoing call in IPDisable, set as a deadline on its context.
constexpr auto kIPDisableTimeout = std::chrono::seconds(10);

// The framework's lines through the service's development logger, each with the place in the
// framework's code that wrote it.
class exposeLoggerAdapter final : public shared::vendra::Logger {
 public:
  // The line is formatted first and passed on as an argument of "%s", so a percent sign in the
  // finished text is not read as a directive again. The next three methods do the same.
  void Debugf(std::string_view format, std::span<const lib::gofmt::Arg> args) override {
    logger::exposeLogger().Debugf("%s", lib::gofmt::Format(format, args));
  }
  void Errorf(std::string_view format, std::span<const lib::gofmt::Arg> args) override {
    logger::exposeLogger().Errorf("%s", lib::gofmt::Format(format, args));
  }
  void Infof(std::string_view format, std::span<const lib::gofmt::Arg> args) override {
    logger::exposeLogger().Infof("%s", lib::gofmt::Format(format, args));
  }
  void Warnf(std::string_view format, std::span<const lib::gofmt::Arg> args) override {
    logger::exposeLogger().Warnf("%s", lib::gofmt::Format(format, args));
  }
  void Logf(shared::vendra::LogLevel level, std::string_view format,
            std::span<const lib::gofmt::Arg> args, const std::source_location& where) override {
    using shared::vendra::LogLevel;
    // A level other than debug, info or warn is written as an error.
    const shared::xlog::Level l = level == LogLevel::kDebug  ? shared::xlog::Level::kDebug
                                  : level == LogLevel::kInfo ? shared::xlog::Level::kInfo
                                  : level == LogLevel::kWarn ? shared::xlog::Level::kWarn
                                                             : shared::xlog::Level::kError;
    // Checked before formatting, so a line of a disabled level costs no string building.
    if (!logger::exposeLogger().Enabled(l)) return;
    logger::exposeLogger().Write(l, lib::gofmt::Format(format, args), where);
  }
};

// Writes the high half of each byte first, in lower case, so 16 bytes give 32 digits: 0x0a becomes
// "0a" and 0x3f becomes "3f".
std::string HexSession(const std::array<uint8_t, 16>& session) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : session) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

VoidResult Test(const Context&, const pb::Arg& arg, pb::Reply& reply) {
  reply.Ret = arg.StrA + " : " + arg.StrB;
  shared::xlog::Infof("vendra test called: %s", reply.Ret);
  return {};
}

// A refused code is not an RPC error: the call succeeds, Status keeps its initial value and Msg
// carries the text. Status becomes 1 only when "success" is present, is a boolean and is true.
VoidResult SmsCaptcha(const Context&, const zp::ArgSmsCaptcha& arg, zp::ReplyCommon& reply) {
  auto answer = funcs::SmsCaptcha(arg.Phone, arg.Code);
  if (auto it = answer.find("success"); it != answer.end() &&
                                        it->second.kind() == lib::hprose::Value::Kind::kBool &&
                                        it->second.bool_value()) {
    reply.Status = 1;
  }
  if (auto it = answer.find("msg"); it != answer.end() && it->second.IsText())
    reply.Msg = it->second.text();
  return {};
}

// The cast to void drops the write's answer, so the caller gets success whatever came of the
// write.
VoidResult WriteKafka(const user::KafkaWriter& kafka, const zp::ArgKafka& arg) {
  const int64_t ts[] = {static_cast<int64_t>(arg.Timestamp)};
  std::span<const int64_t> when;
  // With a zero timestamp the span stays empty, which tells the writer that none was given. The
  // span points into ts, which therefore has to live until the write returns.
  if (arg.Timestamp > 0) when = ts;
  (void)funcs::WriteKafka(kafka, funcs::DorvikTopic(), arg.Topic, arg.Value, when,
                          funcs::KafkaCaller{});
  return {};
}

VoidResult InsertSLS(shared::alisls::Project* project, const Context& ctx, const zp::ArgSLS& arg) {
  if (!project) return std::unexpected(Error(shared::alisls::kNotInitText));
  std::map<std::string, std::string> record(arg.Data.begin(), arg.Data.end());
  // The application name comes from the request's metadata, not from the argument struct.
  auto ok = project->Insert(arg.Table, shared::vendra::GetMeta(ctx, "app"), record);
  if (!ok) return std::unexpected(Error(ok.error().text()));
  return {};
}

VoidResult UpdatePromotionData(const user::KafkaWriter& kafka,
                               const zp::ArgPromotionUpdateData& arg) {
  if (arg.UserID == 0) return std::unexpected(Error("userid invalid"));
  if (arg.Data.empty()) return std::unexpected(Error("data empty"));
  std::map<std::string, std::string> data(arg.Data.begin(), arg.Data.end());
  // Set after the copy, so these two keys replace entries of the same name sent by the caller. For
  // UserID 42 and data {"id": "7", "x": "1"}, the record holds id "42", x "1" and __action__
  // "update".
  data["id"] = std::to_string(arg.UserID);
  data["__action__"] = "update";
  auto json = lib::gojson::Marshal(data);
  if (!json) return std::unexpected(Error(json.error().text()));
  const std::string answer = funcs::WriteKafka(kafka, funcs::DorvikTopic(), "promotion", *json, {},
                                               funcs::KafkaCaller{.app = {}, .service = true});
  // Unlike the WriteKafka handler, this one reports a failed write: an answer other than "ok"
  // becomes the error text.
  if (answer != "ok") return std::unexpected(Error(answer));
  return {};
}

// The reply is filled only after the lookup has succeeded, so a failed call leaves it untouched.
VoidResult WhereUser(const user::Lookup& users, const zp::ArgWhereUser& arg,
                     zp::ReplyWhereUser& reply) {
  auto login = users.LoginDataByID(arg.UserID);
  if (!login) return std::unexpected(Error(login.error().text()));
  reply.UserID = arg.UserID;
  reply.HallID = login->HallServer;
  reply.Session = HexSession(login->Session);
  return {};
}

// The answer text doubles as the status: "ok" is returned in Msg, and other text also becomes the
// call's error.
VoidResult CmdMsg(const user::Lookup& users, const zp::ArgCmdMsg& arg, zp::ReplyCommon& reply) {
  reply.Msg = funcs::CmdMsg(users, arg.UserID, arg.Cmd);
  if (reply.Msg != "ok") return std::unexpected(Error(reply.Msg));
  return {};
}

VoidResult AddUserRelation(shared::db::Database* main, const zp::ArgAddUserRelation& arg,
                           zp::ReplyCommon&) {
  auto ok = user::AddUserRelation(main, arg.UserID, arg.FriendID, {arg.Event});
  if (!ok) return std::unexpected(Error(ok.error().text()));
  return {};
}

VoidResult GetProp(const user::DataOps& ops, const zp::ArgGetProp& arg, zp::ReplyGetProp& reply) {
  funcs::DataIDs ids(arg.DataIDs.begin(), arg.DataIDs.end());
  // The 32-bit id is handed on as a 64-bit user id.
  auto values =
      funcs::GetProp(ops, lib::hprose::Value::Int(static_cast<int64_t>(arg.UserID)), ids, nullptr);
  // No result is not treated as an error here: the caller gets a successful reply with Data empty.
  if (!values) return {};
  for (const auto& [id, value] : *values) reply.Data[static_cast<int32_t>(id)] = value;
  return {};
}

VoidResult OpData(const user::DataOps& ops, const zp::ArgOpData& arg, zp::ReplyOpData& reply) {
  funcs::DataValues data;
  for (const auto& [id, amount] : arg.Data) data[id] = amount;
  auto [answer, result] =
      funcs::OpDataX(ops, arg.OpType, lib::hprose::Value::Int(static_cast<int64_t>(arg.UserID)),
                     data, static_cast<int64_t>(arg.Options), arg.Ext, nullptr);
  if (answer != "ok") return std::unexpected(Error(answer));
  // An "ok" answer may come without a result; the reply then has no entries.
  if (result) {
    for (const auto& [id, v] : *result) {
      auto dv = std::make_shared<zp::DataValue>();
      dv->Value = v.Value;
      dv->Before = v.Before;
      dv->After = v.After;
      reply.Data[static_cast<int32_t>(id)] = std::move(dv);
    }
  }
  return {};
}

}  // namespace

// Changes the caller's section by normalising Addr in place. A bad address is refused before the
// logger is registered or the registry created.
std::expected<std::shared_ptr<shared::vendra::Registry>, Error> InitVendra(
    cfg::zelSDKConfig& zelsdk) {
  size_t colons = 0;
  for (char c : zelsdk.Addr) colons += c == ':';
  if (colons == 0) {
    zelsdk.Addr = ":" + zelsdk.Addr;
  } else if (colons > 1) {
    return std::unexpected(Error("addr invalid"));
  }
  // Registered ahead of the registry, so lines logged while that is being created already go
  // through the adapter.
  shared::vendra::RegisterLogger(std::make_shared<exposeLoggerAdapter>());
  auto registry = shared::vendra::registry::nacos::NewRegistryWithDefaultConfig(
      zelsdk.NacosNamesapceID, zelsdk.NacosIP, zelsdk.NacosPort);
  if (!registry) return std::unexpected(registry.error());
  return *registry;
}

// Pairs each method name with its request and reply types. The handlers keep a reference to
// backends and read its members when called, so it must outlive the server, and kafka, users and
// data, which are dereferenced unchecked, must be set before the first call. Init fills them
// before it calls StartVendra.
std::vector<shared::vendra::MethodType> VendraHandle(Backends& backends) {
  // Capturing b by reference binds to the caller's object, not to this local name, so the handlers
  // stay valid after the return.
  Backends& b = backends;
  using shared::vendra::Method;
  return {
      Method<pb::Arg, pb::Reply>("Test", Test),
      Method<zp::ArgSmsCaptcha, zp::ReplyCommon>("SmsCaptcha", SmsCaptcha),
      Method<zp::ArgKafka, zp::ReplyCommon>(
          "WriteKafka", [&b](const Context&, const zp::ArgKafka& arg,
                             zp::ReplyCommon&) { return WriteKafka(*b.kafka, arg); }),
      Method<zp::ArgSLS, zp::ReplyCommon>(
          "InsertSLS", [&b](const Context& ctx, const zp::ArgSLS& arg,
                            zp::ReplyCommon&) { return InsertSLS(b.log_project.get(), ctx, arg); }),
      Method<zp::ArgPromotionUpdateData, zp::ReplyCommon>(
          "UpdatePromotionData",
          [&b](const Context&, const zp::ArgPromotionUpdateData& arg, zp::ReplyCommon&) {
            return UpdatePromotionData(*b.kafka, arg);
          }),
      Method<zp::ArgWhereUser, zp::ReplyWhereUser>(
          "WhereUser", [&b](const Context&, const zp::ArgWhereUser& arg,
                            zp::ReplyWhereUser& reply) { return WhereUser(*b.users, arg, reply); }),
      Method<zp::ArgCmdMsg, zp::ReplyCommon>(
          "CmdMsg", [&b](const Context&, const zp::ArgCmdMsg& arg,
                         zp::ReplyCommon& reply) { return CmdMsg(*b.users, arg, reply); }),
      Method<zp::ArgAddUserRelation, zp::ReplyCommon>(
          "AddUserRelation",
          [&b](const Context&, const zp::ArgAddUserRelation& arg, zp::ReplyCommon& reply) {
            // main_db() is asked on each call, not once at registration.
            return AddUserRelation(b.main_db(), arg, reply);
          }),
      Method<zp::ArgGetProp, zp::ReplyGetProp>(
          "GetProp", [&b](const Context&, const zp::ArgGetProp& arg,
                          zp::ReplyGetProp& reply) { return GetProp(*b.data, arg, reply); }),
      Method<zp::ArgOpData, zp::ReplyOpData>(
          "OpData", [&b](const Context&, const zp::ArgOpData& arg,
                         zp::ReplyOpData& reply) { return OpData(*b.data, arg, reply); }),
  };
}

// Only a missing client gives an error result. A failed call and a refusal by the peer both come
// back as ordinary text, so callers must compare the value with "ok" to know that it worked.
std::expected<std::string, lib::Error> IPDisable(shared::vendra::Client* client, std::string ip,
                                                 std::string ext) {
  if (!client) return std::unexpected(lib::Error("vendra client not initialized"));
  shared::varnholt::pb::IPDisable arg;
  arg.IP = std::move(ip);
  arg.Ext = std::move(ext);
  shared::varnholt::pb::ReplyIPDisable reply;
  auto [ctx, cancel] = Context::Background().WithTimeout(kIPDisableTimeout);
  // The call waits on the peer: an event loop running it hands its other connections on first.
  lib::sync::WillBlock();
  auto called = client->Call(ctx, "varnholt.IPDisable", arg, reply);
  // Releases the context's deadline as soon as the call is over, on success and failure alike.
  cancel();
  if (!called) return called.error().text();
  if (reply.Status != 0) return reply.Msg;
  return std::string("ok");
}

// Without a ZelSDK section this returns at once and leaves the three vendra members unset, which
// turns ServeVendra and CloseVendra into no-ops. With one, a failing step ends the start-up at
// panic level.
void StartVendra(Backends& backends) {
  auto config = cfg::Data();
  if (!config->Server.ZelSDK) return;
  // A copy, because InitVendra rewrites Addr and the configuration snapshot is shared with other
  // readers.
  auto section = *config->Server.ZelSDK;
  auto registry = InitVendra(section);
  if (!registry) shared::xlog::Panicf("failed to init vendra: %s", registry.error().text());
  backends.vendra_registry = *registry;
  // Server and client get the same options, so both work with one registry.
  const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(backends.vendra_registry)};
  auto server = shared::vendra::Server::NewServer(section.Name, opts);
  if (!server) shared::xlog::Panicf("failed to create vendra server: %s", server.error().text());
  backends.vendra_server = *server;
  if (auto ok = backends.vendra_server->Register(VendraHandle(backends), {}); !ok)
    shared::xlog::Panicf("failed to register vendra methods: %s", ok.error().text());
  backends.vendra_client = shared::vendra::Client::NewClient(opts);
}

// Returns at once while the server listens on a detached thread. That thread holds its own
// reference to the server and a copy of the address, so it does not read backends itself.
void ServeVendra(Backends& backends) {
  if (!backends.vendra_server) return;
  // Every snapshot carries the address normalised (cfg::Prepare).
  auto config = cfg::Data();
  const std::string addr = config->Server.ZelSDK ? config->Server.ZelSDK->Addr : std::string();
  std::thread([server = backends.vendra_server, addr] {
    try {
      auto served = server->Serve("tcp", addr);
      // Closing the server makes Serve return ErrConnIsClosed, which is the normal end; another
      // error means the listener failed and ends the process.
      if (!served && !served.error().Is(shared::vendra::ErrConnIsClosed()))
        shared::xlog::Panicf("failed to serve vendra: %s", served.error().text());
    } catch (const shared::xlog::PanicError&) {
      throw;  // ends the process with status 2
    }
  }).detach();
}

// startRPC calls this before serviceStop, so calls that finish while the close waits still find
// the Kafka writer and the log project open.
void CloseVendra(Backends& backends) {
  if (!backends.vendra_server) return;
  (void)backends.vendra_server->Close();
}

}  // namespace kovo::server
