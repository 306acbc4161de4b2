// The maintenance and user-control methods against the fake platform through a real request
// engine: what each sends, and what it answers.
#include "internal/pkg/funcs/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/system.h"
#include "internal/pkg/user/testing/offline_ends_test_support.h"
#include "shared/utils/go.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::funcs {
namespace {

namespace fp = tests::fakes::platform;

// Request ids by which the tests find, count or hold what reached the fake platform.
constexpr uint16_t kServerCmd = 0x5002;  // "/system/cmd"
constexpr uint16_t kUserLock = 0x500C;   // "/user/lock"
constexpr uint16_t kRoomLock = 0x500A;   // "/system/lockroom"
constexpr uint16_t kLockUser = 0x54F8;   // "/system/lockuser"
constexpr uint16_t kCommand = 0x5634;    // "/user/command"

// Gives each test its own fake platform with a request engine started over it, so request counts
// and skip positions start from zero in every test.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT stops the setup when the link fails, before the empty result could be
    // dereferenced.
    auto link = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(link.has_value()) << link.error();
    link_ = std::move(*link);
  }

  // The fields of the `skip`-th request of `id`, waited for.
  std::map<std::string, std::string> Fields(uint16_t id, size_t skip = 0) {
    // A request that never comes fails the test through EXPECT and yields an empty map, so the
    // caller's field checks fail too instead of crashing.
    auto r = fake_.WaitRequest(id, tests::support::kWait, skip);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->fields : std::map<std::string, std::string>{};
  }

  // Lookups that reach only the fake platform.
  user::Lookup users() const { return user::Lookup(*lock_, nullptr, nullptr, *link_->engine()); }
  platformsdk::handler::Engine* Engine() const { return link_->engine().get(); }

  // Members are destroyed in reverse order, so the fake platform, declared first, outlives the
  // link that was started over it.
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> link_;
  std::unique_ptr<user::OperationLock> lock_ = user::UnreachableLock();
};

TEST_F(ControlTest, KickClosesOnlyForExactlyOneTrue) {
  struct Case {
    const char* rule;
    std::vector<bool> closure;
    std::string state;
  };
  const Case cases[] = {
      {"no flag", {}, "0"},
      {"one true", {true}, "-1"},
      {"one false", {false}, "0"},
      {"two trues", {true, true}, "0"},
  };
  // Counts the kicks sent so far: each case sends one, so case n reads the request after skipping
  // n earlier ones.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Kick(Engine(), 10001, c.closure), "ok");
    auto f = Fields(kUserLock, n++);
    EXPECT_EQ(f["UserID"], "10001");
    EXPECT_EQ(f["State"], c.state);
    // The kick flag is the same in every case; the closure argument changes the state alone.
    EXPECT_EQ(f["Kick"], "1");
  }
}

