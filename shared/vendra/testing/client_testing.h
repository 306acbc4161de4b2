// Test peers of the client connection and front: a scripted node written from the frame format
// (it answers, stays silent, answers late or under another sequence number, answers a status or
// a body that does not decode, closes), the real server with a test service, and a registry
// that records what it is asked. 127.0.0.1 only; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/server.h"
#include "tests/support/wait.h"

namespace shared::vendra::testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = std::chrono::seconds(30);

// One frame as the node saw it.
struct Seen {
  int conn = 0;  // accept order, from 1
  uint64_t seq = 0;
  uint32_t type = 0;
  std::string service, method;
  MetaData meta;
  std::vector<uint8_t> body;
};

// A frame to write back: built from the request by default.
inline std::vector<uint8_t> ReplyFrame(const Seen& req, uint32_t status, const std::string& err,
                                       std::vector<uint8_t> body, uint32_t type = 0,
                                       std::optional<uint64_t> seq = std::nullopt) {
  auto m = codec::proto::Codec().NewMessage();
  m->SetService(req.service);
  m->SetMethod(req.method);
  m->SetSeq(seq.value_or(req.seq));
  m->SetType(type
                 ? type
                 : (req.type == MessageTypeHeartbeat ? MessageTypeHeartbeat : MessageTypeResponse));
  m->SetStatus(status);
  if (!err.empty()) m->SetError(err);
  m->SetData(std::move(body));
  protocol::tcp::Protocol p;
  p.SetCodec(&codec::proto::Codec());
  std::vector<uint8_t> out;
  (void)p.EncodeMessage(*m, out);
  return out;
}

inline std::vector<uint8_t> RetBody(const std::string& ret) {
  protobuf::pb::Reply r;
  r.Ret = ret;
  return codec::proto::Codec().Encode(r).value();
}

inline std::string StrA(const Seen& s) {
  protobuf::pb::Arg a;
  (void)codec::proto::Codec().Decode(s.body, a);
  return a.StrA;
}

// A loopback port that nothing listens on at the moment.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The scripted node. `script` runs on the connection's reader thread for every frame and returns
// the bytes to write back (nothing: stay silent). By default it echoes heartbeats and answers a
// request with Ret = StrA.
class FakeNode {
 public:
  using Script = std::function<std::vector<uint8_t>(const Seen&)>;

