// File: params.h. The positional argument list of one named-procedure call and its typed
// accessors. The procedures themselves are in procs.h; the query function in query.h.
//
// The kinds an accessor takes are exact (lib::hprose::Value keeps the wire kinds apart): the
// Hprose ordinary integer (a digit or `i`) is `int`; a long `l`, a double, bytes, lists, maps and
// the rest are other kinds. The RPC layer never decodes a value as an 8- or 64-bit integer or as a
// 32-bit float, so Int8WD and Int64WD take texts only and Float32WD texts and ordinary integers.
// A position at or past the end, a null and every kind an accessor does not take read as the
// default; a text that does not parse reads as 0, not as the default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/hprose/value.h"

namespace kovo::procs {

class Params {
 public:
  Params() = default;
  explicit Params(std::vector<lib::hprose::Value> values) : values_(std::move(values)) {}

  // `int`: unchanged; a text: a whole decimal number, 0 when it does not parse.
  int64_t IntWD(size_t i, int64_t def) const;
  // A text: a whole decimal number (0 when it does not parse) cut to its low 8 bits.
  int8_t Int8WD(size_t i, int8_t def) const;
  // A text: a decimal 64-bit number, 0 when it does not parse.
  int64_t Int64WD(size_t i, int64_t def) const;
  // A text: a 32-bit floating-point number, 0 when it does not parse; `int`: converted.
  float Float32WD(size_t i, float def) const;
  // A double (NaN and the infinities included): unchanged; a text: a 64-bit floating-point
  // number, 0 when it does not parse; `int`: converted.
  double Float64WD(size_t i, double def) const;
  // A truth value: unchanged.
  bool BoolWD(size_t i, bool def) const;
  // A text: unchanged; `int`: its decimal text.
  std::string StringWD(size_t i, std::string def) const;

  int64_t Int(size_t i) const { return IntWD(i, 0); }
  int8_t Int8(size_t i) const { return Int8WD(i, 0); }
  int64_t Int64(size_t i) const { return Int64WD(i, 0); }
  float Float(size_t i) const { return Float32WD(i, 0); }
  double Float64(size_t i) const { return Float64WD(i, 0); }
  bool Bool(size_t i) const { return BoolWD(i, false); }
  std::string String(size_t i) const { return StringWD(i, std::string()); }

  // The value at `i`, or nullptr past the end.
  const lib::hprose::Value* At(size_t i) const {
    return i < values_.size() ? &values_[i] : nullptr;
  }
  const std::vector<lib::hprose::Value>& values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  std::vector<lib::hprose::Value> values_;
};

}  // namespace kovo::procs
