/*
 * Runs SQL on one MySQL connection and hands results back as text. A statement goes through `Run`,
 * which takes a prepared statement from the connection's cache, binds the arguments and executes
 * it, or sends plain text when the server cannot prepare that kind. `ExecOn` then reads the
 * counts, while `Cursor` streams rows one at a time. Both must read everything the server sends
 * before the connection can take another statement, so each ends by draining further results.
 * Errors pass through `ConnError` and `StmtError`, which also decide whether the connection is
 * marked broken.
 */
#include "shared/db/conn.h"

#include <errno.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

namespace shared::db::internal {
namespace {

std::string Decimal(uint64_t v) { return std::to_string(v); }

// Errors after which the connection cannot run another statement: every client-side error
// (lost connection, out of sync, ...) and the server's own ends of a session.
bool IsFatal(unsigned code) {
  // Error 2006 or 2013 falls in the client range and ends the connection; a server error such as
  // 1062 (duplicate key) fails only its statement and leaves the connection usable.
  return (code >= 2000 && code < 3000) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == 4031 /* client interaction timeout */;
}

// The server refuses some statement kinds in the prepared form; without arguments those run
// as plain text (nothing is written into the text).
constexpr unsigned kUnsupportedPrepared = ER_UNSUPPORTED_PS;

// Binds `args` to `stmt` and executes it.
[[nodiscard]] std::expected<void, lib::Error> BindAndExecute(Conn& conn, MYSQL_STMT* stmt,
                                                             const Args& args) {
  // The library reads as many binds as the statement has placeholders, so a shorter argument list
  // would make it read past the end of `binds`.
  const unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) {
    return std::unexpected(
        lib::Error("sql: expected " + Decimal(want) + " arguments, got " + Decimal(args.size())));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  // Sized up front and never grown: the binds hold addresses of these elements, which must stay
  // put until mysql_stmt_execute has read them.
  std::vector<int64_t> ints(args.size());
  std::vector<double> doubles(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof(b));
    const Arg& a = args[i];
    switch (a.kind()) {
      case Arg::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::kBool:
      case Arg::Kind::kInt:
        ints[i] = a.int_value();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case Arg::Kind::kUint: {
        uint64_t u = a.uint_value();
        // Only the bits are copied; `is_unsigned` tells the server how to read them.
        // 18446744073709551615 sits in `ints[i]` as -1 and still arrives as the large value.
        std::memcpy(&ints[i], &u, sizeof(u));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      }
      case Arg::Kind::kDouble:
        doubles[i] = a.double_value();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case Arg::Kind::kText:
      case Arg::Kind::kBytes:
        b.buffer_type = a.kind() == Arg::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        // Points straight into `args` without a copy, so `args` must live until the execute
        // returns. The library only reads parameter buffers, which is why casting the const away
        // works. The explicit length keeps NUL bytes inside the value.
        b.buffer = const_cast<char*>(a.text().data());
        b.buffer_length = a.text().size();
        break;
      case Arg::Kind::kIncVal:
        // Arguments are counted from 1 in the text: a bad first argument is reported as $1.
        return std::unexpected(lib::Error("sql: converting argument $" + Decimal(i + 1) +
                                          " type: unsupported type db.IncVal, a struct"));
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data())) {
    return std::unexpected(conn.StmtError(stmt));
  }
  if (mysql_stmt_execute(stmt)) return std::unexpected(conn.StmtError(stmt));
  return {};
}

// Runs `sql`: the prepared statement it ran on, or null when it ran as plain text.
[[nodiscard]] std::expected<MYSQL_STMT*, lib::Error> Run(Conn& conn, std::string_view sql,
                                                         const Args& args) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // A null statement is no failure: it means the server refuses the prepared form, and the
  // plain-text path below takes over.
  if (*stmt) {
    auto ran = BindAndExecute(conn, *stmt, args);
    if (!ran) return std::unexpected(ran.error());
    return *stmt;
  }
  // The plain-text path has nowhere to put values, so a statement with arguments is refused here
  // with the server's own error number.
  if (!args.empty()) {
    return std::unexpected(MakeError(kUnsupportedPrepared, "HY000",
                                     "This command is not supported in the prepared statement "
                                     "protocol yet"));
  }
  if (mysql_real_query(conn.handle(), sql.data(), sql.size())) {
    return std::unexpected(conn.ConnError());
  }
  return nullptr;
}

// Reads away the further results of a statement (procedure calls send several).
void DrainStmt(Conn& conn, MYSQL_STMT* stmt) {
  while (mysql_stmt_more_results(stmt)) {
    // Zero means another result follows and -1 that there is none; a positive value is an error.
    // What is left on the wire is then unknown, so the connection must not be reused.
    if (mysql_stmt_next_result(stmt) > 0) {
      conn.MarkBroken();
      return;
    }
    mysql_stmt_free_result(stmt);
  }
}

