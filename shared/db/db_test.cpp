// The handle and the pool on the real MariaDB of the tests.
#include "shared/db/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shared/db/utils.h"
#include "tests/sql/fixture.h"

namespace shared::db {
namespace {

using tests::sql::TestDatabase;

// These tests drive the Database handle and its pool against a real MySQL-compatible server. The
// fixture gives each test a database of its own with an empty table v, reached through db(), so
// row counts and ids start fresh. Some tests open a second pool on the same settings to change its
// limits, and the two last suites open their own handles because they check failed opens and a
// server restart. Most checks compare exact error texts or pool figures, so a change in wording or
// in when a connection is released shows up here. Where no server is configured, the tests skip
// rather than fail.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both exits matter: a skip or a fatal failure in SetUp keeps the test body from running, so
    // no body calls db() while fixture_ is null.
    auto server = tests::sql::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto fixture = TestDatabase::Create(*server);
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    // The columns cover the conversions tested below. MEDIUMTEXT is needed for the value of 100000
    // bytes, since TEXT ends at 65535. The unique key on k provokes duplicates, yet rows inserted
    // without k do not collide, because a unique key admits many NULLs.
    ASSERT_TRUE(
        db().Exec("CREATE TABLE v (id INT AUTO_INCREMENT PRIMARY KEY, t MEDIUMTEXT NULL, "
                  "b LONGBLOB NULL, n BIGINT NULL, u BIGINT UNSIGNED NULL, d DOUBLE NULL, "
                  "f FLOAT NULL, dt DATETIME NULL, dec1 DECIMAL(10,2) NULL, "
                  "k VARCHAR(32) NULL, UNIQUE KEY (k))"));
  }
  // Valid only once SetUp has filled fixture_; it dereferences the pointer without a check.
  Database& db() { return fixture_->db(); }
  std::unique_ptr<TestDatabase> fixture_;
};

TEST_F(DatabaseTest, ValuesRoundTripIntact) {
  // Each value would be damaged by quoting, escaping or C-string handling if it were written into
  // the statement. The one with a NUL gives its length, 3 + 1 + 4 = 8, because construction from a
  // plain literal would stop at the NUL.
  const std::string values[] = {
      "O'Brien",
      "back\\slash and \\' both",
      std::string("nul\0byte", 8),
      "多字节 text 😀",
      "\xe5\x5c",  // a gbk lead byte before a backslash
      "'; DROP TABLE v; --",
      "",
      std::string(100000, 'x'),
  };
  for (const std::string& v : values) {
    // Only the first 40 bytes label a failure, which keeps the value of 100000 bytes out of the
    // trace.
    SCOPED_TRACE(v.substr(0, 40));
    // Bytes that are not UTF-8 go only into the binary column (a text column refuses them).
    const bool utf8 = v != "\xe5\x5c";
    // The blob column takes every value and is the one compared byte for byte; for the value that
    // is not UTF-8 the text column gets an empty Arg and must read back as "".
    auto id =
        db().Insert("INSERT INTO v (t, b) VALUES (?, ?)", {utf8 ? Arg(v) : Arg(), Arg::Bytes(v)});
    ASSERT_TRUE(id) << id.error().text();
    auto row = db().SelectOne("SELECT t, b FROM v WHERE id=?", {*id});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->Get("b"), v);
    EXPECT_EQ(row->Get("t"), utf8 ? v : "");
    // Binding the value in a WHERE clause tests the other direction: the server must compare the
    // same bytes. The values are all different, so exactly one row matches, even for "".
    auto found = db().Select("SELECT id FROM v WHERE b=?", {Arg::Bytes(v)});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
  }
}

