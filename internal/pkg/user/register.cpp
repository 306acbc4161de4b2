/*
 * Turns checked input into account rows and answers whether a name already has one. Register and
 * Activate share a shape: refuse first, take the name lock, ask IsRegistered, then write in one
 * transaction that is rolled back unless its commit ran. IsRegistered reads the cache, then the
 * database, and returns an id, 0 or a negative code; both callers refuse on anything but 0. What
 * follows a registration's commit (inviter relation, danger record, cache entry) can no longer
 * fail it. Nothing is kept between calls: database, cache and lock owner are passed in, and
 * settings come from the current configuration.
 */
#include "internal/pkg/user/register.h"

#include <chrono>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/mask/mask.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/kafka.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/saf.h"
#include "lib/gofmt/gofmt.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using lib::gofmt::Errorf;
using shared::db::Arg;

// Byte length the key must have before a name is encrypted; with another length IsRegistered
// returns kNoSensitiveKey instead of trying.
constexpr size_t kAccountsKeySize = 32;

// Binds optional text so that an empty value is stored as NULL; "not given" and "given empty"
// become the same in the row.
Arg NullIfEmpty(const std::string& s) { return s.empty() ? Arg() : Arg(s); }

// The first `n` characters of UTF-8 text (all of it when shorter).
std::string FirstChars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, so only the other bytes are counted. The
    // cut falls where character n+1 starts and never splits one: for bytes C3 A9 31 and n = 1, C3
    // counts, A9 is skipped and 31 ends the text at i = 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// Gives 0 to 15, or -1 for any other character, so a caller needs only a sign test. 'b' gives 98 -
// 97 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The looked-up user id, or the select's error (already logged).
std::expected<int64_t, lib::Error> SelectAccount(shared::db::Database& db, const std::string& name,
                                                 int64_t userfrom) {
  auto row = shared::db::Select("userid")
                 ->DB(&db)
                 ->From("sensitive.accounts")
                 ->Where("username=? AND userfrom=?")
                 ->QueryOne({name, userfrom});
  if (!row) {
    // The name is shortened for the log because it may be a full phone number.
    shared::xlog::Errorf("[IsRegistered] SQL exec error: %s (params: %s, %d)", row.error().text(),
                         mask::ShortAccountName(name), userfrom);
    return std::unexpected(row.error());
  }
  // Without a match the row is empty and its id reads as 0, which IsRegistered takes as "no
  // account"; a failed select stays apart as an error.
  return row->GetInt64("userid");
}

}  // namespace

