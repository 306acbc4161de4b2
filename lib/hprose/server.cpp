#include "lib/hprose/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>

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

bool WriteAll(int fd, const std::string& head, const std::string& body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int n_iov = 2;
  iovec* cur = iov;
  while (n_iov > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = n_iov;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (n_iov > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --n_iov;
    }
    if (n_iov > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

struct Server::Conn {
  int fd = -1;
  std::string remote;
  std::mutex write_mu;  // one reply frame at a time
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> in_flight{0};  // full-duplex calls not yet answered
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
  std::unique_lock lk(mu_);
  stopping_ = true;
  for (const auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
  cv_.notify_all();
  tasks_cv_.wait(lk, [this] { return tasks_.load() == 0; });
}

std::expected<void, lib::Error> Server::Open() {
  if (!address_ok_) return std::unexpected(lib::Error(address_error_));
  std::lock_guard lk(listen_mu_);
  if (listen_fd_ >= 0) return {};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(lib::Error(SysError("socket")));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = SysError(("listen tcp4 " + host_ + ":" + std::to_string(port_)).c_str());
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
    auto conn = std::make_shared<Conn>();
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
    if (!WorkerPool::Get().Run([this, conn] { ServeConn(conn); })) {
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

void Server::Answer(const std::shared_ptr<Conn>& conn, Frame frame) {
  Context ctx(conn->remote);
  bool delay = false;
  std::string reply = Handle(frame.body, ctx, &delay);
  if (delay) WaitErrorDelay();
  std::string head = FrameHeader(reply.size(), frame.full_duplex, frame.id);
  std::lock_guard lk(conn->write_mu);
  if (!WriteAll(conn->fd, head, reply)) shutdown(conn->fd, SHUT_RDWR);
}

void Server::ServeConn(const std::shared_ptr<Conn>& conn) {
  ++conns_active_;
  if (on_accept_) on_accept_(conn->remote);
  FrameParser parser(max_body_);
  Frame frame;
  for (;;) {
    FrameParser::Status st = parser.Next(&frame);
    if (st == FrameParser::Status::kTooLarge) break;
    if (st == FrameParser::Status::kNeedMore) {
      char* p = parser.Prepare(8192);
      ssize_t n = recv(conn->fd, p, 8192, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      parser.Commit(static_cast<size_t>(n));
      continue;
    }
    if (!frame.full_duplex) {
      Answer(conn, std::move(frame));
      frame = Frame();
      continue;
    }
    conn->in_flight.fetch_add(1);
    tasks_.fetch_add(1);
    auto task = [this, conn, f = std::move(frame)]() mutable {
      Answer(conn, std::move(f));
      if (conn->in_flight.fetch_sub(1) == 1) {
        std::lock_guard lk(conn->mu);
        conn->cv.notify_all();
      }
      TaskDone();
    };
    frame = Frame();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    if (!WorkerPool::Get().Run([shared] { (*shared)(); })) (*shared)();
  }
  {
    std::unique_lock lk(conn->mu);
    conn->cv.wait(lk, [&] { return conn->in_flight.load() == 0; });
  }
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
