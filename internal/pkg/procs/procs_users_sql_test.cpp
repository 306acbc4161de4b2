// The user-record and account procedures against the real MariaDB: the schema fixture with the
// store's seed users, the process's main database pointing at it (the user store's lookups use
// it), and login accounts in the fixed database `sensitive`, removed again after each test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/procs/procs.h"
#include "internal/pkg/procs/records.h"
#include "internal/pkg/user/accounts.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/testing/offline_ends_test_support.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "pkg/kafka/testing/mock_cluster_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;
using tests::support::LogCapture;

Value T(std::string s) { return Value::String(std::move(s)); }
Value I(int64_t v) { return Value::Int(v); }

// The user ids of the accounts these tests add; none of them is a seed user of another test.
constexpr uint64_t kAccountUsers[] = {90001, 90003, 90005, 90011, 90012};

// Shared ground for the procedure tests. A test changes the process through the stored config and
// the members clock_, users_ and kafka_, runs a procedure by name through Rows or StatusOf, and
// then reads the tables directly with Value1 or TakeSnapshot, so the answer and the stored data
// are checked apart from each other.
class UserProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user::OpenStoreDatabase(fixture_);
    // Without a fixture nothing below can be built, so the set-up ends here. TearDown tests the
    // same pointer, because it runs in that case too.
    if (!fixture_) return;
    // This has to come before OpenDatabases, which takes the database settings from the stored
    // config.
    Configure([](cfg::serverConfig&) {});
    auto dbs = cfg::OpenDatabases(*cfg::Data());
    ASSERT_TRUE(dbs) << dbs.error().text();
    dbs_ = std::move(*dbs);
    // The accounts object gets a raw pointer to the main database that dbs_ owns, so it has to be
    // gone before dbs_ is. TearDown resets it explicitly.
    accounts_ = std::make_unique<user::Accounts>(dbs_->main.get(), nullptr, nullptr, no_events_,
                                                 nullptr, nullptr);
    // Login accounts live in a database with a fixed name, so rows of a run that stopped before
    // its TearDown may still be there. Clearing them first keeps the inserts and lookups of this
    // test from meeting them.
    Clean();
  }
  void TearDown() override {
    if (!fixture_) return;
    Clean();
    accounts_.reset();
    // The config belongs to the whole process. Storing an empty one keeps the next test from
    // running on the settings of this fixture.
    cfg::Store(std::make_shared<cfg::Config>());
  }
  // Two deletes are needed: the listed ids cover the accounts added one by one, while the bulk
  // test stores 5,000 accounts under 'procs_many' with ids 200001 to 205000, which are removed by
  // name. The result of the second delete is dropped on purpose.
  void Clean() {
    std::vector<uint64_t> ids(std::begin(kAccountUsers), std::end(kAccountUsers));
    user::DeleteAccountRows(fixture_->db(), ids);
    (void)fixture_->db().Exec("DELETE FROM sensitive.accounts WHERE username='procs_many'");
  }
  // Publishes a new config that starts from the base values below, then lets the caller change it.
  // Nothing carries over from an earlier call, so a test that calls it twice must repeat the
  // settings it still needs, as the Kafka test does. The change is seen by the next Dispatch,
  // because MakeEnv reads the stored config again.
  template <class F>
  void Configure(F set) {
    auto config = std::make_shared<cfg::Config>();
    config->Server.MainDB = user::MainDBConfig(fixture_->settings());
    // With crypto off, the login names that AddAccount inserts as plain text are found under that
    // same text.
    config->Server.DisableAccountsCrypto = true;
    // Login cases that give no userfrom, or 0, fall back to this value and so reach the account
    // stored with userfrom 1.
    config->Server.DefaultUserFrom = 1;
    set(config->Server);
    cfg::Store(config);
  }

  // Built anew for each dispatch, so that a clock, lookup, event writer or config set in the
  // middle of a test takes effect on the next call.
  Env MakeEnv() {
    return Env{dbs_->main, nullptr,      cfg::Data(),
               clock_,     users_.get(), {accounts_.get(), kafka_, nullptr}};
  }
  // Runs a procedure by name. A refusal such as "1|exist" is an ordinary row and passes here; a
  // dispatch that gives no result at all is recorded as a test failure and read as no rows, so the
  // caller can go on.
  Results Rows(std::string_view name, std::vector<Value> args = {}) {
    auto rows = Dispatch(MakeEnv(), {calls_, millis_}, name, std::move(args));
    EXPECT_TRUE(rows) << name;
    return rows ? *rows : Results{};
  }
  // Folds a status answer into one text, for example "0|" for success without a message or "1|has
  // been bind" for a refusal. Exactly one row of two columns is required; any other shape gives a
  // text that matches no expected status, so extra columns cannot slip through.
  std::string StatusOf(std::string_view name, std::vector<Value> args) {
    Results rows = Rows(name, std::move(args));
    if (rows.size() != 1 || rows[0].size() != 2) return "not one status row";
    return rows[0].Get("status") + "|" + rows[0].Get("msg");
  }
  // The first column of the first row, "NULL" for a NULL, "no row" without one.
  std::string Value1(const std::string& sql) {
    // The query becomes a scalar subquery, so it must select one column and at most one row; more
    // rows are a database error, returned as text. An inner query that finds nothing yields NULL,
    // so it also reads as 'NULL'. Counts come back as text, such as "1".
    auto rows = fixture_->db().Select("SELECT IFNULL((" + sql + "), 'NULL') AS v");
    if (!rows) return "error: " + rows.error().text();
    if (rows->empty()) return "no row";
    return rows->front().Get("v");
  }
  // The assertion leaves this helper and not the test that called it: a failed statement is
  // recorded with its text, and the test goes on with the data as they are.
  void Exec(const std::string& sql) {
    auto done = fixture_->db().Exec(sql);
    ASSERT_TRUE(done) << done.error().text() << " (" << sql << ")";
  }
  // The password is put into the statement as an SQL expression, so callers can store bytes with
  // 0x0AFF, an absent password with NULL or an empty one with ''. The name is placed between
  // quotes without escaping and must not hold a quote itself.
  void AddAccount(uint64_t userid, const std::string& name, const std::string& password_sql,
                  int64_t userfrom, int64_t state = 0) {
    Exec(
        "INSERT INTO sensitive.accounts (userid, username, password, userfrom, userstate) "
        "VALUES (" +
        std::to_string(userid) + ", '" + name + "', " + password_sql + ", " +
        std::to_string(userfrom) + ", " + std::to_string(state) + ")");
  }

  // The rows of the tables the user procedures write, each as the text of all its columns, by
  // "table:key". A table that cannot be read gives no rows.
  using Snapshot = std::map<std::string, std::string>;
  Snapshot TakeSnapshot() {
    static constexpr std::pair<const char*, const char*> kTables[] = {
        {"tusertable", "ID"},       {"tusertableex", "UserID"}, {"web_tclosurelog", "userid"},
        {"tDangerPhone", "userid"}, {"tRiskPhone", "phone"},    {"sensitive.accounts", "userid"}};
    Snapshot out;
    for (const auto& [table, key] : kTables) {
      // All columns are taken so that a write to a column the test did not think of shows up as
      // well.
      auto rows = fixture_->db().Select(std::string("SELECT * FROM ") + table);
      if (!rows) continue;
      for (const auto& r : *rows) {
        std::string text;
        for (const auto& [k, v] : r.fields()) text += k + "=" + v + ";";
        // Rows that share a key are joined into one entry rather than replacing each other, so two
        // accounts of the same user id are both part of the comparison.
        out[std::string(table) + ":" + r.Get(key)] += text;
      }
    }
    return out;
  }
  // The "table:key" entries that differ between two snapshots (changed, added or removed).
  static std::set<std::string> Changes(const Snapshot& before, const Snapshot& after) {
    // Two passes are needed. The first finds keys whose text changed or that are gone, the second
    // finds new ones. With {a:1, b:2} before and {a:1, b:3, c:4} after, the result is {b, c}.
    std::set<std::string> out;
    for (const auto& [k, v] : before) {
      auto it = after.find(k);
      if (it == after.end() || it->second != v) out.insert(k);
    }
    for (const auto& [k, v] : after) {
      if (!before.contains(k)) out.insert(k);
    }
    return out;
  }

  // Declared first and so destroyed last, after the connections in dbs_ that point at its
  // database.
  std::unique_ptr<tests::support::TestDatabase> fixture_;
  std::unique_ptr<cfg::Databases> dbs_;
  // Empty until a test sets it. The device counter tests use it to choose the day, and with it the
  // table that is read.
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::unique_ptr<user::Lookup> users_;  // null: no cached record to refresh
  env::statsCount calls_, millis_;
  // The account procedures' accounts, on the main database, sending no event.
  const user::KafkaWriter no_events_{nullptr, [] { return std::string(); }};
  std::unique_ptr<user::Accounts> accounts_;
  // The procedures' events (none while null).
  const user::KafkaWriter* kafka_ = nullptr;
};

// --- Avatar, scores, extension values and the ID card ------------------------------------------

