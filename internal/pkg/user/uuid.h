// Random keys and names made of a new version-4 UUID.
#pragma once

#include <uuid/uuid.h>

#include <string>

namespace kovo::user {

// A new random (version 4) UUID as 32 lower-case hex digits, without dashes.
inline std::string NewUUIDHex() {
  uuid_t u;
  uuid_generate_random(u);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : u) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace kovo::user
