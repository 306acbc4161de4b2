#include "shared/vendra/transport/socket/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <span>
#include <thread>
#include <vector>

namespace shared::vendra::transport::socket {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// A listener on a free loopback port and a connected pair through it.
struct Pair {
  ServerSocket ln;
  std::shared_ptr<Transporter> server;
  Socket client;

  Pair() {
    EXPECT_TRUE(ln.Listen("tcp", "127.0.0.1:0").has_value());
    EXPECT_TRUE(client.Dial("tcp", ln.Addr()).has_value());
    auto a = ln.Accept();
    EXPECT_TRUE(a.has_value());
    if (a) server = *a;
  }
};

TEST(SocketTest, CloseWithoutConnectionSucceeds) {
  Socket s;
  EXPECT_TRUE(s.Close().has_value());
  ServerSocket ln;
  EXPECT_TRUE(ln.Close().has_value());
}

TEST(SocketTest, ReadWriteAndPeerEnd) {
  Pair p;
  ASSERT_TRUE(p.server);
  const std::vector<uint8_t> out = {1, 2, 3, 4};
  ASSERT_EQ(p.client.Write(out).value(), 4u);
  std::vector<uint8_t> in(4);
  ASSERT_TRUE(ReadFull(*p.server, in).has_value());
  EXPECT_EQ(in, out);
  EXPECT_EQ(p.server->RemoteAddr(), p.client.LocalAddr());
  ASSERT_TRUE(p.client.Close().has_value());
  auto r = p.server->Read(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrEOF());
}

TEST(SocketTest, CloseWakesBlockedReadWithClosedText) {
  Pair p;
  ASSERT_TRUE(p.server);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(16);
    return p.server->Read(b);
  });
  // The read is blocked (nothing was sent); Close from this thread must wake it.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(p.server->Close().has_value());
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos)
      << r.error().text();
  // A later read fails the same way, and a second Close is harmless.
  std::vector<uint8_t> b(1);
  auto again = p.server->Read(b);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(p.server->Close().has_value());
  // The peer sees the end of the stream.
  auto peer = p.client.Read(b);
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(peer.error() == ErrEOF());
}

TEST(SocketTest, CloseWakesBlockedAcceptAndLaterAcceptFailsAtOnce) {
  ServerSocket ln;
  ASSERT_TRUE(ln.Listen("tcp", "127.0.0.1:0").has_value());
  auto acceptor = std::async(std::launch::async, [&] { return ln.Accept(); });
  EXPECT_EQ(acceptor.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(ln.Close().has_value());
  ASSERT_EQ(acceptor.wait_for(kBound), std::future_status::ready);
  auto a = acceptor.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(a.error().temporary);
  EXPECT_NE(a.error().err.text().find("use of closed network connection"), std::string::npos);
  auto later = ln.Accept();
  ASSERT_FALSE(later.has_value());
  EXPECT_FALSE(later.error().temporary);
}

TEST(SocketTest, WritesFromManyThreadsArriveWhole) {
  Pair p;
  ASSERT_TRUE(p.server);
  constexpr int kThreads = 8, kEach = 50;
  constexpr size_t kLen = 64 * 1024;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::vector<uint8_t> chunk(kLen, static_cast<uint8_t>(t));
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p.client.Write(chunk).has_value());
    });
  }
  std::vector<uint8_t> in(kLen);
  for (int i = 0; i < kThreads * kEach; ++i) {
    ASSERT_TRUE(ReadFull(*p.server, in).has_value());
    for (uint8_t b : in) ASSERT_EQ(b, in[0]);
  }
  for (auto& w : writers) w.join();
}

// TryWrite takes what the send buffer has room for and returns at once, possibly with nothing
// taken; the bytes taken are the front of the buffer, in order; a closed socket fails it.
TEST(SocketTest, TryWriteTakesWhatFitsWithoutWaiting) {
  Pair p;
  ASSERT_TRUE(p.server);
  std::vector<uint8_t> out(64u << 20);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  // Nobody reads: the buffers of both ends fill and the rest is refused, not waited for.
  size_t taken = 0;
  for (;;) {
    auto n = p.client.TryWrite(std::span<const uint8_t>(out).subspan(taken));
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    taken += *n;
    ASSERT_LT(taken, out.size());
  }
  ASSERT_GT(taken, 0u);
  std::vector<uint8_t> in(taken);
  ASSERT_TRUE(ReadFull(*p.server, in).has_value());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));

  ASSERT_TRUE(p.client.Close().has_value());
  auto closed = p.client.TryWrite(out);
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().text().find("use of closed network connection"), std::string::npos)
      << closed.error().text();
}

TEST(SocketTest, DialFailuresAndTemporaryErrnos) {
  ServerSocket ln;
  ASSERT_TRUE(ln.Listen("tcp", "127.0.0.1:0").has_value());
  const std::string addr = ln.Addr();
  ASSERT_TRUE(ln.Close().has_value());
  Socket s;
  EXPECT_FALSE(s.Dial("tcp", "127.0.0.1").has_value());
  EXPECT_FALSE(s.Dial("udp", addr).has_value());
  for (int e : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN}) {
    EXPECT_TRUE(IsTemporaryAcceptErrno(e)) << e;
  }
  for (int e : {EINVAL, EBADF, ENOTSOCK}) EXPECT_FALSE(IsTemporaryAcceptErrno(e)) << e;
}

}  // namespace
}  // namespace shared::vendra::transport::socket
