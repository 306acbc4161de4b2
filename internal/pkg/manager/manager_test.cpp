#include "internal/pkg/manager/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/listener.h"
#include "internal/pkg/manager/query.h"
#include "shared/utils/go.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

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
  int fd() const { return fd_; }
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

// Sends `data` while the server keeps reading, for at most 20 seconds; false when the server
// closed (or stopped reading) before all of it went out.
bool SendBounded(RawClient& c, std::string_view data) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!data.empty()) {
    const ssize_t n = send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{c.fd(), POLLOUT, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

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
        [this](const RequestHead& head) {
          return token_.empty() || head.Field("X-Manager-Token") == token_;
        },
        [this](const httplib::Request& req, httplib::Response& res) {
          ++handled_;
          // The query value as the routes read it, from the raw target; parameters only from a
          // form body, never built from the query.
          res.set_content(req.method + " " + req.path + " [" + req.body +
                              "] q=" + QueryText(req, "q") +
                              (req.params.empty() ? "" : " form=" + req.get_param_value("q")) +
                              (req.has_header("X-Z") ? " z=" + req.get_header_value("x-z") : ""),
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
            "POST /p [q=a%2B] q= form=a+");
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

// A connection takes a serving place only once its head has arrived: an unfinished head holds
// none, a request whose body is still coming holds one, and the next complete request waits for
// it.
TEST_F(ListenerTest, ConnectionsWaitForAPlaceOnlyOnceTheirHeadIsComplete) {
  ListenerSettings s;
  s.deadline = std::chrono::milliseconds(20000);
  s.max_connections = 1;
  Start(s);
  RawClient first(listener_->port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\n"));
  RawClient second(listener_->port());
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(Body(second.Read()), "GET /second [] q=");
  RawClient body(listener_->port());
  ASSERT_TRUE(body.Send("POST /body HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return listener_->serving() == 1; }));
  RawClient third(listener_->port());
  ASSERT_TRUE(third.Send("GET /third HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(third.Read(std::chrono::milliseconds(300)), "TIMEOUT");
  ASSERT_TRUE(body.Send("ok"));
  EXPECT_EQ(Body(body.Read()), "POST /body [ok] q=");
  EXPECT_EQ(Body(third.Read()), "GET /third [] q=");
  ASSERT_TRUE(first.Send("\r\n"));
  EXPECT_EQ(Body(first.Read()), "GET /first [] q=");
}

// 80 clients that send their heads a byte at a time, reconnecting when dropped, hold no serving
// place: a request that arrives whole meanwhile is answered at once, though only 4 may be served at
// once and the slow ones are dropped only after 20 seconds.
TEST_F(ListenerTest, SlowHeadsDoNotKeepACompleteRequestWaiting) {
  token_ = "t0k";
  ListenerSettings s;
  s.deadline = std::chrono::milliseconds(20000);
  s.max_connections = 4;
  Start(s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 80; ++i) {
    slow.emplace_back([&] {
      const std::string head = "GET /slow HTTP/1.1\r\nX-Manager-Token: t0k\r\n\r\n";
      while (!stop.load()) {
        RawClient c(listener_->port());
        if (!c.connected()) return;
        for (size_t at = 0; at < head.size() - 2 && !stop.load(); ++at) {
          if (!c.Send(head.substr(at, 1))) break;
          for (int t = 0; t < 20 && !stop.load(); ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      }
    });
  }
  ASSERT_TRUE(tests::support::WaitUntil([&] { return listener_->open() >= 80; }));
  for (int round = 0; round < 3; ++round) {
    RawClient c(listener_->port());
    ASSERT_TRUE(c.Send("GET /info HTTP/1.1\r\nX-Manager-Token: t0k\r\n\r\n"));
    EXPECT_EQ(Body(c.Read(std::chrono::milliseconds(11000))), "GET /info [] q=");
  }
  stop = true;
  for (auto& t : slow) t.join();
  EXPECT_EQ(handled_, 3);
}

// A connection whose task cannot be started is closed without an answer and its place given
// back; the refusals are logged once per run and the listener goes on.
TEST_F(ListenerTest, ConnectionsWhoseTaskCannotStartAreClosed) {
  tests::support::LogCapture log;
  std::atomic<bool> refuse{true};
  ListenerSettings s;
  s.max_connections = 1;
  s.start_task = [&refuse](std::function<void()> fn) {
    if (refuse.load()) throw std::system_error(EAGAIN, std::generic_category());
    shared::utils::Go(std::move(fn));
  };
  Start(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange("GET /refused HTTP/1.1\r\n\r\n"), "");
  refuse = false;
  EXPECT_EQ(Body(Exchange("GET /served HTTP/1.1\r\n\r\n")), "GET /served [] q=");
  const std::string line = "manager: cannot start a task for a connection: " +
                           std::string(std::system_error(EAGAIN, std::generic_category()).what());
  int lines = 0;
  for (const auto& l : log.Lines()) lines += l.find(line) != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 1) << log.Text();
  // The run ends with the first task that starts: its count is written then.
  EXPECT_TRUE(log.WaitFor("manager: 2 more connections could not start a task")) << log.Text();
  EXPECT_EQ(handled_, 1);
}

// Before the token is checked only the request line and at most 100 header lines are kept; the
// 101st line is refused with 431 as soon as it arrives, whoever sends it.
TEST_F(ListenerTest, AtMostAHundredHeaderLines) {
  token_ = "t0k";
  Start();
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "a:\r\n";
    return out;
  };
  struct Case {
    const char* why;
    std::string request;
    std::string answer;  // status line, and the body when answered 200
  };
  const Case cases[] = {
      {"a hundred lines, the token among them",
       "GET /p?q=1 HTTP/1.1\r\n" + lines(97) + "x-manager-token: t0k\r\nX-Z: zz\r\n\r\n",
       "HTTP/1.1 200 OK|GET /p [] q=1 z=zz"},
      {"a hundred and one lines, the token first",
       "GET /p HTTP/1.1\r\nX-Manager-Token: t0k\r\n" + lines(100) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large|"},
      {"a hundred and one lines without a token", "GET /p HTTP/1.1\r\n" + lines(101) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large|"},
      {"a hundred lines without a token", "GET /p HTTP/1.1\r\n" + lines(100) + "\r\n",
       "HTTP/1.1 403 Forbidden|forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = Exchange(c.request);
    EXPECT_EQ(StatusLine(got) + "|" + Body(got), c.answer);
  }
  EXPECT_EQ(handled_, 1);
}

// VmHWM of this process in KiB, after `reset` the current size (the peak is then measured anew).
long PeakKiB(bool reset) {
  if (reset) {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return -1;
    std::fputs("5", f);
    std::fclose(f);
  }
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

// 64 unauthenticated request heads at once (the most the listener serves), each of about 1 MiB:
// one request line of short query arguments, or 200,000 empty header lines. The listener holds
// a head once and builds nothing from it before the token check, so the process's peak size
// grows by less than 160 MiB (the heads themselves, 64 MiB, and their threads).
TEST_F(ListenerTest, SixtyFourHostileHeadsStayWithinBounds) {
  token_ = "t0k";
  Start();
  std::string query = "GET /?";
  while (query.size() < (1 << 20) - 64) query += "a&";
  query += "a HTTP/1.1\r\nHost: h\r\n";
  std::string empties = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200000; ++i) empties += "a:\r\n";
  struct Case {
    const char* why;
    const std::string& head;  // all but the blank line that ends it
    const char* status;
  };
  const Case cases[] = {
      {"1 MiB of query arguments", query, "HTTP/1.1 403 Forbidden"},
      {"200,000 empty header lines", empties, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const long before = PeakKiB(true);
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 64; ++i) {
      clients.push_back(std::make_unique<RawClient>(listener_->port()));
      ASSERT_TRUE(clients.back()->connected());
      // The listener may refuse a head part of the way through and close: what is left is
      // then not sent.
      SendBounded(*clients.back(), c.head);
    }
    for (auto& client : clients) SendBounded(*client, "\r\n");
    for (auto& client : clients) {
      const std::string got = client->Read();
      if (!got.empty()) {
        EXPECT_EQ(StatusLine(got), c.status);
      }
    }
    const long grown = PeakKiB(false) - before;
    RecordProperty(c.why, std::to_string(grown) + " KiB");
    std::printf("%s: peak grew by %ld KiB\n", c.why, grown);
    EXPECT_LT(grown, 160 * 1024);
  }
  EXPECT_EQ(handled_, 0);
}

TEST(Listener, PortsThatAreNotNumbersOrAreTaken) {
  auto never = [](const RequestHead&) { return true; };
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
