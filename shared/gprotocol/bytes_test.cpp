/*
 * Checks the byte helpers against hand-computed values and the GUID generator against the
 * version-1 layout. The byte tests are plain input and output pairs, apart from the heartbeat,
 * which is compared with the clock within a tolerance. The GUID tests take the time stamp back out
 * of the generated bytes through Stamp, then compare stamps with the clock and with one another,
 * within a thread and across threads.
 */
#include "shared/gprotocol/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "shared/gprotocol/uuid.h"

namespace shared::gprotocol {
namespace {

TEST(Bytes, IntegersOutOfRangeReadAsZero) {
  const Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(GetUint16(b, 0), 0x0201);
  EXPECT_EQ(GetUint32(b, 1), 0x05040302u);
  EXPECT_EQ(GetUint64(b, 1), 0x0908070605040302ull);
  // One byte is left of the two needed; the next two reads likewise fall one byte short, with 3 of
  // 4 and 7 of 8.
  EXPECT_EQ(GetUint16(b, 8), 0);
  EXPECT_EQ(GetUint32(b, 6), 0u);
  EXPECT_EQ(GetUint64(b, 2), 0u);
  EXPECT_EQ(GetUint16(b, 100), 0);
  EXPECT_EQ(Uint16ToBytes(0x0102), (Bytes{2, 1}));
  EXPECT_EQ(Uint32ToBytes(0x01020304), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(Uint64ToBytes(1), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ToBytes(nullptr), (Bytes{0}));
  EXPECT_EQ(ToBytes(true), (Bytes{1}));
  // -2 is 0xFFFE in two's complement, low byte first.
  EXPECT_EQ(ToBytes(int16_t{-2}), (Bytes{0xFE, 0xFF}));
  // 1.0f has the bit pattern 0x3F800000.
  EXPECT_EQ(ToBytes(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
}

TEST(Bytes, Uint16Slice) {
  struct Case {
    Bytes b;
    size_t start;
    std::vector<uint16_t> units;
    size_t consumed;
  };
  const Case cases[] = {
      {{0x41, 0, 0x42, 0, 0, 0}, 0, {0x41, 0x42}, 6},
      {{0x41, 0, 0x42, 0, 0, 0}, 6, {}, 0},
      {{0x41, 0, 0x42, 0, 0, 0}, 2, {0x42}, 4},
      {{0x41, 0, 0x42, 0, 0x43}, 0, {0x41, 0x42}, 4},  // no zero unit; odd byte left
      {{0, 0}, 0, {}, 2},
  };
  for (const Case& c : cases) {
    auto [units, consumed] = GetUint16Slice(c.b, c.start);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(Bytes, FilterSpecialWordsRemovesOnlyQuotesAndBackslashes) {
  EXPECT_EQ(FilterSpecialWords(R"(a\b"c'd 中/`)"), "abcd 中/`");
}

TEST(Bytes, Addresses) {
  EXPECT_EQ(Ip2long("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(Ip2long("::ffff:10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(Ip2long("[::ffff:10.1.2.3]"), 0x0A010203u);
  // A valid IPv6 address, but without the ::ffff: prefix, so it has no IPv4 number.
  EXPECT_EQ(Ip2long("::1"), 0u);
  EXPECT_EQ(Ip2long("nonsense"), 0u);
  EXPECT_EQ(Long2ip(0x7F000001u), "127.0.0.1");
}

TEST(Bytes, Heartbeat) {
  EXPECT_EQ((MsgHeart{7, 0}).ToBytes(), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ((MsgHeart{7, 9}).ToBytes(), (Bytes{7, 0, 0, 0, 9, 0, 0, 0}));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  MsgHeart h = NewMsgHeart(1);
  // The clock is read before the heartbeat is made, so the stamp may be `s` or one second later.
  // An earlier stamp would wrap to a huge unsigned difference and fail.
  EXPECT_LE(static_cast<uint32_t>(h.TimeStamp - static_cast<uint32_t>(s)), 1u);
  // With `earlier` = 1 the delay is now - 1000 ms; up to a second may pass between the two clock
  // readings.
  EXPECT_LE(static_cast<uint32_t>(h.DelayTime - static_cast<uint32_t>(ms - 1000)), 1000u);
  EXPECT_EQ(NewMsgHeart().DelayTime, 0u);
}

TEST(UUIDTest, Texts) {
  UUID id;
  // Multiples of 17 repeat one hex digit: 1 gives 0x11, 15 gives 0xFF.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(id.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.Str(), "00112233445566778899aabbccddeeff");
  UUID zero;
  EXPECT_EQ(zero.Int(), 0xECBB4B55u);  // CRC-32 of 16 zero bytes
}

// The 60-bit time stamp of a version-1 GUID.
uint64_t Stamp(const UUID& id) {
  // The stamp's low 32 bits come first in the GUID, then the middle 16, then the high 12, each
  // most significant byte first. The mask on byte 6 strips the version digit, so 0x1A there adds
  // only 0xA to the stamp.
  const auto& b = id.bytes;
  uint64_t low = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  uint64_t mid = (uint64_t{b[4]} << 8) | b[5];
  uint64_t high = (uint64_t{b[6]} & 0x0F) << 8 | b[7];
  return (high << 48) | (mid << 32) | low;
}

TEST(UUIDTest, VersionOneLayout) {
  const auto before = std::chrono::system_clock::now();
  UUID a = GenerateUUID();
  UUID b = GenerateUUID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 1);        // version 1
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);   // RFC 4122 variant
  EXPECT_EQ(a.bytes[10] & 0x01, 0x01);  // a random node carries the multicast bit
  // Clock sequence and node stay for the process.
  EXPECT_TRUE(std::equal(a.bytes.begin() + 8, a.bytes.end(), b.bytes.begin() + 8));
  // The time stamp counts 100 ns ticks since 1582-10-15: it reads back as the current time.
  const int64_t unix_ticks = static_cast<int64_t>(Stamp(a) - 0x01B21DD213814000ULL);
  // Ticks times 100 are nanoseconds; the cast fits them to the system clock's own unit, which may
  // be coarser.
  const auto made = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_ticks * 100)));
  EXPECT_LT(std::chrono::abs(made - before), std::chrono::minutes(1));
  // Holds even when both GUIDs are made within one 100 ns tick, so the generator may not simply
  // copy the clock.
  EXPECT_GT(Stamp(b), Stamp(a));
}

TEST(UUIDTest, StampsStrictlyIncreaseAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  // Sized before the threads start, so the outer vector never moves; each thread fills only its
  // own element and needs no lock.
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[t].push_back(GenerateUUID());
    });
  }
  // Joining comes before any reading of `made`, as the threads write it without a lock.
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& ids : made) {
    // Order is checked only inside one thread's list, since the lists overlap in time.
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(Stamp(ids[i]), Stamp(ids[i - 1]));
    for (const UUID& id : ids) all.push_back(Stamp(id));
  }
  // Sorting puts equal stamps side by side, so one pass over neighbours finds any duplicate among
  // all 160000.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two GUIDs share a stamp";
}

}  // namespace
}  // namespace shared::gprotocol
