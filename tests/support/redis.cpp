#include "tests/support/redis.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tests::support {

std::optional<std::string> RedisFromEnv() {
  const char* addr = std::getenv("KOVO_TEST_REDIS");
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
  static std::atomic<int> counter{0};
  std::unique_ptr<TestRedis> t(new TestRedis());
  t->addr_ = *addr;
  t->database_ = database;
  t->prefix_ =
      std::string(tag) + ":" + std::to_string(getpid()) + ":" + std::to_string(++counter) + ":";
  t->client_ = std::move(*client);
  return t;
}

}  // namespace tests::support
