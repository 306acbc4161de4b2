/*
 * Turns messages into wire frames and back. The writer compresses, substitutes and masks a body in
 * that order, then sends it as one frame or cuts it into parts; the reader collects bytes from
 * Feed, and Next joins the parts and undoes the three steps in reverse. The flag bits in the
 * header tell the reader which steps were applied. The reader keeps its position and any
 * half-gathered message between calls, so bytes may arrive in pieces of any size.
 */
#include "tests/fakes/platform/frame.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "shared/gprotocol/protocol.h"

namespace tests::fakes::platform {
namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes 24 bytes, 16 of GUID and four 16-bit fields, which with the 8-byte header make the offset
// 32 of a routed frame.
void PutRoute(Bytes& b, const Route& r) {
  b.insert(b.end(), r.guid.begin(), r.guid.end());
  Put16(b, r.from);
  Put16(b, r.to);
  Put16(b, r.type);
  Put16(b, r.reserved);
}

Route GetRoute(const uint8_t* p) {
  Route r;
  std::memcpy(r.guid.data(), p, 16);
  r.from = Get16(p + 16);
  r.to = Get16(p + 18);
  r.type = Get16(p + 20);
  r.reserved = Get16(p + 22);
  return r;
}

// Each thread has its own generator, so writers on different threads need no lock.
uint8_t RandomMask() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint8_t>(gen());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const MixTable& DefaultMixTable() { return shared::gprotocol::DefaultPackMixTable(); }

std::expected<MixTable, std::string> ParseMixTable(std::string_view hex) {
  if (hex.size() != 512) {
    return std::unexpected("a table is 512 hex digits, not " + std::to_string(hex.size()));
  }
  MixTable t{};
  std::array<bool, 256> seen{};
  for (size_t i = 0; i < 256; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("not a hex digit at " + std::to_string(2 * i));
    t[i] = static_cast<uint8_t>(hi * 16 + lo);
    // 256 entries without a repeat cover every byte value, and that is what makes the table
    // invertible for FrameReader.
    if (seen[t[i]]) {
      return std::unexpected("byte " + std::to_string(t[i]) + " comes twice: not a permutation");
    }
    seen[t[i]] = true;
  }
  return t;
}

std::string MixTableHex(const MixTable& table) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : table) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

FrameWriter::FrameWriter(const MixTable& table) : table_(table) {}

FrameWriter::~FrameWriter() {
  // z_ is set only while it holds an initialized stream, so this is the one test needed before
  // deflateEnd.
  if (z_) deflateEnd(z_.get());
}

// Keeps the zlib stream between calls and merely resets it; a different level needs a new stream,
// so the old one is ended first. Gives no value when zlib fails, and the caller then sends the
// body uncompressed.
std::optional<Bytes> FrameWriter::Compress(const Bytes& body, int level) {
  if (z_ && level != level_) {
    deflateEnd(z_.get());
    z_.reset();
  }
  if (!z_) {
    z_ = std::make_unique<z_stream>();
    if (deflateInit(z_.get(), level) != Z_OK) {
      // Dropped at once, so that neither the destructor nor the next call takes a failed stream
      // for a usable one.
      z_.reset();
      return std::nullopt;
    }
    level_ = level;
  } else if (deflateReset(z_.get()) != Z_OK) {
    return std::nullopt;
  }
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream.
  Bytes out(deflateBound(z_.get(), body.size()));
  z_->next_in = const_cast<uint8_t*>(body.data());
  z_->avail_in = static_cast<uInt>(body.size());
  z_->next_out = out.data();
  z_->avail_out = static_cast<uInt>(out.size());
  if (deflate(z_.get(), Z_FINISH) != Z_STREAM_END) return std::nullopt;
  out.resize(out.size() - z_->avail_out);
  return out;
}

Bytes WriteFrames(const Outgoing& out, const MixTable& table) {
  return FrameWriter(table).Write(out);
}

Bytes FrameWriter::Write(const Outgoing& out) {
  const size_t off = out.route ? 32 : 8;
  // 0x40 marks a packed body and 0x10 a routed frame; the bits asked for by the caller are kept.
  uint8_t flag = static_cast<uint8_t>(out.flag | 0x40 | (out.route ? 0x10 : 0));
  uint8_t mask = 0;
  Bytes body = out.body;
  if (!body.empty()) {
    if (flag & 0x08) {
      // A stored (level 0) stream is never shorter than its input, so it is not even made.
      std::optional<Bytes> z;
      if (out.compress_level != 0) z = Compress(body, out.compress_level);
      if (z && z->size() < body.size()) {
        body = std::move(*z);
      } else {
        // The bit has to go when the body stays uncompressed, or the reader would try to inflate
        // plain bytes.
        flag &= ~0x08;
      }
    }
    if (flag & 0x04) {
      for (auto& b : body) b = table_[b];
    }
    if (flag & 0x02) {
      // The mask changes with the position, and the header carries its final value because the
      // reader works backwards. Starting at 5, three bytes are masked with 5, 5 and 4, and 6 goes
      // into the header; the reader gets 4, 5 and 5 back from it.
      uint8_t m = RandomMask();
      for (size_t i = 0; i < body.size(); ++i) {
        body[i] ^= m;
        m = static_cast<uint8_t>(m ^ (i % 256));
      }
      mask = m;
    }
  }
  auto header = [&](Bytes& b, size_t len, uint8_t f) {
    Put16(b, static_cast<uint16_t>(len));
    Put16(b, out.id);
    b.push_back(mask);
    b.push_back(f);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(off));
    if (out.route) PutRoute(b, *out.route);
  };
  Bytes wire;
  // The size before compression decides: without a route a body of 8184 bytes still fits in one
  // frame, while 8185 bytes are split even if they compress to very little.
  if (off + out.body.size() <= 8192) {
    header(wire, off + body.size(), flag);
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
  }
  uuid_t guid;
  uuid_generate(guid);
  uint32_t index = 0;
  // The packed body is what gets sliced: 13000 bytes become parts of 6000, 6000 and 1000. Each
  // part repeats the header, with bit 0x01 set, and ends in a 28-byte trailer of GUID, packed
  // size, original size and index.
  for (size_t start = 0; start < body.size(); start += 6000, ++index) {
    size_t slice = std::min<size_t>(6000, body.size() - start);
    header(wire, off + slice + 28, static_cast<uint8_t>(flag | 0x01));
    wire.insert(wire.end(), body.begin() + start, body.begin() + start + slice);
    wire.insert(wire.end(), guid, guid + 16);
    Put32(wire, static_cast<uint32_t>(off + body.size()));
    Put32(wire, static_cast<uint32_t>(off + out.body.size()));
    Put32(wire, index);
  }
  return wire;
}

