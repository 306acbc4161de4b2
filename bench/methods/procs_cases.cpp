// Cases of the user-record procedures, each at 16 connections beside the same statements run
// directly through an SQL pool of the benchmark on 16 threads in the same round:
// - Procedure p_web_Login of a seeded account with its correct upper-case password: the account
//   row read and the user-info statement of the user;
// - Procedure p_web_GetUserInfo by "userid": the user-info statement alone.
// The floors take their statements from the procedures' own builders; before it measures, each
// case checks that the floor's row and the procedure's answer name the same columns and user.
//
// run.sh seeds user 10001 (alice); the case adds the login account "bench_login" (userfrom 1)
// to the database `sensitive` of the benchmark's own MariaDB.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench/methods/methods_bench.h"
#include "internal/pkg/procs/records.h"
#include "lib/hprose/client.h"
#include "shared/db/db.h"
#include "tests/support/mariadb.h"

namespace bench::methods {
namespace {

using lib::hprose::Value;
using Clock = std::chrono::steady_clock;

constexpr int kConns = 16;
constexpr int64_t kUser = 10001;
constexpr char kUsername[] = "bench_login";
constexpr int64_t kUserfrom = 1;
// The stored password bytes and the argument that matches them.
constexpr char kPasswordHex[] = "5F4DCC3B5AA765D61D8327DEB882CF99";

// The user-info statement of a user id, after `prefix` columns, as the procedures build it.
std::string UserInfoSQL(const std::string& prefix) {
  return kovo::procs::UserInfoSQL(prefix, kovo::procs::kUserTableAsM, "m.ID=?");
}

std::unique_ptr<shared::db::Database> OpenMain(const Env& env) {
  auto server = tests::support::ServerFromEnv();
  if (!server) {
    std::cerr << "KOVO_TEST_MYSQL is not set\n";
    return nullptr;
  }
  server->dbname = env.dbname;
  server->max_conn = kConns + 4;
  server->max_idle = kConns + 4;
  auto db = shared::db::Database::Open(*server);
  if (!db) {
    std::cerr << "open the main database: " << db.error().text() << "\n";
    return nullptr;
  }
  return std::move(*db);
}

// `once` on kConns threads for env.seconds; answers the calls per second, 0 when one failed.
double DirectRate(const Env& env, const std::function<bool()>& once) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kConns; ++c) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!once()) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(env.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) return 0;
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The procedure's answer and the floor's row name the same columns and the same user.
bool SameColumns(const std::string& reply, const shared::db::OneRow& row) {
  if (reply.empty() || reply[0] != 'R' || reply.find("\"msg\"") != std::string::npos) return false;
  auto holds = [&](const std::string& text) {
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return reply.find(quoted) != std::string::npos;
  };
  for (const auto& [k, v] : row.fields()) {
    if (!holds(k)) return false;
  }
  return holds(std::to_string(kUser));
}

std::string Once(const Env& env, const std::string& body) {
  auto client = lib::hprose::Client::Dial("127.0.0.1", env.port);
  if (!client) return "";
  auto reply = client->RoundTrip(SignedPrefix() + body);
  return reply ? *reply : "";
}

// A user-info answer ("ok") or anything else ("other": a refusal, an empty list).
std::string Classify(const std::string& r) {
  return r.find("\"NickName\"") != std::string::npos && r.find("\"msg\"") == std::string::npos
             ? "ok"
             : "other";
}

Figure Measure(const Env& env, const std::string& name, const std::string& body,
               const std::function<bool()>& floor_once, const std::string& floor_text) {
  const double floor = DirectRate(env, floor_once);
  const Load load = RunLoad(
      env, kConns, [&](int, int64_t) { return body; }, Classify);
  Figure f{name, load.calls_per_s, floor};
  f.note = "floor: " + floor_text + " through an SQL pool, 16 threads; target 0.60";
  if (floor == 0) f.note += "; FLOOR FAILED";
  if (load.kinds.contains("other") || load.failures) f.note += "; UNEXPECTED answers";
  return f;
}

std::vector<Figure> Login(const Env& env) {
  auto db = OpenMain(env);
  if (!db) return {};
  auto seeded = db->Exec("DELETE FROM sensitive.accounts WHERE username=?", {kUsername});
  if (seeded) {
    seeded = db->Exec(
        "INSERT INTO sensitive.accounts (userid, username, password, userfrom) "
        "VALUES (?, ?, UNHEX(?), ?)",
        {kUser, kUsername, kPasswordHex, kUserfrom});
  }
  if (!seeded) {
    std::cerr << "seed the login account: " << seeded.error().text() << "\n";
    return {};
  }
  const std::string body = lib::hprose::EncodeCall(
      "Procedure", {Value::String("p_web_Login"), Value::String(kUsername),
                    Value::String(kPasswordHex), Value::String(""), Value::Int(kUserfrom)});
  const std::string info_sql = UserInfoSQL("0 AS status, ");
  auto floor_once = [&]() {
    auto cols = db->QueryRow(kovo::procs::kLoginAccountSQL, {kUsername, kUserfrom}).Scan();
    if (!cols || cols->size() != 3) return false;
    auto rows = db->Select(info_sql, {(*cols)[0]});
    return rows && rows->size() == 1;
  };
  auto row = db->SelectOne(info_sql, {kUser});
  if (!row || !SameColumns(Once(env, body), *row)) {
    std::cerr << "p_web_Login: the answer is not the floor's row\n";
    return {};
  }
  return {Measure(env, "Procedure p_web_Login, correct password, 16 conns", body, floor_once,
                  "the account read and the user-info select")};
}

std::vector<Figure> UserInfoByID(const Env& env) {
  auto db = OpenMain(env);
  if (!db) return {};
  const std::string body = lib::hprose::EncodeCall(
      "Procedure", {Value::String("p_web_GetUserInfo"), Value::String(std::to_string(kUser)),
                    Value::String("userid")});
  const std::string info_sql = UserInfoSQL("");
  const std::string id = std::to_string(kUser);
  auto floor_once = [&]() {
    auto rows = db->Select(info_sql, {id});
    return rows && rows->size() == 1;
  };
  auto row = db->SelectOne(info_sql, {id});
  if (!row || !SameColumns(Once(env, body), *row)) {
    std::cerr << "p_web_GetUserInfo: the answer is not the floor's row\n";
    return {};
  }
  return {Measure(env, "Procedure p_web_GetUserInfo by userid, 16 conns", body, floor_once,
                  "the user-info select")};
}

const bool kRegistered = Register({"Procedure p_web_Login", Login}) &&
                         Register({"Procedure p_web_GetUserInfo", UserInfoByID});

}  // namespace
}  // namespace bench::methods
