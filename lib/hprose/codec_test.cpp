/*
 * Runs the codec in both directions: wire text into values, values into wire text, values into
 * declared types, and a byte stream into frames. Several tests walk a table of cases in one loop,
 * where SCOPED_TRACE names the case that failed. Write and Read are shared by these tests and
 * build a new Writer or Reader for each call, so no reference or class table carries over from one
 * case to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/hprose/convert.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/reader.h"
#include "lib/hprose/value.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {
namespace {

using K = Value::Kind;

std::string Write(const Value& v) {
  std::string out;
  Writer(out).WriteValue(v);
  return out;
}

// Input left over after the first value fails the test, so 71 would not pass as 7. The check is an
// EXPECT, so the value is still returned and the caller's own checks run too.
Value Read(std::string_view s) {
  Reader r(s);
  Value v = r.Read();
  EXPECT_TRUE(r.AtEnd()) << "left: " << r.rest();
  return v;
}

TEST(Reader, EveryTagKeepsItsKind) {
  struct Case {
    const char* in;
    K kind;
    std::string text;  // text(), or DebugString() for kinds without text
  };
  const Case cases[] = {
      {"7", K::kInt, "7"},
      {"i-128;", K::kInt, "-128"},
      {"i+5;", K::kInt, "5"},
      {"i;", K::kInt, "0"},
      {"l18446744073709551615;", K::kLong, "18446744073709551615"},
      {"l123456789012345678901234567890;", K::kLong, "123456789012345678901234567890"},
      {"d0.1;", K::kDouble, "0.1"},
      {"d1.0E+25;", K::kDouble, "1.0E+25"},
      {"N", K::kNaN, "NaN"},
      {"I-", K::kInfinity, "-Inf"},
      {"t", K::kBool, "true"},
      {"n", K::kNull, "<nil>"},
      {"e", K::kEmpty, ""},
      {"ua", K::kChar, "a"},
      {"u你", K::kChar, "你"},
      {"u😀", K::kChar, "😀"},
      {"s2\"你好\"", K::kString, "你好"},
      {"s2\"😀\"", K::kString, "😀"},
      {"s7\"ok - 😀\"", K::kString, "ok - 😀"},
      {"s\"\"", K::kEmpty, ""},
      {"b3\"a\"\0\"", K::kBytes, std::string("a\"\0", 3)},
      {"b\"\"", K::kBytes, ""},
      {"g{6F9619FF-8B86-D011-B42D-00C04FC964FF}", K::kGuid, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"D20121229;", K::kDateTime, "2012-12-29 00:00:00"},
      {"T182343.654Z", K::kDateTime, "1970-01-01 18:23:43"},
      {"D20240102T030405.006000Z", K::kDateTime, "2024-01-02 03:04:05"},
      {"a3{123}", K::kList, "[1 2 3]"},
      {"a{}", K::kList, "[]"},
      {"m2{s4\"name\"s5\"Tommy\"s3\"age\"i24;}", K::kMap, "map[age:24 name:Tommy]"},
      // Keys in ascending order, as Go prints maps: numbers by value, texts by their bytes.
      {"m3{i10;12231}", K::kMap, "map[2:2 3:1 10:1]"},
      {"m3{s2\"ba\"1ub2s2\"a你\"3}", K::kMap, "map[a你:3 b:2 ba:1]"},
      {"m2{tff1}", K::kMap, "map[false:1 true:false]"},
      {"m3{d2.5;1N2I-3}", K::kMap, "map[NaN:2 -Inf:3 2.5:1]"},
      {"m{}", K::kMap, "map[]"},
      {"c6\"Person\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}", K::kObject, "{Tommy 24}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Inputs holding NUL are written with their full length.
    std::string in = c.in;
    // The copy of a C string ends before the NUL and holds 5 bytes here, while the input has 7: b,
    // 3, quote, a, quote, NUL, quote. Another case beginning with b3 would be replaced by this
    // text as well.
    if (in.starts_with("b3")) in = std::string("b3\"a\"\0\"", 7);
    Value v = Read(in);
    EXPECT_EQ(v.kind(), c.kind);
    // For longs and doubles text() has to give the number as it was received, so d1.0E+25; stays
    // 1.0E+25. NaN, the infinities and the empty text are compared through DebugString().
    const bool has_text = v.kind() == K::kChar || v.kind() == K::kString || v.kind() == K::kBytes ||
                          v.kind() == K::kGuid || v.kind() == K::kLong || v.kind() == K::kDouble;
    EXPECT_EQ(has_text ? v.text() : v.DebugString(), c.text);
  }
}

// The fraction .006 is 6000000 nanoseconds, and UnixSeconds() leaves it out. The last date has no
// Z and counts as local time, so 08:00 in a zone eight hours ahead of UTC is second 0.
TEST(Reader, DateTimeFields) {
  Value v = Read("D20240102T030405.006Z");
  const DateTime& t = v.time();
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.nanosecond, 6000000);
  EXPECT_TRUE(t.utc);
  EXPECT_EQ(t.UnixSeconds(), 1704164645);
  // Local time is Asia/Shanghai in the tests.
  EXPECT_EQ(Read("D19700101T080000;").time().UnixSeconds(), 0);
}

TEST(Reader, ReferencesCountEveryTrackedValue) {
  // Indexes: a3 = 0, m3 = 1, "app" = 2, "demo" = 3, "ts" = 4, "1700000000" = 5, "sign" = 6.
  Value v = Read("a3{m3{s3\"app\"s4\"demo\"s2\"ts\"s10\"1700000000\"s4\"sign\"r3;}r3;7}");
  ASSERT_EQ(v.items().size(), 3u);
  EXPECT_EQ(v.items()[0].Find("sign")->text(), "demo");
  EXPECT_EQ(v.items()[1].text(), "demo");
  // Class field names are tracked, the class name is not; u, digits and e are never tracked.
  Value o = Read("a3{c1\"P\"1{s4\"name\"}o0{ux}r1;r2;}");
  // The list is 0, the field name 1 and the object 2, so r1; gives the name and r2; the object
  // itself.
  EXPECT_EQ(o.items()[1].text(), "name");
  EXPECT_EQ(o.items()[2].kind(), K::kObject);
  Value w = Read("a4{uxes2\"ab\"r1;}");
  EXPECT_EQ(w.items()[3].text(), "ab");
}

TEST(Reader, ResetStartsFreshTables) {
  Reader r("s2\"ab\"r0;r0;");
  r.Read();
  EXPECT_EQ(r.Read().text(), "ab");
  r.Reset();
  // The same r0; gave ab before Reset() and fails now, because index 0 is empty again. Reset()
  // does not go back in the input: from the start the reader would find ab once more and succeed.
  EXPECT_FALSE(r.ReadValue().has_value());
}

// The field why only labels a case. The error's own text is not compared, so a case also passes
// when its input is refused for a different reason than the label says.
TEST(Reader, BadInputIsRefused) {
  struct Case {
    std::string in;
    const char* why;
  };
  const Case cases[] = {
      {"", "nothing to read"},
      {"x", "unknown tag"},
      {"r0;", "reference before any value"},
      {"a1{r0;}", "reference to the list still being read"},
      {"m1{s1\"k\"r0;}", "reference to the map still being read"},
      {"s5\"abc\"", "length past the end"},
      {"s2\"abc\"", "UTF-16 count too small"},
      {"s3\"ab\"", "UTF-16 count too large"},
      {"s1\"😀\"", "a 4-byte character counts two units"},
      {"s1\"\x80\"", "continuation byte as lead byte"},
      {"b9\"ab\"", "bytes length past the end"},
      {"a99999999999{}", "count past the end"},
      {"a2{1}", "list shorter than its count"},
      {"a1{12}", "list longer than its count"},
      {"i12a;", "bad integer"},
      {"i99999999999999999999;", "integer beyond 64 bits"},
      {"l12x;", "bad long"},
      {"d;", "empty double"},
      {"d1.2.3;", "bad double"},
      {std::string("i").append(600, '1').append(";"), "over-long number"},
      {"I*", "bad infinity sign"},
      {"D2012122;", "short date"},
      {"D20121329;", "month 13"},
      {"T123456.12Z", "fraction of 2 digits"},
      {"g{1234}", "short GUID"},
      {"o0{}", "object of an undefined class"},
      {"c1\"P\"1{s1\"a\"}", "class definition without its object"},
      {"c1\"P\"1{1}o0{1}", "field name that is not a text"},
      {"a1{1", "list without end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reader r(c.in);
    auto v = r.ReadValue();
    // gtest evaluates the streamed part only when the check fails, so Write(*v) runs only when
    // there is a value to show.
    EXPECT_FALSE(v.has_value()) << Write(*v);
  }
}

TEST(Reader, NestingIsCapped) {
  std::string ok, deep;
  // Puts kMaxDepth lists around a single 1, which is the deepest text accepted: the 1 does not
  // count as a level. One more list around it has to fail.
  for (int i = 0; i < kMaxDepth; ++i) ok += "a1{";
  ok += "1";
  for (int i = 0; i < kMaxDepth; ++i) ok += "}";
  EXPECT_TRUE(Reader(ok).ReadValue().has_value());
  deep = "a1{" + ok + "}";
  auto v = Reader(deep).ReadValue();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "nesting deeper than 512 levels");
}

// Numbers from 0 to 9 are a bare digit, and 2147483648, one past the signed 32-bit range, goes
// from i to l. A text that is not valid UTF-8 is written as b. The emoji is one character but
// counts two UTF-16 units, so it gets s2 and not u. The literal with \xff is split in two because
// a b right after it would be taken as another hex digit.
TEST(Writer, FormsOfGoBuiltServers) {
  struct Case {
    Value v;
    const char* out;
  };
  const Case cases[] = {
      {Value::Int(0), "0"},
      {Value::Int(9), "9"},
      {Value::Int(10), "i10;"},
      {Value::Int(-3), "i-3;"},
      {Value::Int(2147483648LL), "l2147483648;"},
      {Value::Uint(18446744073709551615ULL), "l18446744073709551615;"},
      {Value::Double(0.1), "d0.1;"},
      {Value::Double(3), "d3;"},
      {Value::Double(1e21), "d1e+21;"},
      {Value::Double(1e-7), "d1e-07;"},
      {Value::Double(123456), "d123456;"},
      {Value::Double(1234567), "d1.234567e+06;"},
      {Value::Double(std::nan("")), "N"},
      {Value::Double(-std::numeric_limits<double>::infinity()), "I-"},
      {Value::String(""), "e"},
      {Value::String("a"), "ua"},
      {Value::String("😀"), "s2\"😀\""},
      {Value::String("你好"), "s2\"你好\""},
      {Value::String("a\xff"
                     "b"),
       "b3\"a\xff"
       "b\""},
      {Value::Bytes(""), "b\"\""},
      {Value::List({Value::Int(1), Value::String("ab"), Value::Null(), Value::Bool(true)}),
       "a4{1s2\"ab\"nt}"},
      {Value::List({}), "a{}"},
      {Value::Map({{Value::String("name"), Value::String("Tommy")},
                   {Value::String("age"), Value::Int(24)}}),
       "m2{s4\"name\"s5\"Tommy\"s3\"age\"i24;}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Write(c.v), c.out);
  }
}

TEST(Writer, TextsPastOneWordAreCheckedAndCountedWhole) {
  // Eight bytes are looked at in one step: what follows such a run is still checked and counted.
  struct Case {
    const char* rule;
    std::string text;
    // The number after s counts UTF-16 units, the one after b counts bytes. So abcdefgh with a
    // three-byte character is s9 although it has 11 bytes, and with two stray bytes it is b10.
    std::string out;
  };
  const Case cases[] = {
      {"ASCII only", "abcdefghijklmnop", "s16\"abcdefghijklmnop\""},
      {"three-byte character after a word", "abcdefgh你", "s9\"abcdefgh你\""},
      {"four-byte character counts two", "abcdefghi😀", "s11\"abcdefghi😀\""},
      {"high byte last in a word", "abcdefg\xff", "b8\"abcdefg\xff\""},
      {"bad byte after a word", "abcdefgh\xff", "b9\"abcdefgh\xff\""},
      {"cut character at the end", "abcdefgh\xe4\xbd", "b10\"abcdefgh\xe4\xbd\""},
      {"overlong form", "abcdefgh\xc0\x80", "b10\"abcdefgh\xc0\x80\""},
      {"surrogate", "abcdefgh\xed\xa0\x80", "b11\"abcdefgh\xed\xa0\x80\""},
      {"bad byte between words", "abcdefgh\x80ijklmnop", "b17\"abcdefgh\x80ijklmnop\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Write(Value::String(c.text)), c.out);
  }
}

TEST(Writer, ObjectsDefineTheirClassOnceAndRepeatedValuesAreNotReferenced) {
  // Both objects share this ClassDef. Its definition stands inside the list, before the first
  // object, and both objects name it by o0. The list's count stays 2, as the definition is not an
  // item.
  auto person = std::make_shared<ClassDef>(ClassDef{"Person", {"name", "age"}});
  Value tommy = Value::Object(person, {Value::String("Tommy"), Value::Int(24)});
  Value jerry = Value::Object(person, {Value::String("Jerry"), Value::Int(19)});
  EXPECT_EQ(Write(Value::List({tommy, jerry})),
            "a2{c6\"Person\"2{s4\"name\"s3\"age\"}o0{s5\"Tommy\"i24;}o0{s5\"Jerry\"i19;}}");
  Value s = Value::String("same");
  EXPECT_EQ(Write(Value::List({s, s})), "a2{s4\"same\"s4\"same\"}");
}

TEST(Writer, WhatIsWrittenReadsBack) {
  using namespace std::string_literals;
  // The s suffix on the second text keeps its full length; without it the string would end at the
  // \x00 inside the bytes.
  const std::string inputs[] = {
      "a3{l-9223372036854775808;d2.5;g{6F9619FF-8B86-D011-B42D-00C04FC964FF}}",
      "m2{1m1{s2\"ab\"a{}}uxb4\"\x00\x01\x02\x03\"}"s,
      "a2{D20240102T030405.006ZT010203;}",
  };
  for (const std::string& s : inputs) {
    SCOPED_TRACE(s);
    Value v = Read(s);
    EXPECT_EQ(Read(Write(v)), v);
  }
}

// The result is written back and compared as wire text, which has to be read value by value:
// m2{0718} maps 0 to 7 and 1 to 8. An i300; cut to 8 bits keeps 300 - 256 = 44.
TEST(Convert, ArgumentRules) {
  const TypeDesc i64{TypeDesc::Kind::kInt, 64}, i8{TypeDesc::Kind::kInt, 8};
  const TypeDesc u64{TypeDesc::Kind::kUint, 64}, f64{TypeDesc::Kind::kFloat};
  const TypeDesc b{TypeDesc::Kind::kBool}, str{TypeDesc::Kind::kString};
  const TypeDesc bytes{TypeDesc::Kind::kBytes};
  const TypeDesc int_to_i64{TypeDesc::Kind::kMap, 64, &i64, &i64};
  const TypeDesc list_of_str{TypeDesc::Kind::kList, 64, nullptr, &str};
  struct Case {
    const char* rule;
    const char* in;
    const TypeDesc* type;
    const char* want;  // the converted value written back, or "!" + error text
  };
  const Case cases[] = {
      {"d truncated into int", "d3.9;", &i64, "3"},
      {"l overflowing wraps", "l18446744073709551617;", &i64, "1"},
      {"n, e, f give 0", "f", &i64, "0"},
      {"t gives 1", "t", &i64, "1"},
      {"decimal text into int", "s3\"-42\"", &i64, "i-42;"},
      {"other text is refused", "s3\"abc\"", &i64, "!can't convert string \"abc\" to int64"},
      {"narrow width wraps", "i300;", &i8, "i44;"},
      {"negative wraps into uint", "i-1;", &u64, "l18446744073709551615;"},
      {"d above 2^31 into uint", "d2147483648;", &u64, "l2147483648;"},
      {"date into int as Unix nanoseconds", "D19700101T000001Z", &i64, "i1000000000;"},
      {"list into int refused", "a{}", &i64, "!can't convert []interface {} to int64"},
      {"text into float", "s3\"2.5\"", &f64, "d2.5;"},
      {"N into float", "N", &f64, "N"},
      {"zero digit is false", "0", &b, "f"},
      {"d nonzero is true", "d0.5;", &b, "t"},
      {"N is true", "N", &b, "t"},
      {"ParseBool text", "s4\"True\"", &b, "t"},
      {"bad bool text", "s3\"yes\"", &b, "!can't convert string \"yes\" to bool"},
      {"number into text as written", "d2147483648;", &str, "s10\"2147483648\""},
      {"long into text", "l12345678901234567890;", &str, "s20\"12345678901234567890\""},
      {"true into text", "t", &str, "s4\"true\""},
      {"bytes into text", "b2\"ab\"", &str, "s2\"ab\""},
      {"null into text", "n", &str, "e"},
      {"UTC date into text", "D20240102T030405.006Z", &str,
       "s33\"2024-01-02 03:04:05.006 +0000 UTC\""},
      {"map into text refused", "m{}", &str,
       "!can't convert map[interface {}]interface {} to string"},
      {"text into bytes refused", "s3\"abc\"", &bytes, "!can't convert string to []uint8"},
      {"list of numbers into bytes", "a2{i97;i98;}", &bytes, "b2\"ab\""},
      {"null into bytes", "n", &bytes, "n"},
      {"text keys into int keys", "m1{s4\"1001\"5}", &int_to_i64, "m1{i1001;5}"},
      {"list into map with index keys", "a2{78}", &int_to_i64, "m2{0718}"},
      {"empty list into map", "a{}", &int_to_i64, "m{}"},
      {"missing map", "e", &int_to_i64, "n"},
      {"bytes into list", "b2\"ab\"", &list_of_str, "a2{s2\"97\"s2\"98\"}"},
      {"elements converted", "a2{1t}", &list_of_str, "a2{u1s4\"true\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto v = Convert(Read(c.in), *c.type);
    // No expected wire form begins with an exclamation mark, so it can mark an error. The checks
    // are ASSERTs because error() needs a missing value and *v a present one; a failing case
    // therefore ends the whole test.
    if (c.want[0] == '!') {
      ASSERT_FALSE(v.has_value()) << Write(*v);
      EXPECT_EQ(v.error().text(), c.want + 1);
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(Write(*v), c.want);
    }
  }
}

TEST(Convert, ReferencesRepeatingALargeValueAreRefused) {
  // List i (index i) holds list i+1 and a reference to it: 2^40 elements when expanded.
  std::string body = "a{}";
  // The text grows from the inside out, but indexes follow the order in which lists open, from the
  // outside in. The first round wraps a{}, which ends up with index 40, and so it adds r40;.
  for (int i = 39; i >= 0; --i) body = "a2{" + body + "r" + std::to_string(i + 1) + ";}";
  Reader r(body);
  auto v = r.ReadValue();
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const TypeDesc i64{TypeDesc::Kind::kInt, 64};
  // Sized once, because each later entry points to the one before it and growing the vector would
  // move them. levels[0] describes the empty list, levels[40] the outermost one.
  std::vector<TypeDesc> levels(41);
  levels[0] = TypeDesc{TypeDesc::Kind::kList, 64, nullptr, &i64};
  for (int i = 1; i <= 40; ++i)
    levels[i] = TypeDesc{TypeDesc::Kind::kList, 64, nullptr, &levels[i - 1]};
  // Each list with two items is charged 3 before its items are converted, so the budget of 2^20
  // runs out long before 2^40 elements.
  auto c = Convert(*v, levels[40]);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "argument too large to convert");
}

TEST(FrameParser, SplitsFramesOfBothModes) {
  FrameParser p(16);
  std::string in = FrameHeader(3, false, 0) + "abc" + FrameHeader(2, true, 0xC0000001u) + "de";
  Frame f;
  // Byte by byte: a frame comes out only when whole.
  int frames = 0;
  // The frames take 4 + 3 and 8 + 2 bytes, so they come out after byte 7 and byte 17. The inner
  // loop asks again after each frame, as one Append can complete several.
  for (char ch : in) {
    p.Append(std::string_view(&ch, 1));
    while (p.Next(&f) == FrameParser::Status::kFrame) {
      ++frames;
      if (frames == 1) {
        EXPECT_FALSE(f.full_duplex);
        EXPECT_EQ(f.body, "abc");
      } else {
        EXPECT_TRUE(f.full_duplex);
        EXPECT_EQ(f.id, 0xC0000001u);
        EXPECT_EQ(f.body, "de");
      }
    }
  }
  EXPECT_EQ(frames, 2);
  // Only the header is fed in: a length of 17 against the limit of 16 is reported without waiting
  // for the body.
  p.Append(FrameHeader(17, false, 0));
  EXPECT_EQ(p.Next(&f), FrameParser::Status::kTooLarge);
}

// A value whose lists share their items reads in a few bytes but would print 16^k elements: the
// debug form stops at its limit; an ordinary value prints whole.
TEST(DebugForm, SharedListsPrintAtMostTheLimit) {
  Value v = Value::List({Value::String("x")});
  // Eight rounds of 16 copies make 16^8 = 4294967296 texts when printed whole. With the list
  // around x itself, nine brackets open before the first x.
  for (int level = 0; level < 8; ++level) v = Value::List(std::vector<Value>(16, v));
  const std::string form = v.DebugString();
  EXPECT_EQ(form.size(), Value::kDebugStringLimit + 3);
  EXPECT_TRUE(form.ends_with("...")) << form.substr(form.size() - 16);
  EXPECT_EQ(form.substr(0, 12), "[[[[[[[[[x] ");

  const Value m = Value::Map({{Value::String("b"), Value::List({Value::Int(2), Value::Null()})},
                              {Value::String("a"), Value::Bytes("\x01\xff")}});
  // The keys come out sorted although b was given first, and bytes print as numbers from 0 to 255.
  EXPECT_EQ(m.DebugString(), "map[a:[1 255] b:[2 <nil>]]");
}

}  // namespace
}  // namespace lib::hprose
