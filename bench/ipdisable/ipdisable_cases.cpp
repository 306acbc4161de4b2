// IPDisable through the service's whole call gate at 8 connections, each call one internal RPC
// to the fake DDoS-defence service (tools/fakevarnholt, answering status 0), beside signed
// AesEncryptStr of 16 bytes on the same binary in the same run (the floor; target 0.5 of it).
// The same at 1 connection shows what one call costs beside the floor's (no target). Every reply
// must be "ok"; any other counts as unexpected. With BENCH_SERVER_PID set (run.sh sets it), the
// service's processor time and context switches per call are printed beside the floor's too.
// Beside them, the ceiling: a bare Hprose server on the service's cores whose one method makes
// the same internal RPC through a client of the framework of its own, found through the same
// naming server (--nacos-port, --nacos-namespace).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "bench/methods/bare_server.h"
#include "bench/methods/methods_bench.h"
#include "lib/hprose/client.h"
#include "lib/sync/blocking.h"
#include "shared/varnholt/pb/pb.h"
#include "shared/vendra/client.h"
#include "shared/vendra/context.h"
#include "shared/vendra/options.h"
#include "shared/vendra/registry/nacos/nacos.h"

namespace bench::methods {
namespace {

using lib::hprose::Value;

constexpr char kOk[] = "Rs2\"ok\"z";

// The service's processor time (seconds, all its threads, also ended ones) and the context
// switches of its present threads.
struct Usage {
  double cpu_s = 0;
  double csw = 0;
};

std::optional<Usage> ServerUsage() {
  const char* pid = std::getenv("BENCH_SERVER_PID");
  if (!pid || !*pid) return std::nullopt;
  Usage u;
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  u.cpu_s = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string tasks = std::string("/proc/") + pid + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream st(tasks + "/" + e->d_name + "/status");
      while (std::getline(st, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          u.csw += std::stod(line.substr(line.find(':') + 1));
        }
      }
    }
    closedir(d);
  }
  return u;
}

// Runs load and returns it with the service's usage per call over it.
template <typename F>
std::pair<Load, std::optional<Usage>> Measured(F&& load) {
  const auto before = ServerUsage();
  Load l = load();
  const auto after = ServerUsage();
  if (!before || !after || l.calls == 0) return {l, std::nullopt};
  const double n = static_cast<double>(l.calls);
  return {l, Usage{(after->cpu_s - before->cpu_s) * 1e6 / n, (after->csw - before->csw) / n}};
}

// The ceiling's method: the service's internal RPC, answered as the service answers it.
std::string BareIPDisable(shared::vendra::Client& client, std::string ip, std::string ext) {
  shared::varnholt::pb::IPDisable arg;
  arg.IP = std::move(ip);
  arg.Ext = std::move(ext);
  shared::varnholt::pb::ReplyIPDisable reply;
  auto [ctx, cancel] = shared::vendra::Context::Background().WithTimeout(std::chrono::seconds(10));
  // As the service's method: the loop hands its other connections on before the wait.
  lib::sync::WillBlock();
  auto called = client.Call(ctx, "varnholt.IPDisable", arg, reply);
  cancel();
  if (!called) return called.error().text();
  return reply.Status == 0 ? "ok" : reply.Msg;
}

std::vector<Figure> IPDisable(const Env& env) {
  const std::string body =
      lib::hprose::EncodeCall("IPDisable", {Value::String("10.20.30.40"), Value::String("bench")});
  const auto classify = [](const std::string& r) { return r == kOk ? "ok" : "other"; };
  // The service learns the node from the naming server; measure once a call answers "ok".
  const auto reaches = [&](const Env& at) {
    Env probe = at;
    probe.seconds = 0.05;
    for (int i = 0; i < 600; ++i) {
      if (RunLoad(
              probe, 1, [&](int, int64_t) { return body; }, classify)
              .kinds.contains("ok")) {
        return true;
      }
    }
    return false;
  };
  const bool reached = reaches(env);
  // The ceiling's client, found through the same naming server as the service's, and its bare
  // server: made once, in the first round.
  static const std::shared_ptr<shared::vendra::Client> client =
      [&]() -> std::shared_ptr<shared::vendra::Client> {
    if (env.nacos_port == 0 || !shared::vendra::InitRegistrations()) return nullptr;
    auto registry = shared::vendra::registry::nacos::NewRegistryWithDefaultConfig(
        env.nacos_namespace, "127.0.0.1", env.nacos_port);
    if (!registry) {
      std::cerr << "naming registry: " << registry.error().text() << "\n";
      return nullptr;
    }
    const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(*registry)};
    return shared::vendra::Client::NewClient(opts);
  }();
  static std::unique_ptr<BareServer> bare =
      client ? BareServer::Start(env, "IPDisable",
                                 [](std::string ip, std::string ext) {
                                   return BareIPDisable(*client, std::move(ip), std::move(ext));
                                 })
             : nullptr;
  if (bare && !reaches(bare->At(env))) {
    std::cerr << "the bare server's client reached no node\n";
    bare.reset();
  }
  std::vector<Figure> figures;
  for (const int conns : {8, 1}) {
    const auto [floor, floorUse] = Measured([&] { return AesFloor(env, conns); });
    const auto [load, loadUse] = Measured([&] {
      return RunLoad(
          env, conns, [&](int, int64_t) { return body; }, classify);
    });
    Figure f{"IPDisable to fakevarnholt, " + std::to_string(conns) + " conns", load.calls_per_s,
             floor.calls_per_s};
    f.note = std::string("floor: signed AesEncryptStr of 16 bytes; ") +
             (conns == 8 ? "target 0.50; " : "no target; ") + "p99 " +
             std::to_string(static_cast<int64_t>(load.p99_us)) + " us, floor p99 " +
             std::to_string(static_cast<int64_t>(floor.p99_us)) + " us";
    if (!reached) f.note += "; UNEXPECTED: no call reached the node before the run";
    if (load.kinds.contains("other") || load.failures) f.note += "; UNEXPECTED replies or failures";
    figures.push_back(std::move(f));
    if (bare) {
      const Load ceiling = RunLoad(
          bare->At(env), conns, [&](int, int64_t) { return body; }, classify);
      AddCeiling(figures, "the same internal RPC", ceiling, floor.calls_per_s, load.calls_per_s,
                 ceiling.kinds.contains("other"));
    }
    if (floorUse && loadUse) {
      const std::string at = ", " + std::to_string(conns) + " conns";
      Figure cpu{"service CPU per IPDisable" + at, loadUse->cpu_s, floorUse->cpu_s, "us/call"};
      cpu.note = "floor: the same per AesEncryptStr";
      figures.push_back(std::move(cpu));
      Figure csw{"service context switches per 100 IPDisable" + at, 100 * loadUse->csw,
                 100 * floorUse->csw, "csw/100"};
      csw.note = "floor: the same per AesEncryptStr";
      figures.push_back(std::move(csw));
    }
  }
  return figures;
}

[[maybe_unused]] const bool kRegistered = Register({"IPDisable", IPDisable});

}  // namespace
}  // namespace bench::methods
