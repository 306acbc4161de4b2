// The statement builder on a real table.
#include "shared/db/sql_builder.h"

#include <gtest/gtest.h>

#include "tests/sql/fixture.h"

namespace shared::db {
namespace {

using tests::sql::TestDatabase;

// GoogleTest makes a new SBTest for each test, so SetUp calls Create with schema.sql every time. A
// skip or a failed assertion in SetUp keeps the test body from running, which is why db() may
// dereference fixture_ without a check.
class SBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::sql::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto fixture = TestDatabase::Create(*server, {tests::sql::FixturePath("schema.sql")});
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
  }
  Database& db() { return fixture_->db(); }
  std::unique_ptr<TestDatabase> fixture_;
};

// The steps build on each other: the row inserted first is read, updated, hit by a duplicate
// insert and finally deleted, all through the id kept from the first result. Reordering them
// breaks the expected counts.
TEST_F(SBTest, EveryKindRoundTrips) {
  // The apostrophe, backslash and Chinese characters travel as a bound argument, so the select
  // below must return them exactly as written here.
  SBResult ins = Insert()
                     ->DB(&db())
                     ->Table("tgametable")
                     ->Value({{"GameName", "O'Brien \\ 斗地主"}, {"ShortName", "ddz"}})
                     ->Exec();
  ASSERT_TRUE(ins.Success) << (ins.Err ? ins.Err->text() : "");
  EXPECT_EQ(ins.Sql, "INSERT INTO tgametable (`GameName`,`ShortName`) VALUES (?,?)");
  EXPECT_GT(ins.LastID, 0);
  // An insert reports its new key in LastID and leaves Affected at 0, even though one row was
  // added.
  EXPECT_EQ(ins.Affected, 0);
  EXPECT_EQ(ins.Code, 0);
  const int64_t id = ins.LastID;

  auto row =
      Select("GameName, ShortName")->DB(&db())->From("tgametable")->Where("ID=?")->QueryOne({id});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Get("GameName"), "O'Brien \\ 斗地主");

  // Update arguments: the assignment values, then the call arguments.
  SBResult up = Update()
                    ->DB(&db())
                    ->Table("tgametable")
                    ->Value({{"CurrentVersion", IncVal{5, ""}},
                             {"SupportVersion", IncVal{-3, "CurrentVersion"}},
                             {"ShellFile", "a.sh"}})
                    ->Where("ID=? AND ShortName=?")
                    ->Exec({id, "ddz"});
  ASSERT_TRUE(up.Success) << (up.Err ? up.Err->text() : "");
  // Assignments come out in column name order, not in the order given. The two increments are
  // written into the text and take no mark, so the three marks bind "a.sh", then id, then "ddz".
  EXPECT_EQ(up.Sql,
            "UPDATE tgametable SET `CurrentVersion`=CurrentVersion+5,`ShellFile`=?,"
            "`SupportVersion`=CurrentVersion-3 WHERE ID=? AND ShortName=?");
  EXPECT_EQ(up.Affected, 1);
  EXPECT_EQ(up.LastID, 0);
  row = Select()->DB(&db())->From("tgametable")->Where("ID=?")->QueryOne({id});
  ASSERT_TRUE(row);
  // The insert did not name CurrentVersion, so reading 5 relies on the column starting at 0.
  // SupportVersion then becomes 5 - 3 = 2; computed from the old value it would be -3.
  EXPECT_EQ(row->Get("CurrentVersion"), "5");
  // MariaDB assigns left to right: the base column already holds its new value.
  EXPECT_EQ(row->Get("SupportVersion"), "2");
  EXPECT_EQ(row->Get("ShellFile"), "a.sh");

  // Insert-ignore of a duplicate key changes nothing.
  SBResult again =
      Insert(true)->DB(&db())->Table("tgametable")->Value({{"ID", id}, {"GameName", "x"}})->Exec();
  // An ignored duplicate still counts as success; only LastID staying 0 tells it from an insert
  // that made a row.
  ASSERT_TRUE(again.Success) << (again.Err ? again.Err->text() : "");
  EXPECT_EQ(again.Sql, "INSERT IGNORE INTO tgametable (`GameName`,`ID`) VALUES (?,?)");
  EXPECT_EQ(again.LastID, 0);

  // Upsert: 1 for a new row, 2 for a changed one, 0 for an unchanged one; never a last id.
  auto upsert = [&](int64_t score) {
    // The score is passed twice, once for the new row and once for the update part, so the
    // arguments bind as score, userid, score.
    return InsertUpdate()
        ->DB(&db())
        ->Table("tuser_score")
        ->Value({{"userid", 7}, {"score", score}})
        ->DuplicateUpdateValue({{"score", score}})
        ->Exec();
  };
  // The three calls run left to right and each depends on the one before: 10 creates the row, 11
  // changes it, and the second 11 finds nothing to change.
  SBResult u1 = upsert(10), u2 = upsert(11), u3 = upsert(11);
  ASSERT_TRUE(u1.Success && u2.Success && u3.Success);
  EXPECT_EQ(u1.Sql,
            "INSERT INTO tuser_score (`score`,`userid`) VALUES (?,?) ON DUPLICATE KEY UPDATE "
            "`score`=?");
  EXPECT_EQ(u1.Affected, 1);
  EXPECT_EQ(u2.Affected, 2);
  EXPECT_EQ(u3.Affected, 0);
  EXPECT_EQ(u1.LastID, 0);

  // All three upserts used userid 7, so one row with the latest score must remain.
  auto rows = Select("userid, score")
                  ->DB(&db())
                  ->From("tuser_score")
                  ->Order("userid ASC")
                  ->Limit(10)
                  ->Query();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("score"), "11");

  SBResult del = Delete()->DB(&db())->Table("tgametable")->Where("ID=?")->Exec({id});
  ASSERT_TRUE(del.Success);
  EXPECT_EQ(del.Sql, "DELETE tgametable FROM tgametable WHERE ID=?");
  EXPECT_EQ(del.Affected, 1);
  EXPECT_TRUE(Select()->DB(&db())->From("tgametable")->Query()->empty());
}

