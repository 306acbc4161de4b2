// The Hprose TCP server: a Service served on a listening socket.
//
// The contract:
// - Threads: connections live in a few epoll loops (about one per core); a call runs on the loop
//   thread that read it, and one still running after kHandOverAfter (or announcing a wait on a
//   peer, lib/sync/blocking.h) gives the loop to another thread, so a slow call never holds other
//   connections back (lib/evloop). The accept event runs on the acceptor, the close event on a
//   loop thread; both must be short.
// - Order: half-duplex frames of a connection are answered one after another, in order; full-
//   duplex requests run concurrently and each reply frame is written whole. What a call leaves
//   for after its reply (Context::Defer) runs on its thread once the replies of that read have
//   been handed to the socket. A connection ends, and its close event runs, once every call of
//   it has returned.
// - Limits: a frame body over 16 MiB (by default; see ServerOptions) closes the connection
//   without a reply; a peer that does not read its replies is not read either until they have
//   gone out. Accepted sockets get TCP_NODELAY and keep-alive.
//
// When accepting fails for lack of descriptors or memory, the acceptor waits 5 ms, doubling up to
// 1 s, and reports once per run of failures "accept: <error>; retrying in <wait>"; a
// descriptor kept in reserve lets it take the waiting connection and close it meanwhile, rather
// than leave it in the queue. A successful accept resets the wait.
//
// Set up the service and the events before `Open` or `Serve`. `Signal` and `CloseListener` may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/error/error.h"
#include "lib/evloop/loops.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/service.h"
#include "lib/sync/failure_run.h"
#include "lib/sync/mutex.h"

namespace lib::hprose {

// The settings a server is built with.
struct ServerOptions {
  // Largest frame body read; a longer frame closes its connection without a reply.
  size_t max_frame_body = kMaxFrameBody;
  // What the requests being decoded at once may hold together (see Service::SetDecodeLimit).
  size_t max_decoding = kMaxDecoding;
  // Starts a task of the loops on a thread of its own, throwing when none can be started; the
  // process's elastic pool when empty. A connection whose loop cannot get its first thread is
  // closed, one report per run of them; a refused hand-over is tried again.
  std::function<void(std::function<void()>)> start_task;
};

class Server {
 public:
  // How long a call may hold the loop thread that read it (see above).
  static constexpr std::chrono::microseconds kHandOverAfter{500};

  // `address` is "tcp4://HOST:PORT" or "tcp://HOST:PORT" with an IPv4 host ("0.0.0.0" or empty
  // for all interfaces); port 0 picks a free port, kept for later reopenings. Nothing is checked
  // here: a bad address is Open's error.
  explicit Server(std::string address, ServerOptions options = {});
  // Closes the listener and every connection and waits for every thread of the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The served methods, filters, invoke handlers and settings.
  Service& service() { return service_; }
  // Service set-up, forwarded (see service.h).
  void Add(Method m) { service_.Add(std::move(m)); }
  template <class F>
  void Bind(std::string name, F fn) {
    service_.Bind(std::move(name), std::move(fn));
  }
  void AddBeforeFilter(BeforeFilter f) { service_.AddBeforeFilter(std::move(f)); }
  void AddInvokeHandler(InvokeHandler h) { service_.AddInvokeHandler(std::move(h)); }
  void SetDebug(bool on) { service_.SetDebug(on); }
  void SetErrorDelay(std::chrono::milliseconds d) { service_.SetErrorDelay(d); }

  // Connection events, with the remote address "ip:port". The accept event runs before the
  // connection's first read; the close event after it has been served.
  void OnAccept(std::function<void(const std::string& remote)> f) { on_accept_ = std::move(f); }
  void OnClose(std::function<void(const std::string& remote)> f) { on_close_ = std::move(f); }
  // Where the server reports trouble it recovers from by itself (accept failures), one line a
  // report; standard error when unset.
  void OnError(std::function<void(const std::string& line)> f) { on_error_ = std::move(f); }

