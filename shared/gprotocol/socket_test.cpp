/*
 * Drives one service socket over a loopback link against a simulator peer. A test enters its
 * handlers in the shared message table and then calls Connect, which dials, accepts, sets the
 * socket up and starts its reading on a separate thread. Results come back on other threads, so
 * the tests watch them through promises, atomic counters, the peer's journal of frames and the
 * captured log. TearDown closes the socket first and joins the reading thread after, since the
 * reading ends only with the link.
 */
#include "shared/gprotocol/socket.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/fakes/platform/link.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace shared::gprotocol {
namespace {

namespace sim = tests::fakes::platform;
using namespace std::chrono_literals;

// The module's log as the process logger writes it, one text per entry: the message of a
// levelled entry (a JSON object on one line) or what follows the time of a plain line
// ("2006/01/02 15:04:05 text"), with the lines after it up to the next entry (a stack).
class LogCapture {
 public:
  // Lines starting with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (std::string& text : Entries()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that does not scan the whole text.
      if (text.rfind(prefix, 0) == 0) out.push_back(std::move(text));
    }
    return out;
  }
  // Polls, because entries are written by other threads. It returns at the first match, so a test
  // that cares how often a line was logged must check the size of Lines as well.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s) const {
    return tests::support::WaitUntil([&] { return !Lines(prefix).empty(); }, timeout);
  }
  // Counts entries, not lines: a failure logged with its stack counts once.
  size_t Count() const { return Entries().size(); }

 private:
  // "2006/01/02 15:04:05 " at the front.
  static bool IsPlainLine(const std::string& line) {
    // A '9' stands for any digit and the other characters must match exactly. The shape is 20
    // characters long, and Entries relies on that length when it cuts the time off.
    static constexpr std::string_view kShape = "9999/99/99 99:99:99 ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '9' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  }
  // The "msg" text of an entry line; the line itself when it has none.
  static std::string MessageOf(const std::string& line) {
    // With exceptions turned off, text that is not valid JSON gives a discarded value. That is not
    // an object, so the line is returned unchanged.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("msg") || !entry["msg"].is_string()) return line;
    return entry["msg"].get<std::string>();
  }
  // A line that starts neither a plain nor a JSON entry belongs to the entry before it. When there
  // is no entry yet, such a line is dropped.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) {
      if (IsPlainLine(line)) {
        out.push_back(line.substr(20));
      } else if (!line.empty() && line[0] == '{') {
        out.push_back(MessageOf(line));
      } else if (!out.empty()) {
        out.back() += "\n" + line;
      }
    }
    return out;
  }

  // Holds the raw lines; entries are worked out afresh on each call, so a later call sees what was
  // logged in between.
  tests::support::LogCapture capture_;
};

class CountingNotify : public Notify {
 public:
  void OnClose(Socket&) override {
    // Counted before the promise is set, so a test woken by the future already sees the new count.
    // The promise can be set only once: a second call would throw std::future_error.
    ++closes;
    closed.set_value();
  }
  void OnReadTimeOut(Socket&) override { ++timeouts; }
  std::atomic<int> closes{0};
  std::atomic<int> timeouts{0};
  std::promise<void> closed;
};

// Swallows the peer's heartbeats, as every link of the service does.
class HeartbeatFilter : public Filter {
 public:
  // True takes the message out of the normal path, so a heartbeat does not reach the handler table
  // and logs no missing handler.
  bool OnMessage(Socket&, const Message& m) override { return m.GetMessageID() == 0xFFFF; }
  bool OnRecv(Socket&, std::span<const uint8_t>) override { return false; }
};

// A gate a handler waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a Wait that begins after Open returns at once instead of missing the
  // signal.
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // False means the time ran out with the gate still shut. The predicate also guards against
  // spurious wake-ups.
  bool Wait(std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, t, [&] { return open; });
  }
};

