// The named procedures against the real MariaDB: the main database of the schema fixture with the
// seed rooms, games and servers, and a game database of its own.
#include <gtest/gtest.h>

#include <set>

#include "internal/pkg/procs/procs.h"
#include "tests/sql/fixture.h"
#include "tests/support/log_capture.h"

namespace kovo::procs {
namespace {

using lib::hprose::Value;
using tests::support::LogCapture;

Value T(std::string s) { return Value::String(std::move(s)); }
Value I(int64_t v) { return Value::Int(v); }
// Builds a map value with text keys and keeps the order of the entries. The values are moved out
// of the parameter, which is this function's own copy.
Value M(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> m;
  for (auto& [k, v] : entries) m.emplace_back(T(k), std::move(v));
  return Value::Map(std::move(m));
}

// The aliasing constructor with an empty owner gives a shared_ptr that points at the database but
// owns nothing and deletes nothing. Env wants shared pointers while the fixture keeps ownership,
// so the database must outlive every copy of the result.
std::shared_ptr<shared::db::Database> Borrow(shared::db::Database& db) {
  return std::shared_ptr<shared::db::Database>(std::shared_ptr<void>(), &db);
}

// Gives every test its own main and game database, filled from the fixture scripts, so the writes
// of one test do not reach another. Calls go through Dispatch with the fixture's own counters
// instead of the global ones that Procedure uses, which lets the tests compare exact counts. Run
// answers the raw result; Rows, StatusOf and Total build on it and turn an answer of the wrong
// shape into a visible test failure.
class ProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::sql::ServerFromEnv();
    // Without a configured server the skip returns from SetUp, and the framework then leaves out
    // the test body, which would otherwise use null databases.
    if (!server) GTEST_SKIP() << tests::sql::kNoServer;
    auto main = tests::sql::TestDatabase::Create(
        *server, {tests::sql::FixturePath("schema.sql"), tests::sql::FixturePath("rooms.sql")});
    ASSERT_TRUE(main) << main.error().text();
    auto game = tests::sql::TestDatabase::Create(*server, {tests::sql::FixturePath("game.sql")});
    ASSERT_TRUE(game) << game.error().text();
    main_ = std::move(*main);
    game_ = std::move(*game);
    auto config = std::make_shared<cfg::Config>();
    // Game 6 is on the ignore list, which is why the listings show five of the six seed games
    // while the count still says 6.
    config->Server.GetdataIgnoreGameids = {6};
    config_ = config;
    // There is no user cache, and the stores are default-made. The database pointers are borrowed
    // from main_ and game_, so those two must stay in place while env_ is used.
    env_ = Env{Borrow(main_->db()), Borrow(game_->db()), config_, {}, nullptr, {}};
  }

  std::optional<Results> Run(std::string_view name, std::vector<Value> args) {
    return Dispatch(env_, {calls_, millis_}, name, std::move(args));
  }
  // The rows of a call of a name of the table.
  Results Rows(std::string_view name, std::vector<Value> args = {}) {
    auto rows = Run(name, std::move(args));
    // EXPECT and not ASSERT, because ASSERT can only return from a function without a result. An
    // unknown name is recorded as a failure and the caller goes on with no rows.
    EXPECT_TRUE(rows) << name;
    return rows ? *rows : Results{};
  }
  // The single status row of a writing procedure as "status|msg".
  std::string StatusOf(std::string_view name, std::vector<Value> args) {
    Results rows = Rows(name, std::move(args));
    // A writing procedure must answer exactly one row of exactly two columns. Any other shape
    // comes back as a text that matches no expected "status|msg", so the failing comparison shows
    // what went wrong.
    if (rows.size() != 1 || rows[0].size() != 2) return "not one status row";
    return rows[0].Get("status") + "|" + rows[0].Get("msg");
  }
  std::string Total(std::string_view name, std::vector<Value> args = {}) {
    Results rows = Rows(name, std::move(args));
    // A count that fails gives no rows, and this text keeps that case apart from a genuine total
    // of "0".
    if (rows.size() != 1 || rows[0].size() != 1) return "not one count row";
    return rows[0].Get("total");
  }
  // One column of every row, in order.
  static std::vector<std::string> Column(const Results& rows, std::string_view col) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Get(col));
    return out;
  }
  std::string MainValue(const std::string& sql) { return Value1(main_->db(), sql); }
  std::string GameValue(const std::string& sql) { return Value1(game_->db(), sql); }
  // Reads the first field of the first row, so the statement should select a single column. An
  // error or an empty result comes back as text, and the comparison in the test then prints the
  // reason.
  static std::string Value1(shared::db::Database& db, const std::string& sql) {
    auto rows = db.Select(sql);
    if (!rows) return "error: " + rows.error().text();
    if (rows->empty()) return "no row";
    return rows->front().fields().begin()->second;
  }
  void SetServerTable(std::string name) {
    // The configuration is held as const and shared, so a change is made on a copy. Both config_
    // and env_.config have to be set, since env_ keeps a pointer of its own.
    auto config = std::make_shared<cfg::Config>(*config_);
    config->Server.ServerTableName = std::move(name);
    config_ = config;
    env_.config = config_;
  }

  // Members are destroyed in reverse order, so env_ with its borrowed pointers goes before the
  // databases it points at. Keep the databases declared first.
  std::unique_ptr<tests::sql::TestDatabase> main_, game_;
  std::shared_ptr<const cfg::Config> config_;
  Env env_;
  env::statsCount calls_, millis_;
};

// --- Dispatch ------------------------------------------------------------------------------------

