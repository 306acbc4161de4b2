// The framework's frame format "tcp". Every number is big-endian:
//
//   0  2  magic AC DF
//   2  1  protocol type, 0 (MessageTypeRPC) only
//   3  1  reserved: written 0, not examined when read
//   4  4  total length: the whole frame, these 12 bytes included
//   8  4  header length
//   12    the header in the codec's encoding, then the body
//
// A frame whose total length is above kMaxFrameLength is refused both ways, before anything is
// allocated on reading and with nothing appended on writing; a frame being read holds memory for
// the bytes that arrived and at most as many more (kFrameStep at first). One Protocol serves every
// server and client connection of the process; its codec is set before the first frame, and reading
// and writing are safe from many threads at once (each reader on its own stream).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/vendra/message.h"
#include "shared/vendra/util/bytepool/bytepool.h"

namespace shared::vendra::protocol::tcp {

inline constexpr uint8_t magic[2] = {0xAC, 0xDF};
inline constexpr uint8_t MessageTypeRPC = 0;
inline constexpr size_t PrefixLength = 4;
// The largest frame read or written: 16 MiB.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;
// A frame's first array: its growth doubles from here with the bytes that arrive.
inline constexpr size_t kFrameStep = 4 * 1024;

// The spare 4-byte arrays of the prefix and length reads (at most 10240 kept).
util::bytepool::RatedBytePool& size4bp();

class Protocol final : public vendra::Protocol {
 public:
  Protocol() = default;

  // Reads one frame: the header decoded by the codec (which resets it first), the body a view
  // into the one array that holds the rest of the frame. Fails with ErrEOF itself when the
  // stream ends before the first byte, "failed to read tcp message prefix: <cause>" for a short
  // prefix, "protocol invalid, 4, <b0>, <b1>" for another magic, ErrProtocolTypeInvalid,
  // ErrMessageLengthInvalid (total length below 12 or above the cap, header length past the
  // frame), a read error of the rest unchanged, or the codec's error (the body then unchanged).
  [[nodiscard]] std::expected<void, Error> DecodeMessage(Reader& r, Message& message) override;
  // The total length from the first 8 bytes, with DecodeMessage's errors for a bad start.
  [[nodiscard]] std::expected<size_t, Error> FrameLength(std::span<const uint8_t> head) override;
  // Appends the frame; "failed to encode message: <cause>" with nothing appended when the header
  // does not encode or the frame would exceed the cap.
  [[nodiscard]] std::expected<void, Error> EncodeMessage(const Message& message,
                                                         std::vector<uint8_t>& buffer) override;
  void SetCodec(const Codec* codec) override { c_.store(codec, std::memory_order_release); }

 private:
  // Whether b holds the magic.
  static bool checkMagic(const std::vector<uint8_t>& b) {
    return b[0] == magic[0] && b[1] == magic[1];
  }
  [[nodiscard]] std::expected<void, Error> decodeRPCMessage(Reader& r, const Codec& c,
                                                            Message& message);

  std::atomic<const Codec*> c_{nullptr};
};

// The error of a frame read or written before SetCodec.
const Error& ErrCodecUndefined();

}  // namespace shared::vendra::protocol::tcp
