#include "lib/hprose/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/hprose/hand_over.h"
#include "lib/hprose/poll_window.h"
#include "lib/sync/blocking.h"
#include "lib/sync/pool.h"

namespace lib::hprose {

namespace {

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

void PutBe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

// Replies waiting to be written are sent once this much has gathered, whatever else is pending.
constexpr size_t kFlushAt = size_t{64} << 10;
// A reply buffer grown past this is given back after it has been written.
constexpr size_t kKeepOutCapacity = size_t{256} << 10;
// Bytes asked of the socket per read.
constexpr size_t kReadSize = 8192;
// Scans without a call running before the monitor waits for the next call.
constexpr int kQuietScans = 200;
constexpr int kMaxEvents = 64;
// The acceptor's wait after a failure for lack of descriptors or memory: doubled up to the most.
constexpr std::chrono::milliseconds kFirstAcceptWait{5};
constexpr std::chrono::milliseconds kMostAcceptWait{1000};

// A wait as Go prints a time.Duration of whole milliseconds: "5ms", "1s".
std::string GoDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// One loop per core this process may run on.
size_t LoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

[[nodiscard]] std::expected<Endpoint, lib::Error> ParseAddress(const std::string& address) {
  std::string_view a = address;
  if (a.starts_with("tcp4://")) {
    a.remove_prefix(7);
  } else if (a.starts_with("tcp://")) {
    a.remove_prefix(6);
  } else {
    return std::unexpected(lib::Error("unsupported address " + address));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(lib::Error("missing port in address " + address));
  }
  Endpoint ep;
  ep.host = std::string(a.substr(0, colon));
  if (ep.host.empty()) ep.host = "0.0.0.0";
  std::string port(a.substr(colon + 1));
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  in_addr addr{};
  if (port.empty() || *end != '\0' || p < 0 || p > 65535 ||
      inet_pton(AF_INET, ep.host.c_str(), &addr) != 1) {
    return std::unexpected(lib::Error("bad address " + address));
  }
  ep.port = static_cast<uint16_t>(p);
  return ep;
}

}  // namespace

// One accepted connection. Its reading (parser, epoll registration) belongs to the holder of its
// loop, or to the thread of a handed-over half-duplex call while that call holds the connection.
struct Server::Conn : std::enable_shared_from_this<Conn> {
  Conn(int fd_in, std::string remote_in, Loop* loop_in, size_t max_body)
      : fd(fd_in), remote(std::move(remote_in)), loop(loop_in), parser(max_body) {}

  const int fd;
  const std::string remote;
  Loop* const loop;

  FrameParser parser;
  uint32_t interest = 0;  // what the loop's epoll watches for; 0: not in it
  bool paused = false;    // a handed-over half-duplex call holds the connection
  bool ended = false;     // reading has ended; the connection ends with its last call
  // The reading, plus one for each call running.
  std::atomic<int> holds{1};

  enum class Flushed { kDone, kWaiting, kBroken };

  lib::sync::Mutex write_mu;             // reply frames go out whole
  std::string out GUARDED_BY(write_mu);  // whole reply frames not yet written
  // The socket took no more: the loop writes `out` once it does.
  bool out_waits GUARDED_BY(write_mu) = false;
  bool broken GUARDED_BY(write_mu) = false;  // a write failed; nothing more is written

  void Append(const Frame& frame, std::string_view reply) EXCLUDES(write_mu) {
    lib::sync::MutexLock lock(write_mu);
    uint32_t len = static_cast<uint32_t>(reply.size()) & 0x7FFFFFFFu;
    if (frame.full_duplex) {
      PutBe32(out, len | 0x80000000u);
      PutBe32(out, frame.id);
    } else {
      PutBe32(out, len);
    }
    out.append(reply);
  }

  size_t Pending() EXCLUDES(write_mu) {
    lib::sync::MutexLock lock(write_mu);
    return out.size();
  }

  Flushed Flush() EXCLUDES(write_mu) {
    lib::sync::MutexLock lock(write_mu);
    return FlushLocked();
  }

  // Writes what the socket takes without waiting. A failed write shuts the connection down,
  // which ends its reading.
  Flushed FlushLocked() REQUIRES(write_mu) {
    if (broken) return Flushed::kBroken;
    if (out_waits) return Flushed::kWaiting;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        out.erase(0, sent);
        out_waits = true;
        return Flushed::kWaiting;
      } else if (errno != EINTR) {
        broken = true;
        out.clear();
        shutdown(fd, SHUT_RDWR);
        return Flushed::kBroken;
      }
    }
    out.clear();
    if (out.capacity() > kKeepOutCapacity) out.shrink_to_fit();
    return Flushed::kDone;
  }
};

