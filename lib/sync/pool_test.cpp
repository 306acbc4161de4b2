/*
 * Checks that blocked tasks each get a thread, and that an idle thread is reused until its
 * time-out. Tasks capture locals by reference on detached threads, so each test waits for the pool
 * to go idle before those locals die.
 */
#include "lib/sync/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace lib::sync {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds; bounded so a fault fails the test instead of hanging it.
template <class Pred>
bool Eventually(Pred pred) {
  // 4000 sleeps of 5 ms allow at least 20 s.
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Pool, BlockingTasksAllRunAtOnce) {
  constexpr int kTasks = 100;
  Pool pool;
  std::latch all_started(kTasks);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Run([&] {
      all_started.count_down();
      release.wait();  // every task blocks until all of them run
      done.fetch_add(1);
    });
  }
  all_started.wait();
  EXPECT_EQ(pool.GetStats().threads, static_cast<size_t>(kTasks));
  release.count_down();
  // A thread counts as idle only after its task returned, so done is already 100 here.
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().idle == static_cast<size_t>(kTasks); }));
  EXPECT_EQ(done.load(), kTasks);
}

TEST(Pool, IdleThreadIsReusedThenRetires) {
  Pool pool;
  std::atomic<std::thread::id> last{};
  std::atomic<int> done{0};
  auto task = [&] {
    last = std::this_thread::get_id();
    done.fetch_add(1);
  };
  pool.Run(task);
  // Waiting for done alone would leave a gap before the thread turns idle, in which the next Run
  // would start a second thread.
  ASSERT_TRUE(Eventually([&] { return done.load() == 1 && pool.GetStats().idle == 1; }));
  const std::thread::id first = last.load();
  for (int i = 2; i <= 10; ++i) {
    pool.Run(task);
    ASSERT_TRUE(Eventually([&] { return done.load() == i && pool.GetStats().idle == 1; }));
    EXPECT_EQ(last.load(), first);
  }
  EXPECT_EQ(pool.GetStats().threads, 1u);
  // Under the default minute the thread would outlast Eventually's bound of roughly 20 s.
  pool.SetIdleTimeout(20ms);  // applies to the thread already waiting
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().threads == 0; }));
}

}  // namespace
}  // namespace lib::sync
