// The data operation methods' own decisions that need no store: the calling application, its
// data rights ahead of any user lookup or lock, the extra log field names and the wire form of a
// changed value. The store's side (user, lock, operation) runs in the whole-process tests.
#include "internal/pkg/funcs/dataops.h"

#include <gtest/gtest.h>

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/user/testing/offline_ends_test_support.h"
#include "lib/hprose/writer.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Context;
using lib::hprose::Value;

class OpDataXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No reachable lock and no database: a call that got past the rights would answer
    // "user not exist", so every refusal below is known to come before the user is loaded.
    auto config = std::make_shared<cfg::Config>();
    app::App a;
    a.Name = "Shop";
    a.AllowData = {15, 1001};
    a.DisableData = {16};
    a.DataLimit = {{15, 100}};
    config->Apps["shop"] = a;
    config_ = config;
  }

  // The answer of OpDataX for a call admitted for `app`.
  std::tuple<std::string, std::optional<DataResult>> Call(std::string_view app,
                                                          const DataValues& data) {
    callctx::CallRecord record;
    record.config = config_;
    record.app = app;
    Context ctx("127.0.0.1:40000");
    callctx::CallRecord* p = &record;
    ctx.Set(callctx::kCallKey, p);
    return OpDataX(ends_.data, "add", Value::Int(90001), data, 0, {}, &ctx);
  }

  std::shared_ptr<const cfg::Config> config_;
  user::OfflineEnds ends_;
};

TEST_F(OpDataXTest, RefusalsComeBeforeTheUser) {
  struct Case {
    const char* rule;
    std::string app;
    DataValues data;
    std::string want;
  };
  const Case cases[] = {
      {"empty app (argument-map call)", "", {{15, 1}}, "app not exist"},
      {"unknown app", "nosuch", {{15, 1}}, "app not exist"},
      {"disabled id", "shop", {{16, 1}}, "禁止操作道具: 16"},
      {"id not allowed", "shop", {{17, 1}}, "未被授权操作道具: 17"},
      {"above the limit", "shop", {{15, 101}}, "道具操作超限: 15"},
      {"at the limit passes to the user", "shop", {{15, 100}}, "user not exist"},
      {"a deduction passes the limit", "shop", {{15, -500}}, "user not exist"},
      {"an empty map passes the rights", "shop", {}, "user not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto [msg, result] = Call(c.app, c.data);
    EXPECT_EQ(msg, c.want);
    EXPECT_FALSE(result.has_value());
  }
}

TEST(OpDataX, WithoutCallContextNoApplication) {
  user::OfflineEnds ends;
  auto [msg, result] = OpDataX(ends.data, "add", Value::Int(90001), {{15, 1}}, 0, {"a"}, nullptr);
  EXPECT_EQ(msg, "app not exist");
  EXPECT_FALSE(result.has_value());
  // A context that did not pass the gate carries no record either.
  Context ctx("127.0.0.1:1");
  std::tie(msg, result) = OpDataX(ends.data, "add", Value::Int(90001), {{15, 1}}, 0, {}, &ctx);
  EXPECT_EQ(msg, "app not exist");
}

TEST(ExtLogFields, NamesCountFromTheSecond) {
  EXPECT_TRUE(ExtLogFields({}).empty());
  EXPECT_EQ(ExtLogFields({"a", "b", "c"}),
            (std::map<std::string, std::string>{{"ext", "a"}, {"ext2", "b"}, {"ext3", "c"}}));
  std::vector<std::string> many(12, "x");
  auto fields = ExtLogFields(many);
  EXPECT_EQ(fields.size(), 12u);
  EXPECT_TRUE(fields.contains("ext12"));
  EXPECT_FALSE(fields.contains("ext1"));
}

TEST(DataValueWire, ObjectOfClassDataValueInFieldOrder) {
  std::string out;
  lib::hprose::Writer w(out);
  lib::hprose::bind_internal::Encode(
      w, std::make_tuple(std::string("ok"),
                         std::optional<DataResult>(DataResult{{15, user::DataValue{10, 5, 15}}})));
  EXPECT_EQ(
      out, "a2{s2\"ok\"m1{i15;c9\"DataValue\"3{s6\"before\"s5\"value\"s5\"after\"}o0{i10;5i15;}}}");
  out.clear();
  lib::hprose::Writer w2(out);
  lib::hprose::bind_internal::Encode(
      w2, std::make_tuple(std::string("failed"), std::optional<DataResult>()));
  EXPECT_EQ(out, "a2{s6\"failed\"n}");
}

}  // namespace
}  // namespace kovo::funcs