TEST_F(UserProcsTest, AvatarCasesByCustomAndForceFlags) {
  // 90001 holds AvatarID 7 and 'face/1.png'; 90007 holds AvatarID -1 and 'http://x/a.png'.
  struct Case {
    // The cases run in order on the same rows and build on each other. The second repeats the
    // values the first stored, so its update changes no row and is refused. The sixth finds image
    // 8 on user 90001, which is not a custom one, and needs no force flag.
    std::vector<Value> args;
    // An empty id_after skips the look at the table, for the cases whose user id has no row. For
    // custom images the expected id is -1 whatever id was passed: 9 is given and -1 is stored.
    std::string status, id_after, img_after;
    uint64_t user;
  } cases[] = {
      {{I(90001), I(8), T("face/8.png")}, "0|", "8", "face/8.png", 90001},
      {{I(90001), I(8), T("face/8.png")}, "1|user data not update", "8", "face/8.png", 90001},
      {{I(424242), I(8), T("x")}, "1|user data not update", "", "", 424242},
      // Custom without force keeps a custom image that is already stored.
      {{I(90007), I(3), T("new.png"), I(1), I(0)}, "0|", "-1", "http://x/a.png", 90007},
      {{I(90007), I(3), T("new.png"), I(1), I(1)}, "0|", "-1", "new.png", 90007},
      {{I(90001), I(9), T("c.png"), I(1)}, "0|", "-1", "c.png", 90001},
      // A double where the user id belongs reads as 0: no row.
      {{Value::Double(90001), I(8), T("x")}, "1|user data not update", "", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf("p_web_SaveAvatar", c.args), c.status) << c.user;
    if (c.id_after.empty()) continue;
    const std::string id = std::to_string(c.user);
    EXPECT_EQ(Value1("SELECT AvatarID FROM tusertable WHERE ID=" + id), c.id_after);
    EXPECT_EQ(Value1("SELECT AvatarImg FROM tusertable WHERE ID=" + id), c.img_after);
  }
  // A failed update of the first case: its own text before the database's, nothing stored.
  const std::string status =
      StatusOf("p_web_SaveAvatar", {I(90001), I(5), T(std::string(300, 'i'))});
  // Error 1406 is the database's refusal of a value too long for its column. Only the start of the
  // text is compared, as the database's own message follows.
  EXPECT_TRUE(status.starts_with("1|user data not update Error 1406")) << status;
  // The values are still those of the sixth case: the new id 5 was not stored either, although
  // only the image text was too long.
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', AvatarID, AvatarImg) FROM tusertable WHERE ID=90001"),
            "-1|c.png");
}

// The period picks the table by exact text: "week" reads 20 and "month" 30, while another case, a
// trailing space or an empty period falls back to the overall table with 10. The three scores
// differ so that the value alone tells which table was read.
TEST_F(UserProcsTest, ScoreTablesByExactPeriod) {
  Exec("INSERT INTO tuser_score VALUES (90001, 10, NULL)");
  Exec("INSERT INTO tuser_score_week VALUES (90001, 20, NULL)");
  Exec("INSERT INTO tuser_score_month VALUES (90001, 30, NULL)");
  const std::pair<std::string, std::string> periods[] = {
      {"week", "20"}, {"month", "30"}, {"Week", "10"}, {"", "10"}, {"week ", "10"}};
  for (const auto& [period, score] : periods) {
    Results rows = Rows("p_web_GetUserScore", {I(90001), T(period)});
    ASSERT_EQ(rows.size(), 1u) << period;
    EXPECT_EQ(rows[0].Get("score"), score) << period;
    EXPECT_EQ(rows[0].Get("userid"), "90001");
  }
  // A user without a score row gives an empty result and not a status row.
  EXPECT_TRUE(Rows("p_web_GetUserScore", {I(1)}).empty());
  EXPECT_EQ(StatusOf("p_web_TruncateUserScore", {T("week")}), "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tuser_score_week"), "0");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tuser_score"), "1");
  // Without a period the overall table is emptied. The month table keeping its row shows that a
  // call clears a single table.
  EXPECT_EQ(StatusOf("p_web_TruncateUserScore", {}), "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tuser_score"), "0");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tuser_score_month"), "1");
  // With the table gone the statement fails, and that failure must come back as a status row. The
  // first seven characters, "1|Error", are compared.
  Exec("DROP TABLE tuser_score_month");
  EXPECT_EQ(StatusOf("p_web_TruncateUserScore", {T("month")}).substr(0, 7), "1|Error");
}

// Slots 1 to 4 name the columns ext1 to ext4. Any other slot tried here, including numbers beyond
// 32 bits and text that is no number, is answered "0|" without a write, so success does not prove
// that something was stored.
TEST_F(UserProcsTest, ExtensionSlotsOneToFourOnly) {
  struct Case {
    Value slot;
    std::string status;
    std::string column;  // the column written, empty when none
  } cases[] = {
      {I(1), "0|", "ext1"},
      {I(4), "0|", "ext4"},
      {T("2"), "0|", "ext2"},
      {I(0), "0|", ""},
      {I(5), "0|", ""},
      {I(-1), "0|", ""},
      {Value::LongText("1099511627776"), "0|", ""},
      {T("1099511627776"), "0|", ""},
      {T("3; DROP TABLE tusertable"), "0|", ""},
  };
  int64_t value = 100;
  for (const Case& c : cases) {
    // A new value for each case makes sure that a valid slot really changes its column, since
    // storing an equal value is answered as a refusal. It also shows which case a stray write came
    // from.
    ++value;
    EXPECT_EQ(StatusOf("p_web_SaveExtData", {I(90001), c.slot, I(value)}), c.status)
        << c.slot.DebugString();
    if (!c.column.empty()) {
      EXPECT_EQ(Value1("SELECT " + c.column + " FROM tusertable WHERE ID=90001"),
                std::to_string(value));
    }
  }
  // The valid slots were written with 101 (slot 1), 102 (slot 4) and 103 (slot 2). Slot 3 was not
  // used and keeps 0, and the values 104 to 109 of the refused slots appear nowhere.
  EXPECT_EQ(Value1("SELECT CONCAT_WS(',', ext1, ext2, ext3, ext4) FROM tusertable WHERE ID=90001"),
            "101,103,0,102");
  // The same value again changes no row.
  EXPECT_EQ(StatusOf("p_web_SaveExtData", {I(90001), I(1), I(101)}), "1|user data not update");
}

// These procedures treat an update that changes no row differently. The ID card answers a repeated
// value with a refusal, while unbinding a phone and setting a device code answer "0|" even for a
// user that does not exist.
TEST_F(UserProcsTest, IdCardAndPhoneUnbindAndDeviceCode) {
  EXPECT_EQ(StatusOf("p_web_Idcard", {I(90003), T("110101200001011234")}), "0|");
  EXPECT_EQ(StatusOf("p_web_Idcard", {I(90003), T("110101200001011234")}),
            "1|user data not update");
  EXPECT_EQ(Value1("SELECT IDCard FROM tusertableex WHERE UserID=90003"), "110101200001011234");
  EXPECT_EQ(StatusOf("p_web_UnBindPhone", {I(424242)}), "0|");
  EXPECT_EQ(StatusOf("p_web_UnBindPhone", {I(90001)}), "0|");
  // Unbinding stores the word "unbind" and does not clear the column, so a reader of the number
  // must treat that word as no number. The binding test below relies on it.
  EXPECT_EQ(Value1("SELECT MobilePhone FROM tusertableex WHERE UserID=90001"), "unbind");
  // A quote, a LIKE wildcard, a backslash and a zero byte have to arrive unchanged. The zero byte
  // is added as a string of its own, because a plain literal would end there. In hex the text is
  // 61 27 25 5C 00 62.
  const std::string odd = std::string("a'%\\") + std::string(1, '\0') + "b";
  EXPECT_EQ(StatusOf("p_web_SetUserDeviceCode", {I(90001), T(odd)}), "0|");
  EXPECT_EQ(Value1("SELECT HEX(devicecode) FROM tusertable WHERE ID=90001"), "6127255C0062");
  EXPECT_EQ(StatusOf("p_web_SetUserDeviceCode", {I(424242), T("x")}), "0|");
  // Longer than the column: the database's refusal under strict mode.
  EXPECT_EQ(
      StatusOf("p_web_SetUserDeviceCode", {I(90001), T(std::string(10000, 'd'))}).substr(0, 7),
      "1|Error");
}

// --- Real-name data and phone binding ------------------------------------------------------------

TEST_F(UserProcsTest, RealAuthTwiceAndItsLaterFailureKeepsTheFirstWrite) {
  // The arguments are user id, ID card number, city, real name and, as an optional fifth, the tire
  // time. The first four go to the extension row and the tire time to the user row, which makes it
  // two separate writes.
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90003), T("11010119800101001X"), I(1100), T("李四")}),
            "0|");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', IDCard, City, RealName) FROM tusertableex "
                   "WHERE UserID=90003"),
            "11010119800101001X|1100|李四");
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90003), T("11010119800101001X"), I(1100), T("李四")}),
            "1|user data not update");
  // No extension row.
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90002), T("x"), I(1), T("y"), I(5)}),
            "1|user data not update");
  // User 90002 has a user row, but the first write found no extension row to change. The procedure
  // stopped there, so the tire time 5 was not stored.
  EXPECT_EQ(Value1("SELECT TireTime FROM tusertable WHERE ID=90002"), "0");
  // The tire time already stored (8): the extension row stays changed.
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90001), T("NEW"), I(1), T("N"), I(8)}),
            "1|user data not update");
  // The answer was a refusal, yet the extension row holds the new number: the first write is not
  // taken back when the second changes nothing. A caller that sees this refusal cannot assume that
  // nothing was stored.
  EXPECT_EQ(Value1("SELECT IDCard FROM tusertableex WHERE UserID=90001"), "NEW");
  // Now both writes change something: the ID card goes from NEW to NEW2 and the tire time from 8
  // to 9.
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90001), T("NEW2"), I(1), T("N"), I(9)}), "0|");
  EXPECT_EQ(Value1("SELECT TireTime FROM tusertable WHERE ID=90001"), "9");
}

