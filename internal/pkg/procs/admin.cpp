// The device and account administration procedures: closing the users of a device, the device
// black list, the daily per-device registration counters, lifting a closure, the second password,
// an added login account and the user counts. Every caller value is bound; the one table name
// built at run time is the counter table of today, from the date alone.
#include <chrono>
#include <ctime>

#include "internal/pkg/procs/procs.h"
#include "internal/pkg/procs/records.h"
#include "internal/pkg/user/accounts.h"
#include "shared/utils/utils.h"

namespace kovo::procs {

using lib::hprose::Value;

namespace {

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month formula
  // needs no leap case. For 2016-01-01, y becomes 2015, era 5, yoe 15, doy 306 and doe 5784, which
  // gives 16801.
  y -= m <= 2;
  // Shifting by 399 makes the truncating division round down for negative years, which keeps yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Uses the clock in `env` when one is set, so the date, and with it the table, can be fixed by the
// caller; otherwise the system clock.
std::string CounterTableOf(const Env& env) {
  const auto now = env.clock ? env.clock() : std::chrono::system_clock::now();
  return CounterTable(std::chrono::system_clock::to_time_t(now));
}

}  // namespace

// Alternates between two tables by the parity of the days since 2016-01-01: that day gives suffix
// 0, the next day 1, the one after 0 again. The day is the local one, so the name changes at local
// midnight and depends on the time zone of the process.
std::string CounterTable(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // Subtracting calendar dates rather than dividing seconds by 86400 keeps days of 23 or 25 hours
  // from shifting the parity.
  const int64_t days =
      DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - DaysFromCivil(2016, 1, 1);
  // Dates before 2016 keep the alternation: the parity, never a negative suffix.
  const int64_t d = ((days % 2) + 2) % 2;
  return "sensitive.tdevicedailyregistercounter_" + std::to_string(d);
}

// Sets UserState to -5 for the users of a device and, when the second parameter is 1, also lists
// the device. The empty code is refused first, since it would match every user stored with an
// empty devicecode.
Results ClosureDevice(const Env& env, const Params& p) {
  const std::string code = p.StringWD(0, "");
  const bool blacklist = p.IntWD(1, 0) == 1;
  if (code.empty()) return Fail("devicecode was empty");
  if (!env.main) return Fail(kNoMainDatabase);
  // Only states above -1 are touched, so a user already in a negative state, such as the -88 that
  // Unban looks for, keeps it. Matching no user is not an error, and the black list step still
  // runs.
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{"UserState", int64_t{-5}}})
               ->Where("UserState>-1 and devicecode=?")
               ->Exec({code});
  if (r.Err) return Fail(r.Err->text());
  if (blacklist) {
    auto ins = shared::db::Insert()
                   ->DB(env.main.get())
                   ->Table("tblocklistdevice")
                   ->Value({{"devicecode", code}})
                   ->Exec();
    if (ins.Err) return Fail(ins.Err->text());
  }
  return Ok();
}

Results DeviceBlackList(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  auto r = shared::db::Insert()
               ->DB(env.main.get())
               ->Table("tblocklistdevice")
               ->Value({{"devicecode", p.StringWD(0, "")}})
               ->Exec();
  return r.Err ? Fail(r.Err->text()) : Ok();
}

// Only a database error fails the call; removing a code that is not listed also returns Ok.
Results RemoveDeviceBlackList(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  auto r = shared::db::Delete()
               ->DB(env.main.get())
               ->Table("tblocklistdevice")
               ->Where("devicecode=?")
               ->Exec({p.StringWD(0, "")});
  return r.Err ? Fail(r.Err->text()) : Ok();
}

Results LogExceptionDeviceDailyTotal(const Env& env, const Params&) {
  return query(env.main.get(),
               "SELECT COUNT(DISTINCT devicecode) AS total FROM " + CounterTableOf(env), {});
}

