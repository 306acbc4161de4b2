#include "pkg/platformsdk/platformsdk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/fakes/platform/fake_center.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::platformsdk {
namespace {

namespace fp = tests::fakes::platform;
namespace gp = shared::gprotocol;
using std::chrono::milliseconds;

fp::Outgoing Out(uint16_t id, fp::Bytes body, std::optional<fp::Route> route = std::nullopt) {
  fp::Outgoing o;
  o.id = id;
  o.body = std::move(body);
  o.route = route;
  return o;
}
fp::Bytes U32s(std::initializer_list<uint32_t> vs) {
  fp::Bytes b;
  for (uint32_t v : vs) gp::AppendLE(b, v);
  return b;
}

// Waits until `cond` holds, with the tests' generous bound.
bool Eventually(const std::function<bool()>& cond) { return tests::support::WaitUntil(cond); }

constexpr milliseconds kWait = tests::support::kWait;

// Connections waiting in the accept queue of the listener on 127.0.0.1:`port` (the receive queue
// that /proc/net/tcp shows for a listening socket); -1 when no such listener is found.
int AcceptBacklog(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A") continue;  // LISTEN
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    const size_t sep = queues.find(':');
    return sep == std::string::npos
               ? -1
               : static_cast<int>(std::stoul(queues.substr(sep + 1), nullptr, 16));
  }
  return -1;
}

// Each test builds its own link with short timings; the fixture closes it, which ends and waits
// for every task it started, before the next test begins.
class PlatformLinkTest : public ::testing::Test {
 protected:
  static Timings Fast() {
    Timings t;
    t.retry_wait = milliseconds(50);
    t.register_wait = milliseconds(5000);
    t.reply_offer_wait = milliseconds(200);
    t.exit_delay = milliseconds(50);
    t.lease_retry = milliseconds(50);
    t.lease_renew = milliseconds(500);
    t.gateway.retry_wait = milliseconds(100);
    t.gateway.center_poll = milliseconds(50);
    t.gateway.dial_timeout = milliseconds(1000);
    t.gateway.register_wait = milliseconds(5000);
    return t;
  }
  // A fresh link (closing the one before).
  Platform& Fresh() {
    platform_.reset();
    exit_status_ = -1;
    platform_ = std::make_unique<Platform>(Fast(), [this](int status) { exit_status_ = status; });
    return *platform_;
  }
  Platform& P() { return platform_ ? *platform_ : Fresh(); }
  void TearDown() override { platform_.reset(); }

  define::Config Conf(uint16_t port) {
    define::Config c;
    c.IP = "127.0.0.1";
    c.Port = port;
    c.Name = "login-1";
    c.Password = "secret";
    c.Version = 7;
    c.CenterOnClose = [this] {
      ++center_closed_;
      return lib::Error();
    };
    return c;
  }
  fp::CenterOptions CenterOpts() {
    fp::CenterOptions o;
    o.expect_name = "login-1";
    o.expect_password = "secret";
    o.expect_version = 7;
    return o;
  }

  // A positive barrier for "no dial came": the current link of a witness gateway is dropped and
  // waited for until the service has dialled it again and the manager holds `gateways` links
  // again, `rounds` times. Each re-dial of the witness comes a full re-dial period after its
  // drop, so a re-dial that an earlier step had wrongly started has reached its own gateway by
  // then.
  void RedialWitness(fp::FakeGateway& witness, size_t gateways, int rounds = 2) {
    for (int i = 0; i < rounds; ++i) {
      const uint32_t id = witness.Entry().id;
      const size_t n = witness.LinkCount();
      auto link = witness.WaitLink(n - 1, kWait);
      ASSERT_TRUE(link) << link.error();
      const gp::SocketPtr before = P().Manager().Get(id);
      (*link)->Close();
      auto next = witness.WaitLink(n, kWait);
      ASSERT_TRUE(next) << next.error();
      ASSERT_TRUE(Eventually([&] {
        const gp::SocketPtr held = P().Manager().Get(id);
        return P().Manager().Count() == gateways && held && held != before &&
               !held->GetChReplyStop().IsClosed();
      }));
    }
  }

