/*
 * Runs the codec over three kinds of message: Header, which codes itself, Plain, which takes the
 * standard table route, and NotProto, which is refused. It also recycles and clones framework
 * messages through pools built on the codec. The size-hint test depends on the process-wide buffer
 * pool, so it drains that pool before measuring capacities.
 */
#include "shared/vendra/codec/proto/codec.h"

#include <gtest/gtest.h>

#include "shared/vendra/codec/proto/testing/proto_testing.h"
#include "shared/vendra/message.h"

namespace shared::vendra::codec::proto {
namespace {

using testing::Hex;
using testing::ToHex;

// A table-driven message without a codec of its own, as the example pair.
class Plain final : public TableMessage<Plain> {
 public:
  std::string Text;
  std::string XXX_unrecognized;
  static const MessageInfo& TypeInfo();
};

constexpr DecodeErrors kErrors{ErrInvalidLengthHeader, ErrIntOverflowHeader,
                               ErrUnexpectedEndOfGroupHeader};
constexpr FieldInfo kPlainFields[] = {
    {1, FieldKind::kString, "Text", "Text", KOVO_PROTO_MEMBER(Plain, Text)},
};
// Declared ahead of its definition because the two tables point at each other: kPlainInfo names
// its file and the file lists kPlainInfo.
extern const FileInfo kPlainFile;
constexpr MessageInfo kPlainInfo{
    "Plain", "test.Plain", kPlainFields, &kErrors, false, KOVO_PROTO_UNKNOWN(Plain), &kPlainFile,
    0};
constexpr const MessageInfo* kPlainMessages[] = {&kPlainInfo};
constexpr FileInfo kPlainFile{"plain_test.proto", "test", kPlainMessages};
const MessageInfo& Plain::TypeInfo() { return kPlainInfo; }

class NotProto : public Encodable {};

void DrainBufferPool() {
  // Each buffer taken is destroyed at once; a null result means the pool is empty and ends the
  // loop.
  while (protoBufferPool().Take()) {
  }
}

TEST(Codec, OwnEncoderAndDecoderResetFirst) {
  Header h;
  h.SetSeq(1);
  h.SetType(9);
  // A tag is the field number times 8 plus the wire type: Seq is 5 * 8 + 0 = 0x28 and Type is 6 *
  // 8 + 0 = 0x30.
  EXPECT_EQ(ToHex(*Codec().Encode(h)), "28 01 30 09");
  Header target;
  target.SetService("old");
  target.SetMeta("k", "v");
  ASSERT_TRUE(Codec().Decode(Hex("28 05"), target).has_value());
  EXPECT_EQ(target.GetService(), "");
  EXPECT_EQ(target.GetMetaData(), nullptr);
  EXPECT_EQ(target.GetSeq(), 5u);
  // Empty input is a valid message, so this succeeds and leaves only the effect of the reset.
  ASSERT_TRUE(Codec().Decode({}, target).has_value());
  EXPECT_EQ(target.GetSeq(), 0u);
}

TEST(Codec, RefusesWhatIsNotAProtobufMessage) {
  NotProto n;
  EXPECT_TRUE(Codec().Encode(n).error() == ErrNotProtoMessage());
  EXPECT_TRUE(Codec().Decode({}, n).error() == ErrNotProtoMessage());
}

TEST(Codec, FallbackBufferSizeHint) {
  EXPECT_EQ(cachedProtoBuffer{}.lastMarshaledSize, 16u);
  DrainBufferPool();
  Plain small;
  small.Text = "abc";
  std::vector<uint8_t> first = *Codec().Encode(small);
  EXPECT_EQ(ToHex(first), "0A 03 61 62 63");
  // With the pool drained, a new buffer supplies the hint 16; the 5 bytes written then become the
  // next hint.
  EXPECT_EQ(first.capacity(), 16u);

  Plain big;
  big.Text = std::string(98, 'x');  // 100 bytes encoded
  ASSERT_EQ(Codec().Encode(big)->size(), 100u);
  std::vector<uint8_t> next = *Codec().Encode(small);
  // The hint was left by the 100-byte message, and this 5-byte encoding replaces it with 5.
  EXPECT_EQ(next.capacity(), 100u);
  auto b = protoBufferPool().Take();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->lastMarshaledSize, 5u);
  protoBufferPool().Keep(std::move(b));

  // The standard decoding keeps a declared field of another wire type as unknown.
  Plain d;
  ASSERT_TRUE(Codec().Decode(Hex("08 01 0A 01 61"), d).has_value());
  EXPECT_EQ(d.Text, "a");
  // Known fields are written before unknown ones, so the two swap places compared with the input.
  EXPECT_EQ(ToHex(*Codec().Encode(d)), "0A 01 61 08 01");
}

TEST(Codec, NewMessageAndMessagePools) {
  std::unique_ptr<vendra::Message> m = Codec().NewMessage();
  ASSERT_NE(dynamic_cast<Header*>(&m->header()), nullptr);
  EXPECT_TRUE(m->Data().empty());

  DefaultMessagePool pool(&Codec());
  std::unique_ptr<vendra::Message> a = pool.Get();
  a->SetService("svc");
  a->SetMeta("k", "v");
  a->SetData({1, 2, 3});
  vendra::Message* raw = a.get();
  pool.Put(std::move(a));
  std::unique_ptr<vendra::Message> again = pool.Get();
  // The same object comes back, so the empty fields checked next were cleared, not newly built.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->GetService(), "");
  EXPECT_EQ(again->GetMetaData(), nullptr);
  EXPECT_TRUE(again->Data().empty());

  again->SetMeta("k", "v");
  again->SetSeq(3);
  std::unique_ptr<vendra::Message> clone = pool.Clone(*again);
  EXPECT_EQ(clone->GetSeq(), 3u);
  // Pointer equality: the clone shares the metadata map instead of copying it.
  EXPECT_EQ(clone->GetMetaData(), again->GetMetaData());
  EXPECT_TRUE(clone->Data().empty());

  fakedMessagePool faked(&Codec());
  std::unique_ptr<vendra::Message> f1 = faked.Get();
  f1->SetService("x");
  faked.Put(std::move(f1));
  EXPECT_EQ(faked.Get()->GetService(), "");
  std::unique_ptr<vendra::Message> fc = faked.Clone(*again);
  EXPECT_EQ(fc->GetMetaData(), again->GetMetaData());
  EXPECT_EQ(fc->GetSeq(), 3u);
}

}  // namespace
}  // namespace shared::vendra::codec::proto