  explicit FakeNode(int port = 0) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ =
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 64) == 0;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeNode() {
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    CloseAll();
    std::vector<std::thread> readers;
    {
      lib::sync::MutexLock lock(mu_);
      readers.swap(readers_);
    }
    for (auto& t : readers) t.join();
    ::close(lfd_);
    lib::sync::MutexLock lock(mu_);
    for (int fd : fds_) ::close(fd);
  }

  bool bound() const { return bound_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void SetScript(Script s) {
    lib::sync::MutexLock lock(mu_);
    script_ = std::move(s);
  }
  // Stops reading from connections accepted from now on (their buffers fill up).
  void StopReading() { reading_ = false; }

  int Accepts() {
    lib::sync::MutexLock lock(mu_);
    return static_cast<int>(fds_.size());
  }
  // Waits for the next frame seen (any connection); nullopt after the bound.
  std::optional<Seen> Next(std::chrono::milliseconds bound = kBound) {
    lib::sync::MutexLock lock(mu_);
    cv_.WaitFor(mu_, bound, [&]() REQUIRES(mu_) { return !seen_.empty(); });
    if (seen_.empty()) return std::nullopt;
    Seen s = std::move(seen_.front());
    seen_.pop_front();
    return s;
  }
  // Frames seen and not yet taken.
  std::vector<Seen> Pending() {
    lib::sync::MutexLock lock(mu_);
    return {seen_.begin(), seen_.end()};
  }
  // Writes bytes to connection conn (from 1).
  void Write(int conn, const std::vector<uint8_t>& bytes) {
    int fd = FdOf(conn);
    if (fd >= 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Ends connection conn with a plain end of stream.
  void Close(int conn) {
    int fd = FdOf(conn);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void CloseAll() {
    lib::sync::MutexLock lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Waits until connection conn has been ended by the client.
  bool WaitPeerClosed(int conn) {
    lib::sync::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, kBound, [&]() REQUIRES(mu_) {
      return static_cast<int>(ended_.size()) >= conn && ended_[conn - 1];
    });
  }

 private:
  static std::vector<uint8_t> Default(const Seen& s) {
    if (s.type == MessageTypeHeartbeat) return ReplyFrame(s, 0, "", {});
    return ReplyFrame(s, 0, "", RetBody(StrA(s)));
  }

  int FdOf(int conn) {
    lib::sync::MutexLock lock(mu_);
    return conn >= 1 && conn <= static_cast<int>(fds_.size()) ? fds_[conn - 1] : -1;
  }

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      lib::sync::MutexLock lock(mu_);
      fds_.push_back(fd);
      ended_.push_back(false);
      const int conn = static_cast<int>(fds_.size());
      if (reading_) {
        readers_.emplace_back([this, fd, conn] { ReadLoop(fd, conn); });
      }
      cv_.NotifyAll();
    }
  }

  class FdReader final : public Reader {
   public:
    explicit FdReader(int fd) : fd_(fd) {}
    std::expected<size_t, Error> Read(std::span<uint8_t> buf) override {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n == 0) return std::unexpected(ErrEOF());
      if (n < 0) return std::unexpected(Error("recv failed"));
      return static_cast<size_t>(n);
    }

   private:
    int fd_;
  };

  void ReadLoop(int fd, int conn) {
    FdReader r(fd);
    protocol::tcp::Protocol p;
    p.SetCodec(&codec::proto::Codec());
    for (;;) {
      auto m = codec::proto::Codec().NewMessage();
      if (!p.DecodeMessage(r, *m)) break;
      Seen s;
      s.conn = conn;
      s.seq = m->GetSeq();
      s.type = m->GetType();
      s.service = m->GetService();
      s.method = m->GetMethod();
      if (m->GetMetaData()) s.meta = *m->GetMetaData();
      s.body.assign(m->Data().begin(), m->Data().end());
      Script script;
      {
        lib::sync::MutexLock lock(mu_);
        script = script_;
      }
      std::vector<uint8_t> out = script ? script(s) : Default(s);
      if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      lib::sync::MutexLock lock(mu_);
      seen_.push_back(std::move(s));
      cv_.NotifyAll();
    }
    lib::sync::MutexLock lock(mu_);
    ended_[conn - 1] = true;
    cv_.NotifyAll();
  }

  int lfd_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reading_{true};
  std::thread acceptor_;
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  Script script_ GUARDED_BY(mu_);
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<bool> ended_ GUARDED_BY(mu_);
  std::vector<std::thread> readers_ GUARDED_BY(mu_);
  std::deque<Seen> seen_ GUARDED_BY(mu_);
};

// The framework's server with the test service "svc": Test (Ret = StrA + StrB), Fail (the
// method's own error, status 2). An unknown method is answered with status 1.
class SvcNode {
 public:
  explicit SvcNode(int port = FreePort()) : port_(port) {
    server_ = Server::NewServer("svc").value();
    std::vector<MethodType> methods;
    methods.push_back(Method<protobuf::pb::Arg, protobuf::pb::Reply>(
        "Test", [](const Context&, const protobuf::pb::Arg& a, protobuf::pb::Reply& r) {
          r.Ret = a.StrA + a.StrB;
          return std::expected<void, Error>();
        }));
    methods.push_back(Method<protobuf::pb::Arg, protobuf::pb::Reply>(
        "Fail",
        [](const Context&, const protobuf::pb::Arg& a, protobuf::pb::Reply&)
            -> std::expected<void, Error> { return std::unexpected(Error("failed: " + a.StrA)); }));
    (void)server_->Register(std::move(methods));
    serving_ = std::async(std::launch::async, [this] { return server_->Serve("tcp", addr()); });
  }
  ~SvcNode() { Stop(); }
  void Stop() {
    if (!serving_.valid()) return;
    (void)server_->Close();
    serving_.wait_for(kBound);
    serving_ = {};
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  std::shared_ptr<Server> server_;
  std::future<std::expected<void, Error>> serving_;
};

// Waits until something accepts connections on port.
inline bool Listening(int port) {
  return tests::support::WaitUntil([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  });
}

}  // namespace shared::vendra::testing
