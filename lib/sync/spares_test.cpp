#include "lib/sync/spares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace lib::sync {
namespace {

// What one thread keeps, another takes: the shards are one store.
TEST(Spares, WhatOneThreadKeepsAnotherTakes) {
  Spares<int> s(8);
  std::thread([&s] {
    for (int i = 0; i < 3; ++i) s.Keep(i);
  }).join();
  EXPECT_EQ(s.Count(), 3u);
  std::vector<int> got;
  while (std::optional<int> v = s.Take()) got.push_back(*v);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(s.Count(), 0u);
}

// Threads keeping and taking at once never hold more than the bound, and take only what was kept.
TEST(Spares, ManyThreadsStayWithinTheBound) {
  constexpr size_t kMax = 50;
  Spares<int> s(kMax);
  std::atomic<int> kept{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 3 == 2) {
          if (s.Take()) taken.fetch_add(1);
        } else {
          s.Keep(i);
          kept.fetch_add(1);
        }
        EXPECT_LE(s.Count(), kMax);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(s.Count(), kMax);
  size_t left = 0;
  while (s.Take()) ++left;
  EXPECT_LE(left + static_cast<size_t>(taken.load()), static_cast<size_t>(kept.load()));
  EXPECT_EQ(s.Count(), 0u);
}

}  // namespace
}  // namespace lib::sync
