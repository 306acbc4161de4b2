#include "shared/cfgcenter/cfgcenter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/cfgcenter/http.h"
#include "tests/fakes/cfgcenter/fake_center.h"
#include "tests/fakes/files/file_server.h"
#include "tests/support/wait.h"

namespace shared::cfgcenter {
namespace {

using tests::fakes::cfgcenter::FakeCenter;
using tests::support::WaitUntil;

struct Settings {
  static constexpr std::string_view kGoType = "test.Settings";
  std::string port;
  bool debug = false;
};
template <class V>
void VisitFields(Settings& r, V& v) {
  v("port", "Port", r.port);
  v("debug", "Debug", r.debug);
}
struct Record {
  static constexpr std::string_view kGoType = "test.Record";
  std::map<std::string, std::string> props;
  Settings server;
};
template <class V>
void VisitFields(Record& r, V& v) {
  v("props.yaml", "Props", r.props);
  v("server.yaml", "Server", r.server);
}

constexpr Options kFast{50, 2000, 5000};

// Each test runs in a fresh working directory, where the local cache file goes.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("cfgcenter_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    center_ = std::make_unique<FakeCenter>();
    center_->PublishContent("props.yaml", "1001: money\n1002: prop\n");
    center_->PublishContent("server.yaml", "port: \"9100\"\ndebug: true\n");
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  Conf MakeConf() const {
    Conf c;
    c.AppID = "kovo";
    c.Cluster = "default";
    c.NameSpaceNames = {"props.yaml", "server.yaml"};
    c.IP = center_->Address();
    c.TagName = "yaml";
    return c;
  }
  std::filesystem::path old_, dir_;
  std::unique_ptr<FakeCenter> center_;
};

// Collects the events a subscriber got.
struct Events {
  std::mutex mu;
  std::vector<ChangeEvent> got;
  void Add(const ChangeEvent& e) {
    std::lock_guard lock(mu);
    got.push_back(e);
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  ChangeEvent at(size_t i) {
    std::lock_guard lock(mu);
    return got.at(i);
  }
};

TEST_F(ClientTest, FirstLoadAsksAboutEveryNamespaceAndDecodes) {
  Client client(MakeConf(), kFast);
  ASSERT_TRUE(client.Start());
  auto requests = center_->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[0].find("\"namespaceName\":\"props.yaml\",\"notificationId\":-1"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[0].find("\"namespaceName\":\"server.yaml\",\"notificationId\":-1"),
            std::string::npos);
  EXPECT_NE(requests[1].find("/configs/kovo/default/props.yaml?releaseKey=&ip="), std::string::npos)
      << requests[1];
  Record r;
  ASSERT_TRUE(client.Decode(r));
  EXPECT_EQ(r.server.port, "9100");
  EXPECT_TRUE(r.server.debug);
  EXPECT_EQ(r.props, (std::map<std::string, std::string>{{"1001", "money"}, {"1002", "prop"}}));
}

TEST_F(ClientTest, ChangesBecomeEventsWithTheirKinds) {
  center_->Publish("plain", {{"a", "1"}, {"b", "2"}});
  Conf conf = MakeConf();
  conf.NameSpaceNames.push_back("plain");
  Client client(conf, kFast);
  ASSERT_TRUE(client.Start());
  Events events;
  client.OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });

  center_->Publish("plain", {{"a", "1"}, {"b", "3"}, {"c", "4"}});
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= 1; }));
  ChangeEvent e = events.at(0);
  EXPECT_EQ(e.Namespace, "plain");
  ASSERT_EQ(e.Changes.size(), 2u);
  EXPECT_EQ(e.Changes["b"].ChangeType, ChangeType::kModify);
  EXPECT_EQ(e.Changes["b"].OldValue, "2");
  EXPECT_EQ(e.Changes["b"].NewValue, "3");
  EXPECT_EQ(e.Changes["c"].ChangeType, ChangeType::kAdd);

  // The same values under a new release: fetched, but no event.
  center_->Publish("plain", {{"a", "1"}, {"b", "3"}, {"c", "4"}});
  const int fetches = center_->CountRequests("/configs/kovo/default/plain");
  ASSERT_TRUE(
      WaitUntil([&] { return center_->CountRequests("/configs/kovo/default/plain") > fetches; }));
  center_->Publish("plain", {{"b", "3"}, {"c", "4"}});
  ASSERT_TRUE(WaitUntil([&] { return events.size() >= 2; }));
  e = events.at(1);
  ASSERT_EQ(e.Changes.size(), 1u);
  EXPECT_EQ(e.Changes["a"].ChangeType, ChangeType::kDelete);
  EXPECT_EQ(e.Changes["a"].OldValue, "1");
  EXPECT_EQ(e.Changes["a"].NewValue, "");
  EXPECT_EQ(client.Namespace("plain"),
            (std::map<std::string, std::string>{{"b", "3"}, {"c", "4"}}));
}

