#include "shared/vendra/client_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "shared/vendra/testing/test_env.h"
#include "tests/support/wait.h"

namespace shared::vendra {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::seconds(30);

// A loopback listener whose one accepted connection the test reads raw.
struct RawPeer {
  int lfd = -1, fd = -1;
  std::string addr;

  RawPeer() {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
    ::close(lfd);
  }
  void Accept() { fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); }
  // Exactly n bytes, or fewer when the stream ends or stays quiet for kBound.
  std::vector<uint8_t> Read(size_t n) const {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kBound / 1ms)) != 1) break;
      const ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }
  // Whether bytes are waiting within a short look (no bytes expected: used only after the
  // stream must have stopped).
  bool Readable(std::chrono::milliseconds within) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
};

std::shared_ptr<const Options> Opts(int maxRequests = 1024) {
  auto o = std::make_shared<Options>(NewOptions());
  o->maxConcurrentRequests = maxRequests;
  return o;
}

// A reader that waits until the connection ends and returns its error.
Error ReadToEnd(const Context&, TransportClient&, Transporter& tr) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = tr.Read(b);
    if (!r) return r.error();
  }
}

std::shared_ptr<TransportClient> Dial(const std::string& addr, std::shared_ptr<const Options> o) {
  auto c = TransportClient::NewTransportClientWithOptions("tcp", addr, ReadToEnd, std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? *c : nullptr;
}

// A frame of n bytes whose every byte tells where it belongs: the sender, the frame's index and
// the offset, so that a frame torn apart or interleaved with another shows.
std::vector<uint8_t> Frame(uint32_t sender, uint32_t index, uint32_t n) {
  std::vector<uint8_t> f(n);
  uint32_t head[3] = {n, sender, index};
  std::memcpy(f.data(), head, sizeof head);
  for (uint32_t i = sizeof head; i < n; ++i) f[i] = static_cast<uint8_t>(sender * 31 + index + i);
  return f;
}

// An idle connection writes a frame in the sender's own call: it reaches the peer although the
// writer thread has not been started. What the socket does not take goes to the writer, whole
// and first, once it runs.
TEST(TransportClientTest, SenderWritesItselfAndLeavesTheRestToTheWriter) {
  RawPeer peer;
  auto c = Dial(peer.addr, Opts());
  ASSERT_TRUE(c);
  peer.Accept();
  ASSERT_GE(peer.fd, 0);

  const auto small = Frame(1, 0, 100);
  ASSERT_TRUE(c->Send(Context::Background(), small).has_value());
  EXPECT_EQ(peer.Read(small.size()), small);  // no writer yet

  // Far more than the socket buffers of both ends hold: the sender returns with the rest queued.
  const auto big = Frame(1, 1, 64u << 20);
  const auto after = Frame(1, 2, 100);
  ASSERT_TRUE(c->Send(Context::Background(), big).has_value());
  ASSERT_TRUE(c->Send(Context::Background(), after).has_value());
  c->Run();
  auto got = peer.Read(big.size() + after.size());
  ASSERT_EQ(got.size(), big.size() + after.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_TRUE(std::equal(after.begin(), after.end(), got.begin() + big.size()));
  EXPECT_TRUE(c->Close().has_value());
}

// A frame that the socket refuses in the sender's own write ends the connection as a failed
// write of the writer does: the same log line, and the write error for the on-closed handler.
TEST(TransportClientTest, FailedOwnWriteEndsTheConnectionWithTheWriteError) {
  testing::ClearLog();
  RawPeer peer;
  auto c = Dial(peer.addr, Opts());
  ASSERT_TRUE(c);
  peer.Accept();
  ASSERT_GE(peer.fd, 0);
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(peer.fd);
  peer.fd = -1;
  // The reset has arrived once a read sees it; the socket is unusable from then on.
  std::vector<uint8_t> b(16);
  auto r = c->GetTransporter()->Read(b);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error(), ErrEOF());

  std::promise<Error> closed;
  c->SetOnClosed([&](TransportClient&, const Error& e) { closed.set_value(e); });
  ASSERT_TRUE(c->Send(Context::Background(), Frame(1, 0, 100)).has_value());
  c->Run();
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  const Error err = f.get();
  EXPECT_EQ(err.text().rfind("write tcp ", 0), 0u) << err.text();
  EXPECT_TRUE(c->IsClosed());
  const std::string line =
      "[ERROR] vendra.TransportClient.sendLoop: failed to sending data: " + err.text() +
      ", remote address: " + peer.addr;
  EXPECT_EQ(testing::LinesLike("failed to sending data", line), 1);
  auto again = c->Send(Context::Background(), Frame(1, 1, 100));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrConnIsClosed());
}

// Senders on several threads, frames from a few bytes to several socket buffers, a peer that
// reads in bursts: every frame arrives whole, and each sender's frames in its order.
TEST(TransportClientTest, ConcurrentSendersKeepFramesWholeAndInOrder) {
  RawPeer peer;
  auto c = Dial(peer.addr, Opts(4));
  ASSERT_TRUE(c);
  c->Run();
  peer.Accept();
  ASSERT_GE(peer.fd, 0);
  constexpr uint32_t kSenders = 8, kFrames = 300;
  std::vector<std::vector<uint32_t>> sizes(kSenders);
  size_t total = 0;
  std::mt19937 rng(7);
  for (auto& s : sizes) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const uint32_t pick = rng() % 100;
      const uint32_t n = pick < 80   ? 12 + rng() % 200
                         : pick < 97 ? 4096 + rng() % 60000
                                     : (1u << 20) + rng() % 100000;
      s.push_back(n);
      total += n;
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < kFrames; ++i) {
        if (!c->Send(Context::Background(), Frame(t, i, sizes[t][i]))) ++failures;
      }
    });
  }
  // The first fault seen, or "".
  auto check = [&]() -> std::string {
    std::vector<uint32_t> next(kSenders, 0);
    for (size_t read = 0; read < total;) {
      const auto at = " at byte " + std::to_string(read) + " of " + std::to_string(total);
      auto head = peer.Read(12);
      if (head.size() != 12) return "stream ended" + at;
      uint32_t h[3];
      std::memcpy(h, head.data(), sizeof h);
      const uint32_t n = h[0], sender = h[1], index = h[2];
      if (sender >= kSenders || index != next[sender] || n != sizes[sender][index]) {
        return "unexpected frame head" + at;
      }
      auto rest = peer.Read(n - 12);
      const auto want = Frame(sender, index, n);
      if (rest.size() != n - 12 || !std::equal(rest.begin(), rest.end(), want.begin() + 12)) {
        return "torn frame" + at;
      }
      ++next[sender];
      read += n;
    }
    return "";
  };
  const std::string fault = check();
  EXPECT_EQ(fault, "");
  if (!fault.empty()) (void)c->Close();  // lets waiting senders go
  for (auto& s : senders) s.join();
  if (!fault.empty()) return;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(peer.Readable(10ms));
  EXPECT_TRUE(c->Close().has_value());
}

}  // namespace
}  // namespace shared::vendra
