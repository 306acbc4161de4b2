// The platform simulator's own frame layer: a writer and a reader of the platform's frames
// (header, route header, multi-part trailer, packing and reassembly), written apart from the
// service's codec so that each side checks the other. The substitution table is the simulator's
// own setting: by default the service's built-in table, or any permutation it is given, so that
// a service that packs with another table than its peer is caught.
//
// The reader sees a route header only where the header announces one (flag 0x80 or an offset
// above 8), as the platform's servers do.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;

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

// A substitution table: packing maps byte b to table[b]; a permutation of 0..255.
using MixTable = std::array<uint8_t, 256>;
// The service's built-in table, which the simulator uses unless it is given another.
const MixTable& DefaultMixTable();
// A table written as 512 hex digits. Refused, with the reason, unless it is a permutation.
[[nodiscard]] std::expected<MixTable, std::string> ParseMixTable(std::string_view hex);
// The table as 512 lower-case hex digits.
std::string MixTableHex(const MixTable& table);

// Writes frames with one table and one zlib writer kept for all its messages, so that a reply
// costs no compressor set-up. One per link; not thread-safe.
class FrameWriter {
 public:
  explicit FrameWriter(const MixTable& table = DefaultMixTable());
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // The frame bytes of `out`: one frame, or parts of at most 6000 packed bytes each when the
  // unpacked body plus its offset exceeds 8192.
  Bytes Write(const Outgoing& out);

 private:
  // The compressed body, or nothing when zlib fails.
  std::optional<Bytes> Compress(const Bytes& body, int level);

  const MixTable table_;
  std::unique_ptr<z_stream_s> z_;
  int level_ = 0;  // the level `z_` was set up with
};

// WriteFrames of a writer made for the one message.
Bytes WriteFrames(const Outgoing& out, const MixTable& table = DefaultMixTable());

// Cuts frames off a byte stream and gathers parts. Strict: anything malformed sets `error` and
// stops the reader, so a test sees the first fault.
class FrameReader {
 public:
  explicit FrameReader(const MixTable& table = DefaultMixTable());
  void Feed(const uint8_t* data, size_t n);
  // The next complete message, or nothing (more bytes needed, or after an error).
  std::optional<Frame> Next();
  const std::string& error() const { return error_; }
  // The bytes the reader holds now, read or not.
  size_t held() const { return buf_.size(); }

 private:
  bool Unpack(uint8_t flag, uint8_t mask, Bytes& body);

  MixTable inverse_;  // undoes the substitution: inverse_[table[b]] == b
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