TEST_F(ClientTest, FailedFetchKeepsTheIdSoTheChangeIsFetchedAgain) {
  Client client(MakeConf(), kFast);
  ASSERT_TRUE(client.Start());
  Events events;
  client.OnConfigChange([&](const ChangeEvent& e) { events.Add(e); });
  for (int status : {500, 404}) {
    SCOPED_TRACE(status);
    const size_t before = events.size();
    center_->FailFetches(status, 2);
    center_->PublishContent("server.yaml", "port: \"" + std::to_string(status) + "\"\n");
    ASSERT_TRUE(WaitUntil([&] { return events.size() > before; }));
    Record r;
    ASSERT_TRUE(client.Decode(r));
    EXPECT_EQ(r.server.port, std::to_string(status));
  }
  center_->GarbageFetches(1);
  center_->PublishContent("server.yaml", "port: \"1\"\n");
  ASSERT_TRUE(
      WaitUntil([&] { return client.Namespace("server.yaml")["content"] == "port: \"1\"\n"; }));
}

TEST_F(ClientTest, QuietPollsEndWith304AndTheReleaseKeyIsSent) {
  Client client(MakeConf(), kFast);
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(WaitUntil([&] { return center_->CountRequests("/notifications/v2") >= 3; }));
  EXPECT_EQ(center_->CountRequests("/configs/"), 2);  // nothing changed: nothing fetched again
  center_->PublishContent("server.yaml", "port: \"2\"\n");
  ASSERT_TRUE(WaitUntil([&] { return center_->CountRequests("/configs/") == 3; }));
  EXPECT_NE(center_->Requests().back().find("releaseKey=2024"), std::string::npos)
      << center_->Requests().back();
}

TEST_F(ClientTest, FirstLoadFailures) {
  struct Case {
    const char* rule;
    std::function<void(FakeCenter&)> arrange;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"poll answered 404", [](FakeCenter& c) { c.FailPolls(404); },
       "notifications: http status code 404"},
      {"fetch answered 500", [](FakeCenter& c) { c.FailFetches(500, 5); },
       "configs server.yaml: http status code 500"},
      {"fetch not JSON", [](FakeCenter& c) { c.GarbageFetches(5); }, "[json.exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    c.arrange(*center_);
    Client client(MakeConf(), kFast);
    auto st = client.Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    center_->FailPolls(0, 0);
    center_->FailFetches(0, 0);
    center_->GarbageFetches(0);
  }
  Conf down = MakeConf();
  down.IP = "127.0.0.1:1";
  Client client(down, kFast);
  auto st = client.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Get \"http://127.0.0.1:1/notifications/v2?appId=kovo"))
      << st.error().text();
}

