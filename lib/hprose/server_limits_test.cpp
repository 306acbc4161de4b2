// The server at the end of its descriptors, in a process of its own with a low limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/hprose/client.h"

extern char** environ;

namespace lib::hprose {
namespace {

using namespace std::chrono_literals;

// lib_hprose_test_server with its standard input and output on pipes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& nofile) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = KOVO_TEST_SERVER;
    char* argv[] = {path.data(), const_cast<char*>(nofile.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ServerProcess() {
    Stop();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // The next line the server printed, without its end; "" when none came within `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes its input, which ends it, and waits for it.
  void Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Descriptors it has open.
  int OpenDescriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Processor time (user and system, all threads) it has used, in seconds.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    // After the command come the state (field 3) ... utime and stime (fields 14 and 15).
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2) {
      return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

std::string EchoCall(const std::string& s) { return EncodeCall("Echo", {Value::String(s)}); }

// Whether every client answers a call.
::testing::AssertionResult AllAnswer(std::vector<Client>& clients, const char* when) {
  for (size_t i = 0; i < clients.size(); ++i) {
    auto r = clients[i].RoundTrip(EchoCall("x"));
    if (!r || *r != "Ruxz") {
      return ::testing::AssertionFailure()
             << when << ": connection " << i << " answered " << (r ? *r : r.error().text());
    }
  }
  return ::testing::AssertionSuccess();
}

// `n` connections; fewer when the system refuses some.
std::vector<Client> DialMany(unsigned port, int n) {
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) {
    if (auto c = Client::Dial("127.0.0.1", static_cast<uint16_t>(port))) {
      clients.push_back(std::move(*c));
    }
  }
  return clients;
}

// Connections waiting in the kernel's accept queue of the loopback listener on `port` (the
// receive-queue column of a listening socket in /proc/net/tcp); -1 when it is not found.
int ListenQueue(unsigned port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned local_port = 0, state = 0, tx = 0, rx = 0;
    char local_addr[64];
    if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %x:%x", local_addr,
                    &local_port, &state, &tx, &rx) != 5) {
      continue;
    }
    if (local_port == port && state == 0x0A) return static_cast<int>(rx);
  }
  return -1;
}

TEST(ServerAtDescriptorLimit, WaitsWithoutSpinningReportsOnceAndKeepsServing) {
  ServerProcess server("256");
  ASSERT_GT(server.pid(), 0);
  std::string line = server.ReadLine(30s);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "PORT %u", &port), 1) << line;

  const int own_descriptors = server.OpenDescriptors();
  std::vector<Client> held = DialMany(port, 100);
  ASSERT_EQ(held.size(), 100u);
  ASSERT_TRUE(AllAnswer(held, "before the flood"));

  // More connections than the server has descriptors left: the rest wait in the queue.
  std::vector<Client> flood = DialMany(port, 300);
  line = server.ReadLine(30s);
  EXPECT_EQ(line, "LOG accept: accept4: Too many open files; retrying in 5ms");

  // A spinning acceptor would take a whole core here; the backing-off one next to nothing.
  const double cpu0 = server.CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double cpu = server.CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpu, 0.1 * wall) << "processor time " << cpu << " s in " << wall << " s";

  EXPECT_TRUE(AllAnswer(held, "during the flood"));
  EXPECT_EQ(server.ReadLine(100ms), "") << "one report while the flood lasts";

  flood.clear();
  // The flood is over once the server has taken in and closed what queued: nothing waits in the
  // accept queue and only the held connections are open.
  bool drained = false;
  for (int i = 0; i < 3000 && !drained; ++i) {
    drained = ListenQueue(port) == 0 && server.OpenDescriptors() <= own_descriptors + 100;
    if (!drained) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(drained) << server.OpenDescriptors() << " descriptors open, " << ListenQueue(port)
                       << " connections queued";
  // Then every new connection is served.
  std::vector<Client> fresh = DialMany(port, 50);
  ASSERT_EQ(fresh.size(), 50u);
  EXPECT_TRUE(AllAnswer(fresh, "after the flood"));
  EXPECT_TRUE(AllAnswer(held, "after the flood"));

  // Taking the queue in after the flood may run out once more: a new run, a new report.
  server.Stop();
  for (line = server.ReadLine(10s); !line.empty(); line = server.ReadLine(10s)) {
    EXPECT_EQ(line, "LOG accept: accept4: Too many open files; retrying in 5ms");
  }
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); -1 when it is missing.
long long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long long kb = 0;
    if (line.starts_with(field + ":") &&
        std::sscanf(line.c_str() + field.size() + 1, "%lld", &kb) == 1) {
      return kb * 1024;
    }
  }
  return -1;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVO_UNDER_TSAN 1
#endif
#endif

// A call of 16,000,025 bytes holding one list of 16,000,000 nulls, from several connections at
// once: each is answered with an error before its arguments take more than a bounded share of
// memory, and the server stays within a bound of its size while another connection is served.
TEST(ServerMemory, ListsOfNullsFromManyConnectionsStayWithinTheDecodingBound) {
#ifdef KOVO_UNDER_TSAN
  GTEST_SKIP() << "the thread sanitizer's shadow memory is not the server's";
#endif
  // Freed memory goes back at once rather than into the address sanitizer's quarantine.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  const std::string body = "Cs4\"Echo\"a1{a16000000{" + std::string(16000000, 'n') + "}}z";
  ASSERT_EQ(body.size(), 16000025u);
  struct Case {
    int connections;
    long long bound;
  };
  for (const Case& c : {Case{4, 256ll << 20}, Case{16, 512ll << 20}}) {
    SCOPED_TRACE(c.connections);
    ServerProcess server("1024");
    ASSERT_GT(server.pid(), 0);
    std::string line = server.ReadLine(30s);
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "PORT %u", &port), 1) << line;
    std::vector<Client> other = DialMany(port, 1);
    ASSERT_EQ(other.size(), 1u);
    ASSERT_TRUE(AllAnswer(other, "before"));
    std::vector<Client> senders = DialMany(port, c.connections);
    ASSERT_EQ(senders.size(), static_cast<size_t>(c.connections));

    const long long base = StatusBytes(server.pid(), "VmRSS");
    ASSERT_GT(base, 0);
    {
      // The peak from here on.
      std::ofstream clear("/proc/" + std::to_string(server.pid()) + "/clear_refs");
      clear << "5";
    }
    std::vector<std::string> replies(senders.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < senders.size(); ++i) {
      threads.emplace_back([&, i] {
        auto r = senders[i].RoundTrip(body);
        replies[i] = r ? *r : "transport: " + r.error().text();
      });
    }
    EXPECT_TRUE(AllAnswer(other, "while the lists arrive"));
    for (auto& t : threads) t.join();
    for (const std::string& r : replies) {
      EXPECT_TRUE(r.starts_with("Es")) << r.substr(0, 80);
    }
    EXPECT_TRUE(AllAnswer(other, "after"));
    EXPECT_TRUE(AllAnswer(senders, "after"));
    const long long peak = StatusBytes(server.pid(), "VmHWM");
    EXPECT_LE(peak - base, c.bound)
        << "peak " << (peak >> 20) << " MiB, base " << (base >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace lib::hprose
