/*
 * Offers SQL to the rest of the program: single statements through `Database`, and several on one
 * connection through `Tx`. A `Database` call leases a connection from the pool, runs on it through
 * `ExecOn` or a `Cursor`, and gives the lease back when it returns. `Rows` and `Tx` instead keep
 * the lease, so the connection stays taken until `Rows` is closed or the transaction ends. Values
 * come out as text, and the shorthands (`Insert`, `SelectOne`, the procedure calls) are thin
 * layers over `Exec`, `Query`, `QueryRow` and `Select`.
 */
#include "shared/db/db.h"

#include "shared/db/conn.h"
#include "shared/db/pool.h"

namespace shared::db {
namespace {

using internal::Conn;
using internal::Cursor;
using internal::Lease;

// Has static lifetime so that `OneRow::Get` can return a reference even when the field is missing.
const std::string kEmpty;
const char kTxDone[] = "sql: transaction has already been committed or rolled back";
const char kCursorOpen[] = "sql: a cursor of this transaction is still open";
const char kNoRows[] = "sql: no rows in result set";

// Only texts are passed on, so a NULL column becomes an empty string here; `Rows::IsNull` is the
// way to tell the two apart.
OneRow ToOneRow(const std::vector<std::string>& columns, const std::vector<std::string>& values) {
  OneRow row;
  // Later columns of an equal name overwrite earlier ones.
  for (size_t i = 0; i < columns.size(); ++i) row.Set(columns[i], values[i]);
  return row;
}

// Reads every row; a read error part-way gives the error and no rows.
[[nodiscard]] std::expected<Results, Error> rowsToResults(Cursor& cursor) {
  Results out;
  while (true) {
    auto more = cursor.Fetch();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The cursor reuses its value buffers, so the row has to be built before the next `Fetch`
    // overwrites them.
    out.push_back(ToOneRow(cursor.columns(), cursor.values()));
  }
  return out;
}

[[nodiscard]] std::expected<Results, Error> SelectOn(Conn& conn, std::string_view sql,
                                                     const Args& args) {
  auto cursor = Cursor::Open(conn, sql, args);
  if (!cursor) return std::unexpected(cursor.error());
  // The cursor is destroyed on return, after the rows are collected, which drains the connection
  // while the caller still holds its lease.
  return rowsToResults(**cursor);
}

// Declared early because its body needs `RowAccess`, which is defined further down.
Row QueryRowOn(Conn& conn, std::string_view sql, const Args& args);

[[nodiscard]] std::expected<OneRow, Error> FirstRow(std::expected<Results, Error> rows) {
  if (!rows) return std::unexpected(rows.error());
  // No rows is no error here: the caller gets an empty `OneRow`, whereas `Row::Scan` reports
  // `kNoRows`. The whole result has been read by now, even though just the first row is kept.
  if (rows->empty()) return OneRow();
  return std::move(rows->front());
}

[[nodiscard]] std::expected<int64_t, Error> Affected(std::expected<ExecResult, Error> r) {
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
}

[[nodiscard]] std::expected<int64_t, Error> LastId(std::expected<ExecResult, Error> r) {
  if (!r) return std::unexpected(r.error());
  return r->last_insert_id;
}

[[nodiscard]] std::expected<std::string, Error> ProcText(std::string_view name, size_t count) {
  // A name cannot be bound as an argument and goes into the text itself, so anything that is not
  // an identifier is refused. A name `p` with two arguments gives "EXEC p ?,?".
  if (!IsIdentifier(name)) {
    return std::unexpected(Error("invalid procedure name: " + std::string(name)));
  }
  return "EXEC " + std::string(name) + " " + GetProcPlaceholder(count);
}

}  // namespace

const std::string& OneRow::Get(std::string_view field) const {
  auto it = fields_.find(field);
  // A missing field and an empty value look the same to the caller.
  return it == fields_.end() ? kEmpty : it->second;
}

// Rows

Rows::Rows(std::shared_ptr<Lease> lease, std::unique_ptr<Cursor> cursor)
    : lease_(std::move(lease)), cursor_(std::move(cursor)) {}

Rows::~Rows() { Close(); }

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  // A closed `Rows` has no cursor left and answers with a shared empty list, as `Values` does.
  return cursor_ ? cursor_->columns() : none;
}

std::expected<bool, Error> Rows::Next() {
  if (!cursor_) return false;
  auto more = cursor_->Fetch();
  if (!more) {
    Error err = more.error();
    // An error closes the `Rows` and so gives up its lease at once. A normal end does not: the
    // columns stay readable and the connection stays taken until `Close` or the destructor.
    Close();
    return std::unexpected(std::move(err));
  }
  return *more;
}

