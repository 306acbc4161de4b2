/*
 * Checks the value converters of the parameter maps together with the product key reading, the
 * product lookup and the registration time form. The integer and key tests run tables of cases,
 * each traced by its rule text so that a failure names the broken rule. Cases sit on the edges of
 * the 64-bit ranges, where signed, unsigned and longer numbers part ways. No test needs a
 * database: the lookup is given a source that returns null.
 */
#include "internal/pkg/funcs/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/funcs/product.h"
#include "internal/pkg/funcs/register.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Value;

TEST(IPOf, EveryIntegerKindByItsLowestWordWithItsSign) {
  struct Case {
    const char* rule;
    Value v;
    int64_t want;
  };
  // 2^64 is 18446744073709551616, so the texts ending in 621 are 2^64 + 5 and its negative; 2^64 -
  // 1 has all bits set and therefore reads as -1.
  const Case cases[] = {
      {"digit", Value::Int(7), 7},
      {"negative i", Value::Int(-5), -5},
      {"long in the signed range", Value::LongText("4294967296"), 4294967296},
      {"long of the unsigned range wraps", Value::LongText("18446744073709551615"), -1},
      {"2^64 + 5 keeps its lowest word", Value::LongText("18446744073709551621"), 5},
      {"-(2^64 + 5) keeps its sign", Value::LongText("-18446744073709551621"), -5},
      {"a double is no integer", Value::Double(3232235777.0), 0},
      {"a text is no integer", Value::String("3232235777"), 0},
      {"a list is no integer", Value::List({Value::Int(1)}), 0},
      {"null", Value::Null(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IPOf(c.v), c.want);
  }
}

TEST(IntOf, OnlyIntegersOfTheSignedRange) {
  EXPECT_EQ(IntOf(Value::Int(-1)), -1);
  EXPECT_EQ(IntOf(Value::Int(std::numeric_limits<int64_t>::max())),
            std::numeric_limits<int64_t>::max());
  // This is 2^63, one above the largest signed value, so it must be refused rather than wrapped as
  // IPOf would do.
  EXPECT_EQ(IntOf(Value::LongText("9223372036854775808")), std::nullopt);
  // A double is refused for its kind even though it is a whole number; ProductKeyID, by contrast,
  // takes whole doubles.
  EXPECT_EQ(IntOf(Value::Double(2147483648.0)), std::nullopt);
  EXPECT_EQ(IntOf(Value::String("1")), std::nullopt);
  EXPECT_EQ(IntOf(Value::Null()), std::nullopt);
}

TEST(ProductKeyID, IntegersWholeFloatsAndDecimalTexts) {
  struct Case {
    const char* rule;
    Value v;
    std::optional<int64_t> want;
  };
  // The double 2^63 is exactly representable and is the first value too large for the cast, while
  // the text cases pin that the whole text must be the number, with no blank or plus sign.
  const Case cases[] = {
      {"integer", Value::Int(12), 12},
      {"negative integer", Value::Int(-3), -3},
      {"whole double", Value::Double(1234.0), 1234},
      {"fraction", Value::Double(1234.5), std::nullopt},
      {"NaN", Value::Double(std::nan("")), std::nullopt},
      {"infinity", Value::Double(INFINITY), std::nullopt},
      {"2^63 is outside", Value::Double(9223372036854775808.0), std::nullopt},
      {"decimal text", Value::String("42"), 42},
      {"negative text", Value::String("-42"), -42},
      {"text with a blank", Value::String(" 42"), std::nullopt},
      {"text with a sign +", Value::String("+42"), std::nullopt},
      {"empty text", Value::String(""), std::nullopt},
      {"text beyond 64 bits", Value::String("99999999999999999999"), std::nullopt},
      {"list", Value::List({}), std::nullopt},
      {"null", Value::Null(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(ProductKeyID(&c.v), c.want);
  }
  // A null pointer stands for a key absent from the map, unlike the null value in the table above.
  EXPECT_EQ(ProductKeyID(nullptr), std::nullopt);
}

TEST(ProductLookup, WithoutWebDatabaseAnswersZeroAndKeepsNothing) {
  ProductLookup lookup([] { return std::shared_ptr<shared::db::Database>(); });
  EXPECT_EQ(lookup.Lookup(1, 2), Product{});
  // The key is the one Lookup(1, 2) builds; finding nothing there shows that a later call can
  // still ask a database once there is one.
  EXPECT_EQ(lookup.Kept("1_2"), std::nullopt);
}

TEST(ToJSON, ValuesAsGoWritesTheirDecodedForms) {
  // Folds both stages into one text, so a case can expect a failure of either: a map already fails
  // in ToJSON, whereas NaN passes it and fails only in Marshal.
  auto json = [](const Value& v) -> std::string {
    auto j = ToJSON(v);
    if (!j) return "error: " + j.error().text();
    auto text = lib::gojson::Marshal(*j);
    return text ? *text : "error: " + text.error().text();
  };
  EXPECT_EQ(json(Value::Int(-7)), "-7");
  EXPECT_EQ(json(Value::Double(1234.0)), "1234");
  EXPECT_EQ(json(Value::Double(1234.5)), "1234.5");
  EXPECT_EQ(json(Value::LongText("18446744073709551615")), "18446744073709551615");
  // Go's encoder escapes these three characters by default so that JSON can be embedded in HTML,
  // and the output has to match it byte for byte.
  EXPECT_EQ(json(Value::String("<b>&")), "\"\\u003cb\\u003e\\u0026\"");
  EXPECT_EQ(json(Value::Bytes("ab")), "\"YWI=\"");
  EXPECT_EQ(json(Value::List({Value::Int(1), Value::Null(), Value::Bool(true)})), "[1,null,true]");
  EXPECT_EQ(json(Value::Double(std::nan(""))), "error: json: unsupported value: NaN");
  EXPECT_EQ(json(Value::Map({{Value::String("a"), Value::Int(1)}})),
            "error: json: unsupported type: map[interface {}]interface {}");
  lib::hprose::DateTime t;
  t.year = 2024, t.month = 5, t.day = 6, t.hour = 7, t.minute = 8, t.second = 9;
  // With UTC set the result does not depend on the time zone of the machine running the test.
  t.utc = true;
  t.nanosecond = 500000000;
  EXPECT_EQ(json(Value::Time(t)), "\"2024-05-06T07:08:09.5Z\"");
}

TEST(ToArg, TextsAndIntegersKeepTheirKindOthersAreAbsent) {
  using K = shared::db::Arg::Kind;
  EXPECT_EQ(ToArg(Value::String("x")).kind(), K::kText);
  // An empty text stays a text and must not turn into null, which would read as an absent value.
  EXPECT_EQ(ToArg(Value::String("")).kind(), K::kText);
  EXPECT_EQ(ToArg(Value::Int(3)).kind(), K::kInt);
  // The next three cases step through the ranges of a long: 2^63 - 1 is signed, 2^64 - 1 unsigned,
  // and twenty nines fit neither and become null.
  EXPECT_EQ(ToArg(Value::LongText("9223372036854775807")).kind(), K::kInt);
  EXPECT_EQ(ToArg(Value::LongText("18446744073709551615")).kind(), K::kUint);
  EXPECT_EQ(ToArg(Value::LongText("99999999999999999999")).kind(), K::kNull);
  EXPECT_EQ(ToArg(Value::List({})).kind(), K::kNull);
  EXPECT_EQ(ToArg(Value::Double(1.5)).kind(), K::kDouble);
}

TEST(RegTimeOf, BlankForTAndNineteenCharacters) {
  EXPECT_EQ(RegTimeOf("2024-05-06 07:08:09"), "2024-05-06 07:08:09");
  // The cut after 19 characters drops the offset without converting the hour, so 07 stays 07.
  EXPECT_EQ(RegTimeOf("2024-05-06T07:08:09+08:00"), "2024-05-06 07:08:09");
  EXPECT_EQ(RegTimeOf(""), "");
}

}  // namespace
}  // namespace kovo::funcs
