#include "shared/gprotocol/uuid.h"

#include <sys/random.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <random>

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

// 100-nanosecond intervals from the start of the Gregorian calendar (1582-10-15) to the Unix
// epoch.
constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

// The parts of a version-1 GUID that stay for the life of the process: a random clock sequence
// and a random node with the multicast bit set, so that it can never equal a network card's
// address.
struct Origin {
  uint16_t clock_seq;
  std::array<uint8_t, 6> node;
};

Origin MakeOrigin() {
  std::array<uint8_t, 8> seed{};
  if (getrandom(seed.data(), seed.size(), 0) != static_cast<ssize_t>(seed.size())) {
    std::random_device dev;
    for (auto& b : seed) b = static_cast<uint8_t>(dev());
  }
  Origin o;
  o.clock_seq = static_cast<uint16_t>((seed[0] | (seed[1] << 8)) & 0x3FFF);
  for (size_t i = 0; i < o.node.size(); ++i) o.node[i] = seed[2 + i];
  o.node[0] |= 0x01;
  return o;
}

const Origin& ProcessOrigin() {
  static const Origin origin = MakeOrigin();
  return origin;
}

// The last time stamp handed out. Each GUID takes the current time or, when that is not later
// (several GUIDs in one tick, or the clock stepped back), the last one plus one tick, so time
// stamps strictly increase within the process and no two GUIDs are equal.
std::atomic<uint64_t> last_stamp{0};

uint64_t NextStamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t now =
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100) +
      kGregorianToUnix;
  uint64_t last = last_stamp.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = now > last ? now : last + 1;
  } while (!last_stamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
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
  const Origin& origin = ProcessOrigin();
  const uint64_t t = NextStamp() & 0x0FFFFFFFFFFFFFFFULL;
  const uint32_t time_low = static_cast<uint32_t>(t);
  const uint16_t time_mid = static_cast<uint16_t>(t >> 32);
  const uint16_t time_hi_version = static_cast<uint16_t>(((t >> 48) & 0x0FFF) | 0x1000);
  UUID id;
  auto& b = id.bytes;
  b[0] = static_cast<uint8_t>(time_low >> 24);
  b[1] = static_cast<uint8_t>(time_low >> 16);
  b[2] = static_cast<uint8_t>(time_low >> 8);
  b[3] = static_cast<uint8_t>(time_low);
  b[4] = static_cast<uint8_t>(time_mid >> 8);
  b[5] = static_cast<uint8_t>(time_mid);
  b[6] = static_cast<uint8_t>(time_hi_version >> 8);
  b[7] = static_cast<uint8_t>(time_hi_version);
  b[8] = static_cast<uint8_t>(((origin.clock_seq >> 8) & 0x3F) | 0x80);  // RFC 4122 variant
  b[9] = static_cast<uint8_t>(origin.clock_seq);
  for (size_t i = 0; i < origin.node.size(); ++i) b[10 + i] = origin.node[i];
  return id;
}

}  // namespace shared::gprotocol
