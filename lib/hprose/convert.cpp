/*
 * Turns a received value into the form of a declared type. Convert is the way in: it calls Do,
 * which picks a function by the target type, and that function picks a rule by the kind of the
 * value. Lists and maps call Do again for their elements, so nested types are handled by
 * recursion. One budget is passed down through all of it and limits the total work. A refusal at
 * any depth is thrown as ConvertFailure and becomes an error result in Convert.
 */
#include "lib/hprose/convert.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace lib::hprose {

namespace {

using K = Value::Kind;
using TK = TypeDesc::Kind;

// Not derived from std::exception, so a handler for that type does not see it. Convert catches it;
// a new entry point that calls Do has to do the same.
struct ConvertFailure {
  std::string text;
};

[[noreturn]] void Refuse(const Value& v, const TypeDesc& t) {
  throw ConvertFailure{"can't convert " + KindName(v) + " to " + TypeName(t)};
}

// Decimal digits (with optional sign) reduced modulo 2^64, as an overflowing Go conversion wraps.
uint64_t WrapDigits(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t v = 0;
  // Unsigned arithmetic wraps by itself, so 18446744073709551617, which is 2^64 + 1, ends as 1.
  // The characters are not checked here: after the sign the text has to be digits only.
  for (; i < s.size(); ++i) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  return neg ? 0 - v : v;
}

// Truncation toward zero; values outside the 64-bit range give the pattern amd64 gives.
uint64_t TruncateDouble(double d, bool to_unsigned) {
  if (std::isnan(d)) return uint64_t{1} << 63;
  // Casting a double outside the target's range is undefined in C++, so the range is tested first.
  // -2^63 itself fails this test but gets the right pattern from the last line. A negative value
  // in range keeps its two's complement bits for unsigned targets too: -1.5 gives all ones.
  if (d > -9223372036854775808.0 && d < 9223372036854775808.0) {
    return static_cast<uint64_t>(static_cast<int64_t>(d));
  }
  if (to_unsigned && d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  return uint64_t{1} << 63;
}

bool ParseDecimal(std::string_view s, int64_t* out, bool allow_unsigned) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  Value v = Value::LongText(std::string(s));
  // Unlike an l value, a text that is out of range is refused and does not wrap. For unsigned
  // targets the range reaches up to 2^64 - 1. A negative text has to fit int64 in both cases, so
  // "-1" is accepted for an unsigned type and wraps later.
  if (v.long_fits_int64() || (allow_unsigned && v.long_fits_64() && s[0] != '-')) {
    *out = v.int_value();
    return true;
  }
  return false;
}

// The 64-bit pattern of an integer-like value, or nothing when the kind is not one.
uint64_t IntegerBits(const Value& v, const TypeDesc& t) {
  // Only doubles and texts depend on the sign of the target. The declared width is not applied
  // here; ConvertInteger cuts the bits afterwards.
  const bool to_unsigned = t.kind == TK::kUint;
  switch (v.kind()) {
    case K::kInt:
      return static_cast<uint64_t>(v.int_value());
    case K::kLong:
      return v.long_fits_64() ? v.uint_value() : WrapDigits(v.text());
    case K::kDouble:
      return TruncateDouble(v.double_value(), to_unsigned);
    case K::kNull:
    case K::kEmpty:
      return 0;
    case K::kBool:
      return v.bool_value() ? 1 : 0;
    case K::kChar:
    case K::kString: {
      int64_t n = 0;
      if (!ParseDecimal(v.text(), &n, to_unsigned)) {
        throw ConvertFailure{"can't convert string \"" + v.text() + "\" to " + TypeName(t)};
      }
      return static_cast<uint64_t>(n);
    }
    case K::kDateTime:
      return static_cast<uint64_t>(v.time().UnixNanos());
    default:
      // NaN and the infinities end here too, so they are refused for integers although other
      // doubles are truncated.
      Refuse(v, t);
  }
}

Value ConvertInteger(const Value& v, const TypeDesc& t) {
  uint64_t bits = IntegerBits(v, t);
  // A shift by 64 would be undefined, and the full width needs no cut. For 8 bits, 200 is 0xC8
  // with its top bit set, so a signed target fills the upper bits and gets -56, while an unsigned
  // one keeps 200.
  if (t.bits < 64) {
    uint64_t mask = (uint64_t{1} << t.bits) - 1;
    bits &= mask;
    if (t.kind == TK::kInt && (bits >> (t.bits - 1)) != 0) bits |= ~mask;  // sign-extend
  }
  return t.kind == TK::kInt ? Value::Int(static_cast<int64_t>(bits)) : Value::Uint(bits);
}

Value ConvertFloat(const Value& v, const TypeDesc& t) {
  switch (v.kind()) {
    case K::kInt:
      return Value::Double(static_cast<double>(v.int_value()));
    case K::kLong:
      return Value::Double(std::strtod(v.text().c_str(), nullptr));
    case K::kDouble:
    case K::kNaN:
    case K::kInfinity:
      return Value::Double(v.double_value());
    case K::kNull:
    case K::kEmpty:
      return Value::Double(0);
    case K::kBool:
      return Value::Double(v.bool_value() ? 1 : 0);
    case K::kChar:
    case K::kString: {
      const std::string& s = v.text();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // strtod stops at the first character it can't use, so 2.5x leaves end short of the text's
      // end and is refused. An empty text needs its own test, because there end equals both start
      // and end.
      if (s.empty() || end != s.c_str() + s.size()) {
        throw ConvertFailure{"can't convert string \"" + s + "\" to " + TypeName(t)};
      }
      return Value::Double(d);
    }
    case K::kDateTime:
      return Value::Double(static_cast<double>(v.time().UnixNanos()));
    default:
      Refuse(v, t);
  }
}

Value ConvertBool(const Value& v, const TypeDesc& t) {
  switch (v.kind()) {
    case K::kBool:
      return v;
    case K::kInt:
      return Value::Bool(v.int_value() != 0);
    case K::kLong:
      // A long that does not fit 64 bits counts as true without asking for its int_value().
      return Value::Bool(!(v.long_fits_64() && v.int_value() == 0));
    case K::kDouble:
      return Value::Bool(v.double_value() != 0);
    case K::kNaN:
    case K::kInfinity:
      return Value::Bool(true);
    case K::kNull:
    case K::kEmpty:
      return Value::Bool(false);
    case K::kChar:
    case K::kString: {
      const std::string& s = v.text();
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        return Value::Bool(true);
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return Value::Bool(false);
      }
      throw ConvertFailure{"can't convert string \"" + s + "\" to bool"};
    }
    default:
      Refuse(v, t);
  }
}

