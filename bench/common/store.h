// The user store's benchmarks start from OpenBenchStore.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/user/store_test_support.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace bench {

struct BenchStore {
  std::unique_ptr<tests::support::TestDatabase> db;  // with the store's tables, no users
  std::string redis_addr;
};

// A new store database on the MariaDB the environment names, and the environment's Redis; nullopt
// after saying on stderr what is missing or failed.
inline std::optional<BenchStore> OpenBenchStore() {
  auto server = tests::support::ServerFromEnv();
  auto redis_addr = tests::support::RedisFromEnv();
  if (!server || !redis_addr) {
    std::fprintf(stderr, "%s\n%s\n", tests::support::kNoServer, tests::support::kNoRedis);
    return std::nullopt;
  }
  auto fixture = kovo::user::CreateStoreDatabase(*server, /*with_users=*/false);
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().text().c_str());
    return std::nullopt;
  }
  return BenchStore{std::move(*fixture), *redis_addr};
}

}  // namespace bench
