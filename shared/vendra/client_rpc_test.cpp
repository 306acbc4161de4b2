#include "shared/vendra/client_rpc.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "shared/vendra/testing/client_testing.h"
#include "shared/vendra/testing/test_env.h"
#include "tests/support/wait.h"

namespace shared::vendra {
namespace {

using protobuf::pb::Arg;
using protobuf::pb::Reply;
using testing::FakeNode;
using testing::ReplyFrame;
using testing::Seen;
using testing::StrA;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<const Options> Opts(int64_t heartbeat = 0, int maxRequests = 1024) {
  auto o = std::make_shared<Options>(NewOptions());
  o->heartbeatInterval = heartbeat;
  o->maxConcurrentRequests = maxRequests;
  return o;
}

std::shared_ptr<rpcClient> Dial(const std::string& addr, std::shared_ptr<const Options> o) {
  auto c = rpcClient::newRPCClient("tcp", addr, std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? *c : nullptr;
}

Arg A(std::string a, std::string b = "") {
  Arg x;
  x.StrA = std::move(a);
  x.StrB = std::move(b);
  return x;
}

std::string ErrText(const std::expected<void, Error>& r) { return r ? "" : r.error().text(); }

// Whether every thread of the connection has ended: they alone would still hold it.
bool Released(std::weak_ptr<rpcClient> w) {
  return tests::support::WaitUntil([&] { return w.expired(); });
}

TEST(PendingTableTest, ShardArithmetic) {
  EXPECT_EQ(shardMaskFor(1), 0u);  // one shard
  EXPECT_EQ(shardMaskFor(4), 3u);
  EXPECT_EQ(shardMaskFor(6), 7u);  // eight shards
  EXPECT_EQ(shardMaskFor(0), 0u);

  shardPendding p(shardMaskFor(6));
  EXPECT_EQ(p.getPendingIndex(13), 5u);
  ASSERT_TRUE(p.Store(13, std::make_shared<Call>()));
  EXPECT_EQ(p.ShardLen(5), 1u);
  EXPECT_EQ(p.Len(), 1u);
  EXPECT_NE(p.Load(13), nullptr);
  EXPECT_NE(p.Delete(13), nullptr);
  EXPECT_EQ(p.Delete(13), nullptr);  // taken once only

  // After the sweep a shard takes no more calls.
  ASSERT_TRUE(p.Store(2, std::make_shared<Call>()));
  int swept = 0;
  p.Sweep([&](const CallPtr&) { ++swept; });
  EXPECT_EQ(swept, 1);
  EXPECT_FALSE(p.Store(3, std::make_shared<Call>()));
  EXPECT_EQ(p.Len(), 0u);

  shardPendding one(shardMaskFor(1));
  EXPECT_EQ(one.getPendingIndex(13), 0u);
}

TEST(RpcClientTest, SequenceNumbers) {
  FakeNode node;
  {
    auto c = Dial(node.addr(), Opts(0));
    for (uint64_t want : {1u, 2u}) {
      Arg a = A("x");
      Reply r;
      ASSERT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &a, &r)), "");
      auto seen = node.Next();
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->seq, want);
      EXPECT_EQ(seen->type, MessageTypeRequest);
    }
    (void)c->Close();
  }
  {
    // A heartbeat before any call draws 1 from the same counter; the call then has 2.
    auto c = Dial(node.addr(), Opts(1));
    auto hb = node.Next();
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->type, MessageTypeHeartbeat);
    EXPECT_EQ(hb->seq, 1u);
    EXPECT_TRUE(hb->service.empty() && hb->method.empty() && hb->body.empty());
    Arg a = A("x");
    Reply r;
    ASSERT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &a, &r)), "");
    std::optional<Seen> call;
    while ((call = node.Next()) && call->type == MessageTypeHeartbeat) {
    }
    ASSERT_TRUE(call);
    EXPECT_EQ(call->seq, 2u);
    (void)c->Close();
  }
}

