/*
 * Checks that errors compare by identity, keep their causes through wrapping and differ by kind,
 * and that ReadFull tells a stream that ends early from one that never began. A small in-memory
 * reader supplies the streams in pieces of a chosen size.
 */
#include "shared/vendra/error.h"

#include <gtest/gtest.h>

#include "shared/vendra/message.h"

namespace shared::vendra {
namespace {

TEST(Error, IdentityKindsAndWrapping) {
  EXPECT_TRUE(ErrEOF() == ErrEOF());
  // Equal text is not enough: this error has a value of its own.
  EXPECT_FALSE(Error("EOF") == ErrEOF());
  EXPECT_EQ(ErrConnIsClosed().text(), "connection is closed");
  Error wrapped = Error::Wrap("failed to read tcp message prefix", ErrUnexpectedEOF());
  EXPECT_EQ(wrapped.text(), "failed to read tcp message prefix: unexpected EOF");
  EXPECT_TRUE(wrapped.Is(ErrUnexpectedEOF()));
  EXPECT_FALSE(wrapped.Is(ErrEOF()));
  Error twice = Error::Wrap("outer", wrapped);
  EXPECT_EQ(twice.text(), "outer: failed to read tcp message prefix: unexpected EOF");
  // The sentinel is two causes down, so Is has to walk the whole chain.
  EXPECT_TRUE(twice.Is(ErrUnexpectedEOF()));

  Error sys = NewSystemLevelError("can not find service: x");
  Error user = NewUserLevelError("can not find service: x");
  EXPECT_EQ(sys.text(), user.text());
  EXPECT_EQ(sys.kind(), ErrorKind::kSystemLevel);
  EXPECT_EQ(user.kind(), ErrorKind::kUserLevel);
  EXPECT_EQ(ErrEOF().kind(), ErrorKind::kPlain);
}

// Delivers its bytes a piece at a time, then ends.
class PieceReader : public Reader {
 public:
  PieceReader(std::vector<uint8_t> b, size_t piece) : b_(std::move(b)), piece_(piece) {}
  std::expected<size_t, Error> Read(std::span<uint8_t> buf) override {
    if (off_ == b_.size()) return std::unexpected(ErrEOF());
    size_t n = std::min({buf.size(), piece_, b_.size() - off_});
    std::copy_n(b_.begin() + off_, n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> b_;
  size_t piece_;
  size_t off_ = 0;
};

TEST(ReadFull, EndOfStreamBeforeAndInside) {
  uint8_t buf[4];
  PieceReader empty({}, 1);
  EXPECT_TRUE(ReadFull(empty, buf).error() == ErrEOF());
  // Three one-byte reads succeed, then the end comes with 3 of 4 bytes read, which turns EOF into
  // unexpected EOF.
  PieceReader short_one({1, 2, 3}, 1);
  EXPECT_TRUE(ReadFull(short_one, buf).error() == ErrUnexpectedEOF());
  // Two reads of 2 bytes fill the buffer, and the fifth byte stays in the reader.
  PieceReader whole({1, 2, 3, 4, 5}, 2);
  ASSERT_TRUE(ReadFull(whole, buf).has_value());
  EXPECT_EQ(buf[3], 4);
}

}  // namespace
}  // namespace shared::vendra
