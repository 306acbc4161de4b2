// The codec "proto": headers and bodies in the protobuf encoding. A message with an encoder and
// decoder of its own (the header and the message sets) is handed to them; any other table-driven
// message goes through the standard encoding in a pooled buffer whose output starts at the size
// of the previous encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/vendra/codec/proto/header.h"
#include "shared/vendra/codec/proto/table.h"
#include "shared/vendra/message.h"
#include "shared/vendra/sync_pool.h"

namespace shared::vendra::codec::proto {

// An encoding buffer of the fallback path.
struct cachedProtoBuffer {
  // The size hint: the capacity of the next output array (16 in a new one, then the last
  // encoded length, capped at 2147483647).
  uint32_t lastMarshaledSize = 16;
  std::vector<uint8_t> buf;
};

// The pool of encoding buffers, shared by every codec of the process.
SyncPool<cachedProtoBuffer>& protoBufferPool();

class codec final : public vendra::Codec {
 public:
  // Resets message, then decodes data into it. Only protobuf messages are accepted.
  [[nodiscard]] std::expected<void, vendra::Error> Decode(std::span<const uint8_t> data,
                                                          Encodable& message) const override;
  [[nodiscard]] std::expected<std::vector<uint8_t>, vendra::Error> Encode(
      const Encodable& message) const override;
  std::unique_ptr<vendra::Message> NewMessage() const override;
};

// The error of a codec given something that is not a protobuf message.
const vendra::Error& ErrNotProtoMessage();

// The one codec "proto" of the process.
const codec& Codec();

}  // namespace shared::vendra::codec::proto
