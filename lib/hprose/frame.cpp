/*
 * Builds frame headers and cuts a byte stream back into frames. Append copies bytes in by way of
 * Prepare and Commit, and Next takes out one whole frame per call. Unread bytes lie between begin_
 * and end_ of one buffer.
 */
#include "lib/hprose/frame.h"

#include <cstring>

namespace lib::hprose {

namespace {

constexpr size_t kInitialBuffer = 8192;

uint32_t Be32(const char* p) {
  // Unsigned, so that bytes from 0x80 up are not sign-extended before the shifts.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void PutBe32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

}  // namespace

std::string FrameHeader(size_t body_size, bool full_duplex, uint32_t id) {
  std::string h;
  h.reserve(8);
  uint32_t len = static_cast<uint32_t>(body_size) & 0x7FFFFFFFu;
  PutBe32(h, full_duplex ? (len | 0x80000000u) : len);
  if (full_duplex) PutBe32(h, id);
  return h;
}

FrameParser::Status FrameParser::Next(Frame* out) {
  size_t have = end_ - begin_;
  if (have < 4) return Status::kNeedMore;
  const char* p = buf_.get() + begin_;
  uint32_t header = Be32(p);
  bool full = (header & 0x80000000u) != 0;
  size_t len = header & 0x7FFFFFFFu;
  // Tested before the body arrives, so an oversized length never makes the buffer wait for it.
  // begin_ stays put, so another call gives the same answer.
  if (len > max_body_) return Status::kTooLarge;
  size_t head = full ? 8 : 4;
  if (have < head + len) return Status::kNeedMore;
  out->full_duplex = full;
  out->id = full ? Be32(p + 4) : 0;
  out->body.assign(p + head, len);
  begin_ += head + len;
  if (begin_ == end_) begin_ = end_ = 0;
  return Status::kFrame;
}

char* FrameParser::Prepare(size_t n) {
  if (cap_ - end_ >= n) return buf_.get() + end_;
  size_t have = end_ - begin_;
  size_t need = have + n;
  // Unread bytes move to the front when that makes enough room; otherwise the buffer doubles. Both
  // can invalidate pointers from an earlier Prepare.
  if (cap_ >= need && begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, have);
  } else {
    size_t cap = cap_ == 0 ? kInitialBuffer : cap_;
    while (cap < need) cap *= 2;
    std::unique_ptr<char[]> nb(new char[cap]);
    if (have) std::memcpy(nb.get(), buf_.get() + begin_, have);
    buf_ = std::move(nb);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = have;
  return buf_.get() + end_;
}

void FrameParser::Append(std::string_view data) {
  char* p = Prepare(data.size());
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  Commit(data.size());
}

}  // namespace lib::hprose
