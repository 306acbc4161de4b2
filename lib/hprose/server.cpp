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

#include "lib/evloop/hand_out.h"
#include "lib/evloop/hand_over.h"
#include "lib/evloop/poll_window.h"
#include "lib/sync/blocking.h"
#include "lib/sync/pool.h"

namespace lib::hprose {

using lib::evloop::HandOut;
using lib::evloop::HandOver;
using lib::evloop::PollWindow;
using lib::evloop::TakeIn;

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
// How long a thread its loop can spare waits for work before it leaves.
constexpr int kSpareThreadWaitMs = 1000;
// Spare threads leave at once when no call of their loop has waited on a peer for this long.
constexpr std::chrono::milliseconds kSpareThreadsAfterWaits{100};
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

// One accepted connection. Its reading (parser, watching) belongs to the thread that got its last
// event until that thread gives it back to the loop (Settle) or ends it; a half-duplex call that
// lost its worker keeps it through the call. Only the reader watches the connection again, so
// every event the loop hands out is the one answer to the reader's last Settle.
struct Server::Conn : std::enable_shared_from_this<Conn> {
  Conn(int fd_in, std::string remote_in, Loop* loop_in, size_t max_body)
      : fd(fd_in), remote(std::move(remote_in)), loop(loop_in), parser(max_body) {}

  const int fd;
  const std::string remote;
  Loop* const loop;

  FrameParser parser;
  uint32_t interest = 0;  // what the loop watches the connection for; set before it does
  bool watched = false;   // in the loop's epoll set
  bool ended = false;     // reading has ended; the connection ends with its last call
  // The reading, plus one for each call running.
  std::atomic<int> holds{1};

  enum class Flushed { kDone, kWaiting, kBroken };

  lib::sync::Mutex write_mu;             // reply frames go out whole
  std::string out GUARDED_BY(write_mu);  // whole reply frames not yet written
  // The socket took no more: the thread that found it full writes `out` once it does.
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

// How the loops share their threads. Each loop is served by one or more threads that all wait on
// its events; an event goes to one of them, which owns that connection until it has answered what
// the read brought and watches it again. A thread that has run out of work looks again for events
// for up to 50 us before it sleeps while its events come that soon and singly after half-duplex
// calls and no other thread of its loop waits, and sleeps at once otherwise. A call that announces
// a wait on a peer (lib/sync/blocking.h) gives the events it holds back to the loop and goes on
// waiting on its own while the loop's other threads serve them; only when none is left free does a
// fresh pool thread join the loop. A call still running after kHandOverAfter while no other thread
// of its loop is free (found within twice that) leaves its thread's place in the loop (its Worker)
// to a fresh pool thread, so a slow call never holds the loop's other connections back; while no
// loop lacks a free thread, the watcher sleeps. The serving functions answer a Lost when the
// thread's call lost its worker that way: a thread whose half-duplex call lost it still reads that
// connection, and joins the loop again with a new worker once the call has returned (RunWorkers);
// what that read left for after its replies travels with the Lost and runs once the connection is
// back with the loop. Threads the loop does not need leave it after a second without work, and at
// once while none of its calls has waited on a peer for 100 ms: then one free thread serves it. A
// slow full-duplex call holds the connection's later calls back by at most about a millisecond;
// the replies to what one read brought go out in one write.

struct Server::Loop {
  Loop() = default;
  ~Loop() {
    if (epfd >= 0) close(epfd);
    if (wake_fd >= 0) close(wake_fd);
  }

  int epfd = -1;
  int wake_fd = -1;  // an eventfd: connections were accepted, or the server stops
  // Workers not in a call: threads waiting for the loop's events or serving them.
  std::atomic<int> free{0};
  // Calls of the loop in an announced wait on a peer, and when the last such wait began
  // (steady_clock ticks since its epoch): spare threads are kept only while the loop's calls wait.
  std::atomic<int> waiting{0};
  std::atomic<int64_t> last_wait{0};

  lib::sync::Mutex mu;
  std::deque<std::shared_ptr<Conn>> accepted GUARDED_BY(mu);
  std::vector<std::shared_ptr<Worker>> workers GUARDED_BY(mu);  // for the monitor's scans

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  }
};

// One thread's place in a loop: the events it got and the call it runs. A thread that takes a
// worker over goes on where the last holder was.
struct Server::Worker : std::enable_shared_from_this<Worker> {
  explicit Worker(Loop* l) : loop(l) {}