// One service socket dialled to a simulator peer, with its reading thread.
class SocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The socket is null when Connect failed early, and the thread is no longer joinable when the
    // test joined it itself. Without the join, destroying a running std::thread would end the
    // process.
    if (socket_) socket_->Close();
    if (runner_.joinable()) runner_.join();
  }

  // The read time-out is set before the reading starts: a read already waiting keeps the
  // deadline it began with.
  void Connect(std::chrono::milliseconds heartbeat = 0ms, bool filter = true,
               std::chrono::milliseconds read_timeout = 0ms) {
    auto fd = sim::Dial(listener_.port());
    // A failed ASSERT returns from Connect only, leaving socket_ null and no thread started, which
    // TearDown allows for.
    ASSERT_TRUE(fd.has_value()) << fd.error();
    auto peer = listener_.Accept();
    ASSERT_TRUE(peer.has_value()) << peer.error();
    peer_ = std::move(*peer);
    socket_ = Socket::NewSocket(*fd, messages_);
    socket_->SetHeartbeatInterval(heartbeat);
    socket_->SetReadTimeout(read_timeout);
    socket_->SetNotify(notify_);
    if (filter) socket_->SetFilter(std::make_shared<HeartbeatFilter>());
    if (starter_) socket_->SetTaskStarter(starter_);
    // The thread keeps its own copy of the pointer. Starting it comes last so that the reading
    // never runs with half of the settings in place.
    runner_ = std::thread([s = socket_] { s->Run(); });
  }

  static sim::Outgoing Out(uint16_t id, std::string body) {
    return sim::Outgoing{id, 0x0E, std::nullopt, sim::Bytes(body.begin(), body.end()), 6};
  }

  // Declared first, so it is destroyed after the socket and the other members that may still cause
  // logging.
  LogCapture log_;
  shared::utils::StartFunc starter_;  // the link's task starter, when set
  // The handlers of the test's link, entered by each test.
  std::shared_ptr<MessageTable> messages_ = std::make_shared<MessageTable>();
  sim::Listener listener_;
  std::unique_ptr<sim::PeerLink> peer_;
  std::shared_ptr<CountingNotify> notify_ = std::make_shared<CountingNotify>();
  SocketPtr socket_;
  std::thread runner_;
};

TEST_F(SocketTest, HeartbeatsGoOutPackedWithTheDelayStamp) {
  Connect(20ms);
  auto hb = peer_->WaitForId(0xFFFF);
  ASSERT_TRUE(hb.has_value()) << hb.error();
  EXPECT_EQ(hb->flag, 0x46);  // compression not kept, substituted, masked, packed
  EXPECT_EQ(hb->offset, 8);
  ASSERT_EQ(hb->body.size(), 8u);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint32_t s = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The second word of the stamp is the time in milliseconds less 1000, cut to 32 bits. Unsigned
  // subtraction still gives the right age across a wrap: 5 - 0xFFFFFFFB is 10. A stamp later than
  // now would give a huge number and fail the check.
  uint32_t ms = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count() - 1000);
  EXPECT_LE(s - GetUint32(hb->body, 0), 2u);
  EXPECT_LE(ms - GetUint32(hb->body, 4), 2000u);
  ASSERT_TRUE(
      peer_->WaitFor([](const sim::Frame& f) { return f.id == 0xFFFF; }, "heartbeat").has_value());
}

TEST_F(SocketTest, NoHeartbeatAtIntervalZeroAndCloseStillWorks) {
  Connect(0ms);
  EXPECT_FALSE(peer_->WaitForId(0xFFFF, 100ms).has_value());
  socket_->Close();
  // Returns only if Close really ended the reading; the notification is checked after that.
  runner_.join();
  EXPECT_EQ(notify_->closes, 1);
  EXPECT_TRUE(socket_->GetChReplyStop().IsClosed());
}