TEST_F(DatabaseTest, ColumnTextForms) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. Together with the largest uint64 it catches a conversion that goes through a
  // double or the wrong signedness.
  ASSERT_TRUE(db().Exec("INSERT INTO v (n, u, d, f, dt, dec1, t) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615ull}, 0.1,
                         0.1f, "2024-05-06 07:08:09", "12.5", nullptr}));
  auto row = db().SelectOne("SELECT * FROM v");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Get("n"), "-9223372036854775808");
  EXPECT_EQ(row->Get("u"), "18446744073709551615");
  EXPECT_EQ(row->Get("d"), "0.1");
  // A FLOAT must be printed at float precision: the same 0.1f widened to double first would print
  // as 0.10000000149011612.
  EXPECT_EQ(row->Get("f"), "0.1");
  EXPECT_EQ(row->Get("dt"), "2024-05-06 07:08:09");
  // The text follows the column's scale of two digits, not the "12.5" that was sent.
  EXPECT_EQ(row->Get("dec1"), "12.50");
  // NULL and "" both read as "", and as 0.
  EXPECT_TRUE(row->Exist("t"));
  // Exist is what separates a NULL column from an absent one, as Get gives "" for both.
  EXPECT_EQ(row->Get("t"), "");
  EXPECT_EQ(row->GetInt("t"), 0);
  EXPECT_EQ(row->Get("b"), "");
  // These columns have no table behind them, so their types come from the expressions. The
  // exponents are expected without a plus sign or a padding zero: "1e20" and "1.5e-7", not "1e+20"
  // or "1.5e-07".
  auto expr = db().SelectOne("SELECT 1e20 AS big, 1.5e-7 AS small, 7 AS i, NULL AS z, '' AS e");
  ASSERT_TRUE(expr) << expr.error().text();
  EXPECT_EQ(expr->Get("big"), "1e20");
  EXPECT_EQ(expr->Get("small"), "1.5e-7");
  EXPECT_EQ(expr->Get("i"), "7");
  EXPECT_EQ(expr->Get("z"), "");
  EXPECT_EQ(expr->Get("e"), "");
}

TEST_F(DatabaseTest, RowsAsMaps) {
  // Of two columns with one name the later wins.
  auto dup = db().SelectOne("SELECT 1 AS a, 2 AS a, 3 AS b");
  ASSERT_TRUE(dup) << dup.error().text();
  EXPECT_EQ(dup->Get("a"), "2");
  // Three columns collapse into two keys, because both columns named a share one map entry.
  EXPECT_EQ(dup->size(), 2u);
  // No rows: an empty row and no error.
  auto none = db().SelectOne("SELECT * FROM v WHERE id=?", {12345});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->Exist("id"));
  EXPECT_EQ(none->Get("id"), "");
  auto all = db().Select("SELECT * FROM v");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // Rows come in the database's order.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db().Exec("INSERT INTO v (n) VALUES (?)", {10 - i}));
  auto ordered = db().Select("SELECT n FROM v ORDER BY n");
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 5u);
  // The loop above inserted 10, 9, 8, 7, 6, so ascending order puts 6 + i at index i. Insertion
  // order would fail at the first element.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*ordered)[i].GetInt("n"), static_cast<int>(6 + i));
}

TEST_F(DatabaseTest, CountsAndIds) {
  auto id1 = db().Insert("INSERT INTO v (k) VALUES (?)", {"a"});
  auto id2 = db().Insert("INSERT INTO v (k) VALUES (?)", {"b"});
  ASSERT_TRUE(id1 && id2);
  // Consecutive ids rely on the fresh table having no other writer.
  EXPECT_EQ(*id2, *id1 + 1);
  // Rows changed, not rows matched.
  EXPECT_EQ(db().Update("UPDATE v SET n=? WHERE k IN (?, ?)", {5, "a", "b"}).value(), 2);
  // The same update again still matches both rows, but n is already 5 in each, so the count falls
  // from 2 to 0.
  EXPECT_EQ(db().Update("UPDATE v SET n=? WHERE k IN (?, ?)", {5, "a", "b"}).value(), 0);
  EXPECT_EQ(db().Delete("DELETE FROM v WHERE k=?", {"a"}).value(), 1);
  auto dup = db().Insert("INSERT INTO v (k) VALUES (?)", {"b"});
  ASSERT_FALSE(dup);
  // Searching backwards from position 0 is a starts-with test. The rest of the message, which
  // names the key, is left open.
  EXPECT_EQ(dup.error().text().rfind("Error 1062 (23000): Duplicate entry 'b'", 0), 0u)
      << dup.error().text();
  // IGNORE turns the duplicate into a warning, so the statement succeeds; the zeros are then the
  // only sign that nothing was stored.
  auto ignored = db().Exec("INSERT IGNORE INTO v (k) VALUES (?)", {"b"});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->rows_affected, 0);
  EXPECT_EQ(ignored->last_insert_id, 0);
}