// The rows are (1, 10), (2, 20) and (3, 30). Sorted by userid descending, the scores read 30, 20,
// 10, which makes it visible which offset a query used.
TEST_F(SBTest, QueryOneForcesTheFirstRow) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Insert()
                    ->DB(&db())
                    ->Table("tuser_score")
                    ->Value({{"userid", i}, {"score", i * 10}})
                    ->Exec()
                    .Success);
  }
  // Limit takes the count first and the offset second, while the text has the offset first:
  // Limit(2, 1) becomes LIMIT 1,2. Retain is needed because this builder runs twice and is read
  // again afterwards.
  SB* sb =
      Select("score")->DB(&db())->From("tuser_score")->Order("userid DESC")->Limit(2, 1)->Retain();
  EXPECT_EQ(sb->ToSQL().value(), "SELECT score FROM tuser_score ORDER BY userid DESC LIMIT 1,2");
  EXPECT_EQ(sb->Query()->size(), 2u);
  // With the offset of 1 still in force this would return 20. QueryOne replaces the limit by 0,1,
  // so it returns 30, and the replacement stays in the builder, as the next ToSQL shows.
  auto one = sb->QueryOne();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Get("score"), "30");
  EXPECT_EQ(sb->ToSQL().value(), "SELECT score FROM tuser_score ORDER BY userid DESC LIMIT 0,1");
  sb->Release();
  // No matching row is not an error: QueryOne succeeds with an empty row, so callers must test
  // empty() as well as the result.
  auto none = Select()->DB(&db())->From("tuser_score")->Where("userid=?")->QueryOne({99});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto cursor = Select("userid")->DB(&db())->From("tuser_score")->Order("userid")->QueryAllRow();
  ASSERT_TRUE(cursor);
  // Next has to succeed before Values holds a row; the first row is userid 1 because the order is
  // ascending.
  ASSERT_TRUE((*cursor)->Next().value());
  EXPECT_EQ((*cursor)->Values()[0], "1");
  (*cursor)->Close();
  auto scanned =
      Select("score")->DB(&db())->From("tuser_score")->Where("userid=?")->QueryRow({2}).Scan();
  ASSERT_TRUE(scanned);
  EXPECT_EQ((*scanned)[0], "20");
}

