#include "shared/vendra/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "shared/utils/go.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/testing/client_testing.h"
#include "shared/vendra/testing/test_env.h"
#include "shared/vendra/transport/socket/socket.h"
#include "tests/support/wait.h"

namespace shared::vendra {
namespace {

using protobuf::pb::Arg;
using protobuf::pb::Reply;
using namespace std::chrono_literals;
constexpr auto kBound = 30s;

// Sanitizers add bytes of their own to every allocation (red zones, shadow, the quarantine of
// freed blocks, a cache per thread, and a loaded machine hands more loops over to new threads):
// memory bounds hold as built for production, quadrupled under AddressSanitizer and not checked
// under ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define KOVO_TEST_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define KOVO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVO_TEST_ASAN 1
#elif __has_feature(thread_sanitizer)
#define KOVO_TEST_TSAN 1
#endif
#endif
#if defined(KOVO_TEST_ASAN)
constexpr long kMemorySlack = 4;
#elif defined(KOVO_TEST_TSAN)
constexpr long kMemorySlack = 0;
#else
constexpr long kMemorySlack = 1;
#endif
// Whether `kib` is within `bound` KiB, as above.
bool WithinMemory(long kib, long bound) { return kMemorySlack == 0 || kib <= bound * kMemorySlack; }

// A one-shot gate a handler waits on (bounded, so a broken test cannot hang).
class Gate {
 public:
  void Open() {
    lib::sync::MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Shut() {
    lib::sync::MutexLock lock(mu_);
    open_ = false;
  }
  void Wait() {
    lib::sync::MutexLock lock(mu_);
    cv_.WaitFor(mu_, kBound, [this]() REQUIRES(mu_) { return open_; });
  }

 private:
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Records announcements in order; optionally refuses them.
class RecordingRegistry final : public Registry {
 public:
  std::function<void()> onDeregister;
  bool refuse = false;

  std::expected<void, Error> Deregister(const ServiceInfo& info) override {
    if (onDeregister) onDeregister();
    Add("deregister " + info.Name + " " + info.Addr);
    return {};
  }
  ServiceInfoPtr GetService(const std::string&, const std::string&) override { return nullptr; }
  ServiceList GetServices(const std::string&) override {
    return std::make_shared<const std::vector<ServiceInfoPtr>>();
  }
  void OnChange(OnChangeFunc) override {}
  void Range(const std::function<bool(const ServiceInfo&)>&) override {}
  std::expected<void, Error> Register(const ServiceInfo& info) override {
    Add("register " + info.Name + " " + info.Addr);
    if (refuse) return std::unexpected(Error("nacos down"));
    return {};
  }
  void Stop() override {}

  std::vector<std::string> Events() {
    lib::sync::MutexLock lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    lib::sync::MutexLock lock(mu_);
    events_.push_back(std::move(e));
  }
  lib::sync::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// A bare client over a raw loopback socket, speaking frames through the codec directly.
class BareClient final : public Reader {
 public:
  explicit BareClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    proto_.SetCodec(&codec::proto::Codec());
  }
  ~BareClient() override { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  std::expected<size_t, Error> Read(std::span<uint8_t> buf) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) {
      return std::unexpected(Error("test read timed out"));
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return std::unexpected(ErrEOF());
    if (n < 0) return std::unexpected(Error("recv failed"));
    return static_cast<size_t>(n);
  }

  void SendRaw(std::span<const uint8_t> bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  void Send(const std::string& service, const std::string& method, uint64_t seq, const Arg* arg,
            MetaData meta = {}, uint32_t type = MessageTypeRequest) {
    SendRaw(Frame(service, method, seq, arg, std::move(meta), type));
  }

  // The bytes of one request frame.
  std::vector<uint8_t> Frame(const std::string& service, const std::string& method, uint64_t seq,
                             const Arg* arg, MetaData meta = {},
                             uint32_t type = MessageTypeRequest) {
    auto m = codec::proto::Codec().NewMessage();
    m->SetService(service);
    m->SetMethod(method);
    m->SetSeq(seq);
    m->SetType(type);
    if (!meta.empty()) m->SetMetaData(std::make_shared<MetaData>(std::move(meta)));
    if (arg) m->SetData(codec::proto::Codec().Encode(*arg).value());
    std::vector<uint8_t> frame;
    EXPECT_TRUE(proto_.EncodeMessage(*m, frame).has_value());
    return frame;
  }

  std::unique_ptr<Message> Recv() {
    auto m = codec::proto::Codec().NewMessage();
    auto r = proto_.DecodeMessage(*this, *m);
    if (!r) {
      last_error_ = r.error().text();
      return nullptr;
    }
    return m;
  }
  const std::string& last_error() const { return last_error_; }

  // Whether bytes wait to be read within timeout.
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  protocol::tcp::Protocol proto_;
  std::string last_error_;
};

std::string RetOf(const Message& m) {
  Reply r;
  EXPECT_TRUE(codec::proto::Codec().Decode(m.Data(), r).has_value());
  return r.Ret;
}

using testing::FreePort;

// The test service "svc" served on a loopback port.
class SvcServer {
 public:
  Gate slow;
  std::atomic<int> slowStarted{0};
  std::atomic<int> testsRun{0};
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  std::shared_ptr<Server> server;
  int port = FreePort();
  std::future<std::expected<void, Error>> serving;

  explicit SvcServer(std::vector<OptionPtr> extra = {}) {
    std::vector<OptionPtr> opts = {WithRegistry(registry)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    server = Server::NewServer("svc", opts).value();
    std::vector<MethodType> methods;
    methods.push_back(
        Method<Arg, Reply>("Test", [this](const Context& ctx, const Arg& a, Reply& r) {
          ++testsRun;
          r.Ret = a.StrA + a.StrB + GetMeta(ctx, "app");
          return std::expected<void, Error>();
        }));
    methods.push_back(Method<Arg, Reply>("Slow", [this](const Context&, const Arg& a, Reply& r) {
      ++slowStarted;
      slow.Wait();
      r.Ret = "slow " + a.StrA;
      return std::expected<void, Error>();
    }));
    methods.push_back(Method<Arg, Reply>(
        "Fail", [](const Context&, const Arg& a, Reply&) -> std::expected<void, Error> {
          return std::unexpected(Error("failed: " + a.StrA));
        }));
    methods.push_back(Method<Arg, DummyReply>(
        "Throw", [](const Context&, const Arg&, DummyReply&) -> std::expected<void, Error> {
          throw std::runtime_error("handler blew up");
        }));
    EXPECT_TRUE(server->Register(std::move(methods)).has_value());
    serving = std::async(std::launch::async, [this] {
      return server->Serve("tcp", "127.0.0.1:" + std::to_string(port));
    });
    EXPECT_TRUE(tests::support::WaitUntil([&] { return BareClient(port).connected(); }));
  }
  ~SvcServer() {
    slow.Open();
    (void)server->Close();
    if (serving.valid()) serving.wait_for(kBound);
  }
};

TEST(ServerTest, CallsErrorsAndHeartbeat) {
  testing::ClearLog();
  SvcServer s;
  BareClient c(s.port);
  ASSERT_TRUE(c.connected());

  // A slow call first, then a quick one: the quick reply comes out first.
  Arg slow;
  slow.StrA = "x";
  c.Send("svc", "Slow", 1, &slow);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == 1; }));
  Arg a;
  a.StrA = "a";
  a.StrB = "b";
  c.Send("svc", "Test", 2, &a, {{"app", "42"}});
  auto quick = c.Recv();
  ASSERT_NE(quick, nullptr) << c.last_error();
  EXPECT_EQ(quick->GetSeq(), 2u);
  EXPECT_EQ(quick->GetType(), MessageTypeResponse);
  EXPECT_EQ(quick->GetStatus(), StatusOK);
  EXPECT_EQ(RetOf(*quick), "ab42");
  EXPECT_EQ(quick->GetMeta("app"), "42");  // the reply carries the request's metadata
  s.slow.Open();
  auto late = c.Recv();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->GetSeq(), 1u);
  EXPECT_EQ(RetOf(*late), "slow x");