// Empty text decodes to an empty string, not to none, so a missing password passes and is stored
// as zero bytes.
std::optional<std::string> DecodeHexPassword(const std::string& text) {
  // The even length also keeps text[i + 1] inside the string in the loop below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "0A" gives 0 << 4 | 10 = 10, and "fF" gives 15 << 4 | 15 =
    // 255.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Asks the cache, then the database for the encrypted form, then for the plain one, and stops at
// the first id found. A negative result means "not known", so a caller must not read it as a free
// name.
int64_t IsRegistered(shared::db::Database* db, userCacheAgent* cache, const std::string& username,
                     int64_t userfrom) {
  if (cache) {
    const int64_t id = cache->IsRegistered(username, userfrom);
    // Only a positive cache answer is final; anything else goes on to the database, because the
    // cache need not know every account.
    if (id > 0) return id;
  }
  // One snapshot serves the whole call, so the crypto switch and the key belong to the same
  // configuration; `key` below refers into it.
  auto config = cfg::Data();
  std::string lookup = username;
  const bool encrypt =
      !config->Server.DisableAccountsCrypto && shared::utils::IsMobileNum(username);
  if (encrypt) {
    const std::string& key = config->Server.SensitiveKey;
    // Checked before any select: a phone-shaped name is refused under a bad key even when its
    // account is stored plain.
    if (key.size() != kAccountsKeySize) {
      shared::xlog::Errorf("%s", kNoSensitiveKeyText);
      return kNoSensitiveKey;
    }
    auto [text, msg] = crypto::AesEncryptStr(username, key);
    if (msg != "ok") return kNoSensitiveKey;
    lookup = std::move(text);
  }
  // Tested only after the cache, so a cached name is still answered while the database is not
  // open.
  if (!db) {
    shared::xlog::Errorf("[IsRegistered] SQL exec error: %s (params: %s, %d)",
                         "main database not opened", mask::ShortAccountName(lookup), userfrom);
    return -2;
  }
  auto id = SelectAccount(*db, lookup, userfrom);
  // A failed select must not come out as 0, or Register and Activate would take the name as free.
  if (!id) return -2;
  // Registration stores phone-shaped names plain and the account migration rewrites encrypted
  // names to plain: the plain form is looked up when the encrypted one has no account.
  if (*id == 0 && encrypt) {
    id = SelectAccount(*db, username, userfrom);
    if (!id) return -2;
  }
  // Only found ids are cached; a remembered 0 would be wrong as soon as the name is registered.
  // The key is `username`, not `lookup`, since the cache is asked with the plain name above.
  if (cache != nullptr && *id > 0) cache->Register(username, userfrom, static_cast<uint64_t>(*id));
  return *id;
}

// The order decides what a refusal costs: up to the phone risk nothing has been written by this
// function, and from the insert into `sensitive.tids` on, every failure uses up an id. Nothing
// after the commit returns an error.
std::expected<std::map<std::string, std::string>, lib::Error> Register(
    shared::db::Database* db, const PhoneRisk& risk, const OperationLock* names,
    userCacheAgent* cache, shared::db::SBValues& values, int64_t money) {
  if (!db) return std::unexpected(lib::Error("main database not opened"));
  const std::string devicecode = values.GetString("devicecode");
  if (!devicecode.empty()) {
    auto row = shared::db::Select("addtime")
                   ->DB(db)
                   ->From("tblocklistdevice")
                   ->Where("devicecode=?")
                   ->QueryOne({devicecode});
    if (!row) return std::unexpected(row.error());
    // The row's existence is what blocks the device; `addtime` is selected but not looked at.
    if (!row->empty()) {
      shared::xlog::Warnf("limited device: %s", devicecode);
      return std::unexpected(lib::Error("limited device"));
    }
  }
  const std::string username = values.GetString("username");
  if (username.empty()) return std::unexpected(lib::Error("username is empty"));
  const int64_t userfrom = values.GetInt("userfrom");
  // Held until the account row is committed (or not): no other instance makes this name meanwhile.
  NameLock name_lock;
  if (!name_lock.Take(names, userfrom, username)) {
    return std::unexpected(lib::Error("user was exist"));
  }
  // The lock comes before this lookup, or two calls could both find the name free. Any non-zero
  // answer refuses: an id, the key error, and also -2, so a failed lookup is reported as a taken
  // name and creates nothing.
  if (const int64_t found = IsRegistered(db, cache, username, userfrom); found != 0) {
    return std::unexpected(
        lib::Error(std::string(found == kNoSensitiveKey ? kNoSensitiveKeyText : "user was exist")));
  }

  std::string phone;
  // Read once, so the check here and the danger record after the commit follow the same setting
  // even if the configuration changes meanwhile.
  const bool check_risk = cfg::Data()->Server.AutoCheckRisk;
  int64_t level = 0;
  double score = 0;
  if (shared::utils::IsMobileNum(username)) {
    phone = username;
    if (check_risk) {
      auto risked = risk.RiskLevelPhone(phone);
      if (!risked) {
        return std::unexpected(
            Errorf("failed to check risk score of phone: %s", risked.error().text()));
      }
      level = risked->first;
      score = risked->second;
      // Level 2 ends the registration before an id is taken; level 1 lets it go on and is recorded
      // after the commit.
      if (level == 2) return std::unexpected(lib::Error("注册受限"));
    }
  }

  // Inserting NULL lets the auto-increment column hand out the next id. It runs outside the
  // transaction, so a later rollback does not return the id, and it needs no second connection
  // while the transaction holds one.
  auto tid = db->Exec("INSERT INTO sensitive.tids VALUES (NULL)");
  if (!tid)
    return std::unexpected(Errorf("[Register] failed to get userid: %s", tid.error().text()));
  const int64_t userid = tid->last_insert_id;
  if (userid <= 0) {
    return std::unexpected(Errorf("[Register] failed to get userid (%d): %s", userid, ""));
  }

  auto tx = db->Begin();
  if (!tx) return std::unexpected(lib::Error("[Register] failed to begin transaction"));
  // Every way out below rolls back unless the commit ran (the Tx does so when destroyed).
  const std::string regtime = KovoTime(std::chrono::system_clock::now());
  // Password gets the fixed text "0x0" here; the decoded password goes only into
  // `sensitive.accounts`. A new user starts with the registration time as LastLoginOutTime.
  auto main = (*tx)->Exec(
      "INSERT INTO tusertable (ID, NickName, Password, Money, Sex, AvatarID, LastLoginOutTime, "
      "AvatarImg, VIPValue, devicecode, app_id, channel_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      {userid, values.GetString("nickname"), "0x0", money, values.GetInt("sex"),
       values.GetInt("avatarid"), regtime, NullIfEmpty(values.GetString("avatarimg")), 0,
       NullIfEmpty(devicecode), values.GetInt("app_id"), values.GetInt("channel_id")});
  if (!main) {
    return std::unexpected(
        Errorf("[Register] failed to insert main table: %s", main.error().text()));
  }

  std::map<std::string, std::string> result;
  const std::string idcard = values.GetString("idcard");
  if (!idcard.empty()) {
    // Must run before the extension insert, which reads "city" back from `values`. The card
    // replaces a city the caller gave: "44030119900101123X" gives "440301".
    const std::string city = FirstChars(idcard, 6);
    values.Add("city", city);
    result["city"] = city;
  }
  const int64_t ip = values.GetInt64("ip");
  // Keeps the low 32 bits and reads them as signed: 3232235777 becomes 3232235777 - 4294967296 =
  // -1062731519.
  const int32_t regip = static_cast<int32_t>(static_cast<uint32_t>(ip));
  auto ex = (*tx)->Exec(
      "INSERT INTO tusertableex (UserID, RegDate, RegIP, SpreadID, IDCard, MobilePhone, "
      "RealName, City, FirstMobilePhone, HomePage) VALUES (?,?,?,?,?,?,?,?,?,?)",
      {userid, regtime, regip, values.GetInt("spread_id"), NullIfEmpty(idcard), NullIfEmpty(phone),
       NullIfEmpty(values.GetString("realname")), NullIfEmpty(values.GetString("city")),
       NullIfEmpty(phone), NullIfEmpty(values.GetString("source"))});
  if (!ex) {
    return std::unexpected(
        Errorf("[Register] failed to insert extend table: %s", ex.error().text()));
  }

  // The entry leaves the caller's map, which is logged after the registration.
  const std::string hex = values.GetString("password");
  values.Del("password");
  auto password = DecodeHexPassword(hex);
  // By now an id is taken and two rows are inserted; leaving here rolls the rows back, but the id
  // stays used.
  if (!password) return std::unexpected(lib::Error("[Register] failed to coding password"));
  auto account = (*tx)->Exec(
      "INSERT INTO sensitive.accounts (userid, username, userfrom, password, devcode, app_id, "
      "channel_id) VALUES (?,?,?,?,?,?,?)",
      {userid, username, userfrom, Arg::Bytes(std::move(*password)), NullIfEmpty(devicecode),
       values.GetInt("app_id"), values.GetInt("channel_id")});
  if (!account) {
    return std::unexpected(Errorf("failed to insert account: %s", account.error().text()));
  }
  // From here on the user exists, so later failures are logged or ignored and the caller still
  // gets the result.
  if (auto done = (*tx)->Commit(); !done) {
    return std::unexpected(Errorf("[Register] failed to commit: %s", done.error().text()));
  }

  const int64_t spread_id = values.GetInt("spread_id");
  // Zero or less means no inviter.
  if (spread_id > 0) {
    auto rel = AddUserRelation(db, static_cast<uint64_t>(userid), static_cast<uint64_t>(spread_id),
                               {"register"});
    if (!rel) shared::xlog::Errorf("%s", rel.error().text());
  }
  result["userid"] = std::to_string(userid);
  result["regtime"] = regtime;
  result["username"] = username;
  result["nickname"] = values.GetString("nickname");
  result["idcard"] = idcard;
  result["sex"] = values.GetString("sex");
  // The danger record needs the new id, so it cannot be written where the risk is checked.
  if (!phone.empty() && check_risk && level == 1) {
    auto danger = risk.insertUpdateSAFData(static_cast<uint64_t>(userid), phone, score);
    if (!danger) shared::xlog::Errorf("%s", danger.error().text());
  }
  // Cached last, so the cache never gets an id whose rows were not committed. A failed write is
  // ignored: the next lookup falls back to the database.
  if (cache) (void)cache->Register(username, userfrom, static_cast<uint64_t>(userid));
  return result;
}

