// Go's fmt verbs for C++: the service's log lines, error texts and answers are written with Go
// format strings ("%s", "%d", "%v", "%+v", "%q", "%x", "%.2f", "%016s") and must come out exactly
// as Go writes them, including the default forms of lists ("[1 2 3]") and maps ("map[a:1 b:2]").
//
// Every argument is first turned into an `Arg`, a value as Go's fmt sees it. Built-in numbers,
// texts, lists, maps and optionals convert by themselves; a type of one's own converts by providing
// `lib::gofmt::Arg GoArg(const T&)` in its own namespace (found by argument-dependent lookup).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace lib::gofmt {

class Arg {
 public:
  enum class Kind {
    kNil,  // Go's nil: "<nil>"
    kBool,
    kInt,    // signed integer of `bits` bits
    kUint,   // unsigned integer of `bits` bits
    kFloat,  // float of `bits` (32 or 64) bits
    kString,
    kBytes,    // []byte: %s writes the bytes, %v writes "[1 2 3]", %x hex
    kError,    // an error value: %v and %s write its text
    kList,     // slice or array: "[a b]"
    kMap,      // "map[k:v ...]", keys sorted as Go's fmt sorts them
    kStruct,   // "{v1 v2}", with %+v "{Name:v1 Other:v2}"
    kPointer,  // a pointer to a struct: "&{...}"
  };

  Arg() = default;  // nil
  static Arg Nil() { return Arg(); }
  static Arg Bool(bool v);
  static Arg Int(int64_t v, int bits = 64);
  static Arg Uint(uint64_t v, int bits = 64);
  static Arg Float(double v, int bits = 64);
  static Arg String(std::string v);
  static Arg Bytes(std::string v);
  static Arg ErrorText(std::string text);
  static Arg List(std::vector<Arg> items);
  static Arg Map(std::vector<std::pair<Arg, Arg>> entries);  // sorted when formatted
  // `type_name` is the Go type name shown by %#v and %T ("main.User"); may be empty.
  static Arg Struct(std::string type_name, std::vector<std::pair<std::string, Arg>> fields);
  static Arg Pointer(Arg target);

  Kind kind() const { return kind_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  int bits() const { return bits_; }
  const std::string& text() const { return s_; }  // string, bytes, error text, struct type name
  const std::vector<Arg>& items() const { return items_; }  // list; pointer target at [0]
  const std::vector<std::pair<Arg, Arg>>& entries() const { return entries_; }        // map
  const std::vector<std::pair<std::string, Arg>>& fields() const { return fields_; }  // struct

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string s_;
  std::vector<Arg> items_;
  std::vector<std::pair<Arg, Arg>> entries_;
  std::vector<std::pair<std::string, Arg>> fields_;
};

// Formats as Go's fmt.Sprintf does, including the "%!d(string=x)", "%!(EXTRA ...)" and
// "%!v(MISSING)" forms for mismatched verbs and argument counts.
std::string Format(std::string_view format, std::span<const Arg> args);
// Go's fmt.Sprint: operands in their %v form, a blank between two operands when neither is a
// string.
std::string FormatPlain(std::span<const Arg> args);
// Go's fmt.Sprintln: operands in their %v form, always separated by blanks, then a line end.
std::string FormatLine(std::span<const Arg> args);

// Conversions of built-in types. Overload `GoArg` for a type of one's own.
inline Arg ToArg(const Arg& a) { return a; }
inline Arg ToArg(bool v) { return Arg::Bool(v); }
inline Arg ToArg(const char* v) { return v ? Arg::String(v) : Arg::Nil(); }
inline Arg ToArg(std::string_view v) { return Arg::String(std::string(v)); }
inline Arg ToArg(const std::string& v) { return Arg::String(v); }
inline Arg ToArg(std::nullptr_t) { return Arg::Nil(); }
inline Arg ToArg(const lib::Error& e) { return Arg::ErrorText(e.text()); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg
    ToArg(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Arg::Int(static_cast<int64_t>(v), static_cast<int>(sizeof(T) * 8));
  } else {
    return Arg::Uint(static_cast<uint64_t>(v), static_cast<int>(sizeof(T) * 8));
  }
}
// Go has no char type; a C++ char formats as the one-character text.
inline Arg ToArg(char v) { return Arg::String(std::string(1, v)); }
template <class T>
requires std::is_floating_point_v<T> Arg ToArg(T v) {
  return Arg::Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
}
template <class T>
requires std::is_enum_v<T> Arg ToArg(T v) {
  return ToArg(static_cast<std::underlying_type_t<T>>(v));
}

template <class T>
Arg ToArg(const std::vector<T>& v);
template <class K, class V, class C, class A>
Arg ToArg(const std::map<K, V, C, A>& m);
template <class K, class V, class H, class E, class A>
Arg ToArg(const std::unordered_map<K, V, H, E, A>& m);
template <class T>
Arg ToArg(const std::optional<T>& v);
template <class T>
Arg ToArg(const std::shared_ptr<T>& v);

// Anything with a `GoArg` overload found by argument-dependent lookup.
template <class T>
requires requires(const T& t) {
  { GoArg(t) } -> std::same_as<Arg>;
}
Arg ToArg(const T& v) { return GoArg(v); }

template <class T>
Arg ToArg(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return Arg::Bytes(std::string(v.begin(), v.end()));
  } else {
    std::vector<Arg> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(ToArg(x));
    return Arg::List(std::move(items));
  }
}
template <class K, class V, class C, class A>
Arg ToArg(const std::map<K, V, C, A>& m) {
  std::vector<std::pair<Arg, Arg>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(ToArg(k), ToArg(v));
  return Arg::Map(std::move(entries));
}
template <class K, class V, class H, class E, class A>
Arg ToArg(const std::unordered_map<K, V, H, E, A>& m) {
  std::vector<std::pair<Arg, Arg>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(ToArg(k), ToArg(v));
  return Arg::Map(std::move(entries));
}
template <class T>
Arg ToArg(const std::optional<T>& v) {
  return v ? ToArg(*v) : Arg::Nil();
}
template <class T>
Arg ToArg(const std::shared_ptr<T>& v) {
  return v ? Arg::Pointer(ToArg(*v)) : Arg::Nil();
}

template <class... Ts>
std::string Sprintf(std::string_view format, const Ts&... args) {
  if constexpr (sizeof...(Ts) == 0) {
    return Format(format, {});
  } else {
    const Arg converted[] = {ToArg(args)...};
    return Format(format, converted);
  }
}

template <class... Ts>
std::string Sprint(const Ts&... args) {
  if constexpr (sizeof...(Ts) == 0) {
    return std::string();
  } else {
    const Arg converted[] = {ToArg(args)...};
    return FormatPlain(converted);
  }
}

template <class... Ts>
std::string Sprintln(const Ts&... args) {
  if constexpr (sizeof...(Ts) == 0) {
    return "\n";
  } else {
    const Arg converted[] = {ToArg(args)...};
    return FormatLine(converted);
  }
}

// An error whose text is Sprintf(format, args...), as Go's fmt.Errorf (without %w wrapping).
template <class... Ts>
lib::Error Errorf(std::string_view format, const Ts&... args) {
  return lib::Error(Sprintf(format, args...));
}

}  // namespace lib::gofmt
