/*
 * Carries the simulator's frames over real sockets. Listener and Dial yield connected descriptors;
 * a PeerLink takes one over and starts a thread that receives, decodes and journals, while callers
 * send from their own threads. Two locks split the state: mu_ guards the journal and the closed,
 * paused and error fields, send_mu_ the frame writer, so a blocked send holds up neither the
 * reader nor a wait. Waiters sleep on cv_, which is notified after each journalled frame and when
 * reading ends.
 */
#include "tests/fakes/platform/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tests::fakes::platform {

void EventCounter::Add(size_t Events::*field) {
  {
    lib::sync::MutexLock lock(mu_);
    ++(events_.*field);
  }
  cv_.NotifyAll();
}

void EventCounter::CountRegistration() { Add(&Events::registrations); }
void EventCounter::CountRequest() { Add(&Events::requests); }
void EventCounter::CountLinkClosed() { Add(&Events::links_closed); }

Events EventCounter::Get() const {
  lib::sync::MutexLock lock(mu_);
  return events_;
}

// `done` runs with mu_ held, so it must judge by the Events it is given and not call Get, which
// takes the same lock.
bool EventCounter::WaitFor(const std::function<bool(const Events&)>& done, Millis timeout) const {
  lib::sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return done(events_); });
}

PeerLink::PeerLink(int fd, const MixTable& table, EventCounter* events)
    : fd_(fd), table_(table), events_(events), writer_(table) {
  // Started in the body, not the initializer list: reader_ is declared before mu_, cv_ and the
  // journal, which the thread uses at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

PeerLink::~PeerLink() {
  // The order matters: the shutdown ends a blocked recv, clearing paused_ frees a reader parked in
  // the wait, and the descriptor is closed only after the join, so its number cannot be reused
  // under a running recv.
  Close();
  {
    lib::sync::MutexLock lock(mu_);
    paused_ = false;
  }
  cv_.NotifyAll();
  reader_.join();
  ::close(fd_);
}

void PeerLink::ReadLoop() {
  FrameReader reader(table_);
  uint8_t area[65536];
  for (;;) {
    {
      lib::sync::MutexLock lock(mu_);
      // A pause takes hold here, between reads; a recv already under way still delivers its bytes.
      // closed_ is set only by this thread, after the loop.
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !paused_ || closed_; });
    }
    ssize_t n = ::recv(fd_, area, sizeof(area), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly end, by the peer or by this end's Close; a negative value is a broken
    // connection.
    if (n <= 0) break;
    reader.Feed(area, static_cast<size_t>(n));
    while (auto f = reader.Next()) {
      // Counted before the frame is journalled, so whoever finds it in the journal also finds it
      // in the counters. Heartbeats (0xFFFF) are journalled but not counted.
      if (events_ && f->id == 0x7000) events_->CountRegistration();
      if (events_ && f->id != 0x7000 && f->id != 0xFFFF) events_->CountRequest();
      lib::sync::MutexLock lock(mu_);
      journal_.push_back(std::move(*f));
      while (keep_ > 0 && journal_.size() > keep_) journal_.pop_front();
      cv_.NotifyAll();
    }
    // Sound frames that came before the malformed one are already in the journal at this point.
    if (!reader.error().empty()) {
      lib::sync::MutexLock lock(mu_);
      read_error_ = reader.error();
      break;
    }
  }
  {
    lib::sync::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
  // Comes last, so a test that sees links_closed rise finds closed_ already set.
  if (events_) events_->CountLinkClosed();
}

// Sends the bytes as they are, without the writer, so a test can put malformed frames on the wire.
// It shares send_mu_ with Send, so the two never interleave.
std::expected<void, std::string> PeerLink::SendRaw(const Bytes& bytes) {
  lib::sync::MutexLock lock(send_mu_);
  return SendLocked(bytes);
}

std::expected<void, std::string> PeerLink::SendLocked(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error instead of a signal that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> PeerLink::Send(const Outgoing& out) {
  lib::sync::MutexLock lock(send_mu_);
  // Packing happens under the lock too, because the writer's one compressor serves all messages of
  // the link.
  return SendLocked(writer_.Write(out));
}

std::expected<Frame, std::string> PeerLink::WaitFor(const std::function<bool(const Frame&)>& match,
                                                    const std::string& what, Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  // Points into journal_, which is sound only while mu_ is held; the frame is copied out before
  // the lock goes.
  const Frame* found = nullptr;
  auto seek = [&]() REQUIRES(mu_) {
    for (const Frame& f : journal_) {
      if (match(f)) {
        found = &f;
        return true;
      }
    }
    // The journal is searched first, so a frame that came before the close is still found. A
    // closed link ends the wait early, as no more frames can come.
    return closed_;
  };
  cv_.WaitFor(mu_, timeout, seek);
  if (found) return *found;
  std::string got;
  for (const Frame& f : journal_) got.append(1, ' ').append(std::to_string(f.id));
  return std::unexpected("waited for " + what + "; got ids [" + got + " ]" +
                         (closed_ ? " and the link closed" : "") +
                         (read_error_.empty() ? "" : " (" + read_error_ + ")"));
}

std::expected<Frame, std::string> PeerLink::WaitForId(uint16_t id, Millis timeout) {
  return WaitFor([id](const Frame& f) { return f.id == id; }, "id " + std::to_string(id), timeout);
}

std::vector<Frame> PeerLink::Journal() const {
  lib::sync::MutexLock lock(mu_);
  return {journal_.begin(), journal_.end()};
}

void PeerLink::KeepLast(size_t n) {
  lib::sync::MutexLock lock(mu_);
  keep_ = n;
  while (keep_ > 0 && journal_.size() > keep_) journal_.pop_front();
}

bool PeerLink::WaitForCount(size_t n, Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  // A closed link also ends the wait, so the size is checked again. After KeepLast(10) the journal
  // never shows more than 10 frames, and a wait for 11 fails.
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) {
    return journal_.size() >= n || closed_;
  }) && journal_.size() >= n;
}

