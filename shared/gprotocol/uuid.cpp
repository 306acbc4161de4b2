#include "shared/gprotocol/uuid.h"

#include <uuid/uuid.h>
#include <zlib.h>

namespace shared::gprotocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string HexGroups(const std::array<uint8_t, 16>& b, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string UUID::String() const { return HexGroups(bytes, true); }

std::string UUID::Str() const { return HexGroups(bytes, false); }

uint32_t UUID::Int() const {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

UUID GenerateUUID() {
  UUID id;
  uuid_t raw;
  uuid_generate_time(raw);
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = raw[i];
  return id;
}

}  // namespace shared::gprotocol
