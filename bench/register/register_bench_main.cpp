// Register with 16 threads beside its floor in the same run: the same sensitive.tids insert and
// three-row transaction (main, extension and account rows) run bare through the SQL pool; and
// IsRegistered answered from the registration cache and from MariaDB. Needs KOVO_TEST_MYSQL and
// KOVO_TEST_REDIS; see run.sh for pinning.
//
//   register_bench [registrations_per_thread=300] [rounds=3] [threads=16]
#include <algorithm>
#include <atomic>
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
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"

namespace {

// A call that returns false still counts in the rate: 16 threads of 300 calls in 2 s give 2400 per
// second whether or not some failed, so a rate is only meaningful when no failure line was printed
// with it.
double Rate(int threads, int per_thread, const std::function<bool(int, int)>& fn) {
  const auto run = bench::RunThreads(threads, per_thread, fn);
  if (run.failures > 0) std::fprintf(stderr, "%d calls failed\n", run.failures);
  return threads * per_thread / run.secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 16;
  auto store = bench::OpenBenchStore();
  if (!store) return 2;
  auto config = bench::BenchConfig(*store, threads);
  auto dbs = bench::StoreAndConnect(config);
  if (!dbs) return 2;
  auto cache = kovo::user::NewRedisUserCache(config->Server.UserCache);
  if (!cache) {
    std::fprintf(stderr, "cannot reach redis\n");
    return 2;
  }
  // Takes the cache out of the result and keeps it until main ends, since active() hands out bare
  // pointers into it.
  auto manager = std::move(*cache);
  // The cache while the snapshot has it on, as the service hands it to the store.
  auto active = [&]() -> kovo::user::userCacheAgent* {
    // Read anew on each call, so storing another snapshot between runs switches the cache on or
    // off for the same lambdas; null means no cache.
    return kovo::cfg::Data()->Server.EnableUserCache ? manager.get() : nullptr;
  };
  // A copy, so that setting the flag leaves the snapshot in config as it was and the rounds can
  // alternate between the two.
  auto on = std::make_shared<kovo::cfg::Config>(*config);
  on->Server.EnableUserCache = true;
  auto maindb = dbs->main;
  // No risk service: the phone risk is not checked in these runs.
  const kovo::user::PhoneRisk risk(nullptr, maindb.get(), nullptr);
  // Worker threads read this through name(); it changes only between runs, while none are working.
  std::atomic<int> round{0};

  // Round 0, thread 2, call 5 on road "r" gives bench_r0_2_5. The underscores keep thread 1, call
  // 23 apart from thread 12, call 3, and the road letter keeps Register's accounts apart from the
  // floor's.
  auto name = [&](const char* road, int t, int i) {
    return std::string("bench_") + road + std::to_string(round.load()) + "_" + std::to_string(t) +
           "_" + std::to_string(i);
  };
  auto registered = [&](int t, int i) {
    shared::db::SBValues values{{"username", name("r", t, i)},
                                {"userfrom", int64_t{3}},
                                {"nickname", "bench"},
                                {"password", "00112233445566778899aabbccddeeff"},
                                {"ip", int64_t{16909060}}};
    return kovo::user::Register(maindb.get(), risk, nullptr, active(), values, 0).has_value();
  };
  auto floor = [&](int t, int i) {
    // Runs on the pool before the transaction begins, so it is not part of it; the generated id
    // then keys all three rows.
    auto tid = maindb->Exec("INSERT INTO sensitive.tids VALUES (NULL)");
    if (!tid) return false;
    const int64_t id = tid->last_insert_id;
    auto tx = maindb->Begin();
    if (!tx) return false;
    const std::string now = "2024-01-02 03:04:05";
    // The && chain stops at the first insert that fails, and the commit below is then skipped.
    bool ok =
        (*tx)
            ->Exec(
                "INSERT INTO tusertable (ID, NickName, Password, Money, Sex, AvatarID, "
                "LastLoginOutTime, AvatarImg, VIPValue, devicecode, app_id, channel_id) VALUES "
                "(?,?,?,?,?,?,?,?,?,?,?,?)",
                {id, "bench", "0x0", 0, 0, 0, now, nullptr, 0, nullptr, 0, 0})
            .has_value() &&
        (*tx)
            ->Exec(
                "INSERT INTO tusertableex (UserID, RegDate, RegIP, SpreadID, IDCard, "
                "MobilePhone, RealName, City, FirstMobilePhone, HomePage) VALUES "
                "(?,?,?,?,?,?,?,?,?,?)",
                {id, now, 16909060, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})
            .has_value() &&
        (*tx)
            ->Exec(
                "INSERT INTO sensitive.accounts (userid, username, userfrom, password, devcode, "
                "app_id, channel_id) VALUES (?,?,?,?,?,?,?)",
                {id, name("f", t, i), 3, shared::db::Arg::Bytes(std::string(16, 'x')), nullptr, 0,
                 0})
            .has_value();
    return ok && (*tx)->Commit().has_value();
  };
  // Lookups of names registered in the last round.
  auto lookup = [&](int t, int i) {
    // The cached run passes i up to four times per_thread, so the modulo wraps it: with 300 per
    // thread, i = 300 asks for name 0 again, and each name is looked up four times.
    return kovo::user::IsRegistered(maindb.get(), active(), name("r", t % threads, i % per_thread),
                                    3) > 0;
  };

  std::vector<double> rr, rf, lc, ld;
  for (int r = 0; r < rounds; ++r) {
    // Set before Register runs, so that each round registers fresh names and the lookups after it
    // ask for those same names.
    round.store(r);
    // From the second round on, this also undoes the cache-on snapshot left by the round before.
    kovo::cfg::Store(config);
    rr.push_back(Rate(threads, per_thread, registered));
    rf.push_back(Rate(threads, per_thread, floor));
    ld.push_back(Rate(threads, per_thread, lookup));
    kovo::cfg::Store(on);
    (void)Rate(threads, per_thread, lookup);  // fills the registration cache
    lc.push_back(Rate(threads, per_thread * 4, lookup));
  }
  const double reg = bench::Median(rr), fl = bench::Median(rf), c = bench::Median(lc),
               d = bench::Median(ld);
  std::printf("Register, %d threads, median of %d rounds\n", threads, rounds);
  std::printf("%-22s %12s\n", "road", "calls/s");
  std::printf("%-22s %12.0f\n", "Register", reg);
  std::printf("%-22s %12.0f\n", "floor (tids + tx)", fl);
  std::printf("Register / floor: %.3f (target >= 0.7)\n", reg / fl);
  std::printf("%-22s %12.0f\n", "IsRegistered cache", c);
  std::printf("%-22s %12.0f\n", "IsRegistered MariaDB", d);
  // Rebuilds the names of every round to cancel them in the cache, calling it directly whatever
  // the current snapshot says. The floor's names never went through it, so only road "r" is
  // walked.
  for (int r = 0; r < rounds; ++r) {
    round.store(r);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < per_thread; ++i) manager->CancelRegister(name("r", t, i), 3);
    }
  }
  (void)maindb->Exec("DELETE FROM sensitive.accounts WHERE username LIKE 'bench\\_%'");
  return 0;
}
