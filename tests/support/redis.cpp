/*
 * Gives tests Redis in two ways: a client on the shared server named by the environment, or a
 * redis-server child process that one object owns. The child's port is picked once, at
 * construction, so Stop followed by Start brings a server back at the same address.
 */
#include "tests/support/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace tests::support {

std::optional<std::string> RedisFromEnv() {
  const char* addr = std::getenv("KOVO_TEST_REDIS");
  // An empty variable counts as unset, so callers skip instead of dialing an empty address.
  if (addr == nullptr || *addr == '\0') return std::nullopt;
  return std::string(addr);
}

std::expected<std::unique_ptr<TestRedis>, lib::Error> TestRedis::Open(int64_t database,
                                                                      std::string_view tag) {
  auto addr = RedisFromEnv();
  if (!addr) return std::unexpected(lib::Error(kNoRedis));
  lib::redis::Options options;
  options.addr = *addr;
  options.database = database;
  options.pool_size = 4;
  auto client = lib::redis::Client::New(options);
  if (!client) return std::unexpected(client.error());
  if (auto pong = (*client)->Ping(); !pong) return std::unexpected(pong.error());
  // The process id separates test binaries and the counter separates calls within one: two Opens
  // with tag "t" in process 70 give "t:70:1:" and "t:70:2:".
  static std::atomic<int> counter{0};
  std::unique_ptr<TestRedis> t(new TestRedis());
  t->addr_ = *addr;
  t->database_ = database;
  t->prefix_ =
      std::string(tag) + ":" + std::to_string(getpid()) + ":" + std::to_string(++counter) + ":";
  t->client_ = std::move(*client);
  return t;
}

PrivateRedis::PrivateRedis() : port_(ClosedLoopbackPort()) {}

bool PrivateRedis::Start() {
  if (port_ == 0) return false;
  const std::string port = std::to_string(port_);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
           "", "--appendonly", "no", "--dir", "/tmp", "--loglevel", "warning",
           static_cast<char*>(nullptr));
    // Reached only when execlp fails; _exit ends the child without running the exit handlers or
    // flushing the stdio buffers copied from the parent.
    _exit(127);
  }
  if (pid_ < 0) return false;
  lib::redis::Options options;
  options.addr = addr();
  options.dial_timeout = std::chrono::milliseconds(1000);
  auto probe = lib::redis::Client::New(options);
  if (!probe) return false;
  return WaitUntil([&] { return (*probe)->Ping().has_value(); });
}

void PrivateRedis::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the child, so no zombie stays behind and the process is gone before a later Start reuses
  // the port.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tests::support
