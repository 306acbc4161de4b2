// Statement texts and arguments of the builder, without a server.
#include <gtest/gtest.h>

#include "shared/db/sql_builder.h"

namespace shared::db {
namespace {

// A refused statement fills error and leaves sql empty. Both stay empty when the builder yields an
// empty text without refusing.
struct Built {
  std::string sql;
  Args args;
  std::string error;
};

// Takes over the builder: it is released here, so callers must not use sb afterwards. Text and
// arguments are copied out first, because a released builder can be handed out again cleared.
Built Text(SB* sb) {
  Built b;
  auto sql = sb->ToSQL();
  if (sql) {
    b.sql = *sql;
  } else {
    b.error = sql.error().text();
  }
  b.args = sb->GetArgs();
  sb->Release();
  return b;
}

// All builders are made up front and are in use at the same time; each goes back when the loop
// passes it to Text. The loop uses EXPECT rather than ASSERT, so one failing case does not keep
// the later builders from being released.
TEST(SBText, StatementKinds) {
  struct Case {
    const char* rule;
    SB* sb;
    const char* sql;
    Args args;
    // The expected refusal text, or "" when none is due. An empty sql with an empty error is a
    // result of its own: a delete, update or upsert without a table gives it, whereas an insert
    // without a table is refused.
    const char* error;
  };
  // Columns follow name order and the arguments move with them: {b: "x", a: null} binds null, then
  // "x". An increment is bound as its plain amount in an insert, but in an update or the update
  // part of an upsert it becomes text such as gold+5, with no argument. An empty base name in
  // IncVal means the column itself.
  Case cases[] = {
      {"insert one column",
       Insert()->Table("t")->AddValue("c", 7),
       "INSERT INTO t (`c`) VALUES (?)",
       {7},
       ""},
      {"insert ignore",
       Insert(true)->Table("t")->AddValue("c", 7),
       "INSERT IGNORE INTO t (`c`) VALUES (?)",
       {7},
       ""},
      {"insert(false) is plain",
       Insert(false)->Table("t")->AddValue("c", 7),
       "INSERT INTO t (`c`) VALUES (?)",
       {7},
       ""},
      {"insert two columns in name order",
       Insert()->Table("t")->Value({{"b", "x"}, {"a", nullptr}}),
       "INSERT INTO t (`a`,`b`) VALUES (?,?)",
       {nullptr, "x"},
       ""},
      {"insert takes an increment's amount",
       Insert()->Table("t")->AddValue("g", IncVal{5, "b"}),
       "INSERT INTO t (`g`) VALUES (?)",
       {int64_t{5}},
       ""},
      {"insert without table", Insert()->AddValue("c", 1), "", {}, "table cannot be empty"},
      {"insert without values", Insert()->Table("t"), "", {}, "values cannot be empty"},
      {"delete", Delete()->Table("t")->Where("id=?"), "DELETE t FROM t WHERE id=?", {}, ""},
      {"delete all refused", Delete()->Table("t"), "", {}, "deleting all data is not safe"},
      {"delete all when unsafe", Delete()->Table("t")->Unsafe(), "DELETE t FROM t", {}, ""},
      {"unsafe(false) keeps the refusal",
       Delete()->Table("t")->Unsafe(false),
       "",
       {},
       "deleting all data is not safe"},
      {"delete without table", Delete()->Where("id=?"), "", {}, ""},
      {"update with increments",
       Update()
           ->Table("t")
           ->Value({{"gold", IncVal{5, ""}}, {"gem", IncVal{-3, "b"}}, {"name", "n"}})
           ->Where("id=?"),
       "UPDATE t SET `gem`=b-3,`gold`=gold+5,`name`=? WHERE id=?",
       {"n"},
       ""},
      {"increment of zero",
       Update()->Table("t")->AddValue("g", IncVal{0, ""})->Where("1"),
       "UPDATE t SET `g`=g+0 WHERE 1",
       {},
       ""},
      {"update all refused",
       Update()->Table("t")->AddValue("a", 1),
       "",
       {},
       "updating all data is not safe"},
      {"update all when unsafe",
       Update()->Table("t")->AddValue("a", 1)->Unsafe(),
       "UPDATE t SET `a`=?",
       {1},
       ""},
      {"update without table", Update()->AddValue("a", 1), "", {}, ""},
      {"select all parts",
       Select("id, count(*) AS n")
           ->From("sensitive.accounts")
           ->Where("a=?")
           ->Group("id")
           ->Order("id ASC")
           ->Limit(10),
       "SELECT id, count(*) AS n FROM sensitive.accounts WHERE a=? GROUP BY id ORDER BY id ASC "
       "LIMIT 0,10",
       {},
       ""},
      {"select star", Select()->From("t"), "SELECT * FROM t", {}, ""},
      {"select with two fields is star", Select("a", "b")->From("t"), "SELECT * FROM t", {}, ""},
      {"limit with offset",
       Select()->From("t")->Limit(10, 20),
       "SELECT * FROM t LIMIT 20,10",
       {},
       ""},
      {"select without table", Select("1"), "SELECT 1", {}, ""},
      {"upsert",
       InsertUpdate()
           ->Table("t")
           ->Value({{"k", 1}, {"v", "a"}})
           ->DuplicateUpdateValue({{"v", "b"}, {"n", IncVal{1, ""}}}),
       "INSERT INTO t (`k`,`v`) VALUES (?,?) ON DUPLICATE KEY UPDATE `n`=n+1,`v`=?",
       {1, "a", "b"},
       ""},
      {"upsert without table", InsertUpdate()->AddValue("k", 1), "", {}, ""},
      {"upsert with empty values is not refused",
       InsertUpdate()->Table("t"),
       "INSERT INTO t () VALUES () ON DUPLICATE KEY UPDATE ",
       {},
       ""},
      {"table checked",
       Select()->From("t; DROP TABLE t"),
       "",
       {},
       "invalid table name: t; DROP TABLE t"},
      {"column checked",
       Insert()->Table("t")->AddValue("a`b", 1),
       "",
       {},
       "invalid column name: a`b"},
      {"base column checked",
       Update()->Table("t")->AddValue("a", IncVal{1, "b+1"})->Where("1"),
       "",
       {},
       "invalid column name: b+1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Built b = Text(c.sb);
    EXPECT_EQ(b.error, c.error);
    EXPECT_EQ(b.sql, c.sql);
    // Arguments are compared only when nothing was refused, since the refused cases list {}
    // without making a claim about them. An update or upsert without a table is not a refusal, so
    // there the added value must be missing from the arguments.
    if (b.error.empty()) {
      EXPECT_EQ(b.args, c.args);
    }
  }
}

TEST(SBText, LimitOnlyForMysql) {
  // Handles that never connect: only their type matters to the statement text.
  Settings unopened;
  // With the ping off, Open succeeds although no server is there.
  unopened.ping_on_open = false;
  unopened.type = "mssql";
  auto other = Database::Open(unopened).value();
  unopened.type = "";
  auto empty = Database::Open(unopened).value();
  // The limit is dropped without an error for another database type. An empty type counts as MySQL
  // and gets LIMIT 0,5, as does a builder with no database set in the cases above.
  EXPECT_EQ(Text(Select()->DB(other.get())->From("t")->Limit(5)).sql, "SELECT * FROM t");
  EXPECT_EQ(Text(Select()->DB(empty.get())->From("t")->Limit(5)).sql, "SELECT * FROM t LIMIT 0,5");
}

// Both calls use the same builder, so writing the arguments in must neither consume them nor
// change the stored statement. The apostrophe is missing from 'OB' because Quote removes it.
TEST(SBText, ToSQLWithFlagWritesArgumentsIn) {
  SB* sb = Update()->Table("t")->AddValue("n", "O'B")->Where("id=5");
  EXPECT_EQ(sb->ToSQL(true).value(), "UPDATE t SET `n`='OB' WHERE id=5");
  EXPECT_EQ(sb->ToSQL(false).value(), "UPDATE t SET `n`=? WHERE id=5");
  sb->Release();
}

TEST(SBText, FlagDefaults) {
  // Retain takes the first flag; true when none.
  SB* sb = Select()->From("t")->Retain(false, true);
  sb->Release();
  SBValues v;
  v.Add("s", "x");
  v.Add("i", 5);
  v.Add("u", uint64_t{6});
  // The typed getters do not convert: asking for the integer as a string gives "", and asking for
  // the text as an integer gives 0. Only Get and IsExist tell a missing name from such a default.
  EXPECT_EQ(v.GetString("s"), "x");
  EXPECT_EQ(v.GetString("i"), "");
  EXPECT_EQ(v.GetInt("i"), 5);
  EXPECT_EQ(v.GetInt64("s"), 0);
  EXPECT_EQ(v.GetUint("u"), 6u);
  EXPECT_TRUE(v.IsExist("s"));
  v.Del("s");
  EXPECT_FALSE(v.IsExist("s"));
  EXPECT_FALSE(v.Get("s").has_value());
  EXPECT_EQ(v.Get("i"), Arg(5));
}

// The first builder is given a field, a table, a condition and a limit, so anything left over
// after the release would show up in the delete text.
TEST(SBText, GivenBackBuilderIsReusedCleared) {
  SB* first = Select("a")->From("t")->Where("x=1")->Limit(3)->Debug(false);
  first->Release();
  SB* second = Delete();
  // The builder just released is the next one handed out. The old pointer is only compared here,
  // not used.
  EXPECT_EQ(second, first);
  // Text releases the second builder, so no Release follows.
  EXPECT_EQ(Text(second->Table("u")->Where("id=?")).sql, "DELETE u FROM u WHERE id=?");
}

}  // namespace
}  // namespace shared::db
