/*
 * Runs the naming client over real HTTP against a fake server started afresh for each fixture
 * case. A case puts hosts or scripted replies into the fake, drives the client, then checks what
 * it returned, what the fake recorded or what a callback collected. The client's beat and poller
 * threads work meanwhile, so cases wait for a number of requests or calls instead of sleeping, and
 * the log and callback lists are held under mutexes. The decoding case needs no server.
 */
#include "lib/nacos/naming.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/fakes/nacos/fake_nacos.h"

// The cases name only the fields they are about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lib::nacos {
namespace {

using tests::fakes::nacos::FakeNacos;
using tests::fakes::nacos::Host;
using tests::fakes::nacos::kBeatPath;
using tests::fakes::nacos::kInstancePath;
using tests::fakes::nacos::kListPath;
using tests::fakes::nacos::Request;

// An HttpFunc over cpp-httplib's client, so that these tests need nothing of the service.
std::expected<HttpResponse, lib::Error> HttplibDo(const HttpRequest& req) {
  const std::string prefix = "http://";
  const size_t slash = req.url.find('/', prefix.size());
  httplib::Client client(req.url.substr(0, slash));
  client.set_read_timeout(std::chrono::milliseconds(req.timeout_ms));
  const std::string target = req.url.substr(slash);
  const char* form = "application/x-www-form-urlencoded";
  httplib::Result res = req.method == "GET"      ? client.Get(target.c_str())
                        : req.method == "DELETE" ? client.Delete(target.c_str())
                        : req.method == "PUT"    ? client.Put(target.c_str(), req.body, form)
                                                 : client.Post(target.c_str(), req.body, form);
  // A result is empty only when no response arrived. A 500 is a response and passes below with its
  // status, because the client itself judges the status.
  if (!res)
    return std::unexpected(
        lib::Error(req.method + " " + req.url + ": " + httplib::to_string(res.error())));
  return HttpResponse{res->status, res->body};
}

// A client made in a test body is destroyed, and its threads joined, before the fixture's members
// go. Its log_error may therefore keep using log_mu_ and log_ through the captured pointer.
class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<FakeNacos>(
        tests::fakes::nacos::Options{.cache_millis = 50, .beat_interval_ms = 50});
    // A fatal failure here makes the framework skip the test body, so no case runs without a
    // server.
    ASSERT_TRUE(fake_->Start());
  }

  std::unique_ptr<NamingClient> Client() {
    ClientConfig config;
    config.namespace_id = "ns1";
    config.beat_interval_ms = 50;
    // The default of 1000 would hold the fake's cacheMillis of 50 up to a full second. With 20 as
    // the lower bound the 50 is used as it is.
    config.min_poll_ms = 20;
    config.log_error = [this](const std::string& line) {
      lib::sync::MutexLock lock(log_mu_);
      log_.push_back(line);
    };
    auto c = NamingClient::New(config, {ServerConfig{"127.0.0.1", fake_->port()}}, HttplibDo);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // Fields not named keep their defaults, so the instance is ephemeral and therefore beats, and
  // the empty group becomes "DEFAULT_GROUP". The port tells the instances of a case apart.
  static RegisterInstanceParam Node(uint64_t port) {
    return RegisterInstanceParam{
        .ip = "127.0.0.1", .port = port, .weight = 10, .service_name = "svc"};
  }

  static std::function<bool(const Request&)> Beats(uint64_t port) {
    // The port is captured by value because the predicate outlives this call.
    return [port](const Request& r) {
      return r.path == kBeatPath && r.Param("port") == std::to_string(port);
    };
  }

  size_t Count(const std::function<bool(const Request&)>& pred) {
    // The result is kept in a local because both iterators must come from the same container.
    auto all = fake_->Requests();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), pred));
  }

  std::unique_ptr<FakeNacos> fake_;
  lib::sync::Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
};