// A bind depends on the number the user holds now. NULL, empty, "unbind" and a text that is not
// shaped like a phone number count as unbound; a real number blocks the bind.
TEST_F(UserProcsTest, PhoneBindingByCurrentNumber) {
  Exec("UPDATE tusertableex SET MobilePhone='unbind' WHERE UserID=90004");
  Exec("UPDATE tusertableex SET MobilePhone='' WHERE UserID=90005");
  Exec("UPDATE tusertableex SET MobilePhone='12345' WHERE UserID=90006");
  // A number is taken when it is the login name of an account, so this account of user 90011 makes
  // the bind of user 90012 to the same number fail.
  AddAccount(90011, "13900000099", "NULL", 1);
  struct Case {
    std::vector<Value> args;
    std::string status;
  } cases[] = {
      {{I(90001), T("13900000001")}, "1|has been bind"},
      {{I(90002), T("13900000002")},
       "1|failed to query current phone number: sql: no rows in result set"},
      {{I(90003), T("13900000003"), I(1)}, "0|"},  // NULL
      {{I(90004), T("13900000004")}, "0|"},        // "unbind"
      {{I(90005), T("13900000005")}, "0|"},        // empty
      {{I(90006), T("13900000006"), I(1)}, "0|"},  // not phone-shaped
      {{I(90012), T("13900000099")}, "1|phone has been registered"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf("p_web_BindPhone", c.args), c.status) << c.args[0].DebugString();
  }
  // The third argument 1 stores the number as the first phone too; user 90004, bound without it,
  // keeps a NULL there. The IFNULL is needed because CONCAT_WS leaves NULL values out, so a NULL
  // column would vanish from the text.
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', MobilePhone, IFNULL(FirstMobilePhone, '-')) "
                   "FROM tusertableex WHERE UserID=90003"),
            "13900000003|13900000003");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', MobilePhone, IFNULL(FirstMobilePhone, '-')) "
                   "FROM tusertableex WHERE UserID=90004"),
            "13900000004|-");
  EXPECT_EQ(Value1("SELECT MobilePhone FROM tusertableex WHERE UserID=90001"), "13800000001");
  EXPECT_EQ(Value1("SELECT IFNULL(MobilePhone, '-') FROM tusertableex WHERE UserID=90012"), "-");
  // With crypto on and no key the number cannot be looked up, and nothing is bound.
  Configure([](cfg::serverConfig& s) {
    s.DisableAccountsCrypto = false;
    s.SensitiveKey = "";
  });
  // The earlier case bound this user. The number is cleared so that the call gets past the check
  // of the current number and reaches the account lookup, which is the step under test.
  Exec("UPDATE tusertableex SET MobilePhone=NULL WHERE UserID=90005");
  EXPECT_EQ(StatusOf("p_web_BindPhone", {I(90005), T("13900000055")}),
            "1|sensitive_key not configured");
  EXPECT_EQ(Value1("SELECT IFNULL(MobilePhone, '-') FROM tusertableex WHERE UserID=90005"), "-");
}

// The bind is stored first and the risk check follows it. Whatever goes wrong in the check is
// logged, while the answer stays "0|" and the number stays bound.
TEST_F(UserProcsTest, PhoneBindStandsWhenTheRiskStepAfterItFails) {
  Configure([](cfg::serverConfig& s) {
    // With these limits the stored scores used below fall on either side: 70 is at or above 60 and
    // below 90, so the user goes to the danger list; 95 is above 90, so the user is closed as
    // well.
    s.AutoCheckRisk = true;
    s.RiskScoreRejectLimit = 90;
    s.RiskScoreDangerLimit = 60;
  });
  struct Case {
    const char* why;
    uint64_t user;
    std::string phone;
    double stored;        // the number's stored score; below 0 for none
    bool no_danger_list;  // the danger list cannot be written
    // The complete set of rows the call may change. In the failing cases it also proves that the
    // danger list and the stored score were left alone.
    std::set<std::string> changed;
    std::string logged;
  } cases[] = {
      {"no stored score and no risk service",
       90005,
       "13900000041",
       -1,
       false,
       {"tusertableex:90005"},
       "failed to check risk score of phone: "},
      {"danger level, the danger list refused",
       90006,
       "13900000042",
       70,
       true,
       {"tusertableex:90006"},
       "failed to save danger user 90006: Error 1146"},
      // The reject level closes the user before the danger list refuses.
      {"reject level, the danger list refused",
       90011,
       "13900000043",
       95,
       true,
       {"tusertableex:90011", "tusertable:90011", "web_tclosurelog:90011"},
       "failed to save danger user 90011: Error 1146"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = std::to_string(c.user);
    if (c.stored >= 0) {
      Exec("INSERT INTO tRiskPhone VALUES ('" + c.phone + "', " + std::to_string(c.stored) + ")");
    }
    // Taken after the score was inserted and before the danger list is renamed. An unreadable
    // table gives no rows in a snapshot, so any other order would add differences that the
    // procedure did not make.
    const Snapshot before = TakeSnapshot();
    // Renaming the table makes the write to it fail with error 1146, no such table, and keeps its
    // rows. It is renamed back before the second snapshot so that both snapshots can read it.
    if (c.no_danger_list) Exec("RENAME TABLE tDangerPhone TO tDangerPhoneAway");
    LogCapture log;
    EXPECT_EQ(StatusOf("p_web_BindPhone", {I(static_cast<int64_t>(c.user)), T(c.phone), I(1)}),
              "0|");
    if (c.no_danger_list) Exec("RENAME TABLE tDangerPhoneAway TO tDangerPhone");
    EXPECT_EQ(Changes(before, TakeSnapshot()), c.changed);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // The bind is kept whatever the risk step did.
    EXPECT_EQ(Value1("SELECT CONCAT_WS('|', MobilePhone, FirstMobilePhone) FROM tusertableex "
                     "WHERE UserID=" +
                     id),
              c.phone + "|" + c.phone);
  }
  // The reject level closed user 90011 with state -88, the value p_web_Unban later recognises as a
  // closure by the risk check. The danger level leaves the user open.
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90011"), "-88");
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90006"), "0");

  // A bind that was refused runs no risk check: a number of the reject level closes nobody.
  Exec("INSERT INTO tRiskPhone VALUES ('13900000044', 95)");
  // The number becomes the login name of user 90012, so a bind by user 90004 is refused as
  // registered.
  AddAccount(90012, "13900000044", "NULL", 1);
  struct Refused {
    uint64_t user;
    std::string status;
  };
  for (const Refused& r :
       {Refused{90001, "1|has been bind"}, Refused{90004, "1|phone has been registered"}}) {
    SCOPED_TRACE(r.status);
    const Snapshot before = TakeSnapshot();
    EXPECT_EQ(StatusOf("p_web_BindPhone", {I(static_cast<int64_t>(r.user)), T("13900000044")}),
              r.status);
    // An empty set covers the user state, the closure log and the danger list together: the stored
    // score of 95 had no effect, because the refusal came before the risk check.
    EXPECT_EQ(Changes(before, TakeSnapshot()), std::set<std::string>{});
  }
}

// --- The user-info search and the login check ----------------------------------------------------

constexpr const char* kUserInfoKeys[] = {"ID",
                                         "NickName",
                                         "Money",
                                         "BankMoney",
                                         "XZMoney",
                                         "Lottery",
                                         "Prestige",
                                         "Sex",
                                         "UserType",
                                         "AvatarID",
                                         "ClothID",
                                         "UserState",
                                         "ChatLimit",
                                         "TireTime",
                                         "LastLoginIP",
                                         "LastLoginOutTime",
                                         "AvatarImg",
                                         "VIPValue",
                                         "devicecode",
                                         "app_id",
                                         "channel_id",
                                         "RegDate",
                                         "RegIP",
                                         "SpreadID",
                                         "IDCard",
                                         "Email",
                                         "MobilePhone",
                                         "OICQ",
                                         "RealName",
                                         "TipQuestion",
                                         "TipAnswer",
                                         "TipAnswerOld",
                                         "City",
                                         "Address",
                                         "FirstMobilePhone",
                                         "FirstEmail",
                                         "source",
                                         "closure_expire",
                                         "closure_addtime",
                                         "closure_cause"};
// The extra columns a search by username adds to the 40 above, which makes 48 in such a row. A
// search by user id returns the 40 alone.
constexpr const char* kAccountKeys[] = {
    "username",           "account_from",          "account_addtime",
    "account_devicecode", "account_closureexpire", "account_appid",
    "account_channelid",  "account_state"};

// Gives the column names in the order of the row. The tests that use it compare sorted lists or
// count them, so column order is not checked.
std::vector<std::string> Keys(const OneRow& row) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.fields()) keys.push_back(k);
  return keys;
}