TEST_F(ControlTest, RoomShellSendsTheEscapedCommandToTheGameServer) {
  // "x=1" becomes "x%3D1" and "y z" becomes "y+z", so the two parameters stay two words of the
  // command.
  auto [code, text] = RoomShell(Engine(), 12, 3, "reload", std::vector<std::string>{"x=1", "y z"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "done: roomshell -12 reload x%3D1 y+z");
  auto f = Fields(kServerCmd);
  EXPECT_EQ(f["Cmd"], "roomshell -12 reload x%3D1 y+z");
  EXPECT_EQ(f["ServerID"], "3");
  // Escaping makes the text longer: 400 "%" become 1200 bytes, past the command's limit.
  auto [code2, text2] =
      RoomShell(Engine(), 12, 3, "reload", std::vector<std::string>{std::string(400, '%')});
  EXPECT_EQ(code2, 1);
  EXPECT_TRUE(text2.starts_with("[/system/cmd] ")) << text2;
  EXPECT_TRUE(text2.ends_with("cmd invalid, size[0,1024]")) << text2;
  // The second call was refused before sending: the one request counted is the first call's.
  EXPECT_EQ(fake_.CountRequests(kServerCmd), 1u);
}

// The refusals differ in form: an empty map is answered with the bare text, while a refusal by the
// request itself carries the "[/system/cmd] " prefix.
TEST_F(ControlTest, LuaCMDRefusalsAndReplies) {
  struct Case {
    const char* rule;
    std::map<std::string, std::string> params;
    int code;
    std::string want;  // exact, or the end of the text after "[/system/cmd] " for code 1
  };
  const Case cases[] = {
      {"empty map", {}, 1, "参数不能为空"},
      {"a reply text", {{"servertype", "6"}, {"id", "201"}, {"cmd", "lua x"}}, 0, "done: lua x"},
      {"no command", {{"servertype", "6"}, {"id", "201"}}, 1, "cmd invalid, size[0,1024]"},
      {"1025 bytes",
       {{"servertype", "6"}, {"id", "201"}, {"cmd", std::string(1025, 'c')}},
       1,
       "cmd invalid, size[0,1024]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto [code, text] = LuaCMD(Engine(), c.params);
    EXPECT_EQ(code, c.code);
    // Picks the prefixed refusals. The empty map also has code 1 but no prefix, so it is compared
    // exactly with the replies.
    if (c.code == 1 && !c.params.empty()) {
      EXPECT_TRUE(text.starts_with("[/system/cmd] ")) << text;
      EXPECT_TRUE(text.ends_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  // An id above 16 bits is refused, never cut.
  auto [code, text] = LuaCMD(Engine(), {{"servertype", "6"}, {"id", "65536"}, {"cmd", "x"}});
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(text.starts_with("[/system/cmd] ")) << text;
  // Of the five calls in this test, the one with the reply text is the only one that reached the
  // platform.
  EXPECT_EQ(fake_.CountRequests(kServerCmd), 1u);
}

// Holds every reply on the fake platform, so the number of requests received shows how many
// commands are running at once.
TEST_F(ControlTest, MLuaCMDRunsAtMostTwentyAtOnce) {
  fp::Script held;
  held.fault = fp::Fault::kHeld;
  fake_.SetScript(kServerCmd, held);
  CommandBatch batch;
  // Names run from s100 to s144, and each id equals the number in its name.
  for (int i = 0; i < 45; ++i) {
    batch[std::string("s").append(std::to_string(100 + i))] = {
        {"servertype", "6"}, {"id", std::to_string(100 + i)}, {"cmd", "status"}};
  }
  batch["s999"] = {};  // an empty entry answers its own line
  std::tuple<int, std::string> answer;
  CommandBatches batches;
  // The call blocks until its replies are released, so it runs on its own thread while this one
  // releases them. It writes the answer by reference, which is read only after the join.
  std::thread call([&] { answer = batches.MLuaCMD(Engine(), batch); });
  // Every reply is held: requests come only as earlier ones are answered.
  size_t released = 0;
  while (released < 45) {
    // With a limit of twenty, 20 requests are due before the first release and 21 after it. From
    // 25 releases on, all 45 are due, and the minimum keeps the wait from expecting more.
    const size_t allowed = std::min<size_t>(45, kMaxCommandsInFlight + released);
    ASSERT_TRUE(tests::support::WaitUntil([&] {
      return fake_.CountRequests(kServerCmd) >= allowed;
    })) << fake_.CountRequests(kServerCmd)
        << " of " << allowed;
    // The wait proves that enough requests came; this proves that no more came than the released
    // replies made room for.
    EXPECT_LE(fake_.CountRequests(kServerCmd), kMaxCommandsInFlight + released);
    fake_.ReleaseHeld(1);
    ++released;
  }
  call.join();
  auto [code, text] = answer;
  EXPECT_EQ(code, 0);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  // One line for each of the 45 commands and one for the empty entry.
  EXPECT_EQ(lines, 46u) << text;
  EXPECT_NE(text.find("s123 [0] done: status\n"), std::string::npos) << text;
  EXPECT_NE(text.find("s999 [1] 参数不能为空\n"), std::string::npos) << text;
  // The empty entry got its line without a request, so the count stays at 45.
  EXPECT_EQ(fake_.CountRequests(kServerCmd), 45u);
  // A batch with no entries is refused as a whole with code 1, unlike an empty entry inside a
  // batch, which leaves the code at 0.
  EXPECT_EQ(batches.MLuaCMD(Engine(), {}), std::make_tuple(1, std::string("参数不能为空")));
}

// Entries whose task the system refuses fail alone with their own line; the refusals are logged
// once, their count once an entry starts again, and the runner goes on with the next batch.
TEST_F(ControlTest, MLuaCMDEntriesWhoseTaskCannotStartFailAlone) {
  struct Case {
    const char* why;
    int entries;
    int refused;        // the first entries, in name order
    // The first refusal has its own log line and the count covers those after it: three refused
    // give "2 more", and one refused gives no count line.
    const char* count;  // the count line, or null when there is none
  };
  const Case cases[] = {
      {"every entry refused", 3, 3, "batch command: 2 more tasks could not start"},
      {"the first two refused, the rest start", 4, 2,
       "batch command: 1 more tasks could not start"},
      {"one refused", 2, 1, nullptr},
  };
  // Built from the same error code that the starter below throws, so the expected log text matches
  // on any system's wording.
  const std::string reason = std::system_error(EAGAIN, std::generic_category()).what();
  using tests::support::Occurrences;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    tests::support::LogCapture log;
    std::atomic<int> refuse{c.refused};
    CommandBatches batches({.start_task = [&](std::function<void()> fn) {
      // fetch_sub returns the value before the subtraction. With 2 to refuse, the first two starts
      // see 2 and 1 and throw; the third sees 0 and runs, as do all later ones.
      if (refuse.fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category());
      shared::utils::Go(std::move(fn));
    }});
    CommandBatch batch;
    for (int i = 0; i < c.entries; ++i) {
      batch[std::string("s").append(std::to_string(i))] = {
          {"servertype", "6"}, {"id", "7"}, {"cmd", "status"}};
    }
    auto [code, text] = batches.MLuaCMD(Engine(), batch);
    EXPECT_EQ(code, 0);
    // Refused and started entries alike get exactly one line each, so the lines add up to the
    // entries.
    EXPECT_EQ(Occurrences(text, "\n"), c.entries) << text;
    EXPECT_EQ(Occurrences(text, "[1] cannot start a task\n"), c.refused) << text;
    EXPECT_EQ(Occurrences(text, "[0] done: status\n"), c.entries - c.refused) << text;
    EXPECT_NE(text.find("s0 [1] cannot start a task\n"), std::string::npos) << text;
    // The runner serves the next batch, whose start ends the run of refusals.
    auto [next_code, next] = batches.MLuaCMD(Engine(), {{"again", batch.begin()->second}});
    EXPECT_EQ(next_code, 0);
    EXPECT_EQ(next, "again [0] done: status\n");
    EXPECT_EQ(log.Count("batch command: cannot start a task: " + reason), 1) << log.Text();
    EXPECT_EQ(log.Count("more tasks could not start"), c.count ? 1 : 0) << log.Text();
    if (c.count) {
      EXPECT_TRUE(log.Contains(c.count)) << log.Text();
    }
  }
}

TEST_F(ControlTest, LockUserKeysAndTimes) {
  struct Case {
    const char* rule;
    std::vector<int64_t> timeout;
    std::string time;
  };
  const Case cases[] = {
      {"none", {}, "5"},
      {"one", {30}, "30"},
      {"two", {30, 40}, "5"},
      // A single 0 is sent as it is, which the request's body carries as 10 (the default would
      // be 5).
      {"a single 0", {0}, "10"},
      {"0 and 10: the default", {0, 10}, "5"},
  };
  // Lock and unlock share one request id, so each case moves this on by two: the first case reads
  // requests 0 and 1, the second 2 and 3.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto [msg, key] = LockUser(Engine(), 10001, c.timeout);
    EXPECT_EQ(msg, "ok");
    EXPECT_EQ(key.size(), 32u);
    auto f = Fields(kLockUser, n++);
    EXPECT_EQ(f["Lock"], "1");
    EXPECT_EQ(f["Time"], c.time);
    // The key handed to the caller is the one the platform received, and the unlock must carry it
    // again.
    EXPECT_EQ(f["Key"], key);
    EXPECT_EQ(UnlockUser(Engine(), 10001, key), "ok");
    auto u = Fields(kLockUser, n++);
    EXPECT_EQ(u["Lock"], "0");
    EXPECT_EQ(u["Key"], key);
  }
}

TEST_F(ControlTest, RoomLocksAndCounts) {
  // The two flags are given different values, so swapping them on the way to the request would
  // show.
  EXPECT_EQ(ControlMatchRoomStatus(Engine(), 77, 1, 0, std::vector<int64_t>{301}),
            std::make_tuple(0, std::string(R"({"result":0,"msg":"ok"})")));
  auto f = Fields(kRoomLock);
  EXPECT_EQ(f["RoomID"], "77");
  EXPECT_EQ(f["LockJoin"], "1");
  EXPECT_EQ(f["LockStartGame"], "0");
  auto [code, text] = SystemUserCount(Engine());
  EXPECT_EQ(code, 0);
  // Each count has its own value, so one put under a wrong name would change the text.
  EXPECT_EQ(text, R"({"cached":101,"users":202,"pomraandroid":303,"pomraios":404,"pomrapc":505,)"
                  R"("pomraweb":606,"tolvaneandroid":707,"tolvaneios":808,"tolvanepc":909,)"
                  R"("tolvaneweb":1010})");
}

TEST_F(ControlTest, MessagesAndCommands) {
  // "/system/msg" refusals come from the request itself.
  std::string empty = SysMsg(Engine(), {});
  EXPECT_TRUE(empty.starts_with("[/system/msg] ")) << empty;
  EXPECT_TRUE(empty.ends_with("msg invalid")) << empty;
  // The message is valid here, so the 35-character nick is what gets refused.
  std::string nick = SysMsg(Engine(), {{"msg", "hi"}, {"nick", std::string(35, 'n')}});
  EXPECT_TRUE(nick.ends_with("nick invalid")) << nick;
  EXPECT_EQ(SysMsg(Engine(), {{"to", "10001"}, {"msg", "hello"}}), "ok");
  // An offline user: the lookup's error, and no log line.
  tests::support::LogCapture log;
  // User 4242 was never added to the fake platform, so the lookup fails before a command can be
  // sent.
  std::string offline = CmdMsg(users(), 4242, "open");
  EXPECT_TRUE(offline.ends_with("user not exist")) << offline;
  EXPECT_FALSE(log.Contains("[CmdMsg]")) << log.Text();
  fp::FakeUser u;
  u.id = 10001;
  u.hall = 5001;
  // The user must be known with a hall server before the command, since that is where it goes.
  fake_.AddUser(u);
  EXPECT_EQ(CmdMsg(users(), 10001, "open shop"), "ok");
  auto f = Fields(kCommand);
  EXPECT_EQ(f["UserID"], "10001");
  EXPECT_EQ(f["Cmd"], "open shop");
  // A command of blanks alone is refused even though the user is online.
  std::string blanks = CmdMsg(users(), 10001, "   ");
  EXPECT_TRUE(blanks.ends_with("cmd invalid")) << blanks;
}

}  // namespace
}  // namespace kovo::funcs
