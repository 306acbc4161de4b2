// A mutex, a scoped lock and a condition variable that carry clang's thread-safety attributes, so
// that `-Wthread-safety` checks "guarded by" rules at compile time. Under compilers without the
// attributes they are plain wrappers over the standard types.
//
//   lib::sync::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Add() { lib::sync::MutexLock lock(mu_); ++count_; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KOVO_TSA(x) __attribute__((x))
#else
#define KOVO_TSA(x)
#endif

#define CAPABILITY(x) KOVO_TSA(capability(x))
#define SCOPED_CAPABILITY KOVO_TSA(scoped_lockable)
#define GUARDED_BY(x) KOVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KOVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KOVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KOVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KOVO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KOVO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KOVO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KOVO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KOVO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KOVO_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KOVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KOVO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KOVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) KOVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KOVO_TSA(no_thread_safety_analysis)

namespace lib::sync {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex (for code it cannot follow).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The standard names, so that std::lock_guard and std::unique_lock also work.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock release and take it again inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer mutex: any number of shared holders, or one exclusive holder.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderMutexLock() RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable waited on with a held Mutex. The waits release the mutex while they block
// and hold it again when they return, as std::condition_variable's do.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(pred));
    lock.release();
  }
  // False when the deadline passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // The value of `pred` when the wait ends, as std::condition_variable::wait_until.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool ok = cv_.wait_until(lock, deadline, std::move(pred));
    lock.release();
    return ok;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace lib::sync
