#include "lib/hprose/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/hprose/client.h"
#include "lib/sync/blocking.h"
#include "lib/sync/pool.h"

namespace lib::hprose {
namespace {

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_("tcp4://127.0.0.1:0") {
    server_.SetErrorDelay(std::chrono::milliseconds(0));
    server_.Bind("Echo", [](const std::string& s) { return s; });
    server_.Bind("Block", [this]() {
      bool released = gate_.Wait();
      std::lock_guard lk(mu_);
      events_.push_back("block returned");
      return released ? "released" : "timed out";
    });
    // Holds its thread for `ms` milliseconds, long enough to hand the reading over.
    server_.Bind("Nap", [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
    // Says it is about to wait, then waits `us` microseconds: less than the monitor's period, so
    // only the announcement hands the loop over.
    server_.Bind("Announce", [](int us) {
      lib::sync::WillBlock();
      lib::sync::WillBlock();  // a second announcement in one call does nothing more
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      return us;
    });
    server_.Bind("Big", [](int n) { return std::string(static_cast<size_t>(n), 'b'); });
    // Block, then `n` bytes.
    server_.Bind("BlockBig", [this](int n) {
      {
        std::lock_guard lk(mu_);
        events_.push_back("big blocked");
        closed_cv_.notify_all();
      }
      bool released = gate_.Wait();
      std::lock_guard lk(mu_);
      events_.push_back("block returned");
      closed_cv_.notify_all();
      return std::string(released ? static_cast<size_t>(n) : 0, 'b');
    });
    server_.Bind("Release", [this]() {
      gate_.Open();
      return "ok";
    });
    // Answers `tag` and leaves work for after the reply that waits for later_gate_, then notes
    // "<tag> ran after".
    server_.Bind("Later", [this](const std::string& tag, Context& ctx) {
      DeferLater(tag, ctx);
      return tag;
    });
    // Later, then Block: held long enough for its loop to go on without it.
    server_.Bind("LaterBlock", [this](const std::string& tag, Context& ctx) {
      DeferLater(tag, ctx);
      gate_.Wait();
      return tag;
    });
    server_.OnAccept([this](const std::string& remote) {
      std::lock_guard lk(mu_);
      accepted_.push_back(remote);
    });
    server_.OnClose([this](const std::string& remote) {
      std::lock_guard lk(mu_);
      closed_.push_back(remote);
      events_.push_back("closed");
      closed_cv_.notify_all();
    });
  }

  Client Dial() {
    auto c = Client::Dial("127.0.0.1", server_.port());
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return std::move(*c);
  }

  // Leaves work for after the reply that waits for later_gate_, then notes "<tag> ran after".
  void DeferLater(const std::string& tag, Context& ctx) {
    struct Work : AfterReply {
      ServerTest* test;
      std::string tag;
      void Run() noexcept override {
        test->later_gate_.Wait();
        std::lock_guard lk(test->mu_);
        test->after_.push_back(tag + " ran after");
        test->after_cv_.notify_all();
      }
    };
    auto work = std::make_unique<Work>();
    work->test = this;
    work->tag = tag;
    ctx.Defer(std::move(work));
  }

  // Waits until `event` has happened.
  bool WaitEvent(const std::string& event) {
    std::unique_lock lk(mu_);
    return closed_cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

  // Waits until `n` works left by Later have run.
  bool WaitAfter(size_t n) {
    std::unique_lock lk(mu_);
    return after_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return after_.size() >= n; });
  }
  size_t AfterCount() {
    std::lock_guard lk(mu_);
    return after_.size();
  }

  Gate gate_;
  Gate later_gate_;
  std::condition_variable after_cv_;
  std::vector<std::string> after_;  // the works left by Later that ran
  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::vector<std::string> accepted_;
  std::vector<std::string> closed_;
  std::vector<std::string> events_;  // Block returning and connections closing, in order
  Server server_;                    // last: its close events use the members above
};

std::string EchoCall(const std::string& s) { return EncodeCall("Echo", {Value::String(s)}); }

TEST_F(ServerTest, BothFramingsOnOneConnectionEachAnsweredInItsOwn) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  ASSERT_TRUE(c.Send(EchoCall("half")));
  ASSERT_TRUE(c.Send(EchoCall("full"), 0xC0000007u));
  auto a = c.Receive();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->full_duplex);
  EXPECT_EQ(a->body, "Rs4\"half\"z");
  auto b = c.Receive();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->full_duplex);
  EXPECT_EQ(b->id, 0xC0000007u);
  EXPECT_EQ(b->body, "Rs4\"full\"z");
}