  // Heartbeat echo.
  c.Send("", "", 77, nullptr, {}, MessageTypeHeartbeat);
  auto hb = c.Recv();
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(hb->GetType(), MessageTypeHeartbeat);
  EXPECT_EQ(hb->GetSeq(), 77u);
  EXPECT_TRUE(hb->Data().empty());

  // No metadata: the handler sees none.
  c.Send("svc", "Test", 3, &a);
  auto plain = c.Recv();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(RetOf(*plain), "ab");

  struct Case {
    std::string service, method;
    bool bad_body;
    uint32_t status;
    std::string text;
  };
  const Case cases[] = {
      {"other", "Test", false, StatusSystemError, "can not find service: other"},
      {"svc", "test", false, StatusSystemError, "can not find method: test"},
      {"svc", "Test", true, StatusSystemError, "can not decode request: svc.Test"},
      {"svc", "Fail", false, StatusUserError, "failed: a"},
      {"svc", "Throw", false, StatusUserError, "handler blew up"},
  };
  uint64_t seq = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    if (k.bad_body) {
      auto m = codec::proto::Codec().NewMessage();
      m->SetService(k.service);
      m->SetMethod(k.method);
      m->SetSeq(++seq);
      m->SetType(MessageTypeRequest);
      m->SetData({0x0A, 0x05, 'a'});  // a text field that runs past the body
      protocol::tcp::Protocol p;
      p.SetCodec(&codec::proto::Codec());
      std::vector<uint8_t> frame;
      ASSERT_TRUE(p.EncodeMessage(*m, frame).has_value());
      c.SendRaw(frame);
    } else {
      c.Send(k.service, k.method, ++seq, &a);
    }
    auto r = c.Recv();
    ASSERT_NE(r, nullptr) << c.last_error();
    EXPECT_EQ(r->GetSeq(), seq);
    EXPECT_EQ(r->GetStatus(), k.status);
    EXPECT_EQ(r->GetError(), k.text);
    EXPECT_TRUE(r->Data().empty());
    const bool logged =
        testing::Logged("vendra.Server.writeErrorResponse: server.requestHandle: " + k.text);
    EXPECT_EQ(logged, k.status == StatusSystemError);
  }

  // One-way calls: nothing back on success or failure, a status-1 reply for an unknown method.
  const MetaData oneway = {{"vendra_ignore_reply", "yes"}};
  c.Send("svc", "Test", 201, &a, oneway);
  c.Send("svc", "Fail", 202, &a, oneway);
  c.Send("svc", "Nope", 203, &a, oneway);
  auto only = c.Recv();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->GetSeq(), 203u);
  EXPECT_EQ(only->GetStatus(), StatusSystemError);
  EXPECT_EQ(only->GetError(), "can not find method: Nope");
  // The connection still serves after all of that.
  c.Send("svc", "Test", 204, &a);
  auto last = c.Recv();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetSeq(), 204u);
  EXPECT_FALSE(c.Readable(50ms));
}

TEST(ServerTest, ManyParallelCallsOnOneConnection) {
  SvcServer s;
  BareClient c(s.port);
  Arg slow;
  constexpr int kSlow = 20;
  for (int i = 0; i < kSlow; ++i) c.Send("svc", "Slow", 1000 + i, &slow);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == kSlow; }));
  Arg a;
  for (int i = 0; i < 50; ++i) c.Send("svc", "Test", i, &a);
  for (int i = 0; i < 50; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr);
    EXPECT_LT(r->GetSeq(), 50u);
  }
  s.slow.Open();
  for (int i = 0; i < kSlow; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->GetSeq(), 1000u);
  }
}