TEST_F(NamingTest, RegisterSendsTheInstanceAndJudgesTheBody) {
  auto client = Client();
  auto ok = client->RegisterInstance(Node(7001));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(*ok);
  // The first request is the registration, since beats start only after it succeeded. Later
  // entries may already be beats.
  Request reg = fake_->Requests().front();
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.path, kInstancePath);
  // Values are compared as text, so the weight of 10.0 has to go out as "10" and the unset group
  // as its default name.
  for (auto [key, want] :
       std::vector<std::pair<std::string, std::string>>{{"serviceName", "DEFAULT_GROUP@@svc"},
                                                        {"groupName", "DEFAULT_GROUP"},
                                                        {"namespaceId", "ns1"},
                                                        {"ip", "127.0.0.1"},
                                                        {"port", "7001"},
                                                        {"weight", "10"},
                                                        {"enabled", "true"},
                                                        {"healthy", "true"},
                                                        {"ephemeral", "true"},
                                                        {"clusterName", ""}}) {
    EXPECT_EQ(reg.Param(key), want) << key;
  }
  ASSERT_EQ(fake_->Hosts("ns1", "svc").size(), 1u);

  // Three outcomes are told apart: 200 "ok" gives true, 200 with another body gives false without
  // an error, and 500 gives an error that names the status.
  fake_->ScriptReply(kInstancePath, 200, "refused", 1);
  ok = client->RegisterInstance(Node(7002));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(*ok);
  fake_->ScriptReply(kInstancePath, 500, "boom", 1);
  ok = client->RegisterInstance(Node(7003));
  ASSERT_FALSE(ok.has_value());
  EXPECT_NE(ok.error().text().find("500"), std::string::npos) << ok.error().text();
}

TEST_F(NamingTest, BeatsRunWhileRegisteredAndRegisterAgainWhenForgotten) {
  auto client = Client();
  ASSERT_TRUE(client->RegisterInstance(Node(7001)).value_or(false));
  // The second beat shows that beating repeats and is not a single request after the registration.
  ASSERT_TRUE(fake_->WaitForRequests(Beats(7001), 2));
  Request beat;
  for (const Request& r : fake_->Requests())
    if (Beats(7001)(r)) beat = r;
  EXPECT_EQ(beat.Param("serviceName"), "DEFAULT_GROUP@@svc");
  EXPECT_EQ(beat.Param("namespaceId"), "ns1");
  EXPECT_NE(beat.Param("beat").find("\"port\":7001"), std::string::npos) << beat.Param("beat");

  // The server drops the instance: the next beat is answered 20404 and the client registers it
  // again.
  ASSERT_TRUE(fake_->RemoveHost("ns1", "svc", "127.0.0.1", 7001));
  auto registers = [](const Request& r) { return r.path == kInstancePath && r.method == "POST"; };
  // The two include the test's own registration, so the second one is the client's reaction to the
  // lost instance.
  ASSERT_TRUE(fake_->WaitForRequests(registers, 2));
  EXPECT_EQ(fake_->Hosts("ns1", "svc").size(), 1u);

  // After the deregistration no beat of 7001 arrives while another instance beats on.
  auto gone = client->DeregisterInstance({.ip = "127.0.0.1", .port = 7001, .service_name = "svc"});
  ASSERT_TRUE(gone.value_or(false));
  EXPECT_TRUE(fake_->Hosts("ns1", "svc").empty());
  // Counted after DeregisterInstance has returned. Beats stop before its request is sent, so from
  // here the number must stay the same.
  const size_t before = Count(Beats(7001));
  ASSERT_TRUE(client->RegisterInstance(Node(7002)).value_or(false));
  // Four beats of 7002 serve as the clock: at 50 ms they span about three intervals, in which a
  // beat of 7001 still scheduled would have shown up.
  ASSERT_TRUE(fake_->WaitForRequests(Beats(7002), 4));
  EXPECT_EQ(Count(Beats(7001)), before);
}

