/*
 * Holds the process's small text, number, hash, time, file and host helpers, many of them matching
 * the results of Go's standard library. Strict parsers in the unnamed namespace return an empty
 * optional or an error. The public converters turn that into the caller's default, while the date
 * functions pass the error on or leave a field unset. Dates go through `ParseLayout` for their
 * fields and then `LocalInstant` for the moment in the local zone. Apart from a per-thread cache
 * of the last formatted second, the functions keep no state between calls.
 */
#include "shared/utils/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

#include "lib/utf8/utf8.h"
#include "shared/utils/regex.h"

namespace shared::utils {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Go's error text of a system call: the C library's message with a lower-case first letter.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseInt(s, 10, 64): optional sign, at least one digit, nothing else, within range.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  // `from_chars` reads a minus but no plus, so the plus is skipped here. The minus stays in the
  // text because the lowest value, -9223372036854775808, has no positive counterpart in 64 bits.
  const char* begin = s[0] == '+' ? s.data() + 1 : s.data();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// strconv.ParseUint(s, 10, 64): digits only, within range.
std::optional<uint64_t> ParseUint(std::string_view s) {
  // The digit check also refuses a sign, so "+5" does not parse here although `ParseInt` takes it.
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Folds ASCII letters only; other bytes must be equal as they stand.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// strconv.ParseFloat(s, bits) for T float or double: decimal or hexadecimal (with a "p" exponent)
// text, "inf", "infinity" or "nan" in any case with an optional sign; a finite text beyond the
// type's range does not parse, one that underflows gives the rounded value.
template <class T>
std::optional<T> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is already cut off, so "-Inf" arrives as "Inf" with `negative` set.
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (EqualFold(body, "nan")) {
    if (s[0] == '+' || s[0] == '-') return std::nullopt;  // Go takes no sign before NaN
    return std::numeric_limits<T>::quiet_NaN();
  }
  if (body.empty()) return std::nullopt;
  std::chars_format format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    // Go requires the binary exponent of a hexadecimal float.
    if (body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // `from_chars` expects hexadecimal text without "0x", which is why the prefix was removed
    // above.
    format = std::chars_format::hex;
  }
  // from_chars takes neither a sign here nor a leading point-less form it cannot read; it must
  // consume the whole text.
  if (body[0] == '+' || body[0] == '-') return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, format);
  // Checked before the error code, since `from_chars` also moves `ptr` past a number that is out
  // of range. "1.5x" stops at the "x" and fails here.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow (not parsing) from underflow (a tiny value or zero, as Go gives).
    const std::string text(body);
    char* end = nullptr;
    errno = 0;
    // `from_chars` reports both ends of the range alike, so the text is read again in a wider type
    // and narrowed. For double, "1e400" becomes infinite and is refused, while "1e-400" becomes 0
    // and is kept.
    const T wide = static_cast<T>(
        std::strtold((format == std::chars_format::hex ? "0x" + text : text).c_str(), &end));
    if (std::isinf(wide) ||
        std::fabs(static_cast<long double>(wide)) > std::numeric_limits<T>::max()) {
      return std::nullopt;
    }
    v = wide;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is put back last, so "-0" gives negative zero.
  return negative ? -v : v;
}

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Go's base64.StdEncoding decoding of one quantum of up to four characters starting at `si`.
// Appends the decoded bytes to `dst`; returns false on a corrupt input (after appending what the
// quantum still yields, as Go does for trailing garbage after padding).
int8_t Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for "=" and line ends, which `DecodeQuantum` tells apart itself.
  return -1;
}

