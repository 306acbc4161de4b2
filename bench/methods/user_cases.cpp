// Cases of the user-record and data operation methods:
// - UserInfoNoLoginData of a cached user at 16 connections, beside signed AesEncryptStr;
// - UserInfo of an online user (record from the cache, "/user/getinfo" and "/user" to the fake
//   hall server) at 16 connections, beside a bare platform client making the same two requests
//   over one gateway link of its own with 16 callers;
// - offline OpDataX money changes (+1 of id 15) on 64 distinct users and on one hot user at 16
//   connections, beside the row-lock floor: the same work without the service (Redis SET NX EX
//   and compare-and-delete of the lock key, the user-row SELECT, the offline-row INSERT) at the
//   same concurrency. Afterwards every user's value (stored plus pending rows) is read back and
//   must equal its start plus the changes answered "ok". Before the floor and before the
//   service run the pending rows are applied to the users' Money and removed, as the settling
//   job does in production, so that both start without a backlog of earlier rounds.
// - online OpDataX money changes (+1 of id 15) on 64 users online on the fake hall server and on
//   one hot online user, beside the bare "/user/opdata" change at the same concurrency; the money
//   the fake holds is read back over its control port and checked the same way.
// - both OpDataX cases also against their ceiling: a bare server whose method makes every peer
//   round trip of one change in the service's order (see OpDataCeilingOnce), its changes checked
//   like the service's.
// - "OpDataX Kafka down" (only when picked by name: it needs the events on and the broker's
//   process): the same offline changes on 64 users with the Kafka events on, the broker up and
//   then down (tools/fakekafka's SIGUSR1 and SIGUSR2) with the producer's queue full; the p99 of
//   the run with the broker down beside that of the run with it up (the ratio: down over up).
//
// run.sh seeds the users: 10001 (online on the fake platform), 600200 (cached), 600001-600064
// and 600100 (offline, Money 0), 600301-600364 and 600400 (brought online here).
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "bench/common/one_gateway.h"
#include "bench/methods/bare_server.h"
#include "bench/methods/methods_bench.h"
#include "lib/hprose/client.h"
#include "lib/redis/redis.h"
#include "pkg/platformsdk/define/define.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/alisls/alisls.h"
#include "shared/db/db.h"
#include "shared/gprotocol/socket.h"
#include "shared/gprotocol/uuid.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/mariadb.h"