TEST_F(ProcsTest, ArgumentsOneByOneOrAsOneListAreTheSame) {
  // The two empty keywords filter nothing and platform 4 admits six of the eight seed rooms.
  // Without a platform, as in the calls with no arguments below, the total is 3.
  const std::vector<Value> three = {T(""), T(""), I(4)};
  const Results one_by_one = Rows("p_web_GetRoomTotal", three);
  EXPECT_EQ(Rows("p_web_GetRoomTotal", {Value::List(three)}), one_by_one);
  EXPECT_EQ(one_by_one[0].Get("total"), "6");
  // A leading list drops every value after it.
  EXPECT_EQ(Rows("p_web_GetRoomTotal", {Value::List({T("O'Brien")}), T("ignored"), I(4)}),
            Rows("p_web_GetRoomTotal", {T("O'Brien")}));
  // A first list of 100,000 values: the first three are read.
  EXPECT_EQ(Rows("p_web_GetRoomTotal", {Value::List(std::vector<Value>(100000, I(0)))}),
            Rows("p_web_GetRoomTotal", {I(0), I(0), I(0)}));
  // Only a name: every accessor reads its default.
  EXPECT_EQ(Total("p_web_GetRoomTotal"), "3");
  // An empty leading list is unwrapped to no arguments at all, so it must read like a call with
  // only a name.
  EXPECT_EQ(Total("p_web_GetRoomTotal", {Value::List({})}), "3");
}

TEST_F(ProcsTest, UnknownNamesAnswerNoneAndCountNothing) {
  const std::string big(1 << 20, 'p');
  // The names differ from real ones by case, a trailing space, emptiness, a length of 1,048,576
  // bytes or a zero byte. The explicit length 19 is the 17 characters of the real name, the zero
  // byte and the x; without it the string would end at the zero byte and be the valid name.
  const std::string cases[] = {
      "p_web_getgamedata", "p_web_GetGameData ", "", big, std::string("p_web_GetGameData\0x", 19),
      "p_web_saveavatar"};
  for (const std::string& name : cases) {
    LogCapture log;
    EXPECT_FALSE(Run(name, {T("x")})) << name.substr(0, 40);
    // Compares at most the first 40 bytes and stops at a zero byte. For a name without one, find
    // gives npos and the minimum stays 40.
    const std::string shown = name.substr(0, std::min<size_t>(40, name.find('\0')));
    EXPECT_TRUE(log.Contains("未定义的存储过程: " + shown)) << log.Text().substr(0, 300);
  }
  // The counters are checked after all the names, so not one of the failed lookups may have made
  // an entry.
  EXPECT_EQ(calls_.Len(), 0u);
  EXPECT_EQ(millis_.Len(), 0u);
}

TEST_F(ProcsTest, CallsAreCountedAndTimedPerName) {
  for (int i = 0; i < 3; ++i) Rows("p_web_GetGameData");
  Rows("p_web_GetServerTotal");
  ASSERT_NE(calls_.Find("p_web_GetGameData"), nullptr);
  EXPECT_EQ(calls_.Find("p_web_GetGameData")->Get(), 3);
  EXPECT_EQ(calls_.Find("p_web_GetServerTotal")->Get(), 1);
  // The entry must exist even when the calls were quick: three calls of less than a millisecond
  // each add 0, so only presence and a value of at least 0 can be asked for.
  EXPECT_TRUE(millis_.Has("p_web_GetGameData"));
  EXPECT_GE(millis_.Find("p_web_GetGameData")->Get(), 0);
  // Pins the size of the procedure table; a procedure added to or removed from it changes this
  // number. The loop then checks that each listed name leads to a function that is not null.
  EXPECT_EQ(Names().size(), 41u);
  for (std::string_view name : Names()) EXPECT_NE(Find(name), nullptr) << name;
}

TEST_F(ProcsTest, SlowWarningMasksPasswordsInBothForms) {
  auto config = std::make_shared<cfg::Config>(*config_);
  config->Server.DisplaySlowLog = true;
  // The measured time is at least 0 and the comparison is strict, so a limit of -1 makes every
  // call count as slow, however fast it was.
  config->Server.SlowProcimit = -1;
  env_.config = config;
  // The procedure takes 21 positions. Those at 10, 13 and 16 are the center, database and parent
  // passwords, and position 17 is an ordinary command that must stay readable in the log.
  std::vector<Value> args(21, T(""));
  args[0] = I(0);  // "ID无效": nothing is written
  args[1] = T("s");
  args[10] = T("center-secret");
  args[13] = T("db-secret");
  args[16] = T("parent-secret");
  args[17] = T("cmd-kept");
  // Masking goes by position, so it has to work on the unwrapped arguments. If it ran on the raw
  // ones, the list form would hold everything at position 0 and the passwords would be printed.
  for (const std::vector<Value>& form : {args, std::vector<Value>{Value::List(args)}}) {
    LogCapture log;
    EXPECT_EQ(StatusOf("p_go_SaveServer", form), "1|ID无效");
    ASSERT_TRUE(log.Contains("存储过程 p_go_SaveServer 超时 ")) << log.Text();
    EXPECT_TRUE(log.Contains("ms(>-1ms) : [0 s ")) << log.Text();
    EXPECT_TRUE(log.Contains("cmd-kept"));
    EXPECT_TRUE(log.Contains("******"));
    // The three password values share the word "secret", so one search covers them all.
    EXPECT_FALSE(log.Contains("secret")) << log.Text();
  }
  LogCapture log;
  // Here the password is inside a map, so it must be masked by its column name while the other
  // column of the same map stays readable.
  Rows("p_go_EditServer",
       {I(0), M({{"DBServerPassword", T("db-secret")}, {"ServerIP", T("ip-kept")}})});
  EXPECT_TRUE(log.Contains("ip-kept")) << log.Text();
  EXPECT_FALSE(log.Contains("secret")) << log.Text();
  // Off: no warning.
  config->Server.DisplaySlowLog = false;
  // The local config and env_.config point at the same object, so switching the flag off took
  // effect without setting env_ again.
  LogCapture quiet;
  Rows("p_web_GetGameData");
  EXPECT_FALSE(quiet.Contains("超时"));
}

// --- query ---------------------------------------------------------------------------------------

