// Round trips per second of "svc.Test" through the framework's client to the framework's server
// on one node, with 1, 16 and 256 concurrent callers (p50 and p99 of each call), beside the floor
// measured in the same run: a bare client that keeps 256 frames in flight on one connection to
// the same server.
//
// The server runs in a child process pinned to cores 2-3, the callers and the client's threads
// in this process on cores 4-5. Usage: bench_vendra_client [seconds per case, default 2]
// [repetitions, default 3]; each repetition measures the floor and every case again, and the
// medians of the ratios are printed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "bench/common/vendra_wire.h"
#include "shared/vendra/client.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/examples/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/server.h"

namespace {

using bench::vendra::Dial;
using bench::vendra::Pin;
using bench::vendra::Pipelined;
using bench::vendra::RequestFrame;
using bench::vendra::RunServer;
using shared::vendra::Context;
using shared::vendra::Error;
using shared::vendra::examples::protobuf::pb::Arg;
using shared::vendra::examples::protobuf::pb::Reply;
using Clock = std::chrono::steady_clock;

// The floor: replies per second with depth frames in flight on one bare connection.
double Bare(int port, int depth, double seconds) {
  const std::vector<uint8_t> req = RequestFrame();
  const int fd = Dial(port);
  const auto start = Clock::now();
  const long done = Pipelined(fd, req, depth, start + std::chrono::duration<double>(seconds));
  if (done < 0) std::exit(1);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(done) / took;
}

struct Result {
  double perSec = 0;
  double p50us = 0, p99us = 0;
  long failures = 0;
};

// Calls per second through the client with callers threads calling at once.
Result Through(shared::vendra::Client& client, int callers, double seconds) {
  std::vector<std::vector<float>> lat(static_cast<size_t>(callers));
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> th;
  Clock::time_point end;
  for (int t = 0; t < callers; ++t) {
    th.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      Arg a;
      a.StrA = "hello";
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        Reply r;
        if (!client.Call(Context::Background(), "svc.Test", a, r)) ++failures;
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : th) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Result r;
  r.failures = failures.load();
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
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  const pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the load generator
    Pin({2, 3});
    RunServer(port);
  }
  Pin({4, 5});
  if (!shared::vendra::InitRegistrations()) return 1;
  ::close(Dial(port));  // the server is up

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto registry = shared::vendra::NewDefaultRegistry();
  registry->AddService("svc", addr, {});
  const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(registry)};
  auto client = shared::vendra::Client::NewClient(opts);

  // Warm both up.
  (void)Bare(port, 16, 0.2);
  (void)Through(*client, 16, 0.2);

  const int callerCounts[] = {1, 16, 256};
  std::vector<std::vector<double>> ratios(std::size(callerCounts));
  std::printf("%-4s %-12s %14s %14s %8s %10s %10s\n", "rep", "callers", "floor calls/s",
              "client calls/s", "ratio", "p50 us", "p99 us");
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t i = 0; i < std::size(callerCounts); ++i) {
      const double floor = Bare(port, 256, seconds);
      const Result r = Through(*client, callerCounts[i], seconds);
      ratios[i].push_back(r.perSec / floor);
      std::printf("%-4d %-12d %14.0f %14.0f %8.2f %10.0f %10.0f%s\n", rep + 1, callerCounts[i],
                  floor, r.perSec, r.perSec / floor, r.p50us, r.p99us,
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