std::string FullFrame(const std::string& body, uint32_t id) {
  return FrameHeader(body.size(), true, id) + body;
}

TEST_F(ServerTest, FullDuplexCallsRunConcurrentlyAndKeepTheirIds) {
  // Block answers only once Release has run: with calls served one by one these would hang.
  struct Case {
    const char* rule;
    bool one_write;  // both frames in one write: Release is read before Block starts
  };
  const Case cases[] = {
      {"the call behind a slow one arrives later", false},
      {"the call behind a slow one is already read", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    gate_.Reset();
    ASSERT_TRUE(server_.Open());
    Client client = Dial();
    if (c.one_write) {
      ASSERT_TRUE(client.SendRaw(FullFrame(EncodeCall("Block", {}), 1) +
                                 FullFrame(EncodeCall("Release", {}), 2)));
    } else {
      ASSERT_TRUE(client.Send(EncodeCall("Block", {}), 1));
      ASSERT_TRUE(client.Send(EncodeCall("Release", {}), 2));
    }
    // Release opens the gate before it returns: either reply may be written first.
    std::map<uint32_t, std::string> replies;
    for (int n = 0; n < 2; ++n) {
      auto r = client.Receive();
      ASSERT_TRUE(r) << r.error().text();
      replies[r->id] = r->body;
    }
    EXPECT_EQ(replies,
              (std::map<uint32_t, std::string>{{1, "Rs8\"released\"z"}, {2, "Rs2\"ok\"z"}}));
  }
}

TEST_F(ServerTest, RepliesReadBeforeASlowFullDuplexCallDoNotWaitForIt) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  ASSERT_TRUE(c.SendRaw(FullFrame(EchoCall("before"), 1) + FullFrame(EncodeCall("Block", {}), 2)));
  auto echo = c.Receive();
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->id, 1u);
  EXPECT_EQ(echo->body, "Rs6\"before\"z");
  // Calls after the slow one on the same connection are answered while it runs.
  for (uint32_t id = 3; id < 6; ++id) {
    ASSERT_TRUE(c.Send(EchoCall("during"), id));
    auto r = c.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->body, "Rs6\"during\"z");
  }
  ASSERT_TRUE(c.Send(EncodeCall("Release", {}), 6));
  auto a = c.Receive();
  auto b = c.Receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id + b->id, 8u);  // 2 and 6, in either order
}

TEST_F(ServerTest, ManyFullDuplexCallsOnOneConnectionEachGetTheirOwnReply) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  constexpr uint32_t kCalls = 2000;
  std::string batch;
  for (uint32_t id = 0; id < kCalls; ++id) batch += FullFrame(EchoCall(std::to_string(id)), id);
  ASSERT_TRUE(c.SendRaw(batch));
  std::vector<bool> seen(kCalls, false);
  for (uint32_t n = 0; n < kCalls; ++n) {
    auto r = c.Receive();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_LT(r->id, kCalls);
    EXPECT_FALSE(seen[r->id]);
    seen[r->id] = true;
    std::string text = std::to_string(r->id);
    std::string value =
        text.size() == 1 ? "u" + text : "s" + std::to_string(text.size()) + "\"" + text + "\"";
    EXPECT_EQ(r->body, "R" + value + "z");
  }
}

std::string LaterCall(const std::string& tag) { return EncodeCall("Later", {Value::String(tag)}); }

