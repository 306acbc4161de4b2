/*
 * Manages the login accounts kept in sensitive.accounts: passwords, names, bans, additions,
 * removals and WeChat bindings. The writing methods change the database first; the name cache and
 * the Kafka events follow only when that has succeeded, so a failed statement is never announced.
 * Username and AddAccount hold a NameLock from the duplicate check to the write, which keeps two
 * claims on one name apart. The methods for all accounts of a user loop over those for a single
 * one, and the free functions at the end resolve a user or turn a count and error into one result.
 */
#include "internal/pkg/user/accounts.h"

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/errors.h"
#include "internal/pkg/user/lock.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/register.h"
#include "internal/pkg/user/wechat.h"
#include "lib/gofmt/gofmt.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using shared::db::Database;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", without the quoted form when not printable.
std::string RuneText(unsigned char c) {
  std::string out = lib::gofmt::Sprintf("U+%04X", static_cast<int64_t>(c));
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return out;
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // From 0x80 up the byte is taken as a code point, so its quoted form needs two UTF-8 bytes:
    // 0xe9 becomes 0xc3 0xa9.
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out + " '" + ch + "'";
}

lib::Error InvalidByte(unsigned char c) {
  return lib::Error("encoding/hex: invalid byte: " + RuneText(c));
}

// Equal length and bytes, in time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// "[%d] %s" of a statement failure; the code stays 0.
std::string CodeText(const lib::Error& err) {
  return lib::gofmt::Sprintf("[%d] %s", int64_t{0}, err.text());
}

}  // namespace

std::expected<std::string, lib::Error> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // j stands on the second digit of a pair and hex[j - 1] is the first: "4a" gives 4 << 4 | 10,
  // which is 0x4a. An empty text skips the loop and decodes to empty bytes.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    const int hi = HexValue(static_cast<unsigned char>(hex[j - 1]));
    if (hi < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(hex[j - 1])));
    const int lo = HexValue(static_cast<unsigned char>(hex[j]));
    if (lo < 0) return std::unexpected(InvalidByte(static_cast<unsigned char>(hex[j])));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // After the loop j - 1 is the index of the unpaired digit. A bad byte is reported ahead of the
  // odd length: "abg" names the g, "abc" gets the odd length error. The bytes decoded so far are
  // dropped in both cases.
  if (hex.size() % 2 == 1) {
    if (HexValue(static_cast<unsigned char>(hex[j - 1])) < 0) {
      return std::unexpected(InvalidByte(static_cast<unsigned char>(hex[j - 1])));
    }
    return std::unexpected(lib::Error("encoding/hex: odd length hex string"));
  }
  return out;
}

Accounts::Accounts(Database* main, userCacheAgent* cache, const OperationLock* names,
                   const KafkaWriter& kafka, const WechatLoginCache* wechat,
                   platformsdk::handler::Engine* platform, Options options)
    : main_(main),
      cache_(cache),
      names_(names),
      kafka_(kafka),
      wechat_(wechat),
      platform_(platform),
      options_(std::move(options)) {}

std::expected<Database*, lib::Error> Accounts::DB() const {
  if (main_ == nullptr) return std::unexpected(lib::Error("sql: database is closed"));
  return main_;
}

int64_t Accounts::DefaultUserFrom() const {
  auto config = cfg::Data();
  return config ? config->Server.DefaultUserFrom : int64_t{0};
}

// Null means work without the cache, whether none was given or the config switches it off. The
// switch is read on each call, so callers ask for the pointer where they use it.
userCacheAgent* Accounts::Cache() const {
  if (cache_ == nullptr || !cfg::Data()->Server.EnableUserCache) return nullptr;
  return cache_;
}

// Both callers sort the result into three: kNoSensitiveKey is an error of its own and is tested
// first, a value above 0 means the name is taken, and the rest counts as free. An is_registered
// set in the options replaces the lookup entirely.
int64_t Accounts::Registration(const std::string& name, int64_t userfrom) const {
  if (options_.is_registered) return options_.is_registered(name, userfrom);
  return IsRegistered(main_, Cache(), name, userfrom);
}