void DrainText(Conn& conn) {
  MYSQL* m = conn.handle();
  while (mysql_more_results(m)) {
    if (mysql_next_result(m) > 0) {
      conn.MarkBroken();
      return;
    }
    // mysql_use_result gives null for a result without columns, which leaves nothing to free. For
    // one with rows, mysql_free_result reads the unread rows away first.
    if (MYSQL_RES* r = mysql_use_result(m)) mysql_free_result(r);
  }
}

}  // namespace

// A null `sqlstate` becomes HY000 and a null `message` an empty text, so (1062, "23000",
// "Duplicate entry") gives "Error 1062 (23000): Duplicate entry".
lib::Error MakeError(unsigned code, const char* sqlstate, const char* message) {
  return lib::Error("Error " + Decimal(code) + " (" + (sqlstate ? sqlstate : "HY000") +
                    "): " + (message ? message : ""));
}

std::expected<std::unique_ptr<Conn>, lib::Error> Conn::Connect(const Settings& settings) {
  static std::once_flag init;
  // mysql_library_init is not thread-safe, and several threads may open their first connection at
  // the same moment.
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });

  unsigned port = 0;
  {
    const std::string& p = settings.port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole text must be a number from 1 to 65535: "3306" passes, while "", "3306x", "0" and
    // "70000" are refused before any handle exists.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
      return std::unexpected(lib::Error("invalid port: " + p));
    }
  }
  MYSQL* m = mysql_init(nullptr);
  if (!m) return std::unexpected(lib::Error("out of memory"));
  // The option takes whole seconds; a count of zero or less is raised to 1.
  unsigned timeout = static_cast<unsigned>(std::max<int64_t>(settings.connect_timeout.count(), 1));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME,
                settings.charset.empty() ? "utf8mb4" : settings.charset.c_str());
  // A silent reconnect would start a new session: the cached statements in `stmts_` and any open
  // transaction would be gone without the caller noticing.
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  unsigned no_local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  // No CLIENT_FOUND_ROWS: affected rows count the rows changed. No multi-statements.
  if (!mysql_real_connect(m, settings.host.c_str(), settings.user.c_str(), settings.pass.c_str(),
                          settings.dbname.empty() ? nullptr : settings.dbname.c_str(), port,
                          nullptr, 0)) {
    // The text is copied out of the handle before mysql_close frees it.
    lib::Error err = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return std::unexpected(std::move(err));
  }
  // From here the `Conn` owns the handle and its destructor closes it.
  std::unique_ptr<Conn> c(new Conn());
  c->mysql_ = m;
  c->created_ = Clock::now();
  c->idle_since_ = c->created_;
  return c;
}

Conn::~Conn() {
  // Statements go first, as closing one still uses the connection it belongs to.
  for (auto& [sql, e] : stmts_) mysql_stmt_close(e.stmt);
  if (mysql_) mysql_close(mysql_);
}

void Conn::UseStatementGeneration(uint64_t generation) {
  // An unchanged generation keeps the cache. Otherwise every statement pointer handed out earlier
  // becomes invalid, so no cursor may be reading from this connection at the time of the call.
  if (generation == generation_) return;
  for (auto& [sql, e] : stmts_) mysql_stmt_close(e.stmt);
  stmts_.clear();
  generation_ = generation;
}

void Conn::NoteError(unsigned code) {
  last_error_ = code;
  // `broken_` is only ever set, never cleared: a later success does not bring a connection back.
  if (IsFatal(code)) broken_ = true;
}