const std::vector<std::string>& Rows::Values() const {
  static const std::vector<std::string> none;
  return cursor_ ? cursor_->values() : none;
}

bool Rows::IsNull(size_t column) const {
  // Gives false for a closed `Rows` or a column out of range, so false alone does not prove that a
  // value exists.
  return cursor_ && column < cursor_->nulls().size() && cursor_->nulls()[column];
}

OneRow Rows::Row() const {
  if (!cursor_) return OneRow();
  return ToOneRow(cursor_->columns(), cursor_->values());
}

void Rows::Close() {
  // The cursor must go first: destroying it reads the rest of the result from the connection that
  // the lease keeps alive. A second call finds both empty and does nothing.
  cursor_.reset();
  lease_.reset();
}

// Row

std::expected<std::vector<std::string>, Error> Row::Scan() const {
  // `row_` has three states: an error from running the statement, success without a row, and a
  // row. The error of `QueryRow` first shows up here.
  if (!row_) return std::unexpected(row_.error());
  if (!row_->has_value()) return std::unexpected(Error(kNoRows));
  return **row_;
}

namespace internal {
struct RowAccess {
  static Row Run(Conn& conn, std::string_view sql, const Args& args) {
    Row r;
    auto cursor = Cursor::Open(conn, sql, args);
    if (!cursor) {
      r.row_ = std::unexpected(cursor.error());
      return r;
    }
    // Only the first row is fetched. The values are copied into `r` because the cursor dies on
    // return, when it also reads the remaining rows away.
    auto more = (*cursor)->Fetch();
    if (!more) {
      r.row_ = std::unexpected(more.error());
    } else if (*more) {
      r.row_ = std::optional<std::vector<std::string>>((*cursor)->values());
    }
    return r;
  }
};
}  // namespace internal

namespace {
Row QueryRowOn(Conn& conn, std::string_view sql, const Args& args) {
  return internal::RowAccess::Run(conn, sql, args);
}
}  // namespace

// Tx

Tx::Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}

Tx::~Tx() {
  // A transaction that was never ended is rolled back. The result is dropped because a destructor
  // cannot report it; on failure `End` has already marked the connection broken.
  if (lease_) (void)End(false);
}

std::expected<internal::Conn*, Error> Tx::Use() {
  if (!lease_) return std::unexpected(Error(kTxDone));
  Conn* c = lease_->conn.get();
  // One connection can carry one open result, so another statement has to wait until the earlier
  // `Rows` is closed.
  if (c->cursor) return std::unexpected(Error(kCursorOpen));
  return c;
}

