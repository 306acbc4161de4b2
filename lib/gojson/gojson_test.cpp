/*
 * Pins the JSON writer to exact output: most tests loop over a table of inputs, turn each into a
 * Value and compare what Marshal returns. Encode carries the success path, while the tests for
 * non-finite floats and excess depth call Marshal directly to see the error text. Login and User
 * play the part of caller-defined records that convert through their own GoJSON functions. Later
 * tests cover parsed nlohmann documents and the nesting limits, tried on both sides of the
 * boundary. The tests share no mutable state, so they can run in any order.
 */
#include "lib/gojson/gojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace lib::gojson {
namespace {

std::string Encode(const Value& v) {
  auto r = Marshal(v);
  // The streamed message is evaluated only when the check fails, so error() is not touched on a
  // result that holds a value. The check does not stop the test; the placeholder returned below
  // then makes the caller's comparison fail as well.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or("<error>");
}

// Expected texts are what Go's json.Marshal writes for the same Go value.
TEST(Marshal, StringsAreEscapedAsGoEscapesThem) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the control-character case begins with a NUL
    // byte and would otherwise be read as empty.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"html", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"multi-byte kept", "é中😀", "\"é中😀\""},
      {"literal replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"bad lead byte", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"cut short", "a\xe4\xb8", R"("a\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest rune", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(Value(c.in)), c.want);
  }
}

TEST(Marshal, FloatsUseGoShortestForm) {
  struct Case {
    double f;
    int bits;
    const char* want;
  };
  // The same number can need different texts at each width: 0.1 rounded to a float is "0.1" at 32
  // bits but "0.10000000149011612" at 64. 16777217 is 2^24 + 1, which a float cannot hold, so it
  // becomes 16777216. 1e-6 and 1e20 stay in plain notation, while 1e-7 and 1e21 switch to an
  // exponent.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {3.14, 64, "3.14"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.5e21, 64, "1.5e+21"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {-1.23456789e-7, 64, "-1.23456789e-7"},
      {1e-10, 64, "1e-10"},
      {1.5e300, 64, "1.5e+300"},
      {5e-324, 64, "5e-324"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      {0.30000000000000004, 64, "0.30000000000000004"},
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(0.1), 64, "0.10000000149011612"},
      {static_cast<float>(3.14), 32, "3.14"},
      {static_cast<float>(1e-7), 32, "1e-7"},
      {static_cast<float>(1e21), 32, "1e+21"},
      {static_cast<float>(16777217.0), 32, "16777216"},
      {std::numeric_limits<float>::max(), 32, "3.4028235e+38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The 32-bit entries were rounded to float before being widened into the table, so narrowing
    // them back loses nothing.
    const Value v = c.bits == 32 ? Value::Float32(static_cast<float>(c.f)) : Value::Float64(c.f);
    EXPECT_EQ(Encode(v), c.want);
  }
}