// An update_type set in the options takes over and gets the parameters without is_tolvane, which
// is added only on the road to the platform. There it is "0" when DBBrandID is 1, else "1".
std::expected<void, lib::Error> Accounts::UpdateType(const User& u, APIReqParams params) const {
  if (options_.update_type) return options_.update_type(u, std::move(params));
  params.Set("is_tolvane", cfg::Data()->Server.DBBrandID == 1 ? "0" : "1");
  if (platform_ == nullptr) return std::unexpected(lib::Error("[/user/changetype] api not exist"));
  auto r = platform_->Call("/user/changetype", params.params());
  if (r.err) return std::unexpected(*r.err);
  return {};
}

// Reads only the account under the default userfrom, the same one password() writes to. The
// password comes back as the column's bytes, not as hex. PasswordByOld takes an empty username to
// mean that there is no such account.
std::expected<std::pair<std::string, std::string>, lib::Error> Accounts::getAccountPassword(
    uint64_t userid) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto row = (*db)->SelectOne(
      "SELECT username, password FROM sensitive.accounts WHERE userid=? AND userfrom=? LIMIT 1",
      {userid, DefaultUserFrom()});
  if (!row) return std::unexpected(row.error());
  return std::pair{row->Get("username"), row->Get("password")};
}

// Returns "ok" or a text that says what failed. The username is read first because the platform
// and the event both carry it, and new_hex is decoded before the UPDATE, so an unreadable password
// changes nothing. The column gets the decoded bytes, while the platform gets the hex text as it
// came.
std::string Accounts::password(const User& u, std::string_view new_hex) const {
  auto db = DB();
  if (!db) return lib::gofmt::Sprintf("用户名查询失败: %s", db.error().text());
  const int64_t userfrom = DefaultUserFrom();
  auto row = (*db)->SelectOne(
      "SELECT username FROM sensitive.accounts WHERE userid=? AND userfrom=? LIMIT 1",
      {u.ID, userfrom});
  if (!row) return lib::gofmt::Sprintf("用户名查询失败: %s", row.error().text());
  if (row->empty()) return "用户名为空";
  const std::string username = row->Get("username");
  auto bytes = HexDecode(new_hex);
  if (!bytes) return lib::gofmt::Sprintf("密码转换失败: %s", bytes.error().text());
  auto updated =
      (*db)->Update("UPDATE sensitive.accounts SET password=? WHERE userid=? AND userfrom=?",
                    {shared::db::Arg::Bytes(*bytes), u.ID, userfrom});
  if (!updated) {
    shared::xlog::Errorf("登录密码修改失败: [%d] %s", int64_t{0}, updated.error().text());
    return CodeText(updated.error());
  }
  // Only a user with login data and a nonzero ID in it is reported to the platform. The new
  // password is already stored by now; if the platform refuses, its text becomes the result and
  // the event below is not sent.
  if (u.LoginData && u.LoginData->ID != 0) {
    APIReqParams params;
    params.Set("id", std::to_string(u.ID));
    params.Set("username", username);
    params.Set("userfrom", std::to_string(userfrom));
    params.Set("psw", std::string(new_hex));
    auto told = UpdateType(u, std::move(params));
    if (!told) return told.error().text();
  }
  kafka_.SendKovo("Password", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(u.ID);
    k.Username = username;
    k.UserFrom = userfrom;
  });
  return "ok";
}

std::string Accounts::Password(const User& u, std::string_view new_hex) const {
  return password(u, new_hex);
}

std::string Accounts::PasswordByOld(const User& u, std::string_view old_hex,
                                    std::string_view new_hex) const {
  auto stored = getAccountPassword(u.ID);
  if (!stored) return stored.error().text();
  if (stored->first.empty()) return "user not exist";
  // The stored bytes go through UpperHex and are compared as text, so the letter case of old_hex
  // counts: a stored byte 0xab matches "AB" but not "ab".
  if (!ConstantTimeEqual(UpperHex(stored->second), old_hex)) return "old password error";
  // Without login data: the platform is never told on this road.
  User offline = u;
  offline.LoginData.reset();
  return password(offline, new_hex);
}

