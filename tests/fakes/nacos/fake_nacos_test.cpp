// The fake Nacos over a long run: with a window its record keeps the latest requests and no more,
// and counts look at what the window holds.
#include "tests/fakes/nacos/fake_nacos.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tests::fakes::nacos {
namespace {

TEST(FakeNacosWindow, RecordKeepsTheLatestRequests) {
  Options options;
  options.max_requests = 4;
  FakeNacos fake(options);
  ASSERT_TRUE(fake.Start().has_value());
  httplib::Client http("127.0.0.1", fake.port());
  for (int i = 0; i < 25; ++i) {
    const std::string service = i < 22 ? "old" : "new";
    auto r =
        http.Get(std::string(kListPath) + "?serviceName=" + service + "&n=" + std::to_string(i));
    ASSERT_TRUE(r) << i;
  }
  const std::vector<Request> kept = fake.Requests();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front().Param("n"), "21");
  EXPECT_EQ(kept.back().Param("n"), "24");
  EXPECT_EQ(fake.ListCount("old"), 1);
  EXPECT_EQ(fake.ListCount("new"), 3);
  EXPECT_TRUE(
      fake.WaitForRequests([](const Request& r) { return r.Param("n") == "24"; }, 1).has_value());
}

}  // namespace
}  // namespace tests::fakes::nacos
