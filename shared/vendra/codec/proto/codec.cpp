/*
 * Turns messages into bytes and back, choosing the route by dynamic type: a Marshaler codes
 * itself, a table-driven Message goes through its field table, and anything else gets
 * ErrNotProtoMessage. The table route carries a size hint from one encoding to the next through a
 * pool shared by the whole process.
 */
#include "shared/vendra/codec/proto/codec.h"

#include <algorithm>
#include <limits>

namespace shared::vendra::codec::proto {

SyncPool<cachedProtoBuffer>& protoBufferPool() {
  // Never deleted, so encoding still works while other statics are being destroyed.
  static SyncPool<cachedProtoBuffer>* pool = new SyncPool<cachedProtoBuffer>(1024);
  return *pool;
}

const vendra::Error& ErrNotProtoMessage() {
  static const vendra::Error e("proto: not a protobuf message");
  return e;
}

const codec& Codec() {
  static const codec c;
  return c;
}

std::expected<void, vendra::Error> codec::Decode(std::span<const uint8_t> data,
                                                 Encodable& message) const {
  auto* m = dynamic_cast<Message*>(&message);
  if (m == nullptr) return std::unexpected(ErrNotProtoMessage());
  // Must precede both decoders: Unmarshal merges into what the message already holds, as Header
  // shows.
  m->Reset();
  if (auto* own = dynamic_cast<Marshaler*>(&message)) return own->Unmarshal(data);
  // The standard decoding of a message without a decoder of its own.
  return UnmarshalMessage(m->Info(), dynamic_cast<void*>(m), data);
}

std::expected<std::vector<uint8_t>, vendra::Error> codec::Encode(const Encodable& message) const {
  if (auto* own = dynamic_cast<const Marshaler*>(&message)) return own->Marshal();
  auto* m = dynamic_cast<const Message*>(&message);
  if (m == nullptr) return std::unexpected(ErrNotProtoMessage());
  std::unique_ptr<cachedProtoBuffer> b = protoBufferPool().Take();
  if (!b) b = std::make_unique<cachedProtoBuffer>();
  std::vector<uint8_t> out;
  // The output belongs to the caller; only the hint returns to the pool.
  out.reserve(b->lastMarshaledSize);
  AppendStandard(*m, out);
  b->lastMarshaledSize =
      static_cast<uint32_t>(std::min<size_t>(out.size(), std::numeric_limits<int32_t>::max()));
  protoBufferPool().Keep(std::move(b));
  return out;
}

std::unique_ptr<vendra::Message> codec::NewMessage() const {
  return std::make_unique<vendra::Message>(std::make_shared<Header>());
}

}  // namespace shared::vendra::codec::proto
