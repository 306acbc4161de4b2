/*
 * Resolves a user id or a session token to a filled User, joining the cached or database record
 * with login and live data from the platform. A token is first exchanged for a login reply, whose
 * ID then takes the same LoadUser path as a plain id. LoadUser waits for the user's operation
 * lock, reads the cache or else the main database, hands a database row to the cache, and only
 * then adds login and live data. Dependencies travel in an Ends value built afresh for the call.
 */
#include "internal/pkg/user/lookup.h"

#include <span>
#include <variant>

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/mask/mask.h"
#include "internal/pkg/user/cache.h"
#include "internal/pkg/user/load.h"
#include "internal/pkg/user/lock.h"
#include "lib/gofmt/gofmt.h"
#include "pkg/platformsdk/define/define.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/bytes.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {

namespace handler = platformsdk::handler;
using lib::hprose::Value;

namespace {

constexpr std::string_view kUserNotExist = "user not exist";

// The decoded record of a reply, or an error for a reply of another kind.
template <class T>
std::expected<T, lib::Error> ReplyOf(std::string_view name, handler::Result r) {
  // An error wins over whatever value the result carries. A value of another type becomes an error
  // such as "[/user] unexpected reply", so callers have a single failure path.
  if (r.err) return std::unexpected(*r.err);
  if (T* v = std::get_if<T>(&r.value)) return std::move(*v);
  return std::unexpected(lib::Error("[" + std::string(name) + "] unexpected reply"));
}

std::string TrimZeros(std::string s, bool left) {
  size_t end = s.find_last_not_of('\0');
  // npos means the text is empty or all zeros. Returning here guarantees that the left trim below
  // finds a non-zero byte. With `left`, "\0ab\0\0" becomes "ab"; without it, "\0ab".
  if (end == std::string::npos) return "";
  s.erase(end + 1);
  if (left) s.erase(0, s.find_first_not_of('\0'));
  return s;
}

template <size_t N>
std::string ZeroTrimmedBytes(const std::array<uint8_t, N>& b) {
  return TrimZeros(std::string(b.begin(), b.end()), true);
}

std::string TimeText(const handler::SystemTime& t) {
  return lib::gofmt::Sprintf("%d-%02d-%02d %02d:%02d:%02d.%06d", t.Year, t.Month, t.Day, t.Hour,
                             t.Minute, t.Second, t.Milliseconds);
}

std::string WithoutToken(std::string text, const std::string& token) {
  return mask::TokenShortenedIn(std::move(text), token);
}

// What one lookup reads, from the Lookup's members.
struct Ends {
  const OperationLock* lock = nullptr;   // never null
  redisUserCache* cache = nullptr;       // the cache while it is on, else null
  shared::db::Database* main = nullptr;  // null: "main database not opened"
  handler::Engine* platform = nullptr;   // never null
};

Ends EndsOf(const Lookup& l) {
  Ends e;
  e.lock = &l.lock();
  // The configuration switch is consulted once here, so the cache read and the cache write of one
  // lookup act on the same answer even if the switch changes between them.
  e.cache = l.ActiveCache();
  e.main = l.main();
  e.platform = &l.platform();
  return e;
}

handler::Result PlatformCall(const Ends& e, std::string_view name, const handler::Params& params) {
  return e.platform->Call(name, params);
}

std::expected<RespLoginData, lib::Error> LoginByID(const Ends& e, uint64_t id) {
  return ReplyOf<RespLoginData>("/user/getinfo",
                                PlatformCall(e, "/user/getinfo", {{"id", std::to_string(id)}}));
}

std::expected<RespLoginData, lib::Error> LoginByToken(const Ends& e, const std::string& token) {
  return ReplyOf<RespLoginData>("/user/getinfo",
                                PlatformCall(e, "/user/getinfo", {{"sessionid", token}}));
}

// The login reply of a token; none after the error was handled (logged unless not online).
std::optional<RespLoginData> TokenLogin(const Ends& e, const lib::hprose::Context& ctx,
                                        const std::string& token) {
  auto reply = LoginByToken(e, token);
  if (reply) return std::move(*reply);
  if (IsUserNotExist(reply.error())) return std::nullopt;
  std::string_view app, callname;
  if (const callctx::CallRecord* call = callctx::CallOf(ctx)) {
    app = call->app;
    callname = call->callname;
  }
  // The error text goes through WithoutToken so that a token quoted in it is shortened as well.
  // app and callname stay empty when the context has no call record.
  shared::xlog::Errorf("[GetUserByToken] (%s => %s) %s : %s", app, callname,
                       WithoutToken(reply.error().text(), token), ShortToken(token));
  return std::nullopt;
}

bool LoginOf(const Ends& e, User& u) {
  // Both fields are cleared first so that a failed call cannot leave an earlier login behind.
  // After a false return loginErr tells the cases apart: empty means the platform answered "user
  // not exist", set means the call failed for another reason.
  u.LoginData.reset();
  u.loginErr.reset();
  auto reply = LoginByID(e, u.ID);
  if (!reply) {
    if (!IsUserNotExist(reply.error())) {
      shared::xlog::Errorf("[IsLogined] %s : %d", reply.error().text(), u.ID);
      u.loginErr = reply.error();
    }
    return false;
  }
  u.LoginData = LoginDataFromResp(*reply);
  return true;
}

bool LiveDataOf(const Ends& e, User& u);

// The steps of a lookup by id; `read_cache` false skips the cache read only.
std::optional<User> LoadUser(const Ends& e, uint64_t id, bool read_cache, bool no_login_data,
                             const RespLoginData* reply) {
  // Id 0 is refused before Redis, the database or the platform is asked; a token whose login reply
  // carries ID 0 ends here too.
  if (id == 0) return std::nullopt;
  redisUserCache* const cache = e.cache;
  std::optional<User> u;
  if (cache && read_cache) {
    // The lock's first poll and the cache read share one round trip; the read counts only when
    // that poll found the lock free, else the record is read again once the lock is gone.
    std::optional<lib::redis::GetResult> read;
    // True means the lock was still fresh at the eleventh poll, after about 1.1 seconds of pauses.
    // The lookup then gives up, so an empty result does not prove that the user is missing.
    if (e.lock->LockExistsReading(id, cache->InfoClient(), redisUserCache::InfoKey(id), read)) {
      return std::nullopt;
    }
    // An empty result from either call sends the lookup on to the database below.
    u = read ? cache->InfoFromRead(id, std::move(*read)) : cache->GetInfo(id);
  } else {
    // The lock matters without the cache too, since an operation already under way may be changing
    // the database row.
    if (e.lock->LockExists(id)) return std::nullopt;
  }
  if (!u) {
    auto row = GetDBUserDataByID(e.main, id);
    if (!row) return std::nullopt;
    u = InitUserByRow(*row);
    // This also runs when `read_cache` is false, so a lookup that bypasses the cache read still
    // hands the fresh row to the cache. It must stay ahead of the login and live steps, which
    // keeps their data out of the stored copy.
    if (cache) {
      // The cache clears the volatile fields of what it stores; the caller keeps them.
      User copy = *u;
      cache->SetInfo(copy);
    }
  }
  // Checked before `reply`, so a login reply passed in is ignored when no login data is wanted.
  if (no_login_data) return u;
  if (reply) {
    u->LoginData = LoginDataFromResp(*reply);
  } else {
    LoginOf(e, *u);
  }
  // A failed live call does not fail the lookup: the user is returned with the fields as the
  // record gave them.
  if (u->LoginData) LiveDataOf(e, *u);
  return u;
}

// The user id of an integer value, or none for any other kind.
std::optional<uint64_t> IDOf(const Value& v) {
  if (!v.IsInteger()) return std::nullopt;
  return v.uint_value();
}

bool IsToken(const Value& v) {
  // An empty value counts as a token as well, so it is put to the platform instead of being turned
  // away here.
  const auto k = v.kind();
  return k == Value::Kind::kString || k == Value::Kind::kChar || k == Value::Kind::kEmpty;
}

}  // namespace