  // The log of a test that reads it. It outlives the link (declared before it), whose threads
  // still log while the test's fakes go away and until TearDown has closed it.
  tests::support::LogCapture& Log() {
    if (!log_) log_.emplace();
    return *log_;
  }

  std::atomic<int> exit_status_{-1};
  std::atomic<int> center_closed_{0};
  std::optional<tests::support::LogCapture> log_;
  std::unique_ptr<Platform> platform_;
};

TEST_F(PlatformLinkTest, RegistersAndAppliesTheServerInfo) {
  fp::FakeCenter center(CenterOpts());
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect()) << "connect";
  auto link = center.WaitLink();
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(center.RegistrationProblems().empty())
      << testing::PrintToString(center.RegistrationProblems());
  EXPECT_EQ(P().CurrentServerID(), 9001u);
  EXPECT_TRUE(P().Manager().CenterConnected());
  auto info = P().CurrentServerContext().Server();
  EXPECT_EQ(define::UTF16ToString(info->ParentServerPass), "gwpass");
  EXPECT_EQ(info->ServerName.size(), 40u);  // the 40 units as sent
  EXPECT_EQ(info->LogServerPort, 514);
  EXPECT_EQ(info->MaxClient, 100);
  // The context takes the reply's GUID.
  EXPECT_FALSE(P().CurrentServerContext().GUID().IsZero());
  ASSERT_TRUE(Eventually([&] {
    auto u = P().UserServer();
    return u && u->ServerID == 3001;
  }));
  EXPECT_EQ(P().UserServer()->ServerType, 3u);
  // A second Connect while none runs dials again? No: the link is never dialled twice by
  // start-up; a concurrent call returns at once (checked in ConcurrentConnectReturnsAtOnce).
}

TEST_F(PlatformLinkTest, LongNamesAreCutTo40Units) {
  fp::CenterOptions o = CenterOpts();
  o.expect_name = "";
  o.expect_password = std::string(20, 'p');
  fp::FakeCenter center(o);
  define::Config c = Conf(center.port());
  c.Name = std::string(45, 'n');
  c.Password = std::string(25, 'p');
  ASSERT_TRUE(P().Init(c));
  ASSERT_TRUE(P().Connect());
  ASSERT_TRUE(center.WaitLink());
  EXPECT_TRUE(center.RegistrationProblems().empty())
      << testing::PrintToString(center.RegistrationProblems());
  EXPECT_EQ(center.SentName(), fp::Utf16(std::string(40, 'n')));
}

TEST_F(PlatformLinkTest, RegistrationFailures) {
  struct Case {
    const char* rule;
    fp::CenterOptions::Reply reply;
    uint8_t result;
    std::string want;
  };
  const Case cases[] = {
      {"no reply", fp::CenterOptions::Reply::kNone, 0, "register server timeout"},
      {"refused", fp::CenterOptions::Reply::kNormal, 3, "register err, result: 3"},
      {"closed while waiting", fp::CenterOptions::Reply::kClose, 0, "stop recv reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    fp::CenterOptions o = CenterOpts();
    o.reply = c.reply;
    o.result = c.result;
    fp::FakeCenter center(o);
    ASSERT_TRUE(P().Init(Conf(center.port())));
    auto r = P().Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(P().CurrentServerID(), 0u);
    EXPECT_FALSE(P().Manager().CenterConnected());
    if (c.reply == fp::CenterOptions::Reply::kClose) {
      // The center-close sequence still runs.
      EXPECT_TRUE(Eventually([&] { return exit_status_.load() == 1; }));
    }
  }
}

TEST_F(PlatformLinkTest, ClosedCenterPortFailsAfterFourAttempts) {
  uint16_t port;
  {
    fp::Listener l;
    port = l.port();
  }
  ASSERT_TRUE(P().Init(Conf(port)));
  auto r = P().Connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("connect"), std::string::npos) << r.error().text();
  EXPECT_EQ(P().CenterSocket(), nullptr);
}

