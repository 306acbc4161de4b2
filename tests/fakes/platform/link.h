// One end of a platform link as the simulator holds it: a TCP connection on 127.0.0.1 with its
// own reading thread that journals every decoded frame. Thread-safe; waits are bounded and say
// what they waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/platform/frame.h"

namespace tests::fakes::platform {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kWait{5000};

class PeerLink {
 public:
  // Takes the connected descriptor and starts reading it.
  explicit PeerLink(int fd);
  ~PeerLink();  // closes the link and joins the reader
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  std::expected<void, std::string> Send(const Outgoing& out);
  std::expected<void, std::string> SendRaw(const Bytes& bytes);

  // The first journalled frame (from the start) for which `match` holds.
  std::expected<Frame, std::string> WaitFor(const std::function<bool(const Frame&)>& match,
                                            const std::string& what, Millis timeout = kWait);
  std::expected<Frame, std::string> WaitForId(uint16_t id, Millis timeout = kWait);
  std::vector<Frame> Journal() const;
  // True once the journal holds at least `n` frames.
  bool WaitForCount(size_t n, Millis timeout = kWait);
  // True once the other side closed the link (or the reader met a malformed frame).
  bool WaitClosed(Millis timeout = kWait);
  // The reader's error for a malformed frame; empty when all frames were sound.
  std::string ReadError() const;

  // Fault switch: the reader stops taking bytes off the socket, so the sender's writes fill up.
  void StopReading();
  // Shrinks this end's receive buffer.
  void SetReceiveBuffer(int bytes);
  // Closes this end.
  void Close();
  int fd() const { return fd_; }

 private:
  void ReadLoop();

  const int fd_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> journal_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  bool paused_ = false;         // guarded by mu_
  std::string read_error_;      // guarded by mu_
  std::mutex send_mu_;
};

// A listening socket on 127.0.0.1 at `port`, or an ephemeral port for 0. When the port cannot be
// taken, port() is 0 and every accept fails.
class Listener {
 public:
  explicit Listener(uint16_t port = 0);
  ~Listener();
  uint16_t port() const { return port_; }
  // The next accepted link, or an error after `timeout`.
  std::expected<std::unique_ptr<PeerLink>, std::string> Accept(Millis timeout = kWait);
  // A raw accepted descriptor, for a test that reads bytes itself.
  std::expected<int, std::string> AcceptFd(Millis timeout = kWait);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Dials 127.0.0.1:`port`; the connected descriptor.
std::expected<int, std::string> Dial(uint16_t port);

}  // namespace tests::fakes::platform
