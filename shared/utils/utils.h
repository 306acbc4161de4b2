// The small helpers every package uses: the atomic Counter, MD5 and JSON texts, base64 with
// padding repair, text-to-number conversions that fall back to a default, IPv4 numbers, file and
// host checks, list lookups, substrings counted in characters, id lists, mobile-number and
// ID-card checks, day differences and human-readable durations. The elastic task pool is in
// go.h, the bounded queue in chan.h, the console progress bar in progress_bar.h.
//
// All functions are free of shared state and safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error/error.h"

struct ifaddrs;
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "shared/xlog/xlog.h"

namespace shared::utils {

// A signed 64-bit counter changed only atomically; shared by reference between tasks.
class Counter {
 public:
  Counter() = default;
  explicit Counter(int64_t v) : v_(v) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds `delta` (which may be negative) and returns the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  int64_t Get() const { return v_.load(); }
  void Reset() { v_.store(0); }

 private:
  std::atomic<int64_t> v_{0};
};

// --- Hashing and encoding -----------------------------------------------------------------------

// The bytes as lower-case hex digits, two a byte: "\x01\xab" gives "01ab".
std::string HexEncode(std::string_view bytes);
// The MD5 of the bytes of `s` as 32 lower-case hex digits.
std::string Md5Sum(std::string_view s);
// The MD5 of the file's bytes as 32 lower-case hex digits, or the open or read error
// ("open /x: no such file or directory").
[[nodiscard]] std::expected<std::string, lib::Error> FileMD5(const std::string& path);
// Whether `a` and `b` hold the same bytes, in a time that depends only on their lengths: for
// comparing signatures and tokens with what a caller sent.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The JSON text of `v` as Go's encoder writes it (lib/gojson), or the encoder's error.
template <class T>
[[nodiscard]] std::expected<std::string, lib::Error> JsonEncodeWithError(const T& v) {
  return lib::gojson::Marshal(lib::gojson::Value(v));
}

namespace internal {
// The JSON value in Go's detailed %#v form, for the failure line of JsonEncode.
lib::gofmt::Arg DetailedArg(const lib::gojson::Value& v);
}  // namespace internal

// The JSON text of `v`; on an encoder error the plain line logger writes
// "Json Encode[%#v] Error:%s" and the result is "".
template <class T>
std::string JsonEncode(const T& v) {
  const lib::gojson::Value value(v);
  auto text = lib::gojson::Marshal(value);
  if (!text) {
    shared::xlog::Printf("Json Encode[%#v] Error:%s", internal::DetailedArg(value), text.error());
    return std::string();
  }
  return std::move(*text);
}

// Standard base64 (with "=" padding) of `s`. A text whose length leaves 2 (or 3) modulo 4 gets
// "==" (or "=") appended first. Decoding errors are not reported: the bytes decoded before the
// fault are returned ("YWI" gives "ab", "YWJj!" gives "abc"). Line ends are skipped.
std::string Base64Decode(std::string_view s);
// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// `s` escaped for a URL query: a blank becomes "+", every byte but letters, digits and "-_.~"
// becomes "%" and two upper-case hex digits.
std::string UrlEncode(std::string_view s);

// --- Text to number ------------------------------------------------------------------------------
// Each returns `def` when the text does not parse, a value out of range included. Integers are
// decimal with an optional "+" or "-" (no sign for the unsigned form); no blanks are allowed.

int64_t Atoi(std::string_view s, int64_t def = 0);
int64_t Atoi64(std::string_view s, int64_t def = 0);
uint64_t AtoUi64(std::string_view s, uint64_t def = 0);
// Atoi64 without a default, taken as unsigned: "-1" gives 18446744073709551615.
uint64_t AtoUi(std::string_view s);
// Decimal (or Go's hexadecimal "0x1p-2") floating-point text, also "inf", "+Inf", "NaN"; a value
// beyond the type's range counts as not parsing.
float Atof(std::string_view s, float def = 0);
double Atof64(std::string_view s, double def = 0);

// --- Number to text ------------------------------------------------------------------------------

std::string Itoa(int64_t v);
std::string I64toA(int64_t v);
std::string UitoA(uint64_t v);
std::string Ui16toA(uint16_t v);
std::string Ui32toA(uint32_t v);
// The shortest decimal text that reads back to `v`, without exponent ("0.000001", "1e+21" is
// written "1000000000000000000000"); "NaN", "+Inf" and "-Inf" for the special values.
std::string F64toA(double v);

// `first` when `cond` holds, else `second`.
template <class A, class B>
std::common_type_t<std::decay_t<A>, std::decay_t<B>> Ternary(bool cond, const A& first,
                                                             const B& second) {
  if (cond) return first;
  return second;
}

// --- IPv4 ----------------------------------------------------------------------------------------

// The number of a text that begins with four groups of 1 to 3 digits separated by points, each at
// most 255 (anything may follow: "0.0.1.2:80" gives 258); any other text gives 0.
uint32_t Ip2long(std::string_view s);
// The four bytes of `ip` in decimal, most significant first, joined by points.
std::string Long2ip(uint32_t ip);

// --- Files and host ------------------------------------------------------------------------------

// False only when the path does not exist; true also when the check fails for another reason.
bool FileIsExist(const std::string& path);
// The hardware address ("aa:bb:cc:dd:ee:ff") of the first network interface the system lists,
// empty when that interface has none (the loopback) or when there is no interface; the system's
// error when the list cannot be read.
[[nodiscard]] std::expected<std::string, lib::Error> GetLocalMacAddr();
// The host's first interface address, in the order the system lists them, that is IPv4 (or
// IPv4-mapped IPv6) and not loopback, in dotted form; empty when the list cannot be read or none
// qualifies.
std::string GetIntranetIP();
// The same rule over an interface list, in its order.
std::string IntranetIPOf(const ifaddrs* list);

// --- Lists and texts -----------------------------------------------------------------------------

// The position of the first element equal to `s`, or -1.
int InArray(std::string_view s, const std::vector<std::string>& list);

// The position of the first element equal to `v` and of the same type, or -1: an int is never
// found among int64_t elements, and anything that is not a vector gives -1.
template <class V, class L>
int InSlice(const V& v, const L& list) {
  (void)v;
  (void)list;
  return -1;
}
template <class V, class T, class A>
int InSlice(const V& v, const std::vector<T, A>& list) {
  if constexpr (std::is_same_v<V, T>) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == v) return static_cast<int>(i);
    }
  }
  return -1;
}

