/*
 * Runs the account migration against the fixture's database and judges it by two things: what the
 * table holds afterwards and what was logged meanwhile. Tests put rows into `sensitive.accounts`,
 * build the dependencies with Deps(), replace the page reader, the task starter or the name locks
 * where a case needs it, and call AccountsDecrypt, which returns only when its row workers have
 * ended. The table is shared state, so it is emptied before and after a test, and counts such as
 * Flagged() cover the whole of it.
 */
#include "internal/pkg/user/migrate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/testing/store_test_fixture.h"
#include "shared/utils/go.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"
#include "tests/support/redis.h"

namespace kovo::user {
namespace {

using tests::support::TestDatabase;

// Must stay 32 bytes long, since AccountsDecrypt refuses a key of any other size before it reads a
// row.
constexpr char kKey[] = "0123456789abcdefABCDEF0123456789";
// Only encrypts here and is not handed to the migration, so text made with it is what kKey cannot
// open.
constexpr char kOtherKey[] = "ffffffffffffffffffffffffffffffff";
// Matched with its field name and quotes, so the word "done" inside some other message does not
// count.
constexpr char kDone[] = "\"msg\":\"done\"";

// Encryption uses a fixed IV, so the same name and key give the same text again. Tests rely on
// that when they call Enc a second time to say what an untouched row must hold.
std::string Enc(const std::string& name, const std::string& key = kKey) {
  auto [text, msg] = crypto::AesEncryptStr(name, key);
  EXPECT_EQ(msg, "ok");
  return text;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenStoreDatabase(fixture_, /*with_users=*/false);
    if (!fixture_) return;
    // The fixture owns the database, so this pointer has an empty deleter; it exists because
    // MigrationDeps takes a shared_ptr. No copy may be used after the fixture is gone.
    db_ = std::shared_ptr<shared::db::Database>(&fixture_->db(), [](shared::db::Database*) {});
    ASSERT_TRUE(db_->Exec("DELETE FROM sensitive.accounts"));
  }
  void TearDown() override {
    if (db_) (void)db_->Exec("DELETE FROM sensitive.accounts");
  }
  // Inserts one row; its id.
  int64_t Row(const std::string& name, int encrypted) {
    auto id = db_->Insert(
        "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES (1, ?, 1, "
        "?)",
        {name, encrypted});
    // An ASSERT needs a void function, so a failed insert is recorded here and the caller gets 0
    // as the id.
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : 0;
  }
  // `n` flagged rows holding the encrypted form of one phone number, in statements of 1000 rows.
  void Bulk(int n, const std::string& stored) {
    // 10001 rows become ten statements of 1000 and one of a single row; with 0 nothing is sent.
    while (n > 0) {
      const int k = std::min(n, 1000);
      std::string sql =
          "INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES ";
      shared::db::Args args;
      for (int i = 0; i < k; ++i) {
        sql += i ? ",(2, ?, 1, 1)" : "(2, ?, 1, 1)";
        args.push_back(stored);
      }
      ASSERT_TRUE(db_->Exec(sql, args));
      n -= k;
    }
  }
  // The flag comes back as text, so callers compare it with "0" or "1".
  std::pair<std::string, std::string> Get(int64_t id) {
    auto row =
        db_->SelectOne("SELECT username, encrypted FROM sensitive.accounts WHERE id=?", {id});
    EXPECT_TRUE(row && !row->empty());
    return row ? std::pair{row->Get("username"), row->Get("encrypted")} : std::pair{"", ""};
  }
  // A failed select gives -1, which equals none of the counts the tests expect.
  int64_t Flagged() {
    auto row = db_->SelectOne("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE encrypted=1");
    return row ? row->GetInt64("n") : -1;
  }
  // Leaves `names`, `read_page` and `start_task` unset: no name lock is taken, the pages come from
  // the migration's own select and the workers start through the default.
  MigrationDeps Deps(const std::string& key = kKey) {
    MigrationDeps d;
    d.db = db_;
    d.key = key;
    return d;
  }