TEST(RpcClientTest, ReplyOutcomes) {
  struct Case {
    const char* rule;
    uint32_t status;
    std::string error;
    ErrorKind kind;
    std::string want;  // error text; "" = success with Ret "ret"
  };
  const Case cases[] = {
      {"plain success", StatusOK, "", ErrorKind::kPlain, ""},
      {"status 1 is a system-level error", StatusSystemError, "can not find method: X",
       ErrorKind::kSystemLevel, "can not find method: X"},
      {"status 2 is a user-level error", StatusUserError, "failed: a", ErrorKind::kUserLevel,
       "failed: a"},
      {"an error text with status 0 is user-level", StatusOK, "odd", ErrorKind::kUserLevel, "odd"},
      {"no error text succeeds whatever the status", StatusUserError, "", ErrorKind::kPlain, ""},
  };
  FakeNode node;
  auto c = Dial(node.addr(), Opts(0));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    node.SetScript([&](const Seen& s) {
      return ReplyFrame(s, k.status, k.error,
                        k.error.empty() ? testing::RetBody("ret") : std::vector<uint8_t>{});
    });
    Arg a = A("a");
    Reply r;
    auto res = c->Call(Context::Background(), "svc.Test", &a, &r);
    EXPECT_EQ(ErrText(res), k.want);
    if (k.want.empty()) {
      EXPECT_EQ(r.Ret, "ret");
    } else if (!res) {
      EXPECT_EQ(res.error().kind(), k.kind);
    }
  }
  EXPECT_FALSE(c->IsClosed());
  EXPECT_EQ(c->PendingLen(), 0u);
  (void)c->Close();
}

TEST(RpcClientTest, RequestFrames) {
  testing::ClearLog();
  FakeNode node;
  auto c = Dial(node.addr(), Opts(0));
  auto md = std::make_shared<MetaData>(MetaData{{"app", "7"}});
  const Context withMeta = Context::Background().WithValue(kMetaDataKey, md);

  // Split at the last point; the context's metadata travels in the header.
  Arg a = A("a");
  Reply r;
  ASSERT_EQ(ErrText(c->Call(withMeta, "a.b.Method", &a, &r)), "");
  auto s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "a.b");
  EXPECT_EQ(s->method, "Method");
  EXPECT_EQ(s->meta, (MetaData{{"app", "7"}}));
  EXPECT_EQ(StrA(*s), "a");

  // A text ending in a point sends an empty method.
  ASSERT_EQ(ErrText(c->Call(Context::Background(), "svc.", &a, &r)), "");
  s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "svc");
  EXPECT_EQ(s->method, "");

  // An encoded argument goes out unchanged.
  BroadcastArg raw;
  raw.data = {0x0a, 0x01, 'z'};
  ASSERT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &raw, &r)), "");
  s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, raw.data);
  EXPECT_EQ(r.Ret, "z");

  // One-way: marked in the metadata beside the caller's entries, nothing registered, success
  // once queued; the node's answer all the same is a pending miss.
  node.SetScript([](const Seen& x) { return ReplyFrame(x, StatusSystemError, "nope", {}); });
  const Context oneWay = withMeta.WithValue(kIgnoreReplyContextKey, true);
  ASSERT_EQ(ErrText(c->Call(oneWay, "svc.Test", &a, &r)), "");
  EXPECT_EQ(c->PendingLen(), 0u);
  s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->meta, (MetaData{{"app", "7"}, {"vendra_ignore_reply", "yes"}}));
  EXPECT_EQ(*md, (MetaData{{"app", "7"}}));  // the caller's map is left alone
  const std::string miss =
      "[ERROR] vendra.rpcClient.receive: pending miss: " + std::to_string(s->seq) + " svc.Test, " +
      node.addr() + "; error: nope";
  EXPECT_TRUE(tests::support::WaitUntil([&] { return testing::Logged(miss); })) << miss;
  EXPECT_FALSE(c->IsClosed());
  (void)c->Close();
}

// Something the codec refuses to encode.
struct NotAMessage : Encodable {};

TEST(RpcClientTest, SendFailuresKeepTheConnection) {
  FakeNode node;
  auto c = Dial(node.addr(), Opts(0));
  Arg a = A("a");
  NotAMessage bad;
  BroadcastArg huge;
  huge.data.assign((16u << 20) + 1, 0);
  struct Case {
    const char* rule;
    std::string method;
    const Encodable* arg;
    std::string want;
  };
  const Case cases[] = {
      {"no point", "svcTest", &a, "service.method request ill-formed: svcTest"},
      {"argument the codec refuses", "svc.Test", &bad, "proto: not a protobuf message"},
      {"frame over the cap", "svc.Test", &huge, "failed to encode message: message length invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    Reply r;
    EXPECT_EQ(ErrText(c->Call(Context::Background(), k.method, k.arg, &r)), k.want);
    EXPECT_EQ(c->PendingLen(), 0u);
  }
  Reply r;
  EXPECT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &a, &r)), "");
  EXPECT_EQ(r.Ret, "a");
  auto s = node.Next();  // only the good call reached the node
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 4u);
  EXPECT_EQ(StrA(*s), "a");
  EXPECT_THROW(c->Go(Context::Background(), "svc.Test", &a, &r, std::make_shared<CallQueue>(0)),
               std::logic_error);
  (void)c->Close();
}

