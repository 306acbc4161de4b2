// The transport "socket": TCP connections on blocking POSIX sockets.
//
// Close marks the socket closed here and shuts it down, which wakes a thread blocked in Read or
// Accept; the descriptor itself is closed only when the object is destroyed, that is when its
// last owner lets go, so a descriptor number is never reused under a thread still using it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "lib/sync/mutex.h"
#include "shared/vendra/transport.h"

namespace shared::vendra::transport::socket {

// How long Dial waits for a connection.
inline constexpr std::chrono::seconds kDialTimeout{5};

class Socket final : public Transporter {
 public:
  Socket() = default;
  // Takes a connected descriptor.
  explicit Socket(int fd);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] std::expected<void, Error> Close() override;
  // network "tcp", "tcp4" or "tcp6"; address "host:port".
  [[nodiscard]] std::expected<void, Error> Dial(const std::string& network,
                                                const std::string& address) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  // At least one byte; ErrEOF when the peer ended the stream; after a local Close an error
  // containing "use of closed network connection".
  [[nodiscard]] std::expected<size_t, Error> Read(std::span<uint8_t> buf) override;
  // What the socket holds now (MSG_DONTWAIT); 0 when nothing.
  [[nodiscard]] std::expected<size_t, Error> TryRead(std::span<uint8_t> buf) override;
  // Every byte, one whole call at a time.
  [[nodiscard]] std::expected<size_t, Error> Write(std::span<const uint8_t> buf) override;
  // What the socket's send buffer takes now (MSG_DONTWAIT), one call at a time with Write.
  [[nodiscard]] std::expected<size_t, Error> TryWrite(std::span<const uint8_t> buf) override;
  int Descriptor() const override { return fd_.load(); }

 private:
  Error closedError(const char* op) const;
  Error writeError(int err) const;
  // Read (wait) and TryRead.
  [[nodiscard]] std::expected<size_t, Error> readOnce(std::span<uint8_t> buf, bool wait);
  // Write (wait) and TryWrite: sends until all of `buf` is out, or, without `wait`, until the
  // socket takes no more.
  [[nodiscard]] std::expected<size_t, Error> writeLoop(std::span<const uint8_t> buf, bool wait);
  // Takes the addresses once the connection is made (they cannot be read after shutdown).
  void cacheAddrs();

  std::atomic<int> fd_{-1};
  std::string local_, remote_;  // set before the socket is shared
  std::atomic<bool> closed_{false};
  lib::sync::Mutex write_mu_;
};

class ServerSocket final : public ServerTransporter {
 public:
  ServerSocket() = default;
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Temporary failures: EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN.
  [[nodiscard]] std::expected<std::shared_ptr<Transporter>, AcceptError> Accept() override;
  [[nodiscard]] std::expected<void, Error> Close() override;
  // address "host:port"; an empty host or "0.0.0.0" listens on every interface.
  [[nodiscard]] std::expected<void, Error> Listen(const std::string& network,
                                                  const std::string& address) override;
  // The bound address (the port chosen for ":0"), or "".
  std::string Addr() const;

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};
};

// Whether an accept failure with this errno is worth retrying.
bool IsTemporaryAcceptErrno(int err);

// "host:port" of a socket address ("[v6]:port" for IPv6).
std::string AddrText(const ::sockaddr* sa);

}  // namespace shared::vendra::transport::socket