  std::unique_ptr<TestDatabase> fixture_;
  std::shared_ptr<shared::db::Database> db_;
};

// Every case goes into one table and one run, so a row that is left must not stop the others. The
// last case is 120 digits: it decrypts, but digits alone do not make it phone-shaped.
TEST_F(MigrateTest, DecryptsOnlyWhatDecryptsToAPhone) {
  const std::string phone = "13912345678";
  struct Case {
    std::string stored;
    int encrypted;
    std::string want_name;
    std::string want_flag;
    bool logged;
  } cases[] = {
      {Enc(phone), 1, phone, "0", false},                            // the good road
      {Enc("13800000000"), 0, Enc("13800000000"), "0", false},       // not flagged: left alone
      {"13700000000", 1, "13700000000", "0", false},                 // phone-shaped: marked plain
      {"not base64 '%", 1, "not base64 '%", "1", true},              // does not decrypt
      {Enc(phone, kOtherKey), 1, Enc(phone, kOtherKey), "1", true},  // another key's garbage
      {Enc("alice"), 1, Enc("alice"), "1", true},                    // decrypts, but to no phone
      {Enc(std::string(120, '1')), 1, Enc(std::string(120, '1')), "1", true},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(Row(c.stored, c.encrypted));
  tests::support::LogCapture log;
  AccountsDecrypt(Deps());
  // Rows left encrypted do not make the run a failed one.
  EXPECT_TRUE(log.Contains(kDone)) << log.Text();
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Get(ids[i]), (std::pair{c.want_name, c.want_flag})) << i;
    const std::string line = "[AccountsDecrypt] row " + std::to_string(ids[i]) + " left encrypted";
    EXPECT_EQ(log.Contains(line), c.logged) << i;
  }
  EXPECT_FALSE(log.Contains(phone)) << "a name was logged";

  // A rerun finds only the rows still flagged and leaves them.
  AccountsDecrypt(Deps());
  // The last four cases keep their flag; the first three are at 0.
  EXPECT_EQ(Flagged(), 4);
}

// A registration of the plain name under way on another instance holds the name's lock: the row
// stays flagged for a rerun, which rewrites it once the lock is gone.
TEST_F(MigrateTest, ARowWhoseNameIsLockedIsLeftForTheRerun) {
  if (!fixture_) GTEST_SKIP();
  auto addr = tests::support::RedisFromEnv();
  if (!addr) GTEST_SKIP() << tests::support::kNoRedis;
  lib::redis::Options o;
  o.addr = *addr;
  o.database = 10;
  auto client = ConnectRedis(o);
  ASSERT_TRUE(client) << client.error().text();
  const OperationLock names(*client);
  MigrationDeps deps = Deps();
  deps.names = &names;
  // Eight digits follow the prefix whatever the pid: 1234 gives 10001234 and so 13910001234. The
  // pid keeps test processes that share a Redis from locking the same name.
  const std::string phone = "139" + std::to_string(10000000 + getpid() % 10000000);
  const int64_t id = Row(Enc(phone), 1);
  {
    NameLock elsewhere;
    // The 1 is the `userfrom` that Row() inserts. The migration locks the name together with that
    // value, so another number here would not stand in its way.
    ASSERT_TRUE(elsewhere.TakeOn(*client, 1, phone, [](std::chrono::milliseconds) {}));
    tests::support::LogCapture log;
    AccountsDecrypt(deps);
    EXPECT_TRUE(log.Contains(kDone)) << log.Text();
    EXPECT_TRUE(log.Contains("[AccountsDecrypt] row " + std::to_string(id) + " left encrypted"))
        << log.Text();
    EXPECT_EQ(Get(id), (std::pair{Enc(phone), std::string("1")}));
  }
  // The scope above has ended and the lock with it, so the same dependencies now get the name.
  AccountsDecrypt(deps);
  EXPECT_EQ(Get(id), (std::pair{phone, std::string("0")}));
}