TEST(RpcClientTest, GoWithoutQueueGetsRoomForTen) {
  FakeNode node;
  auto c = Dial(node.addr(), Opts(0));
  Arg a = A("g");
  Reply r;
  CallPtr call = c->Go(Context::Background(), "svc.Test", &a, &r);
  ASSERT_EQ(call->Done->Cap(), 10u);
  CallPtr got = call->Done->Take();
  EXPECT_EQ(got, call);
  EXPECT_FALSE(got->Error);
  EXPECT_EQ(r.Ret, "g");
  (void)c->Close();
}

TEST(RpcClientTest, DeadlineAndLateOrStrayReplies) {
  testing::ClearLog();
  FakeNode node;
  node.SetScript([](const Seen& s) -> std::vector<uint8_t> {
    if (StrA(s) == "late") return {};
    if (StrA(s) == "stray") return ReplyFrame(s, 0, "", testing::RetBody("x"), 0, 999);
    return ReplyFrame(s, 0, "", testing::RetBody(StrA(s)));
  });
  auto c = Dial(node.addr(), Opts(0));
  Reply r;
  Arg late = A("late");
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  auto res = c->Call(ctx, "svc.Test", &late, &r);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrClientRequestTimeout());
  EXPECT_EQ(c->PendingLen(), 0u);
  auto s = node.Next();
  ASSERT_TRUE(s);
  node.Write(s->conn, ReplyFrame(*s, 0, "", testing::RetBody("too late")));
  const std::string miss =
      "pending miss: " + std::to_string(s->seq) + " svc.Test, " + node.addr() + "; error: ";
  EXPECT_TRUE(tests::support::WaitUntil([&] { return testing::Logged(miss); }));
  EXPECT_EQ(r.Ret, "");  // nothing wrote into the reply after Call returned

  // A reply under a sequence number nobody waits for: one log line, the call times out.
  Arg stray = A("stray");
  auto [ctx2, cancel2] = Context::Background().WithTimeout(200ms);
  res = c->Call(ctx2, "svc.Test", &stray, &r);
  cancel2();
  EXPECT_EQ(ErrText(res), "client request timeout");
  EXPECT_TRUE(tests::support::WaitUntil(
      [&] { return testing::Logged("pending miss: 999 svc.Test, " + node.addr()); }));

  // A cancelled context ends the wait as well.
  auto [ctx3, cancel3] = Context::Background().WithCancel();
  std::thread canceller([&] {
    (void)node.Next();  // the frame reached the node
    cancel3();
  });
  res = c->Call(ctx3, "svc.Test", &late, &r);
  canceller.join();
  EXPECT_EQ(ErrText(res), "client request timeout");

  Arg ok = A("ok");
  EXPECT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &ok, &r)), "");
  EXPECT_EQ(r.Ret, "ok");
  (void)c->Close();
}

TEST(RpcClientTest, ConnectionEndings) {
  struct Case {
    const char* rule;
    // What ends the connection while the call with StrA "wait" is pending.
    std::function<void(FakeNode&, const Seen&, rpcClient&)> end;
    std::string wantPending;  // the waiting call's error
    std::string wantBad;      // the error of the call answered with StrA "bad", if made
  };
  const Case cases[] = {
      {"node closes the socket", [](FakeNode& n, const Seen& s, rpcClient&) { n.Close(s.conn); },
       "unexpected EOF", ""},
      {"node sends a bad frame",
       [](FakeNode& n, const Seen& s, rpcClient&) {
         n.Write(s.conn, {'G', 'E', 'T', ' ', 0, 0, 0, 0, 0, 0, 0, 0});
       },
       "protocol invalid, 4, 71, 69", ""},
      {"closed from this side", [](FakeNode&, const Seen&, rpcClient& c) { (void)c.Close(); },
       "connection is closed", ""},
      {"undecodable reply body", nullptr, "unexpected EOF", "reading body unexpected EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    FakeNode node;
    node.SetScript([](const Seen& s) -> std::vector<uint8_t> {
      if (StrA(s) == "bad") return ReplyFrame(s, 0, "", {0x0a, 0x05, 'a'});
      return {};
    });
    std::weak_ptr<rpcClient> weak;
    {
      auto c = Dial(node.addr(), Opts(0));
      weak = c;
      Arg wait = A("wait");
      Reply r1;
      CallPtr pending = c->Go(Context::Background(), "svc.Test", &wait, &r1);
      auto s = node.Next();
      ASSERT_TRUE(s);
      if (k.end) {
        k.end(node, *s, *c);
      } else {
        Arg bad = A("bad");
        Reply r2;
        EXPECT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &bad, &r2)), k.wantBad);
      }
      CallPtr done = pending->Done->Take();
      ASSERT_TRUE(done->Error);
      EXPECT_EQ(done->Error->text(), k.wantPending);
      EXPECT_EQ(pending->Done->TryTake(), nullptr);  // delivered once
      EXPECT_TRUE(tests::support::WaitUntil([&] { return c->IsClosed(); }));
      Reply r3;
      auto next = c->Call(Context::Background(), "svc.Test", &wait, &r3);
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), ErrConnIsClosed());
      auto second = c->Close();
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), ErrConnIsClosed());
      EXPECT_EQ(c->PendingLen(), 0u);
    }
    // Every thread ended and let go of the connection (and with it the socket).
    EXPECT_TRUE(Released(weak));
    EXPECT_TRUE(node.WaitPeerClosed(1));
  }
}