bool IsUserNotExist(const lib::Error& err) {
  // Only the end of the text is compared, so a prefixed "[/user] user not exist" matches while
  // "user not exist: 5" does not.
  return err.text().size() >= kUserNotExist.size() && err.text().ends_with(kUserNotExist);
}

std::string ShortToken(const std::string& token) { return mask::ShortText(token); }

namespace {

std::optional<User> GetOf(const Ends& e, const lib::hprose::Context& ctx, const Value& user,
                          std::initializer_list<bool> no_login_data) {
  // The list stands in for an optional argument: {} gives false, {true} gives true, and a list of
  // two or more gives false whatever it holds.
  const bool flag = no_login_data.size() == 1 && *no_login_data.begin();
  if (auto id = IDOf(user)) return LoadUser(e, *id, /*read_cache=*/true, flag, nullptr);
  if (IsToken(user)) {
    auto reply = TokenLogin(e, ctx, user.text());
    if (!reply) return std::nullopt;
    // `reply` lives in this frame, so the pointer stays valid throughout LoadUser, and passing it
    // spares a second "/user/getinfo" call by id.
    return LoadUser(e, reply->ID, /*read_cache=*/true, flag, &*reply);
  }
  return std::nullopt;
}

std::optional<User> ByTokenOf(const Ends& e, const lib::hprose::Context& ctx,
                              const std::string& token, bool no_login_data) {
  auto reply = TokenLogin(e, ctx, token);
  if (!reply) return std::nullopt;
  return LoadUser(e, reply->ID, /*read_cache=*/true, no_login_data, &*reply);
}

std::optional<User> WithoutCacheOf(const Ends& e, const lib::hprose::Context& ctx,
                                   const Value& user) {
  if (auto id = IDOf(user)) {
    return LoadUser(e, *id, /*read_cache=*/false, /*no_login_data=*/false, nullptr);
  }
  if (IsToken(user)) {
    auto reply = TokenLogin(e, ctx, user.text());
    if (!reply) return std::nullopt;
    return LoadUser(e, reply->ID, /*read_cache=*/false, /*no_login_data=*/false, &*reply);
  }
  return std::nullopt;
}

}  // namespace

