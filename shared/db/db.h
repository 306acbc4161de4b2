// The SQL layer: one Database per configured MySQL database, a connection pool of its own,
// `?` placeholders bound as parameters (values never enter the statement text), and rows as
// maps of column name to text.
//
// Thread safety: a Database is shared by all call tasks and may be used from any thread. A Tx,
// a Rows cursor and the rows handed back belong to the one caller that received them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "shared/db/arg.h"
#include "shared/db/utils.h"

namespace shared::db {

using lib::Error;

// How to reach one MySQL database and the pool limits to apply when it is opened.
struct Settings {
  std::string type = "mysql";  // the `Type` of the handle; the builder writes LIMIT only for
                               // "mysql" or ""
  std::string host;
  std::string port = "3306";
  std::string dbname;
  std::string user;
  std::string pass;
  std::string charset = "utf8mb4";
  int max_idle = 0;  // above 0: the idle limit, and connections live without an age limit
  int max_conn = 0;  // above 0: the open limit
  // Bound on establishing one connection (TCP and handshake); statements have no deadline.
  std::chrono::seconds connect_timeout{10};
  // False: Open returns the handle without connecting; the first statement connects.
  bool ping_on_open = true;
};

// The pool's figures, in the order status pages print them.
struct PoolStats {
  int MaxOpenConnections = 0;  // 0: no limit
  int OpenConnections = 0;     // in use and idle
  int InUse = 0;
  int Idle = 0;
  int64_t WaitCount = 0;  // acquisitions that had to wait for a connection
  std::chrono::nanoseconds WaitDuration{0};
  int64_t MaxIdleClosed = 0;      // closed because the idle limit was full
  int64_t MaxIdleTimeClosed = 0;  // closed after idling too long
  int64_t MaxLifetimeClosed = 0;  // closed at the end of their lifetime
};

// The outcome of a statement: the last inserted id and the rows changed (rows whose values did
// not change are not counted).
struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// One result row: column name to text. NULL and "" both read as ""; of two columns with one
// name the later wins.
class OneRow {
 public:
  void Set(std::string key, std::string value) { fields_[std::move(key)] = std::move(value); }
  bool Exist(std::string_view field) const { return fields_.find(field) != fields_.end(); }
  // The column's text, "" when absent.
  const std::string& Get(std::string_view field) const;
  // The column's text by the conversion of the same width (Atoi8 ... AtoUi64) without a
  // default: absent, empty, malformed or out of range all give 0.
  int8_t GetInt8(std::string_view f) const { return Atoi8(Get(f)); }
  int16_t GetInt16(std::string_view f) const { return Atoi16(Get(f)); }
  int64_t GetInt(std::string_view f) const { return Atoi(Get(f)); }
  int32_t GetInt32(std::string_view f) const { return Atoi32(Get(f)); }
  int64_t GetInt64(std::string_view f) const { return Atoi64(Get(f)); }
  uint8_t GetUint8(std::string_view f) const { return AtoUi8(Get(f)); }
  uint16_t GetUint16(std::string_view f) const { return AtoUi16(Get(f)); }
  uint64_t GetUint(std::string_view f) const { return AtoUi(Get(f)); }
  uint32_t GetUint32(std::string_view f) const { return AtoUi32(Get(f)); }
  uint64_t GetUint64(std::string_view f) const { return AtoUi64(Get(f)); }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  const std::map<std::string, std::string, std::less<>>& fields() const { return fields_; }

  friend bool operator==(const OneRow&, const OneRow&) = default;

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

// Rows in the order the database returned them.
using Results = std::vector<OneRow>;

// `rows` as plain maps of column name to text, in order (as the RPC port answers them).
std::vector<std::map<std::string, std::string>> RowMaps(const Results& rows);

namespace internal {
class Conn;
class Cursor;
class Pool;
struct Lease;
struct RowAccess;
}  // namespace internal

// A row cursor. It holds its connection until Close (or destruction); the Database it came from
// must outlive it. Inside a transaction, close it before the next statement of that transaction
// (which otherwise fails with "sql: a cursor of this transaction is still open"); Commit and
// Rollback end an open cursor first.
class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<std::string>& Columns() const;
  // Advances to the next row: true when there is one, false at the end; a read error comes back
  // as the error and ends the cursor.
  [[nodiscard]] std::expected<bool, Error> Next();
  // The current row's values in column order; NULL reads as "".
  const std::vector<std::string>& Values() const;
  bool IsNull(size_t column) const;
  // The current row as a map (the later of two equal names wins).
  OneRow Row() const;
  // Gives the connection back. Safe to call twice.
  void Close();

 private:
  friend class Database;
  friend class Tx;
  Rows(std::shared_ptr<internal::Lease> lease, std::unique_ptr<internal::Cursor> cursor);
  std::shared_ptr<internal::Lease> lease_;  // keeps the connection while the cursor reads it
  std::unique_ptr<internal::Cursor> cursor_;
};

// A single-row result read at once; its error, or the absence of a row, surfaces at Scan.
class Row {
 public:
  // The first row's values in column order, or the statement's error, or
  // "sql: no rows in result set".
  [[nodiscard]] std::expected<std::vector<std::string>, Error> Scan() const;
  // A row whose Scan gives `err`.
  static Row WithError(Error err) {
    Row r;
    r.row_ = std::unexpected(std::move(err));
    return r;
  }

