#include "lib/hprose/service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace lib::hprose {
namespace {

struct DataValue {
  int64_t before = 0;
  int64_t value = 0;
  int64_t after = 0;
};
constexpr auto HproseRecord(const DataValue*) {
  return Record("DataValue", Field("before", &DataValue::before), Field("value", &DataValue::value),
                Field("after", &DataValue::after));
}

// The fixture methods of the conformance table.
void BindFixture(Service& s) {
  s.SetErrorDelay(std::chrono::milliseconds(0));
  s.Bind("Test", [](const std::string& str) { return "ok - " + str; });
  s.Bind("UserToken", [](uint64_t id) {
    return std::make_tuple(std::to_string(id), std::string("tok"));
  });
  s.Bind("ErrRes", []() -> std::expected<std::string, lib::Error> {
    return std::unexpected(lib::Error("bad thing"));
  });
  s.Bind("OnlyErr", []() -> std::expected<void, lib::Error> { return {}; });
  s.Bind("Nothing", [] {});
  s.Bind("Panic", []() -> std::string { throw std::runtime_error("kaboom"); });
  s.Bind("Bytes", [](const Bytes& a, const Bytes& b) { return Bytes{a.data + b.data}; });
  s.Bind("IntMap", [](const std::map<int64_t, int64_t>& m) { return m; });
  s.Bind("Map", [](const std::map<std::string, std::string>& m) { return m; });
  s.Bind("OpDataX", [] {
    std::map<int64_t, DataValue> m{{1001, DataValue{100, 5, 105}}};
    return std::make_tuple(std::string("ok"), m);
  });
  s.Bind("TwoNil", [] {
    return std::make_tuple(std::string("failed"), std::optional<std::map<int64_t, int64_t>>());
  });
}

std::string Call(const Service& s, std::string_view request, bool* delayed = nullptr) {
  Context ctx;
  return s.Handle(request, ctx, delayed);
}

TEST(ServiceConformance, RequestAndReplyBytes) {
  Service s;
  BindFixture(s);
  struct Case {
    const char* shows;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"function list: bound names in binding order", "z",
       "Fa11{s4\"Test\"s9\"UserToken\"s6\"ErrRes\"s7\"OnlyErr\"s7\"Nothing\"s5\"Panic\"s5\"Bytes\""
       "s6\"IntMap\"s3\"Map\"s7\"OpDataX\"s6\"TwoNil\"}z"},
      {"plain call", "Cs4\"Test\"a1{s3\"abc\"}z", "Rs8\"ok - abc\"z"},
      {"case-insensitive lookup, missing argument is zero", "Cs4\"TEST\"z", "Rs5\"ok - \"z"},
      {"UTF-16 length and a 4-byte u", "Cs4\"Test\"a1{u😀}z", "Rs7\"ok - 😀\"z"},
      {"d into uint64, two results as a list", "Cs9\"UserToken\"a1{d2147483648;}z",
       "Ra2{s10\"2147483648\"s3\"tok\"}z"},
      {"text into uint64", "Cs9\"UserToken\"a1{s3\"123\"}z", "Ra2{s3\"123\"s3\"tok\"}z"},
      {"final error result", "Cs6\"ErrRes\"z", "Es9\"bad thing\"z"},
      {"error-only result that is empty", "Cs7\"OnlyErr\"z", "Rnz"},
      {"no results", "Cs7\"Nothing\"z", "Rnz"},
      {"caught fatal error", "Cs5\"Panic\"z", "Es6\"kaboom\"z"},
      {"bytes parameter refuses a text", "Cs5\"Bytes\"a2{s3\"abc\"b2\"de\"}z",
       "Es31\"can't convert string to []uint8\"z"},
      {"text keys into integer keys", "Cs6\"IntMap\"a1{m2{s4\"1001\"5i1002;i-3;}}z",
       "Rm2{i1001;5i1002;i-3;}z"},
      {"the argument list is reference index 0",
       "Cs3\"Map\"a1{m2{s3\"app\"s4\"demo\"s3\"sig\"r3;}}z",
       "Rm2{s3\"app\"s4\"demo\"s3\"sig\"s4\"demo\"}z"},
      {"record written as an object", "Cs7\"OpDataX\"z",
       "Ra2{s2\"ok\"m1{i1001;c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{i100;5i105;}}}z"},
      {"missing map answered as null", "Cs6\"TwoNil\"z", "Ra2{s6\"failed\"n}z"},
      {"batch: one error does not stop it",
       "Cs4\"Test\"a1{s1\"a\"}Cs6\"ErrRes\"Cs4\"Test\"a1{s1\"b\"}z",
       "Rs6\"ok - a\"Es9\"bad thing\"Rs6\"ok - b\"z"},
      {"by-ref", "Cs4\"Test\"a1{s3\"abc\"}tz", "Rs8\"ok - abc\"Aa1{s3\"abc\"}z"},
      {"bad request tag", "X", "Es18\"Wrong Request: \r\nX\"z"},
      {"empty body", "", "Es3\"EOF\"z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(Call(s, c.request), c.reply);
  }
}

}  // namespace
}  // namespace lib::hprose