Value ConvertString(const Value& v, const TypeDesc& t) {
  switch (v.kind()) {
    case K::kChar:
    case K::kString:
    case K::kEmpty:
      return v;
    case K::kNull:
      return Value::Empty();
    case K::kInt:
      return Value::String(std::to_string(v.int_value()));
    case K::kLong:
      return Value::String(v.text());
    case K::kDouble:
      // A received double keeps its digits: d2147483648; becomes 2147483648 and is not formatted
      // anew. FormatDouble serves values that carry no text.
      return Value::String(v.text().empty() ? FormatDouble(v.double_value()) : v.text());
    case K::kNaN:
    case K::kInfinity:
      return Value::String(FormatDouble(v.double_value()));
    case K::kBool:
      return Value::String(v.bool_value() ? "true" : "false");
    case K::kBytes:
    case K::kGuid:
      return Value::String(v.text());
    case K::kDateTime:
      return Value::String(GoTimeString(v.time()));
    default:
      Refuse(v, t);
  }
}

void Charge(int64_t* budget, int64_t cost) {
  *budget -= cost;
  // A budget of exactly 0 still passes. Once below zero it stays there, so further conversions
  // that charge the same budget fail as well.
  if (*budget < 0) throw ConvertFailure{"argument too large to convert"};
}

