// The protobuf wire format (proto3) as the framework's own encoders and decoders use it: varints,
// keys, lengths and the skipper that measures one field. Shared by the header of this package and
// by every message package; each message package names its own three decoder errors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/vendra/error.h"

namespace shared::vendra::codec::proto {

inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireFixed64 = 1;
inline constexpr uint32_t kWireBytes = 2;
inline constexpr uint32_t kWireStartGroup = 3;
inline constexpr uint32_t kWireEndGroup = 4;
inline constexpr uint32_t kWireFixed32 = 5;

// The three decoder errors of one message package, each a value made once.
struct DecodeErrors {
  const Error& (*invalid_length)();           // "proto: negative length found during unmarshaling"
  const Error& (*int_overflow)();             // "proto: integer overflow"
  const Error& (*unexpected_end_of_group)();  // "proto: unexpected end of group"
};

// How a decoding ended; the texts are made from it only when it failed.
enum class Fault : uint8_t {
  kNone,
  kUnexpectedEOF,
  kIntOverflow,
  kInvalidLength,
  kUnexpectedEndOfGroup,
  kIllegalWireType,      // a = the wire type
  kEndGroupForNonGroup,  // name = the message
  kIllegalTag,           // a = the field number, b = the wire type, name = the message
  kWrongWireType,        // a = the wire type, name = the member
};

struct FaultInfo {
  Fault fault = Fault::kNone;
  int64_t a = 0;
  int64_t b = 0;
  const char* name = nullptr;
};

// The error of a failed decoding, with the package's error values.
Error FaultError(const FaultInfo& f, const DecodeErrors& errors);

inline size_t VarintSize(uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

// Writes the varint of v at p; returns the position after it.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Writes the varint of v so that it ends at end; returns its first byte.
inline uint8_t* PutVarintBack(uint8_t* end, uint64_t v) {
  uint8_t* p = end - VarintSize(v);
  PutVarint(p, v);
  return p;
}

// Writes the bytes of s so that they end at end, preceded by their length and the key.
inline uint8_t* PutBytesBack(uint8_t* end, uint32_t key, const std::string& s) {
  uint8_t* p = end - s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p = PutVarintBack(p, s.size());
  return PutVarintBack(p, key);
}

// Reads a varint at p, never past end. A continuation bit in the tenth byte is an overflow.
inline bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out, FaultInfo& f) {
  if (p < end && *p < 0x80) {
    out = *p++;
    return true;
  }
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) {
      f.fault = Fault::kIntOverflow;
      return false;
    }
    if (p >= end) {
      f.fault = Fault::kUnexpectedEOF;
      return false;
    }
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return true;
}

// Reads a length varint and checks that the bytes it announces lie inside [p, end): a length that
// is negative as a signed 64-bit number, or whose end position overflows, is an invalid length;
// one that runs past end is an unexpected end.
inline bool ReadLength(const uint8_t*& p, const uint8_t* begin, const uint8_t* end, size_t& out,
                       FaultInfo& f) {
  uint64_t len;
  if (!ReadVarint(p, end, len, f)) return false;
  uint64_t pos = static_cast<uint64_t>(p - begin);
  if (len > static_cast<uint64_t>(INT64_MAX) || len > static_cast<uint64_t>(INT64_MAX) - pos) {
    f.fault = Fault::kInvalidLength;
    return false;
  }
  if (len > static_cast<uint64_t>(end - p)) {
    f.fault = Fault::kUnexpectedEOF;
    return false;
  }
  out = static_cast<size_t>(len);
  return true;
}

// Measures the one field (groups included) whose key starts at p, never reading past end, and
// keeping no stack of its own: groups are counted, not recursed into. On success sets n to the
// field's length. begin is the start of the input that positions count from.
bool Skip(const uint8_t* p, const uint8_t* begin, const uint8_t* end, size_t& n, FaultInfo& f);

}  // namespace shared::vendra::codec::proto
