// The call gate in front of every RPC method: the before-filter `APITimeStat` (stop check, signed
// prefix, calls in progress, call log, slow-call warning, time counter) and the invoke handler
// `AuthInvokeHandler` (argument-map authentication, application rights, unbound names, call
// counter), with the connection events that count open connections per client.
//
// A Gate holds its inputs: the snapshot accessor, the counters and stop flag (env::GateState),
// and the call-log sink. A call reads the snapshot once, when it enters the before-filter, and
// keeps it in its CallRecord (internal/pkg/callctx) for every later step. The members are safe to
// run on many call tasks at once; on the way of an admitted call they take no lock that other calls
// take (counters are sharded, bound names are looked up in a table fixed before the first call). A
// call's call-log record is masked and queued after its reply has been written (on a server;
// at once elsewhere), and the call counts as in progress until then. The gate must outlive the
// servers it is installed on.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/pkg/app/app.h"
#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/cfg/config.h"
#include "internal/pkg/env/env.h"
#include "lib/error/error.h"
#include "lib/hprose/server.h"
#include "lib/hprose/service.h"

namespace shared::alisls {
class Project;
}  // namespace shared::alisls

namespace kovo::funcs {

// One call-log record: its fields in name order.
using CallLogRecord = std::vector<std::pair<std::string, std::string>>;
// The fields of one call-log record in name order, as views into the gate's memory.
using CallLogFields = std::span<const std::pair<std::string_view, std::string_view>>;

// A method name bound on the gate, with its counters.
struct BoundMethod {
  std::string_view name;  // the key, as bound
  env::ShardedCounter* calls;
  env::ShardedCounter* time;
};

class Gate {
 public:
  // The configuration snapshot; called once per call.
  using Snapshot = std::function<std::shared_ptr<const cfg::Config>()>;
  // Queues one call-log record; fails when the record cannot be queued. Made from a function of
  // CallLogFields, whose views are valid for that call only, or of a CallLogRecord, which is
  // then made from the fields for every record.
  class CallLogSink {
   public:
    using Result = std::expected<void, lib::Error>;
    CallLogSink() = default;
    CallLogSink(std::nullptr_t) {}  // NOLINT: as an empty function
    template <class F>
    requires std::is_invocable_r_v<Result, F&, CallLogFields> CallLogSink(F f)
        : fn_(std::move(f)) {}  // NOLINT: a function is a sink
    template <class F>
    requires(!std::is_invocable_v<F&, CallLogFields> &&
             std::is_invocable_r_v<Result, F&, const CallLogRecord&>)
        CallLogSink(F f)  // NOLINT: a function is a sink
        : fn_([f = std::move(f)](CallLogFields fields) mutable {
            return f(CallLogRecord(fields.begin(), fields.end()));
          }) {}
    Result operator()(CallLogFields fields) const { return fn_(fields); }

   private:
    std::function<Result(CallLogFields)> fn_;
  };
  // The snapshot's generation, which changes whenever the snapshot does.
  using Generation = std::function<uint64_t()>;
  struct Seams {
    Snapshot snapshot;     // the process uses cfg::Data
    CallLogSink call_log;  // the process uses CallLogInto its log-service project
    // The process uses cfg::Generation: while it stays the same, a thread's next call takes over
    // the snapshot its last call read, touching no count that other threads' calls write. When
    // empty, every call reads the snapshot.
    Generation generation;
  };

  // `state` must outlive the gate.
  Gate(env::GateState& state, Seams seams);
  ~Gate();  // logs the count of a run of call-log failures still open
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Makes `name` a bound method: its call and time counters start at 0.
  // REQUIRES: every Bind happens before the first call reaches the gate.
  void Bind(const std::string& name);
  // Puts the before-filter, the invoke handler and the connection events on `server`.
  void Install(lib::hprose::Server& server);

  // The before-filter.
  [[nodiscard]] std::expected<std::string, lib::Error> APITimeStat(
      std::string_view request, lib::hprose::Context& ctx, const lib::hprose::FilterNext& next);
  // The invoke handler. A call that did not pass the before-filter reads the snapshot here.
  lib::hprose::CallResult AuthInvokeHandler(std::string_view name, lib::hprose::Args& args,
                                            lib::hprose::Context& ctx,
                                            const lib::hprose::InvokeNext& next);

  // The prefix check: when the request holds a zero byte, the part before it must be
  // "app|ts|sign" or "app|ts|sign|appid|channelid|region", name an application of
  // `record.config` and carry sign = md5(app + "&" + ts + "&" + key). A valid prefix fills
  // `record.app` and `record.application` (and with six fields the ids). Answers the bytes after
  // the zero byte, or the whole request when there is none.
  [[nodiscard]] std::expected<std::string_view, lib::Error> VerifyAuthData(
      std::string_view request, callctx::CallRecord& record) const;

  // The argument-map check against the applications of `config`: the map must hold "app", "ts"
  // and "sign" with sign = md5(app + "&" + method + "&" + ts + "&" + key), then the rights check
  // with the first real argument at index 1.
  [[nodiscard]] std::expected<void, lib::Error> verify(const cfg::Config& config,
                                                       std::string_view name,
                                                       const lib::hprose::Value& auth,
                                                       const lib::hprose::Args& args) const;

  // Connection events: open connections per client IPv4 address.
  void OnAccept(const std::string& remote);
  void OnClose(const std::string& remote);

  // Sets the stop flag: every later call is answered "service stopped".
  void Stop() { state_.IsStopped.store(true); }
  // The calls in progress; 0 once every call admitted before Stop has been answered and has
  // queued its call-log record.
  int64_t InProgress() const { return state_.CurrentRequest.Get(); }
  env::GateState& state() { return state_; }

 private:
  using Bound = BoundMethod;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  class SnapshotLease;
  const Bound* FindBound(std::string_view name) const;
  [[nodiscard]] std::expected<void, lib::Error> AdmitByArguments(
      const callctx::CallRecord& record, std::string_view name, lib::hprose::Args& args,
      const lib::hprose::Context& ctx) const;
  bool SignMatches(std::initializer_list<std::string_view> parts, std::string_view sign) const;
  class CallLogWork;
  // Masks `request` and queues the record; `err` is the error reply's text, or null.
  void WriteCallLog(std::string_view app, std::string_view callname, bool debug,
                    std::string_view request, const std::string* err);
  void TimeCall(std::string_view remaining, const callctx::CallRecord& record,
                const lib::hprose::Context& ctx, int64_t millis);

  env::GateState& state_;
  const Seams seams_;
  const uint64_t id_;  // tells this gate's kept snapshots from other gates'
  EVP_MD* md5_;        // fetched once; owned
  // Written by Bind only, before the first call; read without a lock afterwards.
  std::unordered_map<std::string, Bound, NameHash, std::equal_to<>> bound_;
  // Names that are not bound and were given a time entry; capped.
  std::atomic<int> unbound_timed_{0};
  // Records in the current run of call-log failures; 0 when the last record was queued.
  std::atomic<int64_t> call_log_failures_{0};
};

// A call-log sink that queues each record into `project`, logstore "kovo", topic "kovo". With a
// null project every record fails with "alisls not initialized".
Gate::CallLogSink CallLogInto(std::shared_ptr<shared::alisls::Project> project);

// The rights check of `application` for the method, and for `Procedure` of the procedure named by
// args[index].
[[nodiscard]] std::expected<void, lib::Error> checkAction(const app::App& application,
                                                          std::string_view name,
                                                          const lib::hprose::Args& args,
                                                          size_t index);

}  // namespace kovo::funcs
