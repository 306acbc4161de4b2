/*
 * Turns tagged operand values into text by the rules of Go's fmt package. The Arg factories build
 * a tree of values, and the three functions at the end each run a fresh Printer over a span of
 * them and move its buffer out. DoPrintf parses one directive at a time into the shared flags,
 * picks an operand and passes it to PrintArg; PrintValue then chooses a formatter by kind and
 * calls itself for nested values. The flags hold through that whole recursion, so they are cleared
 * before a new directive, and a formatter that changes one for its own use puts it back. Mistakes
 * in a format raise no error: they are written into the output as "%!" notes.
 */
#include "lib/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/utf8/utf8.h"

namespace lib::gofmt {

Arg Arg::Bool(bool v) {
  Arg a;
  a.kind_ = Kind::kBool;
  a.b_ = v;
  return a;
}

// Stores v as given, without narrowing it to `bits`; for integers the width matters here only to
// TypeName.
Arg Arg::Int(int64_t v, int bits) {
  Arg a;
  a.kind_ = Kind::kInt;
  a.i_ = v;
  a.bits_ = bits;
  return a;
}

Arg Arg::Uint(uint64_t v, int bits) {
  Arg a;
  a.kind_ = Kind::kUint;
  a.u_ = v;
  a.bits_ = bits;
  return a;
}

// A 32-bit value is rounded to float at once, so that later steps see the number a float holds.
// Any width other than 32 is stored as 64, which lets the formatters test for 32 alone.
Arg Arg::Float(double v, int bits) {
  Arg a;
  a.kind_ = Kind::kFloat;
  a.f_ = bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
  a.bits_ = bits == 32 ? 32 : 64;
  return a;
}

Arg Arg::String(std::string v) {
  Arg a;
  a.kind_ = Kind::kString;
  a.s_ = std::move(v);
  return a;
}

Arg Arg::Bytes(std::string v) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.s_ = std::move(v);
  return a;
}

Arg Arg::ErrorText(std::string text) {
  Arg a;
  a.kind_ = Kind::kError;
  a.s_ = std::move(text);
  return a;
}

Arg Arg::List(std::vector<Arg> items) {
  Arg a;
  a.kind_ = Kind::kList;
  a.items_ = std::move(items);
  return a;
}

Arg Arg::Map(std::vector<std::pair<Arg, Arg>> entries) {
  Arg a;
  a.kind_ = Kind::kMap;
  a.entries_ = std::move(entries);
  return a;
}

// The type name shares s_ with the text of strings, bytes and errors, which is why TypeName reads
// it through text().
Arg Arg::Struct(std::string type_name, std::vector<std::pair<std::string, Arg>> fields) {
  Arg a;
  a.kind_ = Kind::kStruct;
  a.s_ = std::move(type_name);
  a.fields_ = std::move(fields);
  return a;
}

// The target is the single element of items_. TypeName and PrintValue read items()[0] without a
// check, so a pointer must hold exactly this one item.
Arg Arg::Pointer(Arg target) {
  Arg a;
  a.kind_ = Kind::kPointer;
  a.items_.push_back(std::move(target));
  return a;
}

namespace {

// Index 16 holds the letter of the "0x" prefix, so choosing a digit table also chooses the case of
// the prefix.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
// Bound for widths, precisions and operand indexes, used by ParseNum while it reads digits and by
// IntFromArg for "*" operands.
constexpr int kTooLarge = 1000000;

using lib::utf8::AppendRune;
using lib::utf8::DecodeRune;
using lib::utf8::kMaxRune;
using lib::utf8::kRuneError;
using lib::utf8::RuneCount;
using lib::utf8::ValidRune;

// Printable as Go's unicode.IsPrint judges it: letters, marks, numbers, punctuation, symbols and
// the ASCII blank. Outside ASCII this covers the control, format, separator, surrogate,
// private-use and noncharacter ranges; other unassigned code points count as printable.
bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x1680 || r == 0x180E) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  // One range covers the surrogates (D800 to DFFF) and the private-use area right after them (E000
  // to F8FF).
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0x1FFFE
  // & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return r <= kMaxRune;
}

// Writes one rune as it stands inside a Go literal. The quote and the backslash must be tested
// first, because both are printable and would otherwise pass unescaped. Only the quote in use is
// escaped, so a single quote stays bare inside a double-quoted string.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Writes the highest digit first: for four digits the shift runs 12, 8, 4, 0, so 0xE9 gives
  // 00e9.
  auto hex = [&](uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out.push_back(kLowerDigits[(v >> shift) & 0xF]);
    }
  };
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    hex(r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    hex(r, 4);
  } else {
    out += "\\U";
    hex(r, 8);
  }
}

