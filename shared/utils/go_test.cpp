/*
 * Exercises the elastic pool behind `Go`, the bounded channel `Chan` and the refusal log of
 * `TaskStarter`. The pool tests share the process's one pool: they pass results back through a
 * channel and read `GetGoStats` to see threads appear, go idle and end. Where a test shortens the
 * pool's idle timeout, it puts one minute back before it ends, since later tests run on the same
 * pool. Waits on another thread's result are mostly time-limited, so that a lost task shows as a
 * failed check.
 */
#include "shared/utils/go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/sync/pool.h"
#include "shared/utils/chan.h"

namespace shared::utils {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds; bounded so a fault fails the test instead of hanging it.
template <class Pred>
bool Eventually(Pred pred) {
  // 2000 rounds of 5 ms give about ten seconds. The call after the loop still counts a state
  // reached during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// No task can finish before all 200 have started, so a pool that queued even one of them behind
// the others would never get past `all_started.wait()`.
TEST(Go, BlockingTasksAllRunAtOnce) {
  constexpr int kTasks = 200;
  std::latch all_started(kTasks);
  std::latch release(1);
  // Room for every result, so no task blocks again in `Send` after the release.
  Chan<int> done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&, i] {
      all_started.count_down();
      release.wait();  // every task blocks until all of them run
      done.Send(i);
    });
  }
  all_started.wait();
  release.count_down();
  std::set<int> seen;
  for (int i = 0; i < kTasks; ++i) {
    auto v = done.RecvFor(30s);
    ASSERT_TRUE(v.has_value()) << "only " << seen.size() << " tasks finished";
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTasks));
  // At least, not exactly: threads left idle by earlier tests are counted too.
  EXPECT_GE(GetGoStats().threads, static_cast<size_t>(kTasks));
}

// The test starts from zero threads because it later expects exactly one; a leftover idle thread
// could take a task and give another id.
TEST(Go, IdleThreadsAreReusedThenRetire) {
  // Let the threads of other tests retire first.
  lib::sync::SharedPool().SetIdleTimeout(50ms);
  ASSERT_TRUE(Eventually([] { return GetGoStats().threads == 0; }));
  lib::sync::SharedPool().SetIdleTimeout(std::chrono::minutes(1));

  Chan<std::thread::id> ids(1);
  Go([&] { ids.Send(std::this_thread::get_id()); });
  const auto first = ids.RecvFor(10s);
  ASSERT_TRUE(first.has_value());
  // The id arrives while its task is still ending. Without this wait the next `Go` could find no
  // idle thread and start a second one.
  ASSERT_TRUE(Eventually([] { return GetGoStats().idle == 1; }));
  for (int i = 0; i < 20; ++i) {
    Go([&] { ids.Send(std::this_thread::get_id()); });
    const auto again = ids.RecvFor(10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(Eventually([] { return GetGoStats().idle == 1; }));
  }
  EXPECT_EQ(GetGoStats().threads, 1u);

  lib::sync::SharedPool().SetIdleTimeout(50ms);
  EXPECT_TRUE(Eventually([] { return GetGoStats().threads == 0; }));
  lib::sync::SharedPool().SetIdleTimeout(std::chrono::minutes(1));
}

TEST(Go, TasksMayStartTasks) {
  Chan<int> done(1);
  Go([&] { Go([&] { done.Send(7); }); });
  EXPECT_EQ(done.RecvFor(10s), 7);
}

TEST(GoDeathTest, AnEscapingExceptionEndsTheProcess) {
  // This style runs the test in a freshly executed process; a plain fork of a process with pool
  // threads would carry over only the forking thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sleep keeps the child inside the statement until the task's exception ends the process.
  // The empty pattern accepts whatever is written to standard error.
  EXPECT_DEATH(
      {
        Go([] { throw std::runtime_error("boom"); });
        std::this_thread::sleep_for(10s);
      },
      "");
}

TEST(Chan, SendAndReceiveInOrder) {
  Chan<int> c(3);
  EXPECT_EQ(c.Cap(), 3u);
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.Send(3));
  EXPECT_FALSE(c.TrySend(4));  // full
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.RecvFor(1s), 3);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  EXPECT_EQ(c.RecvFor(1ms), std::nullopt);  // time-out
}