// The most bytes this host lets one socket keep unsent (the top of tcp_wmem), or 0 when unknown.
size_t MaxSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, def = 0, high = 0;
  return in >> low >> def >> high ? high : 0;
}

TEST(RpcClientTest, WriteFailureFailsPendingCallsWithTheWriteError) {
  // The caller's own write of a large frame takes what the send buffer has room for and leaves
  // the rest to the writer thread, whose write cannot end while the node reads no more. Once the
  // node has read more than the caller's write could have taken, the writer is inside its write;
  // the node then resets the connection, so that write fails whatever the reader sees meanwhile.
  constexpr size_t kBig = 15u << 20;     // within the largest frame
  constexpr size_t kSlack = 256u << 10;  // far more than the node's small receive window
  const size_t sndMax = MaxSendBuffer();
  if (sndMax == 0 || 2 * (sndMax + kSlack) >= kBig) {
    GTEST_SKIP() << "send buffers of " << sndMax << " bytes";
  }
  testing::ClearLog();

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  int small = 4096;  // set before listen, so the accepted socket has it and no autotuning
  ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  std::weak_ptr<rpcClient> weak;
  {
    auto c = Dial(addr, Opts(0));
    ASSERT_TRUE(c);
    weak = c;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);

    BroadcastArg big;
    big.data.assign(kBig, 'x');
    Reply r1, r2;
    CallPtr bigCall = c->Go(Context::Background(), "svc.Test", &big, &r1);
    Arg tiny = A("queued behind");
    CallPtr queued = c->Go(Context::Background(), "svc.Test", &tiny, &r2);
    EXPECT_EQ(c->PendingLen(), 2u);

    std::vector<char> sink(64 * 1024);
    size_t read = 0;
    while (read <= sndMax + kSlack) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(testing::kBound / 1ms)), 1) << read;
      const ssize_t n = ::read(fd, sink.data(), sink.size());
      ASSERT_GT(n, 0) << read;
      read += static_cast<size_t>(n);
    }
    // No linger: the close resets the connection.
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(fd);

    CallPtr got1 = bigCall->Done->Take();
    CallPtr got2 = queued->Done->Take();
    ASSERT_TRUE(got1->Error && got2->Error);
    const std::string writeErr = got1->Error->text();
    EXPECT_EQ(writeErr.rfind("write tcp ", 0), 0u) << writeErr;
    EXPECT_EQ(got2->Error->text(), writeErr);  // the write error, not the reader's
    EXPECT_EQ(bigCall->Done->TryTake(), nullptr);
    EXPECT_EQ(queued->Done->TryTake(), nullptr);

    const std::string line =
        "[ERROR] vendra.TransportClient.sendLoop: failed to sending data: " + writeErr +
        ", remote address: " + addr;
    EXPECT_EQ(testing::LinesLike("failed to sending data", line), 1);

    EXPECT_TRUE(c->IsClosed());
    EXPECT_EQ(c->PendingLen(), 0u);
    Arg next = A("next");
    Reply r3;
    auto res = c->Call(Context::Background(), "svc.Test", &next, &r3);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ErrConnIsClosed());
    auto second = c->Close();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ErrConnIsClosed());
  }
  EXPECT_TRUE(Released(weak));
  ::close(lfd);
}

TEST(RpcClientTest, SilentNodeFailsWithinTwoHeartbeats) {
  testing::ClearLog();
  FakeNode node;
  node.SetScript([](const Seen&) { return std::vector<uint8_t>{}; });
  const auto start = Clock::now();
  std::weak_ptr<rpcClient> weak;
  {
    auto c = Dial(node.addr(), Opts(1));
    weak = c;
    Arg a = A("a");
    Reply r;
    auto res = c->Call(Context::Background(), "svc.Test", &a, &r);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), ErrConnIsClosed());
    // At least one heartbeat interval; the heartbeat's own failure, logged below, is what ended
    // the call (a generous bound only catches a hang: a loaded machine stretches the rest).
    EXPECT_GE(took, 1s);
    EXPECT_LE(took, 30s);
  }
  EXPECT_TRUE(testing::Logged(
      "[ERROR] vendra.rpcClient.heartbeat: failed to sent heartbeat: client request timeout"));
  EXPECT_TRUE(Released(weak));
}

