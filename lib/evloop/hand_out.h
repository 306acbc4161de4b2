// A connection passes from the thread that watches it again (a one-shot watch, re-armed with
// EPOLL_CTL_MOD) to the thread whose epoll_wait reports it; the kernel orders the two. Under
// ThreadSanitizer, which sees that order only for EPOLL_CTL_ADD, the hand-over is stated: HandOut
// (a release on the connection) before its watch, TakeIn (an acquire) once a wait has returned
// its event. Both are nothing in other builds.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVO_EVLOOP_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(KOVO_EVLOOP_TSAN)
#define KOVO_EVLOOP_TSAN 1
#endif
#ifdef KOVO_EVLOOP_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace lib::evloop {

inline void HandOut([[maybe_unused]] void* conn) {
#ifdef KOVO_EVLOOP_TSAN
  __tsan_release(conn);
#endif
}
inline void TakeIn([[maybe_unused]] void* conn) {
#ifdef KOVO_EVLOOP_TSAN
  __tsan_acquire(conn);
#endif
}

}  // namespace lib::evloop