bool PeerLink::WaitClosed(Millis timeout) {
  lib::sync::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return closed_; });
}

std::string PeerLink::ReadError() const {
  lib::sync::MutexLock lock(mu_);
  return read_error_;
}

void PeerLink::StopReading() {
  lib::sync::MutexLock lock(mu_);
  paused_ = true;
}

void PeerLink::ResumeReading() {
  {
    lib::sync::MutexLock lock(mu_);
    paused_ = false;
  }
  cv_.NotifyAll();
}

void PeerLink::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// shutdown rather than close: it wakes the reader and tells the peer, while the descriptor stays
// valid for both threads until the destructor.
void PeerLink::Close() { ::shutdown(fd_, SHUT_RDWR); }

Listener::Listener(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // A fixed port may still have old connections in TIME_WAIT from an earlier run; without this
  // option bind would refuse it.
  if (fd_ >= 0 && port != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof(a);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // port_ stays 0, which AcceptFd reads as "did not open"; the destructor closes a descriptor
    // that was made.
    return;
  }
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<int, std::string> Listener::AcceptFd(Millis timeout) {
  if (port_ == 0) return std::unexpected("listener did not open");
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::unexpected("no connection within " + std::to_string(timeout.count()) + " ms");
  }
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("accept: ") + std::strerror(errno));
  // Without this, small frames could be held back until earlier ones are acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

std::expected<std::unique_ptr<PeerLink>, std::string> Listener::Accept(Millis timeout,
                                                                       const MixTable& table,
                                                                       EventCounter* events) {
  auto fd = AcceptFd(timeout);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PeerLink>(*fd, table, events);
}

std::expected<int, std::string> Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // The text is made before close, which may overwrite errno.
    std::string e = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace tests::fakes::platform
