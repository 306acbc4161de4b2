// The user-record procedures: avatar, scores, real-name data, phone binding, device code,
// extension values, the account password check, closure and the ID-card number, and the
// user-info search. Every caller value is bound; the only statement texts built from caller
// input are the fixed table names a period chooses and the extension column of a slot 1 to 4.
#include <chrono>

#include "internal/pkg/procs/procs.h"
#include "internal/pkg/procs/records.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/saf.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::procs {

using shared::db::Arg;
using shared::db::SBValues;

// The procedures below call this after their own update reported no error. The callback then
// writes the new values over the loaded record, so the cache holds what the table holds even if
// the load gave older values.
void RefreshCachedUser(const Env& env, uint64_t userid,
                       const std::function<void(user::User&)>& set) {
  if (!env.users) return;
  user::userCacheAgent* const cache = env.users->ActiveCache();
  if (!cache) return;
  auto u = env.users->ByID(lib::hprose::Context(), userid, true);
  // A user that cannot be loaded ends the refresh quietly. Neither this nor the dropped result of
  // SetInfo reaches the caller, because the database write has already been made and the procedure
  // still answers success.
  if (!u) return;
  set(*u);
  (void)cache->SetInfo(*u);
}

void SendEvent(const Env& env, std::string_view name,
               const std::function<void(user::Kovo&)>& fill) {
  // Without a writer the callback is not run at all, so it must do no more than fill in the
  // event's fields.
  if (env.stores.kafka != nullptr) env.stores.kafka->SendKovo(name, fill);
}

std::string LocalNowText() { return user::KovoTime(std::chrono::system_clock::now()); }

// The error is looked at before the row count, so a failed statement answers with its own text and
// not with the general one. Procedures return the contained rows at once and go on when there are
// none.
std::optional<Results> OneRowFailure(const shared::db::SBResult& r) {
  if (r.Err) return Fail(r.Err->text());
  if (r.Affected != 1) return Fail(kNotUpdated);
  return std::nullopt;
}

namespace {

// The columns of the user-info statement after the caller's prefix.
constexpr std::string_view kUserInfoColumns =
    "m.ID, m.NickName, "
    "m.Money + IFNULL((SELECT SUM(o.`value`) FROM web_tlogofflinepay AS o "
    "WHERE o.userid = m.ID AND o.dataid = 15), 0) AS Money, "
    "m.BankMoney, "
    "m.XZMoney + IFNULL((SELECT SUM(o.`value`) FROM web_tlogofflinepay AS o "
    "WHERE o.userid = m.ID AND o.dataid = 17), 0) AS XZMoney, "
    "m.Lottery + IFNULL((SELECT SUM(o.`value`) FROM web_tlogofflinepay AS o "
    "WHERE o.userid = m.ID AND o.dataid = 16), 0) AS Lottery, "
    "m.Prestige, m.Sex, m.UserType, m.AvatarID, m.ClothID, m.UserState, m.ChatLimit, m.TireTime, "
    "m.LastLoginIP, m.LastLoginOutTime, m.AvatarImg, m.VIPValue, m.devicecode, m.app_id, "
    "m.channel_id, "
    "e.RegDate, e.RegIP, e.SpreadID, e.IDCard, e.Email, e.MobilePhone, e.OICQ, e.RealName, "
    "e.TipQuestion, e.TipAnswer, e.TipAnswerOld, e.City, e.Address, e.FirstMobilePhone, "
    "e.FirstEmail, e.HomePage AS source, "
    "n.expire AS closure_expire, n.addtime AS closure_addtime, n.cause AS closure_cause";

// Left joins keep a user who has no extension row or no closure log; the e and n columns are then
// NULL instead of the user missing from the answer.
constexpr std::string_view kUserInfoJoins =
    " LEFT JOIN tUserTableEx AS e ON m.ID = e.UserID"
    " LEFT JOIN web_tclosurelog AS n ON n.userid = m.ID";

}  // namespace

// The three parts go into the statement as they are, so values belong in them as ? marks. A prefix
// that is not empty must end with a comma, because the fixed columns follow directly. Money,
// XZMoney and Lottery add the user's web_tlogofflinepay rows to the stored amount: Money 500 with
// rows of 20 and 30 under dataid 15 reads 550, and without rows IFNULL keeps it at 500 instead of
// NULL.
std::string UserInfoSQL(std::string_view prefix, std::string_view from, std::string_view tail) {
  std::string sql = "SELECT ";
  sql += prefix;
  sql += kUserInfoColumns;
  sql += " FROM ";
  sql += from;
  sql += kUserInfoJoins;
  sql += " WHERE ";
  sql += tail;
  // The limit comes last, so an ORDER BY at the end of the tail decides which 1000 rows remain.
  sql += " LIMIT 1000";
  return sql;
}