TEST_F(ServerTest, WorkLeftForAfterTheReplyRunsOnlyOnceTheRepliesAreOut) {
  struct Case {
    const char* rule;
    bool full_duplex;
  };
  const Case cases[] = {
      {"half duplex", false},
      {"full duplex, three calls in one read", true},
  };
  ASSERT_TRUE(server_.Open());
  size_t ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    later_gate_.Reset();
    Client client = Dial();
    const size_t calls = c.full_duplex ? 3 : 1;
    if (c.full_duplex) {
      ASSERT_TRUE(client.SendRaw(FullFrame(LaterCall("a"), 1) + FullFrame(LaterCall("b"), 2) +
                                 FullFrame(LaterCall("c"), 3)));
    } else {
      ASSERT_TRUE(client.Send(LaterCall("a")));
    }
    // Every reply comes while the works still wait.
    std::vector<std::string> replies;
    for (size_t i = 0; i < calls; ++i) {
      auto r = client.Receive();
      ASSERT_TRUE(r) << r.error().text();
      replies.push_back(r->body);
    }
    std::sort(replies.begin(), replies.end());
    const std::vector<std::string> want_all = {"Ruaz", "Rubz", "Rucz"};
    EXPECT_EQ(replies, std::vector<std::string>(want_all.begin(), want_all.begin() + calls));
    EXPECT_EQ(AfterCount(), ran);
    // While the work waits, the loop serves the same connection and the others.
    ASSERT_TRUE(client.Send(EchoCall("meanwhile"), 9));
    auto r = client.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "Rs9\"meanwhile\"z");
    for (int i = 0; i < 2 * static_cast<int>(std::thread::hardware_concurrency()) + 1; ++i) {
      Client other = Dial();
      auto o = other.RoundTrip(EchoCall("other"));
      ASSERT_TRUE(o) << o.error().text();
    }
    EXPECT_EQ(AfterCount(), ran);
    later_gate_.Open();
    ran += calls;
    ASSERT_TRUE(WaitAfter(ran));
  }
  std::lock_guard lk(mu_);
  // A call handed over on a loaded machine leaves its work to run beside the others' (on its own
  // thread), so the order is not fixed.
  std::vector<std::string> ran_after = after_;
  std::sort(ran_after.begin(), ran_after.end());
  EXPECT_EQ(ran_after,
            (std::vector<std::string>{"a ran after", "a ran after", "b ran after", "c ran after"}));
}

// The slow call's thread lost its place in the loop but still reads its half-duplex connection;
// the work its call left must not hold that connection while it waits.
TEST_F(ServerTest, WorkLeftByAHandedOverHalfDuplexCallDoesNotHoldItsConnection) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  ASSERT_TRUE(c.Send(EncodeCall("LaterBlock", {Value::String("a")})));
  // Some of these share the blocked call's loop: once they are answered, the loop has gone on
  // without the call's thread.
  for (int i = 0; i < 2 * static_cast<int>(std::thread::hardware_concurrency()) + 1; ++i) {
    Client other = Dial();
    auto o = other.RoundTrip(EchoCall("other"));
    ASSERT_TRUE(o) << o.error().text();
  }
  Client releaser = Dial();
  ASSERT_TRUE(releaser.RoundTrip(EncodeCall("Release", {})));
  auto r = c.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "Ruaz");
  ASSERT_TRUE(c.Send(EchoCall("meanwhile")));
  r = c.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "Rs9\"meanwhile\"z");
  EXPECT_EQ(AfterCount(), 0u) << "the connection was read only once the work had run";
  later_gate_.Open();
  ASSERT_TRUE(WaitAfter(1));
}

TEST_F(ServerTest, WorkLeftForAfterTheReplyRunsWhenThePeerHasGone) {
  ASSERT_TRUE(server_.Open());
  later_gate_.Open();
  {
    Client c = Dial();
    ASSERT_TRUE(c.Send(LaterCall("gone")));
  }  // closed before reading the reply
  ASSERT_TRUE(WaitAfter(1));
  std::lock_guard lk(mu_);
  EXPECT_EQ(after_, std::vector<std::string>{"gone ran after"});
}

TEST_F(ServerTest, ConnectionEndsOnlyAfterItsHandedOverCallsReturn) {
  ASSERT_TRUE(server_.Open());
  {
    Client c = Dial();
    ASSERT_TRUE(c.Send(EncodeCall("Block", {}), 1));
    // Answered while Block runs: another thread reads the connection now.
    ASSERT_TRUE(c.Send(EchoCall("x"), 2));
    auto r = c.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, 2u);
  }  // the client leaves while Block still runs
  Client other = Dial();
  ASSERT_TRUE(other.RoundTrip(EncodeCall("Release", {})));
  std::unique_lock lk(mu_);
  ASSERT_TRUE(closed_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !closed_.empty(); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"block returned", "closed"}));
}

