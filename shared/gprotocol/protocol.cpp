#include "shared/gprotocol/protocol.h"

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/gprotocol/log.h"

namespace shared::gprotocol {
namespace {

// The built-in packing table: a fixed permutation of 0..255. The platform's own table is a
// deployment setting; this one serves tests and the local stack.
constexpr std::array<uint8_t, 256> kDefaultPackMixTable = {
    0x04, 0xFF, 0xE2, 0xB3, 0x88, 0x7E, 0xB6, 0x37, 0x82, 0x45, 0xC7, 0x71, 0x29, 0x62, 0xAF, 0xAD,
    0xF8, 0xDC, 0x3D, 0x28, 0xE9, 0x13, 0x9C, 0xAB, 0x8E, 0x0C, 0xBB, 0x0B, 0xA8, 0xB9, 0x64, 0xA9,
    0x15, 0xBF, 0x2E, 0xA0, 0x95, 0x33, 0x2B, 0x0F, 0x66, 0xD8, 0x63, 0x55, 0x6B, 0x54, 0x77, 0xDF,
    0x79, 0xFA, 0x0E, 0x61, 0xCC, 0x16, 0xF1, 0xE3, 0x11, 0x5B, 0x17, 0xBA, 0x35, 0x2F, 0x9D, 0x9A,
    0x8D, 0xBD, 0x57, 0x39, 0x2D, 0xB8, 0xC4, 0x7D, 0x8B, 0xD6, 0x9B, 0xB4, 0x49, 0x7B, 0x4A, 0x2C,
    0x34, 0xD9, 0xFC, 0x8F, 0x78, 0x01, 0x94, 0xC3, 0x90, 0x1E, 0x74, 0x20, 0x52, 0x3E, 0xD5, 0x5F,
    0xE1, 0xA2, 0x60, 0x44, 0x91, 0xDD, 0xC1, 0x98, 0xCB, 0x1D, 0xA5, 0x0A, 0x3C, 0xE6, 0xED, 0x67,
    0xB7, 0xEE, 0x2A, 0xF5, 0x6A, 0x10, 0x27, 0x08, 0xA7, 0xDB, 0x4F, 0x4B, 0xAE, 0x36, 0x70, 0x86,
    0xC8, 0xAA, 0xF6, 0xA6, 0x93, 0x07, 0x1F, 0x48, 0xB2, 0xA3, 0x9F, 0xD3, 0xD4, 0x0D, 0xB0, 0xDA,
    0xC5, 0x80, 0xA4, 0x24, 0xB1, 0xFD, 0x21, 0x69, 0x96, 0x7F, 0x12, 0xE7, 0x02, 0x5E, 0x50, 0x46,
    0x3F, 0x73, 0x5C, 0x58, 0xF7, 0x4D, 0x68, 0xF3, 0x4E, 0x76, 0xEA, 0xF9, 0x18, 0x30, 0x40, 0x05,
    0xC2, 0x8A, 0xEB, 0x75, 0x1A, 0xBE, 0xCF, 0x00, 0x9E, 0x38, 0x7C, 0xDE, 0xBC, 0x99, 0x53, 0x22,
    0x85, 0x43, 0xCE, 0xD7, 0xF4, 0xE0, 0xEC, 0xFB, 0x03, 0xAC, 0x7A, 0xE5, 0x81, 0x14, 0x09, 0xCD,
    0xCA, 0x5D, 0xD1, 0x89, 0x19, 0x65, 0x59, 0x25, 0x92, 0x6E, 0xD2, 0xC9, 0x4C, 0x32, 0xF0, 0xFE,
    0x42, 0xF2, 0xC0, 0x1B, 0x1C, 0x5A, 0x83, 0x51, 0xE8, 0x31, 0x06, 0xB5, 0xA1, 0x47, 0x6D, 0xE4,
    0x6F, 0x6C, 0xEF, 0x41, 0xD0, 0x97, 0x87, 0x23, 0xC6, 0x3A, 0x56, 0x8C, 0x84, 0x72, 0x3B, 0x26,
};

struct MixTables {
  std::array<uint8_t, 256> pack;
  std::array<uint8_t, 256> unpack;
};

MixTables MakeTables(const std::array<uint8_t, 256>& pack) {
  MixTables t{pack, {}};
  for (int b = 0; b < 256; ++b) t.unpack[pack[b]] = static_cast<uint8_t>(~b);
  return t;
}

const MixTables kDefaultTables = MakeTables(kDefaultPackMixTable);
// Replaced whole; a replaced table is kept alive, since a reader may still hold it.
std::atomic<const MixTables*> current_tables{&kDefaultTables};

// A pool of zlib writers, reset for each body.
class DeflatePool {
 public:
  ~DeflatePool() {
    for (z_stream* z : idle_) {
      deflateEnd(z);
      delete z;
    }
  }

