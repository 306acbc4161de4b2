// One call of the internal RPC framework to a service found in a Nacos naming server, with its
// outcome printed as JSON, for the whole-process tests and the local stack:
//
//   vendracall --nacos-ip IP --nacos-port N [--namespace NS] [--meta KEY=VALUE]...
//              SERVICE.METHOD ARGS-JSON
//
// The method (the part after the last point) picks the argument and reply messages: the methods
// of the service's internal handle (Test, SmsCaptcha, WriteKafka, InsertSLS, UpdatePromotionData,
// WhereUser, CmdMsg, AddUserRelation, GetProp, OpData). ARGS-JSON names the argument's fields as
// the message does ({"StrA": "a", "StrB": "b"}; maps keyed by numbers take their keys as texts).
// Prints one line and ends with status 0 whatever the call's outcome:
//   {"ok": true, "reply": {...}}
//   {"ok": false, "kind": "user" | "system" | "plain", "error": "..."}
// ("user" is a method's own error, status 2 on the wire; "system" a framework error, status 1).
// Bad flags or arguments end with status 2, a registry that cannot be made with status 1.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/vendra/client.h"
#include "shared/vendra/context.h"
#include "shared/vendra/options.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/registry/nacos/nacos.h"
#include "shared/zelsdk/protocol/rpcdata.h"

