/*
 * Exercises a string slot from one thread, where each result is fixed, and from competing threads,
 * where either side may arrive first. The waits of 10 and 60 seconds are upper bounds: a Put, Hand
 * or Close is expected to end them early.
 */
#include "lib/sync/one_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lib::sync {
namespace {

using namespace std::chrono_literals;
using Slot = OneSlot<std::string>;

TEST(OneSlot, PutHoldsOneValueUntilTaken) {
  Slot s;
  EXPECT_TRUE(s.Put("a"));
  EXPECT_FALSE(s.Put("b")) << "a second value has no room";
  auto got = s.TryTake();
  ASSERT_EQ(got.status, Slot::Status::kValue);
  EXPECT_EQ(*got.value, "a");
  EXPECT_EQ(s.TryTake().status, Slot::Status::kTimeout);
  EXPECT_TRUE(s.Put("c"));
}

TEST(OneSlot, CloseEndsWaitsButKeepsAValuePutBefore) {
  Slot s;
  ASSERT_TRUE(s.Put("kept"));
  s.Close();
  s.Close();
  EXPECT_FALSE(s.Put("late"));
  // Closed already, so Hand skips its wait loop and fails without spending the 10 ms.
  EXPECT_FALSE(s.Hand("late", 10ms));
  auto got = s.Take(10s);
  ASSERT_EQ(got.status, Slot::Status::kValue);
  EXPECT_EQ(*got.value, "kept");
  EXPECT_EQ(s.Take(10s).status, Slot::Status::kClosed);

  // A taker blocked in Take is woken by Close, well before its time-out.
  Slot t;
  // Close may run before or after Take blocks; both orders give kClosed, because Take checks the
  // closed state under the mutex before waiting.
  std::thread closer([&] { t.Close(); });
  const auto start = std::chrono::steady_clock::now();
  Slot::Taken r = t.Take(60s);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.status, Slot::Status::kClosed);
}

TEST(OneSlot, HandNeedsAWaitingTaker) {
  Slot s;
  EXPECT_FALSE(s.Hand("nobody", 0ms));
  EXPECT_EQ(s.TryTake().status, Slot::Status::kTimeout) << "a failed hand leaves nothing behind";
  std::atomic<bool> handed{false};
  // If Hand waits first, the arriving Take raises the taker count, changes the mark and wakes it.
  std::thread giver([&] { handed = s.Hand("v", 60s); });
  auto got = s.Take(60s);
  giver.join();
  EXPECT_TRUE(handed.load());
  ASSERT_EQ(got.status, Slot::Status::kValue);
  EXPECT_EQ(*got.value, "v");
}

TEST(OneSlot, EveryValueReachesExactlyOneTaker) {
  constexpr int kValues = 2000;
  Slot s;
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      for (;;) {
        auto got = s.Take(60s);
        if (got.status != Slot::Status::kValue) return;
        ++taken;
      }
    });
  }
  for (int i = 0; i < kValues; ++i) {
    while (!s.Put(std::to_string(i))) std::this_thread::yield();
  }
  while (s.TryTake().status == Slot::Status::kValue) ++taken;  // may race a taker; still once
  // Takers loop until a status other than kValue, so without Close they would sit out their 60 s
  // before join returns.
  s.Close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), kValues);
}

}  // namespace
}  // namespace lib::sync
