/*
 * Translates platform records between packed little-endian bytes and structs, and builds the text
 * and id fields of request bodies. Readers take each field from a fixed offset, while writers
 * append the same fields in the same order, so the position of a written field follows from the
 * widths of those before it. A change to one field therefore has to be made in both directions, in
 * the later offsets and in the kSize of the struct. The readers test no length themselves and rely
 * on their caller for it.
 */
#include "pkg/platformsdk/handler/records.h"

#include <algorithm>
#include <cstring>

#include "pkg/platformsdk/define/define.h"
#include "shared/gprotocol/bytes.h"

namespace kovo::platformsdk::handler {

using shared::gprotocol::AppendLE;
using shared::gprotocol::GetUint16;
using shared::gprotocol::GetUint32;
using shared::gprotocol::GetUint64;

namespace {

template <size_t N>
void ReadBytes(std::span<const uint8_t> b, size_t at, std::array<uint8_t, N>& out) {
  // Copies N bytes with no bounds check, so `b` must hold at least at + N bytes.
  std::memcpy(out.data(), b.data() + at, N);
}
template <size_t N>
void ReadUnits(std::span<const uint8_t> b, size_t at, std::array<uint16_t, N>& out) {
  // Units are two bytes apart: with `at` 60, unit 35 is read at 130.
  for (size_t i = 0; i < N; ++i) out[i] = GetUint16(b, at + 2 * i);
}
template <size_t N>
void WriteBytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& v) {
  out.insert(out.end(), v.begin(), v.end());
}
template <size_t N>
void WriteUnits(std::vector<uint8_t>& out, const std::array<uint16_t, N>& v) {
  for (uint16_t u : v) AppendLE(out, u);
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which DecodeGUIDText tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SystemTime ReadSystemTime(std::span<const uint8_t> b, size_t at) {
  SystemTime t;
  t.Year = GetUint16(b, at);
  t.Month = GetUint16(b, at + 2);
  t.DayOfWeek = GetUint16(b, at + 4);
  // The day of the week sits between month and day, so the day is at offset 6, not 4.
  t.Day = GetUint16(b, at + 6);
  t.Hour = GetUint16(b, at + 8);
  t.Minute = GetUint16(b, at + 10);
  t.Second = GetUint16(b, at + 12);
  t.Milliseconds = GetUint16(b, at + 14);
  return t;
}

void WriteSystemTime(std::vector<uint8_t>& out, const SystemTime& t) {
  for (uint16_t v :
       {t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds}) {
    AppendLE(out, v);
  }
}

RespLoginData ReadRespLoginData(std::span<const uint8_t> b) {
  RespLoginData d;
  d.ID = GetUint32(b, 0);
  d.IP = GetUint32(b, 4);
  // The 16 session bytes fill offsets 8 to 23, which puts Version at 24.
  ReadBytes(b, 8, d.Session);
  d.Version = GetUint64(b, 24);
  d.AppID = GetUint32(b, 32);
  d.ChannelID = GetUint32(b, 36);
  d.LoginServer = GetUint16(b, 40);
  d.HallServer = GetUint16(b, 42);
  // The last field ends at 44 + 2 = 46, the kSize of the record.
  d.Client = GetUint16(b, 44);
  return d;
}

std::vector<uint8_t> WriteRespLoginData(const RespLoginData& d) {
  std::vector<uint8_t> out;
  AppendLE(out, d.ID);
  AppendLE(out, d.IP);
  WriteBytes(out, d.Session);
  AppendLE(out, d.Version);
  AppendLE(out, d.AppID);
  AppendLE(out, d.ChannelID);
  AppendLE(out, d.LoginServer);
  AppendLE(out, d.HallServer);
  AppendLE(out, d.Client);
  return out;
}

RespUser ReadRespUser(std::span<const uint8_t> b) {
  RespUser u;
  RespUserBaseInfo& i = u.UInfo;
  // Signed fields are read as unsigned and cast, which keeps the bit pattern: eight bytes of 0xFF
  // give -1.
  i.UserMoney = static_cast<int64_t>(GetUint64(b, 0));
  i.BankMoney = static_cast<int64_t>(GetUint64(b, 8));
  i.UserID = GetUint32(b, 16);
  i.XZMoney = GetUint32(b, 20);
  i.Lottery = GetUint32(b, 24);
  i.Prestige = GetUint32(b, 28);
  i.UserType = b[32];
  i.UserFrom = b[33];
  i.ClientType = GetUint16(b, 34);
  i.AvatarID = GetUint32(b, 36);
  i.ClothID = GetUint32(b, 40);
  i.VIPValue = GetUint32(b, 44);
  i.ChatLimit = static_cast<int32_t>(GetUint32(b, 48));
  i.UserTireTime = GetUint32(b, 52);
  i.Sex = b[56];
  // Three reserve bytes after Sex bring the nickname to offset 60; its 36 units take 72 bytes and
  // end at 132.
  ReadBytes(b, 57, i.Reserve);
  ReadUnits(b, 60, i.NickName);
  i.Reserved = GetUint32(b, 132);
  for (size_t k = 0; k < i.Ext.size(); ++k) {
    // The 24 values take 96 bytes, from 136 up to the image path at 232.
    i.Ext[k] = static_cast<int32_t>(GetUint32(b, 136 + 4 * k));
  }
  ReadBytes(b, 232, i.AvaterImgPath);
  // The base part ends at 232 + 128 = 360, and the offsets go on from there without a gap.
  u.Version = GetUint64(b, 360);
  u.AppID = GetUint32(b, 368);
  u.ChannelID = GetUint32(b, 372);
  u.LoginIP = GetUint32(b, 376);
  u.LastLoginIP = GetUint32(b, 380);
  u.MoneyRoomID = GetUint32(b, 384);
  u.LastLogOut = ReadSystemTime(b, 388);
  u.VIPEnd = ReadSystemTime(b, 404);
  ReadUnits(b, 420, u.RealName);
  ReadBytes(b, 492, u.MobilePhone);
  ReadBytes(b, 508, u.IDCard);
  // The 18 bytes of IDCard end at 526, which is no multiple of 4, so this field is unaligned.
  u.CityID = GetUint32(b, 526);
  u.JoinRoomCount = GetUint16(b, 530);
  u.HasSecPSW = b[532];
  u.Disconnect = b[533];
  return u;
}

std::vector<uint8_t> WriteRespUser(const RespUser& u) {
  std::vector<uint8_t> out;
  const RespUserBaseInfo& i = u.UInfo;
  AppendLE(out, static_cast<uint64_t>(i.UserMoney));
  AppendLE(out, static_cast<uint64_t>(i.BankMoney));
  AppendLE(out, i.UserID);
  AppendLE(out, i.XZMoney);
  AppendLE(out, i.Lottery);
  AppendLE(out, i.Prestige);
  out.push_back(i.UserType);
  out.push_back(i.UserFrom);
  AppendLE(out, i.ClientType);
  AppendLE(out, i.AvatarID);
  AppendLE(out, i.ClothID);
  AppendLE(out, i.VIPValue);
  AppendLE(out, static_cast<uint32_t>(i.ChatLimit));
  AppendLE(out, i.UserTireTime);
  out.push_back(i.Sex);
  // The reserve bytes have to be written too, or every later field would move three bytes forward.
  WriteBytes(out, i.Reserve);
  WriteUnits(out, i.NickName);
  AppendLE(out, i.Reserved);
  for (int32_t e : i.Ext) AppendLE(out, static_cast<uint32_t>(e));
  WriteBytes(out, i.AvaterImgPath);
  AppendLE(out, u.Version);
  AppendLE(out, u.AppID);
  AppendLE(out, u.ChannelID);
  AppendLE(out, u.LoginIP);
  AppendLE(out, u.LastLoginIP);
  AppendLE(out, u.MoneyRoomID);
  WriteSystemTime(out, u.LastLogOut);
  WriteSystemTime(out, u.VIPEnd);
  WriteUnits(out, u.RealName);
  WriteBytes(out, u.MobilePhone);
  WriteBytes(out, u.IDCard);
  AppendLE(out, u.CityID);
  AppendLE(out, u.JoinRoomCount);
  out.push_back(u.HasSecPSW);
  out.push_back(u.Disconnect);
  return out;
}

std::string UTF16ToString(std::span<const uint16_t> units) {
  // Fixed-width texts are zero-padded: the text ends at the first zero unit.
  const auto end = std::find(units.begin(), units.end(), uint16_t{0});
  // Without a zero unit `end` is the end of the span, and the full width is taken as text.
  return define::UTF16ToString(units.first(static_cast<size_t>(end - units.begin())));
}

std::vector<uint16_t> StringToUTF16(std::string_view s) { return define::StringToUTF16(s); }

void AppendFixedUTF16(std::vector<uint8_t>& out, std::string_view s, size_t width) {
  std::vector<uint16_t> units = StringToUTF16(s);
  // The width counts UTF-16 units, not characters or bytes. A text that fills it gets no
  // terminating zero, so callers that need one must limit the length first.
  for (size_t k = 0; k < width; ++k) AppendLE(out, k < units.size() ? units[k] : uint16_t{0});
}

void AppendFixedBytes(std::vector<uint8_t>& out, std::string_view s, size_t width) {
  for (size_t k = 0; k < width; ++k) out.push_back(k < s.size() ? static_cast<uint8_t>(s[k]) : 0);
}

bool DecodeGUIDText(std::string_view s, std::array<uint8_t, 16>& out) {
  // The length test comes first because the loop indexes `s` up to 31.
  if (s.size() != 32) return false;
  for (size_t k = 0; k < 16; ++k) {
    int hi = HexValue(s[2 * k]), lo = HexValue(s[2 * k + 1]);
    // A bad digit stops the decoding with the earlier bytes already stored, so `out` is meaningful
    // only after true.
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "ee" gives 14 * 16 + 14 = 238.
    out[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace kovo::platformsdk::handler
