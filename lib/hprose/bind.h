// Typed binding: ordinary C++ functions become methods. Parameter types: std::string, signed and
// unsigned integers of any width, double, bool, `Bytes`, `Value` (any value), std::vector and
// std::map/std::unordered_map of those, std::chrono durations (nanoseconds), a last `Context&`
// (or `Context*`, either of them const) filled by the server, and a trailing `Rest<T>`
// (optional, repeated). A function may instead
// take the context first (`Context&` or `Context*` as its first parameter): the server passes it
// and callers never see it, so a function whose last parameter is a `Rest<T>` can have the context
// too; its declared parameters are the ones after it. Results: void (null), one
// value, a std::tuple (several, answered as a list), or std::expected of those whose error turns
// the answer into an error reply. Result values may also be std::optional (nullopt is null),
// records and types with their own encoder:
//
//   // A record written as an object of class "DataValue" with the fields before, value, after.
//   constexpr auto HproseRecord(const DataValue*) {
//     return lib::hprose::Record("DataValue", lib::hprose::Field("before", &DataValue::before),
//                                lib::hprose::Field("value", &DataValue::value),
//                                lib::hprose::Field("after", &DataValue::after));
//   }
//   // Any other type: void HproseEncode(lib::hprose::Writer&, const T&), found by lookup in the
//   // type's own namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/hprose/call.h"
#include "lib/hprose/convert.h"
#include "lib/hprose/value.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {

// A byte list (written `b`); a text argument is never taken for it.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A trailing parameter that takes any number of values, none included.
template <class T>
struct Rest {
  std::vector<T> values;
};

template <class T, class M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member) {
  return {name, member};
}
template <class T, class... Ms>
struct RecordDesc {
  std::string_view name;
  std::tuple<FieldDesc<T, Ms>...> fields;
};
template <class T, class... Ms>
constexpr RecordDesc<T, Ms...> Record(std::string_view name, FieldDesc<T, Ms>... fields) {
  return {name, std::make_tuple(fields...)};
}

namespace bind_internal {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsRest : std::false_type {};
template <class T>
struct IsRest<Rest<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, lib::Error>> : std::true_type {};

template <class T>
constexpr bool kIsContext = std::is_same_v<T, Context&> || std::is_same_v<T, const Context&> ||
                            std::is_same_v<T, Context*> || std::is_same_v<T, const Context*>;

// The declared type of a C++ parameter type.
template <class T>
const TypeDesc& TypeOf() {
  using TK = TypeDesc::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    static const TypeDesc t{TK::kString};
    return t;
  } else if constexpr (std::is_same_v<T, bool>) {
    static const TypeDesc t{TK::kBool};
    return t;
  } else if constexpr (std::is_integral_v<T>) {
    static const TypeDesc t{std::is_signed_v<T> ? TK::kInt : TK::kUint,
                            static_cast<int>(sizeof(T) * 8)};
    return t;
  } else if constexpr (std::is_floating_point_v<T>) {
    static const TypeDesc t{TK::kFloat};
    return t;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    static const TypeDesc t{TK::kBytes};
    return t;
  } else if constexpr (std::is_same_v<T, Value>) {
    static const TypeDesc t{TK::kAny};
    return t;
  } else if constexpr (IsDuration<T>::value) {
    static const TypeDesc t{TK::kInt, 64};
    return t;
  } else if constexpr (IsVector<T>::value) {
    static const TypeDesc t{TK::kList, 64, nullptr, &TypeOf<typename T::value_type>()};
    return t;
  } else if constexpr (IsMap<T>::value) {
    static const TypeDesc t{TK::kMap, 64, &TypeOf<typename T::key_type>(),
                            &TypeOf<typename T::mapped_type>()};
    return t;
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type");
  }
}

// Reads a value already converted to TypeOf<T>().
template <class T>
T FromValue(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.bool_value();
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(v.int_value());
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v.double_value());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Bytes{v.text()};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsDuration<T>::value) {
    return std::chrono::duration_cast<T>(std::chrono::nanoseconds(v.int_value()));
  } else if constexpr (IsVector<T>::value) {
    T out;
    out.reserve(v.items().size());
    for (const Value& x : v.items()) out.push_back(FromValue<typename T::value_type>(x));
    return out;
  } else if constexpr (IsMap<T>::value) {
    T out;
    for (const auto& [k, x] : v.entries()) {
      out.insert_or_assign(FromValue<typename T::key_type>(k),
                           FromValue<typename T::mapped_type>(x));
    }
    return out;
  }
}

struct CallFailure {
  std::string text;
};

