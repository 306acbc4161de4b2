// The records that platform replies carry and the byte helpers the request bodies are built with.
// Wire records are little-endian and packed; they are read field by field at their offsets, never
// by casting, since some fields are unaligned.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::platformsdk::handler {

// A date and time as eight unsigned 16-bit fields (16 bytes).
struct SystemTime {
  uint16_t Year = 0;
  uint16_t Month = 0;      // 1 to 12
  uint16_t DayOfWeek = 0;  // 0 Sunday to 6 Saturday
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Milliseconds = 0;
  static constexpr size_t kSize = 16;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// The login state of an online user (46 bytes).
struct RespLoginData {
  uint32_t ID = 0;  // 0: no such user online
  uint32_t IP = 0;  // IPv4, first octet most significant
  std::array<uint8_t, 16> Session{};
  uint64_t Version = 0;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint16_t LoginServer = 0;
  uint16_t HallServer = 0;
  uint16_t Client = 0;
  static constexpr size_t kSize = 46;
};

// The first part of RespUser (360 bytes).
struct RespUserBaseInfo {
  int64_t UserMoney = 0;
  int64_t BankMoney = 0;
  uint32_t UserID = 0;
  uint32_t XZMoney = 0;
  uint32_t Lottery = 0;
  uint32_t Prestige = 0;
  uint8_t UserType = 0;
  uint8_t UserFrom = 0;
  uint16_t ClientType = 0;
  uint32_t AvatarID = 0;
  uint32_t ClothID = 0;
  uint32_t VIPValue = 0;
  int32_t ChatLimit = 0;
  uint32_t UserTireTime = 0;
  uint8_t Sex = 0;
  std::array<uint8_t, 3> Reserve{};
  std::array<uint16_t, 36> NickName{};
  uint32_t Reserved = 0;
  std::array<int32_t, 24> Ext{};
  std::array<uint8_t, 128> AvaterImgPath{};
  static constexpr size_t kSize = 360;
};

// A user's live record held by the hall server (534 bytes).
struct RespUser {
  RespUserBaseInfo UInfo;
  uint64_t Version = 0;
  uint32_t AppID = 0;
  uint32_t ChannelID = 0;
  uint32_t LoginIP = 0;
  uint32_t LastLoginIP = 0;
  uint32_t MoneyRoomID = 0;
  SystemTime LastLogOut;
  SystemTime VIPEnd;
  std::array<uint16_t, 36> RealName{};
  std::array<uint8_t, 16> MobilePhone{};
  std::array<uint8_t, 18> IDCard{};
  uint32_t CityID = 0;
  uint16_t JoinRoomCount = 0;
  uint8_t HasSecPSW = 0;
  uint8_t Disconnect = 0;
  static constexpr size_t kSize = 534;
};

// Data id -> value, as the hall server reports them after a prop operation.
using RespOpdata = std::map<int64_t, int64_t>;

// Readers of records at the start of `b`; the caller has checked the length.
SystemTime ReadSystemTime(std::span<const uint8_t> b, size_t at);
RespLoginData ReadRespLoginData(std::span<const uint8_t> b);
RespUser ReadRespUser(std::span<const uint8_t> b);
// Writers, for peers and tests.
void WriteSystemTime(std::vector<uint8_t>& out, const SystemTime& t);
std::vector<uint8_t> WriteRespLoginData(const RespLoginData& d);
std::vector<uint8_t> WriteRespUser(const RespUser& u);

// The UTF-16 units of `units` up to the first zero unit, as UTF-8 (unpaired surrogates become
// U+FFFD).
std::string UTF16ToString(std::span<const uint16_t> units);
// The UTF-16 units of a UTF-8 text (invalid bytes become U+FFFD).
std::vector<uint16_t> StringToUTF16(std::string_view s);
// Appends the first `width` units of `s` as UTF-16LE, zero-padded to `width` units.
void AppendFixedUTF16(std::vector<uint8_t>& out, std::string_view s, size_t width);
// Appends the first `width` bytes of `s`, zero-padded to `width` bytes.
void AppendFixedBytes(std::vector<uint8_t>& out, std::string_view s, size_t width);
// Decodes 32 hex digits (either case) into 16 bytes; false for any other text.
bool DecodeGUIDText(std::string_view s, std::array<uint8_t, 16>& out);

}  // namespace kovo::platformsdk::handler