TEST_F(UserProcsTest, UserInfoByEveryKind) {
  Results by_id = Rows("p_web_GetUserInfo", {I(90001), T("userid")});
  ASSERT_EQ(by_id.size(), 1u);
  std::vector<std::string> want(std::begin(kUserInfoKeys), std::end(kUserInfoKeys));
  std::vector<std::string> got = Keys(by_id[0]);
  // Both lists are sorted because the set of columns matters and not their order. A column that is
  // absent, additional or doubled still makes the lists differ.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // LastLoginIP and RegIP hold the same 32 bits, one read as unsigned and one as signed:
  // 3232235777 - 4294967296 = -1062731519. Sex 257 does not fit in one byte, so a narrowed value
  // would be noticed. A user without closure data reads as empty text.
  const std::pair<const char*, const char*> golden[] = {{"ID", "90001"},
                                                        {"NickName", "玩家<一>"},
                                                        {"Money", "1000"},
                                                        {"BankMoney", "2000"},
                                                        {"XZMoney", "3"},
                                                        {"Lottery", "4"},
                                                        {"Sex", "257"},
                                                        {"AvatarID", "7"},
                                                        {"TireTime", "8"},
                                                        {"LastLoginIP", "3232235777"},
                                                        {"LastLoginOutTime", "2024-01-02 03:04:05"},
                                                        {"RegDate", "2023-05-06 07:08:09"},
                                                        {"RegIP", "-1062731519"},
                                                        {"MobilePhone", "13800000001"},
                                                        {"City", "4403"},
                                                        {"source", "homepage-src"},
                                                        {"devicecode", "dev-90001"},
                                                        {"closure_expire", ""},
                                                        {"closure_cause", ""}};
  for (const auto& [k, v] : golden) EXPECT_EQ(by_id[0].Get(k), v) << k;
  // The offline sums: Money 100 - 50, XZMoney 300 + 0, Lottery 400 without rows; BankMoney plain.
  Results pending = Rows("p_web_GetUserInfo", {T("90003"), T("userid")});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Get("Money"), "50");
  EXPECT_EQ(pending[0].Get("XZMoney"), "300");
  EXPECT_EQ(pending[0].Get("Lottery"), "400");
  EXPECT_EQ(pending[0].Get("BankMoney"), "200");
  Results closed = Rows("p_web_GetUserInfo", {I(90004), T("userid")});
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Get("closure_cause"), "违规封号");
  EXPECT_EQ(closed[0].Get("closure_expire"), "2030-01-01 00:00:00");

  EXPECT_EQ(Rows("p_web_GetUserInfo", {T("13800000001"), T("phone")}).size(), 1u);
  EXPECT_EQ(Rows("p_web_GetUserInfo", {T("11010119900101123X"), T("idcard")}).size(), 1u);
  EXPECT_EQ(Rows("p_web_GetUserInfo", {T("closed"), T("nickname")}).size(), 1u);
  // These two users share a device code. With registration dates added, the result has to begin
  // with the one of 2021, user 90009, and end with the one of 2020, user 90008.
  Exec(
      "INSERT INTO tusertableex (UserID, RegDate) VALUES (90008, '2020-01-01 00:00:00'), "
      "(90009, '2021-01-01 00:00:00')");
  Results device = Rows("p_web_GetUserInfo", {T("shared-dev"), T("devicecode")});
  ASSERT_EQ(device.size(), 2u);
  EXPECT_EQ(device[0].Get("ID"), "90009");
  EXPECT_EQ(device[1].Get("ID"), "90008");

  // Other kinds, other case and hostile values: no rows, no statement failure.
  for (const char* kind : {"UserID", "Phone", "email", "", "userid "}) {
    LogCapture log;
    // An unknown kind and a failed statement would look the same here, as no rows. The check of
    // the log that follows tells them apart, because a failure would be logged with the name of
    // the procedure.
    EXPECT_TRUE(Rows("p_web_GetUserInfo", {I(90001), T(kind)}).empty()) << kind;
    EXPECT_FALSE(log.Contains("GetUserInfo")) << log.Text();
  }
  // The values try quotes, a LIKE wildcard, a lone backslash, great length and a zero byte. The
  // last one is built with its length given, otherwise it would end after the first letter.
  for (std::string v : {std::string("' OR '1'='1"), std::string("%"), std::string("\\"),
                        std::string(10000, 'x'), std::string("a\0b", 3)}) {
    LogCapture log;
    for (const char* kind : {"phone", "nickname", "devicecode", "username"}) {
      EXPECT_TRUE(Rows("p_web_GetUserInfo", {T(v), T(kind)}).empty()) << kind;
    }
    EXPECT_FALSE(log.Contains("GetUserInfo")) << log.Text();
  }
}

TEST_F(UserProcsTest, UserInfoByUsernameCarriesTheAccountColumnsFirst) {
  // Two accounts share a login name and differ in userfrom. Without a userfrom the search returns
  // both users; with userfrom 4 it returns user 90003 alone.
  AddAccount(90001, "procs_alice", "0xAB", 3);
  AddAccount(90003, "procs_alice", "0xAB", 4);
  // A call without arguments searches for the name "0", so an account of that name makes this
  // default visible as a found user.
  AddAccount(90005, "0", "NULL", 1);
  Results all = Rows("p_web_GetUserInfo", {T("procs_alice")});
  ASSERT_EQ(all.size(), 2u);
  const std::vector<std::string> keys = Keys(all[0]);
  EXPECT_EQ(keys.size(), 48u);
  for (const char* k : kAccountKeys) EXPECT_TRUE(all[0].Exist(k)) << k;
  Results one = Rows("p_web_GetUserInfo", {T("procs_alice"), T("username"), I(4)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Get("ID"), "90003");
  EXPECT_EQ(one[0].Get("account_from"), "4");
  EXPECT_EQ(one[0].Get("account_state"), "0");
  // No arguments: the username "0".
  Results zero = Rows("p_web_GetUserInfo");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].Get("ID"), "90005");
}

TEST_F(UserProcsTest, UserInfoAnswersAtMostOneThousandRows) {
  // seq_1_to_5000 is a sequence table that MariaDB generates on the fly. It gives the ids 200001
  // to 205000, which do not meet the seed users.
  Exec("INSERT INTO tusertable (ID, NickName) SELECT 200000 + seq, 'many' FROM seq_1_to_5000");
  EXPECT_EQ(Rows("p_web_GetUserInfo", {T("many"), T("nickname")}).size(), 1000u);
}

TEST_F(UserProcsTest, UserInfoByUsernameAnswersAtMostOneThousandOfFiveThousand) {
  // 5,000 users under one login name, spread over the userfroms 0 to 2.
  Exec("INSERT INTO tusertable (ID, NickName) SELECT 200000 + seq, 'many' FROM seq_1_to_5000");
  // The remainder of seq by 3 puts at least 1,666 accounts on each of the userfroms 0, 1 and 2.
  // One userfrom by itself is therefore more than the limit of 1,000, and the case with userfrom 2
  // proves that the limit holds with the filter too.
  Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom) "
      "SELECT 200000 + seq, 'procs_many', seq % 3 FROM seq_1_to_5000");
  struct Case {
    int64_t userfrom;
    size_t rows;
  } cases[] = {{0, 1000}, {2, 1000}, {7, 0}};
  for (const Case& c : cases) {
    Results rows = Rows("p_web_GetUserInfo", {T("procs_many"), T("username"), I(c.userfrom)});
    ASSERT_EQ(rows.size(), c.rows) << c.userfrom;
    // Collecting the ids shows that the 1,000 rows are 1,000 different users and that joining
    // users and accounts doubles none of them.
    std::set<std::string> ids;
    for (const OneRow& r : rows) {
      ids.insert(r.Get("ID"));
      EXPECT_EQ(r.size(), std::size(kUserInfoKeys) + std::size(kAccountKeys));
      EXPECT_EQ(r.Get("username"), "procs_many");
      // A userfrom of 0 means no filter, so its rows may come from any of the three values and the
      // column is not compared.
      if (c.userfrom != 0) {
        EXPECT_EQ(r.Get("account_from"), std::to_string(c.userfrom));
      }
    }
    EXPECT_EQ(ids.size(), rows.size());
  }
}

// The password is compared as upper-case hex of the stored bytes: bytes 0A FF match "0AFF" but
// neither "0aff" nor the shorter "0AF". An account whose password is NULL or empty cannot log in,
// not even with an empty password.
TEST_F(UserProcsTest, LoginOutcomes) {
  AddAccount(90001, "procs_login", "0x0AFF", 3);
  AddAccount(90003, "procs_login", "0x0B", 1);  // the default userfrom
  AddAccount(90005, "procs_locked", "0x0AFF", 3, -1);
  AddAccount(90011, "procs_nopass", "NULL", 3);
  AddAccount(90012, "procs_empty", "''", 3);
  // The userfrom is the fourth argument, not the third. With only three arguments and I(3) last,
  // it falls back to the default 1, which selects the account of user 90003 with password 0B, so
  // "0AFF" is wrong there.
  struct Case {
    std::vector<Value> args;
    std::string status;  // "rows:<id>" for a login
  } cases[] = {
      {{T("procs_login"), T("0AFF"), I(0), I(3)}, "rows:90001"},
      {{T("procs_login"), T("0aff"), I(0), I(3)}, "1|password error"},
      {{T("procs_login"), T("0AF"), I(0), I(3)}, "1|password error"},
      {{T("procs_login"), T("0B")}, "rows:90003"},  // position 3 missing: default userfrom
      {{T("procs_login"), T("0B"), I(3), I(0)}, "rows:90003"},
      {{T("procs_login"), T("0AFF"), I(3)}, "1|password error"},
      {{T("procs_nobody"), T("0AFF"), I(0), I(3)}, "1|not exist"},
      {{T("procs_locked"), T("0AFF"), I(0), I(3)}, "1|user was locked"},
      {{T("procs_nopass"), T(""), I(0), I(3)}, "1|password error"},
      {{T("procs_empty"), T(""), I(0), I(3)}, "1|password error"},
      {{T("procs_login"), T(""), I(0), I(3)}, "1|password error"},
  };
  for (const Case& c : cases) {
    Results rows = Rows("p_web_Login", c.args);
    std::string got = "not one row";
    // A refusal carries a msg column and a login does not. A login row is the 40 user columns plus
    // the status, 41 in total.
    if (rows.size() == 1 && rows[0].Exist("msg")) {
      got = rows[0].Get("status") + "|" + rows[0].Get("msg");
    } else if (rows.size() == 1) {
      got = "rows:" + rows[0].Get("ID");
      EXPECT_EQ(rows[0].Get("status"), "0");
      EXPECT_EQ(rows[0].size(), std::size(kUserInfoKeys) + 1);
    }
    EXPECT_EQ(got, c.status) << c.args[0].DebugString() << " " << c.args[1].DebugString();
  }
}