// Keeps the user id and changes only name, password and userfrom of the account row, so rows
// stored under that id stay with the user.
std::expected<void, lib::Error> Activate(shared::db::Database* db, const OperationLock* names,
                                         userCacheAgent* cache, uint64_t userid,
                                         const std::string& username, const std::string& password,
                                         const std::string& idcard, const std::string& phone,
                                         int64_t userfrom) {
  if (!db) {
    return std::unexpected(
        Errorf("[Activate] SQL exec error: %s (userid: %d)", "main database not opened", userid));
  }
  // The name read here is used again in the update's WHERE, which is how a change in between is
  // noticed.
  auto guest = shared::db::Select("id, username")
                   ->DB(db)
                   ->From("sensitive.accounts")
                   ->Where("userid=? AND userfrom=1")
                   ->QueryOne({userid});
  if (!guest) {
    return std::unexpected(
        Errorf("[Activate] SQL exec error: %s (userid: %d)", guest.error().text(), userid));
  }
  if (guest->empty()) return std::unexpected(Errorf("no guest account, userid: %d", userid));
  // Resolved before the lock and the lookup, so that both cover the same name and userfrom that
  // the update writes.
  if (userfrom == 0) userfrom = cfg::Data()->Server.DefaultUserFrom;
  // Both checks run before the transaction holds its connection: the lookup needs one of its
  // own, and a pool of one would wait for ever.
  auto bytes = DecodeHexPassword(password);
  if (!bytes) return std::unexpected(lib::Error("[Activate] failed to coding password"));
  NameLock name_lock;  // until the renamed account is committed (or not)
  if (!name_lock.Take(names, userfrom, username)) {
    return std::unexpected(lib::Error("username was exist"));
  }
  if (const int64_t found = IsRegistered(db, cache, username, userfrom); found != 0) {
    return std::unexpected(lib::Error(
        std::string(found == kNoSensitiveKey ? kNoSensitiveKeyText : "username was exist")));
  }

  auto tx = db->Begin();
  if (!tx) return std::unexpected(lib::Error("[Activate] failed to begin transaction"));
  // Matches only while the row still has the name read above and userfrom 1; of two activations of
  // one guest, the later finds no row.
  auto account = (*tx)->Exec(
      "UPDATE sensitive.accounts SET username=?, password=?, userfrom=? WHERE userid=? AND "
      "username=? AND userfrom=1",
      {username, Arg::Bytes(std::move(*bytes)), userfrom, userid, guest->Get("username")});
  if (!account) {
    return std::unexpected(
        Errorf("[Activate] failed to update %s: %s", "sensitive.accounts", account.error().text()));
  }
  // The guest account was renamed or removed since it was read: nothing was activated.
  if (account->rows_affected == 0) {
    return std::unexpected(Errorf("no guest account, userid: %d", userid));
  }
  // Only an error counts here, not the number of rows: a user without an extension row is still
  // activated.
  auto ex = (*tx)->Exec(
      "UPDATE tusertableex SET IDCard=?, MobilePhone=?, FirstMobilePhone=? WHERE UserID=?",
      {NullIfEmpty(idcard), NullIfEmpty(phone), NullIfEmpty(phone), userid});
  if (!ex) {
    return std::unexpected(
        Errorf("[Activate] failed to update %s: %s", "tusertableex", ex.error().text()));
  }
  if (auto done = (*tx)->Commit(); !done) {
    return std::unexpected(Errorf("[Activate] failed to commit: %s", done.error().text()));
  }
  return {};
}

