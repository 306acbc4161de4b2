// The server of the internal RPC framework. `Server` owns one named service: its method table,
// the dispatch of requests and the replies. `TransportServer` owns the listener, the accept loop,
// the connection cap, the announcement in the registry and the life status; it hands every
// accepted connection to a handler function and knows nothing of methods.
//
// Connections live in a few event loops (lib/evloop, about one per core): an idle connection holds
// no thread and no buffer. A request runs on the loop that read it; one still running after the
// loops' hand-over time keeps its thread while the loop goes on with a fresh one, so no request
// waits for another's handler, and a request answered at once (a failure, a quick call) starts no
// thread. Each reply goes out as soon as its request is done, so replies on one connection may
// leave in any order; the replies of what one read brought leave together. The writes to one
// connection are whole frames, never waiting for the socket: what it does not take waits for room
// while the connection goes on being read. A frame's buffer starts at 4 KiB and grows with the
// bytes that arrive.
//
// Bounds (server options, see options.h): at most maxServerRequests handlers run at once per
// server, past that the connection readers wait (a reply waiting to be written does not count);
// the replies waiting to be written on one connection take at most maxUnwrittenReplyBytes, past
// that the connection is shut down and its queued replies dropped with one warn line; at most
// maxServerConnections connections are served at once, further ones are closed on accept with
// one warn line per run of refusals. Threads come from the options' task starter: a connection
// whose loop cannot get its first thread is closed, and a refused take-over is tried again, each
// logged once per run of failures; the process goes on. The same request failure on one
// connection (unknown service, unknown method, a request that does not decode) is logged once per
// run, with the count of the rest when the run ends or every minute. The replies that a
// connection could no longer take are logged once for the connection. Close waits up to closeWait
// for running requests and the writing of their replies, then shuts down the open connections
// and withdraws the announcement, in that order; it returns once the loops are done with every
// connection (all within closeWait), so nothing of the server logs after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/evloop/loops.h"
#include "lib/sync/failure_run.h"
#include "lib/sync/mutex.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"
#include "shared/vendra/options.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/transport.h"

struct ifaddrs;

namespace shared::vendra {

inline constexpr int32_t StatusActive = 0;
inline constexpr int32_t StatusClosing = 1;
inline constexpr int32_t StatusClosed = 2;

// The life state of a server or a client connection (slot order).
class Status {
 public:
  virtual ~Status() = default;
  virtual bool IsActive() const = 0;
  virtual bool IsClosed() const = 0;
  // Closing or closed.
  virtual bool IsClosing() const = 0;
  virtual void ToClosed() = 0;
  virtual void ToClosing() = 0;
};

class status final : public Status {
 public:
  bool IsActive() const override { return v.load() == StatusActive; }
  bool IsClosed() const override { return v.load() == StatusClosed; }
  bool IsClosing() const override { return v.load() > StatusActive; }
  void ToClosed() override { v.store(StatusClosed); }
  void ToClosing() override { v.store(StatusClosing); }
  // Active to closing, true for the one caller that made the change.
  bool BeginClosing() {
    int32_t want = StatusActive;
    return v.compare_exchange_strong(want, StatusClosing);
  }

 private:
  std::atomic<int32_t> v{StatusActive};
};

// The most requests that run at once on one server, by default.
inline constexpr int kMaxServerRequests = DefaultMaxServerRequests;

// Counts running request tasks, with a cap: Add waits while the cap is reached; after Stop it
// returns false at once. Add and Done take no lock unless someone waits.
class WaitGroup {
 public:
  explicit WaitGroup(int cap) { SetCap(cap); }
  [[nodiscard]] bool Add();
  // Add without waiting: false when the cap is reached or after Stop.
  [[nodiscard]] bool TryAdd();
  void SetCap(int cap);
  void Done();
  void Stop();
  void Wait();
  // Wait for at most `limit`: false when the count was not down to zero by then.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  // Wakes the waiters of Add and Wait, if there are any.
  void wake();