TEST_F(DatabaseTest, Refusals) {
  struct Case {
    const char* rule;
    std::string sql;
    Args args;
    std::string want;  // the start of the error text
  };
  // The first four cases are argument errors with the "sql:" prefix, and the last two carry the
  // server's own error number. The missing-table text stops at the opening quote because the
  // database name follows it.
  const Case cases[] = {
      {"too few arguments", "SELECT ?+?", {1}, "sql: expected 2 arguments, got 1"},
      {"too many arguments", "SELECT ?", {1, 2}, "sql: expected 1 arguments, got 2"},
      {"arguments for a statement without marks",
       "SELECT 1",
       {1},
       "sql: expected 0 arguments, got 1"},
      {"an increment is no value",
       "SELECT ?",
       {IncVal{1, ""}},
       "sql: converting argument $1 type: unsupported type db.IncVal, a struct"},
      {"syntax", "SELEC 1", {}, "Error 1064 (42000): You have an error in your SQL syntax"},
      {"missing table", "SELECT * FROM nosuch", {}, "Error 1146 (42S02): Table '"},
  };
  // Each case goes through Select and Exec, so the reading and the writing path must refuse with
  // the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto sel = db().Select(c.sql, c.args);
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().text().substr(0, c.want.size()), c.want) << sel.error().text();
    auto ex = db().Exec(c.sql, c.args);
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().text().substr(0, c.want.size()), c.want);
  }
  // The connection stays usable after each refusal.
  EXPECT_EQ(db().SelectOne("SELECT 1 AS one")->Get("one"), "1");
}

TEST_F(DatabaseTest, AReadErrorPartWayGivesNoRows) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(db().Exec("INSERT INTO v (n) VALUES (?)", {i}));
  // The fourth row fails while the result is being sent.
  const char* sql = "SELECT n, IF(n=4, (SELECT 1 UNION SELECT 2), n) AS x FROM v ORDER BY n";
  // The subquery with two rows is evaluated only where n is 4, so rows 1 to 3 are good before the
  // failure. Select must drop them rather than return a short result that looks complete.
  auto rows = db().Select(sql);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().text().find("Subquery returns more than 1 row"), std::string::npos)
      << rows.error().text();
  auto cursor = db().Query(sql);
  // Query itself succeeds here: the failure belongs to a later row and can only surface from Next.
  ASSERT_TRUE(cursor);
  int seen = 0;
  std::optional<Error> err;
  // The three outcomes of Next are kept apart: an error ends the loop with err set, false ends it
  // without one, and true counts a row. The error check comes first because *more may be read only
  // when a value is present.
  while (true) {
    auto more = (*cursor)->Next();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    ++seen;
  }
  EXPECT_TRUE(err.has_value());
  // Only the upper bound is fixed: the failing fourth row must never be counted, however many good
  // rows came before it.
  EXPECT_LT(seen, 4);
  EXPECT_EQ(db().Select("SELECT n FROM v")->size(), 5u);
}

TEST_F(DatabaseTest, CursorAndSingleRow) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db().Exec("INSERT INTO v (n, t) VALUES (?, NULL)", {i}));
  {
    auto rows = db().Query("SELECT n, t, n AS n FROM v ORDER BY n");
    ASSERT_TRUE(rows);
    // Columns and Values keep both columns named n by position; only Row merges them.
    EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"n", "t", "n"}));
    ASSERT_TRUE((*rows)->Next().value());
    EXPECT_EQ((*rows)->Values(), (std::vector<std::string>{"1", "", "1"}));
    // Values shows "" for NULL, so IsNull with the zero-based column index is the way to tell the
    // two apart on a cursor.
    EXPECT_TRUE((*rows)->IsNull(1));
    EXPECT_FALSE((*rows)->IsNull(0));
    EXPECT_EQ((*rows)->Row().Get("n"), "1");
    // Closed after one row of three: the connection goes back clean.
  }
  EXPECT_EQ(db().Select("SELECT n FROM v")->size(), 3u);
  // One open connection means the Select did not need a second one beside that of the abandoned
  // cursor, which still had two rows unread.
  EXPECT_EQ(db().Stats().OpenConnections, 1);

  auto one = db().QueryRow("SELECT n, t FROM v WHERE n=?", {2}).Scan();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"2", ""}));
  auto none = db().QueryRow("SELECT n FROM v WHERE n=?", {9}).Scan();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");
  // The mark has no argument, yet QueryRow returns a Row all the same; the refusal is stored in it
  // and handed out by Scan.
  auto bad = db().QueryRow("SELECT n FROM v WHERE n=?").Scan();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sql: expected 1 arguments, got 0");
}

