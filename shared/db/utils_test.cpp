/*
 * Pins the exact output of the SQL layer's text helpers, together with the OneRow getters and
 * GetProcPlaceholder, without needing a server. The conversion checks sit on both sides of each
 * range limit, and the longer rule sets for Substr and FullSQL are tables run through one loop.
 * Several of these texts are compared whole by callers' tests or shown in error messages, so a
 * change in a single blank counts.
 */
#include "shared/db/utils.h"

#include <gtest/gtest.h>

#include "shared/db/db.h"

namespace shared::db {
namespace {

// Most refusals are checked with a default other than 0, which tells a refused text from one that
// was read as zero.
TEST(Conversions, RangesAndDefaults) {
  EXPECT_EQ(AtoUi8("300"), 0);
  EXPECT_EQ(AtoUi8("255"), 255);
  EXPECT_EQ(Atoi("12a"), 0);
  EXPECT_EQ(Atoi(""), 0);
  EXPECT_EQ(Atoi("x", 7), 7);
  EXPECT_EQ(AtoUi("4294967296", 5), 5u);
  EXPECT_EQ(AtoUi("4294967295", 5), 4294967295u);
  EXPECT_EQ(AtoUi64("4294967296", 5), 4294967296u);
  EXPECT_EQ(Atoi8("-128"), -128);
  EXPECT_EQ(Atoi8("-129", 3), 3);
  EXPECT_EQ(Atoi8("127"), 127);
  EXPECT_EQ(Atoi8("128", 3), 3);
  EXPECT_EQ(Atoi16("+32767"), 32767);
  EXPECT_EQ(Atoi32("-2147483648"), INT32_MIN);
  EXPECT_EQ(Atoi64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi64("9223372036854775808", 1), 1);
  EXPECT_EQ(AtoUi64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(AtoUi64("18446744073709551616", 9), 9u);
  // Unsigned forms take no sign; no form takes blanks, base prefixes or a lone sign.
  EXPECT_EQ(AtoUi32("+5", 9), 9u);
  // The sign alone causes the refusal here, although the value 0 would fit.
  EXPECT_EQ(AtoUi32("-0", 9), 9u);
  EXPECT_EQ(Atoi(" 5", 9), 9);
  EXPECT_EQ(Atoi("0x10", 9), 9);
  EXPECT_EQ(Atoi("-", 9), 9);
  EXPECT_EQ(AtoUi16("65536", 1), 1);
}

TEST(OneRowGetters, AbsentEmptyAndMalformedReadZero) {
  OneRow row;
  row.Set("a", "300");
  row.Set("b", "12a");
  row.Set("c", "");
  row.Set("d", "-7");
  // The getter's width decides: "300" does not fit 8 bits and reads 0, but the same cell reads 300
  // as a 16-bit value. Likewise "-7" reads -7 signed and 0 unsigned.
  EXPECT_EQ(row.GetUint8("a"), 0);
  EXPECT_EQ(row.GetUint16("a"), 300);
  EXPECT_EQ(row.GetInt("b"), 0);
  EXPECT_EQ(row.GetInt("c"), 0);
  EXPECT_EQ(row.GetInt("missing"), 0);
  EXPECT_EQ(row.GetInt8("d"), -7);
  EXPECT_EQ(row.GetUint("d"), 0u);
  // Exist is what separates an empty cell from a missing column, as both read 0 as a number.
  EXPECT_TRUE(row.Exist("c"));
  EXPECT_FALSE(row.Exist("missing"));
  EXPECT_EQ(row.Get("missing"), "");
}

TEST(Substr, CutsByCharacters) {
  struct Case {
    const char* s;
    int64_t start;
    int64_t length;
    const char* want;
  };
  // For (3, -2) the cut takes the two characters before index 3, giving "bc"; for (1, -5) it would
  // begin at -4, is clamped to 0 and gives "a". A start of -9 is also clamped to 0. The last
  // literal is split in two because "\xffb" would be read as one longer hex escape.
  const Case cases[] = {
      {"abcdef", 1, 0, "bcdef"},
      {"abcdef", -2, 0, "ef"},
      {"abcdef", 1, 2, "bc"},
      {"abcdef", 0, -2, "ef"},
      {"abcdef", 3, -2, "bc"},
      {"abcdef", 7, 0, ""},
      {"abcdef", 6, 0, ""},
      {"abcdef", -9, 2, "ab"},
      {"abcdef", 1, -5, "a"},
      {"abcdef", 4, 10, "ef"},
      {"你好世界", 1, 2, "好世"},
      {",a,b", 1, 0, "a,b"},
      // An invalid byte counts as one character and comes back as U+FFFD.
      {"a\xff"
       "b",
       1, 1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " " + std::to_string(c.start) + " " + std::to_string(c.length));
    EXPECT_EQ(Substr(c.s, c.start, c.length), c.want);
  }
}

TEST(Quote, DropsQuotesAndDoublesBackslashes) {
  // In memory the input ends in one backslash and the result in two; the apostrophe is gone.
  EXPECT_EQ(Quote("O'Brien\\"), "OBrien\\\\");
  EXPECT_EQ(Quote("''"), "");
  EXPECT_EQ(Quote("plain"), "plain");
}

TEST(NumberTexts, ShortestWithoutExponent) {
  EXPECT_EQ(F32toA(0.1f), "0.10000000149011612");
  EXPECT_EQ(F64toA(0.1), "0.1");
  EXPECT_EQ(F64toA(1e21), "1000000000000000000000");
  EXPECT_EQ(F64toA(1.5e-7), "0.00000015");
  EXPECT_EQ(Itoa(-5), "-5");
  EXPECT_EQ(Ui64toA(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(Ternary(true, 1, 2), 1);
  // The explicit type makes this a comparison of texts; with the deduced const char* it would
  // compare addresses.
  EXPECT_EQ(Ternary<std::string>(false, "a", "b"), "b");
}

TEST(FullSQL, WritesArgumentsIn) {
  struct Case {
    const char* rule;
    const char* sql;
    Args args;
    const char* want;
  };
  // The scan does not know about SQL quoting, so in the last case the first argument lands inside
  // the quotes.
  const Case cases[] = {
      {"no mark: unchanged", "SELECT 1", {1, 2}, "SELECT 1"},
      {"marks in order", "a=? AND b=?", {1, "x"}, "a=1 AND b='x'"},
      {"marks beyond the last argument disappear", "a=? AND b=?", {5}, "a=5 AND b="},
      {"an argument beyond the last mark follows", "a=?", {1, 2}, "a=12"},
      {"further arguments are left out", "a=?", {1, 2, 3}, "a=12"},
      {"text is quoted", "n=?", {"O'Brien\\"}, "n='OBrien\\\\'"},
      {"null", "n=?", {nullptr}, "n=NULL"},
      {"bool", "a=? b=?", {true, false}, "a=true b=false"},
      {"unsigned", "a=?", {uint64_t{18446744073709551615ull}}, "a=18446744073709551615"},
      {"float32 widened", "a=?", {0.1f}, "a=0.10000000149011612"},
      {"float64 shortest", "a=?", {2.5}, "a=2.5"},
      {"a mark inside a literal counts too", "a='?' b=?", {1, 2}, "a='1' b=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = FullSQL(c.sql, c.args);
    // ASSERT rather than EXPECT, because *got below may only be read when a text came back.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FullSQL, RefusesByteListsAndIncrements) {
  auto bytes = FullSQL("a=?", {Arg::Bytes("\x01\x02")});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(), "invalid sql argument type: []uint8 => [1 2] (sql: a=?)");
  auto inc = FullSQL("a=?", {IncVal{5, ""}});
  ASSERT_FALSE(inc.has_value());
  EXPECT_EQ(inc.error().text(), "invalid sql argument type: db.IncVal => {5 } (sql: a=?)");
  // Without a mark the arguments are not looked at.
  EXPECT_EQ(FullSQL("a=1", {Arg::Bytes("x")}).value(), "a=1");
}

TEST(GoText, ListsAsGoPrintsThem) {
  // Texts are written without quotes, so "a b" looks like two elements; the byte list keeps its
  // own brackets inside the outer ones.
  EXPECT_EQ(GoListText({1, "a b", nullptr, true, 2.5, 1e6, Arg::Bytes("\x01")}),
            "[1 a b <nil> true 2.5 1e+06 [1]]");
  EXPECT_EQ(GoListText({}), "[]");
}

// The dot is allowed so that a schema can precede the table name; blanks, backticks and semicolons
// are refused.
TEST(Identifiers, LettersDigitsUnderscoreDot) {
  EXPECT_TRUE(IsIdentifier("sensitive.realauth"));
  EXPECT_TRUE(IsIdentifier("tuser_score_week"));
  EXPECT_FALSE(IsIdentifier(""));
  EXPECT_FALSE(IsIdentifier("t; DROP TABLE x"));
  EXPECT_FALSE(IsIdentifier("a`b"));
  EXPECT_FALSE(IsIdentifier("t m"));
}

// Zero arguments must give an empty text, and there is no comma after the last mark.
TEST(ProcPlaceholder, MarksJoinedByComma) {
  EXPECT_EQ(GetProcPlaceholder(0), "");
  EXPECT_EQ(GetProcPlaceholder(1), "?");
  EXPECT_EQ(GetProcPlaceholder(3), "?,?,?");
}

}  // namespace
}  // namespace shared::db