TEST_F(ProcsTest, QueryBindsScalarsAndRefusesOtherKinds) {
  shared::db::Database* db = &main_->db();
  // The null is tested with IS NULL because a NULL column would come back as empty text, just like
  // an empty string. The long is the largest unsigned 64-bit value and must return with all its
  // digits.
  Results r = query(db, "SELECT ? IS NULL AS n, ? AS b, ? AS i, ? AS l, ? AS d, ? AS s",
                    {Value::Null(), Value::Bool(true), I(-7),
                     Value::LongText("18446744073709551615"), Value::Double(0.5), T("a'b")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Get("n"), "1");
  EXPECT_EQ(r[0].Get("b"), "1");
  EXPECT_EQ(r[0].Get("i"), "-7");
  EXPECT_EQ(r[0].Get("l"), "18446744073709551615");
  EXPECT_EQ(r[0].Get("d"), "0.5");
  EXPECT_EQ(r[0].Get("s"), "a'b");
  EXPECT_EQ(query(db, "SELECT 1 AS one", {}).size(), 1u);
  {
    LogCapture log;
    // A list cannot be bound, so the query answers no rows, and the log line carries the error
    // text of BindValue together with the statement.
    EXPECT_TRUE(query(db, "SELECT ? AS x", {Value::List({I(1), I(2)})}).empty());
    EXPECT_TRUE(
        log.Contains("[Procedure] failed to fill sql params : invalid sql argument type: "
                     "[]interface {} => [1 2...(5) (sql: SELECT ? AS x)"))
        << log.Text();
  }
  {
    LogCapture log;
    // To the caller a failed statement looks the same as one that matched nothing; only the log
    // line tells them apart.
    EXPECT_TRUE(query(db, "SELECT nothing FROM nowhere", {}).empty());
    EXPECT_TRUE(log.Contains("[Procedure] SELECT nothing FROM nowhere : ")) << log.Text();
  }
}

TEST_F(ProcsTest, ValuesComeBackAsText) {
  // The key "roomid" sorts by room id from high to low, so room 1 is the last row and room 8 the
  // first. All eight rooms appear because this call applies no platform filter.
  Results rooms = Rows("p_web_GetRoomData", {T("roomid")});
  ASSERT_EQ(rooms.size(), 8u);
  const OneRow& room1 = rooms.back();
  EXPECT_EQ(room1.Get("ID"), "1");
  EXPECT_EQ(room1.Get("Tax"), "0.05");                  // DOUBLE
  EXPECT_EQ(room1.Get("MaxMoneyLimit"), "9000000000");  // BIGINT
  EXPECT_EQ(room1.Get("ServerName"), "华东一区");
  EXPECT_EQ(room1.Get("GameName"), "二斗子");
  EXPECT_EQ(rooms[0].Get("ID"), "8");
  const OneRow& orphan = rooms[1];
  EXPECT_EQ(orphan.Get("ID"), "7");
  // Get answers empty text here, so Exist is what shows that the joined column is present in the
  // row and was not dropped for being NULL.
  EXPECT_TRUE(orphan.Exist("ServerName"));
  EXPECT_EQ(orphan.Get("ServerName"), "");  // NULL of the join
  EXPECT_EQ(orphan.Get("GameName"), "");
  Results servers = Rows("p_web_GetServerData");
  ASSERT_EQ(Column(servers, "ID"), (std::vector<std::string>{"6", "5", "4", "3", "2", "1"}));
  EXPECT_EQ(servers[5].Get("MacAddr"), std::string("\x0a\x1b\x2c\x3d\x4e\x5f"));  // BLOB
  // The length is given because the value contains a zero byte, at which a plain literal would be
  // cut. The same goes for the blobs further down.
  EXPECT_EQ(servers[4].Get("MacAddr"), std::string("\xff\x00\xfe", 3));
  EXPECT_EQ(servers[4].Get("CenterServerPassword"), "");
  Results erdz = Rows("p_web_GetErdzBinMatchData", {I(1001)});
  ASSERT_EQ(erdz.size(), 1u);
  EXPECT_EQ(erdz[0].size(), 3u);
  EXPECT_EQ(erdz[0].Get("LastSaveTime"), "2026-01-02 03:04:05");  // DATETIME
  EXPECT_EQ(erdz[0].Get("binTaskData"), std::string("\xff\x00\x80", 3));
  EXPECT_EQ(erdz[0].Get("binMatchData"), std::string("\x00\xc3\x28\x0a\xfe", 5));
  // User 1002 is asked for as text and 1001 as an integer, since either form must find its row.
  // The NULL time reads as empty text.
  Results empty = Rows("p_web_GetErdzBinMatchData", {T("1002")});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Get("LastSaveTime"), "");
  EXPECT_EQ(empty[0].Get("binMatchData"), "ok");
  EXPECT_TRUE(Rows("p_web_GetErdzBinMatchData", {I(5)}).empty());
  // Without a game database a reading procedure must answer no rows instead of failing on the null
  // pointer.
  env_.game = nullptr;
  EXPECT_TRUE(Rows("p_web_GetErdzBinMatchData", {I(1001)}).empty());
}

// --- Rooms ---------------------------------------------------------------------------------------

TEST_F(ProcsTest, RoomCountAndPageShareTheirCondition) {
  // Each filter goes to the count and to the page, and both must agree on the rooms. The platform
  // is matched as a bit mask, so a room with -1 fits every platform; room 4 is listed for both 4
  // and 1. The two keywords widen each other: the last but one case finds room 1 by its game and
  // room 2 by its name, while room 3 of the same game is held back by the platform.
  struct Case {
    const char* what;
    std::vector<Value> filter;  // game keyword, room keyword, platform
    std::set<std::string> ids;
  } cases[] = {
      {"platform left out: -1 rooms only", {}, {"1", "2", "7"}},
      {"platform 4: -1 and every mask holding 4",
       {T(""), T(""), I(4)},
       {"1", "2", "3", "4", "5", "7"}},
      {"platform 4 as text", {T(""), T(""), T("4")}, {"1", "2", "3", "4", "5", "7"}},
      {"platform 1", {T(""), T(""), I(1)}, {"1", "2", "4", "6", "7", "8"}},
      {"room keyword only, within the filter", {T(""), T("O'Brien")}, {"2"}},
      {"room keyword matching an id", {T(""), T("5"), I(4)}, {"4", "5"}},
      {"room keyword outside the filter", {T(""), T("a_b")}, {}},
      {"underscore keeps its meaning", {T(""), T("a_b"), I(4)}, {"5"}},
      {"percent matches every row", {T(""), T("%"), I(4)}, {"1", "2", "3", "4", "5", "7"}},
      {"percent inside a name", {T(""), T("50%"), I(4)}, {"4"}},
      {"game keyword by name", {T("二斗子"), T(""), I(4)}, {"1", "3"}},
      {"game keyword by id or name, filtered", {T("1"), T(""), I(4)}, {"1", "3"}},
      {"both keywords", {T("二斗子"), T("O'Brien")}, {"1", "2"}},
      {"statement text stays bound", {T("'; DROP TABLE troomtable; --"), T("\\")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Total("p_web_GetRoomTotal", c.filter), std::to_string(c.ids.size()));
    std::vector<Value> page = {I(1), I(100)};
    // The page procedure takes the page number and size first, so the same filter sits two
    // positions later than in the count. A size of 100 holds all eight rooms on one page.
    page.insert(page.end(), c.filter.begin(), c.filter.end());
    const std::vector<std::string> got = Column(Rows("p_web_GetRoomDataByPage", page), "ID");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.ids);
    // The set above would hide a room listed twice, for example by a join that doubles rows, so
    // the number of rows is compared as well.
    EXPECT_EQ(got.size(), c.ids.size());
  }
  // The keyword with a DROP TABLE in it was treated as plain text: the room table is still there
  // with its eight rows.
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM troomtable"), "8");
}

