#include "internal/pkg/user/codec.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include "lib/gojson/gojson.h"
#include "lib/utf8/utf8.h"

namespace kovo::user {

const userCodec Codec;

namespace {

using Status = std::expected<void, lib::Error>;

Status Bad(std::string_view key, std::string_view what) {
  return std::unexpected(
      lib::Error("cached user field \"" + std::string(key) + "\": " + std::string(what)));
}

// One value of a field as the bytes hold it. Integers without fraction or exponent are kept
// exactly: kUnsigned when they have no sign and fit 64 bits, kSigned when negative and within
// int64; any other number is a kFloat.
struct Slot {
  enum class Kind { kMissing, kNull, kBool, kText, kUnsigned, kSigned, kFloat, kArray, kObject };
  Kind kind = Kind::kMissing;
  std::string text;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
};

// The keys of the two objects, in the order their fields are checked.
constexpr std::string_view kUserKeys[] = {"result",
                                          "msg",
                                          "brandid",
                                          "id",
                                          "username",
                                          "nick",
                                          "hasbankpass",
                                          "money",
                                          "bankmoney",
                                          "xzmoney",
                                          "lottery",
                                          "prestige",
                                          "cloth",
                                          "gender",
                                          "usertype",
                                          "avatar",
                                          "userstate",
                                          "tiretime",
                                          "lastloginip",
                                          "lastloginouttime",
                                          "bindmac",
                                          "from",
                                          "customface",
                                          "devicecode",
                                          "is_pomra",
                                          "regplatform",
                                          "reggame",
                                          "closure_cause",
                                          "closure_time",
                                          "closure_expire",
                                          "db_brand_id",
                                          "appid",
                                          "channelid",
                                          "current_appid",
                                          "current_channelid",
                                          "aliid",
                                          "alitype",
                                          "regdate",
                                          "regip",
                                          "idcard",
                                          "mobilephone",
                                          "realname",
                                          "firstmobilephone",
                                          "source",
                                          "vipvalue",
                                          "vipendtime",
                                          "city",
                                          "lockroomid",
                                          "joinroomcount",
                                          "ping",
                                          "LoginData"};
constexpr size_t kUserFields = std::size(kUserKeys);
constexpr size_t kLoginDataIndex = kUserFields - 1;
constexpr std::string_view kLoginKeys[] = {"id",      "ipvalue", "ip",  "loginserver", "hallserver",
                                           "session", "version", "app", "channel",     "client"};
constexpr size_t kLoginFields = std::size(kLoginKeys);

// The index of `key` among `keys`, looking first where the record form puts it (right after the
// last key found), or `n` for a key of neither object.
size_t FindKey(const std::string_view* keys, size_t n, std::string_view key, size_t hint) {
  if (hint < n && keys[hint] == key) return hint;
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  return n;
}

// A strict JSON reader (RFC 8259: UTF-8 texts, no trailing commas, nothing after the value) of
// the cached form: the record object's fields and its session object's fields go into their
// slots, every other value is checked and passed over. A key given twice keeps its last value.
class Parser {
 public:
  explicit Parser(std::string_view bytes) : s_(bytes) {}

  enum class Outcome { kObject, kOtherValue, kInvalid };

  Outcome Document(Slot* user, Slot* login) {
    login_ = login;
    // A byte order mark at the very start is passed over, as JSON readers allow.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    SkipSpace();
    bool ok;
    Outcome outcome;
    if (Peek() == '{') {
      ok = Object(user, kUserKeys, kUserFields, /*top=*/true);
      outcome = Outcome::kObject;
    } else {
      Slot ignored;
      ok = Value(ignored);
      outcome = Outcome::kOtherValue;
    }
    SkipSpace();
    return ok && pos_ == s_.size() ? outcome : Outcome::kInvalid;
  }

