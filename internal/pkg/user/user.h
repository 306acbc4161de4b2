// The user record: what the service answers about a player. `User` holds the stored account and
// game data (main user table, extension table, pending offline money, closure data), and for a
// player who is online the login session (`LoginData`) and the live values of the hall server.
//
// The JSON form keeps the fields in declaration order with their fixed keys; "LoginData" is null
// when there is no session, and the two hidden fields (`password`, `passwordSec`) are never
// written. A record is a plain value: it belongs to whoever holds it and is not shared.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/user/apiresult.h"
#include "lib/error/error.h"
#include "lib/gojson/gojson.h"
#include "pkg/platformsdk/handler/records.h"
#include "shared/db/db.h"

namespace kovo::platformsdk::handler {
class Engine;
}

namespace kovo::user {

// The login session of an online user, built from the platform's login reply.
struct LoginData {
  uint32_t ID = 0;
  uint32_t IPValue = 0;
  std::string IP;  // IPValue as dotted text, most significant byte first
  uint16_t LoginServer = 0;
  uint16_t HallServer = 0;
  std::string Session;  // 32 lower-case hex digits; also the user's login token
  std::string Version;  // four decimal 16-bit parts, most significant first, joined by "."
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint16_t Client = 0;

  friend bool operator==(const LoginData&, const LoginData&) = default;
};

// The session of a platform login reply.
LoginData LoginDataFromResp(const platformsdk::handler::RespLoginData& resp);

struct User {
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;
  std::string UserName;
  std::string NickName;
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Ingot = 0;  // "lottery"
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;  // below 0: closed or banned
  int64_t TireTime = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsPomra = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  uint64_t CurrentAppID = 0;
  uint64_t CurrentChannelID = 0;
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;  // the room the user is locked in; 0: none
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  std::optional<kovo::user::LoginData> LoginData;  // none for an offline user
  // Hidden: raw bytes of the stored passwords, never in the JSON or the cached form.
  std::string password;
  std::string passwordSec;
  // Hidden: the login-data request's error when it failed for another reason than the user not
  // being online. Whether such a user is online is unknown, so data operations on this record
  // fail with it rather than treat the user as offline.
  std::optional<lib::Error> loginErr;

  // Tells the platform of a user-type change through `engine`: "/user/changetype" with
  // `params`, "is_tolvane" set to "1", or to "0" when the configured `db_brand_id` is 1 (a
  // caller's value is overwritten). The record is not read. The request's error, unchanged
  // ("[/user/changetype] api not exist" without an engine).
  [[nodiscard]] std::expected<void, lib::Error> UpdateType(platformsdk::handler::Engine* engine,
                                                           APIReqParams params) const;
  // True when `text` equals the upper-case hex form of the stored password bytes (of the
  // second password); compared in constant time.
  bool CheckPassword(std::string_view text) const;
  bool CheckPasswordSec(std::string_view text) const;

  friend bool operator==(const User&, const User&) = default;
};

lib::gojson::Value GoJSON(const LoginData& d);
lib::gojson::Value GoJSON(const User& u);

// The record's JSON text; "null" for no user.
std::string ToJSON(const std::optional<User>& u);

// The record of one loaded row. Numbers are decimal; an absent column, NULL or a text that does
// not parse gives 0. `ID`, `app_id`, `channel_id` are read signed and kept unsigned; `Sex` keeps
// its low 8 bits, `AvatarID` and `TireTime` their low 32 bits as a signed number; `LastLoginIP`
// and `RegIP` become dotted IPv4 text of their low 32 bits (absent: "0.0.0.0"). Texts are copied.
User InitUserByRow(const shared::db::OneRow& row);

// The upper-case hexadecimal form of `bytes`, two digits a byte.
std::string UpperHex(std::string_view bytes);

}  // namespace kovo::user
