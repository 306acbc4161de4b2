// A small blocking Hprose TCP client for tests and benchmarks: both framings, batches and access
// to the raw reply bytes. One client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/value.h"

namespace lib::hprose {

// One call of a request.
struct CallSpec {
  std::string name;
  std::vector<Value> args;
  bool send_args = true;  // false: the name alone, no argument list
  bool by_ref = false;
};

// The request body of one call or a batch: `C` name [args [t]] ... `z`.
std::string EncodeCalls(const std::vector<CallSpec>& calls);
std::string EncodeCall(std::string_view name, const std::vector<Value>& args);

// One answer of a reply.
struct ReplyItem {
  bool ok = false;
  Value result;               // when ok
  std::optional<Value> args;  // the `A` list of a by-reference call
  std::string error;          // when not ok
};
// The answers of a reply body, in order; fails when the body is not a well-formed reply.
[[nodiscard]] std::expected<std::vector<ReplyItem>, lib::Error> DecodeReply(std::string_view body);

class Client {
 public:
  // Connects to 127.0.0.1-style IPv4 `host` and `port`.
  [[nodiscard]] static std::expected<Client, lib::Error> Dial(const std::string& host,
                                                              uint16_t port);
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  // Sends one frame (full duplex when `id` is given).
  [[nodiscard]] std::expected<void, lib::Error> Send(std::string_view body,
                                                     std::optional<uint32_t> id = {});
  // Sends raw bytes as they are (a frame header of one's own, a partial frame, ...).
  [[nodiscard]] std::expected<void, lib::Error> SendRaw(std::string_view bytes);
  // The next reply frame; fails on time-out or when the connection closes.
  [[nodiscard]] std::expected<Frame, lib::Error> Receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Half duplex: sends `body`, answers the reply body.
  [[nodiscard]] std::expected<std::string, lib::Error> RoundTrip(std::string_view body);
  // One call, half duplex: the result, or the `E` text as the error.
  [[nodiscard]] std::expected<Value, lib::Error> Invoke(std::string_view name,
                                                        const std::vector<Value>& args);
  // Whether the server closed the connection (read gives end of file) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();
  int fd() const { return fd_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
  FrameParser parser_{size_t{0x7FFFFFFF}};
};

}  // namespace lib::hprose