  std::atomic<int> n_{0};
  std::atomic<int> cap_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<int> waiters_{0};
  lib::sync::Mutex mu_;  // taken only to wait and to wake waiters
  lib::sync::CondVar cv_;
};

class TransportServer;

using ServeFunc =
    std::function<std::expected<void, Error>(const std::string& network, const std::string& addr)>;
using CloseFunc = std::function<std::expected<void, Error>()>;
// Takes an accepted connection over; may return before the connection ends, and then calls
// TransportServer::Untrack once it has.
using ServeTransportFunc = std::function<void(const Context&, WaitGroup&, TransportServer&,
                                              const std::shared_ptr<Transporter>&)>;
// The send-reply flag, or the error to answer.
using RequestHandlerFunc = std::function<std::expected<bool, Error>(
    const Context&, Message& req, Message& res, Transporter& conn)>;

// Wraps the server's steps (slot order). For a list f0 ... fn a step is wrapped by fn first and
// by f0 last, so f0's wrapper runs outermost.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc next) = 0;
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) = 0;
  virtual ServeFunc FilterServe(ServeFunc next) = 0;
  virtual ServeTransportFunc FilterServeTransport(ServeTransportFunc next) = 0;
};

// The process-wide filter list, copied by every new TransportServer; empty in this system and,
// like the other tables, changed only during program initialisation.
std::vector<std::shared_ptr<ServerFilter>>& globalServerFilters();

// "serve addr invalid".
const Error& ErrServeAddrInvalid();

class TransportServer : public std::enable_shared_from_this<TransportServer> {
 public:
  // Serves until closed or until a failure: ErrConnIsClosed after Close began; nothing when
  // called after Close.
  [[nodiscard]] std::expected<void, Error> Serve(const std::string& network,
                                                 const std::string& address);
  [[nodiscard]] std::expected<void, Error> Close();

  // The announced node (Addr set by Serve).
  ServiceInfo Info() const;
  const Status& GetStatus() const { return status_; }

  // The server's options.
  const Options& GetOptions() const { return option; }
  // Requests counted from their reading until their reply is written or dropped; Close waits
  // for these (within closeWait).
  WaitGroup& Outstanding() { return outstanding; }
  // The connections served right now.
  size_t Connections() const;
  // A connection that the handler took over has ended.
  void Untrack(const Transporter* conn) { untrack(conn); }

 private:
  friend std::expected<std::shared_ptr<TransportServer>, Error> NewTransportServerWithOptions(
      const std::string&, ServeTransportFunc, const Options&);
  TransportServer() = default;

  [[nodiscard]] std::expected<void, Error> serve(const std::string& network,
                                                 const std::string& address,
                                                 const ServeTransportFunc& handler);
  [[nodiscard]] std::expected<void, Error> close();
  // Whether conn may run (false once closing or at the connection cap: the connection is then
  // shut down).
  bool track(const std::shared_ptr<Transporter>& conn);
  void untrack(const Transporter* conn);

  mutable lib::sync::Mutex mu_;
  ServiceInfo info GUARDED_BY(mu_);
  Options option;
  std::shared_ptr<ServerTransporter> tr;
  ServeTransportFunc handler;
  Context ctx = Context::Background();
  CancelFunc ctxCancel;
  std::vector<std::shared_ptr<ServerFilter>> filters;
  status status_;
  WaitGroup wg{kMaxServerRequests};
  WaitGroup outstanding{std::numeric_limits<int>::max()};
  std::unordered_map<const Transporter*, std::shared_ptr<Transporter>> conns_ GUARDED_BY(mu_);
  bool connsClosed_ GUARDED_BY(mu_) = false;
  bool refusing_ GUARDED_BY(mu_) = false;  // in a run of connections refused at the cap
};

[[nodiscard]] std::expected<std::shared_ptr<TransportServer>, Error> NewTransportServer(
    const std::string& name, ServeTransportFunc handler, std::span<const OptionPtr> opts = {});
[[nodiscard]] std::expected<std::shared_ptr<TransportServer>, Error> NewTransportServerWithOptions(
    const std::string& name, ServeTransportFunc handler, const Options& opts);

// A reply type that carries nothing: it is never encoded.
class DummyReply final : public Encodable {};