TEST_F(ProcsTest, RoomOrderKeys) {
  const auto ids = [&](std::vector<Value> args) {
    return Column(Rows("p_web_GetRoomDataByPage", std::move(args)), "ID");
  };
  const auto game_ids = [&](std::vector<Value> args) {
    return Column(Rows("p_web_GetRoomDataByPage", std::move(args)), "GameID");
  };
  // Page 1 of 100, two empty keywords and platform 4. The sort key is the argument after these, so
  // with_key appends it.
  const std::vector<Value> all4 = {I(1), I(100), T(""), T(""), I(4)};
  auto with_key = [&](Value key) {
    std::vector<Value> a = all4;
    a.push_back(std::move(key));
    return a;
  };
  EXPECT_EQ(ids(with_key(T("roomid"))), (std::vector<std::string>{"7", "5", "4", "3", "2", "1"}));
  // Only the exact text "roomid" selects the order by room id. Another case, a column expression
  // or a number falls back to the order by game id, so the key cannot bring text of its own into
  // the statement.
  for (const Value& key : {T("ROOMID"), T("gameid"), T("r.ID"), I(1)}) {
    const auto g = game_ids(with_key(key));
    ASSERT_EQ(g.size(), 6u);
    EXPECT_EQ(g.front(), "9");
    // Rooms of the same game may come in either order, so only the falling order of the game ids
    // is checked.
    for (size_t i = 1; i < g.size(); ++i) EXPECT_GE(std::stoi(g[i - 1]), std::stoi(g[i]));
  }
  EXPECT_EQ(game_ids(all4).front(), "9");
  EXPECT_EQ(Column(Rows("p_web_GetRoomData", {T("roomid")}), "ID"),
            (std::vector<std::string>{"8", "7", "6", "5", "4", "3", "2", "1"}));
  // This procedure takes the sort key as its first argument. "RoomID" differs in case, so it gives
  // the order by game: 9, 5, 4, 3, then 2 and 1 twice each.
  const auto by_game = Column(Rows("p_web_GetRoomData", {T("RoomID")}), "GameID");
  EXPECT_EQ(by_game, (std::vector<std::string>{"9", "5", "4", "3", "2", "2", "1", "1"}));
}

// --- Paging --------------------------------------------------------------------------------------

