#include "internal/pkg/funcs/auth.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <utility>

#include "internal/pkg/app/rights.h"
#include "internal/pkg/mask/mask.h"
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
constexpr std::string_view kQuietMethods[] = {"UserToken",   "UserInfo",  "IsRegistered",
                                              "GetEffortEx", "InsertSLS", "GetProp"};

bool IsQuiet(std::string_view name) {
  for (std::string_view q : kQuietMethods) {
    if (q == name) return true;
  }
  return false;
}

// Refusals are the rare way out: cold, so that the compiler keeps the texts they are built from
// out of the admitted calls' path.
[[gnu::cold, gnu::noinline]] std::unexpected<lib::Error> Refuse(std::string text) {
  return std::unexpected(lib::Error(std::move(text)));
}

// The text after the first tag of `request` (the method name of its first call), as the Reader
// reads it: a plain string of ASCII characters, as callers write method names, is taken from the
// request as it is; any other form is read by the Reader into `room`, failing as it fails.
std::string_view NameAfterCallTag(std::string_view request, std::string& room) {
  // "s<units>\"<name>\"" after the tag: one unit per ASCII character.
  if (request.size() > 3 && request[1] == 's' && request[2] >= '1' && request[2] <= '9') {
    size_t units = 0;
    size_t i = 2;
    for (; i < request.size() && i < 7 && request[i] >= '0' && request[i] <= '9'; ++i) {
      units = units * 10 + static_cast<size_t>(request[i] - '0');
    }
    if (i < request.size() && request[i] == '"' && request.size() - i - 1 > units &&
        request[i + 1 + units] == '"') {
      const std::string_view name = request.substr(i + 1, units);
      bool ascii = true;
      for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) return name;
    }
  }
  lib::hprose::Reader reader(request);
  reader.Next();  // the call tag
  room = reader.ReadText();
  return room;
}

// Go's strconv.ParseInt of a decimal field; 0 when it is not one.
int64_t ParseField(std::string_view s) { return shared::utils::Atoi64(std::string(s)); }

// The application of that name in `config`, or nullptr.
const app::App* FindApp(const cfg::Config& config, std::string_view name,
                        std::string_view* stored_name = nullptr) {
  auto it = config.Apps.find(std::string(name));
  if (it == config.Apps.end()) return nullptr;
  if (stored_name) *stored_name = it->first;
  return &it->second;
}

// Keeps `record` in the context while the call runs and takes it out again on every way out.
class RecordInContext {
 public:
  RecordInContext(Context& ctx, callctx::CallRecord* record) : ctx_(ctx) {
    ctx_.Set(callctx::kCallKey, record);
  }
  ~RecordInContext() { ctx_.Set(callctx::kCallKey, static_cast<callctx::CallRecord*>(nullptr)); }
  RecordInContext(const RecordInContext&) = delete;
  RecordInContext& operator=(const RecordInContext&) = delete;

 private:
  Context& ctx_;
};

// Counts a call in progress from its start to the end of the before-filter, or, when it leaves a
// call-log record, until the record is queued, so the stop sequence closes the call log only
// after the call's record is queued.
class InProgressCall {
 public:
  explicit InProgressCall(env::InProgress& count) : count_(&count), shard_(count.Enter()) {}
  InProgressCall(InProgressCall&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), shard_(other.shard_) {}
  ~InProgressCall() {
    if (count_) count_->Leave(shard_);
  }
  InProgressCall(const InProgressCall&) = delete;
  InProgressCall& operator=(const InProgressCall&) = delete;
  InProgressCall& operator=(InProgressCall&&) = delete;

 private:
  env::InProgress* count_;
  const size_t shard_;
};

// The call's error text for the call log, with the tokens of its request shortened.
[[gnu::cold, gnu::noinline]] std::string MaskedError(std::string_view request,
                                                     const std::string& err) {
  return mask::MaskedError(request, err);
}

constexpr int kMaxUnboundTimed = 1000;
constexpr size_t kMaxKeptFieldRoom = 65536;

}  // namespace

