#include "lib/hprose/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <string_view>

namespace lib::hprose {

namespace {

// Threads that are reused: a task goes to an idle thread or a new one; idle threads retire after
// a minute. Run never blocks.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool();  // lives for the process
    return *pool;
  }

  // False when no thread could be had for the task.
  bool Run(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(fn));
    // Every queued task has a waiting thread of its own, or a new thread is started for it.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::system_error&) {
      tasks_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        bool timed_out = cv_.wait_for(lk, std::chrono::seconds(60)) == std::cv_status::timeout;
        --idle_;
        if (timed_out && tasks_.empty()) return;
      }
      std::function<void()> f = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;  // threads waiting for a task
};

std::string SysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes all of `data`; false when the connection failed.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void PutBe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

// Replies waiting to be written are sent once this much has gathered, whatever else is pending.
constexpr size_t kFlushAt = size_t{64} << 10;
// A reply buffer grown past this is given back after it has been written.
constexpr size_t kKeepOutCapacity = size_t{256} << 10;
// Scans without a full-duplex call running before the monitor waits for the next such call.
constexpr int kQuietScans = 200;

}  // namespace

struct Server::Conn {
  explicit Conn(size_t max_body) : parser(max_body) {}

  int fd = -1;
  std::string remote;
  // Used only by the thread that holds the connection's reading.
  FrameParser parser;
  // Odd while a full-duplex call runs on the reading thread. Whoever moves it on from that odd
  // value decides: the call's own thread keeps the reading, or it is handed to a fresh thread.
  std::atomic<uint64_t> call_seq{0};
  uint64_t seen_seq = 0;  // call_seq at the monitor's previous scan; the monitor's only

  std::mutex write_mu;  // guards out and every write to fd: reply frames go out whole
  std::string out;      // whole reply frames not yet written

  std::mutex mu;
  std::condition_variable cv;
  // Calls that gave the reading away and still run; guarded by mu. May be -1 for a moment, until
  // the thread that took the reading counts its call.
  int handed_over = 0;

  // Adds one reply frame; answers the bytes now waiting.
  size_t Append(const Frame& frame, std::string_view reply) {
    std::lock_guard lk(write_mu);
    uint32_t len = static_cast<uint32_t>(reply.size()) & 0x7FFFFFFFu;
    if (frame.full_duplex) {
      PutBe32(out, len | 0x80000000u);
      PutBe32(out, frame.id);
    } else {
      PutBe32(out, len);
    }
    out.append(reply);
    return out.size();
  }

  // Writes every waiting reply. A failed write shuts the connection down, which ends its reading.
  void Flush() {
    std::lock_guard lk(write_mu);
    if (out.empty()) return;
    if (!WriteAll(fd, out)) shutdown(fd, SHUT_RDWR);
    out.clear();
    if (out.capacity() > kKeepOutCapacity) out.shrink_to_fit();
  }
};

Server::Server(std::string address) {
  std::string_view a = address;
  if (a.starts_with("tcp4://")) {
    a.remove_prefix(7);
  } else if (a.starts_with("tcp://")) {
    a.remove_prefix(6);
  } else {
    address_ok_ = false;
    address_error_ = "unsupported address " + address;
    return;
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    address_ok_ = false;
    address_error_ = "missing port in address " + address;
    return;
  }
  host_ = std::string(a.substr(0, colon));
  if (host_.empty()) host_ = "0.0.0.0";
  std::string port(a.substr(colon + 1));
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  in_addr addr{};
  if (port.empty() || *end != '\0' || p < 0 || p > 65535 ||
      inet_pton(AF_INET, host_.c_str(), &addr) != 1) {
    address_ok_ = false;
    address_error_ = "bad address " + address;
    return;
  }
  port_ = static_cast<uint16_t>(p);
}

Server::~Server() {
  CloseListener();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (const auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
    cv_.notify_all();
  }
  // The monitor ends first: it starts tasks, and none may start once the count below is 0.
  {
    std::lock_guard lk(monitor_mu_);
    monitor_stop_ = true;
    monitor_cv_.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
  std::unique_lock lk(mu_);
  tasks_cv_.wait(lk, [this] { return tasks_.load() == 0; });
}

std::expected<void, lib::Error> Server::Open() {
  if (!address_ok_) return std::unexpected(lib::Error(address_error_));
  {
    std::lock_guard lk(monitor_mu_);
    if (!monitor_.joinable() && !monitor_stop_) {
      try {
        monitor_ = std::thread([this] { MonitorLoop(); });
      } catch (const std::system_error& e) {
        return std::unexpected(lib::Error(e.what()));
      }
    }
  }
  std::lock_guard lk(listen_mu_);
  if (listen_fd_ >= 0) return {};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(lib::Error(SysError("socket")));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_.load());
  inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = SysError(("listen tcp4 " + host_ + ":" + std::to_string(port_.load())).c_str());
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
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

void Server::CloseListener() {
  std::lock_guard lk(listen_mu_);
  if (listen_fd_ < 0) return;
  shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

void Server::AcceptLoop(int listen_fd) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait a little instead of spinning.
        pollfd p{listen_fd, POLLIN, 0};
        poll(&p, 1, 10);
        continue;
      }
      return;  // the listener was closed
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    auto conn = std::make_shared<Conn>(max_body_.load());
    conn->fd = fd;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    conn->remote = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        close(fd);
        continue;
      }
      conns_.insert(conn);
      tasks_.fetch_add(1);
    }
    bool started = WorkerPool::Get().Run([this, conn] {
      ++conns_active_;
      if (on_accept_) on_accept_(conn->remote);
      ServeConn(conn);
    });
    if (!started) {
      close(fd);
      {
        std::lock_guard lk(mu_);
        conns_.erase(conn);
      }
      TaskDone();
    }
  }
}

