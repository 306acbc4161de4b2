// File: redis.h. The test Redis: the server `scripts/test-services start` announces in
// KOVO_TEST_REDIS ("host:port"), a client on one of its databases, and a key prefix of the test's
// own so that test binaries running at once never share a key. Tests skip when it is unset:
//
//   if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
//   auto redis = tests::support::TestRedis::Open(/*database=*/3, "lease_test");
//   ASSERT_TRUE(redis) << redis.error().text();
//   lib::redis::Client& client = (*redis)->client();
//   std::string key = (*redis)->Key("lease");  // "lease_test:<pid>:<n>:lease"
//
// The keys a test makes are its own to delete (or give a lifetime); nothing is flushed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "lib/redis/redis.h"

namespace tests::support {

inline constexpr char kNoRedis[] =
    "KOVO_TEST_REDIS is not set: run under scripts/test-services (scripts/test does)";

// "host:port" of the test server, or none when KOVO_TEST_REDIS is unset.
std::optional<std::string> RedisFromEnv();

class TestRedis {
 public:
  // A client (pool of 4) on `database` of the test server, pinged once, and a fresh prefix
  // "<tag>:<pid>:<n>:". Fails with kNoRedis when KOVO_TEST_REDIS is unset, else with the client's
  // error.
  [[nodiscard]] static std::expected<std::unique_ptr<TestRedis>, lib::Error> Open(
      int64_t database, std::string_view tag);
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  lib::redis::Client& client() { return *client_; }
  const std::string& addr() const { return addr_; }
  int64_t database() const { return database_; }
  // The prefix followed by `name`.
  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }
  const std::string& prefix() const { return prefix_; }

 private:
  TestRedis() = default;
  std::string addr_;
  int64_t database_ = 0;
  std::string prefix_;
  std::unique_ptr<lib::redis::Client> client_;
};

// A redis-server of one test alone, on a free loopback port, that the test stops and starts again
// (nothing is saved). Start waits until it answers PING.
class PrivateRedis {
 public:
  PrivateRedis();
  ~PrivateRedis() { Stop(); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] bool Start();
  void Stop();

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tests::support
