/*
 * Tests the configuration package from three sides: snapshots fetched from a fake configuration
 * center, pure functions called on hand-made input, and downloads from a local file server. The
 * fixtures build on WorkDir, which moves the process into a directory of its own, so relative
 * paths such as `ipip.ipdb` and the recorded root directory belong to one test. Snapshot tests
 * publish the YAML fixtures and set the environment before Init, then change the center's content
 * and wait for the reload on another thread. Download tests make their own Downloads objects and
 * leave the process-wide one alone. The live switches are process globals, so a test that flips
 * them has to put them back.
 */
#include "internal/pkg/cfg/cfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/pkg/env/env.h"
#include "shared/utils/utils.h"
#include "tests/fakes/cfgcenter/fake_center.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/ipdb_builder.h"
#include "tests/support/wait.h"

namespace kovo::cfg {
namespace {

using tests::fakes::cfgcenter::FakeCenter;
using tests::fakes::files::File;
using tests::fakes::files::FileServer;
using tests::fakes::files::TinyIPDB;
using tests::support::WaitUntil;

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes exact, which the comparisons with a downloaded database need.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// KOVO_CFG_TESTDATA is a macro that the build must define as the fixture directory. A misspelt
// name gives empty content, so it shows up later as failed expectations.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(KOVO_CFG_TESTDATA) + "/" + name);
}

// A fresh working directory per test.
class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // The process id keeps test processes running in parallel apart, and the test name separates
    // the tests of one process. Leftovers under the same name are removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("cfg_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so that the process does not stay in a removed
    // working directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

// Runs the real start-up against a fake center. The client finds its center through environment
// variables, so these have to be set before Init and are unset again for the tests that follow.
class SnapshotTest : public WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    center_ = std::make_unique<FakeCenter>();
    // Published before a test calls Init, because the first snapshot is loaded during Init and a
    // failure there ends start-up.
    for (const char* ns : {"apps.yaml", "props.yaml", "server.yaml"}) {
      center_->PublishContent(ns, Fixture(ns));
    }
    ::setenv("cfgcenter_appid", "kovo", 1);
    ::setenv("cfgcenter_ip", center_->Address().c_str(), 1);
    ::setenv("cfgcenter_namespaces", "apps.yaml,props.yaml,server.yaml", 1);
    ::setenv("cfgcenter_tagname", "yaml", 1);
  }
  void TearDown() override {
    for (const char* v :
         {"cfgcenter_appid", "cfgcenter_ip", "cfgcenter_namespaces", "cfgcenter_tagname"}) {
      ::unsetenv(v);
    }
    // Stop the client before its center goes away.
    client_.reset();
    center_.reset();
    WorkDir::TearDown();
  }
  // Init with the fake center's short timings; keeps the client.
  Status Init(const std::vector<std::string>& args) {
    auto client = cfg::Init(args, "kovoserver", {50, 2000, 5000});
    if (!client) return std::unexpected(client.error());
    // The client has to be held: change notices reload the snapshot only while it lives. When Init
    // fails, client_ stays null and TearDown's reset does nothing.
    client_ = std::move(*client);
    return {};
  }
  std::unique_ptr<FakeCenter> center_;
  std::shared_ptr<shared::cfgcenter::Client> client_;
};