TEST(ServerTest, CallsArrivingTogetherDoNotWaitForEachOther) {
  SvcServer s;
  BareClient c(s.port);
  // Slow and quick calls interleaved in one write, so the server reads them together.
  constexpr int kPairs = 8;
  Arg slow, a;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kPairs; ++i) {
    for (const auto& f : {c.Frame("svc", "Slow", 100 + i, &slow), c.Frame("svc", "Test", i, &a)}) {
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
  }
  c.SendRaw(bytes);
  // Every quick reply comes while all slow calls are still held.
  std::vector<uint64_t> quick;
  for (int i = 0; i < kPairs; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr) << c.last_error();
    quick.push_back(r->GetSeq());
  }
  std::sort(quick.begin(), quick.end());
  EXPECT_EQ(quick, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == kPairs; }));
  s.slow.Open();
  for (int i = 0; i < kPairs; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr) << c.last_error();
    EXPECT_GE(r->GetSeq(), 100u);
  }
}

// Rounds of held and quick calls read together: from the second round on, the tasks of the
// round before wait for calls and are woken for these; a quick call still never waits for a
// held one, in any round.
TEST(ServerTest, WaitingTasksTakeLaterCallsWithoutWaitingForHandlers) {
  SvcServer s;
  BareClient c(s.port);
  constexpr int kPairs = 6, kRounds = 5;
  Arg slow, a;
  for (int round = 0; round < kRounds; ++round) {
    s.slow.Shut();
    const uint64_t base = 1000 * static_cast<uint64_t>(round + 1);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kPairs; ++i) {
      for (const auto& f :
           {c.Frame("svc", "Slow", base + 100 + i, &slow), c.Frame("svc", "Test", base + i, &a)}) {
        bytes.insert(bytes.end(), f.begin(), f.end());
      }
    }
    c.SendRaw(bytes);
    for (int i = 0; i < kPairs; ++i) {
      auto r = c.Recv();
      ASSERT_NE(r, nullptr) << "round " << round << ": " << c.last_error();
      EXPECT_LT(r->GetSeq(), base + 100) << "round " << round;
    }
    ASSERT_TRUE(
        tests::support::WaitUntil([&] { return s.slowStarted.load() == kPairs * (round + 1); }));
    s.slow.Open();
    for (int i = 0; i < kPairs; ++i) {
      auto r = c.Recv();
      ASSERT_NE(r, nullptr) << "round " << round << ": " << c.last_error();
      EXPECT_GE(r->GetSeq(), base + 100) << "round " << round;
    }
  }
}

TEST(ServerTest, CloseWaitsForRepliesQueuedBehindABlockedWrite) {
  auto s = std::make_unique<SvcServer>();
  BareClient c(s->port);
  // Far more reply bytes than the sockets hold while the client reads nothing: the writer blocks
  // and the other replies gather behind it. A fixed small receive buffer keeps the kernel from
  // growing the client's window to hold them all.
  const int rcvbuf = 64 * 1024;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  constexpr int kCalls = 200;
  Arg big;
  big.StrA = std::string(64 * 1024, 'q');
  std::thread sender([&] {
    for (int i = 1; i <= kCalls; ++i) c.Send("svc", "Test", i, &big);
  });
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s->testsRun.load() == kCalls; }));
  sender.join();
  auto closing = std::async(std::launch::async, [&] { return s->server->Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // the replies are not out yet
  std::vector<bool> seen(kCalls + 1, false);
  for (int i = 0; i < kCalls; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr) << "reply " << i << ": " << c.last_error();
    ASSERT_GE(r->GetSeq(), 1u);
    ASSERT_LE(r->GetSeq(), static_cast<uint64_t>(kCalls));
    EXPECT_FALSE(seen[r->GetSeq()]);
    seen[r->GetSeq()] = true;
    EXPECT_EQ(RetOf(*r), big.StrA);
  }
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_EQ(c.Recv(), nullptr);  // shut down after the replies
  s.reset();
}

TEST(ServerTest, ReadersWaitAtTheRequestCap) {
  SvcServer s({WithMaxServerRequests(2)});
  BareClient c(s.port);
  Arg slow, a;
  for (int i = 1; i <= 3; ++i) c.Send("svc", "Slow", i, &slow);
  c.Send("svc", "Test", 4, &a);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == 2; }));
  // The reader waits for room: neither the third call nor the quick one has run.
  EXPECT_FALSE(c.Readable(100ms));
  EXPECT_EQ(s.slowStarted.load(), 2);
  s.slow.Open();
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 4; ++i) {
    auto r = c.Recv();
    ASSERT_NE(r, nullptr);
    seqs.push_back(r->GetSeq());
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// A size field of this process's status, in KiB; -1 when it cannot be read.
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, std::strlen(field)) == 0)
      kib = std::atol(line + std::strlen(field));
  }
  std::fclose(f);
  return kib;
}

// The established IPv4 connections of this host whose local port is `port` (the server's side)
// with nothing left in their receive queue.
int DrainedConnections(int port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return -1;
  char line[512];
  int n = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local_ip, &local_port, &remote_ip,
                    &remote_port, &state, &tx, &rx) != 7) {
      continue;
    }
    n += static_cast<int>(local_port) == port && state == 1 && rx == 0 ? 1 : 0;
  }
  std::fclose(f);
  return n;
}

