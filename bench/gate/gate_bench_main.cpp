// The call-gate benchmark: signed AesEncryptStr calls per second through the service's whole gate
// (before-filter with its prefix check, invoke handler with its rights check, counters), with the
// call log off and with it on (queued into the fake log service), beside the same method bound on
// a bare Hprose server (the floor), all measured in one run.
//
//   bench_gate [--seconds S (2)] [--rounds N (3)] [--server-cpus 0-1] [--load-cpus 2-5]
//              [--sls-cpus 6-7] [--only TEXT]
//   bench_gate --record-cost CALLS [--rounds N] [--server-cpus 0-1] [--sls-cpus 6-7]
//     (the call-log record's own cost in process: one call at a time, and 16 calls whose
//     records are written together, as after one read of a full-duplex connection)
//   bench_gate serve bare|gate [SLS_ENDPOINT]   (started by the above)
//
// Each server runs as a child pinned to the server cores, the fake log service (tests/fakes/sls,
// found beside this build's bench directory) as a child on cores of its own, and the load
// generator (this process) on the load cores. Every round measures the bare server and both
// gate forms in turn for each scenario, each form going first in every third round; the ratios
// printed are the medians over the rounds of gate calls/s over bare calls/s, and the processor time
// the server spends per call.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/common/child.h"
#include "bench/common/fake_sls.h"
#include "bench/common/pin.h"
#include "internal/app/server/server.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/client.h"
#include "lib/hprose/server.h"
#include "shared/alisls/alisls.h"
#include "shared/utils/utils.h"

