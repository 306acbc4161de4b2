#include "lib/sync/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lib::sync {
namespace {

class Counter {
 public:
  void Add() {
    MutexLock lock(mu_);
    ++count_;
    cv_.NotifyAll();
  }
  // Waits until the count reaches `n`; false when the deadline passes first.
  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return count_ >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, WaitersSeeEveryAddOfSeveralThreads) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.Add();
    });
  }
  EXPECT_TRUE(counter.WaitFor(4000, std::chrono::seconds(60)));
  for (auto& t : threads) t.join();
  EXPECT_FALSE(counter.WaitFor(4001, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace lib::sync
