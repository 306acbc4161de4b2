/*
 * Checks the strict decoding rules by loading small YAML texts into two sample records and
 * comparing either the values or the exact error texts. Load is the common path: it parses,
 * decodes into a default-constructed Outer and passes on the record or the error. The last test
 * skips records and checks how bare scalars are typed. Since error texts are compared whole, a
 * change of wording in the decoder has to be made here too.
 */
#include "shared/cfgcenter/decode.h"

#include <gtest/gtest.h>

namespace shared::cfgcenter {
namespace {

struct Inner {
  static constexpr std::string_view kGoType = "test.Inner";
  std::string addr;
  int64_t database = 0;
};
template <class V>
void VisitFields(Inner& r, V& v) {
  v("addr", "Addr", r.addr);
  v("database", "Database", r.database);
}

// Its fields between them reach the decoder's branches for text, booleans, signed and unsigned
// integers, floats, lists, maps, optionals and nested records. kGoType is what makes the type
// satisfy the Record concept.
struct Outer {
  static constexpr std::string_view kGoType = "test.Outer";
  std::string port;
  bool debug = false;
  uint64_t user = 0;
  uint32_t small = 0;
  int32_t signed_small = 0;
  double limit = 0;
  std::vector<int64_t> ids;
  std::map<int64_t, int64_t> limits;
  std::optional<Inner> section;
  Inner plain;
};
template <class V>
void VisitFields(Outer& r, V& v) {
  v("port", "Port", r.port);
  v("debug", "Debug", r.debug);
  v("user", "User", r.user);
  v("small", "Small", r.small);
  v("signed_small", "SignedSmall", r.signed_small);
  v("limit", "Limit", r.limit);
  v("ids", "IDs", r.ids);
  v("limits", "Limits", r.limits);
  v("section", "Section", r.section);
  v("plain", "Plain", r.plain);
}

std::expected<Outer, lib::Error> Load(const std::string& yaml, std::string tag = "yaml") {
  // Starting from defaults lets a test tell a field that was left alone from one that was filled.
  Outer out;
  auto st = DecodeRecord(YAML::Load(yaml), tag, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

TEST(DecodeRecord, StrictKinds) {
  struct Case {
    const char* rule;
    std::string yaml;
    std::string want_error;  // "" = decodes
  };
  // The range cases sit one step outside their types: 4294967296 is 2^32, just past uint32, and
  // -2147483649 is just below the int32 minimum. In the unknown-keys case "Port: 5" also shows
  // that keys match by exact case, as an integer reaching the text field port would have failed.
  const Case cases[] = {
      {"quoted port", "port: \"9100\"", ""},
      {"bare number port fails", "port: 9100",
       "'port' expected type 'string', got unconvertible type 'int'"},
      {"bare true into text fails", "port: true",
       "'port' expected type 'string', got unconvertible type 'bool'"},
      {"plain word is text", "port: abc", ""},
      {"block scalar is text", "port: |\n  9100\n", ""},
      {"!!str tag is text", "port: !!str 9100", ""},
      {"YAML boolean", "debug: yes", ""},
      {"text into bool fails", "debug: \"true\"",
       "'debug' expected type 'bool', got unconvertible type 'string'"},
      {"number into bool fails", "debug: 1",
       "'debug' expected type 'bool', got unconvertible type 'int'"},
      {"whole number into float", "limit: 3", ""},
      {"float into float", "limit: 0.75", ""},
      {"text into float fails", "limit: \"0.75\"",
       "'limit' expected type 'float64', got unconvertible type 'string'"},
      {"float into int fails", "ids: [1.5]",
       "'ids[0]' expected type 'int64', got unconvertible type 'float64'"},
      {"non-negative into unsigned", "user: 42", ""},
      {"negative into unsigned fails", "user: -1", "cannot parse 'user', -1 overflows uint64"},
      {"too big for 32 bits", "small: 4294967296",
       "cannot parse 'small', 4294967296 overflows uint32"},
      {"too small for int32", "signed_small: -2147483649",
       "cannot parse 'signed_small', -2147483649 overflows int32"},
      {"scalar into list fails", "ids: 1", "'ids': source data must be an array or slice, got int"},
      {"text map key fails for int keys", "limits: {\"1001\": 5}",
       "'limits[1001]' expected type 'int64', got unconvertible type 'string'"},
      {"scalar into section fails", "section: x", "'section' expected a map, got 'string'"},
      {"nested kind error names the path", "plain: {database: \"1\"}",
       "'plain.database' expected type 'int64', got unconvertible type 'string'"},
      {"unknown keys are ignored", "nosuch: 1\nPort: 5", ""},
      {"null keeps zero", "port: ~\nsection:\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = Load(c.yaml);
    // Success is mapped to the empty string, so a single comparison covers both outcomes and a
    // failure prints the unexpected error.
    EXPECT_EQ(got ? "" : got.error().text(), c.want_error);
  }
}

// The ids cover the integer notations: 0o17 is 15, 010 is 8 by its leading zero, 0b11 is 3 and
// 1_000 is 1000. For user, 0x10 gives 16.
TEST(DecodeRecord, Values) {
  auto got = Load(R"(
port: "9100"
debug: on
user: 0x10
limit: 2
ids: [1, -2, 0o17, 010, 0b11, 1_000]
limits: {1001: 100, 1002: -500}
section: {addr: "127.0.0.1:6379", database: 1}
)");
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->port, "9100");
  EXPECT_TRUE(got->debug);
  EXPECT_EQ(got->user, 16u);
  EXPECT_DOUBLE_EQ(got->limit, 2.0);
  EXPECT_EQ(got->ids, (std::vector<int64_t>{1, -2, 15, 8, 3, 1000}));
  EXPECT_EQ(got->limits, (std::map<int64_t, int64_t>{{1001, 100}, {1002, -500}}));
  ASSERT_TRUE(got->section);
  EXPECT_EQ(got->section->addr, "127.0.0.1:6379");
  EXPECT_EQ(got->section->database, 1);
  // An absent key must leave the optional disengaged rather than create a default Inner.
  EXPECT_FALSE(Load("port: \"1\"")->section.has_value());
}

// With a tag name other than "yaml" the decoder still requires a mapping but visits no fields, so
// decoding succeeds and the defaults remain.
TEST(DecodeRecord, OtherTagNameMatchesNothing) {
  auto got = Load("port: \"9100\"\ndebug: true", "config");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, "");
  EXPECT_FALSE(got->debug);
}

TEST(Resolve, PlainScalars) {
  struct Case {
    std::string text;
    std::string go_type;
  };
  // The last entries are the near misses: "0x" has a prefix without digits and ends as text, while
  // "09" is no valid octal but does fit the float pattern. 18446744073709551615 is the uint64
  // maximum, too large for int.
  const Case cases[] = {
      {"~", "<nil>"},           {"null", "<nil>"},
      {"Off", "bool"},          {"Y", "bool"},
      {"-12", "int"},           {"+7", "int"},
      {"0x1F", "int"},          {"18446744073709551615", "uint64"},
      {"1e3", "float64"},       {".5", "float64"},
      {"-.inf", "float64"},     {".NaN", "float64"},
      {"2001-12-14", "string"}, {"1.2.3.4", "string"},
      {"0x", "string"},         {"09", "float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Placing the text unquoted after a key makes it a plain scalar, so the plain rules apply to
    // it. The node shares ownership of the parsed tree and outlives the temporary document.
    YAML::Node n = YAML::Load("v: " + c.text)["v"];
    EXPECT_EQ(GoTypeOf(n), c.go_type);
  }
}

}  // namespace
}  // namespace shared::cfgcenter
