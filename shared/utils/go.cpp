#include "shared/utils/go.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace shared::utils {
namespace {

class Pool {
 public:
  void Submit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    // Every queued task needs a thread of its own: a waiting thread takes it, else a new one.
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
    } catch (...) {
      tasks_.pop_back();  // the system refused a thread: the caller gets the failure
      throw;
    }
    ++threads_;
  }

  GoStats Stats() {
    std::lock_guard lock(mu_);
    return GoStats{threads_, idle_};
  }

  void SetIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    idle_timeout_ = timeout;
    cv_.notify_all();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (tasks_.empty()) {
        ++idle_;
        const auto since = std::chrono::steady_clock::now();
        // The time-out is read again on every wake-up, so a changed setting applies at once.
        while (tasks_.empty() && std::chrono::steady_clock::now() < since + idle_timeout_) {
          cv_.wait_until(lock, since + idle_timeout_);
        }
        --idle_;
        if (tasks_.empty()) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();  // an exception leaves the thread function and ends the process through terminate
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;                           // guarded by mu_
  size_t threads_ = 0;                                                // guarded by mu_
  size_t idle_ = 0;                                                   // guarded by mu_
  std::chrono::milliseconds idle_timeout_ = std::chrono::minutes(1);  // guarded by mu_
};

// Never destroyed: detached threads may still use it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Submit(std::move(fn)); }

GoStats GetGoStats() { return ThePool().Stats(); }

void SetGoIdleTimeoutForTest(std::chrono::milliseconds timeout) {
  ThePool().SetIdleTimeout(timeout);
}

}  // namespace shared::utils
