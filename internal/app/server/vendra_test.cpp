/*
 * Exercises the internal RPC service in one process, against a fake Nacos, back ends that reach no
 * store and a fake defence service. InitVendra is checked for its address handling and for the
 * place its framework log lines carry. The handle's methods are called directly, with no
 * connection between, so their answers come from the methods alone. IPDisable goes through a real
 * client, which finds its node through the registry on the fake Nacos.
 */
#include "internal/app/server/vendra.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "internal/app/server/backends.h"
#include "internal/pkg/user/testing/offline_ends_test_support.h"
#include "shared/vendra/options.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/registry/nacos/nacos.h"
#include "shared/xlog/xlog.h"
#include "shared/zelsdk/protocol/rpcdata.h"
#include "tests/fakes/nacos/fake_nacos.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"
#include "tools/fakevarnholt/fake_varnholt.h"

namespace kovo::server {
namespace {

namespace zp = shared::zelsdk::protocol;
namespace pb = shared::vendra::protobuf::pb;

class Registrations : public ::testing::Environment {
 public:
  // Runs once before the first test of the program, so no test has to register for itself or rely
  // on another having done so.
  void SetUp() override { ASSERT_TRUE(shared::vendra::InitRegistrations().has_value()); }
};
// The initialiser matters, not the variable: it runs before main and so ahead of RUN_ALL_TESTS.
// Googletest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kRegistrations =
    ::testing::AddGlobalTestEnvironment(new Registrations);

int FreePort() { return tests::support::ClosedLoopbackPort(); }

TEST(InitVendra, NormalisesTheListenAddress) {
  tests::fakes::nacos::FakeNacos fake;
  ASSERT_TRUE(fake.Start());
  struct Case {
    std::string addr, want;
  };
  // The number of colons decides. None gets one in front, so even the empty address becomes ":";
  // one is left as it is; "::1:7001" has three and is refused, so a bare IPv6 address does not
  // pass.
  const Case cases[] = {
      {"7001", ":7001"},
      {"", ":"},
      {"10.0.0.5:7001", "10.0.0.5:7001"},
      {":7001", ":7001"},
      {"::1:7001", "addr invalid"},
      {"a:b:c", "addr invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    cfg::zelSDKConfig section;
    section.Name = "kovo";
    section.Addr = c.addr;
    section.NacosIP = "127.0.0.1";
    section.NacosPort = fake.port();
    auto ok = InitVendra(section);
    if (c.want == "addr invalid") {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().text(), "addr invalid");
      // A refused address stays in the section exactly as it was given.
      EXPECT_EQ(section.Addr, c.addr);
    } else {
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
      EXPECT_EQ(section.Addr, c.want);
      EXPECT_TRUE(*ok);
    }
  }
}

// The log output of this process as a file: what was written since the start.
class LogFile {
 public:
  LogFile() {
    char name[] = "/tmp/kovo-vendra-log-XXXXXX";
    fd_ = mkstemp(name);
    // The name goes at once while the descriptor keeps the file alive, so nothing is left in /tmp
    // however the test ends.
    unlink(name);
    shared::xlog::Options o = shared::xlog::CurrentOptions();
    o.output_fd = fd_;
    // Configure answers the options it replaced; their descriptor is kept for the destructor to
    // put back.
    old_ = shared::xlog::Configure(o).output_fd;
  }
  // The logger gets its old descriptor back before this one is closed; the other way round it
  // could write to a closed number, or to whatever file is given that number next.
  ~LogFile() {
    shared::xlog::Options o = shared::xlog::CurrentOptions();
    o.output_fd = old_;
    shared::xlog::Configure(o);
    close(fd_);
  }
  // Reads with an offset of its own, so the file position the logger writes at does not move while
  // other threads are logging. End of file and a read error both end the text.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  // The first line holding `text`, or "".
  std::string Line(const std::string& text) const {
    // The file is read afresh on each call, so a caller that polls sees lines added since the last
    // try.
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

 private:
  int fd_ = -1;
  int old_ = -1;
};

// Back ends that reach no store (see testing/offline_ends_test_support.h).
struct Unreachable {
  // Each object is made after those it is built from: the lookup from the lock and the engine, the
  // data operations from the lookup and the writer.
  Unreachable() {
    b.lock = user::UnreachableLock();
    b.kafka = std::make_unique<user::KafkaWriter>(nullptr, [] { return std::string(); });
    b.users = std::make_unique<user::Lookup>(*b.lock, nullptr, nullptr, *engine);
    b.data = std::make_unique<user::DataOps>(*b.users, *b.kafka, nullptr);
  }
  // Declared before `b`, so it exists when the constructor body uses it and is destroyed after the
  // lookup that was built from it.
  std::shared_ptr<platformsdk::handler::Engine> engine = user::EngineWithoutLinks();
  Backends b;
};

// The framework's lines go through the development logger with the place in the framework's
// code that wrote them; the handle's Test writes through the process logger.
TEST(InitVendra, FrameworkLinesCarryTheirOwnPlace) {
  tests::fakes::nacos::FakeNacos fake;
  ASSERT_TRUE(fake.Start());
  cfg::zelSDKConfig section;
  section.Name = "kovo";
  section.Addr = "127.0.0.1:0";
  section.NacosIP = "127.0.0.1";
  section.NacosPort = fake.port();
  ASSERT_TRUE(InitVendra(section).has_value());
  // Created after InitVendra, so the file holds only what is logged from here on.
  LogFile log;
  Unreachable ends;
  auto server = shared::vendra::Server::NewServer("kovo").value();
  ASSERT_TRUE(server->Register(VendraHandle(ends.b)).has_value());
  const int port = FreePort();
  // Serve blocks, hence the thread; its result is dropped because the Close at the end is what
  // makes it return.
  std::thread serving([&] { (void)server->Serve("tcp", "127.0.0.1:" + std::to_string(port)); });
  int fd = -1;
  // The thread may not be listening yet, so connecting is retried, each time on a new socket
  // because one whose connect failed cannot be relied on again. The socket that succeeds stays
  // open for the bytes below.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }));
  const char junk[] = "GET / HTTP/1.1\r\n";
  // Sends the 16 characters without the terminating NUL. MSG_NOSIGNAL makes a connection closed by
  // the peer an error result instead of a SIGPIPE that would end the test program.
  ASSERT_EQ(send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk - 1));
  const std::string text = "vendra.Server.serveTransport: failed to read request: protocol invalid";
  // The line is written by a server thread, so the test has to poll for it.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !log.Line(text).empty(); }));
  const std::string line = log.Line(text);
  // Level and file are checked as one piece: the place must be the framework's own source file,
  // not that of a logger passing the line on.
  EXPECT_NE(line.find("\tERROR\tvendra/server.cpp:"), std::string::npos) << line;
  close(fd);

