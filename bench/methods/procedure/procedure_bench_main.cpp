// The Procedure benchmark: signed Procedure("p_web_GetRoomTotal", "", "", 4) calls per second
// through the service's whole gate at 16 half-duplex connections, beside its floor, the same
// SELECT with the same bound values run directly through the SQL pool on 16 threads, both
// measured in every round of one run. The printed ratio is the median over the rounds of
// Procedure calls/s over floor selects/s. Beside them, the ceiling: a bare Hprose server on the
// service's cores whose one method runs the same SELECT per call, with no gate and no procedure
// table, called the same way; its ratio to the floor is what any server making that statement per
// call reaches on the machine.
//
//   bench_methods_procedure [--seconds S (2)] [--rounds N (5)] [--server-cpus A-B] [--load-cpus
//   C-D]
//
// Needs KOVO_TEST_MYSQL (run.sh starts a MariaDB of its own). The service's threads and the
// floor's threads run on the server cores, the load generator's on the load cores.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/pin.h"
#include "bench/common/stats.h"
#include "internal/app/server/backends.h"
#include "internal/app/server/server.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/client.h"
#include "lib/hprose/server.h"
#include "shared/utils/utils.h"
#include "tests/support/mariadb.h"

namespace {

using Clock = std::chrono::steady_clock;
using lib::hprose::Value;

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-app-key";
constexpr int kThreads = 16;

// The statement p_web_GetRoomTotal runs for a platform and no keywords.
constexpr char kRoomTotal[] =
    "SELECT COUNT(1) AS total FROM troomtable AS r LEFT JOIN tservertable AS s ON r.ServerID = "
    "s.ID LEFT JOIN tgametable AS g ON r.GameID = g.ID WHERE (r.ClientTypeSupport = -1 OR "
    "(r.ClientTypeSupport & ?) = ?)";

// Runs `fn(t)` on kThreads threads pinned to `cpus` for `seconds` after a short warm-up;
// answers the calls per second, or a negative number when a call failed.
template <class F>
double Rate(const std::string& cpus, double seconds, F fn) {
  std::atomic<bool> stop{false}, failed{false}, counting{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bench::PinToCpus(cpus);
      auto call = fn(t);
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) {
          failed = true;
          return;
        }
        if (counting.load(std::memory_order_relaxed)) calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  counting = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t n = calls.load();
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) return -1;
  return n / std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> split = bench::SplitCpus({1, 1});
  const bench::RunFlags run = bench::ReadRunFlags(args, {2, 5, split[0], split[1]});
  const double seconds = run.seconds;
  const int rounds = run.rounds;
  const std::string& server_cpus = run.server_cpus;
  const std::string& load_cpus = run.load_cpus;
  signal(SIGPIPE, SIG_IGN);
  auto server_settings = tests::support::ServerFromEnv();
  if (!server_settings) {
    std::cerr << tests::support::kNoServer << "\n";
    return 1;
  }
  auto fixture = tests::support::TestDatabase::Create(
      *server_settings,
      {tests::support::FixturePath("schema.sql"), tests::support::FixturePath("rooms.sql")});
  if (!fixture) {
    std::cerr << fixture.error().text() << "\n";
    return 1;
  }
  const shared::db::Settings& s = (*fixture)->settings();
  auto config = std::make_shared<kovo::cfg::Config>();
  kovo::app::App app;
  app.Name = "Bench";
  app.Key = kKey;
  app.Actions = {"all"};
  app.AllowProc = {"all"};
  config->Apps[kApp] = app;
  config->Server.Port = "0";
  config->Server.SlowAPILimit = 100000;
  config->Server.SlowProcimit = 100000;
  config->Server.DisplaySlowLog = false;
  config->Server.SaveCallLog = false;
  kovo::cfg::dbConfig main;
  main.Host = s.host;
  main.Port = s.port;
  main.DBName = s.dbname;
  main.User = s.user;
  main.Pass = s.pass;
  main.Charset = "utf8mb4";
  main.MaxIdleConnection = 2 * kThreads;
  main.MaxConnection = 2 * kThreads;
  config->Server.MainDB = main;
  kovo::cfg::Store(config);
  auto dbs = kovo::cfg::OpenDatabases(*config);
  if (!dbs) {
    std::cerr << dbs.error().text() << "\n";
    return 1;
  }

