// Platform `Call`s per second and p99 latency against the fake hall server over one gateway link,
// with 1, 16 and 256 callers, beside the floor: a bare client writing the same request frames
// over one link with 256 in flight and reading the replies without the engine. The floor is
// measured before and after the callers, in the same run, and each ratio is to their mean.
//
//   request_bench serve PORTFILE                          the fake hall server (ends after 600 s)
//   request_bench load PORT [SECONDS [CALLERS...]]        the floor and the callers (default:
//                                                         3 s per run; 1, 16 and 256 callers)
//   request_bench calls PORT SECONDS CALLERS              the callers only, no floor, and one
//                                                         line "calls N": for counting system
//                                                         calls per request under strace
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/common/one_gateway.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/socket.h"
#include "tests/fakes/platform/servers.h"

namespace {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
namespace h = kovo::platformsdk::handler;
using Clock = std::chrono::steady_clock;
constexpr const char* kSession = "00112233445566778899aabbccddeeff";

using bench::OneGateway;

int DialNoDelay(uint16_t port) {
  auto fd = fp::Dial(port);
  if (!fd) {
    std::fprintf(stderr, "dial: %s\n", fd.error().c_str());
    std::exit(1);
  }
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *fd;
}

int Serve(const char* portfile) {
  fp::FakePlatform fake;
  fake.record = false;
  fp::FakeUser u;
  u.id = 1001;
  u.hall = 101;
  h::DecodeGUIDText(kSession, u.session);
  fake.AddUser(u);
  { std::ofstream(portfile) << fake.port() << "\n"; }
  auto end = Clock::now() + std::chrono::seconds(600);
  while (Clock::now() < end) {
    auto link = fake.AcceptLink(std::chrono::milliseconds(500));
    (void)link;
    if (access(portfile, F_OK) != 0) break;  // the load side removes the file when done
  }
  return 0;
}

struct Run {
  double per_second;
  double p99_us;
  long failures;
  size_t calls;
};

Run Callers(h::Engine& engine, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  const h::Params params{{"id", "1001"}, {"code", kSession}, {"hallid", "101"}};
  auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        h::Result r = engine.Call("/user", params);
        auto t1 = Clock::now();
        if (!r.ok()) ++failures;
        lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return {static_cast<double>(all.size()) / took, p99, failures.load(), all.size()};
}

// The floor: the same request frames, 256 in flight, replies read with the simulator's reader.
double Floor(uint16_t port, double seconds) {
  int fd = DialNoDelay(port);
  auto frame = [] {
    gp::Message m = gp::NewMessage(0x562C);
    gp::MsgBaseRoute r = h::Engine::GetRouteData(9001, 101, 5, 0);
    m.route = r;
    gp::Bytes body;
    gp::AppendLE(body, uint32_t{1001});
    gp::AppendLE(body, uint32_t{0});
    std::array<uint8_t, 16> g;
    h::DecodeGUIDText(kSession, g);
    body.insert(body.end(), g.begin(), g.end());
    body.push_back(0);
    m.body = body;
    return m.Encode();
  };
  auto send_one = [&] {
    gp::Bytes b = frame();
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  for (int i = 0; i < 256; ++i) send_one();
  fp::FrameReader reader;
  std::vector<uint8_t> area(65536);
  long replies = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ssize_t n = ::recv(fd, area.data(), area.size(), 0);
    if (n <= 0) break;
    reader.Feed(area.data(), static_cast<size_t>(n));
    while (auto f = reader.Next()) {
      if (f->id == 0x562D) {
        ++replies;
        send_one();
      }
    }
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(replies) / took;
}

// The engine over one gateway link to the fake, for the length of `run`.
template <class Fn>
void WithEngine(uint16_t port, Fn run) {
  auto messages = std::make_shared<gp::MessageTable>();
  gp::SocketPtr s = gp::Socket::NewSocket(DialNoDelay(port), messages);
  s->SetHeartbeatInterval(std::chrono::milliseconds(0));
  h::Settings settings;
  settings.req_timeout = std::chrono::seconds(5);
  auto engine = std::make_shared<h::Engine>(std::make_shared<OneGateway>(s), settings, messages);
  engine->RegisterAll();
  // As on the service's gateway links: the link carries its owner, the engine's reply matcher,
  // and the platform filter, through which replies are matched on the reading task.
  kovo::platformsdk::define::TagLink(*s, engine->Replies(), 1);
  s->SetFilter(std::make_shared<kovo::platformsdk::define::Filter>());
  std::thread reader([s] { s->Run(); });
  run(*engine);
  s->Close();
  reader.join();
}

int Load(uint16_t port, double seconds, const std::vector<int>& callers) {
  WithEngine(port, [&](h::Engine& engine) {
    const double before = Floor(port, seconds);
    std::vector<Run> runs;
    for (int n : callers) runs.push_back(Callers(engine, n, seconds));
    const double after = Floor(port, seconds);
    const double floor = (before + after) / 2;
    std::printf(
        "floor (bare client, 256 in flight): %.0f round trips/s (%.0f before, %.0f after)\n", floor,
        before, after);
    for (size_t i = 0; i < callers.size(); ++i) {
      const Run& r = runs[i];
      std::printf(
          "engine, %3d callers: %8.0f calls/s  p99 %8.0f us  failures %ld  ratio to floor %.2f\n",
          callers[i], r.per_second, r.p99_us, r.failures, r.per_second / floor);
    }
  });
  return 0;
}

int CallsOnly(uint16_t port, double seconds, int callers) {
  WithEngine(port, [&](h::Engine& engine) {
    Run r = Callers(engine, callers, seconds);
    std::printf("calls %zu\nfailures %ld\n", r.calls, r.failures);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "load") {
    std::vector<int> callers;
    for (int i = 4; i < argc; ++i) callers.push_back(std::stoi(argv[i]));
    if (callers.empty()) callers = {1, 16, 256};
    return Load(static_cast<uint16_t>(std::stoi(argv[2])), argc > 3 ? std::stod(argv[3]) : 3.0,
                callers);
  }
  if (argc == 5 && std::string(argv[1]) == "calls") {
    return CallsOnly(static_cast<uint16_t>(std::stoi(argv[2])), std::stod(argv[3]),
                     std::stoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: %s serve PORTFILE | load PORT [SECONDS [CALLERS...]] | "
               "calls PORT SECONDS CALLERS\n",
               argv[0]);
  return 2;
}