Value Do(const Value& v, const TypeDesc& t, int64_t* budget);

Value ConvertBytes(const Value& v, const TypeDesc& t, int64_t* budget) {
  switch (v.kind()) {
    case K::kBytes:
      return v;
    case K::kNull:
    case K::kEmpty:
      return Value::Null();
    case K::kList: {
      // Elements follow the integer rules at 8 bits, so they wrap: 353 becomes 97. Each one is
      // charged again in Do, on top of the charge for the list.
      static const TypeDesc kByte{TK::kUint, 8};
      std::string out;
      out.reserve(v.items().size());
      Charge(budget, static_cast<int64_t>(v.items().size()));
      for (const Value& x : v.items()) {
        out += static_cast<char>(Do(x, kByte, budget).uint_value());
      }
      return Value::Bytes(std::move(out));
    }
    default:
      Refuse(v, t);
  }
}

Value ConvertList(const Value& v, const TypeDesc& t, int64_t* budget) {
  switch (v.kind()) {
    case K::kNull:
    case K::kEmpty:
      return Value::Null();
    case K::kList: {
      // The extra 1 makes an empty list cost something, so repeated references to empty lists use
      // up the budget too. The charge comes before the shortcut for elements of any type.
      Charge(budget, static_cast<int64_t>(v.items().size()) + 1);
      if (t.elem->kind == TK::kAny) return v;
      std::vector<Value> items;
      items.reserve(v.items().size());
      for (const Value& x : v.items()) items.push_back(Do(x, *t.elem, budget));
      return Value::List(std::move(items));
    }
    case K::kBytes: {
      Charge(budget, static_cast<int64_t>(v.text().size()) + 1);
      std::vector<Value> items;
      items.reserve(v.text().size());
      // The unsigned char keeps bytes from 0x80 up positive: 0xFF becomes 255 and not -1.
      for (unsigned char c : v.text()) items.push_back(Do(Value::Int(c), *t.elem, budget));
      return Value::List(std::move(items));
    }
    default:
      Refuse(v, t);
  }
}

Value ConvertMap(const Value& v, const TypeDesc& t, int64_t* budget) {
  std::vector<std::pair<Value, Value>> entries;
  auto add = [&](const Value& k, const Value& x) {
    // Keys that become equal, such as 1 and "1" for integer keys, are not merged here; both
    // entries are handed to Value::Map in their order. A map type needs both key and elem set.
    entries.emplace_back(Do(k, *t.key, budget), Do(x, *t.elem, budget));
  };
  switch (v.kind()) {
    case K::kNull:
    case K::kEmpty:
      return Value::Null();
    case K::kMap:
      Charge(budget, static_cast<int64_t>(v.entries().size()) * 2 + 1);
      if (t.key->kind == TK::kAny && t.elem->kind == TK::kAny) return v;
      entries.reserve(v.entries().size());
      for (const auto& [k, x] : v.entries()) add(k, x);
      break;
    case K::kList:
      Charge(budget, static_cast<int64_t>(v.items().size()) * 2 + 1);
      entries.reserve(v.items().size());
      for (size_t i = 0; i < v.items().size(); ++i) {
        add(Value::Int(static_cast<int64_t>(i)), v.items()[i]);
      }
      break;
    case K::kObject:
      Charge(budget, static_cast<int64_t>(v.items().size()) * 2 + 1);
      // Field names become the keys as texts, so an integer key type refuses a name like age. The
      // loop ends at the shorter of the two lists.
      for (size_t i = 0; i < v.items().size() && i < v.class_def().fields.size(); ++i) {
        add(Value::String(v.class_def().fields[i]), v.items()[i]);
      }
      break;
    default:
      Refuse(v, t);
  }
  return Value::Map(std::move(entries));
}