  Loop* const loop;
  HandOver hand_over;
  uint64_t seen = 0;  // the call running at the monitor's previous scan; the monitor's only
  // Whether the running call holds more than a thread of the loop: events of the batch not yet
  // served, or the later frames of its full-duplex connection. Written before each call.
  std::atomic<bool> holds{false};

  // The holder's only.
  epoll_event events[kMaxEvents];
  int count = 0;
  int next = 0;
  PollWindow window;         // how long to look before sleeping
  bool served_full = false;  // a full-duplex call ran since the worker last waited
  Conn* in_call = nullptr;   // written before each call; null while after-reply work runs
  bool in_call_full = false;
};

Server::Server(std::string address, ServerOptions options)
    : address_(std::move(address)), max_body_(options.max_frame_body) {
  service_.SetDecodeLimit(options.max_decoding);
}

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
    ev.events = EPOLLIN;  // level-triggered: every thread of the loop sees a stop
    ev.data.ptr = nullptr;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
      return std::unexpected(lib::Error(SysError("epoll_ctl")));
    }
    {
      lib::sync::MutexLock lock(mu_);
      ++tasks_;
    }
    Loop& l = *loop;
    std::shared_ptr<Worker> w = AddWorker(l);
    try {
      lib::sync::SharedPool().Run([this, &l, w] {
        RunWorkers(l, w, false);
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
  auto conn = std::make_shared<Conn>(fd, remote, loop, max_body_);
  {
    lib::sync::MutexLock lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conns_.emplace(conn.get(), conn);
  }
  bool wake;
  {
    lib::sync::MutexLock lock(loop->mu);
    wake = loop->accepted.empty();
    loop->accepted.push_back(std::move(conn));
  }
  if (wake) loop->Wake();
}

std::shared_ptr<Server::Worker> Server::AddWorker(Loop& loop) {
  auto w = std::make_shared<Worker>(&loop);
  loop.free.fetch_add(1);
  lib::sync::MutexLock lock(loop.mu);
  loop.workers.push_back(w);
  return w;
}

void Server::RemoveWorker(Worker& w) {
  Loop& loop = *w.loop;
  lib::sync::MutexLock lock(loop.mu);
  auto it = std::find_if(loop.workers.begin(), loop.workers.end(),
                         [&w](const std::shared_ptr<Worker>& p) { return p.get() == &w; });
  if (it != loop.workers.end()) loop.workers.erase(it);
}

void Server::RunWorkers(Loop& loop, std::shared_ptr<Worker> w, bool taken_over) {
  Conn* resume = nullptr;
  AfterReplyList carried;
  while (Served lost = ServeWorker(*w, taken_over, resume, carried)) {
    // A call of this thread lost the worker. After a half-duplex call the thread still reads the
    // connection: it joins the loop again with a new worker, goes on with the connection, and
    // stays while the loop has work for it, so that the loop's next waits find a free thread.
    // Else (a full-duplex call, or what calls left for after their replies) it leaves.
    resume = lost->reading;
    if (resume == nullptr) return;
    if (lost->after) carried.Splice(*lost->after);
    w = AddWorker(loop);
    taken_over = false;
  }
  RemoveWorker(*w);
}

Server::Served Server::ServeWorker(Worker& w, bool taken_over, Conn* resume,
                                   AfterReplyList& carried) {
  if (taken_over) {
    // A half-duplex connection's reading stays with the thread of its call; a full-duplex one's
    // later calls do not wait for the slow one.
    Conn* const in_call = w.in_call;
    if (in_call != nullptr && w.in_call_full) {
      if (Served lost = Drain(w, *in_call)) return lost;
    }
  } else if (resume != nullptr) {
    if (Served lost = Drain(w, *resume, &carried)) return lost;
  }
  for (;;) {
    while (w.next < w.count) {
      const epoll_event ev = w.events[w.next++];
      if (ev.data.ptr == nullptr) {
        if (!OnWake(*w.loop)) return std::nullopt;
        continue;
      }
      if (Served lost = OnEvent(w, *static_cast<Conn*>(ev.data.ptr))) return lost;
    }
    if (loops_stop_.load()) return std::nullopt;
    const int n = Wait(w);
    if (n < 0) return std::nullopt;
    w.count = n;
    w.next = 0;
  }
}

bool Server::OnWake(Loop& loop) {
  // A stop leaves the wake-up readable, so that it reaches every thread of the loop.
  if (loops_stop_.load()) return false;
  uint64_t n;
  [[maybe_unused]] ssize_t r = read(loop.wake_fd, &n, sizeof n);
  if (loops_stop_.load()) {
    loop.Wake();
    return false;
  }
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      lib::sync::MutexLock lock(loop.mu);
      if (loop.accepted.empty()) return true;
      conn = std::move(loop.accepted.front());
      loop.accepted.pop_front();
    }
    ++conns_active_;
    if (on_accept_) on_accept_(conn->remote);
    Settle(*conn);
  }
}