// The account is picked by the caller's userfrom, not by the default that password() uses. A name
// held by another claim's lock and a name found in use get the same answer, so a caller cannot
// tell a passing refusal from a lasting one.
std::string Accounts::Username(User& u, int64_t userfrom, const std::string& name) const {
  NameLock name_lock;  // from the duplicate check until the rename is written
  if (!name_lock.Take(names_, userfrom, name)) return "account has been exist";
  const int64_t found = Registration(name, userfrom);
  if (found == kNoSensitiveKey) return std::string(kNoSensitiveKeyText);
  if (found > 0) return "account has been exist";
  auto db = DB();
  if (!db) return db.error().text();
  auto row = (*db)->SelectOne(
      "SELECT username FROM sensitive.accounts WHERE userid=? AND userfrom=? LIMIT 1",
      {u.ID, userfrom});
  if (!row) return row.error().text();
  const std::string old_name = row->Get("username");
  if (old_name.empty()) return "current username not exist";
  auto changed =
      (*db)->Update("UPDATE sensitive.accounts SET username=? WHERE userid=? AND userfrom=?",
                    {name, u.ID, userfrom});
  if (!changed) {
    shared::xlog::Errorf("账号修改失败: [%d] %s", int64_t{0}, changed.error().text());
    return CodeText(changed.error());
  }
  // The same name written again changes nothing: nothing to tell anyone.
  if (*changed == 0) return "ok";
  // Both names are handled under the same userfrom: the old one is taken out and the new one
  // entered. Without the first step the cache would go on listing a name that this account no
  // longer has.
  if (userCacheAgent* cache = Cache()) {
    cache->SetInfo(u);
    cache->CancelRegister(old_name, userfrom);
    cache->Register(name, userfrom, u.ID);
  }
  // The rename stands by this point; an error here is returned as the result and the event is not
  // sent.
  if (wechat_ != nullptr) {
    if (auto del = wechat_->DeleteLoginWechatOpenIDCache(u.ID); !del) return del.error().text();
  }
  kafka_.SendKovo("Username", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(u.ID);
    k.OldUsername = old_name;
    k.Username = name;
    k.UserFrom = userfrom;
  });
  return "ok";
}

std::expected<std::vector<AccountRow>, lib::Error> Accounts::GetAccounts(uint64_t userid) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Select(
      "SELECT id, userid, username, userfrom, addtime, userstate, devcode AS devicecode, "
      "ClosureExpire, app_id, channel_id FROM sensitive.accounts WHERE userid=?",
      {userid});
  if (!rows) return std::unexpected(rows.error());
  std::vector<AccountRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.emplace_back(r.fields().begin(), r.fields().end());
  return out;
}

// name_lock is declared before tx, so on an early return the unfinished transaction is destroyed
// first and the name is let go after it. The duplicate check and the decoding of the password come
// before Begin, so a refusal there opens no transaction.
std::expected<void, lib::Error> Accounts::AddAccount(uint64_t userid, const std::string& username,
                                                     const std::string& password_hex,
                                                     int64_t userfrom, int64_t app_id,
                                                     int64_t channel_id,
                                                     const std::string& devcode) const {
  NameLock name_lock;  // from the duplicate check until the account row is committed (or not)
  if (!name_lock.Take(names_, userfrom, username)) {
    return std::unexpected(lib::Error("account has been exist"));
  }
  // A failed lookup counts as free; a phone-shaped name that cannot be looked up without the
  // key fails.
  const int64_t found = Registration(username, userfrom);
  if (found == kNoSensitiveKey) {
    return std::unexpected(lib::Error(std::string(kNoSensitiveKeyText)));
  }
  if (found > 0) return std::unexpected(lib::Error("account has been exist"));
  std::optional<std::string> password;
  // An empty password_hex means an account without a password: the INSERT then leaves the column
  // out instead of storing empty bytes.
  if (!password_hex.empty()) {
    auto bytes = HexDecode(password_hex);
    if (!bytes) {
      return std::unexpected(
          lib::Error(lib::gofmt::Sprintf("failed to parse password: %s", bytes.error().text())));
    }
    password = std::move(*bytes);
  }
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  std::expected<int64_t, lib::Error> inserted;
  if (password) {
    inserted = (*tx)->Insert(
        "INSERT INTO sensitive.accounts (userid, username, userfrom, devcode, app_id, channel_id, "
        "password) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {userid, username, userfrom, devcode, app_id, channel_id,
         shared::db::Arg::Bytes(*password)});
  } else {
    inserted = (*tx)->Insert(
        "INSERT INTO sensitive.accounts (userid, username, userfrom, devcode, app_id, channel_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {userid, username, userfrom, devcode, app_id, channel_id});
  }
  if (!inserted) return std::unexpected(inserted.error());
  // A username that is a mobile number is also recorded as the user's phone. Both writes share the
  // transaction, so a failure here returns without Commit and the account row is not kept either.
  if (shared::utils::IsMobileNum(username)) {
    auto phone =
        (*tx)->Update("UPDATE tusertableex SET MobilePhone=? WHERE UserID=?", {username, userid});
    if (!phone) {
      return std::unexpected(
          lib::Error(lib::gofmt::Sprintf("failed to update extable: %s", phone.error().text())));
    }
  }
  if (auto ok = (*tx)->Commit(); !ok) return std::unexpected(ok.error());
  if (userCacheAgent* cache = Cache()) cache->Register(username, userfrom, userid);
  kafka_.SendKovo("AddAccount", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(userid);
    k.Username = username;
    k.UserFrom = userfrom;
    k.DevCode = devcode;
    k.AppID = app_id;
    k.ChannelID = channel_id;
  });
  return {};
}