// Devices whose count today is at least the given minimum (5 by default), highest count first,
// with the summed money of their users. The left join keeps devices that have no user; their money
// is NULL.
Results LogExceptionDeviceDaily(const Env& env, const Params& p) {
  const int64_t min_count = p.IntWD(0, 5);
  const int64_t page = p.IntWD(1, 1);
  const int64_t size = p.IntWD(2, 100);
  std::string sql =
      "SELECT t1.devicecode, SUM(t2.Money) + SUM(t2.BankMoney) AS money, t1.`count` FROM " +
      CounterTableOf(env) +
      " AS t1 LEFT JOIN tusertable AS t2 ON t2.devicecode = t1.devicecode"
      " WHERE t1.`count` >= ? GROUP BY t1.devicecode, t1.`count`"
      " ORDER BY t1.`count` DESC, money DESC";
  std::vector<Value> args{Value::Int(min_count)};
  // The minimum must already be in `args`, because AddPage appends the offset and size for the
  // last two placeholders. Page 3 of size 100 binds 200 and 100. A refused page returns an empty
  // result without running the query.
  if (!AddPage(sql, args, page, size)) return {};
  return query(env.main.get(), sql, args);
}

Results LogExceptionDeviceList(const Env& env, const Params& p) {
  const std::string code = p.StringWD(0, "");
  const std::string nickname = p.StringWD(1, "");
  std::string sql =
      "SELECT u.ID, u.NickName, u.Money, u.BankMoney, u.Prestige, u.UserState, "
      "u.LastLoginOutTime, u.LastLoginIP, u.devicecode, e.RegDate, e.RegIP "
      "FROM tusertable AS u LEFT JOIN tusertableex AS e ON u.ID = e.UserID "
      "WHERE u.devicecode=?";
  std::vector<Value> args{Value::String(code)};
  // The nickname is an exact match, and its value is pushed together with its placeholder so the
  // bound order stays that of the text.
  if (!nickname.empty()) {
    sql += " AND u.NickName=?";
    args.push_back(Value::String(nickname));
  }
  sql += " ORDER BY u.LastLoginOutTime DESC";
  return query(env.main.get(), sql, args);
}

// Lifts a closure: the old state is read, UserState is set to 0, and then the phone score, closure
// log, cached user and event follow. The read must come before the update, which overwrites the
// -88 that decides the phone step.
Results Unban(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  int64_t state = 0;
  auto read =
      env.main->QueryRow("SELECT UserState FROM tusertable WHERE ID=? LIMIT 1", {userid}).Scan();
  // A missing row is told from a real failure by its error text alone. It leaves `state` at 0 and
  // goes on to an update that matches nothing, so an unknown user ends in Ok.
  if (read) {
    state = shared::utils::Atoi64(read->front());
  } else if (read.error().text() != "sql: no rows in result set") {
    return Fail("failed to get UserState: " + read.error().text());
  }
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{"UserState", int64_t{0}}})
               ->Where("ID=?")
               ->Exec({userid});
  if (r.Err) return Fail(r.Err->text());
  // Without exactly one changed row there is nothing to follow up, so the log, the cache and the
  // event are left alone.
  if (r.Affected != 1) return Ok();
  // Failures from here on leave the state lifted.
  if (state == -88) {
    auto phone =
        env.main->QueryRow("SELECT MobilePhone FROM tusertableex WHERE UserID=? LIMIT 1", {userid})
            .Scan();
    if (phone && shared::utils::IsMobileNum(phone->front())) {
      (void)shared::db::Update()
          ->DB(env.main.get())
          ->Table("tRiskPhone")
          ->Value({{"score", int64_t{0}}})
          ->Where("phone=?")
          ->Exec({phone->front()});
    }
  }
  (void)shared::db::Delete()
      ->DB(env.main.get())
      ->Table("web_tclosurelog")
      ->Where("userid=?")
      ->Exec({userid});
  // The cached copy is changed only after the database row, so it never shows a lifted state that
  // the update failed to store.
  RefreshCachedUser(env, userid, [](user::User& u) { u.UserState = 0; });
  SendEvent(env, "p_web_Unban", [&](user::Kovo& k) {
    k.UserID = userid;
    k.State = 0;
  });
  return Ok();
}