TEST_F(ProcsTest, PagingBindsItsNumbersAndRefusesWhatCannotBe) {
  // The offset is (page - 1) * size over the listed ids 6, 3, 2, 1: page 2 of size 3 starts at 3
  // and leaves only server 1. Page 0 with size 2 gives -2 and is refused, but with size 0 the
  // product is 0 and the result is merely empty. The flag logged separates a refused page from an
  // empty one, since both answer no rows.
  struct Case {
    const char* what;
    Value page, size;
    std::vector<std::string> ids;
    bool logged;
  } cases[] = {
      {"first page", I(1), I(2), {"6", "3"}, false},
      {"second page", I(2), I(2), {"2", "1"}, false},
      {"past the end", I(3), I(2), {}, false},
      {"page 2 of 3", T("2"), T("3"), {"1"}, false},
      {"size 0", I(1), I(0), {}, false},
      {"size 0 on page 0", I(0), I(0), {}, false},
      {"page 0", I(0), I(2), {}, true},
      {"negative page", I(-5), I(2), {}, true},
      {"negative size", I(1), I(-1), {}, true},
      {"size 10^18", I(1), T("1000000000000000000"), {"6", "3", "2", "1"}, false},
      {"product beyond 64 bits", T("1000000000000000000"), T("1000000000000000000"), {}, true},
      {"page - 1 beyond 64 bits", T("-9223372036854775808"), I(1), {}, true},
      {"a map where a number goes: the default page", M({}), I(3), {"6", "3", "2"}, false},
      {"a long size: the default size", I(1), Value::LongText("5"), {"6", "3", "2", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(Column(Rows("p_web_GetServerDataByPage", {c.page, c.size}), "ID"), c.ids);
    // Only the start of the statement is matched, so the check does not depend on the rest of its
    // text or on the error that follows.
    EXPECT_EQ(log.Contains("[Procedure] SELECT * FROM tservertable"), c.logged) << log.Text();
  }
  // The same for the game and room pages.
  EXPECT_TRUE(Rows("p_web_GetGameDataByPage", {I(0), I(3)}).empty());
  EXPECT_TRUE(Rows("p_web_GetRoomDataByPage", {I(-1), I(3)}).empty());
  // Six rooms fit platform 4, so page 2 of size 2 is full.
  EXPECT_EQ(Rows("p_web_GetRoomDataByPage", {I(2), I(2), T(""), T(""), I(4), T("roomid")}).size(),
            2u);
}

// --- Games and servers ---------------------------------------------------------------------------

TEST_F(ProcsTest, GamesLeaveOutTheIgnoreListButTheCountKeepsIt) {
  // The count does not apply the ignore list: it gives 6 and finds the game "hidden", while the
  // listings below leave that game out. A caller that works out the number of pages from the total
  // has to expect this difference.
  EXPECT_EQ(Total("p_web_GetGameTotal"), "6");
  EXPECT_EQ(Total("p_web_GetGameTotal", {T("hidden")}), "1");
  EXPECT_EQ(Total("p_web_GetGameTotal", {T("O'Brien")}), "1");
  EXPECT_EQ(Total("p_web_GetGameTotal", {T("%")}), "6");
  EXPECT_EQ(Total("p_web_GetGameTotal", {T("100%")}), "1");
  const Results games = Rows("p_web_GetGameData");
  EXPECT_EQ(Column(games, "ID"), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  // The set of column names is compared as a whole, so a column added to the listing breaks the
  // test just as a lost one does.
  std::set<std::string> keys;
  for (const auto& [k, v] : games.back().fields()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"ID", "GameName", "ShortName", "CurrentVersion",
                                         "SupportVersion", "ShellFile", "GameCommand", "GameType",
                                         "Disable", "ClientTypeSupport"}));
  EXPECT_EQ(games.back().Get("CurrentVersion"), "10203");
  EXPECT_EQ(Rows("p_web_GetGameDataByPage").size(), 5u);
  EXPECT_TRUE(Rows("p_web_GetGameDataByPage", {I(1), I(100), T("hidden")}).empty());
  EXPECT_EQ(Rows("p_web_GetGameDataByPage", {I(1), I(100), T("%")}).size(), 5u);
  // Five games remain after the ignore list, so page 2 of size 4 holds the last one.
  EXPECT_EQ(Rows("p_web_GetGameDataByPage", {I(2), I(4)}).size(), 1u);
  // Without an ignore list every game is listed.
  auto config = std::make_shared<cfg::Config>(*config_);
  // An empty ignore list is a case of its own: the statement must stay valid and list all six
  // games, the formerly ignored one included.
  config->Server.GetdataIgnoreGameids.clear();
  env_.config = config;
  EXPECT_EQ(Rows("p_web_GetGameData").size(), 6u);
  EXPECT_EQ(Rows("p_web_GetGameDataByPage", {I(1), I(100), T("hidden")}).size(), 1u);
}

TEST_F(ProcsTest, ServerCountOfEveryTypeBesideTheTypeSixPage) {
  // The count covers all six servers, while the page lists four of them. The keyword "gate" shows
  // the gap: it counts one server whose page is empty.
  EXPECT_EQ(Total("p_web_GetServerTotal"), "6");
  EXPECT_EQ(Column(Rows("p_web_GetServerDataByPage"), "ID"),
            (std::vector<std::string>{"6", "3", "2", "1"}));
  EXPECT_EQ(Total("p_web_GetServerTotal", {T("hall")}), "2");
  EXPECT_EQ(Column(Rows("p_web_GetServerDataByPage", {I(1), I(100), T("hall")}), "ID"),
            (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(Total("p_web_GetServerTotal", {T("gate")}), "1");
  EXPECT_TRUE(Rows("p_web_GetServerDataByPage", {I(1), I(100), T("gate")}).empty());
  EXPECT_EQ(Total("p_web_GetServerTotal", {T("O'Brien")}), "1");
  EXPECT_EQ(Total("p_web_GetServerTotal", {T("%")}), "6");
}

TEST_F(ProcsTest, AServerTableThatIsMissingOrNoNameFailsEveryListingOfIt) {
  // The first name is a valid identifier and fails only at the database; the second is no
  // identifier and is refused by ServerTable. Room listings fail along with the server listings
  // because they also read the server table, while the game listing does not need it.
  for (const char* table : {"tnoservers", "tservertable; DROP TABLE troomtable"}) {
    SCOPED_TRACE(table);
    SetServerTable(table);
    EXPECT_TRUE(Rows("p_web_GetRoomTotal").empty());
    EXPECT_TRUE(Rows("p_web_GetRoomDataByPage").empty());
    EXPECT_TRUE(Rows("p_web_GetRoomData").empty());
    EXPECT_TRUE(Rows("p_web_GetServerTotal").empty());
    EXPECT_TRUE(Rows("p_web_GetServerDataByPage").empty());
    EXPECT_TRUE(Rows("p_web_GetServerData").empty());
    EXPECT_EQ(Rows("p_web_GetGameData").size(), 5u);
  }
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM troomtable"), "8");
}

// --- Writes --------------------------------------------------------------------------------------

TEST_F(ProcsTest, UserScoresAreReplacedAndEarlierUpsertsStayWhenALaterOneFails) {
  // The arguments are the user, the score, and then one flag each for the weekly and the monthly
  // table. With the flags left out only the main table is written, and the second call replaces
  // the score: 7, not 17.
  EXPECT_EQ(StatusOf("p_web_UpdateUserScore", {I(5001), I(10)}), "0|");
  EXPECT_EQ(StatusOf("p_web_UpdateUserScore", {I(5001), I(7)}), "0|");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score WHERE userid=5001"), "7");
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM tuser_score_week"), "0");
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM tuser_score_month"), "0");
  const std::string saved = MainValue("SELECT tmSave FROM tuser_score WHERE userid=5001");
  // Nineteen characters is the length of a full date and time such as 2026-01-02 03:04:05.
  EXPECT_EQ(saved.size(), 19u) << saved;
  EXPECT_EQ(StatusOf("p_web_UpdateUserScore", {I(5001), I(8), I(1), I(1)}), "0|");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score_week WHERE userid=5001"), "8");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score_month WHERE userid=5001"), "8");
  // With only the monthly flag set, the weekly score stays at 8 while the monthly one becomes 4.
  EXPECT_EQ(StatusOf("p_web_UpdateUserScore", {I(5001), I(4), I(0), I(1)}), "0|");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score_week WHERE userid=5001"), "8");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score_month WHERE userid=5001"), "4");

  // Dropping the weekly table makes the middle one of three writes fail. The main score is already
  // 9 and stays so, and the monthly score is still 4, which shows that the writes run in this
  // order, stop at the first error and are not rolled back.
  ASSERT_TRUE(main_->db().Exec("DROP TABLE tuser_score_week"));
  const std::string failed = StatusOf("p_web_UpdateUserScore", {I(5001), I(9), I(1), I(1)});
  EXPECT_EQ(failed.substr(0, 2), "1|");
  EXPECT_NE(failed.find("tuser_score_week"), std::string::npos) << failed;
  EXPECT_NE(failed.find("doesn't exist"), std::string::npos) << failed;
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score WHERE userid=5001"), "9");
  EXPECT_EQ(MainValue("SELECT score FROM tuser_score_month WHERE userid=5001"), "4");
}

