/*
 * Checks the shared::utils helpers against fixed expected values, many of them taken from what Go
 * prints or returns for the same input. The larger tests build a local table of cases and loop
 * over it, and SCOPED_TRACE puts the current row into the failure message. The tests share no
 * state and can run in any order; steps that must follow each other, such as writing a file before
 * hashing it, stay inside one test. The birth times and the 23-hour day in the date tests hold
 * only when the process runs in a local zone eight hours ahead of UTC that had summer time in
 * 1990.
 */
#include "shared/utils/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>

namespace shared::utils {
namespace {

// Add must return the value after the change, not the old one that fetch_add yields: with 5
// stored, adding -7 returns 5 - 7 = -2, which Get then confirms.
TEST(Counter, AddGetReset) {
  Counter c;
  EXPECT_EQ(c.Add(5), 5);
  EXPECT_EQ(c.Add(-7), -2);
  EXPECT_EQ(c.Get(), -2);
  c.Reset();
  EXPECT_EQ(c.Get(), 0);
}

TEST(Md5, TextsAndFiles) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length 6 is needed because the text starts with a NUL byte, where a plain C
  // string would end. Bytes from 0x80 up check that a signed char is not widened into extra
  // digits.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Sum("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
  // The process id keeps test runs that go on at the same time from writing to and deleting each
  // other's file.
  const std::string path = ::testing::TempDir() + "utils_md5_" + std::to_string(::getpid());
  {
    // The inner block ends the stream's life before FileMD5 reads the path; its destructor flushes
    // and closes the file, without which the hash could be taken of an empty file.
    std::ofstream f(path, std::ios::binary);
    f << "中文";
  }
  EXPECT_EQ(FileMD5(path), "a7bac2239fcdcb3a067903d8077c4a07");
  std::remove(path.c_str());
  auto missing = FileMD5(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + path + ": no such file or directory");
  // A directory can be opened but not read, so this reaches the read error, while the removed file
  // above reaches the open error.
  auto dir = FileMD5("/");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "read /: is a directory");
}

TEST(ConstantTimeEqual, SameBytesOnly) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  // The length 3 keeps the byte after the NUL in the comparison; the last check of this group,
  // which differs just in that byte, would fail if the comparison stopped at the NUL.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
  // A difference in any one byte, in the words read together and in the bytes after them.
  for (size_t n = 1; n <= 40; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(ConstantTimeEqual(a, std::string(n, 'k'))) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      // Flips the top bit alone ('k' is 0x6b and becomes 0xeb), so a comparison that drops high
      // bits while combining bytes would be caught. The cast is needed because the XOR yields an
      // int.
      b[at] = static_cast<char>(b[at] ^ 0x80);
      EXPECT_FALSE(ConstantTimeEqual(a, b)) << n << " " << at;
    }
  }
}

