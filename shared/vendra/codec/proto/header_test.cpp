/*
 * Pins the header's wire format byte by byte, then its decode errors, its accessors and its
 * sharing between clones, and finally compares it with the protobuf class generated from the same
 * schema. Most cases call Marshal and Unmarshal directly, without the codec's reset, so decoding
 * into a used header adds to what it holds. Several tests rely on that to build up state.
 */
#include "shared/vendra/codec/proto/header.h"

#include <gtest/gtest.h>

#include "header.pb.h"
#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/codec/proto/testing/proto_testing.h"

namespace shared::vendra::codec::proto {
namespace {

using testing::AsBytes;
using testing::Hex;
using testing::ToHex;

std::string Encoded(const Header& h) { return ToHex(*h.Marshal()); }

TEST(HeaderWire, HeartbeatAndFieldOrder) {
  Header h;
  h.Seq = 1;
  h.Type = 9;
  EXPECT_EQ(Encoded(h), "28 01 30 09");
  Header d;
  ASSERT_TRUE(d.Unmarshal(Hex("28 01 30 09")).has_value());
  EXPECT_EQ(d.GetSeq(), 1u);
  EXPECT_EQ(d.GetType(), 9u);
  EXPECT_EQ(d.GetMetaData(), nullptr);

  Header all;
  all.SetService("s");
  all.SetMethod("m");
  all.SetError("e");
  all.SetMeta("", "");
  all.SetSeq(300);
  all.SetType(12);
  all.SetStatus(2);
  // Seq 300 is 2 * 128 + 44, so the low seven bits go first with the continuation bit, 0x80 + 44 =
  // AC, then 02. The metadata entry writes its empty key and value explicitly (0A 00 12 00),
  // although empty fields of the header itself are left out.
  EXPECT_EQ(Encoded(all), "0A 01 73 12 01 6D 1A 01 65 22 04 0A 00 12 00 28 AC 02 30 0C 38 02");
  EXPECT_EQ(all.String(),
            "Service:\"s\" Method:\"m\" Error:\"e\" MetaData:<key:\"\" value:\"\" > Seq:300 "
            "Type:12 Status:2 ");
}

TEST(HeaderWire, UnknownFieldsEchoedAfterTheKnownOnes) {
  Header h;
  // Field 10 (50 01) and field 11 (5A 01 7A) are unknown and stand on either side of Service;
  // encoding gathers them at the end in arrival order.
  ASSERT_TRUE(h.Unmarshal(Hex("50 01 0A 01 61 5A 01 7A")).has_value());
  EXPECT_EQ(h.GetService(), "a");
  EXPECT_EQ(Encoded(h), "0A 01 61 50 01 5A 01 7A");
  // A reply's header is a clone of the request's: it carries them back.
  auto reply = h.Clone();
  reply->SetType(12);
  EXPECT_EQ(Encoded(static_cast<Header&>(*reply)), "0A 01 61 30 0C 50 01 5A 01 7A");
}

TEST(HeaderWire, MetadataSurvivesAnyEntryOrder) {
  Header h;
  for (int i = 0; i < 20; ++i) h.SetMeta("k" + std::to_string(i), std::to_string(i * i));
  Header d;
  ASSERT_TRUE(d.Unmarshal(*h.Marshal()).has_value());
  // Compares the maps and not the bytes, so the order in which entries are written does not
  // matter.
  EXPECT_EQ(*d.GetMetaData(), *h.GetMetaData());
  Header twice;
  // Both entries have key "a", the second with its value ahead of its key. Either order is
  // accepted, and the later entry wins.
  ASSERT_TRUE(twice.Unmarshal(Hex("22 06 0A 01 61 12 01 31 22 06 12 01 32 0A 01 61")).has_value());
  EXPECT_EQ(twice.GetMeta("a"), "2");
}

TEST(HeaderDecode, ErrorTable) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Some inputs need decoding by hand. The length after 0A in the negative-length case is a
  // ten-byte varint with all 64 bits set, which is -1 when signed. The overflow case has ten
  // continuation bytes, more than 64 bits can hold. In 22 01 1C the metadata entry holds just an
  // end-group tag (3 * 8 + 4) with no group open. 43 opens a group for unknown field 8 that never
  // closes, so the input runs out. 04 has field number 0 as well, but the end-group check comes
  // first.
  const Case cases[] = {
      {"08 01", "proto: wrong wireType = 0 for field Service"},
      {"10 01", "proto: wrong wireType = 0 for field Method"},
      {"1D 00 00 00 00", "proto: wrong wireType = 5 for field Error"},
      {"20 01", "proto: wrong wireType = 0 for field MetaData"},
      {"2A 00", "proto: wrong wireType = 2 for field Seq"},
      {"31 00 00 00 00 00 00 00 00", "proto: wrong wireType = 1 for field Type"},
      {"3A 00", "proto: wrong wireType = 2 for field Status"},
      {"00", "proto: Header: illegal tag 0 (wire type 0)"},
      {"03", "proto: Header: illegal tag 0 (wire type 3)"},
      {"04", "proto: Header: wiretype end group for non-group"},
      {"3C", "proto: Header: wiretype end group for non-group"},
      {"46", "proto: illegal wireType 6"},
      {"22 02 1F 00", "proto: illegal wireType 7"},
      {"0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"28 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"22 01 1C", "proto: unexpected end of group"},
      {"0A 02 61", "unexpected EOF"},
      {"28", "unexpected EOF"},
      {"28 FF", "unexpected EOF"},
      {"22 04 0A 05 61 62", "unexpected EOF"},
      {"43 08 01", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, so no partly decoded state carries over.
    Header h;
    auto r = h.Unmarshal(Hex(c.input));
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.want) << c.input;
  }
  Header h;
  // The errors also compare equal to their accessors, so callers need not match on text.
  EXPECT_TRUE(h.Unmarshal(Hex("22 01 1C")).error() == ErrUnexpectedEndOfGroupHeader());
  EXPECT_TRUE(h.Unmarshal(Hex("28 80 80 80 80 80 80 80 80 80 80 01")).error() ==
              ErrIntOverflowHeader());
  EXPECT_TRUE(h.Unmarshal(Hex("0A FF FF FF FF FF FF FF FF FF 01")).error() ==
              ErrInvalidLengthHeader());
  EXPECT_TRUE(h.Unmarshal(Hex("28")).error() == ErrUnexpectedEOF());
}

TEST(HeaderAccessors, MetadataAndClones) {
  Header h;
  EXPECT_EQ(h.GetMeta("x"), "");
  EXPECT_FALSE(h.MetaIsExist("x"));
  // A clone of a header without a map gets a map of its own.
  auto lone = h.Clone();
  lone->SetMeta("x", "1");
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_EQ(lone->GetMeta("x"), "1");

  h.SetMeta("empty", "");
  EXPECT_TRUE(h.MetaIsExist("empty"));
  auto clone = h.Clone();
  EXPECT_EQ(clone->GetMetaData(), h.GetMetaData());
  clone->SetMeta("added", "2");
  // The clone wrote into the shared map, so the original sees the new key.
  EXPECT_EQ(h.GetMeta("added"), "2");

  auto installed = std::make_shared<MetaData>(MetaData{{"k", "v"}});
  h.SetMetaData(installed);
  // The caller's map is installed by pointer, not copied.
  EXPECT_EQ(h.GetMetaData(), installed);

  h.SetService("s");
  h.SetSeq(7);
  // Adds an unknown field while keeping Service and Seq, so that Reset has retained bytes to drop
  // too.
  ASSERT_TRUE(h.Unmarshal(Hex("50 01")).has_value());
  h.Reset();
  EXPECT_EQ(h.GetService(), "");
  EXPECT_EQ(h.GetSeq(), 0u);
  EXPECT_EQ(h.GetMetaData(), nullptr);
  EXPECT_EQ(h.XXX_unrecognized(), "");
  // Zero and empty fields are omitted, so a reset header encodes to no bytes at all.
  EXPECT_EQ(Encoded(h), "");
}

TEST(HeaderAccessors, CloneSharesUnknownBytesUntilOneAppends) {
  Header h;
  ASSERT_TRUE(h.Unmarshal(Hex("50 01")).has_value());
  auto clone = std::static_pointer_cast<Header>(h.Clone());
  // Equal data pointers prove that both headers read one buffer.
  EXPECT_EQ(clone->XXX_unrecognized().data(), h.XXX_unrecognized().data());
  // Appending 58 02 makes the clone copy 50 01 first, which leaves the original's bytes alone.
  ASSERT_TRUE(clone->Unmarshal(Hex("58 02")).has_value());
  EXPECT_EQ(ToHex(AsBytes(h.XXX_unrecognized())), "50 01");
  EXPECT_EQ(ToHex(AsBytes(clone->XXX_unrecognized())), "50 01 58 02");
}

TEST(HeaderRoundTrip, AgainstGeneratedClass) {
  testing::OwnCodecRoundTrip<Header, ::proto::Header>(41, 300);
  auto [gz, index] = Header{}.Descriptor();
  // The index is the path to the message within its file: Header is the first one, so {0}.
  EXPECT_EQ(index, std::vector<int>{0});
  testing::ExpectSameDescriptor(gz, ::proto::Header::descriptor()->file());
  // Map entry types are registered by name with a null MessageInfo, so this has to ask
  // IsRegisteredType; MessageType would return null.
  EXPECT_TRUE(IsRegisteredType("proto.Header.MetaDataEntry"));
}

}  // namespace
}  // namespace shared::vendra::codec::proto