TEST_F(DatabaseTest, Transactions) {
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO v (k) VALUES (?)", {"rolled"}));
    // The transaction sees its own row before commit, so the empty result after the block is due
    // to the rollback and not to a failed insert.
    EXPECT_EQ((*tx)->Select("SELECT k FROM v")->size(), 1u);
    ASSERT_TRUE((*tx)->Rollback());
    auto after = (*tx)->Exec("INSERT INTO v (k) VALUES (?)", {"late"});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "sql: transaction has already been committed or rolled back");
    // Ending twice is an error with the same text as running a statement afterwards, not a silent
    // success.
    EXPECT_EQ((*tx)->Commit().error().text(),
              "sql: transaction has already been committed or rolled back");
  }
  EXPECT_TRUE(db().Select("SELECT k FROM v")->empty());
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Insert("INSERT INTO v (k) VALUES (?)", {"dropped"}));
    // Destroyed without commit: rolled back.
  }
  EXPECT_TRUE(db().Select("SELECT k FROM v")->empty());
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Insert("INSERT INTO v (k) VALUES (?)", {"kept"}));
    auto cursor = (*tx)->Query("SELECT k FROM v");
    ASSERT_TRUE(cursor);
    // The cursor still occupies the transaction's only connection, so the second statement is
    // refused at once instead of waiting for it.
    auto blocked = (*tx)->Exec("INSERT INTO v (k) VALUES (?)", {"x"});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "sql: a cursor of this transaction is still open");
    // Commit ends the open cursor first.
    ASSERT_TRUE((*tx)->Commit());
    // A cursor ended by Commit reports the end of the rows, not an error; value() would throw if
    // it did.
    EXPECT_FALSE((*cursor)->Next().value());
  }
  auto kept = db().Select("SELECT k FROM v");
  ASSERT_TRUE(kept);
  // A single row shows that the refused insert of "x" left nothing behind and that the refusal did
  // not spoil the transaction.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Get("k"), "kept");
}

// The client's error for a statement prepared before its table changed shape: it arrives with
// the answer, after the server has run the statement.
constexpr char kColumnsChanged[] =
    "Error 2057 (HY000): The number of parameters in bound buffers differs from number of "
    "columns in resultset";

TEST_F(DatabaseTest, AChangedTableFailsOneRunThenEveryConnectionPreparesAnew) {
  ASSERT_TRUE(db().Exec("INSERT INTO v (n) VALUES (?)", {1}));
  // This run prepares the statement with the old column list, which is what makes the run after
  // the ALTER fail.
  auto before = db().SelectOne("SELECT * FROM v");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->Exist("extra"));
  ASSERT_TRUE(db().Exec("ALTER TABLE v ADD COLUMN extra INT NOT NULL DEFAULT 5"));
  auto after = db().SelectOne("SELECT * FROM v");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kColumnsChanged);
  // The text is identical to that of the failed run, so success means the statement was prepared
  // again; the caller only had to repeat it.
  after = db().SelectOne("SELECT * FROM v");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Get("extra"), "5");
  EXPECT_EQ(after->Get("n"), "1");
  // Several idle connections that prepared the statement before the change: one run fails, and
  // none of the others runs the old statement.
  {
    // Two cursors open at once force two connections, each preparing the same text. Leaving the
    // block returns both, so the next change finds two old statements.
    auto a = db().Query("SELECT * FROM v");
    auto b = db().Query("SELECT * FROM v");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(db().Stats().InUse, 2);
  }
  ASSERT_TRUE(db().Exec("ALTER TABLE v DROP COLUMN n"));
  after = db().SelectOne("SELECT * FROM v");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kColumnsChanged);
  // Table order without n; extra stands last because ADD COLUMN appends.
  const std::vector<std::string> columns = {"id", "t",  "b",    "u", "d",
                                            "f",  "dt", "dec1", "k", "extra"};
  // Two cursors at a time again use two connections, so one still holding the old statement would
  // fail here. A single query per round could keep picking the connection that has already
  // recovered.
  for (int i = 0; i < 3; ++i) {
    auto a = db().Query("SELECT * FROM v");
    auto b = db().Query("SELECT * FROM v");
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
    EXPECT_EQ((*a)->Columns(), columns);
    EXPECT_EQ((*b)->Columns(), columns);
  }
}

