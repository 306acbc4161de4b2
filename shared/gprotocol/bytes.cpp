/*
 * Builds and reads the small pieces of message bodies and converts IPv4 addresses between text and
 * number. The typed getters share one bounds-checked template and the typed writers one that
 * appends through AppendLE; both order bytes by shifting, so the result does not depend on the
 * host. No state is kept between calls, and only the heartbeat constructors read the clock.
 */
#include "shared/gprotocol/bytes.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

namespace shared::gprotocol {
namespace {

template <class T>
T GetLE(std::span<const uint8_t> b, size_t start) {
  // The first test keeps the unsigned subtraction from wrapping when `start` is past the end.
  if (start > b.size() || b.size() - start < sizeof(T)) return 0;
  T v = 0;
  // Each byte is widened to T before the shift, so a 64-bit read can shift by up to 56.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[start + i]) << (8 * i);
  return v;
}

template <class T>
Bytes LEBytes(T v) {
  Bytes out;
  AppendLE(out, v);
  return out;
}

}  // namespace

uint16_t GetUint16(std::span<const uint8_t> b, size_t start) { return GetLE<uint16_t>(b, start); }
uint32_t GetUint32(std::span<const uint8_t> b, size_t start) { return GetLE<uint32_t>(b, start); }
uint64_t GetUint64(std::span<const uint8_t> b, size_t start) { return GetLE<uint64_t>(b, start); }

std::pair<std::vector<uint16_t>, size_t> GetUint16Slice(std::span<const uint8_t> b, size_t start) {
  std::vector<uint16_t> units;
  if (start >= b.size()) return {units, 0};
  size_t pos = start;
  // `pos` advances only when two bytes remain, so it never passes the end and the subtraction
  // cannot wrap.
  while (b.size() - pos >= 2) {
    uint16_t u = static_cast<uint16_t>(b[pos] | (b[pos + 1] << 8));
    pos += 2;
    if (u == 0) return {units, pos - start};
    units.push_back(u);
  }
  return {units, pos - start};
}

Bytes Uint16ToBytes(uint16_t v) { return LEBytes(v); }
Bytes Uint32ToBytes(uint32_t v) { return LEBytes(v); }
Bytes Uint64ToBytes(uint64_t v) { return LEBytes(v); }

std::string FilterSpecialWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Going byte by byte leaves UTF-8 text whole: the bytes of a multi-byte character are all 0x80
    // or above.
    if (c != '\\' && c != '"' && c != '\'') out.push_back(c);
  }
  return out;
}

uint32_t Ip2long(std::string_view ip) {
  // inet_pton needs a zero-ended string, which a string_view does not promise.
  std::string text(ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
      return (uint32_t{v6.s6_addr[12]} << 24) | (uint32_t{v6.s6_addr[13]} << 16) |
             (uint32_t{v6.s6_addr[14]} << 8) | uint32_t{v6.s6_addr[15]};
    }
  }
  return 0;
}

std::string Long2ip(uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF);
  return buf;
}

Bytes MsgHeart::ToBytes() const {
  Bytes out;
  AppendLE(out, TimeStamp);
  if (DelayTime != 0) AppendLE(out, DelayTime);
  return out;
}

MsgHeart NewMsgHeart() {
  MsgHeart h;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  h.TimeStamp =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return h;
}

MsgHeart NewMsgHeart(int64_t earlier) {
  MsgHeart h = NewMsgHeart();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // An `earlier` in the future gives a negative difference, which wraps modulo 2^32.
  h.DelayTime = static_cast<uint32_t>(static_cast<uint64_t>(ms - earlier * 1000));
  return h;
}

}  // namespace shared::gprotocol
