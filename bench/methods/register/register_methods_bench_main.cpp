// The registration methods' benchmark, all figures of one run:
// - GuestLogin of an existing guest through the service's whole call gate at 16 connections, beside
//   its statements (the account and the user rows by name and origin) run directly through the
//   SQL pool at 16 threads;
// - Register of new names at 16 connections with Kafka and the log service on, and with both off,
//   beside the user store's registration statements run directly through the SQL pool at 16
//   threads;
// - first, the statements one Register costs the database through the gate and in its floor,
//   from the server's counters over 200 calls each.
//
//   bench_methods_register [--seconds S (2)] [--rounds N (3)] [--server-cpus 0-3]
//                          [--load-cpus 4-7] [--fake-cpus CPUS (the load cores)]
//   bench_methods_register serve DBNAME [KAFKA SLS]   (started by the above)
//
// MariaDB comes from KOVO_TEST_MYSQL (run.sh starts one of its own, on cores of its own). The
// servers run as children pinned to the server cores, and so do the floors' threads, which run
// in this process; the load generator runs on the load cores, the Kafka mock cluster
// (tools/fakekafka) and the fake log service on the fake cores. The fakes stand for peers on other
// machines: on the load cores they take processor time from the load generator in the runs with
// the events on only (about 40 us per Register between them).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/child.h"
#include "bench/common/fake_sls.h"
#include "bench/common/pin.h"
#include "internal/app/server/backends.h"
#include "internal/app/server/server.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/auth.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"
#include "internal/pkg/user/testing/store_test_support.h"
#include "lib/hprose/client.h"
#include "lib/hprose/server.h"
#include "shared/alisls/alisls.h"
#include "shared/utils/utils.h"
#include "tests/support/mariadb.h"