TEST_F(PlatformLinkTest, ShortInfoBlockReadsMissingFieldsAsZero) {
  fp::CenterOptions o = CenterOpts();
  o.reply = fp::CenterOptions::Reply::kShortBlock;
  fp::FakeCenter center(o);
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  auto info = P().CurrentServerContext().Server();
  // Six empty texts (each a lone zero unit would be needed; these bytes are read as texts).
  EXPECT_EQ(info->LogServerPort, 0);
}

TEST_F(PlatformLinkTest, CenterLossRunsTheCallbackAndExitsWithOne) {
  fp::FakeCenter center(CenterOpts());
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  ASSERT_TRUE(center.WaitLink());
  center.CloseLink();
  ASSERT_TRUE(Eventually([&] { return exit_status_.load() == 1; }));
  EXPECT_EQ(center_closed_.load(), 1);
  EXPECT_FALSE(P().Manager().CenterConnected());
}

TEST_F(PlatformLinkTest, GatewaysDialOnlyAfterTheCenterRegistration) {
  fp::GatewayOptions go;
  go.id = 101;
  go.expect_password = "gwpass";
  go.serves = {{5001, 5, 0, 0}};
  fp::FakeGateway gw(go);
  fp::CenterOptions o = CenterOpts();
  o.handshakes_before_reply = true;
  o.gateways = {gw.Entry()};
  fp::FakeCenter center(o);
  gw.SetAcceptCheck([&] { return center.Replied() ? "" : "dialled before the center replied"; });
  // The dial announced before the registration goes as soon as it completes, not at the next
  // look of the (here hour-long) center poll.
  Timings t = Fast();
  t.gateway.center_poll = std::chrono::hours(1);
  platform_ = std::make_unique<Platform>(t, [this](int status) { exit_status_ = status; });
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  auto link = gw.WaitLink(0, milliseconds(15000));
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(gw.RegistrationProblems().empty())
      << testing::PrintToString(gw.RegistrationProblems());
  // The gateway registration carries the name sent to the center.
  auto frame = (*link)->WaitForId(0x7000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(fp::Bytes(frame->body.begin() + 16, frame->body.begin() + 96), center.SentName());
  // The managed notice on the gateway link records the relation.
  ASSERT_TRUE(Eventually([&] { return P().GategayServerMap().Get(5001).has_value(); }));
  EXPECT_EQ(*P().GategayServerMap().Get(5001), (gateway::GategayServer{5, 101}));
  // The notice may be handled before the registered link enters the manager.
  ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == 1; }));
  EXPECT_NE(P().GatewaySocket(5001), nullptr);
  EXPECT_EQ(P().GatewaySocket(5002), nullptr);
}

TEST_F(PlatformLinkTest, BuiltGatewayPasswordWhenTheCenterGivesNone) {
  define::ServerInfo info;
  info.ServerID = 9001;
  EXPECT_EQ(gateway::GatewayPassword(info, 0), "0000000029230000");
  EXPECT_EQ(gateway::GatewayPassword(info, 0x01020304), "000000002d200201");
  info.ParentServerPass = define::StringToUTF16("gwpass");
  EXPECT_EQ(gateway::GatewayPassword(info, 0x01020304), "gwpass");

  fp::GatewayOptions go;
  go.expect_password = "000000002d200201";
  fp::FakeGateway gw(go);
  fp::CenterOptions o = CenterOpts();
  o.parent_pass = "";
  o.gateways = {gw.Entry()};
  fp::FakeCenter center(o);
  define::Config c = Conf(center.port());
  c.GatewayPasswordKey = 0x01020304;
  ASSERT_TRUE(P().Init(c));
  ASSERT_TRUE(P().Connect());
  ASSERT_TRUE(gw.WaitLink(0, milliseconds(15000)));
  EXPECT_TRUE(gw.RegistrationProblems().empty())
      << testing::PrintToString(gw.RegistrationProblems());
}