std::expected<void, lib::Error> Accounts::DelAccount(uint64_t userid, const std::string& username,
                                                     int64_t userfrom) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto deleted =
      (*db)->Delete("DELETE FROM sensitive.accounts WHERE userid=? AND username=? AND userfrom=?",
                    {userid, username, userfrom});
  if (!deleted) return std::unexpected(deleted.error());
  // The phone is given up only while it still equals the name being removed; a user who has since
  // stored another number keeps it. The column gets the text "unbind", not null.
  if (shared::utils::IsMobileNum(username)) {
    auto phone =
        (*db)->Update("UPDATE tusertableex SET MobilePhone=? WHERE UserID=? AND MobilePhone=?",
                      {"unbind", userid, username});
    if (!phone) {
      return std::unexpected(
          lib::Error(lib::gofmt::Sprintf("failed to update extable: %s", phone.error().text())));
    }
  }
  if (userCacheAgent* cache = Cache()) cache->CancelRegister(username, userfrom);
  kafka_.SendKovo("DelAccount", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(userid);
    k.Username = username;
    k.UserFrom = userfrom;
  });
  return {};
}

std::expected<void, lib::Error> Accounts::BanAccount(uint64_t userid, const std::string& username,
                                                     int64_t userfrom, int64_t state,
                                                     const std::string& expire,
                                                     const std::string& cause) const {
  // Negative states are the bans: BanAllAccounts selects userstate>=0 as still open, and
  // UnbanAccount writes 0. So -1 passes, while 0 is refused before any statement runs.
  if (state >= 0) return std::unexpected(ErrInvalidBanState);
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  shared::db::Arg expire_arg = expire.empty() ? shared::db::Arg() : shared::db::Arg(expire);
  auto updated = (*db)->Update(
      "UPDATE sensitive.accounts SET userstate=?, ClosureExpire=? "
      "WHERE userid=? AND username=? AND userfrom=?",
      {state, expire_arg, userid, username, userfrom});
  if (!updated) return std::unexpected(updated.error());
  if (userCacheAgent* cache = Cache()) cache->CancelRegister(username, userfrom);
  kafka_.SendKovo("BanAccount", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(userid);
    k.Username = username;
    k.UserFrom = userfrom;
    k.State = state;
    k.Expire = expire;
    k.Cause = cause;
  });
  return {};
}

std::pair<int64_t, std::expected<void, lib::Error>> Accounts::BanAllAccounts(
    uint64_t userid, int64_t state, const std::string& expire, const std::string& cause) const {
  auto db = DB();
  if (!db) return {0, std::unexpected(db.error())};
  // Accounts already banned are passed over, so their state and expiry stay as they were and they
  // do not count in n.
  auto rows = (*db)->Select(
      "SELECT userid, username, userfrom FROM sensitive.accounts WHERE userid=? AND userstate>=0",
      {userid});
  if (!rows) return {0, std::unexpected(rows.error())};
  int64_t n = 0;
  for (const auto& r : *rows) {
    auto ok = BanAccount(userid, r.Get("username"), r.GetInt64("userfrom"), state, expire, cause);
    // Each ban stands by itself. If the third of five accounts fails, the result is 2 with the
    // error: the first two stay banned and the last two are not tried.
    if (!ok) return {n, std::unexpected(ok.error())};
    ++n;
  }
  return {n, {}};
}