// Drives `conns` connections to the server on `port` at once, one thread each, with `calls`
// calls a connection: call `id` sends the request `call(id)` and expects the reply body
// `want(id)`. A connection for which `half_duplex(k)` holds makes its calls one after another;
// the others send all of theirs at once in full-duplex frames and take the replies in any order,
// each id once. Answers each connection's first fault, "" for none.
std::vector<std::string> DriveConnections(uint16_t port, int conns, uint32_t calls,
                                          const std::function<std::string(uint32_t)>& call,
                                          const std::function<std::string(uint32_t)>& want,
                                          const std::function<bool(int)>& half_duplex) {
  std::vector<std::string> faults(conns);
  std::vector<std::thread> threads;
  for (int k = 0; k < conns; ++k) {
    threads.emplace_back([&, k] {
      auto c = Client::Dial("127.0.0.1", port);
      if (!c) {
        faults[k] = c.error().text();
        return;
      }
      if (half_duplex(k)) {  // one call after another
        for (uint32_t id = 0; id < calls; ++id) {
          auto r = c->RoundTrip(call(id));
          if (!r || *r != want(id)) {
            faults[k] = "call " + std::to_string(id) + ": " + (r ? *r : r.error().text());
            return;
          }
        }
        return;
      }
      std::string batch;
      for (uint32_t id = 0; id < calls; ++id) batch += FullFrame(call(id), id);
      if (!c->SendRaw(batch)) {
        faults[k] = "send failed";
        return;
      }
      std::vector<bool> seen(calls, false);
      for (uint32_t n = 0; n < calls; ++n) {
        auto r = c->Receive();
        if (!r) {
          faults[k] = r.error().text();
          return;
        }
        if (r->id >= calls || seen[r->id] || r->body != want(r->id)) {
          faults[k] = "reply " + std::to_string(r->id) + ": " + r->body;
          return;
        }
        seen[r->id] = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  return faults;
}

TEST_F(ServerTest, SlowAndFastFullDuplexCallsOnSeveralConnectionsAllGetTheirReplies) {
  ASSERT_TRUE(server_.Open());
  constexpr int kConns = 4;
  constexpr uint32_t kCalls = 100;
  // Every tenth call naps, so the reading changes threads again and again.
  const auto faults = DriveConnections(
      server_.port(), kConns, kCalls,
      [](uint32_t id) {
        return id % 10 == 5 ? EncodeCall("Nap", {Value::Int(2)}) : EchoCall("fast");
      },
      [](uint32_t id) { return std::string(id % 10 == 5 ? "R2z" : "Rs4\"fast\"z"); },
      [](int) { return false; });
  for (int k = 0; k < kConns; ++k) EXPECT_EQ(faults[k], "") << "connection " << k;
}

// Announced waits hand the loop over at once, some while the call is already ending: the two
// threads race for the loop on every such call, and every call still gets its one reply, in order
// on half-duplex connections.
TEST_F(ServerTest, CallsThatAnnounceAWaitAllGetTheirReplies) {
  ASSERT_TRUE(server_.Open());
  constexpr int kConns = 8;
  constexpr uint32_t kCalls = 200;
  const auto faults = DriveConnections(
      server_.port(), kConns, kCalls,
      [](uint32_t id) {
        return id % 2 ? EncodeCall("Announce", {Value::Int(id % 7 * 20)}) : EchoCall("fast");
      },
      [](uint32_t id) {
        const uint32_t us = id % 7 * 20;
        if (id % 2 == 0) return std::string("Rs4\"fast\"z");
        return us == 0 ? std::string("R0z") : "Ri" + std::to_string(us) + ";z";
      },
      [](int k) { return k % 2 == 0; });
  for (int k = 0; k < kConns; ++k) EXPECT_EQ(faults[k], "") << "connection " << k;
}

TEST_F(ServerTest, ASlowCallHoldsNoOtherConnectionBack) {
  // More connections than there are loops: some share the loop of the slow call.
  const int conns = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 1;
  struct Case {
    const char* rule;
    bool full_duplex;
  };
  const Case cases[] = {
      {"a half-duplex call holds only its own connection", false},
      {"a full-duplex call holds nothing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    gate_.Reset();
    {
      std::lock_guard lk(mu_);
      events_.clear();
    }
    ASSERT_TRUE(server_.Open());
    Client slow = Dial();
    std::vector<Client> others;
    for (int i = 0; i < conns; ++i) others.push_back(Dial());
    if (c.full_duplex) {
      ASSERT_TRUE(slow.Send(EncodeCall("Block", {}), 1));
    } else {
      ASSERT_TRUE(slow.Send(EncodeCall("Block", {})));
    }
    for (int round = 0; round < 3; ++round) {
      for (auto& o : others) {
        auto r = o.RoundTrip(EchoCall("free"));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "Rs4\"free\"z");
      }
    }
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(std::count(events_.begin(), events_.end(), "block returned"), 0)
          << "the slow call returned before the others were answered";
    }
    ASSERT_TRUE(others[0].RoundTrip(EncodeCall("Release", {})));
    auto r = slow.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "Rs8\"released\"z");
    // The connection of the slow call is read again once it has returned.
    ASSERT_TRUE(slow.Send(EchoCall("again")));
    r = slow.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "Rs5\"again\"z");
  }
}

// Loops that have spare threads (left by calls that waited on a peer) get a slow call on every
// one of them, one after another: the call that takes a loop's last free thread must still
// bring the watcher, however many calls began while others were free.
TEST_F(ServerTest, SlowCallsOnEveryFreeThreadOfALoopHoldNoOtherConnectionBack) {
  const int loops = static_cast<int>(std::thread::hardware_concurrency());
  ASSERT_TRUE(server_.Open());
  // Waits announced on many connections at once leave each loop more than one thread.
  std::vector<Client> waiters;
  for (int i = 0; i < 4 * loops; ++i) waiters.push_back(Dial());
  for (auto& w : waiters) ASSERT_TRUE(w.Send(EncodeCall("Announce", {Value::Int(20000)})));
  for (auto& w : waiters) {
    auto r = w.Receive();
    ASSERT_TRUE(r) << r.error().text();
  }
  // Three slow calls per loop, then every other connection is answered.
  std::vector<Client> slow;
  for (int i = 0; i < 3 * loops; ++i) slow.push_back(Dial());
  for (auto& c : slow) ASSERT_TRUE(c.Send(EncodeCall("Block", {})));
  for (int round = 0; round < 3; ++round) {
    for (auto& w : waiters) {
      auto r = w.RoundTrip(EchoCall("free"));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "Rs4\"free\"z");
    }
  }
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "block returned"), 0)
        << "a slow call returned before the others were answered";
  }
  ASSERT_TRUE(waiters[0].RoundTrip(EncodeCall("Release", {})));
  for (auto& c : slow) {
    auto r = c.Receive();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "Rs8\"released\"z");
  }
}