// --- Closure -------------------------------------------------------------------------------------

TEST_F(UserProcsTest, ClosureWritesStateAccountsAndTheLog) {
  // A closure writes the state to the user row, then state and expiry to the login accounts, and
  // then the closure log. Both users get an account so that the middle write has a row to change.
  AddAccount(90005, "procs_closed", "0x01", 3);
  AddAccount(90003, "procs_closed3", "0x01", 3);
  // An existing log row is updated.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90005), T("作弊"), T("2031-02-03 04:05:06"), I(-2)}),
            "0|");
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90005"), "-2");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', userstate, ClosureExpire) FROM sensitive.accounts "
                   "WHERE userid=90005"),
            "-2|2031-02-03 04:05:06");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', expire, cause) FROM web_tclosurelog WHERE userid=90005"),
            "2031-02-03 04:05:06|作弊");
  // The same state again: "exist" and nothing else written.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90005), T("other"), T(""), I(-2)}), "1|exist");
  EXPECT_EQ(Value1("SELECT cause FROM web_tclosurelog WHERE userid=90005"), "作弊");
  // An unknown user gets the same answer as one that already has the state: in both cases the
  // first update changes no row, and the procedure stops there.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(424242), T("x"), T(""), I(-2)}), "1|exist");
  // No log row yet: inserted; an empty expiry is NULL in both places; state defaults to -1.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90003), T("c1")}), "0|");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', userstate, IFNULL(ClosureExpire, 'NULL')) "
                   "FROM sensitive.accounts WHERE userid=90003"),
            "-1|NULL");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', IFNULL(expire, 'NULL'), cause) FROM web_tclosurelog "
                   "WHERE userid=90003"),
            "NULL|c1");
  // An empty cause leaves the log alone; a positive state is a state like another.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90003), T(""), T(""), I(3)}), "0|");
  EXPECT_EQ(Value1("SELECT cause FROM web_tclosurelog WHERE userid=90003"), "c1");
  // The call with the empty cause still changed the state. It left out the log step and nothing
  // else.
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90003"), "3");
  // A state 0 with the log values unchanged within the second: the insert meets the unique key
  // only when the update found no change, which counts as done.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90003), T("c1"), T(""), I(0)}), "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM web_tclosurelog WHERE userid=90003"), "1");
}

// The three writes do not form one transaction. A failure in the second leaves the first in place
// and keeps the third from running.
TEST_F(UserProcsTest, ClosureWithAnExpiryThatIsNoTimeKeepsItsFirstWrite) {
  AddAccount(90005, "procs_badexp", "0x01", 3);
  const std::string got = StatusOf("p_web_Closure", {I(90005), T("c"), T("not a time"), I(-3)});
  EXPECT_EQ(got.substr(0, 7), "1|Error") << got;
  // The error names the expiry column of the accounts table, while the log's column is called
  // expire. This shows that the accounts update failed and not the log.
  EXPECT_NE(got.find("ClosureExpire"), std::string::npos) << got;
  // The user table keeps the state; the accounts and the log are as before.
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90005"), "-3");
  EXPECT_EQ(Value1("SELECT userstate FROM sensitive.accounts WHERE userid=90005"), "0");
  EXPECT_EQ(Value1("SELECT cause FROM web_tclosurelog WHERE userid=90005"), "旧的封号");
}

TEST_F(UserProcsTest, ClosureDuplicateLogInsertCountsAsDone) {
  // Same values within the same second: the update changes no row, the insert hits the key.
  const std::string now = LocalNowText();
  Exec("UPDATE web_tclosurelog SET expire=NULL, cause='same', addtime='" + now +
       "' WHERE userid=90005");
  const std::string got = StatusOf("p_web_Closure", {I(90005), T("same"), T(""), I(-4)});
  // Whether or not the second turned meanwhile, the closure is done and the log keeps one row.
  EXPECT_EQ(got, "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM web_tclosurelog WHERE userid=90005"), "1");
}

TEST_F(UserProcsTest, ClosureLogInsertRefusedForItsKeyCountsAsDone) {
  AddAccount(90005, "procs_dup", "0x01", 3);
  AddAccount(90003, "procs_dup3", "0x01", 3);
  // The log row keeps its values whatever an update sets, so the update changes no row and the
  // insert that follows meets the unique key of the row that is there.
  Exec(
      "CREATE TRIGGER keep_closure BEFORE UPDATE ON web_tclosurelog FOR EACH ROW "
      "SET NEW.expire = OLD.expire, NEW.addtime = OLD.addtime, NEW.cause = OLD.cause");
  // Taken after the accounts and the trigger are in place, so the comparison holds the writes of
  // the procedure alone.
  Snapshot before = TakeSnapshot();
  // Unlike the test before, this one does not depend on the clock: the new cause and expiry differ
  // from the stored ones, and the trigger still makes the update a change of nothing.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90005), T("新的"), T("2032-01-01 00:00:00"), I(-4)}),
            "0|");
  EXPECT_EQ(Changes(before, TakeSnapshot()),
            (std::set<std::string>{"tusertable:90005", "sensitive.accounts:90005"}));
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', expire, addtime, cause) FROM web_tclosurelog "
                   "WHERE userid=90005"),
            "2030-01-01 00:00:00|2024-02-03 04:05:06|旧的封号");
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', userstate, ClosureExpire) FROM sensitive.accounts "
                   "WHERE userid=90005"),
            "-4|2032-01-01 00:00:00");
  // Any other refusal of that insert is the answer, and the earlier writes stay.
  Exec(
      "CREATE TRIGGER refuse_closure BEFORE INSERT ON web_tclosurelog FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'closure log refused'");
  before = TakeSnapshot();
  // User 90003 has no log row, so the update finds nothing and the insert runs into the second
  // trigger. Error 1644 is what a SIGNAL statement raises; its text is passed on unchanged.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90003), T("c"), T(""), I(-4)}),
            "1|Error 1644 (45000): closure log refused");
  EXPECT_EQ(Changes(before, TakeSnapshot()),
            (std::set<std::string>{"tusertable:90003", "sensitive.accounts:90003"}));
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90003"), "-4");
}

// --- Devices ------------------------------------------------------------------------------------

TEST_F(UserProcsTest, DeviceClosureClosesOnlyOpenUsersAndBlackLists) {
  // The three users of the device start with the states 0, -1 and -3. The closure sets -5 where
  // the state was 0 and leaves the two closed users as they are, which gives "-5,-1,-3".
  Exec("UPDATE tusertable SET UserState=-1 WHERE ID=90009");
  Exec("UPDATE tusertable SET devicecode='shared-dev', UserState=-3 WHERE ID=90010");
  EXPECT_EQ(StatusOf("p_web_ClosureDevice", {T(""), I(1)}), "1|devicecode was empty");
  // A double is not read as text and counts as an empty device code. The empty table checked next
  // shows that the refusal comes before the black list is written.
  EXPECT_EQ(StatusOf("p_web_ClosureDevice", {Value::Double(5), I(1)}), "1|devicecode was empty");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tblocklistdevice"), "0");
  // Without the second argument the users are closed and the device is not black-listed. With 1 it
  // is, even when no user has that device, as the call further down shows.
  EXPECT_EQ(StatusOf("p_web_ClosureDevice", {T("shared-dev")}), "0|");
  EXPECT_EQ(Value1("SELECT GROUP_CONCAT(UserState ORDER BY ID) FROM tusertable "
                   "WHERE devicecode='shared-dev'"),
            "-5,-1,-3");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tblocklistdevice"), "0");
  EXPECT_EQ(StatusOf("p_web_ClosureDevice", {T("nobody's device"), I(1)}), "0|");
  EXPECT_EQ(Value1("SELECT devicecode FROM tblocklistdevice"), "nobody's device");
  // The black-list insert fails after the closures were written: they stay.
  Exec("UPDATE tusertable SET UserState=0 WHERE ID=90008");
  // The closures are written before the black list. Dropping the table makes the second step fail,
  // and user 90008 has to stay at -5.
  Exec("DROP TABLE tblocklistdevice");
  const std::string got = StatusOf("p_web_ClosureDevice", {T("shared-dev"), I(1)});
  EXPECT_EQ(got.substr(0, 7), "1|Error") << got;
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90008"), "-5");
}

TEST_F(UserProcsTest, DeviceBlackListAddsAndRemoves) {
  // The code holds a quote, a backslash and both LIKE wildcards. Removal must compare the whole
  // text, so the similar code with a wildcard in it removes nothing and both rows remain.
  const std::string code = "a'%\\_x";
  EXPECT_EQ(StatusOf("p_web_DeviceBlackList", {T(code)}), "0|");
  EXPECT_EQ(StatusOf("p_web_DeviceBlackList", {T("other")}), "0|");
  EXPECT_EQ(StatusOf("p_web_RemoveDeviceBlackList", {T("a'%\\%")}), "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM tblocklistdevice"), "2");
  EXPECT_EQ(StatusOf("p_web_RemoveDeviceBlackList", {T(code)}), "0|");
  EXPECT_EQ(Value1("SELECT GROUP_CONCAT(devicecode) FROM tblocklistdevice"), "other");
  // Removing a code that is not on the list also answers "0|", so a caller cannot learn from the
  // answer whether it was there.
  EXPECT_EQ(StatusOf("p_web_RemoveDeviceBlackList", {T("none")}), "0|");
}

