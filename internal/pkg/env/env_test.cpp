/*
 * Checks the text reports, the one-counter-per-name rule under concurrent use, and the totals of
 * sharded counters. The threaded tests join before they read, so the expected sums are exact.
 */
#include "internal/pkg/env/env.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovo::env {
namespace {

TEST(StatsCount, ReportWithTimesListsEveryNameHighestFirst) {
  statsCount calls;
  statsCount times;
  calls.Init("Idle");  // bound but never called: listed with 0
  calls.Init("Busy").Add(4);
  calls.Init("Once").Add(1);
  times.Init("Busy").Add(10);  // 10 ms over 4 calls: the average truncates to 2
  // "Once" has no time entry: its total and average are 0.
  EXPECT_EQ(calls.ToString(times),
            "Busy : 4 (avg: 2 ms, total: 10 ms)\n"
            "Once : 1 (avg: 0 ms, total: 0 ms)\n"
            "Idle : 0 (avg: 0 ms, total: 0 ms)\n");
}

TEST(StatsCount, ReportWithoutTimesSkipsZeroCounts) {
  statsCount conns;
  conns.Init("10.0.0.1").Add(2);
  conns.Init("10.0.0.2").Add(1);
  conns.Init("10.0.0.2").Add(-1);  // closed again: stays in the map at 0
  conns.Init("10.0.0.3").Add(3);
  EXPECT_TRUE(conns.Has("10.0.0.2"));
  // Insertion order is .1, .2, .3; the output shows the sort by count and the dropped zero.
  EXPECT_EQ(conns.ToStringWithoutTimeCounter(), "10.0.0.3 : 3\n10.0.0.1 : 2\n");
  EXPECT_EQ(statsCount().ToStringWithoutTimeCounter(), "");
  // The map being reported chooses the lines; names found only in the time counter add none.
  EXPECT_EQ(statsCount().ToString(conns), "");
}

TEST(StatsCount, InitKeepsOneCounterPerNameAcrossThreads) {
  statsCount m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m] {
      // Each of the 8 threads adds 500 times to each name, hence 4000. A second counter created
      // for a name would lose some of them.
      for (int i = 0; i < 1000; ++i) m.Init(i % 2 ? "a" : "b").Add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Find("a")->Get(), 4000);
  EXPECT_EQ(m.Find("b")->Get(), 4000);
  EXPECT_EQ(m.Find("c"), nullptr);
}

TEST(InProgress, ACallLeavesOnTheShardItEnteredWhereverItEnds) {
  InProgress count;
  std::vector<size_t> shards(64);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < shards.size(); ++t) {
    // Each thread writes its own element, so the vector needs no lock.
    threads.emplace_back([&, t] { shards[t] = count.Enter(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.Get(), 64);
  // The calls end on other threads than they started on.
  threads.clear();
  for (size_t t = 0; t < shards.size(); ++t) {
    // Each thread leaves on the shard its neighbour entered; over all threads every entered shard
    // is left once.
    threads.emplace_back([&, t] { count.Leave(shards[(t + 1) % shards.size()]); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.Get(), 0);
}

TEST(ShardedCounter, SumsEveryThreadsAdds) {
  ShardedCounter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&c, t] {
      // Eight odd threads add 3 and eight even ones subtract 1, so the total is 24000 - 8000 =
      // 16000.
      for (int i = 0; i < 1000; ++i) c.Add(t % 2 ? 3 : -1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Get(), 8 * 3000 - 8 * 1000);
}

}  // namespace
}  // namespace kovo::env
