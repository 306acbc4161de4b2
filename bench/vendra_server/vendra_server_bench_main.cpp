// Calls per second of "svc.Test" on the internal RPC server from a bare pipelining client, beside
// a raw echo server that returns the same frames (the floor), in the same run; and the resident
// memory and threads that 1,000 and 10,000 idle connections add to the server.
//
// The server runs in a child process pinned to the first half of the cores (BENCH_CORES, else the
// caller's affinity), the load generator in this process on the second half. Each case runs in
// rounds, floor and server alternating, and prints the median ratio and its quartiles. Usage:
// bench_vendra_server [seconds per round, default 0.5] [rounds, 7]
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
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/vendra_wire.h"

namespace {

using namespace bench::vendra;

void RaiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int Listener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("echo listen");
    std::exit(1);
  }
  return fd;
}

// The floor: every frame read goes back unchanged, one thread per connection.
[[noreturn]] void RunEcho(int port) {
  const int ln = Listener(port);
  for (;;) {
    const int c = ::accept(ln, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c] {
      std::vector<uint8_t> f;
      while (ReadFrame(c, f) && WriteAll(c, f.data(), f.size())) {
      }
      ::close(c);
    }).detach();
  }
}

pid_t StartServer(bool echo, int port) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the load generator
    PinServer();
    RaiseFdLimit();
    if (echo) RunEcho(port);
    RunServer(port);
  }
  return pid;
}

// Replies per second over conns connections with depth requests in flight on each.
double Load(int port, int conns, int depth, double seconds) {
  const std::vector<uint8_t> req = RequestFrame();
  std::atomic<long> total{0};
  std::vector<std::thread> th;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < conns; ++c) {
    th.emplace_back([&] {
      const int fd = Dial(port);
      const long done = Pipelined(fd, req, depth, end);
      if (done < 0) return;
      total += done;
      ::close(fd);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& t : th) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / took;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  RaiseFdLimit();
  const int base = 20000 + static_cast<int>(getpid() % 20000);
  const pid_t echo = StartServer(true, base);
  const pid_t vendra = StartServer(false, base + 1);
  PinLoad();
  struct Case {
    const char* name;
    int conns, depth;
    double target;
  } cases[] = {{"1 conn x 1 in flight", 1, 1, 0.8},
               {"1 conn x 64 in flight", 1, 64, 0.6},
               {"16 conns x 16 in flight", 16, 16, 0.6}};
  // Warm both up.
  Load(base, 1, 4, 0.2);
  Load(base + 1, 1, 4, 0.2);
  std::printf("%d rounds of %.2f s each, floor and server alternating\n", rounds, seconds);
  std::printf("%-26s %14s %14s %8s %12s %8s\n", "case", "floor calls/s", "vendra calls/s", "ratio",
              "quartiles", "target");
  for (const auto& c : cases) {
    std::vector<double> floors, ours, ratios;
    for (int r = 0; r < rounds; ++r) {
      floors.push_back(Load(base, c.conns, c.depth, seconds));
      ours.push_back(Load(base + 1, c.conns, c.depth, seconds));
      ratios.push_back(ours.back() / floors.back());
    }
    std::printf("%-26s %14.0f %14.0f %8.2f %5.2f-%-6.2f %8.2f\n", c.name, Median(floors),
                Median(ours), Median(ratios), Quantile(ratios, 0.25), Quantile(ratios, 0.75),
                c.target);
  }

  // Resident memory and threads added by 1,000 and then 10,000 idle connections (each count on
  // its own, after the connections before have gone).
  for (const int count : {1000, 10000}) {
    const long rss0 = RssKb(vendra), threads0 = Threads(vendra);
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) idle.push_back(Dial(base + 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Every connection has a reading task; idle pool threads left from before serve some.
    while (Threads(vendra) < count + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long rss1 = RssKb(vendra), threads1 = Threads(vendra);
    std::printf(
        "%d idle connections: server RSS %ld kB -> %ld kB (+%ld kB, %.1f kB each), "
        "threads %ld -> %ld\n",
        count, rss0, rss1, rss1 - rss0, static_cast<double>(rss1 - rss0) / count, threads0,
        threads1);
    for (int fd : idle) ::close(fd);
    // Time for the server to see them close, so that they count no more against its cap.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  Stop(echo);
  Stop(vendra);
  return 0;
}
