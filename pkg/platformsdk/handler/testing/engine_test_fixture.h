// The fixture of the engine's tests: the fake platform with two gateways and the center link,
// the links as the service hands them out, and the table rows of the request tests (one file per
// request family), with the run that checks each row.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"
#include "tests/fakes/platform/servers.h"

namespace kovo::platformsdk::handler::engine_test {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
using namespace std::chrono_literals;

inline constexpr uint32_t kOwnID = 9001;
inline constexpr uint16_t kUserServer = 3001;
inline constexpr uint16_t kHall = 101;  // served by gateway 0
inline constexpr uint16_t kGame = 201;  // served by gateway 1
inline constexpr const char* kSession = "00112233445566778899aabbccddeeff";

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

struct Row;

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
    engine_ = std::make_shared<Engine>(links_, settings, messages_);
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
    SocketPtr s = gp::Socket::NewSocket(*fd, messages_);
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

  // Runs each row through the engine and checks what the caller and the peers see of it.
  void RunRows(const std::vector<Row>& rows);

  fp::FakePlatform fake_;
  std::shared_ptr<TestLinks> links_;
  std::shared_ptr<Engine> engine_;
  // The message table of the links, shared by every engine the test makes.
  std::shared_ptr<gp::MessageTable> messages_ = std::make_shared<gp::MessageTable>();
  std::vector<SocketPtr> sockets_;
  std::vector<std::thread> threads_;
};

inline Params UserParams(std::string id = "1001") {
  return {{"id", std::move(id)}, {"code", kSession}, {"hallid", "101"}};
}

template <class T>
const T* As(const Result& r) {
  return std::get_if<T>(&r.value);
}

inline std::string ErrText(const Result& r) { return r.err ? r.err->text() : ""; }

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

inline fp::Script With(fp::Fault f, size_t short_len = 0) {
  fp::Script s;
  s.fault = f;
  s.short_len = short_len;
  return s;
}
inline fp::Script Result_(uint32_t result) {
  fp::Script s;
  s.result = result;
  return s;
}
inline fp::Script Body(gp::Bytes b) {
  fp::Script s;
  s.body = std::move(b);
  return s;
}

inline void ExpectErr(const Result& r, const std::string& want) {
  const std::string got = ErrText(r);
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
  } else {
    EXPECT_EQ(got, want);
  }
}

inline void EngineTest::RunRows(const std::vector<Row>& rows) {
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

}  // namespace kovo::platformsdk::handler::engine_test