// One method of a service: its name, makers of empty argument and reply records, and the
// handler, called with the call context, the decoded argument and the reply to fill.
struct MethodType {
  std::string name;
  std::function<std::unique_ptr<Encodable>()> ArgType;
  std::function<std::unique_ptr<Encodable>()> ReplyType;
  bool IsDummyReply = false;
  std::function<std::expected<void, Error>(const Context&, const Encodable& arg, Encodable& reply)>
      method;
};

// A method over typed records: fn(ctx, const Arg&, Reply&) returning std::expected<void, Error>.
// Reply may be DummyReply.
template <class Arg, class Reply, class F>
MethodType Method(std::string name, F fn) {
  MethodType m;
  m.name = std::move(name);
  m.ArgType = [] { return std::make_unique<Arg>(); };
  m.ReplyType = [] { return std::make_unique<Reply>(); };
  m.IsDummyReply = std::is_same_v<Reply, DummyReply>;
  m.method = [fn = std::move(fn)](const Context& ctx, const Encodable& arg,
                                  Encodable& reply) -> std::expected<void, Error> {
    return fn(ctx, dynamic_cast<const Arg&>(arg), dynamic_cast<Reply&>(reply));
  };
  return m;
}

class Server : public std::enable_shared_from_this<Server> {
 public:
  // "protocol undefined", "codec undefined", "transporter undefined". Nothing is opened yet.
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, Error> NewServer(
      const std::string& name, std::span<const OptionPtr> opts = {});

  // Installs the service under the server's own name: "service already defined: <name>", or
  // "type <name> has no exported methods of suitable type" for an empty list. The metadata is
  // accepted and not used.
  [[nodiscard]] std::expected<void, Error> Register(std::vector<MethodType> methods,
                                                    const MetaData& metadata = {});
  [[nodiscard]] std::expected<void, Error> Serve(const std::string& network,
                                                 const std::string& address);
  [[nodiscard]] std::expected<void, Error> Close();

  TransportServer& Transport() { return *ts; }

