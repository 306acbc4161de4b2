// The user store's benchmarks start from OpenBenchStore.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/testing/store_test_support.h"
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

// The snapshot of a store benchmark: the store's main database with a pool of `threads`
// connections, and the user cache on the store's Redis with as many connections, switched off.
inline std::shared_ptr<kovo::cfg::Config> BenchConfig(const BenchStore& store, int threads) {
  auto config = std::make_shared<kovo::cfg::Config>();
  kovo::cfg::dbConfig main = kovo::user::MainDBConfig(store.db->settings());
  main.MaxConnection = threads;
  main.MaxIdleConnection = threads;
  config->Server.MainDB = main;
  config->Server.UserCache.Addr = store.redis_addr;
  config->Server.UserCache.PoolSize = threads;
  config->Server.UserCache.KeyTimeout = 600;
  config->Server.EnableUserCache = false;
  return config;
}

// Makes `config` the snapshot and opens its databases; null after saying so on stderr.
inline std::unique_ptr<kovo::cfg::Databases> StoreAndConnect(
    std::shared_ptr<kovo::cfg::Config> config) {
  kovo::cfg::Store(config);
  auto dbs = kovo::cfg::OpenDatabases(*config);
  if (!dbs) {
    std::fprintf(stderr, "cannot open the main database\n");
    return nullptr;
  }
  return std::move(*dbs);
}

}  // namespace bench
