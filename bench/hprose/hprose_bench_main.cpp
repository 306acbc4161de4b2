// Benchmark of the Hprose server against the raw echo floor, in one run.
//
//   hprose_bench [--seconds N] [--rounds N] [--server-cpus 0-3] [--load-cpus 4-7] [--only TEXT]
//   hprose_bench serve                                                   the Hprose server
//
// The driver starts both servers pinned with taskset to the server cores, pins itself to the load
// cores, and for each scenario prints calls/s, p50/p99 latency, the server's resident memory and
// processor time per call, and the ratio of the Hprose server to the floor. Each scenario runs in
// rounds that alternate the two servers, so that load from elsewhere on the machine hits both
// alike; the ratio is the median of the rounds' ratios. Loopback only; every scenario ends by
// itself. The idle test then starts a fresh server and holds 10,000 idle connections to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/pin.h"
#include "lib/hprose/client.h"
#include "lib/hprose/frame.h"
#include "lib/hprose/server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Map22() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < 22; ++i) {
    char k[24], v[64];
    snprintf(k, sizeof k, "field_%02d", i);
    snprintf(v, sizeof v, "value-%02d-abcdefghijklmnopqrstuvwxyz", i);
    m[k] = v;
  }
  return m;
}

int Serve() {
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  server.SetErrorDelay(std::chrono::milliseconds(0));
  server.Bind("Echo", [](const std::string& s) { return s; });
  const auto map = Map22();
  server.Bind("Map22", [&map] { return map; });
  if (auto r = server.Open(); !r) {
    fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  printf("PORT %d\n", server.port());
  fflush(stdout);
  auto r = server.Serve();  // until killed
  return r ? 0 : 1;
}

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
};

Child Start(const std::string& cpus, const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    // A session of its own: where the scheduler groups processes by session, each server then
    // competes for its cores as one whole, however many threads it runs, rather than thread by
    // thread against the rest of a loaded machine.
    setsid();
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> args;
    std::string taskset = "taskset", c = "-c";
    args.push_back(taskset.data());
    args.push_back(c.data());
    args.push_back(const_cast<char*>(cpus.c_str()));
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp("taskset", args.data());
    _exit(127);
  }
  close(out[1]);
  char buf[64] = {};
  size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t k = read(out[0], buf + n, 1);
    if (k <= 0 || buf[n] == '\n') break;
    ++n;
  }
  close(out[0]);
  Child ch;
  ch.pid = pid;
  if (sscanf(buf, "PORT %hu", &ch.port) != 1) {
    fprintf(stderr, "server did not start: %s\n", buf);
    exit(1);
  }
  return ch;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Processor time (user and system, all threads) the process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  size_t pos = at + 2;
  while (pos < stat.size() && fields.size() < 13) {
    size_t sp = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, sp - pos));
    pos = sp == std::string::npos ? stat.size() : sp + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  size_t calls = 0;
  double seconds = 0;
  double cpu_seconds = 0;     // the server's
  std::vector<uint32_t> lat;  // tenths of a microsecond
  long rss_kib = 0;
  long errors = 0;

  double calls_per_s() const { return seconds > 0 ? calls / seconds : 0; }
  double cpu_us_per_call() const { return calls ? 1e6 * cpu_seconds / calls : 0; }
  double Percentile(double p) {
    if (lat.empty()) return 0;
    size_t k = std::min(lat.size() - 1, static_cast<size_t>(lat.size() * p));
    std::nth_element(lat.begin(), lat.begin() + k, lat.end());
    return lat[k] / 10.0;
  }
  void Add(Result&& r) {
    calls += r.calls;
    seconds += r.seconds;
    cpu_seconds += r.cpu_seconds;
    lat.insert(lat.end(), r.lat.begin(), r.lat.end());
    rss_kib = std::max(rss_kib, r.rss_kib);
    errors += r.errors;
  }
};