// A page shorter than 10000 rows ends the run, so exactly 10000 rows need a second, empty read to
// find the end. That empty page starts no worker and must still count as success.
TEST_F(MigrateTest, PagesOfTenThousand) {
  const std::string stored = Enc("13612345678");
  for (int n : {0, 10000, 10001}) {
    ASSERT_TRUE(db_->Exec("DELETE FROM sensitive.accounts"));
    Bulk(n, stored);
    std::vector<int64_t> offsets;
    MigrationDeps d = Deps();
    d.read_page = [&](int64_t offset) {
      offsets.push_back(offset);
      // The select must not filter on `encrypted`. With 10001 rows the first page clears 10000
      // flags, so a filtered select would have one row left and offset 10000 would skip it.
      return db_->Select(
          "SELECT id, username, encrypted FROM sensitive.accounts ORDER BY id ASC "
          "LIMIT 10000 OFFSET ?",
          {offset});
    };
    tests::support::LogCapture log;
    AccountsDecrypt(d);
    EXPECT_TRUE(log.Contains(kDone)) << n;
    EXPECT_EQ(Flagged(), 0) << n;
    // An empty table gives a total of 0, so the loop is not entered and no page is read.
    const std::vector<int64_t> want =
        n == 0 ? std::vector<int64_t>{} : std::vector<int64_t>{0, 10000};
    EXPECT_EQ(offsets, want) << n;
  }
  // Looks at the rows of the last round, to show that the names were rewritten and not just the
  // flags cleared.
  auto row =
      db_->SelectOne("SELECT COUNT(*) AS n FROM sensitive.accounts WHERE username='13612345678'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->GetInt64("n"), 10001);
}

TEST_F(MigrateTest, FailedPageStopsWithoutDone) {
  // One row more than a page, so that a second read is needed and can fail.
  Bulk(10001, Enc("13512345678"));
  MigrationDeps d = Deps();
  int reads = 0;
  d.read_page = [&](int64_t offset) -> std::expected<shared::db::Results, lib::Error> {
    if (++reads > 1) return std::unexpected(lib::Error("page lost"));
    return db_->Select(
        "SELECT id, username, encrypted FROM sensitive.accounts ORDER BY id ASC "
        "LIMIT 10000 OFFSET ?",
        {offset});
  };
  tests::support::LogCapture log;
  AccountsDecrypt(d);
  EXPECT_TRUE(log.Contains("page lost")) << log.Text();
  EXPECT_FALSE(log.Contains(kDone));
  // The first failed read ends the run; it is not tried again.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(Flagged(), 1);  // the first page was done before the second failed
}

// Row workers that cannot start: while one of a page's workers runs, it takes every row; when none
// can, the run ends without "done" and the rows are left for the next run. The run logs its
// refusals once, with their count by its end, and the next run migrates what was left.
TEST_F(MigrateTest, WorkersThatCannotStartLeaveTheirRowsToOthersOrTheNextRun) {
  struct Case {
    const char* why;
    int allowed;  // workers that start
    int flagged;  // rows left
    bool done;
    const char* count;  // the count line of the run
  };
  // 150 rows ask for min(100, 150) = 100 workers. With one allowed, 99 are refused: the first is
  // logged with its reason and the other 98 are counted. With 99 allowed, the single refusal
  // leaves nothing to count, hence the null.
  const Case cases[] = {
      {"one worker of a hundred starts", 1, 0, true,
       "AccountsDecrypt: 98 more tasks could not start"},
      {"none starts", 0, 150, false, "AccountsDecrypt: 99 more tasks could not start"},
      {"all but one start", 99, 0, true, nullptr},
  };
  const std::string reason = std::system_error(EAGAIN, std::generic_category()).what();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(db_->Exec("DELETE FROM sensitive.accounts"));
    Bulk(150, Enc("13512345678"));
    MigrationDeps d = Deps();
    std::atomic<int> started{0};
    d.start_task = [&](std::function<void()> fn) {
      // fetch_add gives the count before this call, so with `allowed` at 1 only the call that sees
      // 0 gets through.
      if (started.fetch_add(1) >= c.allowed) {
        throw std::system_error(EAGAIN, std::generic_category());
      }
      shared::utils::Go(std::move(fn));
    };
    {
      tests::support::LogCapture log;
      AccountsDecrypt(d);
      EXPECT_EQ(log.Contains(kDone), c.done) << log.Text();
      EXPECT_EQ(log.Count("AccountsDecrypt: cannot start a task: " + reason), 1) << log.Text();
      EXPECT_EQ(log.Count("more tasks could not start"), c.count ? 1 : 0) << log.Text();
      if (c.count) {
        EXPECT_TRUE(log.Contains(c.count)) << log.Text();
      }
      EXPECT_EQ(Flagged(), c.flagged);
    }
    tests::support::LogCapture log;
    AccountsDecrypt(Deps());
    EXPECT_TRUE(log.Contains(kDone)) << log.Text();
    EXPECT_FALSE(log.Contains("cannot start")) << log.Text();
    EXPECT_EQ(Flagged(), 0);
  }
}

TEST_F(MigrateTest, WithoutAValidKeyReadsNothing) {
  const int64_t id = Row(Enc("13412345678"), 1);
  // Empty, too short and one byte too long: a 33-byte key is refused, not cut to 32.
  for (const std::string& key : std::vector<std::string>{"", "short", std::string(33, 'k')}) {
    MigrationDeps d = Deps(key);
    bool read = false;
    d.read_page = [&](int64_t) -> std::expected<shared::db::Results, lib::Error> {
      read = true;
      return shared::db::Results{};
    };
    tests::support::LogCapture log;
    AccountsDecrypt(d);
    EXPECT_TRUE(log.Contains("sensitive_key not configured")) << key;
    EXPECT_FALSE(log.Contains(kDone));
    EXPECT_FALSE(read);
  }
  EXPECT_EQ(Get(id).second, "1");
}

}  // namespace
}  // namespace kovo::user
