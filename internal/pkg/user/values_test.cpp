// The packed effort and prop lists, and the stored values and the offline-pay log on the real
// MariaDB (schema fixture), with the effort switch off and on.
#include "internal/pkg/user/values.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/offlinelog.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"

namespace kovo::user {
namespace {

// Builds packed bytes from pairs of a value and its width, lowest byte first, so that expected
// bytes need not come from the code under test. LE({{7, 4}, {3, 4}}) gives 07 00 00 00 03 00 00
// 00.
std::string LE(std::initializer_list<std::pair<uint64_t, int>> parts) {
  std::string out;
  for (auto [v, width] : parts) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Feeds the same bytes to both parsers, which cut them into the same 8-byte pieces but read them
// differently: one effort value whose id is its position, or a prop id followed by its count.
TEST(PackedListsTest, EffortAndPropFormats) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<EffortMap> effort;  // none: "invalid data"
    std::optional<PropMap> props;
  };
  // In "5 and -1" the 64-bit 5 splits into prop id 5 with count 0. In "same prop twice" the count
  // is the upper half of the effort value, hence 3 * 2^32 + 1001. Twelve bytes are whole 4-byte
  // halves but only one and a half records, so that length must fail.
  const Case cases[] = {
      {"empty", "", EffortMap{}, PropMap{}},
      {"5 and -1", LE({{5, 8}, {~uint64_t{0}, 8}}), EffortMap{{0, 5}, {1, -1}},
       PropMap{{5, 0}, {0xFFFFFFFF, 0xFFFFFFFF}}},
      {"12 bytes", std::string(12, '\1'), std::nullopt, std::nullopt},
      {"7 bytes", std::string(7, '\0'), std::nullopt, std::nullopt},
      {"same prop twice", LE({{1001, 4}, {3, 4}, {1001, 4}, {5, 4}}),
       EffortMap{{0, int64_t{3} << 32 | 1001}, {1, int64_t{5} << 32 | 1001}}, PropMap{{1001, 5}}},
      {"count with top bit", LE({{7, 4}, {0x80000001, 4}}),
       EffortMap{{0, int64_t{0x80000001} << 32 | 7}}, PropMap{{7, 0x80000001u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto effort = ParseEffortDataToMap(c.bytes);
    auto props = GetPropData(c.bytes);
    // One missing expectation stands for both parsers, since they share the length rule.
    if (!c.effort) {
      ASSERT_FALSE(effort);
      EXPECT_EQ(effort.error().text(), "invalid data");
      ASSERT_FALSE(props);
      EXPECT_EQ(props.error().text(), "invalid data");
      continue;
    }
    ASSERT_TRUE(effort);
    EXPECT_EQ(*effort, *c.effort);
    // Holds for each valid case because a parsed list has no gaps: its ids run from 0 up to the
    // last entry.
    EXPECT_EQ(BuildEffortByteByMap(*effort), c.bytes);  // the same bytes back
    ASSERT_TRUE(props);
    EXPECT_EQ(*props, *c.props);
  }
}

TEST(PackedListsTest, BuildPatchesAndExtends) {
  EffortMap six{{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}};
  const std::string before = BuildEffortByteByMap(six);
  ASSERT_EQ(before.size(), 48u);
  // Id 3 takes bytes 24 to 31, so the 24 bytes before it and the 16 after it must stay the same.
  six[3] = 7;
  const std::string patched = BuildEffortByteByMap(six);
  EXPECT_EQ(patched.substr(0, 24), before.substr(0, 24));
  EXPECT_EQ(patched.substr(24, 8), LE({{7, 8}}));
  EXPECT_EQ(patched.substr(32), before.substr(32));
  // Id 9 stretches the list from 6 to 10 entries; ids 6, 7 and 8 are the 24 zero bytes in between.
  six[9] = -2;
  const std::string extended = BuildEffortByteByMap(six);
  EXPECT_EQ(extended, patched + std::string(24, '\0') + LE({{static_cast<uint64_t>(-2), 8}}));
  // With only negative ids there is nothing to store. In the next check -1 is dropped, while the
  // gap at id 0 is filled with zeros.
  EXPECT_EQ(BuildEffortByteByMap({{-14, 3}, {-1, 2}}), "");
  EXPECT_EQ(BuildEffortByteByMap({{-1, 2}, {1, 9}}), LE({{0, 8}, {9, 8}}));
}

// Reaches the database in two ways: `fixture_` prepares and inspects the tables directly, and
// `dbs_` is opened from the config, its main database being what the calls under test receive.
// Tests start with the effort switch off and turn it on through Configure.
class StoredValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenStoreDatabase(fixture_);
    // `fixture_` can still be null at this point, and Configure reads its settings, so nothing
    // below may run without it.
    if (!fixture_) return;
    Configure(false);
    // Opens what the stored config names, so Configure has to run first.
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
  }
  // The config is shared by the whole process; storing an empty one keeps the switch and the
  // database settings from reaching later tests.
  void TearDown() override { cfg::Store(std::make_shared<cfg::Config>()); }
  // The main database the test opened; null once closed.
  shared::db::Database* main() const { return dbs_ ? dbs_->main.get() : nullptr; }
  // The snapshot with the effort switch; the databases stay open.
  void Configure(bool effort_export) {
    // Changes a copy and stores it as a new snapshot, leaving the current one as it is.
    auto config = std::make_shared<cfg::Config>(*cfg::Data());
    config->Server.MainDB = MainDBConfig(fixture_->settings());
    config->Server.EffortDataIsExport = effort_export;
    cfg::Store(config);
  }
  // ASSERT_TRUE leaves only this helper: a failed statement marks the test as failed, but the
  // test's body goes on.
  void Exec(const std::string& sql, const shared::db::Args& args = {}) {
    auto r = fixture_->db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // The first column of the first row. EXPECT is used because gtest's ASSERT macros need a
  // function that returns void; a failed query is recorded and gives an empty string.
  std::string Blob(const std::string& sql) {
    auto r = fixture_->db().QueryRow(sql).Scan();
    EXPECT_TRUE(r);
    return r ? r->at(0) : "";
  }
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  // Declared after `fixture_` and so destroyed before it: the opened databases go away while the
  // test database object still exists.
  std::unique_ptr<cfg::Databases> dbs_;
};

// Follows one packed row through reads, a patch, an extension and refused writes, with the effort
// switch off.
TEST_F(StoredValuesTest, PackedEffortList) {
  const std::string six = BuildEffortByteByMap({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}});
  Exec("INSERT INTO tuserefforttable (UserID, effortData, dailyData) VALUES (90001, ?, NULL)",
       {shared::db::Arg::Bytes(six)});
  auto read = GetDBUserEffort(main(), 90001, false);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->size(), 6u);
  EXPECT_EQ(read->at(5), 6);
  auto daily = GetDBUserEffort(main(), 90001, true);  // NULL column: no values
  ASSERT_TRUE(daily);
  EXPECT_TRUE(daily->empty());
  auto none = GetDBUserEffort(main(), 90002, false);  // no row: no values, no error
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{3, 7}}, false));
  EXPECT_EQ(Blob("SELECT effortData FROM tuserefforttable WHERE UserID=90001"),
            BuildEffortByteByMap({{0, 1}, {1, 2}, {2, 3}, {3, 7}, {4, 5}, {5, 6}}));
  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{9, -3}}, false));
  // Id 9 makes 10 entries of 8 bytes, 80 in all, although only six were stored.
  EXPECT_EQ(Blob("SELECT effortData FROM tuserefforttable WHERE UserID=90001").size(), 80u);
  // dailyData is still NULL, so the merge starts from an empty list and the result is 16 bytes: id
  // 0 as zero, id 1 as 5.
  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{1, 5}}, true));
  EXPECT_EQ(Blob("SELECT dailyData FROM tuserefforttable WHERE UserID=90001"),
            BuildEffortByteByMap({{1, 5}}));
  // Writing the same value again changes no row and is no error.
  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{1, 5}}, true));

  struct Refusal {
    uint64_t user;
    EffortMap values;
    const char* text;
  };
  // The first case has a valid id and fails for want of a row. The other two fail on the id alone;
  // 2097152 is one above kMaxPackedEffortID.
  const Refusal refusals[] = {
      {90002, {{1, 1}}, "effort row not exist: 90002"},
      {90001, {{-5, 1}}, "invalid effort id: -5"},
      {90001, {{2097152, 1}}, "invalid effort id: 2097152"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    auto w = SetDBUserEffort(main(), r.user, r.values, false);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), r.text);
  }
  auto rows = fixture_->db().Select("SELECT UserID FROM tuserefforttable");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // no row created
  // Two bytes are no whole entry. The read fails, and so does the write, because it has to read
  // the list before merging.
  Exec("UPDATE tuserefforttable SET effortData=0x0102 WHERE UserID=90001");
  auto bad = GetDBUserEffort(main(), 90001, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid data");
  auto bad_write = SetDBUserEffort(main(), 90001, {{1, 1}}, false);
  ASSERT_FALSE(bad_write);
  EXPECT_EQ(bad_write.error().text(), "invalid data");
  // The refused write must leave the damaged bytes alone; HEX makes them comparable as text.
  EXPECT_EQ(Blob("SELECT HEX(effortData) FROM tuserefforttable WHERE UserID=90001"), "0102");
}

