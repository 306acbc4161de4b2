// Strict decoding of YAML trees into records, matched by field name.
//
// Scalars are resolved as YAML 1.1 plain scalars (null, booleans such as true/yes/on, integers
// in decimal, 0x, 0o, leading-0 octal and 0b forms, floats, .inf and .nan); quoted and block
// scalars are texts. A value must already have its field's kind: texts for text fields,
// booleans for bool fields, sequences for lists, mappings for maps and records. Whole numbers
// may fill floating-point fields, and non-negative whole numbers unsigned fields. A null or
// absent value leaves the field as it was. Keys without a field are ignored.
//
// A record type R takes part by declaring, found by argument-dependent lookup,
//   template <class V> void VisitFields(R& r, V& v);
// that calls v(key, go_name, r.member) for each field, with a fourth argument kSecret for
// values that must never be shown, and by a member `static constexpr std::string_view kGoType`.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error/error.h"

namespace shared::cfgcenter {

using Status = std::expected<void, lib::Error>;

struct FieldFlag {
  bool secret = false;
};
inline constexpr FieldFlag kSecret{true};

// A value that other tasks read while one task may change it in place (a switch flipped in the
// live configuration). Copies take the current value.
template <class T>
class Atomic {
 public:
  using value_type = T;
  Atomic(T v = T()) : v_(v) {}  // NOLINT: converts like the plain value
  Atomic(const Atomic& o) : v_(o.load()) {}
  Atomic& operator=(const Atomic& o) {
    store(o.load());
    return *this;
  }
  Atomic& operator=(T v) {
    store(v);
    return *this;
  }
  T load() const { return v_.load(std::memory_order_relaxed); }
  void store(T v) { v_.store(v, std::memory_order_relaxed); }
  operator T() const { return load(); }  // NOLINT

 private:
  std::atomic<T> v_;
};

// One resolved scalar.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // kUint: above the int64 range
  double f = 0;
  std::string s;
  // The Go type name of the value, as error texts show it.
  std::string_view GoType() const;
};
// Resolves a scalar node by its tag and, for plain scalars, by the YAML 1.1 rules.
Scalar Resolve(const YAML::Node& node);

// The Go type name of a node's value: a scalar's, "[]interface {}" or
// "map[interface {}]interface {}".
std::string GoTypeOf(const YAML::Node& node);

template <class T>
concept Record = requires {
  T::kGoType;
};

// Go type names of the field types, for error texts and dumps.
template <class T>
std::string GoTypeName();

