/*
 * Runs a client end to end against in-process nodes and checks what callers see: error texts,
 * which connection is reused and how often a node is dialled. Each test gives a node's address to
 * the registry, calls through `Front`, then compares three records: the registry's questions, the
 * node's accepted connections and the client's cached connection. The cache is looked up by
 * "name@addr", the same text the registry puts into its entries. Scripted nodes provide the error
 * replies, while a real server is used where a node has to stop and return on the same port.
 */
#include "shared/vendra/client.h"

#include <gtest/gtest.h>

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

// Hands out the nodes it holds and records every question, in order.
class RecordingRegistry final : public Registry {
 public:
  void Set(const std::string& name, std::vector<std::string> addrs) {
    lib::sync::MutexLock lock(mu_);
    auto list = std::make_shared<std::vector<ServiceInfoPtr>>();
    for (auto& a : addrs) {
      list->push_back(
          std::make_shared<const ServiceInfo>(ServiceInfo{name + "@" + a, name, a, {}}));
    }
    nodes_[name] = std::move(list);
  }
  std::vector<std::string> Asked() {
    lib::sync::MutexLock lock(mu_);
    return asked_;
  }
  // Called with the service name at every GetServices, before it answers.
  std::function<void()> onGetServices;

  std::expected<void, Error> Deregister(const ServiceInfo&) override { return {}; }
  ServiceInfoPtr GetService(const std::string& name, const std::string& addr) override {
    lib::sync::MutexLock lock(mu_);
    asked_.push_back("GetService " + name + " " + addr);
    auto it = nodes_.find(name);
    // An unknown name and an unknown address both give null, which the client reports as "service
    // node not found".
    if (it == nodes_.end()) return nullptr;
    for (const auto& n : *it->second) {
      if (n->Addr == addr) return n;
    }
    return nullptr;
  }
  ServiceList GetServices(const std::string& name) override {
    // Runs before `mu_` is taken: a hook that blocks until other callers arrive would otherwise
    // keep them out for ever. The hook itself is unguarded, so set it before any thread calls.
    if (onGetServices) onGetServices();
    lib::sync::MutexLock lock(mu_);
    asked_.push_back("GetServices " + name);
    auto it = nodes_.find(name);
    // An unknown name gives an empty list, not null; the call then ends in `ErrServiceListEmpty`.
    if (it == nodes_.end()) return std::make_shared<const std::vector<ServiceInfoPtr>>();
    return it->second;
  }
  // The callback is dropped, so a later `Set` is noticed only when the client asks again.
  void OnChange(OnChangeFunc) override {}
  void Range(const std::function<bool(const ServiceInfo&)>&) override {}
  std::expected<void, Error> Register(const ServiceInfo&) override { return {}; }
  void Stop() override {}

 private:
  lib::sync::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<std::vector<ServiceInfoPtr>>> nodes_
      GUARDED_BY(mu_);
  std::vector<std::string> asked_ GUARDED_BY(mu_);
};

// One client on its own registry. The registry stays reachable so that a test can fill it after
// the client is built and read its questions later.
struct Front {
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  std::shared_ptr<Client> client;
  Front() {
    const OptionPtr opts[] = {WithRegistry(registry),
                              newFuncOption([](Options& o) { o.heartbeatInterval = 0; })};
    client = Client::NewClient(opts);
  }
  // The result is ignored because a test may have closed the client already, and a second close
  // answers an error.
  ~Front() { (void)client->Close(); }
  std::expected<void, Error> Call(const std::string& sm, const std::string& a, Reply& r,
                                  const Context& ctx = Context::Background()) {
    Arg arg;
    arg.StrA = a;
    return client->Call(ctx, sm, arg, r);
  }
};

// Gives "" for success, so comparing with "" prints the error's text when a call fails
// unexpectedly.
std::string ErrText(const std::expected<void, Error>& r) { return r ? "" : r.error().text(); }