Gate::CallLogSink CallLogInto(std::shared_ptr<shared::alisls::Project> project) {
  return [project = std::move(project)](CallLogFields fields) -> std::expected<void, lib::Error> {
    if (!project) return std::unexpected(lib::Error(shared::alisls::kNotInitText));
    return project->Insert("kovo", "kovo", fields);
  };
}

namespace {
std::atomic<uint64_t> g_next_gate_id{1};
}  // namespace

Gate::Gate(env::GateState& state, Seams seams)
    : state_(state),
      seams_(std::move(seams)),
      id_(g_next_gate_id.fetch_add(1, std::memory_order_relaxed)),
      md5_(EVP_MD_fetch(nullptr, "MD5", nullptr)) {
  if (!md5_) throw std::runtime_error("MD5 is not available from OpenSSL");
}

Gate::~Gate() {
  if (const int64_t n = call_log_failures_.exchange(0); n > 1) {
    shared::xlog::Errorf("failed to write call log: %d records in a row", n);
  }
  EVP_MD_free(md5_);
}

void Gate::Bind(const std::string& name) {
  env::ShardedCounter* calls = &state_.APICounter.Init(name);
  env::ShardedCounter* time = &state_.APITimeCounter.Init(name);
  auto [it, added] = bound_.try_emplace(name, Bound{{}, calls, time});
  it->second.name = it->first;
}

void Gate::Install(lib::hprose::Server& server) {
  server.AddBeforeFilter(
      [this](std::string_view request, Context& ctx, const lib::hprose::FilterNext& next) {
        return APITimeStat(request, ctx, next);
      });
  server.AddInvokeHandler(
      [this](std::string_view name, Args& args, Context& ctx, const lib::hprose::InvokeNext& next) {
        return AuthInvokeHandler(name, args, ctx, next);
      });
  server.OnAccept([this](const std::string& remote) { OnAccept(remote); });
  server.OnClose([this](const std::string& remote) { OnClose(remote); });
}

const Gate::Bound* Gate::FindBound(std::string_view name) const {
  auto it = bound_.find(name);
  return it == bound_.end() ? nullptr : &it->second;
}

