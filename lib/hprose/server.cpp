#include "lib/hprose/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace lib::hprose {

using lib::evloop::CallKind;
using lib::evloop::Turn;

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
// The acceptor's wait after a failure for lack of descriptors or memory: doubled up to the most.
constexpr std::chrono::milliseconds kFirstAcceptWait{5};
constexpr std::chrono::milliseconds kMostAcceptWait{1000};

// A wait as Go prints a time.Duration of whole milliseconds: "5ms", "1s".
std::string GoDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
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
// lost its turn keeps it through the call. Only the reader watches the connection again, so
// every event the loop hands out is the one answer to the reader's last Settle.
struct Server::Conn final : lib::evloop::Conn {
  Conn(Server* server_in, int fd_in, std::string remote_in, size_t max_body)
      : server(server_in), fd(fd_in), remote(std::move(remote_in)), parser(max_body) {}

  void Serve(Turn& turn, uint32_t events) override { server->OnEvent(turn, *this, events); }

  Server* const server;
  const int fd;
  const std::string remote;

  FrameParser parser;
  bool ended = false;  // reading has ended; the connection ends with its last call
  // What the read of a half-duplex call that lost its turn left for after its replies: run once
  // the thread of the call goes on with the connection.
  AfterReplyList carried;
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

Server::Server(std::string address, ServerOptions options)
    : address_(std::move(address)),
      max_body_(options.max_frame_body),
      start_task_(std::move(options.start_task)) {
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
  if (loops_) loops_->Stop(/*wait=*/true);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

std::expected<void, lib::Error> Server::Open() {
  lib::sync::MutexLock listen_lock(listen_mu_);
  if (listen_fd_ >= 0) return {};
  auto ep = ParseAddress(address_);
  if (!ep) return std::unexpected(ep.error());
  if (ep->port == 0) ep->port = port_.load();  // a picked port is kept for reopenings
  if (!loops_) {
    lib::evloop::Options lo;
    lo.hand_over_after = kHandOverAfter;
    lo.start_task = start_task_;
    lo.on_error = [this](const std::string& line) { Report(line); };
    loops_ = std::make_unique<lib::evloop::Loops>(std::move(lo));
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
  auto conn = std::make_shared<Conn>(this, fd, remote, max_body_);
  {
    lib::sync::MutexLock lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    conns_.emplace(conn.get(), conn);
  }
  ++conns_active_;
  if (on_accept_) on_accept_(conn->remote);
  // From here a loop thread may serve the connection, and end it.
  Conn& c = *conn;
  conn.reset();
  auto added = loops_->Add(c, fd);
  if (!added) {
    if (add_failing_.Failed()) Report("accept: cannot serve the connection: " + added.error());
    c.ended = true;
    Release(c);
    return;
  }
  if (const int more = add_failing_.Ended(); more > 0) {
    Report("accept: " + std::to_string(more) + " more connections could not be served");
  }
}

void Server::OnEvent(Turn& turn, Conn& conn, uint32_t events) {
  if (events == 0) {
    // The connection goes on after a call of it lost its turn: the frames buffered come first.
    Drain(turn, conn);
    return;
  }
  if (conn.ended) return;
  if (conn.interest() == EPOLLOUT) {
    Conn::Flushed f;
    {
      lib::sync::MutexLock lock(conn.write_mu);
      conn.out_waits = false;
      f = conn.FlushLocked();
    }
    if (f == Conn::Flushed::kBroken) {
      EndReading(turn, conn);
      return;
    }
    if (f == Conn::Flushed::kWaiting) {
      Settle(turn, conn);
      return;
    }
    Drain(turn, conn);  // frames held back while the replies waited
    return;
  }
  char* p = conn.parser.Prepare(kReadSize);
  ssize_t n = recv(conn.fd, p, kReadSize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    conn.parser.ReleaseIfEmpty();
    Settle(turn, conn);
    return;
  }
  if (n <= 0) {
    // A hang-up or error shows as the end of the stream.
    EndReading(turn, conn);
    return;
  }
  conn.parser.Commit(static_cast<size_t>(n));
  Drain(turn, conn);
}

void Server::Drain(Turn& turn, Conn& conn) {
  AfterReplyList after;
  after.Splice(conn.carried);
  if (Went went = DrainFrames(turn, conn, after); went != Went::kOn) {
    // A half-duplex call lost its turn and this thread still reads the connection: the work
    // waits until it goes on with it. Else it runs as `after` ends.
    if (went == Went::kLostReading) conn.carried.Splice(after);
    return;
  }
  if (after.empty()) return;
  // The replies of this read are out (or queued for the socket), and the connection is back with
  // the loop. The work the calls left runs as a call does, so that a wait in it never holds the
  // loop back; nothing of a connection is left for a new holder to go on with.
  (void)turn.Call([&after] { after.RunAll(); }, CallKind::kAlone);
}

Server::Went Server::DrainFrames(Turn& turn, Conn& conn, AfterReplyList& after) {
  Frame frame;
  for (;;) {
    FrameParser::Status st = conn.parser.Next(&frame);
    if (st == FrameParser::Status::kTooLarge) {
      EndReading(turn, conn);
      return Went::kOn;
    }
    if (st == FrameParser::Status::kNeedMore) break;
    if (!frame.full_duplex) {
      // Earlier replies do not wait for this call.
      if (conn.Flush() == Conn::Flushed::kBroken) {
        EndReading(turn, conn);
        return Went::kOn;
      }
      if (Went went = Call(turn, conn, frame, after); went != Went::kOn) return went;
      continue;
    }
    if (Went went = Call(turn, conn, frame, after); went != Went::kOn) return went;
    if (conn.Pending() >= kFlushAt) {
      Conn::Flushed f = conn.Flush();
      if (f == Conn::Flushed::kBroken) {
        EndReading(turn, conn);
        return Went::kOn;
      }
      if (f == Conn::Flushed::kWaiting) break;  // the rest is read once the replies are out
    }
  }
  if (conn.Flush() == Conn::Flushed::kBroken) {
    EndReading(turn, conn);
    return Went::kOn;
  }
  conn.parser.ReleaseIfEmpty();
  Settle(turn, conn);
  return Went::kOn;
}

Server::Went Server::Call(Turn& turn, Conn& conn, const Frame& frame, AfterReplyList& after) {
  conn.holds.fetch_add(1, std::memory_order_relaxed);
  Context ctx(conn.remote);
  ctx.HoldDeferred();
  Service::Reply reply;
  // A call that is about to wait on a peer leaves the loop's other work to other threads; a
  // half-duplex one keeps its connection's reading.
  const bool kept = turn.Call(
      [&] {
        reply = service_.Answer(frame.body, ctx);
        ctx.TakeDeferred(after);
        if (reply.hold.count() > 0) {
          lib::sync::MutexLock lock(mu_);
          cv_.WaitFor(mu_, reply.hold, [this]() REQUIRES(mu_) { return stopping_; });
        }
      },
      frame.full_duplex ? CallKind::kShared : CallKind::kKept);
  conn.Append(frame, reply.body);
  if (kept) {
    conn.holds.fetch_sub(1, std::memory_order_relaxed);  // the reading still holds it
    return Went::kOn;
  }
  // The loop went on without this thread: it finishes this call alone. Its own reply goes now.
  if (!frame.full_duplex) {
    // It still reads the connection, and goes on with it once it has joined the loop again; a
    // failed write shows there.
    (void)conn.Flush();
    conn.holds.fetch_sub(1, std::memory_order_relaxed);
    return Went::kLostReading;
  }
  WriteOut(conn);
  Release(conn);
  return Went::kLost;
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

void Server::Settle(Turn& turn, Conn& conn) {
  if (conn.ended) return;
  uint32_t want;
  {
    lib::sync::MutexLock lock(conn.write_mu);
    want = conn.out_waits ? EPOLLOUT : EPOLLIN;
  }
  // From here another thread of the loop may own the connection, and end it.
  turn.Watch(conn, want);
}

void Server::EndReading(Turn& turn, Conn& conn) {
  if (conn.ended) return;
  conn.ended = true;
  turn.Unwatch(conn);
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
  // What the connection carried for after its replies runs as it ends, before the set can empty.
  keep.reset();
  lib::sync::MutexLock lock(mu_);
  if (conns_.empty()) cv_.NotifyAll();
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
