// The Hprose TCP server: a Service served on a listening socket, one task per connection.
// Half-duplex frames of a connection are answered one after another in order; full-duplex requests
// run concurrently and each reply frame is written whole under the connection's lock. Accepted
// sockets get TCP_NODELAY and keep-alive; a frame body over 16 MiB closes the connection without a
// reply.
//
// A connection's calls run on the thread that reads it, and the replies to what one read brought
// go out in one write. A full-duplex call that runs past kHandOverAfter (found within twice that)
// hands the reading of its connection to a fresh thread, so a slow call holds the connection's
// other calls back by at most about a millisecond; its own reply is written when it returns. A
// half-duplex call holds its connection until it returns. A connection ends, and its close event
// runs, once every call of it has returned.
//
// Set up the service and events before `Open` or `Serve`. `Signal` and `CloseListener` may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib/error/error.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/service.h"

namespace lib::hprose {

class Server : public Service {
 public:
  // How long a full-duplex call may hold the reading of its connection (see above).
  static constexpr std::chrono::microseconds kHandOverAfter{500};

  // `address` is "tcp4://HOST:PORT" or "tcp://HOST:PORT" with an IPv4 host ("0.0.0.0" or empty
  // for all interfaces); port 0 picks a free port, kept for later reopenings.
  explicit Server(std::string address);
  // Closes the listener and every connection and waits for their tasks.
  ~Server();

  // Connection events, with the remote address "ip:port". The accept event runs on the
  // connection's task before its first read; the close event after it has been served.
  void OnAccept(std::function<void(const std::string& remote)> f) { on_accept_ = std::move(f); }
  void OnClose(std::function<void(const std::string& remote)> f) { on_close_ = std::move(f); }
  void SetMaxFrameBodyForTest(size_t n) { max_body_.store(n); }

  // Opens the listener and starts accepting. Fails with the system's text when it cannot listen.
  std::expected<void, lib::Error> Open();
  // Closes the listener; open connections go on serving. No-op when it is not open.
  void CloseListener();
  // The listening port (after Open).
  uint16_t port() const { return port_.load(); }

  // The signal loop: opens the listener, waits for a signal from `Signal`, closes the listener;
  // a hang-up (SIGHUP) opens it again on the same address, any other signal ends the loop
  // without error. Ends with the error when the listener cannot be opened.
  std::expected<void, lib::Error> Serve();
  // Hands a signal to the loop; never blocks. The loop has one slot: a stop signal replaces a
  // waiting hang-up, a hang-up never replaces a waiting stop signal. A signal given before the
  // loop runs is acted on once it does.
  void Signal(int signo);

  // Open connections right now.
  int connection_count() const { return conns_active_.load(); }

 private:
  struct Conn;
  void AcceptLoop(int listen_fd);
  // Reads and answers `conn` while this thread holds its reading; the last reader ends it.
  void ServeConn(const std::shared_ptr<Conn>& conn);
  std::string Answer(const std::shared_ptr<Conn>& conn, const Frame& frame);
  void WaitErrorDelay();
  void TaskDone();
  void StartMonitor();
  void MonitorLoop();
  // Hands over the reading of connections whose full-duplex call has run since the last scan.
  // Returns whether any connection was in such a call.
  bool Scan();
  void WakeMonitor();

  std::string host_;
  std::atomic<uint16_t> port_{0};  // written by Open, read from any thread
  bool address_ok_ = true;
  std::string address_error_;
  std::atomic<size_t> max_body_{kMaxFrameBody};
  std::function<void(const std::string&)> on_accept_;
  std::function<void(const std::string&)> on_close_;

  std::mutex listen_mu_;  // guards listen_fd_ and accept_thread_
  int listen_fd_ = -1;
  std::thread accept_thread_;

  std::mutex mu_;  // guards conns_, signal_, stopping_
  std::condition_variable cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<int> conns_active_{0};
  std::condition_variable tasks_cv_;  // tasks_ reached 0
  std::atomic<int> tasks_{0};         // connection and call tasks still running
  int signal_ = 0;
  bool stopping_ = false;

  std::mutex monitor_mu_;  // guards monitor_ start and stop, monitor_stop_
  std::condition_variable monitor_cv_;
  std::thread monitor_;
  bool monitor_stop_ = false;
  std::atomic<bool> monitor_parked_{false};  // waiting for a full-duplex call to start
};

}  // namespace lib::hprose
