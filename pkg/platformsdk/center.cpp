/*
 * Registers a server process with a center server over TCP and passes the messages of its links to
 * their handlers. Init builds the gateway manager and the call engine, and with automatic
 * expansion a Redis client; Connect then dials the center, starts the reading task and registers.
 * Incoming messages pass through the Router, which can be cut off, to the center handlers or the
 * engine's reply matcher. The shared stop signal ends the waits for retries, leases and the
 * delayed exit, and Close uses it to wind everything down in a fixed order.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "lib/gofmt/gofmt.h"
#include "lib/redis/redis.h"
#include "pkg/platformsdk/platformsdk.h"
#include "shared/gprotocol/task.h"
#include "shared/xlog/buffer.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

namespace {

// A plain pointer without ownership, null until SetDefault is called; whoever sets it must clear
// or replace it before that platform is destroyed.
std::atomic<Platform*> default_platform{nullptr};

// The message ids the link handles itself; every other id of its links goes to the engine.
constexpr uint16_t kCenterIDs[] = {
    define::MsgIDRegisterServerReply,
    define::MsgIDServerHandshakeNotify,
    define::MsgIDServerSetting,
    define::MsgIDServerJoinPlatform,
    define::MsgIDServerLeavePlatform,
    define::MsgIDRouteServerCommand,
    define::MsgIDServerManaged,
    define::MsgIDServerUnmanaged,
    define::MsgIDIgnored1,
    define::MsgIDIgnored2,
};

bool IsCenterID(uint16_t id) {
  for (uint16_t c : kCenterIDs) {
    if (c == id) return true;
  }
  return false;
}

}  // namespace

void SetDefault(Platform* platform) { default_platform.store(platform); }
Platform* Default() { return default_platform.load(); }

// The owner the platform's links are tagged with. Messages reach the platform only while it is
// attached; `Detach` waits until none is being handled.
class Platform::Router : public define::Dispatcher {
 public:
  explicit Router(Platform* p) : p_(p) {}

  // The entry lives until the handling returns, which is what makes Detach wait for it. After
  // detaching, the message is dropped.
  void Dispatch(const SocketPtr& socket, const Message& msg) override {
    Entry entry(*this);
    if (entry) p_->Dispatch(socket, msg);
  }
  // After detaching this answers false without touching the platform.
  bool DispatchInline(gp::Socket& socket, const Message& msg) override {
    Entry entry(*this);
    return entry && p_->DispatchInline(socket, msg);
  }
  // A handling that began before returns soon: every wait in it ends at the platform's stop
  // signal or at its link's closing.
  void Detach() {
    detached_.store(true);
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // Counts itself in before it looks at the flag, and Detach sets the flag before it counts,
  // so that either the handling sees the flag or Detach sees the handling (sequential order).
  class Entry {
   public:
    explicit Entry(Router& r) : r_(r) {
      r_.active_.fetch_add(1);
      ok_ = !r_.detached_.load();
    }
    ~Entry() { r_.active_.fetch_sub(1); }
    explicit operator bool() const { return ok_; }

   private:
    Router& r_;
    bool ok_ = false;
  };

  Platform* const p_;
  std::atomic<int> active_{0};
  std::atomic<bool> detached_{false};
};

// The notify hook of the center link. The platform outlives it in use: the link's reading task,
// which alone calls it, is one Close waits for.
class Platform::CenterNotify : public gp::Notify {
 public:
  explicit CenterNotify(Platform* p) : p_(p) {}
  void OnClose(gp::Socket& socket) override { p_->OnCenterClosed(socket); }
  void OnReadTimeOut(gp::Socket&) override {}

 private:
  Platform* const p_;
};

namespace {
// "<host name>:<process id>:<16 random hex digits>".
std::string NewLeaseValue() {
  // gethostname may leave a cut name without a terminator; the zeroed buffer and the byte held
  // back make sure there is one.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device rd;
  // Each draw gives 32 bits, so two are joined to fill the 16 hex digits.
  const uint64_t random = (static_cast<uint64_t>(rd()) << 32) | rd();
  // Large enough for the longest case: 255 for the host, 20 for the number, 16 digits and 2 colons
  // make 293 characters and a terminator.
  char out[400];
  std::snprintf(out, sizeof out, "%s:%lld:%016llx", host, static_cast<long long>(getpid()),
                static_cast<unsigned long long>(random));
  return out;
}
}  // namespace

// An empty exit function is replaced by one that ends the process; passing another lets the caller
// decide what a lost center link does. The lease value is made once per platform, so that renewals
// can tell their own key from another instance's.
Platform::Platform(Timings timings, std::function<void(int)> exit)
    : timings_(timings),
      exit_(exit ? std::move(exit) : [](int status) { xlog::internal::ExitProcess(status); }),
      router_(std::make_shared<Router>(this)),
      messages_(std::make_shared<gp::MessageTable>()),
      lease_value_(NewLeaseValue()) {
  define::RouteToOwner(*messages_, kCenterIDs);
}

Platform::~Platform() { Close(); }

// The ticket is captured with the function and so lives as long as the task does; Close waits on
// these tickets. Once the stop signal is given no task is started and the result is false.
bool Platform::StartTask(std::function<void()> fn) {
  if (stop_.IsClosed()) return false;
  return gp::RunTask([ticket = tasks_.Share(), fn = std::move(fn)] { fn(); });
}

// Has to run before Connect, which fails without the gateway manager. Manager and engine are built
// before the Redis part, so they exist even when this returns an error.
std::expected<void, lib::Error> Platform::Init(
    define::Config config, std::vector<std::vector<define::ServerName>> server_names) {
  config_ = std::move(config);
  gateway::Settings gs;
  gs.timings = timings_.gateway;
  gs.version = config_.Version;
  gs.password_key = config_.GatewayPasswordKey;
  gs.tcp_read_buf = config_.TCPReadBufSize;
  gs.tcp_write_buf = config_.TCPWriteBufSize;
  gs.ignore_gateway_ids = config_.IgnoreGatewayIDs;
  gates_ = std::make_unique<gateway::GateManager>(gs, context_, server_map_, router_, messages_);
  handler::Settings es;
  es.req_timeout = std::chrono::seconds(config_.ReqTimeout);
  es.slowlog_send_ms = config_.SlowLogSendTimeout;
  es.slowlog_recv_ms = config_.SlowLogRecvTimeout;
  // The engine does not own its links: it lives inside this object.
  engine_ = std::make_shared<handler::Engine>(
      std::shared_ptr<handler::Links>(std::shared_ptr<handler::Links>(), this), es, messages_);
  engine_->RegisterAll();

  if (!config_.EnableAutoExpand) return {};
  // Only a single list is taken. With none or several, the names stay unset and leasing a name
  // later fails with an error.
  if (server_names.size() == 1) server_names_ = std::move(server_names[0]);
  if (config_.Redis.Addr.empty()) {
    return std::unexpected(
        lib::Error("after enable automatic expansion, must set the redis address"));
  }
  lib::redis::Options o;
  o.addr = config_.Redis.Addr;
  o.password = config_.Redis.Password;
  o.database = config_.Redis.Database;
  auto client = lib::redis::Client::New(o);
  // Starts as success and takes the error of either step, client creation or ping, so both are
  // reported with the same text. The client is kept only after a ping has succeeded.
  std::expected<void, lib::Error> pinged;
  if (!client) {
    pinged = std::unexpected(client.error());
  } else if (auto p = (*client)->Ping(); !p) {
    pinged = std::unexpected(p.error());
  }
  if (!pinged) {
    return std::unexpected(
        lib::Error(lib::gofmt::Sprintf("failed to init redis client: %s", pinged.error().text())));
  }
  redis_ = std::move(*client);
  return {};
}

// Before Init there is no manager, and the ids are dropped.
void Platform::SetIgnoreGatewayIDs(std::vector<uint32_t> ids) {
  if (gates_) gates_->SetIgnoreGatewayIDs(std::move(ids));
}

handler::Result Platform::Call(std::string_view name, const handler::Params& params,
                               const handler::Opdata* opdata) {
  if (!engine_) {
    return handler::Result{{}, {}, lib::Error(lib::gofmt::Sprintf("[%s] api not exist", name))};
  }
  return engine_->Call(name, params, opdata);
}

// Zero means that no server has been recorded yet, as before the first registration.
uint32_t Platform::ServerID() const {
  auto server = context_.Server();
  return server ? server->ServerID : 0;
}
std::expected<gp::MsgBaseRoute, lib::Error> Platform::UserRoute() const {
  return define::GetUserRouteData(context_);
}
SocketPtr Platform::CenterSocket() const { return center_.load(); }
SocketPtr Platform::GatewaySocket(uint32_t server_id) const {
  return gates_ ? gates_->GetGateway(server_id) : nullptr;
}
// On success the manager's own result is dropped; the caller learns only that there was no error.
std::expected<void, lib::Error> Platform::Broadcast(Message msg) const {
  if (!gates_) return std::unexpected(lib::Error("no gateway reached"));
  auto n = gates_->Broadcast(std::move(msg));
  if (!n) return std::unexpected(n.error());
  return {};
}

void Platform::Dispatch(const SocketPtr& socket, const Message& msg) {
  switch (msg.GetMessageID()) {
    case define::MsgIDRegisterServerReply:
      return registerServerReply(socket, msg);
    case define::MsgIDServerHandshakeNotify:
      return serverHandshakeNotify(socket, msg);
    case define::MsgIDServerSetting:
      return serverSetting(socket, msg);
    case define::MsgIDServerJoinPlatform:
      return serverJoinPlatform(socket, msg);
    case define::MsgIDServerLeavePlatform:
      return serverLeavePlatform(socket, msg);
    case define::MsgIDRouteServerCommand:
      // Also the request id of "/system/cmd": the command handler, never the reply matcher.
      return serverCommond(socket, msg);
    case define::MsgIDServerManaged:
      return serverManaged(socket, msg);
    case define::MsgIDServerUnmanaged:
      return serverUnmanaged(socket, msg);
    case define::MsgIDIgnored1:
    case define::MsgIDIgnored2:
      return;
    default:
      if (engine_) engine_->Replies()->Dispatch(socket, msg);
  }
}

// Answers false for the ids that Dispatch hands to the center handlers, and for all ids while
// there is no engine.
bool Platform::DispatchInline(gp::Socket& socket, const Message& msg) {
  if (!engine_ || IsCenterID(msg.GetMessageID())) return false;
  return engine_->Replies()->DispatchInline(socket, msg);
}

// Runs on the link's reading task. The gateways learn of the loss first, then the configured hook
// runs, and the process exits with status 1 unless Close gives the stop signal within the delay.
void Platform::OnCenterClosed(gp::Socket& socket) {
  xlog::Warnf("center server on close");
  socket.Close();
  if (gates_) gates_->SetCenterConnectionStatus(false);
  if (stop_.IsClosed()) return;  // closed by its owner: the process goes on
  if (config_.CenterOnClose) (void)config_.CenterOnClose();
  if (stop_.WaitFor(timings_.exit_delay)) return;
  xlog::Warnf("service exit. (because center disconnect)");
  exit_(1);
}

// Leases one of the configured names. A counter in Redis, shared by the instances with the same
// prefix, picks the next candidate, and setting the name's key only if absent decides who gets it.
// The loop goes on until a name is won, the counter fails or the platform is closed.
std::expected<std::string, lib::Error> Platform::getAutoExpandServerName() {
  if (server_names_.empty()) {
    return std::unexpected(lib::Error(
        lib::gofmt::Sprintf("failed to get server names, prefix: %s", config_.NamePrefix)));
  }
  if (!redis_) return std::unexpected(lib::Error("redis client not initialised"));
  while (true) {
    auto n = redis_->Incr(config_.NamePrefix);
    if (!n) return std::unexpected(n.error());
    const int64_t count = static_cast<int64_t>(server_names_.size());
    // The second modulo keeps the index in range for a negative counter too. With 3 names, 7 gives
    // 1, and -1 gives -1, then 2.
    const int64_t pos = ((*n % count) + count) % count;
    const std::string name = server_names_[static_cast<size_t>(pos)].Name;
    xlog::Debugf("try server name: %s", name);
    // The key expires after 5 seconds, so the name of a crashed instance becomes free again
    // without any cleanup.
    auto set = redis_->SetNX(name, lease_value_, std::chrono::seconds(5));
    // An error from Redis here takes the same path as a taken name: a pause, then the next counter
    // value.
    if (set && *set) {
      if (!lease_renewal_.joinable()) {
        lease_renewal_ = std::thread([this, name] {
          while (!stop_.WaitFor(timings_.lease_renew)) RenewLease(name);
        });
      }
      return name;
    }
    xlog::Debugf("server name %s already used", name);
    if (stop_.WaitFor(timings_.lease_retry)) {
      return std::unexpected(lib::Error("platform link closed"));
    }
  }
}

void Platform::RenewLease(const std::string& name) {
  // Renewing with EXPIRE alone would keep a name whose key the Redis lost (a restart) and that
  // another instance may take, and would refresh that instance's key as if it were ours. In one
  // script: our value is renewed, a missing key is set again with it, another value is lost.
  static constexpr std::string_view kRenew =
      "local v = redis.call('get', KEYS[1]) "
      "if v == ARGV[1] then redis.call('expire', KEYS[1], ARGV[2]) return 1 end "
      "if not v then redis.call('set', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 2 end "
      "return 0";
  // Same lifetime as when the name was first taken. The renewal interval has to stay below it, or
  // the key expires between two renewals.
  static constexpr auto kLifetime = std::chrono::seconds(5);
  auto r = redis_->Eval(kRenew, {name}, {lease_value_, std::to_string(kLifetime.count())});
  if (!r) return;  // Redis unreachable: tried again at the next renewal
  // The script answers 1 for a renewed key and 2 for one set again; both mean that the name is
  // held.
  if (r->kind == lib::redis::Reply::Kind::kInteger && r->integer != 0) {
    lease_lost_ = false;
    return;
  }
  // Logs only the first renewal that finds the lease lost; a later success resets the flag, so
  // that a new loss is logged again.
  if (!lease_lost_) xlog::Errorf("server name lease lost: %s", name);
  lease_lost_ = true;
}

// Sends the registration over the center link and records the guid and server data of the reply in
// the context. Connect calls it after storing the link and starting its reading task, since the
// reply comes in on that link.
std::expected<uint32_t, lib::Error> Platform::RegisterCenter() {
  std::string name = config_.Name;
  if (config_.EnableAutoExpand) {
    auto leased = getAutoExpandServerName();
    if (!leased) return std::unexpected(leased.error());
    name = *leased;
  }
  SocketPtr socket = CenterSocket();
  if (!socket) return std::unexpected(lib::Error("center link not connected"));

  define::MsgRegisterServer reg;
  reg.GUID = gp::GenerateUUID();
  reg.ServerName = define::StringToUTF16(name);
  // Pads with zeros or cuts: a name of 6 units gets 34 zeros, one of 50 loses its last 10.
  reg.ServerName.resize(40, 0);  // the 40 units as sent
  reg.Password = define::StringToUTF16(config_.Password);
  reg.ServerType = define::ServerTypeLogin;
  reg.IP = 0;
  reg.Version = config_.Version;
  reg.MacAddress = define::LocalMacAddress();
  reg.NeedServerInfo = 1;
  reg.ServerFlag = 0;
  auto body =
      define::RegisterServer(socket, reg, timings_.register_wait, "register err, result: %v");
  if (!body) {
    if (body.error().text() == "stop recv reply") xlog::Errorf("stop recv reply");
    return std::unexpected(body.error());
  }
  gp::UUID guid;
  // The reply body begins with the 16 bytes of the guid.
  std::copy(body->begin(), body->begin() + 16, guid.bytes.begin());
  context_.SetGUID(guid);
  define::ServerInfo info = define::ReadServerInfoBlock(*body);
  // The name recorded is the one sent, with its padding, whatever the reply block holds.
  info.ServerName = reg.ServerName;
  const uint32_t id = info.ServerID;
  context_.SetServer(std::move(info));
  return id;
}

// The flag lets one attempt run at a time; a call made meanwhile returns success at once without
// connecting anything itself.
std::expected<void, lib::Error> Platform::Connect() {
  uint32_t expected = 0;
  if (!connecting_.compare_exchange_strong(expected, 1)) return {};
  xlog::Buffer buf =
      xlog::NewBufferf("connecting center server %s:%d ... ", config_.IP, config_.Port);
  // Each return below goes through here, because this also resets the flag. A plain return would
  // leave it at 1 and turn later calls into no-ops.
  auto finish = [&](std::expected<void, lib::Error> r) {
    if (!r) {
      buf.Appendf("failed. %s", r.error().text());
      buf.Error();
    } else {
      buf.Appendf("successed. current server id: %d", current_server_id_.load());
      buf.Info();
    }
    buf.Output();
    connecting_.store(0);
    return r;
  };

  if (!gates_) return finish(std::unexpected(lib::Error("platform link not initialised")));
  // Checked before the narrowing below, which would turn 65536 into port 0.
  if (config_.Port <= 0 || config_.Port > 65535) {
    return finish(std::unexpected(
        lib::Error(lib::gofmt::Sprintf("address %s:%d: invalid port", config_.IP, config_.Port))));
  }
  const uint16_t port = static_cast<uint16_t>(config_.Port);
  {
    // The addresses found are not used; the lookup is there to report a name that cannot be
    // resolved at once, before any dialling and its retries.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(config_.IP.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
      return finish(std::unexpected(
          lib::Error(lib::gofmt::Sprintf("lookup %s: %s", config_.IP, gai_strerror(rc)))));
    }
    ::freeaddrinfo(res);
  }
  std::expected<int, lib::Error> fd = std::unexpected(lib::Error());
  // Up to four dials with a wait before each but the first. A stop during a wait leaves the loop
  // with the error of the last dial, which is then returned.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      buf.AppendfWithTime("failed to connecting center server: %s, waiting retry ... ",
                          fd.error().text());
      if (stop_.WaitFor(timings_.retry_wait)) break;
    }
    fd = define::DialTCP(config_.IP, port, std::chrono::milliseconds(0),
                         define::BufferSize(config_.TCPReadBufSize),
                         define::BufferSize(config_.TCPWriteBufSize));
    if (fd) break;
  }
  if (!fd) return finish(std::unexpected(fd.error()));

  SocketPtr socket = gp::Socket::NewSocket(*fd, messages_);
  // Hook, filter and owner tag are set before the reading task starts, so that the first message
  // already finds them.
  socket->SetNotify(std::make_shared<CenterNotify>(this));
  socket->SetFilter(std::make_shared<define::Filter>());
  define::TagLink(*socket, router_, 0);
  // Stored before registering, since RegisterCenter fetches the link from here, and Close needs it
  // to end the reading task.
  center_.store(socket);
  if (!StartTask([socket] { socket->Run(); })) {
    socket->Close();
    return finish(std::unexpected(lib::Error("failed to start the center link")));
  }
  auto id = RegisterCenter();
  // Set before finish, which prints this id; a failed registration resets it to 0.
  current_server_id_.store(id ? *id : 0);
  if (!id) return finish(std::unexpected(id.error()));
  // The gateways are told only after the center has accepted the registration.
  gates_->SetCenterConnectionStatus(true);
  return finish({});
}

// The order matters. The stop signal ends the waits, closing the links ends their reading, and
// only then can the renewal thread be joined and the tasks waited for. The router is detached
// last, so that no handling still uses the platform when it is destroyed. A task of the platform
// must not call this, as it would wait for itself.
void Platform::Close() {
  {
    // The lock covers only the flag: a second call returns at once, even while the first is still
    // waiting.
    lib::sync::MutexLock lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.Close();
  if (gates_) gates_->Close();
  if (SocketPtr center = center_.load()) center->Close();
  if (lease_renewal_.joinable()) lease_renewal_.join();
  tasks_.Wait();
  router_->Detach();
}

}  // namespace kovo::platformsdk
