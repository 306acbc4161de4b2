/*
 * Checks how the positional accessors of Params read one call argument as a number, bool or text,
 * and how BindValue turns an argument into a database bind value. The first test drives a table of
 * values through the seven accessors that take a default, so a row shows both the kinds an
 * accessor converts and the kinds it answers with the default. The later tests cover positions
 * past the end, the forms without a default, doubles that are not finite, and the kinds that
 * BindValue refuses with an error text.
 */
#include "internal/pkg/procs/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/pkg/procs/query.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;

Value Text(std::string s) { return Value::String(std::move(s)); }

// One value at position 0, read by every accessor with a default that no case gives by chance.
struct Case {
  const char* what;
  Value v;
  int64_t int_wd;
  int8_t int8_wd;
  int64_t int64_wd;
  double float64_wd;
  float float32_wd;
  bool bool_wd;
  std::string string_wd;
};

// The numeric defaults differ from each other and from zero, so a row can tell a text that does
// not parse from a kind the accessor does not take: "12a" gives 0 through IntWD, while a long
// gives 99.
constexpr int64_t kDefInt = 99;
constexpr int8_t kDefInt8 = 98;
constexpr int64_t kDefInt64 = 97;
constexpr double kDefF64 = 9.5;
constexpr float kDefF32 = 8.5f;
const std::string kDefText = "def";

