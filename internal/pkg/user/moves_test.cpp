/*
 * Runs UserMoves against a real MariaDB server, and in one test a real Redis, and checks the rows,
 * logs and events it leaves. A test creates users with FullUser, calls a UserMoves from Make, then
 * reads back with N, Text and Events. Without a database server the tests are skipped. The
 * configuration snapshot is shared by the process, so SetUp stores one naming the rank schema and
 * TearDown replaces it.
 */
#include "internal/pkg/user/moves.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/testing/kovo_events_test_support.h"
#include "internal/pkg/user/testing/store_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

using tests::support::TestDatabase;

// 2026-12-14 12:00 local time.
std::chrono::system_clock::time_point Dec14() {
  // Noon keeps the date clear of midnight, and tm_isdst -1 lets mktime work out summer time.
  // mktime reads local time, as ClosingPrefix does on the way back, so the date holds in whatever
  // zone the tests run.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Each test gets two new databases, one for the user tables and one for the rank side. The
// `sensitive` tables are addressed by their own schema name, apart from those two, so their rows
// are deleted by id at the end.
class MovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::support::ServerFromEnv();
    // A skip leaves db_ empty, and TearDown still runs afterwards, hence its null test.
    if (!server) GTEST_SKIP() << tests::support::kNoServer;
    auto fixture = CreateStoreDatabase(*server, /*with_users=*/false);
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    auto rank = TestDatabase::Create(*server);
    ASSERT_TRUE(rank) << rank.error().text();
    rank_ = std::move(*rank);
    ASSERT_TRUE(
        rank_->db().Exec("CREATE TABLE user_friend (id BIGINT UNSIGNED NOT NULL, friendid BIGINT "
                         "UNSIGNED NOT NULL)"));
    // The empty deleter leaves ownership with the TestDatabase. fixture_ and rank_ are declared
    // before these pointers and so are destroyed after them.
    db_ = std::shared_ptr<shared::db::Database>(&fixture_->db(), [](shared::db::Database*) {});
    rank_db_ = std::shared_ptr<shared::db::Database>(&rank_->db(), [](shared::db::Database*) {});
    auto config = std::make_shared<cfg::Config>();
    config->Server.RandDBUserSchema = rank_->name();
    cfg::Store(config);
  }
  void TearDown() override {
    if (db_) DeleteAccountRows(*db_, ids_);
    cfg::Store(std::make_shared<cfg::Config>());
  }
  // The object keeps a reference to the writer, so a test that replaces kovo_ must do so before
  // calling this. Each call also starts with the wide effort table not looked up yet.
  UserMoves Make(bool with_rank = true, const OperationLock* lock = nullptr) {
    return UserMoves(db_.get(), with_rank ? rank_db_.get() : nullptr, lock, kovo_->writer(),
                     [] { return Dec14(); });
  }
  // The events sent so far, each as its name, user id, old id and new id.
  std::vector<std::string> Events() {
    static const std::regex fields(
        R"re(^\{"event":"([^"]*)","time":"[^"]*","userid":(\d+),"oldid":(\d+),"newid":(\d+),)re");
    std::vector<std::string> out;
    for (const std::string& json : kovo_->Get()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(json, m, fields)) << json;
      out.push_back(
          m.empty() ? json : m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
    }
    return out;
  }
  uint64_t Id() {
    static std::atomic<uint64_t> n{0};
    // Ids stay within the 32 bits that EditUserID accepts, and each pid has its own block of 100:
    // pid 1234 starts at 3000000000 + 123400 + 1 = 3000123401. They are recorded because TearDown
    // deletes by id, and a moved row may lie under the old or the new one.
    const uint64_t id = 3'000'000'000ull + static_cast<uint64_t>(getpid() % 1'000'000) * 100 + ++n;
    ids_.push_back(id);
    return id;
  }
  // A user with a row in every table a move renumbers.
  uint64_t FullUser() {
    // UserType 5 differs from the 2 that a move sets, the NULL e-mail is there for the closing
    // test, and 500 is the pending amount that must follow the user. user_relation gets a row too,
    // though a move leaves that table alone.
    const uint64_t id = Id();
    const char* rows[] = {
        "INSERT INTO tusertable (ID, UserName, UserType) VALUES (?, 'n', 5)",
        "INSERT INTO tusertableex (UserID, MobilePhone, Email) VALUES (?, '13800000000', NULL)",
        "INSERT INTO tuserproptable (UserID) VALUES (?)",
        "INSERT INTO tuserefforttable (UserID) VALUES (?)",
        "INSERT INTO tuserefforttableex (UserID, e1) VALUES (?, 4)",
        "INSERT INTO tuserinfotable (UserID) VALUES (?)",
        "INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (?, 'acc', 1)",
        ("INSERT INTO sensitive.thirdpart (accountid, userid, openid, unionid) "
         "VALUES (1, ?, 'o', 'u')"),
        "INSERT INTO sensitive.wechat_unique (userid, unionid) VALUES (?, 'u')",
        "INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES (?, 14, 500)",
        "INSERT INTO user_relation (userid, friendid) VALUES (?, 1)",
    };
    for (const char* sql : rows) {
      auto r = db_->Exec(sql, {id});
      EXPECT_TRUE(r) << sql << ": " << r.error().text();
    }
    return id;
  }
  // Reads the first column whatever its name, so the query should select just one. -1 stands for a
  // failed query or no row, which no COUNT can give.
  int64_t N(shared::db::Database& db, const std::string& sql, uint64_t id) {
    auto row = db.SelectOne(sql, {id});
    EXPECT_TRUE(row) << row.error().text();
    if (!row || row->empty()) return -1;
    return row->GetInt64(row->fields().begin()->first);
  }
  // The query must name its column v. NULL and empty text give the same answer, so a test that
  // needs NULL has to ask for it in SQL.
  std::string Text(const std::string& sql, uint64_t id) {
    auto row = db_->SelectOne(sql, {id});
    EXPECT_TRUE(row) << row.error().text();
    if (!row || row->empty()) return "<none>";
    return row->Exist("v") && !row->Get("v").empty() ? row->Get("v") : "<null-or-empty>";
  }

  std::unique_ptr<TestDatabase> fixture_, rank_;
  std::shared_ptr<shared::db::Database> db_, rank_db_;
  std::vector<uint64_t> ids_;
  std::unique_ptr<KovoEvents> kovo_ = std::make_unique<KovoEvents>();
};

