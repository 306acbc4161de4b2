/*
 * Opens two clients with one tag on databases 3 and 4, and checks that their prefixes differ and
 * that a key set on one database is absent from the other.
 */
#include "tests/support/redis.h"

#include <gtest/gtest.h>

namespace tests::support {
namespace {

TEST(TestRedis, EachOpenHasItsOwnPrefixOnTheChosenDatabase) {
  if (!RedisFromEnv()) GTEST_SKIP() << kNoRedis;
  auto a = TestRedis::Open(3, "support_test");
  auto b = TestRedis::Open(4, "support_test");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE((*a)->Key("k"), (*b)->Key("k"));
  EXPECT_TRUE((*a)->Key("k").starts_with("support_test:")) << (*a)->Key("k");
  ASSERT_TRUE((*a)->client().Set((*a)->Key("k"), "on 3"));
  // Same prefix on the other database: the key is not there.
  auto other = (*b)->client().Get((*a)->Key("k"));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(other->has_value());
  // A count of 1 confirms the key existed on database 3.
  EXPECT_EQ((*a)->client().Del({(*a)->Key("k")}).value_or(-1), 1);
}

}  // namespace
}  // namespace tests::support