// Takes month and year as people write them and turns them into the counts of std::tm, from
// January as 0 and from 1900. The default hour is noon, well away from the change of day. An isdst
// of -1 lets mktime work out daylight saving for that date.
std::time_t LocalTime(int y, int mon, int d, int h = 12, int mi = 0, int sec = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The expected suffix is the parity of the whole local days since 1 January 2016. 2 January is day
// 1 and gives "1"; 16 December 2026 is day 4002 and gives "0" up to its last second. Days before
// the start must not turn negative: 31 December 2015 is day -1 and gives "1".
TEST(CounterTableTest, AlternatesByLocalDay) {
  const std::string base = "sensitive.tdevicedailyregistercounter_";
  const std::pair<std::time_t, std::string> cases[] = {
      {LocalTime(2016, 1, 1, 0, 0, 0), "0"},
      {LocalTime(2016, 1, 1, 23, 59, 59), "0"},
      {LocalTime(2016, 1, 2, 0, 0, 0), "1"},
      {LocalTime(2016, 1, 3), "0"},
      {LocalTime(2015, 12, 31), "1"},
      {LocalTime(2015, 12, 30), "0"},
      {LocalTime(1970, 1, 2), "0"},
      {LocalTime(2026, 12, 16), "0"},
      {LocalTime(2026, 12, 16, 23, 59, 59), "0"},
      {LocalTime(2026, 12, 17, 0, 0, 0), "1"},
  };
  for (const auto& [t, d] : cases) EXPECT_EQ(CounterTable(t), base + d) << t;
}

TEST_F(UserProcsTest, DeviceCountersOfTodayByTheClock) {
  // The counter tables are in the fixed database and may hold other rows. The prefix lets this
  // test remove just its own, before and after, and the counts above 900,000 keep other devices
  // out of the filtered pages.
  Exec("DELETE FROM sensitive.tdevicedailyregistercounter_0 WHERE devicecode LIKE 'procs2-%'");
  Exec("DELETE FROM sensitive.tdevicedailyregistercounter_1 WHERE devicecode LIKE 'procs2-%'");
  Exec(
      "INSERT INTO sensitive.tdevicedailyregistercounter_1 (devicecode, `count`) VALUES "
      "('procs2-a', 900004), ('procs2-b', 900005), ('procs2-c', 900009), ('procs2-d', 900009)");
  Exec(
      "INSERT INTO sensitive.tdevicedailyregistercounter_0 (devicecode, `count`) VALUES "
      "('procs2-z', 900100)");
  Exec("UPDATE tusertable SET devicecode='procs2-d' WHERE ID IN (90011, 90012)");
  // Sets the clock to a day and returns the total for it. The time is captured by value because
  // clock_ outlives this call.
  auto total_at = [&](std::time_t t) {
    clock_ = [t] { return std::chrono::system_clock::from_time_t(t); };
    Results rows = Rows("p_web_Log_ExceptionDeviceDailyTotal");
    return rows.size() == 1 ? rows[0].Get("total") : "not one row";
  };
  // 2 January 2016 reads table 1 and the next day table 0. The expected totals are counted from
  // the tables themselves, since other rows may be there.
  const std::string day2 = total_at(LocalTime(2016, 1, 2));
  const std::string day3 = total_at(LocalTime(2016, 1, 3));
  EXPECT_EQ(day2, Value1("SELECT COUNT(DISTINCT devicecode) FROM "
                         "sensitive.tdevicedailyregistercounter_1"));
  EXPECT_EQ(day3, Value1("SELECT COUNT(DISTINCT devicecode) FROM "
                         "sensitive.tdevicedailyregistercounter_0"));
  // If both tables had the same total, the two checks above could not tell which one was read.
  EXPECT_NE(day2, day3);

  clock_ = [] { return std::chrono::system_clock::from_time_t(LocalTime(2016, 1, 2)); };
  Results rows = Rows("p_web_Log_ExceptionDeviceDaily", {I(900005)});
  // The lower bound includes its own value: of the four counts 900004, 900005, 900009 and 900009,
  // three pass.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Get("devicecode"), "procs2-d");  // the same count, more money first
  EXPECT_EQ(rows[0].Get("money"), "2200");
  EXPECT_EQ(rows[0].Get("count"), "900009");
  EXPECT_EQ(rows[1].Get("devicecode"), "procs2-c");
  // No user has device procs2-c, so its money is empty and it sorts after the device with the same
  // count that has users.
  EXPECT_EQ(rows[1].Get("money"), "");
  EXPECT_EQ(rows[2].Get("devicecode"), "procs2-b");
  // Page numbers start at 1. With two rows to a page, page 2 holds the third of the three rows;
  // page 0, tried further down, gives none.
  Results page2 = Rows("p_web_Log_ExceptionDeviceDaily", {I(900005), I(2), I(2)});
  ASSERT_EQ(page2.size(), 1u);
  EXPECT_EQ(page2[0].Get("devicecode"), "procs2-b");
  // The defaults: count 5 or more, page 1 of 100.
  Results defaults = Rows("p_web_Log_ExceptionDeviceDaily");
  EXPECT_LE(defaults.size(), 100u);
  for (const auto& r : defaults) EXPECT_GE(r.GetInt64("count"), 5) << r.Get("devicecode");
  EXPECT_TRUE(Rows("p_web_Log_ExceptionDeviceDaily", {I(5), I(0), I(10)}).empty());
  Exec("DELETE FROM sensitive.tdevicedailyregistercounter_0 WHERE devicecode LIKE 'procs2-%'");
  Exec("DELETE FROM sensitive.tdevicedailyregistercounter_1 WHERE devicecode LIKE 'procs2-%'");
}

TEST_F(UserProcsTest, DeviceUserList) {
  // The list begins with the latest last login, so these two dates put user 90009 (June) before
  // user 90008 (May).
  Exec("UPDATE tusertable SET LastLoginOutTime='2024-05-01 00:00:00' WHERE ID=90008");
  Exec("UPDATE tusertable SET LastLoginOutTime='2024-06-01 00:00:00' WHERE ID=90009");
  Results rows = Rows("p_web_Log_ExceptionDeviceList", {T("shared-dev")});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get("ID"), "90009");
  EXPECT_EQ(rows[0].size(), 11u);
  // User 90008 has no extension row here. The user is still listed, with an empty registration
  // date.
  EXPECT_EQ(rows[1].Get("RegDate"), "");
  // A second argument narrows the list, here to one of the two users of the device.
  Results one = Rows("p_web_Log_ExceptionDeviceList", {T("shared-dev"), T("devA")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Get("ID"), "90008");
  EXPECT_TRUE(Rows("p_web_Log_ExceptionDeviceList", {T("' OR 1=1 -- ")}).empty());
}

// --- Lifting closures, second passwords, added accounts and counts -------------------------------

TEST_F(UserProcsTest, UnbanLiftsTheStateAndKeepsTheAccounts) {
  // State 0 already: nothing more, the closure log stays.
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90005)}), "0|");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM web_tclosurelog WHERE userid=90005"), "1");
  EXPECT_EQ(StatusOf("p_web_Unban", {I(424242)}), "0|");
  // A closed user: state 0, the log row gone.
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90004)}), "0|");
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90004"), "0");
  EXPECT_EQ(Value1("SELECT COUNT(*) FROM web_tclosurelog WHERE userid=90004"), "0");
  // Closed by the phone risk check with a phone-shaped number: its score is reset.
  Exec("UPDATE tusertable SET UserState=-88 WHERE ID=90001");
  // Two scores are stored so that a reset that reached too far would show. The first belongs to
  // the number of user 90001 and must become 0; the second is another number and must stay 95.
  Exec("INSERT INTO tRiskPhone VALUES ('13800000001', 95), ('13800000002', 95)");
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90001)}), "0|");
  EXPECT_EQ(Value1("SELECT GROUP_CONCAT(score ORDER BY phone) FROM tRiskPhone"), "0,95");
  // Another closed state leaves the scores alone.
  Exec("UPDATE tRiskPhone SET score=95");
  Exec("UPDATE tusertable SET UserState=-1 WHERE ID=90001");
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90001)}), "0|");
  EXPECT_EQ(Value1("SELECT GROUP_CONCAT(score ORDER BY phone) FROM tRiskPhone"), "95,95");
}

// Lifting a closure resets the user row and leaves the login account as the closure wrote it. The
// account keeps -1, and a login with the right password is still refused as locked.
TEST_F(UserProcsTest, UnbanAfterClosureLeavesTheAccountLocked) {
  AddAccount(90003, "procs_unban", "0x0C", 3);
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90003), T("cheat"), T(""), I(-1)}), "0|");
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90003)}), "0|");
  EXPECT_EQ(Value1("SELECT UserState FROM tusertable WHERE ID=90003"), "0");
  EXPECT_EQ(Value1("SELECT userstate FROM sensitive.accounts WHERE userid=90003"), "-1");
  EXPECT_EQ(StatusOf("p_web_Login", {T("procs_unban"), T("0C"), I(0), I(3)}), "1|user was locked");
}