TEST_F(SocketTest, HandlersRunConcurrentlyAndAFailureIsLoggedWhileTheLinkGoesOn) {
  Gate slow_gate;
  std::promise<std::string> fast_done, after_panic;
  std::atomic<int> slow_finished{0};
  // Holds its task until the gate opens, for at most 5 s, so the next message can arrive only if
  // handlers do not run one after another.
  messages_->Handle(101, [&](const SocketPtr&, const Message&) {
    slow_gate.Wait();
    ++slow_finished;
  });
  messages_->Handle(102, [&](const SocketPtr&, const Message& m) {
    fast_done.set_value(std::string(m.body.begin(), m.body.end()));
  });
  messages_->Handle(
      103, [](const SocketPtr&, const Message&) -> void { throw std::runtime_error("boom"); });
  messages_->Handle(104, [&](const SocketPtr&, const Message& m) {
    after_panic.set_value(std::string(m.body.begin(), m.body.end()));
  });
  Connect();
  ASSERT_TRUE(peer_->Send(Out(101, "slow")).has_value());
  ASSERT_TRUE(peer_->Send(Out(102, "fast")).has_value());
  // The future may be taken after the handler has set the value, because the shared state keeps
  // it.
  auto fast = fast_done.get_future();
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready) << "a blocked handler stalled the link";
  EXPECT_EQ(fast.get(), "fast");
  // Still zero, so the fast handler finished while the slow one was waiting, not after it.
  EXPECT_EQ(slow_finished, 0);

  ASSERT_TRUE(peer_->Send(Out(103, "x")).has_value());
  // Waiting for the log first makes sure the failure has been dealt with before the next message
  // tests the link.
  ASSERT_TRUE(log_.WaitFor("panic: boom\r\n"));
  ASSERT_TRUE(peer_->Send(Out(104, "next")).has_value());
  auto next = after_panic.get_future();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), "next");
  EXPECT_EQ(log_.Lines("panic:").size(), 1u);
  slow_gate.Open();
  // The handler's task still uses the gate: let it finish before the gate goes.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return slow_finished == 1; }));
}

// Messages whose task the system refuses are dropped, logged once for the run of refusals, and its
// count follows once a task starts again; the link goes on.
TEST_F(SocketTest, RefusedMessageTasksAreLoggedOncePerRun) {
  std::atomic<bool> refuse{true};
  std::atomic<int> refused{0};
  starter_ = [&](std::function<void()> fn) {
    if (refuse.load()) {
      ++refused;
      // The same kind of exception std::thread throws when the system has no thread to give.
      throw std::system_error(EAGAIN, std::generic_category());
    }
    shared::utils::Go(std::move(fn));
  };
  std::atomic<int> handled{0};
  messages_->Handle(5, [&](const SocketPtr&, const Message&) { ++handled; });
  Connect();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer_->Send(Out(5, "x")).has_value());
  // The error text comes from the standard library, so it is built here instead of being written
  // out.
  const std::string why = std::system_error(EAGAIN, std::generic_category()).what();
  ASSERT_TRUE(log_.WaitFor("platform link: cannot start a task: " + why));
  // All five refusals must be in before the starter is switched over; a message still on its way
  // would otherwise start and change the count.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return refused.load() == 5; }));
  refuse = false;
  ASSERT_TRUE(peer_->Send(Out(5, "y")).has_value());
  // Exactly one: the refused messages are not kept and tried again.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return handled.load() == 1; }));
  // Five refusals less the first, which had its own line, leave 4. The count is logged around the
  // time the handler runs, possibly after it, hence the wait.
  ASSERT_TRUE(log_.WaitFor("platform link: 4 more tasks could not start"));
  EXPECT_EQ(log_.Lines("platform link: cannot start a task").size(), 1u);
  EXPECT_EQ(log_.Lines("platform link: 4 more tasks could not start"),
            std::vector<std::string>{"platform link: 4 more tasks could not start"});
}

TEST_F(SocketTest, UnknownIdLogsOnceAndPeerHeartbeatIsSwallowed) {
  std::promise<void> marker;
  messages_->Handle(5, [&](const SocketPtr&, const Message&) { marker.set_value(); });
  Connect();
  ASSERT_TRUE(peer_->Send(Out(0xFFFF, "hbhb")).has_value());
  ASSERT_TRUE(peer_->Send(Out(77, "?")).has_value());
  ASSERT_TRUE(peer_->Send(Out(5, "")).has_value());
  // Id 5 is sent last as a marker: when its handler runs, the heartbeat and id 77 have already
  // been read.
  ASSERT_EQ(marker.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log_.Lines("routerHandler : message[id:77] not found"),
            std::vector<std::string>{"routerHandler : message[id:77] not found"});
  EXPECT_EQ(log_.Count(), 1u);  // nothing for the heartbeat
}

TEST_F(SocketTest, BadFramesAreDroppedLoggedOnceAndTheNextFrameArrivesAtOnce) {
  std::promise<std::string> got;
  messages_->Handle(6, [&](const SocketPtr&, const Message& m) {
    got.set_value(std::string(m.body.begin(), m.body.end()));
  });
  Connect();
  // A run of zero-length headers, then a good frame in the same write.
  sim::Bytes bytes(64, 0);
  // Put directly behind the 64 zero bytes, so the reader has to find the start of a good frame
  // without a pause or a new write to help it.
  sim::Bytes good = sim::WriteFrames(Out(6, "after garbage"));
  bytes.insert(bytes.end(), good.begin(), good.end());
  ASSERT_TRUE(peer_->SendRaw(bytes).has_value());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "after garbage");
  // One line for the whole run of bad headers, not one for each.
  EXPECT_EQ(log_.Lines("platform frame dropped: length below the header").size(), 1u);
}