namespace {
// Takes this thread out of the loop's free count unless it is the last free one.
bool LeaveIfSpare(std::atomic<int>& free) {
  int f = free.load();
  while (f > 1) {
    if (free.compare_exchange_weak(f, f - 1)) return true;
  }
  return false;
}
}  // namespace

int Server::Wait(Worker& w) {
  using Clock = std::chrono::steady_clock;
  Loop& loop = *w.loop;
  const auto idle = Clock::now();
  // While no call of the loop has waited on a peer for a while, one free thread serves it: more
  // would only take turns at the same processors.
  const Clock::time_point last_wait{
      Clock::duration(loop.last_wait.load(std::memory_order_relaxed))};
  if (loop.waiting.load(std::memory_order_relaxed) == 0 &&
      idle - last_wait > kSpareThreadsAfterWaits) {
    if (LeaveIfSpare(loop.free)) return -1;
  }
  int n = 0;
  // Looking is worth it only when no other thread of the loop sleeps on its events: the kernel
  // would wake that one for the next event anyway.
  if (w.window.look().count() > 0 && loop.free.load(std::memory_order_relaxed) <= 1) {
    const auto until = idle + w.window.look();
    do {
      n = epoll_wait(loop.epfd, w.events, kMaxEvents, 0);
    } while (n == 0 && Clock::now() < until);
  }
  while (n == 0) {
    // A thread the loop can spare leaves it after a while without work; the last free one stays.
    const bool spare = loop.free.load(std::memory_order_relaxed) > 1;
    n = epoll_wait(loop.epfd, w.events, kMaxEvents, spare ? kSpareThreadWaitMs : -1);
    if (n != 0) break;
    if (LeaveIfSpare(loop.free)) return -1;
  }
  w.window.After(Clock::now() - idle, n, std::exchange(w.served_full, false));
  for (int i = 0; i < n; ++i) {
    if (w.events[i].data.ptr != nullptr) TakeIn(w.events[i].data.ptr);
  }
  return n < 0 ? 0 : n;
}

Server::Served Server::OnEvent(Worker& w, Conn& conn) {
  if (conn.ended) return std::nullopt;
  if (conn.interest == EPOLLOUT) {
    Conn::Flushed f;
    {
      lib::sync::MutexLock lock(conn.write_mu);
      conn.out_waits = false;
      f = conn.FlushLocked();
    }
    if (f == Conn::Flushed::kBroken) {
      EndReading(conn);
      return std::nullopt;
    }
    if (f == Conn::Flushed::kWaiting) {
      Settle(conn);
      return std::nullopt;
    }
    return Drain(w, conn);  // frames held back while the replies waited
  }
  char* p = conn.parser.Prepare(kReadSize);
  ssize_t n = recv(conn.fd, p, kReadSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    conn.parser.ReleaseIfEmpty();
    Settle(conn);
    return std::nullopt;
  }
  if (n <= 0) {
    // A hang-up or error shows as the end of the stream.
    EndReading(conn);
    return std::nullopt;
  }
  conn.parser.Commit(static_cast<size_t>(n));
  return Drain(w, conn);
}

uint64_t Server::BeginCall(Worker& w) {
  // The monitor is needed only while a call holds what the loop's free threads cannot serve: its
  // batch's other events or its full-duplex connection, or the loop's last free thread.
  const bool holds = w.next < w.count || (w.in_call != nullptr && w.in_call_full);
  w.holds.store(holds, std::memory_order_relaxed);
  const bool last = w.loop->free.fetch_sub(1) <= 1;
  const uint64_t call = w.hand_over.Begin();
  if ((holds || last) && monitor_parked_.load()) WakeMonitor();
  return call;
}

bool Server::EndCall(Worker& w, uint64_t call, bool kept) {
  if (!w.hand_over.End(call) && !kept) return false;
  w.loop->free.fetch_add(1);
  return true;
}