// One count for each main table that a move renumbers, with the id as the only parameter. A table
// added to EditUserID needs a line here and a row in FullUser to be covered.
const char* kMovedTables[] = {
    "SELECT COUNT(*) AS n FROM tusertable WHERE ID=?",
    "SELECT COUNT(*) AS n FROM tusertableex WHERE UserID=?",
    "SELECT COUNT(*) AS n FROM tuserproptable WHERE UserID=?",
    "SELECT COUNT(*) AS n FROM tuserefforttable WHERE UserID=?",
    "SELECT COUNT(*) AS n FROM tuserefforttableex WHERE UserID=?",
    "SELECT COUNT(*) AS n FROM tuserinfotable WHERE UserID=?",
    "SELECT COUNT(*) AS n FROM sensitive.accounts WHERE userid=?",
    "SELECT COUNT(*) AS n FROM sensitive.thirdpart WHERE userid=?",
    "SELECT COUNT(*) AS n FROM sensitive.wechat_unique WHERE userid=?",
    "SELECT COUNT(*) AS n FROM web_tlogofflinepay WHERE userid=?",
};

TEST_F(MovesTest, EditUserIDMovesEveryTableAndPendingMoney) {
  const uint64_t old_id = FullUser();
  const uint64_t new_id = Id();
  const uint64_t friend_id = Id();
  // The user stands once in id and once in friendid, so both rank updates have a row to change.
  ASSERT_TRUE(rank_->db().Exec("INSERT INTO user_friend VALUES (?, ?), (?, ?)",
                               {old_id, friend_id, friend_id, old_id}));
  ASSERT_TRUE(Make().EditUserID(old_id, new_id));
  for (const char* sql : kMovedTables) {
    EXPECT_EQ(N(*db_, sql, old_id), 0) << sql;
    EXPECT_EQ(N(*db_, sql, new_id), 1) << sql;
  }
  EXPECT_EQ(N(*db_, "SELECT UserType AS n FROM tusertable WHERE ID=?", new_id), 2);
  EXPECT_EQ(N(*db_, "SELECT SUM(`value`) AS n FROM web_tlogofflinepay WHERE userid=?", new_id),
            500);
  // The relation table keeps the old id.
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM user_relation WHERE userid=?", old_id), 1);
  EXPECT_EQ(N(rank_->db(), "SELECT COUNT(*) AS n FROM user_friend WHERE id=?", new_id), 1);
  EXPECT_EQ(N(rank_->db(), "SELECT COUNT(*) AS n FROM user_friend WHERE friendid=?", new_id), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"EditUserID 0 " + std::to_string(old_id) + " " +
                                               std::to_string(new_id)});
}

