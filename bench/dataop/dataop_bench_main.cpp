// Money increases through the data operation controller, 64 threads:
// - offline, on 64 distinct users and on one user, each change inside the user's operation lock
//   (OpLock, Action, OpUnlock, as the data-change method does): changes per second;
// - online through the fake hall server (a read and a change request each), beside the floor:
//   bare "/user/opdata" Calls of the same change request at the same concurrency; the ratio.
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS; see run.sh for pinning.
//
//   bench_dataop [changes_per_thread=200] [rounds=3] [threads=64]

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
#include "internal/pkg/user/dataop.h"
#include "internal/pkg/user/lock.h"
#include "pkg/platformsdk/handler/handler.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"

namespace {

namespace fp = tests::fakes::platform;
namespace handler = kovo::platformsdk::handler;
using namespace std::chrono_literals;

constexpr uint64_t kFirst = 70001;
constexpr uint16_t kHall = 101;

// Operations per second of `threads` threads each running `per_thread` calls of `fn(t, i)`;
// false counts as a failure and is reported.
double Rate(const char* what, int threads, int per_thread,
            const std::function<bool(int, int)>& fn) {
  const auto run = bench::RunThreads(threads, per_thread, fn);
  if (run.failures > 0) std::fprintf(stderr, "%s: %d calls failed\n", what, run.failures);
  return (threads * per_thread - run.failures) / run.secs;
}

std::string Session(int t) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", 0x1000 + t);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 64;
  auto store = bench::OpenBenchStore();
  if (!store) return 2;
  const auto& fixture = store->db;
  const std::string& redis_addr = store->redis_addr;
  auto& db = fixture->db();
  for (int i = 0; i < threads; ++i) {
    if (!db.Exec("INSERT INTO tusertable (ID, NickName, Money) VALUES (?, ?, 1000)",
                 {kFirst + i, "player" + std::to_string(i)})) {
      std::fprintf(stderr, "seeding failed\n");
      return 2;
    }
  }
  auto config = bench::BenchConfig(*store, threads);
  config->PropDefMap[15] = "money";
  auto dbs = bench::StoreAndConnect(config);
  if (!dbs) return 2;
  lib::redis::Options lock_options;
  lock_options.addr = redis_addr;
  lock_options.database = 2;
  lock_options.pool_size = threads;
  auto lock_client = kovo::user::ConnectRedis(lock_options);
  if (!lock_client) {
    std::fprintf(stderr, "cannot reach redis\n");
    return 2;
  }
  const kovo::user::OperationLock op_lock(*lock_client);

  // The platform: one gateway link to the fake hall server, every user online there.
  fp::FakePlatform fake;
  auto platform = fp::EngineOverFake::Start(fake);
  if (!platform) {
    std::fprintf(stderr, "cannot reach the fake platform: %s\n", platform.error().c_str());
    return 2;
  }
  for (int t = 0; t < threads; ++t) {
    fp::FakeUser u;
    u.id = static_cast<uint32_t>(kFirst + t);
    handler::DecodeGUIDText(Session(t), u.session);
    u.hall = kHall;
    u.props[15] = 1000;
    fake.AddUser(u);
  }

  kovo::platformsdk::handler::Engine* engine = (*platform)->engine().get();
  auto offline_change = [&op_lock, &dbs, engine](uint64_t id) {
    auto stamp = op_lock.OpLock(id);
    if (!stamp) return false;
    kovo::user::User user;
    user.ID = id;
    auto dc = kovo::user::NewDataController(user, "127.0.0.1");
    dc.Ends.platform = engine;
    dc.Ends.main = dbs->main.get();
    const bool ok = dc.Action("bench", "bench", {{15, 1}});
    op_lock.OpUnlock(id, *stamp);
    return ok && dc.LastResult.size() == 1;
  };
  auto online_user = [](int t) {
    kovo::user::User user;
    user.ID = kFirst + t;
    kovo::user::LoginData d;
    d.ID = static_cast<uint32_t>(user.ID);
    d.Session = Session(t);
    d.HallServer = kHall;
    user.LoginData = d;
    return user;
  };

  std::vector<double> distinct, single, online, floor, ratio;
  for (int r = 0; r < rounds; ++r) {
    distinct.push_back(Rate("offline, distinct users", threads, per_thread,
                            [&](int t, int) { return offline_change(kFirst + t); }));
    single.push_back(Rate("offline, one user", threads, std::max(1, per_thread / 20),
                          [&](int, int) { return offline_change(kFirst); }));
    online.push_back(Rate("online", threads, per_thread, [&](int t, int) {
      kovo::user::User user = online_user(t);
      auto dc = kovo::user::NewDataController(user, "127.0.0.1");
      dc.Ends.platform = engine;
      dc.Ends.main = dbs->main.get();
      return dc.Action("bench", "bench", {{15, 1}}) && dc.IsOnline;
    }));
    floor.push_back(Rate("floor", threads, per_thread, [&](int t, int) {
      const handler::Params p{{"id", std::to_string(kFirst + t)},
                              {"code", Session(t)},
                              {"hallid", std::to_string(kHall)}};
      const handler::Opdata data{{15, 1}};
      return engine->Call("/user/opdata", p, &data).ok();
    }));
    ratio.push_back(online.back() / floor.back());
    std::printf(
        "round %d: offline distinct %.0f/s, offline one user %.0f/s, online %.0f/s, "
        "floor %.0f calls/s, online/floor %.2f\n",
        r + 1, distinct.back(), single.back(), online.back(), floor.back(), ratio.back());
  }
  std::printf(
      "median: offline distinct %.0f/s, offline one user %.0f/s, online %.0f/s, floor %.0f/s, "
      "online/floor %.2f (target >= 0.40)\n",
      bench::Median(distinct), bench::Median(single), bench::Median(online), bench::Median(floor),
      bench::Median(ratio));

  platform->reset();
  return 0;
}
