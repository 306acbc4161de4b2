// One end of a platform link as the simulator holds it: a TCP connection on 127.0.0.1 with its
// own reading thread that journals every decoded frame. Thread-safe; waits are bounded and say
// what they waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "tests/fakes/platform/frame.h"

namespace tests::fakes::platform {

using Millis = std::chrono::milliseconds;
// The bound of every wait of the fakes, as generous as the tests' own (tests/support/wait.h): the
// fake links none of the test helpers, so that the platform link's programs built with it reach
// no database client.
inline constexpr Millis kWait = std::chrono::seconds(30);

// What a fake has seen so far, counted as it happens.
struct Events {
  size_t registrations = 0;  // registration frames (0x7000) read
  size_t requests = 0;       // other frames read, heartbeats aside
  size_t links_closed = 0;   // links whose reading ended, whichever side closed them
  friend bool operator==(const Events&, const Events&) = default;
};

// The counters of one fake. After a step has been joined (the service's link object closed, say),
// a test reads them to see that nothing more happened, instead of sleeping and looking.
// Thread-safe.
class EventCounter {
 public:
  void CountRegistration();
  void CountRequest();
  void CountLinkClosed();
  Events Get() const;
  // True once `done` holds for the counts; false after `timeout`.
  bool WaitFor(const std::function<bool(const Events&)>& done, Millis timeout = kWait) const;

 private:
  void Add(size_t Events::*field);

  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar cv_;
  Events events_ GUARDED_BY(mu_);
};

class PeerLink {
 public:
  // Takes the connected descriptor and starts reading it. Frames are packed and unpacked with
  // `table`; what the reader sees is counted in `events` when given (it must outlive the link).
  explicit PeerLink(int fd, const MixTable& table = DefaultMixTable(),
                    EventCounter* events = nullptr);
  ~PeerLink();  // closes the link and joins the reader
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  [[nodiscard]] std::expected<void, std::string> Send(const Outgoing& out);
  [[nodiscard]] std::expected<void, std::string> SendRaw(const Bytes& bytes);

  // The first journalled frame (from the start) for which `match` holds.
  [[nodiscard]] std::expected<Frame, std::string> WaitFor(
      const std::function<bool(const Frame&)>& match, const std::string& what,
      Millis timeout = kWait);
  [[nodiscard]] std::expected<Frame, std::string> WaitForId(uint16_t id, Millis timeout = kWait);
  std::vector<Frame> Journal() const;
  // Keeps only the last `n` frames in the journal from now on (0: every frame), so that a link
  // that lives for days holds a bounded window; waits look only at what the window holds.
  void KeepLast(size_t n);
  // True once the journal holds at least `n` frames.
  bool WaitForCount(size_t n, Millis timeout = kWait);
  // True once the other side closed the link (or the reader met a malformed frame).
  bool WaitClosed(Millis timeout = kWait);
  // The reader's error for a malformed frame; empty when all frames were sound.
  std::string ReadError() const;

  // Fault switch: the reader stops taking bytes off the socket, so the sender's writes fill up.
  void StopReading();
  // Ends StopReading: the reader takes bytes off the socket again.
  void ResumeReading();
  // Shrinks this end's receive buffer.
  void SetReceiveBuffer(int bytes);
  // Closes this end.
  void Close();
  int fd() const { return fd_; }

 private:
  void ReadLoop();
  std::expected<void, std::string> SendLocked(const Bytes& bytes) REQUIRES(send_mu_);

  const int fd_;
  const MixTable table_;
  EventCounter* const events_;
  std::thread reader_;
  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::deque<Frame> journal_ GUARDED_BY(mu_);
  size_t keep_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  std::string read_error_ GUARDED_BY(mu_);
  lib::sync::Mutex send_mu_;
  FrameWriter writer_ GUARDED_BY(send_mu_);
};

// A listening socket on 127.0.0.1 at `port`, or an ephemeral port for 0. When the port cannot be
// taken, port() is 0 and every accept fails.
class Listener {
 public:
  explicit Listener(uint16_t port = 0);
  ~Listener();
  uint16_t port() const { return port_; }
  // The next accepted link, or an error after `timeout`; made as PeerLink(fd, table, events).
  [[nodiscard]] std::expected<std::unique_ptr<PeerLink>, std::string> Accept(
      Millis timeout = kWait, const MixTable& table = DefaultMixTable(),
      EventCounter* events = nullptr);
  // A raw accepted descriptor, for a test that reads bytes itself.
  [[nodiscard]] std::expected<int, std::string> AcceptFd(Millis timeout = kWait);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Dials 127.0.0.1:`port`; the connected descriptor.
[[nodiscard]] std::expected<int, std::string> Dial(uint16_t port);

}  // namespace tests::fakes::platform
