#include "internal/pkg/manager/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/pkg/manager/query.h"
#include "shared/utils/go.h"

namespace kovo::manager {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return status < 300   ? "OK"
             : status < 400 ? "Redirect"
             : status < 500 ? "Client Error"
                            : "Server Error";
  }
}

int Millis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits for `events` on `fd` until `deadline`; false when it passed or the socket failed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, Millis(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

// The bytes of one connection, read on demand until a deadline.
class Input {
 public:
  Input(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads at least one more byte into the buffer; false at the end, on an error or past the
  // deadline.
  bool More() {
    char chunk[16384];
    for (;;) {
      if (!WaitFor(fd_, POLLIN, deadline_)) return false;
      const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return false;
    }
  }
  // The first `n` buffered bytes, reading until there are that many.
  std::optional<std::string> Take(size_t n) {
    while (buf_.size() < n) {
      if (!More()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // One line ending in CRLF (or LF), without its end, of at most `limit` bytes.
  std::optional<std::string> Line(size_t limit) {
    size_t scanned = 0;  // bytes known to hold no line end, so a long line is scanned once
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned = buf_.size();
      if (buf_.size() > limit) {
        overflow_ = true;
        return std::nullopt;
      }
      if (!More()) return std::nullopt;
    }
  }
  // Whether the last Line failed for its length.
  bool overflow() const { return overflow_; }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
  bool overflow_ = false;
};

void ParseQuery(std::string_view q, httplib::Params& params) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    params.emplace(Unescape(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true));
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// How a request's reading ended before its handler could run.
struct Refusal {
  int status;
  std::string body;
};

// Reads the request line and the headers into `req`.
std::optional<Refusal> ReadHead(Input& in, size_t limit, httplib::Request& req) {
  size_t used = 0;
  auto line = [&]() -> std::optional<std::string> {
    auto l = in.Line(limit - std::min(limit, used));
    if (l) used += l->size() + 2;
    return l;
  };
  // Too long: 431; cut off or too slow: no answer.
  auto cut = [&] { return Refusal{in.overflow() || used > limit ? 431 : 0, ""}; };
  std::optional<std::string> first;
  do {
    first = line();  // blank lines before the request line are skipped
  } while (first && first->empty() && used <= limit);
  if (!first || used > limit) return cut();
  const size_t sp1 = first->find(' ');
  const size_t sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return Refusal{400, "malformed HTTP request"};
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first->substr(sp2 + 1);
  if (!req.version.starts_with("HTTP/1.") || req.target.empty()) {
    return Refusal{400, "malformed HTTP request"};
  }
  for (;;) {
    auto h = line();
    if (!h || used > limit) return cut();
    if (h->empty()) break;
    const size_t colon = h->find(':');
    if (colon == std::string::npos || colon == 0) return Refusal{400, "malformed MIME header"};
    req.headers.emplace(std::string(TrimBlank(std::string_view(*h).substr(0, colon))),
                        std::string(TrimBlank(std::string_view(*h).substr(colon + 1))));
  }
  const size_t q = req.target.find('?');
  req.path = Unescape(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) ParseQuery(std::string_view(req.target).substr(q + 1), req.params);
  return std::nullopt;
}

// Reads a chunked body of at most `limit` bytes into `body`.
std::optional<Refusal> ReadChunked(Input& in, size_t limit, std::string& body) {
  for (;;) {
    auto size_line = in.Line(256);
    if (!size_line) return Refusal{0, ""};
    std::string_view digits = std::string_view(*size_line).substr(0, size_line->find(';'));
    digits = TrimBlank(digits);
    if (digits.empty() || digits.size() > 15) return Refusal{400, "bad chunk length"};
    uint64_t n = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return Refusal{400, "bad chunk length"};
      n = n * 16 + static_cast<uint64_t>(d);
    }
    if (n == 0) break;
    if (body.size() + n > limit) return Refusal{413, "request body too large"};
    auto data = in.Take(n + 2);
    if (!data) return Refusal{0, ""};
    body.append(*data, 0, n);
  }
  for (;;) {  // trailers up to the blank line
    auto t = in.Line(8192);
    if (!t) return Refusal{0, ""};
    if (t->empty()) return std::nullopt;
  }
}

std::string Answer(const httplib::Request& req, const httplib::Response& res) {
  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(Reason(res.status)) + "\r\n";
  bool typed = false;
  for (const auto& [name, value] : res.headers) {
    const std::string lower = Lower(name);
    if (lower == "content-length" || lower == "connection") continue;
    typed = typed || lower == "content-type";
    out += name + ": " + value + "\r\n";
  }
  if (!typed && !res.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method != "HEAD") out += res.body;
  return out;
}

// Ends a connection's exchange after its answer: the write side first, then what the client
// still sends is read away for a short while, so that closing does not reset the connection
// before the client has read the answer.
void Linger(int fd) {
  shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  while (WaitFor(fd, POLLIN, until)) {
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

}  // namespace

Listener::Listener(ListenerSettings settings, Admit admit, Handler handle)
    : settings_(settings), admit_(std::move(admit)), handle_(std::move(handle)) {}

Listener::~Listener() {
  Close();
  {
    lib::sync::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return active_ == 0; });
  }
  if (fd_ >= 0) close(fd_);
}

std::expected<void, std::string> Listener::Open(const std::string& port) {
  const auto number = Decimal(port);
  if (!number || *number > 65535) {
    return std::unexpected("listen tcp: address :" + port + ": invalid port");
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("listen tcp :" + port + ": socket: " + std::strerror(errno));
  const int on = 1, off = 0;
  // Reuse of an address in TIME_WAIT only; SO_REUSEPORT would let a second process listen too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(*number));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(*number));
    len = sizeof(sockaddr_in);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    return std::unexpected("listen tcp :" + port + ": bind: " + why);
  }
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  fd_ = fd;
  return {};
}

std::string Listener::Serve() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    {
      lib::sync::MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return closed_ || active_ < settings_.max_connections;
      });
      if (closed_) return "http: Server closed";
    }
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      {
        lib::sync::MutexLock lock(mu_);
        if (closed_) return "http: Server closed";
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = std::min(backoff.count() ? backoff * 2 : std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return "accept tcp [::]:" + std::to_string(port_) + ": " + std::strerror(err);
    }
    backoff = std::chrono::milliseconds(0);
    {
      lib::sync::MutexLock lock(mu_);
      ++active_;
      conns_.insert(conn);
    }
    shared::utils::Go([this, conn] {
      ServeConn(conn);
      {
        // Out of the set before the descriptor is closed, so Close never shuts a reused one.
        lib::sync::MutexLock lock(mu_);
        conns_.erase(conn);
      }
      close(conn);
      lib::sync::MutexLock lock(mu_);
      --active_;
      cv_.NotifyAll();
    });
  }
}