// `conns` connections; each keeps `window` calls in flight (1 = half duplex, one after another).
Result Load(const Child& server, int conns, int window, const std::string& body, double seconds,
            const std::string& expect_prefix) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint32_t>> lat(conns);
  std::vector<std::atomic<size_t>> counts(conns);  // entries of lat[i] written so far
  std::vector<long> errors(conns, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  const bool full = window > 1;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto c = lib::hprose::Client::Dial("127.0.0.1", server.port);
      ready++;
      if (!c) {
        errors[i]++;
        return;
      }
      while (ready.load() < conns) std::this_thread::yield();
      std::vector<Clock::time_point> sent(window);
      auto& l = lat[i];
      l.reserve(1 << 14);
      uint32_t next_id = 0;
      for (int w = 0; w < window; ++w) {
        sent[w] = Clock::now();
        // A send that fails shows as a failed Receive below.
        if (full) {
          (void)c->Send(body, next_id++);
        } else {
          (void)c->Send(body);
        }
      }
      while (!stop.load(std::memory_order_relaxed)) {
        auto f = c->Receive(std::chrono::seconds(10));
        if (!f || f->body.compare(0, expect_prefix.size(), expect_prefix) != 0) {
          errors[i]++;
          return;
        }
        int slot = full ? static_cast<int>(f->id % window) : 0;
        auto now = Clock::now();
        l.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent[slot]).count() / 100));
        counts[i].store(l.size(), std::memory_order_release);
        sent[slot] = now;
        if (full) {
          // Ids cycle so that id % window names the slot the reply frees.
          uint32_t id = f->id + window;
          (void)c->Send(body, id);
        } else {
          (void)c->Send(body);
        }
      }
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // warm-up
  auto t0 = Clock::now();
  double cpu0 = CpuSeconds(server.pid);
  std::vector<size_t> start_counts(conns);
  for (int i = 0; i < conns; ++i) start_counts[i] = counts[i].load(std::memory_order_acquire);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<size_t> end_counts(conns);
  for (int i = 0; i < conns; ++i) end_counts[i] = counts[i].load(std::memory_order_acquire);
  double cpu1 = CpuSeconds(server.pid);
  auto t1 = Clock::now();
  Result r;
  r.rss_kib = RssKiB(server.pid);
  stop = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < conns; ++i) {
    size_t a = start_counts[i], b = end_counts[i];
    r.calls += b - a;
    r.lat.insert(r.lat.end(), lat[i].begin() + a, lat[i].begin() + b);
    r.errors += errors[i];
  }
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu_seconds = cpu1 - cpu0;
  return r;
}