 private:
  // The next byte; '\0' at the end, which no rule takes, so the end needs no test of its own
  // where a byte of a given kind is expected.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  bool AtDigit() const { return Peek() >= '0' && Peek() <= '9'; }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An object whose known keys fill `slots`; `top` marks the record object, whose session key
  // reads into the session slots.
  bool Object(Slot* slots, const std::string_view* keys, size_t n, bool top) {
    ++pos_;  // '{'
    SkipSpace();
    if (Consume('}')) return true;
    std::string key;
    size_t hint = 0;
    for (;;) {
      SkipSpace();
      if (Peek() != '"' || !Text(key)) return false;
      SkipSpace();
      if (!Consume(':')) return false;
      SkipSpace();
      const size_t index = FindKey(keys, n, key, hint);
      if (index < n) {
        hint = index + 1;
        Slot& slot = slots[index];
        if (top && index == kLoginDataIndex && Peek() == '{') {
          // A later session object replaces an earlier one whole.
          for (size_t i = 0; i < kLoginFields; ++i) login_[i] = Slot{};
          slot.kind = Slot::Kind::kObject;
          if (!Object(login_, kLoginKeys, kLoginFields, /*top=*/false)) return false;
        } else if (!Value(slot)) {
          return false;
        }
      } else {
        Slot ignored;
        if (!Value(ignored)) return false;
      }
      SkipSpace();
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  // Any value into `slot` (containers are checked and only their kind kept).
  bool Value(Slot& slot) {
    const char c = Peek();
    switch (c) {
      case '"':
        slot.kind = Slot::Kind::kText;
        return Text(slot.text);
      case '{':
      case '[':
        slot.kind = c == '{' ? Slot::Kind::kObject : Slot::Kind::kArray;
        return Container();
      case 't':
        slot.kind = Slot::Kind::kBool;
        return Literal("true");
      case 'f':
        slot.kind = Slot::Kind::kBool;
        return Literal("false");
      case 'n':
        slot.kind = Slot::Kind::kNull;
        return Literal("null");
      default:
        return Number(slot);
    }
  }

  // An object or array whose contents are only checked, iteratively: `open` is the stack of the
  // containers not yet closed.
  bool Container() {
    std::vector<char> open;
    Slot scratch;  // the values and keys passed over
    for (;;) {
      // One value.
      SkipSpace();
      const char c = Peek();
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (!Consume(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !Member(scratch.text)) return false;
          continue;  // the first element
        }
      } else if (!Value(scratch)) {
        return false;
      }
      // The value is complete: close what ends here, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (Consume(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        if (!Consume(',')) return false;
        if (open.back() == '{' && !Member(scratch.text)) return false;
        break;
      }
    }
  }

  // The key and colon of an object member, up to its value.
  bool Member(std::string& scratch) {
    SkipSpace();
    if (Peek() != '"' || !Text(scratch)) return false;
    SkipSpace();
    return Consume(':');
  }

