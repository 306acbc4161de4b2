/*
 * Converts between text and numbers for the SQL layer and renders statement arguments as text. The
 * Atoi and AtoUi families are thin fronts for two digit loops that answer bad input with the
 * caller's default, so a caller who must notice failure needs a default that cannot be a real
 * value. FullSQL builds its literals with Quote and the number forms, and turns to GoTypeName and
 * GoValueText only for its error message. GoValueText also supplies the elements of GoListText.
 * Nothing here keeps state between calls.
 */
#include "shared/db/utils.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "shared/utils/utils.h"

namespace shared::db {
namespace {

// Reads the digits without their sign into 64 bits and checks them against T's range only at the
// end, so one loop serves all widths. A second sign, as in "+-5", fails the digit check and gives
// def.
template <class T>
T ParseSigned(std::string_view s, T def) {
  if (s.empty()) return def;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Accumulate as the magnitude so that the lowest value parses.
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests mag * 10 + d for overflow before computing it, since unsigned arithmetic would wrap
    // unnoticed. With mag 1844674407370955161, a next digit 5 still fits and 6 does not.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return def;
    mag = mag * 10 + d;
  }
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (neg) {
    if (mag > max_pos + 1) return def;
    // The lowest value has no positive counterpart in T, so it is returned directly. For int8_t,
    // "-128" gives mag 128 = 127 + 1 and returns here, while "-129" has already given def. For
    // int64_t, negating the cast value below would overflow.
    if (mag == max_pos + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<int64_t>(mag));
  }
  if (mag > max_pos) return def;
  return static_cast<T>(mag);
}

// The limit is a parameter of its own rather than taken from T, which lets AtoUi return 64 bits
// and still refuse anything above 32 bits.
template <class T>
T ParseUnsigned(std::string_view s, T def, uint64_t max) {
  if (s.empty()) return def;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return def;
    v = v * 10 + d;
  }
  // Must come before the cast, which would cut the value down silently: 300 would turn into 44 as
  // a uint8_t.
  if (v > max) return def;
  return static_cast<T>(v);
}

}  // namespace

int8_t Atoi8(std::string_view s, int8_t def) { return ParseSigned<int8_t>(s, def); }
int16_t Atoi16(std::string_view s, int16_t def) { return ParseSigned<int16_t>(s, def); }
int64_t Atoi(std::string_view s, int64_t def) { return ParseSigned<int64_t>(s, def); }
int32_t Atoi32(std::string_view s, int32_t def) { return ParseSigned<int32_t>(s, def); }
int64_t Atoi64(std::string_view s, int64_t def) { return ParseSigned<int64_t>(s, def); }
uint8_t AtoUi8(std::string_view s, uint8_t def) { return ParseUnsigned<uint8_t>(s, def, 0xFF); }
uint16_t AtoUi16(std::string_view s, uint16_t def) {
  return ParseUnsigned<uint16_t>(s, def, 0xFFFF);
}
uint64_t AtoUi(std::string_view s, uint64_t def) {
  return ParseUnsigned<uint64_t>(s, def, 0xFFFFFFFFull);
}
uint32_t AtoUi32(std::string_view s, uint32_t def) {
  return ParseUnsigned<uint32_t>(s, def, 0xFFFFFFFFull);
}
uint64_t AtoUi64(std::string_view s, uint64_t def) {
  return ParseUnsigned<uint64_t>(s, def, std::numeric_limits<uint64_t>::max());
}

std::string Substr(std::string_view s, int64_t start, int64_t length) {
  return shared::utils::Substr(s, start, length);
}

// The result is not reversible: O'B becomes OB, so the original text cannot be recovered from it.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\'') continue;
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::string Itoa(int64_t v) { return std::to_string(v); }
std::string I64toA(int64_t v) { return std::to_string(v); }
std::string UitoA(uint64_t v) { return std::to_string(v); }
std::string Ui32toA(uint32_t v) { return std::to_string(v); }
std::string Ui64toA(uint64_t v) { return std::to_string(v); }
std::string F32toA(float v) { return shared::utils::F64toA(static_cast<double>(v)); }
std::string F64toA(double v) { return shared::utils::F64toA(v); }

