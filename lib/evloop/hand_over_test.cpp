#include "lib/evloop/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lib::evloop {
namespace {

TEST(HandOver, Transitions) {
  HandOver h;
  EXPECT_EQ(h.Running(), 0u);

  // A call that ends before anyone looks: the holder keeps the loop.
  uint64_t a = h.Begin();
  EXPECT_EQ(h.Running(), a);
  EXPECT_TRUE(h.End(a));
  EXPECT_EQ(h.Running(), 0u);
  EXPECT_FALSE(h.TakeOver(a));  // too late: the call has ended

  // A call taken over: the new thread holds the loop, the caller's thread leaves it.
  uint64_t b = h.Begin();
  EXPECT_GT(b, a);
  EXPECT_TRUE(h.TakeOver(b));
  EXPECT_EQ(h.Running(), 0u);
  EXPECT_FALSE(h.TakeOver(b));  // a second fresh thread for the same call leaves

  // The new holder's own call is not mistaken for the old one.
  uint64_t c = h.Begin();
  EXPECT_FALSE(h.End(b));  // the old caller learns only now that it lost the loop
  EXPECT_EQ(h.Running(), c);
  EXPECT_FALSE(h.TakeOver(b));
  EXPECT_TRUE(h.End(c));
}

TEST(HandOverDeathTest, BrokenOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HandOver h;
        h.Begin();
        h.Begin();
      },
      "Begin while a call runs");
  EXPECT_DEATH(
      {
        HandOver h;
        (void)h.End(2);  // an even number is never a call
      },
      "End out of order");
}

TEST(HandOver, ExactlyOneOfEndAndTakeOverWinsEachCall) {
  HandOver h;
  constexpr int kCalls = 20000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (uint64_t c = h.Running(); c != 0 && h.TakeOver(c)) {
        taken.fetch_add(1);
      }
    }
  });
  int kept = 0;
  for (int i = 0; i < kCalls; ++i) {
    uint64_t c = h.Begin();
    if (h.End(c)) ++kept;
  }
  done = true;
  watcher.join();
  EXPECT_EQ(kept + taken.load(), kCalls);
}

}  // namespace
}  // namespace lib::evloop
