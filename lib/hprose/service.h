// The Hprose service: the method table, the before-filter and invoke-handler chains, and the
// handling of one request body (calls, batches, the by-reference flag, the function list) into one
// reply body. Knows no transport; `Server` (server.h) serves it over TCP.
//
// Set up (binding, filters, handlers, settings) before serving; `Handle` is then safe to call
// from many threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/error/error.h"
#include "lib/hprose/bind.h"
#include "lib/hprose/call.h"
#include "lib/hprose/reader.h"

namespace lib::hprose {

// The rest of the before-filter chain: takes the (possibly changed) request bytes and answers
// the reply bytes, or an error that is sent as an error reply carrying its text.
using FilterNext =
    std::function<std::expected<std::string, lib::Error>(std::string_view request, Context& ctx)>;
using BeforeFilter = std::function<std::expected<std::string, lib::Error>(
    std::string_view request, Context& ctx, const FilterNext& next)>;

// The rest of the invoke-handler chain. `name` is the method name exactly as the caller wrote it;
// `args` holds the arguments decoded into the found method's declared types (a handler may
// shorten or change the list). An error is sent as an error reply carrying its text.
using InvokeNext = std::function<CallResult(std::string_view name, Args& args, Context& ctx)>;
using InvokeHandler = std::function<CallResult(std::string_view name, Args& args, Context& ctx,
                                               const InvokeNext& next)>;

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds `m` under its name. Binding a name again, in any letter case, replaces the function and
  // keeps the first spelling and place in the function list.
  void Add(Method m);
  // Binds a typed function (see bind.h).
  template <class F>
  void Bind(std::string name, F fn) {
    Add(MakeMethod(std::move(name), std::move(fn)));
  }

  // Filters run in the order added, the first outermost; the same for invoke handlers.
  void AddBeforeFilter(BeforeFilter f) { filters_.push_back(std::move(f)); }
  void AddInvokeHandler(InvokeHandler h) { handlers_.push_back(std::move(h)); }

  // With debug on, the error reply for a caught fatal error (exception) carries "%v\r\n%s": its
  // text, CR LF and a stack; off (the default), the text alone.
  void SetDebug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }
  // How long a request-level failure (a malformed request, an argument that does not convert,
  // an empty body) holds its error reply back. Errors of methods, handlers, filters and caught
  // fatal errors are answered at once. Default 10 seconds.
  void SetErrorDelay(std::chrono::milliseconds d) { error_delay_ = d; }
  // What the requests being decoded at once may hold together (kMaxDecoding by default); one
  // request may hold at most kDecodeFactor times its bytes. A request past either is answered
  // with an error reply.
  void SetDecodeLimit(size_t bytes) { decoding_.SetLimit(bytes); }
  size_t decoding() const { return decoding_.held(); }

  // The method bound under `name` in any letter case (names are ASCII), or nullptr.
  const Method* Find(std::string_view name) const;
  // The bound names in binding order, as the function list gives them.
  std::vector<std::string> Names() const;

  // One handled request: the reply body and how long it is to be held back before it is sent
  // (the error delay for a request-level failure, else zero).
  struct Reply {
    std::string body;
    std::chrono::milliseconds hold{0};
  };
  // Handles one request body through the before-filters and answers the reply.
  Reply Answer(std::string_view request, Context& ctx) const;
  // Answer without the hold, for callers that send nothing.
  std::string Handle(std::string_view request, Context& ctx) const {
    return Answer(request, ctx).body;
  }

 private:
  [[nodiscard]] std::expected<std::string, lib::Error> RunFilter(size_t i, std::string_view request,
                                                                 Context& ctx) const;
  [[nodiscard]] std::expected<std::string, lib::Error> Process(std::string_view request,
                                                               Context& ctx) const;
  CallResult RunInvoke(size_t i, const Method* m, std::string_view name, Args& args,
                       Context& ctx) const;
  std::string FatalText(const char* what) const;

  std::vector<std::unique_ptr<Method>> methods_;       // binding order
  std::unordered_map<std::string, Method*> by_lower_;  // lower-cased name
  std::vector<BeforeFilter> filters_;
  std::vector<InvokeHandler> handlers_;
  bool debug_ = false;
  std::chrono::milliseconds error_delay_{10000};
  mutable DecodePool decoding_;
};

// The error reply body for `text`: `E`, the text as a string value, `z`.
std::string ErrorReply(std::string_view text);
// The longest reply body a frame's 31-bit length can carry.
inline constexpr size_t kMaxReplyBody = 0x7FFFFFFF;
// `body`, or when it is longer than `max` an error reply in its place, so that no reply goes out
// with a cut length.
std::string FitReply(std::string body, size_t max = kMaxReplyBody);
// A stack of the calling thread, one frame a line.
std::string CurrentStack();

}  // namespace lib::hprose
