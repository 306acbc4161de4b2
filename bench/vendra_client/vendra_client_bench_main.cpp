// Round trips per second of "svc.Test" through the framework's client to the framework's server
// on one node, with 1, 16 and 256 concurrent callers (p50 and p99 of each call), beside the floor
// measured in the same run: a bare client that keeps 256 frames in flight on one connection to
// the same server.
//
// The server runs in a child process pinned to the first half of the cores (BENCH_CORES, else the
// caller's affinity), the callers and the client's threads in this process on the second half.
// Usage: bench_vendra_client [seconds per case, default 2] [repetitions, default 3] [caller counts,
// default 1,16,256]; each repetition measures the floor and every case again, and the medians of
// the ratios are printed at the end.
//
// Beside the rates each line shows the CPU time per call of this process and of the server
// process, and this process's context switches per call: on a loaded machine, where the rates
// swing with the neighbours, these tell the cost of a call apart from the time spent waiting for
// a core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "bench/common/vendra_wire.h"
#include "shared/vendra/client.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/server.h"

namespace {

using bench::vendra::Dial;
using bench::vendra::PinLoad;
using bench::vendra::PinServer;
using bench::vendra::Pipelined;
using bench::vendra::RequestFrame;
using bench::vendra::RunServer;
using shared::vendra::Context;
using shared::vendra::Error;
using shared::vendra::protobuf::pb::Arg;
using shared::vendra::protobuf::pb::Reply;
using Clock = std::chrono::steady_clock;

// CPU seconds used so far by this process and by the process pid, and this process's context
// switches.
struct Usage {
  double self = 0, other = 0;
  long switches = 0;
};

double ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the parenthesised command name; utime and stime are the 12th and 13th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && rest >> f; ++i) {
    if (i >= 11) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Usage UsageNow(pid_t other) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.self = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.other = ProcessCpu(other);
  u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
  return u;
}

// Per call between two usages: microseconds of this process, of the other, switches.
std::string PerCall(const Usage& a, const Usage& b, double calls) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%7.1f %7.1f %6.2f", (b.self - a.self) * 1e6 / calls,
                (b.other - a.other) * 1e6 / calls,
                static_cast<double>(b.switches - a.switches) / calls);
  return buf;
}

// The floor: replies per second with depth frames in flight on one bare connection; calls gets
// the number of replies.
double Bare(int port, int depth, double seconds, long* calls = nullptr) {
  const std::vector<uint8_t> req = RequestFrame();
  const int fd = Dial(port);
  const auto start = Clock::now();
  const long done = Pipelined(fd, req, depth, start + std::chrono::duration<double>(seconds));
  if (done < 0) std::exit(1);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (calls) *calls = done;
  return static_cast<double>(done) / took;
}

struct Result {
  double perSec = 0;
  double p50us = 0, p99us = 0;
  long failures = 0;
  long calls = 0;
  Usage before, after;  // when the callers started and when the last one finished
};

// Calls per second through the client with callers threads calling at once. The threads wait
// blocked (not spinning) for the start, so that the usage taken around the calls is theirs.
Result Through(shared::vendra::Client& client, int callers, double seconds, pid_t server) {
  std::vector<std::vector<float>> lat(static_cast<size_t>(callers));
  std::atomic<long> failures{0};
  std::latch ready(callers), go(1), finished(callers);
  std::vector<std::thread> th;
  Clock::time_point end;
  for (int t = 0; t < callers; ++t) {
    th.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      Arg a;
      a.StrA = "hello";
      ready.count_down();
      go.wait();
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        Reply r;
        if (!client.Call(Context::Background(), "svc.Test", a, r)) ++failures;
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      finished.count_down();
    });
  }
  ready.wait();
  Result r;
  r.before = UsageNow(server);
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.count_down();
  finished.wait();
  r.after = UsageNow(server);
  for (auto& t : th) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  r.failures = failures.load();
  r.calls = static_cast<long>(all.size());
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.perSec = static_cast<double>(all.size()) / took;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> callerCounts;
  {
    std::istringstream list(argc > 3 ? argv[3] : "1,16,256");
    for (std::string n; std::getline(list, n, ',');) {
      if (std::atoi(n.c_str()) > 0) callerCounts.push_back(std::atoi(n.c_str()));
    }
    if (callerCounts.empty()) return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  const pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the load generator
    PinServer();
    RunServer(port);
  }
  PinLoad();
  if (!shared::vendra::InitRegistrations()) return 1;
  ::close(Dial(port));  // the server is up

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto registry = shared::vendra::NewDefaultRegistry();
  registry->AddService("svc", addr, {});
  const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(registry)};
  auto client = shared::vendra::Client::NewClient(opts);

  // Warm both up.
  (void)Bare(port, 16, 0.2);
  (void)Through(*client, 16, 0.2, server);

  std::vector<std::vector<double>> ratios(std::size(callerCounts));
  std::printf("%-4s %-8s %13s %13s %6s %8s %8s  %-22s %-22s\n", "rep", "callers", "floor calls/s",
              "client calls/s", "ratio", "p50 us", "p99 us", "floor cpu us/call+csw",
              "client cpu us/call+csw");
  std::printf("%70s %-22s %-22s\n", "", "  self  server  csw", "  self  server  csw");
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t i = 0; i < std::size(callerCounts); ++i) {
      const Usage u0 = UsageNow(server);
      long floorCalls = 0;
      const double floor = Bare(port, 256, seconds, &floorCalls);
      const Usage u1 = UsageNow(server);
      const Result r = Through(*client, callerCounts[i], seconds, server);
      ratios[i].push_back(r.perSec / floor);
      std::printf("%-4d %-8d %13.0f %13.0f %6.2f %8.0f %8.0f  %-22s %-22s%s\n", rep + 1,
                  callerCounts[i], floor, r.perSec, r.perSec / floor, r.p50us, r.p99us,
                  PerCall(u0, u1, static_cast<double>(floorCalls)).c_str(),
                  PerCall(r.before, r.after, static_cast<double>(std::max(1L, r.calls))).c_str(),
                  r.failures ? " (failures!)" : "");
      std::fflush(stdout);
    }
  }
  std::printf("median ratio to the floor (bare client, 256 in flight):");
  for (size_t i = 0; i < std::size(callerCounts); ++i) {
    std::printf("  %d callers %.2f", callerCounts[i], bench::Median(ratios[i]));
  }
  std::printf("  (target with 256 callers: 0.70)\n");
  (void)client->Close();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
