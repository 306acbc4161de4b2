// Loading a user's stored rows from the main database: the main row, the extension row, the
// pending offline money changes and, for a closed user, the closure log. Every statement binds
// the user id (or name); failures are logged here and never reach the caller as errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/error.h"
#include "shared/db/db.h"

namespace kovo::user {

// The user's main row with the extension row copied over it, the non-zero pending sums of data
// ids 14, 15, 16, 17 added to `BankMoney`, `Money`, `Lottery`, `XZMoney`, and the closure columns
// (`closure_expire`, `closure_addtime`, `closure_cause`: empty unless `UserState` is negative and
// the closure log has a row). None when the main row cannot be read or there is no such user. A
// failed extension read leaves out the extension columns and the pending sums; a failed sum or
// closure read leaves out those. Each failure is logged "[GetDBUserDataByID] SQL exec error: %s
// (params: %d)". On `main`, the main database (null: none opened).
std::optional<shared::db::OneRow> GetDBUserDataByID(shared::db::Database* main, uint64_t id);

// The users of the login accounts named `username`: with exactly one `userfrom` value only the
// accounts of that source, otherwise every source. One entry per account row, in their order; an
// account whose user cannot be loaded gives an empty row at its place. A failed account read is
// logged "[GetDBUserDataByName] SQL exec error: %s (params: %s, userfrom: %v)" and gives none.
// On `main`, as GetDBUserDataByID.
std::vector<shared::db::OneRow> GetDBUserDataByName(shared::db::Database* main,
                                                    const std::string& username,
                                                    const std::vector<int64_t>& userfrom = {});

// One login account and its user: the account row's own state (a ban is written there) and the
// user's rows as GetDBUserDataByID gives them (empty when they cannot be loaded).
struct AccountUser {
  int64_t account_state = 0;
  shared::db::OneRow user;
};

// GetDBUserDataByName with each account's state, where every failed read is answered as its
// error (logged as there): an account whose user has no main row gives an empty row, one whose
// rows cannot be read fails the whole lookup.
std::expected<std::vector<AccountUser>, lib::Error> GetDBAccountUsersByName(
    shared::db::Database* main, const std::string& username,
    const std::vector<int64_t>& userfrom = {});

}  // namespace kovo::user