std::expected<void, Error> Tx::End(bool commit) {
  if (!lease_) return std::unexpected(Error(kTxDone));
  // Taken out before anything can fail, so the transaction counts as ended whatever the outcome,
  // and a second `Commit` or `Rollback` gets `kTxDone`. If a `Rows` still shares the lease, the
  // connection stays leased until that one closes too.
  std::shared_ptr<Lease> lease = std::move(lease_);
  Conn& c = *lease->conn;
  // Unread rows would block the commit or rollback. The `Rows` object survives, but its `Next`
  // returns false from now on.
  if (c.cursor) c.cursor->Finish();
  bool failed = commit ? mysql_commit(c.handle()) : mysql_rollback(c.handle());
  if (failed) {
    Error err = c.ConnError();
    // A connection whose transaction did not end cleanly is not reused.
    c.MarkBroken();
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<void, Error> Tx::Commit() { return End(true); }
std::expected<void, Error> Tx::Rollback() { return End(false); }

std::expected<ExecResult, Error> Tx::Exec(std::string_view sql, const Args& args) {
  auto c = Use();
  if (!c) return std::unexpected(c.error());
  return internal::ExecOn(**c, sql, args);
}

std::expected<std::unique_ptr<Rows>, Error> Tx::Query(std::string_view sql, const Args& args) {
  auto c = Use();
  if (!c) return std::unexpected(c.error());
  auto cursor = Cursor::Open(**c, sql, args);
  if (!cursor) return std::unexpected(cursor.error());
  // Shares the lease, so the connection outlives the `Tx` for as long as the `Rows` is open.
  return std::unique_ptr<Rows>(new Rows(lease_, std::move(*cursor)));
}

Row Tx::QueryRow(std::string_view sql, const Args& args) {
  auto c = Use();
  if (!c) {
    Row r;
    // There is no error return here, so the failure travels inside the `Row` until `Scan`.
    r.row_ = std::unexpected(c.error());
    return r;
  }
  return QueryRowOn(**c, sql, args);
}

std::expected<int64_t, Error> Tx::Update(std::string_view sql, const Args& args) {
  return Affected(Exec(sql, args));
}
std::expected<int64_t, Error> Tx::Delete(std::string_view sql, const Args& args) {
  return Affected(Exec(sql, args));
}
std::expected<int64_t, Error> Tx::Insert(std::string_view sql, const Args& args) {
  return LastId(Exec(sql, args));
}

std::expected<Results, Error> Tx::Select(std::string_view sql, const Args& args) {
  auto c = Use();
  if (!c) return std::unexpected(c.error());
  return SelectOn(**c, sql, args);
}

std::expected<OneRow, Error> Tx::SelectOne(std::string_view sql, const Args& args) {
  return FirstRow(Select(sql, args));
}

// Database

Database::Database(std::string type, std::unique_ptr<internal::Pool> pool)
    : type_(std::move(type)), pool_(std::move(pool)) {}

// Defined here because destroying `pool_` needs the full `Pool` type from pool.h.
Database::~Database() = default;

// Runs `f` on a connection of the pool. A failure is never retried: the client's error for a
// statement whose columns changed since it was prepared arrives after the server has run it, and
// running it again could repeat what it did (a function it calls that writes). The pool then has
// every connection prepare its statements anew.
template <class F>
auto Database::OnConn(F f) -> decltype(f(std::declval<std::unique_ptr<internal::Lease>&>())) {
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  // `f` gets the lease by reference and may move it out, as `Query` does; otherwise it is released
  // when this function returns.
  return f(*lease);
}

std::expected<std::unique_ptr<Database>, Error> Database::Open(const Settings& settings) {
  std::unique_ptr<Database> db(
      new Database(settings.type, std::make_unique<internal::Pool>(settings)));
  // A positive `max_idle` also sets the connection lifetime to 0. Limits of zero or less are not
  // passed on, so the pool keeps its own defaults.
  if (settings.max_idle > 0) {
    db->SetMaxIdleConns(settings.max_idle);
    db->SetConnMaxLifetime(std::chrono::nanoseconds(0));
  }
  if (settings.max_conn > 0) db->SetMaxOpenConns(settings.max_conn);
  if (!settings.ping_on_open) return db;
  // With `ping_on_open`, an unreachable server or a refused login fails `Open` itself, and the new
  // `Database` is destroyed again.
  auto ping = db->Ping();
  if (!ping) return std::unexpected(ping.error());
  return db;
}

std::expected<ExecResult, Error> Database::Exec(std::string_view sql, const Args& args) {
  return OnConn(
      [&](std::unique_ptr<Lease>& lease) { return internal::ExecOn(*lease->conn, sql, args); });
}

std::expected<std::unique_ptr<Rows>, Error> Database::Query(std::string_view sql,
                                                            const Args& args) {
  return OnConn([&](std::unique_ptr<Lease>& lease) -> std::expected<std::unique_ptr<Rows>, Error> {
    auto cursor = Cursor::Open(*lease->conn, sql, args);
    if (!cursor) return std::unexpected(cursor.error());
    // The lease is moved only after the cursor has opened; on failure it stays with `OnConn`,
    // which releases it. The cursor refers to the connection itself, which does not move with the
    // lease.
    std::shared_ptr<Lease> shared(std::move(lease));
    return std::unique_ptr<Rows>(new Rows(std::move(shared), std::move(*cursor)));
  });
}

Row Database::QueryRow(std::string_view sql, const Args& args) {
  auto row = OnConn([&](std::unique_ptr<Lease>& lease) -> std::expected<Row, Error> {
    Row r = QueryRowOn(*lease->conn, sql, args);
    // The error is lifted out of the `Row` so that it leaves `OnConn` as a failure like that of
    // any other statement, and is wrapped into a `Row` again below.
    if (!r.row_) return std::unexpected(r.row_.error());
    return r;
  });
  if (!row) return Row::WithError(row.error());
  return std::move(*row);
}

std::expected<int64_t, Error> Database::Update(std::string_view sql, const Args& args) {
  return Affected(Exec(sql, args));
}
std::expected<int64_t, Error> Database::Delete(std::string_view sql, const Args& args) {
  return Affected(Exec(sql, args));
}
std::expected<int64_t, Error> Database::Insert(std::string_view sql, const Args& args) {
  return LastId(Exec(sql, args));
}

std::expected<Results, Error> Database::Select(std::string_view sql, const Args& args) {
  return OnConn([&](std::unique_ptr<Lease>& lease) { return SelectOn(*lease->conn, sql, args); });
}

std::expected<OneRow, Error> Database::SelectOne(std::string_view sql, const Args& args) {
  return FirstRow(Select(sql, args));
}

std::expected<std::unique_ptr<Tx>, Error> Database::Begin() {
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  Conn& c = *(*lease)->conn;
  static constexpr std::string_view kStart = "START TRANSACTION";
  // Sent as plain text, so it takes no place in the statement cache.
  if (mysql_real_query(c.handle(), kStart.data(), kStart.size())) {
    return std::unexpected(c.ConnError());
  }
  // The `Tx` takes over the lease only once the transaction has started; before that, a failure
  // gives it back on return.
  return std::unique_ptr<Tx>(new Tx(std::shared_ptr<Lease>(std::move(*lease))));
}

std::expected<void, Error> Database::Ping() {
  auto lease = pool_->Acquire();
  if (!lease) return std::unexpected(lease.error());
  Conn& c = *(*lease)->conn;
  // Reconnecting is switched off in `Conn::Connect`, so a lost connection makes the ping fail
  // instead of being replaced silently.
  if (mysql_ping(c.handle())) return std::unexpected(c.ConnError());
  return {};
}

std::expected<void, Error> Database::Close() {
  pool_->Close();
  return {};
}

void Database::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
void Database::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void Database::SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_->SetMaxLifetime(d); }
void Database::SetConnMaxIdleTime(std::chrono::nanoseconds d) { pool_->SetMaxIdleTime(d); }
PoolStats Database::Stats() const { return pool_->Stats(); }

// EXEC-style procedure calls.

std::string GetProcPlaceholder(size_t count) {
  std::string out;
  // The comma goes before every mark but the first: 3 gives "?,?,?" and 0 an empty text.
  for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

std::expected<int64_t, Error> Database::ExecProc(std::string_view name, const Args& args) {
  auto sql = ProcText(name, args.size());
  if (!sql) return std::unexpected(sql.error());
  return LastId(Exec(*sql, args));
}

std::optional<Error> Database::GetExecProcErr(std::string_view name, const Args& args) {
  auto r = ExecProc(name, args);
  // An empty optional means success; the insert id is dropped.
  if (!r) return r.error();
  return std::nullopt;
}

std::expected<std::unique_ptr<Rows>, Error> Database::ProcQuery(std::string_view name,
                                                                const Args& args) {
  auto sql = ProcText(name, args.size());
  if (!sql) return std::unexpected(sql.error());
  return Query(*sql, args);
}

Row Database::ProcQueryRow(std::string_view name, const Args& args) {
  auto sql = ProcText(name, args.size());
  if (!sql) {
    Row r;
    // An invalid name is reported by `Scan`, like any other failure of a single-row query.
    r.row_ = std::unexpected(sql.error());
    return r;
  }
  return QueryRow(*sql, args);
}

std::expected<Results, Error> Database::ProcSelect(std::string_view name, const Args& args) {
  auto sql = ProcText(name, args.size());
  if (!sql) return std::unexpected(sql.error());
  return Select(*sql, args);
}

std::expected<OneRow, Error> Database::ProcSelectOne(std::string_view name, const Args& args) {
  return FirstRow(ProcSelect(name, args));
}

std::pair<int64_t, std::string> Database::ProcStatus(std::string_view name, const Args& args) {
  auto values = ProcQueryRow(name, args).Scan();
  // Every failure, an empty result included, comes back as code -99 with its text as the message.
  // A procedure that returns -99 itself cannot be told apart from that.
  if (!values) return {-99, values.error().text()};
  // The first column is the code and the second the message; further columns are ignored. A single
  // column gives "expected 1 destination arguments in Scan, not 2".
  if (values->size() < 2) {
    return {-99, "sql: expected " + std::to_string(values->size()) +
                     " destination arguments in Scan, not 2"};
  }
  const std::string& status = (*values)[0];
  // A text that is no integer falls back to whichever default is given.
  const int64_t code = Atoi64(status, 1);
  // One default could be mistaken for a real value, so the text is read with two. "1" gives 1 both
  // times and is kept; "abc" gives 1 and then 2, which shows that it is no number.
  if (code == 1 && Atoi64(status, 2) == 2) {
    return {-99, "converting column 0 to int64: invalid syntax: \"" + status + "\""};
  }
  return {code, (*values)[1]};
}

std::vector<std::map<std::string, std::string>> RowMaps(const Results& rows) {
  std::vector<std::map<std::string, std::string>> out;
  out.reserve(rows.size());
  // Each row is copied into a map ordered by field name; the order of the rows is kept.
  for (const OneRow& row : rows) out.emplace_back(row.fields().begin(), row.fields().end());
  return out;
}

}  // namespace shared::db