// `si` moves past what was read, so the caller can call again for the next quantum. "TWFu" has the
// values 19, 22, 5 and 46 and gives "Man".
bool DecodeQuantum(std::string_view src, size_t& si, std::string& dst) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  bool ok = true;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Ending before the first character is no error: the text is complete, perhaps after
      // trailing line ends.
      if (j == 0) return true;
      return false;  // a cut quantum: padding is required
    }
    const unsigned char in = static_cast<unsigned char>(src[si]);
    ++si;
    const int8_t out = Base64Value(in);
    if (out >= 0) {
      dbuf[j] = static_cast<uint8_t>(out);
      continue;
    }
    if (in == '\n' || in == '\r') {
      // A line end takes no place in the quantum. At `j` 0 the unsigned index wraps around, and
      // the loop's increment brings it back to 0.
      --j;
      continue;
    }
    if (in != '=') return false;
    // Padding: only after two or three characters.
    if (j < 2) return false;
    // Two characters need two padding signs, and line ends may stand between them; three
    // characters need just one.
    if (j == 2) {
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size() || src[si] != '=') return false;
      ++si;
    }
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    if (si < src.size()) ok = false;  // trailing garbage after the padding
    // `j` is now the number of real characters: 2 give one byte and 3 give two, which is the `dlen
    // - 1` appended below.
    dlen = j;
    break;
  }
  // Four values of six bits make 24 bits, cut into three bytes from the top. Places not filled are
  // 0.
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) |
                       (uint32_t{dbuf[2]} << 6) | uint32_t{dbuf[3]};
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                         static_cast<char>(val)};
  dst.append(bytes, dlen - 1);
  // The bytes before the garbage are kept, but the position jumps to the end so that nothing after
  // it is decoded.
  if (!ok) si = src.size();
  return ok;
}

// The check character of the first 17 characters of an ID-card number (ISO 7064 MOD 11-2); a
// character that is not a digit counts as 0.
char IDCardCheck(std::string_view s17) {
  // Reads exactly the first 17 characters, so the text must have at least that many; a full
  // 18-character number may be passed too. A weighted sum of 106 leaves 7 when divided by 11 and
  // gives "5"; a remainder of 2 gives "X".
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kChecks[] = "10X98765432";
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += (IsDigit(s17[i]) ? s17[i] - '0' : 0) * kWeights[i];
  return kChecks[sum % 11];
}

