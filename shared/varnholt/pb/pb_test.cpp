/*
 * Pins the wire behaviour of the two messages: exact error texts for malformed input, exact bytes
 * for chosen values, and agreement with the protobuf classes of pb.pb.h. The last test checks that
 * both types are registered and that their descriptor matches the one of those classes.
 */
#include "shared/varnholt/pb/pb.h"

#include <gtest/gtest.h>

#include "pb.pb.h"
#include "shared/vendra/codec/proto/testing/proto_testing.h"

namespace shared::varnholt::pb {
namespace {

using vendra::codec::proto::testing::Hex;
using vendra::codec::proto::testing::ToHex;

TEST(IPDisableDecode, ErrorTable) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A tag is (field << 3) | wire type, so 15 is field 2 with type 5, and 1E is field 3 with type
  // 6. The length in "0A FF ... 01" is 2^64 - 1, which is -1 when read as signed; the run of ten
  // 80 bytes makes a varint longer than 64 bits allow. "1B 08 01" opens a group that never ends.
  const Case cases[] = {
      {"00", "proto: IPDisable: illegal tag 0 (wire type 0)"},
      {"07", "proto: IPDisable: illegal tag 0 (wire type 7)"},
      {"04", "proto: IPDisable: wiretype end group for non-group"},
      {"0C", "proto: IPDisable: wiretype end group for non-group"},
      {"08 01", "proto: wrong wireType = 0 for field IP"},
      {"15 00 00 00 00", "proto: wrong wireType = 5 for field Ext"},
      {"0A 05 31", "unexpected EOF"},
      {"0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"1E", "proto: illegal wireType 6"},
      {"0A", "unexpected EOF"},
      {"0A 80", "unexpected EOF"},
      {"1B 08 01", "unexpected EOF"},
      {"1D 00 00", "unexpected EOF"},
      {"19 00 00 00 00 00 00 00", "unexpected EOF"},
      {"1A 02 00", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    IPDisable m;
    auto r = m.Unmarshal(Hex(c.input));
    // Stops the test here on an unexpected success, since there would be no error to read.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.want) << c.input;
  }
  IPDisable m;
  // Compares with the shared error objects as well as their texts; the loop above has already
  // shown that both inputs fail.
  EXPECT_TRUE(m.Unmarshal(Hex("0A FF FF FF FF FF FF FF FF FF 01")).error() == ErrInvalidLengthPb());
  EXPECT_TRUE(m.Unmarshal(Hex("80 80 80 80 80 80 80 80 80 80 01")).error() == ErrIntOverflowPb());
  // Msg decodes as "a" first; the stray 00 after it is then read as a tag, and the error names
  // this message type.
  ReplyIPDisable r;
  EXPECT_EQ(r.Unmarshal(Hex("12 01 61 00")).error().text(),
            "proto: ReplyIPDisable: illegal tag 0 (wire type 0)");
}

TEST(IPDisableDecode, Vectors) {
  // When a singular field is repeated, the last value wins.
  IPDisable twice;
  ASSERT_TRUE(twice.Unmarshal(Hex("0A 01 61 0A 01 62")).has_value());
  EXPECT_EQ(twice.IP, "b");

  // Bytes that are not valid UTF-8 must survive decoding and encoding unchanged.
  IPDisable raw;
  ASSERT_TRUE(raw.Unmarshal(Hex("0A 02 FF FE")).has_value());
  EXPECT_EQ(raw.IP, "\xFF\xFE");
  EXPECT_EQ(ToHex(*raw.Marshal()), "0A 02 FF FE");

  // A negative int32 is sign-extended to 64 bits before encoding, so -2 takes ten varint bytes.
  ReplyIPDisable reply;
  reply.Status = -2;
  reply.Msg = "no";
  EXPECT_EQ(ToHex(*reply.Marshal()), "08 FE FF FF FF FF FF FF FF FF 01 12 02 6E 6F");
  EXPECT_EQ(reply.String(), "Status:-2 Msg:\"no\" ");
}

TEST(IPDisableRoundTrip, AgainstGeneratedClasses) {
  using vendra::codec::proto::testing::OwnCodecRoundTrip;
  OwnCodecRoundTrip<IPDisable, ::pb::IPDisable>(21, 300);
  OwnCodecRoundTrip<ReplyIPDisable, ::pb::ReplyIPDisable>(22, 300);
}

TEST(IPDisableRegistration, FileAndDescriptor) {
  EXPECT_TRUE(vendra::codec::proto::IsRegisteredType("pb.IPDisable"));
  EXPECT_TRUE(vendra::codec::proto::IsRegisteredType("pb.ReplyIPDisable"));
  auto [gz, index] = ReplyIPDisable{}.Descriptor();
  EXPECT_EQ(index, std::vector<int>{1});
  vendra::codec::proto::testing::ExpectSameDescriptor(gz, ::pb::IPDisable::descriptor()->file());
}

}  // namespace
}  // namespace shared::varnholt::pb