TEST(ClientTest, NamesAndNodeChoice) {
  FakeNode node;
  Front f;
  f.registry->Set("a.b", {node.addr()});
  Reply r;

  // Split at the last point: service "a.b", method "Method".
  ASSERT_EQ(ErrText(f.Call("a.b.Method", "x", r)), "");
  EXPECT_EQ(r.Ret, "x");
  auto s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "a.b");
  EXPECT_EQ(s->method, "Method");

  // A text ending in a point sends an empty method.
  ASSERT_EQ(ErrText(f.Call("a.b.", "y", r)), "");
  s = node.Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "a.b");
  EXPECT_EQ(s->method, "");
  // Two calls, two questions: the registry is asked on each call, even when the connection already
  // exists.
  EXPECT_EQ(f.registry->Asked(), (std::vector<std::string>{"GetServices a.b", "GetServices a.b"}));

  // No point: refused before the registry is asked.
  EXPECT_EQ(ErrText(f.Call("nopoint", "z", r)), "service.method request ill-formed: nopoint");
  EXPECT_EQ(f.registry->Asked().size(), 2u);

  // A pinned address goes through GetService; one the registry does not know fails.
  const Context pinned = Context::Background().WithValue(kServiceAddrKey, node.addr());
  ASSERT_EQ(ErrText(f.Call("a.b.M", "p", r, pinned)), "");
  EXPECT_EQ(f.registry->Asked().back(), "GetService a.b " + node.addr());
  const Context unknown =
      Context::Background().WithValue(kServiceAddrKey, std::string("1.2.3.4:5"));
  EXPECT_EQ(ErrText(f.Call("a.b.M", "p", r, unknown)), "service node not found: a.b@1.2.3.4:5");

  // A pinned value that is not text is ignored: the balancer chooses.
  const Context notText = Context::Background().WithValue(kServiceAddrKey, 42);
  ASSERT_EQ(ErrText(f.Call("a.b.M", "q", r, notText)), "");
  EXPECT_EQ(f.registry->Asked().back(), "GetServices a.b");

  // No node at all.
  auto none = f.Call("c.M", "q", r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrServiceListEmpty());
  EXPECT_EQ(node.Accepts(), 1);  // every call above shared one connection
}

TEST(ClientTest, SystemLevelErrorDropsTheNodeUserLevelKeepsIt) {
  FakeNode node;
  // The argument text picks the outcome: "sys" and "user" get error replies, anything else is
  // echoed back as the result.
  node.SetScript([](const Seen& s) {
    if (StrA(s) == "sys") return ReplyFrame(s, StatusSystemError, "can not find method: M", {});
    if (StrA(s) == "user") return ReplyFrame(s, StatusUserError, "failed: user", {});
    return ReplyFrame(s, 0, "", testing::RetBody(StrA(s)));
  });
  Front f;
  f.registry->Set("svc", {node.addr()});
  Reply r;
  auto user = f.Call("svc.M", "user", r);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), ErrorKind::kUserLevel);
  ASSERT_EQ(ErrText(f.Call("svc.M", "ok", r)), "");
  EXPECT_EQ(node.Accepts(), 1);  // kept after a user-level error

  // Holding the pointer keeps the connection object alive after the client lets go of it, so its
  // state can still be checked below.
  auto old = f.client->Cached("svc@" + node.addr());
  ASSERT_NE(old, nullptr);
  auto sys = f.Call("svc.M", "sys", r);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().kind(), ErrorKind::kSystemLevel);
  EXPECT_EQ(sys.error().text(), "can not find method: M");
  EXPECT_TRUE(old->IsClosed());  // dropped and closed
  EXPECT_EQ(f.client->Cached("svc@" + node.addr()), nullptr);
  ASSERT_EQ(ErrText(f.Call("svc.M", "again", r)), "");
  EXPECT_EQ(r.Ret, "again");
  EXPECT_EQ(node.Accepts(), 2);  // dialled again
}