TEST(Json, EncodesAsGoAndLogsFailures) {
  const std::map<int, int> amounts = {{1001, 5}, {2, -1}};
  // Keys are ordered as text, not as numbers: the map iterates 2 before 1001, but "1001" sorts
  // before "2", as in Go's encoder.
  EXPECT_EQ(JsonEncode(amounts), R"({"1001":5,"2":-1})");
  EXPECT_EQ(JsonEncode(std::optional<int>()), "null");
  EXPECT_EQ(JsonEncodeWithError("<b>"), R"("\u003cb\u003e")");
  // One NaN among valid elements fails the whole encoding; no partial text such as "[1" comes
  // back.
  const std::vector<double> bad = {1, std::nan("")};
  auto r = JsonEncodeWithError(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  ::testing::internal::CaptureStderr();
  // The capture has to start before this call, since the failure line is written to stderr during
  // it. The two searches that follow check the fixed parts of the line and leave its prefix and
  // the detailed form of the value open.
  EXPECT_EQ(JsonEncode(bad), "");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Json Encode["), std::string::npos) << logged;
  EXPECT_NE(logged.find("] Error:json: unsupported value: NaN"), std::string::npos) << logged;
}

TEST(Base64, DecodeRepairsPaddingAndKeepsWhatItDecoded) {
  struct Case {
    const char* in;
    std::string want;
  };
  // Padding is added by length alone: "YWJjZA" has 6 characters, 6 % 4 = 2, so "==" is appended
  // and "abcd" comes out. "Y" leaves 1, gets no padding and gives nothing. The last row needs an
  // explicit length because its result starts with a NUL byte.
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI", "ab"},  // "=" added
      {"YQ", "a"},    // "==" added
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"", ""},
      {"Y", ""},            // a lone character decodes to nothing
      {"YWJj!WJj", "abc"},  // stops at the bad character
      {"YWJjZA", "abcd"},
      {"YWJj=", "abc"},   // padding at the start of a quantum
      {"YQ==YQ==", "a"},  // trailing garbage after padding keeps the quantum
      {"YW\nJj", "abc"},  // line ends are skipped
      {"AP8gaGVsbG8=", std::string("\x00\xff hello", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Decode(c.in), c.want);
  }
  EXPECT_EQ(Base64Encode(std::string("\x00\xff hello", 8)), "AP8gaGVsbG8=");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
}

TEST(Base64, EncodesTheStandardsVectorsAndAsTheJsonBytesDid) {
  // The last pair exercises the two symbols that differ from URL-safe base64: fb ff bf splits into
  // the 6-bit values 62, 63, 62, 63, written "+/+/".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, want] : vectors) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Base64Encode(in), want);
    EXPECT_EQ(Base64Decode(want), in);
  }
  // Every length up to 70 and all 256 byte values: the same text as the JSON marshaller's bytes,
  // without its quotes.
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[static_cast<size_t>(i)] = static_cast<char>(i);
  std::string bytes;
  for (int n = 0; n <= 71; ++n) {
    // Up to n = 70 the text holds exactly n bytes, since one is appended at the end of each round.
    // The final round swaps in the 256-byte text; 256 % 3 = 1, so it also ends in "==".
    if (n == 71) bytes = every;
    SCOPED_TRACE(n);
    const std::string quoted = lib::gojson::Marshal(lib::gojson::Value::Bytes(bytes)).value();
    EXPECT_EQ(Base64Encode(bytes), quoted.substr(1, quoted.size() - 2));
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    // The cast keeps the low 8 bits, so the bytes run 251, 32, 69 and so on; 37 is odd, so no
    // value repeats within these rounds.
    bytes.push_back(static_cast<char>(n * 37 + 251));
  }
}