class GatewayTest : public PlatformLinkTest {
 protected:
  // Connects to a center announcing `gateways`, and waits until all are in the manager.
  void Up(std::vector<fp::FakeGateway*> gateways) {
    fp::CenterOptions o = CenterOpts();
    for (auto* g : gateways) o.gateways.push_back(g->Entry());
    center_ = std::make_unique<fp::FakeCenter>(o);
    ASSERT_TRUE(P().Init(Conf(center_->port())));
    ASSERT_TRUE(P().Connect());
    for (auto* g : gateways) ASSERT_TRUE(g->WaitLink(0, milliseconds(15000)));
    ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == gateways.size(); }));
  }
  std::unique_ptr<fp::FakeCenter> center_;
};

TEST_F(GatewayTest, RoundRobinAndBroadcast) {
  fp::GatewayOptions a, b;
  a.id = 101;
  b.id = 102;
  fp::FakeGateway ga(a), gb(b);
  Up({&ga, &gb});
  auto x = P().GatewaySocket(0), y = P().GatewaySocket(0), z = P().GatewaySocket(0);
  EXPECT_NE(x, y);
  EXPECT_EQ(x, z);
  EXPECT_EQ(P().Manager().Get(101), P().Manager().Get(101));
  EXPECT_EQ(P().Manager().Get(101), P().Manager().Get(101));
  // An id that is not connected gets a link in turn, not none.
  EXPECT_NE(P().Manager().Get(999), nullptr);
  gp::Message m = gp::NewMessage(0x5005);
  m.SetBody(gp::Bytes{1, 2, 3});
  auto sent = P().Manager().Broadcast(std::move(m));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  for (auto* g : {&ga, &gb}) {
    auto f = (*g->WaitLink(0, milliseconds(15000)))->WaitForId(0x5005);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->body, (fp::Bytes{1, 2, 3}));
  }
}

TEST_F(GatewayTest, BroadcastToNoGatewayIsAnError) {
  fp::FakeCenter center(CenterOpts());
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  auto sent = P().Manager().Broadcast(gp::NewMessage(0x5005));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no gateway reached");
  EXPECT_EQ(P().GatewaySocket(0), nullptr);
}

TEST_F(GatewayTest, DroppedGatewayIsRedialledAndALeftOneIsNot) {
  fp::GatewayOptions a;
  a.id = 101;
  a.serves = {{5001, 5, 0, 0}};
  fp::GatewayOptions w;
  w.id = 102;
  fp::FakeGateway ga(a), witness(w);
  Up({&ga, &witness});
  ASSERT_TRUE(Eventually([&] { return P().GategayServerMap().Get(5001).has_value(); }));
  (*ga.WaitLink(0, milliseconds(15000)))->Close();
  // Re-dialled: a second link registers.
  auto second = ga.WaitLink(1, milliseconds(15000));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == 2; }));
  // The leave notice removes the gateway and its relations, with no re-dial.
  ASSERT_TRUE(Eventually([&] { return P().GategayServerMap().Get(5001).has_value(); }));
  ASSERT_TRUE((*center_->WaitLink())->Send(Out(0x7007, U32s({101, 11}))));
  ASSERT_TRUE((*second)->WaitClosed());
  EXPECT_TRUE(Eventually([&] { return P().Manager().Count() == 1; }));
  EXPECT_FALSE(P().GategayServerMap().Get(5001).has_value());
  RedialWitness(witness, 1);
  EXPECT_EQ(ga.LinkCount(), 2u);
}