namespace {

// Upper-case hexadecimal digits of `bytes`.
std::string UpperHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the index in range: as a signed char, 0xAF would be negative. Here its
  // high half 10 gives A and its low half 15 gives F.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// A table name cannot be bound with a ? mark, so the caller's period chooses one of three fixed
// names and never enters the statement itself.
std::string_view ScoreTable(std::string_view period) {
  if (period == "week") return "tuser_score_week";
  if (period == "month") return "tuser_score_month";
  // Any period other than the two above, the empty one included, means this table.
  return "tuser_score";
}

// Searching backwards from position 0 makes this a test of how the text starts. 1062 is MySQL's
// number for a duplicate key, and the space after it keeps a longer number from matching.
bool IsDuplicateKey(const lib::Error& e) { return e.text().rfind("Error 1062 ", 0) == 0; }

}  // namespace

// An ordinary avatar stores the given id, while a custom one stores -1 as its id together with the
// image text. The table is written first, then the cached record, then the event is sent.
Results SaveAcatar(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const int64_t avatarid = p.IntWD(1, 0);
  const std::string img = p.StringWD(2, "");
  const bool custom = p.IntWD(3, 0) == 1;
  const bool force = p.IntWD(4, 0) == 1;
  // What the table holds afterwards, for the cached record; none when the row was kept.
  std::optional<int64_t> stored_id;
  // The ordinary case must change exactly one row; otherwise the procedure stops before the cache
  // and the event.
  if (!custom) {
    auto r = shared::db::Update()
                 ->DB(env.main.get())
                 ->Table("tusertable")
                 ->Value({{"AvatarID", avatarid}, {"AvatarImg", img}})
                 ->Where("ID=?")
                 ->Exec({userid});
    if (r.Err) return Fail(std::string(kNotUpdated) + " " + r.Err->text());
    if (r.Affected != 1) return Fail(kNotUpdated);
    stored_id = avatarid;
  } else {
    // Without force the condition skips a row that already holds -1, so an existing custom avatar
    // stays. With force it is overwritten.
    auto r = shared::db::Update()
                 ->DB(env.main.get())
                 ->Table("tusertable")
                 ->Value({{"AvatarID", int64_t{-1}}, {"AvatarImg", img}})
                 ->Where(force ? "ID=?" : "ID=? and AvatarID!=-1")
                 ->Exec({userid});
    if (r.Err) return Fail(r.Err->text());
    // No changed row is not a failure here. Without force it leaves stored_id empty, so the cached
    // record is not given an image the table did not take.
    if (force || r.Affected > 0) stored_id = -1;
  }
  if (stored_id) {
    RefreshCachedUser(env, userid, [&](user::User& u) {
      u.AvatarID = *stored_id;
      u.AvatarImg = img;
    });
  }
  // The event is sent even when a custom avatar was kept, and it carries the id the caller passed,
  // not the stored -1.
  SendEvent(env, "p_web_SaveAvatar", [&](user::Kovo& k) {
    k.UserID = userid;
    k.AvatarID = avatarid;
    k.AvatarImg = img;
  });
  return Ok();
}

// A closed database, a failed select and a user without a score all give the same empty answer,
// and nothing is logged here.
Results GetUserScore(const Env& env, const Params& p) {
  if (!env.main) return {};
  const int64_t userid = p.IntWD(0, 0);
  auto rows = shared::db::Select("*")
                  ->DB(env.main.get())
                  ->From(std::string(ScoreTable(p.StringWD(1, ""))))
                  ->Where("userid=?")
                  ->Query({userid});
  return rows ? std::move(*rows) : Results{};
}

// The period is parameter 0 here but parameter 1 in GetUserScore. The statement has no condition:
// it empties the chosen table for all users.
Results TruncateUserScore(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const std::string sql = "TRUNCATE TABLE " + std::string(ScoreTable(p.StringWD(0, "")));
  if (auto done = env.main->Exec(sql); !done) return Fail(done.error().text());
  return Ok();
}

