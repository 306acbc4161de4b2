// Hprose TCP framing: a 4-byte big-endian header, then the body. Half duplex: the header is the
// body length (high bit 0). Full duplex: high bit 1 with the length, then a 4-byte request id
// that the reply copies. The mode is decided per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lib::hprose {

// A frame body over this size closes the connection without a reply.
inline constexpr size_t kMaxFrameBody = size_t{16} << 20;

struct Frame {
  bool full_duplex = false;
  uint32_t id = 0;
  std::string body;
};

// The header (and id) of a frame carrying `body_size` bytes; 4 or 8 bytes long.
std::string FrameHeader(size_t body_size, bool full_duplex, uint32_t id);

// Splits received bytes into frames. Memory stays within the largest allowed frame.
class FrameParser {
 public:
  explicit FrameParser(size_t max_body = kMaxFrameBody) : max_body_(max_body) {}

  enum class Status { kNeedMore, kFrame, kTooLarge };
  // Takes the next whole frame out of the received bytes.
  [[nodiscard]] Status Next(Frame* out);

  // Room for at least `n` more received bytes; write into it, then Commit what was written.
  char* Prepare(size_t n);
  void Commit(size_t n) { end_ += n; }
  // Prepare, copy, Commit.
  void Append(std::string_view data);
  // Bytes received and not yet taken as frames.
  size_t buffered() const { return end_ - begin_; }
  // Gives the buffer back when nothing is buffered, so that an idle connection holds none.
  void ReleaseIfEmpty() {
    if (begin_ == end_ && cap_ != 0) {
      buf_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  size_t max_body_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace lib::hprose