// Lines of the log that contain text.
int CountLogged(const std::string& text) {
  int n = 0;
  for (const auto& l : testing::LogLines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Sends `count` copies of `frame` in large writes until done or the server shuts the connection
// (each write bounded by a 30-second send time-out): the frames that went out whole.
int Pipeline(BareClient& c, const std::vector<uint8_t>& frame, int count) {
  const timeval bound{30, 0};
  EXPECT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
  constexpr int kPerWrite = 1000;
  std::vector<uint8_t> batch;
  for (int i = 0; i < kPerWrite; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  int sent = 0;
  while (sent < count) {
    const int n = std::min(kPerWrite, count - sent);
    const size_t bytes = static_cast<size_t>(n) * frame.size();
    size_t off = 0;
    while (off < bytes) {
      const ssize_t w = ::send(c.fd(), batch.data() + off, bytes - off, MSG_NOSIGNAL);
      if (w <= 0) return sent + static_cast<int>(off / frame.size());
      off += static_cast<size_t>(w);
    }
    sent += n;
  }
  return sent;
}

// A peer pipelines 200,000 calls and reads none of the replies: another connection still gets
// its reply at once, and once the replies waiting for the peer pass the bound (1 MiB here) its
// connection is shut down with one warn line; the replies it can no longer take are not logged
// one by one.
TEST(ServerTest, PeerThatNeverReadsIsShutDownAndHoldsNobodyUp) {
  testing::ClearLog();
  SvcServer s({WithMaxUnwrittenReplyBytes(1 << 20), WithMaxServerRequests(64)});
  BareClient hog(s.port);
  const int rcvbuf = 64 * 1024;
  ASSERT_EQ(::setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  Arg a;
  a.StrA = std::string(100, 'h');
  const std::vector<uint8_t> frame = hog.Frame("svc", "Test", 7, &a);
  constexpr int kCalls = 200000;
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = Pipeline(hog, frame, kCalls); });
  // An assertion that returns early ends the sender first: its writes fail on the shut socket.
  struct EndSender {
    std::thread& thread;
    int fd;
    ~EndSender() {
      if (!thread.joinable()) return;
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
    }
  } end_sender{sender, hog.fd()};
  const std::string warn =
      "] vendra.Server.writeMessage: more than 1048576 bytes of replies wait "
      "to be written to ";
  // Tens of thousands of calls under the sanitizers on a loaded machine: a bound against a hang.
  // How many replies the kernel takes before the cap is reached depends on how far it grows the
  // server's send buffer, which it holds back under memory pressure: the shutdown may come first.
  constexpr auto kLong = std::chrono::minutes(5);
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] { return s.testsRun.load() >= 20000 || CountLogged(warn) > 0; }, kLong));
  {
    BareClient other(s.port);
    Arg b;
    b.StrA = "other";
    other.Send("svc", "Test", 1, &b);
    auto r = other.Recv();
    ASSERT_NE(r, nullptr) << other.last_error();
    EXPECT_EQ(RetOf(*r), "other");
  }
  ASSERT_TRUE(tests::support::WaitUntil([&] { return CountLogged(warn) == 1; }, kLong));
  sender.join();
  // The server went on reading requests while their replies waited: at least a mebibyte of them.
  EXPECT_GT(sent.load(), static_cast<int>((1 << 20) / frame.size()));
  const auto lines = testing::LogLines();
  for (const auto& l : lines) {
    if (l.find(warn) != std::string::npos) {
      EXPECT_TRUE(l.starts_with("[WARN] ")) << l;
      EXPECT_NE(l.find("; connection shut down, "), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with(" replies dropped")) << l;
    }
  }
  // What came back to the peer ends with the shutdown.
  for (;;) {
    auto r = hog.Recv();
    if (r == nullptr) break;
    EXPECT_EQ(r->GetSeq(), 7u);
  }
  EXPECT_NE(hog.last_error(), "test read timed out");
  // The server still serves, and the dropped replies took two lines at most.
  BareClient again(s.port);
  Arg c;
  c.StrA = "again";
  again.Send("svc", "Test", 2, &c);
  auto r = again.Recv();
  ASSERT_NE(r, nullptr) << again.last_error();
  EXPECT_EQ(RetOf(*r), "again");
  EXPECT_LE(CountLogged("vendra.Server.writeMessage: failed to write data for "), 2);
  EXPECT_EQ(CountLogged(warn), 1);
}

// Connections that closed before their replies could be written are logged once each, with the
// count of the replies dropped after the first.
TEST(ServerTest, RepliesToAClosedConnectionAreLoggedOnce) {
  testing::ClearLog();
  SvcServer s;
  constexpr int kSlow = 50;
  {
    BareClient gone(s.port);
    Arg slow;
    for (int i = 1; i <= kSlow; ++i) gone.Send("svc", "Slow", i, &slow);
    ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == kSlow; }));
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  }
  // The reader sees the reset and closes its side before the handlers end.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    return CountLogged("vendra.Server.serveTransport: failed to read request: ") +
               CountLogged("vendra.Server.serveTransport: connection ") >
           0;
  }));
  s.slow.Open();
  const std::string more = "vendra.Server.writeMessage: failed to write data for ";
  ASSERT_TRUE(tests::support::WaitUntil([&] { return CountLogged(" more replies to ") == 1; }));
  EXPECT_EQ(CountLogged(more), 2);
  for (const auto& l : testing::LogLines()) {
    if (l.find(" more replies to ") == std::string::npos) continue;
    EXPECT_TRUE(l.starts_with("[ERROR] " + more + std::to_string(kSlow - 1) + " more replies to "))
        << l;
  }
}

// Close returns once the loops have ended every connection: what they log of the shut-down
// connections is in by then, so nothing of the server runs on after it.
TEST(ServerTest, CloseReturnsOnceEveryConnectionIsEnded) {
  testing::ClearLog();
  SvcServer s;
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<BareClient>> idle;
  for (int i = 0; i < kConns; ++i) {
    idle.push_back(std::make_unique<BareClient>(s.port));
    Arg a;
    a.StrA = "idle";
    idle.back()->Send("svc", "Test", 1, &a);
    auto r = idle.back()->Recv();
    ASSERT_NE(r, nullptr) << idle.back()->last_error();
  }
  ASSERT_TRUE(s.server->Close().has_value());
  EXPECT_EQ(CountLogged("vendra.Server.serveTransport: connection "), kConns);
}

