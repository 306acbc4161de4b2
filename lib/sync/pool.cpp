#include "lib/sync/pool.h"

#include <thread>
#include <utility>

namespace lib::sync {

Pool::~Pool() {
  MutexLock lock(mu_);
  closing_ = true;
  cv_.NotifyAll();
  gone_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return threads_ == 0; });
}

void Pool::Run(std::function<void()> fn) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(fn));
  // Every queued task needs a thread of its own: a waiting thread takes it, else a new one. The
  // waiting thread is woken once the lock is free, so that it does not wake only to wait for it.
  if (tasks_.size() <= idle_) {
    lock.Unlock();
    cv_.NotifyOne();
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

Pool::Stats Pool::GetStats() {
  MutexLock lock(mu_);
  return Stats{threads_, idle_};
}

void Pool::SetIdleTimeout(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  idle_timeout_ = timeout;
  cv_.NotifyAll();
}

void Pool::Work() {
  MutexLock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      ++idle_;
      const auto since = std::chrono::steady_clock::now();
      // The time-out is read again on every wake-up, so a changed setting applies at once.
      while (tasks_.empty() && !closing_ &&
             std::chrono::steady_clock::now() < since + idle_timeout_) {
        cv_.WaitUntil(mu_, since + idle_timeout_);
      }
      --idle_;
      if (tasks_.empty()) {
        --threads_;
        gone_cv_.NotifyAll();
        return;
      }
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    fn();          // an exception leaves the thread function and ends the process through terminate
    fn = nullptr;  // destroy captures outside the lock
    lock.Lock();
  }
}

Pool& SharedPool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace lib::sync