long StatusField(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(f, line)) {
    if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// Resident memory and threads of a fresh server as `conns` idle connections arrive, and again
// after one call on each.
void IdleTest(const std::string& cpus, const std::string& self, int conns) {
  Child fresh = Start(cpus, {self, "serve"});
  auto first = lib::hprose::Client::Dial("127.0.0.1", fresh.port);
  const std::string echo = lib::hprose::EncodeCall("Echo", {lib::hprose::Value::String("x")});
  if (!first || !first->RoundTrip(echo)) {
    fprintf(stderr, "idle test: the server did not answer\n");
    return;
  }
  const long rss0 = StatusField(fresh.pid, "VmRSS:");
  const long threads0 = StatusField(fresh.pid, "Threads:");
  std::vector<lib::hprose::Client> clients;
  clients.reserve(conns);
  for (int i = 0; i < conns; ++i) {
    auto c = lib::hprose::Client::Dial("127.0.0.1", fresh.port);
    if (!c) {
      fprintf(stderr, "idle test: connection %d: %s\n", i, c.error().text().c_str());
      break;
    }
    clients.push_back(std::move(*c));
  }
  // Accepted in order: once a later connection is answered, every earlier one is in.
  auto last = lib::hprose::Client::Dial("127.0.0.1", fresh.port);
  if (!last || !last->RoundTrip(echo)) fprintf(stderr, "idle test: no answer after the dials\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss1 = StatusField(fresh.pid, "VmRSS:");
  const long threads1 = StatusField(fresh.pid, "Threads:");
  long failed = 0;
  for (auto& c : clients) failed += c.RoundTrip(echo) ? 0 : 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss2 = StatusField(fresh.pid, "VmRSS:");
  const long threads2 = StatusField(fresh.pid, "Threads:");
  const double n = static_cast<double>(clients.size());
  printf(
      "%zu idle connections to a fresh server: +%ld KiB resident (%.1f KiB each), threads %ld -> "
      "%ld; after one call on each: +%ld KiB (%.1f KiB each), threads %ld%s\n",
      clients.size(), rss1 - rss0, (rss1 - rss0) / n, threads0, threads1, rss2 - rss0,
      (rss2 - rss0) / n, threads2, failed ? "  (errors)" : "");
  kill(fresh.pid, SIGKILL);
  waitpid(fresh.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return Serve();
  double seconds = 3;
  std::string only;
  int rounds = 5;
  // The servers on the first half of the cores (BENCH_CORES, else this process's affinity), the
  // load on the second.
  const std::vector<std::string> split = bench::SplitCpus({1, 1});
  std::string server_cpus = split[0];
  std::string load_cpus = split[1];
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") seconds = std::atof(argv[i + 1]);  // per server and scenario
    if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--server-cpus") server_cpus = argv[i + 1];
    if (k == "--load-cpus") load_cpus = argv[i + 1];
    if (k == "--only") only = argv[i + 1];  // scenarios whose name holds this text
  }
  signal(SIGPIPE, SIG_IGN);
  // The idle test holds 10,000 connections at each end; the servers inherit the limit.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  std::string self = argv[0];
  std::string dir = self.substr(0, self.rfind('/') + 1);
  Child hp = Start(server_cpus, {self, "serve"});
  Child raw = Start(server_cpus, {dir + "raw_echo"});
  if (!bench::PinToCpus(load_cpus)) fprintf(stderr, "could not pin the load generator\n");
  printf("server cores %s, load cores %s, %.1f s per scenario\n", server_cpus.c_str(),
         load_cpus.c_str(), seconds);

  const std::string echo = lib::hprose::EncodeCall("Echo", {lib::hprose::Value::String("hello")});
  const std::string map_call = lib::hprose::EncodeCall("Map22", {});
  std::string map_reply;
  {
    auto c = lib::hprose::Client::Dial("127.0.0.1", hp.port);
    map_reply = *c->RoundTrip(map_call);
  }
  const std::string sized = "#" + std::to_string(map_reply.size());
  struct Scenario {
    const char* name;
    int conns, window;
    std::string hp_body, raw_body;
  };
  const Scenario scenarios[] = {
      {"half duplex, 1 connection", 1, 1, echo, echo},
      {"half duplex, 16 connections", 16, 1, echo, echo},
      {"half duplex, 256 connections", 256, 1, echo, echo},
      {"full duplex, 16 connections x 16 in flight", 16, 16, echo, echo},
      {"1 KB map, half duplex, 16 connections", 16, 1, map_call, sized},
      {"1 KB map, full duplex, 16 connections x 16", 16, 16, map_call, sized},
  };
  printf("%-44s %10s %8s %8s %7s %8s | %10s %8s %8s %7s | %6s %6s\n", "scenario", "hprose c/s",
         "p50 us", "p99 us", "cpu us", "rss KiB", "raw c/s", "p50 us", "p99 us", "cpu us", "ratio",
         "cpu");
  for (const Scenario& s : scenarios) {
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
    Result hp_r, raw_r;
    std::vector<double> ratios;
    for (int k = 0; k < rounds; ++k) {
      Result raw_k = Load(raw, s.conns, s.window, s.raw_body, seconds / rounds, "");
      Result hp_k = Load(hp, s.conns, s.window, s.hp_body, seconds / rounds, "R");
      if (raw_k.calls_per_s() > 0) ratios.push_back(hp_k.calls_per_s() / raw_k.calls_per_s());
      raw_r.Add(std::move(raw_k));
      hp_r.Add(std::move(hp_k));
    }
    std::sort(ratios.begin(), ratios.end());
    double ratio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    double cpu_ratio =
        hp_r.cpu_us_per_call() > 0 ? raw_r.cpu_us_per_call() / hp_r.cpu_us_per_call() : 0;
    printf("%-44s %10.0f %8.1f %8.1f %7.2f %8ld | %10.0f %8.1f %8.1f %7.2f | %5.0f%% %5.0f%%%s\n",
           s.name, hp_r.calls_per_s(), hp_r.Percentile(0.5), hp_r.Percentile(0.99),
           hp_r.cpu_us_per_call(), hp_r.rss_kib, raw_r.calls_per_s(), raw_r.Percentile(0.5),
           raw_r.Percentile(0.99), raw_r.cpu_us_per_call(), 100.0 * ratio, 100.0 * cpu_ratio,
           hp_r.errors + raw_r.errors ? "  (errors)" : "");
    fflush(stdout);
  }
  printf(
      "ratio: median over %d rounds of hprose calls/s over raw calls/s; cpu: raw processor time "
      "per call over hprose's\n",
      rounds);
  if (only.empty() || only == "idle") IdleTest(server_cpus, self, 10000);
  kill(hp.pid, SIGKILL);
  kill(raw.pid, SIGKILL);
  waitpid(hp.pid, nullptr, 0);
  waitpid(raw.pid, nullptr, 0);
  return 0;
}
