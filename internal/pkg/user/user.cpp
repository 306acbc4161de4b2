/*
 * Fills the user record from a database row, builds the login session from the platform's login
 * reply, and turns both into JSON. A row gives only the stored half of a record; the session and
 * other live values are put in by the caller. Passwords travel as raw bytes in two members that
 * the JSON leaves out, and are turned into hex only when a check compares them. One further method
 * passes a user-type change on to the platform.
 */
#include "internal/pkg/user/user.h"

#include "internal/pkg/cfg/cfg.h"
#include "pkg/platformsdk/handler/handler.h"
#include "shared/gprotocol/uuid.h"
#include "shared/utils/utils.h"

namespace kovo::user {

namespace gj = lib::gojson;
namespace handler = platformsdk::handler;

LoginData LoginDataFromResp(const handler::RespLoginData& resp) {
  LoginData d;
  d.ID = resp.ID;
  d.IPValue = resp.IP;
  d.IP = shared::utils::Long2ip(resp.IP);
  d.LoginServer = resp.LoginServer;
  d.HallServer = resp.HallServer;
  shared::gprotocol::UUID session;
  session.bytes = resp.Session;
  d.Session = session.Str();
  d.Version = handler::VersionStr(resp.Version);
  d.AppID = resp.AppID;
  d.ChannelID = resp.ChannelID;
  d.Client = resp.Client;
  return d;
}

gj::Value GoJSON(const LoginData& d) {
  return gj::Value::Object({
      {"id", d.ID},
      {"ipvalue", d.IPValue},
      {"ip", d.IP},
      {"loginserver", d.LoginServer},
      {"hallserver", d.HallServer},
      {"session", d.Session},
      {"version", d.Version},
      {"app", d.AppID},
      {"channel", d.ChannelID},
      {"client", d.Client},
  });
}

// The order of this list is the order of the JSON text. Several keys differ from their members:
// Ingot is "lottery", Sex "gender", UserFrom "from", AvatarImg "customface". password, passwordSec
// and loginErr are left out on purpose, so a new hidden member must not be added here.
gj::Value GoJSON(const User& u) {
  return gj::Value::Object({
      {"result", u.Result},
      {"msg", u.Msg},
      {"brandid", u.BrandID},
      {"id", u.ID},
      {"username", u.UserName},
      {"nick", u.NickName},
      {"hasbankpass", u.HasBankPass},
      {"money", u.Money},
      {"bankmoney", u.BankMoney},
      {"xzmoney", u.XZMoney},
      {"lottery", u.Ingot},
      {"prestige", u.Prestige},
      {"cloth", u.Cloth},
      {"gender", u.Sex},
      {"usertype", u.UserType},
      {"avatar", u.AvatarID},
      {"userstate", u.UserState},
      {"tiretime", u.TireTime},
      {"lastloginip", u.LastLoginIP},
      {"lastloginouttime", u.LastLoginOutTime},
      {"bindmac", u.BindMac},
      {"from", u.UserFrom},
      {"customface", u.AvatarImg},
      {"devicecode", u.DeviceCode},
      {"is_pomra", u.IsPomra},
      {"regplatform", u.RegPlatform},
      {"reggame", u.RegGame},
      {"closure_cause", u.ClosureCause},
      {"closure_time", u.ClosureTime},
      {"closure_expire", u.ClosureExpire},
      {"db_brand_id", u.DBBrandID},
      {"appid", u.AppID},
      {"channelid", u.ChannelID},
      {"current_appid", u.CurrentAppID},
      {"current_channelid", u.CurrentChannelID},
      {"aliid", u.AliID},
      {"alitype", u.AliType},
      {"regdate", u.RegDate},
      {"regip", u.RegIP},
      {"idcard", u.IDCard},
      {"mobilephone", u.MobilePhone},
      {"realname", u.RealName},
      {"firstmobilephone", u.FirstMobilePhone},
      {"source", u.Source},
      {"vipvalue", u.VipValue},
      {"vipendtime", u.VipEndTime},
      {"city", u.City},
      {"lockroomid", u.LockRoomID},
      {"joinroomcount", u.JoinRoomCount},
      {"ping", u.Ping},
      {"LoginData", u.LoginData},
  });
}

std::string ToJSON(const std::optional<User>& u) {
  if (!u) return "null";
  // Only a NaN or infinite float fails, and the record holds none.
  auto text = gj::Marshal(*u);
  return text ? *text : "null";
}

// Members without a line here, such as UserName, BindMac, VipEndTime, LockRoomID and LoginData,
// keep their defaults until someone else sets them.
User InitUserByRow(const shared::db::OneRow& row) {
  User u;
  // A column of "-1" becomes 18446744073709551615 by this cast.
  u.ID = static_cast<uint64_t>(row.GetInt64("ID"));
  u.NickName = row.Get("NickName");
  u.Money = row.GetInt64("Money");
  u.BankMoney = row.GetInt64("BankMoney");
  u.XZMoney = row.GetInt64("XZMoney");
  u.Ingot = row.GetInt64("Lottery");
  u.Prestige = row.GetInt64("Prestige");
  u.Cloth = row.GetInt64("ClothID");
  u.Sex = static_cast<int8_t>(row.GetInt64("Sex"));
  u.UserType = row.GetInt64("UserType");
  // The member has 64 bits, but the value goes through 32 so that 4294967295 and -1 both give -1.
  u.AvatarID = static_cast<int32_t>(row.GetInt64("AvatarID"));
  u.UserState = row.GetInt64("UserState");
  u.TireTime = static_cast<int32_t>(row.GetInt64("TireTime"));
  u.LastLoginIP = shared::utils::Long2ip(static_cast<uint32_t>(row.GetInt64("LastLoginIP")));
  u.LastLoginOutTime = row.Get("LastLoginOutTime");
  u.AvatarImg = row.Get("AvatarImg");
  u.DeviceCode = row.Get("devicecode");
  u.ClosureCause = row.Get("closure_cause");
  u.ClosureTime = row.Get("closure_addtime");
  u.ClosureExpire = row.Get("closure_expire");
  u.AppID = static_cast<uint64_t>(row.GetInt64("app_id"));
  u.ChannelID = static_cast<uint64_t>(row.GetInt64("channel_id"));
  u.RegDate = row.Get("RegDate");
  u.RegIP = shared::utils::Long2ip(static_cast<uint32_t>(row.GetInt64("RegIP")));
  u.IDCard = row.Get("IDCard");
  u.MobilePhone = row.Get("MobilePhone");
  u.RealName = row.Get("RealName");
  u.FirstMobilePhone = row.Get("FirstMobilePhone");
  // The extension select names the HomePage column "source".
  u.Source = row.Get("source");
  u.VipValue = row.GetInt64("VIPValue");
  u.City = row.GetInt64("City");
  u.password = row.Get("Password");
  u.passwordSec = row.Get("PasswordSec");
  return u;
}

std::string UpperHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned because a negative char would give a negative index into
  // kDigits. 0xAB gives the indexes 10 and 11, so "AB".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

namespace {

// Equal length and bytes, without an early exit on the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The loop reads both texts by the length of `a`, so unequal lengths must stop here.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A bit once set in `diff` stays set, so one differing byte anywhere makes the result false:
    // 'A' against 'a' leaves 0x20.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace

// The stored bytes are converted and `text` is taken as it comes, so the caller must bring
// upper-case hex: for the bytes 01 AB, "01AB" matches and "01ab" does not.
bool User::CheckPassword(std::string_view text) const {
  return ConstantTimeEqual(UpperHex(password), text);
}

bool User::CheckPasswordSec(std::string_view text) const {
  return ConstantTimeEqual(UpperHex(passwordSec), text);
}

std::expected<void, lib::Error> User::UpdateType(handler::Engine* engine,
                                                 APIReqParams params) const {
  // Set after the caller has filled `params`, so the configured value wins.
  params.Set("is_tolvane", cfg::Data()->Server.DBBrandID == 1 ? "0" : "1");
  // Only the error of the reply is used; its data is dropped.
  auto r = handler::Call(engine, "/user/changetype", params.params());
  if (r.err) return std::unexpected(*r.err);
  return {};
}

}  // namespace kovo::user