  // The zlib stream of `in` at `level`, or nothing when zlib fails.
  std::optional<Bytes> Compress(std::span<const uint8_t> in, int level) {
    z_stream* z = Take(level);
    if (z == nullptr) return std::nullopt;
    Bytes out(deflateBound(z, in.size()));
    z->next_in = const_cast<uint8_t*>(in.data());
    z->avail_in = static_cast<uInt>(in.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    int rc = deflate(z, Z_FINISH);
    std::optional<Bytes> result;
    if (rc == Z_STREAM_END) {
      out.resize(out.size() - z->avail_out);
      result = std::move(out);
    }
    Put(z, level);
    return result;
  }

 private:
  z_stream* Take(int level) {
    {
      lib::sync::MutexLock lock(mu_);
      if (!idle_.empty() && level == level_) {
        z_stream* z = idle_.back();
        idle_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    if (deflateInit(z, level) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }

  void Put(z_stream* z, int level) {
    deflateReset(z);
    lib::sync::MutexLock lock(mu_);
    if (level != level_) {
      for (z_stream* old : idle_) {
        deflateEnd(old);
        delete old;
      }
      idle_.clear();
      level_ = level;
    }
    idle_.push_back(z);
  }

  lib::sync::Mutex mu_;
  int level_ GUARDED_BY(mu_) = -100;  // the level of every idle writer
  std::vector<z_stream*> idle_ GUARDED_BY(mu_);
};

DeflatePool& Deflaters() {
  static DeflatePool* pool = new DeflatePool();  // lives for the process
  return *pool;
}

// Inflates the zlib stream `in` into `out` (replacing what it held). Unless the result is kOk,
// `out` is left empty, holding no room.
UnpackResult Inflate(std::span<const uint8_t> in, Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return UnpackResult::kFailed;
  out.clear();
  out.resize(std::min<size_t>(std::max<size_t>(in.size() * 4, 256), kMaxBodySize));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  size_t produced = 0;
  UnpackResult result = UnpackResult::kFailed;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kMaxBodySize) {
        // Room is full; one more byte of output means the body is over the limit.
        uint8_t probe;
        z.next_out = &probe;
        z.avail_out = 1;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && z.avail_out == 1) {
          result = UnpackResult::kOk;
        } else if (z.avail_out == 0) {
          result = UnpackResult::kTooLarge;
        }
        break;
      }
      out.resize(std::min(out.size() * 2, kMaxBodySize));
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      result = UnpackResult::kOk;
      break;
    }
    if (rc != Z_OK) break;  // bad data, bad checksum, dictionary, or input ended early
  }
  inflateEnd(&z);
  if (result == UnpackResult::kOk) {
    out.resize(produced);
  } else {
    out = Bytes();
  }
  return result;
}

// kMaskSteps[k] is the XOR of 0 .. k-1. The rolling mask changes by (i & 0xFF) after byte i, and
// the XOR of 0 .. 255 is 0, so the mask over byte i is the first mask ^ kMaskSteps[i & 0xFF].
constexpr std::array<uint8_t, 256> kMaskSteps = [] {
  std::array<uint8_t, 256> steps{};
  for (int k = 1; k < 256; ++k) steps[k] = static_cast<uint8_t>(steps[k - 1] ^ (k - 1));
  return steps;
}();

// The mask over each byte of a 256-byte block, for a body whose first byte is masked with `first`.
std::array<uint8_t, 256> MaskBlock(uint8_t first) {
  std::array<uint8_t, 256> block;
  for (int k = 0; k < 256; ++k) block[k] = static_cast<uint8_t>(first ^ kMaskSteps[k]);
  return block;
}

// Undoes the mask and the substitution of a packed body in place, as `h` says.
void Unmix(std::span<uint8_t> body, const MsgHeader& h) {
  const bool masked = (h.Flag & MSG_HEADER_FLAG_MASK) != 0;
  const bool substituted = (h.Flag & MSG_HEADER_FLAG_ENCODE) != 0;
  const size_t n = body.size();
  uint8_t* p = body.data();
  // The header carries the mask after the last byte; step it back to the mask of byte 0.
  const auto mask = MaskBlock(static_cast<uint8_t>(h.Mask ^ kMaskSteps[n & 0xFF]));
  if (masked && substituted) {
    const auto& table = UnpackMixTable();
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~table[p[i] ^ mask[i & 0xFF]]);
  } else if (masked) {
    for (size_t i = 0; i < n; ++i) p[i] ^= mask[i & 0xFF];
  } else if (substituted) {
    const auto& table = UnpackMixTable();
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~table[p[i]]);
  }
}