TEST(UrlEncode, EscapesAsAQuery) {
  EXPECT_EQ(UrlEncode("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode("a b+c/d~e_f.g-h"), "a+b%2Bc%2Fd~e_f.g-h");
  EXPECT_EQ(UrlEncode("[{\"x\":-1}]"), "%5B%7B%22x%22%3A-1%7D%5D");
}

// The default 7 differs from 0, so a fallback cannot be mistaken for a parsed zero. The last three
// rows sit on the 64-bit limits: both extremes parse, and one above the maximum falls back.
TEST(Conversions, IntegersFallBackToTheDefault) {
  struct Case {
    const char* in;
    int64_t def;
    int64_t want;
  };
  const Case cases[] = {
      {"12", 7, 12},
      {"12a", 7, 7},
      {"12a", 0, 0},
      {"+5", 7, 5},
      {"-5", 7, -5},
      {"", 7, 7},
      {"+", 7, 7},
      {"+-5", 7, 7},
      {" 5", 7, 7},
      {"1_000", 7, 7},
      {"9223372036854775807", 7, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 7, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Atoi(c.in, c.def), c.want);
    EXPECT_EQ(Atoi64(c.in, c.def), c.want);
  }
  EXPECT_EQ(Atoi("12a"), 0);
  EXPECT_EQ(AtoUi64("-1", 9), 9u);
  // The unsigned form takes no sign at all, so even "+1" gives the default.
  EXPECT_EQ(AtoUi64("+1", 9), 9u);
  EXPECT_EQ(AtoUi64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(AtoUi64("18446744073709551616", 3), 3u);
  // AtoUi parses as signed and then converts, so -1 wraps to 2^64 - 1, whereas AtoUi64 rejects the
  // same text.
  EXPECT_EQ(AtoUi("-1"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(AtoUi("x"), 0u);
  EXPECT_EQ(AtoUi("4294967296"), 4294967296u);
}

TEST(Conversions, Floats) {
  struct Case {
    const char* in;
    double want64;  // NaN means "the default"
  };
  // Rows that must fall back name this value as their expected result; no valid row yields it.
  // "0x10" falls back because a hexadecimal float needs a "p" exponent. Overflow ("1e400") counts
  // as a failure, but underflow ("1e-400") is a successful 0.
  const double kDef = -42;
  const Case cases[] = {
      {"1.5", 1.5},   {"-0.25", -0.25}, {"+3", 3},        {".5", 0.5},    {"5.", 5},
      {"1e3", 1000},  {"1E-2", 0.01},   {"0x1p-2", 0.25}, {"0x10", kDef}, {"", kDef},
      {"1.5x", kDef}, {"abc", kDef},    {"1e400", kDef},  {"1e-400", 0},  {"--1", kDef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Atof64(c.in, kDef), c.want64);
  }
  EXPECT_TRUE(std::isinf(Atof64("-Inf")));
  EXPECT_TRUE(std::isinf(Atof64("infinity")));
  EXPECT_TRUE(std::isnan(Atof64("NaN")));
  // Infinities may carry a sign, NaN may not.
  EXPECT_EQ(Atof64("-NaN", 1), 1);
  EXPECT_EQ(Atof("0.1"), 0.1f);
  // The range is that of the result type: 1e39 would fit a double but exceeds the float maximum of
  // about 3.4e38, so the default 2 is returned, while 1e38 still fits.
  EXPECT_EQ(Atof("1e39", 2), 2.0f);  // beyond float range
  EXPECT_EQ(Atof("1e38", 2), 1e38f);
  EXPECT_EQ(Atof("x"), 0.0f);
}

TEST(Conversions, NumbersToText) {
  EXPECT_EQ(Itoa(-12), "-12");
  EXPECT_EQ(I64toA(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(UitoA(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Ui16toA(65535), "65535");
  EXPECT_EQ(Ui32toA(4294967295u), "4294967295");
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-2, "-2"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
      {123456.789, "123456.789"},
  };
  for (const Case& c : cases) EXPECT_EQ(F64toA(c.in), c.want);
  EXPECT_EQ(Ternary(true, 1, 2), 1);
  // The arguments have different types; the result takes their common type, std::string, and is a
  // copy, so it does not refer to either temporary.
  EXPECT_EQ(Ternary(false, std::string("a"), "b"), "b");
}

TEST(Ipv4, NumbersAndTexts) {
  struct Case {
    const char* in;
    uint32_t want;
  };
  // A group takes at most three digits, and what follows the fourth group is ignored: "1.2.3.2555"
  // reads 255 and leaves a "5", but "1.2.3.4567" reads 456, which is above 255, and gives 0.
  // Leading zeros do not switch to octal. 258 is 1 * 256 + 2.
  const Case cases[] = {
      {"0.0.1.2", 258},
      {"0.0.1.2:80", 258},
      {"192.168.1.256", 0},
      {"255.255.255.255", 4294967295u},
      {"1.2.3", 0},
      {"1.2.3.", 0},
      {"1..2.3", 0},
      {"a.1.2.3", 0},
      {"001.002.003.004", 0x01020304},
      {"1.2.3.4567", 0},           // the fourth group is 456
      {"1.2.3.2555", 0x010203FF},  // 255, then anything
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Ip2long(c.in), c.want);
  }
  EXPECT_EQ(Long2ip(258), "0.0.1.2");
  EXPECT_EQ(Long2ip(0xC0A80101), "192.168.1.1");
}

TEST(Files, ExistenceAndHardwareAddress) {
  EXPECT_TRUE(FileIsExist("/"));
  EXPECT_FALSE(FileIsExist("/no/such/path/here"));
  EXPECT_FALSE(FileIsExist(""));
  auto mac = GetLocalMacAddr();
  ASSERT_TRUE(mac.has_value()) << mac.error().text();
  // The first interface the kernel lists is the loopback, whose address is all zeros.
  std::ifstream lo_index("/sys/class/net/lo/ifindex");
  int index = 0;
  // A missing or unreadable index file makes the extraction fail and leads to the looser check
  // below. There a result may be empty or 17 characters long: six pairs of hex digits and five
  // colons.
  if (lo_index >> index && index == 1) {
    EXPECT_EQ(*mac, "");
  } else {
    EXPECT_TRUE(mac->empty() || mac->size() == 17) << *mac;
  }
}

TEST(Lists, Lookups) {
  EXPECT_EQ(InArray("b", {"a", "b", "b"}), 1);
  EXPECT_EQ(InArray("c", {"a", "b"}), -1);
  const std::vector<int64_t> ids = {1, 3, 5};
  EXPECT_EQ(InSlice(int64_t{3}, ids), 1);
  // The element type is compared at compile time, so the value 3 is not found although the list
  // holds a 3. A caller has to pass exactly the list's element type.
  EXPECT_EQ(InSlice(3, ids), -1);  // int is not int64_t
  EXPECT_EQ(InSlice(int64_t{4}, ids), -1);
  // A second argument that is not a vector selects the general overload, which returns -1 without
  // looking at it.
  EXPECT_EQ(InSlice(3, 3), -1);  // not a list
  const std::vector<std::vector<int>> nested = {{1}, {2, 3}};
  EXPECT_EQ(InSlice(std::vector<int>{2, 3}, nested), 1);
}

TEST(Substr, CountsCharacters) {
  struct Case {
    const char* in;
    int64_t start;
    int64_t length;
    const char* want;
  };
  // With a negative length the range ends at start: (4, -2) takes positions 2 and 3, "cd"; (-1,
  // -2) first turns into start 5 and takes 3 and 4, "de"; (1, -5) is cut off at the beginning and
  // leaves "a". In the last row the literal is split because "b" would otherwise be read as part
  // of the hex escape; the invalid byte counts as one character.
  const Case cases[] = {
      {"abcdef", 2, 2, "cd"},
      {"abcdef", -2, 0, "ef"},
      {"abcdef", 4, -2, "cd"},
      {"abcdef", 0, -2, "ef"},
      {"abcdef", 7, 0, ""},
      {"abcdef", 6, 3, ""},
      {"abcdef", 0, 0, "abcdef"},
      {"abcdef", 2, 100, "cdef"},
      {"abcdef", -10, 2, "ab"},
      {"abcdef", 1, -5, "a"},
      {"abcdef", -1, -2, "de"},
      {"中文字符", 1, 2, "文字"},
      {"中文字符", -1, 0, "符"},
      {"", 0, 0, ""},
      {"a\xff"
       "b",
       1, 1, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.start) + " " +
                 std::to_string(c.length));
    EXPECT_EQ(Substr(c.in, c.start, c.length), c.want);
  }
  EXPECT_EQ(Substr("abcdef", 3), "def");
}

TEST(Lists, IdTextsAndJoins) {
  EXPECT_EQ(SplitIDStr("1, 2,x, 3"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(SplitIDStr(""), std::vector<int64_t>{});
  // Empty pieces and a number beyond 64 bits are dropped without notice, so the result can be
  // shorter than the number of pieces.
  EXPECT_EQ(SplitIDStr(" -4 ,\t+5\r\n,,99999999999999999999"), (std::vector<int64_t>{-4, 5}));
  EXPECT_EQ(IntArrToString(std::vector<int64_t>{1, 2, 3}), "1,2,3");
  EXPECT_EQ(IntArrToString(std::vector<int64_t>{1, 2, 3}, "|"), "1|2|3");
  EXPECT_EQ(IntArrToString(std::vector<int>{-1, 2}), "-1,2");
  EXPECT_EQ(IntArrToString(std::vector<int64_t>{}), "");
  // Brackets are cut at the ends only: "[1 2]" becomes "[1]2]" once the blank is replaced, and
  // trimming leaves "1]2" with the inner bracket intact.
  EXPECT_EQ(IntArrToString(std::vector<int64_t>{1, 2}, "]"), "1]2");
  EXPECT_EQ(Trim(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(Trim(" \t"), "");
  EXPECT_TRUE(IsNumStr("-12"));
  EXPECT_TRUE(IsNumStr("+12"));
  EXPECT_FALSE(IsNumStr("12.0"));
  EXPECT_FALSE(IsNumStr(""));
  EXPECT_FALSE(IsNumStr("99999999999999999999"));
}

TEST(Checks, MobileNumbersAndPatterns) {
  struct Case {
    const char* in;
    bool want;
  };
  // The row with a trailing line feed guards the whole-text rule, because some regular expression
  // engines let "$" match before a final line feed.
  const Case mobiles[] = {
      {"13800138000", true},    {"19912345678", true},
      {"12800138000", false},   {"1380013800", false},
      {"138001380000", false},  {"1380013800a", false},
      {"13800138000\n", false}, {"", false},
  };
  for (const Case& c : mobiles) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsMobileNum(c.in), c.want);
  }
  EXPECT_TRUE(RegexpOK("^1[3-9][0-9]{9}$", "13800138000"));
  EXPECT_TRUE(RegexpOK("b+", "abbc"));  // matches somewhere
  EXPECT_FALSE(RegexpOK("^b", "abc"));
  // A pattern that is not valid must end in false, not in an exception that reaches the caller.
  EXPECT_FALSE(RegexpOK("(", "("));  // does not compile
}

TEST(IDCard, Validity) {
  struct Case {
    const char* rule;
    const char* in;
    bool allow15;
    bool want;
  };
  // The rows for day 32, month 13, the year 1899 and province 99 carry correct check characters,
  // so the rule under test is what rejects them. In the first row the weighted sum of 17 digits is
  // 252, 252 % 11 = 10, and 12 - 10 gives the final 2; the row ending in 3 fails on that alone.
  const Case cases[] = {
      {"valid 18", "440306199003071232", true, true},
      {"trailing X", "11010519491231002X", true, true},
      {"trailing x compared upper-cased", "11010519491231002x", true, true},
      {"wrong check character", "440306199003071233", true, false},
      {"day 00", "110105199000010019", true, false},
      {"day 32", "110105199001320019", true, false},
      {"month 13", "110105199013010018", true, false},
      {"year before 1900", "110105189912310015", true, false},
      {"day not checked against month", "11010519900230001X", true, true},
      {"province 91", "910105200002290047", true, true},
      {"unknown province 99", "990105200002290041", true, false},
      {"15 with sequence 996 is widened with 18, before 1900", "110105491231996", true, false},
      {"15 widened with 19", "110105491231123", true, true},
      {"15 not allowed", "110105491231123", false, false},
      {"other length", "4403061990030712", true, false},
      {"letter inside", "4403061990a3071232", true, false},
      {"x inside the date", "44030619x0030712x2", true, false},
      {"empty", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IsIDCard(c.in, c.allow15), c.want);
  }
}

TEST(IDCard, InfoReadFromTheNumber) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  struct Case {
    const char* in;
    std::string area;
    sys_seconds birth;
    int sex;
  };
  // Sex comes from the 17th character of a long number and the last one of a short number. Local
  // midnight is 16:00 UTC of the previous day, or 15:00 in summer time; the 1849 date uses the
  // zone's local mean time, 8:05:43 ahead. The 30 February number passes IsIDCard, yet has no
  // birth time here, while its area and sex are still read.
  const Case cases[] = {
      {"440306199003071232", "440306", sys_seconds(seconds(636739200)), 1},
      {"110105199005010026", "110105", sys_seconds(seconds(641487600)), 0},  // summer time
      {"11010519491231002X", "110105", sys_seconds(seconds(-631267200)), 0},
      {"110105491231123", "110105", sys_seconds(seconds(-631267200)), 1},
      {"110105491231996", "110105", sys_seconds(seconds(-3786941143)), 0},  // century 18
      {"11010519900230001X", "110105", kZeroTime, 1},                       // no 30 February
      {"1101051990", "110105", kZeroTime, 0},
      {"11010", "", kZeroTime, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const IDCardInfo info = GetInfoByIDCard(c.in);
    EXPECT_EQ(info.area, c.area);
    // Comparing the counts makes a failure print plain seconds.
    EXPECT_EQ(info.birth.time_since_epoch().count(), c.birth.time_since_epoch().count());
    EXPECT_EQ(info.sex, c.sex);
  }
}

TEST(DiffDay, RoundsTowardsPositiveInfinity) {
  struct Case {
    const char* a;
    const char* b;
    const char* layout;
    int64_t want;
  };
  // 36 hours are 1.5 days and round up to 2, while -36 hours round up to -1, so swapping the
  // arguments does not always just change the sign. Anything below 24 hours gives 0 even when the
  // calendar dates differ, as in the last row.
  const Case cases[] = {
      {"2024-01-01", "2024-01-01", "2006-01-02", 0},
      {"2024-01-01", "2024-01-02", "2006-01-02", 1},
      {"2024-01-02", "2024-01-01", "2006-01-02", -1},
      {"2024-02-28", "2024-03-01", "2006-01-02", 2},
      {"2024-01-01 00:00", "2024-01-02 12:00", "2006-01-02 15:04", 2},
      {"2024-01-02 12:00", "2024-01-01 00:00", "2006-01-02 15:04", -1},
      {"2024-01-01 00:00", "2024-01-01 23:59", "2006-01-02 15:04", 0},
      {"20240101", "20240111", "20060102", 10},
      // The spring-forward day of 1990 in this zone has 23 hours.
      {"1990-04-15", "1990-04-16", "2006-01-02", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " -> " + c.b);
    auto r = DiffDay(c.a, c.b, c.layout);
    // ASSERT stops the test here because dereferencing a result that holds an error is undefined;
    // the error text is evaluated only when the check fails.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(DiffDay, ParseErrorsAreGoTexts) {
  struct Case {
    const char* a;
    const char* want;
  };
  const Case cases[] = {
      {"abc", R"(parsing time "abc" as "2006-01-02": cannot parse "abc" as "2006")"},
      {"2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2024-02-30", R"(parsing time "2024-02-30": day out of range)"},
      {"2024-01-01x", R"(parsing time "2024-01-01x": extra text: "x")"},
      {"2024/01/01", R"(parsing time "2024/01/01" as "2006-01-02": cannot parse "/01/01" as "-")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    auto r = DiffDay(c.a, "2024-01-01");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    // With a valid first date the second one is parsed too, and its error must read the same,
    // without saying which argument was at fault.
    auto reversed = DiffDay("2024-01-01", c.a);
    ASSERT_FALSE(reversed.has_value());
    EXPECT_EQ(reversed.error().text(), c.want);
  }
}

TEST(HumanTimeSecond, Forms) {
  struct Case {
    int64_t s;
    const char* sep;
    const char* want;
  };
  // Once a unit is shown, the smaller ones follow even when zero: 86400 gives all four parts.
  // 90061 is 86400 + 3600 + 60 + 1. For -3725 no larger unit is above 0, and the remainder of
  // division by 60 keeps the sign, which leaves "-5s".
  const Case cases[] = {
      {0, "", "0s"},
      {59, "", "59s"},
      {60, "", "1m0s"},
      {3725, "", "1h2m5s"},
      {3725, " ", "1h 2m 5s"},
      {90061, "", "1d1h1m1s"},
      {86400, "-", "1d-0h-0m-0s"},
      {-3725, "", "-5s"},
      {-59, "", "-59s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(HumanTimeSecond(c.s, c.sep), c.want);
  }
  EXPECT_EQ(HumanTimeSecond(61), "1m1s");
}

}  // namespace
}  // namespace shared::utils