redisUserCache* Lookup::ActiveCache() const {
  if (!cache_ || !cfg::Data()->Server.EnableUserCache) return nullptr;
  return cache_;
}

std::optional<User> Lookup::Get(const lib::hprose::Context& ctx, const Value& user,
                                std::initializer_list<bool> no_login_data) const {
  return GetOf(EndsOf(*this), ctx, user, no_login_data);
}

std::optional<User> Lookup::ByID(const lib::hprose::Context&, uint64_t id, bool no_login_data,
                                 const RespLoginData* reply) const {
  // `reply` must belong to `id`, as the two are not compared. With null, LoadUser asks the
  // platform for the login data by id.
  return LoadUser(EndsOf(*this), id, /*read_cache=*/true, no_login_data, reply);
}

std::optional<User> Lookup::ByToken(const lib::hprose::Context& ctx, const std::string& token,
                                    bool no_login_data) const {
  return ByTokenOf(EndsOf(*this), ctx, token, no_login_data);
}

std::optional<User> Lookup::WithoutCache(const lib::hprose::Context& ctx, const Value& user) const {
  return WithoutCacheOf(EndsOf(*this), ctx, user);
}

std::optional<User> Lookup::ByIDWithoutCache(const lib::hprose::Context&, uint64_t id,
                                             const RespLoginData* reply) const {
  return LoadUser(EndsOf(*this), id, /*read_cache=*/false, /*no_login_data=*/false, reply);
}

std::expected<RespLoginData, lib::Error> Lookup::LoginDataByID(uint64_t id) const {
  return LoginByID(EndsOf(*this), id);
}

