// The 16-byte GUID of the platform protocol: request GUIDs in route headers, the GUID shared by the
// parts of one split message, session tokens. Values are plain bytes; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace shared::gprotocol {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Bytes 0-3, 4-5, 6-7, 8-9 and 10-15 as lower-case hex joined by hyphens (36 characters).
  std::string String() const;
  // The same digits without hyphens (32 characters); request replies are matched in this form.
  std::string Str() const;
  // CRC-32 (IEEE) of the 16 bytes.
  uint32_t Int() const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A new version-1 (time-based) UUID of RFC 4122 in the standard byte order, made in the process:
// the time in 100-nanosecond ticks since 1582-10-15, a clock sequence and a node drawn at random
// once per process (the node with its multicast bit set, as RFC 4122 asks of a node that is not
// a network address). Time stamps strictly increase across all threads, so no two GUIDs of one
// process are equal. Thread-safe and lock-free; it cannot fail, so no error travels beside it.
UUID GenerateUUID();

}  // namespace shared::gprotocol