// The password comes as hex and is stored as bytes, so "0a0B" and "0A0B" are the same value and
// the second one changes nothing. Bad hex is refused before any write. A call without a password
// stores NULL, and an empty text means NULL too, so it finds nothing left to change.
TEST_F(UserProcsTest, SecondPasswordFromHex) {
  struct Case {
    std::vector<Value> args;
    std::string status, stored;
  } cases[] = {
      {{I(90001), T("ABC")},
       "1|failed to convert password: encoding/hex: odd length hex string",
       "CDEF"},
      {{I(90001), T("zz")},
       "1|failed to convert password: encoding/hex: invalid byte: U+007A 'z'",
       "CDEF"},
      {{I(90001), T("0a0B")}, "0|", "0A0B"},
      {{I(90001), T("0A0B")}, "1|user data not update", "0A0B"},
      {{I(90001)}, "0|", "NULL"},
      {{I(90001), T("")}, "1|user data not update", "NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf("p_web_PasswordSecond", c.args), c.status);
    EXPECT_EQ(Value1("SELECT HEX(PasswordSec) FROM tusertable WHERE ID=90001"), c.stored);
  }
}

// Several cases have more than one fault, and the answer shows which check comes first. With an
// empty name, an empty password and userfrom 0 the name is reported; with the name put right, the
// password is; with that put right, the userfrom is.
TEST_F(UserProcsTest, AddedAccountChecksInOrder) {
  struct Case {
    std::vector<Value> args;
    std::string status;
  } cases[] = {
      {{I(90012), T("procs_ch"), T("0A"), I(3)}, "1|userid empty"},  // a JS number
      {{T("0"), T("procs_ch"), T("0A"), I(3)}, "1|userid empty"},
      {{T("90012"), T(""), T(""), I(0)}, "1|username was empty"},
      {{T("90012"), T("a-b"), T(""), I(0)}, "1|forbidden character"},
      {{T("90012"), T("张三"), T("0A"), I(3)}, "1|forbidden character"},
      {{T("90012"), T("a b"), T("0A"), I(3)}, "1|forbidden character"},
      {{T("90012"), T("procs_ch"), T(""), I(0)}, "1|password was empty"},
      {{T("90012"), T("procs_ch"), T("0A"), I(0)}, "1|userfrom error"},
      {{T("90012"), T("procs_ch"), T("0A"), I(-1)}, "1|userfrom error"},
      {{T("90012"), T("procs_ch"), T("0A"), I(3)}, "0|"},
      {{T("90012"), T("procs_ch"), T("0A"), I(3)}, "1|account has been exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf("p_web_ChUserChannel", c.args), c.status) << c.args[1].DebugString();
  }
  // The result ends in a bar with nothing after it: the device code is stored as empty text, since
  // a NULL would show as the word NULL. The app and channel ids are 0 when not given.
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', userid, HEX(password), userfrom, app_id, channel_id, "
                   "IFNULL(devcode, 'NULL')) FROM sensitive.accounts WHERE username='procs_ch'"),
            "90012|0A|3|0|0|");
}

TEST_F(UserProcsTest, UserCountsAndKeep) {
  // Users 90003 and 90004 get channel 6 and a last login in March, user 90005 gets channel 7 and
  // one in September. All three share app 5, brand 2 and a registration on 15 January 2024, so
  // each filter below picks a known number of them.
  Exec(
      "UPDATE tusertable SET app_id=5, channel_id=6, brand_id=2, "
      "LastLoginOutTime='2024-03-01 00:00:00' WHERE ID IN (90003, 90004)");
  Exec(
      "UPDATE tusertable SET app_id=5, channel_id=7, brand_id=2, "
      "LastLoginOutTime='2024-09-01 00:00:00' WHERE ID=90005");
  Exec(
      "UPDATE tusertableex SET RegDate='2024-01-15 00:00:00', City=10 "
      "WHERE UserID IN (90003, 90004, 90005)");
  // Counted from the table and not written down, so adding a seed user does not break this case.
  const std::string all = Value1("SELECT COUNT(*) FROM tusertable");
  // The arguments are app, channel, registered from and registered until. A 0 or an empty text
  // leaves a filter out, so a later one can be tested alone.
  struct Case {
    std::vector<Value> args;
    std::string total;
  } counts[] = {
      {{}, all},
      {{I(5)}, "3"},
      {{I(0), I(6)}, "2"},
      {{I(5), I(7)}, "1"},
      {{I(0), I(0), T("2024-01-01 00:00:00")}, "3"},
      {{I(0), I(0), T(""), T("2024-01-01 00:00:00")}, "1"},  // 90001, registered in 2023
      {{I(5), I(0), T("2024-01-01 00:00:00"), T("2024-02-01 00:00:00")}, "3"},
  };
  for (const Case& c : counts) {
    Results rows = Rows("p_web_GetUserCount", c.args);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Get("total"), c.total) << c.args.size();
  }
  // The arguments are the brand, the registration period and the earliest last login, with the
  // latest last login as an optional fifth. The answer has a row per channel: two users for
  // channel 6 and one for channel 7.
  const std::vector<Value> keep = {I(2), T("2024-01-01 00:00:00"), T("2024-02-01 00:00:00"),
                                   T("2024-02-01 00:00:00")};
  Results open = Rows("p_web_stats_UserKeep", keep);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].Get("channel_id") + ":" + open[0].Get("total"), "6:2");
  EXPECT_EQ(open[1].Get("channel_id") + ":" + open[1].Get("total"), "7:1");
  EXPECT_EQ(open[0].Get("City"), "10");
  std::vector<Value> bounded = keep;
  // The upper bound of 1 June keeps the two users last seen in March and drops the one of
  // September. Channel 7 is then left without users and gives no row at all, not a row with 0.
  bounded.push_back(T("2024-06-01 00:00:00"));
  Results within = Rows("p_web_stats_UserKeep", bounded);
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0].Get("channel_id") + ":" + within[0].Get("total"), "6:2");
}

// --- Arguments of every kind
// ----------------------------------------------------------------------

TEST_F(UserProcsTest, ArgumentsOfEveryKindAtEveryPositionReadAsDefaults) {
  // The values cover what a client can send in the wrong place: nothing, a truth value, a negative
  // number, 30 digits that do not fit in 64 bits, not-a-number, text with special characters,
  // bytes that are not UTF-8, and containers.
  const Value kinds[] = {Value::Null(),
                         Value::Bool(true),
                         I(-7),
                         Value::LongText("123456789012345678901234567890"),
                         Value::Double(std::nan("")),
                         T("x'%\\"),
                         Value::Bytes(std::string("\xff\x00", 2)),
                         Value::List({I(1), T("a")}),
                         Value::Map({{T("k"), I(1)}})};
  // These procedures are left out of this run. They are still called without arguments in the test
  // of the procedure table below.
  const std::set<std::string_view> listing_and_writes = {
      "p_web_GetGameData",     "p_web_GetErdzBinMatchData",
      "p_web_GetRoomTotal",    "p_web_GetRoomDataByPage",
      "p_web_GetGameTotal",    "p_web_GetGameDataByPage",
      "p_web_GetServerTotal",  "p_web_GetServerDataByPage",
      "p_web_GetServerData",   "p_web_GetRoomData",
      "p_web_UpdateUserScore", "p_go_SaveRoom",
      "p_go_DeleteRoom",       "p_go_SaveServer",
      "p_go_EditServer",       "p_go_DeleteServer",
      "p_CreateGame",          "p_EditGame"};
  for (std::string_view name : Names()) {
    if (listing_and_writes.contains(name)) continue;
    for (const Value& kind : kinds) {
      // The same value goes into six positions at once, so whatever argument a procedure reads, it
      // meets this kind. It must neither throw nor fail to answer.
      std::vector<Value> args(6, kind);
      std::optional<Results> rows;
      EXPECT_NO_THROW(rows = Dispatch(MakeEnv(), {calls_, millis_}, name, args))
          << name << " " << kind.DebugString();
      EXPECT_TRUE(rows) << name;
    }
  }
  // Nothing was written to a real user.
  EXPECT_EQ(Value1("SELECT CONCAT_WS('|', AvatarID, UserState, devicecode) FROM tusertable "
                   "WHERE ID=90001"),
            "7|0|dev-90001");
}

// --- The table -----------------------------------------------------------------------------------

TEST_F(UserProcsTest, EveryNameRunsItsOwnFunctionAndAnswersRows) {
  EXPECT_EQ(Names().size(), 41u);
  std::set<ProcFunc> funcs;
  for (std::string_view name : Names()) {
    ASSERT_NE(Find(name), nullptr) << name;
    // A set keeps a repeated function once. If two names were tied to the same function, the set
    // would end up with fewer than 41 entries.
    funcs.insert(Find(name));
    EXPECT_TRUE(Dispatch(MakeEnv(), {calls_, millis_}, name, {})) << name;
  }
  EXPECT_EQ(funcs.size(), 41u);
}

// --- The cached record ---------------------------------------------------------------------------

// The same with the user cache on the test Redis (records in database 0) and the operation lock
// in database 2.
class CachedUserProcsTest : public UserProcsTest {
 protected:
  void SetUp() override {
    // The skip leaves this method before anything is built, and TearDown still runs afterwards.
    // That is why TearDown looks at info_ and the base class looks at fixture_ before using them.
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    UserProcsTest::SetUp();
    if (!fixture_) return;
    // Replaces the config the base class stored, keeping its database settings through Configure.
    // It must come before the cache is created, because the cache takes its address and limits
    // from it.
    Configure([](cfg::serverConfig& s) {
      s.EnableUserCache = true;
      s.UserCache.Addr = *tests::support::RedisFromEnv();
      s.UserCache.KeyTimeout = 600;
      s.UserCache.PoolSize = 2;
    });
    auto cache = user::NewRedisUserCache(cfg::Data()->Server.UserCache);
    ASSERT_TRUE(cache) << cache.error().text();
    cache_ = std::move(*cache);
    lib::redis::Options o;
    o.addr = *tests::support::RedisFromEnv();
    o.database = 2;
    auto locks = user::ConnectRedis(o);
    ASSERT_TRUE(locks) << locks.error().text();
    locks_ = *locks;
    lock_ = std::make_unique<user::OperationLock>(locks_);
    users_ = std::make_unique<user::Lookup>(*lock_, cache_.get(), dbs_->main.get(), *engine_);
    // The same options are used again for database 0, where the cached records are. This second
    // connection serves to delete them directly, without going through the cache class.
    o.database = 0;
    auto info = user::ConnectRedis(o);
    ASSERT_TRUE(info) << info.error().text();
    info_ = *info;
    // Records of an earlier test would hide whether a procedure loaded one itself. From here on, a
    // cached record means that a call in this test put it there.
    Forget();
  }
  void TearDown() override {
    if (info_) Forget();
    // users_ is a member of the base class but works on the lock, the cache and the engine held
    // here. Members of this class are destroyed before those of the base, so users_ must be
    // released by hand first.
    users_.reset();
    UserProcsTest::TearDown();
  }
  // Removes the cached records and the locks of the users 90001 to 90012. Both databases use the
  // plain user id as the key, and errors are ignored because a key need not exist.
  void Forget() {
    for (int id = 90001; id <= 90012; ++id) {
      (void)info_->Del({std::to_string(id)});
      (void)locks_->Del({std::to_string(id)});
    }
  }