namespace {

using Json = nlohmann::json;
namespace pb = shared::vendra::protobuf::pb;
namespace zp = shared::zelsdk::protocol;
using shared::vendra::Client;
using shared::vendra::Context;
using shared::vendra::Error;

// One call: the argument read from JSON, the call made, the reply as JSON.
using Caller = std::function<std::expected<Json, Error>(Client&, const Context&, const std::string&,
                                                        const Json&)>;

// A missing key gives T{}, so 0, an empty text or an empty list, and the caller may leave out
// fields. A key that is present with the wrong JSON type makes get throw a Json exception, which
// main turns into a usage error.
template <class T>
T Field(const Json& j, const char* key) {
  return j.contains(key) ? j.at(key).get<T>() : T{};
}

// JSON object keys are always texts, so each is parsed as a decimal number and cast to the map's
// key type: in {"Data": {"7": 3}} the value 3 goes to out[7]. A missing key leaves out as it was.
template <class M>
void IntMap(const Json& j, const char* key, M& out) {
  if (!j.contains(key)) return;
  for (auto it = j.at(key).begin(); it != j.at(key).end(); ++it)
    out[static_cast<typename M::key_type>(std::stoll(it.key()))] =
        it.value().get<typename M::mapped_type>();
}

// Values must be JSON texts: {"n": "5"} is stored, while {"n": 5} throws a Json exception instead
// of being converted.
template <class M>
void TextMap(const Json& j, const char* key, M& out) {
  if (!j.contains(key)) return;
  for (auto it = j.at(key).begin(); it != j.at(key).end(); ++it)
    out[it.key()] = it.value().get<std::string>();
}

// The reverse of IntMap: number keys become texts again, 7 to "7". Starting from Json::object()
// makes an empty map print as {} and not as null.
template <class M>
Json IntMapJson(const M& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[std::to_string(k)] = v;
  return out;
}

// Hides the message types behind the common Caller signature, so that methods with different
// messages fit in one map. The returned function keeps its own copies of read and write and makes
// a fresh Arg and Reply for each call. An exception from read leaves before anything is sent, and
// write runs only when the call succeeded; otherwise the call's error is passed on unchanged.
template <class Arg, class Reply>
Caller Make(std::function<void(const Json&, Arg&)> read, std::function<Json(const Reply&)> write) {
  return [read, write](Client& client, const Context& ctx, const std::string& service_method,
                       const Json& args) -> std::expected<Json, Error> {
    Arg arg;
    read(args, arg);
    Reply reply;
    if (auto called = client.Call(ctx, service_method, arg, reply); !called)
      return std::unexpected(called.error());
    return write(reply);
  };
}

// Status here is part of a reply that did arrive, so a call with an unwelcome Status is still
// printed with "ok": true.
Json Common(const zp::ReplyCommon& r) { return {{"Status", r.Status}, {"Msg", r.Msg}}; }

// Maps the method name, as it stands after the last point of SERVICE.METHOD, to its Caller. The
// map is built on the first use and returned by reference, so main can compare an iterator from
// one call with end() from another. A new method needs an entry here with a reader for its
// argument and a writer for its reply.
const std::map<std::string, Caller>& Callers() {
  static const std::map<std::string, Caller> callers = {
      {"Test", Make<pb::Arg, pb::Reply>(
                   [](const Json& j, pb::Arg& a) {
                     a.StrA = Field<std::string>(j, "StrA");
                     a.StrB = Field<std::string>(j, "StrB");
                   },
                   [](const pb::Reply& r) {
                     // An inner list of two items that starts with a text is taken as a key and
                     // its value, so this builds the object {"Ret": ...} and not an array.
                     return Json{{"Ret", r.Ret}};
                   })},
      {"SmsCaptcha", Make<zp::ArgSmsCaptcha, zp::ReplyCommon>(
                         [](const Json& j, zp::ArgSmsCaptcha& a) {
                           a.Phone = Field<std::string>(j, "Phone");
                           a.Code = Field<std::string>(j, "Code");
                         },
                         Common)},
      {"WriteKafka", Make<zp::ArgKafka, zp::ReplyCommon>(
                         [](const Json& j, zp::ArgKafka& a) {
                           a.Topic = Field<std::string>(j, "Topic");
                           a.Value = Field<std::string>(j, "Value");
                           a.Timestamp = Field<uint32_t>(j, "Timestamp");
                         },
                         Common)},
      {"InsertSLS", Make<zp::ArgSLS, zp::ReplyCommon>(
                        [](const Json& j, zp::ArgSLS& a) {
                          a.Table = Field<std::string>(j, "Table");
                          TextMap(j, "Data", a.Data);
                        },
                        Common)},
      {"UpdatePromotionData", Make<zp::ArgPromotionUpdateData, zp::ReplyCommon>(
                                  [](const Json& j, zp::ArgPromotionUpdateData& a) {
                                    a.UserID = Field<uint32_t>(j, "UserID");
                                    TextMap(j, "Data", a.Data);
                                  },
                                  Common)},
      {"WhereUser",
       Make<zp::ArgWhereUser, zp::ReplyWhereUser>(
           [](const Json& j, zp::ArgWhereUser& a) { a.UserID = Field<uint32_t>(j, "UserID"); },
           [](const zp::ReplyWhereUser& r) {
             return Json{{"UserID", r.UserID}, {"HallID", r.HallID}, {"Session", r.Session}};
           })},
      {"CmdMsg", Make<zp::ArgCmdMsg, zp::ReplyCommon>(
                     [](const Json& j, zp::ArgCmdMsg& a) {
                       a.UserID = Field<uint32_t>(j, "UserID");
                       a.Cmd = Field<std::string>(j, "Cmd");
                     },
                     Common)},
      {"AddUserRelation", Make<zp::ArgAddUserRelation, zp::ReplyCommon>(
                              [](const Json& j, zp::ArgAddUserRelation& a) {
                                a.UserID = Field<uint32_t>(j, "UserID");
                                a.FriendID = Field<uint32_t>(j, "FriendID");
                                a.Event = Field<std::string>(j, "Event");
                              },
                              Common)},
      {"GetProp", Make<zp::ArgGetProp, zp::ReplyGetProp>(
                      [](const Json& j, zp::ArgGetProp& a) {
                        a.UserID = Field<uint32_t>(j, "UserID");
                        a.DataIDs = Field<std::vector<int32_t>>(j, "DataIDs");
                        IntMap(j, "Data", a.Data);
                      },
                      [](const zp::ReplyGetProp& r) {
                        return Json{{"Data", IntMapJson(r.Data)}};
                      })},
      {"OpData", Make<zp::ArgOpData, zp::ReplyOpData>(
                     [](const Json& j, zp::ArgOpData& a) {
                       a.UserID = Field<uint32_t>(j, "UserID");
                       a.Options = Field<uint32_t>(j, "Options");
                       a.OpType = Field<std::string>(j, "OpType");
                       a.Ext = Field<std::vector<std::string>>(j, "Ext");
                       IntMap(j, "Data", a.Data);
                     },
                     [](const zp::ReplyOpData& r) {
                       Json data = Json::object();
                       for (const auto& [k, v] : r.Data) {
                         // The map's values are pointers and a null one has nothing to read, so
                         // its key is left out of the printed reply.
                         if (!v) continue;
                         data[std::to_string(k)] = {
                             {"Value", v->Value}, {"Before", v->Before}, {"After", v->After}};
                       }
                       return Json{{"Data", data}};
                     })},
  };
  return callers;
}

// There is no default case, so a compiler can warn when a new kind is added. kPlain, and any value
// outside the enum, falls through to the last return.
const char* KindName(shared::vendra::ErrorKind kind) {
  switch (kind) {
    case shared::vendra::ErrorKind::kUserLevel:
      return "user";
    case shared::vendra::ErrorKind::kSystemLevel:
      return "system";
    case shared::vendra::ErrorKind::kPlain:
      break;
  }
  return "plain";
}

// Without an indent, dump writes a single line and escapes line breaks inside texts, so one
// outcome is one line of output. Bytes that are not valid UTF-8 are replaced; with the default
// handler dump would throw on them.
void Print(const Json& line) {
  std::printf("%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

// Returns the exit status so that main can write return Usage(...). The text goes to stderr, which
// leaves stdout for the outcome line alone.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: vendracall --nacos-ip IP --nacos-port N [--namespace NS] "
               "[--meta KEY=VALUE]... SERVICE.METHOD ARGS-JSON\n",
               why.c_str());
  return 2;
}

}  // namespace