lib::Error Conn::ConnError() {
  unsigned code = mysql_errno(mysql_);
  // The caller saw a failure but the library recorded none, so the state of the connection is
  // unknown and it is given up.
  if (code == 0) {
    broken_ = true;
    return MakeError(2000, "HY000", "unknown client error");
  }
  NoteError(code);
  return MakeError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

lib::Error Conn::StmtError(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  // Some failures are recorded on the connection and not on the statement, hence the second look
  // there.
  if (code == 0) return ConnError();
  NoteError(code);
  return MakeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

std::expected<MYSQL_STMT*, lib::Error> Conn::Prepare(std::string_view sql) {
  // A counter, not a clock: it rises with every call, hit or miss, and orders the cached
  // statements by last use.
  ++uses_;
  last_error_ = 0;
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    it->second.last_use = uses_;
    return it->second.stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return std::unexpected(ConnError());
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) {
    unsigned code = mysql_stmt_errno(stmt);
    // Taken before the close, which frees the statement and its message. It also records the error
    // in `last_error_`.
    lib::Error err = StmtError(stmt);
    mysql_stmt_close(stmt);
    // Nothing is cached for such a text, so each later call with it asks the server again.
    if (code == kUnsupportedPrepared) return nullptr;
    return std::unexpected(std::move(err));
  }
  // Room is made only after the new statement has been prepared, so a text with a syntax error
  // pushes nothing out. The linear search covers at most `kMaxStatements` entries.
  if (stmts_.size() >= kMaxStatements) {
    auto oldest = std::min_element(stmts_.begin(), stmts_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    mysql_stmt_close(oldest->second.stmt);
    stmts_.erase(oldest);
  }
  // The cache keeps ownership: callers must not close the returned statement, and it stays valid
  // until it is pushed out or the generation changes.
  stmts_.emplace(std::string(sql), Entry{stmt, uses_});
  return stmt;
}

bool Conn::Alive() {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only asks for the current state and never waits. An idle connection should have
  // nothing to read, so silence is the good answer.
  int r = poll(&p, 1, 0);
  if (r == 0) return true;
  // An interrupting signal says nothing about the socket, so the connection gets the benefit of
  // the doubt.
  if (r < 0) return errno == EINTR;
  return false;  // readable while idle: closed by the server, or out of step
}

std::expected<ExecResult, lib::Error> ExecOn(Conn& conn, std::string_view sql, const Args& args) {
  auto ran = Run(conn, sql, args);
  if (!ran) return std::unexpected(ran.error());
  ExecResult r;
  if (MYSQL_STMT* stmt = *ran) {
    // Counts are read before `DrainStmt`, because moving to a further result replaces them. A
    // statement that returns columns leaves both counts at their defaults.
    const bool has_rows = mysql_stmt_field_count(stmt) > 0;
    if (!has_rows) {
      r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
      r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    }
    mysql_stmt_free_result(stmt);
    DrainStmt(conn, stmt);
    return r;
  }
  MYSQL* m = conn.handle();
  if (mysql_field_count(m) > 0) {
    MYSQL_RES* res = mysql_use_result(m);
    // Columns were announced, so a null result here can only be an error.
    if (!res) return std::unexpected(conn.ConnError());
    mysql_free_result(res);
  } else {
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(m));
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(m));
  }
  DrainText(conn);
  return r;
}

std::expected<std::unique_ptr<Cursor>, lib::Error> Cursor::Open(Conn& conn, std::string_view sql,
                                                                const Args& args) {
  auto ran = Run(conn, sql, args);
  if (!ran) return std::unexpected(ran.error());
  std::unique_ptr<Cursor> c(new Cursor(conn));
  // Registered before the steps that can still fail: an early return destroys `c`, whose `Finish`
  // drains the connection and clears this pointer. The error is built before that happens.
  conn.cursor = c.get();
  if (MYSQL_STMT* stmt = *ran) {
    c->stmt_ = stmt;
    if (mysql_stmt_field_count(stmt) == 0) {
      c->done_ = true;
      return c;
    }
    c->res_ = mysql_stmt_result_metadata(stmt);
    if (!c->res_) return std::unexpected(conn.StmtError(stmt));
    auto bound = c->BindResult();
    if (!bound) return std::unexpected(bound.error());
    return c;
  }
  MYSQL* m = conn.handle();
  if (mysql_field_count(m) == 0) {
    c->done_ = true;
    return c;
  }
  // Rows are streamed, not stored, so the connection stays occupied until `Finish` has read the
  // rest.
  c->res_ = mysql_use_result(m);
  if (!c->res_) return std::unexpected(conn.ConnError());
  unsigned n = mysql_num_fields(c->res_);
  MYSQL_FIELD* fields = mysql_fetch_fields(c->res_);
  for (unsigned i = 0; i < n; ++i) c->columns_.emplace_back(fields[i].name, fields[i].name_length);
  c->values_.resize(n);
  c->nulls_.resize(n);
  return c;
}

std::expected<void, lib::Error> Cursor::BindResult() {
  unsigned n = mysql_num_fields(res_);
  MYSQL_FIELD* fields = mysql_fetch_fields(res_);
  // The binds point into the vectors below, so these get their final size here. Only the inner
  // buffers may grow later, and `FetchBinary` then updates the pointers.
  binds_.assign(n, MYSQL_BIND{});
  buffers_.resize(n);
  lengths_.assign(n, 0);
  is_null_.assign(n, 0);
  errors_.assign(n, 0);
  values_.resize(n);
  nulls_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    columns_.emplace_back(f.name, f.name_length);
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof(b));
    // Kept apart from double so that `FloatText` can format at 32-bit precision: a FLOAT of 0.1
    // prints as "0.1" and not as "0.10000000149011612".
    if (f.type == MYSQL_TYPE_FLOAT) {
      buffers_[i].resize(sizeof(float));
      b.buffer_type = MYSQL_TYPE_FLOAT;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      buffers_[i].resize(sizeof(double));
      b.buffer_type = MYSQL_TYPE_DOUBLE;
    } else {
      // Every other kind arrives as its text; longer values grow the buffer when met.
      size_t want = std::clamp<size_t>(static_cast<size_t>(f.length) + 1, 64, 4096);
      // A declared length of 10 asks for 11 bytes and gets 64; one of a million gets 4096, so wide
      // columns do not reserve their maximum for every result.
      buffers_[i].resize(want);
      b.buffer_type = MYSQL_TYPE_STRING;
    }
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
    b.length = &lengths_[i];
    b.is_null = &is_null_[i];
    b.error = &errors_[i];
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data())) return std::unexpected(conn_.StmtError(stmt_));
  return {};
}