 private:
  struct service {
    std::string name;
    std::unordered_map<std::string, MethodType> methods;
  };
  // A reply frame not yet written whole, for the failure line of its write: it ends where the
  // connection's written-byte count reaches `end`.
  struct queuedFrame {
    uint64_t seq;
    uint32_t type;
    std::string service, method;
    uint64_t end = 0;
  };
  // A connection's bytes read and not yet used: they start small and grow with what arrives.
  struct inBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, begin = 0, end = 0;
    std::span<const uint8_t> Bytes() const { return {data.get() + begin, end - begin}; }
    // Room for the next read, for a frame of `want` bytes (0: not known yet).
    std::span<uint8_t> Room(size_t want);
    void Consume(size_t n);
  };
  // A run of the same request failure on one connection (see above).
  struct failureRun {
    std::string kind, text;  // empty kind: no run
    int more = 0;            // failures after the first, not yet logged
    std::chrono::steady_clock::time_point logged;
  };
  // One accepted connection, served by its loop. Its reading (buffer, decoding, watching) belongs
  // to the thread that got its last event, until it watches the connection again. Replies are
  // appended whole under `mu` and written without waiting; what the socket does not take waits
  // until it has room, the connection then being watched for that too. Once the connection can
  // take no more replies (a write failed, or too many bytes waited), the later ones are dropped
  // unwritten and counted; the count is logged once, when the last holder lets go of it. While
  // replies wait for room, the loop's room set holds the connection (`roomHold`); a connection
  // shut down reports room at once, so the hold always comes back.
  struct conn final : lib::evloop::Conn, std::enable_shared_from_this<conn> {
    ~conn() override;
    void Serve(lib::evloop::Turn& turn, uint32_t events) override;

    // The socket has room for what waits (or is shut down).
    struct roomWatch final : lib::evloop::Conn {
      void Serve(lib::evloop::Turn& turn, uint32_t events) override;
      conn* c = nullptr;
    };

    std::shared_ptr<Server> srv;  // kept while the connection is
    std::shared_ptr<conn> self;   // the reading's hold; let go when reading ends
    std::shared_ptr<Transporter> t;
    Context ctx = Context::Background();
    int fd = -1;
    WaitGroup* wg = nullptr;
    WaitGroup* outstanding = nullptr;
    size_t maxPending = 0;
    std::string peer;
    inBuffer in;  // the reading's

    lib::sync::Mutex mu;
    int roomSet GUARDED_BY(mu) = -1;        // the loop's, known from the first event on
    bool ended GUARDED_BY(mu) = false;      // reading has ended: no more watching
    bool corked GUARDED_BY(mu) = false;     // the reader writes what gathers once its read is done
    bool waitsRoom GUARDED_BY(mu) = false;  // in the room set, waiting for room to write
    roomWatch room;
    std::shared_ptr<conn> roomHold GUARDED_BY(mu);  // while waitsRoom
    std::vector<uint8_t> out GUARDED_BY(mu);        // unwritten bytes from outBegin on
    size_t outBegin GUARDED_BY(mu) = 0;
    uint64_t written GUARDED_BY(mu) = 0;  // bytes written so far
    // The frames in `out`; each counts as outstanding until it is written or dropped.
    std::deque<queuedFrame> queued GUARDED_BY(mu);
    bool broken GUARDED_BY(mu) = false;
    size_t dropped GUARDED_BY(mu) = 0;
    std::string why GUARDED_BY(mu);
    failureRun run GUARDED_BY(mu);
    std::atomic<bool> inRun{false};
  };
  // A request read and counted.
  struct call {
    std::shared_ptr<conn> c;
    std::unique_ptr<Message> req, res;
  };

  Server() = default;
  void serveTransport(const Context& ctx, WaitGroup& wg, const std::shared_ptr<Transporter>& t);
  [[nodiscard]] std::expected<bool, Error> requestHandle(const Context& ctx, Message& req,
                                                         Message& res);
  // Reads what the socket holds and answers the frames; false when a call lost the loop.
  bool readAndServe(lib::evloop::Turn& turn, conn& c, bool read);
  // Runs one frame's request under the loop's hand-over; false when it lost the loop.
  bool serveFrame(lib::evloop::Turn& turn, conn& c, std::unique_ptr<Message> req);
  void endReading(lib::evloop::Turn& turn, conn& c);
  void runCall(call& k);
  // Both return true when the frame was queued, its request then counted as done once the frame
  // is written or dropped.
  bool writeErrorResponse(conn& c, Message& res, const Error& err);
  bool writeMessage(conn& c, Message& res);
  // Writes what the socket takes of `out`; the reader's lock held. With the socket full, the
  // connection is watched for room.
  void flushLocked(conn& c) REQUIRES(c.mu);
  // Takes no more replies on `c`: the queued ones are dropped, the first logged with `why`.
  void failWritesLocked(conn& c, const std::string& why) REQUIRES(c.mu);
  // The request failure runs of a connection.
  void noteFailure(conn& c, const Error& err);
  void noteSuccess(conn& c);

  std::shared_ptr<TransportServer> ts;
  Options option;
  Protocol* protocol = nullptr;
  const Codec* codec = nullptr;
  MessagePool* mp = nullptr;
  std::unique_ptr<MessagePool> ownPool;
  std::unique_ptr<lib::evloop::Loops> loops;
  lib::sync::SharedMutex mapMu;
  std::unordered_map<std::string, std::shared_ptr<const service>> serviceMap GUARDED_BY(mapMu);
  RequestHandlerFunc reqHandler;
  lib::sync::FailureRun startFailing;  // connections whose loop had no thread
  // Connections not yet destroyed: Close waits for them.
  lib::sync::Mutex liveMu;
  lib::sync::CondVar liveCv;
  int live GUARDED_BY(liveMu) = 0;
};

// The value under key in the call metadata that ctx carries, or "".
std::string GetMeta(const Context& ctx, const std::string& key);

// host:port with an empty host or "0.0.0.0" becomes GetLocalIPv4() + ":" + port; another
// address stays as it is; anything but exactly one colon is ErrServeAddrInvalid.
[[nodiscard]] std::expected<std::string, Error> PrepareAddress(const std::string& address);

// The first interface address of the host that is IPv4 (or IPv4-mapped IPv6) and not loopback,
// in dotted form, or "".
std::string GetLocalIPv4();
// The same rule over an interface list, in its order.
std::string LocalIPv4Of(const ifaddrs* list);

// A delay in Go's short form: "5ms", "1s".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace shared::vendra