TEST_F(ServerTest, APeerThatDoesNotReadGetsEveryReplyLaterAndHoldsNoOneBack) {
  ASSERT_TRUE(server_.Open());
  constexpr int kCalls = 24;
  constexpr int kSize = 1 << 20;  // far more than the socket buffers hold
  Client sink = Dial();
  std::string batch;
  for (uint32_t id = 0; id < kCalls; ++id) {
    batch += FullFrame(EncodeCall("Big", {Value::Int(kSize)}), id);
  }
  batch += FrameHeader(EchoCall("last").size(), false, 0) + EchoCall("last");
  ASSERT_TRUE(sink.SendRaw(batch));
  for (int i = 0; i < 20; ++i) {
    Client other = Dial();
    auto r = other.RoundTrip(EchoCall("free"));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Full-duplex replies come in any order, the half-duplex one among them.
  std::vector<bool> seen(kCalls, false);
  bool last = false;
  for (int n = 0; n <= kCalls; ++n) {
    auto r = sink.Receive();
    ASSERT_TRUE(r) << r.error().text();
    if (!r->full_duplex) {
      EXPECT_FALSE(last);
      EXPECT_EQ(r->body, "Rs4\"last\"z");
      last = true;
      continue;
    }
    ASSERT_LT(r->id, static_cast<uint32_t>(kCalls));
    EXPECT_FALSE(seen[r->id]);
    seen[r->id] = true;
    EXPECT_EQ(r->body.size(), static_cast<size_t>(kSize) + 12);  // Rs1048576"...bbb"z
  }
  EXPECT_TRUE(last);
}

// The slow call's thread lost the loop and the connection is read again by others; the peer
// reads nothing while the reply is written, so the socket fills and whoever watches it for room
// must write the rest.
TEST_F(ServerTest, AReplyOverTheSocketsRoomAfterASlowFullDuplexCallStillGoesOut) {
  ASSERT_TRUE(server_.Open());
  constexpr int kSize = 24 << 20;  // far more than the socket buffers hold
  Client c = Dial();
  ASSERT_TRUE(c.Send(EncodeCall("BlockBig", {Value::Int(kSize)}), 1));
  ASSERT_TRUE(WaitEvent("big blocked"));
  // The connection's later calls do not wait for the blocked one.
  ASSERT_TRUE(c.Send(EchoCall("meanwhile"), 2));
  auto r = c.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, 2u);
  EXPECT_EQ(r->body, "Rs9\"meanwhile\"z");
  Client other = Dial();
  ASSERT_TRUE(other.RoundTrip(EncodeCall("Release", {})));
  ASSERT_TRUE(WaitEvent("block returned"));
  r = c.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(r->body.size(), static_cast<size_t>(kSize) + 13);  // Rs25165824"bbb...b"z
  // And the connection goes on.
  ASSERT_TRUE(c.Send(EchoCall("after"), 3));
  r = c.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "Rs5\"after\"z");
}