TEST(Marshal, NonFiniteFloatsAreUnsupported) {
  struct Case {
    Value v;
    const char* want;
  };
  // The last case hides the NaN in a map inside an array, to show that one bad leaf fails the
  // whole document.
  const Case cases[] = {
      {Value::Float64(std::nan("")), "json: unsupported value: NaN"},
      {Value::Float64(HUGE_VAL), "json: unsupported value: +Inf"},
      {Value::Float32(-HUGE_VALF), "json: unsupported value: -Inf"},
      {Value::Array({1, Value::Map({{"x", std::nan("")}})}), "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    auto r = Marshal(c.v);
    // Must be an ASSERT: error() may not be called on a result that holds a value, so the test has
    // to stop here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

struct Login {
  int64_t since;
};
// Found by argument-dependent lookup from Encoder's primary template, which also makes
// std::optional<Login> encodable for the field in User.
Value GoJSON(const Login& l) { return Value::Object({{"since", l.since}}); }

struct User {
  uint32_t uid = 0;
  std::string name;
  std::vector<uint8_t> avatar;
  std::optional<Login> login;
  std::map<int, int64_t> props;
  float score = 0;
};
// The calls fix the order of the output fields. Score alone is left out when zero; an empty
// avatar, login or props still appears, as "", null or {}.
Value GoJSON(const User& u) {
  Value v = Value::Object({{"uid", u.uid}, {"name", u.name}});
  v.Add("avatar", u.avatar).Add("LoginData", u.login).Add("props", u.props);
  v.AddOmitEmpty("score", u.score);
  return v;
}

TEST(Marshal, RecordsKeepFieldOrderAndMapsSortKeysAsTexts) {
  // The three avatar bytes are base64 "aGkh" without padding. The integer keys become texts before
  // sorting, so 10 lands between 1 and 2.
  User u{.uid = 7,
         .name = "张三<",
         .avatar = {'h', 'i', '!'},
         .login = std::nullopt,
         .props = {{2, 5}, {10, -1}, {1, 0}}};
  EXPECT_EQ(Encode(u), R"({"uid":7,"name":"张三\u003c","avatar":"aGkh","LoginData":null,)"
                       R"("props":{"1":0,"10":-1,"2":5}})");
  u.login = Login{99};
  u.avatar.clear();
  u.props.clear();
  u.score = 1.5f;
  EXPECT_EQ(Encode(u), R"({"uid":7,"name":"张三\u003c","avatar":"","LoginData":{"since":99},)"
                       R"("props":{},"score":1.5})");
  std::shared_ptr<User> none;
  EXPECT_EQ(Encode(none), "null");
}

TEST(Marshal, BuiltInKinds) {
  struct Case {
    const char* name;
    Value v;
    const char* want;
  };
  // Iteration order here is unspecified, so a fixed expected text relies on the writer's sort.
  // That sort is by byte, which puts "B" (0x42) ahead of "a" (0x61).
  const std::unordered_map<std::string, bool> flags = {{"b", true}, {"a", false}, {"B", true}};
  const Case cases[] = {
      {"null", Value(), "null"},
      {"bools", Value::Array({true, false}), "[true,false]"},
      {"int64 bounds",
       Value::Array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       "[-9223372036854775808,9223372036854775807]"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"small ints", Value::Array({int8_t{-1}, uint8_t{255}, int16_t{-3}, uint16_t{65535}}),
       "[-1,255,-3,65535]"},
      {"empty vector", std::vector<int>{}, "[]"},
      {"nil slice", std::optional<std::vector<int>>{}, "null"},
      {"bytes padded", std::vector<uint8_t>{0xfb, 0xff}, R"("+/8=")"},
      {"byte array is a list", std::array<uint8_t, 2>{1, 2}, "[1,2]"},
      {"unordered map sorted", flags, R"({"B":true,"a":false,"b":true})"},
      {"map key escaped", std::map<std::string, int>{{"<&>", 1}}, R"({"\u003c\u0026\u003e":1})"},
      {"map duplicate keys keep the last", Value::Map({{"k", 1}, {"a", 2}, {"k", 3}}),
       R"({"a":2,"k":3})"},
      {"object keeps duplicates in order", Value::Object({{"k", 1}, {"a", 2}}), R"({"k":1,"a":2})"},
      {"nested", std::vector<std::vector<std::string>>{{"a"}, {}}, R"([["a"],[]])"},
      {"c string", "x", R"("x")"},
      {"null c string", static_cast<const char*>(nullptr), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.v), c.want);
  }
}

TEST(Value, OmitEmptyFollowsGoRules) {
  struct Case {
    Value v;
    bool empty;
  };
  const Case cases[] = {
      {Value(), true},
      {false, true},
      {true, false},
      {0, true},
      {uint64_t{0}, true},
      {-0.0, true},
      {0.5, false},
      {"", true},
      {" ", false},
      {std::vector<int>{}, true},
      {std::vector<int>{0}, false},
      {Value::Map(), true},
      {Value::Object(), false},
      {Value::Bytes(""), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // These cases have no names, so the index identifies a failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].v.IsEmpty(), cases[i].empty);
  }
  Value obj = Value::Object();
  // Both "a" and "c" are zero, but only "a" is dropped, since plain Add does not test for
  // emptiness.
  obj.AddOmitEmpty("a", 0).AddOmitEmpty("b", 1).Add("c", 0);
  EXPECT_EQ(Encode(obj), R"({"b":1,"c":0})");
}

TEST(Marshal, ParsedDocumentsAreWrittenAsGoWritesDecodedValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1.5,"x<",null,true,-2]})", R"({"a":[1.5,"x\u003c",null,true,-2],"b":1})"},
      {R"(1.0)", "1"},
      {R"(1e-7)", "1e-7"},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"({ "z" : { "y" : [ ] , "x" : { } } })", R"({"z":{"x":{},"y":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(nlohmann::json::parse(c.in)), c.want);
    // ordered_json remembers the source order, yet the same sorted text is expected because its
    // objects also become maps.
    EXPECT_EQ(Encode(nlohmann::ordered_json::parse(c.in)), c.want);
  }
  // Built directly because JSON text has no binary form to parse.
  EXPECT_EQ(Encode(nlohmann::json::binary({1, 2, 3})), R"("AQID")");
}

// Wraps `v` in one more array without copying it.
Value Wrap(Value v) {
  std::vector<Value> items;
  // An initializer list would copy its element, and with it the whole chain built so far, at each
  // of the thousands of steps.
  items.push_back(std::move(v));
  return Value::Array(std::move(items));
}

TEST(Marshal, DeepNestingIsRefused) {
  Value v;
  // The innermost null is not a level, so this makes exactly 10000 nested arrays, the deepest
  // accepted; one more wrap below tips it over.
  for (int i = 0; i < 10000; ++i) v = Wrap(std::move(v));
  EXPECT_TRUE(Marshal(v).has_value());
  v = Wrap(std::move(v));
  auto r = Marshal(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: exceeded max depth");
}

TEST(FromNlohmann, DeepDocumentsAreCutOff) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const Value v = FromNlohmann(nlohmann::json::parse(deep));
  EXPECT_TRUE(Marshal(v).has_value());
  int depth = 0;
  // Follows the first element down until the null that replaced the 10001st array, so the count is
  // the number of arrays kept.
  for (const Value* p = &v; p->kind() == Value::Kind::kArray; p = &p->items()[0]) ++depth;
  EXPECT_EQ(depth, 10000);
}

TEST(NestingWithin, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int max;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[{}]", 1, false},
      {"[{}, [], {}]", 2, true},
      {R"(["[[[[", "\\\"[[["])", 1, true},
      {R"({"a\"[": [[]]})", 3, true},
      {R"({"a\"[": [[]]})", 2, false},
      {std::string(512, '[') + std::string(512, ']'), 512, true},
      {std::string(513, '{'), 512, false},
      {std::string(100000, '['), 512, false},
  };
  for (const Case& c : cases) {
    // Shortened so that a failure does not print a text of up to 100000 brackets.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(NestingWithin(c.text, c.max), c.within);
  }
}

}  // namespace
}  // namespace lib::gojson
