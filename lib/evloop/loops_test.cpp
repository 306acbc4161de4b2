#include "lib/evloop/loops.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "lib/sync/pool.h"

namespace lib::evloop {
namespace {

using namespace std::chrono_literals;

// A gate a call waits on, bounded so that a broken test cannot hang.
class Gate {
 public:
  void Open() {
    lib::sync::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  bool Wait() {
    lib::sync::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, 30s, [this]() REQUIRES(mu_) { return open_; });
  }

 private:
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// One end of a socket pair: each byte read is one call, held at the gate when it is 's'.
class Echo final : public Conn {
 public:
  explicit Echo(Gate* gate) : gate_(gate) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    peer = fds[1];
  }
  ~Echo() override {
    close(fd);
    close(peer);
  }
  void Serve(Turn& turn, uint32_t) override {
    char c;
    while (recv(fd, &c, 1, MSG_DONTWAIT) == 1) {
      const bool kept = turn.Call([&] {
        if (c == 's') gate_->Wait();
        const char answer = static_cast<char>(c + 1);
        ASSERT_EQ(send(fd, &answer, 1, MSG_NOSIGNAL), 1);
      });
      if (!kept) return;  // the loop went on with another thread
    }
    turn.Watch(*this, EPOLLIN);
  }
  // The next byte answered, within the bound.
  char Answer() {
    timeval bound{30, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char c = 0;
    return recv(peer, &c, 1, 0) == 1 ? c : '?';
  }
  int fd = -1, peer = -1;

 private:
  Gate* gate_;
};

// Stop lets the loops' threads go; they are back in the pool, touching no connection, once every
// pool thread is idle.
bool PoolIdle() {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
    const auto st = lib::sync::SharedPool().GetStats();
    if (st.threads == st.idle) return true;
  }
  return false;
}

// On one loop, a call held at the gate holds back neither its own connection's next calls nor
// another connection's: the loop goes on with a fresh thread.
TEST(Loops, ASlowCallHoldsNoOtherCallBack) {
  Gate gate;
  Echo a(&gate), b(&gate);
  {
    Options o;
    o.loops = 1;
    Loops loops(o);
    ASSERT_TRUE(loops.Add(a, a.fd).has_value());
    ASSERT_TRUE(loops.Add(b, b.fd).has_value());
    ASSERT_EQ(send(a.peer, "sa", 2, 0), 2);
    EXPECT_EQ(a.Answer(), 'b');  // the second call of the same read
    ASSERT_EQ(send(b.peer, "x", 1, 0), 1);
    EXPECT_EQ(b.Answer(), 'y');
    gate.Open();
    EXPECT_EQ(a.Answer(), 't');
    ASSERT_EQ(send(a.peer, "c", 1, 0), 1);
    EXPECT_EQ(a.Answer(), 'd');
    loops.Stop();
  }
  EXPECT_TRUE(PoolIdle());
}

// A loop whose first thread cannot be started refuses the connection; once threads start again,
// the next one is served.
TEST(Loops, AddFailsWhenTheLoopGetsNoThread) {
  std::atomic<bool> refuse{true};
  Options o;
  o.loops = 1;
  o.start_task = [&refuse](std::function<void()> fn) {
    if (refuse.load()) throw std::runtime_error("no thread");
    lib::sync::SharedPool().Run(std::move(fn));
  };
  Gate gate;
  Echo a(&gate);
  Loops loops(o);
  auto r = loops.Add(a, a.fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no thread");
  refuse = false;
  ASSERT_TRUE(loops.Add(a, a.fd).has_value());
  ASSERT_EQ(send(a.peer, "a", 1, 0), 1);
  EXPECT_EQ(a.Answer(), 'b');
  loops.Stop();
  EXPECT_TRUE(PoolIdle());
}

// A writer on another thread that found the socket full is called back on a loop worker once the
// peer has read, and a request outstanding on a socket that is then shut down is answered too.
TEST(Loops, RoomRequestsAreAnsweredOnceEachAlsoAfterAShutdown) {
  struct Room final : Conn {
    void Serve(Turn&, uint32_t events) override {
      lib::sync::MutexLock lock(mu);
      got.push_back(events);
      cv.NotifyAll();
    }
    bool WaitFor(size_t n) {
      lib::sync::MutexLock lock(mu);
      return cv.WaitFor(mu, 30s, [&]() REQUIRES(mu) { return got.size() >= n; });
    }
    lib::sync::Mutex mu;
    lib::sync::CondVar cv;
    std::vector<uint32_t> got GUARDED_BY(mu);
  };
  Gate gate;
  Echo a(&gate);
  Room room;
  Options o;
  o.loops = 1;
  Loops loops(o);
  auto set = loops.Add(a, a.fd);
  ASSERT_TRUE(set.has_value());
  // Fill the socket, then ask for room from this thread.
  const std::string chunk(65536, 'x');
  while (send(a.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_TRUE(Loops::WatchRoom(*set, room, a.fd));
  std::string sink(1 << 20, '\0');
  while (recv(a.peer, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(room.WaitFor(1));
  // Full again, asked again, and shut down before the peer reads: the request is answered.
  while (send(a.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ASSERT_TRUE(Loops::WatchRoom(*set, room, a.fd));
  shutdown(a.fd, SHUT_RDWR);
  ASSERT_TRUE(room.WaitFor(2));
  {
    lib::sync::MutexLock lock(room.mu);
    EXPECT_EQ(room.got.size(), 2u);
    EXPECT_NE(room.got[0] & EPOLLOUT, 0u);
    EXPECT_NE(room.got[1] & EPOLLHUP, 0u);
  }
  loops.Stop(/*wait=*/true);
}

}  // namespace
}  // namespace lib::evloop