// Stops at the first failing table; a main-table change made before an extension failure stays.
std::expected<void, lib::Error> UpdateUserData(shared::db::Database* db, uint64_t userid,
                                               const shared::db::SBValues& main,
                                               const shared::db::SBValues& ex) {
  const struct {
    const char* table;
    const char* where;
    const shared::db::SBValues& values;
  } steps[] = {{"tusertable", "ID=?", main}, {"tusertableex", "UserID=?", ex}};
  for (const auto& step : steps) {
    // Skipped before the database is tested, so two empty maps succeed even when it is null.
    if (step.values.empty()) continue;
    if (!db) {
      return std::unexpected(Errorf("[UpdateUserData] failed to update %s: [%d] %s", step.table, 0,
                                    "main database not opened"));
    }
    auto res = shared::db::Update()
                   ->DB(db)
                   ->Table(step.table)
                   ->Value(step.values)
                   ->Where(step.where)
                   ->Exec({userid});
    if (res.Err) {
      return std::unexpected(Errorf("[UpdateUserData] failed to update %s: [%d] %s", step.table,
                                    res.Code, res.Err->text()));
    }
  }
  return {};
}

std::expected<void, lib::Error> UpdateUserProfile(shared::db::Database* db, uint64_t userid,
                                                  const std::string& url) {
  if (!db) {
    return std::unexpected(Errorf("[UpdateUserProfile] failed to update %s: [%d] %s",
                                  "tuserinfotable", 0, "main database not opened"));
  }
  // One statement inserts the row or, when the key is a duplicate, replaces only the photo, so no
  // read is needed first and a second call leaves one row.
  auto res = shared::db::InsertUpdate()
                 ->DB(db)
                 ->Table("tuserinfotable")
                 ->AddValue("UserID", userid)
                 ->AddValue("ProfilePhotoUrl", url)
                 ->AddDuplicateUpdateValue("ProfilePhotoUrl", url)
                 ->Exec();
  if (res.Err) {
    return std::unexpected(Errorf("[UpdateUserProfile] failed to update %s: [%d] %s",
                                  "tuserinfotable", res.Code, res.Err->text()));
  }
  return {};
}

