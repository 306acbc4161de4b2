/*
 * Runs the registry made by NewRegistry against a fake naming server and checks both ends: the
 * requests that reached the server, and the lists, callbacks and log lines that came out. The
 * fixture starts a fresh FakeNacos for each case, and New() points a registry at its port. A case
 * then sets hosts or scripts replies on the fake, calls the registry and waits for background
 * beats or polls to take effect. Those waits matter: two changes on the fake with none between
 * them may be seen as one update.
 */
#include "shared/vendra/registry/nacos/nacos.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "lib/gofmt/gofmt.h"
#include "shared/vendra/options.h"
#include "tests/fakes/nacos/fake_nacos.h"

// The cases name only the fields they are about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace shared::vendra::registry::nacos {
namespace {

using tests::fakes::nacos::FakeNacos;
using tests::fakes::nacos::Host;
using tests::fakes::nacos::kBeatPath;
using tests::fakes::nacos::kInstancePath;
using tests::fakes::nacos::kListPath;
using tests::fakes::nacos::kWait;
using tests::fakes::nacos::Request;

// Keeps the framework's error lines.
class KeepingLogger final : public Logger {
 public:
  void Debugf(std::string_view, std::span<const lib::gofmt::Arg>) override {}
  void Infof(std::string_view, std::span<const lib::gofmt::Arg>) override {}
  void Warnf(std::string_view, std::span<const lib::gofmt::Arg>) override {}
  // Formats at once, so only finished text is stored and Has can compare whole lines.
  void Errorf(std::string_view format, std::span<const lib::gofmt::Arg> args) override {
    lib::sync::MutexLock lock(mu);
    lines.push_back(lib::gofmt::Format(format, args));
  }
  bool Has(const std::string& text) {
    lib::sync::MutexLock lock(mu);
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }
  std::string All() {
    lib::sync::MutexLock lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  lib::sync::Mutex mu;
  // Grows for the life of the process: nothing clears it between cases.
  std::vector<std::string> lines GUARDED_BY(mu);
};

// Registers one logger on the first call and returns the same one afterwards, so lines logged in
// an earlier case are still there in a later one.
std::shared_ptr<KeepingLogger> TheLogger() {
  static auto logger = [] {
    auto l = std::make_shared<KeepingLogger>();
    RegisterLogger(l);
    return l;
  }();
  return logger;
}

// Keeps the order of the list, so comparing the result checks the order of the nodes as well as
// their addresses.
std::vector<std::string> Addrs(const ServiceList& list) {
  std::vector<std::string> out;
  for (const auto& s : *list) out.push_back(s->Addr);
  return out;
}

class NacosRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = TheLogger();
    // Short intervals, in milliseconds, let several polls and beats happen within one case. A case
    // that must see no poll raises the cache time itself.
    fake_ = std::make_unique<FakeNacos>(
        tests::fakes::nacos::Options{.cache_millis = 50, .beat_interval_ms = 50});
    ASSERT_TRUE(fake_->Start());
  }