TEST(RpcClientTest, NoHeartbeatWithIntervalZero) {
  for (int64_t interval : {0, -1}) {
    SCOPED_TRACE(interval);
    FakeNode node;
    const auto start = Clock::now();
    // The node holds its answer until more than two heartbeat intervals of one second passed.
    node.SetScript([start](const Seen& s) {
      std::this_thread::sleep_until(start + 2500ms);
      return ReplyFrame(s, 0, "", testing::RetBody("held"));
    });
    auto c = Dial(node.addr(), Opts(interval));
    Arg a = A("a");
    Reply r;
    EXPECT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &a, &r)), "");
    EXPECT_EQ(r.Ret, "held");
    auto s = node.Next();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, MessageTypeRequest);
    EXPECT_EQ(s->seq, 1u);
    // A heartbeat would have drawn the next number from the same counter.
    EXPECT_EQ(ErrText(c->Call(Context::Background(), "svc.Test", &a, &r)), "");
    s = node.Next();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, MessageTypeRequest);
    EXPECT_EQ(s->seq, 2u);
    EXPECT_FALSE(c->IsClosed());
    (void)c->Close();
  }
}

TEST(RpcClientTest, FullSendQueue) {
  FakeNode node;
  node.StopReading();  // the node's socket buffer fills, then the writer blocks
  auto c = Dial(node.addr(), Opts(0, 1));
  BroadcastArg big;
  big.data.assign(1u << 20, 'x');
  const Context oneWay = Context::Background().WithValue(kIgnoreReplyContextKey, true);
  std::optional<Error> refused;
  for (int i = 0; i < 256 && !refused; ++i) {
    auto [ctx, cancel] = oneWay.WithTimeout(200ms);
    auto r = c->Call(ctx, "svc.Test", &big, nullptr);
    cancel();
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ErrClientRequestTimeout());
  // A sender waiting for room without a deadline is woken by the close.
  std::promise<std::expected<void, Error>> waited;
  std::thread sender([&] {
    Reply r;
    waited.set_value(c->Call(Context::Background(), "svc.Test", &big, &r));
  });
  auto f = waited.get_future();
  (void)c->Close();
  ASSERT_EQ(f.wait_for(testing::kBound), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrConnIsClosed());
  sender.join();
}

TEST(RpcClientTest, UndefinedNames) {
  struct Case {
    const char* rule;
    std::function<void(Options&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"protocol", [](Options& o) { o.protocolName = "nope"; }, "protocol undefined"},
      {"codec", [](Options& o) { o.codecName = "nope"; }, "codec undefined"},
      {"transporter", [](Options& o) { o.transporterName = "nope"; }, "transporter undefined"},
  };
  FakeNode node;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    auto o = std::make_shared<Options>(NewOptions());
    k.set(*o);
    auto c = rpcClient::newRPCClient("tcp", node.addr(), o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), k.want);
  }
  EXPECT_EQ(node.Accepts(), 0);
  auto refused =
      rpcClient::newRPCClient("tcp", "127.0.0.1:" + std::to_string(testing::FreePort()), Opts(0));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos)
      << refused.error().text();
}

// Calls with random deadlines on connections that are closed at random moments, against the
// framework's server: every call is finished exactly once, nothing writes a reply after its
// Call returned, and no pending entry or thread is left.
// ---- Reading in turns: callers read the connection themselves, one at a time ----

// Starts Call in its own thread; the future holds the outcome and the reply's Ret.
std::future<std::pair<std::string, std::string>> CallAsync(std::shared_ptr<rpcClient> c,
                                                           std::string strA,
                                                           std::function<Context()> ctx) {
  return std::async(std::launch::async, [c, strA, ctx = std::move(ctx)] {
    Reply r;
    Arg a = A(strA);
    auto res = c->Call(ctx(), "svc.Test", &a, &r);
    return std::make_pair(ErrText(res), r.Ret);
  });
}

Context WithLongDeadline() { return Context::Background().WithTimeout(60s).first; }

// Waits for the frame of the call with StrA a.
std::optional<Seen> NextOf(FakeNode& node, const std::string& a) {
  for (;;) {
    auto s = node.Next();
    if (!s) return std::nullopt;
    if (StrA(*s) == a) return s;
  }
}

bool Ready(std::future<std::pair<std::string, std::string>>& f) {
  return f.wait_for(testing::kBound) == std::future_status::ready;
}