bool IsProvince(int code) {
  static constexpr int kCodes[] = {11, 12, 13, 14, 15, 21, 22, 23, 31, 32, 33, 34,
                                   35, 36, 37, 41, 42, 43, 44, 45, 46, 50, 51, 52,
                                   53, 54, 61, 62, 63, 64, 65, 71, 81, 82, 91};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// "18" for the sequences 996 to 999 of a 15-character number, "19" otherwise.
std::string_view Century15(std::string_view s15) {
  // The text must hold at least 15 characters; callers check the length first.
  const std::string_view seq = s15.substr(12, 3);
  return (seq == "996" || seq == "997" || seq == "998" || seq == "999") ? "18" : "19";
}

// The callers pass at most four digits, so the value fits an int and the result of `from_chars`
// need not be looked at.
std::optional<int> ReadNumber(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `month` must be 1 to 12, since it indexes the table. `ParseLayout` refuses other months before
// it gets here.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The instant of a local date and time, as Go's time.Date in time.Local.
std::chrono::sys_seconds LocalInstant(int year, int month, int day, int hour = 0, int minute = 0,
                                      int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const time_t t = timegm(&tm);  // the wall clock read as UTC, to find the zone's offset
  std::tm local{};
  localtime_r(&t, &local);
  // Local time is UTC plus the offset, so the offset is taken off: at UTC+8, 08:00 read as UTC
  // becomes 00:00 UTC.
  time_t guess = t - local.tm_gmtoff;
  localtime_r(&guess, &local);
  // The first offset was the one in force at `t`, which can lie across a clock change from the
  // real moment. The offset at the guess replaces it, again counted from `t`.
  guess = t - local.tm_gmtoff;
  return std::chrono::sys_seconds(std::chrono::seconds(guess));
}

std::string Quote(std::string_view s) { return lib::gofmt::Sprintf("%q", s); }

// The defaults stand for elements missing from the layout: a layout with a time alone gives that
// time on the first day of year 1.
struct ParsedTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool pm = false, pm_set = false;
};

// Go's time.Parse for the numeric layout elements; the error texts are Go's.
[[nodiscard]] std::expected<ParsedTime, lib::Error> ParseLayout(std::string_view value,
                                                                std::string_view layout) {
  // `value` and `layout` are cut from the front while parsing; these copies keep the full texts
  // for the error messages.
  const std::string full_value(value), full_layout(layout);
  const auto cannot = [&](std::string_view velem, std::string_view lelem) {
    return std::unexpected(lib::Error("parsing time " + Quote(full_value) + " as " +
                                      Quote(full_layout) + ": cannot parse " + Quote(velem) +
                                      " as " + Quote(lelem)));
  };
  const auto range = [&](std::string_view what) {
    return std::unexpected(lib::Error("parsing time " + Quote(full_value) + ": " +
                                      std::string(what) + " out of range"));
  };
  static constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
  ParsedTime t;
  // Reads exactly `n` digits, or 1 to 2 digits when `n` is 0.
  const auto digits = [&](size_t n) -> std::optional<int> {
    // A failed read leaves `value` as it was. With `n` 0, "123" gives 12 and leaves "3".
    size_t len = 0;
    if (n == 0) {
      while (len < 2 && len < value.size() && IsDigit(value[len])) ++len;
      if (len == 0) return std::nullopt;
    } else {
      if (value.size() < n) return std::nullopt;
      for (size_t i = 0; i < n; ++i) {
        if (!IsDigit(value[i])) return std::nullopt;
      }
      len = n;
    }
    auto v = ReadNumber(value.substr(0, len));
    value.remove_prefix(len);
    return v;
  };
  struct Elem {
    std::string_view text;
    int kind;  // 0 year4, 1 year2, 2 month2, 3 month, 4 monthname, 5 day2, 6 day, 7 day_, 8 hour24,
               // 9 hour12(2), 10 hour12, 11 min2, 12 min, 13 sec2, 14 sec, 15 PM
  };
  // The first match wins, so the longer texts come first: with "1" before "15", the hour would be
  // read as a month followed by a literal 5. "20060102" splits into "2006", "01" and "02".
  static constexpr Elem kElems[] = {
      {"2006", 0}, {"Jan", 4}, {"_2", 7},  {"15", 8}, {"01", 2}, {"02", 5}, {"03", 9}, {"04", 11},
      {"05", 13},  {"06", 1},  {"PM", 15}, {"1", 3},  {"2", 6},  {"3", 10}, {"4", 12}, {"5", 14},
  };
  while (!layout.empty()) {
    const Elem* elem = nullptr;
    for (const Elem& e : kElems) {
      if (layout.substr(0, e.text.size()) == e.text) {
        elem = &e;
        break;
      }
    }
    // A character that starts no element must appear in the value unchanged, blanks included.
    if (elem == nullptr) {
      if (value.empty() || value[0] != layout[0]) {
        return cannot(value, layout.substr(0, 1));
      }
      value.remove_prefix(1);
      layout.remove_prefix(1);
      continue;
    }
    // Kept for the error text, because a case may already have removed a padding blank before it
    // fails.
    const std::string_view before = value;
    layout.remove_prefix(elem->text.size());
    // A case that cannot read its element leaves this empty, and the check after the switch turns
    // that into the one "cannot parse" error.
    std::optional<int> v;
    switch (elem->kind) {
      case 0:
        v = digits(4);
        if (v) t.year = *v;
        break;
      case 1:
        v = digits(2);
        // Two-digit years are split at 69: 69 gives 1969 and 68 gives 2068.
        if (v) t.year = *v >= 69 ? 1900 + *v : 2000 + *v;
        break;
      case 2:
      case 3:
        v = digits(elem->kind == 2 ? 2 : 0);
        // Must be refused here, before the day check after the loop uses the month as a table
        // index.
        if (v && (*v < 1 || *v > 12)) return range("month");
        if (v) t.month = *v;
        break;
      case 4:
        // Compares three letters in any case and consumes just those three, so "January" leaves
        // "uary" for the rest of the layout.
        for (int m = 0; m < 12; ++m) {
          if (value.size() >= 3 && EqualFold(value.substr(0, 3), kMonths[m].substr(0, 3))) {
            t.month = m + 1;
            value.remove_prefix(3);
            v = m + 1;
            break;
          }
        }
        break;
      case 5:
      case 6:
      case 7:
        // The "_2" element allows one blank in front: " 5" and "5" both give 5.
        if (elem->kind == 7 && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        v = digits(elem->kind == 5 ? 2 : 0);
        if (v) t.day = *v;  // checked against the month once all is read
        break;
      case 8:
        // Takes one or two digits, so "7:05" fits the layout "15:04".
        v = digits(0);
        if (v && *v > 23) return range("hour");
        if (v) t.hour = *v;
        break;
      case 9:
      case 10:
        v = digits(elem->kind == 9 ? 2 : 0);
        // Accepts 0 to 12. The afternoon is added after the loop, as its mark may come before or
        // after the hour.
        if (v && (*v < 0 || *v > 12)) return range("hour");
        if (v) t.hour = *v;
        break;
      case 11:
      case 12:
        v = digits(elem->kind == 11 ? 2 : 0);
        if (v && *v > 59) return range("minute");
        if (v) t.minute = *v;
        break;
      case 13:
      case 14:
        v = digits(elem->kind == 13 ? 2 : 0);
        if (v && *v > 59) return range("second");
        if (v) t.second = *v;
        break;
      case 15:
        if (value.size() >= 2 && (value.substr(0, 2) == "PM" || value.substr(0, 2) == "AM")) {
          t.pm = value.substr(0, 2) == "PM";
          t.pm_set = true;
          value.remove_prefix(2);
          // Any value will do; it marks the element as read.
          v = 0;
        }
        break;
    }
    if (!v) return cannot(before, elem->text);
  }
  if (!value.empty()) {
    return std::unexpected(
        lib::Error("parsing time " + Quote(full_value) + ": extra text: " + Quote(value)));
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0.
  if (t.pm_set) {
    if (t.pm && t.hour < 12) t.hour += 12;
    if (!t.pm && t.hour == 12) t.hour = 0;
  }
  // The day may stand before the month and year in the layout, so its upper limit is known only
  // now: 29 February passes for 2024 and fails for 2023.
  if (t.day < 1 || t.day > DaysIn(t.month, t.year)) return range("day");
  return t;
}

}  // namespace

// --- Hashing and encoding -----------------------------------------------------------------------

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // A plain char may be negative, which would make the shifted value a negative index. The byte
    // 0xAF gives "af".
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xF]);
  }
  return out;
}