 private:
  friend class Database;
  friend class Tx;
  friend struct internal::RowAccess;
  std::expected<std::optional<std::vector<std::string>>, Error> row_;
};

class Database;

// A transaction on one connection. Commit and Rollback end it; a Tx destroyed without either
// rolls back. The Database it came from must outlive it. Not for concurrent use.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  [[nodiscard]] std::expected<ExecResult, Error> Exec(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<std::unique_ptr<Rows>, Error> Query(std::string_view sql,
                                                                  const Args& args = {});
  [[nodiscard]] Row QueryRow(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<int64_t, Error> Update(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<int64_t, Error> Delete(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<int64_t, Error> Insert(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<Results, Error> Select(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<OneRow, Error> SelectOne(std::string_view sql, const Args& args = {});
  // After either, every operation fails with
  // "sql: transaction has already been committed or rolled back".
  [[nodiscard]] std::expected<void, Error> Commit();
  [[nodiscard]] std::expected<void, Error> Rollback();

 private:
  friend class Database;
  explicit Tx(std::shared_ptr<internal::Lease> lease);
  [[nodiscard]] std::expected<internal::Conn*, Error> Use();
  [[nodiscard]] std::expected<void, Error> End(bool commit);
  std::shared_ptr<internal::Lease> lease_;  // null once ended
};

class Database {
 public:
  // Opens the pool described by `settings`: the limits of `max_idle` and `max_conn` when above
  // 0, then one ping (unless `ping_on_open` is false), whose error is returned.
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, Error> Open(
      const Settings& settings);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Type() const { return type_; }

  // Runs a statement.
  [[nodiscard]] std::expected<ExecResult, Error> Exec(std::string_view sql, const Args& args = {});
  // Runs a query; the caller closes the cursor.
  [[nodiscard]] std::expected<std::unique_ptr<Rows>, Error> Query(std::string_view sql,
                                                                  const Args& args = {});
  // Runs a query for at most one row.
  [[nodiscard]] Row QueryRow(std::string_view sql, const Args& args = {});
  // The rows changed.
  [[nodiscard]] std::expected<int64_t, Error> Update(std::string_view sql, const Args& args = {});
  [[nodiscard]] std::expected<int64_t, Error> Delete(std::string_view sql, const Args& args = {});
  // The last inserted id.
  [[nodiscard]] std::expected<int64_t, Error> Insert(std::string_view sql, const Args& args = {});
  // Reads every row, in the database's order. A read error part-way gives the error and no
  // rows. Client errors come back unchanged; nothing is logged here.
  [[nodiscard]] std::expected<Results, Error> Select(std::string_view sql, const Args& args = {});
  // Select, then the first row. No rows is not an error: an empty OneRow.
  [[nodiscard]] std::expected<OneRow, Error> SelectOne(std::string_view sql, const Args& args = {});
  // Starts a transaction on one connection of the pool.
  [[nodiscard]] std::expected<std::unique_ptr<Tx>, Error> Begin();
  // Checks that a connection can be had and answers.
  [[nodiscard]] std::expected<void, Error> Ping();
  // Closes the idle connections now and the others as they come back; later operations fail
  // with "sql: database is closed".
  [[nodiscard]] std::expected<void, Error> Close();

  // EXEC-style procedure calls: "EXEC " + name + " " + one "?" per argument joined by ",".
  // The name must be an identifier. Nothing in this service calls them.
  // The last inserted id, or the error.
  [[nodiscard]] std::expected<int64_t, Error> ExecProc(std::string_view name,
                                                       const Args& args = {});
  [[nodiscard]] std::optional<Error> GetExecProcErr(std::string_view name, const Args& args = {});
  [[nodiscard]] std::expected<std::unique_ptr<Rows>, Error> ProcQuery(std::string_view name,
                                                                      const Args& args = {});
  [[nodiscard]] Row ProcQueryRow(std::string_view name, const Args& args = {});
  [[nodiscard]] std::expected<Results, Error> ProcSelect(std::string_view name,
                                                         const Args& args = {});
  [[nodiscard]] std::expected<OneRow, Error> ProcSelectOne(std::string_view name,
                                                           const Args& args = {});
  // The first row's first two columns as (status, message); -99 and the error's text when
  // they cannot be read.
  [[nodiscard]] std::pair<int64_t, std::string> ProcStatus(std::string_view name,
                                                           const Args& args = {});

  // Pool limits, applicable at any time. SetMaxIdleConns(n <= 0) keeps no idle connection;
  // SetMaxOpenConns(n <= 0) removes the limit and lowers the idle limit to it otherwise;
  // a lifetime or idle time of 0 means none.
  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  PoolStats Stats() const;

 private:
  Database(std::string type, std::unique_ptr<internal::Pool> pool);
  template <class F>
  auto OnConn(F f) -> decltype(f(std::declval<std::unique_ptr<internal::Lease>&>()));
  std::string type_;
  std::unique_ptr<internal::Pool> pool_;
};

// "EXEC name ?,?,?" for `count` arguments: count marks joined by ",", "" for 0.
std::string GetProcPlaceholder(size_t count);

}  // namespace shared::db
