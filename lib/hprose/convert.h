// Declared parameter types and the conversion of received values into them, with the rules that
// callers of Go-built servers rely on: numbers of every kind into integers (an `l` overflowing the
// width wraps, a `d` is truncated), decimal text into numbers, `n`/`e`/`f` as 0, text keys into
// integer keys, `a{}` or `n` as an empty map or list; a text never becomes bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "lib/error/error.h"
#include "lib/hprose/value.h"

namespace lib::hprose {

struct TypeDesc {
  enum class Kind : uint8_t {
    kAny,  // any value, kept as received
    kString,
    kInt,   // signed, `bits` wide
    kUint,  // unsigned, `bits` wide
    kFloat,
    kBool,
    kBytes,
    kList,     // of `elem`
    kMap,      // `key` to `elem`
    kContext,  // the per-call context: filled by the server, never sent
  };
  Kind kind = Kind::kAny;
  int bits = 64;
  const TypeDesc* key = nullptr;
  const TypeDesc* elem = nullptr;
};

// The type's name as Go writes it ("int64", "[]uint8", "map[int]string", "interface {}").
std::string TypeName(const TypeDesc& t);
// The name of the kind of a received value ("string", "int", "float64", "[]uint8", ...).
std::string KindName(const Value& v);

// What one call's arguments may expand to while being converted, in elements (a text or byte
// list counts one per 16 bytes): about what a frame at the size cap holds without references. A
// request whose references repeat a value past it is refused.
inline constexpr int64_t kConvertBudget = int64_t{1} << 20;

// Converts `v` into the form of type `t`: integers as Value::Int/Uint of the declared width,
// texts as texts, a missing list, map or bytes as null, containers element by element. Fails with
// "can't convert <kind> to <type>" (or the parse failure of a text).
[[nodiscard]] std::expected<Value, lib::Error> Convert(const Value& v, const TypeDesc& t,
                                                       int64_t* budget = nullptr);

// The zero value of type `t`: 0, "", false, null for lists, maps, bytes and any.
Value ZeroValue(const TypeDesc& t);

// Go's time.Time.String() text of a date: "2024-01-02 03:04:05.006 +0000 UTC".
std::string GoTimeString(const DateTime& t);

}  // namespace lib::hprose