// 1,000 connections each send the 12 fixed bytes of a frame that announces 16 MiB, then close:
// the frames' memory grows only with what arrived, so the process's peak grows by far less than
// 1,000 x 16 MiB (below 64 MiB in all).
TEST(ServerTest, AnnouncedFrameLengthsCostOnlyWhatArrives) {
  testing::ClearLog();
  SvcServer s;
  auto peak = [](bool reset) -> long {
    if (reset) {
      FILE* f = std::fopen("/proc/self/clear_refs", "w");
      if (f == nullptr) return -1;
      std::fputs("5", f);  // the peak starts again from the present size
      std::fclose(f);
    }
    return StatusKiB("VmHWM:");
  };
  const long before = peak(true);
  ASSERT_GT(before, 0);
  constexpr int kConns = 1000;
  const uint8_t head[12] = {0xAC, 0xDF, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  {
    std::vector<std::unique_ptr<BareClient>> peers;
    for (int i = 0; i < kConns; ++i) {
      peers.push_back(std::make_unique<BareClient>(s.port));
      ASSERT_TRUE(peers.back()->connected());
      peers.back()->SendRaw(head);
    }
    // Held until every reader has taken the bytes (the server's sockets have nothing left to
    // read), so all 200 frames are begun at once; the closes then end each in its body.
    EXPECT_TRUE(tests::support::WaitUntil([&] { return DrainedConnections(s.port) >= kConns; }));
    std::printf("1000 announced 16 MiB frames held: resident %ld KiB more\n",
                StatusKiB("VmRSS:") - before);
  }
  const std::string cut = "vendra.Server.serveTransport: failed to read request: unexpected EOF";
  ASSERT_TRUE(tests::support::WaitUntil([&] { return CountLogged(cut) == kConns; }));
  const long grown = peak(false) - before;
  std::printf("1000 announced 16 MiB frames: peak grew by %ld KiB\n", grown);
  if (kMemorySlack != 0) {
    EXPECT_LT(grown, 64 * 1024);
  }
}

// With the connection cap at 50, connections past it are closed at once, one warn line for each
// run of refusals, and those already open keep being served.
TEST(ServerTest, ConnectionsPastTheCapAreClosed) {
  testing::ClearLog();
  constexpr int kCap = 50;
  SvcServer s({WithMaxServerConnections(kCap)});
  std::vector<std::unique_ptr<BareClient>> open;
  Arg a;
  a.StrA = "in";
  auto call = [&](BareClient& c, uint64_t seq) {
    c.Send("svc", "Test", seq, &a);
    auto r = c.Recv();
    return r != nullptr && RetOf(*r) == "in";
  };
  // One that is served, tried again while the server still counts one that has gone (the
  // constructor's probes, or the one just closed).
  auto admitted = [&] {
    return tests::support::WaitUntil([&] {
      auto c = std::make_unique<BareClient>(s.port);
      if (!call(*c, 1)) return false;
      open.push_back(std::move(c));
      return true;
    });
  };
  // Filled one by one with a call on each, so each is counted before the next comes.
  while (static_cast<int>(open.size()) < kCap) ASSERT_TRUE(admitted());
  testing::ClearLog();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {
      BareClient refused(s.port);
      ASSERT_TRUE(refused.connected());
      EXPECT_EQ(refused.Recv(), nullptr);  // closed without a word
    }
    const std::string warn =
        "[WARN] vendra.TransportServer.serve: 50 connections open, the most "
        "served at once; new connections are closed until one ends";
    EXPECT_EQ(testing::LinesLike("vendra.TransportServer.serve: ", warn), round);
    EXPECT_TRUE(call(*open.front(), 2));
    // One leaves: a new one is served again once the server has seen it go.
    open.pop_back();
    ASSERT_TRUE(admitted());
  }
}

// A thread that the system refuses: a connection whose loop has no thread yet is closed, and a
// slow call whose loop cannot be handed over holds that loop until a thread can be started. Each
// run of failures is logged once and the server goes on.
TEST(ServerTest, TasksThatCannotStartCloseTheConnectionOrWaitForAThread) {
  testing::ClearLog();
  std::atomic<bool> refuse{false};
  auto starter = [&refuse](std::function<void()> fn) {
    if (refuse.load()) throw std::system_error(EAGAIN, std::generic_category());
    utils::Go(std::move(fn));
  };
  SvcServer s({WithTaskStarter(starter)});
  const std::string why = std::system_error(EAGAIN, std::generic_category()).what();

  refuse = true;
  for (int i = 0; i < 3; ++i) {
    BareClient c(s.port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.Recv(), nullptr);
  }
  EXPECT_EQ(testing::LinesLike("failed to start connection task",
                               "[ERROR] vendra.TransportServer.serve: failed to start connection "
                               "task: " +
                                   why),
            1);
  refuse = false;

  BareClient c(s.port);
  c.Send("", "", 1, nullptr, {}, MessageTypeHeartbeat);  // served: its loop has its thread
  ASSERT_NE(c.Recv(), nullptr) << c.last_error();
  // The run ended with that connection: the refusals after the first are counted.
  EXPECT_TRUE(tests::support::WaitUntil(
      [&] { return testing::Logged("more connections could not start a task"); }));
  refuse = true;
  Arg slow, a;
  a.StrA = "a";
  c.Send("svc", "Slow", 1, &slow);  // it holds its loop's thread
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == 1; }));
  c.Send("svc", "Test", 2, &a);
  const std::string refused =
      "[ERROR] vendra.Server: evloop: cannot start a thread to take a loop over: " + why;
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] { return testing::LinesLike("cannot start a thread", refused) == 1; }));
  refuse = false;
  // Once a thread can start, the loop goes on while the slow call still runs.
  auto r = c.Recv();
  ASSERT_NE(r, nullptr) << c.last_error();
  EXPECT_EQ(r->GetSeq(), 2u);
  EXPECT_EQ(RetOf(*r), "a");
  EXPECT_EQ(s.slowStarted.load(), 1);
  s.slow.Open();
  auto late = c.Recv();
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(RetOf(*late), "slow ");
  EXPECT_EQ(testing::LinesLike("cannot start a thread", refused), 1);
  EXPECT_EQ(s.testsRun.load(), 1);
}

