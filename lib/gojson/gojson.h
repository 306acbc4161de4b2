// JSON output that matches Go's encoding/json byte for byte.
//
// A `Value` is a JSON value as Go's encoder sees it: records (Go structs) keep their fields in
// declaration order, maps have their keys sorted as texts when written, []byte is written as
// standard base64, floats keep their width (32 or 64 bits) because Go writes them differently.
// Built-in types convert by themselves (numbers, texts, vectors, std::array, maps with text or
// integer keys, optionals and smart pointers as Go pointers, nlohmann::json); a type of one's own
// converts by providing `lib::gojson::Value GoJSON(const T&)` in its own namespace (found by
// argument-dependent lookup):
//
//   Value GoJSON(const User& u) {
//     return Value::Object({{"uid", u.uid}, {"name", u.name}, {"LoginData", u.login_data}});
//   }
//
// Go's nil slices and maps are written "null"; in C++ an empty vector is "[]", so a field that Go
// leaves nil when empty is an empty optional, or `Value::Null()`.
//
// Values are plain data: a Value may be read from several threads at once, not changed.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace lib::gojson {

class Value;

// How a type becomes a Value. Specialised below for the built-in types; the primary template
// takes a `GoJSON(const T&)` found by argument-dependent lookup.
template <class T, class Enable = void>
struct Encoder {
  static decltype(auto) Encode(const T& v) requires requires {
    { GoJSON(v) } -> std::same_as<Value>;
  }
  { return GoJSON(v); }
};

template <class T>
concept Encodable = requires(const T& v) {
  { Encoder<T>::Encode(v) } -> std::same_as<Value>;
};

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,     // signed integer
    kUint,    // unsigned integer
    kFloat,   // float of `bits()` (32 or 64) bits
    kString,  // text; invalid UTF-8 is written as U+FFFD
    kBytes,   // []byte: written as standard base64
    kArray,
    kObject,  // a record: members written in the order they were added
    kMap,     // members written sorted by key (byte order); of equal keys the last one is written
  };
  using Member = std::pair<std::string, Value>;

  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT: null
  // Any encodable type, converted through Encoder<T>.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && Encodable<T>) Value(const T& v)
      : Value(Encoder<T>::Encode(v)) {}  // NOLINT: implicit on purpose

  static Value Null() { return Value(); }
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value Float64(double v);
  static Value Float32(float v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});
  static Value Map(std::vector<Member> members = {});

  // Adds a member to an object or a map. Of a map's equal keys only the last one added is written.
  // REQUIRES: kind() is kObject or kMap.
  Value& Add(std::string key, Value v);
  // Add, except when `v` is empty as Go's "omitempty" option sees it (see IsEmpty).
  Value& AddOmitEmpty(std::string key, Value v);
  // Appends an element. REQUIRES: kind() is kArray.
  Value& Append(Value v);

  // Go's "omitempty" test: false, 0, "", null, and an empty array, map or []byte. A record is never
  // empty.
  bool IsEmpty() const;

  Kind kind() const { return kind_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  int bits() const { return bits_; }
  const std::string& text() const { return s_; }  // string and bytes
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }  // object and map, as added

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  int bits_ = 64;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Go's json.Marshal. Fails only on a float that is NaN or infinite ("json: unsupported value:
// NaN", "+Inf", "-Inf") and on nesting deeper than 10000 levels ("json: exceeded max depth").
[[nodiscard]] std::expected<std::string, lib::Error> Marshal(const Value& v);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && Encodable<T>)
    [[nodiscard]] std::expected<std::string, lib::Error> Marshal(const T& v) {
  return Marshal(Value(v));
}

// Appends `s` as a quoted JSON text, escaped as Go escapes it: \" \\ \n \r \t, other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, each byte of invalid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Appends a float as Go's encoder writes it: the shortest text that reads back at `bits` (32 or
// 64) bits, without exponent for 1e-6 <= |f| < 1e21, else with one ("1e-7", "1.5e+21").
// Fails for NaN and infinities with Go's "json: unsupported value: ..." text.
[[nodiscard]] std::expected<void, lib::Error> AppendFloat(std::string& out, double f, int bits);

// A parsed JSON document as Go holds it after decoding into interface{}: objects become maps
// (keys sorted when written), numbers keep integer or float kind, binary values become []byte.
// Containers nested deeper than 10000 levels become null (Go's decoder refuses such documents).
Value FromNlohmann(const nlohmann::json& j);
Value FromNlohmann(const nlohmann::ordered_json& j);

// A JSON number read into an integer field: the value when it is a whole number (2, or 2.0)
// within [lo, hi], else nothing (a fraction, a number out of range, or not a number at all).
std::optional<int64_t> WholeNumber(const nlohmann::json& v, int64_t lo = INT64_MIN,
                                   int64_t hi = INT64_MAX);