// strconv.Quote / QuoteToASCII.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const lib::utf8::Rune d = DecodeRune(s);
    // A replacement rune of size 1 marks a byte that is not valid UTF-8; a U+FFFD really present
    // in the text takes three bytes and goes the other way. The raw byte is kept as an escape, so
    // 0xFF becomes \xff.
    if (d.size == 1 && d.value == kRuneError) {
      out += "\\x";
      const auto b = static_cast<unsigned char>(s[0]);
      out.push_back(kLowerDigits[b >> 4]);
      out.push_back(kLowerDigits[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.value, '"', ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

// strconv.QuoteRune / QuoteRuneToASCII.
std::string QuoteRune(uint32_t r, bool ascii_only) {
  // Replaced up front, so a surrogate or a too large value prints as the replacement character
  // between the quotes.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Tells whether s can stand unchanged in a Go raw string, which has no escapes: a backquote, a
// control character other than tab, or invalid UTF-8 rules it out. Empty text qualifies.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const lib::utf8::Rune d = DecodeRune(s);
    if (d.size > 1) {
      // A byte order mark is valid UTF-8 but invisible, so it is left to the escaped form, where
      // it can be seen.
      if (d.value == 0xFEFF) return false;
      s.remove_prefix(d.size);
      continue;
    }
    if (d.value == kRuneError) return false;
    if ((d.value < ' ' && d.value != '\t') || d.value == '`' || d.value == 0x7F) return false;
    s.remove_prefix(1);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Floats: decimal digits as strconv computes them, then strconv's %e / %f / %g layout.

struct Digits {
  // The sign is not kept here; FormatFloat writes it. 1234.5 is held as "12345" with dp 4, and
  // 0.05 as "5" with dp -1.
  std::string d;  // significant digits without trailing zeros; empty for zero
  int dp = 0;     // decimal point position: value = 0.d * 10^dp
};

// Parses the output of std::to_chars in scientific form ("1.2345e+06").
Digits FromScientific(std::string_view text) {
  Digits out;
  const size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  if (e != std::string_view::npos) {
    // std::from_chars accepts a leading minus but not a plus, so the plus has to be stepped over
    // or exp would stay 0.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exp);
  }
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) {
    out.dp = 0;
  } else {
    // The text has one digit before its point while Digits has none, hence the 1: "1.2345e+06"
    // gives "12345" with dp 7.
    out.dp = exp + 1;
  }
  return out;
}

// Shortest digits that read back as the same value of `bits` bits.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  // The float overload matters: the float nearest 0.1 needs only the digit 1 to read back as a
  // float, but printed as a double it would show 0.10000000149011612.
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)),
                      std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  }
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// The value correctly rounded to `n` significant digits (n >= 1).
Digits RoundedDigits(double v, int n) {
  // The 32 spare bytes hold the decimal point and the exponent.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  // One digit stands before the point, so n significant digits means n - 1 after it.
  // FromScientific drops trailing zeros, so the result may hold fewer than n digits; FmtE and FmtF
  // put back the zeros their precision asks for.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                         std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Writes d.ddde±dd with prec digits after the point. It cuts surplus digits without rounding, so
// the caller must already have rounded d to prec + 1 digits.
void FmtE(std::string& dst, const Digits& d, int prec, char fmt) {
  dst.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    // m is the end of the digits that exist; the rest are zeros. "12345" with prec 6 copies "2345"
    // and adds two zeros: 1.234500.
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      dst.append(d.d, 1, m - 1);
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  // One digit stands before the point here and none in Digits, so the exponent is dp - 1; zero
  // gets exponent 0.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    dst.push_back('-');
    exp = -exp;
  } else {
    dst.push_back('+');
  }
  // The exponent has at least two digits, and three is enough for a double.
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + (exp / 10) % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// Writes plain decimal notation. Like FmtE it does not round: digits past prec are dropped.
void FmtF(std::string& dst, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, m);
    // Fills integer places beyond the known digits: "12" with dp 4 becomes 1200.
    for (; m < d.dp; ++m) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the index of the i-th fractional digit. It is negative for zeros right after the
      // point and reaches nd once the digits run out: "5" with dp -1 and prec 2 gives j = -1, then
      // 0, hence 0.05.
      const int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

// strconv.FormatFloat's 'b' form: decimal mantissa "p" binary exponent.
std::string FormatFloatBinary(double v, int bits) {
  // Takes the IEEE fields apart so that the value equals mant * 2^exp with a whole mant; 1.0 in 64
  // bits becomes 4503599627370496p-52.
  std::string out;
  uint64_t mant;
  int exp;
  if (bits == 32) {
    const float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    if (b >> 31) out.push_back('-');
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    if (exp == 0) {
      // A zero exponent field marks zero or a subnormal: it has the same scale as field 1 but no
      // implied leading bit, so the bit is added only in the other branch.
      exp = 1;
    } else {
      mant |= 1u << 23;
    }
    // 127 is the exponent bias; the further 23 is there because the fraction bits are read as a
    // whole number. The 64-bit case does the same with 1023 and 52.
    exp += -127 - 23;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    if (b >> 63) out.push_back('-');
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp += -1023 - 52;
  }
  out += std::to_string(mant);
  out.push_back('p');
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
  return out;
}

// strconv.FormatFloat's 'x' form: "0x1.8p+01".
std::string FormatFloatHex(double v, int prec, int bits, bool upper) {
  // std::to_chars writes hex floats without the "0x" and without padding the exponent, so its text
  // is split at the 'p' and put together again: 1.5 comes as "1.8p+0" and leaves as "0x1.8p+01".
  char buf[128];
  std::to_chars_result r;
  const double a = std::fabs(v);
  if (bits == 32) {
    r = prec < 0
            ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::hex)
            : std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::hex,
                            std::min(prec, 60));
  } else {
    r = prec < 0
            ? std::to_chars(buf, buf + sizeof buf, a, std::chars_format::hex)
            : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::hex, std::min(prec, 60));
  }
  std::string_view text(buf, r.ptr - buf);
  const size_t p = text.find('p');
  std::string mant(text.substr(0, p));
  std::string_view exps = text.substr(p + 1);
  char sign = '+';
  if (!exps.empty() && (exps[0] == '+' || exps[0] == '-')) {
    sign = exps[0];
    exps.remove_prefix(1);
  }
  if (a == 0) {
    mant = mant.substr(0, 1);
    if (prec > 0) mant.append(1, '.').append(static_cast<size_t>(prec), '0');
    sign = '+';
    exps = "0";
  }
  // signbit, unlike v < 0, also sees the sign of negative zero.
  std::string out = std::signbit(v) ? "-" : "";
  out += "0x";
  out += mant;
  out.push_back('p');
  out.push_back(sign);
  if (exps.size() < 2) out.push_back('0');
  out += exps;
  if (prec > 60) out.insert(out.find('p'), static_cast<size_t>(prec - 60), '0');
  if (upper) {
    // Runs over the finished text, so the prefix and the 'p' change case too: 0X1.8P+01.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// strconv.FormatFloat(v, verb, prec, bits) for verbs e E f g G b x X; prec < 0 is shortest.
std::string FormatFloat(double v, char verb, int prec, int bits) {
  // These spellings are relied on by FmtFloatValue, which recognises them by the letter after the
  // sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (verb == 'b') return FormatFloatBinary(v, bits);
  if (verb == 'x' || verb == 'X') return FormatFloatHex(v, prec, bits, verb == 'X');
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  const bool shortest = prec < 0;
  // std::to_chars rounds the fixed form itself. The largest double has 309 digits before the
  // point, so prec + 400 bytes are enough. Past this block an explicit precision belongs to e, E,
  // g or G.
  if (verb == 'f' && !shortest) {
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                           std::chars_format::fixed, prec);
    out.append(buf.data(), r.ptr - buf.data());
    return out;
  }
  Digits d;
  if (shortest) {
    d = ShortestDigits(v, bits);
    const int nd = static_cast<int>(d.d.size());
    switch (verb) {
      case 'e':
      case 'E':
        // In shortest mode the precision follows from the digits: all but the first come after the
        // point. Zero has no digits, which the max turns into 0.
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        // Digits right of the point: "12345" with dp 4 needs 1, while a whole number with dp
        // beyond its digits needs none.
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else if (verb == 'e' || verb == 'E') {
    // %e counts digits after the point, so the one before it is added; %g counts significant
    // digits directly.
    d = RoundedDigits(v, prec + 1);
  } else {
    // %g needs at least one significant digit, and RoundedDigits requires n >= 1.
    if (prec == 0) prec = 1;
    d = RoundedDigits(v, prec);
  }
  switch (verb) {
    case 'e':
    case 'E':
      FmtE(out, d, prec, verb);
      return out;
    case 'f':
      FmtF(out, d, prec);
      return out;
    default: {
      const int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest mode has no precision to compare the exponent with, so 6 stands in: 100000 stays
      // plain (exponent 5), while 1234567 becomes 1.234567e+06.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // %g writes no trailing zeros, so the precision shrinks to the digits there are: 1e10
        // under %.5g has one digit and prints as 1e+10.
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, verb == 'G' ? 'E' : 'e');
        return out;
      }
      // The same trimming for the plain layout: 2.5 under %.5g has nd 2 and dp 1, so FmtF gets
      // precision 1 and writes 2.5, not 2.5000.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Type names as Go's %T writes them.

std::string TypeName(const Arg& a);

// Finds the element type of a list or map from its contents, since Arg stores none. Empty, mixed
// or nil-holding contents give "interface {}".
std::string ElementType(const std::vector<std::string>& names) {
  if (names.empty()) return "interface {}";
  for (const auto& n : names) {
    if (n != names[0] || n == "<nil>") return "interface {}";
  }
  return names[0];
}

std::string TypeName(const Arg& a) {
  using K = Arg::Kind;
  switch (a.kind()) {
    case K::kNil:
      return "<nil>";
    case K::kBool:
      return "bool";
    case K::kInt:
      // C++ int and int64_t both stand for Go's int.
      return a.bits() >= 32 ? "int" : "int" + std::to_string(a.bits());
    case K::kUint:
      return a.bits() >= 32 ? "uint" : "uint" + std::to_string(a.bits());
    case K::kFloat:
      return a.bits() == 32 ? "float32" : "float64";
    case K::kString:
      return "string";
    case K::kBytes:
      return "[]uint8";
    case K::kError:
      return "*errors.errorString";
    case K::kList: {
      std::vector<std::string> names;
      for (const auto& x : a.items()) names.push_back(TypeName(x));
      return "[]" + ElementType(names);
    }
    case K::kMap: {
      std::vector<std::string> keys, values;
      for (const auto& [k, v] : a.entries()) {
        keys.push_back(TypeName(k));
        values.push_back(TypeName(v));
      }
      return "map[" + ElementType(keys) + "]" + ElementType(values);
    }
    case K::kStruct:
      if (!a.text().empty()) return a.text();
      return "struct {}";
    case K::kPointer:
      return std::string("*").append(TypeName(a.items()[0]));
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Map key order of Go's fmt: nil first, then by kind, then by value within a kind.

int KindRank(const Arg& a) {
  using K = Arg::Kind;
  // Ranks 0 to 5 each belong to a single kind, so when two such ranks are equal Compare may read
  // both values through the same accessor.
  switch (a.kind()) {
    case K::kNil:
      return 0;
    case K::kBool:
      return 1;
    case K::kInt:
      return 2;
    case K::kUint:
      return 3;
    case K::kFloat:
      return 4;
    case K::kString:
      return 5;
    default:
      return 6;
  }
}

// Three-way order for map keys: negative, zero or positive. Different ranks decide at once, so an
// int key comes before any string key.
int Compare(const Arg& a, const Arg& b) {
  using K = Arg::Kind;
  const int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case K::kNil:
      return 0;
    case K::kBool:
      return a.bool_value() == b.bool_value() ? 0 : (a.bool_value() ? 1 : -1);
    case K::kInt:
      return a.int_value() < b.int_value() ? -1 : (a.int_value() > b.int_value() ? 1 : 0);
    case K::kUint:
      return a.uint_value() < b.uint_value() ? -1 : (a.uint_value() > b.uint_value() ? 1 : 0);
    case K::kFloat: {
      const double x = a.float_value(), y = b.float_value();
      if (x < y) return -1;
      if (x > y) return 1;
      // Neither < nor > holds with a NaN, so it is placed by hand before the other numbers and
      // equal to another NaN. Without this NaN would seem equal to every number and the sort would
      // lose its consistent order.
      if (std::isnan(x) && !std::isnan(y)) return -1;
      if (!std::isnan(x) && std::isnan(y)) return 1;
      return 0;
    }
    case K::kString:
      return a.text().compare(b.text()) < 0 ? -1 : (a.text() == b.text() ? 0 : 1);
    default: {
      if (a.kind() == K::kStruct && b.kind() == K::kStruct) {
        const size_t n = std::min(a.fields().size(), b.fields().size());
        for (size_t i = 0; i < n; ++i) {
          const int c = Compare(a.fields()[i].second, b.fields()[i].second);
          if (c != 0) return c;
        }
      }
      if (a.kind() == K::kList && b.kind() == K::kList) {
        const size_t n = std::min(a.items().size(), b.items().size());
        for (size_t i = 0; i < n; ++i) {
          const int c = Compare(a.items()[i], b.items()[i]);
          if (c != 0) return c;
        }
      }
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The printer: Go's fmt.pp and fmt.fmt in one.

struct Flags {
  bool wid_present = false;
  // Needed besides prec because an explicit precision of 0 differs from none: it empties a string,
  // while no precision leaves it whole.
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // DoPrintf moves '+' and '#' here for %v, where they ask for field names and Go syntax. The
  // number and string formatters then no longer see them as a sign or prefix request.
  bool plus_v = false;
  bool sharp_v = false;
  // Not negative once parsed: DoPrintf turns a negative "*" width into its absolute value with
  // minus set.
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  std::string buf;

  void DoPrintf(std::string_view format, std::span<const Arg> a);
  void DoPrint(std::span<const Arg> a);
  void DoPrintln(std::span<const Arg> a);

 private:
  Flags f_;
  const Arg* arg_ = nullptr;  // the operand being printed, for the bad-verb form
  // Set once any "[n]" is tried in a format; it silences the report of unused operands, since the
  // parse position then no longer tells which were used.
  bool reordered_ = false;
  // Set anew for each directive; once false, the directive prints a BADINDEX note instead of its
  // operand.
  bool good_arg_num_ = true;

  void ClearFlags() { f_ = Flags(); }

  // --- padding
  void WritePadding(int n) {
    if (n <= 0) return;
    // The parser clears zero whenever minus is set, so padding on the right is made of blanks.
    buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf += s;
      return;
    }
    // Width counts runes, not bytes: a two-byte "é" in width 3 gets two blanks.
    const int width = f_.wid - static_cast<int>(RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  // Cuts to the precision in runes, stepping over whole encodings so that none is split. The
  // result is a view into s, so s must outlive it.
  std::string_view Truncate(std::string_view s) const {
    if (f_.prec_present) {
      size_t pos = 0;
      for (int n = 0; pos < s.size(); ++n) {
        if (n >= f_.prec) return s.substr(0, pos);
        pos += DecodeRune(s.substr(pos)).size;
      }
    }
    return s;
  }

  // --- leaf formatters
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    // %#q prefers a raw string and falls back to the escaped form when the text cannot be one.
    if (f_.sharp && CanBackquote(s)) {
      std::string quoted = "`";
      quoted.append(s).push_back('`');
      Pad(quoted);
      return;
    }
    Pad(Quote(s, f_.plus));
  }
  void FmtSx(std::string_view s, const char* digits);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char verb, const char* digits);
  // Hex with a chosen prefix. Under %#v the sharp flag has been moved to sharp_v, so it is set
  // here for the one call and then restored for the next element.
  void Fmt0x64(uint64_t v, bool leading0x) {
    const bool sharp = f_.sharp;
    f_.sharp = leading0x;
    FmtIntegerBase(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }
  void FmtC(uint64_t c) {
    // The range is checked on all 64 bits before narrowing; otherwise 0x100000041 would print as
    // 'A'. A negative integer arrives as a huge unsigned value and becomes the replacement
    // character as well.
    uint32_t r = c > kMaxRune ? kRuneError : static_cast<uint32_t>(c);
    std::string s;
    AppendRune(s, r);
    Pad(s);
  }
  void FmtQc(uint64_t c) {
    uint32_t r = c > kMaxRune ? kRuneError : static_cast<uint32_t>(c);
    Pad(QuoteRune(r, f_.plus));
  }
  void FmtUnicode(uint64_t u);
  void FmtFloatValue(double v, int bits, char verb, int prec);

  // --- by kind
  void BadVerb(uint32_t verb);
  void FmtInteger(uint64_t v, bool is_signed, uint32_t verb);
  void FmtFloat(double v, int bits, uint32_t verb);
  void FmtString(std::string_view v, uint32_t verb);
  void FmtBytes(std::string_view v, uint32_t verb, int depth);

 public:
  void PrintArg(const Arg& a, uint32_t verb);
  void PrintValue(const Arg& a, uint32_t verb, int depth);
};

// Hex dump of the bytes of s. The final width is worked out first, so padding can go straight into
// buf without a temporary string.
void Printer::FmtSx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Here the precision counts input bytes, not runes and not output digits.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With both flags each byte has its own prefix, so it takes four characters, plus a blank
      // between bytes: "hi" under "%# x" is 0x68 0x69, that is 2 * 4 + 1 = 9.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Nothing to dump, because s is empty or the precision is 0: only the width is filled, and no
    // prefix is written.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf.push_back(' ');
      if (f_.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// Writes an integer in base 2, 8, 10 or 16. A signed value comes as its two's complement bits in
// u, and is_signed tells whether the top bit means negative.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 does
  // not fit the signed type.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 with value 0 prints no digit at all, only blanks up to the width, even when the
    // zero flag is set.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is done as a minimum digit count, so the zeros land after the sign: -42 under
    // %06d gets prec 5 and becomes -00042. An explicit precision takes the branch above, so the
    // zero flag then adds no digits.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string tmp;  // built right to left
  switch (base) {
    case 10:
      while (u >= 10) {
        tmp.push_back(static_cast<char>('0' + u % 10));
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        tmp.push_back(digits[u & 0xF]);
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        tmp.push_back(static_cast<char>('0' + (u & 7)));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        tmp.push_back(static_cast<char>('0' + (u & 1)));
        u >>= 1;
      }
      break;
  }
  // What remains in u is below the base, so it is the leading digit; a value of 0 gets its single
  // digit here.
  tmp.push_back(digits[u]);
  while (static_cast<int>(tmp.size()) < prec) tmp.push_back('0');
  // Prefixes go in backwards because tmp is reversed at the end: "b0" is read as 0b.
  if (f_.sharp) {
    switch (base) {
      case 2:
        tmp += "b0";
        break;
      case 8:
        // The octal mark is a leading zero, so none is added when padding, or the value 0, already
        // gave one.
        if (tmp.back() != '0') tmp.push_back('0');
        break;
      case 16:
        tmp.push_back(digits[16]);
        tmp.push_back('0');
        break;
    }
  }
  if (verb == 'O') tmp += "o0";
  // The sign is added last so that the reversal puts it before the prefix and the zeros.
  if (negative) {
    tmp.push_back('-');
  } else if (f_.plus) {
    tmp.push_back('+');
  } else if (f_.space) {
    tmp.push_back(' ');
  }
  std::reverse(tmp.begin(), tmp.end());
  const bool old_zero = f_.zero;
  // Zeros were already added as digits, so Pad must fill with blanks: 7 under %06.3d gives three
  // blanks and then 007.
  f_.zero = false;
  Pad(tmp);
  f_.zero = old_zero;
}

void Printer::FmtUnicode(uint64_t u) {
  // Four digits is the least, and a smaller precision has no effect: 0x41 prints as U+0041.
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t v = u;
  do {
    hex.push_back(kUpperDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  std::string s = "U+" + hex;
  // %#U adds the character itself, as in U+0041 'A', but only if it is printable. The range test
  // comes first because the value is narrowed to 32 bits after it.
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<uint32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<uint32_t>(u));
    s += "'";
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtFloatValue(double v, int bits, char verb, int prec) {
  // The parameter is just the verb's default; a precision in the directive replaces it.
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec, bits);
  // From here num[0] is always a sign and the number starts at index 1; the code below depends on
  // that and decides at the end whether a plus is shown.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are padded with blanks, since zeros in front would read like digits. NaN
  // loses the added plus unless a sign was asked for, while +Inf keeps it.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // The '#' flag forces a decimal point and, for %g, keeps trailing zeros. `digits` counts the
  // significant digits still owed: 1.5 under %#g starts with 6, uses 2 and gets four zeros, giving
  // 1.50000.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec;
        if (digits == -1) digits = 6;
        break;
      default:
        break;
    }
    std::string tail;
    bool has_decimal_point = false;
    bool saw_nonzero_digit = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_decimal_point = true;
      } else if (c == 'p' || c == 'P') {
        // The exponent is set aside so that the point and zeros go before it, and is put back
        // after the fill.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Leading zeros are not significant: in 0.05 only the 5 counts.
        if (c != '0') saw_nonzero_digit = true;
        if (saw_nonzero_digit) --digits;
      }
    }
    if (!has_decimal_point) {
      // A bare 0 never sets saw_nonzero_digit, yet its digit counts as one: %#g of 0 is 0.00000,
      // with five zeros after the point.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      --digits;
    }
    num += tail;
  }
  // True if a plus was asked for, or if num[0] is a minus or the blank of the space flag.
  if (f_.plus || num[0] != '+') {
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // The sign goes out before the zeros: 3.14159 under %+07.2f is "+3.14", needs two more and
      // becomes +003.14.
      buf.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// Writes the note for a verb the operand's kind does not take, such as %!d(string=hi). It reads
// the operand from arg_, so that must point at the value being printed. The nested PrintArg cannot
// come back here, because every kind accepts 'v'. The flags still hold, so a width applies to the
// value inside the note.
void Printer::BadVerb(uint32_t verb) {
  buf += "%!";
  AppendRune(buf, verb);
  buf.push_back('(');
  if (arg_ != nullptr && arg_->kind() != Arg::Kind::kNil) {
    const Arg* a = arg_;
    buf += TypeName(*a);
    buf.push_back('=');
    PrintArg(*a, 'v');
  } else {
    buf += "<nil>";
  }
  buf.push_back(')');
}

void Printer::FmtInteger(uint64_t v, bool is_signed, uint32_t verb) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned values are written in hex with 0x, signed ones in decimal.
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, 'v', kLowerDigits);
      }
      break;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, 'd', kLowerDigits);
      break;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, 'b', kLowerDigits);
      break;
    case 'o':
      FmtIntegerBase(v, 8, is_signed, 'o', kLowerDigits);
      break;
    case 'O':
      FmtIntegerBase(v, 8, is_signed, 'O', kLowerDigits);
      break;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, 'x', kLowerDigits);
      break;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, 'X', kUpperDigits);
      break;
    case 'c':
      FmtC(v);
      break;
    case 'q':
      FmtQc(v);
      break;
    case 'U':
      FmtUnicode(v);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::FmtFloat(double v, int bits, uint32_t verb) {
  switch (verb) {
    case 'v':
      // A precision of -1 asks FormatFloat for the shortest digits that read back as the same
      // value.
      FmtFloatValue(v, bits, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatValue(v, bits, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatValue(v, bits, static_cast<char>(verb), 6);
      break;
    case 'F':
      FmtFloatValue(v, bits, 'f', 6);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

void Printer::FmtString(std::string_view v, uint32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's':
      FmtS(v);
      break;
    case 'x':
      FmtSx(v, kLowerDigits);
      break;
    case 'X':
      FmtSx(v, kUpperDigits);
      break;
    case 'q':
      FmtQ(v);
      break;
    default:
      BadVerb(verb);
      break;
  }
}

// Text verbs treat the bytes as one string; the other verbs go byte by byte, so a width then
// applies to each number and not to the brackets.
void Printer::FmtBytes(std::string_view v, uint32_t verb, int depth) {
  switch (verb) {
    case 'v':
    case 'd':
      if (f_.sharp_v) {
        buf += "[]uint8{";
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf += ", ";
          Fmt0x64(static_cast<unsigned char>(v[i]), true);
        }
        buf.push_back('}');
      } else {
        buf.push_back('[');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf.push_back(' ');
          FmtIntegerBase(static_cast<unsigned char>(v[i]), 10, false, static_cast<char>(verb),
                         kLowerDigits);
        }
        buf.push_back(']');
      }
      break;
    case 's':
      FmtS(v);
      break;
    case 'x':
      FmtSx(v, kLowerDigits);
      break;
    case 'X':
      FmtSx(v, kUpperDigits);
      break;
    case 'q':
      FmtQ(v);
      break;
    default: {
      // Any other verb applies to each byte, as to the elements of a list.
      buf.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf.push_back(' ');
        // The temporary lives only for this turn of the loop. PrintValue points arg_ at it and
        // restores arg_ before returning, so no dangling pointer remains.
        const Arg b = Arg::Uint(static_cast<unsigned char>(v[i]), 8);
        PrintValue(b, verb, depth + 1);
      }
      buf.push_back(']');
      break;
    }
  }
}