// Runs with the switch on, against one column per id. The column eX has the effort prefix but no
// number, so reads must skip it and writes must leave its 77.
TEST_F(StoredValuesTest, WideEffortColumns) {
  Configure(true);
  Exec(
      "INSERT INTO tuserefforttableex (UserID, e1, e7, e12, d1, d7, d12, eX) VALUES "
      "(90001, NULL, 42, -9, 3, NULL, NULL, 77)");
  auto read = GetDBUserEffort(main(), 90001, false);
  ASSERT_TRUE(read) << read.error().text();
  // e1 is NULL and still appears, as 0, because its column exists. The daily read below shows the
  // same for d7 and d12.
  EXPECT_EQ(*read, (EffortMap{{1, 0}, {7, 42}, {12, -9}}));
  auto daily = GetDBUserEffort(main(), 90001, true);
  ASSERT_TRUE(daily);
  EXPECT_EQ(*daily, (EffortMap{{1, 3}, {7, 0}, {12, 0}}));
  auto none = GetDBUserEffort(main(), 90002, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Writes e7 and e1 here and d12 next. e12 must keep its -9, which shows that the daily flag
  // picks the column and not just the id.
  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{7, 43}, {1, -1}}, false));
  ASSERT_TRUE(SetDBUserEffort(main(), 90001, {{12, 5}}, true));
  ASSERT_TRUE(
      SetDBUserEffort(main(), 90001, {{12, 5}}, true));    // same value: 0 rows changed, no error
  // 90002 has no row; the same user with a value to set is refused further down.
  ASSERT_TRUE(SetDBUserEffort(main(), 90002, {}, false));  // nothing to do
  auto after = fixture_->db().SelectOne(
      "SELECT e1, e7, e12, d12, eX FROM tuserefforttableex WHERE UserID=90001");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Get("e1"), "-1");
  EXPECT_EQ(after->Get("e7"), "43");
  EXPECT_EQ(after->Get("e12"), "-9");
  EXPECT_EQ(after->Get("d12"), "5");
  EXPECT_EQ(after->Get("eX"), "77");

  auto missing = SetDBUserEffort(main(), 90002, {{7, 1}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "effort row not exist: 90002");
  auto negative = SetDBUserEffort(main(), 90001, {{-5, 1}}, false);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "invalid effort id: -5");
  auto unknown =
      SetDBUserEffort(main(), 90001, {{99, 1}}, false);  // no such column: the database's error
  ASSERT_FALSE(unknown);
  // Looks only for the column's name, since the rest of the text is the database's own wording.
  EXPECT_NE(unknown.error().text().find("e99"), std::string::npos) << unknown.error().text();
}

