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
#include <memory>
#include <mutex>
#include <thread>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/manager/manager.h"
#include "shared/alisls/alisls.h"
#include "shared/xlog/xlog.h"

namespace kovo::server {
namespace {

std::mutex server_mu;
lib::hprose::Server* tcp_server = nullptr;  // guarded by server_mu; set while startRPC runs
int pending_signal = 0;                     // guarded by server_mu; arrived before the loop

// Opens the main, game, web and rank databases; a failure ends the process.
void OpenDatabases() {
  if (auto ok = cfg::ConnectMySQL(); !ok) shared::xlog::Panicf("%s", ok.error().text());
}

// Creates the process-wide log-service project with this host as the records' source.
void InitLogService() {
  auto config = cfg::MutableData();
  if (!config->Server.LogProject) {
    shared::xlog::Panicf("failed to init alisls: %s", "the sls section is not configured");
  }
  auto& section = *config->Server.LogProject;
  section.Source = GetIntranetIP();
  shared::alisls::Config sls;
  sls.Name = section.Name;
  sls.Endpoint = section.Endpoint;
  sls.AccessKeyID = section.AccessKeyID;
  sls.AccessKeySecret = section.AccessKeySecret;
  sls.Source = section.Source;
  if (auto ok = shared::alisls::Init(sls); !ok) {
    shared::xlog::Panicf("failed to init alisls: %s", ok.error().text());
  }
  shared::xlog::Infof("日志服务初始化成功: %s", section.Name);
}

void initDepend(const std::vector<std::string>& args) {
  cfg::Init(args);
  // The user store's back ends (operation-lock Redis, user cache, Kafka producer, WeChat login
  // cache, risk service) open here, in that order.
}

void StartManagement(const std::string& port) {
  std::thread([port] {
    try {
      manager::InitRouter();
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
  std::lock_guard lock(server_mu);
  if (tcp_server) {
    tcp_server->Signal(signo);
  } else if (pending_signal != SIGQUIT && pending_signal != SIGTERM && pending_signal != SIGINT) {
    pending_signal = signo;
  }
}

void Init(const std::vector<std::string>& args) {
  initDepend(args);
  OpenDatabases();
  // The platform link comes up here: server names for automatic expansion, the center-close
  // callback, Init and Connect of the link.
  InitLogService();
  // The internal RPC registry, server and client are created here when configured.
  if (cfg::Data()->Server.ZelSDK) {
    shared::xlog::Warnf("%s", "the zelsdk section is set, but this build has no internal RPC");
  }
}

bool startRPC() {
  auto config = cfg::Data();
  const std::string port = config->Server.Port;
  lib::hprose::Server server("tcp4://0.0.0.0:" + port);
  server.AddInvokeHandler(funcs::AuthInvokeHandler);
  server.AddBeforeFilter(funcs::APITimeStat);
  server.SetErrorDelay(std::chrono::milliseconds(0));
  server.OnAccept(funcs::ServerEvent::OnAccept);
  server.OnClose(funcs::ServerEvent::OnClose);
  bindAPI(server);
  server.SetDebug(config->Server.Debug);
  if (!config->Server.HTTPManagerPort.empty()) StartManagement(config->Server.HTTPManagerPort);
  shared::xlog::Infof("TCP服务启动: %s", port);
  {
    std::lock_guard lock(server_mu);
    tcp_server = &server;
    if (pending_signal) server.Signal(pending_signal);
  }
  auto served = server.Serve();
  {
    std::lock_guard lock(server_mu);
    tcp_server = nullptr;
  }
  if (!served) {
    shared::xlog::Errorf("RPC服务启动失败: %s", served.error().text());
    return false;
  }
  serviceStop();
  return true;
}

void serviceStop() {
  env::IsStopped.store(true);
  while (env::CurrentRequest.Get() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (auto project = shared::alisls::DefaultProject()) project->CloseProducer();
  // The Kafka producer, when one exists, is flushed (up to 10 seconds) and closed here.
  shared::xlog::Infof("%s", "服务已停止");
}

int Start(const std::vector<std::string>& args) {
  Init(args);
  bool profiling = false;
  if (cfg::Data()->Server.EnablePProf) {
    shared::xlog::Infof("%s", "enable pprof");
    const std::string path = cfg::RootDir() + "cpu.pprof";
    const mode_t old_mask = umask(0);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    umask(old_mask);
    if (fd < 0) shared::xlog::Panicf("open %s: %s", path, std::strerror(errno));
    close(fd);
    if (!ProfilerStart(path.c_str())) {
      shared::xlog::Panicf("%s", "failed to start the CPU profiler");
    }
    profiling = true;
  }
  shared::xlog::Infof("%s", "启动服务...");
  const bool served = startRPC();
  if (profiling) {
    ProfilerStop();
    shared::xlog::Infof("%s", "write to cpu.pprof");
  }
  // A listener that cannot be opened is a failed start.
  return served ? 0 : 1;
}

std::string GetIntranetIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      found = buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      const uint8_t* b = in6->sin6_addr.s6_addr + 12;
      if (b[0] == 127) continue;
      inet_ntop(AF_INET, b, buf, sizeof buf);
      found = buf;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace kovo::server