std::expected<RespLoginData, lib::Error> Lookup::LoginDataByToken(const std::string& token) const {
  return LoginByToken(EndsOf(*this), token);
}

// More than a query: it replaces LoginData and loginErr in `u`.
bool Lookup::IsLogined(User& u) const { return LoginOf(EndsOf(*this), u); }

bool Lookup::ServerUserData(User& u) const { return LiveDataOf(EndsOf(*this), u); }

namespace {

bool LiveDataOf(const Ends& e, User& u) {
  // The request is built from HallServer and Session, so a login reply must have been stored in
  // `u` first.
  if (!u.LoginData) return false;
  handler::Result r = PlatformCall(e, "/user",
                                   {{"id", std::to_string(u.ID)},
                                    {"hallid", std::to_string(u.LoginData->HallServer)},
                                    {"code", u.LoginData->Session}});
  // The size and the ping are taken now because ReplyOf below receives `r` by move, after which
  // its body can no longer be relied on.
  const size_t body_size = r.body.size();
  uint32_t ping = 0;
  // The four bytes after the fixed record are optional. If kSize were 100, a body of 104 bytes
  // would yield a ping and one of 103 would not.
  if (body_size >= handler::RespUser::kSize + 4) {
    ping = shared::gprotocol::GetUint32(r.body, handler::RespUser::kSize);
  }
  auto live = ReplyOf<handler::RespUser>("/user", std::move(r));
  // Nothing in `u` has been written yet, so a failed call leaves the record exactly as it was.
  if (!live) {
    if (!IsUserNotExist(live.error())) {
      shared::xlog::Errorf("[GetServerUserData] %s : %d", live.error().text(), u.ID);
    }
    return false;
  }
  const handler::RespUser& d = *live;
  const handler::RespUserBaseInfo& b = d.UInfo;
  u.Sex = static_cast<int8_t>(b.Sex);
  // Only trailing zeros go here, whereas RealName below is trimmed at both ends.
  u.NickName = TrimZeros(platformsdk::define::UTF16ToString(b.NickName), /*left=*/false);
  u.XZMoney = static_cast<int32_t>(b.XZMoney);
  u.Money = b.UserMoney;
  u.BankMoney = b.BankMoney;
  u.Ingot = static_cast<int32_t>(b.Lottery);
  u.Prestige = static_cast<int32_t>(b.Prestige);
  u.UserType = b.UserType;
  u.AvatarID = static_cast<int32_t>(b.AvatarID);
  u.Cloth = static_cast<int32_t>(b.ClothID);
  u.TireTime = static_cast<int32_t>(b.UserTireTime);
  u.AvatarImg = ZeroTrimmedBytes(b.AvaterImgPath);
  u.LastLoginIP = shared::utils::Long2ip(d.LastLoginIP);
  u.LockRoomID = static_cast<int32_t>(d.MoneyRoomID);
  // For a UserType below 2, VipEndTime keeps the value it had before the call.
  if (b.UserType >= 2) u.VipEndTime = TimeText(d.VIPEnd);
  u.LastLoginOutTime = TimeText(d.LastLogOut);
  u.RealName = shared::gprotocol::FilterSpecialWords(
      TrimZeros(platformsdk::define::UTF16ToString(d.RealName), /*left=*/true));
  u.IDCard = shared::gprotocol::FilterSpecialWords(ZeroTrimmedBytes(d.IDCard));
  u.City = static_cast<int32_t>(d.CityID);
  u.JoinRoomCount = static_cast<int16_t>(d.JoinRoomCount);
  // The size is tested again because a ping of 0 could equally mean that none was sent; without
  // one, the old Ping stays.
  if (body_size >= handler::RespUser::kSize + 4) u.Ping = ping;
  u.CurrentAppID = d.AppID;
  u.CurrentChannelID = d.ChannelID;
  return true;
}

}  // namespace

}  // namespace kovo::user