void Listener::Close() {
  lib::sync::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept
  for (int c : conns_) shutdown(c, SHUT_RDWR);
  cv_.NotifyAll();
}

void Listener::ServeConn(int fd) {
  Input in(fd, Clock::now() + settings_.deadline);
  httplib::Request req;
  httplib::Response res;
  auto refuse = [&](const Refusal& r) {
    // A request that did not arrive in time, or a connection that went away, gets no answer.
    if (r.status != 0) {
      res.status = r.status;
      res.body = r.body;
      SendAll(fd, Answer(req, res), Clock::now() + settings_.write_deadline);
    }
    Linger(fd);
  };
  if (auto r = ReadHead(in, settings_.max_header, req)) return refuse(*r);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    char host[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      req.remote_port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      req.remote_port = ntohs(a->sin_port);
    }
    req.remote_addr = host;
  }

  // The size is judged from the headers alone, before the token, so nothing of an oversized
  // body is read whoever sends it.
  const bool chunked =
      Lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  uint64_t length = 0;
  if (!chunked && req.has_header("Content-Length")) {
    const auto n = Decimal(TrimBlank(req.get_header_value("Content-Length")));
    if (!n) return refuse({400, "bad Content-Length"});
    length = *n;
  }
  if (length > settings_.max_body) return refuse({413, "request body too large"});
  if (!admit_(req)) return refuse({403, "forbidden"});
  if (Lower(req.get_header_value("Expect")) == "100-continue" && (chunked || length > 0)) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + settings_.write_deadline)) {
      return refuse({0, ""});
    }
  }
  if (chunked) {
    if (auto r = ReadChunked(in, settings_.max_body, req.body)) return refuse(*r);
  } else if (length > 0) {
    auto body = in.Take(length);
    if (!body) return refuse({0, ""});
    req.body = std::move(*body);
  }
  if (Lower(req.get_header_value("Content-Type"))
          .starts_with("application/x-www-form-urlencoded")) {
    ParseQuery(req.body, req.params);
  }
  res.status = 200;
  handle_(req, res);
  SendAll(fd, Answer(req, res), Clock::now() + settings_.write_deadline);
  Linger(fd);
}

}  // namespace kovo::manager
