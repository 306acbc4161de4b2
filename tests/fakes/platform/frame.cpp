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

uint8_t RandomMask() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint8_t>(gen());
}

}  // namespace

Bytes WriteFrames(const Outgoing& out) {
  const size_t off = out.route ? 32 : 8;
  uint8_t flag = static_cast<uint8_t>(out.flag | 0x40 | (out.route ? 0x10 : 0));
  uint8_t mask = 0;
  Bytes body = out.body;
  if (!body.empty()) {
    if (flag & 0x08) {
      uLongf n = compressBound(body.size());
      Bytes z(n);
      if (compress2(z.data(), &n, body.data(), body.size(), out.compress_level) == Z_OK &&
          n < body.size()) {
        z.resize(n);
        body = std::move(z);
      } else {
        flag &= ~0x08;
      }
    }
    if (flag & 0x04) {
      const auto& table = shared::gprotocol::DefaultPackMixTable();
      for (auto& b : body) b = table[b];
    }
    if (flag & 0x02) {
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
  if (off + out.body.size() <= 8192) {
    header(wire, off + body.size(), flag);
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
  }
  uuid_t guid;
  uuid_generate(guid);
  uint32_t index = 0;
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

void FrameReader::Feed(const uint8_t* data, size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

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
    // Invert the packing table directly rather than through the service's unpacking table.
    const auto& table = shared::gprotocol::DefaultPackMixTable();
    uint8_t inverse[256];
    for (int b = 0; b < 256; ++b) inverse[table[b]] = static_cast<uint8_t>(b);
    for (auto& b : body) b = inverse[b];
  }
  if ((flag & 0x08) && !body.empty()) {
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
      n = out.size() * 4;
    }
  }
  return true;
}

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
      gather_size_ = message_size - off;
      gathered_.clear();
    }
    if (!gathering_ || guid != gather_guid_ || index != gather_next_) {
      error_ = "part " + std::to_string(index) + " out of its message";
      return std::nullopt;
    }
    ++gather_next_;
    gathered_.insert(gathered_.end(), p + off, p + f.len - 28);
    if (gathered_.size() < gather_size_) continue;
    gathering_ = false;
    f.body = std::move(gathered_);
    gathered_ = Bytes();
    f.parts = static_cast<int>(gather_next_);
    if (!Unpack(f.flag, f.mask, f.body)) return std::nullopt;
    return f;
  }
  return std::nullopt;
}

}  // namespace tests::fakes::platform