uint8_t DrawMask() {
  thread_local std::minstd_rand gen(
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>()(std::this_thread::get_id())));
  return static_cast<uint8_t>(gen() & 0xFF);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DecodeResult Drop(size_t n, const char* why, const MsgHeader& h) {
  DecodeResult r;
  r.consumed = n;
  r.dropped = why;
  r.dropped_header = h;
  return r;
}

DecodeResult CloseLink(size_t n, const char* why, const MsgHeader& h) {
  DecodeResult r = Drop(n, why, h);
  r.close = true;
  return r;
}

// The most reserved for a split message at its first part; larger messages grow their room as
// their parts arrive.
constexpr size_t kFirstGatherRoom = size_t{256} << 10;

// Ends the gathering of a split message and gives its room back: a link keeps no room between
// messages, so one large message does not leave its size behind.
void EndGathering(DecodeState& state) {
  state.gathering = false;
  state.room = 0;
  state.msgBuf = Bytes();
}

// Has buffers of kLargeRoom or more mapped on their own, once per process, so that each goes back
// to the system when it is freed. glibc by default raises its mapping threshold after the first
// large buffer is freed; later large buffers are then carved from the heap of the freeing thread,
// whose pages stay resident, and a link that met a few hostile messages of 16 MiB would keep
// that memory for good.
void MapLargeBuffers() {
  static const bool pinned = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeRoom)) == 1;
  (void)pinned;
}

bool RouteExpected(const MsgHeader& h, const RouteIDs* routes) {
  return (h.Flag & MSG_HEADER_FLAG_OFFSET) != 0 || h.Offset > HLMsg ||
         (routes != nullptr && routes->Contains(h.MessageID));
}

// Standard base64 with padding, line ends skipped, as the text mode reads it. Nothing on any
// malformed input or when the bytes would exceed `cap`.
std::optional<Bytes> DecodeBase64(std::span<const uint8_t> in, size_t cap) {
  auto value = [](uint8_t c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  uint32_t quantum = 0;
  int have = 0;
  int pads = 0;
  for (uint8_t c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2) return std::nullopt;
      ++pads;
      if (have + pads > 4) return std::nullopt;
      continue;
    }
    if (pads > 0) return std::nullopt;  // data after padding
    int v = value(c);
    if (v < 0) return std::nullopt;
    quantum = (quantum << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(quantum >> 16));
      out.push_back(static_cast<uint8_t>(quantum >> 8));
      out.push_back(static_cast<uint8_t>(quantum));
      quantum = 0;
      have = 0;
    }
    if (out.size() > cap) return std::nullopt;
  }
  if (have == 0 && pads == 0) return out;
  if (have + pads != 4) return std::nullopt;  // an incomplete quantum
  if (have == 2) {
    out.push_back(static_cast<uint8_t>(quantum >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<uint8_t>(quantum >> 10));
    out.push_back(static_cast<uint8_t>(quantum >> 2));
  }
  if (out.size() > cap) return std::nullopt;
  return out;
}

// The message of one whole frame (`frame` holds its `h.Len` bytes, the body from `off`),
// consuming `consumed` bytes of the input.
DecodeResult WholeMessage(size_t consumed, const MsgHeader& h, std::span<const uint8_t> frame,
                          size_t off) {
  Message m;
  m.header = h;
  if (off > HLMsg) m.route = MsgBaseRoute::ReadFrom(frame.data() + HLMsg);
  m.body.assign(frame.begin() + off, frame.end());
  switch (UnpackBody(m.body, h)) {
    case UnpackResult::kOk:
      break;
    case UnpackResult::kFailed:
      return Drop(consumed, "body cannot be unpacked", h);
    case UnpackResult::kTooLarge:
      return CloseLink(consumed, "body inflates past the size limit", h);
  }
  DecodeResult r;
  r.consumed = consumed;
  r.message = std::move(m);
  return r;
}

