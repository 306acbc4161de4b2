#include "pkg/platformsdk/handler/handler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shared/gprotocol/socket.h"
#include "tests/fakes/platform/servers.h"

namespace kovo::platformsdk::handler {
namespace {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
using namespace std::chrono_literals;

constexpr uint32_t kOwnID = 9001;
constexpr uint16_t kUserServer = 3001;
constexpr uint16_t kHall = 101;  // served by gateway 0
constexpr uint16_t kGame = 201;  // served by gateway 1
constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The links of the service as the gateway manager and the center link would hand them out.
class TestLinks : public Links {
 public:
  uint32_t ServerID() const override { return kOwnID; }
  [[nodiscard]] std::expected<MsgBaseRoute, lib::Error> UserRoute() const override {
    if (!user_server_online) return std::unexpected(lib::Error("user server not online"));
    return Engine::GetRouteData(kOwnID, kUserServer, 3, 0);
  }
  SocketPtr CenterSocket() const override { return center; }
  SocketPtr GatewaySocket(uint32_t server_id) const override {
    std::lock_guard lock(mu);
    if (gateways.empty()) return nullptr;
    if (server_id != 0) {
      auto it = relations.find(server_id);
      if (it == relations.end()) return nullptr;
      return gateways[it->second];
    }
    return gateways[next++ % gateways.size()];
  }
  [[nodiscard]] std::expected<void, lib::Error> Broadcast(Message msg) const override {
    std::lock_guard lock(mu);
    if (gateways.empty()) return std::unexpected(lib::Error("no gateway"));
    gp::Bytes bytes = msg.Encode();
    for (const auto& g : gateways) (void)g->PostByte(bytes);
    return {};
  }

  mutable std::mutex mu;
  std::vector<SocketPtr> gateways;
  std::map<uint32_t, size_t> relations{{kHall, 0}, {kGame, 1}};
  SocketPtr center;
  std::atomic<bool> user_server_online{true};
  mutable size_t next = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    links_ = std::make_shared<TestLinks>();
    // Gateways 0 and 1, then the center link (fake link 2).
    for (int i = 0; i < 3; ++i) {
      SocketPtr s = Open(i);
      if (i < 2) {
        links_->gateways.push_back(s);
      } else {
        links_->center = s;
      }
    }
    Use(5s);  // generous: replies are slow on a loaded machine
    ResetUsers();
  }

  void TearDown() override {
    EXPECT_EQ(engine_->PendingCount(), 0u);
    EXPECT_EQ(engine_->Waiting(), 0);
    for (auto& s : sockets_) s->Close();
    for (auto& t : threads_) t.join();
  }

  // A new engine with the request time-out `timeout`, serving the replies of every link.
  void Use(std::chrono::milliseconds timeout) {
    Settings settings;
    settings.req_timeout = timeout;
    engine_ = std::make_shared<Engine>(links_, settings);
    engine_->RegisterAll();
    for (size_t i = 0; i < sockets_.size(); ++i) {
      define::TagLink(*sockets_[i], engine_->Replies(), static_cast<uint32_t>(i + 1));
    }
  }

  SocketPtr Open(int index) {
    auto fd = fp::Dial(fake_.port());
    EXPECT_TRUE(fd.has_value());
    auto accepted = fake_.AcceptLink();
    EXPECT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, index);
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SocketPtr s = gp::Socket::NewSocket(*fd);
    s->SetHeartbeatInterval(0ms);
    s->SetFilter(std::make_shared<define::Filter>());
    sockets_.push_back(s);
    threads_.emplace_back([s] { s->Run(); });
    return s;
  }

  void ResetUsers() {
    fp::FakeUser u;
    u.id = 1001;
    DecodeGUIDText(kSession, u.session);
    u.hall = kHall;
    u.nick = "alice";
    u.props = {{14, 1000}};
    fake_.AddUser(u);
    fp::FakeUser v = u;
    v.id = 1002;
    v.nick = "bob";
    v.session[0] = 0xEE;
    fake_.AddUser(v);
  }

  fp::FakePlatform fake_;
  std::shared_ptr<TestLinks> links_;
  std::shared_ptr<Engine> engine_;
  std::vector<SocketPtr> sockets_;
  std::vector<std::thread> threads_;
};

Params UserParams(std::string id = "1001") {
  return {{"id", std::move(id)}, {"code", kSession}, {"hallid", "101"}};
}

template <class T>
const T* As(const Result& r) {
  return std::get_if<T>(&r.value);
}

std::string ErrText(const Result& r) { return r.err ? r.err->text() : ""; }

// One request and what the peers and the caller see of it. Every field has a default, so a row
// names only what its rule is about.
struct Row {
  const char* rule = "";
  std::string name{};
  Params params{};
  std::optional<Opdata> op{};
  uint16_t script_id = 0;  // the reply id `script` applies to; 0: none
  fp::Script script{};
  uint16_t want_req = 0;  // the request id the peers see; 0: nothing is sent
  std::map<std::string, std::string> want_fields{};
  int want_link = -1;  // -1: any link
  int want_to = -1;
  int want_type = -1;
  std::string want_err{};  // exact; a trailing '*' compares the front only
  std::function<void(const Result&)> check{};
};

fp::Script With(fp::Fault f, size_t short_len = 0) {
  fp::Script s;
  s.fault = f;
  s.short_len = short_len;
  return s;
}
fp::Script Result_(uint32_t result) {
  fp::Script s;
  s.result = result;
  return s;
}
fp::Script Body(gp::Bytes b) {
  fp::Script s;
  s.body = std::move(b);
  return s;
}