TEST_F(SnapshotTest, FirstLoadFlagsReloadAndBadValue) {
  // Covers three flag forms in one start: value as the next argument, value after "=", and a bare
  // boolean.
  ASSERT_TRUE(Init({"-port", "9100", "-httpport=9101", "-pprof"}));
  auto c = Data();
  EXPECT_EQ(RootDir(), dir_.string() + "/");
  EXPECT_EQ(c->Server.Port, "9100");
  EXPECT_EQ(c->Server.HTTPManagerPort, "9101");
  EXPECT_TRUE(c->Server.EnablePProf);
  EXPECT_EQ(c->Server.ServerTableName, "tservertable");
  EXPECT_EQ(c->Server.SlowAPILimit, 200);
  EXPECT_DOUBLE_EQ(c->Server.RiskScoreRejectLimit, 90.0);
  EXPECT_EQ(c->Server.IgnoreGatewayIDs, (std::vector<uint32_t>{7, 8}));
  ASSERT_TRUE(c->Server.PlatformSDK);
  EXPECT_EQ(c->Server.PlatformSDK->Port, 7000);
  EXPECT_EQ(c->Server.PlatformSDK->Redis.Addr, "127.0.0.1:6379");
  ASSERT_TRUE(c->Server.MainDB);
  EXPECT_EQ(c->Server.MainDB->MaxConnection, 4);
  // A section that is present without a host is an engaged optional with an empty Host, while an
  // absent section such as GameDB is an empty optional. Opening the databases skips both.
  ASSERT_TRUE(c->Server.RankDB);
  EXPECT_EQ(c->Server.RankDB->Host, "");
  EXPECT_FALSE(c->Server.GameDB);
  EXPECT_EQ(c->PropDefMap, (std::map<int64_t, std::string>{{1001, "money"}, {1002, "prop"}}));
  auto demo = GetApp("demo");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->Name, "Demo");
  EXPECT_EQ(demo->DataLimit.at(1001), 100);
  EXPECT_TRUE(GetApp("nodata")->AllowData.empty());
  EXPECT_FALSE(GetApp("nosuch"));

  // The live switches, flipped as the management port flips them: the dump shows them as they
  // stand, not as the snapshot has them.
  EXPECT_FALSE(env::Debug);
  EXPECT_FALSE(env::SaveAllCallLog);
  env::Debug = true;
  env::SaveAllCallLog = true;
  EXPECT_FALSE(c->Server.Debug);
  const std::string dump = ToString();
  EXPECT_NE(dump.find("Debug: (bool) true"), std::string::npos) << dump;
  EXPECT_NE(dump.find("SaveAllCallLog: (bool) true"), std::string::npos) << dump;

  // A change notice: the new snapshot replaces the old one whole, flag overrides included, and
  // the live switches start again from its values.
  center_->PublishContent("server.yaml", Fixture("server.yaml") + "save_call_log: true\n");
  // The reload runs on another thread, so the test polls for the appended key, which is the sign
  // that the new snapshot is in.
  ASSERT_TRUE(WaitUntil([] { return Data()->Server.SaveCallLog; }));
  EXPECT_FALSE(env::Debug);
  EXPECT_FALSE(env::SaveAllCallLog);
  c = Data();
  // Back from 9100 to the published 9000: flags are written into the first snapshot only, and a
  // reload does not apply them again.
  EXPECT_EQ(c->Server.Port, "9000");
  EXPECT_FALSE(c->Server.EnablePProf);
  EXPECT_EQ(c->Server.ServerTableName, "tservertable");
  // The derived values are part of the reloaded snapshot too.
  ASSERT_TRUE(c->Server.ZelSDK);
  EXPECT_EQ(c->Server.ZelSDK->Addr, ":9300");
  ASSERT_TRUE(c->Server.LogProject);
  EXPECT_EQ(c->Server.LogProject->Source, shared::utils::GetIntranetIP());

  // A value of the wrong kind: the reload fails and the snapshot in use stays, with the live
  // switches as they stand.
  env::Debug = true;
  // Kept as a pointer, so that the later comparison is one of identity: even a new snapshot with
  // equal contents would fail it.
  const auto before = Data();
  // Read before publishing, so that a higher count can only come from a fetch made afterwards.
  const int fetches = center_->CountRequests("/configs/kovo/default/server.yaml");
  // The port is a plain integer here where the configuration holds a string, which makes the
  // decode fail. The second key is valid and would turn SaveCallLog off if a reload applied part
  // of a document.
  center_->PublishContent("server.yaml", "port: 9200\nsave_call_log: false\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return center_->CountRequests("/configs/kovo/default/server.yaml") > fetches; }));
  // This document is valid by itself, but a reload decodes all namespaces together, so the bad
  // server.yaml still blocks it and GetApp goes on answering "Demo".
  center_->PublishContent("apps.yaml", "demo: {name: Changed}\n");  // a later event, still bad
  // The client's own copy of the text does take the change, which shows that the notice arrived
  // although the snapshot stays.
  ASSERT_TRUE(WaitUntil(
      [&] { return client_->Namespace("apps.yaml")["content"] == "demo: {name: Changed}\n"; }));
  // A swap that does not happen gives nothing to wait for, so the test allows a possible reload
  // some time before it compares.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Data(), before);
  EXPECT_TRUE(Data()->Server.SaveCallLog);
  EXPECT_EQ(GetApp("demo")->Name, "Demo");
  EXPECT_TRUE(env::Debug);
  // Put back by hand, because no reload follows that would reset this process-wide switch for
  // later tests.
  env::Debug = false;
}

