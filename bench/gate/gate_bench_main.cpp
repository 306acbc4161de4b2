// The call-gate benchmark: signed AesEncryptStr calls per second through the service's whole gate
// (before-filter with its prefix check, invoke handler with its rights check, counters), with the
// call log off and with it on (queued into the fake log service), beside the same method bound on
// a bare Hprose server (the floor), all measured in one run.
//
//   bench_gate [--seconds S (2)] [--rounds N (3)] [--slices K (4)] [--server-cpus LIST]
//              [--load-cpus LIST] [--sls-cpus LIST] [--only TEXT] [--each] [--control]
//   bench_gate --record-cost CALLS [--rounds N] [--server-cpus LIST] [--sls-cpus LIST]
//              [--only TEXT]
//     (the call-log record's own cost in process: one call at a time, and 16 calls whose
//     records are written together, as after one read of a full-duplex connection)
//   bench_gate serve bare|gate [SLS_ENDPOINT]   (started by the above)
//
// Each server runs as a child pinned to the server cores, the fake log service (tests/fakes/sls,
// found beside this build's bench directory) as a child on cores of its own, and the load
// generator (this process) on the load cores. Every round starts the three servers afresh and
// measures each for S seconds of each scenario, cut into K slices that the bare server and both
// gate forms take in turn, each form going first in turn; the ratios printed are the medians
// (and quartiles) over the rounds of gate calls/s over bare calls/s in the same round, and the
// processor time the server spends per call. --each prints every round's figures too.
// --control runs a second bare server in place of the gate without the call log, so that its
// "gate" ratio shows the spread this machine gives between two servers doing the same work.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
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
#include "internal/app/server/backends.h"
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
  // No other back ends: the methods measured here reach none through it.
  kovo::server::Backends backends;
  if (!sls_endpoint.empty()) {
    backends.log_project = shared::alisls::NewProject(bench::FakeSlsConfig(sls_endpoint));
  }
  StoreBenchConfig(!sls_endpoint.empty());
  kovo::funcs::Gate gate(
      kovo::env::Gate,
      {kovo::cfg::Data, kovo::funcs::CallLogInto(backends.log_project), kovo::cfg::Generation});
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  if (mode == "gate") {
    // As start-up sets the RPC server up.
    gate.Install(server);
    server.SetErrorDelay(std::chrono::milliseconds(0));
    kovo::server::bindAPI(server, gate, backends);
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
  if (backends.log_project) backends.log_project->CloseProducer();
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

// A round's load on one server: `conns` connections, each keeping `window` calls in flight (1:
// half duplex), kept open for the round and driven only while a slice of it runs, so that the
// forms of a round can take turns in short slices.
class Loader {
 public:
  Loader(const Child& server, int conns, int window, std::string body)
      : server_(server), window_(window), body_(std::move(body)), counts_(conns) {
    for (int i = 0; i < conns; ++i) threads_.emplace_back([this, i] { Drive(i); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return idle_ == static_cast<int>(threads_.size()); });
  }
  ~Loader() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // One slice: the load on, `warm_up`, then `seconds` measured, the load off again with every
  // call in flight answered. Adds the calls answered while measured and their time, and the
  // server's processor time over them.
  void Slice(double warm_up, double seconds) {
    {
      std::lock_guard lock(mu_);
      on_ = true;
      ++slice_;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
    const int64_t n0 = Sum();
    const double cpu0 = CpuSeconds(server_.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t n1 = Sum();
    const double cpu1 = CpuSeconds(server_.pid);
    const auto t1 = Clock::now();
    {
      std::unique_lock lock(mu_);
      on_ = false;
      cv_.wait(lock, [&] { return idle_ == static_cast<int>(threads_.size()); });
    }
    calls_ += n1 - n0;
    seconds_ += std::chrono::duration<double>(t1 - t0).count();
    cpu_ += cpu1 - cpu0;
  }

  double calls_per_s() const { return seconds_ > 0 ? static_cast<double>(calls_) / seconds_ : 0; }
  double cpu_us_per_call() const { return calls_ > 0 ? cpu_ * 1e6 / calls_ : 0; }
  bool failed() const { return failed_.load(); }

 private:
  int64_t Sum() const {
    int64_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }

  void Drive(int i) {
    auto c = lib::hprose::Client::Dial("127.0.0.1", server_.port);
    if (!c) failed_ = true;
    const bool full = window_ > 1;
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return quit_ || (on_.load() && slice_ != seen); });
      --idle_;
      if (quit_) return;
      seen = slice_;
      lock.unlock();
      int in_flight = 0;
      for (int w = 0; c && !failed_ && w < window_; ++w, ++in_flight) {
        if (!(full ? c->Send(body_, static_cast<uint32_t>(w)) : c->Send(body_))) failed_ = true;
      }
      while (in_flight > 0 && !failed_.load(std::memory_order_relaxed)) {
        auto f = c->Receive(std::chrono::seconds(10));
        if (!f || f->body.empty() || f->body[0] != 'R') {
          if (f) std::cerr << "bad reply: " << f->body << "\n";
          failed_ = true;
          break;
        }
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        // Read without the lock: a call sent after the slice ended is answered before the
        // thread goes idle, only not counted.
        if (on_.load(std::memory_order_relaxed)) {
          if (!(full ? c->Send(body_, f->id) : c->Send(body_))) failed_ = true;
        } else {
          --in_flight;
        }
      }
      lock.lock();
    }
  }

  const Child& server_;
  const int window_;
  const std::string body_;
  std::vector<std::atomic<int64_t>> counts_;
  std::vector<std::thread> threads_;
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> on_{false};  // set under mu_
  bool quit_ = false;
  uint64_t slice_ = 0;
  int idle_ = 0;
  int64_t calls_ = 0;
  double seconds_ = 0;
  double cpu_ = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The `q` quantile of `v`, between its nearest two values.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t i = static_cast<size_t>(at);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (at - static_cast<double>(i)) * (v[i + 1] - v[i]);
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

// The processor time one call spends in the gate (its before-filter, with the invoke handler
// admitting the call), in process and on one thread:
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
      // The service's own step between the two: the invoke handler admits the call, whose
      // method answers a fixed reply.
      const lib::hprose::InvokeNext method = [](std::string_view, lib::hprose::Args&,
                                                lib::hprose::Context&) -> lib::hprose::CallResult {
        return lib::hprose::Results{"s24\"0123456789abcdefghijklmn\""};
      };
      auto next = [&](std::string_view,
                      lib::hprose::Context& ctx) -> std::expected<std::string, lib::Error> {
        lib::hprose::Args args;
        auto result = gate.AuthInvokeHandler("AesEncryptStr", args, ctx, method);
        if (!result) return std::unexpected(result.error());
        return "R" + result->encoded + "z";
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
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one flag without a value: every round's figures as well.
  const auto each_flag = std::find(args.begin(), args.end(), "--each");
  const bool each = each_flag != args.end();
  if (each) args.erase(each_flag);
  const auto control_flag = std::find(args.begin(), args.end(), "--control");
  const bool control = control_flag != args.end();
  if (control) args.erase(control_flag);
  if (!args.empty() && args[0] == "serve" && (args.size() == 2 || args.size() == 3)) {
    return Serve(args[1], args.size() == 3 ? args[2] : "");
  }
  // By default the log service takes the first quarter of the cores (BENCH_CORES, else this
  // process's affinity), the load generator the next half, the servers the last quarter.
  const std::vector<std::string> split = bench::SplitCpus({1, 2, 1});
  const bench::RunFlags run = bench::ReadRunFlags(args, {2, 3, split[2], split[1]});
  const double seconds = run.seconds;
  const int rounds = run.rounds;
  const std::string& server_cpus = run.server_cpus;
  const std::string& load_cpus = run.load_cpus;
  std::string sls_cpus = split[0];
  std::string only;
  int record_calls = 0;
  int slices = 4;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--sls-cpus") sls_cpus = args[i + 1];
    if (args[i] == "--only") only = args[i + 1];
    if (args[i] == "--record-cost") record_calls = std::atoi(args[i + 1].c_str());
    if (args[i] == "--slices") slices = std::max(1, std::atoi(args[i + 1].c_str()));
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
    if (!bench::PinToCpus(std::to_string(bench::ParseCpus(server_cpus).at(0)))) {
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
      if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
      auto [off, on] = RecordCost(sls.endpoint, prefix + *c.body, record_calls, c.per_read, rounds);
      std::printf("%-44s %10.0f %10.0f %10.0f\n", c.name, off, on, on - off);
    }
    sls.Stop();
    std::printf(
        "ns: processor time of the whole process per call through the gate, median over the "
        "rounds; log ns: the call-log record's part\n");
    return 0;
  }
  std::printf(
      "server cores %s, load generator cores %s, log service cores %s, %d rounds of %.1f s a form "
      "in %d slices\n",
      server_cpus.c_str(), load_cpus.c_str(), sls_cpus.c_str(), rounds, seconds, slices);
  if (control) std::printf("control: the gate columns are a second bare server\n");
  std::printf("%-44s %10s %7s | %10s %7s %6s | %10s %7s %6s | %s\n", "scenario", "bare c/s",
              "cpu us", "gate c/s", "cpu us", "ratio", "+log c/s", "cpu us", "ratio",
              "quartiles (gate, +log)");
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
      Child gate = StartChild(server_cpus, {self, "serve", control ? "bare" : "gate"}, "PORT ");
      Child logged = StartChild(server_cpus, {self, "serve", "gate", sls.endpoint}, "PORT ");
      // Each form's time is cut into slices, and the three take turns slice by slice, each
      // going first in turn: a change in the machine's load during the round meets all three
      // alike. Connections stay open for the round; a slice warms its pipeline up first. The
      // loads end before the servers stop.
      {
        Loader b(bare, s.conns, s.window, *s.body);
        Loader g(gate, s.conns, s.window, control ? *s.body : prefix + *s.body);
        Loader l(logged, s.conns, s.window, prefix + *s.body);
        Loader* forms[] = {&b, &g, &l};
        for (int k = 0; k < slices; ++k) {
          for (int f = 0; f < 3; ++f) {
            forms[(r + k + f) % 3]->Slice(k == 0 ? 0.2 : 0.05, seconds / slices);
          }
        }
        any_failed = any_failed || b.failed() || g.failed() || l.failed();
        bare_rate.push_back(b.calls_per_s());
        gate_rate.push_back(g.calls_per_s());
        log_rate.push_back(l.calls_per_s());
        bare_cpu.push_back(b.cpu_us_per_call());
        gate_cpu.push_back(g.cpu_us_per_call());
        log_cpu.push_back(l.cpu_us_per_call());
        gate_ratio.push_back(bare_rate.back() > 0 ? gate_rate.back() / bare_rate.back() : 0);
        log_ratio.push_back(bare_rate.back() > 0 ? log_rate.back() / bare_rate.back() : 0);
      }
      bare.Stop();
      gate.Stop();
      logged.Stop();
      sls.Stop();
      if (each) {
        std::printf("  round %d: bare %.0f c/s %.2f us, gate %.3f %.2f us, +log %.3f %.2f us\n", r,
                    bare_rate.back(), bare_cpu.back(), gate_ratio.back(), gate_cpu.back(),
                    log_ratio.back(), log_cpu.back());
      }
    }
    std::printf(
        "%-44s %10.0f %7.2f | %10.0f %7.2f %6.3f | %10.0f %7.2f %6.3f | %.3f-%.3f %.3f-%.3f%s\n",
        s.name, Median(bare_rate), Median(bare_cpu), Median(gate_rate), Median(gate_cpu),
        Median(gate_ratio), Median(log_rate), Median(log_cpu), Median(log_ratio),
        Quantile(gate_ratio, 0.25), Quantile(gate_ratio, 0.75), Quantile(log_ratio, 0.25),
        Quantile(log_ratio, 0.75), any_failed ? "  (errors)" : "");
    std::fflush(stdout);
  }
  std::printf(
      "ratio: median over the rounds of gate calls/s over bare calls/s in the same round "
      "(targets: 0.9 with the call log off, 0.85 with it on); cpu us: server processor time per "
      "call\n");
  return any_failed ? 1 : 0;
}
