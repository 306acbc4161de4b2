/*
 * Checks the game-server calls end to end: an engine sends requests over two TCP connections to a
 * fake platform, and the tests compare the fields that arrived there. The fixture opens the
 * gateway link and then the center link, runs each socket on its own thread, and builds an engine
 * that takes the replies of both. Requests are read back by message id and position, so a test
 * keeps count of those it has sent.
 */
#include "internal/pkg/user/gameserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <set>
#include <thread>

#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/socket.h"
#include "shared/utils/regex.h"
#include "tests/fakes/platform/servers.h"

namespace kovo::user {
namespace {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
namespace h = platformsdk::handler;
using namespace std::chrono_literals;

constexpr uint32_t kOwnID = 9001;
constexpr uint16_t kUserServer = 3001;
constexpr uint16_t kKickReq = 0x500C;  // "/user/lock"
constexpr uint16_t kMsgReq = 0x5005;   // "/system/msg"
constexpr uint16_t kLockReq = 0x54F8;  // "/system/lockuser"

// The links as the gateway manager and the center link would hand them out: one gateway link
// and the center link, both to the fake platform.
class TestLinks : public h::Links {
 public:
  uint32_t ServerID() const override { return kOwnID; }
  [[nodiscard]] std::expected<gp::MsgBaseRoute, lib::Error> UserRoute() const override {
    return h::Engine::GetRouteData(kOwnID, kUserServer, 3, 0);
  }
  h::SocketPtr CenterSocket() const override { return center; }
  h::SocketPtr GatewaySocket(uint32_t) const override { return gateway; }
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(gp::Message msg) const override {
    (void)gateway->PostByte(msg.Encode());
    return {};
  }
  h::SocketPtr gateway;
  h::SocketPtr center;
};

class GameServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    links_ = std::make_shared<TestLinks>();
    // Order matters: Open expects the fake platform to number the connections 0 and 1 as they
    // arrive, and Use needs both sockets in place to tag them.
    links_->gateway = Open(0);
    links_->center = Open(1);
    Use(10s);
  }
  void TearDown() override {
    // Closing comes first so that each Run can return and the joins finish; destroying a thread
    // that was not joined would terminate the process.
    for (auto& s : sockets_) s->Close();
    for (auto& t : threads_) t.join();
  }

  // A new engine with the request time-out `timeout`, serving the replies of both links.
  void Use(std::chrono::milliseconds timeout) {
    h::Settings settings;
    settings.req_timeout = timeout;
    engine_ = std::make_shared<h::Engine>(links_, settings, messages_);
    engine_->RegisterAll();
    for (size_t i = 0; i < sockets_.size(); ++i) {
      // Tags follow the order of opening: the gateway link gets 1 and the center link 2. A second
      // Use tags the same open links again, this time with the new engine's replies.
      platformsdk::define::TagLink(*sockets_[i], engine_->Replies(), static_cast<uint32_t>(i + 1));
    }
  }

  h::SocketPtr Open(int index) {
    auto fd = fp::Dial(fake_.port());
    // EXPECT rather than ASSERT, since the fatal macros need a function that returns void.
    EXPECT_TRUE(fd.has_value());
    auto accepted = fake_.AcceptLink();
    EXPECT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, index);
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    h::SocketPtr s = gp::Socket::NewSocket(*fd, messages_);
    s->SetHeartbeatInterval(0ms);
    s->SetFilter(std::make_shared<platformsdk::define::Filter>());
    sockets_.push_back(s);
    // The lambda copies the shared pointer, so the socket lives as long as its thread needs it.
    // Heartbeat and filter are set before Run starts.
    threads_.emplace_back([s] { s->Run(); });
    return s;
  }

  // The fields of the `skip`-th request of `id`, without the body size.
  std::map<std::string, std::string> Fields(uint16_t id, size_t skip = 0) {
    // Waits up to 30 seconds, as a request may reach the fake platform after the call has
    // returned. `skip` counts from 0 among the requests of this id.
    auto r = fake_.WaitRequest(id, fp::Millis(30000), skip);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    auto f = r->fields;
    f.erase("size");
    return f;
  }

  // Declared first and so destroyed last, after the engine and the sockets connected to it.
  fp::FakePlatform fake_;
  std::shared_ptr<TestLinks> links_;
  std::shared_ptr<h::Engine> engine_;
  // The message table of the links, shared by every engine the test makes.
  std::shared_ptr<gp::MessageTable> messages_ = std::make_shared<gp::MessageTable>();
  std::vector<h::SocketPtr> sockets_;
  std::vector<std::thread> threads_;
};

TEST_F(GameServerTest, KickSendsTheLockRequestWithTheClosureState) {
  GameServer gs(*engine_);
  ASSERT_TRUE(gs.Kick(1001, false).has_value());
  ASSERT_TRUE(gs.Kick(1002, true).has_value());
  const std::map<std::string, std::string> plain{{"UserID", "1001"}, {"State", "0"}, {"Kick", "1"}};
  const std::map<std::string, std::string> closed{
      {"UserID", "1002"}, {"State", "-1"}, {"Kick", "1"}};
  // Both requests share one message id, so position 0 belongs to user 1001 and position 1 to user
  // 1002.
  EXPECT_EQ(Fields(kKickReq, 0), plain);
  EXPECT_EQ(Fields(kKickReq, 1), closed);
}