  std::unique_ptr<user::redisUserCache> cache_;
  std::shared_ptr<lib::redis::Client> locks_, info_;
  std::unique_ptr<user::OperationLock> lock_;
  // The platform is never asked: the refresh loads records without login data.
  std::shared_ptr<platformsdk::handler::Engine> engine_ = user::EngineWithoutLinks();
};

TEST_F(CachedUserProcsTest, AvatarCacheTakesWhatTheTableHolds) {
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90001), I(8), T("a.png")}), "0|");
  auto u = cache_->GetInfo(90001);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->AvatarID, 8);
  EXPECT_EQ(u->AvatarImg, "a.png");
  // Custom without force on a custom image already stored: no row, no cache step.
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90007), I(3), T("b.png"), I(1), I(0)}), "0|");
  // The call answered "0|" although it changed no row, and the cache is still empty for this user.
  // The refresh depends on a changed row and not on the answer.
  EXPECT_FALSE(cache_->GetInfo(90007));
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90007), I(3), T("b.png"), I(1), I(1)}), "0|");
  u = cache_->GetInfo(90007);
  ASSERT_TRUE(u);
  // The cached id is the -1 that the table holds for a custom image, not the 3 that was passed.
  EXPECT_EQ(u->AvatarID, -1);
  EXPECT_EQ(u->AvatarImg, "b.png");
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90001), I(4), T("c.png"), I(1)}), "0|");
  u = cache_->GetInfo(90001);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->AvatarID, -1);
  EXPECT_EQ(u->AvatarImg, "c.png");
}

// Each procedure here is followed by a look at the cached record, which must show the new value at
// once. Later calls change the record that earlier ones loaded, so an existing record has to be
// updated as well as a new one created.
TEST_F(CachedUserProcsTest, WritesReachTheCachedRecord) {
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90005), T("作弊"), T("2031-01-01 00:00:00"), I(-2)}),
            "0|");
  auto u = cache_->GetInfo(90005);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->UserState, -2);
  EXPECT_EQ(u->ClosureCause, "作弊");
  EXPECT_EQ(u->ClosureExpire, "2031-01-01 00:00:00");
  // The closure time is set by the procedure, so its value is not known here. Its length is
  // checked instead: a date and time to the second has 19 characters.
  EXPECT_EQ(u->ClosureTime.size(), 19u);
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90005)}), "0|");
  EXPECT_EQ(cache_->GetInfo(90005)->UserState, 0);
  EXPECT_EQ(StatusOf("p_web_RealAuth", {I(90003), T("X1"), I(77), T("名")}), "0|");
  u = cache_->GetInfo(90003);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->IDCard, "X1");
  EXPECT_EQ(u->City, 77);
  EXPECT_EQ(u->RealName, "名");
  EXPECT_EQ(StatusOf("p_web_BindPhone", {I(90003), T("13900000123"), I(1)}), "0|");
  EXPECT_EQ(cache_->GetInfo(90003)->FirstMobilePhone, "13900000123");
  EXPECT_EQ(StatusOf("p_web_UnBindPhone", {I(90003)}), "0|");
  EXPECT_EQ(cache_->GetInfo(90003)->MobilePhone, "unbind");
  EXPECT_EQ(StatusOf("p_web_SetUserDeviceCode", {I(90003), T("dev-x")}), "0|");
  EXPECT_EQ(cache_->GetInfo(90003)->DeviceCode, "dev-x");
}

TEST_F(CachedUserProcsTest, AHeldLockSkipsTheRefreshAndKeepsTheAnswer) {
  // Holding the user's operation lock stands for another operation in progress. The procedure
  // cannot take the lock, so it leaves the refresh out, but the table is written and the answer is
  // still "0|".
  auto stamp = lock_->OpLock(90006);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(StatusOf("p_web_SetUserDeviceCode", {I(90006), T("dev-held")}), "0|");
  EXPECT_FALSE(cache_->GetInfo(90006));
  EXPECT_EQ(Value1("SELECT devicecode FROM tusertable WHERE ID=90006"), "dev-held");
  // The stamp returned by OpLock is handed back to release that same lock.
  lock_->OpUnlock(90006, *stamp);
}

// --- Data-platform events ------------------------------------------------------------------------

// The event's JSON with its "time" value replaced by "T".
std::string WithoutTime(std::string json) {
  // The time differs on each run, so {"time":"2024-05-01 10:00:00"} becomes {"time":"T"} before
  // events are compared. JSON without such a field is returned unchanged and then fails the
  // comparison.
  const std::string key = R"("time":")";
  const size_t at = json.find(key);
  if (at == std::string::npos) return json;
  const size_t end = json.find('"', at + key.size());
  return json.replace(at + key.size(), end - at - key.size(), "T");
}

TEST_F(UserProcsTest, EventsOfAvatarClosureAndUnban) {
  kafka::testutil::MockCluster cluster({"dorvik"});
  Configure([&](cfg::serverConfig& s) {
    s.Kafka = cfg::kafkaConfig{{cluster.bootstraps()}, "", {}, 0, 0};
    s.KafkaTopicSyncDorvik = "";
  });
  auto kafka_writer = user::OpenKafkaWriter(*cfg::Data());
  ASSERT_TRUE(kafka_writer) << kafka_writer.error().text();
  // A borrowed pointer: the writer belongs to the local variable. MakeEnv passes it to the
  // procedures until it is set back to null at the end.
  kafka_ = kafka_writer->get();
  // No topic: no event.
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90001), I(8), T("none.png")}), "0|");
  // Configure starts from the base values, so the Kafka settings are given again along with the
  // topic. The writer opened earlier is kept, which shows that the topic is looked up when an
  // event is sent and not when the writer is opened.
  Configure([&](cfg::serverConfig& s) {
    s.Kafka = cfg::kafkaConfig{{cluster.bootstraps()}, "", {}, 0, 0};
    s.KafkaTopicSyncDorvik = "dorvik";
  });
  // Custom without force on a stored custom image: the event keeps the arguments.
  EXPECT_EQ(StatusOf("p_web_SaveAvatar", {I(90007), I(3), T("b.png"), I(1)}), "0|");
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90005), T("作弊"), T("2031-01-01 00:00:00"), I(-2)}),
            "0|");
  EXPECT_EQ(StatusOf("p_web_Unban", {I(90005)}), "0|");
  // Refusals send nothing.
  EXPECT_EQ(StatusOf("p_web_Closure", {I(90001), T("x"), T(""), I(0)}), "1|exist");
  (*kafka_writer)->Close();
  kafka_ = nullptr;
  std::vector<std::string> got;
  // Three events are expected from five calls. Had the call without a topic sent one, it would
  // come first and the comparison of the first event would fail.
  for (auto& m : cluster.Consume("dorvik", 3)) got.push_back(std::move(m.value));
  ASSERT_EQ(got.size(), 3u);
  // These fields have the same empty values in all three events, so they are written once.
  const std::string blank = R"("oldid":0,"newid":0,"password":"",)";
  // The table kept its old image for this call, yet the event carries b.png and the id 3 as they
  // were passed, not the -1 that marks a custom image in the table.
  EXPECT_EQ(WithoutTime(got[0]),
            R"({"event":"p_web_SaveAvatar","time":"T","userid":90007,)" + blank +
                R"("devcode":"","expire":"","cause":"","oldusername":"","username":"",)"
                R"("openid":"","unionid":"","avatarimg":"b.png","avatarid":3,"userfrom":0,)"
                R"("app_id":0,"channel_id":0,"state":0})");
  EXPECT_EQ(WithoutTime(got[1]),
            R"({"event":"p_web_Closure","time":"T","userid":90005,)" + blank +
                R"("devcode":"","expire":"2031-01-01 00:00:00","cause":"作弊",)"
                R"("oldusername":"","username":"","openid":"","unionid":"","avatarimg":"",)"
                R"("avatarid":0,"userfrom":0,"app_id":0,"channel_id":0,"state":-2})");
  EXPECT_EQ(WithoutTime(got[2]),
            R"({"event":"p_web_Unban","time":"T","userid":90005,)" + blank +
                R"("devcode":"","expire":"","cause":"","oldusername":"","username":"",)"
                R"("openid":"","unionid":"","avatarimg":"","avatarid":0,"userfrom":0,)"
                R"("app_id":0,"channel_id":0,"state":0})");
  // Checks the length of the time that WithoutTime cut out. The opening of the field is 8
  // characters and the time 19, so the text that leads to the user id must begin exactly 27
  // characters after the start of the field.
  EXPECT_EQ(got[0].find(R"("time":")") + 8 + 19, got[0].find(R"(","userid")") + 0u);
}

}  // namespace
}  // namespace kovo::procs
