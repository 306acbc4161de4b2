// The server of the internal RPC framework. `Server` owns one named service: its method table,
// the dispatch of requests and the replies. `TransportServer` owns the listener, the accept loop,
// one task per accepted connection, the announcement in the registry and the life status; it
// hands every accepted connection to a handler function and knows nothing of methods.
//
// Requests run on tasks of shared/utils Go and each reply goes out as soon as its request is
// done, so replies on one connection may leave in any order. A request never waits for another's
// handler: a task takes the next queued request only once it finished its own, and a task that
// takes a request while more wait makes sure another task will take them. A task that finds no
// request waits a short while for the next one before it ends, so that a busy server hands its
// requests to waiting tasks with one wake-up instead of starting a task for each. The writes to one
// connection are serialised and whole frames only; replies that finish while a write is under
// way leave together in the next write.
//
// Bounds (server options, see options.h): at most maxServerRequests handlers run at once per
// server, past that the connection readers wait (a reply waiting to be written does not count);
// the replies waiting to be written on one connection take at most maxUnwrittenReplyBytes, past
// that the connection is shut down and its queued replies dropped with one warn line; at most
// maxServerConnections connections are served at once, further ones are closed on accept with
// one warn line per run of refusals. A task that cannot be started closes its connection or
// answers its request with a system error, logged once per run of failures; the process goes
// on. The replies that a connection could no longer take are logged once for the connection.
// Close waits up to closeWait for running requests and the writing of their replies, then shuts
// down the open connections and withdraws the announcement, in that order.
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

#include "lib/sync/mutex.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"
#include "shared/vendra/options.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/transport.h"
#include "shared/vendra/wake.h"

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
  bool startFailing_ = false;              // in a run of connection tasks that did not start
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
  // A reply frame waiting behind the connection's writer, for the failure line of its write.
  struct queuedFrame {
    uint64_t seq;
    uint32_t type;
    std::string service, method;
  };
  // One accepted connection. Its replies are written by one request task at a time, the
  // writer: a task that finds a write under way appends its frame to `pending` and goes on, and
  // the writer sends what has gathered, whole frames only, before it lets go.
  // Once the connection can take no more replies (a write failed, or too many bytes waited),
  // the later ones are dropped unwritten and counted; the count is logged once, when the last
  // holder lets go of the connection.
  struct conn {
    ~conn();
    std::shared_ptr<Transporter> t;
    WaitGroup* wg = nullptr;
    WaitGroup* outstanding = nullptr;
    size_t maxPending = 0;
    std::string peer;
    lib::sync::Mutex mu;
    bool writing GUARDED_BY(mu) = false;
    std::vector<uint8_t> pending GUARDED_BY(mu);
    size_t inflight GUARDED_BY(mu) = 0;  // the bytes of the write under way
    // The frames in `pending`; each counts as outstanding until it is written or dropped.
    std::vector<queuedFrame> queued GUARDED_BY(mu);
    bool broken GUARDED_BY(mu) = false;
    size_t dropped GUARDED_BY(mu) = 0;
    std::string why GUARDED_BY(mu);
  };
  // A request read and counted, waiting for a request task.
  struct call {
    std::shared_ptr<conn> c;
    std::unique_ptr<Message> req, res;
  };

  Server() = default;
  void serveTransport(const Context& ctx, WaitGroup& wg, const std::shared_ptr<Transporter>& t);
  [[nodiscard]] std::expected<bool, Error> requestHandle(const Context& ctx, Message& req,
                                                         Message& res);
  // Hands the calls to request tasks and empties the list.
  void dispatch(std::vector<call>& calls);
  // With no task looking at the queue, counts one as looking: a waiting task to wake or, with
  // none, a new one to start. What to do once runMu is let go.
  enum class helper { none, wake, start };
  helper needSearcher() REQUIRES(runMu);
  void startSearcher(helper h);
  // A request task: runs queued calls until none is left and none came while it waited.
  void runCalls();
  void runCall(call& k);
  // Both return true when the frame was queued behind the connection's writer, which then
  // counts its request as done once the frame is written.
  bool writeErrorResponse(conn& c, Message& res, const Error& err);
  bool writeMessage(conn& c, Message& res);
  void writeOut(conn& c, std::vector<uint8_t>& buf, const Message& res);
  // Starts a task with the options' starter; the reason (logged once per run of failures) when
  // the system refused it.
  std::optional<std::string> startTask(std::function<void()> fn);
  // Answers the queued calls that no task will take, after a task could not be started.
  void failQueued(const std::string& why);

  std::shared_ptr<TransportServer> ts;
  Options option;
  Protocol* protocol = nullptr;
  const Codec* codec = nullptr;
  MessagePool* mp = nullptr;
  std::unique_ptr<MessagePool> ownPool;
  lib::sync::SharedMutex mapMu;
  std::unordered_map<std::string, std::shared_ptr<const service>> serviceMap GUARDED_BY(mapMu);
  RequestHandlerFunc reqHandler;
  // Calls waiting for a request task. Whenever the queue is not empty, at least one task is
  // started, woken or looking at it (not inside a handler), so no call waits for another's
  // handler.
  lib::sync::Mutex runMu;
  std::deque<call> runq GUARDED_BY(runMu);
  int searching GUARDED_BY(runMu) = 0;
  // Tasks waiting for calls: `idle` of them not yet called on, and `handed` wake-ups that a
  // waiting task takes (it is counted in `searching` already). Close ends the waits.
  wakeWord runWake;
  int idle GUARDED_BY(runMu) = 0;
  int handed GUARDED_BY(runMu) = 0;
  bool stopping GUARDED_BY(runMu) = false;
  std::atomic<bool> startFailing{false};  // in a run of request tasks that did not start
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