Server::Served Server::Drain(Worker& w, Conn& conn, AfterReplyList* earlier) {
  AfterReplyList after;
  if (earlier != nullptr) after.Splice(*earlier);
  if (Served lost = DrainFrames(w, conn, after)) {
    // A half-duplex call lost the worker and this thread still reads the connection: the work
    // waits until the connection is given back. Else it runs as `after` ends.
    if (lost->reading != nullptr && !after.empty()) {
      lost->after = std::make_unique<AfterReplyList>();
      lost->after->Splice(after);
    }
    return lost;
  }
  if (after.empty()) return std::nullopt;
  // The replies of this read are out (or queued for the socket), and the connection is back with
  // the loop. The work the calls left runs under the hand-over as a call does, so that a wait in
  // it never holds the loop back; nothing of a connection is left for a new holder to go on with.
  w.in_call = nullptr;
  const uint64_t call = BeginCall(w);
  Blocking blocking{this, &w, call, false};
  {
    lib::sync::BlockingScope scope(&Server::HandOverNow, &blocking);
    after.RunAll();
  }
  if (blocking.announced) w.loop->waiting.fetch_sub(1, std::memory_order_relaxed);
  if (!EndCall(w, call, blocking.kept)) return Lost{};
  return std::nullopt;
}

Server::Served Server::DrainFrames(Worker& w, Conn& conn, AfterReplyList& after) {
  Frame frame;
  for (;;) {
    FrameParser::Status st = conn.parser.Next(&frame);
    if (st == FrameParser::Status::kTooLarge) {
      EndReading(conn);
      return std::nullopt;
    }
    if (st == FrameParser::Status::kNeedMore) break;
    if (!frame.full_duplex) {
      // Earlier replies do not wait for this call.
      if (conn.Flush() == Conn::Flushed::kBroken) {
        EndReading(conn);
        return std::nullopt;
      }
      if (Served lost = Call(w, conn, frame, after)) return lost;
      continue;
    }
    if (Served lost = Call(w, conn, frame, after)) return lost;
    if (conn.Pending() >= kFlushAt) {
      Conn::Flushed f = conn.Flush();
      if (f == Conn::Flushed::kBroken) {
        EndReading(conn);
        return std::nullopt;
      }
      if (f == Conn::Flushed::kWaiting) break;  // the rest is read once the replies are out
    }
  }
  if (conn.Flush() == Conn::Flushed::kBroken) {
    EndReading(conn);
    return std::nullopt;
  }
  conn.parser.ReleaseIfEmpty();
  Settle(conn);
  return std::nullopt;
}

Server::Served Server::Call(Worker& w, Conn& conn, const Frame& frame, AfterReplyList& after) {
  conn.holds.fetch_add(1, std::memory_order_relaxed);
  w.in_call = &conn;
  w.in_call_full = frame.full_duplex;
  w.served_full = w.served_full || frame.full_duplex;
  const uint64_t call = BeginCall(w);
  Context ctx(conn.remote);
  ctx.HoldDeferred();
  Service::Reply reply;
  Blocking blocking{this, &w, call, frame.full_duplex};
  {
    // A call that is about to wait on a peer leaves the loop's other work to other threads.
    lib::sync::BlockingScope scope(&Server::HandOverNow, &blocking);
    reply = service_.Answer(frame.body, ctx);
  }
  if (blocking.announced) w.loop->waiting.fetch_sub(1, std::memory_order_relaxed);
  ctx.TakeDeferred(after);
  if (reply.hold.count() > 0) {
    lib::sync::MutexLock lock(mu_);
    cv_.WaitFor(mu_, reply.hold, [this]() REQUIRES(mu_) { return stopping_; });
  }
  const bool kept = EndCall(w, call, blocking.kept);
  conn.Append(frame, reply.body);
  if (kept) {
    conn.holds.fetch_sub(1, std::memory_order_relaxed);  // the reading still holds it
    return std::nullopt;
  }
  // The loop went on without this thread: it finishes this call alone. Its own reply goes now.
  if (!frame.full_duplex) {
    // It still reads the connection, and goes on with it once it has joined the loop again; a
    // failed write shows there.
    (void)conn.Flush();
    conn.holds.fetch_sub(1, std::memory_order_relaxed);
    return Lost{&conn, nullptr};
  }
  WriteOut(conn);
  Release(conn);
  return Lost{};
}

