#include "internal/pkg/funcs/auth.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "internal/pkg/app/rights.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "lib/gofmt/gofmt.h"
#include "lib/hprose/reader.h"
#include "shared/alisls/alisls.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Args;
using lib::hprose::Context;
using lib::hprose::Value;

// Methods left out of the call log unless save_all_call_log is on.
constexpr std::string_view kQuietMethods[] = {"UserToken",   "UserInfo", "IsRegistered",
                                              "GetEffortEx", "InsertSLS", "GetProp"};

bool IsQuiet(std::string_view name) {
  for (std::string_view q : kQuietMethods) {
    if (q == name) return true;
  }
  return false;
}

std::unexpected<lib::Error> Refuse(std::string text) {
  return std::unexpected(lib::Error(std::move(text)));
}

std::string ContextText(const Context& ctx, std::string_view key) {
  const std::string* s = ctx.Get<std::string>(key);
  return s ? *s : std::string();
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The text of a value as a signed text (the "app" and "ts" of an argument map).
std::optional<std::string> TextOf(const Value& v) {
  if (!v.IsText()) return std::nullopt;
  return v.text();
}

// Go's strconv.ParseInt of a decimal field; 0 when it is not one.
int64_t ParseField(std::string_view s) {
  return shared::utils::Atoi64(std::string(s));
}

void WriteCallLog(const Context& ctx, std::string_view remaining,
                  const std::expected<std::string, lib::Error>& reply, bool debug) {
  std::map<std::string, std::string> record{
      {"time", LocalTimeText(std::chrono::system_clock::now())},
      {"debug", debug ? "true" : "false"},
      {"app", ContextText(ctx, "app")},
      {"name", ContextText(ctx, "callname")},
      {"cmd", MaskedRequest(remaining)},
  };
  if (!reply) record["err"] = reply.error().text();
  if (auto ok = shared::alisls::Insert("kovo", "kovo", record); !ok) {
    shared::xlog::Errorf("failed to write call log: %s", ok.error().text());
  }
}

constexpr int kMaxUnboundTimed = 1000;
std::atomic<int> unbound_timed{0};

// Step 8 of the before-filter: the slow-call warning and the time counter under the name as the
// request writes it.
void TimeCall(std::string_view remaining, const Context& ctx, int64_t millis) {
  lib::hprose::Reader reader(remaining);
  reader.Next();  // the call tag
  const std::string name = reader.ReadText();
  auto config = cfg::Data();
  const auto& server = config->Server;
  if (millis > server.SlowAPILimit && server.DisplaySlowLog) {
    const std::string& remote = ctx.remote_address();
    if (remote.empty()) {
      shared::xlog::Warnf("接口 %s 超过 %dms(>%dms) [%s] : %s", name, millis, server.SlowAPILimit,
                          ContextText(ctx, "app"), MaskedRequest(remaining));
    } else {
      shared::xlog::Warnf("接口 %s 超过 %dms(>%dms) [%s]%s : %s", name, millis,
                          server.SlowAPILimit, ContextText(ctx, "app"), remote,
                          MaskedRequest(remaining));
    }
  }
  // Names that are not bound are timed too, but only the first kMaxUnboundTimed of them, so
  // callers cannot grow the map without bound.
  if (!env::APICounter.Has(name) && !env::APITimeCounter.Has(name) &&
      unbound_timed.fetch_add(1) >= kMaxUnboundTimed) {
    return;
  }
  env::APITimeCounter.Init(name).Add(millis);
}

// Decrements the calls in progress however the call ends.
struct InProgress {
  InProgress() { env::CurrentRequest.Add(1); }
  ~InProgress() { env::CurrentRequest.Add(-1); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

}  // namespace

std::expected<std::string_view, lib::Error> VerifyAuthData(std::string_view request,
                                                           Context& ctx) {
  const size_t zero = request.find('\0');
  if (zero == std::string_view::npos) return request;
  const std::string_view prefix = request.substr(0, zero);
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t bar = prefix.find('|', start);
    fields.push_back(prefix.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() != 3 && fields.size() != 6) return Refuse("认证数据错误，禁止调用接口");
  auto application = cfg::GetApp(std::string(fields[0]));
  if (!application) return Refuse("该应用尚未配置授权，禁止调用接口");
  const std::string want = shared::utils::Md5Sum(std::string(fields[0]) + "&" +
                                                 std::string(fields[1]) + "&" + application->Key);
  if (!shared::utils::ConstantTimeEqual(fields[2], want)) return Refuse("接口请求签名错误");
  if (fields.size() == 6) {
    ctx.Set("appid", static_cast<uint64_t>(ParseField(fields[3])));
    ctx.Set("channelid", static_cast<uint64_t>(ParseField(fields[4])));
    ctx.Set("region", ParseField(fields[5]));
  }
  ctx.Set("app", std::string(fields[0]));
  return request.substr(zero + 1);
}

std::expected<std::string, lib::Error> APITimeStat(std::string_view request, Context& ctx,
                                                   const lib::hprose::FilterNext& next) {
  if (env::IsStopped.load()) return Refuse("service stopped");
  auto remaining = VerifyAuthData(request, ctx);
  if (!remaining) return std::unexpected(remaining.error());

  std::optional<std::expected<std::string, lib::Error>> reply;
  const auto start = std::chrono::steady_clock::now();
  {
    InProgress in_progress;
    reply = next(*remaining, ctx);
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  try {
    if (!*reply && ctx.fatal()) {
      shared::xlog::Errorf("%v\r\n%s", ctx.fatal()->value, ctx.fatal()->stack);
    }
    auto config = cfg::Data();
    const auto& server = config->Server;
    if (server.SaveCallLog && (server.SaveAllCallLog || !IsQuiet(ContextText(ctx, "callname")))) {
      WriteCallLog(ctx, *remaining, *reply, server.Debug);
    }
    if (!remaining->empty()) TimeCall(*remaining, ctx, millis);
  } catch (const std::exception& e) {
    shared::xlog::Errorf("%v", e.what());
    std::fputs(lib::hprose::CurrentStack().c_str(), stderr);
  }
  return std::move(*reply);
}

std::expected<void, lib::Error> checkAction(const app::App& application, std::string_view name,
                                            const Args& args, size_t index) {
  bool listed = false;
  for (const std::string& action : application.Actions) {
    if (action == name || action == "all") listed = true;
  }
  if (!listed) {
    std::string joined;
    for (size_t i = 0; i < application.Actions.size(); ++i) {
      if (i) joined += ",";
      joined += application.Actions[i];
    }
    shared::xlog::Warnf("无权调用接口: %s, 该应用当前的权限配置为: %s", name, joined);
    return Refuse("没有权限调用此接口 [" + std::string(name) + "] (" + application.Name + ")");
  }
  if (name == "Procedure") {
    if (index >= args.size() || args[index].slot == lib::hprose::Arg::Slot::kContext) {
      return Refuse("必须指定要调用的存储过程 (" + application.Name + ")");
    }
    const Value& proc = args[index].value;
    if (!proc.IsText()) return Refuse("存储过程名称参数类型错误");
    if (!app::ProcIsOK(application, proc.text())) {
      return Refuse("无权调用此存储过程 [" + proc.text() + "] (" + application.Name + ")");
    }
  }
  return {};
}

std::expected<void, lib::Error> verify(std::string_view name, const Value& auth,
                                       const Args& args) {
  const Value* app_value = auth.Find("app");
  const Value* ts_value = auth.Find("ts");
  const Value* sign_value = auth.Find("sign");
  if (!app_value || !ts_value || !sign_value) return Refuse("接口请求签名数据错误");
  // An "app" or "ts" that is not a text cannot have been signed.
  auto app_name = TextOf(*app_value);
  auto ts = TextOf(*ts_value);
  if (!app_name || !ts) return Refuse("接口请求签名数据错误");
  auto application = cfg::GetApp(*app_name);
  if (!application) return Refuse("该应用尚未配置授权，禁止调用接口");
  const std::string want = shared::utils::Md5Sum(*app_name + "&" + std::string(name) + "&" + *ts +
                                                 "&" + application->Key);
  if (!sign_value->IsText() || !shared::utils::ConstantTimeEqual(sign_value->text(), want)) {
    return Refuse("接口请求签名错误");
  }
  return checkAction(*application, name, args, 1);
}

lib::hprose::CallResult AuthInvokeHandler(std::string_view name, Args& args, Context& ctx,
                                          const lib::hprose::InvokeNext& next) {
  std::expected<void, lib::Error> status;
  const std::string prefixed_app = ContextText(ctx, "app");
  if (!prefixed_app.empty()) {
    auto application = cfg::GetApp(prefixed_app);
    // The application can vanish with a reload between the prefix check and this step.
    status = application ? checkAction(*application, name, args, 0)
                         : Refuse("该应用尚未配置授权，禁止调用接口");
  } else if (!args.empty()) {
    if (args.front().IsAnyMap()) {
      status = verify(name, args.front().value, args);
      if (status) args.erase(args.begin());
    } else if (ctx.remote_address().empty()) {
      status = Refuse("接口未发布或认证数据格式错误 [" + std::string(name) + "]");
    } else {
      status = Refuse("接口未发布或认证数据格式错误 [" + std::string(name) + "] " +
                      ctx.remote_address());
    }
  } else {
    status = Refuse("认证数据为空，禁止调用接口 [" + std::string(name) + "]");
  }
  if (!env::APICounter.Has(name)) {
    status = Refuse("(" + prefixed_app + ") 接口不存在 [" + std::string(name) + "]");
  }
  if (!status) {
    shared::xlog::Warnf("%s", status.error().text());
    return std::unexpected(status.error());
  }
  ctx.Set("callname", std::string(name));
  env::APICounter.Init(name).Add(1);
  if (shared::xlog::Enabled(shared::xlog::Level::kDebug) && cfg::Data()->Server.Debug) {
    std::vector<Value> values;
    for (const lib::hprose::Arg& a : args) {
      if (a.slot != lib::hprose::Arg::Slot::kContext) values.push_back(a.value);
    }
    values = MaskValues(name, std::move(values), 0);
    std::string list;
    for (size_t i = 0; i < values.size(); ++i) {
      list += lib::gofmt::Sprintf("arg%d: %v, ", i, values[i].DebugString());
    }
    shared::xlog::Debugf("调用接口: [%s] %s, %s", prefixed_app, name, list);
  }
  return next(name, args, ctx);
}

void ServerEvent::OnAccept(const std::string& remote) {
  env::ClientConnCounter.Init(remote.substr(0, remote.find(':'))).Add(1);
}

void ServerEvent::OnClose(const std::string& remote) {
  env::ClientConnCounter.Init(remote.substr(0, remote.find(':'))).Add(-1);
}

}  // namespace kovo::funcs