// Entry for a whole operand: handles %T, which needs only the type, and starts the recursion at
// depth 0. arg_ is restored because BadVerb calls this in the middle of printing another value.
void Printer::PrintArg(const Arg& a, uint32_t verb) {
  const Arg* saved = arg_;
  arg_ = &a;
  if (verb == 'T') {
    // FmtS lets width and precision apply to the type name as to any string.
    FmtS(TypeName(a));
  } else {
    PrintValue(a, verb, 0);
  }
  arg_ = saved;
}

// Prints a value by kind, passing the same verb and flags to nested values. Containers write their
// own brackets without padding, so a width works on the leaves. Of the cases here, only nil looks
// at depth itself; the others just pass it on.
void Printer::PrintValue(const Arg& a, uint32_t verb, int depth) {
  using K = Arg::Kind;
  const Arg* saved = arg_;
  arg_ = &a;
  switch (a.kind()) {
    case K::kNil:
      // Inside a container nil is written plainly whatever the verb and width; as an operand of
      // its own it is padded, and a verb other than 'v' is reported.
      if (depth > 0) {
        buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      } else if (verb == 'v' || verb == 'T') {
        Pad("<nil>");
      } else {
        BadVerb(verb);
      }
      break;
    case K::kBool:
      if (verb == 't' || verb == 'v') {
        FmtBoolean(a.bool_value());
      } else {
        BadVerb(verb);
      }
      break;
    case K::kInt:
      FmtInteger(static_cast<uint64_t>(a.int_value()), true, verb);
      break;
    case K::kUint:
      FmtInteger(a.uint_value(), false, verb);
      break;
    case K::kFloat:
      FmtFloat(a.float_value(), a.bits(), verb);
      break;
    case K::kString:
      FmtString(a.text(), verb);
      break;
    case K::kBytes:
      FmtBytes(a.text(), verb, depth);
      break;
    case K::kError:
      if (f_.sharp_v) {
        buf += "&errors.errorString{s:";
        FmtQ(a.text());
        buf.push_back('}');
      } else if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(a.text(), verb);
      } else {
        // Other verbs see the error's record: a pointer to a text field.
        buf += "&{";
        const Arg inner = Arg::String(a.text());
        PrintValue(inner, verb, depth + 1);
        buf.push_back('}');
      }
      break;
    case K::kList:
      if (f_.sharp_v) {
        buf += TypeName(a);
        buf.push_back('{');
        for (size_t i = 0; i < a.items().size(); ++i) {
          if (i > 0) buf += ", ";
          PrintValue(a.items()[i], verb, depth + 1);
        }
        buf.push_back('}');
      } else {
        buf.push_back('[');
        for (size_t i = 0; i < a.items().size(); ++i) {
          if (i > 0) buf.push_back(' ');
          PrintValue(a.items()[i], verb, depth + 1);
        }
        buf.push_back(']');
      }
      break;
    case K::kMap: {
      // Sorts pointers, so the entries are neither copied nor moved in the caller's Arg. The
      // stable sort keeps the given order for keys that Compare calls equal.
      std::vector<const std::pair<Arg, Arg>*> sorted;
      sorted.reserve(a.entries().size());
      for (const auto& e : a.entries()) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* x, const auto* y) {
        return Compare(x->first, y->first) < 0;
      });
      if (f_.sharp_v) {
        buf += TypeName(a);
        buf.push_back('{');
      } else {
        buf += "map[";
      }
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) {
          if (f_.sharp_v) {
            buf += ", ";
          } else {
            buf.push_back(' ');
          }
        }
        PrintValue(sorted[i]->first, verb, depth + 1);
        buf.push_back(':');
        PrintValue(sorted[i]->second, verb, depth + 1);
      }
      buf.push_back(f_.sharp_v ? '}' : ']');
      break;
    }
    case K::kStruct:
      if (f_.sharp_v) buf += TypeName(a);
      buf.push_back('{');
      for (size_t i = 0; i < a.fields().size(); ++i) {
        if (i > 0) {
          if (f_.sharp_v) {
            buf += ", ";
          } else {
            buf.push_back(' ');
          }
        }
        if (f_.plus_v || f_.sharp_v) {
          // A field without a name prints its value alone, with no colon.
          if (!a.fields()[i].first.empty()) {
            buf += a.fields()[i].first;
            buf.push_back(':');
          }
        }
        PrintValue(a.fields()[i].second, verb, depth + 1);
      }
      buf.push_back('}');
      break;
    case K::kPointer:
      buf.push_back('&');
      PrintValue(a.items()[0], verb, depth + 1);
      break;
  }
  // Puts the enclosing value back, so that a later BadVerb of the caller names the right operand.
  arg_ = saved;
}