namespace {

using bench::Child;
using bench::StartChild;

using Clock = std::chrono::steady_clock;
using lib::hprose::Value;

constexpr char kApp[] = "bench";
constexpr char kKey[] = "bench-app-key";
using bench::kSlsId;
using bench::kSlsSecret;
constexpr char kPassword[] = "00112233445566778899AABBCCDDEEFF";
constexpr int kConns = 16;

std::shared_ptr<kovo::cfg::Config> BenchConfig(const std::string& dbname) {
  auto server = tests::support::ServerFromEnv();
  if (!server) {
    std::cerr << tests::support::kNoServer << "\n";
    std::exit(1);
  }
  server->dbname = dbname;
  auto config = std::make_shared<kovo::cfg::Config>();
  kovo::app::App app;
  app.Name = "Bench";
  app.Key = kKey;
  app.Actions = {"all"};
  config->Apps[kApp] = app;
  config->Server.Port = "0";
  config->Server.SlowAPILimit = 100000;
  config->Server.DisplaySlowLog = false;
  config->Server.DefaultUserFrom = 3;
  kovo::cfg::dbConfig main = kovo::user::MainDBConfig(*server);
  main.MaxConnection = kConns;
  main.MaxIdleConnection = kConns;
  config->Server.MainDB = main;
  return config;
}

int Serve(const std::string& dbname, const std::string& kafka, const std::string& sls_endpoint) {
  auto config = BenchConfig(dbname);
  if (!kafka.empty()) {
    config->Server.Kafka = kovo::cfg::kafkaConfig{};
    config->Server.Kafka->Brokers = {kafka};
    config->Server.WriteKafka = true;
  }
  if (!sls_endpoint.empty()) {
    const shared::alisls::Config sls = bench::FakeSlsConfig(sls_endpoint);
    config->Server.LogProject = kovo::cfg::slsConfig{sls.Name, sls.Endpoint, sls.AccessKeyID,
                                                     sls.AccessKeySecret, sls.Source};
  }
  kovo::cfg::Store(config);
  auto dbs = kovo::cfg::OpenDatabases(*config);
  if (!dbs) {
    std::cerr << "cannot open the main database\n";
    return 1;
  }
  kovo::funcs::Gate gate(
      kovo::env::Gate, {kovo::cfg::Data, kovo::funcs::CallLogInto(nullptr), kovo::cfg::Generation});
  // The back ends the registrations reach: the databases, the product lookup, the log-service
  // project, the Kafka writer and the phone-risk operations (without a risk service).
  kovo::server::Backends backends;
  backends.databases = std::move(*dbs);
  backends.products = std::make_unique<kovo::funcs::ProductLookup>(
      [dbs = backends.databases.get()] { return dbs->web; });
  if (!sls_endpoint.empty()) {
    backends.log_project = shared::alisls::NewProject(bench::FakeSlsConfig(sls_endpoint));
  }
  auto writer = kovo::user::OpenKafkaWriter(*config);
  if (!writer) {
    std::cerr << writer.error().text() << "\n";
    return 1;
  }
  backends.kafka = std::move(*writer);
  backends.phone_risk =
      std::make_unique<kovo::user::PhoneRisk>(nullptr, backends.main_db(), nullptr);
  lib::hprose::Server server("tcp4://127.0.0.1:0");
  gate.Install(server);
  server.SetErrorDelay(std::chrono::milliseconds(0));
  kovo::server::bindAPI(server, gate, backends);
  if (auto ok = server.Open(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  std::cout << "PORT " << server.port() << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  backends.kafka->Close();
  if (backends.log_project) backends.log_project->CloseProducer();
  return 0;
}

struct Result {
  double per_s = 0;
  bool failed = false;
};

// `threads` workers run `work(worker, i)` (true: done right) as often as they can; the rate over
// `seconds` after a short warm-up. With `cpus`, the workers run on those cores only.
Result Measure(int threads, double seconds, const std::function<bool(int, int64_t)>& work,
               const std::string& cpus = "") {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::atomic<int64_t>> counts(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      if (!cpus.empty() && !bench::PinToCpus(cpus))
        std::fprintf(stderr, "could not pin a floor thread\n");
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (!work(t, i)) {
          failed = true;
          return;
        }
        counts[t].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  auto sum = [&] {
    int64_t n = 0;
    for (auto& c : counts) n += c.load(std::memory_order_relaxed);
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t n0 = sum();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t n1 = sum();
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : pool) t.join();
  return {(n1 - n0) / std::chrono::duration<double>(t1 - t0).count(), failed.load()};
}

std::string SignedPrefix() {
  const std::string ts = "1700000000";
  return std::string(kApp) + "|" + ts + "|" +
         shared::utils::Md5Sum(std::string(kApp) + "&" + ts + "&" + kKey) + std::string(1, '\0');
}

// Calls at kConns half-duplex connections; `body(conn, i)` is the i-th request of a connection,
// `ok(reply)` checks its reply body.
Result LoadRPC(uint16_t port, double seconds, const std::function<std::string(int, int64_t)>& body,
               const std::function<bool(const std::string&)>& ok) {
  std::vector<std::unique_ptr<lib::hprose::Client>> clients;
  for (int i = 0; i < kConns; ++i) {
    auto c = lib::hprose::Client::Dial("127.0.0.1", port);
    if (!c) return {0, true};
    clients.push_back(std::make_unique<lib::hprose::Client>(std::move(*c)));
  }
  const std::string prefix = SignedPrefix();
  return Measure(kConns, seconds, [&](int t, int64_t i) {
    auto reply = clients[t]->RoundTrip(prefix + body(t, i));
    if (!reply || !ok(*reply)) {
      std::cerr << "bad reply: " << (reply ? *reply : reply.error().text()) << "\n";
      return false;
    }
    return true;
  });
}

std::string RegisterBody(const std::string& name) {
  return lib::hprose::EncodeCall(
      "Register", {Value::Map({{Value::String("username"), Value::String(name)},
                               {Value::String("nickname"), Value::String("bench")},
                               {Value::String("password"), Value::String(kPassword)},
                               {Value::String("devicecode"), Value::String("bench-device")}})});
}

// The server's statement counters (Questions and the nonzero Com_* but the status reads).
std::map<std::string, int64_t> StatementCounts(shared::db::Database* db) {
  std::map<std::string, int64_t> out;
  if (!db) return out;
  auto rows = db->Select(
      "SHOW GLOBAL STATUS WHERE Variable_name = 'Questions' OR "
      "(Variable_name LIKE 'Com\\_%' AND Variable_name <> 'Com_show_status')");
  if (!rows) return out;
  for (const auto& row : *rows) {
    const int64_t n = row.GetInt64("Value");
    if (n != 0) out[row.Get("Variable_name")] = n;
  }
  return out;
}

// What `calls` runs of `call` cost the database, per run: "Questions 8.0 (Com_insert 4.0, ...)".
// The service's other connections are idle meanwhile, so the counters are the calls' own.
std::string StatementsPerCall(shared::db::Database* db, int calls,
                              const std::function<bool(int)>& call) {
  const auto before = StatementCounts(db);
  for (int i = 0; i < calls; ++i) {
    if (!call(i)) return "failed";
  }
  const auto after = StatementCounts(db);
  auto per = [&](const std::string& key) {
    auto a = after.find(key);
    auto b = before.find(key);
    int64_t d = (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    if (key == "Questions") --d;  // the second status read
    return static_cast<double>(d) / calls;
  };
  char buf[64];
  std::snprintf(buf, sizeof buf, "Questions %.2f (", per("Questions"));
  std::string out = buf;
  bool first = true;
  for (const auto& [key, n] : after) {
    if (key == "Questions" || per(key) < 0.005) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.2f", first ? "" : ", ", key.c_str() + 4, per(key));
    out += buf;
    first = false;
  }
  return out + ")";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve" && (args.size() == 2 || args.size() == 4)) {
    return Serve(args[1], args.size() == 4 ? args[2] : "", args.size() == 4 ? args[3] : "");
  }
  const std::vector<std::string> split = bench::SplitCpus({1, 1});
  const bench::RunFlags run = bench::ReadRunFlags(args, {2, 3, split[0], split[1]});
  const double seconds = run.seconds;
  const int rounds = run.rounds;
  const std::string& server_cpus = run.server_cpus;
  const std::string& load_cpus = run.load_cpus;
  std::string fake_cpus = load_cpus;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--fake-cpus") fake_cpus = args[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  if (!bench::PinToCpus(load_cpus)) std::fprintf(stderr, "could not pin the load generator\n");
  const std::string self = argv[0];
  const std::string build = self.substr(0, self.rfind('/') + 1) + "../../../";
  const std::string fake_sls = build + "tests/fakes/sls/fake_sls";
  const std::string fake_kafka = build + "tools/fakekafka/fakekafka";

  auto server = tests::support::ServerFromEnv();
  if (!server) {
    std::cerr << tests::support::kNoServer << "\n";
    return 1;
  }
  auto db = kovo::user::CreateStoreDatabase(*server, /*with_users=*/false);
  if (!db) {
    std::cerr << db.error().text() << "\n";
    return 1;
  }
  const std::string dbname = (*db)->name();
  // The floors run in this process on a pool of the same size as the service's.
  kovo::cfg::Store(BenchConfig(dbname));
  auto dbs = kovo::cfg::OpenDatabases(*kovo::cfg::Data());
  if (!dbs) {
    std::cerr << "cannot open the main database\n";
    return 1;
  }
  shared::db::Database* const main_db = (*dbs)->main.get();
  const std::string tag = std::to_string(getpid());
  std::atomic<int64_t> serial{0};
  auto new_name = [&](const char* kind) {
    return std::string(kind) + tag + "_" + std::to_string(serial.fetch_add(1));
  };

  std::printf(
      "server cores %s, load generator cores %s, Kafka and log service cores %s, %d rounds of "
      "%.1f s, %d connections (floors: %d threads)\n",
      server_cpus.c_str(), load_cpus.c_str(), fake_cpus.c_str(), rounds, seconds, kConns, kConns);
  {
    // Statements per call, the service beside its floor, before the timed rounds.
    Child off = StartChild(server_cpus, {self, "serve", dbname}, "PORT ");
    auto client = lib::hprose::Client::Dial("127.0.0.1", off.port);
    if (!client) {
      std::cerr << client.error().text() << "\n";
      return 1;
    }
    const std::string prefix = SignedPrefix();
    constexpr int kCalls = 200;
    const std::string rpc = StatementsPerCall(main_db, kCalls, [&](int) {
      auto reply = client->RoundTrip(prefix + RegisterBody(new_name("count")));
      return reply && reply->find("s2\"ok\"}") != std::string::npos;
    });
    const std::string floor = StatementsPerCall(main_db, kCalls, [&](int) {
      shared::db::SBValues values{{"username", new_name("countfloor")},
                                  {"nickname", "bench"},
                                  {"password", kPassword},
                                  {"devicecode", "bench-device"},
                                  {"userfrom", int64_t{3}},
                                  {"sex", int64_t{1}},
                                  {"avatarid", int64_t{1}}};
      return kovo::user::Register(main_db, kovo::user::PhoneRisk(nullptr, main_db, nullptr),
                                  nullptr, nullptr, values, 0)
          .has_value();
    });
    off.Stop();
    std::printf("statements per Register: via gate %s\n", rpc.c_str());
    std::printf("statements per Register: floor    %s\n", floor.c_str());
  }
  std::vector<double> login_rpc, login_floor, reg_on, reg_off, reg_floor;
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    Child kafka = StartChild(fake_cpus, {fake_kafka, "-topics", "register,login2"}, "bootstrap ");
    Child sls = StartChild(
        fake_cpus,
        {fake_sls, "--key-id", kSlsId, "--key-secret", kSlsSecret, "--keep-records", "no"},
        "listening on ");
    Child off = StartChild(server_cpus, {self, "serve", dbname}, "PORT ");
    Child on =
        StartChild(server_cpus, {self, "serve", dbname, kafka.endpoint, sls.endpoint}, "PORT ");

    // One guest whose login every GuestLogin asks for.
    auto guest_client = lib::hprose::Client::Dial("127.0.0.1", off.port);
    std::string guest;
    if (guest_client) {
      auto reply = guest_client->RoundTrip(
          SignedPrefix() +
          lib::hprose::EncodeCall(
              "RegisterGuest", {Value::Map({{Value::String("nickname"), Value::String("g")},
                                            {Value::String("devicecode"), Value::String("gd")}})}));
      auto items = reply ? lib::hprose::DecodeReply(*reply)
                         : std::expected<std::vector<lib::hprose::ReplyItem>, lib::Error>{};
      if (items && !items->empty() && (*items)[0].ok && (*items)[0].result.IsList()) {
        guest = (*items)[0].result.items()[0].text();
      }
    }
    if (guest.empty()) {
      std::cerr << "no guest registered\n";
      return 1;
    }
    const std::string login = lib::hprose::EncodeCall(
        "GuestLogin", {Value::String(guest), Value::String("gd"), Value::Int(1)});
    const Result lr = LoadRPC(
        off.port, seconds, [&](int, int64_t) { return login; },
        [](const std::string& b) { return b.rfind("Ra2{s2\"ok\"", 0) == 0; });
    // The floors run on the service's cores, where the service runs the same statements.
    const Result lf = Measure(
        kConns, seconds,
        [&](int, int64_t) {
          return kovo::user::GetDBUserDataByName(main_db, guest, {1}).size() == 1;
        },
        server_cpus);
    auto registered = [](const std::string& b) { return b.find("s2\"ok\"}") != std::string::npos; };
    // Events on and off take turns at going first.
    Result on_r, off_r;
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        on_r = LoadRPC(
            on.port, seconds, [&](int, int64_t) { return RegisterBody(new_name("on")); },
            registered);
      } else {
        off_r = LoadRPC(
            off.port, seconds, [&](int, int64_t) { return RegisterBody(new_name("off")); },
            registered);
      }
    }
    const Result rf = Measure(
        kConns, seconds,
        [&](int, int64_t) {
          shared::db::SBValues values{
              {"username", new_name("floor")}, {"nickname", "bench"},    {"password", kPassword},
              {"devicecode", "bench-device"},  {"userfrom", int64_t{3}}, {"sex", int64_t{1}},
              {"avatarid", int64_t{1}}};
          return kovo::user::Register(main_db, kovo::user::PhoneRisk(nullptr, main_db, nullptr),
                                      nullptr, nullptr, values, 0)
              .has_value();
        },
        server_cpus);
    on.Stop();
    off.Stop();
    sls.Stop();
    kafka.Stop();
    failed = failed || lr.failed || lf.failed || on_r.failed || off_r.failed || rf.failed;
    login_rpc.push_back(lr.per_s);
    login_floor.push_back(lf.per_s);
    reg_on.push_back(on_r.per_s);
    reg_off.push_back(off_r.per_s);
    reg_floor.push_back(rf.per_s);
    std::printf(
        "round %d: GuestLogin %.0f/s (floor %.0f/s); Register events on %.0f/s, off %.0f/s "
        "(floor %.0f/s)\n",
        r + 1, lr.per_s, lf.per_s, on_r.per_s, off_r.per_s, rf.per_s);
    std::fflush(stdout);
  }
  auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return Median(out);
  };
  std::printf("GuestLogin via gate / its statements direct:         %.3f (target 0.60)\n",
              ratios(login_rpc, login_floor));
  std::printf("Register events on via gate / store statements direct: %.3f (target 0.80)\n",
              ratios(reg_on, reg_floor));
  std::printf("Register events off via gate / store statements direct: %.3f\n",
              ratios(reg_off, reg_floor));
  std::printf("Register events on / events off:                       %.3f (target 0.80)\n",
              ratios(reg_on, reg_off));
  std::printf(
      "medians per second: GuestLogin %.0f, floor %.0f; Register on %.0f, off %.0f, floor %.0f%s\n",
      Median(login_rpc), Median(login_floor), Median(reg_on), Median(reg_off), Median(reg_floor),
      failed ? "  (errors)" : "");
  return failed ? 1 : 0;
}