std::expected<void, lib::Error> AddUserRelation(shared::db::Database* db, uint64_t userid,
                                                uint64_t friendid,
                                                const std::vector<std::string>& event) {
  if (!db) {
    return std::unexpected(
        Errorf("failed to insert user relation data: %s", "main database not opened"));
  }
  // The insert ignores duplicates: a pair already recorded keeps its first event and the call
  // still succeeds. Without an event, or with several, the empty text is stored, since the column
  // takes one: {"a", "b"} gives "".
  auto res = shared::db::Insert(true)
                 ->DB(db)
                 ->Table("user_relation")
                 ->AddValue("userid", userid)
                 ->AddValue("friendid", friendid)
                 ->AddValue("event", event.size() == 1 ? event[0] : std::string())
                 ->Exec();
  if (res.Err) {
    return std::unexpected(Errorf("failed to insert user relation data: %s", res.Err->text()));
  }
  return {};
}

int64_t IsRegisteredMethod(const Lookup& users, std::string username, int64_t userfrom) {
  return IsRegistered(users.main(), users.ActiveCache(), username, userfrom);
}

std::expected<void, lib::Error> AddUserRelationMethod(shared::db::Database* main, uint64_t userid,
                                                      uint64_t friendid,
                                                      lib::hprose::Rest<std::string> event) {
  return AddUserRelation(main, userid, friendid, event.values);
}

}  // namespace kovo::user