  // Needs the fake to be running already, since the port is read from it here. Each call gives a
  // separate registry, with nothing looked up yet.
  std::shared_ptr<Registry> New() {
    lib::nacos::ClientConfig config;
    config.namespace_id = "ns";
    config.beat_interval_ms = 50;
    config.min_poll_ms = 20;
    auto r = NewRegistry(config, {lib::nacos::ServerConfig{"127.0.0.1", fake_->port()}});
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  std::shared_ptr<KeepingLogger> log_;
  // Outlives the case's own reference to its registry, which is a local of the test body and is
  // released before the fixture is destroyed.
  std::unique_ptr<FakeNacos> fake_;
};

TEST_F(NacosRegistryTest, RegisterAnnouncesAnEphemeralInstanceInTheDefaultGroup) {
  auto reg = New();
  ASSERT_TRUE(reg->Register({.Name = "svc", .Addr = "10.0.0.5:7001"}).has_value());
  // Takes the first request and not the last, because beats may follow the registration at any
  // moment.
  Request r = fake_->Requests().front();
  EXPECT_EQ(r.method, "POST");
  for (auto [key, want] :
       std::vector<std::pair<std::string, std::string>>{{"serviceName", "DEFAULT_GROUP@@svc"},
                                                        {"groupName", "DEFAULT_GROUP"},
                                                        {"namespaceId", "ns"},
                                                        {"ip", "10.0.0.5"},
                                                        {"port", "7001"},
                                                        {"weight", "10"},
                                                        {"enabled", "true"},
                                                        {"healthy", "true"},
                                                        {"ephemeral", "true"},
                                                        {"clusterName", ""},
                                                        {"metadata", "{}"}}) {
    EXPECT_EQ(r.Param(key), want) << key;
  }
  ASSERT_TRUE(reg->Deregister({.Name = "svc", .Addr = "10.0.0.5:7001"}).has_value());
  EXPECT_EQ(fake_->Requests().back().method, "DELETE");
  EXPECT_TRUE(fake_->Hosts("ns", "svc").empty());
}

TEST_F(NacosRegistryTest, BadAddressesAndRefusals) {
  auto reg = New();
  // In order: no colon, an empty port, two colons, port zero, a port that is no number, and
  // nothing at all. Both calls must give the same error, with the address quoted as it was passed.
  for (const char* addr : {"7001", "host:", "a:b:c", "host:0", "host:x", ""}) {
    SCOPED_TRACE(addr);
    auto r = reg->Register({.Name = "svc", .Addr = addr});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("invalid service addr: ") + addr);
    auto d = reg->Deregister({.Name = "svc", .Addr = addr});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), std::string("invalid service addr: ") + addr);
  }
  // The addresses were refused before anything was sent, so the fake saw no request.
  EXPECT_TRUE(fake_->Requests().empty());
  // An empty host is the naming server's to judge.
  EXPECT_EQ(parseAddr(":7001"), (std::pair<std::string, uint64_t>{"", 7001}));

  // Two scripted replies, one for each of the next two calls. The HTTP status is 200 but the body
  // is not the one for success, so the registry answers with its own short error.
  fake_->ScriptReply(kInstancePath, 200, "no", 2);
  EXPECT_EQ(reg->Register({.Name = "svc", .Addr = "h:1"}).error().text(),
            "failed to register service");
  EXPECT_EQ(reg->Deregister({.Name = "svc", .Addr = "h:1"}).error().text(),
            "failed to deregister service");
  // With a status other than 200 the client's error comes through unwrapped, with the method, the
  // path and the body in it.
  fake_->ScriptReply(kInstancePath, 500, "boom", 1);
  auto r = reg->Register({.Name = "svc", .Addr = "h:1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "request return error code 500 for POST /v1/ns/instance: boom");
}

TEST_F(NacosRegistryTest, BeatsFollowTheRegistration) {
  auto reg = New();
  // Builds a predicate for the beats of one port, so the beats of the two registrations below can
  // be told apart.
  auto beats = [](uint64_t port) {
    return [port](const Request& r) {
      return r.path == kBeatPath && r.method == "PUT" && r.Param("port") == std::to_string(port);
    };
  };
  ASSERT_TRUE(reg->Register({.Name = "svc", .Addr = "127.0.0.1:7001"}).has_value());
  ASSERT_TRUE(fake_->WaitForRequests(beats(7001), 2));
  // Takes the host away behind the registry's back. The beats that go on are what lets the
  // registry find out and announce the instance again.
  ASSERT_TRUE(fake_->RemoveHost("ns", "svc", "127.0.0.1", 7001));
  auto registers = [](const Request& r) { return r.path == kInstancePath && r.method == "POST"; };
  // The case itself has registered only once so far, so a second POST has to come from the
  // registry.
  ASSERT_TRUE(fake_->WaitForRequests(registers, 2));
  ASSERT_TRUE(reg->Deregister({.Name = "svc", .Addr = "127.0.0.1:7001"}).has_value());
  const auto all = fake_->Requests();
  // Counted after Deregister has returned: from here on this number must not grow.
  const size_t before = static_cast<size_t>(std::count_if(all.begin(), all.end(), beats(7001)));
  ASSERT_TRUE(reg->Register({.Name = "svc", .Addr = "127.0.0.1:7002"}).has_value());
  // The second registration serves as a clock. Four of its beats, 50 ms apart, leave time for a
  // stray beat of port 7001 to show up before the counts are compared.
  ASSERT_TRUE(fake_->WaitForRequests(beats(7002), 4));
  const auto later = fake_->Requests();
  EXPECT_EQ(static_cast<size_t>(std::count_if(later.begin(), later.end(), beats(7001))), before);
}

TEST_F(NacosRegistryTest, ConcurrentFirstLookupsMakeOneSelect) {
  fake_->SetCacheMillis(30000);  // no poll while the test runs
  // Holds the first select open long enough for the other threads to arrive while it is still
  // running.
  fake_->SetDelay(std::chrono::milliseconds(100));
  fake_->AddHost("ns", "svc", Host{.ip = "10.0.0.5", .port = 7001, .weight = 10});
  auto reg = New();
  // Releases the ten threads together, once the last of them has arrived.
  std::latch start(10);
  std::vector<ServiceList> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element and the vector is not resized, so no lock is needed;
      // the joins below come before the reads.
      got[i] = reg->GetServices("svc");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake_->ListCount("svc"), 1);
  for (const auto& list : got) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front()->Addr, "10.0.0.5:7001");
    EXPECT_EQ(list->front()->Key, "svc@10.0.0.5:7001");
    EXPECT_EQ(list->front()->Name, "svc");
    EXPECT_EQ(list, got[0]);  // the one stored list, not copies
  }
}