// How deep a JSON document from an upstream may nest its arrays and objects.
inline constexpr int kMaxUpstreamNesting = 512;
// Whether the arrays and objects of the JSON text `text` nest at most `max_depth` levels deep,
// found by one pass over the text without parsing it (brackets inside strings do not count). A
// reader checks this before parsing, so that no later step that recurses (copying, dumping,
// converting) meets a deeper document.
bool NestingWithin(std::string_view text, int max_depth = kMaxUpstreamNesting);

// --- Built-in conversions -----------------------------------------------------------------------

template <>
struct Encoder<Value> {
  static Value Encode(const Value& v) { return v; }
};
template <>
struct Encoder<bool> {
  static Value Encode(bool v) { return Value::Bool(v); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
         !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
         !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) struct Encoder<T> {
  static Value Encode(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(static_cast<int64_t>(v));
    } else {
      return Value::Uint(static_cast<uint64_t>(v));
    }
  }
};
template <>
struct Encoder<float> {
  static Value Encode(float v) { return Value::Float32(v); }
};
template <>
struct Encoder<double> {
  static Value Encode(double v) { return Value::Float64(v); }
};
template <>
struct Encoder<std::nullptr_t> {
  static Value Encode(std::nullptr_t) { return Value(); }
};
template <>
struct Encoder<std::string> {
  static Value Encode(const std::string& v) { return Value::String(v); }
};
template <>
struct Encoder<std::string_view> {
  static Value Encode(std::string_view v) { return Value::String(std::string(v)); }
};
template <>
struct Encoder<const char*> {
  static Value Encode(const char* v) { return v ? Value::String(v) : Value(); }
};
template <size_t N>
struct Encoder<char[N]> {
  static Value Encode(const char (&v)[N]) {
    return Value::String(std::string(v, std::char_traits<char>::length(v)));
  }
};
// []byte.
template <class A>
struct Encoder<std::vector<uint8_t, A>> {
  static Value Encode(const std::vector<uint8_t, A>& v) {
    return Value::Bytes(std::string(v.begin(), v.end()));
  }
};
template <class T, class A>
requires(!std::is_same_v<T, uint8_t> && Encodable<T>) struct Encoder<std::vector<T, A>> {
  static Value Encode(const std::vector<T, A>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(Encoder<T>::Encode(x));
    return Value::Array(std::move(items));
  }
};
// A Go array: written as a list even of bytes.
template <class T, size_t N>
requires Encodable<T>
struct Encoder<std::array<T, N>> {
  static Value Encode(const std::array<T, N>& v) {
    std::vector<Value> items;
    items.reserve(N);
    for (const auto& x : v) items.push_back(Encoder<T>::Encode(x));
    return Value::Array(std::move(items));
  }
};

namespace internal {
// Map keys as Go resolves them: texts as they are, integers in decimal.
template <class K>
concept MapKey = std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view> ||
    (std::is_integral_v<K> && !std::is_same_v<K, bool> && !std::is_same_v<K, char>);
template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}
template <class M>
Value EncodeMap(const M& m) {
  std::vector<Value::Member> members;
  members.reserve(m.size());
  for (const auto& [k, v] : m) {
    members.emplace_back(KeyText(k), Encoder<typename M::mapped_type>::Encode(v));
  }
  return Value::Map(std::move(members));
}
}  // namespace internal

template <class K, class V, class C, class A>
requires(internal::MapKey<K>&& Encodable<V>) struct Encoder<std::map<K, V, C, A>> {
  static Value Encode(const std::map<K, V, C, A>& m) { return internal::EncodeMap(m); }
};
template <class K, class V, class H, class E, class A>
requires(internal::MapKey<K>&& Encodable<V>) struct Encoder<std::unordered_map<K, V, H, E, A>> {
  static Value Encode(const std::unordered_map<K, V, H, E, A>& m) { return internal::EncodeMap(m); }
};
// Go pointers: null when empty.
template <class T>
requires Encodable<T>
struct Encoder<std::optional<T>> {
  static Value Encode(const std::optional<T>& v) { return v ? Encoder<T>::Encode(*v) : Value(); }
};
template <class T>
requires Encodable<std::remove_const_t<T>>
struct Encoder<std::shared_ptr<T>> {
  static Value Encode(const std::shared_ptr<T>& v) {
    return v ? Encoder<std::remove_const_t<T>>::Encode(*v) : Value();
  }
};
template <class T, class D>
requires Encodable<std::remove_const_t<T>>
struct Encoder<std::unique_ptr<T, D>> {
  static Value Encode(const std::unique_ptr<T, D>& v) {
    return v ? Encoder<std::remove_const_t<T>>::Encode(*v) : Value();
  }
};
template <>
struct Encoder<nlohmann::json> {
  static Value Encode(const nlohmann::json& j) { return FromNlohmann(j); }
};
template <>
struct Encoder<nlohmann::ordered_json> {
  static Value Encode(const nlohmann::ordered_json& j) { return FromNlohmann(j); }
};

}  // namespace lib::gojson
