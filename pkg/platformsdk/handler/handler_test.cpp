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
constexpr uint16_t kHall = 101;   // served by gateway 0
constexpr uint16_t kGame = 201;   // served by gateway 1
constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The links of the service as the gateway manager and the center link would hand them out.
class TestLinks : public Links {
 public:
  uint32_t ServerID() const override { return kOwnID; }
  std::expected<MsgBaseRoute, lib::Error> UserRoute() const override {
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
  std::expected<void, lib::Error> Broadcast(Message msg) const override {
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
    gp::ClearHandlersForTest();
    gp::ClearRouteMsgsForTest();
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
    Settings settings;
    settings.req_timeout = 400ms;
    engine_ = std::make_shared<Engine>(links_, settings);
    engine_->RegisterAll();
    ResetUsers();
  }

  void TearDown() override {
    EXPECT_EQ(engine_->PendingForTest(), 0u);
    EXPECT_EQ(engine_->Waiting(), 0);
    for (auto& s : sockets_) s->Close();
    for (auto& t : threads_) t.join();
    gp::ClearHandlersForTest();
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
    s->SetContext(static_cast<uint32_t>(index + 1));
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

struct Row {
  const char* rule;
  std::string name;
  Params params;
  std::optional<Opdata> op;
  uint16_t script_id = 0;
  fp::Script script;
  uint16_t want_req = 0;  // the request id the peers see; 0: nothing is sent
  std::map<std::string, std::string> want_fields;
  int want_link = -1;  // -1: any link
  int want_to = -1;
  int want_type = -1;
  std::string want_err;  // exact; a trailing '*' compares the front only
  std::function<void(const Result&)> check;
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
      {"user record from the hall", "/user", UserParams(), {}, 0, {}, 0x562C,
       {{"UserID", "1001"}, {"CacheTime", "0"}, {"GUID", kSession}, {"Flag", "0"}, {"size", "25"}},
       0, kHall, 5, "",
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
      {"multi-part reply", "/user", UserParams(), {}, 0x562C, padded, 0x562C, {}, 0, kHall, 5, "",
       [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 20000u); }},
      {"compressed multi-part reply", "/user", UserParams(), {}, 0x562C, routed_flag, 0x562C, {},
       0, kHall, 5, "", [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 9000u); }},
      {"user not on the hall", "/user", UserParams("1003"), {}, 0, {}, 0x562C, {}, 0, kHall, 5,
       "user not exist"},
      {"user returned undelivered", "/user", UserParams(), {}, 0x562C, With(fp::Fault::kEcho),
       0x562C, {}, 0, kHall, 5, "user not exist"},
      {"short user record", "/user", UserParams(), {}, 0x562C, With(fp::Fault::kShort, 3), 0x562C,
       {}, 0, kHall, 5, "failed to decode response data: unexpected EOF, body: [232 3 0]"},
      {"empty user record", "/user", UserParams(), {}, 0x562C, Body({}), 0x562C, {}, 0, kHall, 5,
       "failed to decode response data: EOF, body: []"},
      {"user id 0 before hall 0", "/user", {{"id", "0"}, {"hallid", "0"}}, {}, 0, {}, 0, {}, -1,
       -1, -1, "[/user] failed to get message body: userid invalid"},
      {"user id over 32 bits", "/user", UserParams("4294968297"), {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user] failed to get message body: userid invalid"},
      {"code of 31", "/user", {{"id", "1"}, {"code", std::string(31, 'a')}}, {}, 0, {}, 0, {}, -1,
       -1, -1, "[/user] failed to get message body: code invalid"},
      {"code with g", "/user", {{"id", "1"}, {"code", std::string(31, 'a') + "g"}}, {}, 0, {}, 0,
       {}, -1, -1, -1, "[/user] failed to get message body: code invalid"},
      {"hall 0", "/user", {{"id", "1"}, {"code", kSession}, {"hallid", "0"}}, {}, 0, {}, 0, {}, -1,
       -1, -1, "[/user] failed to get route message: hallid invalid"},
      {"hall 65536", "/user", {{"id", "1"}, {"code", kSession}, {"hallid", "65536"}}, {}, 0, {}, 0,
       {}, -1, -1, -1, "[/user] failed to get route message: hallid invalid"},
      {"hall -1", "/user", {{"id", "1"}, {"code", kSession}, {"hallid", "-1"}}, {}, 0, {}, 0, {},
       -1, -1, -1, "[/user] failed to get route message: hallid invalid"},
      {"hall without gateway", "/user", {{"id", "1"}, {"code", kSession}, {"hallid", "65535"}}, {},
       0, {}, 0, {}, -1, -1, -1, "[/user] socket not exist"},
      // "/user/getinfo"
      {"login state by id", "/user/getinfo", {{"id", "1001"}, {"dump", "x"}}, {}, 0, {}, 0x54F3,
       {{"ID", "1001"}, {"size", "4"}}, -1, kUserServer, 3, "",
       [](const Result& r) {
         const RespLoginData* d = As<RespLoginData>(r);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->ID, 1001u);
         EXPECT_EQ(d->HallServer, kHall);
         EXPECT_EQ(d->IP, 0x7F000001u);
         EXPECT_EQ(VersionStr(d->Version), "1.2.3.4");
         EXPECT_EQ(UUID{d->Session}.Str(), kSession);
       }},
      {"login state by session", "/user/getinfo", {{"id", ""}, {"sessionid", kSession}}, {}, 0, {},
       0x54F3, {{"Session", kSession}, {"size", "16"}}, -1, kUserServer, 3, "",
       [](const Result& r) { EXPECT_NE(As<RespLoginData>(r), nullptr); }},
      {"offline user", "/user/getinfo", {{"id", "1003"}}, {}, 0, {}, 0x54F3, {}, -1, kUserServer,
       3, "user not exist"},
      {"login state under 4 bytes", "/user/getinfo", {{"id", "1001"}}, {}, 0x54F3,
       With(fp::Fault::kShort, 3), 0x54F3, {}, -1, -1, -1, "user not exist"},
      {"login state of 10 bytes", "/user/getinfo", {{"id", "1001"}}, {}, 0x54F3,
       With(fp::Fault::kShort, 10), 0x54F3, {}, -1, -1, -1,
       "failed to decode response data: unexpected EOF"},
      {"login state returned", "/user/getinfo", {{"id", "1001"}}, {}, 0x54F3,
       With(fp::Fault::kEcho), 0x54F3, {}, -1, -1, -1,
       "[/user/getinfo] the message sent to server was returned: dst 3001, *"},
      {"id 0 does not fall back", "/user/getinfo", {{"id", "0"}, {"sessionid", kSession}}, {}, 0,
       {}, 0, {}, -1, -1, -1, "[/user/getinfo] failed to get message body: param id error"},
      {"neither id nor session", "/user/getinfo", {}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/getinfo] failed to get message body: sessionid invalid()"},
      {"session of bad digits", "/user/getinfo", {{"sessionid", std::string(31, '0') + "g"}}, {},
       0, {}, 0, {}, -1, -1, -1,
       "[/user/getinfo] failed to get message body: sessionid invalid(encoding/hex: invalid byte: "
       "U+0067 'g')"},
      // "/user/opdata"
      {"prop operation", "/user/opdata", {{"id", "1001"}, {"code", kSession}, {"hallid", "101"},
       {"key", "k1"}}, Opdata{{14, 50}, {3, -2}}, 0, {}, 0x562E,
       {{"UserID", "1001"}, {"OpDataCount", "2"}, {"GUID", kSession}, {"Key", "k1"},
        {"entry.14", "50"}, {"entry.3", "-2"}, {"size", "84"}},
       0, kHall, 5, "",
       [](const Result& r) {
         const RespOpdata* m = As<RespOpdata>(r);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(*m, (RespOpdata{{14, 1050}, {3, -2}}));
         EXPECT_TRUE(r.body.empty());
       }},
      {"prop operation without a map", "/user/opdata", UserParams(), {}, 0, {}, 0x562E,
       {{"OpDataCount", "0"}, {"size", "60"}, {"Key", ""}}, 0, kHall, 5, ""},
      {"out of data keeps the map", "/user/opdata", UserParams(), Opdata{{14, -1}}, 0x562E,
       Result_(4), 0x562E, {}, 0, kHall, 5, "out of data",
       [](const Result& r) {
         const RespOpdata* m = As<RespOpdata>(r);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(*m, (RespOpdata{{14, 1000}}));
       }},
      {"result 1", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(1), 0x562E, {},
       0, kHall, 5, "tryagain"},
      {"result 2", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(2), 0x562E, {},
       0, kHall, 5, "unlogin"},
      {"result 3", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(3), 0x562E, {},
       0, kHall, 5, "session invalid"},
      {"result 5", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(5), 0x562E, {},
       0, kHall, 5, "in room"},
      {"result 6", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(6), 0x562E, {},
       0, kHall, 5, "unknow"},
      {"result 255", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E, Result_(255), 0x562E,
       {}, 0, kHall, 5, "unknow"},
      {"count beyond the entries keeps those present", "/user/opdata", UserParams(),
       Opdata{{14, 5}, {7, 1}}, 0x562E, count_claims_more, 0x562E, {}, 0, kHall, 5, "",
       [](const Result& r) {
         const RespOpdata* m = As<RespOpdata>(r);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(*m, (RespOpdata{{14, 1005}, {7, 1}}));
       }},
      {"short prop reply", "/user/opdata", UserParams(), Opdata{{14, 1}}, 0x562E,
       With(fp::Fault::kShort, 44), 0x562E, {}, 0, kHall, 5,
       "failed to decode response data: unexpected EOF, body: [233 3 0 0 *"},
      {"prop refusal", "/user/opdata", {{"id", "1001"}, {"code", "xyz"}}, Opdata{{14, 1}}, 0, {},
       0, {}, -1, -1, -1, "[/user/opdata] failed to get message body: code invalid"},
      // "/user/opdataex"
      {"prop operation with game and daily", "/user/opdataex",
       {{"id", "1001"}, {"code", kSession}, {"hallid", "101"}, {"gameid", "9"}, {"daily", "7"},
        {"key", std::string(40, 'k')}},
       Opdata{{14, 10}}, 0, {}, 0x5632,
       {{"UserID", "1001"}, {"OpDataCount", "1"}, {"GameID", "9"}, {"Daily", "1"},
        {"Key", std::string(36, 'k')}, {"entry.14", "10"}, {"size", "80"}},
       0, kHall, 5, "",
       [](const Result& r) {
         const RespOpdata* m = As<RespOpdata>(r);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(*m, (RespOpdata{{14, 1010}}));
       }},
      {"one byte behind the entries", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632,
       save_time(1), 0x5632, {{"Daily", "0"}}, 0, kHall, 5, ""},
      {"two bytes behind the entries", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632,
       save_time(2), 0x5632, {}, 0, kHall, 5,
       "failed to decode response data(saveTime): unexpected EOF, body: [*"},
      {"fifteen bytes behind the entries", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632,
       save_time(15), 0x5632, {}, 0, kHall, 5,
       "failed to decode response data(saveTime): unexpected EOF, body: [*"},
      {"no save time", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632, save_time(0),
       0x5632, {}, 0, kHall, 5, ""},
      {"ex result 2", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632, Result_(2), 0x5632,
       {}, 0, kHall, 5, "unlogin"},
      {"short ex reply", "/user/opdataex", UserParams(), Opdata{{14, 1}}, 0x5632,
       With(fp::Fault::kShort, 52), 0x5632, {}, 0, kHall, 5,
       "failed to decode response data: unexpected EOF, body: [*"},
      // "/user/face"
      {"profile", "/user/face",
       {{"id", "1001"}, {"url", "http://a/1.png"}, {"nick", "昵称"}, {"sex", "257"},
        {"hdurl", "http://a/hd.png"}, {"hallid", "101"}},
       {}, 0, {}, 0x5010,
       {{"UserID", "1001"}, {"url", "http://a/1.png"}, {"nick", "昵称"}, {"sex", "1"},
        {"hdurl", "http://a/hd.png"}, {"size", "42"}},
       0, kHall, 5, ""},
      {"empty profile is 8 bytes", "/user/face", {{"hallid", "101"}}, {}, 0, {}, 0x5010,
       {{"UserID", "0"}, {"url", ""}, {"nick", ""}, {"sex", "0"}, {"size", "8"}}, 0, kHall, 5, ""},
      {"profile without hall", "/user/face", {{"id", "1"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/face] failed to get route message: hallid invalid"},
      // "/user/setcity"
      {"region", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}, {"city", "4403"}}, {}, 0,
       {}, 0x5013,
       {{"Zero", "0"}, {"Tag", "setcity"}, {"UserID", "1001"}, {"City", "4403"}, {"size", "20"}},
       0, kHall, 0, "",
       [](const Result& r) {
         ASSERT_NE(As<bool>(r), nullptr);
         EXPECT_TRUE(*As<bool>(r));
       }},
      {"region to server 0", "/user/setcity", {{"id", "1001"}, {"city", "1"}}, {}, 0, {}, 0x5013,
       {}, -1, 0, 0, ""},
      {"region in room", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}}, {}, 0x5013,
       Result_(5), 0x5013, {}, 0, kHall, 0, "user is in room"},
      {"region user not found", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}}, {}, 0x5013,
       Result_(6), 0x5013, {}, 0, kHall, 0, "this user cannot be found"},
      {"region unchanged", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}}, {}, 0x5013,
       Result_(7), 0x5013, {}, 0, kHall, 0, "unchanged"},
      {"region other code", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}}, {}, 0x5013,
       Result_(1), 0x5013, {}, 0, kHall, 0, "unknown"},
      {"region short reply", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}}, {}, 0x5013,
       With(fp::Fault::kShort, 3), 0x5013, {}, 0, kHall, 0, "unknown"},
      {"region answered as user request", "/user/setcity", {{"id", "1001"}, {"serverid", "101"}},
       {}, 0x5013, setcity_unlogin, 0x5013, {}, 0, kHall, 0, "unlogin"},
      {"region id 0", "/user/setcity", {{"serverid", "101"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/setcity] failed to get message body: id invalid"},
      {"region server over 16 bits", "/user/setcity", {{"id", "1"}, {"serverid", "65637"}}, {}, 0,
       {}, 0, {}, -1, -1, -1, "[/user/setcity] failed to get message body: serverid invalid"},
      // "/user/changetype"
      {"account type", "/user/changetype",
       {{"id", "1001"}, {"username", "GuestUser"}, {"userfrom", "3"}, {"is_tolvane", "1"},
        {"psw", "00112233445566778899AABBCCDDEEFF"}},
       {}, 0, {}, 0x5630,
       {{"UserID", "1001"}, {"UserName", "guestuser"}, {"Pwd", kSession}, {"UserType", "3"},
        {"ClientType", "1"}, {"size", "96"}},
       -1, kUserServer, 3, ""},
      {"password decoding stops at a bad pair", "/user/changetype",
       {{"id", "1001"}, {"username", name35}, {"psw", "0011zz" + std::string(26, 'f')}}, {}, 0, {},
       0x5630, {{"UserName", name35}, {"Pwd", "0011" + std::string(28, '0')}}, -1, -1, -1, ""},
      {"password not of 32", "/user/changetype",
       {{"id", "1001"}, {"username", "abcdef"}, {"psw", "0011"}}, {}, 0, {}, 0x5630,
       {{"Pwd", std::string(32, '0')}}, -1, -1, -1, ""},
      {"username of 5", "/user/changetype", {{"id", "1"}, {"username", "abcde"}}, {}, 0, {}, 0, {},
       -1, -1, -1, "[/user/changetype] failed to get message body: username invalid"},
      {"username of 36", "/user/changetype", {{"id", "1"}, {"username", name36}}, {}, 0, {}, 0, {},
       -1, -1, -1, "[/user/changetype] failed to get message body: username invalid"},
      {"account type id 0", "/user/changetype", {{"username", "abcdef"}}, {}, 0, {}, 0, {}, -1, -1,
       -1, "[/user/changetype] failed to get message body: userid invalid"},
      {"account type without user server", "/user/changetype",
       {{"id", "1"}, {"username", "abcdef"}, {"offline", "1"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/changetype] failed to get route message: user server not online"},
      // "/user/lock"
      {"lock state", "/user/lock", {{"id", "1001"}, {"state", "-1"}, {"kick", "5"}}, {}, 0, {},
       0x500C, {{"UserID", "1001"}, {"State", "-1"}, {"Kick", "1"}, {"size", "9"}}, -1,
       kUserServer, 3, ""},
      {"lock state id 0", "/user/lock", {{"state", "0"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/lock] failed to get message body: userid invalid"},
      // "/user/kick"
      {"room dissolving", "/user/kick", {{"id", "1001"}, {"roomid", "77"}, {"hallid", "101"}}, {},
       0, {}, 0x500D, {{"UserID", "1001"}, {"RoomID", "77"}, {"size", "8"}}, 0, kHall, 5, ""},
      {"room 0", "/user/kick", {{"id", "1001"}, {"hallid", "101"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/kick] failed to get message body: roomid invalid"},
      {"kick id 0 first", "/user/kick", {{"roomid", "0"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/kick] failed to get message body: userid invalid"},
      // "/system/msg"
      {"message to an online user", "/system/msg",
       {{"from", "0"}, {"to", "1001"}, {"type", "2"}, {"outlinesave", "1"}, {"tm", "1700000000"},
        {"client", "65535"}, {"nick", "sys"}, {"msg", "hello"}},
       {}, 0, {}, 0x5005,
       {{"FromUser", "0"}, {"ToUser", "1001"}, {"MsgType", "2147483650"},
        {"CreateTime", "2023-11-15 w3 6:13:20.0"}, {"ClientType", "65535"}, {"NickFrom", "sys"},
        {"Msg", "hello"}, {"size", "2150"}},
       0, kUserServer, 3, ""},
      {"message to everybody", "/system/msg", {{"to", "0"}, {"outlinesave", "1"}, {"msg", "hi"}},
       {}, 0, {}, 0x5005,
       {{"ToUser", "0"}, {"MsgType", "0"}, {"CreateTime", "0-0-0 w0 0:0:0.0"}}, -1, 0, 5, ""},
      {"outlinesave 2 leaves bit 31", "/system/msg",
       {{"to", "1001"}, {"type", "2"}, {"outlinesave", "2"}, {"tm", "-5"}, {"msg", "x"}}, {}, 0,
       {}, 0x5005, {{"MsgType", "2"}, {"CreateTime", "0-0-0 w0 0:0:0.0"}}, 0, kUserServer, 3, ""},
      {"message to an offline user", "/system/msg", {{"to", "1003"}, {"msg", "x"}}, {}, 0, {},
       0x5005, {{"ToUser", "1003"}}, -1, kUserServer, 3, ""},
      {"nick of 34 passes", "/system/msg", {{"nick", std::string(34, 'n')}, {"msg", "x"}}, {}, 0,
       {}, 0x5005, {{"NickFrom", std::string(34, 'n')}}, -1, 0, 5, ""},
      {"nick of 35", "/system/msg", {{"nick", name35}, {"msg", "x"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/system/msg] failed to get message body: nick invalid"},
      {"message of 1022 passes", "/system/msg", {{"msg", std::string(1022, 'm')}}, {}, 0, {},
       0x5005, {{"Msg", std::string(1022, 'm')}}, -1, 0, 5, ""},
      {"message of 1023", "/system/msg", {{"msg", std::string(1023, 'm')}}, {}, 0, {}, 0, {}, -1,
       -1, -1, "[/system/msg] failed to get message body: msg invalid"},
      {"empty message", "/system/msg", {{"to", "1001"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/system/msg] failed to get message body: msg invalid"},
      // "/user/command"
      {"client command", "/user/command",
       {{"userid", "1001"}, {"clienttype", "65535"}, {"cmd", "  go\t "}, {"hallid", "101"}}, {}, 0,
       {}, 0x5634, {{"UserID", "1001"}, {"ClientType", "65535"}, {"Cmd", "go\t"}, {"size", "10"}},
       0, kHall, 5, ""},
      {"command of blanks", "/user/command", {{"userid", "1001"}, {"cmd", "   "}}, {}, 0, {}, 0, {},
       -1, -1, -1, "[/user/command] failed to get message body: cmd invalid"},
      {"command of 8000", "/user/command", {{"userid", "1001"}, {"cmd", std::string(8000, 'c')}},
       {}, 0, {}, 0, {}, -1, -1, -1, "[/user/command] failed to get message body: cmd invalid"},
      // "/system/cmd"
      {"command to a game server", "/system/cmd",
       {{"servertype", "6"}, {"id", "201"}, {"cmd", "lua x"}}, {}, 0, {}, 0x5002,
       {{"ServerID", "201"}, {"Cmd", "lua x"}, {"Switch", "32"}, {"size", "16"}}, 1, kGame, 6, "",
       [](const Result& r) {
         ASSERT_NE(As<std::string>(r), nullptr);
         EXPECT_EQ(*As<std::string>(r), "done: lua x");
         EXPECT_EQ(r.body.size(), 514u);
       }},
      {"command without id awaits nothing", "/system/cmd", {{"servertype", "6"}, {"cmd", "c"}}, {},
       0, {}, 0x5002, {{"ServerID", "0"}, {"Switch", "0"}}, -1, 0, 6, "",
       [](const Result& r) { EXPECT_EQ(r.value.index(), 0u); }},
      {"command -1 keeps all ones", "/system/cmd", {{"id", "-1"}, {"cmd", "c"}}, {}, 0x5002,
       Body({0, 0, 'o', 0, 'k', 0}), 0x5002, {{"ServerID", "65535"}, {"Switch", "32"}}, -1, 65535,
       0, "", [](const Result& r) { EXPECT_EQ(*As<std::string>(r), "ok"); }},
      {"command to the center", "/system/cmd", {{"servertype", "2"}, {"id", "7"}, {"cmd", "lua"}},
       {}, 0, {}, 0x5002, {{"ServerID", "7"}}, 2, 7, 2, ""},
      {"command to a hall", "/system/cmd", {{"servertype", "5"}, {"id", "101"}, {"cmd", cmd1024}},
       {}, 0, {}, 0x5002, {{"Cmd", cmd1024}}, 0, kHall, 5, ""},
      {"command to an unserved hall", "/system/cmd",
       {{"servertype", "5"}, {"id", "999"}, {"cmd", "c"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/system/cmd] socket not exist"},
      {"command to an unserved game server goes anywhere", "/system/cmd",
       {{"servertype", "6"}, {"id", "999"}, {"cmd", "c"}}, {}, 0, {}, 0x5002, {}, -1, 999, 6, ""},
      {"command reply of 2 bytes", "/system/cmd", {{"servertype", "6"}, {"id", "201"}, {"cmd", "c"}},
       {}, 0x5002, Body({1, 0}), 0x5002, {}, 1, kGame, 6, "",
       [](const Result& r) { EXPECT_EQ(*As<std::string>(r), ""); }},
      {"command reply without zero unit", "/system/cmd",
       {{"servertype", "6"}, {"id", "201"}, {"cmd", "c"}}, {}, 0x5002, Body({1, 0, 'a', 0, 'b'}),
       0x5002, {}, 1, kGame, 6, "", [](const Result& r) { EXPECT_EQ(*As<std::string>(r), "a"); }},
      {"command of 1025", "/system/cmd", {{"id", "7"}, {"cmd", cmd1025}}, {}, 0, {}, 0, {}, -1, -1,
       -1, "[/system/cmd] failed to get message body: cmd invalid, size[0,1024]"},
      {"empty command", "/system/cmd", {{"id", "7"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/system/cmd] failed to get message body: cmd invalid, size[0,1024]"},
      {"command server over 16 bits", "/system/cmd", {{"id", "65536"}, {"cmd", "c"}}, {}, 0, {}, 0,
       {}, -1, -1, -1, "[/system/cmd] failed to get message body: serverid invalid"},
      // "/system/lockuser"
      {"platform lock taken", "/system/lockuser", {{"id", "1001"}, {"lock", "1"}, {"key", "abc"}},
       {}, 0, {}, 0x54F8,
       {{"UserID", "1001"}, {"Time", "10"}, {"Lock", "1"}, {"Key", "abc"}, {"size", "13"}}, -1,
       kUserServer, 3, "", [](const Result& r) { EXPECT_EQ(r.value.index(), 0u); }},
      {"platform lock freed", "/system/lockuser",
       {{"id", "1001"}, {"lock", "0"}, {"time", "5"}, {"key", "abc"}}, {}, 0, {}, 0x54F8,
       {{"Time", "5"}, {"Lock", "0"}}, -1, kUserServer, 3, ""},
      {"lock 256 awaits nothing", "/system/lockuser", {{"id", "1001"}, {"lock", "256"}}, {}, 0x54F8,
       With(fp::Fault::kNoReply), 0x54F8, {{"Lock", "0"}, {"Key", ""}}, -1, -1, -1, ""},
      {"lock returned", "/system/lockuser", {{"id", "1001"}, {"lock", "1"}}, {}, 0x54F8,
       With(fp::Fault::kEcho), 0x54F8, {}, -1, -1, -1,
       "[/system/lockuser] the message sent to server was returned: dst 3001, *"},
      {"lock id 0", "/system/lockuser", {{"lock", "1"}}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/system/lockuser] failed to get message body: userid invalid"},
      // "/user/count"
      {"online counts", "/user/count", {}, {}, 0, {}, 0x54F6, {{"size", "1"}}, -1, kUserServer, 3,
       "",
       [](const Result& r) {
         ASSERT_NE(As<std::string>(r), nullptr);
         EXPECT_EQ(*As<std::string>(r),
                   "{\"cached\":101,\"users\":202,\"pomraandroid\":303,\"pomraios\":404,"
                   "\"pomrapc\":505,\"pomraweb\":606,\"tolvaneandroid\":707,\"tolvaneios\":808,"
                   "\"tolvanepc\":909,\"tolvaneweb\":1010}");
       }},
      {"short counts", "/user/count", {}, {}, 0x54F6, With(fp::Fault::kShort, 39), 0x54F6, {}, -1,
       -1, -1, "failed to decode response data: unexpected EOF"},
      // "/system/lockroom"
      {"room locks", "/system/lockroom", {{"room", "88"}, {"join", "5"}, {"startgame", "0"}}, {}, 0,
       {}, 0x500A, {{"RoomID", "88"}, {"LockJoin", "1"}, {"LockStartGame", "0"}, {"size", "6"}},
       -1, 0, 6, ""},
      {"room locks to server -1", "/system/lockroom",
       {{"room", "-1"}, {"startgame", "x"}, {"serverid", "-1"}}, {}, 0, {}, 0x500A,
       {{"RoomID", "4294967295"}, {"LockJoin", "0"}, {"LockStartGame", "0"}}, -1, 65535, 6, ""},
      {"room server over 16 bits", "/system/lockroom", {{"serverid", "65536"}}, {}, 0, {}, 0, {},
       -1, -1, -1, "[/system/lockroom] failed to get message body: serverid invalid"},
      {"unknown request", "/user/none", {}, {}, 0, {}, 0, {}, -1, -1, -1,
       "[/user/none] api not exist"},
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
    if (row.want_link >= 0) EXPECT_EQ(got->link, row.want_link);
    ASSERT_TRUE(got->frame.route.has_value());
    EXPECT_EQ(got->frame.route->from, kOwnID);
    if (row.want_to >= 0) EXPECT_EQ(got->frame.route->to, row.want_to);
    if (row.want_type >= 0) EXPECT_EQ(got->frame.route->type, row.want_type);
    EXPECT_EQ(engine_->PendingForTest(), 0u);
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
  Settings s;
  s.req_timeout = 0ms;
  engine_ = std::make_shared<Engine>(links_, s);
  engine_->RegisterAll();
  // No reply at all, so the outcome does not depend on whether a reply could beat a zero wait.
  fake_.SetScript(0x54F6, With(fp::Fault::kNoReply));
  ExpectErr(engine_->Call("/user/count", {}), "[/user/count] message response timeout: *");
}

TEST_F(EngineTest, LateReplyGoesToNobody) {
  fp::Script late = With(fp::Fault::kLate);
  late.delay = 600ms;  // past the 400 ms time-out
  fake_.SetScript(0x562C, late);
  ExpectErr(engine_->Call("/user", UserParams("1001")), "[/user] message response timeout: *");
  EXPECT_EQ(engine_->PendingForTest(), 0u);
  // The first reply comes in while the second caller waits for its own, slower one: the second
  // caller gets its own record, never the one meant for the first.
  late.delay = 350ms;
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
  Settings s;
  s.req_timeout = 10s;  // the close, not the time-out, must end the wait
  engine_ = std::make_shared<Engine>(links_, s);
  engine_->RegisterAll();
  fake_.SetScript(0x562C, With(fp::Fault::kClose));
  ExpectErr(engine_->Call("/user", UserParams()), "[/user] conn closed: *");
  EXPECT_EQ(engine_->PendingForTest(), 0u);
  EXPECT_EQ(engine_->Waiting(), 0);
  // The link is gone: the next request fails to send.
  ASSERT_TRUE(links_->gateways[0]->GetChReplyStop().WaitFor(5s));
  ExpectErr(engine_->Call("/user", UserParams()),
            "[/user] failed to send message to center server: *");
}

TEST_F(EngineTest, ConcurrentCallersGetTheirOwnReplies) {
  constexpr int kCallers = 32;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string id = i % 2 ? "1001" : "1002";
      for (int k = 0; k < 20; ++k) {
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
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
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
  const Params p{{"a", "+5"}, {"b", "-1"}, {"c", "12x"}, {"d", " 3"}, {"e", "99999999999999999999"},
                 {"f", "70000"}, {"g", "18446744073709551615"}};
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
