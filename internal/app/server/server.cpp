#include "internal/app/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/app/server/backends.h"
#include "internal/app/server/vendra.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/saf.h"
#include "internal/pkg/user/wechat.h"
#include "lib/sync/mutex.h"
#include "pkg/platformsdk/platformsdk.h"
#include "shared/alisls/alisls.h"
#include "shared/db/db.h"
#include "shared/db/utils.h"
#include "shared/gprotocol/protocol.h"
#include "shared/utils/utils.h"
#include "shared/vendra/server.h"
#include "shared/xlog/xlog.h"

namespace kovo::server {
namespace {

// Set by the center-close callback: the process then ends through the platform link, with status
// 1 ten seconds after the loss, not when the stop sequence has finished.
std::atomic<bool> g_center_lost{false};

// Where the RPC server's signal loop stands. Before it subscribes, a stop or hang-up signal takes
// the action it would take without the service (the process ends, or nothing when the signal was
// ignored when the process started); while it listens, signals go to the loop; once a stop
// signal has reached it, it listens no more, so a further signal ends the process even while
// the drain hangs.
enum class SignalLoop { kNotYet, kListening, kDone };

lib::sync::Mutex server_mu;
lib::hprose::Server* tcp_server GUARDED_BY(server_mu) = nullptr;  // set while the loop listens
SignalLoop signal_loop GUARDED_BY(server_mu) = SignalLoop::kNotYet;
bool quit_pending GUARDED_BY(server_mu) = false;  // the center link was lost before the loop ran

// The default action of `signo`, on the calling thread.
void TakeDefaultAction(int signo) {
  struct sigaction current {};
  sigaction(signo, nullptr, &current);
  if (current.sa_handler == SIG_IGN) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  raise(signo);  // pending while blocked here; delivered by the unblocking below
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + signo);  // not reached for a signal whose default ends the process
}

// The center-close callback's quit: to the loop when it listens, else held until it does.
void QueueQuit() {
  lib::sync::MutexLock lock(server_mu);
  if (signal_loop == SignalLoop::kListening) {
    tcp_server->Signal(SIGQUIT);
    signal_loop = SignalLoop::kDone;
  } else if (signal_loop == SignalLoop::kNotYet) {
    quit_pending = true;
  }
}

// The settings that leave something unprotected or unusable are named once at start-up.
void WarnAboutUnsafeSettings() {
  auto config = cfg::Data();
  if (config->Server.SensitiveKey.size() != 32) {
    shared::xlog::Warnf("%s",
                        "sensitive_key is missing or not 32 bytes long: operations on "
                        "sensitive data fail with \"sensitive_key not configured\"");
  }
  if (!config->Server.HTTPManagerPort.empty() && config->Server.HTTPManagerToken.empty()) {
    shared::xlog::Warnf(
        "http_manager_token is empty: the management port %s is open to anyone "
        "who can reach it",
        config->Server.HTTPManagerPort);
  }
}

// The log-service project with this host as the records' source (the snapshot carries it, see
// cfg::Prepare).
std::shared_ptr<shared::alisls::Project> OpenLogService() {
  auto config = cfg::Data();
  if (!config->Server.LogProject) {
    shared::xlog::Panicf("failed to init alisls: %s", "the sls section is not configured");
  }
  const auto& section = *config->Server.LogProject;
  shared::alisls::Config sls;
  sls.Name = section.Name;
  sls.Endpoint = section.Endpoint;
  sls.AccessKeyID = section.AccessKeyID;
  sls.AccessKeySecret = section.AccessKeySecret;
  sls.Source = section.Source;
  auto project = shared::alisls::NewProject(sls);
  shared::xlog::Infof("日志服务初始化成功: %s", section.Name);
  return project;
}

// The step's object, or the process ends with its error at panic level.
template <class T>
std::unique_ptr<T> OrPanic(std::expected<std::unique_ptr<T>, lib::Error> made) {
  if (!made) shared::xlog::Panicf("%s", made.error().text());
  return std::move(*made);
}

// The management port's handlers reach the databases of `dbs` that are still open, the user
// store through `users` and the rest through `ends`.
void StartManagement(const std::string& port, const cfg::Databases& dbs, const user::Lookup& users,
                     const manager::Ends& ends) {
  manager::InitRouter(dbs, cfg::ProcessDownloads(), &users, ends);
  std::thread([port] {
    try {
      shared::xlog::Infof("HTTP管理服务启动: %s", port);
      const std::string err = manager::ServeHTTP(port);
      shared::xlog::Panicf("HTTP管理服务启动失败: %s", err);
    } catch (const shared::xlog::PanicError&) {
      throw;  // ends the process with status 2
    }
  }).detach();
}

}  // namespace