TEST_F(SocketTest, SplitMessageOverTheLimitClosesTheLink) {
  Connect();
  // 40 bytes in all, the length given in the header below. The sub-header starts at byte 12 and
  // its 28 bytes reach the end, so the part carries no body.
  sim::Bytes part(8 + 4 + 28, 0);
  MsgHeader{40, 9, 0, 0x41, 0, 8}.WriteTo(part.data());
  // The size of 32 << 20, or 33,554,432, is only announced. Just 40 bytes are sent, so the link
  // must close on the header's word and not after collecting the data.
  MessageSubEndHeader{GenerateUUID(), (32u << 20), 100, 0}.WriteTo(part.data() + 12);
  ASSERT_TRUE(peer_->SendRaw(part).has_value());
  auto closed = notify_->closed.get_future();
  // The close happens on the reading thread, so the log and the last error are looked at only
  // after it was announced.
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_EQ(log_.Lines("platform link closed: split message over the size limit").size(), 1u);
  EXPECT_EQ(socket_->GetLastError().text(), "split message over the size limit");
}

TEST_F(SocketTest, ConcurrentLargeSendsArriveWhole) {
  Connect();
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Each thread has its own id and fill letter, 1002 going with 'c' for instance, so bytes
        // of two messages mixed together would show.
        Message m = NewMessage(static_cast<uint16_t>(1000 + t));
        m.body.assign(30000 + k, static_cast<uint8_t>('a' + t));
        if (!socket_->Send(std::move(m))) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(peer_->WaitForCount(kThreads * kEach, 10s));
  auto journal = peer_->Journal();
  ASSERT_EQ(journal.size(), static_cast<size_t>(kThreads * kEach)) << peer_->ReadError();
  for (const sim::Frame& f : journal) {
    ASSERT_GE(f.id, 1000);
    // Division rounded up, with 6000 body bytes to a part: 30000 gives 35999 / 6000 = 5 parts,
    // while 30001 gives 36000 / 6000 = 6.
    EXPECT_EQ(f.parts, static_cast<int>((f.body.size() + 5999) / 6000));
    EXPECT_GE(f.body.size(), 30000u);
    // The order between threads is open, so the expected letter is worked out from the frame's id;
    // every byte must be that letter.
    EXPECT_EQ(std::count(f.body.begin(), f.body.end(), 'a' + (f.id - 1000)),
              static_cast<long>(f.body.size()));
  }
  EXPECT_EQ(peer_->ReadError(), "");
}

TEST_F(SocketTest, CloseWakesTheReaderAndEndsWaits) {
  Connect(10s);
  auto slot = socket_->MakeReplySlot(0x7001);
  // Asking again for the same id gives the existing slot, not a second one.
  EXPECT_EQ(socket_->MakeReplySlot(0x7001), slot);
  // The 60 s limit is far longer than the test should take, so the wait has to be ended by the
  // stop signal, as the status confirms.
  auto waiter = std::async(std::launch::async,
                           [&] { return slot->Take(60s, socket_->GetChReplyStop()).status; });
  // Two closes race on purpose; the notification must still come once.
  std::thread a([&] { socket_->Close(); });
  std::thread b([&] { socket_->Close(); });
  a.join();
  b.join();
  runner_.join();
  EXPECT_EQ(waiter.get(), ReplySlot::TakeStatus::kStopped);
  EXPECT_EQ(notify_->closes, 1);
  EXPECT_TRUE(peer_->WaitClosed());
  Message m = NewMessage(1);
  EXPECT_FALSE(socket_->Send(std::move(m)).has_value());
  // Closing a link that is already down must do nothing, neither fail nor hang.
  socket_->Close();
}

TEST_F(SocketTest, PeerClosingEndsTheLink) {
  Connect();
  peer_->Close();
  // Nothing on this side calls Close: the reading has to notice the end of the stream and return
  // by itself.
  runner_.join();
  EXPECT_EQ(notify_->closes, 1);
  EXPECT_TRUE(socket_->GetChReplyStop().IsClosed());
  EXPECT_EQ(socket_->GetLastError().text(), "EOF");
  EXPECT_FALSE(socket_->Send(NewMessage(1)).has_value());
}