// Checks the text of each refusal. 4294967296 is one past the largest 32-bit number, and moving a
// user onto itself is answered as an id already taken. Afterwards the account row is still under
// its old id and no event was sent.
TEST_F(MovesTest, EditUserIDRefusals) {
  const uint64_t a = FullUser();
  const uint64_t b = FullUser();
  const uint64_t missing = Id();
  struct Case {
    uint64_t old_id, new_id;
    bool rank;
    std::string want;
  } cases[] = {
      {a, Id(), false, "rankdb not initialized"},
      {a, 0, true, "invalid new id: 0"},
      {a, 4294967296ull, true, "invalid new id: 4294967296"},
      {missing, Id(), true, "user not exists: " + std::to_string(missing)},
      {a, b, true, "user already exists: " + std::to_string(b)},
      {a, a, true, "user already exists: " + std::to_string(a)},
  };
  for (const auto& c : cases) {
    auto r = Make(c.rank).EditUserID(c.old_id, c.new_id);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM sensitive.accounts WHERE userid=?", a), 1);
  EXPECT_TRUE(Events().empty());
}

// With the friend table gone, the first rank update fails after the main commit. The error is
// logged and returned, the main rows stay under the new id, and the event, which comes last, is
// not sent.
TEST_F(MovesTest, EditUserIDRankFailureKeepsTheMainMove) {
  const uint64_t old_id = FullUser();
  const uint64_t new_id = Id();
  ASSERT_TRUE(rank_->db().Exec("DROP TABLE user_friend"));
  tests::support::LogCapture log;
  auto r = Make().EditUserID(old_id, new_id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("[EditUserID] " + r.error().text())) << log.Text();
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM tusertable WHERE ID=?", new_id), 1);
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM web_tlogofflinepay WHERE userid=?", new_id), 1);
  EXPECT_TRUE(Events().empty());
}

// The move breaks halfway: tusertable and three more tables have been updated when the statement
// on the dropped one fails. Finding tusertable under the old id shows the rollback; the updates of
// accounts and offline pay come later and were not reached.
TEST_F(MovesTest, EditUserIDFailedStatementRollsBackEverything) {
  const uint64_t old_id = FullUser();
  const uint64_t new_id = Id();
  ASSERT_TRUE(db_->Exec("DROP TABLE tuserinfotable"));
  tests::support::LogCapture log;
  auto r = Make().EditUserID(old_id, new_id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("[EditUserID] ")) << log.Text();
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM tusertable WHERE ID=?", old_id), 1);
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM sensitive.accounts WHERE userid=?", old_id), 1);
  EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM web_tlogofflinepay WHERE userid=?", old_id), 1);
}

TEST_F(MovesTest, EditUserIDWithoutTheWideEffortTable) {
  // A deployment without effort_data_is_export has no tuserefforttableex.
  const uint64_t old_id = FullUser();
  const uint64_t new_id = Id();
  // The table goes before the move looks for it, so the lookup answers no and its UPDATE is left
  // out.
  ASSERT_TRUE(db_->Exec("DROP TABLE tuserefforttableex"));
  tests::support::LogCapture log;
  ASSERT_TRUE(Make().EditUserID(old_id, new_id));
  EXPECT_FALSE(log.Contains("[EditUserID] ")) << log.Text();
  for (const char* sql : kMovedTables) {
    if (std::string_view(sql).find("tuserefforttableex") != std::string_view::npos) continue;
    EXPECT_EQ(N(*db_, sql, old_id), 0) << sql;
    EXPECT_EQ(N(*db_, sql, new_id), 1) << sql;
  }
}

// The test holds the old id's lock itself and hooks the lock's sleep to learn when the move is
// waiting. In the first case it keeps the lock and the move must give up; in the second it lets go
// at the first pause and the move must take over. The event callback reads the lock in Redis while
// the move is still running, which shows that the lock is kept past the database work.
TEST_F(MovesTest, EditUserIDHoldsTheOldIdsOperationLock) {
  auto addr = tests::support::RedisFromEnv();
  if (!addr) GTEST_SKIP() << tests::support::kNoRedis;
  lib::redis::Options options;
  options.addr = *addr;
  options.database = 10;
  auto made = lib::redis::Client::New(options);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<lib::redis::Client> client = std::move(*made);
  // A holder that lets its lock go when the move first pauses on it, if asked to.
  std::optional<int64_t> held;
  uint64_t held_id = 0;
  bool release_on_pause = false;
  int pauses = 0;
  LockClock clock = RealLockClock();
  const auto real_sleep = clock.sleep;
  std::unique_ptr<OperationLock> lock;
  clock.sleep = [&](std::chrono::milliseconds d) {
    ++pauses;
    if (held && release_on_pause) {
      lock->OpUnlock(held_id, *held);
      // Cleared so that neither a later pause nor the end of the round unlocks a second time.
      held.reset();
    }
    real_sleep(d);
  };
  lock = std::make_unique<OperationLock>(client, clock);
  std::string during;  // whether the old id's lock was held when the move sent its event
  kovo_ = std::make_unique<KovoEvents>([&] {
    // The lock's key is the id in decimal. By the time an event is sent the test has let go, so a
    // value here belongs to the move.
    auto v = client->Get(std::to_string(held_id));
    during = v && *v ? "held" : "free";
  });
  const UserMoves moves = Make(/*with_rank=*/true, lock.get());

  struct Case {
    const char* rule;
    bool release_on_pause;
    bool moved;
  };
  for (const Case& c :
       {Case{"a lock that stays held: nothing moves", false, false},
        Case{"a lock released meanwhile: the move waits and holds it", true, true}}) {
    SCOPED_TRACE(c.rule);
    const uint64_t old_id = FullUser();
    const uint64_t new_id = Id();
    held_id = old_id;
    held = lock->OpLock(old_id);
    ASSERT_TRUE(held);
    release_on_pause = c.release_on_pause;
    pauses = 0;
    during.clear();
    auto r = moves.EditUserID(old_id, new_id);
    // At least one pause proves that the move met the held lock and did not run straight through.
    EXPECT_GE(pauses, 1);
    if (c.moved) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(during, "held");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "failed to add oplock");
    }
    const uint64_t owner = c.moved ? new_id : old_id;
    EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM tusertable WHERE ID=?", owner), 1);
    EXPECT_EQ(N(*db_, "SELECT COUNT(*) AS n FROM web_tlogofflinepay WHERE userid=?", owner), 1);
    if (held) lock->OpUnlock(old_id, *held);
    held.reset();
    // Nothing is left held.
    auto after = client->Get(std::to_string(old_id));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_FALSE(after->has_value());
  }
}