// The argument at `i` as a T, converting it again when it was not decoded for this parameter
// (an invoke handler may have moved the arguments).
template <class T>
T Take(const Arg& a, const TypeDesc& want, int64_t* budget) {
  if (a.type == &want) return FromValue<T>(a.value);
  auto converted = Convert(a.value, want, budget);
  if (!converted) throw CallFailure{converted.error().text()};
  return FromValue<T>(*converted);
}

template <class P>
decltype(auto) Extract(Args& args, size_t i, Context& ctx, int64_t* budget) {
  using D = std::remove_cvref_t<P>;
  if constexpr (kIsContext<P> || std::is_same_v<D, Context>) {
    static_assert(!std::is_same_v<P, Context>, "take the context by reference");
    if (i >= args.size()) throw CallFailure{"reflect: Call with too few input arguments"};
    if (args[i].slot != Arg::Slot::kContext) {
      throw CallFailure{"can't convert " + KindName(args[i].value) + " to rpc.Context"};
    }
    if constexpr (std::is_pointer_v<P>) {
      return &ctx;
    } else {
      return static_cast<Context&>(ctx);
    }
  } else {
    if (i >= args.size()) throw CallFailure{"reflect: Call with too few input arguments"};
    return Take<D>(args[i], TypeOf<D>(), budget);
  }
}

template <class T>
Rest<T> ExtractRest(Args& args, size_t from, int64_t* budget) {
  Rest<T> r;
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i].slot == Arg::Slot::kContext) continue;
    r.values.push_back(Take<T>(args[i], TypeOf<T>(), budget));
  }
  return r;
}

template <class T>
void Encode(Writer& w, const T& v);

template <class T>
concept HasRecord = requires(const T* p) {
  HproseRecord(p);
};
template <class T>
concept HasEncoder = requires(Writer& w, const T& v) {
  HproseEncode(w, v);
};

