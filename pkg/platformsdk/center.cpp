#include "pkg/platformsdk/center.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "lib/redis/redis.h"
#include "pkg/platformsdk/env/env.h"
#include "pkg/platformsdk/gateway/gateway.h"
#include "shared/gprotocol/task.h"
#include "shared/utils/go.h"
#include "shared/xlog/buffer.h"
#include "shared/xlog/xlog.h"

namespace kovo::platformsdk {

namespace gp = shared::gprotocol;
namespace xlog = shared::xlog;

namespace {

std::atomic<uint32_t> currentServerID{0};
std::atomic<uint32_t> connecting{0};

std::mutex g_mu;  // guards the values below
std::vector<define::ServerName> serverNames;
std::shared_ptr<lib::redis::Client> redisClient;
CenterTimings g_timings;
std::function<void(int)> g_exit_hook;
std::shared_ptr<gp::StopSignal> g_lease_stop = std::make_shared<gp::StopSignal>();  // tests only

CenterTimings Timings() {
  std::lock_guard lock(g_mu);
  return g_timings;
}

std::shared_ptr<lib::redis::Client> RedisClient() {
  std::lock_guard lock(g_mu);
  return redisClient;
}

// Opens the lease Redis and pings it.
std::expected<void, lib::Error> initRedis(const kovo::cfg::platformRedisConfig& rc) {
  lib::redis::Options o;
  o.addr = rc.Addr;
  o.password = rc.Password;
  o.database = rc.Database;
  auto client = lib::redis::Client::New(o);
  if (!client) return std::unexpected(client.error());
  if (auto p = (*client)->Ping(); !p) return std::unexpected(p.error());
  std::lock_guard lock(g_mu);
  redisClient = std::move(*client);
  return {};
}

// The notify hook of the center link: losing it ends the process.
class CenterNotify : public gp::Notify {
 public:
  void OnClose(gp::Socket& socket) override {
    xlog::Warnf("center server on close");
    socket.Close();
    gateway::SetCenterConnectionStatus(false);
    auto conf = env::Conf();
    if (conf->CenterOnClose) (void)conf->CenterOnClose();
    std::this_thread::sleep_for(Timings().exit_delay);
    xlog::Warnf("service exit. (because center disconnect)");
    std::function<void(int)> hook;
    {
      std::lock_guard lock(g_mu);
      hook = g_exit_hook;
    }
    if (hook) {
      hook(1);
      return;
    }
    xlog::internal::ExitProcess(1);
  }
  void OnReadTimeOut(gp::Socket&) override {}
};

// Leases a server name: INCR the counter, try the candidate at counter mod n with SET NX EX 5,
// and on success renew the lease every second for the life of the process.
std::expected<std::string, lib::Error> getAutoExpandServerName() {
  auto conf = env::Conf();
  std::vector<define::ServerName> names;
  {
    std::lock_guard lock(g_mu);
    names = serverNames;
  }
  if (names.empty()) {
    return std::unexpected(lib::Error(
        lib::gofmt::Sprintf("failed to get server names, prefix: %s", conf->NamePrefix)));
  }
  auto client = RedisClient();
  if (!client) return std::unexpected(lib::Error("redis client not initialised"));
  while (true) {
    auto n = client->Incr(conf->NamePrefix);
    if (!n) return std::unexpected(n.error());
    int64_t count = static_cast<int64_t>(names.size());
    int64_t pos = ((*n % count) + count) % count;
    const std::string name = names[static_cast<size_t>(pos)].Name;
    xlog::Debugf("try server name: %s", name);
    auto set = client->SetNX(name, "1", std::chrono::seconds(5));
    if (set && *set) {
      const auto renew = Timings().lease_renew;
      std::shared_ptr<gp::StopSignal> stop;
      {
        std::lock_guard lock(g_mu);
        stop = g_lease_stop;
      }
      // Renewed for the life of the process; errors are ignored.
      shared::utils::Go([client, name, renew, stop] {
        while (!stop->WaitFor(renew)) (void)client->Expire(name, std::chrono::seconds(5));
      });
      return name;
    }
    xlog::Debugf("server name %s already used", name);
    std::this_thread::sleep_for(Timings().lease_retry);
  }
}

}  // namespace

std::expected<void, lib::Error> Init(define::Config config,
                                     std::vector<std::vector<define::ServerName>> server_names) {
  const bool auto_expand = config.EnableAutoExpand;
  const auto redis = config.Redis;
  env::SetConf(std::move(config));
  if (!auto_expand) return {};
  if (server_names.size() == 1) {
    std::lock_guard lock(g_mu);
    serverNames = std::move(server_names[0]);
  }
  if (redis.Addr.empty()) {
    return std::unexpected(lib::Error("after enable automatic expansion, must set the redis address"));
  }
  if (auto r = initRedis(redis); !r) {
    return std::unexpected(
        lib::Error(lib::gofmt::Sprintf("failed to init redis client: %s", r.error().text())));
  }
  return {};
}

std::expected<uint32_t, lib::Error> RegisterCenter() {
  auto conf = env::Conf();
  std::string name = conf->Name;
  if (conf->EnableAutoExpand) {
    auto leased = getAutoExpandServerName();
    if (!leased) return std::unexpected(leased.error());
    name = *leased;
  }
  gp::SocketPtr socket = env::CenterSocket();
  if (!socket) return std::unexpected(lib::Error("center link not connected"));

  define::MsgRegisterServer reg;
  reg.GUID = gp::GenerateUUID();
  reg.ServerName = define::StringToUTF16(name);
  reg.ServerName.resize(40, 0);  // the 40 units as sent
  reg.Password = define::StringToUTF16(conf->Password);
  reg.ServerType = define::ServerTypeLogin;
  reg.IP = 0;
  reg.Version = conf->Version;
  reg.MacAddress = define::LocalMacAddress();
  reg.NeedServerInfo = 1;
  reg.ServerFlag = 0;

  auto slot = socket->MakeReplySlot(define::MsgIDRegisterServerReply);
  gp::Message msg = gp::NewMessage(define::MsgIDRegisterServer);
  msg.SetBody(reg.ToBytes());
  if (auto sent = socket->Send(std::move(msg)); !sent) return std::unexpected(sent.error());
  auto got = slot->Take(Timings().register_wait, socket->GetChReplyStop());
  if (got.status == gp::ReplySlot::TakeStatus::kTimeout) {
    return std::unexpected(lib::Error("register server timeout"));
  }
  if (got.status == gp::ReplySlot::TakeStatus::kStopped) {
    xlog::Errorf("stop recv reply");
    return std::unexpected(lib::Error("stop recv reply"));
  }
  const gp::Bytes& body = got.message->GetBody();
  if (body.size() < 17) return std::unexpected(lib::Error("unexpected EOF"));
  if (body[16] != 0) {
    return std::unexpected(lib::Error(lib::gofmt::Sprintf("register err, result: %v", body[16])));
  }
  gp::UUID guid;
  std::copy(body.begin(), body.begin() + 16, guid.bytes.begin());
  define::HostContext& ctx = env::CurrentServerContext();
  ctx.SetGUID(guid);
  define::ServerInfo info = define::ReadServerInfoBlock(body);
  info.ServerName = reg.ServerName;
  const uint32_t id = info.ServerID;
  ctx.SetServer(std::move(info));
  return id;
}

std::expected<void, lib::Error> Connect() {
  uint32_t expected = 0;
  if (!connecting.compare_exchange_strong(expected, 1)) return {};
  auto conf = env::Conf();
  xlog::Buffer buf = xlog::NewBufferf("connecting center server %s:%d ... ", conf->IP, conf->Port);
  auto finish = [&](std::expected<void, lib::Error> r) {
    if (!r) {
      buf.Appendf("failed. %s", r.error().text());
      buf.Error();
    } else {
      buf.Appendf("successed. current server id: %d", currentServerID.load());
      buf.Info();
    }
    buf.Output();
    connecting.store(0);
    return r;
  };

  if (conf->Port <= 0 || conf->Port > 65535) {
    return finish(std::unexpected(
        lib::Error(lib::gofmt::Sprintf("address %s:%d: invalid port", conf->IP, conf->Port))));
  }
  const uint16_t port = static_cast<uint16_t>(conf->Port);
  {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(conf->IP.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
      return finish(std::unexpected(
          lib::Error(lib::gofmt::Sprintf("lookup %s: %s", conf->IP, gai_strerror(rc)))));
    }
    ::freeaddrinfo(res);
  }
  std::expected<int, lib::Error> fd = std::unexpected(lib::Error());
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      buf.AppendfWithTime("failed to connecting center server: %s, waiting retry ... ",
                          fd.error().text());
      std::this_thread::sleep_for(Timings().retry_wait);
    }
    fd = define::DialTCP(conf->IP, port, std::chrono::milliseconds(0),
                         define::BufferSize(conf->TCPReadBufSize),
                         define::BufferSize(conf->TCPWriteBufSize));
    if (fd) break;
  }
  if (!fd) return finish(std::unexpected(fd.error()));

  gp::SocketPtr socket = gp::Socket::NewSocket(*fd);
  env::SetCenterSocket(socket);
  socket->SetNotify(std::make_shared<CenterNotify>());
  socket->SetFilter(std::make_shared<define::Filter>());
  if (!gp::RunTask([socket] { socket->Run(); })) {
    socket->Close();
    return finish(std::unexpected(lib::Error("failed to start the center link")));
  }
  auto id = RegisterCenter();
  currentServerID.store(id ? *id : 0);
  if (!id) return finish(std::unexpected(id.error()));
  gateway::SetCenterConnectionStatus(true);
  return finish({});
}

uint32_t CurrentServerID() { return currentServerID.load(); }
std::chrono::milliseconds CenterReplyOfferWait() { return Timings().reply_offer_wait; }

void SetCenterTimingsForTest(CenterTimings t) {
  std::lock_guard lock(g_mu);
  g_timings = t;
}
void SetExitHookForTest(std::function<void(int)> hook) {
  std::lock_guard lock(g_mu);
  g_exit_hook = std::move(hook);
}
void ResetForTest() {
  currentServerID.store(0);
  connecting.store(0);
  {
    std::lock_guard lock(g_mu);
    serverNames.clear();
    redisClient.reset();
    g_lease_stop->Close();
    g_lease_stop = std::make_shared<gp::StopSignal>();
  }
  gateway::SetCenterConnectionStatus(false);
  gateway::Manager().ResetForTest();
  gateway::ServerMap().ResetForTest();
  env::ResetForTest();
}

}  // namespace kovo::platformsdk