  // The service: its loop threads, and the pool threads they start, inherit the server cores.
  if (!bench::PinToCpus(server_cpus)) std::cerr << "could not pin the service\n";
  kovo::funcs::Gate gate(kovo::env::Gate, {kovo::cfg::Data, nullptr, kovo::cfg::Generation});
  // The databases only: the methods measured here reach nothing else through it.
  kovo::server::Backends backends;
  backends.databases = std::move(*dbs);
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  gate.Install(server);
  server.SetErrorDelay(std::chrono::milliseconds(0));
  kovo::server::bindAPI(server, gate, backends);
  if (auto ok = server.Open(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  auto db = backends.databases->main;
  // The ceiling: a bare Hprose server on the same cores, with no gate and no procedure table,
  // whose one method runs the same SELECT through the same pool and answers the count. No server
  // that answers this call with this statement per call can pass it on this machine.
  lib::hprose::Server bare("tcp4://127.0.0.1:0");
  bare.Bind("Procedure",
            [&db](std::string, std::string, std::string,
                  int64_t platform) -> std::expected<std::string, lib::Error> {
              auto rows = db->Select(kRoomTotal, {platform, platform});
              if (!rows) return std::unexpected(rows.error());
              if (rows->size() != 1) return std::unexpected(lib::Error("no total"));
              return "total " + rows->front().Get("total");
            });
  if (auto ok = bare.Open(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  bench::PinToCpus(load_cpus);

  const std::string ts = "1700000000";
  const std::string body =
      std::string(kApp) + "|" + ts + "|" +
      shared::utils::Md5Sum(std::string(kApp) + "&" + ts + "&" + kKey) + std::string(1, '\0') +
      lib::hprose::EncodeCall("Procedure", {Value::String("p_web_GetRoomTotal"), Value::Empty(),
                                            Value::Empty(), Value::Int(4)});
  // Calls of `request` on a connection of its own to `port`.
  auto caller = [](uint16_t port, const std::string& request) {
    return [port, &request](int) {
      auto c = std::make_shared<std::expected<lib::hprose::Client, lib::Error>>(
          lib::hprose::Client::Dial("127.0.0.1", port));
      return [c, &request] {
        if (!*c) return false;
        auto reply = (*c)->RoundTrip(request);
        return reply && reply->find("total") != std::string::npos && (*reply)[0] == 'R';
      };
    };
  };
  const auto procedure = caller(server.port(), body);
  const std::string bare_body = body.substr(body.find('\0') + 1);
  const auto ceiling = caller(bare.port(), bare_body);
  auto floor = [&](int) {
    return [&db] {
      auto rows = db->Select(kRoomTotal, {int64_t{4}, int64_t{4}});
      return rows && rows->size() == 1;
    };
  };

  std::printf(
      "service and floor on cores %s, load generator on cores %s, %d rounds of %.1f s, "
      "%d connections / threads\n",
      server_cpus.c_str(), load_cpus.c_str(), rounds, seconds, kThreads);
  std::vector<double> proc_rates, floor_rates, ceiling_rates, ratios, ceiling_ratios;
  for (int r = 0; r < rounds; ++r) {
    // The three take turns at going first.
    double p = 0, f = 0, c = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          p = Rate(load_cpus, seconds, procedure);
          break;
        case 1:
          f = Rate(server_cpus, seconds, floor);
          break;
        case 2:
          c = Rate(load_cpus, seconds, ceiling);
          break;
      }
    }
    if (p < 0 || f < 0 || c < 0) {
      std::cerr << "a call failed in round " << r + 1 << "\n";
      return 1;
    }
    proc_rates.push_back(p);
    floor_rates.push_back(f);
    ceiling_rates.push_back(c);
    ratios.push_back(p / f);
    ceiling_ratios.push_back(c / f);
    std::printf(
        "round %d: Procedure %.0f calls/s, floor %.0f selects/s, ratio %.2f; bare server %.0f "
        "calls/s, ratio %.2f\n",
        r + 1, p, f, p / f, c, c / f);
  }
  std::printf(
      "median: Procedure %.0f calls/s, floor %.0f selects/s, ratio %.2f (target >= 0.60); the "
      "bare server with the same SELECT per call %.0f calls/s, ratio %.2f, Procedure at %.2f of "
      "it\n",
      bench::Median(proc_rates), bench::Median(floor_rates), bench::Median(ratios),
      bench::Median(ceiling_rates), bench::Median(ceiling_ratios),
      bench::Median(ceiling_rates) > 0 ? bench::Median(proc_rates) / bench::Median(ceiling_rates)
                                       : 0);
  server.CloseListener();
  bare.CloseListener();
  return 0;
}