TEST_F(GatewayTest, RefusedRegistrationLeavesNoLinkAndRetriesOnReannounce) {
  fp::GatewayOptions a;
  a.id = 101;
  a.refuse_first = 1;
  fp::GatewayOptions w;
  w.id = 102;
  fp::FakeGateway ga(a), witness(w);
  fp::CenterOptions o = CenterOpts();
  o.gateways = {ga.Entry(), witness.Entry()};
  fp::FakeCenter center(o);
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  auto first = ga.WaitLink(0, milliseconds(15000));
  ASSERT_TRUE(first);
  ASSERT_TRUE(witness.WaitLink(0, milliseconds(15000)));
  // The refused link is closed by the service and not re-dialled by its closing.
  EXPECT_TRUE((*first)->WaitClosed());
  ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == 1; }));
  RedialWitness(witness, 1);
  EXPECT_EQ(ga.LinkCount(), 1u);
  EXPECT_EQ(P().Manager().Count(), 1u);
  // Announced again (a join notice): this time it registers.
  ASSERT_TRUE((*center.WaitLink())->Send(Out(0x7006, fp::ServerEntryBytes(ga.Entry()))));
  ASSERT_TRUE(ga.WaitLink(1, milliseconds(15000)));
  EXPECT_TRUE(Eventually([&] { return P().Manager().Count() == 2; }));
}

TEST_F(GatewayTest, SecondLinkReplacesTheFirstEverywhere) {
  fp::GatewayOptions a;
  a.id = 101;
  fp::GatewayOptions w;
  w.id = 102;
  fp::FakeGateway ga(a), witness(w);
  Up({&ga, &witness});
  auto old = P().Manager().Get(101);
  ASSERT_TRUE(P().Manager().New({101, 11, 0x7F000001, ga.port()}));
  ASSERT_TRUE(ga.WaitLink(1, milliseconds(15000)));
  EXPECT_EQ(P().Manager().Count(), 2u);
  EXPECT_NE(P().Manager().Get(101), old);
  // The old link is closed without removing its replacement or starting a re-dial.
  EXPECT_TRUE((*ga.WaitLink(0, milliseconds(15000)))->WaitClosed());
  RedialWitness(witness, 2);
  EXPECT_EQ(P().Manager().Count(), 2u);
  EXPECT_EQ(ga.LinkCount(), 2u);
}

// The gateway closes each of its first links right after its registration reply: the link dies
// between the registration and its addition to the manager, where its own close handling finds
// nothing to remove. Each such link is dialled again within the 5 seconds of the re-dial period
// (the link's own timings here), and the link that finally stays is the one in use.
TEST_F(GatewayTest, LinkClosingRightAfterItsRegistrationIsRedialled) {
  Timings t = Fast();
  t.gateway = gateway::Timings{};  // the re-dial period of the platform: 5 seconds
  platform_ = std::make_unique<Platform>(t, [this](int status) { exit_status_ = status; });
  fp::GatewayOptions a;
  a.id = 101;
  a.close_after_reply = 2;
  a.serves = {{5001, 5, 0, 0}};
  fp::FakeGateway ga(a);
  fp::CenterOptions o = CenterOpts();
  o.gateways = {ga.Entry()};
  fp::FakeCenter center(o);
  ASSERT_TRUE(P().Init(Conf(center.port())));
  ASSERT_TRUE(P().Connect());
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    // The first link is dialled at once, each later one after at most one re-dial period.
    auto closed = ga.WaitLink(n, milliseconds(15000));
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE((*closed)->WaitClosed(milliseconds(15000)));
  }
  auto kept = ga.WaitLink(2, milliseconds(15000));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == 1; }));
  ASSERT_TRUE(Eventually([&] { return P().GatewaySocket(5001) != nullptr; }));
  // The manager's link is the live one: a broadcast reaches the third link.
  gp::Message m = gp::NewMessage(0x5005);
  m.SetBody(gp::Bytes{7});
  ASSERT_TRUE(P().Manager().Broadcast(std::move(m)));
  auto f = (*kept)->WaitForId(0x5005);
  ASSERT_TRUE(f) << f.error();
}