// The local port of a connected socket.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// The threads of this process.
long Threads() { return StatusKiB("Threads:"); }

// 1,000 idle connections hold no thread each (the loops' threads, about one per core, and a few
// more at most) and at most 8 KB each; each is answered at once when it speaks.
TEST(ServerTest, IdleConnectionsHoldNoThreadAndLittleMemory) {
  SvcServer s;
  constexpr int kConns = 1000;
  std::vector<std::unique_ptr<BareClient>> peers;
  peers.reserve(kConns);
  const long threads = Threads();
  const long rss = StatusKiB("VmRSS:");
  for (int i = 0; i < kConns; ++i) {
    peers.push_back(std::make_unique<BareClient>(s.port));
    ASSERT_TRUE(peers.back()->connected());
  }
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] { return s.server->Transport().Connections() == static_cast<size_t>(kConns); }));
  const long addedThreads = Threads() - threads;
  const long perConn = (StatusKiB("VmRSS:") - rss) * 1024 / kConns;
  std::printf("%d idle connections: %ld threads more, %ld bytes each\n", kConns, addedThreads,
              perConn);
  EXPECT_LE(addedThreads, static_cast<long>(std::thread::hardware_concurrency()) + 16);
  EXPECT_TRUE(WithinMemory(perConn, 8 * 1024)) << perConn << " bytes";
  for (int i = 0; i < kConns; i += 97) {
    peers[i]->Send("", "", static_cast<uint64_t>(i), nullptr, {}, MessageTypeHeartbeat);
    auto r = peers[i]->Recv();
    ASSERT_NE(r, nullptr) << peers[i]->last_error();
    EXPECT_EQ(r->GetType(), MessageTypeHeartbeat);
  }
}

// One connection pipelines 10,000 requests to two services the server does not have, by turns:
// every request gets its error reply, the server starts few threads and holds little memory for
// them, and the run of failures is logged as one line and, once a call succeeds, one count.
TEST(ServerTest, PipelinedUnknownServicesAreAnsweredOnTheLoop) {
  testing::ClearLog();
  SvcServer s;
  BareClient c(s.port);
  ASSERT_TRUE(c.connected());
  constexpr int kCalls = 10000;
  std::vector<uint8_t> all;
  for (int i = 0; i < kCalls; ++i) {
    auto f =
        c.Frame(i % 2 == 0 ? "nosuch1" : "nosuch2", "M", static_cast<uint64_t>(i + 1), nullptr);
    all.insert(all.end(), f.begin(), f.end());
  }
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("5", f);
  std::fclose(f);
  const long hwm = StatusKiB("VmHWM:");
  const long threads = Threads();
  std::atomic<long> mostThreads{threads};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      mostThreads.store(std::max(mostThreads.load(), Threads()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread sender([&] {
    size_t off = 0;
    while (off < all.size()) {
      const ssize_t w = ::send(c.fd(), all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  });
  std::vector<bool> seen(kCalls + 1, false);
  int got = 0;
  for (; got < kCalls; ++got) {
    auto r = c.Recv();
    if (r == nullptr) break;
    ASSERT_GE(r->GetSeq(), 1u);
    ASSERT_LE(r->GetSeq(), static_cast<uint64_t>(kCalls));
    seen[r->GetSeq()] = true;
    EXPECT_EQ(r->GetStatus(), StatusSystemError);
    EXPECT_EQ(r->GetError(), r->GetSeq() % 2 == 1 ? "can not find service: nosuch1"
                                                  : "can not find service: nosuch2");
  }
  sender.join();
  done = true;
  sampler.join();
  EXPECT_EQ(got, kCalls) << c.last_error();
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), kCalls);
  const long grown = StatusKiB("VmHWM:") - hwm;
  std::printf("10000 pipelined unknown calls: %ld threads more at most, peak %ld KiB more\n",
              mostThreads.load() - threads, grown);
  EXPECT_LE(mostThreads.load() - threads, 64);
  EXPECT_TRUE(WithinMemory(grown, 64 * 1024)) << grown << " KiB";
  EXPECT_EQ(CountLogged("can not find service"), 1);
  // A success ends the run: its count follows.
  Arg a;
  a.StrA = "x";
  c.Send("svc", "Test", kCalls + 1, &a);
  auto ok = c.Recv();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(RetOf(*ok), "x");
  EXPECT_EQ(testing::LinesLike("more like this",
                               "[ERROR] vendra.Server.writeErrorResponse: 9999 more like this on " +
                                   std::string("127.0.0.1:") + std::to_string(LocalPort(c.fd())) +
                                   ": can not find service: nosuch1"),
            1);
  EXPECT_EQ(CountLogged("can not find service"), 2);
}

// Close with a peer that reads none of its many replies waits the close wait (1 second here),
// then shuts the connection down: it does not wait for ever.
TEST(ServerTest, CloseDoesNotWaitForAPeerThatNeverReads) {
  testing::ClearLog();
  auto s = std::make_unique<SvcServer>(std::vector<OptionPtr>{WithCloseWait(1s)});
  BareClient hog(s->port);
  const int rcvbuf = 64 * 1024;
  ASSERT_EQ(::setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  Arg a;
  a.StrA = std::string(1000, 'h');
  const std::vector<uint8_t> frame = hog.Frame("svc", "Test", 9, &a);
  constexpr int kCalls = 20000;  // 20 MB of replies: more than the sockets hold
  std::thread sender([&] { (void)Pipeline(hog, frame, kCalls); });
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s->testsRun.load() == kCalls; }));
  sender.join();
  auto closing = std::async(std::launch::async, [&] { return s->server->Close(); });
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_EQ(testing::LinesLike("vendra.TransportServer.close: ",
                               "[WARN] vendra.TransportServer.close: requests still running or "
                               "replies unwritten after 1s"),
            1);
  for (;;) {
    auto r = hog.Recv();
    if (r == nullptr) break;  // shut down part of the way through the replies
  }
  EXPECT_EQ(s->registry->Events().back(), "deregister svc 127.0.0.1:" + std::to_string(s->port));
  s.reset();
}