void ExpectErr(const Result& r, const std::string& want) {
  const std::string got = ErrText(r);
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(EngineTest, EveryRequestThroughTheFakePlatform) {
  const std::string name35(35, 'n'), name36(36, 'n');
  fp::Script padded;
  padded.pad = 20000;  // reassembled from four parts
  fp::Script routed_flag;
  routed_flag.flag = 0x88;
  routed_flag.pad = 9000;  // zlib-compressed parts
  routed_flag.flag = 0x0E;
  fp::Script count_claims_more;
  count_claims_more.count = 5;
  auto save_time = [](size_t n) {
    fp::Script s;
    s.save_time_bytes = n;
    return s;
  };
  fp::Script setcity_unlogin;
  setcity_unlogin.reply_id = 0x562C;
  const std::string cmd1024(1024, 'c'), cmd1025(1025, 'c');

  const std::vector<Row> rows = {
      // "/user"
      {.rule = "user record from the hall",
       .name = "/user",
       .params = UserParams(),
       .want_req = 0x562C,
       .want_fields = {{"UserID", "1001"},
                       {"CacheTime", "0"},
                       {"GUID", kSession},
                       {"Flag", "0"},
                       {"size", "25"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check =
           [](const Result& r) {
             const RespUser* u = As<RespUser>(r);
             ASSERT_NE(u, nullptr);
             EXPECT_EQ(u->UInfo.UserID, 1001u);
             EXPECT_EQ(u->UInfo.UserMoney, 1000);
             EXPECT_EQ(UTF16ToString(u->UInfo.NickName), "alice");
             EXPECT_EQ(u->CityID, 4403u);
             EXPECT_EQ(u->Disconnect, 1);
             ASSERT_EQ(r.body.size(), 538u);  // the ping follows the record
             EXPECT_EQ(gp::GetUint32(r.body, 534), 33u);
           }},
      {.rule = "multi-part reply",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = padded,
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check = [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 20000u); }},
      {.rule = "compressed multi-part reply",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = routed_flag,
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check = [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 9000u); }},
      {.rule = "user not on the hall",
       .name = "/user",
       .params = UserParams("1003"),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "user not exist"},
      {.rule = "user returned undelivered",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = With(fp::Fault::kEcho),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "user not exist"},
      {.rule = "short user record",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = With(fp::Fault::kShort, 3),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: unexpected EOF, body: [232 3 0]"},
      {.rule = "empty user record",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = Body({}),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: EOF, body: []"},
      {.rule = "user id 0 before hall 0",
       .name = "/user",
       .params = {{"id", "0"}, {"hallid", "0"}},
       .want_err = "[/user] failed to get message body: userid invalid"},
      {.rule = "user id over 32 bits",
       .name = "/user",
       .params = UserParams("4294968297"),
       .want_err = "[/user] failed to get message body: userid invalid"},
      {.rule = "code of 31",
       .name = "/user",
       .params = {{"id", "1"}, {"code", std::string(31, 'a')}},
       .want_err = "[/user] failed to get message body: code invalid"},
      {.rule = "code with g",
       .name = "/user",
       .params = {{"id", "1"}, {"code", std::string(31, 'a') + "g"}},
       .want_err = "[/user] failed to get message body: code invalid"},
      {.rule = "hall 0",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "0"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall 65536",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "65536"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall -1",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "-1"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall without gateway",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "65535"}},
       .want_err = "[/user] socket not exist"},
      // "/user/getinfo"
      {.rule = "login state by id",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}, {"dump", "x"}},
       .want_req = 0x54F3,
       .want_fields = {{"ID", "1001"}, {"size", "4"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check =
           [](const Result& r) {
             const RespLoginData* d = As<RespLoginData>(r);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->ID, 1001u);
             EXPECT_EQ(d->HallServer, kHall);
             EXPECT_EQ(d->IP, 0x7F000001u);
             EXPECT_EQ(VersionStr(d->Version), "1.2.3.4");
             EXPECT_EQ(UUID{d->Session}.Str(), kSession);
           }},
      {.rule = "login state by session",
       .name = "/user/getinfo",
       .params = {{"id", ""}, {"sessionid", kSession}},
       .want_req = 0x54F3,
       .want_fields = {{"Session", kSession}, {"size", "16"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check = [](const Result& r) { EXPECT_NE(As<RespLoginData>(r), nullptr); }},
      {.rule = "offline user",
       .name = "/user/getinfo",
       .params = {{"id", "1003"}},
       .want_req = 0x54F3,
       .want_to = kUserServer,
       .want_type = 3,
       .want_err = "user not exist"},
      {.rule = "login state under 4 bytes",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kShort, 3),
       .want_req = 0x54F3,
       .want_err = "user not exist"},
      {.rule = "login state of 10 bytes",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kShort, 10),
       .want_req = 0x54F3,
       .want_err = "failed to decode response data: unexpected EOF"},
      {.rule = "login state returned",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kEcho),
       .want_req = 0x54F3,
       .want_err = "[/user/getinfo] the message sent to server was returned: dst 3001, *"},
      {.rule = "id 0 does not fall back",
       .name = "/user/getinfo",
       .params = {{"id", "0"}, {"sessionid", kSession}},
       .want_err = "[/user/getinfo] failed to get message body: param id error"},
      {.rule = "neither id nor session",
       .name = "/user/getinfo",
       .want_err = "[/user/getinfo] failed to get message body: sessionid invalid()"},
      {.rule = "session of bad digits",
       .name = "/user/getinfo",
       .params = {{"sessionid", std::string(31, '0') + "g"}},
       .want_err = "[/user/getinfo] failed to get message body: sessionid invalid(encoding/hex: "
                   "invalid byte: "
                   "U+0067 'g')"},
      // "/user/opdata"
      {.rule = "prop operation",
       .name = "/user/opdata",
       .params = {{"id", "1001"}, {"code", kSession}, {"hallid", "101"}, {"key", "k1"}},
       .op = Opdata{{14, 50}, {3, -2}},
       .want_req = 0x562E,
       .want_fields = {{"UserID", "1001"},
                       {"OpDataCount", "2"},
                       {"GUID", kSession},
                       {"Key", "k1"},
                       {"entry.14", "50"},
                       {"entry.3", "-2"},
                       {"size", "84"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check =
           [](const Result& r) {
             const RespOpdata* m = As<RespOpdata>(r);
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(*m, (RespOpdata{{14, 1050}, {3, -2}}));
             EXPECT_TRUE(r.body.empty());
           }},
      {.rule = "prop operation without a map",
       .name = "/user/opdata",
       .params = UserParams(),
       .want_req = 0x562E,
       .want_fields = {{"OpDataCount", "0"}, {"size", "60"}, {"Key", ""}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "out of data keeps the map",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, -1}},
       .script_id = 0x562E,
       .script = Result_(4),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "out of data",
       .check =
           [](const Result& r) {
             const RespOpdata* m = As<RespOpdata>(r);
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(*m, (RespOpdata{{14, 1000}}));
           }},
      {.rule = "result 1",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(1),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "tryagain"},
      {.rule = "result 2",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(2),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "unlogin"},
      {.rule = "result 3",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(3),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "session invalid"},
      {.rule = "result 5",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(5),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "in room"},
      {.rule = "result 6",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(6),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "unknow"},
      {.rule = "result 255",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = Result_(255),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "unknow"},
      {.rule = "count beyond the entries keeps those present",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 5}, {7, 1}},
       .script_id = 0x562E,
       .script = count_claims_more,
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check =
           [](const Result& r) {
             const RespOpdata* m = As<RespOpdata>(r);
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(*m, (RespOpdata{{14, 1005}, {7, 1}}));
           }},
      {.rule = "short prop reply",
       .name = "/user/opdata",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x562E,
       .script = With(fp::Fault::kShort, 44),
       .want_req = 0x562E,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: unexpected EOF, body: [233 3 0 0 *"},
      {.rule = "prop refusal",
       .name = "/user/opdata",
       .params = {{"id", "1001"}, {"code", "xyz"}},
       .op = Opdata{{14, 1}},
       .want_err = "[/user/opdata] failed to get message body: code invalid"},
      // "/user/opdataex"
      {.rule = "prop operation with game and daily",
       .name = "/user/opdataex",
       .params = {{"id", "1001"},
                  {"code", kSession},
                  {"hallid", "101"},
                  {"gameid", "9"},
                  {"daily", "7"},
                  {"key", std::string(40, 'k')}},
       .op = Opdata{{14, 10}},
       .want_req = 0x5632,
       .want_fields = {{"UserID", "1001"},
                       {"OpDataCount", "1"},
                       {"GameID", "9"},
                       {"Daily", "1"},
                       {"Key", std::string(36, 'k')},
                       {"entry.14", "10"},
                       {"size", "80"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check =
           [](const Result& r) {
             const RespOpdata* m = As<RespOpdata>(r);
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(*m, (RespOpdata{{14, 1010}}));
           }},
      {.rule = "one byte behind the entries",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = save_time(1),
       .want_req = 0x5632,
       .want_fields = {{"Daily", "0"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "two bytes behind the entries",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = save_time(2),
       .want_req = 0x5632,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data(saveTime): unexpected EOF, body: [*"},
      {.rule = "fifteen bytes behind the entries",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = save_time(15),
       .want_req = 0x5632,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data(saveTime): unexpected EOF, body: [*"},
      {.rule = "no save time",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = save_time(0),
       .want_req = 0x5632,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "ex result 2",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = Result_(2),
       .want_req = 0x5632,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "unlogin"},
      {.rule = "short ex reply",
       .name = "/user/opdataex",
       .params = UserParams(),
       .op = Opdata{{14, 1}},
       .script_id = 0x5632,
       .script = With(fp::Fault::kShort, 52),
       .want_req = 0x5632,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: unexpected EOF, body: [*"},
      // "/user/face"
      {.rule = "profile",
       .name = "/user/face",
       .params = {{"id", "1001"},
                  {"url", "http://a/1.png"},
                  {"nick", "昵称"},
                  {"sex", "257"},
                  {"hdurl", "http://a/hd.png"},
                  {"hallid", "101"}},
       .want_req = 0x5010,
       .want_fields = {{"UserID", "1001"},
                       {"url", "http://a/1.png"},
                       {"nick", "昵称"},
                       {"sex", "1"},
                       {"hdurl", "http://a/hd.png"},
                       {"size", "42"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "empty profile is 8 bytes",
       .name = "/user/face",
       .params = {{"hallid", "101"}},
       .want_req = 0x5010,
       .want_fields = {{"UserID", "0"}, {"url", ""}, {"nick", ""}, {"sex", "0"}, {"size", "8"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "profile without hall",
       .name = "/user/face",
       .params = {{"id", "1"}},
       .want_err = "[/user/face] failed to get route message: hallid invalid"},
      // "/user/setcity"
      {.rule = "region",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}, {"city", "4403"}},
       .want_req = 0x5013,
       .want_fields = {{"Zero", "0"},
                       {"Tag", "setcity"},
                       {"UserID", "1001"},
                       {"City", "4403"},
                       {"size", "20"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .check =
           [](const Result& r) {
             ASSERT_NE(As<bool>(r), nullptr);
             EXPECT_TRUE(*As<bool>(r));
           }},
      {.rule = "region to server 0",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"city", "1"}},
       .want_req = 0x5013,
       .want_to = 0,
       .want_type = 0},
      {.rule = "region in room",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = Result_(5),
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "user is in room"},
      {.rule = "region user not found",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = Result_(6),
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "this user cannot be found"},
      {.rule = "region unchanged",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = Result_(7),
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "unchanged"},
      {.rule = "region other code",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = Result_(1),
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "unknown"},
      {.rule = "region short reply",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = With(fp::Fault::kShort, 3),
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "unknown"},
      {.rule = "region answered as user request",
       .name = "/user/setcity",
       .params = {{"id", "1001"}, {"serverid", "101"}},
       .script_id = 0x5013,
       .script = setcity_unlogin,
       .want_req = 0x5013,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 0,
       .want_err = "unlogin"},
      {.rule = "region id 0",
       .name = "/user/setcity",
       .params = {{"serverid", "101"}},
       .want_err = "[/user/setcity] failed to get message body: id invalid"},
      {.rule = "region server over 16 bits",
       .name = "/user/setcity",
       .params = {{"id", "1"}, {"serverid", "65637"}},
       .want_err = "[/user/setcity] failed to get message body: serverid invalid"},
      // "/user/changetype"
      {.rule = "account type",
       .name = "/user/changetype",
       .params = {{"id", "1001"},
                  {"username", "GuestUser"},
                  {"userfrom", "3"},
                  {"is_tolvane", "1"},
                  {"psw", "00112233445566778899AABBCCDDEEFF"}},
       .want_req = 0x5630,
       .want_fields = {{"UserID", "1001"},
                       {"UserName", "guestuser"},
                       {"Pwd", kSession},
                       {"UserType", "3"},
                       {"ClientType", "1"},
                       {"size", "96"}},
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "password decoding stops at a bad pair",
       .name = "/user/changetype",
       .params = {{"id", "1001"}, {"username", name35}, {"psw", "0011zz" + std::string(26, 'f')}},
       .want_req = 0x5630,
       .want_fields = {{"UserName", name35}, {"Pwd", "0011" + std::string(28, '0')}}},
      {.rule = "password not of 32",
       .name = "/user/changetype",
       .params = {{"id", "1001"}, {"username", "abcdef"}, {"psw", "0011"}},
       .want_req = 0x5630,
       .want_fields = {{"Pwd", std::string(32, '0')}}},
      {.rule = "username of 5",
       .name = "/user/changetype",
       .params = {{"id", "1"}, {"username", "abcde"}},
       .want_err = "[/user/changetype] failed to get message body: username invalid"},
      {.rule = "username of 36",
       .name = "/user/changetype",
       .params = {{"id", "1"}, {"username", name36}},
       .want_err = "[/user/changetype] failed to get message body: username invalid"},
      {.rule = "account type id 0",
       .name = "/user/changetype",
       .params = {{"username", "abcdef"}},
       .want_err = "[/user/changetype] failed to get message body: userid invalid"},
      {.rule = "account type without user server",
       .name = "/user/changetype",
       .params = {{"id", "1"}, {"username", "abcdef"}, {"offline", "1"}},
       .want_err = "[/user/changetype] failed to get route message: user server not online"},
      // "/user/lock"
      {.rule = "lock state",
       .name = "/user/lock",
       .params = {{"id", "1001"}, {"state", "-1"}, {"kick", "5"}},
       .want_req = 0x500C,
       .want_fields = {{"UserID", "1001"}, {"State", "-1"}, {"Kick", "1"}, {"size", "9"}},
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "lock state id 0",
       .name = "/user/lock",
       .params = {{"state", "0"}},
       .want_err = "[/user/lock] failed to get message body: userid invalid"},
      // "/user/kick"
      {.rule = "room dissolving",
       .name = "/user/kick",
       .params = {{"id", "1001"}, {"roomid", "77"}, {"hallid", "101"}},
       .want_req = 0x500D,
       .want_fields = {{"UserID", "1001"}, {"RoomID", "77"}, {"size", "8"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "room 0",
       .name = "/user/kick",
       .params = {{"id", "1001"}, {"hallid", "101"}},
       .want_err = "[/user/kick] failed to get message body: roomid invalid"},
      {.rule = "kick id 0 first",
       .name = "/user/kick",
       .params = {{"roomid", "0"}},
       .want_err = "[/user/kick] failed to get message body: userid invalid"},
      // "/system/msg"
      {.rule = "message to an online user",
       .name = "/system/msg",
       .params = {{"from", "0"},
                  {"to", "1001"},
                  {"type", "2"},
                  {"outlinesave", "1"},
                  {"tm", "1700000000"},
                  {"client", "65535"},
                  {"nick", "sys"},
                  {"msg", "hello"}},
       .want_req = 0x5005,
       .want_fields = {{"FromUser", "0"},
                       {"ToUser", "1001"},
                       {"MsgType", "2147483650"},
                       {"CreateTime", "2023-11-15 w3 6:13:20.0"},
                       {"ClientType", "65535"},
                       {"NickFrom", "sys"},
                       {"Msg", "hello"},
                       {"size", "2150"}},
       .want_link = 0,
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "message to everybody",
       .name = "/system/msg",
       .params = {{"to", "0"}, {"outlinesave", "1"}, {"msg", "hi"}},
       .want_req = 0x5005,
       .want_fields = {{"ToUser", "0"}, {"MsgType", "0"}, {"CreateTime", "0-0-0 w0 0:0:0.0"}},
       .want_to = 0,
       .want_type = 5},
      {.rule = "outlinesave 2 leaves bit 31",
       .name = "/system/msg",
       .params = {{"to", "1001"}, {"type", "2"}, {"outlinesave", "2"}, {"tm", "-5"}, {"msg", "x"}},
       .want_req = 0x5005,
       .want_fields = {{"MsgType", "2"}, {"CreateTime", "0-0-0 w0 0:0:0.0"}},
       .want_link = 0,
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "message to an offline user",
       .name = "/system/msg",
       .params = {{"to", "1003"}, {"msg", "x"}},
       .want_req = 0x5005,
       .want_fields = {{"ToUser", "1003"}},
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "nick of 34 passes",
       .name = "/system/msg",
       .params = {{"nick", std::string(34, 'n')}, {"msg", "x"}},
       .want_req = 0x5005,
       .want_fields = {{"NickFrom", std::string(34, 'n')}},
       .want_to = 0,
       .want_type = 5},
      {.rule = "nick of 35",
       .name = "/system/msg",
       .params = {{"nick", name35}, {"msg", "x"}},
       .want_err = "[/system/msg] failed to get message body: nick invalid"},
      {.rule = "message of 1022 passes",
       .name = "/system/msg",
       .params = {{"msg", std::string(1022, 'm')}},
       .want_req = 0x5005,
       .want_fields = {{"Msg", std::string(1022, 'm')}},
       .want_to = 0,
       .want_type = 5},
      {.rule = "message of 1023",
       .name = "/system/msg",
       .params = {{"msg", std::string(1023, 'm')}},
       .want_err = "[/system/msg] failed to get message body: msg invalid"},
      {.rule = "empty message",
       .name = "/system/msg",
       .params = {{"to", "1001"}},
       .want_err = "[/system/msg] failed to get message body: msg invalid"},
      // "/user/command"
      {.rule = "client command",
       .name = "/user/command",
       .params =
           {{"userid", "1001"}, {"clienttype", "65535"}, {"cmd", " go\t "}, {"hallid", "101"}},
       .want_req = 0x5634,
       .want_fields =
           {{"UserID", "1001"}, {"ClientType", "65535"}, {"Cmd", "go\t"}, {"size", "10"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "command of blanks",
       .name = "/user/command",
       .params = {{"userid", "1001"}, {"cmd", " "}},
       .want_err = "[/user/command] failed to get message body: cmd invalid"},
      {.rule = "command of 8000",
       .name = "/user/command",
       .params = {{"userid", "1001"}, {"cmd", std::string(8000, 'c')}},
       .want_err = "[/user/command] failed to get message body: cmd invalid"},
      // "/system/cmd"
      {.rule = "command to a game server",
       .name = "/system/cmd",
       .params = {{"servertype", "6"}, {"id", "201"}, {"cmd", "lua x"}},
       .want_req = 0x5002,
       .want_fields = {{"ServerID", "201"}, {"Cmd", "lua x"}, {"Switch", "32"}, {"size", "16"}},
       .want_link = 1,
       .want_to = kGame,
       .want_type = 6,
       .check =
           [](const Result& r) {
             ASSERT_NE(As<std::string>(r), nullptr);
             EXPECT_EQ(*As<std::string>(r), "done: lua x");
             EXPECT_EQ(r.body.size(), 514u);
           }},
      {.rule = "command without id awaits nothing",
       .name = "/system/cmd",
       .params = {{"servertype", "6"}, {"cmd", "c"}},
       .want_req = 0x5002,
       .want_fields = {{"ServerID", "0"}, {"Switch", "0"}},
       .want_to = 0,
       .want_type = 6,
       .check = [](const Result& r) { EXPECT_EQ(r.value.index(), 0u); }},
      {.rule = "command -1 keeps all ones",
       .name = "/system/cmd",
       .params = {{"id", "-1"}, {"cmd", "c"}},
       .script_id = 0x5002,
       .script = Body({0, 0, 'o', 0, 'k', 0}),
       .want_req = 0x5002,
       .want_fields = {{"ServerID", "65535"}, {"Switch", "32"}},
       .want_to = 65535,
       .want_type = 0,
       .check = [](const Result& r) { EXPECT_EQ(*As<std::string>(r), "ok"); }},
      {.rule = "command to the center",
       .name = "/system/cmd",
       .params = {{"servertype", "2"}, {"id", "7"}, {"cmd", "lua"}},
       .want_req = 0x5002,
       .want_fields = {{"ServerID", "7"}},
       .want_link = 2,
       .want_to = 7,
       .want_type = 2},
      {.rule = "command to a hall",
       .name = "/system/cmd",
       .params = {{"servertype", "5"}, {"id", "101"}, {"cmd", cmd1024}},
       .want_req = 0x5002,
       .want_fields = {{"Cmd", cmd1024}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5},
      {.rule = "command to an unserved hall",
       .name = "/system/cmd",
       .params = {{"servertype", "5"}, {"id", "999"}, {"cmd", "c"}},
       .want_err = "[/system/cmd] socket not exist"},
      {.rule = "command to an unserved game server goes anywhere",
       .name = "/system/cmd",
       .params = {{"servertype", "6"}, {"id", "999"}, {"cmd", "c"}},
       .want_req = 0x5002,
       .want_to = 999,
       .want_type = 6},
      {.rule = "command reply of 2 bytes",
       .name = "/system/cmd",
       .params = {{"servertype", "6"}, {"id", "201"}, {"cmd", "c"}},
       .script_id = 0x5002,
       .script = Body({1, 0}),
       .want_req = 0x5002,
       .want_link = 1,
       .want_to = kGame,
       .want_type = 6,
       .check = [](const Result& r) { EXPECT_EQ(*As<std::string>(r), ""); }},
      {.rule = "command reply without zero unit",
       .name = "/system/cmd",
       .params = {{"servertype", "6"}, {"id", "201"}, {"cmd", "c"}},
       .script_id = 0x5002,
       .script = Body({1, 0, 'a', 0, 'b'}),
       .want_req = 0x5002,
       .want_link = 1,
       .want_to = kGame,
       .want_type = 6,
       .check = [](const Result& r) { EXPECT_EQ(*As<std::string>(r), "a"); }},
      {.rule = "command of 1025",
       .name = "/system/cmd",
       .params = {{"id", "7"}, {"cmd", cmd1025}},
       .want_err = "[/system/cmd] failed to get message body: cmd invalid, size[0,1024]"},
      {.rule = "empty command",
       .name = "/system/cmd",
       .params = {{"id", "7"}},
       .want_err = "[/system/cmd] failed to get message body: cmd invalid, size[0,1024]"},
      {.rule = "command server over 16 bits",
       .name = "/system/cmd",
       .params = {{"id", "65536"}, {"cmd", "c"}},
       .want_err = "[/system/cmd] failed to get message body: serverid invalid"},
      // "/system/lockuser"
      {.rule = "platform lock taken",
       .name = "/system/lockuser",
       .params = {{"id", "1001"}, {"lock", "1"}, {"key", "abc"}},
       .want_req = 0x54F8,
       .want_fields =
           {{"UserID", "1001"}, {"Time", "10"}, {"Lock", "1"}, {"Key", "abc"}, {"size", "13"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check = [](const Result& r) { EXPECT_EQ(r.value.index(), 0u); }},
      {.rule = "platform lock freed",
       .name = "/system/lockuser",
       .params = {{"id", "1001"}, {"lock", "0"}, {"time", "5"}, {"key", "abc"}},
       .want_req = 0x54F8,
       .want_fields = {{"Time", "5"}, {"Lock", "0"}},
       .want_to = kUserServer,
       .want_type = 3},
      {.rule = "lock 256 awaits nothing",
       .name = "/system/lockuser",
       .params = {{"id", "1001"}, {"lock", "256"}},
       .script_id = 0x54F8,
       .script = With(fp::Fault::kNoReply),
       .want_req = 0x54F8,
       .want_fields = {{"Lock", "0"}, {"Key", ""}}},
      {.rule = "lock returned",
       .name = "/system/lockuser",
       .params = {{"id", "1001"}, {"lock", "1"}},
       .script_id = 0x54F8,
       .script = With(fp::Fault::kEcho),
       .want_req = 0x54F8,
       .want_err = "[/system/lockuser] the message sent to server was returned: dst 3001, *"},
      {.rule = "lock id 0",
       .name = "/system/lockuser",
       .params = {{"lock", "1"}},
       .want_err = "[/system/lockuser] failed to get message body: userid invalid"},
      // "/user/count"
      {.rule = "online counts",
       .name = "/user/count",
       .want_req = 0x54F6,
       .want_fields = {{"size", "1"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check =
           [](const Result& r) {
             ASSERT_NE(As<std::string>(r), nullptr);
             EXPECT_EQ(*As<std::string>(r),
                       "{\"cached\":101,\"users\":202,\"pomraandroid\":303,\"pomraios\":404,"
                       "\"pomrapc\":505,\"pomraweb\":606,\"tolvaneandroid\":707,\"tolvaneios\":808,"
                       "\"tolvanepc\":909,\"tolvaneweb\":1010}");
           }},
      {.rule = "short counts",
       .name = "/user/count",
       .script_id = 0x54F6,
       .script = With(fp::Fault::kShort, 39),
       .want_req = 0x54F6,
       .want_err = "failed to decode response data: unexpected EOF"},
      // "/system/lockroom"
      {.rule = "room locks",
       .name = "/system/lockroom",
       .params = {{"room", "88"}, {"join", "5"}, {"startgame", "0"}},
       .want_req = 0x500A,
       .want_fields = {{"RoomID", "88"}, {"LockJoin", "1"}, {"LockStartGame", "0"}, {"size", "6"}},
       .want_to = 0,
       .want_type = 6},
      {.rule = "room locks to server -1",
       .name = "/system/lockroom",
       .params = {{"room", "-1"}, {"startgame", "x"}, {"serverid", "-1"}},
       .want_req = 0x500A,
       .want_fields = {{"RoomID", "4294967295"}, {"LockJoin", "0"}, {"LockStartGame", "0"}},
       .want_to = 65535,
       .want_type = 6},
      {.rule = "room server over 16 bits",
       .name = "/system/lockroom",
       .params = {{"serverid", "65536"}},
       .want_err = "[/system/lockroom] failed to get message body: serverid invalid"},
      {.rule = "unknown request", .name = "/user/none", .want_err = "[/user/none] api not exist"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    fake_.ClearScripts();
    ResetUsers();
    if (row.script_id) fake_.SetScript(row.script_id, row.script);
    links_->user_server_online = row.params.count("offline") == 0;
    const size_t before = fake_.CountRequests(row.want_req);
    const size_t total_before = fake_.Requests().size();
    Result r = engine_->Call(row.name, row.params, row.op ? &*row.op : nullptr);
    ExpectErr(r, row.want_err);
    if (row.check) row.check(r);
    if (row.want_req == 0) {
      EXPECT_EQ(fake_.Requests().size(), total_before) << "a refused request was sent";
      continue;
    }
    auto got = fake_.WaitRequest(row.want_req, fp::kWait, before);
    ASSERT_TRUE(got.has_value()) << got.error();
    if (row.want_req == 0x5005 && row.want_link == -1) {
      // Sent to every gateway: wait for the second copy as well.
      auto second = fake_.WaitRequest(row.want_req, fp::kWait, before + 1);
      ASSERT_TRUE(second.has_value()) << second.error();
      EXPECT_NE(second->link, got->link);
    }
    for (const auto& [k, v] : row.want_fields) EXPECT_EQ(got->fields[k], v) << k;
    EXPECT_EQ(got->fields.count("error"), 0u) << got->fields["error"];
    if (row.want_link >= 0) {
      EXPECT_EQ(got->link, row.want_link);
    }
    ASSERT_TRUE(got->frame.route.has_value());
    EXPECT_EQ(got->frame.route->from, kOwnID);
    if (row.want_to >= 0) {
      EXPECT_EQ(got->frame.route->to, row.want_to);
    }
    if (row.want_type >= 0) {
      EXPECT_EQ(got->frame.route->type, row.want_type);
    }
    EXPECT_EQ(engine_->PendingCount(), 0u);
    EXPECT_EQ(engine_->Waiting(), 0);
  }
}

// Flags as the platform's peers read them: 136 requests are neither substituted nor masked.
TEST_F(EngineTest, RequestFlags) {
  struct Case {
    std::string name;
    Params params;
    uint16_t id;
    uint8_t want_flag;  // as the frame carries it
  };
  const Case cases[] = {
      {"/user/count", {}, 0x54F6, 0x56},  // 0x0E, filled and routed; compression never shorter
      {"/user/lock", {{"id", "1"}}, 0x500C, 0x56},
      {"/system/lockroom", {{"room", "1"}}, 0x500A, 0x56},
      {"/user/command", {{"userid", "1"}, {"cmd", "x"}, {"hallid", "101"}}, 0x5634, 0xD0},
      {"/system/lockuser", {{"id", "1"}}, 0x54F8, 0xD0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = engine_->Call(c.name, c.params);
    EXPECT_TRUE(r.ok()) << ErrText(r);
    auto got = fake_.WaitRequest(c.id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->frame.flag & ~0x02, c.want_flag & ~0x02);
    EXPECT_EQ(got->frame.offset, 32);
  }
}

TEST_F(EngineTest, MessageToEverybodyReachesEveryGatewayWithTheSameBytes) {
  Result r = engine_->Call("/system/msg", {{"to", "0"}, {"msg", "all"}});
  ASSERT_TRUE(r.ok()) << ErrText(r);
  auto a = fake_.WaitRequest(0x5005, fp::kWait, 0);
  auto b = fake_.WaitRequest(0x5005, fp::kWait, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->link, b->link);
  EXPECT_EQ(a->frame.body, b->frame.body);
  EXPECT_EQ(a->frame.route, b->frame.route);
  // The default "to" of the user store is "0": the lookup is refused and nothing is asked.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 0u);
}

TEST_F(EngineTest, BroadcastWithoutGatewayAndNoSocket) {
  {
    std::lock_guard lock(links_->mu);
    links_->gateways.clear();
  }
  ExpectErr(engine_->Call("/system/msg", {{"msg", "x"}}), "[/system/msg] socket not exist");
  ExpectErr(engine_->Call("/user/count", {}), "[/user/count] socket not exist");
  links_->center = nullptr;
  ExpectErr(engine_->Call("/system/cmd", {{"servertype", "2"}, {"id", "1"}, {"cmd", "c"}}),
            "[/system/cmd] socket not exist");
}

TEST_F(EngineTest, NoReplyTimesOut) {
  fake_.SetScript(0x54F6, With(fp::Fault::kNoReply));
  Result r = engine_->Call("/user/count", {});
  ExpectErr(r, "[/user/count] message response timeout: *");
  auto req = fake_.WaitRequest(0x54F6);
  ASSERT_TRUE(req.has_value());
  // The GUID in the text is the request's.
  EXPECT_EQ(ErrText(r).substr(ErrText(r).size() - 32), UUID{req->frame.route->guid}.Str());
}

TEST_F(EngineTest, ZeroTimeoutEndsEveryWait) {
  Use(0ms);
  // No reply at all, so the outcome does not depend on whether a reply could beat a zero wait.
  fake_.SetScript(0x54F6, With(fp::Fault::kNoReply));
  ExpectErr(engine_->Call("/user/count", {}), "[/user/count] message response timeout: *");
}

// The first caller gives up after the 3-second time-out; its reply comes a second later, while
// the second caller waits for its own reply, which comes after 2 seconds: the second caller gets
// its own record, never the one meant for the first. Each event is a second or more away from
// the next, so a loaded machine does not reorder them.
TEST_F(EngineTest, LateReplyGoesToNobody) {
  Use(3s);
  fp::Script late = With(fp::Fault::kLate);
  late.delay = 4s;
  fake_.SetScript(0x562C, late);
  ExpectErr(engine_->Call("/user", UserParams("1001")), "[/user] message response timeout: *");
  EXPECT_EQ(engine_->PendingCount(), 0u);
  late.delay = 2s;
  fake_.SetScript(0x562C, late);
  Result r = engine_->Call("/user", UserParams("1002"));
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, 1002u);
}

TEST_F(EngineTest, DuplicateAndUnknownRepliesAreDropped) {
  fake_.SetScript(0x562C, With(fp::Fault::kDuplicate));
  for (const char* id : {"1001", "1002", "1001"}) {
    Result r = engine_->Call("/user", UserParams(id));
    ASSERT_TRUE(r.ok()) << ErrText(r);
    EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, static_cast<uint32_t>(std::stoul(id)));
  }
  fake_.SetScript(0x562C, With(fp::Fault::kUnknownGuid));
  ExpectErr(engine_->Call("/user", UserParams()), "[/user] message response timeout: *");
}

TEST_F(EngineTest, ReplyThroughAnotherGatewayReachesItsCaller) {
  fake_.SetScript(0x562C, With(fp::Fault::kOtherLink));
  Result r = engine_->Call("/user", UserParams());
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, 1001u);
}

TEST_F(EngineTest, LinkClosingWhileWaitingEndsTheWait) {
  Use(10s);  // the close, not the time-out, must end the wait
  fake_.SetScript(0x562C, With(fp::Fault::kClose));
  ExpectErr(engine_->Call("/user", UserParams()), "[/user] conn closed: *");
  EXPECT_EQ(engine_->PendingCount(), 0u);
  EXPECT_EQ(engine_->Waiting(), 0);
  // The link is gone: the next request fails to send.
  ASSERT_TRUE(links_->gateways[0]->GetChReplyStop().WaitFor(5s));
  ExpectErr(engine_->Call("/user", UserParams()),
            "[/user] failed to send message to center server: *");
}

// Replies matched to their callers by GUID under concurrency. The callers queue behind each other
// at the fake, so on a loaded machine a reply may take long: the time-out is generous, and the
// rule checked is that every caller gets its own reply, not how fast.
TEST_F(EngineTest, ConcurrentCallersGetTheirOwnReplies) {
  Use(60s);
  // More callers than woken callers pass wake-ups on at a time, so most replies wait in the relay.
  struct Case {
    int callers;
    int calls;
  };
  for (const Case c : {Case{32, 20}, Case{128, 5}}) {
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&, i] {
        const std::string id = i % 2 ? "1001" : "1002";
        for (int k = 0; k < c.calls; ++k) {
          Result r = engine_->Call("/user", UserParams(id));
          if (!r.ok()) {
            ++failed;
          } else if (As<RespUser>(r)->UInfo.UserID != std::stoul(id)) {
            ++wrong;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.callers;
    EXPECT_EQ(failed.load(), 0) << c.callers;
    EXPECT_EQ(engine_->PendingCount(), 0u);
    EXPECT_EQ(engine_->Waiting(), 0);
  }
}

// A user's live record as the hall server sends it, built by its offsets alone: every field a
// value of its own, so a reader (or writer) that takes a field from another place or width fails.
TEST(HandlerHelpers, RespUserFromAGoldenBody) {
  std::vector<uint8_t> b(534, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x0102030405060708ull, 8);  // UserMoney
  put(8, 0xFFFFFFFFFFFFFF00ull, 8);  // BankMoney -256
  put(16, 90011, 4);                 // UserID
  put(20, 21, 4);                    // XZMoney
  put(24, 24, 4);                    // Lottery
  put(28, 28, 4);                    // Prestige
  put(32, 3, 1);                     // UserType
  put(33, 4, 1);                     // UserFrom
  put(34, 0x0506, 2);                // ClientType
  put(36, 36, 4);                    // AvatarID
  put(40, 40, 4);                    // ClothID
  put(44, 44, 4);                    // VIPValue
  put(48, 0xFFFFFFFE, 4);            // ChatLimit -2
  put(52, 52, 4);                    // UserTireTime
  put(56, 1, 1);                     // Sex
  put(57, 0x0A0B0C, 3);              // Reserve
  put(60, 0x4E2D, 2);                // NickName "中a"
  put(62, 'a', 2);
  put(132, 132, 4);         // Reserved
  put(136, 0xFFFFFFFF, 4);  // Ext[0] -1
  put(228, 228, 4);         // Ext[23]
  put(232, 'p', 1);         // AvaterImgPath "p/"
  put(233, '/', 1);
  put(359, 'z', 1);                                              // its last byte
  put(360, 0x0001000200030004ull, 8);                            // Version
  put(368, 368, 4);                                              // AppID
  put(372, 372, 4);                                              // ChannelID
  put(376, 0xC0A80101, 4);                                       // LoginIP 192.168.1.1
  put(380, 0x0A000001, 4);                                       // LastLoginIP 10.0.0.1
  put(384, 384, 4);                                              // MoneyRoomID
  for (size_t i = 0; i < 8; ++i) put(388 + 2 * i, 2024 + i, 2);  // LastLogOut
  for (size_t i = 0; i < 8; ++i) put(404 + 2 * i, 3000 + i, 2);  // VIPEnd
  put(420, 0x738B, 2);                                           // RealName "王"
  put(490, 'r', 2);                                              // its last unit
  put(492, '1', 1);                                              // MobilePhone
  put(507, '9', 1);
  put(508, '3', 1);  // IDCard
  put(525, 'X', 1);
  put(526, 0x00112233, 4);  // CityID, unaligned
  put(530, 530, 2);         // JoinRoomCount
  put(532, 1, 1);           // HasSecPSW
  put(533, 2, 1);           // Disconnect

  const RespUser u = ReadRespUser(b);
  EXPECT_EQ(u.UInfo.UserMoney, 0x0102030405060708ll);
  EXPECT_EQ(u.UInfo.BankMoney, -256);
  EXPECT_EQ(u.UInfo.UserID, 90011u);
  EXPECT_EQ(u.UInfo.XZMoney, 21u);
  EXPECT_EQ(u.UInfo.Lottery, 24u);
  EXPECT_EQ(u.UInfo.Prestige, 28u);
  EXPECT_EQ(u.UInfo.UserType, 3);
  EXPECT_EQ(u.UInfo.UserFrom, 4);
  EXPECT_EQ(u.UInfo.ClientType, 0x0506);
  EXPECT_EQ(u.UInfo.AvatarID, 36u);
  EXPECT_EQ(u.UInfo.ClothID, 40u);
  EXPECT_EQ(u.UInfo.VIPValue, 44u);
  EXPECT_EQ(u.UInfo.ChatLimit, -2);
  EXPECT_EQ(u.UInfo.UserTireTime, 52u);
  EXPECT_EQ(u.UInfo.Sex, 1);
  EXPECT_EQ(u.UInfo.Reserve, (std::array<uint8_t, 3>{0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(UTF16ToString(u.UInfo.NickName), "中a");
  EXPECT_EQ(u.UInfo.Reserved, 132u);
  EXPECT_EQ(u.UInfo.Ext[0], -1);
  EXPECT_EQ(u.UInfo.Ext[23], 228);
  EXPECT_EQ(u.UInfo.AvaterImgPath[0], 'p');
  EXPECT_EQ(u.UInfo.AvaterImgPath[1], '/');
  EXPECT_EQ(u.UInfo.AvaterImgPath[127], 'z');
  EXPECT_EQ(u.Version, 0x0001000200030004ull);
  EXPECT_EQ(u.AppID, 368u);
  EXPECT_EQ(u.ChannelID, 372u);
  EXPECT_EQ(u.LoginIP, 0xC0A80101u);
  EXPECT_EQ(u.LastLoginIP, 0x0A000001u);
  EXPECT_EQ(u.MoneyRoomID, 384u);
  EXPECT_EQ(u.LastLogOut, (SystemTime{2024, 2025, 2026, 2027, 2028, 2029, 2030, 2031}));
  EXPECT_EQ(u.VIPEnd, (SystemTime{3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007}));
  EXPECT_EQ(u.RealName[0], 0x738B);
  EXPECT_EQ(u.RealName[35], 'r');
  EXPECT_EQ(u.MobilePhone[0], '1');
  EXPECT_EQ(u.MobilePhone[15], '9');
  EXPECT_EQ(u.IDCard[0], '3');
  EXPECT_EQ(u.IDCard[17], 'X');
  EXPECT_EQ(u.CityID, 0x00112233u);
  EXPECT_EQ(u.JoinRoomCount, 530);
  EXPECT_EQ(u.HasSecPSW, 1);
  EXPECT_EQ(u.Disconnect, 2);
  // The writer gives the same bytes back.
  EXPECT_EQ(WriteRespUser(u), b);
}

TEST(HandlerHelpers, VersionAndTexts) {
  EXPECT_EQ(VersionStr(0), "0.0.0.0");
  EXPECT_EQ(VersionStr(0xFFFF000000000001ull), "65535.0.0.1");
  EXPECT_EQ(VersionStr(0x0001000200030004ull), "1.2.3.4");
  struct Case {
    std::string in;
    gp::Bytes want;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {0x61, 0x00}},
      {"中", {0x2D, 0x4E}},
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // a surrogate pair
      {"\xFF", {0xFD, 0xFF}},                          // invalid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(StringToUTF16Bytes(c.in), c.want) << c.in;
}

TEST(HandlerHelpers, ParameterReaders) {
  Engine e(nullptr, Settings{});
  const Params p{{"a", "+5"},
                 {"b", "-1"},
                 {"c", "12x"},
                 {"d", " 3"},
                 {"e", "99999999999999999999"},
                 {"f", "70000"},
                 {"g", "18446744073709551615"}};
  handleContext ctx(e, p, nullptr);
  EXPECT_EQ(ctx.PGetInt64("a"), 5);
  EXPECT_EQ(ctx.PGetUint32("b"), 0xFFFFFFFFu);
  EXPECT_EQ(ctx.PGetUint16("b"), 0xFFFF);
  EXPECT_EQ(ctx.PGetInt64("c"), 0);
  EXPECT_EQ(ctx.PGetInt64("d"), 0);
  EXPECT_EQ(ctx.PGetInt64("e"), 0);
  EXPECT_EQ(ctx.PGetInt64("missing"), 0);
  EXPECT_EQ(ctx.PGetInt16("f"), static_cast<int16_t>(70000));
  EXPECT_EQ(ctx.PGetUint64("g"), UINT64_MAX);
  EXPECT_EQ(ctx.PGetUint64("b"), 0u);
  EXPECT_EQ(ctx.OPGet(14), 0);
}

}  // namespace
}  // namespace kovo::platformsdk::handler