TEST_F(NamingTest, SelectFiltersLocally) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "2.x shape" : "1.x shape");
    fake_->SetV2Shape(v2);
    // Both passes share one fake, so each uses its own service name and doesn't find the hosts of
    // the other.
    const std::string svc = v2 ? "two" : "one";
    fake_->AddHost("ns1", svc, Host{.ip = "10.0.0.1", .port = 1, .weight = 10});
    fake_->AddHost("ns1", svc, Host{.ip = "10.0.0.2", .port = 2, .weight = 10, .healthy = false});
    fake_->AddHost("ns1", svc, Host{.ip = "10.0.0.3", .port = 3, .weight = 10, .enabled = false});
    fake_->AddHost("ns1", svc, Host{.ip = "10.0.0.4", .port = 4, .weight = 0});
    fake_->AddHost("ns1", svc, Host{.ip = "10.0.0.5", .port = 5, .weight = 1});
    auto client = Client();
    // One empty cluster name must work like no cluster at all. Of the five hosts, .2 is unhealthy,
    // .3 disabled and .4 has weight 0, which leaves .1 and .5 in the server's order.
    auto healthy = client->SelectInstances({.clusters = {""}, .service_name = svc});
    ASSERT_TRUE(healthy.has_value()) << healthy.error().text();
    ASSERT_EQ(healthy->size(), 2u);
    EXPECT_EQ((*healthy)[0].ip, "10.0.0.1");
    EXPECT_EQ((*healthy)[1].ip, "10.0.0.5");
    EXPECT_TRUE((*healthy)[0].valid);
    // False asks for the unhealthy hosts, not for all of them. Only .2 matches, as .1 and .5 are
    // healthy, and .3 and .4 still fail the enabled and weight conditions.
    auto sick = client->SelectInstances({.service_name = svc, .healthy_only = false});
    ASSERT_TRUE(sick.has_value());
    ASSERT_EQ(sick->size(), 1u);
    EXPECT_EQ((*sick)[0].ip, "10.0.0.2");
    EXPECT_FALSE((*sick)[0].valid);
    auto none = client->SelectInstances({.service_name = "nosuch"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), kInstanceListEmpty);
    // This client has neither registered nor subscribed, so nothing runs in the background and the
    // last request is the "nosuch" listing. It asked for healthy hosts, yet the query says false:
    // the filtering happens in the client.
    Request list = fake_->Requests().back();
    EXPECT_EQ(list.path, kListPath);
    EXPECT_EQ(list.Param("healthyOnly"), "false");
  }
}

