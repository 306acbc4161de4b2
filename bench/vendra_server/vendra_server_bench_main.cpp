// Calls per second of "svc.Test" on the internal RPC server from a bare pipelining client, beside
// a raw echo server that returns the same frames (the floor), in the same run; and the resident
// memory that 1,000 idle connections add to the server.
//
// The server runs in a child process pinned to cores 2-3, the load generator in this process on
// cores 4-5. Each case runs in rounds, floor and server alternating, and prints the median ratio
// and its quartiles. Usage: bench_vendra_server [seconds per round, default 0.5] [rounds, 7]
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

#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/examples/protobuf/pb/test.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/server.h"

namespace {

using shared::vendra::Context;
using shared::vendra::Error;
using shared::vendra::examples::protobuf::pb::Arg;
using shared::vendra::examples::protobuf::pb::Reply;

void Pin(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void RaiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads one whole frame into buf.
bool ReadFrame(int fd, std::vector<uint8_t>& buf) {
  buf.resize(12);
  if (!ReadAll(fd, buf.data(), 12)) return false;
  const uint32_t total = (uint32_t(buf[4]) << 24) | (uint32_t(buf[5]) << 16) |
                         (uint32_t(buf[6]) << 8) | uint32_t(buf[7]);
  if (total < 12 || total > (16u << 20)) return false;
  buf.resize(total);
  return ReadAll(fd, buf.data() + 12, total - 12);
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

[[noreturn]] void RunVendra(int port) {
  if (!shared::vendra::InitRegistrations()) std::exit(1);
  auto s = shared::vendra::Server::NewServer("svc").value();
  std::vector<shared::vendra::MethodType> m;
  m.push_back(shared::vendra::Method<Arg, Reply>(
      "Test", [](const Context&, const Arg& a, Reply& r) -> std::expected<void, Error> {
        r.Ret = a.StrA;
        return {};
      }));
  if (!s->Register(std::move(m))) std::exit(1);
  auto r = s->Serve("tcp", "127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "serve ended: %s\n", r ? "" : r.error().text().c_str());
  std::exit(1);
}

pid_t StartServer(bool echo, int port) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the load generator
    Pin({2, 3});
    RaiseFdLimit();
    if (echo) RunEcho(port);
    RunVendra(port);
  }
  return pid;
}

int Dial(int port) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to %d\n", port);
  std::exit(1);
}

std::vector<uint8_t> RequestFrame() {
  shared::vendra::protocol::tcp::Protocol p;
  p.SetCodec(&shared::vendra::codec::proto::Codec());
  auto m = shared::vendra::codec::proto::Codec().NewMessage();
  m->SetService("svc");
  m->SetMethod("Test");
  m->SetSeq(1);
  m->SetType(shared::vendra::MessageTypeRequest);
  Arg a;
  a.StrA = "hello";
  m->SetData(shared::vendra::codec::proto::Codec().Encode(a).value());
  std::vector<uint8_t> frame;
  if (!p.EncodeMessage(*m, frame)) std::exit(1);
  return frame;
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
      std::vector<uint8_t> burst;
      for (int i = 0; i < depth; ++i) burst.insert(burst.end(), req.begin(), req.end());
      if (!WriteAll(fd, burst.data(), burst.size())) return;
      std::vector<uint8_t> f;
      long done = 0;
      int inflight = depth;
      bool sending = true;
      while (inflight > 0) {
        if (!ReadFrame(fd, f)) break;
        --inflight;
        ++done;
        if (sending && std::chrono::steady_clock::now() >= end) sending = false;
        if (sending) {
          if (!WriteAll(fd, req.data(), req.size())) break;
          ++inflight;
        }
      }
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
  Pin({4, 5});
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

  // Resident memory added by 1,000 idle connections.
  const long rss0 = RssKb(vendra), threads0 = Threads(vendra);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(Dial(base + 1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Every connection has a reading task; idle pool threads left from the load serve some of them.
  while (Threads(vendra) < 1001 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long rss1 = RssKb(vendra);
  std::printf(
      "1000 idle connections: server RSS %ld kB -> %ld kB (+%ld kB, %.1f kB each), "
      "threads %ld -> %ld\n",
      rss0, rss1, rss1 - rss0, (rss1 - rss0) / 1000.0, threads0, Threads(vendra));
  for (int fd : idle) ::close(fd);
  Stop(echo);
  Stop(vendra);
  return 0;
}