std::string Md5Sum(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  // An MD5 digest has 16 bytes, so the text has 32 characters; an empty input has a digest as
  // well.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Feeds the digest in pieces of 64 KiB, so memory use does not grow with the file. A file that
// cannot be opened and one that fails while being read give different error texts.
std::expected<std::string, lib::Error> FileMD5(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(lib::Error("open " + path + ": " + ErrnoText(errno)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved at once, because `fclose` may change `errno` before the message is built.
  const int err = errno;
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finished and freed before the failure is reported, so that both ways out release the context.
  // The digest of a partly read file is dropped.
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return std::unexpected(lib::Error("read " + path + ": " + ErrnoText(err)));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Texts of different length differ without a look at their bytes, so the time taken does depend
  // on the lengths.
  if (a.size() != b.size()) return false;
  // Every byte is read, eight at a time, and the differences only gathered: no branch depends on
  // the bytes. The empty asm keeps the compiler from ending the loop at the first difference.
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    // `memcpy` reads eight bytes from any alignment; reading through a cast pointer would require
    // an aligned one.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  // The up to seven bytes left over: a length of 20 takes two steps of eight and four of one.
  for (; i < a.size(); ++i) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

namespace internal {

// Rebuilds the JSON value as a tree of format arguments, calling itself for arrays, maps and
// objects, so the call depth follows the nesting of the value.
lib::gofmt::Arg DetailedArg(const lib::gojson::Value& v) {
  using lib::gofmt::Arg;
  using Kind = lib::gojson::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return Arg::Nil();
    case Kind::kBool:
      return Arg::Bool(v.bool_value());
    case Kind::kInt:
      return Arg::Int(v.int_value());
    case Kind::kUint:
      return Arg::Uint(v.uint_value());
    case Kind::kFloat:
      return Arg::Float(v.float_value(), v.bits());
    case Kind::kString:
      return Arg::String(v.text());
    case Kind::kBytes:
      return Arg::Bytes(v.text());
    case Kind::kArray: {
      std::vector<Arg> items;
      for (const auto& x : v.items()) items.push_back(DetailedArg(x));
      return Arg::List(std::move(items));
    }
    case Kind::kMap: {
      std::vector<std::pair<Arg, Arg>> entries;
      // A map's keys become arguments like its values, while an object's keys below stay plain
      // field names of a struct without a type name.
      for (const auto& [k, x] : v.members()) entries.emplace_back(Arg::String(k), DetailedArg(x));
      return Arg::Map(std::move(entries));
    }
    case Kind::kObject: {
      std::vector<std::pair<std::string, Arg>> fields;
      for (const auto& [k, x] : v.members()) fields.emplace_back(k, DetailedArg(x));
      return Arg::Struct("", std::move(fields));
    }
  }
  return Arg::Nil();
}

}  // namespace internal

std::string Base64Decode(std::string_view s) {
  std::string text(s);
  // Supplies padding that was left out: "TQ" becomes "TQ==" and decodes to "M". A remainder of 1
  // gets none, since one character holds too few bits for a byte.
  const size_t rest = text.size() % 4;
  if (rest == 2) text += "==";
  if (rest == 3) text += "=";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  // `si` advances in each call, so the loop ends. Corrupt input is not reported: what was decoded
  // before it is returned, so "TWFu*" gives "Man".
  while (si < text.size()) {
    if (!DecodeQuantum(text, si, out)) break;
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Four characters for each started group of three bytes: 4 bytes give 8 characters. Filling with
  // "=" first means the tail below has to write only its real characters.
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < n) {
    // One or two bytes left: two or three characters, the rest stays "=".
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    // With one byte left this place keeps its "=", so the text ends in "==".
    if (i + 1 < n) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Works byte by byte and writes a blank as "+", the form used in query strings: "a b&c" gives
// "a+b%26c". A character of several UTF-8 bytes gets one escape for each byte.
std::string UrlEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

// --- Text to number ------------------------------------------------------------------------------

int64_t Atoi(std::string_view s, int64_t def) { return ParseInt(s).value_or(def); }
int64_t Atoi64(std::string_view s, int64_t def) { return ParseInt(s).value_or(def); }
// The default stands for any text that does not parse, including an empty, signed or too large
// one.
uint64_t AtoUi64(std::string_view s, uint64_t def) { return ParseUint(s).value_or(def); }
// Goes through the signed parser: "-1" wraps to 18446744073709551615, and text above
// 9223372036854775807 gives the default of `Atoi64`.
uint64_t AtoUi(std::string_view s) { return static_cast<uint64_t>(Atoi64(s)); }
float Atof(std::string_view s, float def) { return ParseFloat<float>(s).value_or(def); }
double Atof64(std::string_view s, double def) { return ParseFloat<double>(s).value_or(def); }

// --- Number to text ------------------------------------------------------------------------------

std::string Itoa(int64_t v) { return std::to_string(v); }
std::string I64toA(int64_t v) { return std::to_string(v); }
std::string UitoA(uint64_t v) { return std::to_string(v); }
std::string Ui16toA(uint16_t v) { return std::to_string(v); }
std::string Ui32toA(uint32_t v) { return std::to_string(v); }

std::string F64toA(double v) {
  // Handled first because `to_chars` would write these values in lower case and without the plus
  // sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation has no exponent, so the text can be long: the largest doubles have 309 digits,
  // and the smallest need over 320 places after the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// --- IPv4 ----------------------------------------------------------------------------------------

uint32_t Ip2long(std::string_view s) {
  // Builds the value from the left, eight bits a group: the groups 1, 2, 3 and 4 give 0x01020304.
  // Text after the fourth group is not looked at. Malformed text gives 0, the same as four zero
  // groups.
  uint32_t out = 0;
  size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= s.size() || s[pos] != '.') return 0;
      ++pos;
    }
    size_t len = 0;
    while (len < 3 && pos + len < s.size() && IsDigit(s[pos + len])) ++len;
    if (len == 0) return 0;
    const int v = *ReadNumber(s.substr(pos, len));
    if (v > 255) return 0;
    out = (out << 8) | static_cast<uint32_t>(v);
    pos += len;
  }
  return out;
}

std::string Long2ip(uint32_t ip) {
  // The top byte is the first group, the reverse of `Ip2long`.
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

// --- Files and host ------------------------------------------------------------------------------

bool FileIsExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // A failure other than a missing entry, such as a directory that may not be searched, counts as
  // existing.
  return errno != ENOENT;
}

// Returns the first IPv4 address in list order that is not a loopback one, or an empty text. It
// only reads the list, which stays the caller's to free.
std::string IntranetIPOf(const ifaddrs* list) {
  std::string found;
  for (const ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface can be listed without an address.
    if (!a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The address is stored in network byte order, so it is turned round before its first group
      // is taken from the top byte.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      found = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      // An IPv4-mapped address keeps its IPv4 part in the last four of the 16 bytes, already in
      // network order, so `b[0]` is the first group.
      const uint8_t* b = in6->sin6_addr.s6_addr + 12;
      if (b[0] == 127) continue;
      inet_ntop(AF_INET, b, buf, sizeof buf);
      found = buf;
    }
  }
  return found;
}

std::string GetIntranetIP() {
  ifaddrs* list = nullptr;
  // A failed listing gives the same empty text as a host without a fitting address.
  if (getifaddrs(&list) != 0) return "";
  std::string found = IntranetIPOf(list);
  freeifaddrs(list);
  return found;
}

// Fails only when the interfaces cannot be listed. With no link-layer entry, or an all-zero
// address on the first one, the result is an empty text.
std::expected<std::string, lib::Error> GetLocalMacAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected(lib::Error("route ip+net: " + ErrnoText(errno)));
  }
  // The first interface is the one with the lowest index, as the kernel lists links.
  const sockaddr_ll* first = nullptr;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (first == nullptr || ll->sll_ifindex < first->sll_ifindex) first = ll;
  }
  // `first` points into the list, so the text is finished before the list is freed.
  std::string out;
  if (first != nullptr) {
    // The kernel's length can exceed the eight bytes that `sll_addr` holds, so it is capped to
    // stay inside the array.
    const size_t n = std::min<size_t>(first->sll_halen, sizeof first->sll_addr);
    // An address of only zero bytes (the loopback's) is no address.
    if (std::any_of(first->sll_addr, first->sll_addr + n, [](unsigned char b) { return b != 0; })) {
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(kHexLower[first->sll_addr[i] >> 4]);
        out.push_back(kHexLower[first->sll_addr[i] & 0xF]);
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

// --- Lists and texts -----------------------------------------------------------------------------

int InArray(std::string_view s, const std::vector<std::string>& list) {
  // Gives the first position when an entry occurs twice. The comparison is exact, including case.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == s) return static_cast<int>(i);
  }
  return -1;
}

std::string Substr(std::string_view s, int64_t start, int64_t length) {
  // Positions count code points, not bytes, and a negative start counts from the end, so the whole
  // text is decoded before any is cut.
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const lib::utf8::Rune d = lib::utf8::DecodeRune(s.substr(i));
    runes.push_back(d.value);
    i += d.size;
  }
  const int64_t n = static_cast<int64_t>(runes.size());
  if (start > n) return std::string();
  // For five characters, -2 starts at 3, and -9 starts at 0. A start equal to the length goes on
  // and yields an empty text.
  if (start < 0) start = -start >= n ? 0 : n + start;
  // These values stand for length 0, which means up to the end of the text.
  int64_t begin = start, end = n;
  if (length > 0) {
    end = std::min(start + length, n);
  } else if (length < 0) {
    // A negative length takes the characters in front of the start: "abcde" with start 4 and
    // length -2 gives "cd". Start 0 counts as the end of the text here, so length -2 then gives
    // "de".
    end = start == 0 ? n : start;
    begin = std::max<int64_t>(end + length, 0);
  }
  std::string out;
  for (int64_t i = begin; i < end; ++i) lib::utf8::AppendRune(out, runes[i]);
  return out;
}

std::vector<int64_t> SplitIDStr(std::string_view s) {
  std::vector<int64_t> out;
  if (s.empty()) return out;
  size_t pos = 0;
  while (true) {
    const size_t comma = s.find(',', pos);
    const std::string_view piece = TrimView(
        s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Pieces that are no number, empty ones included, are left out without notice: "1, x,3," gives
    // 1 and 3. Order and duplicates are kept.
    if (auto v = ParseInt(piece)) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string IntArrToString(const std::vector<int64_t>& list, std::string_view sep) {
  std::string joined = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += sep;
    joined += std::to_string(list[i]);
  }
  joined += "]";
  // Strips brackets from both ends of the joined text. The strip stops at the outer numbers, so
  // separators between them stay whatever they contain. An empty list leaves nothing but brackets
  // and gives an empty text.
  const size_t b = joined.find_first_not_of("[]");
  if (b == std::string::npos) return std::string();
  const size_t e = joined.find_last_not_of("[]");
  return joined.substr(b, e - b + 1);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// True just for what `ParseInt` takes: "-5" and "+5" pass, while "1.5", " 5" and a number beyond
// 64 bits do not.
bool IsNumStr(std::string_view s) { return ParseInt(s).has_value(); }

// --- Checks --------------------------------------------------------------------------------------

bool IsMobileNum(std::string_view s) {
  // The length test comes first, so the indexing after it stays within the text.
  return s.size() == 11 && s[0] == '1' && s[1] >= '3' && s[1] <= '9' &&
         std::all_of(s.begin() + 2, s.end(), IsDigit);
}

// Searches anywhere in the text, so a pattern must carry "^" and "$" to cover all of it. The
// pattern is compiled in each call, and one that does not compile gives false instead of an
// exception.
bool RegexpOK(const std::string& pattern, const std::string& s) {
  try {
    const std::regex re(pattern, std::regex::ECMAScript);
    return std::regex_search(s, re);
  } catch (const std::regex_error&) {
    return false;
  }
}

bool IsIDCard(std::string_view s, bool allow15) {
  if (s.size() != 15 && s.size() != 18) return false;
  for (const char c : s) {
    if (!IsDigit(c) && c != 'x' && c != 'X') return false;
  }
  const auto province = ReadNumber(s.substr(0, 2));
  if (!province || !IsProvince(*province)) return false;
  std::string id(s);
  // Widens the old form to the new: 6 area characters, 2 of the century and the other 9 make 17,
  // and the check character makes 18. The checks below then serve both forms.
  if (id.size() == 15 && allow15) {
    std::string widened = id.substr(0, 6);
    widened += Century15(id);
    widened += id.substr(6, 9);
    widened.push_back(IDCardCheck(widened));
    id = std::move(widened);
  }
  // Reached with 15 characters when `allow15` is false, which refuses the old form.
  if (id.size() != 18) return false;
  // An "x" inside the date passed the character test above but makes `ReadNumber` return nothing,
  // so the number is refused below.
  const auto year = ReadNumber(std::string_view(id).substr(6, 4));
  const auto month = ReadNumber(std::string_view(id).substr(10, 2));
  const auto day = ReadNumber(std::string_view(id).substr(12, 2));
  if (!year || *year < 1900 || !month || *month < 1 || *month > 12 || !day || *day < 1 ||
      *day > 31) {
    return false;
  }
  char last = id[17];
  // The check table holds a capital X, so a small one is raised before the comparison.
  if (last == 'x') last = 'X';
  return IDCardCheck(id) == last;
}

// Does not check the number; it fills in what the length allows. Fewer than 6 characters leave the
// result at its defaults, and a length other than 15 or 18 gives the area alone.
IDCardInfo GetInfoByIDCard(std::string_view s) {
  IDCardInfo info;
  if (s.size() < 6) return info;
  info.area = std::string(s.substr(0, 6));
  std::string date;
  char sex_digit;
  if (s.size() == 18) {
    date = std::string(s.substr(6, 8));
    sex_digit = s[16];
  } else if (s.size() == 15) {
    // The old form has a two-digit year: "900102" becomes "19900102" unless the sequence asks for
    // the other century.
    date = std::string(Century15(s)) + std::string(s.substr(6, 6));
    sex_digit = s[14];
  } else {
    return info;
  }
  // A date that does not exist leaves `birth` at its default while the other fields are still
  // filled.
  if (auto t = ParseLayout(date, "20060102")) {
    info.birth = LocalInstant(t->year, t->month, t->day);
  }
  // An odd digit gives 1 and an even one 0; a character that is no digit gives 0 as well.
  info.sex = IsDigit(sex_digit) ? (sex_digit - '0') % 2 : 0;
  return info;
}

std::expected<int64_t, lib::Error> DiffDay(std::string_view first, std::string_view second,
                                           std::string_view layout) {
  auto a = ParseLayout(first, layout);
  if (!a) return std::unexpected(a.error());
  auto b = ParseLayout(second, layout);
  if (!b) return std::unexpected(b.error());
  // Both texts become real moments in the local zone, so a day shortened to 23 hours by a clock
  // change counts as 23 hours.
  const auto ta = LocalInstant(a->year, a->month, a->day, a->hour, a->minute, a->second);
  const auto tb = LocalInstant(b->year, b->month, b->day, b->hour, b->minute, b->second);
  const double hours = static_cast<double>((tb - ta).count()) / 3600.0;
  // Less than a full day either way is 0. Beyond that the result is rounded up: 36 hours give 2,
  // and -36 hours give ceil(-1.5) = -1. It is positive when the second time is the later one.
  if (hours > -24 && hours < 24) return 0;
  return static_cast<int64_t>(std::ceil(hours / 24));
}

std::string_view LocalTimeText(std::time_t secs) {
  struct Cached {
    std::time_t secs = -1;
    char text[32] = {};
    size_t size = 0;
  };
  // One cache for each thread, so no lock is needed. Calls within the same second skip the zone
  // conversion and formatting.
  thread_local Cached cached;
  if (secs != cached.secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%Y-%m-%d %H:%M:%S", &tm);
    cached.secs = secs;
  }
  // The view points into this thread's cache: it holds until the same thread asks for another
  // second, so a caller that keeps the text must copy it.
  return std::string_view(cached.text, cached.size);
}

std::string HumanTimeSecond(int64_t seconds, std::string_view sep) {
  const int64_t d = seconds / 86400;
  const int64_t h = seconds % 86400 / 3600;
  const int64_t m = seconds % 3600 / 60;
  const int64_t s = seconds % 60;
  const std::string sp(sep);
  // Starts at the largest unit that is not zero and then writes all smaller ones, zeros included:
  // 3600 gives "1h0m0s" and 90061 gives "1d1h1m1s" with an empty separator.
  if (d > 0) {
    return std::to_string(d) + "d" + sp + std::to_string(h) + "h" + sp + std::to_string(m) + "m" +
           sp + std::to_string(s) + "s";
  }
  if (h > 0)
    return std::to_string(h) + "h" + sp + std::to_string(m) + "m" + sp + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + sp + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace shared::utils