  // Opens the listener and starts accepting (no-op when it is open). Fails with the system's
  // text when it cannot listen, or with the address's fault.
  [[nodiscard]] std::expected<void, lib::Error> Open();
  // Closes the listener; open connections go on serving. No-op when it is not open.
  void CloseListener();
  // The listening port (after Open).
  uint16_t port() const { return port_.load(); }

  // The signal loop: opens the listener, waits for a signal from `Signal`, closes the listener;
  // a hang-up (SIGHUP) opens it again on the same address, any other signal ends the loop
  // without error. Ends with the error when the listener cannot be opened.
  [[nodiscard]] std::expected<void, lib::Error> Serve();
  // Hands a signal to the loop; never blocks. The loop has one slot: a stop signal replaces a
  // waiting hang-up, a hang-up never replaces a waiting stop signal. A signal given before the
  // loop runs is acted on once it does.
  void Signal(int signo);

  // Open connections right now.
  int connection_count() const { return conns_active_.load(); }

 private:
  struct Conn;
  // How a call's connection stands once the call has returned: still served by this thread's
  // turn; its turn lost but its reading kept by this thread (a half-duplex call, whose connection
  // this thread goes on with); or left (a full-duplex call: the loop went on with it).
  enum class Went { kOn, kLostReading, kLost };

  void AcceptLoop(int listen_fd);
  // Takes one waiting connection with the reserve descriptor and closes it.
  void RefuseOne(int listen_fd);
  void Report(const std::string& line);
  void Adopt(int fd, const std::string& remote);

  // Serves one event of `conn`, or (events 0) goes on with what is buffered for it.
  void OnEvent(lib::evloop::Turn& turn, Conn& conn, uint32_t events);
  // Answers the frames buffered for `conn`, then runs what the calls left for after their
  // replies, after what the connection carries from a call that lost its turn.
  void Drain(lib::evloop::Turn& turn, Conn& conn);
  // Drain's answering part; the calls' work for after their replies goes to `after`.
  Went DrainFrames(lib::evloop::Turn& turn, Conn& conn, AfterReplyList& after);
  // Runs one call as a call of the loop and queues its reply; what the call leaves for after its
  // reply goes to `after`. When the loop went on without this thread meanwhile, the reply is
  // queued and written by this thread.
  Went Call(lib::evloop::Turn& turn, Conn& conn, const Frame& frame, AfterReplyList& after);
  // Gives `conn` back to its loop, watched for what it waits for now: reading, or its replies
  // draining. The caller touches the connection no more.
  void Settle(lib::evloop::Turn& turn, Conn& conn);
  void EndReading(lib::evloop::Turn& turn, Conn& conn);
  // Drops one hold on `conn`; the last ends it.
  void Release(Conn& conn);
  // Writes what a call thread that no longer reads `conn` left waiting, waiting for the socket.
  void WriteOut(Conn& conn);

  std::string address_;
  Service service_;
  std::atomic<uint16_t> port_{0};  // written by Open, read from any thread
  const size_t max_body_;
  std::function<void(std::function<void()>)> start_task_;
  std::function<void(const std::string&)> on_accept_;
  std::function<void(const std::string&)> on_close_;
  std::function<void(const std::string&)> on_error_;

  lib::sync::Mutex listen_mu_;  // taken before mu_
  int listen_fd_ GUARDED_BY(listen_mu_) = -1;
  int reserve_fd_ = -1;  // the acceptor's while it runs, else listen_mu_'s holder's
  std::thread accept_thread_ GUARDED_BY(listen_mu_);
  bool listener_closing_ GUARDED_BY(mu_) = false;

  // Made by the first Open, under listen_mu_, before the acceptor starts.
  std::unique_ptr<lib::evloop::Loops> loops_;
  lib::sync::FailureRun add_failing_;  // accepted connections that no loop took

  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;  // a signal came, the server stops, the listener closes, a task ended
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  int signal_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<int> conns_active_{0};
};

}  // namespace lib::hprose
