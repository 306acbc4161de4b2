#include "internal/pkg/user/migrate.h"

#include <algorithm>
#include <atomic>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/user/lock.h"
#include "lib/sync/wait_group.h"
#include "shared/utils/go.h"
#include "shared/utils/progress_bar.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

constexpr int64_t kPageRows = 10000;
constexpr size_t kInFlight = 100;

void MigrateRow(shared::db::Database& db, const OperationLock* names, const std::string& key,
                const shared::db::OneRow& row) {
  if (row.Get("encrypted") != "1") return;
  const std::string& stored = row.Get("username");
  const int64_t id = row.GetInt64("id");
  std::string name = stored;
  if (!shared::utils::IsMobileNum(stored)) {
    auto plain = DecryptAccountName(stored, key);
    if (!plain) {
      shared::xlog::Errorf("[AccountsDecrypt] row %d left encrypted", id);
      return;
    }
    name = std::move(*plain);
  }
  // The plain name is a name written: no registration of it may pass its duplicate check now.
  NameLock name_lock;
  if (!name_lock.Take(names, row.GetInt64("userfrom"), name)) {
    shared::xlog::Errorf("[AccountsDecrypt] row %d left encrypted", id);
    return;
  }
  auto ok = db.Exec("UPDATE sensitive.accounts SET username=?, encrypted=0 WHERE id=?", {name, id});
  if (!ok) shared::xlog::Errorf("%s", ok.error().text());
}

}  // namespace

std::optional<std::string> DecryptAccountName(const std::string& stored, const std::string& key) {
  const std::string cipher = shared::utils::Base64Decode(stored);
  auto plain = crypto::AesDecrypt(cipher, key);
  if (!plain) return std::nullopt;
  // The unpadding is unchecked: the padding was strict exactly when encrypting the result again
  // (CBC with a fixed IV is deterministic) gives the stored bytes back.
  auto again = crypto::AesEncrypt(*plain, key);
  if (!again || *again != cipher) return std::nullopt;
  // Phone-shaped names are ASCII digits, so they are valid UTF-8 too.
  if (!shared::utils::IsMobileNum(*plain)) return std::nullopt;
  return std::move(*plain);
}

void AccountsDecrypt(const MigrationDeps& deps) {
  if (deps.key.size() != 32) {
    shared::xlog::Errorf("sensitive_key not configured");
    return;
  }
  if (!deps.db) {
    shared::xlog::Errorf("sql: database is closed");
    return;
  }
  shared::db::Database& db = *deps.db;
  int64_t total = 0;
  if (auto row = db.SelectOne("SELECT count(*) AS total FROM sensitive.accounts LIMIT 1"); row) {
    total = row->GetInt64("total");
  }
  auto bar = shared::utils::NewAndRunPGBar(total);
  auto read_page = deps.read_page;
  if (!read_page) {
    read_page = [&db](int64_t offset) {
      return db.Select(
          "SELECT id, username, userfrom, encrypted FROM sensitive.accounts ORDER BY id ASC LIMIT "
          "? "
          "OFFSET ?",
          {kPageRows, offset});
    };
  }
  // The 100 slots are 100 row workers on the Go pool; each takes the page's next row until none
  // is left, so at most 100 rows are in flight and no thread is woken per row.
  lib::sync::WaitGroup running;
  shared::utils::TaskStarter tasks("AccountsDecrypt", deps.start_task);
  bool failed = false;
  for (int64_t offset = 0; total > 0;) {
    auto read = read_page(offset);
    if (!read) {
      shared::xlog::Errorf("%s", read.error().text());
      failed = true;
      break;
    }
    auto page = std::make_shared<const shared::db::Results>(std::move(*read));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    const size_t workers = std::min(kInFlight, page->size());
    size_t started = 0;
    for (size_t w = 0; w < workers; ++w) {
      started += tasks.Start([&db, names = deps.names, key = deps.key, page, next, bar,
                              ticket = running.Share()]() mutable {
        for (size_t i; (i = next->fetch_add(1)) < page->size();) {
          MigrateRow(db, names, key, (*page)[i]);
          bar->Done();
        }
        ticket.reset();  // the last use of `db`
      })
                     ? 1
                     : 0;
    }
    running.Wait();
    if (workers > 0 && started == 0) {
      // No worker could start: the page's rows are left for the next run.
      failed = true;
      break;
    }
    offset += static_cast<int64_t>(page->size());
    if (static_cast<int64_t>(page->size()) < kPageRows) break;
  }
  running.Wait();
  tasks.Flush();
  bar->Exit();
  if (!failed) shared::xlog::Infof("done");
}

void AccountsDecrypt(std::shared_ptr<shared::db::Database> main, const OperationLock* names,
                     shared::utils::StartFunc start_task) {
  auto config = cfg::Data();
  MigrationDeps deps;
  deps.db = std::move(main);
  deps.names = names;
  deps.start_task = std::move(start_task);
  deps.key = config ? config->Server.SensitiveKey : "";
  AccountsDecrypt(deps);
}

}  // namespace kovo::user