// Replies in the reverse order of the requests, in one stream cut into small pieces (so frames
// are split between reads and between the callers that read them), each reach their own caller;
// calls started with Go among them too.
TEST(RpcClientTurnTest, RepliesInAnyOrderReachTheirCallers) {
  FakeNode node;
  node.SetScript([](const Seen&) { return std::vector<uint8_t>{}; });
  auto c = Dial(node.addr(), Opts(0));
  constexpr int kCallers = 6, kGo = 2;
  std::vector<std::future<std::pair<std::string, std::string>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // Deadlines, a cancellable context and none: every kind of holder.
    calls.push_back(CallAsync(c, "c" + std::to_string(i), [i] {
      if (i % 3 == 0) return Context::Background();
      if (i % 3 == 1) return WithLongDeadline();
      return Context::Background().WithCancel().first;
    }));
  }
  std::vector<std::unique_ptr<Reply>> goReplies;
  std::vector<CallPtr> goCalls;
  for (int i = 0; i < kGo; ++i) {
    goReplies.push_back(std::make_unique<Reply>());
    Arg a = A("g" + std::to_string(i));
    goCalls.push_back(c->Go(Context::Background(), "svc.Test", &a, goReplies.back().get()));
  }
  std::vector<Seen> seen;
  for (int i = 0; i < kCallers + kGo; ++i) {
    auto s = node.Next();
    ASSERT_TRUE(s);
    seen.push_back(*s);
  }
  std::vector<uint8_t> stream;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    auto f = ReplyFrame(*it, 0, "", testing::RetBody("ret " + StrA(*it)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t at = 0; at < stream.size(); at += 7) {
    node.Write(
        seen[0].conn,
        std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                             stream.begin() + static_cast<long>(std::min(at + 7, stream.size()))));
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(Ready(calls[i]));
    auto [err, ret] = calls[i].get();
    EXPECT_EQ(err, "");
    EXPECT_EQ(ret, "ret c" + std::to_string(i));
  }
  for (int i = 0; i < kGo; ++i) {
    CallPtr got = goCalls[i]->Done->Take();
    EXPECT_EQ(got, goCalls[i]);
    EXPECT_FALSE(got->Error);
    EXPECT_EQ(goReplies[i]->Ret, "ret g" + std::to_string(i));
  }
  EXPECT_EQ(c->PendingLen(), 0u);
  (void)c->Close();
}

// A caller whose context ends returns while another caller keeps reading or keeps waiting, and
// the other's reply still reaches it afterwards, whoever was reading.
TEST(RpcClientTurnTest, ContextEndsWhileAnotherCallerReadsOrWaits) {
  struct Case {
    const char* rule;
    bool endingFirst;  // the caller whose context ends calls first (reads first)
    bool cancel;       // its context is cancelled rather than reaching its deadline
  };
  const Case cases[] = {
      {"the reading caller reaches its deadline", true, false},
      {"the reading caller is cancelled", true, true},
      {"a waiting caller reaches its deadline", false, false},
      {"a waiting caller is cancelled", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.rule);
    FakeNode node;
    node.SetScript([](const Seen&) { return std::vector<uint8_t>{}; });
    auto c = Dial(node.addr(), Opts(0));
    auto [cctx, cancel] = Context::Background().WithCancel();
    auto ending = [&, cctx = cctx] {
      return tc.cancel ? cctx : Context::Background().WithTimeout(200ms).first;
    };
    std::future<std::pair<std::string, std::string>> first, second;
    std::optional<Seen> longSeen;
    if (tc.endingFirst) {
      first = CallAsync(c, "ending", ending);
      ASSERT_TRUE(NextOf(node, "ending"));
      second = CallAsync(c, "long", WithLongDeadline);
      longSeen = NextOf(node, "long");
    } else {
      first = CallAsync(c, "long", WithLongDeadline);
      longSeen = NextOf(node, "long");
      second = CallAsync(c, "ending", ending);
      ASSERT_TRUE(NextOf(node, "ending"));
    }
    ASSERT_TRUE(longSeen);
    if (tc.cancel) cancel();
    auto& endingCall = tc.endingFirst ? first : second;
    auto& longCall = tc.endingFirst ? second : first;
    // Nothing is answered until the ending caller is back.
    ASSERT_TRUE(Ready(endingCall));
    EXPECT_EQ(endingCall.get().first, "client request timeout");
    EXPECT_EQ(longCall.wait_for(0s), std::future_status::timeout);
    node.Write(longSeen->conn, ReplyFrame(*longSeen, 0, "", testing::RetBody("long done")));
    ASSERT_TRUE(Ready(longCall));
    EXPECT_EQ(longCall.get(), std::make_pair(std::string(), std::string("long done")));
    EXPECT_EQ(c->PendingLen(), 0u);
    cancel();
    (void)c->Close();
  }
}