TEST_F(MovesTest, EditUserType) {
  const uint64_t id = FullUser();
  ASSERT_TRUE(Make().EditUserType(id, 9));
  EXPECT_EQ(N(*db_, "SELECT UserType AS n FROM tusertable WHERE ID=?", id), 9);
  const uint64_t missing = Id();
  auto r = Make().EditUserType(missing, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "user not exists: " + std::to_string(missing));
  EXPECT_TRUE(Events().empty());
}

// Closing twice on one date stacks the prefix: n becomes 8X51_n and then 8X51_8X51_n. The states
// are set rather than changed by an amount, so they read -61 after both rounds.
TEST_F(MovesTest, CloseUserIDPrefixesTheDateTwice) {
  EXPECT_EQ(ClosingPrefix(Dec14()), "8X51");
  const uint64_t id = FullUser();
  ASSERT_TRUE(Make().CloseUserID(id));
  ASSERT_TRUE(Make().CloseUserID(id));
  EXPECT_EQ(Text("SELECT UserName AS v FROM tusertable WHERE ID=?", id), "8X51_8X51_n");
  EXPECT_EQ(Text("SELECT MobilePhone AS v FROM tusertableex WHERE UserID=?", id),
            "8X51_8X51_13800000000");
  EXPECT_EQ(Text("SELECT Email AS v FROM tusertableex WHERE UserID=?", id), "<null-or-empty>");
  // Text shows NULL and empty alike, so this query asks for NULL itself, which CONCAT returns when
  // an argument is NULL.
  EXPECT_EQ(Text("SELECT COUNT(*) AS v FROM tusertableex WHERE UserID=? AND Email IS NULL", id),
            "1");
  EXPECT_EQ(Text("SELECT username AS v FROM sensitive.accounts WHERE userid=?", id),
            "8X51_8X51_acc");
  EXPECT_EQ(
      Text("SELECT CONCAT(openid, '|', unionid) AS v FROM sensitive.thirdpart WHERE userid=?", id),
      "8X51_8X51_o|8X51_8X51_u");
  EXPECT_EQ(Text("SELECT unionid AS v FROM sensitive.wechat_unique WHERE userid=?", id),
            "8X51_8X51_u");
  EXPECT_EQ(N(*db_, "SELECT UserState AS n FROM tusertable WHERE ID=?", id), -61);
  EXPECT_EQ(N(*db_, "SELECT userstate AS n FROM sensitive.accounts WHERE userid=?", id), -61);
  // One event for each close. The close of an unknown id at the end would add a third, so it comes
  // after this count.
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0], "CloseUserID " + std::to_string(id) + " 0 0");
  // No rows at all: an empty change that succeeds.
  EXPECT_TRUE(Make().CloseUserID(Id()));
}

}  // namespace
}  // namespace kovo::user
