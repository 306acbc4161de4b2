/*
 * Turns a byte stream into messages and messages into frames. DecodeMessage checks the 4-byte
 * prefix, then decodeRPCMessage reads the length, gathers the rest in one array, decodes the
 * header and hands the array to the message as its body. FrameLength makes the same early checks
 * on bytes already at hand, without consuming them. EncodeMessage finishes every check before it
 * touches the caller's buffer. Calls share the codec pointer and the pool of 4-byte arrays, and
 * keep no other state between frames.
 */
#include "shared/vendra/protocol/tcp/tcp.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace shared::vendra::protocol::tcp {
namespace {

// A 4-byte array of size4bp, given back on every way out.
class PooledArray {
 public:
  PooledArray() : b_(size4bp().Get()) {}
  ~PooledArray() { size4bp().Put(std::move(b_)); }
  // A copy would put two arrays into the pool for one taken out.
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;
  std::vector<uint8_t>& get() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit in a
// signed int. 00 03 0D 40 gives 200000.
uint32_t BigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void AppendBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

util::bytepool::RatedBytePool& size4bp() {
  // Not destroyed at exit, so a thread that is still running then can give its array back.
  static auto* pool = new util::bytepool::RatedBytePool(4, 10240);
  return *pool;
}

const Error& ErrCodecUndefined() {
  static const Error& e = *new Error("codec undefined");
  return e;
}

std::expected<void, Error> Protocol::DecodeMessage(Reader& r, Message& message) {
  // Pairs with the release store in SetCodec: a thread that sees the pointer also sees the codec
  // behind it fully set up.
  const Codec* c = c_.load(std::memory_order_acquire);
  if (c == nullptr) return std::unexpected(ErrCodecUndefined());
  PooledArray prefix;
  std::vector<uint8_t>& p = prefix.get();
  if (auto read = ReadFull(r, {p.data(), PrefixLength}); !read) {
    // The end of the stream between two frames passes through unwrapped, so a caller can tell it
    // from a cut prefix by comparing with ErrEOF.
    if (read.error() == ErrEOF()) return read;
    return std::unexpected(Error::Wrap("failed to read tcp message prefix", read.error()));
  }
  if (!checkMagic(p)) {
    return std::unexpected(Error("protocol invalid, " + std::to_string(PrefixLength) + ", " +
                                 std::to_string(p[0]) + ", " + std::to_string(p[1])));
  }
  if (p[2] != MessageTypeRPC) return std::unexpected(ErrProtocolTypeInvalid());
  return decodeRPCMessage(r, *c, message);
}

// A result of 0 means that more bytes are needed. A wrong magic or type is reported from 4 bytes
// on, before the length has arrived.
std::expected<size_t, Error> Protocol::FrameLength(std::span<const uint8_t> head) {
  if (head.size() < PrefixLength) return 0;
  if (head[0] != magic[0] || head[1] != magic[1]) {
    return std::unexpected(Error("protocol invalid, " + std::to_string(PrefixLength) + ", " +
                                 std::to_string(head[0]) + ", " + std::to_string(head[1])));
  }
  if (head[2] != MessageTypeRPC) return std::unexpected(ErrProtocolTypeInvalid());
  if (head.size() < 8) return 0;
  const uint32_t total = BigEndian32(head.data() + 4);
  if (total < 12 || total > kMaxFrameLength) return std::unexpected(ErrMessageLengthInvalid());
  return total;
}

std::expected<void, Error> Protocol::decodeRPCMessage(Reader& r, const Codec& c, Message& message) {
  PooledArray length;
  std::vector<uint8_t>& l = length.get();
  if (auto read = ReadFull(r, {l.data(), 4}); !read) return read;
  uint32_t total = BigEndian32(l.data());
  if (total < 12 || total > kMaxFrameLength) return std::unexpected(ErrMessageLengthInvalid());
  // The frame's array grows with the bytes that arrive, at most as far ahead of them as they
  // reach (kFrameStep at first), so an announced length that never comes costs little.
  const size_t need = total - 8;
  // Holds everything after the first 8 bytes: header length, header and body. As total is at least
  // 12, need is at least 4 and the header length can be read below.
  auto frame = std::make_shared<std::vector<uint8_t>>();
  frame->reserve(std::min<size_t>(need, kFrameStep));
  while (frame->size() < need) {
    const size_t have = frame->size();
    // With need = 199992 the steps are 4096, 4096, 8192, 16384 and so on, each as large as what
    // has arrived, and the last one takes the remaining 68920.
    const size_t step = std::min<size_t>(need - have, std::max(kFrameStep, have));
    if (frame->capacity() < have + step) {
      // Doubles the capacity but asks for no more than need; have + step does not exceed need, so
      // the resize below fits.
      frame->reserve(std::min(need, std::max(2 * frame->capacity(), have + step)));
    }
    frame->resize(have + step);
    if (auto read = ReadFull(r, {frame->data() + have, step}); !read) {
      // ReadFull reports ErrEOF when a step gets no byte at all. After an earlier step that is the
      // middle of a frame, so it becomes ErrUnexpectedEOF.
      if (have > 0 && read.error() == ErrEOF()) return std::unexpected(ErrUnexpectedEOF());
      return read;
    }
  }
  uint32_t header_length = BigEndian32(frame->data());
  // Compared this way round, since adding to an unchecked 32-bit length could wrap. Equality is
  // allowed and means an empty body.
  if (header_length > total - 12) return std::unexpected(ErrMessageLengthInvalid());
  if (auto decoded = c.Decode({frame->data() + 4, header_length}, message.header()); !decoded) {
    return decoded;
  }
  // Comes after the header is decoded, so a failed header leaves the old body. For total 14 and
  // header length 2 the view starts at 6 and is empty.
  message.SetDataView(std::move(frame), 4 + header_length, total - 12 - header_length);
  return {};
}

std::expected<void, Error> Protocol::EncodeMessage(const Message& message,
                                                   std::vector<uint8_t>& buffer) {
  const Codec* c = c_.load(std::memory_order_acquire);
  if (c == nullptr) return std::unexpected(ErrCodecUndefined());
  auto header = c->Encode(message.header());
  if (!header) return std::unexpected(Error::Wrap("failed to encode message", header.error()));
  std::span<const uint8_t> body = message.Data();
  // Summed in 64 bits so that a huge body cannot wrap below the cap; once past the check, both
  // lengths fit their 32-bit fields.
  uint64_t total = 12 + static_cast<uint64_t>(header->size()) + body.size();
  if (total > kMaxFrameLength) {
    return std::unexpected(Error::Wrap("failed to encode message", ErrMessageLengthInvalid()));
  }
  if (buffer.capacity() - buffer.size() < total) {
    // Growing at least twofold keeps a run of frames appended to one buffer from reallocating for
    // each.
    buffer.reserve(std::max<size_t>(buffer.size() + total, 2 * buffer.capacity()));
  }
  buffer.push_back(magic[0]);
  buffer.push_back(magic[1]);
  buffer.push_back(MessageTypeRPC);
  buffer.push_back(0);
  AppendBigEndian32(buffer, static_cast<uint32_t>(total));
  AppendBigEndian32(buffer, static_cast<uint32_t>(header->size()));
  buffer.insert(buffer.end(), header->begin(), header->end());
  buffer.insert(buffer.end(), body.begin(), body.end());
  return {};
}

}  // namespace shared::vendra::protocol::tcp