// Two kinds of failure are told apart by Sql: a statement the builder refuses leaves it empty,
// while one the server rejects keeps the text that was sent.
TEST_F(SBTest, FailuresAndRefusals) {
  // There is neither a Where nor Unsafe(), so the builder refuses to touch the whole table.
  SBResult refused = Update()->DB(&db())->Table("tusertable")->AddValue("Money", 1)->Exec();
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Sql, "");
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->text(), "updating all data is not safe");
  auto query_refused = Select()->DB(&db())->From("t`x")->Query();
  ASSERT_FALSE(query_refused);
  EXPECT_EQ(query_refused.error().text(), "invalid table name: t`x");

  SBResult dup1 = Insert()->DB(&db())->Table("tusertable")->AddValue("ID", 1)->Exec();
  SBResult dup2 = Insert()->DB(&db())->Table("tusertable")->AddValue("ID", 1)->Exec();
  EXPECT_TRUE(dup1.Success);
  EXPECT_FALSE(dup2.Success);
  EXPECT_EQ(dup2.Sql, "INSERT INTO tusertable (`ID`) VALUES (?)");
  ASSERT_TRUE(dup2.Err);
  // rfind with position 0 gives 0 only when the message starts with this prefix, so the rest of
  // the server's wording is left open.
  EXPECT_EQ(dup2.Err->text().rfind("Error 1062 (23000)", 0), 0u) << dup2.Err->text();

  // A builder without a table writes nothing; the server refuses the empty statement.
  SBResult empty = Delete()->DB(&db())->Where("ID=?")->Exec({1});
  EXPECT_FALSE(empty.Success);
  EXPECT_EQ(empty.Sql, "");
  ASSERT_TRUE(empty.Err);
}

TEST_F(SBTest, FullSQLFlagStillBindsValues) {
  // The written-in text is only for display: a value that FullSQL would mangle is stored intact.
  SBResult r = Insert()
                   ->DB(&db())
                   ->Table("tusertable")
                   ->Value({{"ID", 5}, {"NickName", "O'Brien\\"}})
                   ->FullSQL()
                   ->Exec();
  ASSERT_TRUE(r.Success) << (r.Err ? r.Err->text() : "");
  // FullSQL's literal would have lost the apostrophe and doubled the backslash, so getting the
  // original back proves that the value was bound.
  EXPECT_EQ(Select("NickName")
                ->DB(&db())
                ->From("tusertable")
                ->Where("ID=?")
                ->QueryOne({5})
                ->Get("NickName"),
            "O'Brien\\");
  // A byte value has no literal form in FullSQL, so with the flag on Exec fails with FullSQL's own
  // error. The message shows the byte as [1] and the statement with its marks still in place.
  SBResult bytes = Update()
                       ->DB(&db())
                       ->Table("tusertable")
                       ->AddValue("Password", Arg::Bytes("\x01"))
                       ->Where("ID=?")
                       ->FullSQL()
                       ->Exec({5});
  EXPECT_FALSE(bytes.Success);
  ASSERT_TRUE(bytes.Err);
  EXPECT_EQ(bytes.Err->text(),
            "invalid sql argument type: []uint8 => [1] (sql: UPDATE tusertable SET `Password`=? "
            "WHERE ID=?)");
  // Without the flag, bytes bind as they are.
  EXPECT_TRUE(Update()
                  ->DB(&db())
                  ->Table("tusertable")
                  ->AddValue("Password", Arg::Bytes(std::string("\0\x01", 2)))
                  ->Where("ID=?")
                  ->Exec({5})
                  .Success);
  // The explicit length of 2 keeps the leading zero byte; a string built from the literal alone
  // would end there and be empty.
  EXPECT_EQ(Select("Password")
                ->DB(&db())
                ->From("tusertable")
                ->Where("ID=?")
                ->QueryOne({5})
                ->Get("Password"),
            std::string("\0\x01", 2));
}

