// The route table, the query values and the pages that need no peer, in process.
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/landlock.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/manager/handlers.h"
#include "internal/pkg/manager/listener.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/query.h"
#include "internal/pkg/manager/tabwriter.h"
#include "internal/pkg/manager/testing/request_test_support.h"
#include "lib/sync/mutex.h"

namespace kovo::manager {
namespace {

// The router is set up once for the suite, without databases. Each test starts from a default
// configuration and may still change it through config_ after the store, since the stored pointer
// refers to the same object.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRouter(cfg::Databases{}, cfg::ProcessDownloads(), nullptr); }
  void SetUp() override {
    config_ = std::make_shared<cfg::Config>();
    cfg::Store(config_);
  }
  std::shared_ptr<cfg::Config> config_;
};

TEST(Query, NumbersAreUnsignedDecimalsOfAtMost18Digits) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"5", 5},
      {"05", 5},
      {"", -1},
      {"+5", -1},
      {" 5", -1},
      {"5a", -1},
      {"-1", -1},
      {"0x10", -1},
      {"0", 0},
      {"999999999999999999", 999999999999999999},
      {"1000000000000000000", -1},
  };
  // The last two rows are the boundary: eighteen nines pass, while 10^18 has nineteen digits and
  // is refused for its length. A leading zero is accepted but counts as a digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumber(c.text), c.want);
  }
  // With 0 as `fail`, a caller can no longer tell bad text from a real zero.
  EXPECT_EQ(ParseNumber("x", 0), 0);
}

TEST(Query, TextsAreTheFirstExactKeyOfTheURLOnly) {
  httplib::Request req;
  req.target = "/p?id=1&id=2&ID=3&s=a+b%2Bc&empty&dataid=15,%2016%20,x";
  req.body = "id=9";
  EXPECT_EQ(QueryText(req, "id"), "1");
  EXPECT_EQ(QueryText(req, "ID"), "3");
  // Keys are case-sensitive: "Id" matches neither "id" nor "ID".
  EXPECT_EQ(QueryText(req, "Id"), "");
  EXPECT_EQ(QueryText(req, "s"), "a b+c");  // '+' is a blank, "%2B" a plus
  // A key without "=" reads as empty text, the same as a key that is absent.
  EXPECT_EQ(QueryText(req, "empty"), "");
  EXPECT_EQ(QueryText(req, "dataid"), "15, 16 ,x");
  EXPECT_EQ(QueryNumber(req, "missing"), -1);
  EXPECT_EQ(QueryNumber(req, "missing", 0), 0);
}

