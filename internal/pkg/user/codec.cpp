#include "internal/pkg/user/codec.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "lib/gojson/gojson.h"

namespace kovo::user {

const userCodec Codec;

namespace {

using nlohmann::json;
using Status = std::expected<void, lib::Error>;

Status Bad(std::string_view key, std::string_view what) {
  return std::unexpected(
      lib::Error("cached user field \"" + std::string(key) + "\": " + std::string(what)));
}

// Reads one field of `obj` into `out`; the kind and the range must be the field's own.
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}

  template <class T>
  Reader& operator()(const char* key, T& out) {
    if (!status_) return *this;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      status_ = Bad(key, "missing");
      return *this;
    }
    status_ = Read(key, *it, out);
    return *this;
  }

  Status status() const { return status_; }

 private:
  static Status Read(const char* key, const json& v, std::string& out) {
    if (!v.is_string()) return Bad(key, "not a text");
    out = v.get<std::string>();
    return {};
  }

  template <class T>
  requires std::is_integral_v<T>
  static Status Read(const char* key, const json& v, T& out) {
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Bad(key, "out of range");
      }
      out = static_cast<T>(n);
      return {};
    }
    if (v.is_number_integer()) {
      const int64_t n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return Bad(key, "out of range");
        if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) {
          return Bad(key, "out of range");
        }
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
          return Bad(key, "out of range");
        }
      }
      out = static_cast<T>(n);
      return {};
    }
    return Bad(key, "not an integer");
  }

  static Status Read(const char* key, const json& v, std::optional<LoginData>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_object()) return Bad(key, "not an object");
    LoginData d;
    Reader r(v);
    r("id", d.ID)("ipvalue", d.IPValue)("ip", d.IP)("loginserver", d.LoginServer)(
        "hallserver", d.HallServer)("session", d.Session)("version", d.Version)("app", d.AppID)(
        "channel", d.ChannelID)("client", d.Client);
    if (!r.status()) return r.status();
    out = std::move(d);
    return {};
  }

  const json& obj_;
  Status status_;
};

}  // namespace

std::expected<std::string, lib::Error> userCodec::Encode(const User& u) const {
  return lib::gojson::Marshal(u);
}

std::expected<void, lib::Error> userCodec::Decode(std::string_view bytes, User& out) const {
  const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(lib::Error("cached user is not valid JSON"));
  if (!doc.is_object()) return std::unexpected(lib::Error("cached user is not a JSON object"));
  User u;
  Reader r(doc);
  r("result", u.Result)("msg", u.Msg)("brandid", u.BrandID)("id", u.ID)("username", u.UserName)(
      "nick", u.NickName)("hasbankpass", u.HasBankPass)("money", u.Money)("bankmoney", u.BankMoney)(
      "xzmoney", u.XZMoney)("lottery", u.Ingot)("prestige", u.Prestige)("cloth", u.Cloth)(
      "gender", u.Sex)("usertype", u.UserType)("avatar", u.AvatarID)("userstate", u.UserState)(
      "tiretime", u.TireTime)("lastloginip", u.LastLoginIP)("lastloginouttime", u.LastLoginOutTime)(
      "bindmac", u.BindMac)("from", u.UserFrom)("customface", u.AvatarImg)(
      "devicecode", u.DeviceCode)("is_pomra", u.IsPomra)("regplatform", u.RegPlatform)(
      "reggame", u.RegGame)("closure_cause", u.ClosureCause)("closure_time", u.ClosureTime)(
      "closure_expire", u.ClosureExpire)("db_brand_id", u.DBBrandID)("appid", u.AppID)(
      "channelid", u.ChannelID)("current_appid", u.CurrentAppID)(
      "current_channelid", u.CurrentChannelID)("aliid", u.AliID)("alitype", u.AliType)(
      "regdate", u.RegDate)("regip", u.RegIP)("idcard", u.IDCard)("mobilephone", u.MobilePhone)(
      "realname", u.RealName)("firstmobilephone", u.FirstMobilePhone)("source", u.Source)(
      "vipvalue", u.VipValue)("vipendtime", u.VipEndTime)("city", u.City)(
      "lockroomid", u.LockRoomID)("joinroomcount", u.JoinRoomCount)("ping", u.Ping)("LoginData",
                                                                                    u.LoginData);
  if (!r.status()) return r.status();
  out = std::move(u);
  return {};
}

}  // namespace kovo::user