void Server::WaitErrorDelay() {
  auto d = error_delay();
  if (d.count() <= 0) return;
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return stopping_; });
}

std::string Server::Answer(const std::shared_ptr<Conn>& conn, const Frame& frame) {
  Context ctx(conn->remote);
  bool delay = false;
  std::string reply = Handle(frame.body, ctx, &delay);
  if (delay) WaitErrorDelay();
  return reply;
}

void Server::ServeConn(const std::shared_ptr<Conn>& conn) {
  FrameParser& parser = conn->parser;
  Frame frame;
  for (;;) {
    FrameParser::Status st = parser.Next(&frame);
    if (st == FrameParser::Status::kTooLarge) break;
    if (st == FrameParser::Status::kNeedMore) {
      conn->Flush();  // the replies to everything read so far
      char* p = parser.Prepare(8192);
      ssize_t n = recv(conn->fd, p, 8192, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      parser.Commit(static_cast<size_t>(n));
      continue;
    }
    if (!frame.full_duplex) {
      conn->Flush();  // earlier replies do not wait for this call
      std::string reply = Answer(conn, frame);
      conn->Append(frame, reply);
      continue;
    }
    uint64_t seq = conn->call_seq.fetch_add(1) + 1;
    if (monitor_parked_.load()) WakeMonitor();
    std::string reply = Answer(conn, frame);
    if (conn->call_seq.compare_exchange_strong(seq, seq + 1)) {
      if (conn->Append(frame, reply) >= kFlushAt) conn->Flush();
      continue;
    }
    // The reading went to another thread while the call ran; this thread ends with the call.
    conn->Append(frame, reply);
    conn->Flush();
    {
      std::lock_guard lk(conn->mu);
      --conn->handed_over;
      conn->cv.notify_all();
    }
    TaskDone();
    return;
  }
  {
    std::unique_lock lk(conn->mu);
    conn->cv.wait(lk, [&] { return conn->handed_over == 0; });
  }
  conn->Flush();
  {
    // Out of the set before the descriptor is closed, so that no shutdown reaches a reused one.
    std::lock_guard lk(mu_);
    conns_.erase(conn);
  }
  close(conn->fd);
  --conns_active_;
  if (on_close_) on_close_(conn->remote);
  TaskDone();
}

void Server::WakeMonitor() {
  std::lock_guard lk(monitor_mu_);
  monitor_parked_.store(false);
  monitor_cv_.notify_all();
}

void Server::MonitorLoop() {
  // Scans come every kHandOverAfter, with little slack.
  prctl(PR_SET_TIMERSLACK, 20000UL, 0, 0, 0);
  int quiet = 0;
  std::unique_lock lk(monitor_mu_);
  auto next = std::chrono::steady_clock::now();
  while (!monitor_stop_) {
    if (monitor_parked_.load()) {
      monitor_cv_.wait(lk, [this] { return monitor_stop_ || !monitor_parked_.load(); });
      next = std::chrono::steady_clock::now();
      continue;
    }
    next += kHandOverAfter;
    if (monitor_cv_.wait_until(lk, next, [this] { return monitor_stop_; })) break;
    lk.unlock();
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
    lk.lock();
  }
}

bool Server::Scan() {
  bool busy = false;
  std::lock_guard lk(mu_);
  for (const auto& conn : conns_) {
    uint64_t seq = conn->call_seq.load();
    if (seq & 1) {
      busy = true;
      // The same call as at the previous scan: it has run for at least one period.
      if (seq == conn->seen_seq) {
        tasks_.fetch_add(1);
        bool started = WorkerPool::Get().Run([this, conn, seq] {
          uint64_t expect = seq;
          if (!conn->call_seq.compare_exchange_strong(expect, seq + 1)) {
            TaskDone();  // the call ended first and kept the reading
            return;
          }
          {
            std::lock_guard lk(conn->mu);
            ++conn->handed_over;
          }
          conn->Flush();  // replies that waited behind the slow call
          ServeConn(conn);
        });
        if (!started) TaskDone();  // tried again at the next scan
      }
    }
    conn->seen_seq = seq;
  }
  return busy;
}

void Server::TaskDone() {
  if (tasks_.fetch_sub(1) == 1) {
    std::lock_guard lk(mu_);
    tasks_cv_.notify_all();
  }
}

std::expected<void, lib::Error> Server::Serve() {
  for (;;) {
    if (auto r = Open(); !r) return r;
    int sig;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return signal_ != 0; });
      sig = signal_;
      signal_ = 0;
    }
    CloseListener();
    if (sig != SIGHUP) return {};
  }
}

void Server::Signal(int signo) {
  std::lock_guard lk(mu_);
  if (signal_ == 0 || (signal_ == SIGHUP && signo != SIGHUP)) signal_ = signo;
  cv_.notify_all();
}

}  // namespace lib::hprose
