// The account migration: rewrites the login names of `sensitive.accounts` that are stored
// AES-encrypted (flagged `encrypted` = 1) into plain form, reading the table in pages of 10000
// rows by id with at most 100 row updates in flight. A row whose stored text does not decrypt
// with the accounts key to a phone-shaped name (the only names ever stored encrypted) is left
// untouched and flagged, so a rerun with the right key still finds it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/error/error.h"
#include "shared/db/db.h"
#include "shared/utils/go.h"

namespace kovo::user {

class OperationLock;

struct MigrationDeps {
  std::shared_ptr<shared::db::Database> db;
  // The operation lock whose Redis holds the account-name locks; none is taken when null.
  const OperationLock* names = nullptr;
  // The accounts key: 32 bytes used whole as the AES-256 key.
  std::string key;
  // Reads the page of at most 10000 rows from `offset`; empty: the select on `db`.
  std::function<std::expected<shared::db::Results, lib::Error>(int64_t offset)> read_page;
  // How the row workers start (shared/utils Go when empty). A worker that cannot start leaves its
  // rows to the page's other workers; a page none of whose workers starts ends the run without
  // "done", its rows left for the next run. The refusals of a run are logged once, with their
  // count by the run's end.
  shared::utils::StartFunc start_task;
};

// Runs the migration to its end on the calling thread (the row tasks run on the `Go` pool) and
// logs "done" at info level after the last page. A failed page is logged and ends it without
// "done", after the row tasks already started have ended. Without a valid key logs
// "sensitive_key not configured" at error level and reads nothing.
void AccountsDecrypt(const MigrationDeps& deps);
// The service's migration: on `main`, the main database, with `sensitive_key` of the live
// snapshot, the names locked on `names`, the row workers started by `start_task`.
void AccountsDecrypt(std::shared_ptr<shared::db::Database> main, const OperationLock* names,
                     shared::utils::StartFunc start_task = {});

// The plain name of a stored encrypted name: its decryption with `key` when that ends in a
// strict PKCS#7 padding and gives a phone-shaped name; none otherwise.
std::optional<std::string> DecryptAccountName(const std::string& stored, const std::string& key);

}  // namespace kovo::user