std::expected<void, lib::Error> Accounts::UnbanAccount(uint64_t userid, const std::string& username,
                                                       int64_t userfrom) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto updated = (*db)->Update(
      "UPDATE sensitive.accounts SET userstate=0 WHERE userid=? AND username=? AND userfrom=?",
      {userid, username, userfrom});
  if (!updated) return std::unexpected(updated.error());
  if (userCacheAgent* cache = Cache()) {
    // Only a name that is an account of this user may point at the user.
    auto row = (*db)->SelectOne(
        "SELECT id FROM sensitive.accounts WHERE userid=? AND username=? AND userfrom=? LIMIT 1",
        {userid, username, userfrom});
    // The unban is already stored, so a failed lookup is logged and does not fail the call; the
    // name is just not entered in the cache. An empty row means that the user has no such account.
    if (!row) {
      shared::xlog::Errorf("[UnbanAccount] %s", row.error().text());
    } else if (!row->empty()) {
      cache->Register(username, userfrom, userid);
    }
  }
  kafka_.SendKovo("UnbanAccount", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(userid);
    k.Username = username;
    k.UserFrom = userfrom;
  });
  return {};
}

std::pair<int64_t, std::expected<void, lib::Error>> Accounts::UnbanAllAccounts(
    uint64_t userid, const std::vector<int64_t>& states) const {
  auto db = DB();
  if (!db) return {0, std::unexpected(db.error())};
  auto rows = (*db)->Select(
      "SELECT userid, username, userfrom, userstate FROM sensitive.accounts WHERE userid=?",
      {userid});
  if (!rows) return {0, std::unexpected(rows.error())};
  int64_t n = 0;
  for (const auto& r : *rows) {
    // A single state names the accounts to leave alone, not the ones to unban: with {-2}, accounts
    // in states 0, -1 and -2 give two unbans and a count of 2. With no state, or with two or more,
    // this test is off and each account of the user goes through UnbanAccount.
    if (states.size() == 1 && r.GetInt64("userstate") == states[0]) continue;
    auto ok = UnbanAccount(userid, r.Get("username"), r.GetInt64("userfrom"));
    if (!ok) return {n, std::unexpected(ok.error())};
    ++n;
  }
  return {n, {}};
}

// The result tells who held the unionid before the call: that user's id, which may be this very
// user's, or 0 when this call did the binding. There are three roads: the unionid is bound and
// nothing is written; the user has a row and its unionid is replaced; or neither holds, and the
// rows of a first binding are made.
std::expected<uint64_t, lib::Error> Accounts::LinkWechatUnique(
    uint64_t userid, const std::string& openid, const std::string& unionid, int64_t userfrom,
    int64_t app_id, int64_t channel_id, const std::string& devcode) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto bound = (*db)->SelectOne(
      "SELECT userid FROM sensitive.wechat_unique WHERE unionid=? LIMIT 1", {unionid});
  if (!bound) return std::unexpected(bound.error());
  if (!bound->empty()) return bound->GetUint64("userid");
  auto own = (*db)->SelectOne("SELECT userid FROM sensitive.wechat_unique WHERE userid=? LIMIT 1",
                              {userid});
  if (!own) return std::unexpected(own.error());
  // A user who was unlinked comes this way too, as UnlinkWechatUnique keeps the row. The account
  // and third-party rows are not touched, and no event is sent.
  if (!own->empty()) {
    auto replaced = (*db)->Update("UPDATE sensitive.wechat_unique SET unionid=? WHERE userid=?",
                                  {unionid, userid});
    if (!replaced) {
      shared::xlog::Errorf("update wechat_union err:%v, unionid:%s, userid:%d",
                           replaced.error().text(), unionid, userid);
      return std::unexpected(replaced.error());
    }
    return uint64_t{0};
  }
  // A first binding: the binding, its account and its third-party row stand or fall together.
  auto tx = (*db)->Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = (*tx)->Insert("INSERT INTO sensitive.wechat_unique (userid, unionid) VALUES (?, ?)",
                              {userid, unionid});
      !ok) {
    return std::unexpected(ok.error());
  }
  // The insert yields the id of the new account row, which the thirdpart row below stores as
  // accountid, so these two cannot change places. The account gets no password.
  auto account = (*tx)->Insert(
      "INSERT INTO sensitive.accounts (userid, username, userfrom, devcode, app_id, channel_id) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {userid, "wx" + shared::utils::Md5Sum(openid), userfrom, devcode, app_id, channel_id});
  if (!account) return std::unexpected(account.error());
  if (auto ok = (*tx)->Insert("INSERT INTO sensitive.thirdpart (accountid, userid, openid, "
                              "unionid) VALUES (?, ?, ?, ?)",
                              {*account, userid, openid, unionid});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = (*tx)->Commit(); !ok) return std::unexpected(ok.error());
  kafka_.SendKovo("LinkWechatUnique", [&](Kovo& k) {
    k.UserID = static_cast<int64_t>(userid);
    k.Openid = openid;
    k.Unionid = unionid;
    k.UserFrom = userfrom;
    k.AppID = app_id;
    k.ChannelID = channel_id;
    k.DevCode = devcode;
  });
  return uint64_t{0};
}