TEST_F(ServerTest, HalfDuplexFramesAreAnsweredOneAfterAnotherInOrder) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  ASSERT_TRUE(c.SendRaw(FrameHeader(EncodeCall("Block", {}).size(), false, 0) +
                        EncodeCall("Block", {}) + FrameHeader(EchoCall("next").size(), false, 0) +
                        EchoCall("next")));
  Client other = Dial();
  auto rel = other.RoundTrip(EncodeCall("Release", {}));
  ASSERT_TRUE(rel);
  auto a = c.Receive();
  auto b = c.Receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "Rs8\"released\"z");
  EXPECT_EQ(b->body, "Rs4\"next\"z");
}

TEST_F(ServerTest, FrameOverTheCapClosesWithoutReply) {
  ASSERT_TRUE(server_.Open());
  {
    Client c = Dial();
    std::string header = FrameHeader(kMaxFrameBody + 1, false, 0);
    ASSERT_TRUE(c.SendRaw(header));
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
  }
  ServerOptions o;
  o.max_frame_body = 64;
  Server small("tcp4://127.0.0.1:0", o);
  small.Bind("Echo", [](const std::string& s) { return s; });
  ASSERT_TRUE(small.Open());
  auto dialed = Client::Dial("127.0.0.1", small.port());
  ASSERT_TRUE(dialed) << dialed.error().text();
  Client c = std::move(*dialed);
  std::string at_cap;
  for (size_t n = 2; at_cap.size() < 64; ++n) at_cap = EchoCall(std::string(n, 'x'));
  ASSERT_EQ(at_cap.size(), 64u);
  auto r = c.RoundTrip(at_cap);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->front(), 'R');
  ASSERT_TRUE(c.Send(std::string(65, 'z')));
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(10)));
}

// A connection whose loop cannot get a thread is closed and reported once per run; once threads
// start again, the next connection is served.
TEST(ServerTasks, AConnectionWhoseLoopGetsNoThreadIsClosedAndTheNextServed) {
  std::atomic<bool> refuse{true};
  ServerOptions o;
  o.start_task = [&refuse](std::function<void()> fn) {
    if (refuse.load()) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    lib::sync::SharedPool().Run(std::move(fn));
  };
  // The lines outlive the server: its acceptor reports until the server is gone.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  Server server("tcp4://127.0.0.1:0", o);
  server.Bind("Echo", [](const std::string& s) { return s; });
  server.OnError([&](const std::string& line) {
    std::lock_guard lk(mu);
    lines.push_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(server.Open());
  for (int i = 0; i < 3; ++i) {
    auto c = Client::Dial("127.0.0.1", server.port());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(10)));
  }
  refuse = false;
  auto c = Client::Dial("127.0.0.1", server.port());
  ASSERT_TRUE(c) << c.error().text();
  auto r = c->RoundTrip(EchoCall("x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Ruxz");
  // The run's end is reported once the connection is handed to its loop, which may answer first.
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(10), [&] { return lines.size() >= 2; });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "accept: cannot serve the connection: no thread: Resource temporarily unavailable");
  EXPECT_EQ(lines[1], "accept: 2 more connections could not be served");
}

