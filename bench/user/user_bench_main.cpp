// The lookup by id (Lookup::ByID) without login data, 16 threads, by two roads in the same run:
// from the user cache (every lookup a hit: the operation-lock GET and the entry GET) and with the
// cache off (every lookup from MariaDB: the lock GET and the four statements of the load). Beside
// each road its floor, the same round trips done directly at the same concurrency (two Redis GETs;
// the lock GET and the four statements through the SQL pool), and the ratios. Needs KOVO_TEST_MYSQL
// and KOVO_TEST_REDIS; see run.sh for pinning.
//
//   user_bench [lookups_per_thread=3000] [rounds=3] [threads=16]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "bench/common/store.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/testing/offline_ends_test_support.h"
#include "lib/redis/redis.h"

namespace {

constexpr uint64_t kFirst = 80001;  // ids kFirst .. kFirst + kUsers - 1
constexpr int kUsers = 1000;

// Lookups per second of `threads` threads each running `per_thread` calls of `fn(i)`; false from
// `fn` counts as a failure and is reported.
double Rate(int threads, int per_thread, const std::function<bool(int, int)>& fn) {
  const auto run = bench::RunThreads(threads, per_thread, fn);
  if (run.failures > 0) std::fprintf(stderr, "%d calls failed\n", run.failures);
  return threads * per_thread / run.secs;
}

uint64_t IDOf(int t, int i) { return kFirst + static_cast<uint64_t>((t * 7919 + i) % kUsers); }

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 16;
  auto store = bench::OpenBenchStore();
  if (!store) return 2;
  const auto& fixture = store->db;
  const std::string& redis_addr = store->redis_addr;
  auto& db = fixture->db();
  for (int i = 0; i < kUsers; ++i) {
    const uint64_t id = kFirst + i;
    if (!db.Exec("INSERT INTO tusertable (ID, NickName, Money, LastLoginIP, LastLoginOutTime) "
                 "VALUES (?, ?, ?, 16909060, '2024-01-02 03:04:05')",
                 {id, "player" + std::to_string(id), int64_t{1000} + i}) ||
        !db.Exec("INSERT INTO tusertableex (UserID, RegDate, RegIP, MobilePhone, HomePage) VALUES "
                 "(?, '2023-01-01 00:00:00', 16909060, '13800000000', 'web')",
                 {id})) {
      std::fprintf(stderr, "seeding failed\n");
      return 2;
    }
  }

  auto config = bench::BenchConfig(*store, threads);
  config->Server.EnableUserCache = true;
  auto dbs = bench::StoreAndConnect(config);
  if (!dbs) return 2;
  lib::redis::Options lock_options;
  lock_options.addr = redis_addr;
  lock_options.database = 2;
  lock_options.pool_size = threads;
  auto lock_client = kovo::user::ConnectRedis(lock_options);
  auto cache = kovo::user::NewRedisUserCache(config->Server.UserCache);
  if (!lock_client || !cache) {
    std::fprintf(stderr, "cannot reach redis\n");
    return 2;
  }
  const kovo::user::OperationLock op_lock(*lock_client);
  // Without login data the platform is never asked.
  const auto engine = kovo::user::EngineWithoutLinks();
  auto maindb = dbs->main;
  const kovo::user::Lookup users(op_lock, cache->get(), maindb.get(), *engine);
  auto off = std::make_shared<kovo::cfg::Config>(*config);
  off->Server.EnableUserCache = false;

  lib::hprose::Context ctx;
  // Every record in the cache before the cache road is timed.
  for (int i = 0; i < kUsers; ++i) (void)users.ByID(ctx, kFirst + i, true);
  lib::redis::Options entry_options;
  entry_options.addr = redis_addr;
  entry_options.pool_size = threads;  // as many connections as the cache road has
  auto entry_client = lib::redis::Client::New(entry_options);
  if (!entry_client) return 2;
  auto& entries = **entry_client;
  auto& locks = **lock_client;

  auto cached = [&](int t, int i) {
    auto u = users.ByID(ctx, IDOf(t, i), true);
    return u && !u->NickName.empty();
  };
  auto cache_floor = [&](int t, int i) {
    const std::string key = std::to_string(IDOf(t, i));
    auto lock = locks.Get(key);
    auto v = entries.Get(key);
    return lock && v && *v;
  };
  auto stored = [&](int t, int i) {
    auto u = users.ByID(ctx, IDOf(t, i), true);
    return u && !u->NickName.empty();
  };
  auto db_floor = [&](int t, int i) {
    const uint64_t id = IDOf(t, i);
    auto lock = locks.Get(std::to_string(id));
    auto a = maindb->SelectOne("SELECT * FROM tusertable WHERE ID=?", {id});
    auto b = maindb->SelectOne(
        "SELECT RegDate, RegIP, SpreadID, IDCard, Email, MobilePhone, HomePage AS source, "
        "RealName, City, FirstMobilePhone, FirstEmail FROM tusertableex WHERE UserID=?",
        {id});
    auto c = maindb->SelectOne(
        "SELECT SUM(IF(dataid=14,`value`,0)) AS BankMoney, SUM(IF(dataid=15,`value`,0)) AS "
        "Money, SUM(IF(dataid=16,`value`,0)) AS Lottery, SUM(IF(dataid=17,`value`,0)) AS XZMoney "
        "FROM web_tlogofflinepay WHERE userid=?",
        {id});
    return lock && a && b && c && a->Exist("ID");
  };

  std::vector<double> rc, rcf, rd, rdf;
  for (int r = 0; r < rounds; ++r) {
    kovo::cfg::Store(config);
    rc.push_back(Rate(threads, per_thread, cached));
    rcf.push_back(Rate(threads, per_thread, cache_floor));
    kovo::cfg::Store(off);
    rd.push_back(Rate(threads, per_thread / 4, stored));
    rdf.push_back(Rate(threads, per_thread / 4, db_floor));
  }
  const double c = bench::Median(rc), cf = bench::Median(rcf), d = bench::Median(rd),
               df = bench::Median(rdf);
  std::printf("Lookup::ByID without login data, %d threads, median of %d rounds\n", threads,
              rounds);
  std::printf("%-12s %12s %12s %12s\n", "road", "lookups/s", "floor/s", "road/floor");
  std::printf("%-12s %12.0f %12.0f %12.3f\n", "cache", c, cf, c / cf);
  std::printf("%-12s %12.0f %12.0f %12.3f\n", "database", d, df, d / df);
  std::printf("cache road / database road: %.2f (target >= 1.5)\n", c / d);
  for (int i = 0; i < kUsers; ++i) (void)entries.Del({std::to_string(kFirst + i)});
  return 0;
}