// A frame read in part by the caller that read its own reply is finished by the next reader.
TEST(RpcClientTurnTest, FrameSplitBetweenReaders) {
  FakeNode node;
  node.SetScript([](const Seen&) { return std::vector<uint8_t>{}; });
  auto c = Dial(node.addr(), Opts(0));
  auto a = CallAsync(c, "a", WithLongDeadline);
  auto sa = NextOf(node, "a");
  auto b = CallAsync(c, "b", WithLongDeadline);
  auto sb = NextOf(node, "b");
  ASSERT_TRUE(sa && sb);
  auto fa = ReplyFrame(*sa, 0, "", testing::RetBody("ra"));
  auto fb = ReplyFrame(*sb, 0, "", testing::RetBody("rb"));
  const size_t half = fb.size() / 2;
  std::vector<uint8_t> first = fa;
  first.insert(first.end(), fb.begin(), fb.begin() + static_cast<long>(half));
  node.Write(sa->conn, first);
  ASSERT_TRUE(Ready(a));
  EXPECT_EQ(a.get(), std::make_pair(std::string(), std::string("ra")));
  EXPECT_EQ(b.wait_for(0s), std::future_status::timeout);
  node.Write(sa->conn, std::vector<uint8_t>(fb.begin() + static_cast<long>(half), fb.end()));
  ASSERT_TRUE(Ready(b));
  EXPECT_EQ(b.get(), std::make_pair(std::string(), std::string("rb")));
  (void)c->Close();
}

