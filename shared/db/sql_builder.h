// The statement builder: insert (and insert-ignore), delete, update, select and
// insert-with-update-on-duplicate-key statements from a table name, condition texts and maps of
// column values, run on a Database or inside a transaction.
//
// Builders come from a module-wide pool through the constructors below and go back to it from
// every running operation (Exec, Query, QueryOne, QueryAllRow, QueryRow) on every way out,
// unless Retain was set: the caller must not touch a builder after running it. A retained
// builder stays with its caller and goes back with Release. ToSQL alone does not give it back.
// A builder belongs to one task at a time; the pool is thread-safe.
//
// Tables and column names are written into the text and must match [A-Za-z0-9_.]+; conditions,
// group, order and select list are written unchanged and take caller values only through `?`.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error/error.h"
#include "shared/db/arg.h"
#include "shared/db/db.h"

namespace shared::db {

// Column name to value (a number, a text, null or an IncVal). Columns are listed in name order.
class SBValues {
 public:
  SBValues() = default;
  SBValues(std::initializer_list<std::pair<const std::string, Arg>> init) : m_(init) {}

  void Add(std::string column, Arg value) {
    m_.insert_or_assign(std::move(column), std::move(value));
  }
  void Del(std::string_view column);
  bool IsExist(std::string_view column) const { return m_.find(column) != m_.end(); }
  // The value, none when absent.
  std::optional<Arg> Get(std::string_view column) const;
  // The value when it is of that kind, else "" or 0.
  std::string GetString(std::string_view column) const;
  int64_t GetInt(std::string_view column) const;
  uint64_t GetUint(std::string_view column) const;
  int64_t GetInt64(std::string_view column) const;

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, Arg, std::less<>> m_;
};

// The outcome of SB::Exec.
struct SBResult {
  std::string Sql;                // the statement text with `?` marks; "" after a refusal
  std::optional<lib::Error> Err;  // none on success
  int64_t LastID = 0;             // after an insert
  int64_t Affected = 0;           // after a delete, update or upsert: rows changed
  int Code = 0;                   // never set by the builder
  bool Success = false;           // the statement ran without error
};

class SB {
 public:
  SB(const SB&) = delete;
  SB& operator=(const SB&) = delete;

  SB* DB(Database* db);
  SB* Tx(::shared::db::Tx* tx);
  SB* From(std::string table);
  SB* Table(std::string table);
  SB* Where(std::string where);
  SB* Group(std::string group);
  SB* Order(std::string order);
  SB* Value(SBValues values);
  SB* DuplicateUpdateValue(SBValues values);
  SB* AddValue(std::string column, Arg value);
  SB* AddDuplicateUpdateValue(std::string column, Arg value);
  // LIMIT offset,count.
  SB* Limit(int64_t count, int64_t offset = 0);
  // Set to true unless exactly one false is given.
  template <class... B>
  requires(std::same_as<B, bool>&&...) SB* Unsafe(B... flags) {
    unsafe_ = OnUnlessOneFalse(flags...);
    return this;
  }
  template <class... B>
  requires(std::same_as<B, bool>&&...) SB* Debug(B... flags) {
    debug_ = OnUnlessOneFalse(flags...);
    return this;
  }
  template <class... B>
  requires(std::same_as<B, bool>&&...) SB* FullSQL(B... flags) {
    full_sql_ = OnUnlessOneFalse(flags...);
    return this;
  }
  // The first flag given; true when none.
  template <class... B>
  requires(std::same_as<B, bool>&&...) SB* Retain(B... flags) {
    const bool given[] = {flags..., true};
    retain_ = given[0];
    return this;
  }
  // The arguments collected by the last ToSQL.
  const Args& GetArgs() const { return args_; }

  // Runs the statement with the collected arguments followed by `call_args`. Build refusals
  // ("table cannot be empty", "values cannot be empty", "deleting all data is not safe",
  // "updating all data is not safe") come back in Err with Sql empty; client errors unchanged.
  SBResult Exec(const Args& call_args = {});
  // Reads all rows; the statement runs with `call_args`.
  [[nodiscard]] std::expected<Results, lib::Error> Query(const Args& call_args = {});
  // Query with LIMIT 0,1 (replacing any limit): the first row, or an empty one.
  [[nodiscard]] std::expected<OneRow, lib::Error> QueryOne(const Args& call_args = {});
  // The cursor; the caller closes it.
  [[nodiscard]] std::expected<std::unique_ptr<Rows>, lib::Error> QueryAllRow(
      const Args& call_args = {});
  [[nodiscard]] ::shared::db::Row QueryRow(const Args& call_args = {});
  // The statement text for the kind, collecting the arguments anew. With exactly one true flag
  // the text comes back with the arguments written in (display only).
  template <class... B>
  requires(std::same_as<B, bool>&&...)
      [[nodiscard]] std::expected<std::string, lib::Error> ToSQL(B... flags) {
    return ToSQLImpl(sizeof...(B) == 1 && (flags && ...));
  }
  // Clears the builder and gives it back to the pool, whatever Retain says.
  void Release();

 private:
  friend SB* NewSB(int8_t typ);
  friend SB* NewInsert(bool ignore);
  friend SB* SelectFields(std::string_view fields);
  friend SB* InsertUpdate();
  SB() = default;

  template <class... B>
  static bool OnUnlessOneFalse(B... flags) {
    return !(sizeof...(B) == 1 && !(flags && ...));
  }
  [[nodiscard]] std::expected<std::string, lib::Error> ToSQLImpl(bool full);
  [[nodiscard]] std::expected<std::string, lib::Error> Build();
  [[nodiscard]] std::expected<void, lib::Error> AppendAssignments(std::string& out,
                                                                  const SBValues& values);
  void Print(const std::string& sql, const Args& call_args, bool with_map_args) const;
  // Gives the builder back unless it is retained.
  void Done();
  void Clear();

  Database* db_ = nullptr;
  ::shared::db::Tx* tx_ = nullptr;
  std::string field_;
  std::string table_;
  std::string where_;
  std::string group_;
  std::string order_;
  std::string limit_;
  SBValues values_;
  SBValues duplicate_update_values_;
  Args args_;
  int8_t typ_ = 0;  // 1 insert, 2 delete, 3 update, 4 select, 5 upsert; 0 writes nothing
  bool retain_ = false;
  bool ignore_ = false;
  bool full_sql_ = false;
  bool debug_ = false;
  bool unsafe_ = false;
};

// A builder of kind `typ` from the pool, on no database until DB or Tx names one.
SB* NewSB(int8_t typ);
SB* NewInsert(bool ignore);
SB* SelectFields(std::string_view fields);

// INSERT; INSERT IGNORE when exactly one flag is given and it is true.
template <class... B>
requires(std::same_as<B, bool>&&...) SB* Insert(B... flags) {
  return NewInsert(sizeof...(B) == 1 && (flags && ...));
}
SB* Delete();
SB* Update();
// SELECT `fields` when exactly one text is given, else SELECT *.
template <class... S>
requires(std::convertible_to<S, std::string_view>&&...) SB* Select(const S&... fields) {
  if constexpr (sizeof...(S) == 1) {
    return SelectFields(std::string_view(fields...));
  } else {
    return SelectFields("*");
  }
}
SB* InsertUpdate();

// Starts a transaction on `db` (null: the error of a statement without a database). Commit and
// roll-back are the caller's.
[[nodiscard]] std::expected<std::unique_ptr<Tx>, lib::Error> Begin(Database* db);

}  // namespace shared::db
