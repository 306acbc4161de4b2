// A thread about to wait on a peer (a database, Redis, a platform reply) says so with WillBlock.
//
// Threads that hold work others wait for while they run a call — an event loop's thread runs
// the calls it reads — install a hook for the length of that call; WillBlock runs it, at most
// once, so the holder can hand its other work to a fresh thread before the wait begins rather
// than after a watcher finds the call slow. Everywhere else WillBlock costs one thread-local read.
//
//   lib::sync::BlockingScope scope(&HandLoopOn, &loop);  // around one call on a loop thread
//   ...
//   lib::sync::WillBlock();                               // in the client, before send/recv
//
// The hook runs on the calling thread, in the call, and must not block itself.
#pragma once

namespace lib::sync {

using BlockingHook = void (*)(void* arg);

namespace internal {
struct BlockingSlot {
  BlockingHook hook = nullptr;
  void* arg = nullptr;
};
inline thread_local BlockingSlot blocking_slot;
}  // namespace internal

// Runs the hook installed on this thread, if any, and removes it.
inline void WillBlock() {
  internal::BlockingSlot& s = internal::blocking_slot;
  if (s.hook == nullptr) return;
  BlockingHook hook = s.hook;
  s.hook = nullptr;
  hook(s.arg);
}

// Installs a hook on this thread for its lifetime; restores the one it replaced.
class BlockingScope {
 public:
  BlockingScope(BlockingHook hook, void* arg) : saved_(internal::blocking_slot) {
    internal::blocking_slot = {hook, arg};
  }
  ~BlockingScope() { internal::blocking_slot = saved_; }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  internal::BlockingSlot saved_;
};

}  // namespace lib::sync