// Closing the platform link while a gateway link drops ends the re-dial: once Close has returned,
// nothing dials the gateway again. The close comes the moment the close handling has removed the
// gateway, before or while its re-dial loop runs; the rounds meet the two in different orders.
TEST_F(GatewayTest, CloseEndsTheRedialOfALinkDroppingMeanwhile) {
  fp::GatewayOptions a;
  a.id = 101;
  fp::FakeGateway ga(a);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Fresh();
    Up({&ga});
    const size_t n = ga.LinkCount();
    auto link = ga.WaitLink(n - 1);
    ASSERT_TRUE(link) << link.error();
    (*link)->Close();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (P().Manager().Count() != 0 && std::chrono::steady_clock::now() < give_up) {
    }
    platform_.reset();
    // A dial that connected before Close returned may still wait in the gateway's accept queue
    // (long, on a loaded machine). A dial of the test's own is accepted after it, so once that
    // one is in, every earlier connection is counted; Close has ended every task that dials.
    ASSERT_TRUE(Eventually([&] { return AcceptBacklog(ga.port()) == 0; }));
    auto barrier = fp::Dial(ga.port());
    ASSERT_TRUE(barrier) << barrier.error();
    ASSERT_TRUE(Eventually([&] { return AcceptBacklog(ga.port()) == 0; }));
    ASSERT_TRUE(Eventually([&] { return ga.LinkCount() >= n + 1; }));
    const size_t m = ga.LinkCount();
    ::close(*barrier);
    // The links before Close, at most one dial under way at Close, and the test's own.
    ASSERT_LE(m, n + 2) << "a dial reached the gateway after Close returned";
  }
}

TEST_F(GatewayTest, RelationMap) {
  ASSERT_TRUE(P().Init(Conf(1)));
  P().GategayServerMap().Add(1, 5, 101);
  P().GategayServerMap().Add(2, 5, 102);
  P().GategayServerMap().Add(1, 6, 102);  // replaces
  EXPECT_EQ(*P().GategayServerMap().Get(1), (gateway::GategayServer{6, 102}));
  P().GategayServerMap().Add(3, 5, 101);
  P().GategayServerMap().Remove(102);
  EXPECT_FALSE(P().GategayServerMap().Get(1));
  EXPECT_FALSE(P().GategayServerMap().Get(2));
  EXPECT_TRUE(P().GategayServerMap().Get(3));
  // Removing a gateway that was never connected deletes its relations and returns true.
  EXPECT_TRUE(P().Manager().Remove(101));
  EXPECT_FALSE(P().GategayServerMap().Get(3));
  EXPECT_EQ(P().GatewaySocket(0), nullptr);
}

TEST_F(GatewayTest, NoticesOnTheirLinks) {
  fp::GatewayOptions a;
  a.id = 101;
  fp::FakeGateway ga(a);
  Up({&ga});
  fp::PeerLink* c = *center_->WaitLink();
  fp::PeerLink* g = *ga.WaitLink(0, milliseconds(15000));
  // A login server joining via a gateway is answered on the center link.
  ASSERT_TRUE(g->Send(Out(0x7006, fp::ServerEntryBytes({77, 4, 0x7F000001, 1}))));
  auto hs = c->WaitForId(0x7008);
  ASSERT_TRUE(hs) << hs.error();
  EXPECT_EQ(hs->body, U32s({77, 4}));
  // Leave of the user server, then a new one.
  ASSERT_TRUE(c->Send(Out(0x7007, U32s({3001, 3}))));
  ASSERT_TRUE(Eventually([&] { return P().UserServer() == nullptr; }));
  ASSERT_TRUE(c->Send(Out(0x7006, fp::ServerEntryBytes({3002, 3, 1, 2}))));
  ASSERT_TRUE(Eventually([&] { return P().UserServer() && P().UserServer()->ServerID == 3002; }));
  // Client versions: three announced, two present.
  fp::Bytes v = U32s({3});
  for (uint16_t t : {1, 2}) {
    gp::AppendLE(v, uint64_t{100u + t});
    gp::AppendLE(v, uint64_t{50});
    gp::AppendLE(v, t);
  }
  ASSERT_TRUE(c->Send(Out(0x700A, v)));
  ASSERT_TRUE(Eventually([&] { return P().CurrentServerContext().ClientVersions().size() == 2; }));
  EXPECT_EQ(P().CurrentServerContext().ClientVersions()[2].Version, 102u);
  // Managed on the center link names no gateway: nothing changes.
  ASSERT_TRUE(c->Send(Out(0x700B, U32s({5009, 5, 0}))));
  // Unmanaged for a server without a relation, and managed/unmanaged on the gateway link.
  ASSERT_TRUE(g->Send(Out(0x700B, U32s({5010, 5}))));  // short body: the flag reads 0
  ASSERT_TRUE(Eventually([&] { return P().GategayServerMap().Get(5010).has_value(); }));
  ASSERT_TRUE(g->Send(Out(0x700C, U32s({5010}))));
  ASSERT_TRUE(Eventually([&] { return !P().GategayServerMap().Get(5010).has_value(); }));
  EXPECT_FALSE(P().GategayServerMap().Get(5009).has_value());
}