struct Server::Loop {
  Loop() = default;
  ~Loop() {
    if (epfd >= 0) close(epfd);
    if (wake_fd >= 0) close(wake_fd);
  }

  int epfd = -1;
  int wake_fd = -1;  // an eventfd: something was posted
  HandOver hand_over;
  uint64_t seen = 0;  // the call running at the monitor's previous scan; the monitor's only

  // The holder's only; a thread that takes the loop over goes on where the last holder was.
  epoll_event events[kMaxEvents];
  int count = 0;
  int next = 0;
  PollWindow window;         // how long to look before sleeping
  bool served_full = false;  // a full-duplex call ran since the loop last waited
  Conn* in_call = nullptr;   // written before each call; null while after-reply work runs
  bool in_call_full = false;

  struct Posted {
    std::shared_ptr<Conn> conn;
    Posting kind;
  };
  lib::sync::Mutex mu;
  std::deque<Posted> posted GUARDED_BY(mu);

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }
};

Server::Server(std::string address) : address_(std::move(address)) {}

Server::~Server() {
  CloseListener();
  {
    lib::sync::MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [p, c] : conns_) shutdown(c->fd, SHUT_RDWR);
    cv_.NotifyAll();
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return conns_.empty(); });
  }
  // The monitor ends first: it starts tasks, and none may start once the count below is 0.
  std::thread monitor;
  {
    lib::sync::MutexLock lock(monitor_mu_);
    monitor_stop_.store(true);
    monitor_cv_.NotifyAll();
    monitor = std::move(monitor_);
  }
  if (monitor.joinable()) monitor.join();
  loops_stop_.store(true);
  for (auto& loop : loops_) loop->Wake();
  {
    lib::sync::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return tasks_ == 0; });
  }
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

std::expected<void, lib::Error> Server::StartLoops() {
  for (size_t i = LoopCount(); i > 0; --i) {
    auto loop = std::make_unique<Loop>();
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epfd < 0) return std::unexpected(lib::Error(SysError("epoll_create1")));
    loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wake_fd < 0) return std::unexpected(lib::Error(SysError("eventfd")));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
      return std::unexpected(lib::Error(SysError("epoll_ctl")));
    }
    {
      lib::sync::MutexLock lock(mu_);
      ++tasks_;
    }
    Loop& l = *loop;
    try {
      lib::sync::SharedPool().Run([this, &l] {
        RunLoop(l, false);
        TaskDone();
      });
    } catch (const std::system_error& e) {
      TaskDone();
      if (loops_.empty()) return std::unexpected(lib::Error(e.what()));
      break;  // serve with the loops that have a thread
    }
    loops_.push_back(std::move(loop));
  }
  return {};
}