TEST(Chan, ZeroCapacityHoldsOne) {
  Chan<int> c(0);
  EXPECT_EQ(c.Cap(), 1u);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_FALSE(c.TrySend(2));
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    c.Send(2);
    sent = true;
  });
  // A slow machine cannot fail this check: a sender that has not run yet also leaves `sent` false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // still blocked: the queue is full
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.RecvFor(10s), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

// A run of refusals writes its first with the reason and its count once a task starts again or
// the run is flushed; a run of one refusal has no count line.
TEST(TaskStarter, LogsARunOfRefusalsOnce) {
  struct Case {
    const char* why;
    int refused;
    bool flush;  // the run ends by Flush instead of a start
    std::vector<std::string> lines;
  };
  const std::string first = "here: cannot start a task: " +
                            std::string(std::system_error(EAGAIN, std::generic_category()).what());
  const Case cases[] = {
      {"three, then a start", 3, false, {first, "here: 2 more tasks could not start"}},
      {"three, then flushed", 3, true, {first, "here: 2 more tasks could not start"}},
      {"one, then a start", 1, false, {first}},
      {"none, flushed", 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // `fetch_sub` returns the value before the subtraction: with 3, the calls see 3, 2 and 1 and
    // throw, and the fourth sees 0 and runs its task.
    std::atomic<int> refuse{c.refused};
    std::vector<std::string> lines;
    TaskStarter tasks(
        "here",
        [&](std::function<void()> fn) {
          // The starter throws as a failed thread start would, or runs the task inline, so `ran`
          // and `lines` need no lock.
          if (refuse.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category());
          fn();
        },
        [&](const std::string& line) { lines.push_back(line); });
    for (int i = 0; i < c.refused; ++i) EXPECT_FALSE(tasks.Start([] { FAIL(); }));
    int ran = 0;
    if (c.flush) {
      tasks.Flush();
      tasks.Flush();  // nothing left to tell
    } else {
      EXPECT_TRUE(tasks.Start([&] { ++ran; }));
      EXPECT_EQ(ran, 1);
    }
    // The run has already ended here, so this start must add no line: the case of three refusals
    // stays at two lines.
    EXPECT_TRUE(tasks.Start([&] { ++ran; }));  // a new run would start from here
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Chan, CloseWakesWaitersAndDrains) {
  Chan<std::string> c(2);
  ASSERT_TRUE(c.Send("left"));
  std::thread receiver;
  {
    Chan<int> empty(1);
    // Starts with a value, so that the empty result below must come from `Recv`.
    std::optional<int> got = 5;
    std::thread t([&] { got = empty.Recv(); });
    std::this_thread::sleep_for(10ms);
    empty.Close();
    t.join();
    EXPECT_EQ(got, std::nullopt);
  }
  c.Close();
  c.Close();
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Send("late"));
  EXPECT_FALSE(c.TrySend("late"));
  EXPECT_EQ(c.Recv(), "left");  // queued values are still handed out
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.RecvFor(1h), std::nullopt);  // closed: no wait

  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  // -1 stands for a `Send` that has not returned; a `Send` woken by `Close` must give 0.
  std::atomic<int> result{-1};
  std::thread blocked([&] { result = full.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  full.Close();
  blocked.join();
  EXPECT_EQ(result, 0);
}

TEST(Chan, ManySendersAndReceivers) {
  Chan<int> c(4);
  constexpr int kPerSender = 500;
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerSender; ++i) c.Send(i);
    });
  }
  std::atomic<int> received{0};
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (auto v = c.Recv()) {
        sum += *v;
        // Whoever takes the 2000th value closes the channel, which ends the other receivers'
        // loops. By then all values are received, so none is lost.
        if (++received == 4 * kPerSender) c.Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 4 * (kPerSender * (kPerSender + 1) / 2));
}

}  // namespace
}  // namespace shared::utils