  pb::Arg arg;
  arg.StrA = "a";
  arg.StrB = "b";
  pb::Reply reply;
  // The method runs on this thread, so its line can be looked for right after the loop without
  // waiting.
  for (const auto& m : VendraHandle(ends.b)) {
    if (m.name == "Test") {
      ASSERT_TRUE(m.method(shared::vendra::Context::Background(), arg, reply));
    }
  }
  const std::string called = log.Line("vendra test called: a : b");
  ASSERT_FALSE(called.empty()) << log.Text();
  EXPECT_EQ(called.find("\tINFO\t"), std::string::npos) << called;  // not the development logger
  (void)server->Close();
  // The thread holds `server` and `port` by reference, so it must have finished before they go out
  // of scope.
  serving.join();
}

// Looks the method up by name and calls it in place with a background context. An unknown name
// becomes an error carrying that name, so a misspelt test fails with a readable text.
template <class Arg, class Reply>
std::expected<void, shared::vendra::Error> CallHandle(const std::string& method, const Arg& arg,
                                                      Reply& reply) {
  // One set of back ends serves every call and lives until the program ends, as the methods reach
  // into it by reference.
  static Unreachable ends;
  for (const auto& m : VendraHandle(ends.b))
    if (m.name == method) return m.method(shared::vendra::Context::Background(), arg, reply);
  return std::unexpected(shared::vendra::Error("no method " + method));
}

TEST(VendraHandle, AnswersWithoutTheStores) {
  std::vector<std::string> names;
  Unreachable ends;
  for (const auto& m : VendraHandle(ends.b)) names.push_back(m.name);
  // Comparing vectors checks the order too, so a method added, renamed or moved shows up here.
  EXPECT_EQ(names, (std::vector<std::string>{"Test", "SmsCaptcha", "WriteKafka", "InsertSLS",
                                             "UpdatePromotionData", "WhereUser", "CmdMsg",
                                             "AddUserRelation", "GetProp", "OpData"}));
  pb::Arg arg;
  arg.StrA = "a";
  arg.StrB = "b";
  pb::Reply reply;
  ASSERT_TRUE(CallHandle("Test", arg, reply).has_value());
  EXPECT_EQ(reply.Ret, "a : b");
  // `reply` still holds "a : b" from the call before, so this also shows that Ret is overwritten.
  pb::Arg empty;
  ASSERT_TRUE(CallHandle("Test", empty, reply).has_value());
  EXPECT_EQ(reply.Ret, " : ");

  zp::ArgOpData op;
  op.UserID = 5;
  op.OpType = "add";
  op.Data[1] = 10;
  zp::ReplyOpData op_reply;
  // No application is named in the argument, and the call is refused for that before it needs a
  // store.
  EXPECT_EQ(CallHandle("OpData", op, op_reply).error().text(), "app not exist");

  zp::ArgPromotionUpdateData promo;
  zp::ReplyCommon common;
  // Both the user id and the data are missing here and the id is reported; once it is set to 5,
  // the empty data is.
  EXPECT_EQ(CallHandle("UpdatePromotionData", promo, common).error().text(), "userid invalid");
  promo.UserID = 5;
  EXPECT_EQ(CallHandle("UpdatePromotionData", promo, common).error().text(), "data empty");
}

// Gives each test its own fake Nacos, registry and client. `nacos_` is declared first, so it is
// destroyed after the two that talk to it.
class IPDisableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nacos_.Start());
    auto reg = shared::vendra::registry::nacos::NewRegistryWithDefaultConfig("ns", "127.0.0.1",
                                                                             nacos_.port());
    ASSERT_TRUE(reg.has_value());
    registry_ = *reg;
    const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(registry_)};
    client_ = shared::vendra::Client::NewClient(opts);
  }
  void TearDown() override {
    // The test without a client has already reset it, hence the check.
    if (client_) (void)client_->Close();
    client_.reset();
  }
  std::expected<std::string, lib::Error> IPDisable(std::string ip, std::string ext) {
    // The qualifier is needed: inside the class the plain name finds this member, which would hide
    // the function under test.
    return server::IPDisable(client_.get(), std::move(ip), std::move(ext));
  }

  std::unique_ptr<tools::fakevarnholt::FakeVarnholt> StartVarnholt() {
    // The fake service registers through a registry of its own on the same namespace, so the
    // client can learn of it only by way of Nacos.
    auto reg = shared::vendra::registry::nacos::NewRegistryWithDefaultConfig("ns", "127.0.0.1",
                                                                             nacos_.port());
    EXPECT_TRUE(reg.has_value());
    auto fake = std::make_unique<tools::fakevarnholt::FakeVarnholt>(
        tools::fakevarnholt::Options{.addr = "127.0.0.1:" + std::to_string(FreePort()),
                                     .registry = *reg,
                                     .status = 0,
                                     .msg = "fine",
                                     .silent = false});
    auto started = fake->Start();
    EXPECT_TRUE(started.has_value()) << started.error();
    // The POST is the registration arriving; a call made before it could still find an empty
    // service list.
    EXPECT_TRUE(nacos_.WaitForRequests(
        [](const tests::fakes::nacos::Request& r) { return r.method == "POST"; }, 1));
    return fake;
  }

  tests::fakes::nacos::FakeNacos nacos_;
  std::shared_ptr<shared::vendra::Registry> registry_;
  std::shared_ptr<shared::vendra::Client> client_;
};