TEST_F(SocketTest, ReplySlotHandsOverOnlyToAWaitingTaker) {
  Connect();
  auto slot = socket_->MakeReplySlot(0x7001);
  // Nobody is taking, so the offer gives up after 10 ms. The message is not left behind, as the
  // later taker gets the second one.
  EXPECT_FALSE(slot->Offer(NewMessage(0x7001), 10ms));
  auto taker =
      std::async(std::launch::async, [&] { return slot->Take(5s, socket_->GetChReplyStop()); });
  Message reply = NewMessage(0x7001);
  reply.body = {1, 2};
  // The taker's thread may not be waiting yet; the offer's own time limit covers that gap.
  EXPECT_TRUE(slot->Offer(reply, 5s));
  auto got = taker.get();
  ASSERT_EQ(got.status, ReplySlot::TakeStatus::kMessage);
  EXPECT_EQ(got.message->body, (Bytes{1, 2}));
  // The slot is empty again after the handover, and looking up an unknown id below does not create
  // a slot.
  EXPECT_EQ(slot->Take(1ms, socket_->GetChReplyStop()).status, ReplySlot::TakeStatus::kTimeout);
  EXPECT_EQ(socket_->FindReplySlot(0x7002), nullptr);
}

TEST_F(SocketTest, WebsocketModeSendsTheBodyUnpacked) {
  Connect();
  socket_->SetIsWebsocket(true);
  Message m = NewMessage(33);
  m.route = MsgBaseRoute{};
  m.body = {'r', 'a', 'w'};
  ASSERT_TRUE(socket_->Send(std::move(m)).has_value());
  auto f = peer_->WaitForId(33);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->flag, 0x50);
  EXPECT_EQ(f->body, (sim::Bytes{'r', 'a', 'w'}));
  // The highest byte is the first number of the address: 0x0A000001 reads 10.0.0.1. The set
  // address counts in websocket mode; with the mode off, the address of the connection itself is
  // reported.
  socket_->SetRemoteIP(0x0A000001);
  EXPECT_EQ(socket_->GetRemoteIPStr(), "10.0.0.1");
  socket_->SetIsWebsocket(false);
  EXPECT_EQ(socket_->GetRemoteIPStr(), "127.0.0.1");
  EXPECT_EQ(socket_->GetRemoteIP(), 0x7F000001u);
}