TEST_F(ProcsTest, RoomsAreSavedAndDeleted) {
  // Id 0 asks for a new room. The base money and the money limit are sent as text, which every
  // numeric accessor parses, while an ordinary integer is not taken by Int64WD. The limit of
  // 9000000000 also exceeds 32 bits.
  std::vector<Value> room = {I(0),
                             I(1),
                             I(2),
                             T("local room"),
                             I(1),
                             T("200"),
                             Value::Double(0.05),
                             T("0.01"),
                             I(5),
                             I(100),
                             I(30),
                             I(4),
                             I(10),
                             T("9000000000"),
                             I(2),
                             I(0),
                             T("cmd 'x'"),
                             I(0),
                             I(-1)};
  const std::string saved = StatusOf("p_go_SaveRoom", room);
  // On an insert the message carries the new id, here 9 after the eight seed rooms. An update
  // leaves the message empty.
  ASSERT_EQ(saved, "0|9");
  EXPECT_EQ(MainValue("SELECT CONCAT_WS(',', RoomName, BaseMoney, Tax, VIPTax, MaxMoneyLimit, "
                      "RoomCmd, ClientTypeSupport) FROM troomtable WHERE ID=9"),
            "local room,200,0.05,0.01,9000000000,cmd 'x',-1");
  room[0] = I(9);
  EXPECT_EQ(StatusOf("p_go_SaveRoom", room), "0|");  // nothing changed: still "0"
  room[3] = T("renamed");
  EXPECT_EQ(StatusOf("p_go_SaveRoom", room), "0|");
  EXPECT_EQ(MainValue("SELECT RoomName FROM troomtable WHERE ID=9"), "renamed");
  // An id that no room has still answers "0" and inserts nothing: the count at the end is back at
  // 8 after room 9 is deleted. Deleting the same room twice also answers "0".
  room[0] = I(999);
  EXPECT_EQ(StatusOf("p_go_SaveRoom", room), "0|");
  EXPECT_EQ(StatusOf("p_go_DeleteRoom", {I(9)}), "0|");
  EXPECT_EQ(StatusOf("p_go_DeleteRoom", {I(9)}), "0|");
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM troomtable"), "8");
}

TEST_F(ProcsTest, ServersAreSavedOnlyWithAFreeIdAndName) {
  // Fills all 21 positions with empty text and sets only what the checks need: the id at 0, the
  // name at 1, the port at 7 and the hardware address at 9.
  auto server = [](Value id, std::string name, std::string mac) {
    std::vector<Value> a(21, T(""));
    a[0] = std::move(id);
    a[1] = T(std::move(name));
    a[2] = I(6);
    a[7] = I(7100);
    a[9] = T(std::move(mac));
    return a;
  };
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(0), "n0", "")), "1|ID无效");
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(-3), "n0", "")), "1|ID无效");
  EXPECT_EQ(StatusOf("p_go_SaveServer", {}), "1|ID无效");
  // The checks run in order: a usable id, a free id, a free name, and last the hex text of the
  // address. Each call here passes the earlier checks and fails at the next one.
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(1), "brand new", "")), "1|ID重复");
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(20), "center", "")), "1|名称重复");
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(20), "n20", "abc")),
            "1|failed to convert macaddr code: encoding/hex: odd length hex string");
  // Id 20 and name n20 were already used in the call before. Getting the hex error again, and not
  // the duplicate id, shows that the failed save left no row.
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(20), "n20", "zz")),
            "1|failed to convert macaddr code: encoding/hex: invalid byte: U+007A 'z'");
  // The id is given as text this time, and the message still returns it as 21.
  std::vector<Value> full = server(T("21"), "n21", "0a1b2c3d4e5f");
  full[6] = T("10.1.1.1");
  full[10] = T("pw-c");
  full[13] = T("pw-d");
  full[16] = T("pw-p");
  EXPECT_EQ(StatusOf("p_go_SaveServer", full), "0|21");
  EXPECT_EQ(MainValue("SELECT HEX(MacAddr) FROM tservertable WHERE ID=21"), "0A1B2C3D4E5F");
  EXPECT_EQ(MainValue("SELECT CONCAT_WS(',', ServerIP, ServerPort, CenterServerPassword, "
                      "DBServerPassword, ParentServerPassword) FROM tservertable WHERE ID=21"),
            "10.1.1.1,7100,pw-c,pw-d,pw-p");
  // Empty texts are NULL, the empty name stays empty, an empty MacAddr keeps the default.
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(22), "", "")), "0|22");
  // Each IS NULL gives 0 or 1, so "01111" reads as a name that is not NULL followed by four
  // columns that are.
  EXPECT_EQ(MainValue("SELECT CONCAT(ServerName IS NULL, ServerIP IS NULL, MacAddr IS NULL, "
                      "DBServerIP IS NULL, ServerCommand IS NULL) FROM tservertable WHERE ID=22"),
            "01111");
  // The empty name counts as a name like any other: server 22 holds it, so a second server without
  // a name is refused.
  EXPECT_EQ(StatusOf("p_go_SaveServer", server(I(23), "", "")), "1|名称重复");
  EXPECT_EQ(StatusOf("p_go_DeleteServer", {I(22)}), "0|");
  EXPECT_EQ(StatusOf("p_go_DeleteServer", {I(22)}), "0|");
  // Six seed servers and server 21; server 22 was deleted and the refused ones were not stored.
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM tservertable"), "7");
}

