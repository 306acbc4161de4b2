// The platform simulator's own frame layer: a writer and a reader of the platform's frames
// (header, route header, multi-part trailer, packing and reassembly), written apart from the
// service's codec so that each side checks the other. Only the substitution table is shared.
//
// The reader sees a route header only where the header announces one (flag 0x80 or an offset
// above 8), as the platform's servers do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tests::fakes::platform {

using Bytes = std::vector<uint8_t>;

struct Route {
  std::array<uint8_t, 16> guid{};
  uint16_t from = 0;
  uint16_t to = 0;
  uint16_t type = 0;
  uint16_t reserved = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

// One message as the simulator received it: header fields of its (last) frame, route, the
// unpacked body, and how many parts it came in (0 for a single frame).
struct Frame {
  uint16_t len = 0;
  uint16_t id = 0;
  uint8_t mask = 0;
  uint8_t flag = 0;
  uint8_t offset = 0;
  std::optional<Route> route;
  Bytes body;
  int parts = 0;
};

// What the simulator sends.
struct Outgoing {
  uint16_t id = 0;
  uint8_t flag = 0x0E;  // packing bits as the sender asks; 0x40 and 0x10 are added
  std::optional<Route> route;
  Bytes body;
  int compress_level = 6;  // real compression, kept only when shorter
};

// The frame bytes of `out`: one frame, or parts of at most 6000 packed bytes each when the
// unpacked body plus its offset exceeds 8192.
Bytes WriteFrames(const Outgoing& out);

// Cuts frames off a byte stream and gathers parts. Strict: anything malformed sets `error` and
// stops the reader, so a test sees the first fault.
class FrameReader {
 public:
  void Feed(const uint8_t* data, size_t n);
  // The next complete message, or nothing (more bytes needed, or after an error).
  std::optional<Frame> Next();
  const std::string& error() const { return error_; }

 private:
  bool Unpack(uint8_t flag, uint8_t mask, Bytes& body);

  Bytes buf_;
  size_t pos_ = 0;
  std::string error_;
  // The split message being gathered.
  bool gathering_ = false;
  std::array<uint8_t, 16> gather_guid_{};
  uint32_t gather_next_ = 0;
  size_t gather_size_ = 0;
  Bytes gathered_;
};

}  // namespace tests::fakes::platform