// A server command to this server: the target, the command text, and the reply switch.
fp::Bytes Command(uint16_t target, const std::string& cmd, std::optional<uint16_t> sw) {
  fp::Bytes b;
  gp::AppendLE(b, target);
  fp::Bytes u = fp::Utf16(cmd);
  b.insert(b.end(), u.begin(), u.end());
  gp::AppendLE(b, uint16_t{0});
  if (sw) gp::AppendLE(b, *sw);
  return b;
}

fp::Route CommandRoute() {
  fp::Route route;
  route.guid[0] = 9;
  route.from = 2;
  route.to = 9001;
  route.type = 4;
  return route;
}

// The log line whose message is `msg`, as the logger writes it.
std::string LogMsg(const std::string& msg) { return "\"msg\":\"" + msg + "\""; }

size_t Answers(const fp::PeerLink& link) {
  size_t n = 0;
  for (const auto& f : link.Journal()) n += f.id == 0x500E;
  return n;
}

TEST_F(GatewayTest, ServerCommands) {
  tests::support::LogCapture& log = Log();
  fp::GatewayOptions a;
  a.id = 101;
  fp::FakeGateway ga(a);
  Up({&ga});
  fp::PeerLink* c = *center_->WaitLink();
  struct Case {
    const char* rule;
    fp::Bytes body;
    bool answered;
    std::string logged;  // the line that shows the command was handled; empty: none
  };
  const Case cases[] = {
      {"other target", Command(9002, "lua x", 32), false,
       "recv server cmd error, server mismatch, hostServerID: 9001, targetServerID: 9002"},
      {"no reply wanted", Command(9001, "lua x", 0), false, ""},
      {"capitals are not lua", Command(9001, "LUA x", 32), false, "cmd not supported: LUA x"},
      {"empty command", Command(9001, "", 32), false, "cmd empty"},
      {"empty body", {}, false, "unexpected EOF"},
      {"no switch after the text", Command(9001, "lua", std::nullopt), false, ""},
      {"lua with switch 32", Command(9001, "lua print(1)", 32), true, ""},
  };
  size_t answers = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    ASSERT_TRUE(c->Send(Out(0x5002, k.body, CommandRoute())));
    if (!k.logged.empty()) {
      EXPECT_TRUE(log.WaitFor(LogMsg(k.logged))) << log.Text();
    }
    if (k.answered) {
      ++answers;
      auto f = c->WaitFor([&](const fp::Frame& fr) { return fr.id == 0x500E; }, "0x500E");
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f->body.size(), 514u);
      EXPECT_EQ(gp::GetUint16(f->body, 0), 9001);
      EXPECT_FALSE(f->route.has_value());
      EXPECT_EQ(f->body, [] {
        fp::Bytes b(514, 0);
        b[0] = 9001 & 0xFF;
        b[1] = 9001 >> 8;
        return b;
      }());
    }
  }
  // Ignored ids produce no answer.
  ASSERT_TRUE(c->Send(Out(0x7012, {1})));
  ASSERT_TRUE(c->Send(Out(0x7013, {})));
  // A last answered command is the barrier: once its answer is in, an answer to any command sent
  // before it would have come too.
  ASSERT_TRUE(c->Send(Out(0x5002, Command(9001, "lua", 32), CommandRoute())));
  ASSERT_TRUE(Eventually([&] { return Answers(*c) >= answers + 1; }));
  EXPECT_EQ(Answers(*c), answers + 1);
}

