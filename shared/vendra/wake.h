// The futex word behind the framework's wake-ups.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace shared::vendra {

// A word that threads sleep on until it changes (a futex), used for the framework's wake-ups
// instead of a condition variable: a woken thread does not have to take a lock on its way back, and
// a wake-up costs nothing when nobody sleeps. The sleepers count themselves under the lock of
// whatever they wait for and read the word before letting that lock go; the waker changes the
// state under the same lock and calls Wake or WakeOne after letting it go when the count was not
// zero.
class wakeWord {
 public:
  uint32_t Load() const { return word.load(std::memory_order_acquire); }
  // Sleeps while the word still holds seen, until a Wake or until (never without one). May
  // return early.
  void Wait(uint32_t seen, std::optional<std::chrono::steady_clock::time_point> until);
  // Changes the word and wakes every sleeper.
  void Wake();
  // Changes the word and wakes one sleeper.
  void WakeOne();

 private:
  std::atomic<uint32_t> word{0};
};

}  // namespace shared::vendra