TEST(ClientTest, EndedConnectionIsReplacedWithoutAnError) {
  testing::SvcNode first;
  ASSERT_TRUE(testing::Listening(first.port()));
  Front f;
  f.registry->Set("svc", {first.addr()});
  Reply r;
  ASSERT_EQ(ErrText(f.Call("svc.Test", "a", r)), "");
  auto old = f.client->Cached("svc@" + first.addr());
  ASSERT_NE(old, nullptr);

  // The node restarts on the same address: the next call dials again without an error.
  const int port = first.port();
  first.Stop();
  // The reader thread notices the node's end on its own time. Calling before that could still use
  // the old connection and fail.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return old->IsClosed(); }));
  testing::SvcNode second(port);
  ASSERT_TRUE(testing::Listening(port));
  ASSERT_EQ(ErrText(f.Call("svc.Test", "b", r)), "");
  EXPECT_EQ(r.Ret, "b");
  // `old` is still held, so the new connection cannot reuse its address and the pointers differ
  // only if it was really replaced.
  EXPECT_NE(f.client->Cached("svc@" + second.addr()), old);

  // A status-2 reply of the real server keeps the connection.
  auto kept = f.client->Cached("svc@" + second.addr());
  auto fail = f.Call("svc.Fail", "x", r);
  EXPECT_EQ(ErrText(fail), "failed: x");
  EXPECT_EQ(f.client->Cached("svc@" + second.addr()), kept);
  // Its status-1 reply (an unknown method) drops it.
  auto unknown = f.Call("svc.Nope", "x", r);
  EXPECT_EQ(ErrText(unknown), "can not find method: Nope");
  EXPECT_TRUE(kept->IsClosed());
}

TEST(ClientTest, FailedDialLeavesNothingCached) {
  const int port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Front f;
  f.registry->Set("svc", {addr});
  Reply r;
  auto res = f.Call("svc.M", "a", r);
  EXPECT_EQ(ErrText(res),
            "failed to create filter client: dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(f.client->Cached("svc@" + addr), nullptr);
  FakeNode node(port);
  // Another process may have taken the port since it was picked; stop here rather than call a
  // stranger.
  ASSERT_TRUE(node.bound());
  ASSERT_EQ(ErrText(f.Call("svc.M", "b", r)), "");
  EXPECT_EQ(r.Ret, "b");
  EXPECT_EQ(node.Accepts(), 1);
}

TEST(ClientTest, NodeThatNeverAcceptsTimesTheDialOut) {
  // A listener whose accept queue is full and never drained: further connection attempts get no
  // answer from the kernel.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero here, so the kernel picks one; `getsockname` writes it back into `a` for the
  // connects below.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connects that get no answer return at once. The sockets stay open until the
    // end to keep the queue full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  Front f;
  f.registry->Set("svc", {addr});
  Reply r;
  const auto start = std::chrono::steady_clock::now();
  auto res = f.Call("svc.M", "a", r);
  EXPECT_EQ(ErrText(res), "failed to create filter client: dial tcp " + addr + ": i/o timeout");
  // Only a lower bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(f.client->Cached("svc@" + addr), nullptr);
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

TEST(ClientTest, CallersOfANewNodeShareOneConnection) {
  FakeNode node;
  Front f;
  f.registry->Set("svc", {node.addr()});
  constexpr int kCallers = 16;
  // Every caller passes the registry before any of them goes on to the node cache.
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  int arrived = 0;
  // Acts as a barrier: the first 15 callers wait and the 16th releases them all. The time limit
  // keeps a missing caller from hanging the test.
  f.registry->onGetServices = [&] {
    lib::sync::MutexLock lock(mu);
    ++arrived;
    cv.NotifyAll();
    cv.WaitFor(mu, testing::kBound, [&]() REQUIRES(mu) { return arrived >= kCallers; });
  };
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      Reply r;
      // Each caller expects its own number back, so replies mixed up on the shared connection
      // would lower the count.
      if (f.Call("svc.M", std::to_string(i), r) && r.Ret == std::to_string(i)) ++ok;
    });
  }
  // Join before reading the count and before the locals captured by reference go away.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(node.Accepts(), 1);
}

TEST(ClientTest, ClosedClientRefusesCalls) {
  FakeNode node;
  Front f;
  f.registry->Set("svc", {node.addr()});
  Reply r;
  ASSERT_EQ(ErrText(f.Call("svc.M", "a", r)), "");
  auto conn = f.client->Cached("svc@" + node.addr());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(f.client->Close().has_value());
  EXPECT_TRUE(conn->IsClosed());
  // The node is still up and registered, so the refusal comes from the closed client itself.
  auto res = f.Call("svc.M", "a", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrConnIsClosed());
  auto again = f.client->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrConnIsClosed());
}

}  // namespace
}  // namespace shared::vendra
