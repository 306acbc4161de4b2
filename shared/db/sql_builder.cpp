/*
 * Turns the pieces stored on a builder into SQL text with bound arguments and runs it. The setters
 * only store; each running method calls Build, which checks names, writes the text and collects
 * args_ in the order of the `?` marks, then hands the text to the transaction if one is set, else
 * to the database. Done then returns the builder to a shared free list unless it is retained.
 * After Done the builder may already serve another caller, so whatever is still needed must sit in
 * locals by then.
 */
#include "shared/db/sql_builder.h"

#include <vector>

#include "lib/sync/mutex.h"
#include "shared/db/utils.h"
#include "shared/xlog/xlog.h"

namespace shared::db {
namespace {

// Builders kept for reuse; past this many, given-back builders are freed.
constexpr size_t kMaxPooled = 1024;

lib::sync::Mutex pool_mu;
std::vector<SB*>& PoolList() REQUIRES(pool_mu) {
  static auto* list = new std::vector<SB*>();  // lives for the process
  return *list;
}

lib::Error BadName(const char* what, std::string_view name) {
  return lib::Error(std::string("invalid ") + what + " name: " + std::string(name));
}

const lib::Error kNoDatabase("sql: no database for the statement");

}  // namespace

// SBValues

void SBValues::Del(std::string_view column) {
  // The map's std::less<> lets find take a string_view without building a string. An absent column
  // changes nothing.
  if (auto it = m_.find(column); it != m_.end()) m_.erase(it);
}

std::optional<Arg> SBValues::Get(std::string_view column) const {
  auto it = m_.find(column);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

std::string SBValues::GetString(std::string_view column) const {
  auto it = m_.find(column);
  return it != m_.end() && it->second.kind() == Arg::Kind::kText ? it->second.text() : "";
}

// Kinds are not converted: a value stored as unsigned 5 reads as 0 here and as 5 through GetUint.
int64_t SBValues::GetInt(std::string_view column) const {
  auto it = m_.find(column);
  return it != m_.end() && it->second.kind() == Arg::Kind::kInt ? it->second.int_value() : 0;
}

uint64_t SBValues::GetUint(std::string_view column) const {
  auto it = m_.find(column);
  return it != m_.end() && it->second.kind() == Arg::Kind::kUint ? it->second.uint_value() : 0;
}

int64_t SBValues::GetInt64(std::string_view column) const { return GetInt(column); }

// The pool and the constructors

SB* NewSB(int8_t typ) {
  SB* sb = nullptr;
  {
    lib::sync::MutexLock lock(pool_mu);
    auto& list = PoolList();
    if (!list.empty()) {
      sb = list.back();
      list.pop_back();
    }
  }
  if (!sb) sb = new SB();
  // Only the kind and database are set here, because Release cleared every other field before the
  // builder entered the list.
  sb->typ_ = typ;
  sb->db_ = nullptr;
  return sb;
}

SB* NewInsert(bool ignore) {
  SB* sb = NewSB(1);
  sb->ignore_ = ignore;
  return sb;
}

SB* Delete() { return NewSB(2); }
SB* Update() { return NewSB(3); }

SB* SelectFields(std::string_view fields) {
  SB* sb = NewSB(4);
  sb->field_ = std::string(fields);
  return sb;
}

SB* InsertUpdate() { return NewSB(5); }

std::expected<std::unique_ptr<Tx>, lib::Error> Begin(Database* db) {
  if (!db) return std::unexpected(kNoDatabase);
  return db->Begin();
}

// Also resets the retain flag and the kind, so a reused builder starts with nothing from its last
// user.
void SB::Clear() {
  db_ = nullptr;
  tx_ = nullptr;
  field_.clear();
  table_.clear();
  where_.clear();
  group_.clear();
  order_.clear();
  limit_.clear();
  values_ = SBValues();
  duplicate_update_values_ = SBValues();
  args_.clear();
  typ_ = 0;
  retain_ = ignore_ = full_sql_ = debug_ = unsafe_ = false;
}

// Call once per builder: a second call would list the same pointer twice and hand it to two
// callers. Clearing needs no lock, as the builder still belongs to this caller alone.
void SB::Release() {
  Clear();
  lib::sync::MutexLock lock(pool_mu);
  auto& list = PoolList();
  if (list.size() < kMaxPooled) {
    list.push_back(this);
    return;
  }
  // The list is full, so the builder is freed. Nothing may touch a member after this; the lock
  // guards a global mutex, not one inside the builder.
  delete this;
}

void SB::Done() {
  if (!retain_) Release();
}

// Setters

SB* SB::DB(Database* db) {
  db_ = db;
  return this;
}
// The parameter type is fully qualified because inside the class the name Tx means this method.
SB* SB::Tx(::shared::db::Tx* tx) {
  tx_ = tx;
  return this;
}
SB* SB::From(std::string table) {
  table_ = std::move(table);
  return this;
}
SB* SB::Table(std::string table) {
  table_ = std::move(table);
  return this;
}
// Replaces any earlier condition rather than adding to it, so several conditions must be joined in
// one text.
SB* SB::Where(std::string where) {
  where_ = std::move(where);
  return this;
}
SB* SB::Group(std::string group) {
  group_ = std::move(group);
  return this;
}
SB* SB::Order(std::string order) {
  order_ = std::move(order);
  return this;
}
SB* SB::Value(SBValues values) {
  values_ = std::move(values);
  return this;
}
SB* SB::DuplicateUpdateValue(SBValues values) {
  duplicate_update_values_ = std::move(values);
  return this;
}
// Adding the same column twice keeps the last value.
SB* SB::AddValue(std::string column, Arg value) {
  values_.Add(std::move(column), std::move(value));
  return this;
}
SB* SB::AddDuplicateUpdateValue(std::string column, Arg value) {
  duplicate_update_values_.Add(std::move(column), std::move(value));
  return this;
}
SB* SB::Limit(int64_t count, int64_t offset) {
  // The offset comes first: Limit(10, 20) stores "20,10", which skips 20 rows and returns up to
  // 10.
  limit_ = std::to_string(offset) + "," + std::to_string(count);
  return this;
}

// Statement text

std::expected<void, lib::Error> SB::AppendAssignments(std::string& out, const SBValues& values) {
  bool first = true;
  for (const auto& [column, value] : values) {
    if (!IsIdentifier(column)) return std::unexpected(BadName("column", column));
    if (!first) out += ',';
    first = false;
    out += '`';
    out += column;
    out += "`=";
    if (value.kind() == Arg::Kind::kIncVal) {
      // An increment may start from another column, named in its text; with no text it starts from
      // the column itself.
      const std::string& base = value.text().empty() ? column : value.text();
      if (!IsIdentifier(base)) return std::unexpected(BadName("column", base));
      out += base;
      // A negative amount brings its own sign: 3 gives "hits+3" and -2 gives "hits-2".
      if (value.int_value() >= 0) out += '+';
      out += std::to_string(value.int_value());
    } else {
      out += '?';
      args_.push_back(value);
    }
  }
  return {};
}

std::expected<std::string, lib::Error> SB::Build() {
  // Collected afresh each time, so a retained builder does not pile up arguments from earlier
  // runs.
  args_.clear();
  if (!table_.empty() && !IsIdentifier(table_)) return std::unexpected(BadName("table", table_));
  std::string out;
  switch (typ_) {
    case 1:
    case 5: {
      if (typ_ == 1) {
        if (table_.empty()) return std::unexpected(lib::Error("table cannot be empty"));
        if (values_.empty()) return std::unexpected(lib::Error("values cannot be empty"));
      } else if (table_.empty()) {
        return std::string();
      }
      out = typ_ == 1 && ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ";
      out += table_;
      out += " (";
      std::string marks;
      bool first = true;
      // Names, marks and arguments grow in the same pass, so they stay aligned: b = 2 and a = 1
      // give (`a`,`b`) VALUES (?,?) with arguments 1, 2.
      for (const auto& [column, value] : values_) {
        if (!IsIdentifier(column)) return std::unexpected(BadName("column", column));
        if (!first) {
          out += ',';
          marks += ',';
        }
        first = false;
        out += '`';
        out += column;
        out += '`';
        marks += '?';
        // An increment inserts its amount; an upsert passes its values on as they are.
        if (typ_ == 1 && value.kind() == Arg::Kind::kIncVal) {
          args_.emplace_back(value.int_value());
        } else {
          args_.push_back(value);
        }
      }
      out += ") VALUES (";
      out += marks;
      out += ')';
      if (typ_ == 5) {
        out += " ON DUPLICATE KEY UPDATE ";
        // Runs after the insert values are collected, since its `?` marks come later in the text.
        auto ok = AppendAssignments(out, duplicate_update_values_);
        if (!ok) return std::unexpected(ok.error());
      }
      return out;
    }
    case 2:
      if (table_.empty()) return std::string();
      // A statement without a condition would touch every row, so it is refused unless Unsafe was
      // set. Update applies the same rule.
      if (where_.empty() && !unsafe_) {
        return std::unexpected(lib::Error("deleting all data is not safe"));
      }
      // This is MySQL's multi-table form, naming the table to delete from before FROM. Group,
      // order and limit are not written for deletes or updates.
      out = "DELETE " + table_ + " FROM " + table_;
      if (!where_.empty()) out += " WHERE " + where_;
      return out;
    case 3: {
      if (table_.empty()) return std::string();
      if (where_.empty() && !unsafe_) {
        return std::unexpected(lib::Error("updating all data is not safe"));
      }
      out = "UPDATE " + table_ + " SET ";
      auto ok = AppendAssignments(out, values_);
      if (!ok) return std::unexpected(ok.error());
      if (!where_.empty()) out += " WHERE " + where_;
      return out;
    }
    case 4: {
      out = "SELECT " + field_;
      // A select may go without a table, as in SELECT 1. It collects no arguments, so values for
      // its marks come from the call.
      if (!table_.empty()) out += " FROM " + table_;
      if (!where_.empty()) out += " WHERE " + where_;
      if (!group_.empty()) out += " GROUP BY " + group_;
      if (!order_.empty()) out += " ORDER BY " + order_;
      const std::string kind = db_ ? db_->Type() : std::string();
      // The limit is left out when the database reports a type other than mysql. With only a
      // transaction set the type is unknown here, and the limit is written.
      if (!limit_.empty() && (kind.empty() || kind == "mysql")) out += " LIMIT " + limit_;
      return out;
    }
    default:
      return std::string();
  }
}

std::expected<std::string, lib::Error> SB::ToSQLImpl(bool full) {
  auto text = Build();
  if (!text || !full) return text;
  // Build must come first because it fills args_. The qualified name is needed since the class has
  // its own FullSQL setter.
  return ::shared::db::FullSQL(*text, args_);
}

void SB::Print(const std::string& sql, const Args& call_args, bool with_map_args) const {
  // One line as Go's log.Println writes its operands: separated by blanks.
  std::string line = "\n\tSQL prepare statement:\n\t " + sql;
  if (with_map_args) line += " \n\tMap args:\n\t " + GoListText(args_);
  line += " \n\tParams:\n\t " + GoListText(call_args);
  shared::xlog::PrintLine(line);
}

// Running

SBResult SB::Exec(const Args& call_args) {
  SBResult r;
  auto text = Build();
  if (!text) {
    r.Err = text.error();
    Done();
    return r;
  }
  r.Sql = std::move(*text);
  if (debug_) Print(r.Sql, call_args, true);
  // Built marks precede those in the condition, so collected arguments go first: setting a = 1
  // where "id=?" with call argument 7 binds 1, then 7.
  Args all = args_;
  all.insert(all.end(), call_args.begin(), call_args.end());
  if (full_sql_) {
    // The written-in text is only checked here and never sent: the statement runs with its
    // arguments bound like any other.
    auto full = ::shared::db::FullSQL(r.Sql, all);
    if (!full) {
      r.Err = full.error();
      Done();
      return r;
    }
  }
  // A transaction wins over a database when both are set.
  std::expected<ExecResult, lib::Error> res =
      tx_   ? tx_->Exec(r.Sql, all)
      : db_ ? db_->Exec(r.Sql, all)
            : std::expected<ExecResult, lib::Error>(std::unexpected(kNoDatabase));
  if (!res) {
    r.Err = res.error();
    Done();
    return r;
  }
  r.Success = true;
  // The kind must be read before Done, which may reset it to 0. An insert reports only its new id
  // and leaves Affected at 0.
  if (typ_ == 1) {
    r.LastID = res->last_insert_id;
  } else if (typ_ == 2 || typ_ == 3 || typ_ == 5) {
    r.Affected = res->rows_affected;
  }
  Done();
  return r;
}

std::expected<Results, lib::Error> SB::Query(const Args& call_args) {
  auto text = Build();
  if (!text) {
    Done();
    return std::unexpected(text.error());
  }
  if (debug_) Print(*text, call_args, false);
  std::expected<Results, lib::Error> rows =
      tx_   ? tx_->Select(*text, call_args)
      : db_ ? db_->Select(*text, call_args)
            : std::expected<Results, lib::Error>(std::unexpected(kNoDatabase));
  Done();
  return rows;
}

std::expected<OneRow, lib::Error> SB::QueryOne(const Args& call_args) {
  // On a retained builder this limit stays in place for later runs. Where Build leaves the limit
  // out, Query reads every row and the first is still the one returned.
  Limit(1);
  auto rows = Query(call_args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return OneRow();
  return std::move(rows->front());
}

std::expected<std::unique_ptr<Rows>, lib::Error> SB::QueryAllRow(const Args& call_args) {
  auto text = Build();
  if (!text) {
    Done();
    return std::unexpected(text.error());
  }
  if (debug_) Print(*text, call_args, false);
  std::expected<std::unique_ptr<Rows>, lib::Error> rows =
      tx_   ? tx_->Query(*text, call_args)
      : db_ ? db_->Query(*text, call_args)
            : std::expected<std::unique_ptr<Rows>, lib::Error>(std::unexpected(kNoDatabase));
  Done();
  return rows;
}

Row SB::QueryRow(const Args& call_args) {
  auto text = Build();
  // Unlike the other running methods, this one gives the builder back before the statement runs,
  // so both pointers are copied first. Errors travel inside the returned Row.
  Database* db = db_;
  ::shared::db::Tx* tx = tx_;
  if (text && debug_) Print(*text, call_args, false);
  Done();
  if (!text) return Row::WithError(text.error());
  if (tx) return tx->QueryRow(*text, call_args);
  if (db) return db->QueryRow(*text, call_args);
  return Row::WithError(kNoDatabase);
}

}  // namespace shared::db
