/*
 * Pins the wire format of the rpcdata messages with fixed byte strings, exact error texts and
 * round trips against the protobuf classes from rpcdata.pb.h. Most cases go through three helpers
 * that turn a record into hex, hex into a fresh record, or bad hex into its error text. The
 * remaining tests cover merging, caller-supplied buffers, type registration and the text form.
 * Each test builds its own records, so their order does not matter.
 */
#include "shared/zelsdk/protocol/rpcdata.h"

#include <gtest/gtest.h>

#include "rpcdata.pb.h"
#include "shared/vendra/codec/proto/testing/proto_testing.h"

namespace shared::zelsdk::protocol {
namespace {

using vendra::codec::proto::testing::Hex;
using vendra::codec::proto::testing::ToHex;

// Checks Size along with the bytes, because code that allocates a buffer from Size relies on the
// two agreeing.
template <class M>
std::string Encoded(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(static_cast<int>(b->size()), m.Size());
  return ToHex(*b);
}

// Starts from a default record, so nothing is merged in and the result shows just what the hex
// carried.
template <class M>
M Decoded(std::string_view hex) {
  M m;
  auto r = m.Unmarshal(Hex(hex));
  // The streamed part runs only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(r.has_value()) << hex << ": " << r.error().text();
  return m;
}

// Returns a plain text on success too, so input that is wrongly accepted shows up as an ordinary
// mismatch with the expected error.
template <class M>
std::string DecodeError(std::string_view hex) {
  M m;
  auto r = m.Unmarshal(Hex(hex));
  return r.has_value() ? "no error" : r.error().text();
}

TEST(RpcdataGolden, ReplyCommon) {
  ReplyCommon ok;
  ok.Status = 1;
  ok.Msg = "ok";
  // 08 is field 1 as a varint, 12 is field 2 with a length, 02 is that length and 6F 6B spells
  // "ok".
  EXPECT_EQ(Encoded(ok), "08 01 12 02 6F 6B");
  EXPECT_EQ(Encoded(ReplyCommon{}), "");
  ReplyCommon zero = Decoded<ReplyCommon>("");
  EXPECT_EQ(zero.Status, 0);
  EXPECT_EQ(zero.Msg, "");

  ReplyCommon neg;
  neg.Status = -1;
  // An int32 is widened with its sign to 64 bits first: nine FF bytes carry 63 set bits and the
  // final 01 carries the last one.
  EXPECT_EQ(Encoded(neg), "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(Decoded<ReplyCommon>("08 FF FF FF FF FF FF FF FF FF 01").Status, -1);
}

TEST(RpcdataGolden, ArgGetPropPackedAndUnpacked) {
  ArgGetProp a;
  a.UserID = 5;
  a.DataIDs = {1, 300};
  // 300 is 2 * 128 + 44, so its low byte is 44 plus the continuation bit, AC, followed by 02. With
  // the 1 in front the packed run is three bytes long.
  EXPECT_EQ(Encoded(a), "08 05 12 03 01 AC 02");
  EXPECT_EQ(Decoded<ArgGetProp>("08 05 12 03 01 AC 02").DataIDs, (std::vector<int32_t>{1, 300}));
  // Tag 10 is field 2 as a bare varint, the unpacked form with one tag per element.
  ArgGetProp unpacked = Decoded<ArgGetProp>("08 05 10 01 10 AC 02");
  EXPECT_EQ(unpacked.UserID, 5u);
  EXPECT_EQ(unpacked.DataIDs, (std::vector<int32_t>{1, 300}));
  // The packed and unpacked forms follow each other in one input; the list grows across both,
  // while the repeated UserID is simply overwritten.
  EXPECT_EQ(Decoded<ArgGetProp>("08 05 12 03 01 AC 02 08 05 10 01 10 AC 02").DataIDs,
            (std::vector<int32_t>{1, 300, 1, 300}));

  ArgGetProp minus;
  minus.DataIDs = {-1};
  EXPECT_EQ(Encoded(minus), "12 0A FF FF FF FF FF FF FF FF FF 01");
  // A packed run whose last varint runs past the run's end is refused.
  EXPECT_EQ(DecodeError<ArgGetProp>("12 01 AC 02"), "unexpected EOF");
}

TEST(RpcdataGolden, ReplyOpDataValues) {
  ReplyOpData r;
  auto v = std::make_shared<DataValue>();
  v->Value = 1;
  v->Before = 2;
  v->After = 3;
  r.Data[7] = v;
  // The outer length 0A covers ten bytes: two for the key, two for the value's tag and length, and
  // six for the three numbers.
  EXPECT_EQ(Encoded(r), "0A 0A 08 07 12 06 08 01 10 02 18 03");
  EXPECT_EQ(r.String(), "Data:<key:7 value:<Value:1 Before:2 After:3 > > ");

  ReplyOpData absent;
  absent.Data[7] = nullptr;
  EXPECT_EQ(Encoded(absent), "0A 02 08 07");
  // An entry without a value part must come back as a null pointer, or encoding it again would add
  // bytes.
  ReplyOpData d = Decoded<ReplyOpData>("0A 02 08 07");
  ASSERT_TRUE(d.Data.contains(7));
  EXPECT_EQ(d.Data[7], nullptr);

  // Here the value is present with length zero, which yields a real object with zero fields and
  // survives encoding.
  ReplyOpData empty = Decoded<ReplyOpData>("0A 04 08 07 12 00");
  ASSERT_TRUE(empty.Data.contains(7));
  ASSERT_NE(empty.Data[7], nullptr);
  EXPECT_EQ(empty.Data[7]->Value, 0);
  EXPECT_EQ(Encoded(empty), "0A 04 08 07 12 00");
}

TEST(RpcdataGolden, MapEntries) {
  ReplyGetProp zero;
  zero.Data[0] = 0;
  // Inside a map entry zeros are written out, unlike in plain scalar fields.
  EXPECT_EQ(Encoded(zero), "0A 04 08 00 10 00");
  ReplyGetProp from_empty_entry = Decoded<ReplyGetProp>("0A 00");
  EXPECT_EQ(from_empty_entry.Data, (std::unordered_map<int32_t, int64_t>{{0, 0}}));
  // Both entries have key 1; the later value, 6, replaces 5.
  EXPECT_EQ(Decoded<ReplyGetProp>("0A 04 08 01 10 05 0A 04 08 01 10 06").Data,
            (std::unordered_map<int32_t, int64_t>{{1, 6}}));
  // A key or value given twice in one entry keeps the last; other entry fields are dropped.
  EXPECT_EQ(Decoded<ReplyGetProp>("0A 0A 08 01 10 05 18 09 08 02 10 06").Data,
            (std::unordered_map<int32_t, int64_t>{{2, 6}}));

  ArgSLS sls;
  sls.Data[""] = "";
  EXPECT_EQ(Encoded(sls), "12 04 0A 00 12 00");

  ArgOpData ext;
  ext.Ext = {"", "a"};
  EXPECT_EQ(Encoded(ext), "22 00 22 01 61");
  EXPECT_EQ(Decoded<ArgOpData>("22 00 22 01 61").Ext, (std::vector<std::string>{"", "a"}));
}

TEST(RpcdataGolden, UnknownFieldsKeptBehindKnownOnes) {
  // 18 is field 3 as a varint, a number ReplyWhereUser does not declare.
  ReplyWhereUser w = Decoded<ReplyWhereUser>("08 01 18 05");
  EXPECT_EQ(w.UserID, 1u);
  EXPECT_EQ(ToHex(vendra::codec::proto::testing::AsBytes(w.XXX_unrecognized)), "18 05");
  EXPECT_EQ(Encoded(w), "08 01 18 05");
  EXPECT_EQ(w.String(), "UserID:1 3:5 ");
  // The undeclared field comes first in the input but last in the output, so encoding again keeps
  // the content, not necessarily the byte order.
  EXPECT_EQ(Encoded(Decoded<ReplyWhereUser>("18 05 08 01")), "08 01 18 05");

  // 1B opens a group for field 3 and 1C closes it; the whole span is kept, both tags included.
  ArgWhereUser g = Decoded<ArgWhereUser>("1B 08 01 1C");
  EXPECT_EQ(ToHex(vendra::codec::proto::testing::AsBytes(g.XXX_unrecognized)), "1B 08 01 1C");
  EXPECT_EQ(g.String(), "3 { 1:1 } ");
}

TEST(RpcdataGolden, ScalarsCutToTheirWidth) {
  // The five varint bytes encode 5 + 16 * 2^28, that is 2^32 + 5, of which 32 bits leave 5.
  EXPECT_EQ(Decoded<ArgKafka>("18 85 80 80 80 10").Timestamp, 5u);
  EXPECT_EQ(Decoded<ToHall>("38 85 80 80 80 10").Result, 5);
}

TEST(RpcdataGolden, UnmarshalMergesAndResetClears) {
  ArgOpData m = Decoded<ArgOpData>("08 01 1A 01 61 22 01 78 2A 04 08 01 10 01");
  // The second input has no OpType, so "a" stays. UserID is replaced, Ext and Data grow, and the
  // undeclared field 6 is collected as 30 01.
  ASSERT_TRUE(m.Unmarshal(Hex("08 02 22 01 79 2A 04 08 02 10 02 30 01")).has_value());
  EXPECT_EQ(m.UserID, 2u);
  EXPECT_EQ(m.OpType, "a");
  EXPECT_EQ(m.Ext, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.Data, (std::unordered_map<int32_t, int64_t>{{1, 1}, {2, 2}}));
  EXPECT_EQ(ToHex(vendra::codec::proto::testing::AsBytes(m.XXX_unrecognized)), "30 01");
  // Must clear the unrecognized bytes too, or 30 01 would still be encoded.
  m.Reset();
  EXPECT_EQ(Encoded(m), "");
}

TEST(RpcdataGolden, MarshalToAndSizedBuffer) {
  ReplyCommon ok;
  ok.Status = 1;
  ok.Msg = "ok";
  // The EE filler shows which bytes a call leaves alone: the record needs six of the ten.
  std::vector<uint8_t> buf(10, 0xEE);
  auto n = ok.MarshalTo(buf);
  ASSERT_EQ(*n, 6);
  EXPECT_EQ(ToHex(buf), "08 01 12 02 6F 6B EE EE EE EE");
  // Filled afresh so that bytes from the first call cannot pass for output of the second, which
  // places the record at the end of the buffer.
  std::fill(buf.begin(), buf.end(), 0xEE);
  n = ok.MarshalToSizedBuffer(buf);
  ASSERT_EQ(*n, 6);
  EXPECT_EQ(ToHex(buf), "EE EE EE EE 08 01 12 02 6F 6B");
}

TEST(RpcdataDecodeErrors, Table) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The F5 and F6 rows sit on either side of an overflow. The nine length bytes give 2^63 - 11 and
  // 2^63 - 10, and the payload starts at offset 10. The first sum is 2^63 - 1, which still fits
  // and merely lies past the input; the second passes the signed 64-bit limit and counts as a
  // negative length. The rows with 80 80 80 80 40 encode 2^34 or more; shifted right by 3 that is
  // 2^31, which wraps to -2147483648 as a field number.
  const Case get_prop[] = {
      {"0A 01 1C", "proto: unexpected end of group"},
      // A key or value running past its entry is refused, not read from the next bytes.
      {"0A 01 08 07", "unexpected EOF"},
      {"0A 02 10 80 00", "unexpected EOF"},
      {"0A 02 1A 05 00 00 00 00 00", "unexpected EOF"},
      {"0A 01 1E", "proto: illegal wireType 6"},
      {"0D 00 00 00 00", "proto: wrong wireType = 5 for field Data"},
      {"0A", "unexpected EOF"},
      {"0A 05 08", "unexpected EOF"},
      {"0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"0A FF FF FF FF FF FF FF FF 7F", "proto: negative length found during unmarshaling"},
      {"0A F5 FF FF FF FF FF FF FF 7F", "unexpected EOF"},
      {"0A F6 FF FF FF FF FF FF FF 7F", "proto: negative length found during unmarshaling"},
      {"0A 80 80 04 00", "unexpected EOF"},
      {"80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"80 80 80", "unexpected EOF"},
      {"00", "proto: ReplyGetProp: illegal tag 0 (wire type 0)"},
      {"0C", "proto: ReplyGetProp: wiretype end group for non-group"},
      {"13 08 01", "unexpected EOF"},
      {"13 14 14", "proto: ReplyGetProp: wiretype end group for non-group"},
      {"0A 03 1B 24 1C", "proto: unexpected end of group"},
      {"17", "proto: illegal wireType 7"},
      {"19 00 00 00", "unexpected EOF"},
      {"80 80 80 80 40", "proto: ReplyGetProp: illegal tag -2147483648 (wire type 0)"},
      {"82 80 80 80 40", "proto: ReplyGetProp: illegal tag -2147483648 (wire type 2)"},
  };
  for (const Case& c : get_prop) EXPECT_EQ(DecodeError<ReplyGetProp>(c.input), c.want) << c.input;

  EXPECT_EQ(DecodeError<ArgSLS>("08 01"), "proto: wrong wireType = 0 for field Table");
  // DataIDs accepts wire types 0 and 2, its unpacked and packed forms, so type 5 is used to
  // provoke the refusal.
  EXPECT_EQ(DecodeError<ArgGetProp>("15 00 00 00 00"),
            "proto: wrong wireType = 5 for field DataIDs");
  EXPECT_EQ(DecodeError<ArgOpData>("20 01"), "proto: wrong wireType = 0 for field Ext");
  EXPECT_EQ(DecodeError<ArgKafka>("1A 00"), "proto: wrong wireType = 2 for field Timestamp");
  // The zero tag lies inside the map value, so the error names DataValue, not the outer
  // ReplyOpData.
  EXPECT_EQ(DecodeError<ReplyOpData>("0A 05 08 07 12 01 00"),
            "proto: DataValue: illegal tag 0 (wire type 0)");
  EXPECT_EQ(DecodeError<ReplyOpData>("0A 04 08 07 12 01 08"), "unexpected EOF");
  EXPECT_EQ(DecodeError<ReplyOpData>("0A 05 08 07 12 01 0A"),
            "proto: wrong wireType = 2 for field Value");
  EXPECT_EQ(DecodeError<ReplyWhereUser>("00"),
            "proto: ReplyWhereUser: illegal tag 0 (wire type 0)");
}

// Callers may compare an error with the shared ones using ==, without matching text. Reusing m is
// harmless because these inputs fail before storing a pair.
TEST(RpcdataDecodeErrors, SentinelsAreValues) {
  ReplyGetProp m;
  auto r = m.Unmarshal(Hex("80 80 80 80 80 80 80 80 80 80 01"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrIntOverflowRpcdata());
  r = m.Unmarshal(Hex("0A FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_TRUE(r.error() == ErrInvalidLengthRpcdata());
  r = m.Unmarshal(Hex("0A 01 1C"));
  EXPECT_TRUE(r.error() == ErrUnexpectedEndOfGroupRpcdata());
  r = m.Unmarshal(Hex("0A"));
  EXPECT_TRUE(r.error() == vendra::ErrUnexpectedEOF());
}

// Nesting 200000 groups would exhaust the stack of a decoder that called itself for each level, so
// skipping must work with a loop.
TEST(RpcdataDecodeErrors, DeepGroupsUseNoStack) {
  std::vector<uint8_t> in;
  for (int i = 0; i < 200000; ++i) in.push_back(0x1B);
  for (int i = 0; i < 200000; ++i) in.push_back(0x1C);
  ArgWhereUser m;
  ASSERT_TRUE(m.Unmarshal(in).has_value());
  EXPECT_EQ(m.XXX_unrecognized.size(), in.size());
  // Without the last 1C the outermost group stays open, and the input ends before it is closed.
  in.pop_back();
  EXPECT_EQ(m.Unmarshal(in).error().text(), "unexpected EOF");
}

// Pairs each message with the generated class of the same name, so the codec is compared with a
// second implementation. The list is written by hand: a new message is not covered until it gets a
// line here.
TEST(RpcdataRoundTrip, AgainstGeneratedClasses) {
  using vendra::codec::proto::testing::OwnCodecRoundTrip;
  OwnCodecRoundTrip<FromHall, ::protocol::FromHall>(1, 200);
  OwnCodecRoundTrip<ToHall, ::protocol::ToHall>(2, 200);
  OwnCodecRoundTrip<ToHallReply, ::protocol::ToHallReply>(3, 200);
  OwnCodecRoundTrip<ReplyCommon, ::protocol::ReplyCommon>(4, 200);
  OwnCodecRoundTrip<ArgSmsCaptcha, ::protocol::ArgSmsCaptcha>(5, 200);
  OwnCodecRoundTrip<ArgKafka, ::protocol::ArgKafka>(6, 200);
  OwnCodecRoundTrip<ArgPromotionUpdateData, ::protocol::ArgPromotionUpdateData>(7, 200);
  OwnCodecRoundTrip<ArgSLS, ::protocol::ArgSLS>(8, 200);
  OwnCodecRoundTrip<ArgWhereUser, ::protocol::ArgWhereUser>(9, 200);
  OwnCodecRoundTrip<ReplyWhereUser, ::protocol::ReplyWhereUser>(10, 200);
  OwnCodecRoundTrip<ArgCmdMsg, ::protocol::ArgCmdMsg>(11, 200);
  OwnCodecRoundTrip<ArgAddUserRelation, ::protocol::ArgAddUserRelation>(12, 200);
  OwnCodecRoundTrip<ArgGetProp, ::protocol::ArgGetProp>(13, 200);
  OwnCodecRoundTrip<ReplyGetProp, ::protocol::ReplyGetProp>(14, 200);
  OwnCodecRoundTrip<ArgOpData, ::protocol::ArgOpData>(15, 200);
  OwnCodecRoundTrip<ReplyOpData, ::protocol::ReplyOpData>(16, 200);
  OwnCodecRoundTrip<DataValue, ::protocol::DataValue>(17, 200);
}

TEST(RpcdataRegistration, TypesFileAndDescriptor) {
  namespace proto = vendra::codec::proto;
  // Protobuf models a map field as a repeated nested message called after the field plus Entry, so
  // those names have to be registered as well.
  for (const char* name : {"protocol.FromHall", "protocol.FromHall.HallOperatedPropsEntry",
                           "protocol.ToHall.PropsToOperateEntry", "protocol.ArgSLS.DataEntry",
                           "protocol.ReplyOpData.DataEntry", "protocol.DataValue"}) {
    EXPECT_TRUE(proto::IsRegisteredType(name)) << name;
  }
  EXPECT_EQ(proto::MessageType("protocol.ReplyOpData"), &ReplyOpData::TypeInfo());
  auto [gz, index] = ReplyOpData{}.Descriptor();
  // Indexes count from zero in declaration order, so the sixteenth message has index 15.
  EXPECT_EQ(index, std::vector<int>{15});
  EXPECT_EQ(DataValue{}.Descriptor().second, std::vector<int>{16});
  EXPECT_EQ(FromHall{}.Descriptor().second, std::vector<int>{0});
  proto::testing::ExpectSameDescriptor(gz, ::protocol::ReplyOpData::descriptor()->file());
  // Compares addresses, not contents: the message and the file registry must refer to the same
  // bytes.
  EXPECT_EQ(gz.data(), proto::FileDescriptor("rpcdata.proto").data());
}

TEST(RpcdataText, CompactForm) {
  ArgSLS sls;
  // Covers three kinds of escape in the text form: a newline as \n, a quote with a backslash, and
  // the byte FF in octal as \377.
  sls.Table = "t\n\"x\xff";
  // "b" is inserted before "a", yet the text lists "a" first: keys are sorted, so the output does
  // not depend on the hash map's order.
  sls.Data["b"] = "2";
  sls.Data["a"] = "1";
  EXPECT_EQ(
      sls.String(),
      "table:\"t\\n\\\"x\\377\" Data:<key:\"a\" value:\"1\" > Data:<key:\"b\" value:\"2\" > ");
  ArgGetProp g;
  g.UserID = 5;
  g.DataIDs = {1, -1};
  // A repeated field is printed once per element with its label, even though it is packed on the
  // wire.
  EXPECT_EQ(g.String(), "UserID:5 DataIDs:1 DataIDs:-1 ");
  ReplyOpData r;
  // The text keeps null and empty apart as the wire does: a null value prints just its key, a
  // default object prints value:<>.
  r.Data[3] = nullptr;
  r.Data[1] = std::make_shared<DataValue>();
  EXPECT_EQ(r.String(), "Data:<key:1 value:<> > Data:<key:3 > ");
}

}  // namespace
}  // namespace shared::zelsdk::protocol
