// Event loops for a server that peers hold many connections to: a few epoll loops (about one per
// core). An idle connection holds no thread, only its place in an epoll set.
//
// Each loop is served by one or more threads, its workers, that all wait on its events; an event
// goes to one of them, which owns that connection (Conn::Serve) until it watches it again
// (Turn::Watch) or stops watching it (Turn::Unwatch). What may take long runs as a call
// (Turn::Call):
// - a call that announces a wait on a peer (lib/sync/blocking.h) gives the events it holds back
//   to the loop and waits on its own while the loop's other workers serve them; only when none is
//   left free does a fresh thread join the loop;
// - a call still running after `hand_over_after` (found within twice that) leaves its thread's
//   place in the loop to a fresh thread while it holds what the loop's free workers cannot serve:
//   events it got and has not served, its connection's later requests (kShared), or the loop's
//   last free place. So a slow call never holds the loop's other connections back. The thread in
//   the call finishes it alone.
// What happens to the connection of a call that lost its place is the call's kind (CallKind).
//
// A worker that has run out of work looks again for events for a few microseconds before it
// sleeps while its events come soon and singly and no other worker of its loop waits
// (lib/evloop/poll_window.h). Workers the loop does not need leave it after a second without
// work, and at once while none of its calls has waited on a peer for 100 ms: then one free worker
// serves it. A watcher thread scans the loops while calls hold them and sleeps while none does.
//
// Threads come from the options' task starter (the process's elastic pool when empty); a starter
// that throws has been refused a thread. A loop asks for its first thread when its first
// connection is added: a refusal fails Add, and the connection stays the caller's. A take-over
// that cannot start is tried again at the next scan; refusals are reported once per run of them.
//
// Connections are watched one-shot, and only their owner watches them again, so every event a
// loop hands out answers the owner's last watch. A writer on another thread that found the socket
// full asks for room with WatchRoom, on a second set of the loop that only such requests use: the
// room conn's Serve runs once per request, on a worker of the loop; a connection shut down (see
// shutdown(2)) reports room at once.
//
// `Stop` ends the watcher and lets the loops' threads go: a worker ends at its next turn, a
// thread in a call once the call returns. What a call or a Serve touches must be kept alive by the
// connection's owner until the connection has been unwatched and its calls have returned.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/sync/blocking.h"
#include "lib/sync/mutex.h"

namespace lib::evloop {

class Turn;

namespace detail {
struct Loop;
struct Shared;
struct Worker;
struct CallState;
void RunWorkers(const std::shared_ptr<Shared>& shared, Loop& loop, std::shared_ptr<Worker> w,
                bool taken_over);
}  // namespace detail

// A connection the loops watch. Serve runs on a worker of its loop, for one connection at a time.
// `events` are the socket's (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR), or 0 when the connection's
// reading goes on after a call of it lost its place (see CallKind): go on with what is buffered.
// Serve ends by watching the connection again or unwatching it, or at once when a Call has
// answered false.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Serve(Turn& turn, uint32_t events) = 0;
  // What the connection was last watched for (Loops::Add, Turn::Watch); its owner's to read.
  uint32_t interest() const { return interest_; }

 private:
  friend class Turn;
  friend class Loops;
  friend struct detail::CallState;
  int fd_ = -1;
  uint32_t interest_ = 0;  // what the connection was last watched for
};

// What becomes of a call's connection when the call loses its thread's place in the loop.
enum class CallKind {
  // The connection's later requests do not wait for this call: the new holder of the place goes
  // on with the connection (Serve with no events); the thread in the call touches nothing of its
  // reading afterwards.
  kShared,
  // The connection waits for this call: its thread keeps the connection's reading, and once the
  // call has returned and Serve has ended, joins the loop again and goes on with it (Serve with no
  // events, on that thread).
  kKept,
  // The call belongs to no connection's reading (work left for after the replies): its thread
  // leaves once the call has returned and Serve has ended.
  kAlone,
};

struct Options {
  // Loops; 0: one per core this process may run on.
  size_t loops = 0;
  // How long a call may hold its thread's place in the loop while no other worker is free.
  std::chrono::microseconds hand_over_after{500};
  // Starts a task on a thread of its own; throws when none can be started. Empty: the elastic
  // pool of lib/sync.
  std::function<void(std::function<void()>)> start_task;
  // Where refused take-overs are reported, one line per run of them; standard error when empty.
  std::function<void(const std::string&)> on_error;
};

class Loops {
 public:
  explicit Loops(Options options = {});
  ~Loops();  // Stop, without waiting
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Watches `fd` for reading on the next loop; `conn` serves its events. Answers the loop's room
  // set (for WatchRoom), or the reason when the loop's first thread could not be started, the
  // loops have stopped or the descriptor cannot be watched. Any thread.
  [[nodiscard]] std::expected<int, std::string> Add(Conn& conn, int fd);
  // Asks for `room.Serve(turn, events)` once `fd` can be written (or is shut down or failed), on a
  // worker of the loop whose room set is `room_set`. One request at a time per descriptor: the
  // next may be made once Serve has begun. Serve makes no call there. False, with errno set, when
  // the descriptor cannot be watched: no Serve comes.
  [[nodiscard]] static bool WatchRoom(int room_set, Conn& room, int fd);
  // Ends the watcher and lets the threads go; with `wait`, returns once every thread of the loops
  // has left them (never call it so from a loop's own thread).
  void Stop(bool wait = false);

 private:
  std::shared_ptr<detail::Shared> state_;
  lib::sync::Mutex mu_;  // starting threads
  std::thread monitor_ GUARDED_BY(mu_);
};

namespace detail {
// A call under way on a worker (see Turn::Call).
struct CallState {
  Shared* shared;
  Worker* worker;
  uint64_t id = 0;
  CallKind kind = CallKind::kShared;
  bool kept = false;       // the thread took its place back out of the call itself
  bool announced = false;  // the call announced a wait
  static void WillBlock(void* arg);
};
}  // namespace detail

// A worker's side of one loop while it serves a connection.
class Turn {
 public:
  // Runs fn as a call that may lose this thread's place in the loop. True: the thread still has
  // it; false: the loop went on without it, and the caller returns at once (kShared: touching
  // nothing of the connection's reading).
  template <class F>
  [[nodiscard]] bool Call(F&& fn, CallKind kind = CallKind::kShared) {
    detail::CallState st = Begin(kind);
    {
      lib::sync::BlockingScope scope(&detail::CallState::WillBlock, &st);
      fn();
    }
    return End(st);
  }
  // Watches the connection's socket (the one it was added with) again for `events` (one-shot);
  // from here another thread may own the connection.
  void Watch(Conn& conn, uint32_t events);
  // Stops watching the connection.
  void Unwatch(Conn& conn);
  // The loop's epoll set and its room set.
  int epfd() const;
  int room_set() const;

 private:
  friend void detail::RunWorkers(const std::shared_ptr<detail::Shared>&, detail::Loop&,
                                 std::shared_ptr<detail::Worker>, bool);
  Turn(detail::Shared* s, detail::Worker* w) : state_(s), worker_(w) {}
  detail::CallState Begin(CallKind kind);
  bool End(detail::CallState& st);

  detail::Shared* state_;
  detail::Worker* worker_;
  Conn* current_ = nullptr;
  bool lost_ = false;
  CallKind lost_kind_ = CallKind::kShared;
};

}  // namespace lib::evloop