TEST_F(SnapshotTest, FirstLoadFailureText) {
  ::setenv("cfgcenter_ip", "127.0.0.1:1", 1);
  auto st = Init({});
  ASSERT_FALSE(st);
  // Only the prefix is compared, since the rest of the text carries the remainder of the URL and
  // the system's reason for the failed connection.
  EXPECT_TRUE(st.error().text().starts_with("failed to init apollo: Get \"http://127.0.0.1:1/"))
      << st.error().text();
}

// Builds the configuration without a center: the three documents are put under their namespace
// names, decoded as one record and completed with Prepare, as a real load would be.
TEST(ToString, MasksEverySecretOfTheFixture) {
  Config c;
  auto tree = YAML::Node(YAML::NodeType::Map);
  for (const char* ns : {"apps.yaml", "props.yaml", "server.yaml"}) {
    YAML::Node doc = YAML::Load(Fixture(ns));
    YAML::Node keys(YAML::NodeType::Map);
    // Rebuilds the top-level map with keys tagged "!", the tag yaml-cpp gives to quoted scalars,
    // so that they count as strings. force_insert appends each pair without searching for an
    // existing key.
    for (const auto& kv : doc) {
      YAML::Node k(kv.first.Scalar());
      k.SetTag("!");
      keys.force_insert(k, kv.second);
    }
    tree[ns] = keys;
  }
  ASSERT_TRUE(shared::cfgcenter::DecodeRecord(tree, "yaml", c));
  Prepare(c);
  const std::string dump = ToString(c);
  size_t secrets = 0;
  for (const std::string ns : {"apps.yaml", "server.yaml"}) {
    std::istringstream text(Fixture(ns));
    std::string word;
    while (text >> word) {
      size_t at = word.find("secret-");
      if (at == std::string::npos) continue;
      // Takes the text from "secret-" to the end of the word, then strips the punctuation of
      // inline maps: "secret-a}," becomes "secret-a". Left on, it could keep a leaked secret from
      // being found in the dump.
      std::string secret = word.substr(at);
      while (!secret.empty() && (secret.back() == ',' || secret.back() == '}')) secret.pop_back();
      ++secrets;
      EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
  }
  // Guards against a scan that finds nothing and so passes. Adding a secret to, or removing one
  // from, either scanned fixture means changing this number.
  EXPECT_EQ(secrets, 20u);
  // The lines from here on show that masking is selective: ordinary values stay readable, and an
  // absent section prints as a typed nil.
  EXPECT_NE(dump.find("Port: (string) \"9000\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("Key: (string) \"******\""), std::string::npos);
  EXPECT_NE(dump.find("GameDB: (*cfg.dbConfig) <nil>"), std::string::npos);
  EXPECT_NE(dump.find("(int64) 1001: (string) \"money\""), std::string::npos);
}

TEST(ParseFlags, GoForms) {
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    std::string port;
    bool pprof, showconfig;
    int exit_status;  // -1: parsed
    std::string first_line;
  };
  // In the two "stops" rows `-port 1` comes after the end of the flags, so the port stays empty
  // and the parse still succeeds. Asking for help counts as an exit too, but with status 0, while
  // real mistakes give 2.
  const Case cases[] = {
      {"nothing", {}, "", false, false, -1, ""},
      {"separate value", {"-port", "9100"}, "9100", false, false, -1, ""},
      {"joined value, two dashes", {"--port=9100", "-showconfig"}, "9100", false, true, -1, ""},
      {"bool false", {"-pprof=false"}, "", false, false, -1, ""},
      {"stops at a non-flag", {"x", "-port", "1"}, "", false, false, -1, ""},
      {"stops after --", {"--", "-port", "1"}, "", false, false, -1, ""},
      {"help", {"-h"}, "", false, false, 0, "Usage of kovoserver:"},
      {"unknown", {"-nosuch"}, "", false, false, 2, "flag provided but not defined: -nosuch"},
      {"missing value", {"-port"}, "", false, false, 2, "flag needs an argument: -port"},
      {"bad bool",
       {"-pprof=maybe"},
       "",
       false,
       false,
       2,
       "invalid boolean value \"maybe\" for -pprof: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // ParseFlags hands the exit back as a value, which is what makes these cases testable;
    // converFlag would end the process.
    auto got = ParseFlags(c.args);
    if (c.exit_status < 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->pprof, c.pprof);
      EXPECT_EQ(got->showconfig, c.showconfig);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.exit_status);
    // Without a newline find gives npos, and substr then takes the whole output. The first line
    // differs by case, and the usage text checked next has to be in each of them.
    EXPECT_EQ(got.error().output.substr(0, got.error().output.find('\n')), c.first_line);
    EXPECT_NE(got.error().output.find("  -port string\n    \t指定TCP服务端口\n"),
              std::string::npos);
  }
}

