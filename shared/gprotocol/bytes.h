// Byte operations with which platform message bodies are built and read: little-endian integers
// at an offset, zero-ended UTF-16 unit runs, and the heartbeat body. None of them fails: a field
// that does not lie within the bytes reads as 0.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace shared::gprotocol {

using Bytes = std::vector<uint8_t>;

// The little-endian value of the 2, 4 or 8 bytes at `start`; 0 when they do not all lie within
// `b`.
uint16_t GetUint16(std::span<const uint8_t> b, size_t start);
uint32_t GetUint32(std::span<const uint8_t> b, size_t start);
uint64_t GetUint64(std::span<const uint8_t> b, size_t start);

// 16-bit little-endian units from `start` up to the first zero unit, and the number of bytes
// consumed including that zero unit. Nothing and 0 when `start` is at or past the end. Without a
// zero unit before the end: every whole unit up to the end and the bytes they take (an odd last
// byte is left).
std::pair<std::vector<uint16_t>, size_t> GetUint16Slice(std::span<const uint8_t> b, size_t start);

Bytes Uint16ToBytes(uint16_t v);
Bytes Uint32ToBytes(uint32_t v);
Bytes Uint64ToBytes(uint64_t v);

// Packed little-endian bytes of a fixed-size value: integers of their width, booleans one byte,
// floats in IEEE form. A null value is one zero byte.
template <class T>
requires std::is_arithmetic_v<T> Bytes ToBytes(T v) {
  static_assert(std::endian::native == std::endian::little, "the wire is little-endian");
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}
inline Bytes ToBytes(std::nullptr_t) { return Bytes(1, 0); }

// Appends the little-endian bytes of an unsigned value.
template <class T>
requires std::is_unsigned_v<T>
void AppendLE(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes the little-endian bytes of an unsigned value at `p`.
template <class T>
requires std::is_unsigned_v<T>
void PutLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The text with every backslash, double quote and single quote removed.
std::string FilterSpecialWords(std::string_view text);

// "a.b.c.d" (or its IPv4-mapped IPv6 form) as a 32-bit number, first octet most significant;
// anything else gives 0.
uint32_t Ip2long(std::string_view ip);
// Four decimal octets joined by points, most significant first.
std::string Long2ip(uint32_t ip);

// The heartbeat body.
struct MsgHeart {
  uint32_t TimeStamp = 0;
  uint32_t DelayTime = 0;

  // `TimeStamp` followed by `DelayTime` only when `DelayTime` is not 0: 8 or 4 bytes.
  Bytes ToBytes() const;
};

// `TimeStamp` is the current Unix time in seconds (low 32 bits). Given an earlier time stamp in
// seconds, `DelayTime` is the low 32 bits of (now in milliseconds - earlier * 1000); else 0.
MsgHeart NewMsgHeart();
MsgHeart NewMsgHeart(int64_t earlier);

}  // namespace shared::gprotocol