namespace bench::methods {
namespace {

namespace gp = shared::gprotocol;
namespace fp = tests::fakes::platform;
namespace h = kovo::platformsdk::handler;
using lib::hprose::Value;
using Clock = std::chrono::steady_clock;

constexpr int kConns = 16;
constexpr uint32_t kOnlineUser = 10001;
constexpr char kOnlineSession[] = "11270000112700001127000011270000";
constexpr uint64_t kCachedUser = 600200;
constexpr uint64_t kFirstUser = 600001;  // 64 users from here
constexpr int kUsers = 64;
constexpr uint64_t kHotUser = 600100;

std::string Call(std::string_view name, const std::vector<Value>& args) {
  return lib::hprose::EncodeCall(name, args);
}

// A client of the benchmark's Redis, database `db`, with a connection for each connection of
// the load.
std::expected<std::unique_ptr<lib::redis::Client>, lib::Error> RedisClient(const Env& env,
                                                                           int64_t db) {
  lib::redis::Options options;
  options.addr = env.redis_addr;
  options.database = db;
  options.pool_size = kConns;
  return lib::redis::Client::New(options);
}

// The cached lookup's one Redis round trip, as the service makes it: the lock key through `lock`
// and the cached record through `cache` in one write on one connection. Answers the cached bytes
// ("null" for none).
std::expected<std::string, lib::Error> CachedRead(lib::redis::Client& lock,
                                                  lib::redis::Client& cache, uint64_t id) {
  const std::string key = std::to_string(id);
  auto [held, record] = lib::redis::Client::GetBoth(lock, key, cache, key);
  if (!held) return std::unexpected(held.error());
  if (!record) return std::unexpected(record.error());
  return record->value_or("null");
}

// --- UserInfoNoLoginData ------------------------------------------------------------------------

std::vector<Figure> NoLoginData(const Env& env) {
  const std::string body = Call("UserInfoNoLoginData", {Value::Int(kCachedUser)});
  RunLoad(env, 1, [&](int, int64_t) { return body; });  // the first call fills the cache
  const Load floor = AesFloor(env, kConns);
  const Load load = RunLoad(
      env, kConns, [&](int, int64_t) { return body; },
      [](const std::string& r) { return r == "Rs4\"null\"z" ? "null" : "ok"; });
  Figure f{"UserInfoNoLoginData, cached user, 16 conns", load.calls_per_s, floor.calls_per_s};
  f.note = "floor: signed AesEncryptStr of 16 bytes; target 0.70";
  if (load.kinds.contains("null") || load.failures) f.note += "; UNEXPECTED null or failures";
  std::vector<Figure> figures{f};
  // The ceiling: the lookup's one Redis round trip.
  auto lock = RedisClient(env, env.lock_db);
  auto cache = RedisClient(env, 0);
  if (!lock || !cache) return figures;
  auto bare = BareServer::Start(env, "UserInfoNoLoginData", [&lock, &cache](uint64_t id) {
    return CachedRead(**lock, **cache, id);
  });
  if (!bare) return figures;
  const Load ceiling = RunLoad(
      bare->At(env), kConns, [&](int, int64_t) { return body; },
      [](const std::string& r) { return r.starts_with("Rs") && r != "Rs4\"null\"z" ? "ok" : "x"; });
  AddCeiling(figures, "the same Redis round trip", ceiling, floor.calls_per_s, load.calls_per_s,
             ceiling.kinds.contains("x"));
  return figures;
}

// The threads of process `pid` now; 0 when they cannot be read.
int ThreadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// UserInfoNoLoginData of the cached user at 256 and 1,024 connections beside its ceiling (the
// same Redis round trip on a bare server at as many connections): calls/s, p50 and p99 of both.
// The service's p99 should stay within ten times its p50 and twice the ceiling's p99. Then the
// service's threads: before, right after the runs, and once the threads the calls took have
// been idle long enough to end (polled for at most 90 s).
std::vector<Figure> NoLoginDataManyConns(const Env& env) {
  const int threads_before = env.service_pid > 0 ? ThreadsOf(env.service_pid) : 0;
  const std::string body = Call("UserInfoNoLoginData", {Value::Int(kCachedUser)});
  RunLoad(env, 1, [&](int, int64_t) { return body; });  // the first call fills the cache
  auto lock = RedisClient(env, env.lock_db);
  auto cache = RedisClient(env, 0);
  if (!lock || !cache) return {};
  auto bare = BareServer::Start(env, "UserInfoNoLoginData", [&lock, &cache](uint64_t id) {
    return CachedRead(**lock, **cache, id);
  });
  if (!bare) return {};
  auto classify = [](const std::string& r) {
    return r.starts_with("Rs") && r != "Rs4\"null\"z" ? "ok" : "x";
  };
  std::vector<Figure> figures;
  for (const int conns : {256, 1024}) {
    const std::string n = std::to_string(conns) + " conns";
    const Load ceiling = RunLoad(
        bare->At(env), conns, [&](int, int64_t) { return body; }, classify);
    const Load load = RunLoad(
        env, conns, [&](int, int64_t) { return body; }, classify);
    Figure rate{"UserInfoNoLoginData, cached user, " + n, load.calls_per_s, ceiling.calls_per_s};
    rate.note = "floor: the bare server's Redis round trip at as many connections";
    if (load.kinds.contains("x") || load.failures || ceiling.kinds.contains("x") ||
        ceiling.failures) {
      rate.note += "; UNEXPECTED answers or failures";
    }
    figures.push_back(rate);
    figures.push_back(
        Figure{"  p50, against the bare server's", load.p50_us, ceiling.p50_us, "us"});
    Figure p99{"  p99, against the bare server's", load.p99_us, ceiling.p99_us, "us"};
    char tail[64];
    std::snprintf(tail, sizeof tail, "target 2; the service's p99 over its p50 %.1f (target 10)",
                  load.p50_us > 0 ? load.p99_us / load.p50_us : 0.0);
    p99.note = tail;
    figures.push_back(p99);
  }
  if (env.service_pid > 0) {
    const int after = ThreadsOf(env.service_pid);
    const auto start = std::chrono::steady_clock::now();
    int now = after;
    while (now > threads_before + 16 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      now = ThreadsOf(env.service_pid);
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    figures.back().note += "; service threads " + std::to_string(threads_before) + " before, " +
                           std::to_string(after) + " after the runs, " + std::to_string(now) + " " +
                           std::to_string(waited.count()) + " s later";
  }
  return figures;
}

// --- UserInfo of an online user, beside a bare platform client ----------------------------------

using bench::OneGateway;

// A platform link of the benchmark's own over one gateway link, with its reader thread.
class BareLink {
 public:
  // Answers null when the gateway cannot be dialled.
  static std::unique_ptr<BareLink> Open(const Env& env) {
    auto fd = fp::Dial(env.gateway_port);
    if (!fd) {
      std::cerr << "dial the gateway: " << fd.error() << "\n";
      return nullptr;
    }
    int one = 1;
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto messages = std::make_shared<gp::MessageTable>();
    return std::unique_ptr<BareLink>(
        new BareLink(gp::Socket::NewSocket(*fd, messages), std::move(messages)));
  }
  ~BareLink() {
    socket_->Close();
    reader_.join();
  }
  // The two requests of one UserInfo of an online user; false when one failed.
  bool TwoRequests() {
    return engine_->Call("/user/getinfo", by_id_).ok() && engine_->Call("/user", live_).ok();
  }
  h::Result Call(std::string_view name, const h::Params& params,
                 const h::Opdata* opdata = nullptr) {
    return engine_->Call(name, params, opdata);
  }

 private:
  BareLink(gp::SocketPtr s, std::shared_ptr<gp::MessageTable> messages) : socket_(std::move(s)) {
    socket_->SetHeartbeatInterval(std::chrono::milliseconds(0));
    h::Settings settings;
    settings.req_timeout = std::chrono::seconds(5);
    engine_ = std::make_shared<h::Engine>(std::make_shared<OneGateway>(socket_), settings,
                                          std::move(messages));
    engine_->RegisterAll();
    kovo::platformsdk::define::TagLink(*socket_, engine_->Replies(), 1);
    socket_->SetFilter(std::make_shared<kovo::platformsdk::define::Filter>());
    reader_ = std::thread([s = socket_] { s->Run(); });
  }

  gp::SocketPtr socket_;
  std::shared_ptr<h::Engine> engine_;
  std::thread reader_;
  const h::Params by_id_{{"id", std::to_string(kOnlineUser)}};
  const h::Params live_{
      {"id", std::to_string(kOnlineUser)}, {"hallid", "5001"}, {"code", kOnlineSession}};
};

// The two requests of one UserInfo of an online user, from `callers` threads for env.seconds.
double BarePlatform(const Env& env, int callers) {
  auto link = BareLink::Open(env);
  if (!link) return 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failures{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!link->TwoRequests()) {
          if (failures++ == 0) std::cerr << "bare platform request failed\n";
        }
        done++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(env.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  return failures.load() ? 0 : static_cast<double>(done.load()) / took;
}

std::vector<Figure> OnlineUserInfo(const Env& env) {
  const std::string body = Call("UserInfo", {Value::Int(kOnlineUser)});
  const double floor = BarePlatform(env, kConns);
  const Load load = RunLoad(
      env, kConns, [&](int, int64_t) { return body; },
      [](const std::string& r) {
        return r.find("\"LoginData\":{") != std::string::npos ? "online" : "other";
      });
  Figure rate{"UserInfo, online user from the cache, 16 conns", load.calls_per_s, floor};
  rate.note = "floor: bare platform client, the same two requests, 16 callers; target 0.50";
  if (load.kinds.contains("other") || load.failures) rate.note += "; UNEXPECTED answers";
  Figure p99{"UserInfo, online user, p99", load.p99_us, 0, "us"};
  std::vector<Figure> figures{rate, p99};
  // The ceiling: the cached lookup's Redis round trip and the two platform requests per call.
  auto lock = RedisClient(env, env.lock_db);
  auto cache = RedisClient(env, 0);
  auto link = BareLink::Open(env);
  if (!lock || !cache || !link) return figures;
  auto bare = BareServer::Start(
      env, "UserInfo",
      [&lock, &cache, &link](uint64_t id) -> std::expected<std::string, lib::Error> {
        auto record = CachedRead(**lock, **cache, id);
        if (record && !link->TwoRequests()) return std::unexpected(lib::Error("platform"));
        return record;
      });
  if (!bare) return figures;
  const Load ceiling = RunLoad(bare->At(env), kConns, [&](int, int64_t) { return body; });
  AddCeiling(figures, "the Redis round trip and the two requests", ceiling, floor, load.calls_per_s,
             false);
  return figures;
}

// --- Offline OpDataX money, beside the row-lock floor -------------------------------------------

std::optional<shared::db::Settings> MainDB(const Env& env) {
  auto server = tests::support::ServerFromEnv();
  if (!server) return std::nullopt;
  server->dbname = env.dbname;
  server->max_conn = kConns + 4;
  server->max_idle = kConns + 4;
  return server;
}

// Money plus the pending offline rows of id 15, per user.
std::map<uint64_t, int64_t> Values(shared::db::Database& db, const std::vector<uint64_t>& users) {
  std::map<uint64_t, int64_t> out;
  for (uint64_t id : users) {
    auto row = db.SelectOne(
        "SELECT (SELECT Money FROM tusertable WHERE ID=?) + (SELECT COALESCE(SUM(value), 0) "
        "FROM web_tlogofflinepay WHERE userid=? AND dataid=15) AS v",
        {id, id});
    out[id] = row ? row->GetInt64("v") : -1;
  }
  return out;
}

// Applies the pending rows of id 15 to the users' Money and removes them, as the job that
// settles offline changes does, so that every measurement starts without a backlog. The service
// reads all of a user's pending rows on each change; rows left over from earlier runs and
// rounds would make each later one slower than the one before. The users' values (Money plus
// pending) stay as they were.
bool Settle(shared::db::Database& db, const std::vector<uint64_t>& users) {
  for (uint64_t id : users) {
    auto tx = db.Begin();
    if (!tx) return false;
    auto moved = (*tx)->Exec(
        "UPDATE tusertable SET Money = Money + (SELECT COALESCE(SUM(value), 0) FROM "
        "web_tlogofflinepay WHERE userid=? AND dataid=15) WHERE ID=?",
        {id, id});
    auto removed = (*tx)->Exec("DELETE FROM web_tlogofflinepay WHERE userid=?", {id});
    if (!moved || !removed || !(*tx)->Commit()) {
      std::cerr << "settle the pending rows of " << id << " failed\n";
      return false;
    }
  }
  return true;
}

// The work of one offline change without the service; false when the lock was busy.
bool RowLockOnce(lib::redis::Client& redis, shared::db::Database& db, uint64_t id) {
  const std::string key = std::to_string(id);
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  auto taken = redis.SetNX(key, stamp, std::chrono::seconds(5));
  if (!taken || !*taken) return false;
  (void)db.SelectOne("SELECT * FROM tusertable WHERE ID=?", {id});
  (void)db.Exec(
      "INSERT INTO web_tlogofflinepay (userid, dataid, `value`, `type`, ext, `options`, opfrom) "
      "VALUES (?, 15, 0, 'bench', 'bench', 0, 'floor')",
      {id});
  (void)redis.CompareAndDelete(key, stamp);
  return true;
}

// `fn(id)` from kConns threads for env.seconds, thread c on the users of its share (the users
// first + c, first + c + 16, ... of the 64, in turn) or all on `hot`: successes per second.
double PartitionedRate(const Env& env, uint64_t first, std::optional<uint64_t> hot,
                       const std::function<bool(uint64_t)>& fn) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kConns; ++c) {
    threads.emplace_back([&, c] {
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const uint64_t id = hot ? *hot : first + (c + kConns * (i % (kUsers / kConns)));
        if (fn(id)) done++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(env.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

double RowLockFloor(const Env& env, shared::db::Database& db, bool hot) {
  auto redis = RedisClient(env, env.lock_db);
  if (!redis) return 0;
  return PartitionedRate(env, kFirstUser, hot ? std::optional(kHotUser) : std::nullopt,
                         [&](uint64_t id) { return RowLockOnce(**redis, db, id); });
}

// --- The ceiling of OpDataX: every peer round trip of one change --------------------------------
//
// One money change (+1 of id 15, no deduction, options 0, one extra text) costs the service, in
// this order: the lock's first poll and the cached record (one Redis round trip; the polls 100 ms
// apart while the lock is held; on a miss the record's three statements and the cache write),
// the login data ("/user/getinfo"; for an online user also "/user"), the lock (SET NX EX; while
// it is held, a GET of its stamp and a pause of 100 ms, up to 11 tries), the "prop_query" record,
// the stored values (the money columns, then the pending offline rows) and the offline row, or
// for an online user the hall server's read and change ("/user/opdata" with 0, then with the
// amount), the "prop" record, and the unlock (compare-and-delete). The records go to the log
// service through a producer like the service's; the Kafka events are off in these runs, for the
// service as for the ceiling.

constexpr auto kPause = std::chrono::milliseconds(100);
constexpr int kTries = 11;
constexpr int64_t kLifetimeNs = 5'000'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Fresh(const lib::redis::GetResult& held) {
  if (!held || !*held) return false;
  int64_t stamp = 0;
  const std::string& text = **held;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
  return ec == std::errc() && end == text.data() + text.size() && stamp > NowNs() - kLifetimeNs;
}

// The peers of the ceiling, on clients of its own.
struct OpDataPeers {
  std::unique_ptr<lib::redis::Client> lock, cache;
  shared::db::Database* db = nullptr;
  std::unique_ptr<BareLink> link;
  std::shared_ptr<shared::alisls::Project> sls;  // null when the run has no log service
  std::atomic<int64_t> misses{0};
};

// Null when a peer cannot be reached.
std::unique_ptr<OpDataPeers> OpenPeers(const Env& env, shared::db::Database& db) {
  auto peers = std::make_unique<OpDataPeers>();
  auto lock = RedisClient(env, env.lock_db);
  auto cache = RedisClient(env, 0);
  if (!lock || !cache) return nullptr;
  peers->lock = std::move(*lock);
  peers->cache = std::move(*cache);
  peers->db = &db;
  peers->link = BareLink::Open(env);
  if (!peers->link) return nullptr;
  if (!env.sls_endpoint.empty()) {
    shared::alisls::Config config;
    config.Name = "kovo";
    config.Endpoint = env.sls_endpoint;
    config.AccessKeyID = "bench";
    config.AccessKeySecret = "bench";
    peers->sls = shared::alisls::NewProject(config);
  }
  return peers;
}

// A record of the change with the fields the service's records carry.
void SendRecord(OpDataPeers& p, std::string_view store, uint64_t id, bool online, int64_t before) {
  if (!p.sls) return;
  std::map<std::string, std::string> r{{"uuid", "0123456789abcdef0123456789abcdef"},
                                       {"userid", std::to_string(id)},
                                       {"app_id", "0"},
                                       {"channel_id", "0"},
                                       {"region", "0"},
                                       {"devicecode", ""},
                                       {"app", "bench"},
                                       {"type", "bench"},
                                       {"time", "2024-05-06 07:08:09"},
                                       {"ip", "127.0.0.1"},
                                       {"options", "0"},
                                       {"ext", "bench"}};
  if (store == "prop") {
    r["is_online"] = online ? "1" : "0";
    r["dataid"] = "15";
    r["value"] = "1";
    r["before"] = std::to_string(before);
    r["after"] = std::to_string(before + 1);
  } else {
    r["data"] = "{\"15\":1}";
  }
  (void)p.sls->Insert(store, "kovo", r);
}

// The peer work of one change of `id` (see above): "ok", "user not exist" (the lock held through
// the lookup's polls), "failed to add oplock", or the step that failed.
std::string OpDataCeilingOnce(OpDataPeers& p, uint64_t id) {
  const std::string key = std::to_string(id);
  auto [held, record] = lib::redis::Client::GetBoth(*p.lock, key, *p.cache, key);
  if (Fresh(held)) {
    bool free = false;
    for (int i = 1; i < kTries && !free; ++i) {
      std::this_thread::sleep_for(kPause);
      free = !Fresh(p.lock->Get(key));
    }
    if (!free) {
      std::this_thread::sleep_for(kPause);
      return "user not exist";
    }
    record = p.cache->Get(key);
  }
  if (!record) return "redis";
  if (!*record) {
    // A miss: the record's statements, and a copy into the cache under a key of the ceiling's
    // own (the service must never read it).
    p.misses++;
    (void)p.db->SelectOne("SELECT * FROM tusertable WHERE ID=?", {id});
    (void)p.db->SelectOne(
        "SELECT RegDate, RegIP, SpreadID, IDCard, Email, MobilePhone, HomePage AS source, "
        "RealName, City, FirstMobilePhone, FirstEmail FROM tusertableex WHERE UserID=?",
        {id});
    (void)p.db->SelectOne(
        "SELECT SUM(IF(dataid=14,`value`,0)) AS BankMoney, SUM(IF(dataid=15,`value`,0)) AS "
        "Money, SUM(IF(dataid=16,`value`,0)) AS Lottery, SUM(IF(dataid=17,`value`,0)) AS "
        "XZMoney FROM web_tlogofflinepay WHERE userid=?",
        {id});
    (void)p.cache->Set("ceiling:" + key, std::string(600, 'x'), std::chrono::seconds(60));
  }
  h::Result login = p.link->Call("/user/getinfo", {{"id", key}});
  const auto* reply = std::get_if<h::RespLoginData>(&login.value);
  const bool online = login.ok() && reply != nullptr;
  h::Params at;
  if (online) {
    gp::UUID session;
    session.bytes = reply->Session;
    at = {{"id", key}, {"code", session.Str()}, {"hallid", std::to_string(reply->HallServer)}};
    if (!p.link->Call("/user", {{"id", key}, {"hallid", at["hallid"]}, {"code", at["code"]}})
             .ok()) {
      return "platform";
    }
  } else if (!login.err || !login.err->text().ends_with("user not exist")) {
    return "platform";
  }
  int64_t stamp = 0;
  bool taken = false;
  for (int i = 0; i < kTries && !taken; ++i) {
    stamp = NowNs();
    auto set = p.lock->SetNX(key, std::to_string(stamp), std::chrono::seconds(5));
    taken = set && *set;
    if (!taken && set && Fresh(p.lock->Get(key))) std::this_thread::sleep_for(kPause);
  }
  if (!taken) return "failed to add oplock";
  SendRecord(p, "prop_query", id, online, 0);
  int64_t before = 0;
  bool changed = false;
  if (online) {
    const h::Opdata zero{{15, 0}}, one{{15, 1}};
    h::Result read = p.link->Call("/user/opdata", at, &zero);
    if (const auto* values = std::get_if<h::RespOpdata>(&read.value); read.ok() && values) {
      before = values->contains(15) ? values->at(15) : 0;
      changed = p.link->Call("/user/opdata", at, &one).ok();
    }
  } else {
    auto money = p.db->SelectOne(
        "SELECT id, Money, BankMoney, XZMoney, Lottery, Prestige, VIPValue FROM tusertable "
        "WHERE ID=?",
        {id});
    auto pending =
        p.db->Select("SELECT dataid, value FROM web_tlogofflinepay WHERE userid=?", {id});
    if (money && pending) {
      before = money->GetInt64("Money");
      changed = p.db->Exec(
                        "INSERT INTO web_tlogofflinepay (userid, dataid, `value`, `type`, ext, "
                        "`options`, opfrom) VALUES (?, 15, 1, 'bench', 'bench', 0, 'kovo')",
                        {id})
                    .has_value();
    }
  }
  if (changed) SendRecord(p, "prop", id, online, before);
  (void)p.lock->CompareAndDelete(key, std::to_string(stamp));
  return changed ? "ok" : "failed";
}

// The answer's message: the first text of the reply.
std::string Message(const std::string& r) {
  const size_t q = r.find('"');
  const size_t e = q == std::string::npos ? q : r.find('"', q + 1);
  return e == std::string::npos ? "?" : r.substr(q + 1, e - q - 1);
}

std::string OpDataBody(uint64_t id) {
  return Call("OpDataX", {Value::String("bench"), Value::Int(static_cast<int64_t>(id)),
                          Value::Map({{Value::Int(15), Value::Int(1)}}), Value::Int(0),
                          Value::List({Value::String("bench")})});
}

// The note of a run of changes: its answers' shares and the money check; `grown` is how much the
// users' values grew, which must equal the changes answered "ok".
std::string ChangeNote(const Load& load, int64_t grown, const char* what) {
  std::string note;
  for (const auto& [kind, n] : load.kinds) {
    char share[96];
    std::snprintf(
        share, sizeof share, "; %s %.1f%%", kind.c_str(),
        100.0 * static_cast<double>(n) / static_cast<double>(std::max<int64_t>(1, load.calls)));
    note += share;
  }
  const int64_t oks = load.kinds.contains("ok") ? load.kinds.at("ok") : 0;
  note += grown == oks ? "; read-back equals start + ok" : "; READ-BACK MISMATCH";
  if (grown != oks) {
    std::cerr << what << ": read-back: values grew by " << grown << ", ok answers " << oks << "\n";
  }
  if (load.failures) note += "; FAILED CALLS";
  return note;
}

// The two figures of an OpDataX ceiling with the money check of the ceiling's own run.
void AddOpDataCeiling(std::vector<Figure>& out, const Load& ceiling, int64_t grown, double floor,
                      double service, int64_t misses) {
  bool unexpected = false;
  for (const auto& [kind, n] : ceiling.kinds) {
    unexpected =
        unexpected || (kind != "ok" && kind != "user not exist" && kind != "failed to add oplock");
  }
  AddCeiling(out, "every round trip of the change", ceiling, floor, service, unexpected);
  Figure& c = out[out.size() - 2];
  c.note += ChangeNote(ceiling, grown, "ceiling");
  if (misses) c.note += "; cache misses " + std::to_string(misses);
}

// Processor time per call of the service's run and of the ceiling's. The ceiling's runs in this
// process beside the load generator, whose own time per call (this process's time during the
// service's run) is taken off.
struct CallCpu {
  double service_s = 0, load_s = 0;  // over the service's run
  double ceiling_s = 0;              // this process over the ceiling's run
};

void AddCpuFigures(std::vector<Figure>& out, const CallCpu& cpu, const Load& service,
                   const Load& ceiling) {
  if (service.calls == 0 || ceiling.calls == 0) return;
  const double load_us = 1e6 * cpu.load_s / static_cast<double>(service.calls);
  out.push_back(Figure{"  service processor time per call",
                       1e6 * cpu.service_s / static_cast<double>(service.calls), 0, "us"});
  out.push_back(Figure{"  bare server processor time per call",
                       1e6 * cpu.ceiling_s / static_cast<double>(ceiling.calls) - load_us, 0,
                       "us"});
  out.back().note = "this process's time less the load generator's";
}

std::vector<Figure> OfflineOpDataX(const Env& env) {
  auto settings = MainDB(env);
  if (!settings) {
    std::cerr << "KOVO_TEST_MYSQL is not set\n";
    return {};
  }
  auto db = shared::db::Database::Open(*settings);
  if (!db) {
    std::cerr << "open the main database: " << db.error().text() << "\n";
    return {};
  }
  auto peers = OpenPeers(env, **db);
  std::vector<Figure> out;
  for (bool hot : {false, true}) {
    std::vector<uint64_t> users;
    if (hot) {
      users = {kHotUser};
    } else {
      for (int i = 0; i < kUsers; ++i) users.push_back(kFirstUser + static_cast<uint64_t>(i));
    }
    if (!Settle(**db, users)) return {};
    const double floor = RowLockFloor(env, **db, hot);
    if (!Settle(**db, users)) return {};
    const auto start = Values(**db, users);
    // Connection c works on the users c, c+16, c+32, c+48 in turn: no two connections share one
    // of the 64 users; on the hot user all 16 meet.
    const auto body = [&](int c, int64_t i) {
      return OpDataBody(hot ? kHotUser : kFirstUser + (c + kConns * (i % (kUsers / kConns))));
    };
    CallCpu cpu;
    const double svc0 = ProcessCpuSeconds(env.service_pid), self0 = ProcessCpuSeconds(0);
    const Load load = RunLoad(env, kConns, body, Message);
    cpu.service_s = ProcessCpuSeconds(env.service_pid) - svc0;
    cpu.load_s = ProcessCpuSeconds(0) - self0;
    const auto end = Values(**db, users);
    int64_t grown = 0;
    for (uint64_t id : users) grown += end.at(id) - start.at(id);
    Figure f{hot ? "OpDataX offline money, one hot user, 16 conns"
                 : "OpDataX offline money, 64 users, 16 conns",
             load.calls_per_s, floor};
    f.note = "floor: SET NX EX + SELECT + INSERT + compare-and-delete" +
             ChangeNote(load, grown, f.name.c_str());
    out.push_back(f);
    if (!peers) continue;
    auto bare = BareServer::Start(env, "OpDataX",
                                  [&peers](std::string, uint64_t id, std::map<int64_t, int64_t>,
                                           int64_t, std::vector<std::string>) -> std::string {
                                    return OpDataCeilingOnce(*peers, id);
                                  });
    if (!bare) continue;
    if (!Settle(**db, users)) return {};
    const auto cstart = Values(**db, users);
    peers->misses = 0;
    const double ceil0 = ProcessCpuSeconds(0);
    const Load ceiling = RunLoad(bare->At(env), kConns, body, Message);
    cpu.ceiling_s = ProcessCpuSeconds(0) - ceil0;
    const auto cend = Values(**db, users);
    int64_t cgrown = 0;
    for (uint64_t id : users) cgrown += cend.at(id) - cstart.at(id);
    AddOpDataCeiling(out, ceiling, cgrown, floor, load.calls_per_s, peers->misses);
    if (env.service_pid > 0) AddCpuFigures(out, cpu, load, ceiling);
  }
  return out;
}

// --- Online OpDataX: the users online on the fake hall server -----------------------------------

constexpr uint64_t kFirstOnline = 600301;  // 64 online users from here
constexpr uint64_t kHotOnline = 600400;

std::string OnlineSession(uint64_t id) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(0xb000000 + id));
  return buf;
}

// Brings the users online on the fake platform (hall 5001), each with the money 1000.
bool BringOnline(httplib::Client& control, const std::vector<uint64_t>& users) {
  for (uint64_t id : users) {
    const nlohmann::json u{
        {"id", id}, {"session", OnlineSession(id)}, {"hall", 5001}, {"props", {{"15", 1000}}}};
    auto r = control.Post("/users", u.dump(), "application/json");
    if (!r || r->status != 200) {
      std::cerr << "bring user " << id << " online failed\n";
      return false;
    }
  }
  return true;
}

// The money (id 15) the fake hall server holds for each user; -1 when unread.
std::map<uint64_t, int64_t> OnlineValues(httplib::Client& control,
                                         const std::vector<uint64_t>& users) {
  std::map<uint64_t, int64_t> out;
  for (uint64_t id : users) {
    out[id] = -1;
    auto r = control.Get("/users/" + std::to_string(id));
    if (!r || r->status != 200) continue;
    const auto u = nlohmann::json::parse(r->body, nullptr, false);
    if (!u.is_object() || !u.contains("props") || !u["props"].contains("15")) continue;
    const auto& v = u["props"]["15"];
    out[id] = v.is_number() ? v.get<int64_t>() : std::stoll(v.get<std::string>());
  }
  return out;
}

int64_t Grown(const std::map<uint64_t, int64_t>& start, const std::map<uint64_t, int64_t>& end) {
  int64_t grown = 0;
  for (const auto& [id, v] : start) grown += end.at(id) - v;
  return grown;
}

std::vector<Figure> OnlineOpDataX(const Env& env) {
  if (env.control_port == 0) {
    std::cerr << "OpDataX online: no control port of the fake platform\n";
    return {};
  }
  httplib::Client control("127.0.0.1", env.control_port);
  auto settings = MainDB(env);
  if (!settings) return {};
  auto db = shared::db::Database::Open(*settings);
  if (!db) {
    std::cerr << "open the main database: " << db.error().text() << "\n";
    return {};
  }
  auto peers = OpenPeers(env, **db);
  auto link = BareLink::Open(env);
  if (!link) return {};
  std::vector<Figure> out;
  for (bool hot : {false, true}) {
    std::vector<uint64_t> users;
    if (hot) {
      users = {kHotOnline};
    } else {
      for (int i = 0; i < kUsers; ++i) users.push_back(kFirstOnline + static_cast<uint64_t>(i));
    }
    if (!BringOnline(control, users)) return {};
    // The floor: the change request itself, bare, at the same concurrency.
    const double floor = PartitionedRate(
        env, kFirstOnline, hot ? std::optional(kHotOnline) : std::nullopt, [&](uint64_t id) {
          const h::Opdata one{{15, 1}};
          return link
              ->Call("/user/opdata",
                     {{"id", std::to_string(id)}, {"code", OnlineSession(id)}, {"hallid", "5001"}},
                     &one)
              .ok();
        });
    const auto body = [&](int c, int64_t i) {
      return OpDataBody(hot ? kHotOnline : kFirstOnline + (c + kConns * (i % (kUsers / kConns))));
    };
    const auto start = OnlineValues(control, users);
    CallCpu cpu;
    const double svc0 = ProcessCpuSeconds(env.service_pid), self0 = ProcessCpuSeconds(0);
    const Load load = RunLoad(env, kConns, body, Message);
    cpu.service_s = ProcessCpuSeconds(env.service_pid) - svc0;
    cpu.load_s = ProcessCpuSeconds(0) - self0;
    const int64_t grown = Grown(start, OnlineValues(control, users));
    Figure f{hot ? "OpDataX online money, one hot user, 16 conns"
                 : "OpDataX online money, 64 users, 16 conns",
             load.calls_per_s, floor};
    f.note = "floor: the bare \"/user/opdata\" change" + ChangeNote(load, grown, f.name.c_str());
    out.push_back(f);
    if (peers) {
      auto bare = BareServer::Start(env, "OpDataX",
                                    [&peers](std::string, uint64_t id, std::map<int64_t, int64_t>,
                                             int64_t, std::vector<std::string>) -> std::string {
                                      return OpDataCeilingOnce(*peers, id);
                                    });
      if (bare) {
        const auto cstart = OnlineValues(control, users);
        peers->misses = 0;
        const double ceil0 = ProcessCpuSeconds(0);
        const Load ceiling = RunLoad(bare->At(env), kConns, body, Message);
        cpu.ceiling_s = ProcessCpuSeconds(0) - ceil0;
        AddOpDataCeiling(out, ceiling, Grown(cstart, OnlineValues(control, users)), floor,
                         load.calls_per_s, peers->misses);
        if (env.service_pid > 0) AddCpuFigures(out, cpu, load, ceiling);
      }
    }
    // The fake keeps a journal of every request while its control port is open.
    (void)control.Delete("/journal");
  }
  return out;
}

// --- Offline OpDataX with the Kafka broker down ------------------------------------------------

// Offline changes on the 64 users; `what` names the run in a read-back mismatch.
Load OfflineChanges(const Env& env, shared::db::Database& db, const std::vector<uint64_t>& users,
                    const char* what) {
  const auto start = Values(db, users);
  const auto body = [&](int c, int64_t i) {
    const uint64_t id = kFirstUser + (c + kConns * (i % (kUsers / kConns)));
    return Call("OpDataX", {Value::String("bench"), Value::Int(static_cast<int64_t>(id)),
                            Value::Map({{Value::Int(15), Value::Int(1)}}), Value::Int(0),
                            Value::List({Value::String("bench")})});
  };
  const Load load = RunLoad(env, kConns, body, [](const std::string& r) -> std::string {
    const size_t q = r.find('"');
    const size_t e = q == std::string::npos ? q : r.find('"', q + 1);
    return e != std::string::npos && r.substr(q + 1, e - q - 1) == "ok" ? "ok" : "other";
  });
  const auto end = Values(db, users);
  int64_t grown = 0;
  for (uint64_t id : users) grown += end.at(id) - start.at(id);
  const int64_t oks = load.kinds.contains("ok") ? load.kinds.at("ok") : 0;
  if (grown != oks || load.kinds.contains("other") || load.failures > 0) {
    std::cerr << what << ": values grew by " << grown << ", " << oks << " answered ok, "
              << (load.kinds.contains("other") ? load.kinds.at("other") : 0) << " other, "
              << load.failures << " failed\n";
  }
  return load;
}

// The lines of the file at `path` that contain `part`.
int64_t LinesWith(const std::string& path, std::string_view part) {
  std::ifstream in(path);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

std::vector<Figure> KafkaDownOpDataX(const Env& env) {
  if (env.kafka_pid <= 0 || env.service_log.empty()) {
    std::cerr << "OpDataX Kafka down: no broker process (pick the case by name in run.sh)\n";
    return {};
  }
  auto settings = MainDB(env);
  if (!settings) return {};
  auto db = shared::db::Database::Open(*settings);
  if (!db) {
    std::cerr << "open the main database: " << db.error().text() << "\n";
    return {};
  }
  std::vector<uint64_t> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(kFirstUser + static_cast<uint64_t>(i));
  if (!Settle(**db, users)) return {};
  const Load up = OfflineChanges(env, **db, users, "broker up");
  // The broker down; a run of changes fills the producer's queue before the measured one.
  kill(env.kafka_pid, SIGUSR1);
  Env fill = env;
  fill.seconds = 1;
  (void)OfflineChanges(fill, **db, users, "filling the queue");
  if (!Settle(**db, users)) return {};
  const Load down = OfflineChanges(env, **db, users, "broker down");
  // The broker back: the next round starts once the service has delivered again on both topics
  // (each topic's run of failures ends with its line), and the backlog has gone out.
  const auto ended = [&] {
    return std::min(LinesWith(env.service_log, "messages to topic prop_query not delivered"),
                    LinesWith(env.service_log, "messages to topic prop not delivered"));
  };
  const int64_t runs = ended();
  kill(env.kafka_pid, SIGUSR2);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (ended() == runs && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended() == runs)
    std::cerr << "OpDataX Kafka down: no delivery 60 s after the broker came back\n";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Figure p99{"OpDataX offline, Kafka down, p99 (floor: broker up)", down.p99_us, up.p99_us, "us"};
  p99.note = "ratio: p99 down over p99 up; target at most 2";
  return {p99, Figure{"OpDataX offline, Kafka down", down.calls_per_s, up.calls_per_s}};
}

const bool kRegistered = Register({"UserInfoNoLoginData", NoLoginData}) &&
                         Register({"UserInfoNoLoginData many conns", NoLoginDataManyConns}) &&
                         Register({"UserInfo online", OnlineUserInfo}) &&
                         Register({"OpDataX offline", OfflineOpDataX}) &&
                         Register({"OpDataX online", OnlineOpDataX}) &&
                         Register({"OpDataX Kafka down", KafkaDownOpDataX});

}  // namespace
}  // namespace bench::methods