TEST_F(ClientTest, LocalCacheServesWhenTheCenterIsDown) {
  Conf conf = MakeConf();
  conf.EnableLocalCache = true;
  {
    Client client(conf, kFast);
    ASSERT_TRUE(client.Start());
  }
  struct stat st;
  ASSERT_EQ(::stat(".kovo_default", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  conf.IP = "127.0.0.1:1";
  Client offline(conf, kFast);
  ASSERT_TRUE(offline.Start());
  Record r;
  ASSERT_TRUE(offline.Decode(r));
  EXPECT_EQ(r.server.port, "9100");

  std::filesystem::remove(".kovo_default");
  Client none(conf, kFast);
  auto failed = none.Start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("open .kovo_default")) << failed.error().text();

  conf.EnableLocalCache = false;
  conf.IP = center_->Address();
  Client no_cache(conf, kFast);
  ASSERT_TRUE(no_cache.Start());
  EXPECT_FALSE(std::filesystem::exists(".kovo_default"));
}

TEST_F(ClientTest, TreeModesAndBadDocuments) {
  Conf conf = MakeConf();
  conf.NameSpaceNames = {"server.yaml"};
  conf.OneNamespaceMode = true;
  Client one(conf, kFast);
  ASSERT_TRUE(one.Start());
  Settings s;
  ASSERT_TRUE(one.Decode(s));
  EXPECT_EQ(s.port, "9100");

  Conf tagged = MakeConf();
  tagged.TagName = "config";
  Client plain(tagged, kFast);
  ASSERT_TRUE(plain.Start());
  Record r;
  ASSERT_TRUE(plain.Decode(r));
  EXPECT_EQ(r.server.port, "");

  center_->PublishContent("server.yaml", "port: [unclosed\n");
  Client bad(MakeConf(), kFast);
  ASSERT_TRUE(bad.Start());
  auto st = bad.Decode(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to decode namespace server.yaml: "))
      << st.error().text();

  center_->PublishContent("server.yaml", "- a\n- b\n");
  Client list(MakeConf(), kFast);
  ASSERT_TRUE(list.Start());
  EXPECT_EQ(list.Decode(r).error().text(),
            "failed to decode namespace server.yaml: the document is not a mapping");

  center_->PublishContent("server.json", R"({"port": 9100})");
  Conf js = MakeConf();
  js.NameSpaceNames = {"server.json"};
  js.OneNamespaceMode = true;
  Client json_client(js, kFast);
  ASSERT_TRUE(json_client.Start());
  EXPECT_EQ(json_client.Decode(s).error().text(),
            "'port' expected type 'string', got unconvertible type 'int'");
}

TEST(DecodeNamespace, DeepDocumentsAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string edge = std::string(511, '[') + std::string(511, ']');  // 512 in all
  struct Case {
    std::string ns;
    std::string content;
    std::string want;  // the start of the error, or "" when it decodes
  };
  const Case cases[] = {
      {"server.json", R"({"a":)" + deep + "}",
       "failed to decode namespace server.json: [json.exception.parse_error.101] parse error: "
       "nesting deeper than 512 levels"},
      {"server.json", R"({"a":)" + edge + "}", ""},
      {"server.json", std::string(100000, '{'), "failed to decode namespace server.json: "},
      {"server.yaml", "a: " + deep + "\n", "failed to decode namespace server.yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.content.substr(0, 20));
    auto r = DecodeNamespace(c.ns, {{"content", c.content}});
    const std::string got = r ? std::string() : r.error().text();
    EXPECT_TRUE(got.starts_with(c.want) && (got.empty() == c.want.empty())) << got;
  }
}

TEST_F(ClientTest, ADeepNamespaceFromTheCenterFailsItsDecoding) {
  center_->PublishContent(
      "server.json", R"({"port":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  Conf js = MakeConf();
  js.NameSpaceNames = {"server.json"};
  Client client(js, kFast);
  ASSERT_TRUE(client.Start());
  auto tree = client.Tree();
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().text().starts_with("failed to decode namespace server.json: "));
}

TEST_F(ClientTest, StartAndUnmarshalAnswersTheStartedClient) {
  ::setenv("cfgcenter_appid", "kovo", 1);
  ::setenv("cfgcenter_ip", center_->Address().c_str(), 1);
  ::setenv("cfgcenter_namespaces", "props.yaml,server.yaml", 1);
  ::setenv("cfgcenter_tagname", "yaml", 1);
  Record r;
  auto client = StartAndUnmarshal(r, kFast);
  for (const char* v :
       {"cfgcenter_appid", "cfgcenter_ip", "cfgcenter_namespaces", "cfgcenter_tagname"}) {
    ::unsetenv(v);
  }
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(r.server.port, "9100");
  ASSERT_TRUE(*client);
  EXPECT_EQ((*client)->conf().Cluster, "default");
  ASSERT_TRUE(StartWithConfFile("nosuch.json").error().text().starts_with("open nosuch.json"));
}

TEST_F(ClientTest, ASubscriberMayDropTheLastReferenceToItsClient) {
  auto client = std::make_shared<Client>(MakeConf(), kFast);
  ASSERT_TRUE(client->Start());
  std::mutex mu;
  std::shared_ptr<Client> held = client;  // guarded by mu
  std::atomic<bool> done{false};
  client->OnConfigChange([&](const ChangeEvent&) {
    std::shared_ptr<Client> last;
    {
      std::lock_guard lock(mu);
      last = std::move(held);
    }
    last.reset();  // the client ends on its own subscriber task
    done = true;
  });
  client.reset();
  center_->PublishContent("server.yaml", "port: \"9200\"\n");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
}

TEST(HttpDo, FollowsRedirectsUpToTenAndStopsALoop) {
  using tests::fakes::files::File;
  tests::fakes::files::FileServer server;
  server.Put("/final", File{"the page"});
  for (int i = 1; i <= 10; ++i) {
    const std::string next = i == 10 ? "/final" : "/hop" + std::to_string(i + 1);
    server.Put("/hop" + std::to_string(i),
               File{"moved", i % 2 ? 302 : 301, File::MD5::kMissing, 0, next});
  }
  server.Put("/to-missing", File{"", 307, File::MD5::kMissing, 0, "/nowhere"});
  server.Put("/loop", File{"", 302, File::MD5::kMissing, 0, "/loop"});
  server.Put("/eleven", File{"", 302, File::MD5::kMissing, 0, "/hop1"});

  HttpRequest req;
  req.url = server.URL("/hop1");
  auto res = HttpDo(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "the page");
  EXPECT_EQ(res->headers["content-md5"], tests::fakes::files::Base64MD5("the page"));
  EXPECT_EQ(server.Count("GET", "/final"), 1);

  req.url = server.URL("/to-missing");  // the final answer is the caller's to judge
  res = HttpDo(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 404);

  for (const char* path : {"/loop", "/eleven"}) {
    SCOPED_TRACE(path);
    req.url = server.URL(path);
    res = HttpDo(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "Get \"" + req.url + "\": stopped after 10 redirects");
  }
  EXPECT_EQ(server.Count("GET", "/loop"), 11);
}

TEST(NewConfWithENV, Variables) {
  struct Case {
    const char* rule;
    std::map<std::string, std::string> env;
    bool ok;
    std::string cluster;
    std::vector<std::string> namespaces;
    bool one;
  };
  const Case cases[] = {
      {"cluster defaults",
       {{"cfgcenter_appid", "a"},
        {"cfgcenter_ip", "h:1"},
        {"cfgcenter_namespaces", "x.yaml,y.yaml"}},
       true,
       "default",
       {"x.yaml", "y.yaml"},
       false},
      {"empty namespaces give one empty name",
       {{"cfgcenter_appid", "a"}, {"cfgcenter_ip", "h"}, {"cfgcenter_cluster", "c"}},
       true,
       "c",
       {""},
       false},
      {"mode 1",
       {{"cfgcenter_appid", "a"}, {"cfgcenter_ip", "h"}, {"cfgcenter_onenamespacemode", "1"}},
       true,
       "default",
       {""},
       true},
      {"mode yes",
       {{"cfgcenter_appid", "a"}, {"cfgcenter_ip", "h"}, {"cfgcenter_onenamespacemode", "yes"}},
       true,
       "default",
       {""},
       true},
      {"mode true is off",
       {{"cfgcenter_appid", "a"}, {"cfgcenter_ip", "h"}, {"cfgcenter_onenamespacemode", "true"}},
       true,
       "default",
       {""},
       false},
      {"mode Yes is off",
       {{"cfgcenter_appid", "a"}, {"cfgcenter_ip", "h"}, {"cfgcenter_onenamespacemode", "Yes"}},
       true,
       "default",
       {""},
       false},
      {"only appid", {{"cfgcenter_appid", "a"}}, false, "", {}, false},
      {"only ip", {{"cfgcenter_ip", "h"}}, false, "", {}, false},
  };
  const char* vars[] = {"cfgcenter_appid", "cfgcenter_cluster", "cfgcenter_namespaces",
                        "cfgcenter_ip",    "cfgcenter_tagname", "cfgcenter_onenamespacemode"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    for (const char* v : vars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto conf = NewConfWithENV();
    ASSERT_EQ(conf.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(conf.error().text(), "environment variable not set");
      continue;
    }
    EXPECT_EQ(conf->Cluster, c.cluster);
    EXPECT_EQ(conf->NameSpaceNames, c.namespaces);
    EXPECT_EQ(conf->OneNamespaceMode, c.one);
  }
  for (const char* v : vars) ::unsetenv(v);
}

TEST(NewConf, FileForms) {
  const std::string path = ::testing::TempDir() + "cfgcenter_conf_test.json";
  std::ofstream(path) << R"({"appId":"kovo","namespaceNames":["apps.yaml"],"ip":"h:8080",)"
                      << R"("oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true})";
  auto conf = NewConf(path);
  ASSERT_TRUE(conf) << conf.error().text();
  EXPECT_EQ(conf->AppID, "kovo");
  EXPECT_EQ(conf->Cluster, "");  // no default here
  EXPECT_TRUE(conf->EnableLocalCache);
  EXPECT_TRUE(conf->OneNamespaceMode);

  std::ofstream(path) << "{bad";
  EXPECT_FALSE(NewConf(path));
  std::remove(path.c_str());

  ::testing::internal::CaptureStdout();
  auto missing = NewConf("/nonexistent/cfgcenter.json");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing);
  EXPECT_EQ(out, "err:" + missing.error().text() + "\n");
}

}  // namespace
}  // namespace shared::cfgcenter