Value Do(const Value& v, const TypeDesc& t, int64_t* budget) {
  switch (t.kind) {
    case TK::kAny:
      return v;
    case TK::kString: {
      Value s = ConvertString(v, t);
      // Charged by the size of the result: a text of 40 bytes costs 40 / 16 + 1 = 3.
      Charge(budget, static_cast<int64_t>(s.text().size() / 16) + 1);
      return s;
    }
    case TK::kInt:
    case TK::kUint:
      Charge(budget, 1);
      return ConvertInteger(v, t);
    case TK::kFloat:
      Charge(budget, 1);
      return ConvertFloat(v, t);
    case TK::kBool:
      Charge(budget, 1);
      return ConvertBool(v, t);
    case TK::kBytes: {
      Value b = ConvertBytes(v, t, budget);
      Charge(budget, static_cast<int64_t>(b.text().size() / 16) + 1);
      return b;
    }
    case TK::kList:
      return ConvertList(v, t, budget);
    case TK::kMap:
      return ConvertMap(v, t, budget);
    case TK::kContext:
      Refuse(v, t);
  }
  Refuse(v, t);
}

}  // namespace

std::string TypeName(const TypeDesc& t) {
  switch (t.kind) {
    case TK::kAny:
      return "interface {}";
    case TK::kString:
      return "string";
    case TK::kInt:
      return t.bits == 64 ? "int64" : "int" + std::to_string(t.bits);
    case TK::kUint:
      return t.bits == 64 ? "uint64" : "uint" + std::to_string(t.bits);
    case TK::kFloat:
      return "float64";
    case TK::kBool:
      return "bool";
    case TK::kBytes:
      return "[]uint8";
    case TK::kList:
      return "[]" + TypeName(*t.elem);
    case TK::kMap:
      return "map[" + TypeName(*t.key) + "]" + TypeName(*t.elem);
    case TK::kContext:
      return "rpc.Context";
  }
  return "?";
}

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case K::kNull:
      return "nil";
    case K::kBool:
      return "bool";
    case K::kInt:
      return "int";
    case K::kLong:
      return "*big.Int";
    case K::kDouble:
    case K::kNaN:
    case K::kInfinity:
      return "float64";
    case K::kEmpty:
    case K::kChar:
    case K::kString:
    case K::kGuid:
      return "string";
    case K::kBytes:
      return "[]uint8";
    case K::kDateTime:
      return "time.Time";
    case K::kList:
      return "[]interface {}";
    case K::kMap:
      return "map[interface {}]interface {}";
    case K::kObject:
      return v.class_def().name;
  }
  return "?";
}

std::expected<Value, lib::Error> Convert(const Value& v, const TypeDesc& t, int64_t* budget) {
  // Used when the caller passes no budget. A caller that passes one shares it between several
  // calls, so their values are limited together.
  int64_t local = kConvertBudget;
  try {
    return Do(v, t, budget ? budget : &local);
  } catch (const ConvertFailure& f) {
    return std::unexpected(lib::Error(f.text));
  }
}

Value ZeroValue(const TypeDesc& t) {
  switch (t.kind) {
    case TK::kString:
      return Value::Empty();
    case TK::kInt:
    case TK::kUint:
      return Value::Int(0);
    case TK::kFloat:
      return Value::Double(0);
    case TK::kBool:
      return Value::Bool(false);
    default:
      return Value::Null();
  }
}

std::string GoTimeString(const DateTime& t) {
  char buf[96];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
  std::string out(buf, n);
  if (t.nanosecond != 0) {
    // 6000000 gives .006000000, which is cut to .006. The test for zero above guarantees a digit
    // other than 0 at which the cutting stops.
    snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.utc) return out + " +0000 UTC";
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char zone[64];
  // Only the offset and zone name come from tm; the date and time above are the value's own
  // fields. The offset is the one in force at that moment, not today's.
  strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

}  // namespace lib::hprose
