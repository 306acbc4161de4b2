// The account migration over 10,001 flagged rows (encrypted phone numbers) beside its floor in the
// same run: the same page reads, decryptions and one-row updates done bare through shared/db by
// 100 threads (100 statements in flight). Rounds alternate between the two; rows per second,
// medians and the ratio are printed. Needs KOVO_TEST_MYSQL; see run.sh for pinning.
//
//   migrate_bench [rounds=5] [rows=10001]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/user/migrate.h"
#include "shared/xlog/xlog.h"
#include "tests/support/mariadb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kKey[] = "0123456789abcdefABCDEF0123456789";

// Flags every row again with its encrypted name.
bool Reset(shared::db::Database& db, const std::string& stored) {
  return db.Exec("UPDATE sensitive.accounts SET username=?, encrypted=1", {stored}).has_value();
}

// The floor: pages of 10000 by id, each row decrypted and updated by one of 100 threads.
bool Bare(shared::db::Database& db) {
  for (int64_t offset = 0;;) {
    auto page = db.Select(
        "SELECT id, username, encrypted FROM sensitive.accounts ORDER BY id ASC LIMIT ? OFFSET ?",
        {int64_t{10000}, offset});
    if (!page) return false;
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 100; ++t) {
      ts.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < page->size();) {
          const auto& row = (*page)[i];
          if (row.Get("encrypted") != "1") continue;
          auto [plain, msg] = kovo::crypto::AesDecryptStr(row.Get("username"), kKey);
          (void)db.Exec("UPDATE sensitive.accounts SET username=?, encrypted=0 WHERE id=?",
                        {msg == "ok" ? plain : row.Get("username"), row.GetInt64("id")});
        }
      });
    }
    for (auto& t : ts) t.join();
    offset += static_cast<int64_t>(page->size());
    if (page->size() < 10000) return true;
  }
}

int64_t Flagged(shared::db::Database& db) {
  auto row = db.SelectOne("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE encrypted=1");
  return row ? row->GetInt64("n") : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 10001;
  auto server = tests::support::ServerFromEnv();
  if (!server) {
    std::fprintf(stderr, "%s\n", tests::support::kNoServer);
    return 2;
  }
  auto fixture =
      tests::support::TestDatabase::Create(*server, {tests::support::FixturePath("schema.sql")});
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().text().c_str());
    return 1;
  }
  auto db = std::shared_ptr<shared::db::Database>(&(*fixture)->db(), [](shared::db::Database*) {});
  (void)db->Exec("DELETE FROM sensitive.accounts");
  const std::string stored = kovo::crypto::AesEncryptStr("13912345678", kKey).first;
  for (int left = rows; left > 0;) {
    const int k = std::min(left, 1000);
    std::string sql =
        "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES ";
    shared::db::Args args;
    for (int i = 0; i < k; ++i) {
      sql += i ? ",(1, ?, 1, 1)" : "(1, ?, 1, 1)";
      args.push_back(stored);
    }
    if (!db->Exec(sql, args)) return 1;
    left -= k;
  }
  shared::xlog::SetLevel(shared::xlog::Level::kWarn);  // keeps "done" off the figures' lines
  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; ++r) {
    if (!Reset(*db, stored)) return 1;
    auto start = Clock::now();
    if (!Bare(*db) || Flagged(*db) != 0) return 1;
    floor.push_back(rows / std::chrono::duration<double>(Clock::now() - start).count());
    if (!Reset(*db, stored)) return 1;
    start = Clock::now();
    kovo::user::MigrationDeps deps;
    deps.db = db;
    deps.key = kKey;
    kovo::user::AccountsDecrypt(deps);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (Flagged(*db) != 0) {
      std::fprintf(stderr, "migration left rows flagged\n");
      return 1;
    }
    ours.push_back(rows / secs);
    std::printf("\nround %d: floor %.0f rows/s, AccountsDecrypt %.0f rows/s, ratio %.2f\n", r + 1,
                floor.back(), ours.back(), ours.back() / floor.back());
  }
  (void)db->Exec("DELETE FROM sensitive.accounts");
  std::printf("median: floor %.0f rows/s, AccountsDecrypt %.0f rows/s, ratio %.2f (target 0.70)\n",
              bench::Median(floor), bench::Median(ours),
              bench::Median(ours) / bench::Median(floor));
  return 0;
}