DecodeResult DecodeText(std::span<const uint8_t> buf, const RouteIDs* routes) {
  const size_t all = buf.size();
  MsgHeader none;
  std::optional<Bytes> raw = DecodeBase64(buf, MaxPacketSize);
  if (!raw) return Drop(all, "text frame is not base64 or too long", none);
  if (raw->size() < HLMsg) return Drop(all, "text frame shorter than its header", none);
  MsgHeader h = MsgHeader::ReadFrom(raw->data());
  size_t off = RouteExpected(h, routes) ? HLMsg + HLMsgRoute : HLMsg;
  if (h.Len == 0 || h.Len > MaxPacketSize || h.Len < off) {
    return Drop(all, "text frame length error", h);
  }
  if (raw->size() < off || raw->size() < h.Len) return {};
  return WholeMessage(all, h, std::span<const uint8_t>(*raw).first(h.Len), off);
}

}  // namespace

void MsgHeader::WriteTo(uint8_t* p) const {
  PutLE(p, Len);
  PutLE(p + 2, MessageID);
  p[4] = Mask;
  p[5] = Flag;
  p[6] = RouteCount;
  p[7] = Offset;
}

MsgHeader MsgHeader::ReadFrom(const uint8_t* p) {
  MsgHeader h;
  h.Len = static_cast<uint16_t>(p[0] | (p[1] << 8));
  h.MessageID = static_cast<uint16_t>(p[2] | (p[3] << 8));
  h.Mask = p[4];
  h.Flag = p[5];
  h.RouteCount = p[6];
  h.Offset = p[7];
  return h;
}

void MsgBaseRoute::Swap() { std::swap(FromServer, ToServer); }

void MsgBaseRoute::WriteTo(uint8_t* p) const {
  std::memcpy(p, GUID.bytes.data(), 16);
  PutLE(p + 16, FromServer);
  PutLE(p + 18, ToServer);
  PutLE(p + 20, ServerType);
  PutLE(p + 22, Reserved);
}

MsgBaseRoute MsgBaseRoute::ReadFrom(const uint8_t* p) {
  MsgBaseRoute r;
  std::memcpy(r.GUID.bytes.data(), p, 16);
  std::span<const uint8_t> b(p, HLMsgRoute);
  r.FromServer = GetUint16(b, 16);
  r.ToServer = GetUint16(b, 18);
  r.ServerType = GetUint16(b, 20);
  r.Reserved = GetUint16(b, 22);
  return r;
}

void MessageSubEndHeader::WriteTo(uint8_t* p) const {
  std::memcpy(p, GUID.bytes.data(), 16);
  PutLE(p + 16, MessageSize);
  PutLE(p + 20, RealSize);
  PutLE(p + 24, Index);
}

MessageSubEndHeader MessageSubEndHeader::ReadFrom(const uint8_t* p) {
  MessageSubEndHeader t;
  std::memcpy(t.GUID.bytes.data(), p, 16);
  std::span<const uint8_t> b(p, HLMsgSubend);
  t.MessageSize = GetUint32(b, 16);
  t.RealSize = GetUint32(b, 20);
  t.Index = GetUint32(b, 24);
  return t;
}

Message NewMessage(uint16_t id) {
  Message m;
  m.header.MessageID = id;
  return m;
}

// Packing, in order: compress (kept only when strictly shorter), substitute, mask. An empty body
// gains only MSG_HEADER_FLAG_FILLED.
void PackBody(Bytes& body, MsgHeader& h, int compress_level) {
  if (h.Len == 0) h.Len = HLMsg;
  if (h.Offset == 0) h.Offset = HLMsg;
  if (h.Flag & MSG_HEADER_FLAG_FILLED) return;  // a body is packed once
  h.Flag |= MSG_HEADER_FLAG_FILLED;
  if (body.empty()) return;
  if (h.Flag & MSG_HEADER_FLAG_COMPRESS) {
    const int level = std::clamp(compress_level, -1, 9);
    // A stored (level 0) stream is never shorter than its input, so it is not even made.
    std::optional<Bytes> packed;
    if (level != 0) packed = Deflaters().Compress(body, level);
    if (packed && packed->size() < body.size()) {
      body = std::move(*packed);
    } else {
      h.Flag &= static_cast<uint8_t>(~MSG_HEADER_FLAG_COMPRESS);
    }
  }
  // Substitution, then the rolling mask: byte i is XORed with the mask, which then changes by
  // (i & 0xFF); the header carries the mask as it stands after the last byte.
  const bool masked = (h.Flag & MSG_HEADER_FLAG_MASK) != 0;
  const bool substituted = (h.Flag & MSG_HEADER_FLAG_ENCODE) != 0;
  const size_t n = body.size();
  uint8_t* p = body.data();
  const uint8_t first = masked ? DrawMask() : 0;
  const auto mask = MaskBlock(first);
  if (masked && substituted) {
    const auto& table = PackMixTable();
    for (size_t i = 0; i < n; ++i) p[i] = table[p[i]] ^ mask[i & 0xFF];
  } else if (masked) {
    for (size_t i = 0; i < n; ++i) p[i] ^= mask[i & 0xFF];
  } else if (substituted) {
    const auto& table = PackMixTable();
    for (size_t i = 0; i < n; ++i) p[i] = table[p[i]];
  }
  if (masked) h.Mask = static_cast<uint8_t>(first ^ kMaskSteps[n & 0xFF]);
  h.Len = static_cast<uint16_t>(h.Len + body.size());
}