TEST_F(ProcsTest, ServerEditsTakeExactColumnNamesAndBoundValues) {
  EXPECT_EQ(StatusOf("p_go_EditServer", {I(0), M({{"ServerName", T("x")}})}), "1|ID无效");
  EXPECT_EQ(StatusOf("p_go_EditServer", {T("-1"), M({{"ServerName", T("x")}})}), "1|ID无效");
  // None of these holds an editable column: the id itself, names in the wrong case, an empty map,
  // and values that are no map. They all get the same answer as a call without the second
  // argument.
  for (const Value& edits : {M({{"ID", I(9)}}), M({{"serverName", T("x")}, {"id", I(9)}}), M({}),
                             T("ServerName"), Value::List({T("ServerName")})}) {
    EXPECT_EQ(StatusOf("p_go_EditServer", {I(3), edits}), "1|改动数据不能为空")
        << edits.DebugString();
  }
  EXPECT_EQ(StatusOf("p_go_EditServer", {I(3)}), "1|改动数据不能为空");
  // Covers the kinds a column can take. The entry for ID is passed over when other columns are
  // present, so the row keeps id 3, and the text with a DROP TABLE is stored as it stands.
  EXPECT_EQ(
      StatusOf("p_go_EditServer", {I(3), M({{"ServerName", T("hall c")},
                                            {"ServerPort", I(8001)},
                                            {"Disable", Value::Bool(true)},
                                            {"MacAddr", Value::Bytes(std::string("\x01\xff", 2))},
                                            {"ServerCommand", Value::Null()},
                                            {"LogServerIP", T("x'); DROP TABLE troomtable; --")},
                                            {"ID", I(77)}})}),
      "0|");
  EXPECT_EQ(MainValue("SELECT CONCAT_WS(',', ID, ServerName, ServerPort, `Disable`, HEX(MacAddr), "
                      "ServerCommand IS NULL, LogServerIP) FROM tservertable WHERE ID=3"),
            "3,hall c,8001,1,01FF,1,x'); DROP TABLE troomtable; --");
  // Setting the value a column already has, or editing an id that no server has, still answers
  // "0", so the status does not say whether a row changed.
  EXPECT_EQ(StatusOf("p_go_EditServer", {I(3), M({{"ServerName", T("hall c")}})}), "0|");
  EXPECT_EQ(StatusOf("p_go_EditServer", {I(404), M({{"ServerName", T("nobody")}})}), "0|");
  for (const Value& bad : {Value::List({I(1)}), M({{"a", I(1)}})}) {
    const std::string s =
        StatusOf("p_go_EditServer", {I(3), M({{"ServerName", T("y")}, {"ServerIP", bad}})});
    EXPECT_EQ(s.substr(0, 2), "1|");
    EXPECT_NE(s.find("unsupported type"), std::string::npos) << s;
  }
  // A time is bound as the driver binds one: its text in UTC, the fraction as it needs it.
  struct Time {
    lib::hprose::DateTime t;
    std::string stored;
  };
  // The same moment in two forms: 11:04:05.5 local time at UTC+8 and 03:04:05 in UTC. The fraction
  // is written in groups of three digits, only as many as needed: half a second gives .500,
  // 123456000 ns gives .123456, and 1 ns gives .000000001.
  lib::hprose::DateTime local;  // 2024-01-02 11:04:05.5 in the tests' zone (UTC+8)
  local.year = 2024;
  local.month = 1;
  local.day = 2;
  local.hour = 11;
  local.minute = 4;
  local.second = 5;
  local.nanosecond = 500000000;
  lib::hprose::DateTime utc = local;
  utc.utc = true;
  utc.hour = 3;
  utc.nanosecond = 0;
  lib::hprose::DateTime micro = utc;
  micro.nanosecond = 123456000;
  lib::hprose::DateTime nano = utc;
  nano.nanosecond = 1;
  for (const Time& c :
       {Time{local, "2024-01-02 03:04:05.500"}, Time{utc, "2024-01-02 03:04:05"},
        Time{micro, "2024-01-02 03:04:05.123456"}, Time{nano, "2024-01-02 03:04:05.000000001"}}) {
    // ServerCommand is a text column, so it keeps the bound text with all the digits of the
    // fraction for comparison.
    EXPECT_EQ(StatusOf("p_go_EditServer", {I(3), M({{"ServerCommand", Value::Time(c.t)}})}), "0|");
    EXPECT_EQ(MainValue("SELECT ServerCommand FROM tservertable WHERE ID=3"), c.stored);
  }
  // Year 0 is refused with an error that names the allowed range.
  lib::hprose::DateTime year0 = utc;
  year0.year = 0;
  EXPECT_EQ(StatusOf("p_go_EditServer", {I(3), M({{"ServerCommand", Value::Time(year0)}})}),
            "1|year is not in the range [1, 9999]: 0");
  // A value the column cannot hold: the database's error.
  const std::string s = StatusOf("p_go_EditServer", {I(3), M({{"ServerPort", T("many")}})});
  EXPECT_EQ(s.substr(0, 2), "1|") << s;
  // The refused edits above also carried the name "y". The name is still "hall c", so one bad
  // value keeps the whole edit from being written.
  EXPECT_EQ(MainValue("SELECT ServerName FROM tservertable WHERE ID=3"), "hall c");
}