TEST_F(SocketTest, ReadTimeoutCallsTheHookAndReadingGoesOn) {
  std::promise<void> got;
  messages_->Handle(8, [&](const SocketPtr&, const Message&) { got.set_value(); });
  Connect(0ms, true, 5ms);
  // At least one time-out must have happened before the message is sent, or its arrival would not
  // show that reading goes on afterwards.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return notify_->timeouts > 0; }));
  ASSERT_TRUE(peer_->Send(Out(8, "")).has_value());
  EXPECT_EQ(got.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(SocketTest, SendTimeoutOnAPeerThatStopsReadingClosesTheLink) {
  Connect();
  // Small buffers at both ends and a peer that reads nothing leave no room for the 4 MiB body, so
  // the write blocks until its time-out.
  peer_->SetReceiveBuffer(4096);
  peer_->StopReading();
  int small = 4096;
  ::setsockopt(socket_->GetConn(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  socket_->SetSendTimeout(100ms);
  Message m = NewMessage(9);
  m.body.assign(4 << 20, 'x');
  auto sent = socket_->Send(std::move(m));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "write: i/o timeout");
  runner_.join();  // part of a frame went out: the link is closed
  EXPECT_EQ(notify_->closes, 1);
}

// Bytes the kernel still holds in the socket's send queue.
int Unsent(int fd) {
  int n = 0;
  // A failed query gives -1, so a test for more than zero treats it like an empty queue.
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// A write that fills the send buffers of a peer that stopped reading; `done` holds its result.
// Returns once the write is under way (part of it sits in the send queue).
std::thread BlockedWrite(const SocketPtr& socket, sim::PeerLink& peer, size_t size,
                         std::expected<void, lib::Error>& done) {
  peer.SetReceiveBuffer(4096);
  peer.StopReading();
  int small = 4096;
  ::setsockopt(socket->GetConn(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  // The result is written through a reference: it must outlive the thread and may be read only
  // after the join.
  std::thread writer([socket, size, &done] {
    Message m = NewMessage(50);
    m.body.assign(size, 'w');
    done = socket->Send(std::move(m));
  });
  // A non-fatal check, so that the thread is handed back for joining even when the write never got
  // going.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return Unsent(socket->GetConn()) > 0; }));
  return writer;
}

TEST_F(SocketTest, FramesQueuedBehindAWriteGoOutWholeAndInOrder) {
  Connect();
  // Long enough that the blocked write does not time out while the other frames are being queued.
  socket_->SetSendTimeout(tests::support::kWait);
  std::expected<void, lib::Error> big;
  std::thread writer = BlockedWrite(socket_, *peer_, 1 << 20, big);
  std::atomic<int> hooks{0};
  // The write under way cannot finish while the peer reads nothing, so these return only
  // because they queue behind it.
  for (uint16_t id = 51; id <= 55; ++id) {
    Message m = NewMessage(id);
    // Length and fill both follow from the id, such as 7051 bytes of value 51. At over 6000 bytes
    // each takes more than one part, so mixed parts would show too.
    m.body.assign(7000 + id, static_cast<uint8_t>(id));
    ASSERT_TRUE(socket_->SendQueued(std::move(m), [&](const lib::Error&) { ++hooks; }));
  }
  // A plain send waits until its frame is written.
  std::promise<bool> plain;
  // On its own thread, since Send would block this one before it could let the peer read again.
  // Ids 51 to 55 are queued before the thread starts, so 56 comes last however the threads run.
  std::thread poster([&] {
    Message m = NewMessage(56);
    m.body = {'p'};
    plain.set_value(socket_->Send(std::move(m)).has_value());
  });
  auto plain_done = plain.get_future();
  peer_->ResumeReading();
  writer.join();
  poster.join();
  EXPECT_TRUE(big.has_value());
  EXPECT_TRUE(plain_done.get());
  // Seven messages: the large one, five queued and the plain one.
  ASSERT_TRUE(peer_->WaitForCount(7));
  auto journal = peer_->Journal();
  ASSERT_EQ(journal.size(), 7u) << peer_->ReadError();
  EXPECT_EQ(journal[0].id, 50);
  EXPECT_EQ(journal[0].body.size(), size_t{1} << 20);
  for (uint16_t id = 51; id <= 55; ++id) {
    // Id 50 is at index 0, so 51 is at 1 and 55 at 5.
    const sim::Frame& f = journal[id - 50];
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.body, sim::Bytes(7000 + id, static_cast<uint8_t>(id)));
  }
  EXPECT_EQ(journal[6].id, 56);
  // The hook is for failures only, so it stays silent when the frames are written.
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(peer_->ReadError(), "");
}

TEST_F(SocketTest, AQueuedFrameWhoseWriteFailsRunsItsHook) {
  Connect();
  socket_->SetSendTimeout(tests::support::kWait);
  std::expected<void, lib::Error> big;
  std::thread writer = BlockedWrite(socket_, *peer_, 4 << 20, big);
  std::promise<std::string> failed;
  Message m = NewMessage(51);
  m.body = {'q'};
  ASSERT_TRUE(socket_->SendQueued(std::move(m),
                                  [&](const lib::Error& err) { failed.set_value(err.text()); }));
  // The peer resets the link: the write under way fails, and so does the queued frame's.
  linger reset{1, 0};
  ::setsockopt(peer_->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
  // end, so the data still waiting is thrown away.
  peer_.reset();
  auto hook = failed.get_future();
  ASSERT_EQ(hook.wait_for(tests::support::kWait), std::future_status::ready);
  // Only the prefix is compared, because the system's reason after it can differ.
  EXPECT_EQ(hook.get().rfind("write: ", 0), 0u);
  writer.join();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text().rfind("write: ", 0), 0u) << big.error().text();
  runner_.join();
  EXPECT_EQ(notify_->closes, 1);
  Message late = NewMessage(52);
  // Once the link is closed, the refusal comes back as the result of the call itself.
  auto refused = socket_->SendQueued(std::move(late), [](const lib::Error&) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "use of closed network connection");
}

}  // namespace
}  // namespace shared::gprotocol