// The characters (code points) of `s` from `start`, counted as follows: a start beyond the end
// gives ""; a negative start counts from the end (clamped at 0); length 0 runs to the end; a
// positive length takes at most that many; a negative length takes the |length| characters that
// end at `start` (at the end of the text when start is 0). Invalid UTF-8 bytes come out as U+FFFD.
std::string Substr(std::string_view s, int64_t start, int64_t length = 0);

// The decimal integers of a comma-separated text, each piece trimmed (see Trim); pieces that do
// not parse are skipped: "1, 2,x, 3" gives {1, 2, 3}.
std::vector<int64_t> SplitIDStr(std::string_view s);

// The integers in decimal joined by `sep`: {1, 2, 3} gives "1,2,3", and "1|2|3" with "|". The text
// is made as Go's fmt writes the list ("[1 2 3]"), with every blank replaced by `sep` and brackets
// cut from both ends.
std::string IntArrToString(const std::vector<int64_t>& list, std::string_view sep = ",");
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, int64_t> &&
         !std::is_same_v<T, bool>) std::string
    IntArrToString(const std::vector<T>& list, std::string_view sep = ",") {
  return IntArrToString(std::vector<int64_t>(list.begin(), list.end()), sep);
}

// `s` without blanks, carriage returns, line feeds and tabs at either end.
std::string Trim(std::string_view s);
// True when `s` is a decimal integer with an optional sign, within 64 bits.
bool IsNumStr(std::string_view s);

// --- Checks --------------------------------------------------------------------------------------

// True when the whole text is an 11-digit mainland mobile number ("^1[3-9][0-9]{9}$").
bool IsMobileNum(std::string_view s);
// True when `pattern` matches somewhere in `s`; a pattern that does not compile gives false.
// Patterns are read as ECMAScript regular expressions, which agree with Go's syntax for the
// service's patterns.
bool RegexpOK(const std::string& pattern, const std::string& s);

// True when `s` is a valid resident ID-card number: 15 or 18 characters of digits, "x" or "X",
// a known province code, for 18 characters (a 15-character number is first widened, when
// `allow15`) a birth year from 1900, a month from 1 to 12, a day from 1 to 31, and the
// ISO 7064 MOD 11-2 check character, compared in upper case.
bool IsIDCard(std::string_view s, bool allow15 = true);

// Go's zero time (0001-01-01 00:00:00 UTC).
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds(-62135596800)};

struct IDCardInfo {
  std::string area;                            // the first 6 characters
  std::chrono::sys_seconds birth = kZeroTime;  // local midnight of the birth date
  int sex = 0;                                 // 1 for an odd sequence digit, else 0
};
// The data of a number that passed IsIDCard. Another length gives the area, the zero time and 0;
// a text shorter than 6 characters an empty area; a date that does not exist the zero time.
IDCardInfo GetInfoByIDCard(std::string_view s);

// Whole days from `first` to `second`, both read with the Go time layout `layout` in the local
// time zone: less than 24 hours apart gives 0, otherwise the hours / 24 rounded towards positive
// infinity (36 hours give 2, -36 hours give -1). A text that does not parse gives Go's parse error.
// The layout may use 2006, 06, 01, 1, Jan, 02, 2, _2, 15, 03, 3, 04, 4, 05, 5, PM and literals.
[[nodiscard]] std::expected<int64_t, lib::Error> DiffDay(std::string_view first,
                                                         std::string_view second,
                                                         std::string_view layout = "2006-01-02");

// A duration as "1d2h3m4s" (days shown when above 0, else hours, ...), with `sep` between the
// parts: 3725 gives "1h2m5s", with " " "1h 2m 5s"; 0 gives "0s"; a negative number only its
// seconds part ("-5s" for -3725).
std::string HumanTimeSecond(int64_t seconds, std::string_view sep = "");

// `secs` as "2006-01-02 15:04:05" in local time. The text is kept per thread for the second it
// names, so most calls neither convert nor take the time-zone lock of the C library; the view is
// valid until the thread's next call.
std::string_view LocalTimeText(std::time_t secs);

}  // namespace shared::utils