// Writes the real-name data to the extension table and, when asked, TireTime to the user table.
// These are two separate statements, and the second runs only after the first changed exactly one
// row.
Results RealAuth(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const std::string idcard = p.StringWD(1, "");
  const int64_t city = p.IntWD(2, 0);
  const std::string name = p.StringWD(3, "");
  const int64_t tire = p.IntWD(4, 0);
  auto ex = shared::db::Update()
                ->DB(env.main.get())
                ->Table("tusertableex")
                ->Value({{"IDCard", idcard}, {"City", city}, {"RealName", name}})
                ->Where("UserID=?")
                ->Exec({userid});
  if (auto failed = OneRowFailure(ex)) return *failed;
  // Zero means that no TireTime was given, and the stored one stays as it is.
  if (tire != 0) {
    auto r = shared::db::Update()
                 ->DB(env.main.get())
                 ->Table("tusertable")
                 ->Value({{"TireTime", tire}})
                 ->Where("ID=?")
                 ->Exec({userid});
    if (auto failed = OneRowFailure(r)) return *failed;
  }
  RefreshCachedUser(env, userid, [&](user::User& u) {
    u.IDCard = idcard;
    u.City = city;
    u.RealName = name;
  });
  return Ok();
}

Results GetUserInfo(const Env& env, const Params& p) {
  std::string value = p.StringWD(0, "");
  // When parameter 0 gives no text it is read as an integer and searched by its digits, so 42
  // becomes "42".
  if (value.empty()) value = std::to_string(p.IntWD(0, 0));
  const std::string kind = p.StringWD(1, "username");
  const int64_t userfrom = p.IntWD(2, 0);
  std::string sql;
  // The searched value is the first argument because its ? mark comes first in each of the
  // conditions below.
  shared::db::Args args{value};
  if (kind == "phone") {
    sql = UserInfoSQL("", kUserTableAsM, "e.MobilePhone=?");
  } else if (kind == "idcard") {
    sql = UserInfoSQL("", kUserTableAsM, "e.IDCard=?");
  } else if (kind == "userid") {
    sql = UserInfoSQL("", kUserTableAsM, "m.ID=?");
  } else if (kind == "nickname") {
    sql = UserInfoSQL("", kUserTableAsM, "m.NickName=?");
  } else if (kind == "devicecode") {
    // With the limit of 1000 rows, the newest registrations are the ones kept for a device shared
    // by many users.
    sql = UserInfoSQL("", kUserTableAsM, "m.devicecode=? ORDER BY e.RegDate DESC");
  } else if (kind == "username") {
    std::string cond = "a.username=?";
    // A userfrom of 0 searches the name under every source. Otherwise the mark and its argument
    // are added together, which keeps their number and order equal.
    if (userfrom != 0) {
      cond += " AND a.userfrom=?";
      args.emplace_back(userfrom);
    }
    // This search starts from the accounts table and puts the account's own columns in front. The
    // inner join leaves out an account whose userid has no user row.
    sql = UserInfoSQL(
        "a.username, a.userfrom AS account_from, a.addtime AS account_addtime, "
        "a.devcode AS account_devicecode, a.ClosureExpire AS account_closureexpire, "
        "a.app_id AS account_appid, a.channel_id AS account_channelid, "
        "a.userstate AS account_state, ",
        "sensitive.accounts AS a INNER JOIN tUserTable AS m ON a.userid = m.ID", cond);
  } else {
    // An unknown kind answers no rows and logs nothing, whether or not the database is open.
    return {};
  }
  if (!env.main) {
    shared::xlog::Errorf("[Procedure] GetUserInfo : %s", kNoMainDatabase);
    return {};
  }
  auto rows = env.main->Select(sql, args);
  if (!rows) {
    shared::xlog::Errorf("[Procedure] GetUserInfo : %s", rows.error().text());
    return {};
  }
  return std::move(*rows);
}