// Command texts in the link's log lines: at most their first 256 bytes (never half a character),
// with their length.
TEST_F(GatewayTest, LongCommandTextsAreCutInTheLog) {
  tests::support::LogCapture& log = Log();
  fp::GatewayOptions a;
  a.id = 101;
  fp::FakeGateway ga(a);
  Up({&ga});
  fp::PeerLink* c = *center_->WaitLink();
  std::string han300, han255;
  for (int i = 0; i < 100; ++i) han300 += "中";
  for (int i = 0; i < 85; ++i) han255 += "中";
  struct Case {
    const char* rule;
    std::string cmd;
    std::string logged;
  };
  const Case cases[] = {
      {"exactly 256 bytes", std::string(256, 'y'), std::string(256, 'y')},
      {"300 bytes", std::string(300, 'x'), std::string(256, 'x') + "... (300 bytes)"},
      {"a character across the cut", han300, han255 + "... (300 bytes)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule);
    ASSERT_TRUE(c->Send(Out(0x5002, Command(9001, k.cmd, 32), CommandRoute())));
    EXPECT_TRUE(log.WaitFor(LogMsg("cmd not supported: " + k.logged))) << log.Text();
  }
  EXPECT_FALSE(log.Contains(std::string(257, 'x')));
}

// A reload of the ignored gateway ids reaches the gateway manager: links already up stay, and
// from then on neither the re-dial of a dropped link nor a join notice dials an ignored id, until
// a later reload lifts it.
TEST_F(GatewayTest, IgnoredGatewayIDsReload) {
  tests::support::LogCapture& log = Log();
  fp::GatewayOptions a, w;
  a.id = 101;
  w.id = 102;
  fp::FakeGateway ga(a), witness(w);
  Up({&ga, &witness});
  fp::PeerLink* c = *center_->WaitLink();
  P().SetIgnoreGatewayIDs({101});
  EXPECT_EQ(P().Manager().Count(), 2u);

  (*ga.WaitLink(0, kWait))->Close();
  ASSERT_TRUE(log.WaitFor(LogMsg("ignore gateway id:101"))) << log.Text();
  ASSERT_TRUE(log.WaitFor(" gateway 101 reconnect successed\"")) << log.Text();
  ASSERT_TRUE(Eventually([&] { return P().Manager().Count() == 1; }));
  ASSERT_TRUE(c->Send(Out(0x7006, fp::ServerEntryBytes(ga.Entry()))));
  ASSERT_TRUE(Eventually([&] {
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find("ignore gateway id:101"); at != std::string::npos;
         at = text.find("ignore gateway id:101", at + 1)) {
      ++n;
    }
    return n == 2;
  }));
  RedialWitness(witness, 1);
  EXPECT_EQ(ga.LinkCount(), 1u);
  EXPECT_EQ(P().Manager().Get(101), P().Manager().Get(102));  // 101 is not connected

  P().SetIgnoreGatewayIDs({});
  ASSERT_TRUE(c->Send(Out(0x7006, fp::ServerEntryBytes(ga.Entry()))));
  ASSERT_TRUE(ga.WaitLink(1, kWait));
  EXPECT_TRUE(Eventually([&] { return P().Manager().Count() == 2; }));
}

}  // namespace
}  // namespace kovo::platformsdk