TEST_F(NamingTest, ListRepliesThatAreNotJsonFail) {
  auto client = Client();
  fake_->ScriptReply(kListPath, 200, "<html>", 1);
  auto r = client->SelectInstances({.service_name = "svc"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to decode instance list: not a JSON object");
  fake_->ScriptReply(kListPath, 500, "down", 1);
  r = client->SelectInstances({.service_name = "svc"});
  ASSERT_FALSE(r.has_value());
  // "down" is no JSON either, so finding 500 in the text shows that the error comes from the
  // status and not from decoding.
  EXPECT_NE(r.error().text().find("500"), std::string::npos);
}

TEST(DecodeList, DeepListsAndNumbersOutOfTheirFieldsFail) {
  // Nesting this deep could exhaust the stack of a parser that recurses without a limit. It must
  // end in an ordinary error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* rule;
    std::string body;
    std::string want;  // the error, or "" when it decodes
  };
  // A float is accepted when it is whole and in range: 8080.0 passes, 80.5 does not. 1e30 exceeds
  // any 64-bit integer, and converting it unchecked would be undefined behaviour.
  // 18446744073709551615 is the largest uint64_t, so its refusal shows that the limit lies below
  // what Instance::port could hold.
  const Case cases[] = {
      {"whole numbers", R"({"cacheMillis":3000,"hosts":[{"ip":"a","port":8080.0}]})", ""},
      {"nested 100,000 deep", R"({"hosts":[{"metadata":)" + deep + "}]}",
       "failed to decode instance list: not a JSON object"},
      {"a float cache time", R"({"cacheMillis":1e30})",
       "failed to decode instance list: cacheMillis is not an integer in range"},
      {"a float port", R"({"hosts":[{"ip":"a","port":1e30}]})",
       "failed to decode instance list: port is not an integer in range"},
      {"a port with a fraction", R"({"hosts":[{"ip":"a","port":80.5}]})",
       "failed to decode instance list: port is not an integer in range"},
      {"a port past 64 bits", R"({"hosts":[{"ip":"a","port":18446744073709551615}]})",
       "failed to decode instance list: port is not an integer in range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = lib::nacos::NamingClient::DecodeList(c.body);
    // Success is mapped to the empty string, so one comparison covers both the cases that decode
    // and those that fail.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
  }
}

TEST_F(NamingTest, SubscriptionsSeeEveryChangeAndKeepTheListOnFailure) {
  fake_->AddHost("ns1", "svc", Host{.ip = "10.0.0.1", .port = 1, .weight = 10});
  auto client = Client();
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  std::vector<std::vector<Instance>> seen;
  SubscribeParam sub{
      .service_name = "svc", .clusters = {""}, .callback = [&](const std::vector<Instance>& hosts) {
        // Runs on the poller thread while the test thread reads the list, hence the lock. The
        // hosts are copied because the reference is only lent for the call.
        lib::sync::MutexLock lock(mu);
        seen.push_back(hosts);
        cv.NotifyAll();
      }};
  ASSERT_TRUE(client->Subscribe(&sub).has_value());
  auto wait_calls = [&](size_t n) {
    lib::sync::MutexLock lock(mu);
    // The condition is tested before waiting, so calls that already came in count too. False means
    // that the time ran out.
    return cv.WaitFor(mu, tests::fakes::nacos::kWait, [&] { return seen.size() >= n; });
  };

  fake_->AddHost("ns1", "svc", Host{.ip = "10.0.0.2", .port = 2, .weight = 10});
  ASSERT_TRUE(wait_calls(1));
  {
    lib::sync::MutexLock lock(mu);
    // The first call already holds both hosts: the list found when subscribing is only the
    // starting point and is not reported.
    ASSERT_EQ(seen[0].size(), 2u);
  }
  // A failing server keeps the last list and is logged; nothing is called back.
  fake_->ScriptReply(kListPath, 500, "down", 2);
  auto lists = [](const Request& r) { return r.path == kListPath; };
  const size_t before = Count(lists);
  // One thread does the polling, so a third further request goes out only after the two scripted
  // failures were handled and logged. Waiting for fewer could read the log too early.
  ASSERT_TRUE(fake_->WaitForRequests(lists, before + 3));
  {
    lib::sync::MutexLock lock(log_mu_);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.front().find("failed to update service DEFAULT_GROUP@@svc"), std::string::npos)
        << log_.front();
  }
  // A flip of health is a change; an empty list is one too.
  ASSERT_TRUE(fake_->SetHealthy("ns1", "svc", "10.0.0.1", 1, false));
  ASSERT_TRUE(wait_calls(2));
  ASSERT_TRUE(fake_->RemoveHost("ns1", "svc", "10.0.0.1", 1));
  ASSERT_TRUE(fake_->RemoveHost("ns1", "svc", "10.0.0.2", 2));
  {
    // A poll may fall between the two removals. The calls are then a list of one host followed by
    // an empty one, otherwise just the empty one, so the test asks for at least three calls with
    // the last one empty.
    lib::sync::MutexLock lock(mu);
    EXPECT_TRUE(cv.WaitFor(mu, tests::fakes::nacos::kWait,
                           [&] { return seen.size() >= 3 && seen.back().empty(); }));
  }
  ASSERT_TRUE(client->Unsubscribe(sub).has_value());
  // The struct still carries the id that Subscribe set, but the callback of that id is gone by
  // now.
  EXPECT_EQ(client->Unsubscribe(sub).error().text(), "subscription not found");
}

}  // namespace
}  // namespace lib::nacos
