#include "lib/evloop/loops.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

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
    turn.Watch(*this, fd, EPOLLIN);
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

}  // namespace
}  // namespace lib::evloop