TEST_F(NacosRegistryTest, InvalidAndDisabledHostsAreLeftOut) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "2.x shape" : "1.x shape");
    fake_->SetV2Shape(v2);
    // A name for each reply shape keeps the two passes apart on the fake, which both of them use.
    const std::string svc = v2 ? "two" : "one";
    // The second host fails only for its health and the third only for being disabled, so each
    // rule is checked by itself. The first and fourth remain, in their order.
    fake_->SetHosts("ns", svc,
                    {Host{.ip = "10.0.0.1", .port = 1, .weight = 10},
                     Host{.ip = "10.0.0.2", .port = 2, .weight = 10, .healthy = false},
                     Host{.ip = "10.0.0.3", .port = 3, .weight = 10, .enabled = false},
                     Host{.ip = "10.0.0.4", .port = 4, .weight = 10}});
    auto reg = New();
    EXPECT_EQ(Addrs(reg->GetServices(svc)), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.4:4"}));
  }
}

TEST_F(NacosRegistryTest, UpdatesReplaceTheListAndReportTheDifference) {
  fake_->SetHosts("ns", "svc",
                  {Host{.ip = "10.0.0.1", .port = 1, .weight = 10},
                   Host{.ip = "10.0.0.2", .port = 2, .weight = 10}});
  auto reg = New();
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  std::vector<std::vector<ServiceChanged>> changes;
  // The callback may run on another thread than the test's, so the vector is filled and read under
  // mu.
  reg->OnChange([&](const std::vector<ServiceChanged>& c) {
    lib::sync::MutexLock lock(mu);
    changes.push_back(c);
    cv.NotifyAll();
  });
  // n is the total number of callbacks since the start, not the number of new ones, which is why
  // the calls below count up from 1 to 5.
  auto wait = [&](size_t n) {
    lib::sync::MutexLock lock(mu);
    return cv.WaitFor(mu, kWait, [&] { return changes.size() >= n; });
  };
  // This lookup starts the following of the name. What it loads is not reported as a change:
  // changes[0] below is already the first real difference.
  EXPECT_EQ(Addrs(reg->GetServices("svc")), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));

  // a, b become b, c: JOIN c, then LEAVE a.
  fake_->SetHosts("ns", "svc",
                  {Host{.ip = "10.0.0.2", .port = 2, .weight = 10},
                   Host{.ip = "10.0.0.3", .port = 3, .weight = 10}});
  ASSERT_TRUE(wait(1));
  // Read as soon as the callback has been seen, so the new list must be in place by then.
  EXPECT_EQ(Addrs(reg->GetServices("svc")), (std::vector<std::string>{"10.0.0.2:2", "10.0.0.3:3"}));
  {
    lib::sync::MutexLock lock(mu);
    ASSERT_EQ(changes[0].size(), 2u);
    EXPECT_EQ(changes[0][0].Type, ServiceJoin);
    EXPECT_EQ(changes[0][0].Changed.Key, "svc");
    ASSERT_EQ(changes[0][0].Changed.Value.size(), 1u);
    EXPECT_EQ(changes[0][0].Changed.Value[0]->Key, "svc@10.0.0.3:3");
    EXPECT_EQ(changes[0][1].Type, ServiceLeave);
    ASSERT_EQ(changes[0][1].Changed.Value.size(), 1u);
    EXPECT_EQ(changes[0][1].Changed.Value[0]->Key, "svc@10.0.0.1:1");
  }
  // A host turning unhealthy is no longer valid: it leaves, and joins again when healthy.
  ASSERT_TRUE(fake_->SetHealthy("ns", "svc", "10.0.0.3", 3, false));
  // The LEAVE has to be seen before the host turns healthy again; otherwise one poll could skip
  // the unhealthy state and report nothing.
  ASSERT_TRUE(wait(2));
  ASSERT_TRUE(fake_->SetHealthy("ns", "svc", "10.0.0.3", 3, true));
  ASSERT_TRUE(wait(3));
  {
    lib::sync::MutexLock lock(mu);
    ASSERT_EQ(changes[1].size(), 1u);
    EXPECT_EQ(changes[1][0].Type, ServiceLeave);
    ASSERT_EQ(changes[2].size(), 1u);
    EXPECT_EQ(changes[2][0].Type, ServiceJoin);
  }
  // A new weight changes the naming list but not the nodes: the callback sees no difference.
  fake_->SetHosts("ns", "svc",
                  {Host{.ip = "10.0.0.2", .port = 2, .weight = 5},
                   Host{.ip = "10.0.0.3", .port = 3, .weight = 5}});
  // The callback still runs, with an empty vector, so there is a fourth entry to wait for. Waiting
  // here also keeps the new weights from merging with the empty list that follows.
  ASSERT_TRUE(wait(4));
  // An empty list empties the name: one LEAVE with the old nodes.
  fake_->SetHosts("ns", "svc", {});
  ASSERT_TRUE(wait(5));
  EXPECT_TRUE(reg->GetServices("svc")->empty());
  {
    lib::sync::MutexLock lock(mu);
    EXPECT_TRUE(changes[3].empty());
    ASSERT_EQ(changes[4].size(), 1u);
    EXPECT_EQ(changes[4][0].Type, ServiceLeave);
    EXPECT_EQ(changes[4][0].Changed.Value.size(), 2u);
  }
  int seen = 0;
  // The comma expression counts the node and returns true to go on. No node is left, so it must
  // not be called.
  reg->Range([&](const ServiceInfo&) { return ++seen, true; });
  EXPECT_EQ(seen, 0);

  // Ending the subscriptions twice: the second time each one is unknown and logged.
  reg->Stop();
  reg->Stop();
  // Has compares whole lines, so this text must match the registry's message letter for letter.
  EXPECT_TRUE(
      log_->Has("vendra.registry.nacos: failed to unsubscribe serivce svc: subscription not found"))
      << log_->All();
}