// The values start-up once wrote into the live snapshot are derived when a snapshot is built.
TEST(Prepare, DerivesTheInternalAddressAndTheLogSource) {
  struct Case {
    std::string addr, want;
  };
  // An address without a colon gets one in front, so "7001" becomes ":7001" and an empty one
  // becomes ":". One that already has a colon is left as it is, even "a:b:c": Prepare does not
  // validate.
  const Case cases[] = {
      {"7001", ":7001"},  {"", ":"}, {":7001", ":7001"}, {"10.0.0.5:7001", "10.0.0.5:7001"},
      {"a:b:c", "a:b:c"},  // refused at start-up
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.addr);
    Config c;
    // The section has to exist first, since Prepare fills in only sections that are present.
    c.Server.ZelSDK.emplace();
    c.Server.ZelSDK->Addr = k.addr;
    c.Server.LogProject.emplace();
    Prepare(c);
    EXPECT_EQ(c.Server.ZelSDK->Addr, k.want);
    // Compared with the same lookup instead of a fixed address, so the test holds on any host.
    EXPECT_EQ(c.Server.LogProject->Source, shared::utils::GetIntranetIP());
  }
  // Prepare must not create missing sections: code that tests the optionals would otherwise take
  // an unconfigured service for a configured one.
  Config none;
  Prepare(none);
  EXPECT_FALSE(none.Server.ZelSDK);
  EXPECT_FALSE(none.Server.LogProject);
}

TEST(PropMapConvert, DropsKeysThatReadAsZero) {
  // One leading sign is accepted, so "+7" gives 7 and "-5" gives -5, but "+-9" and "--9" are
  // dropped. So are a leading space, a lone sign, and the twenty-digit number, which exceeds int64
  // and is not clamped.
  EXPECT_EQ(propMapConvert({{"1001", "money"},
                            {"abc", "prop"},
                            {"0", "prop"},
                            {"-5", "effort"},
                            {"+7", "prop"},
                            {" 8", "prop"},
                            {"99999999999999999999", "prop"},
                            {"+-9", "prop"},
                            {"--9", "prop"},
                            {"-", "prop"}}),
            (std::map<int64_t, std::string>{{-5, "effort"}, {7, "prop"}, {1001, "money"}}));
}