namespace {

using bench::Child;
using bench::StartChild;

using Clock = std::chrono::steady_clock;

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-app-key";
constexpr char kAesKey[] = "0123456789abcdef";
using bench::kSlsId;
using bench::kSlsSecret;

std::tuple<std::string, std::string> AesEncryptText(std::string content, std::string key) {
  auto [text, msg] = kovo::crypto::AesEncryptStr(content, key);
  return {std::move(text), std::move(msg)};
}

// The snapshot of the gate: one application allowed every method; slow-call log off; the call
// log on when a log service is given.
void StoreBenchConfig(bool call_log) {
  auto config = std::make_shared<kovo::cfg::Config>();
  kovo::app::App app;
  app.Name = "Bench";
  app.Key = kKey;
  app.Actions = {"all"};
  config->Apps[kApp] = app;
  config->Server.Port = "0";
  config->Server.SlowAPILimit = 1000;
  config->Server.DisplaySlowLog = false;
  config->Server.SaveCallLog = call_log;
  kovo::cfg::Store(config);
}

int Serve(const std::string& mode, const std::string& sls_endpoint) {
  if (mode != "gate" && mode != "bare") {
    std::cerr << "serve bare|gate [SLS_ENDPOINT]\n";
    return 2;
  }
  if (!sls_endpoint.empty()) {
    if (auto ok = shared::alisls::Init(bench::FakeSlsConfig(sls_endpoint)); !ok) {
      std::cerr << ok.error().text() << "\n";
      return 1;
    }
  }
  StoreBenchConfig(!sls_endpoint.empty());
  kovo::funcs::Gate gate(
      kovo::env::Gate, {kovo::cfg::Data, kovo::funcs::CallLogInto(shared::alisls::DefaultProject()),
                        kovo::cfg::Generation});
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  if (mode == "gate") {
    // As start-up sets the RPC server up.
    gate.Install(server);
    server.SetErrorDelay(std::chrono::milliseconds(0));
    kovo::server::bindAPI(server, gate);
  } else {
    server.Bind("AesEncryptStr", AesEncryptText);
  }
  if (auto ok = server.Open(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.port() << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  if (auto project = shared::alisls::DefaultProject()) project->CloseProducer();
  return 0;
}

// User and system processor seconds of `pid` so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  double calls_per_s = 0;
  double cpu_us_per_call = 0;
  bool failed = false;
};

// `conns` connections for `seconds`, each keeping `window` calls in flight (1: half duplex).
Result Load(const Child& server, int conns, int window, const std::string& body, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::vector<std::atomic<int64_t>> counts(conns);
  std::vector<std::thread> threads;
  const bool full = window > 1;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto c = lib::hprose::Client::Dial("127.0.0.1", server.port);
      ready++;
      if (!c) {
        failed = true;
        return;
      }
      while (ready.load() < conns) std::this_thread::yield();
      for (int w = 0; w < window; ++w) {
        if (!(full ? c->Send(body, static_cast<uint32_t>(w)) : c->Send(body))) failed = true;
      }
      while (!stop.load(std::memory_order_relaxed) && !failed.load(std::memory_order_relaxed)) {
        auto f = c->Receive(std::chrono::seconds(10));
        if (!f || f->body.empty() || f->body[0] != 'R') {
          if (f) std::cerr << "bad reply: " << f->body << "\n";
          failed = true;
          return;
        }
        counts[i].fetch_add(1, std::memory_order_relaxed);
        if (!(full ? c->Send(body, f->id) : c->Send(body))) failed = true;
      }
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm-up
  auto sum = [&] {
    int64_t n = 0;
    for (auto& c : counts) n += c.load(std::memory_order_relaxed);
    return n;
  };
  const int64_t n0 = sum();
  const double cpu0 = CpuSeconds(server.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t n1 = sum();
  const double cpu1 = CpuSeconds(server.pid);
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  Result r;
  r.failed = failed.load();
  const int64_t calls = n1 - n0;
  r.calls_per_s = calls / std::chrono::duration<double>(t1 - t0).count();
  r.cpu_us_per_call = calls > 0 ? (cpu1 - cpu0) * 1e6 / calls : 0;
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string SignedPrefix() {
  const std::string ts = "1700000000";
  return std::string(kApp) + "|" + ts + "|" +
         shared::utils::Md5Sum(std::string(kApp) + "&" + ts + "&" + kKey) + std::string(1, '\0');
}

// Process processor seconds so far (every thread, the log producer's senders with them).
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The processor time one call spends in the gate's before-filter, in process and on one thread:
// with the call log off, and with it on (masked, encoded and queued into a producer that sends to
// the fake log service at `sls_endpoint`). Calls `calls` times per form and round; answers the
// medians in nanoseconds per call.
std::pair<double, double> RecordCost(const std::string& sls_endpoint, const std::string& body,
                                     int calls, int per_read, int rounds) {
  auto project = shared::alisls::NewProject(bench::FakeSlsConfig(sls_endpoint));
  std::vector<double> off, on;
  for (int r = 0; r < rounds; ++r) {
    for (bool call_log : {false, true}) {
      StoreBenchConfig(call_log);
      kovo::env::GateState state;
      kovo::funcs::Gate gate(
          state, {kovo::cfg::Data, kovo::funcs::CallLogInto(project), kovo::cfg::Generation});
      gate.Bind("AesEncryptStr");
      auto next = [](std::string_view,
                     lib::hprose::Context& ctx) -> std::expected<std::string, lib::Error> {
        // As the invoke handler admits the call.
        if (auto* const* record = ctx.Get<kovo::funcs::CallRecord*>(kovo::funcs::kCallKey)) {
          (*record)->callname = "AesEncryptStr";
        }
        return std::string("Rs24\"0123456789abcdefghijklmn\"z");
      };
      const double cpu0 = ProcessCpuSeconds();
      // The works of one read's calls run together after its replies, as on a server.
      for (int i = 0; i < calls; i += per_read) {
        lib::hprose::AfterReplyList after;
        for (int j = 0; j < per_read && i + j < calls; ++j) {
          lib::hprose::Context ctx("127.0.0.1:40000");
          ctx.HoldDeferred();
          auto reply = gate.APITimeStat(body, ctx, next);
          if (!reply) std::abort();
          ctx.TakeDeferred(after);
        }
        after.RunAll();
      }
      (call_log ? on : off).push_back((ProcessCpuSeconds() - cpu0) * 1e9 / calls);
    }
  }
  project->CloseProducer();
  return {Median(off), Median(on)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve" && (args.size() == 2 || args.size() == 3)) {
    return Serve(args[1], args.size() == 3 ? args[2] : "");
  }
  const bench::RunFlags run = bench::ReadRunFlags(args, {2, 3, "0-1", "2-5"});
  const double seconds = run.seconds;
  const int rounds = run.rounds;
  const std::string& server_cpus = run.server_cpus;
  const std::string& load_cpus = run.load_cpus;
  std::string sls_cpus = "6-7";
  std::string only;
  int record_calls = 0;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--sls-cpus") sls_cpus = args[i + 1];
    if (args[i] == "--only") only = args[i + 1];
    if (args[i] == "--record-cost") record_calls = std::atoi(args[i + 1].c_str());
  }
  signal(SIGPIPE, SIG_IGN);
  if (!bench::PinToCpus(load_cpus)) std::fprintf(stderr, "could not pin the load generator\n");
  const std::string self = argv[0];
  const std::string fake_sls =
      self.substr(0, self.rfind('/') + 1) + "../../tests/fakes/sls/fake_sls";

  const std::string small = lib::hprose::EncodeCall(
      "AesEncryptStr",
      {lib::hprose::Value::String("hello, benchmark"), lib::hprose::Value::String(kAesKey)});
  const std::string large = lib::hprose::EncodeCall(
      "AesEncryptStr",
      {lib::hprose::Value::String(std::string(1024, 'x')), lib::hprose::Value::String(kAesKey)});
  struct Scenario {
    const char* name;
    int conns, window;
    const std::string* body;
  };
  const Scenario scenarios[] = {
      {"half duplex, 1 connection", 1, 1, &small},
      {"half duplex, 16 connections", 16, 1, &small},
      {"half duplex, 256 connections", 256, 1, &small},
      {"full duplex, 16 connections x 16 in flight", 16, 16, &small},
      {"1 KB argument, half duplex, 16 connections", 16, 1, &large},
  };
  const std::string prefix = SignedPrefix();
  if (record_calls > 0) {
    // The call log's own cost, apart from the servers: this process pinned to the first of the
    // server cores.
    Child sls = StartChild(
        sls_cpus,
        {fake_sls, "--key-id", kSlsId, "--key-secret", kSlsSecret, "--keep-records", "no"},
        "listening on ");
    if (!bench::PinToCpus(server_cpus.substr(0, server_cpus.find_first_of("-,")))) {
      std::fprintf(stderr, "could not pin to the server cores\n");
    }
    std::printf("%-44s %10s %10s %10s\n", "in process, one thread", "off ns", "on ns", "log ns");
    struct Case {
      const char* name;
      const std::string* body;
      int per_read;  // calls whose works run together, as after one read of a connection
    };
    for (const Case& c : {Case{"signed AesEncryptStr", &small, 1},
                          Case{"signed AesEncryptStr, 16 calls a read", &small, 16},
                          Case{"signed AesEncryptStr, 1 KB argument", &large, 1}}) {
      auto [off, on] = RecordCost(sls.endpoint, prefix + *c.body, record_calls, c.per_read, rounds);
      std::printf("%-44s %10.0f %10.0f %10.0f\n", c.name, off, on, on - off);
    }
    sls.Stop();
    std::printf(
        "ns: processor time of the whole process per call of the before-filter, median over the "
        "rounds; log ns: the call-log record's part\n");
    return 0;
  }
  std::printf(
      "server cores %s, load generator cores %s, log service cores %s, %d rounds of %.1f s\n",
      server_cpus.c_str(), load_cpus.c_str(), sls_cpus.c_str(), rounds, seconds);
  std::printf("%-44s %10s %7s | %10s %7s %6s | %10s %7s %6s\n", "scenario", "bare c/s", "cpu us",
              "gate c/s", "cpu us", "ratio", "+log c/s", "cpu us", "ratio");
  bool any_failed = false;
  for (const Scenario& s : scenarios) {
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
    std::vector<double> bare_rate, gate_rate, log_rate, bare_cpu, gate_cpu, log_cpu, gate_ratio,
        log_ratio;
    for (int r = 0; r < rounds; ++r) {
      // Fresh servers and log service every round, so no round inherits another's backlog.
      Child sls = StartChild(
          sls_cpus,
          {fake_sls, "--key-id", kSlsId, "--key-secret", kSlsSecret, "--keep-records", "no"},
          "listening on ");
      Child bare = StartChild(server_cpus, {self, "serve", "bare"}, "PORT ");
      Child gate = StartChild(server_cpus, {self, "serve", "gate"}, "PORT ");
      Child logged = StartChild(server_cpus, {self, "serve", "gate", sls.endpoint}, "PORT ");
      // The three take turns at going first, so that no form always meets the machine's state
      // after another's load.
      Result b, g, l;
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0:
            b = Load(bare, s.conns, s.window, *s.body, seconds);
            break;
          case 1:
            g = Load(gate, s.conns, s.window, prefix + *s.body, seconds);
            break;
          case 2:
            l = Load(logged, s.conns, s.window, prefix + *s.body, seconds);
            break;
        }
      }
      bare.Stop();
      gate.Stop();
      logged.Stop();
      sls.Stop();
      any_failed = any_failed || b.failed || g.failed || l.failed;
      bare_rate.push_back(b.calls_per_s);
      gate_rate.push_back(g.calls_per_s);
      log_rate.push_back(l.calls_per_s);
      bare_cpu.push_back(b.cpu_us_per_call);
      gate_cpu.push_back(g.cpu_us_per_call);
      log_cpu.push_back(l.cpu_us_per_call);
      gate_ratio.push_back(b.calls_per_s > 0 ? g.calls_per_s / b.calls_per_s : 0);
      log_ratio.push_back(b.calls_per_s > 0 ? l.calls_per_s / b.calls_per_s : 0);
    }
    std::printf("%-44s %10.0f %7.2f | %10.0f %7.2f %6.3f | %10.0f %7.2f %6.3f%s\n", s.name,
                Median(bare_rate), Median(bare_cpu), Median(gate_rate), Median(gate_cpu),
                Median(gate_ratio), Median(log_rate), Median(log_cpu), Median(log_ratio),
                any_failed ? "  (errors)" : "");
    std::fflush(stdout);
  }
  std::printf(
      "ratio: median over the rounds of gate calls/s over bare calls/s in the same round "
      "(targets: 0.9 with the call log off, 0.85 with it on); cpu us: server processor time per "
      "call\n");
  return any_failed ? 1 : 0;
}