// The row is kept and its unionid is altered: "u1" becomes "#@_u1", so LinkWechatUnique no longer
// finds "u1" as bound and can give it to another user. A second call puts the prefix on again. The
// user's accounts stay.
std::expected<void, lib::Error> Accounts::UnlinkWechatUnique(uint64_t userid) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto ok = (*db)->Exec(
      "UPDATE sensitive.wechat_unique SET unionid=CONCAT('#@_', unionid) WHERE userid=?", {userid});
  if (!ok) return std::unexpected(ok.error());
  kafka_.SendKovo("UnlinkWechatUnique", [&](Kovo& k) { k.UserID = static_cast<int64_t>(userid); });
  return {};
}

std::expected<uint64_t, lib::Error> Accounts::GetUserIDByUsername(const std::string& username,
                                                                  int64_t userfrom) const {
  auto db = DB();
  if (!db) return std::unexpected(db.error());
  auto row = (*db)->SelectOne(
      "SELECT userid FROM sensitive.accounts WHERE username=? AND userfrom=? LIMIT 1",
      {username, userfrom});
  // Only a failed query is an error. A name without an account goes on to the next line, where the
  // result is what GetUint64 gives for an empty row.
  if (!row) return std::unexpected(row.error());
  return row->GetUint64("userid");
}

// The user is looked up past the cache. The login data of the user found here decides in
// password() whether the platform is told.
std::string PasswordMethod(const Lookup& users, const Accounts& accounts,
                           const lib::hprose::Value& user, std::string pass,
                           lib::hprose::Context& ctx) {
  auto u = users.WithoutCache(ctx, user);
  if (!u) return "user not exist";
  return accounts.Password(*u, pass);
}

std::string PasswordByOldMethod(const Lookup& users, const Accounts& accounts,
                                const lib::hprose::Value& user, std::string old_pass,
                                std::string new_pass, lib::hprose::Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return accounts.PasswordByOld(*u, old_pass, new_pass);
}

std::string UsernameMethod(const Lookup& users, const Accounts& accounts,
                           const lib::hprose::Value& user, int64_t userfrom, std::string username,
                           lib::hprose::Context& ctx) {
  auto u = users.Get(ctx, user, {true});
  if (!u) return "user not exist";
  return accounts.Username(*u, userfrom, username);
}

std::expected<int64_t, lib::Error> BanAllAccountsMethod(const Accounts& accounts, uint64_t userid,
                                                        int64_t state, std::string expire,
                                                        std::string cause) {
  auto [n, err] = accounts.BanAllAccounts(userid, state, expire, cause);
  // err is an expected, so !err means failure, not success. The count is dropped then: the caller
  // sees only the error, although accounts banned before it stay banned.
  if (!err) return std::unexpected(err.error());
  return n;
}

// The states are the trailing arguments of the call. With none given the list is empty, and
// UnbanAllAccounts passes no account over.
std::expected<int64_t, lib::Error> UnbanAllAccountsMethod(const Accounts& accounts, uint64_t userid,
                                                          lib::hprose::Rest<int64_t> states) {
  auto [n, err] = accounts.UnbanAllAccounts(userid, states.values);
  if (!err) return std::unexpected(err.error());
  return n;
}

}  // namespace kovo::user