void Signal(int signo) {
  {
    lib::sync::MutexLock lock(server_mu);
    if (signal_loop == SignalLoop::kListening) {
      tcp_server->Signal(signo);
      if (signo != SIGHUP) signal_loop = SignalLoop::kDone;
      return;
    }
  }
  TakeDefaultAction(signo);
}

std::unique_ptr<Backends> Init(const std::vector<std::string>& args, const std::string& program) {
  auto b = std::make_unique<Backends>();
  auto client = cfg::Init(args, program);
  if (!client) {
    // A fatal error: nothing is logged, the process ends with the panic status.
    std::cerr << "panic: " << client.error().text() << std::endl;
    std::_Exit(2);
  }
  b->config_center = std::move(*client);
  // The user store's back ends (operation-lock Redis, user cache, Kafka producer, WeChat login
  // cache, risk service) open first, in that order.
  {
    auto config = cfg::Data();
    b->lock = OrPanic(user::OpenOperationLock(*config));
    shared::xlog::Infof("App 配置缓存 Redis 连接成功. [Addr: %s, Index: %d]",
                        config->Server.Redis->Addr, config->Server.Redis->Database);
    b->cache = OrPanic(user::OpenUserCache(*config));
    user::CheckUserCacheRedis(*config);
    b->kafka = OrPanic(user::OpenKafkaWriter(*config));
    // The web database opens after the cache; a deletion runs only once start-up is done.
    b->wechat = OrPanic(user::OpenWechatLoginCache(
        *config, [owner = b.get()] { return owner->databases ? owner->databases->web : nullptr; }));
    b->risk = OrPanic(user::OpenSAFClient(*config));
  }
  WarnAboutUnsafeSettings();
  b->databases = OrPanic(cfg::OpenDatabases(*cfg::Data()));
  b->products =
      std::make_unique<funcs::ProductLookup>([dbs = b->databases.get()] { return dbs->web; });
  cfg::ApplyPoolLimitsOnReload(*b->databases);
  // The platform link: the configured substitution table is installed before anything is
  // dialled, the link keeps its settings (its request engine takes the request time-out and
  // slow-log limits from them) and dials the center, which announces the gateways. Losing the
  // center link afterwards stops the service.
  b->platform = OrPanic(OpenPlatform(*cfg::Data(), b->databases->main.get(), [] {
    g_center_lost.store(true);
    QueueQuit();
  }));
  {
    lib::sync::MutexLock lock(b->reload_target->mu);
    b->reload_target->platform = b->platform.get();
  }
  cfg::OnReload([target = b->reload_target](const cfg::Config& next) {
    lib::sync::MutexLock lock(target->mu);
    if (target->platform) target->platform->SetIgnoreGatewayIDs(next.Server.IgnoreGatewayIDs);
  });
  if (auto ok = b->platform->Connect(); !ok) shared::xlog::Panicf("%s", ok.error().text());
  b->users = std::make_unique<user::Lookup>(*b->lock, b->cache.get(), b->databases->main.get(),
                                            *b->platform->Engine());
  b->accounts =
      std::make_unique<user::Accounts>(b->databases->main.get(), b->cache.get(), b->lock.get(),
                                       *b->kafka, b->wechat.get(), b->platform->Engine().get());
  b->moves = std::make_unique<user::UserMoves>(b->databases->main.get(), b->databases->rank.get(),
                                               b->lock.get(), *b->kafka);
  b->phone_risk = std::make_unique<user::PhoneRisk>(b->risk.get(), b->databases->main.get(),
                                                    b->platform->Engine().get());
  b->log_project = OpenLogService();
  b->data = std::make_unique<user::DataOps>(*b->users, *b->kafka, b->log_project.get());
  // The internal RPC registry, server and client are created here when configured.
  StartVendra(*b);
  return b;
}