std::expected<void, lib::Error> Server::Open() {
  lib::sync::MutexLock listen_lock(listen_mu_);
  if (listen_fd_ >= 0) return {};
  auto ep = ParseAddress(address_);
  if (!ep) return std::unexpected(ep.error());
  if (ep->port == 0) ep->port = port_.load();  // a picked port is kept for reopenings
  if (loops_.empty()) {
    if (auto r = StartLoops(); !r) return r;
  }
  {
    lib::sync::MutexLock lock(monitor_mu_);
    if (!monitor_.joinable() && !monitor_stop_.load()) {
      try {
        monitor_ = std::thread([this] { MonitorLoop(); });
      } catch (const std::system_error& e) {
        return std::unexpected(lib::Error(e.what()));
      }
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(lib::Error(SysError("socket")));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep->port);
  inet_pton(AF_INET, ep->host.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = SysError("listen tcp4 " + ep->host + ":" + std::to_string(ep->port));
    close(fd);
    return std::unexpected(lib::Error(e));
  }
  if (listen(fd, 1024) != 0) {
    std::string e = SysError("listen");
    close(fd);
    return std::unexpected(lib::Error(e));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
  } catch (const std::system_error& e) {
    close(fd);
    return std::unexpected(lib::Error(e.what()));
  }
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  return {};
}

void Server::CloseListener() {
  lib::sync::MutexLock listen_lock(listen_mu_);
  if (listen_fd_ < 0) return;
  {
    lib::sync::MutexLock lock(mu_);
    listener_closing_ = true;
    cv_.NotifyAll();
  }
  shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  lib::sync::MutexLock lock(mu_);
  listener_closing_ = false;
}

void Server::Report(const std::string& line) {
  if (on_error_) {
    on_error_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Server::RefuseOne(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return;  // nothing waits
  if (reserve_fd_ >= 0) close(reserve_fd_);
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::AcceptLoop(int listen_fd) {
  std::chrono::milliseconds wait{0};  // 0: the last accept succeeded
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
        return;  // the listener was closed
      }
      RefuseOne(listen_fd);
      const bool first = wait.count() == 0;
      wait = first ? kFirstAcceptWait : std::min(wait * 2, kMostAcceptWait);
      if (first) {
        Report(std::string("accept: accept4: ") + std::strerror(err) + "; retrying in " +
               GoDuration(wait));
      }
      lib::sync::MutexLock lock(mu_);
      if (cv_.WaitFor(mu_, wait, [this]() REQUIRES(mu_) { return listener_closing_; })) return;
      continue;
    }
    wait = std::chrono::milliseconds(0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    Adopt(fd, std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
  }
}

void Server::Adopt(int fd, const std::string& remote) {
  Loop* loop = loops_[next_loop_.fetch_add(1) % loops_.size()].get();
  auto conn = std::make_shared<Conn>(fd, remote, loop, max_body_.load());
  {
    lib::sync::MutexLock lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conns_.emplace(conn.get(), conn);
  }
  Post(*loop, std::move(conn), Posting::kNew);
}

void Server::Post(Loop& loop, std::shared_ptr<Conn> conn, Posting kind) {
  bool wake;
  {
    lib::sync::MutexLock lock(loop.mu);
    wake = loop.posted.empty();
    loop.posted.push_back({std::move(conn), kind});
  }
  if (wake) loop.Wake();
}

void Server::RunLoop(Loop& loop, bool taken_over) {
  if (taken_over) {
    // The last holder may have left posted work unread.
    loop.Wake();
    Conn* const in_call = loop.in_call;
    if (in_call == nullptr) {
      // The last holder was running what calls left for after their replies.
    } else if (loop.in_call_full) {
      // Its later calls do not wait for the slow one.
      if (!Drain(loop, *in_call)) return;
    } else {
      Conn& conn = *in_call;
      // Not read until the call returns; its thread posts the connection back.
      conn.paused = true;
      Settle(loop, conn);
    }
  }
  for (;;) {
    while (loop.next < loop.count) {
      const epoll_event ev = loop.events[loop.next++];
      if (ev.data.ptr != nullptr) {
        if (!OnEvent(loop, *static_cast<Conn*>(ev.data.ptr), ev.events)) return;
        continue;
      }
      uint64_t n;
      [[maybe_unused]] ssize_t r = read(loop.wake_fd, &n, sizeof n);
      for (;;) {
        Loop::Posted p;
        {
          lib::sync::MutexLock lock(loop.mu);
          if (loop.posted.empty()) break;
          p = std::move(loop.posted.front());
          loop.posted.pop_front();
        }
        Conn& conn = *p.conn;
        if (conn.ended) continue;
        if (p.kind == Posting::kNew) {
          ++conns_active_;
          if (on_accept_) on_accept_(conn.remote);
          Settle(loop, conn);
        } else if (p.kind == Posting::kResume) {
          conn.paused = false;
          if (!Drain(loop, conn)) return;
        } else {
          Settle(loop, conn);
        }
      }
    }
    if (loops_stop_.load()) return;
    loop.count = Wait(loop);
    loop.next = 0;
  }
}

int Server::Wait(Loop& loop) {
  using Clock = std::chrono::steady_clock;
  const auto idle = Clock::now();
  int n = 0;
  if (loop.window.look().count() > 0) {
    const auto until = idle + loop.window.look();
    do {
      n = epoll_wait(loop.epfd, loop.events, kMaxEvents, 0);
    } while (n == 0 && Clock::now() < until);
  }
  if (n == 0) n = epoll_wait(loop.epfd, loop.events, kMaxEvents, -1);
  loop.window.After(Clock::now() - idle, n, std::exchange(loop.served_full, false));
  return n < 0 ? 0 : n;
}

bool Server::OnEvent(Loop& loop, Conn& conn, uint32_t events) {
  if (conn.ended || conn.paused) return true;
  if (conn.interest & EPOLLOUT) {
    Conn::Flushed f;
    {
      lib::sync::MutexLock lock(conn.write_mu);
      conn.out_waits = false;
      f = conn.FlushLocked();
    }
    if (f == Conn::Flushed::kBroken) {
      EndReading(loop, conn);
      return true;
    }
    if (f == Conn::Flushed::kWaiting) return true;
    return Drain(loop, conn);  // frames held back while the replies waited
  }
  (void)events;  // a hang-up or error shows as the end of the stream
  char* p = conn.parser.Prepare(kReadSize);
  ssize_t n = recv(conn.fd, p, kReadSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    conn.parser.ReleaseIfEmpty();
    return true;
  }
  if (n <= 0) {
    EndReading(loop, conn);
    return true;
  }
  conn.parser.Commit(static_cast<size_t>(n));
  return Drain(loop, conn);
}

bool Server::Drain(Loop& loop, Conn& conn) {
  AfterReplyList after;
  if (!DrainFrames(loop, conn, after)) return false;  // `after` runs as it ends
  if (after.empty()) return true;
  // The replies of this read are out (or queued for the socket). The work the calls left runs
  // under the hand-over as a call does, so that a wait in it never holds the loop back; nothing
  // of a connection is left for a new holder to go on with.
  loop.in_call = nullptr;
  const uint64_t call = loop.hand_over.Begin();
  if (monitor_parked_.load()) WakeMonitor();
  {
    Blocking blocking{this, &loop, call};
    lib::sync::BlockingScope scope(&Server::HandOverNow, &blocking);
    after.RunAll();
  }
  return loop.hand_over.End(call);
}

bool Server::DrainFrames(Loop& loop, Conn& conn, AfterReplyList& after) {
  Frame frame;
  for (;;) {
    FrameParser::Status st = conn.parser.Next(&frame);
    if (st == FrameParser::Status::kTooLarge) {
      EndReading(loop, conn);
      return true;
    }
    if (st == FrameParser::Status::kNeedMore) break;
    if (!frame.full_duplex) {
      // Earlier replies do not wait for this call.
      if (conn.Flush() == Conn::Flushed::kBroken) {
        EndReading(loop, conn);
        return true;
      }
      if (!Call(loop, conn, frame, after)) return false;
      continue;
    }
    if (!Call(loop, conn, frame, after)) return false;
    if (conn.Pending() >= kFlushAt) {
      Conn::Flushed f = conn.Flush();
      if (f == Conn::Flushed::kBroken) {
        EndReading(loop, conn);
        return true;
      }
      if (f == Conn::Flushed::kWaiting) break;  // the rest is read once the replies are out
    }
  }
  if (conn.Flush() == Conn::Flushed::kBroken) {
    EndReading(loop, conn);
    return true;
  }
  conn.parser.ReleaseIfEmpty();
  Settle(loop, conn);
  return true;
}

bool Server::Call(Loop& loop, Conn& conn, const Frame& frame, AfterReplyList& after) {
  conn.holds.fetch_add(1, std::memory_order_relaxed);
  loop.in_call = &conn;
  loop.in_call_full = frame.full_duplex;
  loop.served_full = loop.served_full || frame.full_duplex;
  const uint64_t call = loop.hand_over.Begin();
  if (monitor_parked_.load()) WakeMonitor();
  Context ctx(conn.remote);
  ctx.HoldDeferred();
  Service::Reply reply;
  {
    // A call that is about to wait on a peer gives the loop to a fresh thread at once.
    Blocking blocking{this, &loop, call};
    lib::sync::BlockingScope scope(&Server::HandOverNow, &blocking);
    reply = service_.Answer(frame.body, ctx);
  }
  ctx.TakeDeferred(after);
  if (reply.hold.count() > 0) {
    lib::sync::MutexLock lock(mu_);
    cv_.WaitFor(mu_, reply.hold, [this]() REQUIRES(mu_) { return stopping_; });
  }
  const bool kept = loop.hand_over.End(call);
  conn.Append(frame, reply.body);
  if (kept) {
    conn.holds.fetch_sub(1, std::memory_order_relaxed);  // the reading still holds it
    return true;
  }
  // The loop went on without this thread: it finishes this call alone. Its own reply goes now.
  const Conn::Flushed f = conn.Flush();
  if (!frame.full_duplex) {
    Post(*conn.loop, conn.shared_from_this(), Posting::kResume);
  } else if (f == Conn::Flushed::kWaiting) {
    Post(*conn.loop, conn.shared_from_this(), Posting::kWrite);
  }
  Release(conn);
  return false;
}

void Server::Settle(Loop& loop, Conn& conn) {
  if (conn.ended) return;
  uint32_t want = 0;
  if (!conn.paused) {
    lib::sync::MutexLock lock(conn.write_mu);
    want = conn.out_waits ? EPOLLOUT : EPOLLIN;
  }
  if (want == conn.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &conn;
  int op = conn.interest == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  epoll_ctl(loop.epfd, op, conn.fd, &ev);
  conn.interest = want;
}

void Server::EndReading(Loop& loop, Conn& conn) {
  if (conn.ended) return;
  conn.ended = true;
  if (conn.interest != 0) epoll_ctl(loop.epfd, EPOLL_CTL_DEL, conn.fd, nullptr);
  conn.interest = 0;
  conn.parser = FrameParser();
  Release(conn);
}

void Server::Release(Conn& conn) {
  if (conn.holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    lib::sync::MutexLock lock(conn.write_mu);
    conn.out_waits = false;
    conn.FlushLocked();  // what the socket still takes
  }
  std::shared_ptr<Conn> keep;
  {
    // Out of the set before the descriptor is closed, so that no shutdown reaches a reused one.
    lib::sync::MutexLock lock(mu_);
    auto it = conns_.find(&conn);
    keep = std::move(it->second);
    conns_.erase(it);
  }
  close(conn.fd);
  --conns_active_;
  if (on_close_) on_close_(conn.remote);
  lib::sync::MutexLock lock(mu_);
  if (conns_.empty()) cv_.NotifyAll();
}

void Server::WakeMonitor() {
  lib::sync::MutexLock lock(monitor_mu_);
  monitor_parked_.store(false);
  monitor_cv_.NotifyAll();
}

void Server::MonitorLoop() {
  // Scans come every kHandOverAfter, with little slack. The ticks are plain sleeps: a stop is
  // seen at the next one.
  prctl(PR_SET_TIMERSLACK, 20000UL, 0, 0, 0);
  int quiet = 0;
  auto next = std::chrono::steady_clock::now();
  while (!monitor_stop_.load()) {
    if (monitor_parked_.load()) {
      lib::sync::MutexLock lock(monitor_mu_);
      monitor_cv_.Wait(monitor_mu_,
                       [this] { return monitor_stop_.load() || !monitor_parked_.load(); });
      next = std::chrono::steady_clock::now();
      continue;
    }
    next += kHandOverAfter;
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    auto now = std::chrono::steady_clock::now();
    if (now - next > kHandOverAfter) next = now;  // behind: scan less often, never in a burst
    if (Scan()) {
      quiet = 0;
    } else if (++quiet >= kQuietScans) {
      quiet = 0;
      // Parked first, then the last look: a call that starts meanwhile either is seen here or
      // sees the flag and wakes the monitor.
      monitor_parked_.store(true);
      if (Scan()) monitor_parked_.store(false);
    }
  }
}

bool Server::Scan() {
  bool busy = false;
  for (auto& l : loops_) {
    Loop& loop = *l;
    const uint64_t call = loop.hand_over.Running();
    if (call == 0) continue;
    busy = true;
    if (call != loop.seen) {
      loop.seen = call;
      continue;
    }
    // The same call as at the previous scan: it has run for at least one period.
    if (StartTakeOver(loop, call)) loop.seen = 0;  // else tried again at the next scan
  }
  return busy;
}

bool Server::StartTakeOver(Loop& loop, uint64_t call) {
  {
    lib::sync::MutexLock lock(mu_);
    ++tasks_;
  }
  try {
    lib::sync::SharedPool().Run([this, &loop, call] {
      if (loop.hand_over.TakeOver(call)) RunLoop(loop, true);
      TaskDone();
    });
    return true;
  } catch (const std::system_error&) {
    TaskDone();
    return false;
  }
}

void Server::HandOverNow(void* arg) {
  const Blocking& b = *static_cast<const Blocking*>(arg);
  // No thread to spare: the monitor's scan still finds the call.
  (void)b.server->StartTakeOver(*b.loop, b.call);
}

void Server::TaskDone() {
  lib::sync::MutexLock lock(mu_);
  if (--tasks_ == 0) cv_.NotifyAll();
}

std::expected<void, lib::Error> Server::Serve() {
  for (;;) {
    if (auto r = Open(); !r) return r;
    int sig;
    {
      lib::sync::MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return signal_ != 0; });
      sig = signal_;
      signal_ = 0;
    }
    CloseListener();
    if (sig != SIGHUP) return {};
  }
}

void Server::Signal(int signo) {
  lib::sync::MutexLock lock(mu_);
  if (signal_ == 0 || (signal_ == SIGHUP && signo != SIGHUP)) signal_ = signo;
  cv_.NotifyAll();
}

}  // namespace lib::hprose
