/*
 * Checks that the example messages, which rely on the codec's generic path, encode, decode and
 * describe themselves like the generated protobuf classes of the same schema.
 */
#include "shared/vendra/protobuf/pb/test.h"

#include <gtest/gtest.h>

#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/codec/proto/testing/proto_testing.h"
#include "test.pb.h"

namespace shared::vendra::protobuf::pb {
namespace {

using codec::proto::testing::Hex;
using codec::proto::testing::ToHex;

const vendra::Codec& C() { return codec::proto::Codec(); }

TEST(ExamplePair, HasNoCodecOfItsOwn) {
  static_assert(!std::is_base_of_v<codec::proto::Marshaler, Arg>);
  static_assert(!std::is_base_of_v<codec::proto::Marshaler, Reply>);
}

TEST(ExamplePair, StandardEncodingThroughTheCodec) {
  Arg a;
  a.StrA = "a";
  a.StrB = "b";
  // 0A is field 1 with wire type 2 (1 * 8 + 2), then length 1 and "a"; 12 is field 2 in the same
  // form.
  EXPECT_EQ(ToHex(*C().Encode(a)), "0A 01 61 12 01 62");
  EXPECT_EQ(a.String(), "StrA:\"a\" StrB:\"b\" ");

  // A declared field with another wire type is kept as an unknown field.
  Arg wrong;
  // The old value shows that decoding resets the message: 08 01 is field 1 as a varint, which does
  // not fill the string, yet StrA ends up empty.
  wrong.StrA = "old";
  ASSERT_TRUE(C().Decode(Hex("08 01"), wrong).has_value());
  EXPECT_EQ(wrong.StrA, "");
  EXPECT_EQ(ToHex(codec::proto::testing::AsBytes(wrong.XXX_unrecognized)), "08 01");
  EXPECT_EQ(ToHex(*C().Encode(wrong)), "08 01");

  Reply r;
  ASSERT_TRUE(C().Decode(Hex("0A 05 61 20 3A 20 62"), r).has_value());
  EXPECT_EQ(r.GetRet(), "a : b");
  // The length says 5 bytes but one follows.
  EXPECT_EQ(C().Decode(Hex("0A 05 61"), r).error().text(), "unexpected EOF");
}

TEST(ExamplePair, RoundTripAgainstGeneratedClasses) {
  auto encode = [](const auto& m) { return *C().Encode(m); };
  auto decode = [](std::span<const uint8_t> b, auto& m) { return C().Decode(b, m); };
  codec::proto::testing::RoundTrip<Arg, ::pb::Arg>(31, 300, encode, decode);
  codec::proto::testing::RoundTrip<Reply, ::pb::Reply>(32, 300, encode, decode);
}

TEST(ExamplePair, RegisteredBesideTheOtherPackagePb) {
  EXPECT_TRUE(codec::proto::IsRegisteredType("pb.Arg"));
  EXPECT_TRUE(codec::proto::IsRegisteredType("pb.Reply"));
  auto [gz, index] = Reply{}.Descriptor();
  // Reply is the second message of the file, hence index 1. The descriptor covers the whole file,
  // so it can be compared with the one reached through Arg.
  EXPECT_EQ(index, std::vector<int>{1});
  codec::proto::testing::ExpectSameDescriptor(gz, ::pb::Arg::descriptor()->file());
}

}  // namespace
}  // namespace shared::vendra::protobuf::pb