TEST_F(SBTest, TransactionRolledBackLeavesNothing) {
  auto tx = Begin(&db());
  ASSERT_TRUE(tx) << tx.error().text();
  SBResult r = Insert()->Tx(tx->get())->Table("tusertable")->AddValue("ID", 9)->Exec();
  ASSERT_TRUE(r.Success);
  // The transaction sees its own row before it is committed, which shows that the insert took
  // effect and that the empty result after Rollback is due to the rollback.
  EXPECT_EQ(Select()->Tx(tx->get())->From("tusertable")->Query()->size(), 1u);
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(Select()->DB(&db())->From("tusertable")->Query()->empty());

  // The committed counterpart needs a new transaction, since Rollback ended the first. The count
  // of 1 covers ID 10 only.
  auto tx2 = Begin(&db());
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(Insert()->Tx(tx2->get())->Table("tusertable")->AddValue("ID", 10)->Exec().Success);
  ASSERT_TRUE((*tx2)->Commit());
  EXPECT_EQ(Select()->DB(&db())->From("tusertable")->Query()->size(), 1u);
}

TEST_F(SBTest, RunningGivesTheBuilderBack) {
  SB* sb = Select("1 AS x")->DB(&db());
  // Running a builder that is not retained also releases it, so there is no Release call here and
  // sb may only be compared as an address from now on.
  ASSERT_TRUE(sb->Query());
  SB* next = Select()->DB(&db());
  EXPECT_EQ(next, sb);  // the same builder, cleared
  EXPECT_EQ(next->ToSQL().value(), "SELECT *");
  // ToSQL does not run the statement and so does not give the builder back; that takes an explicit
  // Release.
  next->Release();
  // A refusal gives it back too.
  SB* refused = Delete()->DB(&db())->Table("t");
  EXPECT_FALSE(refused->Exec().Success);
  // This takes the builder out a second time just to compare its address, and the Release below
  // answers this taking, not the refused one.
  EXPECT_EQ(Update()->DB(&db()), refused);
  refused->Release();
  // A retained builder stays and runs again.
  SB* kept = Select("? AS x")->DB(&db())->Retain();
  // Each run binds only its own call arguments: the 1 from this call does not linger in the next.
  EXPECT_EQ(kept->QueryOne({1})->Get("x"), "1");
  EXPECT_EQ(kept->QueryOne({2})->Get("x"), "2");
  // While kept is held it must not be handed out again, so a new request gets a different builder.
  SB* other = Select()->DB(&db());
  EXPECT_NE(other, kept);
  other->Release();
  kept->Release();
}

TEST_F(SBTest, DebugPrintsTheStatement) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Update()
                  ->DB(&db())
                  ->Table("tusertable")
                  ->AddValue("NickName", "n")
                  ->Where("ID=?")
                  ->Debug()
                  ->Exec({3})
                  .Success);
  ASSERT_TRUE(Select("ID")->DB(&db())->From("tusertable")->Where("ID=?")->Debug()->Query({3}));
  // This query has no Where, so its text differs from the printed ones and its absence can be
  // checked by searching the same output.
  ASSERT_TRUE(Select("ID")->DB(&db())->From("tusertable")->Debug(false)->Query());
  std::string err = ::testing::internal::GetCapturedStderr();
  // An update prints its assignment values and its call arguments as separate lists; the select
  // below has only the Params part.
  EXPECT_NE(
      err.find(" \n\tSQL prepare statement:\n\t UPDATE tusertable SET `NickName`=? WHERE ID=? "
               "\n\tMap args:\n\t [n] \n\tParams:\n\t [3]\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find(" \n\tSQL prepare statement:\n\t SELECT ID FROM tusertable WHERE ID=? "
                     "\n\tParams:\n\t [3]\n"),
            std::string::npos)
      << err;
  // Debug(false) prints nothing.
  EXPECT_EQ(err.find("SELECT ID FROM tusertable \n"), std::string::npos);
}

}  // namespace
}  // namespace shared::db
