/*
 * Checks the conversion rules of APIResult and the map behaviour of APIReqParams through their
 * public methods. One table runs both typed getters over the same stored values, so a change to
 * either shows up per kind. The other tests compare whole outputs, which also fixes key order,
 * escaping and the handling of empty values.
 */
#include "internal/pkg/user/apiresult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovo::user {
namespace {

using V = lib::gojson::Value;

TEST(APIResult, GettersReadByKind) {
  APIResult r;
  r.Set("int", V::Int(7))
      .Set("float", V::Float64(7.9))
      .Set("negative", V::Float64(-2.9))
      .Set("three", V::Float64(3.0))
      .Set("quarter", V::Float64(0.25))
      .Set("big", V::Float64(1e21))
      .Set("tiny", V::Float64(1e-7))
      .Set("true", V::Bool(true))
      .Set("false", V::Bool(false))
      .Set("text", V::String("7.5"))
      .Set("list", V::Array({V::Int(1)}))
      .Set("map", V::Map({{"a", V::Int(1)}}))
      .Set("null", V::Null());
  struct Case {
    const char* key;
    int64_t want_int;
    std::string want_string;
  };
  // Each row gives both getters' answers for one key. "text" holds "7.5" and still gives 0,
  // because GetInt does not parse text.
  const Case cases[] = {
      {"int", 0, ""},  // an integer is not what GetInt reads
      {"float", 7, "7.9"},
      {"negative", -2, "-2.9"},  // toward zero
      {"three", 3, "3"},
      {"quarter", 0, "0.25"},
      {"big", std::numeric_limits<int64_t>::max(), "1000000000000000000000"},
      {"tiny", 0, "0.0000001"},
      {"true", 0, "true"},
      {"false", 0, "false"},
      {"text", 0, "7.5"},
      {"list", 0, ""},
      {"map", 0, ""},
      {"null", 0, ""},
      {"absent", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(r.GetInt(c.key), c.want_int);
    EXPECT_EQ(r.GetString(c.key), c.want_string);
  }
  EXPECT_EQ(r.GetString("big").size(), 22u);
  EXPECT_FALSE(r.Get("absent").has_value());
  // Stops the test before the dereference below if the key is missing. The kind check shows that
  // the 7 is stored as an integer although GetInt answers 0 for it.
  ASSERT_TRUE(r.Get("int").has_value());
  EXPECT_EQ(r.Get("int")->kind(), V::Kind::kInt);
}

TEST(APIResult, ToJSONSortsKeysAndEscapesHTML) {
  APIResult r;
  r.Set("zeta", V::Float64(0.5))
      .Set("alpha", V::String("<a&b>"))
      .Set("mid", V::Map({{"y", V::Bool(true)}, {"x", V::Int(-1)}}))
      .Set("list", V::Array({V::String("\u2028"), V::Null()}));
  EXPECT_EQ(r.ToJSON(),
            R"({"alpha":"\u003ca\u0026b\u003e","list":["\u2028",null],"mid":{"x":-1,"y":true},)"
            R"("zeta":0.5})");
  EXPECT_EQ(APIResult().ToJSON(), "{}");
  // One value that cannot be encoded empties the whole text, not just its own entry.
  r.Set("bad", V::Float64(std::nan("")));
  EXPECT_EQ(r.ToJSON(), "");
}

TEST(APIReqParams, GetSetDelAndURLValues) {
  APIReqParams p(platformsdk::handler::Params{{"id", "1"}});
  p.Set("msg", "hi");
  // Replaces the constructor's "1", so the list for "id" has one element.
  p.Set("id", "2");
  EXPECT_EQ(p.Get("id"), "2");
  EXPECT_EQ(p.Get("absent"), "");
  p.Del("msg");
  // Removing a key that is not there changes nothing.
  p.Del("absent");
  // An empty value still counts as present and yields a list holding one empty text.
  p.Set("to", "");
  const std::map<std::string, std::vector<std::string>> want{{"id", {"2"}}, {"to", {""}}};
  EXPECT_EQ(p.ToURLValues(), want);
}

}  // namespace
}  // namespace kovo::user