TEST_F(ServerTest, EmptyFrameIsAnsweredAndBadRequestKeepsTheConnection) {
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  auto r = c.RoundTrip("");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Es3\"EOF\"z");
  r = c.RoundTrip("Cs4\"Echo\"a1{s9\"short\"}z");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front(), 'E');
  r = c.RoundTrip(EchoCall("still here"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Rs10\"still here\"z");
}

TEST_F(ServerTest, AcceptAndCloseEventsCarryTheRemoteAddress) {
  ASSERT_TRUE(server_.Open());
  std::string local;
  {
    Client c = Dial();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    local = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    ASSERT_TRUE(c.RoundTrip(EchoCall("x")));
  }
  std::unique_lock lk(mu_);
  ASSERT_TRUE(closed_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !closed_.empty(); }));
  EXPECT_EQ(accepted_, std::vector<std::string>{local});
  EXPECT_EQ(closed_, std::vector<std::string>{local});
}

TEST_F(ServerTest, ContextCarriesTheRemoteAddress) {
  std::string seen;
  server_.AddBeforeFilter([&](std::string_view req, Context& ctx, const FilterNext& next) {
    seen = ctx.remote_address();
    return next(req, ctx);
  });
  ASSERT_TRUE(server_.Open());
  Client c = Dial();
  ASSERT_TRUE(c.RoundTrip(EchoCall("x")));
  EXPECT_TRUE(seen.starts_with("127.0.0.1:")) << seen;
}

TEST_F(ServerTest, HangUpReopensTheListenerWhileOpenConnectionsServe) {
  auto loop = std::async(std::launch::async, [&] { return server_.Serve(); });
  // Ends the loop on every way out, so that the future's destructor does not wait forever.
  struct EndLoop {
    Server& server;
    ~EndLoop() { server.Signal(SIGTERM); }
  } end_loop{server_};
  // A connection counts once it has been answered: a connection the listener has not accepted
  // yet is reset when the hang-up closes it.
  std::optional<Client> old;
  for (int i = 0; i < 500 && !old; ++i) {
    if (server_.port() != 0) {
      if (auto c = Client::Dial("127.0.0.1", server_.port())) {
        if (c->RoundTrip(EchoCall("first"))) old = std::move(*c);
      }
    }
    if (!old) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(old);
  uint16_t port = server_.port();
  server_.Signal(SIGHUP);
  // The listener comes back on the same port.
  std::optional<Client> fresh;
  for (int i = 0; i < 500 && !fresh; ++i) {
    if (auto c = Client::Dial("127.0.0.1", port)) {
      if (c->RoundTrip(EchoCall("new"))) fresh = std::move(*c);
    }
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fresh);
  EXPECT_EQ(server_.port(), port);
  auto r = old->RoundTrip(EchoCall("old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Rs3\"old\"z");

  server_.Signal(SIGTERM);
  auto end = loop.get();
  EXPECT_TRUE(end) << end.error().text();
  // Open connections keep serving after the loop has ended; new ones are refused.
  r = old->RoundTrip(EchoCall("after"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Rs5\"after\"z");
  EXPECT_FALSE(Client::Dial("127.0.0.1", port));
}

TEST_F(ServerTest, StopSignalBeforeTheLoopRunsEndsItOnceItDoes) {
  server_.Signal(SIGHUP);
  server_.Signal(SIGQUIT);  // replaces the waiting hang-up
  server_.Signal(SIGHUP);   // never replaces a waiting stop
  auto r = server_.Serve();
  EXPECT_TRUE(r);
}

TEST_F(ServerTest, ListenFailureEndsTheLoopWithTheError) {
  ASSERT_TRUE(server_.Open());
  Server second("tcp4://127.0.0.1:" + std::to_string(server_.port()));
  auto r = second.Serve();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("already in use"), std::string::npos) << r.error().text();
  EXPECT_FALSE(Server("udp://1.2.3.4:5").Open());
  EXPECT_FALSE(Server("tcp4://localhost:80").Open());
}

}  // namespace
}  // namespace lib::hprose