// Binds a number in a fixed order: the user must have no mobile number yet, the number must not be
// registered, then the table, the cache and the risk check follow. Both refusals come before the
// first write.
Results BindPhone(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const std::string phone = p.StringWD(1, "");
  const bool first = p.IntWD(2, 0) == 1;
  auto current = shared::db::Select("MobilePhone")
                     ->DB(env.main.get())
                     ->From("tusertableex")
                     ->Where("UserID=?")
                     ->QueryRow({userid})
                     .Scan();
  // A user without an extension row stops here as well, since Scan reports a missing row as an
  // error; Login depends on the same behaviour.
  if (!current) {
    return Fail("failed to query current phone number: " + current.error().text());
  }
  // What blocks a new bind is a stored mobile number, not just any text, so the word that
  // UnBindPhone leaves in the column need not be cleared first.
  if (!current->empty() && shared::utils::IsMobileNum(current->front())) {
    return Fail("has been bind");
  }
  user::userCacheAgent* const cache = env.users ? env.users->ActiveCache() : nullptr;
  // Any result other than 0 refuses the number. kNoSensitiveKey is a special value among them and
  // gets its own text, so that it is not reported as a registered phone.
  if (const int64_t found =
          user::IsRegistered(env.main.get(), cache, phone, env.config->Server.DefaultUserFrom);
      found != 0) {
    return Fail(found == user::kNoSensitiveKey ? std::string(user::kNoSensitiveKeyText)
                                               : "phone has been registered");
  }
  // FirstMobilePhone is written in the same statement when the caller marks this as the first
  // bind, so the two columns cannot end up differing through a failure in between.
  SBValues v{{"MobilePhone", phone}};
  if (first) v.Add("FirstMobilePhone", phone);
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertableex")
               ->Value(std::move(v))
               ->Where("UserID=?")
               ->Exec({userid});
  if (r.Err) return Fail(r.Err->text());
  RefreshCachedUser(env, userid, [&](user::User& u) {
    u.MobilePhone = phone;
    if (first) u.FirstMobilePhone = phone;
  });
  // The risk check of the number follows only a bind that was made.
  const user::PhoneRisk no_client(nullptr, env.main.get(),
                                  env.users != nullptr ? &env.users->platform() : nullptr);
  // The fallback object lives until the function returns, which keeps this reference valid through
  // the check.
  const user::PhoneRisk& risk = env.stores.risk != nullptr ? *env.stores.risk : no_client;
  // A failed check is logged and nothing more: the bind is already stored and the caller is still
  // told it succeeded.
  if (auto checked = risk.ProcessRiskPhoneUser(static_cast<uint64_t>(userid), phone); !checked) {
    shared::xlog::Errorf("%s", checked.error().text());
  }
  return Ok();
}

// Stores the word "unbind" in place of the number, in the table and in the cached record alike.
// FirstMobilePhone is left as it was.
Results UnBindPhone(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertableex")
               ->Value({{"MobilePhone", "unbind"}})
               ->Where("UserID=?")
               ->Exec({userid});
  if (r.Err) return Fail(r.Err->text());
  RefreshCachedUser(env, userid, [](user::User& u) { u.MobilePhone = "unbind"; });
  return Ok();
}

Results SetUserDeviceCode(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const std::string code = p.StringWD(1, "");
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{"devicecode", code}})
               ->Where("ID=?")
               ->Exec({userid});
  // Only an error fails the call. The row count is not looked at, so an update that changes no row
  // still answers success.
  if (r.Err) return Fail(r.Err->text());
  RefreshCachedUser(env, userid, [&](user::User& u) { u.DeviceCode = code; });
  return Ok();
}

Results SaveExtData(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const int64_t slot = p.IntWD(1, 0);
  const int64_t value = p.IntWD(2, 0);
  static constexpr const char* kColumns[] = {"ext1", "ext2", "ext3", "ext4"};
  // This test must stay ahead of the column lookup, which it keeps inside the array: slot 3 reads
  // index 2, "ext3". Any other slot answers success without a write.
  if (slot < 1 || slot > 4) return Ok();
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{kColumns[slot - 1], value}})
               ->Where("ID=?")
               ->Exec({userid});
  if (auto failed = OneRowFailure(r)) return *failed;
  return Ok();
}

