// Measurement helpers the benchmark programs share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

// What one run of RunThreads took: its seconds and the calls that returned false.
struct ThreadsRun {
  double secs = 0;
  int failures = 0;
};

// Runs `fn(t, i)` for i below `per_thread` on each of `threads` threads t at once.
inline ThreadsRun RunThreads(int threads, int per_thread, const std::function<bool(int, int)>& fn) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        if (!fn(t, i)) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          failures.load()};
}

// The middle value of `v` (the upper one of an even count); `v` is not empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