bool Gate::SignMatches(std::initializer_list<std::string_view> parts, std::string_view sign) const {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> md_ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = md_ctx && EVP_DigestInit_ex2(md_ctx.get(), md5_, nullptr) == 1;
  for (std::string_view p : parts) {
    ok = ok && EVP_DigestUpdate(md_ctx.get(), p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(md_ctx.get(), digest, &len) == 1;
  if (!ok) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return shared::utils::ConstantTimeEqual(sign, std::string_view(hex, 2 * len));
}

// The call-log record of one answered call, left for after its reply: what the record needs is
// taken from the call, the masking, formatting and queueing wait for the reply to be written. The
// call counts as in progress until the record is queued.
class Gate::CallLogWork final : public lib::hprose::AfterReply {
 public:
  CallLogWork(Gate& gate, InProgressCall in_progress, const callctx::CallRecord& record,
              std::string_view request, const std::expected<std::string, lib::Error>& reply)
      : gate_(gate),
        in_progress_(std::move(in_progress)),
        debug_(env::Debug.load(std::memory_order_relaxed)),
        app_(record.app),
        callname_(record.callname),
        request_(request) {
    if (!reply) err_ = reply.error().text();
  }

  void Run() noexcept override {
    try {
      gate_.WriteCallLog(app_, callname_, debug_, request_, err_ ? &*err_ : nullptr);
    } catch (const std::exception& e) {
      shared::xlog::Errorf("%v", e.what());
      shared::xlog::WriteText(lib::hprose::CurrentStack());
    }
  }

 private:
  Gate& gate_;
  const InProgressCall in_progress_;
  const bool debug_;
  const std::string app_;
  const std::string_view callname_;  // the gate's bound name
  const std::string request_;        // unmasked; masked as the record is written
  std::optional<std::string> err_;
};

void Gate::WriteCallLog(std::string_view app, std::string_view callname, bool debug,
                        std::string_view request, const std::string* err) {
  // The masked request is written into a text kept per thread, so it keeps its room from call
  // to call.
  thread_local std::string cmd;
  mask::MaskRequestInto(request, cmd);
  std::pair<std::string_view, std::string_view> fields[6];
  size_t n = 0;
  fields[n++] = {"app", app};
  fields[n++] = {"cmd", cmd};
  fields[n++] = {"debug", debug ? "true" : "false"};
  std::string masked_err;
  if (err) {
    masked_err = MaskedError(request, *err);
    fields[n++] = {"err", masked_err};
  }
  fields[n++] = {"name", callname};
  fields[n++] = {"time", shared::utils::LocalTimeText(std::time(nullptr))};
  auto ok = seams_.call_log(CallLogFields(fields, n));
  // A text grown far by one large request is given back.
  if (cmd.capacity() > kMaxKeptFieldRoom) std::string().swap(cmd);
  if (ok) {
    // The end of a run of failures: one line with its length.
    if (call_log_failures_.load(std::memory_order_relaxed) != 0) {
      if (const int64_t n = call_log_failures_.exchange(0); n > 1) {
        shared::xlog::Errorf("failed to write call log: %d records in a row", n);
      }
    }
    return;
  }
  // The first failure of a run is logged as it happens; the rest only by their count.
  if (call_log_failures_.fetch_add(1) == 0) {
    shared::xlog::Errorf("failed to write call log: %s", ok.error().text());
  }
}

namespace {
// The error line of a call whose method failed fatally.
[[gnu::cold, gnu::noinline]] void LogFatal(const Context::Fatal& fatal) {
  shared::xlog::Errorf("%v\r\n%s", fatal.value, fatal.stack);
}

// The slow-call warning.
[[gnu::cold, gnu::noinline]] void WarnSlow(std::string_view name, int64_t millis, int64_t limit,
                                           std::string_view app, const std::string& remote,
                                           std::string_view remaining) {
  if (remote.empty()) {
    shared::xlog::Warnf("接口 %s 超过 %dms(>%dms) [%s] : %s", name, millis, limit, app,
                        mask::MaskedRequest(remaining, mask::Personal::kShorten));
  } else {
    shared::xlog::Warnf("接口 %s 超过 %dms(>%dms) [%s]%s : %s", name, millis, limit, app, remote,
                        mask::MaskedRequest(remaining, mask::Personal::kShorten));
  }
}
}  // namespace

// The before-filter's last step: the slow-call warning and the time counter under the name as the
// request writes it.
void Gate::TimeCall(std::string_view remaining, const callctx::CallRecord& record,
                    const Context& ctx, int64_t millis) {
  // The first call's name, as the invoke handler was given it, needs no second reading or look-up.
  std::string read_name;
  const std::string_view name =
      record.first_time != nullptr ? record.first_name : NameAfterCallTag(remaining, read_name);
  const auto& server = record.config->Server;
  if (millis > server.SlowAPILimit && server.DisplaySlowLog &&
      shared::xlog::Enabled(shared::xlog::Level::kWarn)) [[unlikely]] {
    WarnSlow(name, millis, server.SlowAPILimit, record.app, ctx.remote_address(), remaining);
  }
  if (record.first_time != nullptr) {
    record.first_time->Add(millis);
    return;
  }
  if (const Bound* bound = FindBound(name)) {
    bound->time->Add(millis);
    return;
  }
  // Names that are not bound are timed too, but only the first kMaxUnboundTimed of them, so
  // callers cannot grow the map without bound.
  if (!state_.APITimeCounter.Has(name) && unbound_timed_.fetch_add(1) >= kMaxUnboundTimed) {
    return;
  }
  state_.APITimeCounter.Init(name).Add(millis);
}

std::expected<std::string_view, lib::Error> Gate::VerifyAuthData(
    std::string_view request, callctx::CallRecord& record) const {
  // Callers sign once per time stamp and send the same prefix with many calls: each thread keeps
  // the last prefix it found valid, with the snapshot it was checked against and the application
  // it named there, and takes the same bytes under the same snapshot without looking the
  // application up or hashing them again. The comparisons are constant-time.
  struct VerifiedPrefix {
    std::shared_ptr<const cfg::Config> config;
    std::string signed_part;    // "app|ts|sign", which holds no zero byte
    std::string_view app_name;  // the key in `config`
    const app::App* application = nullptr;
  };
  thread_local VerifiedPrefix last;
  const size_t zero = request.find('\0');
  if (zero == std::string_view::npos) return request;
  const std::string_view prefix = request.substr(0, zero);
  std::string_view fields[6];
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t bar = prefix.find('|', start);
    const std::string_view field =
        prefix.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (count < 6) fields[count] = field;
    ++count;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (count != 3 && count != 6) return Refuse("认证数据错误，禁止调用接口");
  const std::string_view signed_part =
      prefix.substr(0, static_cast<size_t>(fields[2].data() + fields[2].size() - prefix.data()));
  std::string_view app_name;
  const app::App* application = nullptr;
  if (last.config == record.config &&
      shared::utils::ConstantTimeEqual(signed_part, last.signed_part)) {
    app_name = last.app_name;
    application = last.application;
  } else {
    application = FindApp(*record.config, fields[0], &app_name);
    if (!application) return Refuse("该应用尚未配置授权，禁止调用接口");
    if (!SignMatches({fields[0], "&", fields[1], "&", application->Key}, fields[2])) {
      return Refuse("接口请求签名错误");
    }
    last.config = record.config;
    last.signed_part.assign(signed_part);
    last.app_name = app_name;
    last.application = application;
  }
  if (count == 6) {
    record.ids = true;
    record.appid = static_cast<uint64_t>(ParseField(fields[3]));
    record.channelid = static_cast<uint64_t>(ParseField(fields[4]));
    record.region = ParseField(fields[5]);
  }
  record.app = app_name;
  record.application = application;
  return request.substr(zero + 1);
}

// The snapshot of one call through the before-filter. A call reads the snapshot, and its end
// leaves it with the thread for the next call, which takes it over while the generation is the
// one it was read at: the snapshot's shared count, which every thread's calls would otherwise
// write twice per call, is then not touched. A call that finds nothing kept (the first on its
// thread, or one nested in another) reads the snapshot through the seam.
class Gate::SnapshotLease {
 public:
  SnapshotLease(const Gate& gate, callctx::CallRecord& record) : gate_(gate), record_(record) {
    if (!gate_.seams_.generation) {
      record_.config = gate_.seams_.snapshot();
      return;
    }
    generation_ = gate_.seams_.generation();
    if (kept_.config && kept_.gate == gate_.id_ && kept_.generation == generation_) {
      record_.config = std::move(kept_.config);
    } else {
      record_.config = gate_.seams_.snapshot();
    }
  }
  ~SnapshotLease() {
    if (!gate_.seams_.generation || !record_.config) return;
    kept_ = {gate_.id_, generation_, std::move(record_.config)};
  }
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;

 private:
  struct Kept {
    uint64_t gate = 0;
    uint64_t generation = 0;
    std::shared_ptr<const cfg::Config> config;
  };
  static thread_local Kept kept_;

  const Gate& gate_;
  callctx::CallRecord& record_;
  uint64_t generation_ = 0;
};

thread_local Gate::SnapshotLease::Kept Gate::SnapshotLease::kept_;

std::expected<std::string, lib::Error> Gate::APITimeStat(std::string_view request, Context& ctx,
                                                         const lib::hprose::FilterNext& next) {
  if (state_.IsStopped.load()) return Refuse("service stopped");
  callctx::CallRecord record;
  const SnapshotLease lease(*this, record);
  auto remaining = VerifyAuthData(request, record);
  if (!remaining) return std::unexpected(remaining.error());

  InProgressCall in_progress(state_.CurrentRequest);
  // A stop that began after the first check and saw no call in progress has closed the call
  // log already: this call must not run.
  if (state_.IsStopped.load()) return Refuse("service stopped");
  RecordInContext in_context(ctx, &record);
  const auto start = std::chrono::steady_clock::now();
  std::expected<std::string, lib::Error> reply = next(*remaining, ctx);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  try {
    if (!reply && ctx.fatal()) [[unlikely]] {
      LogFatal(*ctx.fatal());
    }
    const auto& server = record.config->Server;
    if (server.SaveCallLog &&
        (env::SaveAllCallLog.load(std::memory_order_relaxed) || !IsQuiet(record.callname))) {
      // Queued after the reply is written; the call stays in progress until then.
      ctx.Defer(
          std::make_unique<CallLogWork>(*this, std::move(in_progress), record, *remaining, reply));
    }
    if (!remaining->empty()) TimeCall(*remaining, record, ctx, millis);
  } catch (const std::exception& e) {
    shared::xlog::Errorf("%v", e.what());
    shared::xlog::WriteText(lib::hprose::CurrentStack());
  }
  return reply;
}

namespace {
// The refusal of a method the application's rights do not list, with its warning line.
[[gnu::cold, gnu::noinline]] std::unexpected<lib::Error> NotListed(const app::App& application,
                                                                   std::string_view name) {
  std::string joined;
  for (size_t i = 0; i < application.Actions.size(); ++i) {
    if (i) joined += ",";
    joined += application.Actions[i];
  }
  shared::xlog::Warnf("无权调用接口: %s, 该应用当前的权限配置为: %s", name, joined);
  return Refuse("没有权限调用此接口 [" + std::string(name) + "] (" + application.Name + ")");
}

// The procedure rights of a listed `Procedure` call.
[[gnu::noinline]] std::expected<void, lib::Error> CheckProcedure(const app::App& application,
                                                                 const Args& args, size_t index) {
  if (index >= args.size() || args[index].slot == lib::hprose::Arg::Slot::kContext) {
    return Refuse("必须指定要调用的存储过程 (" + application.Name + ")");
  }
  const Value& proc = args[index].value;
  if (!proc.IsText()) return Refuse("存储过程名称参数类型错误");
  if (!app::ProcIsOK(application, proc.text())) {
    return Refuse("无权调用此存储过程 [" + proc.text() + "] (" + application.Name + ")");
  }
  return {};
}
}  // namespace

std::expected<void, lib::Error> checkAction(const app::App& application, std::string_view name,
                                            const Args& args, size_t index) {
  bool listed = false;
  for (const std::string& action : application.Actions) {
    if (action == name || action == "all") listed = true;
  }
  if (!listed) return NotListed(application, name);
  if (name == "Procedure") return CheckProcedure(application, args, index);
  return {};
}

std::expected<void, lib::Error> Gate::verify(const cfg::Config& config, std::string_view name,
                                             const Value& auth, const Args& args) const {
  const Value* app_value = auth.Find("app");
  const Value* ts_value = auth.Find("ts");
  const Value* sign_value = auth.Find("sign");
  if (!app_value || !ts_value || !sign_value) return Refuse("接口请求签名数据错误");
  // An "app" or "ts" that is not a text cannot have been signed.
  if (!app_value->IsText() || !ts_value->IsText()) return Refuse("接口请求签名数据错误");
  const std::string& app_name = app_value->text();
  const app::App* application = FindApp(config, app_name);
  if (!application) return Refuse("该应用尚未配置授权，禁止调用接口");
  if (!sign_value->IsText() ||
      !SignMatches({app_name, "&", name, "&", ts_value->text(), "&", application->Key},
                   sign_value->text())) {
    return Refuse("接口请求签名错误");
  }
  return checkAction(*application, name, args, 1);
}

namespace {
// The debug line of an admitted call, with its arguments masked and shortened.
[[gnu::cold, gnu::noinline]] void DebugCall(std::string_view app, std::string_view name,
                                            const Args& args) {
  std::vector<Value> values;
  for (const lib::hprose::Arg& a : args) {
    if (a.slot != lib::hprose::Arg::Slot::kContext) values.push_back(a.value);
  }
  values = mask::MaskValues(name, std::move(values), 0, mask::Personal::kShorten);
  std::string list;
  for (size_t i = 0; i < values.size(); ++i) {
    list += lib::gofmt::Sprintf("arg%d: %v, ", i, values[i].DebugString());
  }
  shared::xlog::Debugf("调用接口: [%s] %s, %s", app, name, list);
}

// The refusal of a call with arguments but no prefix and no argument map.
[[gnu::cold, gnu::noinline]] std::unexpected<lib::Error> NoAuthData(std::string_view name,
                                                                    const Context& ctx) {
  if (ctx.remote_address().empty()) {
    return Refuse("接口未发布或认证数据格式错误 [" + std::string(name) + "]");
  }
  return Refuse("接口未发布或认证数据格式错误 [" + std::string(name) + "] " + ctx.remote_address());
}

// The refusal of a name that is not bound.
[[gnu::cold, gnu::noinline]] std::unexpected<lib::Error> NotBound(std::string_view app,
                                                                  std::string_view name) {
  return Refuse("(" + std::string(app) + ") 接口不存在 [" + std::string(name) + "]");
}

// A refused call: its warning line, and the refusal as the answer.
[[gnu::cold, gnu::noinline]] lib::hprose::CallResult Refused(const lib::Error& error) {
  shared::xlog::Warnf("%s", error.text());
  return std::unexpected(error);
}
}  // namespace

// The checks of a call that did not come through a valid prefix: the argument map, when the first
// argument is one, is checked and taken out of the arguments.
std::expected<void, lib::Error> Gate::AdmitByArguments(const callctx::CallRecord& record,
                                                       std::string_view name, Args& args,
                                                       const Context& ctx) const {
  if (args.empty()) {
    return Refuse("认证数据为空，禁止调用接口 [" + std::string(name) + "]");
  }
  if (!args.front().IsAnyMap()) return NoAuthData(name, ctx);
  auto status = verify(*record.config, name, args.front().value, args);
  if (status) args.erase(args.begin());
  return status;
}

lib::hprose::CallResult Gate::AuthInvokeHandler(std::string_view name, Args& args, Context& ctx,
                                                const lib::hprose::InvokeNext& next) {
  callctx::CallRecord* record = nullptr;
  if (callctx::CallRecord* const* kept = ctx.Get<callctx::CallRecord*>(callctx::kCallKey))
    record = *kept;
  // A call that did not pass the before-filter keeps its record here.
  callctx::CallRecord own;
  std::optional<RecordInContext> in_context;
  if (!record) [[unlikely]] {
    own.config = seams_.snapshot();
    record = &own;
    in_context.emplace(ctx, record);
  }

  std::expected<void, lib::Error> status;
  if (!record->app.empty()) {
    const app::App* application = record->application;
    if (!application) application = FindApp(*record->config, record->app);
    status = application ? checkAction(*application, name, args, 0)
                         : Refuse("该应用尚未配置授权，禁止调用接口");
  } else {
    status = AdmitByArguments(*record, name, args, ctx);
  }
  const Bound* bound = FindBound(name);
  if (!record->first_seen) {
    record->first_seen = true;
    if (bound) {
      record->first_name = bound->name;
      record->first_time = bound->time;
    }
  }
  if (!bound) status = NotBound(record->app, name);
  if (!status) return Refused(status.error());
  record->callname = bound->name;
  bound->calls->Add(1);
  if (shared::xlog::Enabled(shared::xlog::Level::kDebug) &&
      env::Debug.load(std::memory_order_relaxed)) [[unlikely]] {
    DebugCall(record->app, name, args);
  }
  return next(name, args, ctx);
}

void Gate::OnAccept(const std::string& remote) {
  state_.ClientConnCounter.Init(remote.substr(0, remote.find(':'))).Add(1);
}

void Gate::OnClose(const std::string& remote) {
  state_.ClientConnCounter.Init(remote.substr(0, remote.find(':'))).Add(-1);
}

}  // namespace kovo::funcs