std::expected<bool, lib::Error> Cursor::Fetch() {
  if (done_) return false;
  auto r = stmt_ ? FetchBinary() : FetchText();
  // The end and an error both stick: later calls return false without asking the library again.
  if (!r || !*r) done_ = true;
  return r;
}

std::expected<bool, lib::Error> Cursor::FetchBinary() {
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) return false;
  if (rc == 1) return std::unexpected(conn_.StmtError(stmt_));
  // The row has arrived, but some value was longer than its buffer. `lengths_` holds the full
  // lengths, so just those columns are enlarged and read again from offset 0 of the same row.
  if (rc == MYSQL_DATA_TRUNCATED) {
    bool rebound = false;
    for (size_t i = 0; i < binds_.size(); ++i) {
      if (binds_[i].buffer_type != MYSQL_TYPE_STRING || is_null_[i]) continue;
      if (lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].resize(lengths_[i]);
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0)) {
        return std::unexpected(conn_.StmtError(stmt_));
      }
      rebound = true;
    }
    // The library works from its own copy of the binds, which still names the old, freed buffers;
    // without binding again the next row would be written there.
    if (rebound && mysql_stmt_bind_result(stmt_, binds_.data())) {
      return std::unexpected(conn_.StmtError(stmt_));
    }
  }
  for (size_t i = 0; i < binds_.size(); ++i) {
    // A NULL leaves an empty string in `values_`, so only `nulls_` tells it from an empty text.
    nulls_[i] = is_null_[i] != 0;
    std::string& v = values_[i];
    if (nulls_[i]) {
      v.clear();
    } else if (binds_[i].buffer_type == MYSQL_TYPE_FLOAT) {
      float f;
      std::memcpy(&f, buffers_[i].data(), sizeof(f));
      v = FloatText(f, true);
    } else if (binds_[i].buffer_type == MYSQL_TYPE_DOUBLE) {
      double d;
      std::memcpy(&d, buffers_[i].data(), sizeof(d));
      v = FloatText(d, false);
    } else {
      v.assign(buffers_[i].data(), std::min<size_t>(lengths_[i], buffers_[i].size()));
    }
  }
  return true;
}

std::expected<bool, lib::Error> Cursor::FetchText() {
  MYSQL_ROW row = mysql_fetch_row(res_);
  if (!row) {
    // A null row means either the end or a failure while reading; only the error number tells them
    // apart.
    if (mysql_errno(conn_.handle())) return std::unexpected(conn_.ConnError());
    return false;
  }
  // The lengths belong to the current row and are needed because a value may contain NUL bytes.
  unsigned long* lens = mysql_fetch_lengths(res_);
  for (size_t i = 0; i < values_.size(); ++i) {
    nulls_[i] = row[i] == nullptr;
    if (row[i]) {
      values_[i].assign(row[i], lens[i]);
    } else {
      values_[i].clear();
    }
  }
  return true;
}

void Cursor::Finish() {
  // Runs once, although both an explicit call and the destructor lead here.
  if (finished_) return;
  finished_ = true;
  done_ = true;
  if (stmt_) {
    mysql_stmt_free_result(stmt_);
    // The current result must be freed before moving to the next one. `res_` holds only metadata
    // in this mode, so its place in the order does not matter, unlike in the text branch below.
    DrainStmt(conn_, stmt_);
    if (res_) mysql_free_result(res_);
  } else {
    if (res_) mysql_free_result(res_);
    DrainText(conn_);
  }
  res_ = nullptr;
  if (conn_.cursor == this) conn_.cursor = nullptr;
}

Cursor::~Cursor() { Finish(); }

std::string FloatText(double v, bool is_float32) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Picks the overload by precision, since each writes the shortest digits that read back to the
  // same value of its own type.
  std::to_chars_result r = is_float32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v))
                                      : std::to_chars(buf, buf + sizeof(buf), v);
  std::string s(buf, r.ptr);
  // The server writes exponents without "+" and without leading zeros.
  size_t e = s.find('e');
  // to_chars gives "1e+20" and "1.5e-07"; the sign and zeros are trimmed to "1e20" and "1.5e-7".
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "e" + (neg ? "-" : "") + exp;
  }
  return s;
}

}  // namespace shared::db::internal
