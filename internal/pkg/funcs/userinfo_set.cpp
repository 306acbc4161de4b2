/*
 * Applies changes to a user's record, stores them and spreads them. SetUserInfo looks the user up
 * and runs each known parameter through its checker, which edits the found record and fills the
 * change sets together; it then writes the tables, sends the promotion update, informs the
 * platform and refreshes the cache. That order matters: a failed table write returns before the
 * promotion consumers, the platform or the cache learn of the change. SetUserApp, SetDevicecode
 * and SetUserTireTime skip the checkers and share UpdateMain.
 */
#include "internal/pkg/funcs/userinfo_set.h"

#include <cstdio>
#include <optional>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/funcs/promotion.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/lookup.h"
#include "internal/pkg/user/register.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/db/arg.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

using lib::hprose::Context;
using lib::hprose::Value;
using Kind = lib::hprose::Value::Kind;
using SyncData = platformsdk::handler::Params;

lib::Error NotText(const Value& v) {
  return lib::Error("interface conversion: interface {} is " +
                    (v.IsNull() ? std::string("nil") : v.GoTypeName()) + ", not string");
}

// A plain integer as its 64-bit pattern; none for any other kind.
std::optional<int64_t> PlainInteger(const Value& v) {
  if (v.kind() == Kind::kInt) return v.int_value();
  // A long wider than 64 bits yields nothing and so counts as no change.
  if (v.kind() == Kind::kLong && v.long_fits_64()) return v.int_value();
  return std::nullopt;
}

// The integer value rule: the number a value gives, or none for "no change".
std::optional<int64_t> checkIntDataChange(const Value& v, int64_t current) {
  // Plain integers are taken directly; text is parsed as an optional sign and decimal digits, so
  // "-12" gathers 12 and then negates it. Text that does not parse counts as 0, not as no change:
  // "12a", "+" or an overflowing number sets a nonzero current value to 0. Empty text, other kinds
  // and a value equal to the current one give none.
  std::optional<int64_t> taken = PlainInteger(v);
  if (!taken && v.IsText() && !v.text().empty()) {
    const std::string& s = v.text();
    int64_t n = 0;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    bool ok = i < s.size();
    for (; ok && i < s.size(); ++i) {
      // The sign is applied after the loop, so the digits must fit as a positive number:
      // "-9223372036854775808" overflows here and becomes 0.
      if (s[i] < '0' || s[i] > '9' || __builtin_mul_overflow(n, 10, &n) ||
          __builtin_add_overflow(n, s[i] - '0', &n)) {
        ok = false;
      }
    }
    taken = ok ? (s[0] == '-' ? -n : n) : 0;
  }
  if (!taken || *taken == current) return std::nullopt;
  return taken;
}

// Empty text is ignored, so a nickname cannot be cleared through this checker.
bool nicknameChecker(user::User& u, const Value& v, userChangeData& c) {
  if (!v.IsText() || v.text().empty() || v.text() == u.NickName) return false;
  u.NickName = v.text();
  c.main.Add("NickName", u.NickName);
  return true;
}

bool sexChecker(user::User& u, const Value& v, userChangeData& c) {
  auto n = checkIntDataChange(v, u.Sex);
  if (!n) return false;
  u.Sex = static_cast<int8_t>(*n);
  c.main.Add("Sex", u.Sex);
  c.promotion["sex"] = Value::Int(u.Sex);
  return true;
}

// Stricter than the other numeric checkers: text such as "5" is ignored, and a long must fit a
// signed 64-bit integer.
bool avatarIDChecker(user::User& u, const Value& v, userChangeData& c) {
  std::optional<int64_t> n;
  if (v.kind() == Kind::kInt) n = v.int_value();
  if (v.kind() == Kind::kLong && v.long_fits_int64()) n = v.int_value();
  if (!n || *n == u.AvatarID) return false;
  u.AvatarID = *n;
  c.main.Add("AvatarID", u.AvatarID);
  return true;
}

bool avatarURLChecker(user::User& u, const Value& v, userChangeData& c) {
  if (!v.IsText() || v.text().empty() || v.text() == u.AvatarImg) return false;
  u.AvatarImg = v.text();
  c.main.Add("AvatarImg", u.AvatarImg);
  return true;
}

bool regionChecker(user::User& u, const Value& v, userChangeData& c) {
  auto n = checkIntDataChange(v, u.City);
  if (!n) return false;
  u.City = *n;
  // The city goes into the extension set, where SetUserInfo later looks for "City" to decide
  // whether the hall must be told.
  c.extend.Add("City", u.City);
  c.promotion["region"] = Value::Int(u.City);
  return true;
}

bool appIDChecker(user::User& u, const Value& v, userChangeData& c) {
  // The id is compared as a signed 64-bit value and the cast back restores the same bits, so an id
  // above the signed maximum survives the round trip.
  auto n = checkIntDataChange(v, static_cast<int64_t>(u.AppID));
  if (!n) return false;
  u.AppID = static_cast<uint64_t>(*n);
  c.main.Add("app_id", u.AppID);
  return true;
}

