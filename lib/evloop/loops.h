// Event loops for a server that peers hold many connections to: a few epoll loops (about one per
// core), each held by one thread at a time, the holder, which waits on the loop's sockets and
// serves what they bring. An idle connection holds no thread, only its place in the epoll set.
//
// A connection's work runs on the holder (Conn::Serve); what may take long runs as a call
// (Turn::Call). A call still running after `hand_over_after` gives the loop to a fresh thread
// (lib/evloop/hand_over.h), so a slow call never holds the loop's other connections back: the
// thread in the call finishes it alone and leaves, and the new holder goes on where the old one
// was, first with the connection of the call (Serve with no events), then with the events the old
// holder had taken and not served. A watcher thread scans the loops while calls run and sleeps
// while none does. Before it sleeps on its epoll set, a holder whose events come singly and soon
// looks again for a few microseconds (lib/evloop/poll_window.h).
//
// Threads come from the options' task starter (the process's elastic pool when empty); a starter
// that throws has been refused a thread. A loop asks for its first thread when its first
// connection is added: a refusal fails Add, and the connection stays the caller's. A take-over
// that cannot start is tried again at the next scan, and the refusal is reported once per run of
// them.
//
// Connections are watched one-shot: an event goes to the holder, which owns the connection's
// reading until it watches it again (Turn::Watch) or stops watching it (Turn::Unwatch). Another
// thread may widen what a watched connection waits for (Loops::Rearm) while it is watched.
//
// `Stop` ends the watcher and lets the loops' threads go: a holder ends at its next turn, a thread
// in a call once the call returns. What a call or a Serve touches must be kept alive by the
// connection's owner until the connection has been unwatched and its calls have returned.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/sync/mutex.h"

namespace lib::evloop {

class Turn;

namespace detail {
struct Loop;
struct Shared;
void Hold(const std::shared_ptr<Shared>& shared, Loop& loop, bool taken_over);
}  // namespace detail

// A connection the loops watch. Serve runs on the holder of its loop, for one connection at a
// time. `events` are the socket's (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR), or 0 when the loop was
// taken over from a thread in a call of this connection: go on with what is buffered. Serve ends
// by watching the connection again or unwatching it, or at once, touching nothing of the
// connection's reading, when a Call has answered false.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Serve(Turn& turn, uint32_t events) = 0;
};

struct Options {
  // Loops; 0: one per core this process may run on.
  size_t loops = 0;
  // How long a call may hold its loop's thread.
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
  ~Loops();  // Stop
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Watches `fd` for reading on the next loop; `conn` serves its events. Answers the loop's epoll
  // descriptor (for Rearm), or the reason when the loop's first thread could not be started, the
  // loops have stopped or the descriptor cannot be watched.
  [[nodiscard]] std::expected<int, std::string> Add(Conn& conn, int fd);
  // Watches a watched connection for `events` (one-shot), from any thread: a writer that found the
  // socket full. A connection whose watch has ended stays unwatched.
  static void Rearm(int epfd, Conn& conn, int fd, uint32_t events);
  void Stop();

 private:
  std::shared_ptr<detail::Shared> state_;
  lib::sync::Mutex mu_;  // starting threads
  std::thread monitor_ GUARDED_BY(mu_);
};

// The holder's side of one loop while it serves a connection.
class Turn {
 public:
  // Runs fn as a call the loop may give away. True: this thread still holds the loop; false: the
  // loop went on without it, and the caller returns at once.
  template <class F>
  [[nodiscard]] bool Call(F&& fn) {
    const uint64_t id = Begin();
    fn();
    return End(id);
  }
  // Watches the connection's socket again for `events` (one-shot); from here another thread may
  // own the connection.
  void Watch(Conn& conn, int fd, uint32_t events);
  // Stops watching the connection.
  void Unwatch(int fd);
  // The loop's epoll descriptor (for Loops::Rearm).
  int epfd() const;

 private:
  friend void detail::Hold(const std::shared_ptr<detail::Shared>&, detail::Loop&, bool);
  Turn(detail::Shared* s, detail::Loop* l) : state_(s), loop_(l) {}
  uint64_t Begin();
  bool End(uint64_t id);

  detail::Shared* state_;
  detail::Loop* loop_;
  Conn* current_ = nullptr;
  bool lost_ = false;
};

}  // namespace lib::evloop