// A decimal number at s[i..end); too large (over 1e6) counts as absent.
struct Num {
  int num = 0;
  bool is_num = false;
  size_t next = 0;
};

Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  n.next = start;
  if (start >= end) return n;
  while (n.next < end && s[n.next] >= '0' && s[n.next] <= '9') {
    // Tested before the next digit is added, so num is at most 1000000 when multiplied and cannot
    // overflow an int.
    if (n.num > kTooLarge) {
      n.num = 0;
      n.is_num = false;
      // Moving to the end makes DoPrintf skip the rest of the format after such a width or
      // precision and finish with the NOVERB note.
      n.next = end;
      return n;
    }
    n.num = n.num * 10 + (s[n.next] - '0');
    n.is_num = true;
    ++n.next;
  }
  return n;
}

// Reads a width or precision operand; integer kinds only.
bool IntFromArg(std::span<const Arg> a, int& arg_num, int& out) {
  // The result stays 0 on every failure, which DoPrintf relies on when it stores it as width or
  // precision.
  out = 0;
  bool ok = false;
  if (arg_num < static_cast<int>(a.size())) {
    const Arg& x = a[arg_num];
    if (x.kind() == Arg::Kind::kInt) {
      ok = true;
      if (x.int_value() > kTooLarge || x.int_value() < -kTooLarge) {
        ok = false;
      } else {
        out = static_cast<int>(x.int_value());
      }
    } else if (x.kind() == Arg::Kind::kUint) {
      ok = true;
      if (x.uint_value() > static_cast<uint64_t>(kTooLarge)) {
        ok = false;
      } else {
        out = static_cast<int>(x.uint_value());
      }
    }
    // The operand is used up even if its kind or size is wrong, so the verb that follows still
    // takes the one after it.
    ++arg_num;
  }
  return ok;
}