// An unknown path is answered with status 200 and no text, so the empty body is the sign that no
// page ran. "/%76ersion" would decode to "/version"; its empty answer shows that the match is made
// on the path before decoding.
TEST_F(Routes, OnlyExactPathsRunAnything) {
  for (const char* target : {"/Version", "/version/", "//version", "/%76ersion", "/info/",
                             "/version%00", "/debug/pprof/heap", "/"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
  EXPECT_EQ(Get("/" + std::string(8192, 'a')).body, "");
  // The length is given because a plain C string would end at the NUL and ask for "/version",
  // which is a page: 8 characters, the NUL and "x" make 10.
  EXPECT_EQ(Get(std::string("/version\0x", 10)).body, "");
}

// The exception must not get out of Get or change the status, and text written before the throw
// still reaches the client.
TEST_F(Routes, AFailingHandlerKeepsWhatItWrote) {
  Route("/test/partial", [](const httplib::Request&, httplib::Response& res) {
    res.body += "written ";
    throw std::runtime_error("half way");
  });
  auto res = Get("/test/partial");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "written ");
  EXPECT_NE(Get("/version").body, "");  // served on
}

TEST_F(Routes, VersionHasFourLines) {
  const std::string body = Get("/version?x=1").body;
  EXPECT_TRUE(body.starts_with("Git branch: ")) << body;
  EXPECT_NE(body.find("\nGit commit hash: "), std::string::npos);
  EXPECT_NE(body.find("\nBuild time: "), std::string::npos);
  EXPECT_NE(body.find("\nCompiler version: "), std::string::npos);
  // Four line ends, with the last one closing the text, leave no room for a fifth line.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);
  EXPECT_TRUE(body.ends_with("\n"));
}

TEST_F(Routes, InfoShowsEverySectionAndNoAbsentDatabase) {
  // Init alone makes a name appear on the page, and its average with no calls must come out as 0.
  env::APICounter.Init("RoutesTestNeverCalled");
  const std::string body = Get("/info").body;
  EXPECT_TRUE(body.starts_with("\n用户信息缓存命中次数: ")) << body;
  for (const char* part : {"\n用户注册缓存命中次数: ", "\n接口请求信息:\n",
                           "RoutesTestNeverCalled : 0 (avg: 0 ms, total: 0 ms)\n",
                           "\n存储过程信息:\n", "\n各客户端连接数:\n", "\n任务数量: ",
                           ", 当前接口请求数: ", ", 核心服务器请求数: 0", "\n\nMainDB:\n"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(body.find("GameDB:"), std::string::npos);
  EXPECT_EQ(body.find("WebDB:"), std::string::npos);
  EXPECT_EQ(body.find("RankDB"), std::string::npos);
  EXPECT_GT(RunningTasks(), 0);
}

// Counters live in the process-wide env tables, so the names used here are particular to these
// tests. The count and the time of one name are kept in separate tables and joined under it in the
// answer.
TEST_F(Routes, InfoJSONKeysSortedWithOnlyWhatExists) {
  env::APICounter.Init("RoutesTestMethod");
  env::APITimeCounter.Init("RoutesTestMethod");
  env::ProcCounter.Init("p_routes_test").Add(2);
  env::ProcTimeCounter.Init("p_routes_test").Add(7);
  const std::string body = Get("/info.json").body;
  auto json = nlohmann::json::parse(body);
  EXPECT_FALSE(json.contains("gamedb"));
  EXPECT_FALSE(json.contains("webdb"));
  for (const char* key : {"api", "center_requests", "maindb", "proc", "requests", "tasks",
                          "user_info_cache_hit", "user_register_cache_hit"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // The encoder writes keys in ascending order.
  size_t last = 0;
  // The quotes belong to the search: without the leading one, "requests" would be found inside
  // "center_requests". Starting `last` at 0 works because the opening brace takes that position.
  for (const char* key :
       {"\"api\"", "\"center_requests\"", "\"maindb\"", "\"proc\"", "\"requests\"", "\"tasks\"",
        "\"user_info_cache_hit\"", "\"user_register_cache_hit\""}) {
    const size_t at = body.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(json["api"]["RoutesTestMethod"],
            nlohmann::json::parse(R"({"count":0,"duration":0,"avg":0})"));
  // 7 ms over 2 calls is 3.5, and the average is cut to the whole number 3.
  EXPECT_EQ(json["proc"]["p_routes_test"]["avg"], 3);
  EXPECT_FALSE(json["proc"].contains("RoutesTestMethod"));
  EXPECT_FALSE(json["api"].contains("p_routes_test"));
  EXPECT_TRUE(json["maindb"].contains("WaitDuration"));
  // The fields within "maindb" are not sorted as the outer keys are: in ascending order
  // "MaxLifetimeClosed" would come first.
  EXPECT_TRUE(body.find("\"MaxOpenConnections\"") < body.find("\"MaxLifetimeClosed\""));
}

TEST_F(Routes, SwitchesFlipUntilTheNextSnapshot) {
  // The switch is process-wide, so it is put in a known state before the flips are counted.
  env::Debug = false;
  EXPECT_EQ(Get("/debugtoggle").body, "Current: true\n");
  EXPECT_TRUE(env::Debug);
  EXPECT_EQ(Get("/debugtoggle").body, "Current: false\n");
  // Leaves the switch on, so that the store below has something to reset.
  EXPECT_EQ(Get("/debugtoggle").body, "Current: true\n");
  auto fresh = std::make_shared<cfg::Config>();  // a configuration change
  cfg::Store(fresh);
  // Storing a snapshot sets the switch from the configuration, where it is off by default; a flip
  // made through the page does not outlive that.
  EXPECT_FALSE(env::Debug);
  EXPECT_EQ(Get("/debugtoggle").body, "Current: true\n");
  EXPECT_EQ(Get("/saveallcalllogtoggle").body, "Current: true\n");
  EXPECT_TRUE(env::SaveAllCallLog);
  EXPECT_EQ(Get("/saveallcalllogtoggle").body, "Current: false\n");
}

TEST_F(Routes, ShowConfigMasksSecrets) {
  config_->Server.HTTPManagerToken = "SENTINEL-manager-token";
  config_->Server.SensitiveKey = "SENTINEL-sensitive-key";
  // The optional section must exist before its fields can be set through "->".
  config_->Server.MainDB = cfg::dbConfig{};
  config_->Server.MainDB->Host = "db.example";
  config_->Server.MainDB->Pass = "SENTINEL-db-pass";
  httplib::Response res;
  handlerShowConfig(httplib::Request(), res);  // the token guards the route itself
  const std::string body = res.body;
  // Finding the host proves that the database section was printed at all; otherwise the missing
  // secrets would prove nothing. The three secrets share one prefix, so a single search covers
  // them.
  EXPECT_NE(body.find("db.example"), std::string::npos) << body;
  EXPECT_EQ(body.find("SENTINEL"), std::string::npos) << body;
}

TEST_F(Routes, IPDatabasePages) {
  EXPECT_EQ(Get("/ipdbmd5").body, "IP database MD5: " + cfg::IPDBMD5() + "\n");
  const std::string before = cfg::IPDBMD5();
  EXPECT_EQ(Get("/updateipdb").body, "cmd sent");  // no url, no ipdata_url: nothing to do
  // The answer's text does not tell whether anything was replaced; the unchanged MD5 does.
  EXPECT_EQ(cfg::IPDBMD5(), before);
}

TEST_F(Routes, ProfilingPages) {
  auto cmdline = Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.get_header_value("Content-Type"), "text/html");
  // This is the command line of the test program itself, so its path or arguments must contain
  // "manager".
  EXPECT_NE(cmdline.body.find("manager"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "not supported");
  EXPECT_EQ(Get("/debug/pprof/trace").body, "not supported");
  EXPECT_NE(Get("/debug/pprof").body.find("/debug/pprof/profile"), std::string::npos);
}

// Takes from the calling thread only (Landlock binds a thread and its children) the right to
// truncate files. False when the kernel has no such right to take.
bool ForbidTruncatingFiles() {
  constexpr uint64_t kTruncate = 1ULL << 14;  // LANDLOCK_ACCESS_FS_TRUNCATE, Landlock ABI 3
  // With this flag, a null attribute and size 0, the call creates no ruleset but returns the ABI
  // version. A kernel without Landlock returns -1, which the check below also turns away.
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 3) return false;
  landlock_ruleset_attr attr{};
  // A right that is handled but granted by no rule is denied everywhere, so no rule needs to be
  // added.
  attr.handled_access_fs = kTruncate;
  const int fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (fd < 0) return false;
  // An unprivileged thread may restrict itself only after giving up new privileges, hence the
  // order. Neither step can be undone for the thread.
  const bool done = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    syscall(SYS_landlock_restrict_self, fd, 0) == 0;
  // The restriction stays in force after the descriptor is closed.
  close(fd);
  return done;
}

TEST_F(Routes, ACPUProfileThatCannotStart) {
  // A profile that runs already, started here as the start-up profile is.
  char running[] = "/tmp/kovo-routes-cpu-XXXXXX";
  const int fd = mkstemp(running);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the profiler opens the file itself.
  close(fd);
  ASSERT_TRUE(ProfilerStart(running));
  auto busy = Get("/debug/pprof/profile?seconds=1");
  // Must come before the second half, where the refusal has to stem from the file and not from
  // this running profile.
  ProfilerStop();
  unlink(running);
  EXPECT_EQ(busy.body, "profiling already running");
  EXPECT_EQ(busy.get_header_value("Content-Type"), "text/html");

  // No profile runs, but the profiler cannot open its file (it truncates it).
  bool forbidden = false;
  httplib::Response refused;
  // The restriction lasts as long as its thread, so it is taken in one that ends here and the
  // later requests from the test's own thread are unaffected. The join also makes `forbidden` and
  // `refused` ready to read.
  std::thread([&] {
    forbidden = ForbidTruncatingFiles();
    if (forbidden) refused = Get("/debug/pprof/profile?seconds=1");
  }).join();
  if (!forbidden) GTEST_SKIP() << "this kernel cannot forbid truncating files (Landlock ABI 3)";
  EXPECT_EQ(refused.body, "profiling failed");
  // A failed start must leave the profiler off, or the next request would be told that a profile
  // is running.
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
  // The page is free again: a profile comes back.
  const std::string profile = Get("/debug/pprof/profile?seconds=1").body;
  EXPECT_FALSE(profile.empty());
  EXPECT_NE(profile, "profiling failed");
  EXPECT_NE(profile, "profiling already running");
}

// The query values alone decide these answers, so they hold without a database or a platform link.
// A missing, signed or non-digit number reads as `fail` and is refused like 0. In the last case
// the start has 11 digits where the layout "200601021504" needs 12; the end is well formed, so the
// error names the start.
TEST_F(Routes, RefusalsBeforeAnyPeer) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/prop", "userid error"},
      {"/prop?id=0", "userid error"},
      {"/prop?id=-5&dataid=14", "userid error"},
      {"/badwords", "str不能为空"},
      {"/badwords?remove=1", "str不能为空"},
      {"/removegateway", "id 不能为空"},
      {"/removegateway?id=0", "id 不能为空"},
      {"/removegateway?id=x1", "id 不能为空"},
      {"/conngateway?id=7&ip=127.0.0.1", "参数错误"},
      {"/conngateway?id=7&ip=127.0.0.1&port=65536", "参数错误"},  // low 16 bits: 0
      {"/conngateway?id=7&ip=256.1.1.1&port=9", "参数错误"},
      {"/conngateway?id=7&ip=&port=9", "参数错误"},
      {"/conngateway?ip=127.0.0.1&port=9", "参数错误"},
      {"/saveHallUserToWechatBlackList", "hallid error"},
      {"/saveHallUserToWechatBlackList?hallid=-3", "hallid error"},
      {"/saveHallUserToWechatBlackList?hallid=5&start=20240101000&end=202401020000",
       R"(parsing time "20240101000" as "200601021504": cannot parse)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Get(c.target).body, c.want);
  }
}

// Only the exact text "1" turns removal on: "01" answers like a request without `remove`, although
// ParseNumber would read both as 1. With no words to remove, the text comes back whole.
TEST_F(Routes, BadwordsWithoutADictionary) {
  EXPECT_EQ(Get("/badwords?str=abc").body, "Result: ");
  EXPECT_EQ(Get("/badwords?str=abc&remove=01").body, "Result: ");
  EXPECT_EQ(Get("/badwords?str=abc&remove=1").body, "Result: abc");
}

// The router was given no engine here, so the lock cannot be sent. The parse throws on malformed
// text, which makes it the check that the error message is properly escaped.
TEST_F(Routes, LockRoomFailureIsValidJSON) {
  auto json = nlohmann::json::parse(Get("/system/lockroom").body);
  EXPECT_EQ(json["result"], 1);
  EXPECT_TRUE(json["msg"].is_string());
}

TEST_F(Routes, GatewaysWithoutLinks) {
  // With no links each table is its heading alone, still padded to columns 15 wide: "No." is
  // followed by 12 blanks.
  EXPECT_EQ(Get("/gateways").body,
            "No.            GatewayID      IsConnected    Address\n"
            "\n"
            "No.            ServerID       GatewayID      ServerType\n"
            "\n"
            "CurrentServerID: 0\n");
}

// Sixteen requests held inside their handler do not hold up the status pages.
TEST_F(Routes, HeldRequestsDoNotDelayOthers) {
  lib::sync::Mutex mu;
  lib::sync::CondVar cv;
  int inside = 0;
  bool release = false;
  Route("/test/held", [&](const httplib::Request&, httplib::Response& res) {
    lib::sync::MutexLock lock(mu);
    ++inside;
    cv.NotifyAll();
    // The wait gives up `mu`, which lets all sixteen handlers be inside together. The limit keeps
    // a failing test from hanging for good.
    cv.WaitFor(mu, std::chrono::seconds(60), [&] { return release; });
    res.body += "released";
  });
  Listener listener(
      {}, [](const RequestHead&) { return true; }, HandleRouter);
  // Port "0" lets the system pick a free one, which port() then reports to the clients.
  ASSERT_TRUE(listener.Open("0"));
  std::thread serving([&] { listener.Serve(); });
  std::vector<std::thread> clients;
  std::atomic<int> released{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", listener.port());
      // Must be long enough to outlast the hold, or a client would give up before the release.
      c.set_read_timeout(std::chrono::seconds(60));
      auto r = c.Get("/test/held");
      if (r && r->body == "released") ++released;
    });
  }
  {
    // "/version" may be asked for only once all sixteen are inside; earlier, it could be answered
    // before the held requests had taken their places.
    lib::sync::MutexLock lock(mu);
    EXPECT_TRUE(cv.WaitFor(mu, std::chrono::seconds(30), [&] { return inside == 16; }));
  }
  httplib::Client c("127.0.0.1", listener.port());
  auto version = c.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->body.starts_with("Git branch: "));
  {
    lib::sync::MutexLock lock(mu);
    EXPECT_EQ(inside, 16);  // all still held while "/version" was answered
    // Set under `mu`, so that no handler can check the old value and then miss the wake-up.
    release = true;
    cv.NotifyAll();
  }
  // The clients are joined first so that the count is final. Close comes before the last join
  // because Serve must end for that thread to finish.
  for (auto& t : clients) t.join();
  EXPECT_EQ(released, 16);
  listener.Close();
  serving.join();
}

TEST(ServerTypeName, AllThirteen) {
  const char* names[] = {"",       "Database", "Center", "User",    "Login", "Hall",  "Game", "Prp",
                         "Social", "Web",      "Video",  "Gateway", "Log",   "Count", ""};
  // The index is the type number: 1 is "Database" and 13 is "Count". The empty entries at 0 and 14
  // check the values just outside the range.
  for (uint32_t t = 0; t < std::size(names); ++t) EXPECT_EQ(ServerTypeName(t), names[t]) << t;
}

// A column is as wide as its longest cell plus the padding of 1, but at least 15. The 20 letters
// "a" to "t" therefore give 21, and "b" below them is followed by 20 blanks. In the fourth case
// "d" and "e" leave the second column without a padded cell, so the lines around them size it
// separately, while the first column runs through all three.
TEST(TabWriter, ColumnsOfAdjacentLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"No.\tGatewayID\tIsConnected\tAddress\n1\t7\ttrue\t127.0.0.1:5000\n",
       "No.            GatewayID      IsConnected    Address\n"
       "1              7              true           127.0.0.1:5000\n"},
      // a wide cell widens its column by the padding; the last cell is never padded
      {"abcdefghijklmnopqrst\tx\nb\tyyyyyyyyyyyyyyyyyyyyyy\n",
       "abcdefghijklmnopqrst x\nb                    yyyyyyyyyyyyyyyyyyyyyy\n"},
      // an empty line ends the run: the next block has its own widths
      {"abcdefghijklmnopqrst\tx\n\nb\ty\n", "abcdefghijklmnopqrst x\n\nb              y\n"},
      // a line with fewer cells ends the blocks of the columns it lacks
      {"a\tb\tc\nd\te\nf\tggggggggggggggggg\th\n",
       "a              b              c\nd              e\n"
       "f              ggggggggggggggggg h\n"},
      {"x\ty", "x              y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    TabWriter w(15, 1);
    w.Write(c.in);
    // The text is taken only at Flush, since a column's width is not known until its last line has
    // been written.
    EXPECT_EQ(w.Flush(), c.want);
  }
}

}  // namespace
}  // namespace kovo::manager