void Server::WriteOut(Conn& conn) {
  {
    lib::sync::MutexLock lock(conn.write_mu);
    // Whoever found the socket full writes the rest, these replies with it.
    if (conn.out_waits || conn.FlushLocked() != Conn::Flushed::kWaiting) return;
  }
  // This thread found the socket full; the connection's reader may not be watching for room, so
  // the thread waits for it itself. A shutdown of the connection ends the wait.
  for (;;) {
    pollfd p{conn.fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    lib::sync::MutexLock lock(conn.write_mu);
    if (!conn.out_waits) return;  // another writer has taken over
    conn.out_waits = false;
    if (conn.FlushLocked() != Conn::Flushed::kWaiting) return;
  }
}

void Server::Settle(Conn& conn) {
  if (conn.ended) return;
  uint32_t want;
  {
    lib::sync::MutexLock lock(conn.write_mu);
    want = conn.out_waits ? EPOLLOUT : EPOLLIN;
  }
  conn.interest = want;
  Rewatch(conn);
}

void Server::Rewatch(Conn& conn) {
  epoll_event ev{};
  ev.events = conn.interest | EPOLLONESHOT;
  ev.data.ptr = &conn;
  const int op = conn.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  conn.watched = true;
  const int epfd = conn.loop->epfd;
  const int fd = conn.fd;
  // From here another thread of the loop may own the connection, and end it.
  HandOut(&conn);
  epoll_ctl(epfd, op, fd, &ev);
}

void Server::EndReading(Conn& conn) {
  if (conn.ended) return;
  conn.ended = true;
  if (conn.watched) epoll_ctl(conn.loop->epfd, EPOLL_CTL_DEL, conn.fd, nullptr);
  conn.watched = false;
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
  // A call holds the loop's other connections back when it holds events or a full-duplex
  // connection, or while no other thread of the loop is free; else it is left alone. Such a call
  // wakes a parked monitor after its Begin, and the parked monitor looks once more: the running
  // call is read before what it holds and the free count, so a call either is seen with what it
  // wrote before its Begin or sees the flag.
  bool busy = false;
  for (auto& l : loops_) {
    Loop& loop = *l;
    lib::sync::MutexLock lock(loop.mu);
    for (const std::shared_ptr<Worker>& w : loop.workers) {
      const uint64_t call = w->hand_over.Running();
      if (call == 0 || (!w->holds.load(std::memory_order_relaxed) && loop.free.load() > 0)) {
        continue;
      }
      busy = true;
      if (call != w->seen) {
        w->seen = call;
        continue;
      }
      // The same call as at the previous scan: it has run for at least one period.
      if (StartTakeOver(w, call)) w->seen = 0;  // else tried again at the next scan
    }
  }
  return busy;
}

bool Server::StartTakeOver(std::shared_ptr<Worker> w, uint64_t call) {
  {
    lib::sync::MutexLock lock(mu_);
    ++tasks_;
  }
  try {
    lib::sync::SharedPool().Run([this, w = std::move(w), call] {
      if (w->hand_over.TakeOver(call)) {
        w->loop->free.fetch_add(1);
        RunWorkers(*w->loop, w, true);
      }
      TaskDone();
    });
    return true;
  } catch (const std::system_error&) {
    TaskDone();
    return false;
  }
}

void Server::HandOverNow(void* arg) {
  Blocking& b = *static_cast<Blocking*>(arg);
  Worker& w = *b.worker;
  b.announced = true;
  w.loop->waiting.fetch_add(1, std::memory_order_relaxed);
  w.loop->last_wait.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
  // A half-duplex call keeps its connection to itself; when other threads of the loop are free,
  // they serve the rest, and this thread only gives back the events it got and has not served.
  if (!b.full_duplex && w.loop->free.load() > 0 && w.hand_over.TakeOver(b.call)) {
    b.kept = true;
    for (int i = w.next; i < w.count; ++i) {
      // The loop's wake-up was not read: it stays ready for the others.
      if (w.events[i].data.ptr != nullptr) {
        b.server->Rewatch(*static_cast<Conn*>(w.events[i].data.ptr));
      }
    }
    w.next = w.count = 0;
    return;
  }
  // Else a fresh thread takes this one's place; with no thread to spare, the monitor's scan still
  // finds the call.
  (void)b.server->StartTakeOver(w.shared_from_this(), b.call);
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