namespace internal {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<Atomic<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string IntTypeName(bool is_signed, size_t size);
lib::Error Unconvertible(const std::string& path, std::string_view want, std::string_view got);
}  // namespace internal

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    return internal::IntTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (internal::IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (internal::IsMap<T>::value) {
    return "map[" + GoTypeName<typename T::key_type>() + "]" +
           GoTypeName<typename T::mapped_type>();
  } else if constexpr (internal::IsOptional<T>::value) {
    return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (internal::IsAtomic<T>::value) {
    return GoTypeName<typename T::value_type>();
  } else {
    static_assert(Record<T>, "unsupported field type");
    return std::string(T::kGoType);
  }
}

// Decodes a tree into values. Only fields of the tag name "yaml" match keys: the records of this
// code base are named by their YAML keys, so any other tag name leaves records untouched.
class Decoder {
 public:
  explicit Decoder(std::string tag_name) : match_(tag_name == "yaml") {}

  template <class T>
  [[nodiscard]] Status Decode(const YAML::Node& node, const std::string& path, T& out) const;

  // A record field: looked up in the mapping being decoded.
  struct FieldVisitor {
    const Decoder* decoder;
    const YAML::Node* map;
    const std::string* path;
    Status status;
    template <class T>
    void operator()(std::string_view key, std::string_view /*go_name*/, T& member, FieldFlag = {}) {
      if (!status || key.empty()) return;  // a field without a key is never read
      for (const auto& kv : *map) {
        if (kv.first.IsScalar() && kv.first.Scalar() == key) {
          std::string child = path->empty() ? std::string(key) : *path + "." + std::string(key);
          status = decoder->Decode(kv.second, child, member);
          return;
        }
      }
    }
  };

 private:
  template <class T>
  [[nodiscard]] Status DecodeScalar(const YAML::Node& node, const std::string& path, T& out) const;

  bool match_;
};

template <class T>
Status Decoder::DecodeScalar(const YAML::Node& node, const std::string& path, T& out) const {
  const std::string want = GoTypeName<T>();
  if (!node.IsScalar()) return std::unexpected(internal::Unconvertible(path, want, GoTypeOf(node)));
  const Scalar s = Resolve(node);
  using K = Scalar::Kind;
  if (s.kind == K::kNull) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (s.kind == K::kBool) {
      out = s.b;
      return {};
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (s.kind == K::kString) {
      out = s.s;
      return {};
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (s.kind == K::kInt) {
      if (s.i < std::numeric_limits<T>::min() || s.i > std::numeric_limits<T>::max()) {
        return std::unexpected(lib::Error("cannot parse '" + path + "', " + std::to_string(s.i) +
                                          " overflows " + want));
      }
      out = static_cast<T>(s.i);
      return {};
    }
    if (s.kind == K::kUint) {
      return std::unexpected(
          lib::Error("cannot parse '" + path + "', " + std::to_string(s.u) + " overflows " + want));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (s.kind == K::kInt || s.kind == K::kUint) {
      if (s.kind == K::kInt && s.i < 0) {
        return std::unexpected(lib::Error("cannot parse '" + path + "', " + std::to_string(s.i) +
                                          " overflows " + want));
      }
      const uint64_t v = s.kind == K::kInt ? static_cast<uint64_t>(s.i) : s.u;
      if (v > std::numeric_limits<T>::max()) {
        return std::unexpected(
            lib::Error("cannot parse '" + path + "', " + std::to_string(v) + " overflows " + want));
      }
      out = static_cast<T>(v);
      return {};
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (s.kind == K::kFloat || s.kind == K::kInt || s.kind == K::kUint) {
      out = static_cast<T>(s.kind == K::kFloat ? s.f
                           : s.kind == K::kInt ? static_cast<double>(s.i)
                                               : static_cast<double>(s.u));
      return {};
    }
  }
  return std::unexpected(internal::Unconvertible(path, want, s.GoType()));
}

template <class T>
Status Decoder::Decode(const YAML::Node& node, const std::string& path, T& out) const {
  if (!node.IsDefined() || node.IsNull()) return {};
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return DecodeScalar(node, path, out);
  } else if constexpr (internal::IsVector<T>::value) {
    if (!node.IsSequence()) {
      return std::unexpected(lib::Error(
          "'" + path + "': source data must be an array or slice, got " + GoTypeOf(node)));
    }
    T result;
    result.resize(node.size());
    for (size_t i = 0; i < node.size(); ++i) {
      if (auto st = Decode(node[i], path + "[" + std::to_string(i) + "]", result[i]); !st) {
        return st;
      }
    }
    out = std::move(result);
    return {};
  } else if constexpr (internal::IsMap<T>::value) {
    if (!node.IsMap()) {
      return std::unexpected(
          lib::Error("'" + path + "' expected a map, got '" + GoTypeOf(node) + "'"));
    }
    for (const auto& kv : node) {
      typename T::key_type key{};
      const std::string kpath = path + "[" + (kv.first.IsScalar() ? kv.first.Scalar() : "?") + "]";
      if (auto st = Decode(kv.first, kpath, key); !st) return st;
      typename T::mapped_type value{};
      if (auto it = out.find(key); it != out.end()) value = it->second;
      if (auto st = Decode(kv.second, kpath, value); !st) return st;
      out[key] = std::move(value);
    }
    return {};
  } else if constexpr (internal::IsAtomic<T>::value) {
    typename T::value_type value = out.load();
    if (auto st = Decode(node, path, value); !st) return st;
    out.store(value);
    return {};
  } else if constexpr (internal::IsOptional<T>::value) {
    typename T::value_type value{};
    if (out) value = *out;
    if (auto st = Decode(node, path, value); !st) return st;
    out = std::move(value);
    return {};
  } else {
    static_assert(Record<T>, "unsupported field type");
    if (!node.IsMap()) {
      return std::unexpected(
          lib::Error("'" + path + "' expected a map, got '" + GoTypeOf(node) + "'"));
    }
    if (!match_) return {};
    FieldVisitor v{this, &node, &path, {}};
    VisitFields(out, v);
    return v.status;
  }
}

// Decodes the whole tree into `record` with the given tag name.
template <class T>
[[nodiscard]] Status DecodeRecord(const YAML::Node& tree, std::string_view tag_name, T& record) {
  return Decoder(std::string(tag_name)).Decode(tree, "", record);
}

}  // namespace shared::cfgcenter