TEST_F(ProcsTest, GamesAreCreatedWithTheirDataTable) {
  // Counts the tables of the test's own game database, which shows whether a call created a data
  // table even when it answered an error. The fixture starts with one.
  const auto tables = [&] {
    return GameValue("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='" +
                     game_->name() + "'");
  };
  ASSERT_EQ(tables(), "1");
  // The short name becomes part of a table name in the statement text, so it is limited to a plain
  // set of characters; spaces, quotes, line breaks and letters outside ASCII are refused.
  for (const char* bad : {"a b", "a-b", "a`b", "é", "x;DROP", "a\nb"}) {
    EXPECT_EQ(StatusOf("p_CreateGame", {T("new"), T(bad)}), "1|forbidden character") << bad;
  }
  // Either name being taken is enough for the refusal, and the count below shows that it comes
  // before any table is made.
  EXPECT_EQ(StatusOf("p_CreateGame", {T("doudizhu"), T("fresh")}), "1|游戏名或者缩写名已经存在");
  EXPECT_EQ(StatusOf("p_CreateGame", {T("fresh"), T("erdz")}), "1|游戏名或者缩写名已经存在");
  EXPECT_EQ(tables(), "1");

  // The current version is sent as text and stored as 30405. The supported version is sent as the
  // ordinary integer 7, which Int64WD does not take, so the row gets the default 0.
  const std::string made = StatusOf("p_CreateGame", {T("新游戏"), T("ng_1"), T("ng.sh"), T("-x"),
                                                     I(2), T("30405"), I(7), I(1), I(12)});
  ASSERT_EQ(made, "0|7");
  EXPECT_EQ(
      MainValue("SELECT CONCAT_WS(',', GameName, ShortName, ShellFile, GameCommand, GameType, "
                "CurrentVersion, SupportVersion, `Disable`, ClientTypeSupport) FROM "
                "tgametable WHERE ID=7"),
      "新游戏,ng_1,ng.sh,-x,2,30405,0,1,12");  // an ordinary integer is no Int64WD value
  // Reads the new table's columns in their defined order. IFNULL turns a column without any
  // default into "none", while a nullable column reports its default as the text NULL.
  auto cols = game_->db().Select(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, IFNULL(COLUMN_DEFAULT, 'none') AS "
      "d FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=? AND TABLE_NAME='tgamedata_ng_1' "
      "ORDER BY ORDINAL_POSITION",
      {game_->name()});
  ASSERT_TRUE(cols) << cols.error().text();
  std::vector<std::string> got;
  for (const auto& r : *cols) {
    got.push_back(r.Get("COLUMN_NAME") + " " + r.Get("COLUMN_TYPE") + " " + r.Get("IS_NULLABLE") +
                  " " + r.Get("COLUMN_KEY") + " " + r.Get("d"));
  }
  std::vector<std::string> want;
  for (const char* name : {"UserID", "WinCount", "LostCount", "DrawCount", "FleeCount"}) {
    // Only the first entry finds the list empty, so UserID alone is expected as the primary key.
    // For the other columns the key is empty, which leaves two spaces in the text.
    want.push_back(std::string(name) + " int(11) NO " + (want.empty() ? "PRI" : "") + " none");
  }
  want.push_back("Score bigint(20) NO  none");
  for (const char* name : {"JoinRight", "GameData1", "GameData2", "PKKempCount", "PKAwardCount",
                           "PKCount", "PKWinCount", "PKEliminate"}) {
    want.push_back(std::string(name) + " int(11) NO  none");
  }
  want.push_back("LastSaveTime datetime YES  NULL");
  want.push_back("binTaskData longblob YES  NULL");
  want.push_back("binMatchData longblob YES  NULL");
  EXPECT_EQ(got, want);
  EXPECT_EQ(GameValue("SELECT CONCAT(ENGINE, ',', TABLE_COLLATION) FROM information_schema.TABLES "
                      "WHERE TABLE_SCHEMA='" +
                      game_->name() + "' AND TABLE_NAME='tgamedata_ng_1'"),
            "InnoDB,utf8mb4_general_ci");

  // A failing insert (a taken id) leaves the data table; the next try fails at its creation.
  const std::string dup = StatusOf("p_CreateGame", {T("dup game"), T("dup"), T(""), T(""), I(0),
                                                    T("0"), T("0"), I(0), I(0), I(1)});
  EXPECT_EQ(dup.substr(0, 2), "1|");
  EXPECT_NE(dup.find("Duplicate entry"), std::string::npos) << dup;
  EXPECT_EQ(tables(), "3");
  const std::string again = StatusOf("p_CreateGame", {T("dup game"), T("dup")});
  EXPECT_NE(again.find("already exists"), std::string::npos) << again;
  // A name too long for a table: the database's refusal at the creation.
  const std::string long_name = StatusOf("p_CreateGame", {T("long"), T(std::string(70, 'l'))});
  EXPECT_EQ(long_name.substr(0, 2), "1|");
  EXPECT_NE(long_name, "1|forbidden character");
  // Six seed games and the one that succeeded; the failed attempts added no row.
  EXPECT_EQ(MainValue("SELECT COUNT(*) FROM tgametable"), "7");
  // An empty short name passes the check: the table is "tgamedata_".
  EXPECT_EQ(StatusOf("p_CreateGame", {T("no short name")}), "0|8");
  // The underscore is escaped because LIKE would otherwise let it stand for any single character.
  EXPECT_EQ(GameValue("SHOW TABLES LIKE 'tgamedata\\_'"), "tgamedata_");
  // Without a game database.
  env_.game = nullptr;
  EXPECT_EQ(StatusOf("p_CreateGame", {T("nodb"), T("nodb")}), "1|game database undefined");
}

TEST_F(ProcsTest, GameEditsWriteTheirColumns) {
  // With only the id given, the shell file and command are overwritten with empty text, but an
  // empty game name is not written and the old one stays.
  EXPECT_EQ(StatusOf("p_EditGame", {I(1)}), "0|");
  EXPECT_EQ(MainValue("SELECT CONCAT_WS(',', GameName, ShellFile, GameCommand, `Disable`) FROM "
                      "tgametable WHERE ID=1"),
            "二斗子,,,0");
  // The arguments are the id, shell file, command, name and disable flag, which is a different
  // order from the one p_CreateGame takes.
  EXPECT_EQ(StatusOf("p_EditGame", {I(3), T("mj.sh"), T("-m"), T("mahjong 2"), I(0)}), "0|");
  EXPECT_EQ(MainValue("SELECT CONCAT_WS(',', GameName, ShellFile, GameCommand, `Disable`) FROM "
                      "tgametable WHERE ID=3"),
            "mahjong 2,mj.sh,-m,0");
  // A disable value of -1 does not reach the column, which keeps the 0 written by the call before.
  EXPECT_EQ(StatusOf("p_EditGame", {I(3), T("mj.sh"), T("-m"), T(""), I(-1)}), "0|");
  EXPECT_EQ(MainValue("SELECT `Disable` FROM tgametable WHERE ID=3"), "0");
  // An edit of an id that no game has is still answered with "0", as it is for rooms and servers.
  EXPECT_EQ(StatusOf("p_EditGame", {I(404), T("a")}), "0|");
}

}  // namespace
}  // namespace kovo::procs
