// The management-port benchmark: how long "/version" takes to answer over a fresh connection (as
// operators' tools call it) with the port idle, which is the floor, and while 16 requests sit in
// their handlers waiting for a peer (a route added for the run that blocks until released, as a
// "/user" waits for the platform). Both are measured in each round; the ratios printed are the
// medians over the rounds of the held median (and 99th percentile) over the idle one.
//
//   bench_manager [--requests N (2000)] [--rounds R (5)] [--server-cpus 0-1] [--load-cpus 2-3]
//   bench_manager serve     (started by the above: the route table and the listener)
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/child.h"
#include "bench/common/pin.h"
#include "bench/common/stats.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/listener.h"
#include "internal/pkg/manager/manager.h"
#include "lib/sync/mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHeld = 16;

// The requests sitting in "/held", and the release that lets them go.
lib::sync::Mutex held_mu;
lib::sync::CondVar held_cv;
int held GUARDED_BY(held_mu) = 0;
int64_t releases GUARDED_BY(held_mu) = 0;

int Serve() {
  kovo::cfg::Store(std::make_shared<kovo::cfg::Config>());
  kovo::manager::InitRouter(kovo::cfg::Databases{}, kovo::cfg::ProcessDownloads(), nullptr);
  kovo::manager::Route("/held", [](const httplib::Request&, httplib::Response&) {
    lib::sync::MutexLock lock(held_mu);
    const int64_t release = releases;
    ++held;
    held_cv.NotifyAll();
    held_cv.Wait(held_mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return releases != release; });
    --held;
  });
  kovo::manager::Route("/heldcount", [](const httplib::Request&, httplib::Response& res) {
    lib::sync::MutexLock lock(held_mu);
    res.body += std::to_string(held);
  });
  kovo::manager::Route("/release", [](const httplib::Request&, httplib::Response&) {
    lib::sync::MutexLock lock(held_mu);
    ++releases;
    held_cv.NotifyAll();
  });
  kovo::manager::Listener listener(
      {}, [](const kovo::manager::RequestHead&) { return true; }, kovo::manager::HandleRouter);
  if (auto opened = listener.Open("0"); !opened) {
    std::cerr << opened.error() << "\n";
    return 1;
  }
  std::cout << "serving on 127.0.0.1:" << listener.port() << std::endl;
  // The parent closes standard input to end the run.
  std::thread([&listener] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    listener.Close();
  }).detach();
  listener.Serve();
  return 0;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// The whole answer: the listener closes every connection after it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request over a fresh connection: its answer body, empty on failure.
std::string Get(uint16_t port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string out = Send(fd, path) ? ReadAll(fd) : "";
  close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

struct Latency {
  double median_us = 0, p99_us = 0;
  int failures = 0;
};

Latency Measure(uint16_t port, int requests) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(requests));
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    const std::string body = Get(port, "/version");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (body.rfind("Git branch: ", 0) != 0) ++failures;
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], failures};
}

int Load(int requests, int rounds, const std::string& server_cpus, const std::string& load_cpus,
         const std::string& self) {
  if (!bench::PinToCpus(load_cpus)) std::cerr << "could not pin to " << load_cpus << "\n";
  bench::Child server = bench::StartChild(server_cpus, {self, "serve"}, "serving on ");
  std::cout << "server on cores " << server_cpus << ", load generator on cores " << load_cpus
            << "; " << requests << " \"/version\" requests per measurement\n";
  std::vector<double> median_ratio, p99_ratio;
  for (int round = 1; round <= rounds; ++round) {
    const Latency idle = Measure(server.port, requests);
    std::vector<int> slow;
    for (int i = 0; i < kHeld; ++i) {
      const int fd = Connect(server.port);
      if (fd < 0 || !Send(fd, "/held")) {
        std::cerr << "a held request failed\n";
        return 1;
      }
      slow.push_back(fd);
    }
    // Bounded: the handlers are in once the count says so.
    for (int i = 0; i < 10000 && Get(server.port, "/heldcount") != std::to_string(kHeld); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Latency busy = Measure(server.port, requests);
    const std::string still = Get(server.port, "/heldcount");
    Get(server.port, "/release");
    for (int fd : slow) {
      ReadAll(fd);
      close(fd);
    }
    median_ratio.push_back(busy.median_us / idle.median_us);
    p99_ratio.push_back(busy.p99_us / idle.p99_us);
    std::printf(
        "round %d: idle median %.0f us p99 %.0f us; with %d held (still %s) median %.0f us p99 "
        "%.0f us; failures %d/%d\n",
        round, idle.median_us, idle.p99_us, kHeld, still.c_str(), busy.median_us, busy.p99_us,
        idle.failures, busy.failures);
  }
  server.Stop();
  std::printf("median over %d rounds: held/idle median %.2f, held/idle p99 %.2f\n", rounds,
              bench::Median(median_ratio), bench::Median(p99_ratio));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return Serve();
  int requests = 2000, rounds = 5;
  const std::vector<std::string> split = bench::SplitCpus({1, 1});
  std::string server_cpus = split[0], load_cpus = split[1];
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--requests") {
      requests = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--server-cpus") {
      server_cpus = value;
    } else if (flag == "--load-cpus") {
      load_cpus = value;
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--requests N] [--rounds R] [--server-cpus A-B] [--load-cpus C-D]\n";
      return 2;
    }
  }
  return Load(requests, rounds, server_cpus, load_cpus, argv[0]);
}