// Flags, method name and JSON syntax are all checked before the registry is made, so those
// mistakes end without contacting the naming server. Field types are checked later, when the
// Caller reads the argument.
int main(int argc, char** argv) {
  std::string nacos_ip = "127.0.0.1", ns;
  // Zero stands for a port not given. strtoull also yields 0 for text that does not start with a
  // number, so both cases end in the "bad arguments" check below.
  uint64_t nacos_port = 0;
  auto meta = std::make_shared<shared::vendra::MetaData>();
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Usage("missing value for " + arg);
      // The next word is taken as the value whatever it looks like, even when it starts with "--".
      const std::string value = argv[++i];
      if (arg == "--nacos-ip") {
        nacos_ip = value;
      } else if (arg == "--nacos-port") {
        nacos_port = std::strtoull(value.c_str(), nullptr, 10);
      } else if (arg == "--namespace") {
        ns = value;
      } else if (arg == "--meta") {
        const auto eq = value.find('=');
        // Only the first '=' splits, so a value may hold more of them: "a=b=c" gives key "a" and
        // value "b=c". A key given twice keeps its last value.
        if (eq == std::string::npos) return Usage("--meta takes KEY=VALUE");
        (*meta)[value.substr(0, eq)] = value.substr(eq + 1);
      } else {
        return Usage("unknown flag " + arg);
      }
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || nacos_port == 0) return Usage("bad arguments");
  const std::string& service_method = positional[0];
  // The last point is used so that a service name may have points of its own: "x.y.Test" picks
  // "Test". The whole text is still what the call is made with.
  const auto dot = service_method.rfind('.');
  if (dot == std::string::npos) return Usage("no method in " + service_method);
  auto caller = Callers().find(service_method.substr(dot + 1));
  if (caller == Callers().end()) return Usage("unknown method " + service_method);
  // With exceptions turned off, malformed text gives a discarded value, which is not an object.
  // Broken JSON and valid JSON such as [1] therefore meet the same check.
  const Json args = Json::parse(positional[1], nullptr, false);
  if (!args.is_object()) return Usage("ARGS-JSON is not a JSON object");

  if (auto ok = shared::vendra::InitRegistrations(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text().c_str());
    return 1;
  }
  auto registry =
      shared::vendra::registry::nacos::NewRegistryWithDefaultConfig(ns, nacos_ip, nacos_port);
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().text().c_str());
    return 1;
  }
  const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(*registry)};
  auto client = Client::NewClient(opts);
  Context ctx = Context::Background();
  // Without any --meta the context carries no metadata value at all, not an empty map.
  if (!meta->empty()) ctx = ctx.WithValue(shared::vendra::kMetaDataKey, meta);
  // Starts as a success holding null, but that is never printed: the try block either assigns the
  // real outcome or leaves through the catch, which returns.
  std::expected<Json, Error> outcome;
  try {
    outcome = caller->second(*client, ctx, service_method, args);
  } catch (const Json::exception& e) {
    (void)client->Close();
    (*registry)->Stop();
    // Reached when a field has the wrong type, such as {"UserID": "x"} for WhereUser. The client
    // and registry are shut down first, as on the normal path, and no outcome line is printed.
    return Usage(std::string("ARGS-JSON: ") + e.what());
  }
  (void)client->Close();
  (*registry)->Stop();
  if (outcome) {
    Print({{"ok", true}, {"reply", *outcome}});
  } else {
    // Json keeps object keys sorted, so the line is printed as error, kind, ok whatever the order
    // here; readers should parse it and not compare text.
    Print({{"ok", false},
           {"kind", KindName(outcome.error().kind())},
           {"error", outcome.error().text()}});
  }
  return 0;
}