bool startRPC(Backends& backends) {
  auto config = cfg::Data();
  const std::string port = config->Server.Port;
  // The gate outlives the server, whose last connection events it still counts.
  funcs::Gate gate(env::Gate,
                   {cfg::Data, funcs::CallLogInto(backends.log_project), cfg::Generation});
  lib::hprose::Server server("tcp4://0.0.0.0:" + port);
  gate.Install(server);
  server.SetErrorDelay(std::chrono::milliseconds(0));
  server.OnError([](const std::string& line) { shared::xlog::Errorf("%s", line); });
  bindAPI(server, gate, backends);
  server.SetDebug(config->Server.Debug);
  if (!config->Server.HTTPManagerPort.empty()) {
    StartManagement(
        config->Server.HTTPManagerPort, backends.databases ? *backends.databases : cfg::Databases{},
        *backends.users,
        {backends.platform.get(), backends.platform ? backends.platform->Engine().get() : nullptr,
         backends.log_project.get(), backends.wechat.get(), /*start_task=*/{}});
  }
  {
    lib::sync::MutexLock lock(server_mu);
    tcp_server = &server;
    signal_loop = SignalLoop::kListening;
    if (quit_pending) {
      server.Signal(SIGQUIT);
      signal_loop = SignalLoop::kDone;
    }
  }
  ServeVendra(backends);
  // From here on a stop signal is the loop's to take, so a supervisor that waits for this line
  // before it signals always gets the stop sequence.
  shared::xlog::Infof("TCP服务启动: %s", port);
  auto served = server.Serve();
  {
    lib::sync::MutexLock lock(server_mu);
    tcp_server = nullptr;
    signal_loop = SignalLoop::kDone;
  }
  if (!served) {
    // The internal RPC server stays as it is: registered, serving until the process ends.
    shared::xlog::Errorf("RPC服务启动失败: %s", served.error().text());
    return false;
  }
  // The internal RPC server waits for its running calls and leaves the naming service.
  CloseVendra(backends);
  serviceStop(backends, gate);
  return true;
}

void serviceStop(Backends& backends, funcs::Gate& gate) {
  gate.Stop();
  while (gate.InProgress() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (backends.log_project) backends.log_project->CloseProducer();
  // The Kafka producer, when one exists, is flushed (up to 10 seconds) and closed here.
  if (backends.kafka) backends.kafka->Close();
  shared::xlog::Infof("%s", "服务已停止");
}

int Start(const std::vector<std::string>& args, const std::string& program) {
  std::unique_ptr<Backends> backends = Init(args, program);
  bool profiling = false;
  if (cfg::Data()->Server.EnablePProf) {
    shared::xlog::Infof("%s", "enable pprof");
    const std::string path = cfg::RootDir() + "cpu.pprof";
    // 0666 before the process's file-creation mask, which stays as it is.
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) shared::xlog::Panicf("open %s: %s", path, std::strerror(errno));
    close(fd);
    if (!ProfilerStart(path.c_str())) {
      shared::xlog::Panicf("%s", "failed to start the CPU profiler");
    }
    profiling = true;
  }
  shared::xlog::Infof("%s", "启动服务...");
  const bool served = startRPC(*backends);
  if (profiling) {
    ProfilerStop();
    shared::xlog::Infof("%s", "write to cpu.pprof");
  }
  if (g_center_lost.load()) {
    // After the loss of the center link the platform link ends the process with status 1 ten
    // seconds after the loss, whatever the state of the stop sequence; until then this waits.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The back ends stay until the process ends, after this returns: the internal RPC server's
  // close gives up on calls still running after its 10 seconds, and those calls hold references
  // into the back ends. Kept reachable, so that leak checks do not count them.
  [[maybe_unused]] static Backends* const kept = backends.release();
  // A listener that cannot be opened is a failed start.
  return served ? 0 : 1;
}

std::vector<platformsdk::define::ServerName> getAutoExpandServerNames(shared::db::Database* db,
                                                                      const std::string& prefix) {
  if (prefix.empty()) {
    shared::xlog::Panicf("%s", "not set server name prefix for auto expand mode");
  }
  // A backslash before each single quote; "%" and "_" keep their pattern meaning.
  std::string pattern;
  for (char c : prefix) {
    if (c == '\'') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  const std::string table = cfg::Data()->Server.ServerTableName;
  // Nothing is logged before the fatal error of a failed query.
  if (!db) throw std::runtime_error("the main database is not configured");
  if (!shared::db::IsIdentifier(table)) throw std::runtime_error("invalid table name: " + table);
  auto rows = db->Select("SELECT ServerName FROM " + table + " WHERE ServerName LIKE ?", {pattern});
  if (!rows) throw std::runtime_error(rows.error().text());
  std::vector<platformsdk::define::ServerName> names;
  names.reserve(rows->size());
  for (const auto& row : *rows) names.push_back({row.Get("ServerName")});
  return names;
}

std::string GetIntranetIP() { return shared::utils::GetIntranetIP(); }

std::string IntranetIPOf(const ifaddrs* list) { return shared::vendra::LocalIPv4Of(list); }

}  // namespace kovo::server
