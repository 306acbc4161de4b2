// Throughput of the platform frame layer: messages per second encoded and decoded in memory, and
// sent over one loopback link (Socket::Send on one end, a Socket reading on the other), for 64-byte
// and 64-KiB bodies. The floor of each loopback run is the same bytes written and read raw in the
// same run; the ratio says what framing, packing and reassembly cost on top of the socket.
//
// Usage: bench_gprotocol [sender-cpu reader-cpu]   (pins the two threads; by default to the first
// two of the cores BENCH_CORES names, else of the caller's affinity)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/pin.h"
#include "shared/gprotocol/protocol.h"
#include "shared/gprotocol/socket.h"

namespace gp = shared::gprotocol;
using Clock = std::chrono::steady_clock;

namespace {

int sender_cpu = -1;
int reader_cpu = -1;

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A connected TCP pair on 127.0.0.1.
void LoopbackPair(int fds[2]) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  fds[1] = ::accept(l, nullptr, nullptr);
  if (fds[1] < 0) std::abort();
  ::close(l);
  int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

gp::Message Sample(size_t size) {
  gp::Message m = gp::NewMessage(0x562C);
  m.body.resize(size);
  for (size_t i = 0; i < size; ++i) m.body[i] = static_cast<uint8_t>(i * 7);
  return m;
}

double EncodeDecode(size_t size, int count) {
  gp::DecodeState state;
  size_t delivered = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    gp::Message m = Sample(size);
    gp::Bytes wire = m.Encode();
    size_t pos = 0;
    while (pos < wire.size()) {
      gp::DecodeResult r = gp::Decode(state, std::span<const uint8_t>(wire).subspan(pos));
      if (r.consumed == 0) std::abort();
      pos += r.consumed;
      if (r.message) ++delivered;
    }
  }
  double rate = count / Seconds(start, Clock::now());
  if (delivered != static_cast<size_t>(count)) std::abort();
  return rate;
}

class Counter : public gp::Filter {
 public:
  bool OnMessage(gp::Socket&, const gp::Message&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;  // counted here; the dispatch table is not what is measured
  }
  bool OnRecv(gp::Socket&, std::span<const uint8_t>) override { return false; }
  std::atomic<long> count{0};
};

// Messages per second over one link, and the raw floor of the same bytes.
std::pair<double, double> Loopback(size_t size, int count) {
  int fds[2];
  LoopbackPair(fds);
  // No message table: the filter takes every message before dispatch.
  auto sender = gp::Socket::NewSocket(fds[0], nullptr);
  auto reader = gp::Socket::NewSocket(fds[1], nullptr);
  sender->SetHeartbeatInterval(std::chrono::milliseconds(0));
  reader->SetHeartbeatInterval(std::chrono::milliseconds(0));
  auto counter = std::make_shared<Counter>();
  reader->SetFilter(counter);
  std::thread read_thread([&] {
    Pin(reader_cpu);
    reader->Run();
  });
  std::thread send_thread([&] {
    Pin(sender_cpu);
    for (int i = 0; i < count; ++i) {
      if (!sender->Send(Sample(size))) std::abort();
    }
  });
  auto start = Clock::now();
  send_thread.join();
  while (counter->count.load() < count) std::this_thread::yield();
  double rate = count / Seconds(start, Clock::now());
  sender->Close();
  read_thread.join();

  // The floor: the encoded bytes of one message, written `count` times and read raw.
  gp::Message m = Sample(size);
  gp::Bytes wire = m.Encode();
  int raw[2];
  LoopbackPair(raw);
  const size_t total = wire.size() * static_cast<size_t>(count);
  std::thread drain([&] {
    Pin(reader_cpu);
    std::vector<uint8_t> area(1024);
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(raw[1], area.data(), area.size());
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
  });
  auto raw_start = Clock::now();
  std::thread writer([&] {
    Pin(sender_cpu);
    for (int i = 0; i < count; ++i) {
      size_t done = 0;
      while (done < wire.size()) {
        ssize_t n = ::send(raw[0], wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
      }
    }
  });
  writer.join();
  drain.join();
  double floor = count / Seconds(raw_start, Clock::now());
  ::close(raw[0]);
  ::close(raw[1]);
  return {rate, floor};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    sender_cpu = std::atoi(argv[1]);
    reader_cpu = std::atoi(argv[2]);
  } else if (const std::vector<int> cores = bench::BenchCores(); cores.size() >= 2) {
    // The first two of the cores given (BENCH_CORES, else the caller's affinity).
    sender_cpu = cores[0];
    reader_cpu = cores[1];
  }
  struct Case {
    const char* name;
    size_t size;
    int count;
  };
  const Case cases[] = {{"64 B", 64, 300000}, {"64 KiB", 65536, 5000}};
  std::printf("%-8s %16s %16s %16s %8s\n", "body", "enc+dec msg/s", "link msg/s", "raw floor msg/s",
              "ratio");
  for (const Case& c : cases) {
    double codec = EncodeDecode(c.size, c.count);
    auto [link, floor] = Loopback(c.size, c.count);
    std::printf("%-8s %16.0f %16.0f %16.0f %8.2f\n", c.name, codec, link, floor, link / floor);
  }
  return 0;
}
