/*
 * Turns the text of YAML scalars into typed values and names node types the way Go does, for use
 * in error messages. Resolve looks at the tag first: quoted or explicitly string-tagged text stays
 * text, and the rest goes to ResolvePlain, which tries null, booleans, integers and floats in that
 * order before settling for text. The templates in the header take the resulting Scalar and match
 * its kind against the field. No state is kept between calls apart from one compiled regex.
 */
#include "shared/cfgcenter/decode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "shared/utils/regex.h"

namespace shared::cfgcenter {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool OneOf(const std::string& s, std::initializer_list<const char*> set) {
  for (const char* x : set) {
    if (s == x) return true;
  }
  return false;
}

// Integers as Go's strconv.ParseInt with base 0 reads them: an optional sign, then decimal,
// 0x/0X hex, 0o/0O or leading-0 octal, or 0b/0B binary digits.
bool ParseInteger(const std::string& text, bool& negative, uint64_t& magnitude) {
  std::string s = text;
  negative = false;
  size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  if (p >= s.size()) return false;
  int base = 10;
  if (s.size() - p > 1 && s[p] == '0') {
    char c = s[p + 1];
    if (c == 'x' || c == 'X') {
      base = 16, p += 2;
    } else if (c == 'o' || c == 'O') {
      base = 8, p += 2;
    } else if (c == 'b' || c == 'B') {
      base = 2, p += 2;
    } else {
      // A leading zero alone means octal, so "010" is 8, while "09" fails at the digit check and
      // ResolvePlain then reads it as the float 9.
      base = 8, p += 1;
    }
  }
  if (p >= s.size()) return false;
  uint64_t v = 0;
  for (; p < s.size(); ++p) {
    char c = s[p];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161 in base 10, a next digit of 5 gives exactly the uint64 maximum and
    // passes; a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  magnitude = v;
  return true;
}

Scalar ResolvePlain(const std::string& raw) {
  Scalar s;
  using K = Scalar::Kind;
  if (OneOf(raw, {"", "~", "null", "Null", "NULL"})) return s;
  if (OneOf(raw, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    s.kind = K::kBool, s.b = true;
    return s;
  }
  if (OneOf(raw, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    s.kind = K::kBool, s.b = false;
    return s;
  }
  // Indexing is valid because the empty string has already returned as null.
  const char c = raw[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    // Underscores are dropped for the number attempts only: "1_000" becomes 1000, yet text that
    // turns out not to be a number is returned from raw with its underscores kept.
    std::string plain;
    for (char ch : raw) {
      if (ch != '_') plain.push_back(ch);
    }
    bool negative;
    uint64_t mag;
    if (ParseInteger(plain, negative, mag)) {
      if (negative && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        // Negating in unsigned arithmetic keeps the lowest value reachable: a magnitude of
        // 9223372036854775808 becomes INT64_MIN without signed overflow. A decimal below that
        // falls through to the float pattern.
        s.kind = K::kInt, s.i = static_cast<int64_t>(0 - mag);
        return s;
      }
      if (!negative && mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        s.kind = K::kInt, s.i = static_cast<int64_t>(mag);
        return s;
      }
      if (!negative) {
        s.kind = K::kUint, s.u = mag;
        return s;
      }
    }
    static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
    if (std::regex_match(plain, kFloat)) {
      s.kind = K::kFloat, s.f = std::strtod(plain.c_str(), nullptr);
      return s;
    }
    if (OneOf(raw, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
      s.kind = K::kFloat, s.f = HUGE_VAL;
      return s;
    }
    if (OneOf(raw, {"-.inf", "-.Inf", "-.INF"})) {
      s.kind = K::kFloat, s.f = -HUGE_VAL;
      return s;
    }
    if (OneOf(raw, {".nan", ".NaN", ".NAN"})) {
      s.kind = K::kFloat, s.f = std::nan("");
      return s;
    }
  }
  s.kind = K::kString, s.s = raw;
  return s;
}

}  // namespace

std::string_view Scalar::GoType() const {
  switch (kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
  }
  return "";
}

Scalar Resolve(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& raw = node.Scalar();
  // yaml-cpp gives quoted and block scalars the tag "!", which is how "9100" in quotes stays text
  // while a bare 9100 becomes an integer.
  if (tag == "!" || tag == kStrTag) {
    Scalar s;
    s.kind = Scalar::Kind::kString, s.s = raw;
    return s;
  }
  return ResolvePlain(raw);
}

std::string GoTypeOf(const YAML::Node& node) {
  if (node.IsSequence()) return "[]interface {}";
  if (node.IsMap()) return "map[interface {}]interface {}";
  if (!node.IsDefined() || node.IsNull()) return "<nil>";
  return std::string(Resolve(node).GoType());
}

namespace internal {

std::string IntTypeName(bool is_signed, size_t size) {
  std::string base = is_signed ? "int" : "uint";
  return size == 8 ? base + "64" : base + std::to_string(size * 8);
}

lib::Error Unconvertible(const std::string& path, std::string_view want, std::string_view got) {
  return lib::Error("'" + path + "' expected type '" + std::string(want) +
                    "', got unconvertible type '" + std::string(got) + "'");
}

}  // namespace internal

}  // namespace shared::cfgcenter