TEST(Params, EachAccessorTakesExactlyItsKinds) {
  // Narrowing wraps instead of clamping: text 300 read as 8 bits is 300 - 256 = 44. Integers
  // beyond 64 bits give 0, yet the float accessors still read them as 1e20. An ordinary int is
  // taken by IntWD, the float accessors and StringWD, but not by Int8WD or Int64WD.
  const Case cases[] = {
      {"text 12", Text("12"), 12, 12, 12, 12, 12, false, "12"},
      {"text 12a does not parse: 0", Text("12a"), 0, 0, 0, 0, 0, false, "12a"},
      {"text 300 cut to 8 bits", Text("300"), 300, 44, 300, 300, 300, false, "300"},
      {"text -1", Text("-1"), -1, -1, -1, -1, -1, false, "-1"},
      {"text 1.5", Text("1.5"), 0, 0, 0, 1.5, 1.5f, false, "1.5"},
      {"empty text", Value::Empty(), 0, 0, 0, 0, 0, false, ""},
      {"one-unit text", Value::StringOfKind(Value::Kind::kChar, "7"), 7, 7, 7, 7, 7, false, "7"},
      {"text beyond 64 bits", Text("99999999999999999999"), 0, 0, 0, 1e20, 1e20f, false,
       "99999999999999999999"},
      {"ordinary int 7", Value::Int(7), 7, kDefInt8, kDefInt64, 7, 7, false, "7"},
      {"ordinary int -300", Value::Int(-300), -300, kDefInt8, kDefInt64, -300, -300, false, "-300"},
      {"long", Value::LongText("5000000000"), kDefInt, kDefInt8, kDefInt64, kDefF64, kDefF32, false,
       kDefText},
      {"double 12.0", Value::Double(12.0), kDefInt, kDefInt8, kDefInt64, 12.0, kDefF32, false,
       kDefText},
      {"bool true", Value::Bool(true), kDefInt, kDefInt8, kDefInt64, kDefF64, kDefF32, true,
       kDefText},
      {"null", Value::Null(), kDefInt, kDefInt8, kDefInt64, kDefF64, kDefF32, false, kDefText},
      {"guid as its text", Value::Guid("0b6e5a3c-93a2-4c1e-8f4d-2a7c9e1b5d60"), 0, 0, 0, 0, 0,
       false, "0b6e5a3c-93a2-4c1e-8f4d-2a7c9e1b5d60"},
      {"bytes", Value::Bytes("12"), kDefInt, kDefInt8, kDefInt64, kDefF64, kDefF32, false,
       kDefText},
      {"list", Value::List({Value::Int(1)}), kDefInt, kDefInt8, kDefInt64, kDefF64, kDefF32, false,
       kDefText},
      {"map", Value::Map({{Text("a"), Value::Int(1)}}), kDefInt, kDefInt8, kDefInt64, kDefF64,
       kDefF32, false, kDefText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Params p({c.v});
    EXPECT_EQ(p.IntWD(0, kDefInt), c.int_wd);
    EXPECT_EQ(p.Int8WD(0, kDefInt8), c.int8_wd);
    EXPECT_EQ(p.Int64WD(0, kDefInt64), c.int64_wd);
    EXPECT_EQ(p.Float64WD(0, kDefF64), c.float64_wd);
    EXPECT_EQ(p.Float32WD(0, kDefF32), c.float32_wd);
    EXPECT_EQ(p.BoolWD(0, false), c.bool_wd);
    EXPECT_EQ(p.StringWD(0, kDefText), c.string_wd);
  }
}

TEST(Params, PastTheEndGivesTheDefaultAndThePlainFormsDefaultToZero) {
  const Params none;
  EXPECT_EQ(none.IntWD(0, -1), -1);
  EXPECT_EQ(none.StringWD(3, "gameid"), "gameid");
  EXPECT_TRUE(none.BoolWD(1, true));
  // Position 1 holds a map, a kind that no accessor takes, so each plain form must answer its zero
  // value there although the position exists.
  const Params p({Value::Bool(true), Value::Map({})});
  EXPECT_EQ(p.Int(1), 0);
  EXPECT_EQ(p.Int8(1), 0);
  EXPECT_EQ(p.Int64(1), 0);
  EXPECT_EQ(p.Float(1), 0);
  EXPECT_EQ(p.Float64(1), 0);
  EXPECT_TRUE(p.Bool(0));
  EXPECT_FALSE(p.Bool(1));
  EXPECT_EQ(p.String(0), "");
  EXPECT_EQ(p.IntWD(1000, 5), 5);
}

TEST(Params, DoublesOfEveryValueReachFloat64Only) {
  const Params p({Value::Double(std::numeric_limits<double>::quiet_NaN()),
                  Value::Double(std::numeric_limits<double>::infinity())});
  // NaN compares unequal to itself, so the two doubles are checked by class and not with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(p.Float64WD(0, 1)));
  EXPECT_TRUE(std::isinf(p.Float64WD(1, 1)));
  EXPECT_EQ(p.IntWD(1, 3), 3);
}

TEST(BindValue, BindsScalarsAndRefusesTheRest) {
  // Long texts bind as the narrowest type that holds them: 9223372036854775807 is the largest
  // int64_t, 18446744073709551615 the largest uint64_t, and the 24-digit number stays text so that
  // no digit is lost.
  struct Bound {
    Value v;
    shared::db::Arg want;
  } bound[] = {
      {Value::Null(), shared::db::Arg()},
      {Value::Bool(true), shared::db::Arg(true)},
      {Value::Int(-5), shared::db::Arg(int64_t{-5})},
      {Value::LongText("9223372036854775807"), shared::db::Arg(int64_t{9223372036854775807})},
      {Value::LongText("18446744073709551615"), shared::db::Arg(uint64_t{18446744073709551615u})},
      {Value::LongText("123456789012345678901234"), shared::db::Arg("123456789012345678901234")},
      {Value::Double(0.5), shared::db::Arg(0.5)},
      {Text("a'b"), shared::db::Arg("a'b")},
      {Value::Empty(), shared::db::Arg("")},
  };
  for (const auto& b : bound) {
    auto arg = BindValue(b.v);
    ASSERT_TRUE(arg) << b.v.DebugString();
    EXPECT_EQ(*arg, b.want) << b.v.DebugString();
  }
  // The error text shows the first four characters of the printed value, then its full length in
  // brackets: "[1 2]" has 5 characters and appears as "[1 2...(5)", and "[97 98]" has 7 and
  // appears as "[97 ...(7)".
  struct Refused {
    Value v;
    std::string text;
  } refused[] = {
      {Value::List({Value::Int(1), Value::Int(2)}),
       "invalid sql argument type: []interface {} => [1 2...(5)"},
      {Value::Map({{Text("a"), Value::Int(1)}}),
       "invalid sql argument type: map[interface {}]interface {} => map[...(8)"},
      {Value::Bytes("ab"), "invalid sql argument type: []uint8 => [97 ...(7)"},
  };
  for (const auto& r : refused) {
    auto arg = BindValue(r.v);
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error(), r.text);
  }
}

}  // namespace
}  // namespace kovo::procs