TEST_F(IPDisableTest, WithoutAClientTheCallFails) {
  (void)client_->Close();
  client_.reset();
  auto r = IPDisable("1.2.3.4", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "vendra client not initialized");
}

TEST_F(IPDisableTest, WithoutANodeTheClientsErrorIsTheAnswer) {
  // The client's text comes back as the value: an error result would have shown up as "<error>".
  EXPECT_EQ(IPDisable("1.2.3.4", "x").value_or("<error>"), "service list is empty");
}

TEST_F(IPDisableTest, AnswersFromTheDefenceService) {
  auto varnholt = StartVarnholt();
  EXPECT_EQ(IPDisable("1.2.3.4", "ext").value_or("<error>"), "ok");
  ASSERT_EQ(varnholt->Calls().size(), 1u);
  EXPECT_EQ(varnholt->Calls()[0].ip, "1.2.3.4");
  EXPECT_EQ(varnholt->Calls()[0].ext, "ext");
  varnholt->Set(3, "blocked already", false);
  EXPECT_EQ(IPDisable("1.2.3.4", "").value_or("<error>"), "blocked already");
  // Any status but 0 answers Msg as it is, so an empty Msg gives an empty string and not "ok".
  varnholt->Set(3, "", false);
  EXPECT_EQ(IPDisable("1.2.3.4", "").value_or("<error>"), "");
  // A node that never answers: the call ends at its 10-second deadline.
  varnholt->Set(0, "", true);
  EXPECT_EQ(IPDisable("1.2.3.4", "").value_or("<error>"), "client request timeout");
}

}  // namespace
}  // namespace kovo::server