TEST_F(GameServerTest, NotificationFillsDefaultsAndTakesEveryCallerParameter) {
  struct Case {
    const char* rule;
    h::Params params;
    std::map<std::string, std::string> want;  // the fields that matter to the row
  };
  // In the last row "outlinesave" 1 adds 2^31 to the default type: 2147483648 + 2 = 2147483650.
  // Its "tm" of 1700000000 is 2023-11-14 22:13:20 UTC, written eight hours ahead as 6:13:20 on the
  // 15th, a Wednesday, hence w3. Without "tm", as in the first row, the time is all zeros.
  const Case cases[] = {
      {"defaults",
       {{"msg", "hello"}},
       {{"FromUser", "0"},
        {"ToUser", "0"},
        {"MsgType", "2"},
        {"ClientType", "65535"},
        {"NickFrom", ""},
        {"Msg", "hello"},
        {"CreateTime", "0-0-0 w0 0:0:0.0"}}},
      {"caller's type wins", {{"msg", "m"}, {"type", "5"}}, {{"MsgType", "5"}}},
      {"caller's keys override and add",
       {{"msg", "m"},
        {"from", "7"},
        {"to", "1001"},
        {"client", "3"},
        {"nick", "sys"},
        {"outlinesave", "1"},
        {"tm", "1700000000"}},
       {{"FromUser", "7"},
        {"ToUser", "1001"},
        {"MsgType", "2147483650"},  // outlinesave 1 sets bit 31
        {"ClientType", "3"},
        {"NickFrom", "sys"},
        {"CreateTime", "2023-11-15 w3 6:13:20.0"}}},
  };
  GameServer gs(*engine_);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = gs.Notification(APIReqParams(c.params));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // n moves on once per row, because each successful call adds one request of this id.
    auto got = Fields(kMsgReq, n++);
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << k;
  }
  // The engine's refusal passes through unchanged: the default message is empty.
  auto empty = gs.Notification(APIReqParams());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "[/system/msg] failed to get message body: msg invalid");
}

TEST_F(GameServerTest, LockSendsTheTimeAndAFreshKeyAndUnlockReleasesIt) {
  struct Case {
    const char* rule;
    std::vector<int64_t> timeout;
    std::string want_time;  // on the wire: the request type writes a "time" of 0 as 10
  };
  // For {0}, Lock sends "0" as given and the 10 appears only on the wire. {0, 10} holds two
  // values, so Lock ignores both and falls back to 5.
  const Case cases[] = {
      {"none: 5", {}, "5"},
      {"a single 0", {0}, "10"},
      {"a single 10", {10}, "10"},
      {"two values: 5", {0, 10}, "5"},
  };
  GameServer gs(*engine_);
  const std::regex key_form("[0-9a-f]{32}");
  std::set<std::string> keys;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto key = gs.Lock(1001, c.timeout);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_TRUE(std::regex_match(*key, key_form)) << *key;
    EXPECT_EQ((*key)[12], '4');  // version 4
    EXPECT_TRUE(keys.insert(*key).second) << "key repeated: " << *key;
    const std::map<std::string, std::string> want{
        {"UserID", "1001"}, {"Time", c.want_time}, {"Lock", "1"}, {"Key", *key}};
    // Whole maps are compared, so an unexpected extra field fails too; "dump" is a call parameter
    // that does not appear among the wire fields.
    EXPECT_EQ(Fields(kLockReq, n++), want);
  }
  // The set is sorted, so this is the smallest key and not necessarily the first issued; each key
  // in it was issued for user 1001.
  ASSERT_TRUE(gs.Unlock(1001, *keys.begin()).has_value());
  auto unlock = Fields(kLockReq, n++);
  EXPECT_EQ(unlock["Lock"], "0");
  EXPECT_EQ(unlock["Key"], *keys.begin());
  EXPECT_EQ(unlock["UserID"], "1001");
}

TEST_F(GameServerTest, LockReturnsTheEngineTimeOutUnchanged) {
  // Replaces SetUp's engine and its 10 s limit, so the unanswered Lock fails after 300 ms.
  Use(300ms);
  fp::Script silent;
  silent.fault = fp::Fault::kNoReply;
  fake_.SetScript(kLockReq, silent);
  GameServer gs(*engine_);
  auto key = gs.Lock(1001);
  ASSERT_FALSE(key.has_value());
  // The same request straight through the engine gives the text the call must pass on.
  h::Result direct =
      engine_->Call("/system/lockuser",
                    {{"lock", "1"}, {"dump", "json"}, {"id", "1001"}, {"time", "5"}, {"key", "k"}});
  ASSERT_TRUE(direct.err.has_value());
  // Both name their own route GUID at the end.
  const std::string prefix = "[/system/lockuser] message response timeout: ";
  EXPECT_TRUE(direct.err->text().starts_with(prefix)) << direct.err->text();
  const std::string& text = key.error().text();
  // ASSERT guards the substr below, which throws std::out_of_range when the text is shorter than
  // the prefix.
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(prefix.size()), std::regex("[0-9a-f]{32}"))) << text;
  // Unlock awaits no reply, so the silent peer gives no error.
  EXPECT_TRUE(gs.Unlock(1001, "k").has_value());
}

TEST(GameServerDefault, CallsFailBeforeThePlatformLinkIsUp) {
  ASSERT_EQ(platformsdk::handler::Default(), nullptr);
  auto kick = Kick(1, false);
  ASSERT_FALSE(kick.has_value());
  EXPECT_EQ(kick.error().text(), "[/user/lock] api not exist");
  auto lock = Lock(1);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text(), "[/system/lockuser] api not exist");
}

}  // namespace
}  // namespace kovo::user
