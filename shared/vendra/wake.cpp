/*
 * Puts threads to sleep and wakes them through the Linux futex system call on one 32-bit counter.
 * Both wakes increment the counter before entering the kernel, so a waiter still holding the old
 * value returns at once instead of sleeping through the wake.
 */
#include "shared/vendra/wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace shared::vendra {

// The kernel compares a plain 32-bit integer in place, so the atomic must have that size and need
// no lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void wakeWord::Wait(uint32_t seen, std::optional<std::chrono::steady_clock::time_point> until) {
  timespec ts{};
  const timespec* abs = nullptr;
  if (until) {
    // The steady clock is CLOCK_MONOTONIC, the bitset wait's default clock.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch());
    if (ns.count() <= 0) return;
    // The deadline is absolute: 2500000000 ns gives tv_sec 2 and tv_nsec 500000000.
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    abs = &ts;
  }
  // EAGAIN (the word changed already), EINTR and ETIMEDOUT all end the wait alike.
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, abs,
                nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeWord::Wake() {
  word.fetch_add(1, std::memory_order_release);
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
}

void wakeWord::WakeOne() {
  word.fetch_add(1, std::memory_order_release);
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

}  // namespace shared::vendra