bool channelIDChecker(user::User& u, const Value& v, userChangeData& c) {
  auto n = checkIntDataChange(v, static_cast<int64_t>(u.ChannelID));
  if (!n) return false;
  u.ChannelID = static_cast<uint64_t>(*n);
  c.main.Add("channel_id", u.ChannelID);
  return true;
}

struct ParsedParams {
  bool sync = false;
  // Negative means that no usable avatar id was applied; -2 stays when the parameter is absent,
  // rejected or equal to the stored id.
  int64_t avatar_id = -2;
  SyncData sync_data;
  userChangeData changes;
};

ParsedParams parseSetUserInfoParams(user::User& u, const std::map<std::string, Value>& params) {
  ParsedParams p;
  // Seeded with the current nick and sex, because the request is sent whole even when one field
  // changed; the loop overwrites those that did.
  p.sync_data = {{"url", ""},
                 {"hdurl", ""},
                 {"id", std::to_string(u.ID)},
                 {"nick", u.NickName},
                 {"sex", std::to_string(u.Sex)}};
  const auto& checkers = userInfoCheckers();
  for (const auto& [name, value] : params) {
    auto it = checkers.find(name);
    // Names without a checker, such as "-allowBadWord" and "hdavatar", are passed over here;
    // SetUserInfo reads those two itself.
    if (it == checkers.end() || !it->second(u, value, p.changes)) continue;
    if (name == "nickname") {
      p.sync = true;
      p.sync_data["nick"] = u.NickName;
    } else if (name == "sex") {
      p.sync = true;
      p.sync_data["sex"] = std::to_string(u.Sex);
    } else if (name == "avatarurl") {
      p.sync = true;
      p.sync_data["url"] = u.AvatarImg;
    } else if (name == "avatarid") {
      p.avatar_id = u.AvatarID;
    }
  }
  return p;
}

// A change set as Go's %v writes a map.
std::string SetText(const shared::db::SBValues& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + shared::db::GoValueText(v);
  }
  return out + "]";
}

std::string afterSetUserInfo(platformsdk::handler::Engine& platform, const user::User& u, bool sync,
                             int64_t city, SyncData sync_data) {
  // Without login data there is no hall server to address, so both requests are skipped and the
  // answer is still "ok".
  if (!u.LoginData || u.LoginData->ID == 0) return "ok";
  const std::string hall = std::to_string(u.LoginData->HallServer);
  if (city > 0) {
    auto config = cfg::Data();
    const bool debug = config->Server.DebugUserID == u.ID;
    if (debug) shared::xlog::Debugf("sync region to hall, userid: %d, city: %d", u.ID, city);
    auto r = platform.Call(
        "/user/setcity",
        {{"id", std::to_string(u.ID)}, {"serverid", hall}, {"city", std::to_string(city)}});
    if (!r.ok()) {
      shared::xlog::Errorf("用户地区码设置失败(%d): %s", u.ID, r.err->text());
      // A failed city request ends the work here, so the "/user/face" request is not sent either.
      return "用户地区码设置失败: " + r.err->text();
    }
    if (debug) shared::xlog::Debugf("sync region success, userid: %d, city: %d", u.ID, city);
  }
  if (sync) {
    sync_data["hallid"] = hall;
    auto r = platform.Call("/user/face", sync_data);
    if (!r.ok()) {
      shared::xlog::Errorf("用户信息修改失败: %s", r.err->text());
      return r.err->text();
    }
  }
  return "ok";
}

void RefreshCache(const user::Lookup& users, user::User& u) {
  if (user::userCacheAgent* cache = users.ActiveCache()) cache->SetInfo(u);
}

// One always-writing update of the user's main row.
std::string UpdateMain(const user::Lookup& users, user::User& u, shared::db::SBValues values,
                       const char* failure, bool refresh) {
  shared::db::Database* db = users.main();
  shared::db::SBResult res;
  if (!db) {
    res.Err = lib::Error("main database not opened");
  } else {
    res = shared::db::Update()
              ->DB(db)
              ->Table("tusertable")
              ->Value(std::move(values))
              ->Where("ID=?")
              ->Exec({u.ID});
  }
  if (res.Err) {
    // The failure text is a format that must hold %d and then %s, matching the code and text
    // passed here.
    shared::xlog::Errorf(failure, res.Code, res.Err->text());
    char code[24];
    // 24 bytes are enough: the longest 32-bit code, "[-2147483648] ", takes 14 characters and a
    // terminator.
    std::snprintf(code, sizeof code, "[%d] ", res.Code);
    return code + res.Err->text();
  }
  if (refresh) RefreshCache(users, u);
  return "ok";
}

}  // namespace