// The end of the connection while a caller reads fails the reading caller and every waiting one
// with the connection's error, and ends the connection's threads.
TEST(RpcClientTurnTest, ConnectionEndsWhileACallerReads) {
  struct Case {
    const char* rule;
    std::function<void(FakeNode&, const Seen&, rpcClient&)> end;
    std::string want;
  };
  const Case cases[] = {
      {"the node ends the stream", [](FakeNode& n, const Seen& s, rpcClient&) { n.Close(s.conn); },
       "unexpected EOF"},
      {"the node ends the stream inside a frame",
       [](FakeNode& n, const Seen& s, rpcClient&) {
         auto f = ReplyFrame(s, 0, "", testing::RetBody("cut"));
         n.Write(s.conn, std::vector<uint8_t>(f.begin(), f.begin() + 10));
         n.Close(s.conn);
       },
       "unexpected EOF"},
      {"closed from this side", [](FakeNode&, const Seen&, rpcClient& c) { (void)c.Close(); },
       "connection is closed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.rule);
    FakeNode node;
    node.SetScript([](const Seen&) { return std::vector<uint8_t>{}; });
    auto c = Dial(node.addr(), Opts(0));
    std::weak_ptr<rpcClient> w = c;
    auto reading = CallAsync(c, "reading", WithLongDeadline);
    auto s = NextOf(node, "reading");
    ASSERT_TRUE(s);
    auto waiting = CallAsync(c, "waiting", [] { return Context::Background(); });
    ASSERT_TRUE(NextOf(node, "waiting"));
    tc.end(node, *s, *c);
    ASSERT_TRUE(Ready(reading));
    ASSERT_TRUE(Ready(waiting));
    EXPECT_EQ(reading.get().first, tc.want);
    EXPECT_EQ(waiting.get().first, tc.want);
    EXPECT_TRUE(tests::support::WaitUntil([&] { return c->IsClosed(); }));
    EXPECT_EQ(c->PendingLen(), 0u);
    c.reset();
    EXPECT_TRUE(Released(w));
  }
}

// A call started with Go is read for after the callers of Call have left, and a reply that
// arrives while nobody reads (here, after its caller gave up) is still read and logged.
TEST(RpcClientTurnTest, ReadForGoCallsAndLateRepliesWhenNoCallerReads) {
  testing::ClearLog();
  FakeNode node;
  node.SetScript([](const Seen& s) -> std::vector<uint8_t> {
    if (StrA(s) == "now") return ReplyFrame(s, 0, "", testing::RetBody("now"));
    return {};
  });
  auto c = Dial(node.addr(), Opts(0));
  Reply goReply;
  Arg g = A("go");
  CallPtr go = c->Go(Context::Background(), "svc.Test", &g, &goReply);
  auto sg = NextOf(node, "go");
  ASSERT_TRUE(sg);
  auto now = CallAsync(c, "now", WithLongDeadline);
  ASSERT_TRUE(Ready(now));
  EXPECT_EQ(now.get(), std::make_pair(std::string(), std::string("now")));
  node.Write(sg->conn, ReplyFrame(*sg, 0, "", testing::RetBody("go done")));
  CallPtr got = go->Done->Take();
  EXPECT_EQ(got, go);
  EXPECT_EQ(goReply.Ret, "go done");
  EXPECT_EQ(c->PendingLen(), 0u);
  (void)c->Close();
}

// Many callers of one connection at once, with every kind of context: each gets its own reply.
TEST(RpcClientTurnTest, ManyCallersRacing) {
  testing::SvcNode node;
  ASSERT_TRUE(testing::Listening(node.port()));
  auto c = Dial(node.addr(), Opts(0));
  constexpr int kThreads = 32, kCalls = 200;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Arg a = A(std::to_string(t) + ":" + std::to_string(i), "/");
        Reply r;
        auto [ctx, cancel] = (i % 3 == 0)   ? Context::Background().WithCancel()
                             : (i % 3 == 1) ? Context::Background().WithTimeout(60s)
                                            : std::make_pair(Context::Background(), CancelFunc());
        auto res = c->Call(ctx, "svc.Test", &a, &r);
        if (cancel) cancel();
        if (!res) {
          ++failed;
        } else if (r.Ret != a.StrA + "/") {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(c->PendingLen(), 0u);
  (void)c->Close();
}

TEST(RpcClientTest, RaceLoopFinishesEveryCallOnce) {
  testing::SvcNode node;
  ASSERT_TRUE(testing::Listening(node.port()));
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 1250;  // 10,000 in all
  lib::sync::Mutex mu;
  std::shared_ptr<rpcClient> current = Dial(node.addr(), Opts(0));
  std::vector<std::weak_ptr<rpcClient>> all{current};
  auto get = [&]() {
    lib::sync::MutexLock lock(mu);
    if (current->IsClosed()) {
      current = Dial(node.addr(), Opts(0));
      all.push_back(current);
    }
    return current;
  };
  struct Late {
    std::unique_ptr<Reply> reply;
  };
  std::atomic<int> ok{0}, timedOut{0}, closed{0}, other{0}, goCalls{0}, badGo{0};
  std::vector<std::vector<Late>> lates(kThreads);
  std::vector<std::vector<std::pair<CallPtr, std::unique_ptr<Reply>>>> gos(kThreads);
  std::vector<std::vector<std::string>> goWant(kThreads);  // the Ret each Go call must get
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < kCallsPerThread; ++i) {
        auto c = get();
        const int pick = static_cast<int>(rng() % 1000);
        if (pick < 4) {
          (void)c->Close();
          continue;
        }
        Arg a = A(std::to_string(i), "/");
        if (pick < 300) {
          auto reply = std::make_unique<Reply>();
          CallPtr call = c->Go(Context::Background(), "svc.Test", &a, reply.get(),
                               std::make_shared<CallQueue>(2));
          gos[t].emplace_back(std::move(call), std::move(reply));
          goWant[t].push_back(a.StrA + "/");
          ++goCalls;
          continue;
        }
        auto reply = std::make_unique<Reply>();
        // Most deadlines fall inside the round trip; one call in eight has time enough on a
        // loaded machine, so that the loop also meets replies that arrive in time.
        const auto deadline = rng() % 8 == 0 ? std::chrono::microseconds(std::chrono::seconds(30))
                                             : std::chrono::microseconds(rng() % 3000);
        auto [ctx, cancel] = Context::Background().WithTimeout(deadline);
        auto r = c->Call(ctx, "svc.Test", &a, reply.get());
        cancel();
        if (r) {
          if (reply->Ret != a.StrA + "/") ++other;
          ++ok;
        } else if (r.error() == ErrClientRequestTimeout()) {
          ++timedOut;
          lates[t].push_back({std::move(reply)});
        } else if (c->IsClosed()) {  // the connection ended under the call
          ++closed;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  {
    lib::sync::MutexLock lock(mu);
    (void)current->Close();
    current.reset();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < gos[t].size(); ++i) {
      auto& [call, reply] = gos[t][i];
      CallPtr got = call->Done->Take();
      if (got != call) ++badGo;
      // Delivered with a reply: the reply of this call.
      if (!got->Error && reply->Ret != goWant[t][i]) ++badGo;
      if (call->Done->TryTake() != nullptr) ++badGo;  // finished twice
    }
  }
  for (auto& w : all) EXPECT_TRUE(Released(w));
  for (auto& per : lates) {
    for (auto& l : per) EXPECT_EQ(l.reply->Ret, "");
  }
  EXPECT_EQ(badGo.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ok.load(), 0);
  std::printf("race loop: %d ok, %d timed out, %d closed, %d via Go, %zu connections\n", ok.load(),
              timedOut.load(), closed.load(), goCalls.load(), all.size());
}

}  // namespace
}  // namespace shared::vendra