TEST_F(DatabaseTest, AStatementRunsOnceAcrossTableChanges) {
  ASSERT_TRUE(db().Exec("CREATE TABLE calls (n INT NOT NULL)"));
  ASSERT_TRUE(db().Exec("INSERT INTO calls VALUES (0)"));
  ASSERT_TRUE(db().Exec("CREATE PROCEDURE count_call() UPDATE calls SET n = n + 1"));
  // The function is evaluated once per row of v, and v gets exactly one row below, so one run of
  // the query adds exactly 1 to the counter.
  ASSERT_TRUE(
      db().Exec("CREATE FUNCTION counted() RETURNS INT MODIFIES SQL DATA "
                "BEGIN CALL count_call(); RETURN 1; END"));
  ASSERT_TRUE(
      db().Exec("CREATE PROCEDURE counted_rows() BEGIN CALL count_call(); "
                "SELECT * FROM v; END"));
  ASSERT_TRUE(db().Exec("INSERT INTO v (n) VALUES (?)", {1}));
  // A failed read gives -1, which cannot equal an expected count, so it fails the comparison
  // instead of passing unnoticed. The query does not touch v and is therefore unaffected by the
  // changes to it.
  auto calls = [&] {
    auto row = db().SelectOne("SELECT n FROM calls");
    return row ? Atoi(row->Get("n")) : -1;
  };
  struct Case {
    const char* what;
    const char* sql;
    const char* column;    // added by the change
    bool first_run_fails;  // the run right after the change
  };
  const Case cases[] = {
      {"a query whose function writes", "SELECT counted() AS c, v.* FROM v", "extra_0", true},
      // A call takes the columns of each run as they come (which columns the procedure's own
      // statement answers after the change is the server's affair).
      {"a procedure that writes and answers rows", "CALL counted_rows()", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement has run on several connections before the change.
    {
      auto a = db().Query(c.sql);
      auto b = db().Query(c.sql);
      ASSERT_TRUE(a && b);
    }
    // Read after the two warm-up runs, because those also raise the counter.
    const int64_t before = calls();
    // The suffix is the index of the case, giving extra_0 and extra_1. The column named in a case
    // must therefore match its position in the array.
    ASSERT_TRUE(db().Exec("ALTER TABLE v ADD COLUMN extra_" + std::to_string(&c - cases) +
                          " INT NOT NULL DEFAULT 5"));
    for (int run = 1; run <= 4; ++run) {
      auto rows = db().Select(c.sql);
      // Every run, the failed one too, ran the statement exactly once.
      EXPECT_EQ(calls(), before + run) << "run " << run;
      // The counter has already been checked at this point, so the failed run is known to have
      // written. Retrying inside the library would push the count to before + 2 and run the side
      // effect twice.
      if (run == 1 && c.first_run_fails) {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().text(), kColumnsChanged);
        continue;
      }
      ASSERT_TRUE(rows) << rows.error().text();
      ASSERT_EQ(rows->size(), 1u);
      // An empty name skips the column check for the procedure call.
      if (*c.column) {
        EXPECT_EQ((*rows)[0].Get(c.column), "5");
      }
    }
  }
}

TEST_F(DatabaseTest, StatementsTheServerCannotPrepareRunAsText) {
  // A statement named by PREPARE exists only in its own session. The transaction keeps all the
  // following calls on one connection; on the pool, EXECUTE could land on another and not find x.
  auto tx = db().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("PREPARE x FROM 'SELECT 41+1 AS v, NULL AS z'"));
  auto rows = (*tx)->Select("EXECUTE x");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("v"), "42");
  EXPECT_EQ((*rows)[0].Get("z"), "");
  // Such a statement takes no arguments: they are never written into its text.
  auto with_args = (*tx)->Select("EXECUTE x", {1});
  // With an argument there is no fallback to plain text, so the server's refusal to prepare comes
  // back to the caller.
  ASSERT_FALSE(with_args);
  EXPECT_EQ(with_args.error().text(),
            "Error 1295 (HY000): This command is not supported in the prepared statement "
            "protocol yet");
  // Removes x before the connection returns to the pool, where the session would otherwise keep
  // it.
  ASSERT_TRUE((*tx)->Exec("DEALLOCATE PREPARE x"));
  ASSERT_TRUE((*tx)->Commit());
}

