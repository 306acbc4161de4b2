#include "internal/pkg/manager/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/listener.h"

namespace kovo::manager {
namespace {

void SetToken(const std::string& token) {
  auto config = std::make_shared<cfg::Config>();
  config->Server.HTTPManagerToken = token;
  cfg::Store(config);
}

httplib::Response Handle(const std::string& path, const std::string& token = "") {
  httplib::Request req;
  req.path = path;
  if (!token.empty()) req.headers.emplace("X-Manager-Token", token);
  httplib::Response res;
  HandleRouter(req, res);
  return res;
}

TEST(HandleRouter, ExactPathsUnknownPathsAndFailingHandlers) {
  SetToken("");
  Route("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  Route("/boom",
        [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("boom"); });
  Route("/int", [](const httplib::Request&, httplib::Response&) { throw 7; });
  EXPECT_EQ(Handle("/hello").body, "hi");
  auto unknown = Handle("/hello/");  // paths are matched exactly
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(Handle("/boom").status, 200);  // logged; the next request is served as usual
  EXPECT_EQ(Handle("/int").status, 200);   // not a std::exception: caught all the same
  EXPECT_EQ(Handle("/hello").body, "hi");
}

TEST(HandleRouter, TokenGuardsEveryPath) {
  SetToken("s3cret");
  int runs = 0;
  Route("/count", [&runs](const httplib::Request&, httplib::Response&) { ++runs; });
  for (const char* token : {"", "wrong!", "s3cre", "s3cret2"}) {
    SCOPED_TRACE(token);
    auto res = Handle("/count", token);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden");
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Handle("/count", "s3cret").status, 200);
  EXPECT_EQ(runs, 1);
  SetToken("");
}

using Clock = std::chrono::steady_clock;

// A raw client connection: what a test writes goes out as it is, and Read collects the answer
// until the server closes or `timeout` passes.
class RawClient {
 public:
  explicit RawClient(uint16_t port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Everything until the server closes; "TIMEOUT" appended when it did not within `timeout`.
  std::string Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    std::string out;
    const auto end = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0)
        return out + "TIMEOUT";
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(at + 4);
}

// A listener on a free port with its accept loop on a thread of its own.
class ListenerTest : public ::testing::Test {
 protected:
  void Start(ListenerSettings settings = {}) {
    listener_ = std::make_unique<Listener>(
        settings,
        [this](const httplib::Request& req) {
          return token_.empty() || req.get_header_value("X-Manager-Token") == token_;
        },
        [this](const httplib::Request& req, httplib::Response& res) {
          ++handled_;
          res.set_content(
              req.method + " " + req.path + " [" + req.body + "] q=" + req.get_param_value("q"),
              "text/plain");
        });
    auto opened = listener_->Open("0");
    ASSERT_TRUE(opened) << opened.error();
    serving_ = std::thread([this] { ended_ = listener_->Serve(); });
  }
  void TearDown() override {
    if (!listener_) return;
    listener_->Close();
    serving_.join();
    EXPECT_EQ(ended_, "http: Server closed");
    listener_.reset();
  }
  std::string Exchange(const std::string& request, bool v6 = false) {
    RawClient c(listener_->port(), v6);
    if (!c.connected() || !c.Send(request)) return "NOT SENT";
    return c.Read();
  }
  std::string token_;
  std::atomic<int> handled_{0};
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::string ended_;
};

TEST_F(ListenerTest, EveryMethodReachesTheHandlerOnBothFamilies) {
  Start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const std::string got =
        Exchange(std::string(method) + " /a%20b?q=x+y%21 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(Body(got), std::string(method) + " /a b [] q=x y!");
  }
  const std::string head = Exchange("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(head), "");
  EXPECT_EQ(Body(Exchange("GET /six HTTP/1.1\r\n\r\n", true)), "GET /six [] q=");
}

TEST_F(ListenerTest, BodiesByLengthOrChunksUpToTheLimit) {
  ListenerSettings s;
  s.max_body = 10;
  Start(s);
  EXPECT_EQ(Body(Exchange("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")),
            "POST /p [hello] q=");
  EXPECT_EQ(Body(Exchange("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789")),
            "POST /p [0123456789] q=");
  EXPECT_EQ(Body(Exchange("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer: t\r\n\r\n")),
            "POST /p [abcde] q=");
  EXPECT_EQ(Body(Exchange("POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 6\r\n\r\nq=a%2B")),
            "POST /p [q=a%2B] q=a+");
  const int before = handled_;
  struct Case {
    const char* why;
    std::string request;
    std::string status;
  };
  const Case refused[] = {
      {"length over the limit", "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunks over the limit",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"length not a number", "POST /p HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /p\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header without a colon", "GET /p HTTP/1.1\r\nbroken\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(StatusLine(Exchange(c.request)), c.status);
  }
  EXPECT_EQ(handled_, before);
}

// The request line and headers may take 1 MiB and 4 KiB in all, as Go's servers allow: a query
// of 1 MiB reaches the handler, more is refused with 431 and runs nothing.
TEST_F(ListenerTest, QueriesOfAMebibyteReachTheHandler) {
  Start();
  const std::string mib(1 << 20, 'x');
  EXPECT_EQ(Body(Exchange("GET /p?q=" + mib + " HTTP/1.1\r\n\r\n")), "GET /p [] q=" + mib);
  EXPECT_EQ(handled_, 1);
  const std::string over(ListenerSettings{}.max_header, 'x');
  EXPECT_EQ(StatusLine(Exchange("GET /p?q=" + over + " HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(StatusLine(Exchange("GET /p HTTP/1.1\r\nX-A: " + mib +
                                "\r\nX-B: " + std::string(8192, 'y') + "\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(handled_, 1);
}

TEST_F(ListenerTest, TokenAndSizeAreJudgedBeforeTheBodyIsRead) {
  token_ = "t0k";
  Start();
  // Only the headers are sent: the answer comes without waiting for the announced body.
  RawClient big(listener_->port());
  ASSERT_TRUE(big.Send("POST /p HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n"));
  EXPECT_EQ(StatusLine(big.Read()), "HTTP/1.1 413 Request Entity Too Large");
  RawClient anonymous(listener_->port());
  ASSERT_TRUE(anonymous.Send("POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
  const std::string got = anonymous.Read();
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Body(got), "forbidden");
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(
      Body(Exchange("PUT /p HTTP/1.1\r\nX-Manager-Token: t0k\r\nContent-Length: 2\r\n\r\nok")),
      "PUT /p [ok] q=");
}

TEST_F(ListenerTest, SlowRequestsAreDroppedAndDoNotHoldOthersUp) {
  ListenerSettings s;
  s.deadline = std::chrono::milliseconds(1500);
  s.max_connections = 16;
  Start(s);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(listener_->port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nX-A: "));
  }
  EXPECT_EQ(Body(Exchange("GET /ninth HTTP/1.1\r\n\r\n")), "GET /ninth [] q=");
  // Past the deadline every slow connection is closed without an answer.
  for (auto& c : slow) EXPECT_EQ(c->Read(), "");
  EXPECT_EQ(handled_, 1);
}

TEST_F(ListenerTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  ListenerSettings s;
  s.deadline = std::chrono::milliseconds(20000);
  s.max_connections = 1;
  Start(s);
  RawClient first(listener_->port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\n"));
  RawClient second(listener_->port());  // connected in the kernel's queue, not yet served
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(second.Read(std::chrono::milliseconds(300)), "TIMEOUT");
  ASSERT_TRUE(first.Send("\r\n"));
  EXPECT_EQ(Body(first.Read()), "GET /first [] q=");
  EXPECT_EQ(Body(second.Read()), "GET /second [] q=");
}

TEST(Listener, PortsThatAreNotNumbersOrAreTaken) {
  auto never = [](const httplib::Request&) { return true; };
  auto none = [](const httplib::Request&, httplib::Response&) {};
  for (const char* port : {"8080abc", "", "-1", "65536", " 80", "0x50"}) {
    SCOPED_TRACE(port);
    Listener l({}, never, none);
    auto opened = l.Open(port);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "listen tcp: address :" + std::string(port) + ": invalid port");
  }
  Listener first({}, never, none);
  ASSERT_TRUE(first.Open("0"));
  const std::string port = std::to_string(first.port());
  Listener second({}, never, none);
  auto opened = second.Open(port);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "listen tcp :" + port + ": bind: Address already in use");
}

}  // namespace
}  // namespace kovo::manager