// Checks an account in steps: it must exist, must not be locked and must match the password. Then
// the user's full record is read by the userid the account row gave.
Results Login(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const std::string username = p.StringWD(0, "");
  const std::string password = p.StringWD(1, "");
  int64_t userfrom = p.IntWD(3, 0);
  // Usernames are looked up together with their source, so a missing or zero userfrom is replaced
  // by the configured default.
  if (userfrom == 0) userfrom = env.config->Server.DefaultUserFrom;
  auto account = env.main->QueryRow(kLoginAccountSQL, {username, userfrom});
  auto cols = account.Scan();
  if (!cols) {
    // A missing row is recognised by its error text, which sets an unknown account apart from a
    // failed statement.
    if (cols.error().text() == "sql: no rows in result set") return Fail("not exist");
    return Fail(cols.error().text());
  }
  const std::string& userid = (*cols)[0];
  // The columns are read by position, in the order kLoginAccountSQL lists them. The stored
  // password is turned into upper-case hex before the comparison, so a stored byte 0x1F matches
  // "1F" and the caller has to send that form.
  const std::string& stored = (*cols)[1];
  const int64_t state = shared::utils::Atoi64((*cols)[2]);
  // Any negative state counts as locked, and this is answered before the password is compared.
  if (state < 0) return Fail("user was locked");
  // An account without a password cannot be entered with an empty one.
  if (password.empty() || stored.empty() ||
      !shared::utils::ConstantTimeEqual(UpperHex(stored), password)) {
    return Fail("password error");
  }
  // The added first column gives the row of a successful login the status 0; the user's columns
  // follow it.
  auto rows = env.main->Select(UserInfoSQL("0 AS status, ", kUserTableAsM, "m.ID=?"), {userid});
  if (!rows) return Fail(rows.error().text());
  return std::move(*rows);
}

// Sets the user's state in the user table and on the accounts, then records the cause. The
// statements run one by one, and an error in one of them ends the call before the cache and the
// event.
Results Closure(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  const std::string cause = p.StringWD(1, "");
  const std::string expire = p.StringWD(2, "");
  // Without a given state the user gets -1, which Login refuses as locked once it is on the
  // account.
  const int64_t state = p.IntWD(3, -1);
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertable")
               ->Value({{"UserState", state}})
               ->Where("ID=?")
               ->Exec({userid});
  if (r.Err) return Fail(r.Err->text());
  // When the user row did not change, the accounts and the closure log are not touched.
  if (r.Affected != 1) return Fail("exist");
  auto acc = shared::db::Update()
                 ->DB(env.main.get())
                 ->Table("sensitive.accounts")
                 ->Value({{"userstate", state}, {"ClosureExpire", TextOrNull(expire)}})
                 ->Where("userid=?")
                 ->Exec({userid});
  // The row count is not checked here, so a user without an account row goes on to the closure
  // log.
  if (acc.Err) return Fail(acc.Err->text());
  // The time is taken once, so the log row and the cached record carry the same text.
  const std::string now = LocalNowText();
  // Without a cause the closure log is neither updated nor extended.
  if (!cause.empty()) {
    auto log = shared::db::Update()
                   ->DB(env.main.get())
                   ->Table("web_tclosurelog")
                   ->Value({{"expire", TextOrNull(expire)}, {"addtime", now}, {"cause", cause}})
                   ->Where("userid=?")
                   ->Exec({userid});
    if (log.Err) return Fail(log.Err->text());
    // The update alone cannot tell a missing row from one it left unchanged. The insert settles
    // it: it either adds the row or meets the existing key.
    if (log.Affected != 1) {
      auto ins = shared::db::Insert()
                     ->DB(env.main.get())
                     ->Table("web_tclosurelog")
                     ->Value({{"userid", userid},
                              {"expire", TextOrNull(expire)},
                              {"addtime", now},
                              {"cause", cause}})
                     ->Exec();
      // A duplicate key: the row is there already with these values.
      if (ins.Err && !IsDuplicateKey(*ins.Err)) return Fail(ins.Err->text());
    }
  }
  RefreshCachedUser(env, userid, [&](user::User& u) {
    u.UserState = state;
    u.ClosureCause = cause;
    u.ClosureTime = now;
    u.ClosureExpire = expire;
  });
  // An empty expire goes into the event and the cached record as an empty text, while the tables
  // hold NULL for it.
  SendEvent(env, "p_web_Closure", [&](user::Kovo& k) {
    k.UserID = userid;
    k.State = state;
    k.Expire = expire;
    k.Cause = cause;
  });
  return Ok();
}

// Changes the ID-card number alone, where RealAuth writes the city and the real name with it. An
// update that does not change exactly one row is answered as a failure.
Results IDCard(const Env& env, const Params& p) {
  if (!env.main) return Fail(kNoMainDatabase);
  const int64_t userid = p.IntWD(0, 0);
  auto r = shared::db::Update()
               ->DB(env.main.get())
               ->Table("tusertableex")
               ->Value({{"IDCard", p.StringWD(1, "")}})
               ->Where("UserID=?")
               ->Exec({userid});
  if (auto failed = OneRowFailure(r)) return *failed;
  return Ok();
}

}  // namespace kovo::procs