TEST_F(DatabaseTest, PoolOfTwoMakesTheThirdWait) {
  // A copy with its own limits, so the fixture's pool keeps its settings and its connections do
  // not count here.
  Settings s = fixture_->settings();
  s.max_conn = 2;
  s.max_idle = 2;
  auto pool = Database::Open(s);
  ASSERT_TRUE(pool) << pool.error().text();
  Database& p = **pool;
  // Two cursors hold both connections.
  auto a = p.Query("SELECT 1");
  auto b = p.Query("SELECT 2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(p.Stats().InUse, 2);
  // Starts as an error, so that a thread which never assigned a result cannot pass for a success.
  std::expected<Results, Error> third = std::unexpected(Error("not run"));
  // Runs on a second thread because it blocks until a connection comes back. The main thread waits
  // for WaitCount to rise before it closes a cursor; closing earlier could let the query through
  // without waiting.
  std::thread t([&] { third = p.Select("SELECT 3 AS x"); });
  while (p.Stats().WaitCount == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (*a)->Close();
  // The join must come before third is read, since the other thread writes it.
  t.join();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)[0].Get("x"), "3");
  // The other cursor was open all along and must still deliver its row after its neighbour was
  // closed.
  EXPECT_TRUE((*b)->Next().value());
  (*b)->Close();
  PoolStats st = p.Stats();
  EXPECT_EQ(st.MaxOpenConnections, 2);
  EXPECT_EQ(st.WaitCount, 1);
  EXPECT_GT(st.WaitDuration.count(), 0);
  EXPECT_EQ(st.OpenConnections, 2);
  // Both connections stay because max_idle equals max_conn; a lower idle limit would close one on
  // its return.
  EXPECT_EQ(st.Idle, 2);
  EXPECT_EQ(st.InUse, 0);

  // Many threads on two connections: all succeed, never more than two open.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        // The numbers are unique across threads: thread 7 in round 19 asks for 719 and no other
        // does. An answer delivered to the wrong caller is therefore not counted, and only 8 * 20
        // = 160 correct ones pass.
        auto r = p.SelectOne("SELECT ? AS x", {i * 100 + j});
        if (r && r->GetInt("x") == i * 100 + j) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_LE(p.Stats().OpenConnections, 2);
}

TEST_F(DatabaseTest, PoolLimitsAndClose) {
  Settings s = fixture_->settings();
  auto pool = Database::Open(s);
  ASSERT_TRUE(pool);
  Database& p = **pool;
  p.SetMaxIdleConns(0);
  ASSERT_TRUE(p.Select("SELECT 1"));
  EXPECT_EQ(p.Stats().OpenConnections, 0);
  // A lower bound, because the connection opened by the ping may have been closed for the same
  // reason.
  EXPECT_GE(p.Stats().MaxIdleClosed, 1);
  p.SetMaxIdleConns(2);
  // At one nanosecond a connection is over age as soon as it has been used. The idle limit was
  // raised first so that the idle limit is not what closes it.
  p.SetConnMaxLifetime(std::chrono::nanoseconds(1));
  ASSERT_TRUE(p.Select("SELECT 1"));
  EXPECT_GE(p.Stats().MaxLifetimeClosed, 1);
  p.SetConnMaxLifetime(std::chrono::nanoseconds(0));
  p.SetMaxOpenConns(1);
  EXPECT_EQ(p.Stats().MaxOpenConnections, 1);
  ASSERT_TRUE(p.Close());
  auto closed = p.Select("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sql: database is closed");
}