FrameReader::FrameReader(const MixTable& table) {
  for (int b = 0; b < 256; ++b) inverse_[table[b]] = static_cast<uint8_t>(b);
}

void FrameReader::Feed(const uint8_t* data, size_t n) {
  // The frames read so far are dropped before more bytes come: on a link that is never idle a
  // frame is always half read, and the buffer would otherwise keep every byte ever received.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

// Undoes the writer's steps, last one first. A frame without 0x40 was never packed and is left as
// it is.
bool FrameReader::Unpack(uint8_t flag, uint8_t mask, Bytes& body) {
  if (!(flag & 0x40)) return true;
  if (flag & 0x02) {
    uint8_t m = mask;
    for (size_t i = body.size(); i > 0; --i) {
      m = static_cast<uint8_t>(m ^ ((i - 1) % 256));
      body[i - 1] ^= m;
    }
  }
  if (flag & 0x04) {
    // The packing table inverted directly rather than through the service's unpacking table.
    for (auto& b : body) b = inverse_[b];
  }
  if ((flag & 0x08) && !body.empty()) {
    // The inflated size is not known here, so this is a first guess that grows while zlib reports
    // a full buffer.
    uLongf n = std::max<size_t>(body.size() * 8, 65536);
    for (;;) {
      Bytes out(n);
      int rc = uncompress(out.data(), &n, body.data(), body.size());
      if (rc == Z_OK) {
        out.resize(n);
        body = std::move(out);
        break;
      }
      if (rc != Z_BUF_ERROR || n > (64u << 20)) {
        error_ = "bad zlib body";
        return false;
      }
      // uncompress has overwritten n, so the next size comes from the buffer itself: 65536 becomes
      // 262144.
      n = out.size() * 4;
    }
  }
  return true;
}

// No value means either that more bytes are needed or that error_ is set. An error is final: the
// loop condition then stops every later call as well.
std::optional<Frame> FrameReader::Next() {
  while (error_.empty()) {
    const size_t avail = buf_.size() - pos_;
    if (avail < 8) return std::nullopt;
    const uint8_t* p = buf_.data() + pos_;
    Frame f;
    f.len = Get16(p);
    f.id = Get16(p + 2);
    f.mask = p[4];
    f.flag = p[5];
    f.offset = p[7];
    const bool routed = (f.flag & 0x80) || f.offset > 8;
    const size_t off = routed ? 32 : 8;
    if (f.len < off) {
      error_ = "frame length " + std::to_string(f.len) + " below its headers";
      return std::nullopt;
    }
    // Nothing has been consumed yet, so an incomplete frame is simply parsed again from its start
    // after the next Feed.
    if (avail < f.len) return std::nullopt;
    if (routed) f.route = GetRoute(p + 8);
    pos_ += f.len;
    if (!(f.flag & 0x01)) {
      f.body.assign(p + off, p + f.len);
      if (!Unpack(f.flag, f.mask, f.body)) return std::nullopt;
      return f;
    }
    if (f.len < off + 28) {
      error_ = "part shorter than its headers";
      return std::nullopt;
    }
    // The trailer fills the last 28 bytes: GUID at 0, packed size at 16, index at 24. The original
    // size at 20 is not read.
    const uint8_t* t = p + f.len - 28;
    std::array<uint8_t, 16> guid;
    std::memcpy(guid.data(), t, 16);
    const uint32_t message_size = Get32(t + 16);
    const uint32_t index = Get32(t + 24);
    if (index == 0) {
      if (gathering_) {
        error_ = "a new split message began inside another";
        return std::nullopt;
      }
      gathering_ = true;
      gather_guid_ = guid;
      gather_next_ = 0;
      // The size on the wire includes one header, so taking it off leaves the number of body bytes
      // to gather.
      gather_size_ = message_size - off;
      gathered_.clear();
    }
    // Parts must follow one another with the same GUID and without gaps; a repeated or skipped
    // index ends the reading.
    if (!gathering_ || guid != gather_guid_ || index != gather_next_) {
      error_ = "part " + std::to_string(index) + " out of its message";
      return std::nullopt;
    }
    ++gather_next_;
    gathered_.insert(gathered_.end(), p + off, p + f.len - 28);
    // For 13000 bytes the first two parts bring 12000 and the loop goes on; the third completes
    // the message, and parts becomes 3.
    if (gathered_.size() < gather_size_) continue;
    gathering_ = false;
    f.body = std::move(gathered_);
    gathered_ = Bytes();
    f.parts = static_cast<int>(gather_next_);
    // Unpacked only once joined, because compression and mask run across the whole body and not
    // over each part.
    if (!Unpack(f.flag, f.mask, f.body)) return std::nullopt;
    return f;
  }
  return std::nullopt;
}

}  // namespace tests::fakes::platform
