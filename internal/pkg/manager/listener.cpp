#include "internal/pkg/manager/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/pkg/manager/query.h"
#include "shared/utils/go.h"
#include "shared/xlog/xlog.h"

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

// Bytes read at a time.
constexpr size_t kChunk = 16384;

// Appends what a read brought. The buffer of a short head grows by doubling; past 64 KiB it takes
// at once what a head of `limit` bytes and one more read need, so a long head is copied few times
// and held once.
void Append(std::string& buf, const char* data, size_t n, size_t limit) {
  if (buf.size() + n > buf.capacity()) {
    const size_t want = buf.size() + n;
    buf.reserve(want > (size_t{64} << 10) ? std::max(want, limit + kChunk)
                                          : std::max(want, 2 * buf.capacity()));
  }
  buf.append(data, n);
}

// The bytes of one connection, read on demand until a deadline, after those read already.
class Input {
 public:
  Input(int fd, Clock::time_point deadline, std::string read = {})
      : fd_(fd), deadline_(deadline), buf_(std::move(read)) {}

  // Reads at least one more byte into the buffer (at most 16 KiB); false at the end, on an error
  // or past the deadline.
  bool More() {
    char chunk[kChunk];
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
  std::string& buffer() { return buf_; }
  // The first `n` buffered bytes in the buffer's own storage; what follows stays buffered.
  std::string TakeFront(size_t n) {
    std::string rest = buf_.substr(n);
    buf_.resize(n);
    std::string out = std::move(buf_);
    buf_ = std::move(rest);
    return out;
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
      if (buf_.size() > limit) return std::nullopt;
      if (!More()) return std::nullopt;
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::string buf_;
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

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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

}  // namespace

// Where the parts of a request head lie in the buffer that holds it, and how far it was scanned.
struct HeadScan {
  size_t line_begin = 0, line_end = 0;            // the request line, without its end
  std::vector<std::pair<size_t, size_t>> fields;  // each header line, without its end
  bool have_line = false;
  size_t pos = 0;      // where the current line begins
  size_t scanned = 0;  // bytes from `pos` on known to hold no line end
  size_t end_of_head = 0;
};

namespace {

enum class Scanned { kMore, kEnd, kTooLarge };

// Scans the head in `buf` on from where `s` stopped: the blank line after the headers ends it; a
// head over `limit` bytes or with more than `max_lines` header lines is too large as soon as that
// shows.
Scanned ScanHead(const std::string& buf, size_t limit, size_t max_lines, HeadScan& s) {
  for (;;) {
    const size_t nl = buf.find('\n', std::max(s.pos, s.scanned));
    if (nl == std::string::npos) {
      s.scanned = buf.size();
      return buf.size() > limit ? Scanned::kTooLarge : Scanned::kMore;
    }
    if (nl + 1 > limit) return Scanned::kTooLarge;
    size_t end = nl;
    if (end > s.pos && buf[end - 1] == '\r') --end;
    if (!s.have_line) {
      if (end > s.pos) {  // blank lines before the request line are skipped
        s.line_begin = s.pos;
        s.line_end = end;
        s.have_line = true;
      }
    } else if (end == s.pos) {
      s.end_of_head = nl + 1;
      return Scanned::kEnd;
    } else {
      if (s.fields.size() >= max_lines) return Scanned::kTooLarge;
      s.fields.emplace_back(s.pos, end);
    }
    s.pos = nl + 1;
  }
}

// Reads the rest of the request head, up to and with the blank line after the headers, into
// `raw` (one buffer) and points `head` into it. Nothing else is kept: a head over `limit` bytes or
// with more than `max_lines` header lines is refused with 431 as soon as that shows, without
// reading the rest.
std::optional<Refusal> ReadHead(Input& in, size_t limit, size_t max_lines, HeadScan& spans,
                                std::string& raw, RequestHead& head) {
  std::string& buf = in.buffer();
  for (;;) {
    const Scanned r = ScanHead(buf, limit, max_lines, spans);
    if (r == Scanned::kTooLarge) return Refusal{431, ""};
    if (r == Scanned::kEnd) break;
    if (buf.capacity() < limit + kChunk) buf.reserve(limit + kChunk);  // More adds at most 16 KiB
    if (!in.More()) return Refusal{0, ""};  // cut off or too slow: no answer
  }
  const size_t end_of_head = spans.end_of_head;
  raw = in.TakeFront(end_of_head);
  const std::string_view all(raw);
  const std::string_view line = all.substr(spans.line_begin, spans.line_end - spans.line_begin);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Refusal{400, "malformed HTTP request"};
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (!head.version.starts_with("HTTP/1.") || head.target.empty()) {
    return Refusal{400, "malformed HTTP request"};
  }
  head.fields.reserve(spans.fields.size());
  for (const auto& [b, e] : spans.fields) {
    const std::string_view h = all.substr(b, e - b);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Refusal{400, "malformed MIME header"};
    }
    head.fields.emplace_back(TrimBlank(h.substr(0, colon)), TrimBlank(h.substr(colon + 1)));
  }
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

std::string Answer(std::string_view method, const httplib::Response& res) {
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
  if (method != "HEAD") out += res.body;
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

std::string_view RequestHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (SameLetters(n, name)) return v;
  }
  return {};
}

struct Listener::Pending {
  int fd = -1;
  Clock::time_point deadline;
  std::string buf;
  HeadScan scan;
};

Listener::Listener(ListenerSettings settings, Admit admit, Handler handle)
    : settings_(std::move(settings)), admit_(std::move(admit)), handle_(std::move(handle)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Listener::~Listener() {
  Close();
  {
    lib::sync::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return active_ == 0; });
  }
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Listener::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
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

bool Listener::ReadSome(Pending& p) {
  char chunk[kChunk];
  for (;;) {
    const ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      Append(p.buf, chunk, static_cast<size_t>(n), settings_.max_header);
      // A head already complete or too large is read no further here.
      if (ScanHead(p.buf, settings_.max_header, settings_.max_header_lines, p.scan) !=
          Scanned::kMore) {
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool Listener::Start(Pending& p) {
  const int conn = p.fd;
  {
    lib::sync::MutexLock lock(mu_);
    ++active_;
    conns_.insert(conn);
  }
  auto task = [this, conn, buf = std::move(p.buf), scan = std::move(p.scan),
               deadline = p.deadline]() mutable {
    ServeConn(conn, std::move(buf), scan, deadline);
    {
      // Out of the set before the descriptor is closed, so Close never shuts a reused one.
      lib::sync::MutexLock lock(mu_);
      conns_.erase(conn);
    }
    close(conn);
    // The serving loop may take the next head now; once the count is down, the listener may be
    // gone.
    lib::sync::MutexLock lock(mu_);
    Wake();
    --active_;
    cv_.NotifyAll();
  };
  try {
    if (settings_.start_task) {
      settings_.start_task(std::move(task));
    } else {
      shared::utils::Go(std::move(task));
    }
  } catch (const std::exception& e) {
    {
      lib::sync::MutexLock lock(mu_);
      conns_.erase(conn);
      --active_;
      cv_.NotifyAll();
    }
    close(conn);
    if (refused_++ == 0) {
      shared::xlog::Errorf("manager: cannot start a task for a connection: %v", e.what());
    }
    return false;
  }
  if (refused_ > 1) {
    shared::xlog::Errorf("manager: %d more connections could not start a task", refused_ - 1);
  }
  refused_ = 0;
  return true;
}

std::string Listener::Serve() {
  std::vector<Pending> reading;  // heads being read, in accept order
  std::deque<Pending> ready;     // heads read, waiting for a serving place
  auto backoff = std::chrono::milliseconds(0);
  Clock::time_point accept_again{};  // after a failure for lack of descriptors or memory
  std::vector<pollfd> fds;
  // Accepting takes what waits and never blocks: the heads are read in the same loop.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  auto end = [&](std::string why) {
    for (auto& p : reading) close(p.fd);
    for (auto& p : ready) close(p.fd);
    return why;
  };
  for (;;) {
    int active;
    {
      lib::sync::MutexLock lock(mu_);
      if (closed_) return end("http: Server closed");
      active = active_;
    }
    Clock::time_point now = Clock::now();
    // Heads read go on while there is room to serve them; one past its deadline is dropped.
    while (!ready.empty()) {
      if (ready.front().deadline <= now) {
        close(ready.front().fd);
        ready.pop_front();
        continue;
      }
      if (active >= settings_.max_connections) break;
      Pending p = std::move(ready.front());
      ready.pop_front();
      if (Start(p)) ++active;
    }
    std::erase_if(reading, [&](const Pending& p) {
      if (p.deadline > now) return false;
      close(p.fd);  // too slow: no answer
      return true;
    });
    const size_t open = reading.size() + ready.size() + static_cast<size_t>(active);
    open_.store(static_cast<int>(open));
    const bool accepting =
        open < static_cast<size_t>(std::max(settings_.max_open, 1)) && now >= accept_again;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    if (accepting) fds.push_back({fd_, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(60);
    for (const auto& p : reading) {
      fds.push_back({p.fd, POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    if (!ready.empty()) next = std::min(next, ready.front().deadline);
    if (!accepting && now < accept_again) next = std::min(next, accept_again);
    const int timeout = Millis(next) + 1;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return end(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = read(wake_fd_, &n, sizeof n);
    }
    // The heads: what arrived, and those now complete.
    const size_t first = accepting ? 2 : 1;
    std::vector<Pending> still;
    still.reserve(reading.size());
    for (size_t i = 0; i < reading.size(); ++i) {
      Pending& p = reading[i];
      if (fds[first + i].revents == 0) {
        still.push_back(std::move(p));
      } else if (!ReadSome(p)) {
        close(p.fd);  // cut off: no answer
      } else if (ScanHead(p.buf, settings_.max_header, settings_.max_header_lines, p.scan) ==
                 Scanned::kMore) {
        still.push_back(std::move(p));
      } else {
        ready.push_back(std::move(p));
      }
    }
    reading.swap(still);
    if (!accepting || fds[1].revents == 0) continue;
    for (size_t taken = reading.size() + ready.size() + static_cast<size_t>(active);
         taken < static_cast<size_t>(std::max(settings_.max_open, 1)); ++taken) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn >= 0) {
        backoff = std::chrono::milliseconds(0);
        Pending p;
        p.fd = conn;
        p.deadline = Clock::now() + settings_.deadline;
        reading.push_back(std::move(p));
        continue;
      }
      const int err = errno;
      {
        lib::sync::MutexLock lock(mu_);
        if (closed_) return end("http: Server closed");
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = std::min(backoff.count() ? backoff * 2 : std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
        accept_again = Clock::now() + backoff;
        break;
      }
      return end("accept tcp [::]:" + std::to_string(port_) + ": " + std::strerror(err));
    }
  }
}

void Listener::Close() {
  lib::sync::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  for (int c : conns_) shutdown(c, SHUT_RDWR);
  cv_.NotifyAll();
  Wake();
}

void Listener::ServeConn(int fd, std::string read, HeadScan& scan, Clock::time_point deadline) {
  // Served connections read and write blocking, with their deadlines.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Input in(fd, deadline, std::move(read));
  std::string raw;  // the request head as it arrived, held once
  RequestHead head;
  httplib::Response res;
  auto refuse = [&](const Refusal& r) {
    // A request that did not arrive in time, or a connection that went away, gets no answer.
    if (r.status != 0) {
      res.status = r.status;
      res.body = r.body;
      SendAll(fd, Answer(head.method, res), Clock::now() + settings_.write_deadline);
    }
    Linger(fd);
  };
  if (auto r = ReadHead(in, settings_.max_header, settings_.max_header_lines, scan, raw, head)) {
    return refuse(*r);
  }

  // The size is judged from the headers alone, before the token, so nothing of an oversized
  // body is read whoever sends it.
  const bool chunked = Lower(head.Field("Transfer-Encoding")).find("chunked") != std::string::npos;
  uint64_t length = 0;
  const std::string_view length_field = head.Field("Content-Length");
  if (!chunked && !length_field.empty()) {
    const auto n = Decimal(length_field);
    if (!n) return refuse({400, "bad Content-Length"});
    length = *n;
  }
  if (length > settings_.max_body) return refuse({413, "request body too large"});
  if (!admit_(head)) return refuse({403, "forbidden"});

  // Admitted: the request is built from the head, its target kept in the head's own storage.
  httplib::Request req;
  req.method = std::string(head.method);
  req.version = std::string(head.version);
  for (const auto& [name, value] : head.fields) req.headers.emplace(name, value);
  const size_t target_at = static_cast<size_t>(head.target.data() - raw.data());
  const size_t target_size = head.target.size();
  head = RequestHead();  // its views end with `raw`
  head.method = req.method;
  raw.resize(target_at + target_size);
  raw.erase(0, target_at);
  req.target = std::move(raw);
  req.path = Unescape(std::string_view(req.target).substr(0, req.target.find('?')), false);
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
  SendAll(fd, Answer(req.method, res), Clock::now() + settings_.write_deadline);
  Linger(fd);
}

}  // namespace kovo::manager