TEST(ServerTest, MalformedFramesAndPeersThatStop) {
  testing::ClearLog();
  SvcServer s;
  {
    BareClient c(s.port);
    const uint8_t junk[12] = {0x12, 0x34, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0};
    c.SendRaw(junk);
    EXPECT_EQ(c.Recv(), nullptr);  // the server closed the connection
    EXPECT_TRUE(tests::support::WaitUntil([] {
      return testing::Logged(
          "vendra.Server.serveTransport: failed to read request: protocol invalid");
    }));
  }
  // A peer stopping mid-frame and one that sends nothing do not hold up another connection.
  BareClient half(s.port), idle(s.port);
  const uint8_t part[6] = {0xAC, 0xDF, 0, 0, 0, 0};
  half.SendRaw(part);
  BareClient c(s.port);
  Arg a;
  a.StrA = "ok";
  c.Send("svc", "Test", 9, &a);
  auto r = c.Recv();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RetOf(*r), "ok");
}

TEST(ServerTest, PeerGoneWhileHandlerRunsIsLoggedOnly) {
  testing::ClearLog();
  SvcServer s;
  {
    BareClient gone(s.port);
    Arg slow;
    gone.Send("svc", "Slow", 1, &slow);
    ASSERT_TRUE(tests::support::WaitUntil([&] { return s.slowStarted.load() == 1; }));
    // The client leaves with a reset, so the reply's write fails however soon it comes (after a
    // plain close the first write to the half-closed link could still succeed).
    linger hard{1, 0};
    ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  }
  s.slow.Open();
  EXPECT_TRUE(tests::support::WaitUntil([] {
    return testing::Logged(
        "vendra.Server.writeMessage: failed to write data for [1] 12 svc.Slow: ");
  }));
  BareClient c(s.port);
  Arg a;
  a.StrA = "still";
  c.Send("svc", "Test", 2, &a);
  auto r = c.Recv();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RetOf(*r), "still");
}

TEST(ServerTest, CloseWaitsForRunningCallThenDeregisters) {
  auto s = std::make_unique<SvcServer>();
  BareClient c(s->port);
  Arg slow;
  slow.StrA = "z";
  c.Send("svc", "Slow", 5, &slow);
  ASSERT_TRUE(tests::support::WaitUntil([&] { return s->slowStarted.load() == 1; }));
  std::atomic<bool> replyThereAtDeregister{false};
  s->registry->onDeregister = [&] { replyThereAtDeregister = c.Readable(0ms); };
  auto closing = std::async(std::launch::async, [&] { return s->server->Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);  // waits for the call
  s->slow.Open();
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_TRUE(replyThereAtDeregister.load());
  auto r = c.Recv();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RetOf(*r), "slow z");
  // The connection was shut down after the drain.
  EXPECT_EQ(c.Recv(), nullptr);
  ASSERT_EQ(s->serving.wait_for(kBound), std::future_status::ready);
  auto served = s->serving.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error() == ErrConnIsClosed());
  const auto events = s->registry->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "register svc 127.0.0.1:" + std::to_string(s->port));
  EXPECT_EQ(events[1], "deregister svc 127.0.0.1:" + std::to_string(s->port));
  // A second Close and a Serve after Close do nothing.
  EXPECT_TRUE(s->server->Close().has_value());
  EXPECT_TRUE(s->server->Serve("tcp", "127.0.0.1:" + std::to_string(s->port)).has_value());
  EXPECT_EQ(s->registry->Events().size(), 2u);
  s.reset();
}

TEST(ServerTest, NewServerAndRegisterErrors) {
  auto named = [](std::string proto, std::string codec, std::string tr) {
    return newFuncOption([=](Options& o) {
      o.protocolName = proto;
      o.codecName = codec;
      o.transporterName = tr;
    });
  };
  struct Case {
    OptionPtr opt;
    std::string text;
  } cases[] = {{named("udp", "proto", "socket"), "protocol undefined"},
               {named("tcp", "json", "socket"), "codec undefined"},
               {named("tcp", "proto", "quic"), "transporter undefined"}};
  for (auto& k : cases) {
    const OptionPtr opts[] = {k.opt};
    auto s = Server::NewServer("svc", opts);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), k.text);
  }
  auto s = Server::NewServer("svc").value();
  auto empty = s->Register({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "type svc has no exported methods of suitable type");
  auto m = [] {
    std::vector<MethodType> v;
    v.push_back(Method<Arg, Reply>(
        "Test", [](const Context&, const Arg&, Reply&) { return std::expected<void, Error>(); }));
    return v;
  };
  EXPECT_TRUE(s->Register(m()).has_value());
  auto twice = s->Register(m());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text(), "service already defined: svc");
}

