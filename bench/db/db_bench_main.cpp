// Point selects per second through the pool (shared::db::Database::SelectOne) beside the same
// statement issued directly through Connector/C on one prepared statement per thread (the
// floor), with 1 and 16 threads. Needs KOVO_TEST_MYSQL; see run.sh for pinning.
//
//   db_bench [queries_per_thread=4000] [rounds=3]
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/db/db.h"
#include "tests/sql/fixture.h"

namespace {

// Ids are seeded from 1 to kRows inclusive, and both loops draw `rng() % kRows + 1`, so each
// select finds exactly one row. Seeding and drawing must keep using the same range.
constexpr int kRows = 1000;
// Both loops send this text. DirectLoop binds its three columns by position, so adding or removing
// one means changing the bind arrays too.
constexpr char kSql[] = "SELECT id, name, money FROM b WHERE id=?";

using Clock = std::chrono::steady_clock;

// One thread's loop straight on Connector/C: prepare once, then bind, execute, fetch, copy.
bool DirectLoop(const shared::db::Settings& s, int queries, unsigned seed) {
  MYSQL* m = mysql_init(nullptr);
  // Without this, Connector/C may use a Unix socket when the host is "localhost"; forcing TCP
  // fixes the transport whatever the host name.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(), s.dbname.c_str(),
                          static_cast<unsigned>(std::stoul(s.port)), nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    return false;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  // The length leaves out the terminating NUL; a non-zero answer means failure.
  if (mysql_stmt_prepare(stmt, kSql, sizeof(kSql) - 1)) return false;
  std::mt19937 rng(seed);
  // The parameter holds this variable's address, so assigning a new id is enough to change what
  // the next execute sends.
  long long id = 0;
  MYSQL_BIND param;
  std::memset(&param, 0, sizeof(param));
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  char bufs[3][64];
  unsigned long lens[3];
  my_bool nulls[3];
  MYSQL_BIND out[3];
  std::memset(out, 0, sizeof(out));
  for (int i = 0; i < 3; ++i) {
    // Numbers are fetched as text as well. The last seeded row arrives as "1000", "user1000" and
    // "7000", well within 64 bytes a column.
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = bufs[i];
    out[i].buffer_length = sizeof(bufs[i]);
    out[i].length = &lens[i];
    out[i].is_null = &nulls[i];
  }
  bool ok = true;
  std::vector<std::string> values(3);
  for (int q = 0; q < queries && ok; ++q) {
    id = static_cast<long long>(rng() % kRows) + 1;
    ok = !mysql_stmt_bind_param(stmt, &param) && !mysql_stmt_execute(stmt) &&
         !mysql_stmt_bind_result(stmt, out);
    int rc;
    // Zero means a row was fetched; with one row per id, the second fetch answers MYSQL_NO_DATA
    // and ends the loop.
    while (ok && (rc = mysql_stmt_fetch(stmt)) == 0) {
      for (int i = 0; i < 3; ++i) values[i].assign(bufs[i], nulls[i] ? 0 : lens[i]);
    }
    // The result is released before the statement is executed again.
    mysql_stmt_free_result(stmt);
  }
  mysql_stmt_close(stmt);
  mysql_close(m);
  return ok;
}

// With the same seed this draws the same ids as DirectLoop. Comparing the returned id with the
// requested one turns a wrong or missing row into a failure.
bool PoolLoop(shared::db::Database& db, int queries, unsigned seed) {
  std::mt19937 rng(seed);
  for (int q = 0; q < queries; ++q) {
    int64_t id = static_cast<int64_t>(rng() % kRows) + 1;
    auto row = db.SelectOne(kSql, {id});
    if (!row || row->GetInt64("id") != id) return false;
  }
  return true;
}

// The process clock adds up the time of all threads, so a difference of two readings covers every
// worker.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Client CPU microseconds per query of the last Run.
double last_cpu_us = 0;

// Answers queries per second over all threads together: 16 threads of 4000 queries in 2 s give
// 32000. It also overwrites last_cpu_us, so a caller must copy that before the next Run.
template <class F>
double Run(int threads, int queries, F loop) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  const double cpu_start = CpuSeconds();
  Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      // Seeds depend only on the thread number, so each round and both loops repeat the same id
      // sequences.
      if (!loop(queries, 1234u + static_cast<unsigned>(t))) ok = false;
    });
  }
  for (auto& th : ts) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  last_cpu_us = (CpuSeconds() - cpu_start) * 1e6 / (threads * static_cast<double>(queries));
  if (!ok) {
    std::fprintf(stderr, "a loop failed\n");
    std::exit(1);
  }
  return threads * queries / secs;
}

// Takes a copy, so the caller's order stays. An even count gives the upper middle value: 1, 2, 3,
// 4 gives 3. `v` must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int queries = argc > 1 ? std::atoi(argv[1]) : 4000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto server = tests::sql::ServerFromEnv();
  if (!server) {
    std::fprintf(stderr, "%s\n", tests::sql::kNoServer);
    return 2;
  }
  auto fixture = tests::sql::TestDatabase::Create(*server);
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().text().c_str());
    return 1;
  }
  shared::db::Database& setup = (*fixture)->db();
  if (!setup.Exec("CREATE TABLE b (id BIGINT PRIMARY KEY, name VARCHAR(32), money BIGINT)")) {
    return 1;
  }
  for (int i = 1; i <= kRows; ++i) {
    if (!setup.Exec("INSERT INTO b VALUES (?, ?, ?)", {i, "user" + std::to_string(i), i * 7})) {
      return 1;
    }
  }
  std::printf("point selects per second, %d queries per thread, median of %d rounds\n", queries,
              rounds);
  std::printf("%8s %12s %12s %12s %16s %16s\n", "threads", "direct/s", "pool/s", "pool/direct",
              "direct cpu us/q", "pool cpu us/q");
  for (int threads : {1, 16}) {
    shared::db::Settings s = (*fixture)->settings();
    // The pool gets one connection per thread, matching the direct side.
    s.max_conn = threads;
    s.max_idle = threads;
    auto pool = shared::db::Database::Open(s);
    if (!pool) return 1;
    // Warm-up: every pooled connection opened, statements prepared.
    Run(threads, 200, [&](int n, unsigned seed) { return PoolLoop(**pool, n, seed); });
    std::vector<double> direct, pooled, direct_cpu, pooled_cpu;
    for (int r = 0; r < rounds; ++r) {
      // Direct and pooled runs alternate within a round, so a slow drift of the machine touches
      // both.
      direct.push_back(
          Run(threads, queries, [&](int n, unsigned seed) { return DirectLoop(s, n, seed); }));
      direct_cpu.push_back(last_cpu_us);
      pooled.push_back(
          Run(threads, queries, [&](int n, unsigned seed) { return PoolLoop(**pool, n, seed); }));
      pooled_cpu.push_back(last_cpu_us);
    }
    // The printed ratio divides the two medians; above 1 the pool was faster.
    double d = Median(direct), p = Median(pooled);
    std::printf("%8d %12.0f %12.0f %12.3f %16.1f %16.1f\n", threads, d, p, p / d,
                Median(direct_cpu), Median(pooled_cpu));
  }
  return 0;
}