UnpackResult UnpackBody(Bytes& body, const MsgHeader& h) {
  if (!(h.Flag & MSG_HEADER_FLAG_FILLED)) return UnpackResult::kOk;
  Unmix(body, h);
  // An empty body was never compressed, whatever the flag says.
  if ((h.Flag & MSG_HEADER_FLAG_COMPRESS) && !body.empty()) {
    Bytes out;
    UnpackResult r = Inflate(body, out);
    if (r == UnpackResult::kOk) body = std::move(out);
    return r;
  }
  return UnpackResult::kOk;
}

Bytes Message::Encode(int compress_level) {
  MapLargeBuffers();
  size_t hl = HLMsg;
  header.Len = HLMsg;
  if (route) {
    header.Offset = HLMsg + HLMsgRoute;
    header.Flag |= MSG_HEADER_FLAG_ROUTE;
    header.Len += HLMsgRoute;
    hl += HLMsgRoute;
  }
  const size_t real_size = header.Offset + body.size();
  PackBody(body, header, compress_level);

  // The header and route of every frame, written once per frame into `head`; the output is
  // filled by appending, so its room is never cleared first.
  std::array<uint8_t, HLMsg + HLMsgRoute> head;
  if (route) route->WriteTo(head.data() + HLMsg);
  if (real_size <= MaxPacketSize) {
    // The length counts the body actually written, also for a body that was packed before.
    header.Len = static_cast<uint16_t>(hl + body.size());
    header.WriteTo(head.data());
    Bytes out;
    out.reserve(hl + body.size());
    out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(hl));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  MessageSubEndHeader trailer;
  trailer.GUID = GenerateUUID();
  trailer.MessageSize = static_cast<uint32_t>(hl + body.size());
  trailer.RealSize = static_cast<uint32_t>(real_size);
  header.Flag |= MSG_HEADER_FLAG_PACKET;
  const size_t parts = (body.size() + SubPacketSize - 1) / SubPacketSize;
  Bytes out;
  out.reserve(body.size() + parts * (hl + HLMsgSubend));
  std::array<uint8_t, HLMsgSubend> tail;
  for (size_t start = 0; start < body.size(); start += SubPacketSize) {
    const size_t slice = std::min(SubPacketSize, body.size() - start);
    header.Len = static_cast<uint16_t>(hl + slice + HLMsgSubend);
    header.WriteTo(head.data());
    trailer.WriteTo(tail.data());
    const auto from = body.begin() + static_cast<std::ptrdiff_t>(start);
    out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(hl));
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(slice));
    out.insert(out.end(), tail.begin(), tail.end());
    ++trailer.Index;
  }
  return out;
}

const std::array<uint8_t, 256>& PackMixTable() { return current_tables.load()->pack; }
const std::array<uint8_t, 256>& UnpackMixTable() { return current_tables.load()->unpack; }
const std::array<uint8_t, 256>& DefaultPackMixTable() { return kDefaultPackMixTable; }

std::expected<void, lib::Error> ConfigureMixTable(std::string_view hex) {
  if (hex.empty()) {
    LogWarn(
        "platform_sdk.mix_table is not set: the built-in substitution table is used; a "
        "deployment must set the platform's table");
    current_tables.store(&kDefaultTables);
    return {};
  }
  if (hex.size() != 512) {
    return std::unexpected(lib::Error("platform_sdk.mix_table must be 512 hex digits"));
  }
  std::array<uint8_t, 256> pack{};
  std::array<bool, 256> seen{};
  for (size_t i = 0; i < 256; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(lib::Error("platform_sdk.mix_table must be 512 hex digits"));
    }
    pack[i] = static_cast<uint8_t>(hi * 16 + lo);
    if (seen[pack[i]]) {
      return std::unexpected(
          lib::Error("platform_sdk.mix_table is not a permutation of the 256 byte values"));
    }
    seen[pack[i]] = true;
  }
  struct Installed {
    lib::sync::Mutex mu;
    std::vector<std::unique_ptr<MixTables>> tables GUARDED_BY(mu);
  };
  static Installed installed;
  lib::sync::MutexLock lock(installed.mu);
  installed.tables.push_back(std::make_unique<MixTables>(MakeTables(pack)));
  current_tables.store(installed.tables.back().get());
  return {};
}