TEST_F(StoredValuesTest, MoneyAndPrestige) {
  auto money = GetDBUserMoney(main(), 90001);
  ASSERT_TRUE(money) << money.error().text();
  // All seven numbers differ, so two swapped columns would show up.
  EXPECT_EQ(*money, (Money{90001, 1000, 2000, 3, 4, 5, 9}));
  auto missing = GetDBUserMoney(main(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");

  // The fixture's prestige is 5, so adding -7 gives -2. The later call with `set` replaces that by
  // 40 instead of adding to it. Neither expected number is 0, so a failed read cannot pass through
  // value_or(0).
  ASSERT_TRUE(SetDBUserPrestige(main(), 90001, -7, false));
  EXPECT_EQ(GetDBUserPrestige(main(), 90001).value_or(0), -2);
  ASSERT_TRUE(SetDBUserPrestige(main(), 90001, 40, true));
  EXPECT_EQ(GetDBUserPrestige(main(), 90001).value_or(0), 40);
  ASSERT_TRUE(SetDBUserPrestige(main(), 1, 5, false));  // no row: nothing changes
  auto none = GetDBUserPrestige(main(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");
}

TEST_F(StoredValuesTest, PropCountsAndFixedColumns) {
  // Four records: 251 -> 9, 258 -> 8, 263 -> 6 and 5 -> 0x80000000. The first three ids also have
  // a column of their own, which shows whose count wins.
  const std::string packed =
      LE({{251, 4}, {9, 4}, {258, 4}, {8, 4}, {263, 4}, {6, 4}, {5, 4}, {0x80000000, 4}});
  Exec(
      "INSERT INTO tuserproptable (UserID, PropData, p251, p258, p261, p262, p263, p404) "
      "VALUES (90001, ?, NULL, NULL, -1, NULL, NULL, 4294967298)",
      {shared::db::Arg::Bytes(packed)});
  // 251 falls from 9 to 0 and 263 from 6 to 0, because their NULL counts as 0 here, while 258
  // keeps its packed 8. 262 appears with 0 though no record names it. The -1 in p261 reads as
  // 0xFFFFFFFF, and 4294967298 is 2^32 + 2, which leaves 2 for 404.
  const PropMap off{{5, 0x80000000u}, {251, 0}, {258, 8}, {261, 0xFFFFFFFFu},
                    {262, 0},         {263, 0}, {404, 2}};
  auto props = GetUserProp(main(), 90001);
  ASSERT_TRUE(props) << props.error().text();
  EXPECT_EQ(*props, off);
  Configure(true);  // p263 NULL now leaves the packed count
  PropMap on = off;
  on[263] = 6;
  props = GetUserProp(main(), 90001);
  ASSERT_TRUE(props);
  EXPECT_EQ(*props, on);
  auto none = GetUserProp(main(), 90002);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Three bytes are no whole record, so the read fails on the packed list before it looks at the
  // fixed columns.
  Exec("INSERT INTO tuserproptable (UserID, PropData) VALUES (90003, 0x010203)");
  auto bad = GetUserProp(main(), 90003);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid data");
}

TEST_F(StoredValuesTest, OfflinePayRows) {
  // Created before the inserts, so that the messages of the refused ones further down are caught.
  tests::support::LogCapture log;
  ASSERT_TRUE(InsertOfflineDataLog(main(), 90001, 15, -20, "shop", 3,
                                   {{"ext", "first"}, {"ext2", "second"}}));
  ASSERT_TRUE(InsertOfflineDataLog(main(), 90001, 16, 5, "gift", 0, {}));
  auto rows = fixture_->db().Select(
      "SELECT userid, dataid, `value`, `type`, ext, `options`, opfrom, ext2 FROM "
      "web_tlogofflinepay WHERE userid=90001 ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.Get("dataid"), "15");
  EXPECT_EQ(a.Get("value"), "-20");
  EXPECT_EQ(a.Get("type"), "shop");
  EXPECT_EQ(a.Get("ext"), "first");
  EXPECT_EQ(a.Get("ext2"), "second");
  EXPECT_EQ(a.Get("options"), "3");
  EXPECT_EQ(a.Get("opfrom"), "kovo");
  // Without an "ext" entry the column holds the type text, "gift"; in the first row the given
  // "first" took its place.
  EXPECT_EQ((*rows)[1].Get("ext"), "gift");

  // A column the table lacks and a name that is no identifier both fail the row, logged.
  EXPECT_FALSE(InsertOfflineDataLog(main(), 90001, 14, 1, "x", 0, {{"ext9", "y"}}));
  EXPECT_FALSE(InsertOfflineDataLog(main(), 90001, 14, 2, "x", 0, {{"ext`) -- ", "y"}}));
  EXPECT_TRUE(log.Contains("[InsertOfflineDataLog] SQL exec error: ")) << log.Text();
  // Value 2 belongs to the second refused insert, so this shows that the bad column name is logged
  // too, not only the unknown column.
  EXPECT_TRUE(log.Contains("(userid: 90001, dataid: 14, value: 2)")) << log.Text();
  rows = fixture_->db().Select("SELECT id FROM web_tlogofflinepay WHERE userid=90001");
  ASSERT_TRUE(rows);
  // Still the two rows from the start: neither refused insert left anything behind.
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(StoredValuesTest, FixDataByOfflineLogAddsOnlyAskedIds) {
  Exec(
      "INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES (90002, 15, 20), "
      "(90002, 16, 5)");
  std::map<int64_t, int64_t> values{{15, 100}};
  ASSERT_TRUE(FixDataByOfflineLog(main(), 90002, values));
  // 100 + 20 = 120. The pending row for 16 is passed over, since the map did not ask for that id.
  EXPECT_EQ(values, (std::map<int64_t, int64_t>{{15, 120}}));
  std::map<int64_t, int64_t> seed{{14, 0}, {15, 0}, {17, 1}, {251, 0}};
  ASSERT_TRUE(FixDataByOfflineLog(main(), 90003, seed));  // the fixture's pending rows
  // Ids 14 and 17 keep their starting values, while 15 and 251 take up the pending amounts of -50
  // and 5.
  EXPECT_EQ(seed, (std::map<int64_t, int64_t>{{14, 0}, {15, -50}, {17, 1}, {251, 5}}));
  // From here on main() returns null, so the call has to fail and leave the map as it was.
  dbs_.reset();
  std::map<int64_t, int64_t> untouched{{15, 1}};
  EXPECT_FALSE(FixDataByOfflineLog(main(), 90002, untouched));
  EXPECT_EQ(untouched.at(15), 1);
}

TEST_F(StoredValuesTest, ColumnsThatAreNoNumberFailTheRead) {
  // Columns of another type than the service's tables give them: a NULL or a text that is no
  // number is an error, never a 0.
  Exec(
      "ALTER TABLE web_tlogofflinepay MODIFY dataid VARCHAR(32) NULL, MODIFY `value` VARCHAR(32) "
      "NULL");
  // As nullable text, the two columns can hold a NULL or a text that is no number, which the
  // checks at the end need.
  Exec("ALTER TABLE tusertable MODIFY Money VARCHAR(32) NULL, MODIFY Prestige VARCHAR(32) NULL");
  const std::string head = "sql: Scan error on column index ";
  struct Case {
    const char* rule;
    // Both are pasted into the INSERT as they stand, so a text brings its own quotes and NULL goes
    // without.
    std::string dataid, value;  // "NULL" for a NULL
    std::string want;
  };
  // Index 0 is dataid and index 1 is value, so each text also shows which column failed. "12abc"
  // must not pass as 12.
  const Case offline[] = {
      {"NULL value", "15", "NULL",
       head + "1, name \"value\": converting NULL to int64 is unsupported"},
      {"text value", "15", "'12abc'",
       head + "1, name \"value\": converting driver.Value type []uint8 (\"12abc\") to a int64: "
              "invalid syntax"},
      {"value out of range", "15", "'99999999999999999999'",
       head + "1, name \"value\": converting driver.Value type []uint8 (\"99999999999999999999\") "
              "to a int64: value out of range"},
      {"NULL data id", "NULL", "5",
       head + "0, name \"dataid\": converting NULL to int64 is unsupported"},
      {"empty data id", "''", "5",
       head + "0, name \"dataid\": converting driver.Value type []uint8 (\"\") to a int64: "
              "invalid syntax"},
  };
  for (const Case& c : offline) {
    SCOPED_TRACE(c.rule);
    // Clears the row of the case before, so that each case meets only its own.
    Exec("DELETE FROM web_tlogofflinepay WHERE userid=90002");
    Exec("INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES (90002, " + c.dataid +
         ", " + c.value + ")");
    std::map<int64_t, int64_t> values{{15, 100}};
    auto r = FixDataByOfflineLog(main(), 90002, values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A sign is read as the scan reads it.
  Exec("DELETE FROM web_tlogofflinepay WHERE userid=90002");
  // "+15" has to match the asked id 15, and "-5" lowers 100 to 95.
  Exec("INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES (90002, '+15', '-5')");
  std::map<int64_t, int64_t> values{{15, 100}};
  ASSERT_TRUE(FixDataByOfflineLog(main(), 90002, values));
  EXPECT_EQ(values.at(15), 95);

  Exec("UPDATE tusertable SET Money=NULL WHERE ID=90001");
  auto money = GetDBUserMoney(main(), 90001);
  ASSERT_FALSE(money);
  EXPECT_EQ(money.error().text(),
            head + "1, name \"Money\": converting NULL to int64 is unsupported");
  // Both columns are bad now, yet the money read names only Money at index 1, because it stops at
  // the first column that fails. The prestige read has its own select, so there the same column is
  // index 0.
  Exec("UPDATE tusertable SET Money='x', Prestige='' WHERE ID=90001");
  money = GetDBUserMoney(main(), 90001);
  ASSERT_FALSE(money);
  EXPECT_EQ(money.error().text(), head +
                                      "1, name \"Money\": converting driver.Value type "
                                      "[]uint8 (\"x\") to a int64: invalid syntax");
  auto prestige = GetDBUserPrestige(main(), 90001);
  ASSERT_FALSE(prestige);
  EXPECT_EQ(prestige.error().text(), head +
                                         "0, name \"Prestige\": converting driver.Value type "
                                         "[]uint8 (\"\") to a int64: invalid syntax");
  // The same column with NULL instead of an empty text: the two are different errors, and neither
  // reads as 0.
  Exec("UPDATE tusertable SET Prestige=NULL WHERE ID=90001");
  prestige = GetDBUserPrestige(main(), 90001);
  ASSERT_FALSE(prestige);
  EXPECT_EQ(prestige.error().text(),
            head + "0, name \"Prestige\": converting NULL to int64 is unsupported");
}

}  // namespace
}  // namespace kovo::user
