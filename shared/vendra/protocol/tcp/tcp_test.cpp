/*
 * Runs the frame reader against real socket pairs and the writer against plain vectors. Stream
 * feeds chosen bytes from its own thread and then ends, so a test can cut a frame at an exact
 * byte; Rest shows what the reader left behind. The fixture's Decode joins a fresh Stream with one
 * shared Protocol, and DecodeError reduces the outcome to its text. The cases cover sound frames,
 * each kind of refusal, the size limits, a failing codec and the return of pooled arrays.
 */
#include "shared/vendra/protocol/tcp/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/codec/proto/testing/proto_testing.h"

namespace shared::vendra::protocol::tcp {
namespace {

using codec::proto::testing::Hex;
using codec::proto::testing::ToHex;

// A Reader on one end of a socket pair.
class FdReader : public Reader {
 public:
  // Borrows the descriptor; Stream closes it.
  explicit FdReader(int fd) : fd_(fd) {}
  std::expected<size_t, Error> Read(std::span<uint8_t> buf) override {
    // A read interrupted by a signal is tried again, so that a stray signal does not show up as a
    // stream error.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return std::unexpected(ErrEOF());
      if (errno != EINTR) return std::unexpected(Error("read failed"));
    }
  }

 private:
  int fd_;
};

// A stream that delivers bytes, then ends. The writer runs on its own thread, so frames larger
// than the socket buffer flow while the reader reads.
class Stream {
 public:
  explicit Stream(std::vector<uint8_t> bytes) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    reader_.emplace(fds_[0]);
    // The thread owns its copy of the bytes. Once they are sent it shuts down the writing side,
    // which is what the reader sees as the end of the stream.
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      size_t off = 0;
      while (off < bytes.size()) {
        // Without MSG_NOSIGNAL, sending after the reader has gone would raise SIGPIPE and end the
        // test process; this way send returns an error and the loop stops.
        ssize_t n = ::send(fds_[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader went away
        off += static_cast<size_t>(n);
      }
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  ~Stream() {
    ::shutdown(fds_[0], SHUT_RDWR);
    // The shutdown above must come first: it wakes a writer blocked on a full socket buffer, which
    // join would otherwise wait for without end. The descriptors are closed after the join because
    // the thread uses one of them.
    writer_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Reader& reader() { return *reader_; }
  // What the reader left unread.
  std::string Rest() {
    // Returns at the first failed read, normally the end of the stream, so it may block until the
    // writer has sent everything.
    std::string rest;
    uint8_t buf[256];
    for (;;) {
      auto n = reader_->Read(buf);
      if (!n) return rest;
      rest.append(reinterpret_cast<char*>(buf), *n);
    }
  }

 private:
  int fds_[2];
  std::optional<FdReader> reader_;
  std::thread writer_;
};

class TcpFrames : public ::testing::Test {
 protected:
  // Set before any frame, as DecodeMessage and EncodeMessage fail without a codec.
  TcpFrames() { p_.SetCodec(&codec::proto::Codec()); }
  std::expected<void, Error> Decode(std::vector<uint8_t> bytes, vendra::Message& m,
                                    std::string* rest = nullptr) {
    Stream s(std::move(bytes));
    auto r = p_.DecodeMessage(s.reader(), m);
    // Taken after DecodeMessage has returned, so it is what that call left unread, whether it
    // succeeded or failed.
    if (rest) *rest = s.Rest();
    return r;
  }
  std::string DecodeError(std::string_view hex) {
    auto m = codec::proto::Codec().NewMessage();
    auto r = Decode(Hex(hex), *m);
    return r ? "no error" : r.error().text();
  }
  Protocol p_;
};

TEST_F(TcpFrames, HeartbeatBothWays) {
  auto m = codec::proto::Codec().NewMessage();
  // Total 0x10 is 16: 12 fixed bytes and a header of 4. In the header 28 01 is field 5, the
  // sequence number, and 30 09 is field 6, the type. Nothing is left for a body.
  ASSERT_TRUE(Decode(Hex("AC DF 00 00 00 00 00 10 00 00 00 04 28 01 30 09"), *m).has_value());
  EXPECT_EQ(m->GetType(), MessageTypeHeartbeat);
  EXPECT_EQ(m->GetSeq(), 1u);
  EXPECT_EQ(m->GetService(), "");
  EXPECT_EQ(m->GetMethod(), "");
  EXPECT_EQ(m->GetMetaData(), nullptr);
  EXPECT_TRUE(m->Data().empty());

  auto hb = codec::proto::Codec().NewMessage();
  hb->SetSeq(1);
  hb->SetType(MessageTypeHeartbeat);
  // The byte already in the buffer must survive, since EncodeMessage appends and does not start
  // over.
  std::vector<uint8_t> out = {0x55};
  ASSERT_TRUE(p_.EncodeMessage(*hb, out).has_value());
  EXPECT_EQ(ToHex(out), "55 AC DF 00 00 00 00 00 10 00 00 00 04 28 01 30 09");
}

TEST_F(TcpFrames, RequestWithBodyRoundTrip) {
  auto m = codec::proto::Codec().NewMessage();
  m->SetService("svc");
  m->SetMethod("Test");
  m->SetMeta("vendra_ignore_reply", "yes");
  m->SetSeq(42);
  m->SetType(MessageTypeRequest);
  m->SetData({1, 2, 3, 4, 5});
  std::vector<uint8_t> frame;
  ASSERT_TRUE(p_.EncodeMessage(*m, frame).has_value());
  frame.insert(frame.end(), frame.begin(), frame.end());  // two frames on one stream

  Stream s(frame);
  // The second pass works only if the first consumed its own frame to the last byte and no more.
  for (int i = 0; i < 2; ++i) {
    auto d = codec::proto::Codec().NewMessage();
    ASSERT_TRUE(p_.DecodeMessage(s.reader(), *d).has_value());
    EXPECT_EQ(d->GetService(), "svc");
    EXPECT_EQ(d->GetMethod(), "Test");
    EXPECT_TRUE(d->MetaIsExist("vendra_ignore_reply"));
    EXPECT_EQ(d->GetSeq(), 42u);
    EXPECT_EQ(ToHex(d->Data()), "01 02 03 04 05");
  }
  auto end = codec::proto::Codec().NewMessage();
  EXPECT_TRUE(p_.DecodeMessage(s.reader(), *end).error() == ErrEOF());
}

TEST_F(TcpFrames, ReaderErrorTable) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The rows follow the reading order. A cut inside the prefix is wrapped, while one right after
  // it, or right after the length, reads as plain "EOF" because the next read got no byte. Total
  // 01 00 00 01 is one above the cap. With total 0D (13) one byte is left for the header, so
  // header length 2 is refused, and length 1 reaches the codec, which rejects tag 0.
  const Case cases[] = {
      {"", "EOF"},
      {"AC", "failed to read tcp message prefix: unexpected EOF"},
      {"AC DF", "failed to read tcp message prefix: unexpected EOF"},
      {"AC DF 00", "failed to read tcp message prefix: unexpected EOF"},
      {"47 45 54 20 2F 20 48 54", "protocol invalid, 4, 71, 69"},
      {"AC 00 00 00", "protocol invalid, 4, 172, 0"},
      {"AC DF 01 00 00 00 00 10", "protocol type invalid"},
      {"AC DF FF 00", "protocol type invalid"},
      {"AC DF 00 00", "EOF"},
      {"AC DF 00 00 00 00", "unexpected EOF"},
      {"AC DF 00 00 00 00 00 0B", "message length invalid"},
      {"AC DF 00 00 FF FF FF FF", "message length invalid"},
      {"AC DF 00 00 01 00 00 01", "message length invalid"},
      {"AC DF 00 00 00 00 00 0D 00 00 00 00", "unexpected EOF"},
      {"AC DF 00 00 00 00 00 0D", "EOF"},
      {"AC DF 00 00 00 00 00 0D 00 00 00 02 00", "message length invalid"},
      {"AC DF 00 00 00 00 00 0D 00 00 00 01 00", "proto: Header: illegal tag 0 (wire type 0)"},
      {"AC DF 00 00 00 00 00 0E 00 00 00 02 28 80", "unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.input), c.want) << c.input;
  // Every total too small for the fixed 12 bytes is refused. The two extra bytes must still be in
  // the stream, which shows that reading stopped after the first 8.
  for (int total = 0; total < 12; ++total) {
    std::vector<uint8_t> in = Hex("AC DF 00 00 00 00 00");
    in.push_back(static_cast<uint8_t>(total));
    in.insert(in.end(), {0xAA, 0xBB});
    auto m = codec::proto::Codec().NewMessage();
    std::string rest;
    auto r = Decode(in, *m, &rest);
    EXPECT_TRUE(r.error() == ErrMessageLengthInvalid()) << total;
    EXPECT_EQ(rest, "\xAA\xBB") << "read past the length field at " << total;
  }
}

TEST_F(TcpFrames, SentinelsPassUnwrapped) {
  auto m = codec::proto::Codec().NewMessage();
  // Compared by identity, as the texts alone would not show that callers can match these errors
  // with ==.
  EXPECT_TRUE(Decode({}, *m).error() == ErrEOF());
  EXPECT_TRUE(Decode(Hex("AC DF 00 00"), *m).error() == ErrEOF());
  EXPECT_TRUE(Decode(Hex("AC DF 00 00 00"), *m).error() == ErrUnexpectedEOF());
  EXPECT_TRUE(Decode(Hex("AC DF 01 00"), *m).error() == ErrProtocolTypeInvalid());
  auto wrapped = Decode(Hex("AC"), *m);
  // The wrapped error is not equal to its cause, yet Is finds the cause inside it.
  EXPECT_FALSE(wrapped.error() == ErrUnexpectedEOF());
  EXPECT_TRUE(wrapped.error().Is(ErrUnexpectedEOF()));
}

TEST_F(TcpFrames, LengthBoundaries) {
  auto m = codec::proto::Codec().NewMessage();
  // Reserved byte ignored; total 12 with header length 0: all zero, no body.
  ASSERT_TRUE(Decode(Hex("AC DF 00 07 00 00 00 0C 00 00 00 00"), *m).has_value());
  EXPECT_EQ(m->GetType(), 0u);
  EXPECT_TRUE(m->Data().empty());
  // Header length equal to total - 12: empty body.
  ASSERT_TRUE(Decode(Hex("AC DF 00 00 00 00 00 0E 00 00 00 02 28 07"), *m).has_value());
  // 28 07 is field 5 with value 7; total 14 less 12 is 2, the whole header.
  EXPECT_EQ(m->GetSeq(), 7u);
  EXPECT_TRUE(m->Data().empty());
  // A failed header leaves the body as it was.
  m->SetData({9});
  // 80 announces a further varint byte that does not come, so the codec fails after the framing
  // was accepted.
  EXPECT_FALSE(Decode(Hex("AC DF 00 00 00 00 00 0E 00 00 00 02 28 80"), *m).has_value());
  EXPECT_EQ(ToHex(m->Data()), "09");
}

// A frame is read in steps of kFrameStep: one cut at a step's end, inside a step or one byte
// short of its end reads as "unexpected EOF" like any frame cut short; one that arrives whole
// decodes with its body intact.
TEST_F(TcpFrames, FramesReadInStepsAreWholeOrCutShort) {
  constexpr uint32_t kTotal = 200000;
  // 00 03 0D 40 is 200000, the announced total.
  std::vector<uint8_t> frame = Hex("AC DF 00 00 00 03 0D 40 00 00 00 00");  // 200000, header 0
  ASSERT_EQ(frame.size(), 12u);
  // Neighbouring bytes differ by 7, so a body shifted by one byte would not compare equal.
  for (uint32_t i = 12; i < kTotal; ++i) frame.push_back(static_cast<uint8_t>(i * 7));
  // The first 8 bytes are read before the steps begin. A cut at 8 + 4096 ends exactly after the
  // first step, so the second gets nothing and its "EOF" has to be converted; one byte more ends
  // inside the second step. 8 + 8192 is the end of the second step, and the last cut lacks one
  // byte.
  for (size_t cut : {size_t{8} + kFrameStep, size_t{8} + kFrameStep + 1, size_t{8} + 2 * kFrameStep,
                     size_t{kTotal} - 1}) {
    SCOPED_TRACE(cut);
    auto m = codec::proto::Codec().NewMessage();
    auto r = Decode({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)}, *m);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error() == ErrUnexpectedEOF());
  }
  auto m = codec::proto::Codec().NewMessage();
  ASSERT_TRUE(Decode(frame, *m).has_value());
  ASSERT_EQ(m->Data().size(), kTotal - 12);
  EXPECT_TRUE(std::equal(m->Data().begin(), m->Data().end(), frame.begin() + 12));
}

TEST_F(TcpFrames, SixteenMebibyteCap) {
  auto m = codec::proto::Codec().NewMessage();
  std::string rest;
  // One byte above the cap: refused before the frame is allocated or read.
  auto r = Decode(Hex("AC DF 00 00 01 00 00 01 EE"), *m, &rest);
  EXPECT_TRUE(r.error() == ErrMessageLengthInvalid());
  EXPECT_EQ(rest, "\xEE");

  // Exactly the cap: read whole, the body a view into the frame.
  std::vector<uint8_t> frame = Hex("AC DF 00 00 01 00 00 00 00 00 00 00");
  // Total 01 00 00 00 is 16777216, the cap itself, with header length 0, so all but the first 12
  // bytes is body.
  frame.resize(kMaxFrameLength, 0x5A);
  ASSERT_TRUE(Decode(frame, *m).has_value());
  ASSERT_EQ(m->Data().size(), kMaxFrameLength - 12);
  EXPECT_EQ(m->Data()[0], 0x5A);

  // The writer refuses a frame above the cap and appends nothing.
  auto big = codec::proto::Codec().NewMessage();
  // An unset message encodes to an empty header, so the frame would be 12 + 0 + body, one byte
  // above the cap.
  big->SetData(std::vector<uint8_t>(kMaxFrameLength - 12 + 1));
  std::vector<uint8_t> out = {1, 2};
  auto w = p_.EncodeMessage(*big, out);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "failed to encode message: message length invalid");
  EXPECT_TRUE(w.error().Is(ErrMessageLengthInvalid()));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  // One byte less gives exactly the cap, and the frame goes behind the two bytes already in the
  // buffer.
  big->SetData(std::vector<uint8_t>(kMaxFrameLength - 12));
  ASSERT_TRUE(p_.EncodeMessage(*big, out).has_value());
  EXPECT_EQ(out.size(), 2 + kMaxFrameLength);
}

// A codec whose header encoding fails.
class FailingCodec : public Codec {
 public:
  std::expected<void, Error> Decode(std::span<const uint8_t>, Encodable&) const override {
    return std::unexpected(Error("boom"));
  }
  std::expected<std::vector<uint8_t>, Error> Encode(const Encodable&) const override {
    return std::unexpected(Error("boom"));
  }
  // The message is a real one, so a failure in the test comes from Encode or Decode and not from
  // the message.
  std::unique_ptr<vendra::Message> NewMessage() const override {
    return codec::proto::Codec().NewMessage();
  }
};

TEST_F(TcpFrames, CodecFailures) {
  FailingCodec failing;
  // A separate Protocol, as it must start without a codec and the fixture's already has one.
  Protocol p;
  auto m = failing.NewMessage();
  std::vector<uint8_t> out = {7};
  EXPECT_TRUE(p.EncodeMessage(*m, out).error() == ErrCodecUndefined());
  p.SetCodec(&failing);
  auto w = p.EncodeMessage(*m, out);
  EXPECT_EQ(w.error().text(), "failed to encode message: boom");
  EXPECT_EQ(out, std::vector<uint8_t>{7});
  // The framing is sound (total 13, header length 1), so the codec is reached, and its error comes
  // back without a prefix, unlike the one from encoding.
  Stream s(Hex("AC DF 00 00 00 00 00 0D 00 00 00 01 00"));
  EXPECT_EQ(p.DecodeMessage(s.reader(), *m).error().text(), "boom");
}

TEST_F(TcpFrames, PrefixArraysGoBackToThePool) {
  while (size4bp().SpareCount() > 0) (void)size4bp().Get();
  EXPECT_EQ(DecodeError("AC DF 00 00 00 00 00 0D 00 00 00 01 00"),
            "proto: Header: illegal tag 0 (wire type 0)");
  // The pool was emptied above. This decode got as far as the header, so it held two arrays at
  // once, one for the prefix and one for the length, and both came back although it failed.
  EXPECT_EQ(size4bp().SpareCount(), 2u);
  EXPECT_EQ(DecodeError("47 45 54 20"), "protocol invalid, 4, 71, 69");
  // A wrong magic ends the decode with one array taken; it came from the two spares and went back,
  // so the count is still 2.
  EXPECT_EQ(size4bp().SpareCount(), 2u);
}

}  // namespace
}  // namespace shared::vendra::protocol::tcp