// Reads each directive in a fixed order: flags, index, width, precision, index, verb. arg_num is
// the next operand to use; it moves on by one per use, and an index "[n]" sets it. For the
// operands 12.0, 2, 6 the format "%[3]*.[2]*[1]f" takes width 6, precision 2 and then the value
// 12.0.
void Printer::DoPrintf(std::string_view format, std::span<const Arg> a) {
  const size_t end = format.size();
  int arg_num = 0;
  // True while an index has been read but not yet used by a '*' or a verb; plain digits or a '.'
  // in that state make the index bad.
  bool after_index = false;
  reordered_ = false;
  const int num_args = static_cast<int>(a.size());

  // An explicit operand index "[n]" at format[i].
  auto arg_number = [&](int current, size_t i, int& new_arg, size_t& new_i) -> bool {
    new_arg = current;
    new_i = i;
    if (i >= end || format[i] != '[') return false;
    reordered_ = true;
    // parseArgNumber: at least "[n]".
    int index = 0;
    // How much to skip: just the '[' if no closing bracket is found, otherwise everything through
    // the bracket.
    size_t wid = 1;
    bool ok = false;
    std::string_view rest = format.substr(i);
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] == ']') {
          Num n = ParseNum(rest, 1, j);
          // next stops short of the bracket if anything but digits stands inside, so "[1x]" is
          // refused like "[]".
          if (!n.is_num || n.next != j) {
            wid = j + 1;
            ok = false;
          } else {
            // Indexes in a format count from 1, so "[0]" becomes -1 and fails the range test
            // below.
            index = n.num - 1;
            wid = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && index < num_args) {
      new_arg = index;
      new_i = i + wid;
      return true;
    }
    good_arg_num_ = false;
    new_i = i + wid;
    // A well-formed index that is out of range still returns true: it counts as an index seen,
    // though the directive is already marked bad.
    return ok;
  };

  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    ClearFlags();
    // Flags.
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '-' wins over '0' in either order: here zero stays off after a minus, and a later minus
        // clears it.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    // Operand index, then width.
    {
      int na;
      size_t ni;
      after_index = arg_number(arg_num, i, na, ni);
      arg_num = na;
      i = ni;
    }
    if (i < end && format[i] == '*') {
      ++i;
      int w;
      f_.wid_present = IntFromArg(a, arg_num, w);
      f_.wid = w;
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      // A negative width operand means left-justified: -5 acts like "%-5".
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index was spent on the '*', so another one may come before the precision or the verb.
      after_index = false;
    } else {
      Num n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.wid_present = n.is_num;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      {
        int na;
        size_t ni;
        after_index = arg_number(arg_num, i, na, ni);
        arg_num = na;
        i = ni;
      }
      if (i < end && format[i] == '*') {
        ++i;
        int p;
        f_.prec_present = IntFromArg(a, arg_num, p);
        f_.prec = p;
        // A negative precision operand counts as none. This must come before the next test, which
        // then writes the BADPREC note for it.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        Num n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.prec_present = n.is_num;
        i = n.next;
        // A '.' with no number after it means precision 0, not the default: 3.14 under "%.f"
        // prints 3.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    // Skipped if an index is already waiting for the verb, as in "%[2]d".
    if (!after_index) {
      int na;
      size_t ni;
      after_index = arg_number(arg_num, i, na, ni);
      arg_num = na;
      i = ni;
    }
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    // Decoded as a rune, so a verb outside ASCII appears whole in an error note.
    const lib::utf8::Rune d = DecodeRune(format.substr(i));
    const uint32_t verb = d.value;
    i += d.size;

    // Tested before the operand checks because "%%" uses no operand and must work when none are
    // left.
    if (verb == '%') {
      buf.push_back('%');
    } else if (!good_arg_num_) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else if (verb == 'w' && a[arg_num].kind() == Arg::Kind::kError) {
      // An error operand of %w is written as by %v (Errorf's wrapping verb).
      PrintArg(a[arg_num], 'v');
      ++arg_num;
    } else {
      if (verb == 'v') {
        // The move happens before printing, so nested formatters see the v forms and not a request
        // for signs or prefixes.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Reports operands the format never reached: "%d" with 1 and 2 gives 1%!(EXTRA int=2). The flags
  // are cleared first so that those of the last directive do not shape the note.
  if (!reordered_ && arg_num < num_args) {
    ClearFlags();
    buf += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf += ", ";
      if (a[k].kind() == Arg::Kind::kNil) {
        buf += "<nil>";
      } else {
        buf += TypeName(a[k]);
        buf.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf.push_back(')');
  }
}

void Printer::DoPrint(std::span<const Arg> a) {
  bool prev_string = false;
  for (size_t k = 0; k < a.size(); ++k) {
    const bool is_string = a[k].kind() == Arg::Kind::kString;
    // A blank goes between two operands only when neither is a string: "a", 1, 2, "b" gives a1 2b.
    if (k > 0 && !is_string && !prev_string) buf.push_back(' ');
    ClearFlags();
    PrintArg(a[k], 'v');
    prev_string = is_string;
  }
}

void Printer::DoPrintln(std::span<const Arg> a) {
  for (size_t k = 0; k < a.size(); ++k) {
    // Unlike DoPrint, this puts a blank between all operands, strings included.
    if (k > 0) buf.push_back(' ');
    ClearFlags();
    PrintArg(a[k], 'v');
  }
  buf.push_back('\n');
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  Printer p;
  // A starting size only; buf grows if the operands need more.
  p.buf.reserve(format.size() + 16 * args.size());
  p.DoPrintf(format, args);
  // A member of a local object is not moved by a plain return, so the explicit move avoids copying
  // the text.
  return std::move(p.buf);
}

std::string FormatPlain(std::span<const Arg> args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string FormatLine(std::span<const Arg> args) {
  Printer p;
  p.DoPrintln(args);
  return std::move(p.buf);
}

}  // namespace lib::gofmt