TEST_F(DatabaseTest, ExecStyleProcedureCalls) {
  // MySQL has no EXEC statement: the calls reach the server and come back refused, and the
  // refusal quotes the text that was sent (without its trailing blank).
  auto none = db().ExecProc("p");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("near 'EXEC p'"), std::string::npos) << none.error().text();
  // The marks reach the server unreplaced, one per argument, which is why the quoted text holds
  // "?,?" and not the values.
  auto two = db().ProcSelect("p", {1, "a"});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().text().find("near 'EXEC p ?,?'"), std::string::npos) << two.error().text();
  auto err = db().GetExecProcErr("p");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), none.error().text());
  // ProcStatus has no error channel: the failure arrives as status -99 with the error text as the
  // message.
  auto [status, msg] = db().ProcStatus("p", {1});
  EXPECT_EQ(status, -99);
  EXPECT_NE(msg.find("near 'EXEC p ?'"), std::string::npos) << msg;
  // The name becomes part of the statement text and cannot be bound, so anything but an identifier
  // is refused. The wording is the library's own and not a server syntax error, which shows that
  // nothing was run.
  auto bad = db().ProcSelectOne("p; DROP TABLE v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid procedure name: p; DROP TABLE v");
}

TEST(DatabaseOpen, FailuresAreReported) {
  auto server = tests::sql::ServerFromEnv();
  if (!server) GTEST_SKIP() << tests::sql::kNoServer;
  Settings bad_port = *server;
  // Refused as text, before any connection is tried.
  bad_port.port = "33x";
  auto a = Database::Open(bad_port);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "invalid port: 33x");
  Settings wrong_pass = *server;
  wrong_pass.pass = "wrong";
  // A wrong password is known only to the server, so this error shows that Open really connects
  // instead of leaving the failure to the first statement.
  auto b = Database::Open(wrong_pass);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().rfind("Error 1045 (28000): Access denied", 0), 0u) << b.error().text();
  Settings no_db = *server;
  no_db.dbname = "kovo_no_such_database";
  auto c = Database::Open(no_db);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("Error 1049 (42000): Unknown database", 0), 0u)
      << c.error().text();
}

TEST(DatabaseRestart, APoolRecoversWhenTheServerIsBack) {
  // The configured server serves only as the condition for running; the test stops and starts a
  // private one, so that other tests keep theirs.
  if (!tests::sql::ServerFromEnv()) GTEST_SKIP() << tests::sql::kNoServer;
  auto server = tests::sql::PrivateServer::Start();
  ASSERT_TRUE(server) << server.error().text();
  Settings s = (*server)->settings();
  // A positive idle limit also removes the age limit, so connections stay in the pool across the
  // restart and ageing cannot hide a failure to replace them.
  s.max_idle = 2;
  s.connect_timeout = std::chrono::seconds(2);
  auto db = Database::Open(s);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Select("SELECT 1"));
  // Takes a connection before the stop, so that the test also covers a transaction whose server
  // disappears under it.
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx);

  ASSERT_TRUE((*server)->StopServer());
  auto down = (*db)->Select("SELECT 1");
  ASSERT_FALSE(down);
  // Client-side errors are numbered from 2000, server errors from 1000. The prefix accepts any
  // lost or refused connection without fixing which one.
  EXPECT_EQ(down.error().text().rfind("Error 2", 0), 0u) << down.error().text();
  auto lost = (*tx)->Exec("SELECT 1");
  ASSERT_FALSE(lost);
  // A commit that cannot reach the server must not report success.
  EXPECT_FALSE((*tx)->Commit());
  // Destroys the transaction while the server is still down, so its dead connection is given up
  // before the recovery is tested.
  tx->reset();

  ASSERT_TRUE((*server)->StartServer());
  auto back = (*db)->Select("SELECT 2 AS x");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)[0].Get("x"), "2");
  // Connections that were idle across a restart are replaced, not handed out.
  ASSERT_TRUE((*db)->Select("SELECT 1"));
  // Two open cursors again make two connections, and the resets below leave both idle for the
  // second restart.
  auto a = (*db)->Query("SELECT 1");
  auto b = (*db)->Query("SELECT 2");
  ASSERT_TRUE(a && b);
  a->reset();
  b->reset();
  // No statement runs between stop and start, so no failed call has told the pool that its idle
  // connections are dead. The very next Select must succeed all the same.
  ASSERT_TRUE((*server)->StopServer());
  ASSERT_TRUE((*server)->StartServer());
  auto again = (*db)->Select("SELECT 3 AS x");
  ASSERT_TRUE(again) << again.error().text();
  // Dead connections must leave the count when they are replaced, or it would grow with each
  // restart.
  EXPECT_LE((*db)->Stats().OpenConnections, 2);
}

}  // namespace
}  // namespace shared::db