template <class T>
const std::vector<std::string>& RecordFieldNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    constexpr auto desc = HproseRecord(static_cast<const T*>(nullptr));
    std::apply([&](const auto&... f) { (out.emplace_back(f.name), ...); }, desc.fields);
    return out;
  }();
  return names;
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.WriteString(v);
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                       std::is_same_v<std::decay_t<T>, char*>) {
    if (v == nullptr) {
      w.WriteNull();
    } else {
      w.WriteString(v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.WriteBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.WriteInt(v);
    } else {
      w.WriteUint(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.WriteDouble(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.WriteBytes(v.data);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    w.WriteNull();
  } else if constexpr (IsDuration<T>::value) {
    w.WriteInt(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.WriteNull();
    }
  } else if constexpr (IsVector<T>::value) {
    w.WriteListStart(v.size());
    for (const auto& x : v) Encode(w, x);
    w.WriteEnd();
  } else if constexpr (IsMap<T>::value) {
    w.WriteMapStart(v.size());
    for (const auto& [k, x] : v) {
      Encode(w, k);
      Encode(w, x);
    }
    w.WriteEnd();
  } else if constexpr (IsTuple<T>::value) {
    w.WriteListStart(std::tuple_size_v<T>);
    std::apply([&](const auto&... x) { (Encode(w, x), ...); }, v);
    w.WriteEnd();
  } else if constexpr (HasRecord<T>) {
    constexpr auto desc = HproseRecord(static_cast<const T*>(nullptr));
    w.WriteObjectStart(desc.name, RecordFieldNames<T>());
    std::apply([&](const auto&... f) { (Encode(w, v.*(f.member)), ...); }, desc.fields);
    w.WriteEnd();
  } else if constexpr (HasEncoder<T>) {
    HproseEncode(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no Hprose encoding for this result type");
  }
}

// The calling thread's buffer for encoding a result, or a fresh one while the thread's is in use
// (an encoder that encodes another result inside).
class ScratchBuffer {
 public:
  ScratchBuffer() {
    if (!busy_) {
      busy_ = true;
      buf_ = &Shared();
      buf_->clear();
    }
  }
  ~ScratchBuffer() {
    if (buf_ != &own_) {
      if (buf_->capacity() > kKeep) std::string().swap(*buf_);
      busy_ = false;
    }
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  std::string& get() { return *buf_; }

 private:
  static constexpr size_t kKeep = size_t{64} << 10;  // larger buffers are given back
  static std::string& Shared() {
    static thread_local std::string buf;
    return buf;
  }
  static inline thread_local bool busy_ = false;
  std::string own_;
  std::string* buf_ = &own_;
};

template <class R>
CallResult EncodeResult(R&& r) {
  using D = std::remove_cvref_t<R>;
  // Encoded in a reused buffer, then copied once at its final size.
  ScratchBuffer scratch;
  Writer w(scratch.get());
  if constexpr (IsExpected<D>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      w.WriteNull();
    } else {
      Encode(w, *r);
    }
  } else {
    Encode(w, r);
  }
  Results out;
  out.encoded = scratch.get();
  return out;
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <class R, class... P>
struct Signature<R(P...)> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...)> : Signature<R (*)(P...)> {};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};
template <class R, class... P>
struct Signature<std::function<R(P...)>> : Signature<R (*)(P...)> {};

template <class T>
struct RestElem;
template <class T>
struct RestElem<Rest<T>> {
  using type = T;
};

// True when the first of P is the call context: the server passes it, and the declared
// parameters are those after it.
template <class... P>
constexpr bool ContextFirst() {
  if constexpr (sizeof...(P) == 0) {
    return false;
  } else {
    using P0 = std::tuple_element_t<0, std::tuple<P...>>;
    return kIsContext<P0> || std::is_same_v<std::remove_cvref_t<P0>, Context>;
  }
}

template <class Fn, class R, class... P, size_t... I>
CallResult Invoke(Fn& fn, Args& args, Context& ctx, std::index_sequence<I...>) {
  int64_t budget = kConvertBudget;
  constexpr size_t kFirst = ContextFirst<P...>() ? 1 : 0;  // parameters before the declared ones
  auto arg = [&]<size_t K>(std::integral_constant<size_t, K>) -> decltype(auto) {
    using PK = std::tuple_element_t<K, std::tuple<P...>>;
    if constexpr (K < kFirst) {
      static_assert(!std::is_same_v<PK, Context>, "take the context by reference");
      if constexpr (std::is_pointer_v<PK>) {
        return &ctx;
      } else {
        return static_cast<Context&>(ctx);
      }
    } else if constexpr (IsRest<std::remove_cvref_t<PK>>::value) {
      return ExtractRest<typename RestElem<std::remove_cvref_t<PK>>::type>(args, K - kFirst,
                                                                           &budget);
    } else {
      return Extract<PK>(args, K - kFirst, ctx, &budget);
    }
  };
  try {
    // Braced initialisation evaluates the arguments in order.
    auto call = [&](auto&&... a) -> decltype(auto) { return fn(std::forward<decltype(a)>(a)...); };
    if constexpr (std::is_void_v<R>) {
      std::apply(call, std::tuple<decltype(arg(std::integral_constant<size_t, I>{}))...>{
                           arg(std::integral_constant<size_t, I>{})...});
      return Results{};
    } else {
      return EncodeResult(
          std::apply(call, std::tuple<decltype(arg(std::integral_constant<size_t, I>{}))...>{
                               arg(std::integral_constant<size_t, I>{})...}));
    }
  } catch (const CallFailure& f) {
    return std::unexpected(lib::Error(f.text));
  }
}

template <class Fn, class R, class... P>
Method MakeMethodImpl(std::string name, Fn fn, std::tuple<P...>*) {
  Method m;
  m.name = std::move(name);
  constexpr size_t n = sizeof...(P);
  bool seen_context = false, seen_rest = false;
  size_t index = 0;
  auto add = [&]<class PK>(std::type_identity<PK>) {
    using D = std::remove_cvref_t<PK>;
    ++index;
    if (index == 1 && ContextFirst<P...>()) return;  // passed by the server, never declared
    if constexpr (kIsContext<PK> || std::is_same_v<D, Context>) {
      seen_context = true;
      static const TypeDesc kCtx{TypeDesc::Kind::kContext};
      m.params.push_back(&kCtx);
    } else if constexpr (IsRest<D>::value) {
      seen_rest = true;
      m.rest = &TypeOf<typename RestElem<D>::type>();
    } else {
      m.params.push_back(&TypeOf<D>());
    }
    if ((seen_context || seen_rest) && index != n) {
      throw std::logic_error("the context or repeated parameter of " + m.name + " is not last");
    }
  };
  (add(std::type_identity<P>{}), ...);
  (void)add;
  m.fn = [fn = std::move(fn)](Args& args, Context& ctx) mutable -> CallResult {
    return Invoke<Fn, R, P...>(fn, args, ctx, std::index_sequence_for<P...>{});
  };
  return m;
}

}  // namespace bind_internal

// A method named `name` calling `fn` (a function, lambda or std::function).
template <class F>
Method MakeMethod(std::string name, F fn) {
  using Sig = bind_internal::Signature<std::decay_t<F>>;
  using Params = typename Sig::Params;
  return bind_internal::MakeMethodImpl<std::decay_t<F>, typename Sig::Result>(
      std::move(name), std::move(fn), static_cast<Params*>(nullptr));
}

// Encodes `v` the way a bound function's result of type T is written.
template <class T>
Results EncodeAs(const T& v) {
  Results r;
  r.encoded.clear();
  Writer w(r.encoded);
  bind_internal::Encode(w, v);
  return r;
}

}  // namespace lib::hprose
