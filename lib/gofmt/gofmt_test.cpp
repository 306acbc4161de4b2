/*
 * Compares the formatter's output with the texts Go's fmt gives for the same input. Most checks
 * are table rows: A turns C++ values into Arg through the ToArg conversions, and RunTable passes
 * format and operands straight to Format and compares the result with the wanted text. The last
 * two tests go through Sprint, Sprintln, Errorf and Sprintf instead, and so cover the variadic
 * wrappers and conversions of a type of one's own.
 */
#include "lib/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lib::gofmt {
namespace {

// A string literal reaches ToArg as const char*, which ends at the first NUL byte, so an operand
// holding one has to be a std::string with an explicit length.
template <class... Ts>
std::vector<Arg> A(const Ts&... args) {
  return std::vector<Arg>{ToArg(args)...};
}

struct Case {
  const char* format;
  std::vector<Arg> args;
  std::string want;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Rows that fail all report the same source line, so the trace names the format to tell them
    // apart.
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    EXPECT_EQ(Format(c.format, c.args), c.want);
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Arg User() {
  return Arg::Struct("main.User", {{"Name", Arg::String("ann")}, {"Age", Arg::Int(3)}});
}

// Expected texts are what Go's fmt.Sprintf writes for the same format and operands.
TEST(Format, Integers) {
  // A precision switches zero padding off: %08.3d of 5 is 005 filled up to eight with blanks.
  // Precision 0 makes a zero value vanish. With %#08x the width counts digits only, so 0x stands
  // before eight of them. The smallest int64_t has a magnitude, 2 to the 63rd, that does not fit
  // the signed type.
  RunTable({
      {"%d", A(42), "42"},
      {"%5d|%-5d|", A(42, 42), "   42|42   |"},
      {"%05d", A(-42), "-0042"},
      {"%+d % d", A(5, 5), "+5  5"},
      {"%.3d|%8.3d", A(7, -7), "007|    -007"},
      {"%08.3d", A(5), "     005"},
      {"%+.3d", A(5), "+005"},
      {"%.0d|%5.0d|", A(0, 0), "|     |"},
      {"%-05d|", A(3), "3    |"},
      {"%x %X %#x %#X", A(255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {"%08x|%#08x", A(255, 255), "000000ff|0x000000ff"},
      {"%x", A(-255), "-ff"},
      {"%x", A(std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {"%d", A(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"%d", A(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"%o %#o %O %#o", A(8, 8, 8, 0), "10 010 0o10 0"},
      {"%#.3o", A(8), "010"},
      {"%b %#b", A(5, 5), "101 0b101"},
      {"%#x %x", A(0, 0), "0x0 0"},
      {"%c|%c", A(0x4E2D, 0x110000), "中|\xEF\xBF\xBD"},
      {"%q %q %q %+q", A(97, 7, 39, 0x4E2D), "'a' '\\a' '\\'' '\\u4e2d'"},
      {"%U|%#U|%U", A(0x1F600, 0x4E2D, 0x41), "U+1F600|U+4E2D '中'|U+0041"},
      {"%v %v", A(int8_t{-5}, uint16_t{7}), "-5 7"},
      {"%+v %#v %#v", A(5, 5, 5u), "5 5 0x5"},
      {"%#v", A(uint8_t{255}), "0xff"},
      {"%s", A(5), "%!s(int=5)"},
      {"%f", A(3), "%!f(int=3)"},
  });
}

TEST(Format, Texts) {
  // Width and precision count characters, not bytes: 中文 takes six bytes, yet %5s puts three blanks
  // before it. For %x the precision counts input bytes, so %.1x of abc gives 61. An invalid UTF-8
  // byte is quoted as \xff, while a properly encoded U+FFFD stays as it is.
  RunTable({
      {"%s|%5s|%-5s|", A("abc", "abc", "abc"), "abc|  abc|abc  |"},
      {"%.2s|%.1s|%5s", A("abc", "中文", "中文"), "ab|中|   中文"},
      {"%016s", A("12345"), "0000000000012345"},
      {"%05s|%-016s|", A("中", "abc"), "0000中|abc             |"},
      {"%x|%X|% x|%#x|% #x", A("\xab\xcd", "\xab\xcd", "abc", "abc", "abc"),
       "abcd|ABCD|61 62 63|0x616263|0x61 0x62 0x63"},
      {"% X", A("\x01\xab"), "01 AB"},
      {"%8x|%.1x|%x|%4x|", A("ab", "abc", "", ""), "    6162|61||    |"},
      {"%q", A("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {"%q", A("\a\b\f\r\t\v"), "\"\\a\\b\\f\\r\\t\\v\""},
      {"%q", A(std::string("\x00\x7f", 2)), "\"\\x00\\x7f\""},
      {"%q|%q", A("\xff", "\xe4\xb8"), "\"\\xff\"|\"\\xe4\\xb8\""},
      {"%q|%+q|%+q", A("中", "中", "é"), "\"中\"|\"\\u4e2d\"|\"\\u00e9\""},
      {"%q|%q", A("\u00a0", "\u2028"), "\"\\u00a0\"|\"\\u2028\""},
      {"%q|%+q", A("\U0001F600", "\U0001F600"), "\"\U0001F600\"|\"\\U0001f600\""},
      {"%q", A("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      {"%#q|%#q|%#q", A("abc", "a`b", "a\nb"), "`abc`|\"a`b\"|\"a\\nb\""},
      {"%10q|%-6q|", A("ab", "ab"), "      \"ab\"|\"ab\"  |"},
      {"%#v", A("a\nb"), "\"a\\nb\""},
      {"%d", A("x"), "%!d(string=x)"},
      {"%5d", A("x"), "%!d(string=    x)"},
      {"%v|%s", A('a', std::string_view("sv")), "a|sv"},
  });
}

TEST(Format, Floats) {
  // With %v the exponent form begins at 1e6 and below 1e-4. Rounding works on the exact binary
  // value: 2.675 is stored slightly lower and gives 2.67, 0.15f slightly higher and gives 0.2, and
  // a true tie such as 2.5 goes to the even digit.
  RunTable({
      {"%v %v %v %v", A(1000000.0, 100000.0, 0.1, 3.14), "1e+06 100000 0.1 3.14"},
      {"%v %v %v", A(1e21, 1e20, 123456789.0), "1e+21 1e+20 1.23456789e+08"},
      {"%v %v %v", A(0.0001, 0.00001, 1234567.0), "0.0001 1e-05 1.234567e+06"},
      {"%v %v %v", A(-0.0, 0.0, 123456.0), "-0 0 123456"},
      {"%v %v %v", A(0.1f, 1.0f / 3, 16777216.0f), "0.1 0.33333334 1.6777216e+07"},
      {"%v %v %v", A(kInf, -kInf, kNaN), "+Inf -Inf NaN"},
      {"%5.1f|%05.1f|%+f|% f", A(kNaN, -kInf, kNaN, kInf), "  NaN| -Inf|+NaN| Inf"},
      // %v takes the plus flag for field names, so it does not sign the number.
      {"%+v|% v|%+v", A(kNaN, kInf, 5.5), "NaN| Inf|5.5"},
      {"%f|%.2f|%.2f", A(3.14159, 3.14159, 2.675), "3.141590|3.14|2.67"},
      {"%.0f %.0f %5.1f", A(2.5, 3.5, 2.25), "2 4   2.2"},
      {"%08.3f|%+08.2f|%08.2f", A(-3.14159, 3.14159, -1.5), "-003.142|+0003.14|-0001.50"},
      {"%+.1f|% .1f|%-8.2f|", A(2.0, 2.0, 1.5), "+2.0| 2.0|1.50    |"},
      {"%6.2f|%.3f|%6.2f%%", A(1e6, 1e-10, 99.5), "1000000.00|0.000| 99.50%"},
      {"%.1f", A(0.15f), "0.2"},
      {"%e|%E|%.2e|%e", A(1234.5678, 1234.5678, 0.0, 1e100),
       "1.234568e+03|1.234568E+03|0.00e+00|1.000000e+100"},
      {"%g|%g|%.3g|%.3g|%G", A(1234.5678, 1e-7, 1234.5678, 0.0001234, 1e-7),
       "1234.5678|1e-07|1.23e+03|0.000123|1E-07"},
      {"%.10g|%.17g|%.20g", A(0.1, 0.1, 0.1), "0.1|0.10000000000000001|0.10000000000000000555"},
      {"%.3g|%.0g|%g", A(100.0, 2.5, 0.0), "100|2|0"},
      {"%#g|%#.3g|%#v|%#.0f|%#.0e", A(1.0, 1.0, 1.0, 1.0, 1.0), "1.00000|1.00|1|1.|1.e+00"},
      {"%b|%x|%x|%X", A(1.0, 1.0, 3.0, -3.0), "4503599627370496p-52|0x1p+00|0x1.8p+01|-0X1.8P+01"},
      {"%d|%s", A(1.5, 2.5f), "%!d(float64=1.5)|%!s(float32=2.5)"},
  });
}

TEST(Format, OtherKinds) {
  const lib::Error err("boom");
  // An empty optional counts as nil, not as zero. %d treats an error as Go's pointer to a struct
  // with one string field, hence the &{...} around the complaint.
  RunTable({
      {"%v|%6v|%d|%s", A(nullptr, nullptr, nullptr, nullptr), "<nil>| <nil>|%!d(<nil>)|%!s(<nil>)"},
      {"%t|%v|%6t|%d", A(true, false, true, true), "true|false|  true|%!d(bool=true)"},
      {"%#v %#v %#v", A(true, nullptr, 1e6), "true <nil> 1e+06"},
      {"%v|%s|%q|%10v|%x", A(err, err, err, err, err), "boom|boom|\"boom\"|      boom|626f6f6d"},
      {"%d", A(err), "&{%!d(string=boom)}"},
      {"%#v", A(err), "&errors.errorString{s:\"boom\"}"},
      {"%v|%v", A(std::optional<int>(), std::optional<int>(5)), "<nil>|5"},
  });
}

TEST(Format, ListsMapsRecords) {
  const std::vector<int> ints = {1, 2, 3};
  const std::vector<std::string> strs = {"a", "b"};
  const std::vector<uint8_t> bytes = {1, 2, 3};
  // A vector of uint8_t becomes Bytes instead of a list, so %s, %x and %q read it as text while %v
  // and %o still go number by number.
  const std::vector<uint8_t> hi = {'h', 'i'};
  const std::map<std::string, int> sm = {{"b", 2}, {"a", 1}};
  const std::map<int, std::string> is = {{10, "x"}, {2, "y"}};
  // The iteration order of an unordered_map is unspecified, so the fixed result -1, 3, 5 depends
  // on the formatter sorting the keys.
  const std::unordered_map<int, int> um = {{5, 1}, {-1, 2}, {3, 3}};
  const std::map<std::string, std::vector<int>> nested = {{"a", {1, 2}}};
  const Arg with_nil = Arg::List({Arg::Nil(), Arg::Int(1)});
  const Arg nil_key = Arg::Map({{Arg::String("a"), Arg::Int(1)}, {Arg::Nil(), Arg::Int(2)}});
  // Width and verb apply to the elements, not to the list: %3d pads 1 and 2 separately, and a
  // mismatch is reported inside the brackets for the element concerned.
  RunTable({
      {"%v|%d|%x", A(ints, ints, std::vector<int>{10, 255}), "[1 2 3]|[1 2 3]|[a ff]"},
      {"%s|%q|%v", A(strs, strs, std::vector<int>{}), "[a b]|[\"a\" \"b\"]|[]"},
      {"%3d|%s|%d", A(std::vector<int>{1, 2}, std::vector<int>{1}, strs),
       "[  1   2]|[%!s(int=1)]|[%!d(string=a) %!d(string=b)]"},
      {"%#v|%#v", A(std::vector<int>{1, 2}, std::vector<std::string>{"a"}),
       "[]int{1, 2}|[]string{\"a\"}"},
      {"%v", A(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {"%v|%#v", {with_nil, with_nil}, "[<nil> 1]|[]interface {}{interface {}(nil), 1}"},
      {"%v|%s|%x|%q|%o", A(bytes, hi, hi, hi, std::vector<uint8_t>{8}),
       "[1 2 3]|hi|6869|\"hi\"|[10]"},
      {"%#v|%T", A(bytes, bytes), "[]uint8{0x1, 0x2, 0x3}|[]uint8"},
      {"%v|%v|%v", A(sm, is, um), "map[a:1 b:2]|map[2:y 10:x]|map[-1:2 3:3 5:1]"},
      {"%#v|%v", A(sm, std::map<int, int>{}), "map[string]int{\"a\":1, \"b\":2}|map[]"},
      {"%v|%v", {nil_key, ToArg(nested)}, "map[<nil>:2 a:1]|map[a:[1 2]]"},
      {"%v|%+v|%#v|%T",
       {User(), User(), User(), User()},
       "{ann 3}|{Name:ann Age:3}|main.User{Name:\"ann\", Age:3}|main.User"},
      {"%v|%+v|%#v|%T",
       {Arg::Pointer(User()), Arg::Pointer(User()), Arg::Pointer(User()), Arg::Pointer(User())},
       "&{ann 3}|&{Name:ann Age:3}|&main.User{Name:\"ann\", Age:3}|*main.User"},
      {"%d", {User()}, "{%!d(string=ann) 3}"},
  });
}

TEST(Format, TypeNames) {
  // Arg::List and Arg::Map take no element type, so []int and map[string]int have to be worked out
  // from the contents. A C++ int carries its size too, yet its wanted name is plain int.
  RunTable({
      {"%T %T %T %T %T", A(1, "s", 1.5, 1.5f, true), "int string float64 float32 bool"},
      {"%T %T %T %T %T",
       A(nullptr, std::vector<int>{1}, std::map<std::string, int>{{"a", 1}}, int8_t{1},
         uint16_t{1}),
       "<nil> []int map[string]int int8 uint16"},
      {"%T", A(lib::Error("x")), "*errors.errorString"},
  });
}

TEST(Format, WidthPrecisionAndOperandErrors) {
  // A star takes its number from the operands: a negative width means left-justified, and an
  // unusable one is reported while the value is still written. In %[2]*[1]d the width is operand
  // 2, which is 5, and the value operand 1, which is 12. Operands left over after %[1]d draw no
  // EXTRA.
  RunTable({
      {"%*d|%-*d|%*d|", A(5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {"%.*f|%*.*f", A(2, 3.14159, 6, 1, 2.25), "3.14|   2.2"},
      {"%*d", A("x", 42), "%!(BADWIDTH)42"},
      {"%.*d", A("x", 42), "%!(BADPREC)42"},
      {"%*d", A(10000000, 42), "%!(BADWIDTH)42"},
      {"%[2]d %[1]d", A(1, 2), "2 1"},
      {"%[1]d %d", A(1, 2), "1 2"},
      {"%d %d %[1]d", A(1, 2), "1 2 1"},
      {"%[1]d", A(1, 2), "1"},
      {"%[3]d", A(1), "%!d(BADINDEX)"},
      {"%[2]*[1]d", A(12, 5), "   12"},
      {"%d %s", A(1), "1 %!s(MISSING)"},
      {"%d", A(1, "a"), "1%!(EXTRA string=a)"},
      {"", A(1, nullptr), "%!(EXTRA int=1, <nil>)"},
      {"%d", A(1, lib::Error("boom")), "1%!(EXTRA *errors.errorString=boom)"},
      {"%|abc%", {}, "%!|(MISSING)abc%!(NOVERB)"},
      {"%%|%5%|%d%%", A(7), "%|%|7%"},
      {"%z|%中", A(1, 2), "%!z(int=1)|%!中(int=2)"},
      {"%w", A(lib::Error("inner")), "inner"},
      {"no verbs", {}, "no verbs"},
  });
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  const lib::Error err("boom");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, "a", 2), "1a2");
  // An error prints as text but is not a string operand, so the blank stays.
  EXPECT_EQ(Sprint(err, 1), "boom 1");
  EXPECT_EQ(Sprint(nullptr, nullptr), "<nil> <nil>");
  EXPECT_EQ(Sprint(3.5, std::vector<int>{1, 2}), "3.5 [1 2]");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Errorf("x %d", 1).text(), "x 1");
}

struct Point {
  int x;
  int y;
};
// Has to sit in Point's own namespace, because ToArg finds it by argument-dependent lookup when
// the template is instantiated.
Arg GoArg(const Point& p) {
  return Arg::Struct("main.Point", {{"X", ToArg(p.x)}, {"Y", ToArg(p.y)}});
}

TEST(Format, OwnTypesConvertThroughGoArg) {
  // The list conversion calls ToArg per element, which reaches GoArg, and the plus flag carries on
  // into the nested struct.
  EXPECT_EQ(Sprintf("%v %+v", Point{1, 2}, std::vector<Point>{{3, 4}}), "{1 2} [{X:3 Y:4}]");
  EXPECT_EQ(Sprintf("%v", std::make_shared<Point>(Point{5, 6})), "&{5 6}");
}

}  // namespace
}  // namespace lib::gofmt
