// The transport interfaces of the internal RPC framework: a connection (`Transporter`) and a
// listener (`ServerTransporter`). The one transport of the process is "socket"
// (shared/vendra/transport/socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "shared/vendra/error.h"
#include "shared/vendra/message.h"

namespace shared::vendra {

// A client-side or accepted connection (slot order). One thread reads at a time; Write may be
// called from several threads at once, each call reaching the stream whole; Close may come from
// any thread and makes a waiting Read fail.
class Transporter : public Reader {
 public:
  [[nodiscard]] virtual std::expected<void, Error> Close() = 0;
  [[nodiscard]] virtual std::expected<void, Error> Dial(const std::string& network,
                                                        const std::string& address) = 0;
  // "host:port", or "" without a connection.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes every byte of buf, or fails.
  [[nodiscard]] virtual std::expected<size_t, Error> Write(std::span<const uint8_t> buf) = 0;
  // Writes what the connection takes at once, without waiting for room: the bytes written, from
  // the front of buf, possibly none. The caller writes the rest before anything else. A
  // connection that cannot write without waiting takes nothing.
  [[nodiscard]] virtual std::expected<size_t, Error> TryWrite(std::span<const uint8_t> buf) {
    (void)buf;
    return 0;
  }
  // Reads what the connection holds now, without waiting: the bytes read (at most buf.size()),
  // 0 when nothing is there yet; ErrEOF at the end of the stream, else Read's errors. A
  // connection that cannot read without waiting fails.
  [[nodiscard]] virtual std::expected<size_t, Error> TryRead(std::span<uint8_t> buf) {
    (void)buf;
    return std::unexpected(Error("read without waiting: not supported"));
  }
  // The descriptor that becomes readable when Read has something, for a reader that waits with
  // poll and a time limit; -1 when there is none. With a descriptor, the threads that read take
  // turns, one at a time.
  virtual int Descriptor() const { return -1; }
};

// A failed Accept: the error and whether the failure is temporary (worth retrying).
struct AcceptError {
  Error err;
  bool temporary = false;
};

// A listener (slot order). One accepting thread; Close from another thread makes a waiting
// Accept fail.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<Transporter>, AcceptError> Accept() = 0;
  [[nodiscard]] virtual std::expected<void, Error> Close() = 0;
  [[nodiscard]] virtual std::expected<void, Error> Listen(const std::string& network,
                                                          const std::string& address) = 0;
};

}  // namespace shared::vendra