TEST(ServerTest, PrepareAddressCases) {
  const std::string local = GetLocalIPv4();
  EXPECT_EQ(PrepareAddress(":7001").value(), local + ":7001");
  EXPECT_EQ(PrepareAddress("0.0.0.0:7001").value(), local + ":7001");
  EXPECT_EQ(PrepareAddress("10.1.2.3:7001").value(), "10.1.2.3:7001");
  for (const char* bad : {"7001", "a:b:c", "::1:7001"}) {
    auto r = PrepareAddress(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error() == ErrServeAddrInvalid());
    EXPECT_EQ(r.error().text(), "serve addr invalid");
  }
  EXPECT_NE(local.rfind("127.", 0), 0u);
}

// A server on the scripted transport, announcing to a recording registry.
std::shared_ptr<Server> ScriptedServer(const std::shared_ptr<RecordingRegistry>& reg,
                                       OptionPtr extra = nullptr) {
  std::vector<OptionPtr> opts = {WithRegistry(reg),
                                 newFuncOption([](Options& o) { o.transporterName = "scripted"; })};
  if (extra) opts.push_back(std::move(extra));
  auto s = Server::NewServer("svc", opts).value();
  std::vector<MethodType> v;
  v.push_back(Method<Arg, Reply>(
      "Test", [](const Context&, const Arg&, Reply&) { return std::expected<void, Error>(); }));
  EXPECT_TRUE(s->Register(std::move(v)).has_value());
  return s;
}

TEST(ServerTest, AnnouncementAndListenFailure) {
  auto reg = std::make_shared<RecordingRegistry>();
  testing::Scripted() = {[] {
                           return std::expected<void, Error>(
                               std::unexpected(Error("listen tcp: address already in use")));
                         },
                         nullptr, nullptr};
  auto s = ScriptedServer(reg);
  for (const char* addr : {":7001", "0.0.0.0:7001"}) {
    auto r = s->Serve("tcp", addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "listen tcp: address already in use");
  }
  const std::string announced = GetLocalIPv4() + ":7001";
  const std::vector<std::string> want = {"register svc " + announced, "deregister svc " + announced,
                                         "register svc " + announced,
                                         "deregister svc " + announced};
  EXPECT_EQ(reg->Events(), want);
  // Invalid addresses fail before any announcement.
  for (const char* addr : {"7001", "a:b:c"}) {
    auto r = s->Serve("tcp", addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "serve addr invalid");
  }
  EXPECT_EQ(reg->Events().size(), 4u);
  // A refused announcement.
  reg->refuse = true;
  auto refused = s->Serve("tcp", "10.1.2.3:7001");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "failed to register service: nacos down");
  EXPECT_EQ(reg->Events().back(), "register svc 10.1.2.3:7001");
}

TEST(ServerTest, AcceptBackOffResetsAfterSuccess) {
  testing::ClearLog();
  auto reg = std::make_shared<RecordingRegistry>();
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  int calls = 0;
  bool closed = false;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);  // the accepted connection ends at once
  testing::Scripted() = {
      [] { return std::expected<void, Error>(); },
      [&]() -> std::expected<std::shared_ptr<Transporter>, AcceptError> {
        lib::sync::MutexLock lock(mu);
        const int n = ++calls;
        if (n == 4) return std::make_shared<transport::socket::Socket>(fds[0]);
        if (n <= 5)
          return std::unexpected(AcceptError{Error("accept tcp: too many open files"), true});
        cv.WaitFor(mu, kBound, [&]() REQUIRES(mu) { return closed; });
        return std::unexpected(
            AcceptError{Error("accept tcp: use of closed network connection"), false});
      },
      [&] {
        lib::sync::MutexLock lock(mu);
        closed = true;
        cv.NotifyAll();
      }};
  std::vector<std::chrono::milliseconds> slept;
  auto s = ScriptedServer(
      reg, WithAcceptRetryWait([&](std::chrono::milliseconds d) { slept.push_back(d); }));
  auto serving = std::async(std::launch::async, [&] { return s->Serve("tcp", "10.1.2.3:7001"); });
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    lib::sync::MutexLock lock(mu);
    return calls >= 6;
  }));
  ASSERT_TRUE(s->Close().has_value());
  ASSERT_EQ(serving.wait_for(kBound), std::future_status::ready);
  auto r = serving.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrConnIsClosed());
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 5ms}));
  std::vector<std::string> backoff;
  for (const auto& l : testing::LogLines()) {
    if (l.find("vendra.TransportServer.serve") != std::string::npos) backoff.push_back(l);
  }
  const std::string head =
      "[ERROR] vendra.TransportServer.serve: accept error: accept tcp: too many open files; "
      "retrying in ";
  EXPECT_EQ(backoff,
            (std::vector<std::string>{head + "5ms", head + "10ms", head + "20ms", head + "5ms"}));
  EXPECT_EQ(DurationText(1000ms), "1s");
  EXPECT_EQ(DurationText(640ms), "640ms");
}

TEST(ServerTest, NonTemporaryAcceptFailureEndsServe) {
  auto reg = std::make_shared<RecordingRegistry>();
  testing::Scripted() = {
      [] { return std::expected<void, Error>(); },
      []() -> std::expected<std::shared_ptr<Transporter>, AcceptError> {
        return std::unexpected(AcceptError{Error("accept tcp: invalid argument"), false});
      },
      nullptr};
  auto s = ScriptedServer(reg);
  auto r = s->Serve("tcp", "10.1.2.3:7001");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to accept connection: accept tcp: invalid argument");
  EXPECT_TRUE(s->Close().has_value());
}

TEST(ServerTest, GetMetaReadsCallMetadata) {
  EXPECT_EQ(GetMeta(Context::Background(), "app"), "");
  auto md = std::make_shared<MetaData>(MetaData{{"app", "7"}});
  Context ctx = Context::Background().WithValue(kMetaDataKey, md);
  EXPECT_EQ(GetMeta(ctx, "app"), "7");
  EXPECT_EQ(GetMeta(ctx, "other"), "");
}

}  // namespace
}  // namespace shared::vendra