// Names the kind that Arg stores, not the caller's C++ type, so an int argument reads int64 and a
// float reads float64.
std::string GoTypeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kNull:
      return "<nil>";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kInt:
      return "int64";
    case Arg::Kind::kUint:
      return "uint64";
    case Arg::Kind::kDouble:
      return "float64";
    case Arg::Kind::kText:
      return "string";
    case Arg::Kind::kBytes:
      return "[]uint8";
    case Arg::Kind::kIncVal:
      return "db.IncVal";
  }
  return "";
}

std::string GoValueText(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kNull:
      return "<nil>";
    case Arg::Kind::kBool:
      return a.bool_value() ? "true" : "false";
    case Arg::Kind::kInt:
      return std::to_string(a.int_value());
    case Arg::Kind::kUint:
      return std::to_string(a.uint_value());
    case Arg::Kind::kDouble: {
      // Go's %v of a float64: the shortest digits, in exponent form when the decimal
      // exponent is below -4 or 6 and above.
      double v = a.double_value();
      // NaN and the infinities are handled first because to_chars would spell them in lower case
      // and without a plus sign.
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
      std::string sci(buf, ec == std::errc() ? end : buf);
      size_t e = sci.find('e');
      // The decimal exponent is read back from the scientific text: 1e6 gives "1e+06", so exp is 6
      // and that text is returned, while 2.5 gives "2.5e+00", so exp is 0 and the plain form is
      // used.
      int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
      if (v != 0 && (exp < -4 || exp >= 6)) return sci;
      return shared::utils::F64toA(v);
    }
    case Arg::Kind::kText:
      return a.text();
    case Arg::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < a.text().size(); ++i) {
        if (i) out += ' ';
        // Without the cast, bytes from 0x80 up could print as negative numbers where char is
        // signed.
        out += std::to_string(static_cast<unsigned char>(a.text()[i]));
      }
      return out + "]";
    }
    case Arg::Kind::kIncVal: {
      // The blank is written even when the text is empty, so IncVal{5, ""} reads "{5 }".
      std::string out = "{";
      out += std::to_string(a.int_value());
      out += ' ';
      out += a.text();
      out += '}';
      return out;
    }
  }
  return "";
}

std::string GoListText(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += GoValueText(args[i]);
  }
  return out + "]";
}

std::expected<std::string, lib::Error> FullSQL(std::string_view sql, const Args& args) {
  // This return comes before any argument is looked at, so a byte list passed with a statement
  // without marks does not cause an error.
  if (sql.find('?') == std::string_view::npos) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0;
  size_t pos = 0;
  while (true) {
    size_t q = sql.find('?', pos);
    std::string_view piece = sql.substr(pos, q == std::string_view::npos ? sql.npos : q - pos);
    out.append(piece);
    // Runs after the last piece too, which is how one surplus argument gets in: "a=?" with 1 and 2
    // has the pieces "a=" and "", giving "a=" 1 "" 2, or "a=12".
    if (next < args.size()) {
      const Arg& a = args[next++];
      switch (a.kind()) {
        case Arg::Kind::kNull:
          out += "NULL";
          break;
        case Arg::Kind::kBool:
          out += a.bool_value() ? "true" : "false";
          break;
        case Arg::Kind::kInt:
          out += std::to_string(a.int_value());
          break;
        case Arg::Kind::kUint:
          out += std::to_string(a.uint_value());
          break;
        case Arg::Kind::kDouble:
          out += shared::utils::F64toA(a.double_value());
          break;
        case Arg::Kind::kText:
          out += '\'';
          out += Quote(a.text());
          out += '\'';
          break;
        case Arg::Kind::kBytes:
        case Arg::Kind::kIncVal:
          return std::unexpected(lib::Error("invalid sql argument type: " + GoTypeName(a) + " => " +
                                            GoValueText(a) + " (sql: " + std::string(sql) + ")"));
      }
    }
    if (q == std::string_view::npos) break;
    // When the mark is the last character, pos equals the size; find then reports npos and substr
    // yields an empty piece, so the loop ends normally.
    pos = q + 1;
  }
  return out;
}

// Compares bytes with ASCII ranges, so the answer does not depend on the locale and non-ASCII
// letters are refused.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace shared::db
