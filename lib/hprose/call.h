// What one call carries through the server: the per-call context, the decoded arguments, the
// encoded results and a bound method.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/hprose/convert.h"
#include "lib/hprose/value.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {

// Work a request leaves for after its reply (Context::Defer says when it runs). It runs exactly
// once and must not throw; it is destroyed after it ran.
class AfterReply {
 public:
  AfterReply() = default;
  virtual ~AfterReply() = default;
  AfterReply(const AfterReply&) = delete;
  AfterReply& operator=(const AfterReply&) = delete;

  virtual void Run() noexcept = 0;

 private:
  friend class AfterReplyList;
  std::unique_ptr<AfterReply> next_;
};

// Work left for after replies, run in the order it was left. Whatever is still in the list when it
// ends is run then.
class AfterReplyList {
 public:
  AfterReplyList() = default;
  ~AfterReplyList() { RunAll(); }
  AfterReplyList(const AfterReplyList&) = delete;
  AfterReplyList& operator=(const AfterReplyList&) = delete;

  bool empty() const { return head_ == nullptr; }
  void Add(std::unique_ptr<AfterReply> work);
  // Moves every work of `other` to the end of this list.
  void Splice(AfterReplyList& other);
  // Runs and destroys every work, the first left first.
  void RunAll() noexcept;

 private:
  std::unique_ptr<AfterReply> head_;
  AfterReply* tail_ = nullptr;
};

// The per-call context: a fresh map of text keys to values of any type for every request, plus
// the caller's address. Used by one call at a time.
class Context {
 public:
  Context() = default;
  // `remote_address` is "ip:port" of the connection the request came over.
  explicit Context(std::string remote_address) : remote_address_(std::move(remote_address)) {}
  // Work still left in the context runs here.
  ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // "ip:port"; empty when the call did not come over a socket connection.
  const std::string& remote_address() const { return remote_address_; }

  void Set(std::string_view key, std::any value);
  // The same for a value of type T: a value of that type already under `key` is assigned in
  // place, without making a new std::any.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, std::any>) void Set(std::string_view key, T&& value) {
    using V = std::decay_t<T>;
    if (std::any* a = FindMutable(key)) {
      if (V* held = std::any_cast<V>(a)) {
        *held = std::forward<T>(value);
        return;
      }
    }
    Set(key, std::any(std::in_place_type<V>, std::forward<T>(value)));
  }
  // The value under `key`, or nullptr.
  const std::any* Find(std::string_view key) const;
  // The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* a = Find(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // A fatal error (an exception) caught while the server handled the request outside the method
  // path; set when the error handed back to the before-filters comes from it.
  struct Fatal {
    std::string value;
    std::string stack;
  };
  const std::optional<Fatal>& fatal() const { return fatal_; }

  // Leaves `work` for after the reply of this request (see AfterReply). In a context whose
  // holder sends the reply and takes the work (HoldDeferred) it runs after the reply is written,
  // or as the context ends if nobody took it; in any other context (one with no reply to wait
  // for) it runs at once.
  void Defer(std::unique_ptr<AfterReply> work);
  // Said by the holder that sends the reply: work left from now on waits for TakeDeferred.
  void HoldDeferred() { hold_deferred_ = true; }
  // Moves the work left so far to `into`, whose holder then runs it.
  void TakeDeferred(AfterReplyList& into) { into.Splice(after_reply_); }

 private:
  friend class Service;
  std::any* FindMutable(std::string_view key) { return const_cast<std::any*>(Find(key)); }
  std::string remote_address_;
  // The first value set is kept in the context itself (most calls set one at most), the rest
  // after it in order.
  std::optional<std::pair<std::string, std::any>> first_;
  std::vector<std::pair<std::string, std::any>> more_;
  std::optional<Fatal> fatal_;
  bool delay_error_ = false;  // the error reply comes from a request-level failure
  bool hold_deferred_ = false;
  AfterReplyList after_reply_;  // last: it runs while the rest of the context is still there
};

// One decoded argument.
struct Arg {
  enum class Slot : uint8_t {
    kParam,    // a declared parameter, converted to `type`
    kRest,     // one value of the trailing repeated parameter, converted to `type`
    kExtra,    // beyond the declared parameters: kept as received
    kContext,  // the call-context parameter, filled by the server; `value` is null
  };
  Value value;
  const TypeDesc* type = nullptr;  // the type `value` was converted to; nullptr for kExtra
  Slot slot = Slot::kExtra;

  // True when the argument is a map received into a parameter that takes any value (or beyond
  // the declared parameters): a map of values of any type.
  bool IsAnyMap() const {
    return slot != Slot::kContext && (type == nullptr || type->kind == TypeDesc::Kind::kAny) &&
           value.IsMap();
  }
};
using Args = std::vector<Arg>;

// A call's answer, already encoded: the bytes of the one reply value.
struct Results {
  std::string encoded = "n";

  static Results Of(const Value& v) {
    Results r;
    r.encoded.clear();
    Writer(r.encoded).WriteValue(v);
    return r;
  }
};

using CallResult = std::expected<Results, lib::Error>;

// A method bound to the server.
struct Method {
  std::string name;                     // as bound
  std::vector<const TypeDesc*> params;  // the declared parameters, a context one included
  const TypeDesc* rest = nullptr;       // element type of the trailing repeated parameter
  std::function<CallResult(Args& args, Context& ctx)> fn;
};

}  // namespace lib::hprose
