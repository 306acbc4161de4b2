/*
 * Converts decoded Hprose values into the three forms the RPC methods need: plain 64-bit integers,
 * SQL arguments and JSON values. Each converter switches on the value's kind and picks the
 * narrowest integer type that holds a long, so the order of those range checks decides the result.
 * Nothing is shared between calls; ToJSON calls itself for nested values and hands the first
 * failure straight up. A kind that a target cannot hold becomes none, zero, null or an error,
 * depending on the converter.
 */
#include "internal/pkg/funcs/params.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "lib/hprose/value.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;
using Kind = Value::Kind;

// Go's RFC 3339 form with nanoseconds, trailing zeros of the fraction left out.
std::string RFC3339Nano(const lib::hprose::DateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string out = buf;
  // The fraction is padded to nine digits before trimming, so 500000000 gives ".500000000" and
  // then ".5"; a zero fraction must skip this, or a bare "." would remain.
  if (t.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.utc) return out + "Z";
  // The offset is looked up for this very instant, so a zone with summer time gets the offset in
  // force on that date.
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  localtime_r(&secs, &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken off first because division and remainder would both carry it: -12600 becomes
  // 12600, then 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  const long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

}  // namespace

std::optional<int64_t> IntOf(const Value& v) {
  if (v.kind() == Kind::kInt) return v.int_value();
  if (v.kind() == Kind::kLong && v.long_fits_int64()) return v.int_value();
  return std::nullopt;
}

int64_t IPOf(const Value& v) {
  if (v.kind() == Kind::kInt) return v.int_value();
  if (v.kind() != Kind::kLong) return 0;
  if (v.long_fits_64()) return v.int_value();
  // The lowest 64-bit word of the magnitude, then the sign: digits taken modulo 2^64.
  const std::string& digits = v.text();
  bool negative = false;
  uint64_t word = 0;
  for (char c : digits) {
    if (c == '-') {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      // Unsigned arithmetic wraps by definition, which gives the modulo: 18446744073709551621 ends
      // as 5.
      word = word * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // Two's complement negation: 5 becomes 2^64 - 5, which the cast reads as -5.
  if (negative) word = ~word + 1;
  return static_cast<int64_t>(word);
}

lib::Error NotString(std::string_view key) {
  return lib::Error(std::string(key) + "不是有效的数据类型(string)");
}

lib::Error NotInt(std::string_view key) {
  return lib::Error(std::string(key) + "不是有效的数据类型(int)");
}

shared::db::Arg ToArg(const Value& v) {
  switch (v.kind()) {
    case Kind::kEmpty:
    case Kind::kChar:
    case Kind::kString:
    case Kind::kGuid:
      return shared::db::Arg(v.text());
    case Kind::kInt:
      return shared::db::Arg(v.int_value());
    case Kind::kLong:
      // The signed range is tried first, so an unsigned argument appears only for values from 2^63
      // up.
      if (v.long_fits_int64()) return shared::db::Arg(v.int_value());
      if (v.long_fits_64()) return shared::db::Arg(v.uint_value());
      return shared::db::Arg();
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      return shared::db::Arg(v.double_value());
    case Kind::kBool:
      return shared::db::Arg(v.bool_value());
    default:
      return shared::db::Arg();
  }
}

std::expected<lib::gojson::Value, lib::Error> ToJSON(const Value& v) {
  using J = lib::gojson::Value;
  switch (v.kind()) {
    case Kind::kNull:
      return J::Null();
    case Kind::kBool:
      return J::Bool(v.bool_value());
    case Kind::kInt:
      return J::Int(v.int_value());
    case Kind::kLong:
      if (v.long_fits_int64()) return J::Int(v.int_value());
      if (v.long_fits_64()) return J::Uint(v.uint_value());
      return J::Float64(std::strtod(v.text().c_str(), nullptr));
    case Kind::kDouble:
    case Kind::kNaN:
    case Kind::kInfinity:
      // NaN and infinities fail when the message is encoded, as Go's encoder fails on them.
      return J::Float64(v.double_value());
    case Kind::kEmpty:
    case Kind::kChar:
    case Kind::kString:
    case Kind::kGuid:
      return J::String(v.text());
    case Kind::kBytes:
      return J::Bytes(v.text());
    case Kind::kDateTime:
      return J::String(RFC3339Nano(v.time()));
    case Kind::kList: {
      J out = J::Array();
      for (const Value& item : v.items()) {
        auto j = ToJSON(item);
        if (!j) return j;
        out.Append(std::move(*j));
      }
      return out;
    }
    case Kind::kObject: {
      J out = J::Map();
      const auto& names = v.class_def().fields;
      const auto& fields = v.items();
      // The shorter of the two lists sets the end, so a field without a name, or a name without a
      // value, is left out.
      for (size_t i = 0; i < names.size() && i < fields.size(); ++i) {
        auto j = ToJSON(fields[i]);
        if (!j) return j;
        out.Add(names[i], std::move(*j));
      }
      return out;
    }
    case Kind::kMap:
      // Even an empty map is refused, and at any depth, since the list and object branches return
      // the error of the nested call.
      break;
  }
  return std::unexpected(lib::Error("json: unsupported type: map[interface {}]interface {}"));
}

}  // namespace kovo::funcs