  // Whether the number from `start` to here is finite as a double: one too large is refused,
  // as JSON readers do.
  bool Finite(size_t start) const {
    const std::string token(s_.substr(start, pos_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  bool Number(Slot& slot) {
    const size_t start = pos_;
    const bool negative = Consume('-');
    const size_t digits = pos_;
    if (!AtDigit()) return false;
    // A leading zero stands alone: a digit after it is out of place for the caller.
    if (!Consume('0')) {
      while (AtDigit()) ++pos_;
    }
    bool integer = true;
    if (Consume('.')) {
      integer = false;
      if (!AtDigit()) return false;
      while (AtDigit()) ++pos_;
    }
    if (Consume('e') || Consume('E')) {
      integer = false;
      if (!Consume('+')) Consume('-');
      if (!AtDigit()) return false;
      while (AtDigit()) ++pos_;
    }
    slot.kind = Slot::Kind::kFloat;
    if (!integer) return Finite(start);
    uint64_t magnitude = 0;
    for (size_t i = digits; i < pos_; ++i) {
      const uint64_t d = static_cast<uint64_t>(s_[i] - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) return Finite(start);
      magnitude = magnitude * 10 + d;
    }
    if (!negative) {
      slot.kind = Slot::Kind::kUnsigned;
      slot.unsigned_value = magnitude;
    } else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      slot.kind = Slot::Kind::kSigned;
      slot.signed_value = static_cast<int64_t>(0 - magnitude);
    }
    return true;
  }

  // Four hex digits after "\u".
  bool Hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // A quoted text, decoded into `out`.
  bool Text(std::string& out) {
    out.clear();
    ++pos_;  // '"'
    for (;;) {
      // The run of plain bytes up to the next quote, escape or control byte.
      const size_t run = pos_;
      while (pos_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (AtEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const lib::utf8::Rune r = lib::utf8::DecodeRune(s_.substr(pos_));
        if (r.value == lib::utf8::kRuneError && r.size == 1) return false;
        out.append(s_.data() + pos_, r.size);
        pos_ += r.size;
        continue;
      }
      // An escape.
      ++pos_;
      if (AtEnd()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t unit = 0;
          if (!Hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half alone
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          lib::utf8::AppendRune(out, unit);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  Slot* login_ = nullptr;  // the session object's slots
};

// Checks the slots in field order, filling the record's fields.
class Reader {
 public:
  // `login`: the session object's slots, read for a session field that holds an object (the
  // parser fills them whenever it does).
  Reader(Slot* slots, const std::string_view* keys, Slot* login = nullptr)
      : slots_(slots), keys_(keys), login_(login) {}

  template <class T>
  Reader& operator()(T& out) {
    const size_t index = next_++;
    if (!status_) return *this;
    Slot& slot = slots_[index];
    if (slot.kind == Slot::Kind::kMissing) {
      status_ = Bad(keys_[index], "missing");
      return *this;
    }
    status_ = Read(keys_[index], slot, out);
    return *this;
  }

  Status status() const { return status_; }

 private:
  static Status Read(std::string_view key, Slot& v, std::string& out) {
    if (v.kind != Slot::Kind::kText) return Bad(key, "not a text");
    out = std::move(v.text);
    return {};
  }

  template <class T>
  requires std::is_integral_v<T>
  static Status Read(std::string_view key, const Slot& v, T& out) {
    if (v.kind == Slot::Kind::kUnsigned) {
      if (v.unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Bad(key, "out of range");
      }
      out = static_cast<T>(v.unsigned_value);
      return {};
    }
    if (v.kind == Slot::Kind::kSigned) {
      const int64_t n = v.signed_value;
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

  Status Read(std::string_view key, const Slot& v, std::optional<LoginData>& out) {
    if (v.kind == Slot::Kind::kNull) {
      out.reset();
      return {};
    }
    if (v.kind != Slot::Kind::kObject || !login_) return Bad(key, "not an object");
    LoginData d;
    Reader r(login_, kLoginKeys);
    r(d.ID)(d.IPValue)(d.IP)(d.LoginServer)(d.HallServer)(d.Session)(d.Version)(d.AppID)(
        d.ChannelID)(d.Client);
    if (!r.status()) return r.status();
    out = std::move(d);
    return {};
  }

  Slot* slots_;
  const std::string_view* keys_;
  Slot* const login_;
  size_t next_ = 0;
  Status status_;
};

}  // namespace

std::expected<std::string, lib::Error> userCodec::Encode(const User& u) const {
  return lib::gojson::Marshal(u);
}

std::expected<void, lib::Error> userCodec::Decode(std::string_view bytes, User& out) const {
  Slot user[kUserFields];
  Slot login[kLoginFields];
  switch (Parser(bytes).Document(user, login)) {
    case Parser::Outcome::kInvalid:
      return std::unexpected(lib::Error("cached user is not valid JSON"));
    case Parser::Outcome::kOtherValue:
      return std::unexpected(lib::Error("cached user is not a JSON object"));
    case Parser::Outcome::kObject:
      break;
  }
  User u;
  Reader r(user, kUserKeys, login);
  r(u.Result)(u.Msg)(u.BrandID)(u.ID)(u.UserName)(u.NickName)(u.HasBankPass)(u.Money)(u.BankMoney)(
      u.XZMoney)(u.Ingot)(u.Prestige)(u.Cloth)(u.Sex)(u.UserType)(u.AvatarID)(u.UserState)(
      u.TireTime)(u.LastLoginIP)(u.LastLoginOutTime)(u.BindMac)(u.UserFrom)(u.AvatarImg)(
      u.DeviceCode)(u.IsPomra)(u.RegPlatform)(u.RegGame)(u.ClosureCause)(u.ClosureTime)(
      u.ClosureExpire)(u.DBBrandID)(u.AppID)(u.ChannelID)(u.CurrentAppID)(u.CurrentChannelID)(
      u.AliID)(u.AliType)(u.RegDate)(u.RegIP)(u.IDCard)(u.MobilePhone)(u.RealName)(
      u.FirstMobilePhone)(u.Source)(u.VipValue)(u.VipEndTime)(u.City)(u.LockRoomID)(
      u.JoinRoomCount)(u.Ping)(u.LoginData);
  if (!r.status()) return r.status();
  out = std::move(u);
  return {};
}

}  // namespace kovo::user
