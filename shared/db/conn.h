// Inside of the SQL layer: one MySQL connection with its prepared statements, and the cursor
// that reads a result from it. Users of the layer include db.h, not this file.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/error/error.h"
#include "shared/db/arg.h"
#include "shared/db/db.h"

namespace shared::db::internal {

class Cursor;
using Clock = std::chrono::steady_clock;

// The text of a client or server error: "Error <number> (<state>): <message>".
lib::Error MakeError(unsigned code, const char* sqlstate, const char* message);

// One connection. Not thread-safe: it belongs to one caller at a time (the pool hands it out).
class Conn {
 public:
  // Connects without CLIENT_FOUND_ROWS (rows affected are rows changed), in `charset`.
  [[nodiscard]] static std::expected<std::unique_ptr<Conn>, lib::Error> Connect(
      const Settings& settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* handle() { return mysql_; }

  // The prepared statement for `sql`, from the connection's cache (at most kMaxStatements;
  // the least recently used is closed first). Null with no error when the server cannot
  // prepare this kind of statement.
  [[nodiscard]] std::expected<MYSQL_STMT*, lib::Error> Prepare(std::string_view sql);

  // Closes every cached statement unless they were prepared under `generation`, which becomes
  // the connection's. The pool raises its generation when a statement's columns changed under
  // it, so that no connection runs a statement prepared before the change.
  void UseStatementGeneration(uint64_t generation);

  // The error of the last call on the connection or on `stmt`; marks the connection broken
  // when the error means it can no longer be used.
  lib::Error ConnError();
  lib::Error StmtError(MYSQL_STMT* stmt);
  void MarkBroken() { broken_ = true; }
  // The error number of the current statement, 0 when none.
  unsigned last_error() const { return last_error_; }
  bool broken() const { return broken_; }

  // False when the server has closed its side (or sent something unasked) while the connection
  // was idle: such a connection fails its next statement and is dropped instead.
  bool Alive();

  Clock::time_point created() const { return created_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void set_idle_since(Clock::time_point t) { idle_since_ = t; }

  // The cursor reading from this connection, if any.
  Cursor* cursor = nullptr;

  static constexpr size_t kMaxStatements = 64;

 private:
  Conn() = default;
  void NoteError(unsigned code);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {
    MYSQL_STMT* stmt = nullptr;
    uint64_t last_use = 0;
  };

  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
  unsigned last_error_ = 0;
  uint64_t uses_ = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> stmts_;
  uint64_t generation_ = 0;  // of the statements in stmts_
  Clock::time_point created_;
  Clock::time_point idle_since_;
};

// Runs a statement and reads the counts; a result set, if any, is discarded.
[[nodiscard]] std::expected<ExecResult, lib::Error> ExecOn(Conn& conn, std::string_view sql,
                                                           const Args& args);

// A result being read from one connection, one row at a time into reused per-column buffers.
class Cursor {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Cursor>, lib::Error> Open(Conn& conn,
                                                                               std::string_view sql,
                                                                               const Args& args);
  ~Cursor();  // Finish()

  const std::vector<std::string>& columns() const { return columns_; }
  // true and the row in values()/nulls(), false at the end, or the error (which ends it).
  [[nodiscard]] std::expected<bool, lib::Error> Fetch();
  const std::vector<std::string>& values() const { return values_; }
  const std::vector<char>& nulls() const { return nulls_; }
  // Reads away what is left of the result, so the connection can run the next statement.
  void Finish();

 private:
  explicit Cursor(Conn& conn) : conn_(conn) {}
  [[nodiscard]] std::expected<void, lib::Error> BindResult();
  [[nodiscard]] std::expected<bool, lib::Error> FetchBinary();
  [[nodiscard]] std::expected<bool, lib::Error> FetchText();

  Conn& conn_;
  MYSQL_STMT* stmt_ = nullptr;  // binary mode
  MYSQL_RES* res_ = nullptr;    // text mode, or the metadata in binary mode
  bool done_ = false;
  bool finished_ = false;
  std::vector<std::string> columns_;
  std::vector<std::string> values_;
  std::vector<char> nulls_;
  // Binary-mode buffers, one per column, reused for every row.
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> is_null_;
  std::vector<my_bool> errors_;
};

// Shortest text of a float column value, as the server's own text form writes it ("0.1",
// "1e20", "1.5e-7").
std::string FloatText(double v, bool is_float32);

}  // namespace shared::db::internal
