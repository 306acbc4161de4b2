#include "lib/sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(SharedMutex, ReadersShareItAndAWriterWaitsForThemAll) {
  SharedMutex mu;
  std::atomic<bool> held{false}, release{false}, wrote{false};
  std::thread reader([&] {
    ReaderMutexLock lock(mu);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  { ReaderMutexLock second(mu); }  // taken while the first reader still holds it
  std::thread writer([&] {
    WriterMutexLock lock(mu);
    wrote = true;
  });
  EXPECT_FALSE(wrote);  // the first reader still holds it
  release = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote);
}

}  // namespace
}  // namespace lib::sync