TEST_F(NacosRegistryTest, AnEmptyServiceIsFollowedUntilItHasNodes) {
  auto reg = New();
  // An empty answer is a valid first result, and the name must stay subscribed after it.
  EXPECT_TRUE(reg->GetServices("later")->empty());
  fake_->SetHosts("ns", "later",
                  {Host{.ip = "10.0.0.1", .port = 1, .weight = 10},
                   Host{.ip = "10.0.0.2", .port = 2, .weight = 10}});
  ASSERT_TRUE(fake_->WaitForRequests([](const Request& r) { return r.path == kListPath; }, 3));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // A list request seen by the fake does not mean its answer is stored yet, so the lookup is
  // repeated until both nodes show or kWait is over. The inner wait asks for more requests than
  // can come in 20 ms and so acts as a pause.
  while (reg->GetServices("later")->size() < 2 && std::chrono::steady_clock::now() < deadline) {
    (void)fake_->WaitForRequests([](const Request& r) { return r.path == kListPath; }, 1000,
                                 std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reg->GetServices("later")->size(), 2u);
}

TEST_F(NacosRegistryTest, AFailedFirstSelectIsLoggedAndTriedAgainLater) {
  fake_->AddHost("ns", "svc", Host{.ip = "10.0.0.5", .port = 7001, .weight = 10});
  auto reg = New();
  fake_->ScriptReply(kListPath, 500, "down", 1);
  // Taken before the lookup, so it is no later than the moment the registry notes the failure, and
  // the one-second check below cannot come out short.
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(reg->GetServices("svc")->empty());
  EXPECT_TRUE(log_->Has(
      "vendra.registry.nacos: failed to select instances, service: svc, error: failed to select "
      "instance: request return error code 500 for GET /v1/ns/instance/list: down"))
      << log_->All();
  EXPECT_TRUE(reg->GetServices("svc")->empty());  // within the second: no new select
  EXPECT_EQ(fake_->ListCount("svc"), 1);
  const auto deadline = failed_at + kWait;
  // The predicate is never true, which makes the inner wait a plain pause of 20 ms.
  while (reg->GetServices("svc")->empty() && std::chrono::steady_clock::now() < deadline) {
    (void)fake_->WaitForRequests([](const Request&) { return false; }, 1,
                                 std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, std::chrono::seconds(1));
  EXPECT_EQ(Addrs(reg->GetServices("svc")), (std::vector<std::string>{"10.0.0.5:7001"}));
  // The failed select and the one retry; the many lookups in the loop added none.
  EXPECT_EQ(fake_->ListCount("svc"), 2);
}

TEST_F(NacosRegistryTest, GetServiceMakesNodesAndForgetsTheOldest) {
  auto reg = New();
  ServiceInfoPtr first = reg->GetService("svc", "10.0.0.1:1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Key, "svc@10.0.0.1:1");
  EXPECT_EQ(first->Addr, "10.0.0.1:1");
  EXPECT_EQ(first->Name, "svc");
  // Compares pointers: asking again gives the same node, not an equal one.
  EXPECT_EQ(reg->GetService("svc", "10.0.0.1:1"), first);
  ServiceInfoPtr last;
  // Makes 256 further nodes, for ports 2 to 257. With the first that is 257, one more than is
  // kept, so the first is dropped and the newest stays.
  for (int i = 2; i <= 257; ++i) last = reg->GetService("svc", "10.0.1.1:" + std::to_string(i));
  EXPECT_EQ(reg->GetService("svc", "10.0.1.1:257"), last);
  ServiceInfoPtr again = reg->GetService("svc", "10.0.0.1:1");
  // The test still holds the old node, so the new one cannot have its address and the pointers are
  // sure to differ; only the contents are equal.
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, *first);
}

TEST(ServicesDiffSet, JoinedInNewOrderThenLeft) {
  auto node = [](const std::string& addr) {
    return std::make_shared<const ServiceInfo>(
        ServiceInfo{.Key = "s@" + addr, .Name = "s", .Addr = addr});
  };
  auto a = node("a:1"), b = node("b:1"), c = node("c:1"), d = node("d:1");
  // From a, b to d, b, c: b is in both and is not reported, d and c join in the order of the new
  // list, and a leaves.
  auto diff = servicesDiffSet({a, b}, {d, b, c});
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0].Type, ServiceJoin);
  EXPECT_EQ(diff[0].Changed.Value, (std::vector<ServiceInfoPtr>{d, c}));
  EXPECT_EQ(diff[1].Type, ServiceLeave);
  EXPECT_EQ(diff[1].Changed.Value, (std::vector<ServiceInfoPtr>{a}));
  // A change of order alone is no difference.
  EXPECT_TRUE(servicesDiffSet({a, b}, {b, a}).empty());
  // One entry only: with nothing leaving there is no LEAVE with an empty list.
  EXPECT_EQ(servicesDiffSet({}, {a}).size(), 1u);
}

}  // namespace
}  // namespace shared::vendra::registry::nacos