// Downloads into the working directory.
Downloads::Options InWorkDir(int64_t timeout_ms = 60000, uint64_t max_bytes = 256ull << 20) {
  // The directory is set, though empty, so the file name stays relative to the current directory.
  // With no value at all, Downloads would use the root directory that Init records.
  return {std::string(), timeout_ms, max_bytes};
}

class DictionaryTest : public WorkDir {
 protected:
  FileServer server_;
  Downloads downloads_{InWorkDir()};
};

TEST_F(DictionaryTest, LoadsLinesOnceAndKeepsTheOldOneOnFailure) {
  // The reader splits a line after 4096 bytes, so this one yields a word of 4096 letters and a
  // second word "bc".
  const std::string long_word = std::string(4096, 'a') + "bc";
  server_.Put("/dict.txt", {"坏人\r\n\n傻瓜\n" + long_word + "\nlast"});
  ASSERT_TRUE(downloads_.LoadBadword(server_.URL("/dict.txt")));
  auto f = downloads_.Filter();
  ASSERT_TRUE(f);
  // Counted by line: 坏人, the empty line, 傻瓜, the long line as two, and `last` make 1 + 1 + 1 + 2 +
  // 1 = 6.
  EXPECT_EQ(f->size(), 5u + 1u);  // the long line counts twice, the empty line once
  // Two rules in one lookup: the carriage return was cut from the dictionary line, and a space
  // inside the searched text does not hide the word.
  EXPECT_EQ(f->FindIn("你是坏 人"), "坏人");
  // Matches only because the tail of the long line became a word of its own.
  EXPECT_EQ(f->FindIn("xbcx"), "bc");
  // The last line counts although no newline ends it.
  EXPECT_EQ(f->FindIn("last"), "last");

  // The same URL is not fetched again, even when its content changed.
  server_.Put("/dict.txt", {"别的\n"});
  ASSERT_TRUE(downloads_.LoadBadword(server_.URL("/dict.txt")));
  EXPECT_EQ(server_.Count("GET", "/dict.txt"), 1);
  // The same filter object, so the repeated call did not rebuild it either.
  EXPECT_EQ(downloads_.Filter(), f);

  // An error page is not loaded.
  auto st = downloads_.LoadBadword(server_.URL("/missing.txt"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to load badword dict: http status code 404 (" +
                                   server_.URL("/missing.txt") + ")");
  EXPECT_EQ(downloads_.Filter(), f);

  // A failed connection carries the transport's message where the 404 has a status, but both end
  // with the URL in parentheses.
  st = downloads_.LoadBadword("http://127.0.0.1:1/d.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "failed to load badword dict: Get \"http://127.0.0.1:1/d.txt\": "))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(" (http://127.0.0.1:1/d.txt)"));

  // An empty URL means no dictionary is configured: the call succeeds and the loaded filter stays.
  EXPECT_TRUE(downloads_.LoadBadword(""));
  EXPECT_EQ(downloads_.Filter(), f);
}