const std::map<std::string, userInfoChecker>& userInfoCheckers() {
  // Built on the first call and shared from then on. A new name whose change should reach the
  // platform also needs a branch in parseSetUserInfoParams.
  static const std::map<std::string, userInfoChecker> kCheckers = {
      {"nickname", nicknameChecker},   {"sex", sexChecker},     {"avatarid", avatarIDChecker},
      {"avatarurl", avatarURLChecker}, {"city", regionChecker}, {"app_id", appIDChecker},
      {"channel_id", channelIDChecker}};
  return kCheckers;
}

std::expected<std::string, lib::Error> SetUserInfo(const user::Lookup& users,
                                                   const user::KafkaWriter& kafka,
                                                   const Value& userIDorToken,
                                                   const std::map<std::string, Value>& params,
                                                   Context& ctx) {
  shared::db::Database* main = users.main();
  std::optional<user::User> found = users.Get(ctx, userIDorToken);
  if (!found) return "user not exist";
  user::User& u = *found;

  auto nickname = params.find("nickname");
  // The mere presence of "-allowBadWord" turns off both the text check and the word filter; a
  // nickname that is not text is then ignored by its checker.
  if (nickname != params.end() && !params.contains("-allowBadWord")) {
    if (!nickname->second.IsText()) return std::unexpected(NotText(nickname->second));
    const std::string& nick = nickname->second.text();
    if (nick != u.NickName) {
      auto filter = cfg::Filter();
      if (filter && !filter->FindIn(nick).value_or("").empty()) return "has bad word";
    }
  }

  ParsedParams p = parseSetUserInfoParams(u, params);

  // An accepted avatar id of 0 or more rules out "hdavatar". Sending the id already stored leaves
  // -2 here, so an "hdavatar" beside it still applies.
  if (p.avatar_id < 0) {
    auto hd = params.find("hdavatar");
    if (hd != params.end()) {
      if (!hd->second.IsText()) return std::unexpected(NotText(hd->second));
      const std::string& url = hd->second.text();
      if (!url.empty()) {
        // The picture address is written on its own before the other changes, so a failure here
        // leaves those unstored.
        auto r = user::UpdateUserProfile(main, u.ID, url);
        if (!r) {
          shared::xlog::Errorf("用户高清头像设置失败: %s, %s", r.error().text(), url);
          return r.error().text();
        }
        p.sync_data["hdurl"] = url;
        p.sync = true;
      }
    }
  } else {
    // A numbered avatar replaces the image address: null goes to the column and empty text to the
    // record that is cached later.
    p.changes.main.Add("AvatarImg", nullptr);
    u.AvatarImg.clear();
  }

  auto stored = user::UpdateUserData(main, u.ID, p.changes.main, p.changes.extend);
  if (!stored) {
    shared::xlog::Errorf("用户信息修改失败: %s", stored.error().text());
    const std::string line = SetText(p.changes.main) + " " + SetText(p.changes.extend) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return stored.error().text();
  }

  // The result is dropped on purpose of the cast: a failed promotion update does not alter the
  // answer.
  if (!p.changes.promotion.empty()) (void)UpdatePromotionData(kafka, u.ID, p.changes.promotion);

  // A city changed to 0 or below is stored, but afterSetUserInfo sends no city request for it.
  const int64_t city = p.changes.extend.IsExist("City") ? u.City : 0;
  std::string answer = afterSetUserInfo(users.platform(), u, p.sync, city, std::move(p.sync_data));
  // The tables hold the changes now, whatever the platform answered: so does the cache.
  RefreshCache(users, u);
  return answer;
}

std::string SetUserApp(const user::Lookup& users, const Value& userIDorToken, int64_t appID,
                       int64_t channelID, Context& ctx) {
  std::optional<user::User> u = users.Get(ctx, userIDorToken, {true});
  if (!u) return "user not exist";
  // The record is edited first because UpdateMain caches this same record once the row is written.
  u->AppID = static_cast<uint64_t>(appID);
  u->ChannelID = static_cast<uint64_t>(channelID);
  return UpdateMain(users, *u, {{"app_id", appID}, {"channel_id", channelID}},
                    "用户所属包修改失败: [%d] %s", true);
}

std::string SetDevicecode(const user::Lookup& users, const Value& userIDorToken,
                          const std::string& devicecode, Context& ctx) {
  std::optional<user::User> u = users.Get(ctx, userIDorToken, {true});
  if (!u) return "user not exist";
  u->DeviceCode = devicecode;
  return UpdateMain(users, *u, {{"devicecode", devicecode}}, "用户设备码修改失败: [%d] %s", true);
}

std::string SetUserTireTime(const user::Lookup& users, const Value& userIDorToken, int64_t tireTime,
                            Context& ctx) {
  std::optional<user::User> u = users.Get(ctx, userIDorToken, {true});
  if (!u) return "user not exist";
  // This setter edits no field of the looked-up record, so refresh is false and the cache entry is
  // left alone.
  return UpdateMain(users, *u, {{"TireTime", tireTime}}, "用户疲劳时间修改失败: [%d] %s", false);
}

}  // namespace kovo::funcs