Results PasswordSecond(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const std::string hex = p.StringWD(1, "");
  shared::db::Arg value;
  // An empty text skips decoding and binds the default-constructed Arg. Otherwise the column gets
  // the decoded bytes, not the hex text: "0aff" is stored as two bytes.
  if (!hex.empty()) {
    auto bytes = user::HexDecode(hex);
    if (!bytes) return Fail("failed to convert password: " + bytes.error().text());
    value = shared::db::Arg::Bytes(std::move(*bytes));
  }
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{"PasswordSec", std::move(value)}})
               ->Where("ID=?")
               ->Exec({userid});
  if (auto failed = OneRowFailure(r)) return *failed;
  return Ok();
}

Results ChUserChannel(const Env& env, const Params& p) {
  // Int64WD takes texts only, so a userid sent as an ordinary integer reads as 0 and is refused
  // below as empty. The userfrom parameter, read by IntWD, may be either.
  const int64_t userid = p.Int64WD(0, 0);
  const std::string username = p.StringWD(1, "");
  const std::string password = p.StringWD(2, "");
  const int64_t userfrom = p.IntWD(3, 0);
  if (userid == 0) return Fail("userid empty");
  if (username.empty()) return Fail("username was empty");
  if (!IsWordText(username)) return Fail("forbidden character");
  if (password.empty()) return Fail("password was empty");
  if (userfrom <= 0) return Fail("userfrom error");
  if (env.stores.accounts == nullptr) return Fail("sql: database is closed");
  auto added = env.stores.accounts->AddAccount(static_cast<uint64_t>(userid), username, password,
                                               userfrom, 0, 0, "");
  if (!added) return Fail(added.error().text());
  return Ok();
}

// Counts users of a brand per app, channel and city who registered in a half-open range and whose
// LastLoginOutTime is not before a given time. With "2024-01-01" and "2024-01-02" only
// registrations of January 1 count, so adjoining ranges never count a user twice.
Results StatsUserKeep(const Env& env, const Params& p) {
  std::string sql =
      "SELECT u.app_id, u.channel_id, e.City, COUNT(u.ID) AS total "
      "FROM tusertableex AS e INNER JOIN tusertable AS u ON e.UserID = u.ID "
      "WHERE u.brand_id=? AND e.RegDate>=? AND e.RegDate<? AND u.LastLoginOutTime>=?";
  std::vector<Value> args{Value::Int(p.IntWD(0, 0)), Value::String(p.StringWD(1, "")),
                          Value::String(p.StringWD(2, "")), Value::String(p.StringWD(3, ""))};
  // The upper bound on the last login is optional; without it the range is open to the present.
  if (const std::string before = p.StringWD(4, ""); !before.empty()) {
    sql += " AND u.LastLoginOutTime<?";
    args.push_back(Value::String(before));
  }
  sql += " GROUP BY u.app_id, u.channel_id, e.City";
  return query(env.main.get(), sql, args);
}

Results GetUserCount(const Env& env, const Params& p) {
  const int64_t app = p.IntWD(0, 0);
  const int64_t channel = p.IntWD(1, 0);
  const std::string from = p.StringWD(2, "");
  const std::string before = p.StringWD(3, "");
  // Each condition is pushed together with its value, so the n-th placeholder always meets the
  // n-th argument whichever filters are given.
  std::vector<std::string> conds;
  std::vector<Value> args;
  if (app > 0) {
    conds.emplace_back("u.app_id=?");
    args.push_back(Value::Int(app));
  }
  if (channel > 0) {
    conds.emplace_back("u.channel_id=?");
    args.push_back(Value::Int(channel));
  }
  if (!from.empty()) {
    conds.emplace_back("e.RegDate>=?");
    args.push_back(Value::String(from));
  }
  if (!before.empty()) {
    conds.emplace_back("e.RegDate<?");
    args.push_back(Value::String(before));
  }
  std::string sql = "SELECT COUNT(u.ID) AS total FROM tusertable AS u";
  // Only the date conditions use the alias `e`, so the join is added exactly when one of them is
  // present.
  if (!from.empty() || !before.empty()) {
    sql += " LEFT JOIN tusertableex AS e ON u.ID = e.UserID";
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    sql += i == 0 ? " where " : " and ";
    sql += conds[i];
  }
  return query(env.main.get(), sql, args);
}

}  // namespace kovo::procs