TEST_F(DictionaryTest, RedirectsAreFollowedAndTheFinalAnswerJudged) {
  server_.Put("/dict.txt", {"坏人\n"});
  // The chain runs from /old.txt by 302 to /moved.txt, then by 301 to /dict.txt, whose body is
  // loaded.
  server_.Put("/old.txt", File{"", 302, File::MD5::kMissing, 0, "/moved.txt"});
  server_.Put("/moved.txt", File{"", 301, File::MD5::kMissing, 0, "/dict.txt"});
  ASSERT_TRUE(downloads_.LoadBadword(server_.URL("/old.txt")));
  ASSERT_TRUE(downloads_.Filter());
  EXPECT_EQ(downloads_.Filter()->FindIn("你是坏人"), "坏人");

  // The status comes from the last answer, 404, but the error names the URL that was asked for,
  // which is the one found in the configuration.
  server_.Put("/gone.txt", File{"", 302, File::MD5::kMissing, 0, "/missing.txt"});
  auto st = downloads_.LoadBadword(server_.URL("/gone.txt"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "failed to load badword dict: http status code 404 (" + server_.URL("/gone.txt") + ")");
  // Redirects to itself, so only the limit of ten ends the exchange.
  server_.Put("/loop.txt", File{"", 302, File::MD5::kMissing, 0, "/loop.txt"});
  st = downloads_.LoadBadword(server_.URL("/loop.txt"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to load badword dict: Get \"" + server_.URL("/loop.txt") +
                                   "\": stopped after 10 redirects (" + server_.URL("/loop.txt") +
                                   ")");
}

TEST_F(DictionaryTest, TooLargeOrTooSlowFails) {
  // The limits are 300 ms and 8 bytes. The body below has 11 bytes with its newline, so it is
  // refused, and no filter is made from the part that would fit.
  Downloads small(InWorkDir(300, 8));
  server_.Put("/big.txt", {"0123456789\n"});
  auto st = small.LoadBadword(server_.URL("/big.txt"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("body larger than 8 bytes"), std::string::npos)
      << st.error().text();
  EXPECT_FALSE(small.Filter());
}

class IPDatabaseTest : public WorkDir {
 protected:
  std::string URL() { return server_.URL("/ipip.ipdb"); }
  FileServer server_;
  Downloads downloads_{InWorkDir()};
};

TEST_F(IPDatabaseTest, DownloadThenAlreadyLatest) {
  const std::string db = TinyIPDB();
  server_.Put("/ipip.ipdb", {db});
  ASSERT_TRUE(downloads_.LoadIPDatabase(URL()));
  EXPECT_EQ(ReadFile("ipip.ipdb"), db);
  struct stat st;
  ASSERT_EQ(::stat("ipip.ipdb", &st), 0);
  // The stored file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(downloads_.IPDBMD5(), shared::utils::Md5Sum(db));
  ASSERT_TRUE(downloads_.IPDB());
  EXPECT_EQ(downloads_.IPDB()->FindInfo("1.2.3.4", "CN")->Get("city_name"), "杭州");

  // Same checksum: no download, the reader is read again from the file.
  ASSERT_TRUE(downloads_.LoadIPDatabase(URL()));
  // Each refresh sends a HEAD to learn the current checksum, and a GET follows only when it
  // differs: two refreshes of unchanged content make two HEADs and one GET.
  EXPECT_EQ(server_.Count("GET", "/ipip.ipdb"), 1);
  EXPECT_EQ(server_.Count("HEAD", "/ipip.ipdb"), 2);

  // A process that starts with the file on disk takes its checksum from the file.
  Downloads restarted(InWorkDir());
  ASSERT_TRUE(restarted.LoadIPDatabase(URL()));
  EXPECT_EQ(server_.Count("GET", "/ipip.ipdb"), 1);
  EXPECT_EQ(restarted.IPDB()->FindInfo("10.1.1.1", "CN")->Get("country_name"), "局域网");
}

TEST_F(IPDatabaseTest, FailuresLeaveEverythingAsItWas) {
  const std::string db = TinyIPDB();
  server_.Put("/ipip.ipdb", {db});
  ASSERT_TRUE(downloads_.LoadIPDatabase(URL()));
  // The identity of the loaded database; together with the checksum and the file it shows below
  // that a failed refresh changed nothing.
  const auto reader = downloads_.IPDB()->reader();
  const std::string md5 = downloads_.IPDBMD5();

  // Different content from the loaded one, so that a wrongly accepted refresh would show in the
  // reader, the checksum and the file.
  const std::string newer = TinyIPDB("宁波");
  struct Case {
    const char* rule;
    File file;
    std::string want_prefix;
  };
  // The failures lie at successive stages: headers, status, checksum of the body, and parsing. The
  // last row's checksum matches its 200 bytes, so only opening the database can reject it, which
  // must happen before the good file is replaced.
  const Case cases[] = {
      {"no Content-MD5",
       {newer, 200, File::MD5::kMissing},
       "failed to get ip database, Content-MD5 was empth"},
      {"not 200", {newer, 503}, "failed to get ip database, http status code: 503"},
      {"checksum differs from the body",
       {newer, 200, File::MD5::kWrong},
       "failed to load ip database: checksum "},
      {"right checksum, truncated database",
       {newer.substr(0, 200)},
       "failed to load ip database: IP Database file size error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    server_.Put("/ipip.ipdb", c.file);
    auto st = downloads_.LoadIPDatabase(URL());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    EXPECT_EQ(downloads_.IPDB()->reader(), reader);
    EXPECT_EQ(downloads_.IPDBMD5(), md5);
    EXPECT_EQ(ReadFile("ipip.ipdb"), db);
    // The download goes to a side file first, and a failed one must not leave it behind.
    EXPECT_FALSE(std::filesystem::exists("ipip.ipdb.download"));
  }
  EXPECT_TRUE(downloads_.LoadIPDatabase(""));
}

TEST_F(IPDatabaseTest, OneRefreshAtATimeAndATimeOutEndsIt) {
  // The limit of 400 ms is shorter than the delay of 1000 given to the file below, so the first
  // refresh is sure to time out, yet stays busy long enough for a second call to meet it.
  Downloads limited(InWorkDir(400));
  std::string big = TinyIPDB();
  server_.Put("/ipip.ipdb", {big, 200, File::MD5::kRight, 1000});
  std::thread slow([&] {
    auto st = limited.LoadIPDatabase(URL());
    EXPECT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("failed to load ip database: Get "))
        << st.error().text();
  });
  // A GET that has reached the server proves that the first refresh is under way and holds the
  // updating mark, so the next call is refused by rule, not by luck.
  ASSERT_TRUE(WaitUntil([&] { return server_.Count("GET", "/ipip.ipdb") == 1; }));
  EXPECT_EQ(limited.LoadIPDatabase(URL()).error().text(), "ipdb updating");
  // The first refresh has to end before the next attempt, or that one would be refused as well.
  slow.join();
  server_.Put("/ipip.ipdb", {big});
  EXPECT_TRUE(limited.LoadIPDatabase(URL()));  // the mark was cleared
}

TEST_F(IPDatabaseTest, RefreshSwapsWhileLookupsRun) {
  server_.Put("/ipip.ipdb", {TinyIPDB("杭州")});
  ASSERT_TRUE(downloads_.LoadIPDatabase(URL()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // IPDB() returns a shared pointer, which keeps the database alive through the lookup even
        // when a refresh swaps in another meanwhile.
        auto info = downloads_.IPDB()->FindInfo("1.2.3.4", "CN");
        if (!info || info->Get("city_name").empty()) ++bad;
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    // The content alternates, starting with a city other than the loaded one, so each round has a
    // new checksum and really swaps. The last round, i = 9, is odd and leaves 杭州, as checked at
    // the end.
    server_.Put("/ipip.ipdb", {TinyIPDB(i % 2 ? "杭州" : "宁波")});
    ASSERT_TRUE(downloads_.LoadIPDatabase(URL()));
  }
  stop = true;
  // Joined before `bad` is read, so that the count covers all lookups.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(downloads_.IPDB()->FindInfo("1.2.3.4", "CN")->Get("city_name"), "杭州");
}

}  // namespace
}  // namespace kovo::cfg
