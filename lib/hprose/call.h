// What one call carries through the server: the per-call context, the decoded arguments, the
// encoded results and a bound method.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/hprose/convert.h"
#include "lib/hprose/value.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {

// The per-call context: a fresh map of text keys to values of any type for every request, plus
// the caller's address. Used by one call at a time.
class Context {
 public:
  Context() = default;
  // `remote_address` is "ip:port" of the connection the request came over.
  explicit Context(std::string remote_address) : remote_address_(std::move(remote_address)) {}

  // "ip:port"; empty when the call did not come over a socket connection.
  const std::string& remote_address() const { return remote_address_; }

  void Set(std::string_view key, std::any value);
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

 private:
  friend class Service;
  std::string remote_address_;
  std::vector<std::pair<std::string, std::any>> entries_;
  std::optional<Fatal> fatal_;
  bool delay_error_ = false;  // the error reply comes from a request-level failure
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