DecodeResult Decode(DecodeState& state, std::span<const uint8_t> buf) {
  MapLargeBuffers();
  if (state.dataType == WBDT_BASE64) return DecodeText(buf, state.routes);
  if (buf.size() < HLMsg) return {};
  const MsgHeader h = MsgHeader::ReadFrom(buf.data());
  if (h.Len < HLMsg) return Drop(HLMsg, "length below the header", h);
  const bool has_route = RouteExpected(h, state.routes);
  const size_t off = has_route ? HLMsg + HLMsgRoute : HLMsg;
  if (buf.size() < h.Len) return {};
  const size_t len = h.Len;
  if (len < off) return Drop(len, "route header cannot be read", h);

  if (!(h.Flag & MSG_HEADER_FLAG_PACKET)) return WholeMessage(len, h, buf.first(len), off);

  Message m;
  m.header = h;
  if (has_route) m.route = MsgBaseRoute::ReadFrom(buf.data() + HLMsg);

  if (len < off + HLMsgSubend) return Drop(len, "part shorter than its headers", h);
  const MessageSubEndHeader t = MessageSubEndHeader::ReadFrom(buf.data() + len - HLMsgSubend);
  if (t.MessageSize == 0 || t.RealSize == 0 || t.MessageSize < off) {
    return Drop(len, "part with a bad trailer", h);
  }
  if (t.Index == 0) {
    const size_t room = t.MessageSize - off;
    if (room > kMaxBodySize) {
      EndGathering(state);
      return CloseLink(len, "split message over the size limit", h);
    }
    // The room fills as parts arrive: a trailer announcing a large message costs no more than a
    // usual one until its bytes come.
    EndGathering(state);
    state.msgBuf.reserve(std::min(room, kFirstGatherRoom));
    state.room = room;
    state.lastGuid = t.GUID;
    state.gathering = true;
    state.nextIndex = 0;
  } else if (!state.gathering || t.GUID != state.lastGuid) {
    return Drop(len, "part of no message being gathered", h);
  } else if (t.Index != state.nextIndex) {
    // A part repeated or out of turn would put bytes in the wrong place: give the message up.
    EndGathering(state);
    return Drop(len, "part out of order", h);
  }
  Bytes& gathered = state.msgBuf;
  const size_t slice = len - off - HLMsgSubend;
  const size_t n = std::min(slice, state.room - gathered.size());
  if (gathered.size() + n > gathered.capacity()) {
    gathered.reserve(std::min(state.room, std::max(gathered.capacity() * 2, gathered.size() + n)));
  }
  const uint8_t* from = buf.data() + off;
  gathered.insert(gathered.end(), from, from + n);
  state.nextIndex = t.Index + 1;
  DecodeResult r;
  r.consumed = len;
  if (gathered.size() < state.room) return r;

  state.gathering = false;
  m.header.Len = static_cast<uint16_t>(HLMsg + gathered.size());
  const bool filled = (h.Flag & MSG_HEADER_FLAG_FILLED) != 0;
  if (filled) Unmix(gathered, h);
  // An empty body was never compressed, whatever the flag says.
  if (filled && (h.Flag & MSG_HEADER_FLAG_COMPRESS) && !gathered.empty()) {
    UnpackResult unpacked = Inflate(gathered, m.body);
    EndGathering(state);
    switch (unpacked) {
      case UnpackResult::kOk:
        break;
      case UnpackResult::kFailed:
        return Drop(len, "body cannot be unpacked", h);
      case UnpackResult::kTooLarge:
        return CloseLink(len, "body inflates past the size limit", h);
    }
  } else {
    // The room itself becomes the body: it goes with the message and is freed when the message
    // has been handled.
    m.body = std::move(gathered);
    EndGathering(state);
  }
  r.message = std::move(m);
  return r;
}

}  // namespace shared::gprotocol
