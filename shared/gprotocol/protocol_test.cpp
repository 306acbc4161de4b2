/*
 * Checks the frame format from both ends: what `Encode` writes is compared with fixed bytes,
 * walked part by part, or fed back through `Decode`, while small builders lay out frames by hand
 * to reach malformed or out-of-order input. `Decode` takes one message or drop per call, so
 * callers advance by `consumed` and call again. A `DecodeState` carries a half-gathered split
 * message from one call to the next, which makes the order of frames part of such a test. The mix
 * tables belong to the whole process, so the test that installs another table puts the default
 * back.
 */
#include "shared/gprotocol/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace shared::gprotocol {
namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The seed fixes the output, so a failing case can be repeated with the same bytes. Deflate finds
// next to nothing to save in such a body, which makes it the input for sizes that must survive
// packing unchanged.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Repeats a nine-byte pattern, which deflate shrinks strongly at any level above 0. The index
// modulo 9 stays inside the literal and never reaches its terminating zero.
Bytes Repetitive(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("platform "[i % 9]);
  return b;
}

// Every GUID byte differs and the two server ids differ, so a swapped or shifted field shows up in
// a comparison.
MsgBaseRoute SampleRoute() {
  MsgBaseRoute r;
  for (int i = 0; i < 16; ++i) r.GUID.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  r.FromServer = 9001;
  r.ToServer = 101;
  r.ServerType = 5;
  return r;
}

// Decodes every message in `bytes`, in order, checking that each call consumes something.
std::vector<Message> DecodeAll(DecodeState& state, const Bytes& bytes) {
  std::vector<Message> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    DecodeResult r = Decode(state, std::span<const uint8_t>(bytes).subspan(pos));
    // Nothing consumed and no message means that the decoder waits for more bytes. All the input
    // is already here, so going on would loop forever; the check of `pos` after the loop then
    // reports the unread rest.
    if (r.consumed == 0 && !r.message) break;
    EXPECT_FALSE(r.close);
    // A drop counts as a failure, so this helper suits only streams in which every frame is good.
    EXPECT_EQ(r.dropped, nullptr) << r.dropped;
    pos += r.consumed;
    if (r.message) out.push_back(std::move(*r.message));
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

class ProtocolTest : public ::testing::Test {};

// Pins the wire layout. Len is 8 + 24 + 2 = 34 (0x22), and 9001 is 0x2329, sent as 29 23. The flag
// goes from 0x88 to 0xD0: level 0 clears the compress bit 0x08, the route adds 0x10 and packing
// adds 0x40.
TEST_F(ProtocolTest, GoldenRoutedFrameByteForByte) {
  Message m = NewMessage(0x5013);
  m.header.Flag = 0x88;
  m.route = SampleRoute();
  m.body = Text("AB");
  Bytes frame = m.Encode();
  Bytes want = {0x22, 0x00, 0x13, 0x50, 0x00, 0xD0, 0x00, 0x20};
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<uint8_t>(0xA0 + i));
  for (uint8_t b : {0x29, 0x23, 0x65, 0x00, 0x05, 0x00, 0x00, 0x00, 0x41, 0x42}) want.push_back(b);
  EXPECT_EQ(frame, want);
}

TEST_F(ProtocolTest, DefaultHeaderAndEmptyBody) {
  Message m = NewMessage(7);
  EXPECT_EQ(m.header, (MsgHeader{8, 7, 0, 0x0E, 0, 8}));
  Bytes plain = m.Encode();
  // An empty body keeps its three packing bits: 0x0E becomes 0x4E, although there is nothing to
  // compress, substitute or mask. Mask stays 0.
  EXPECT_EQ(plain, (Bytes{8, 0, 7, 0, 0, 0x4E, 0, 8}));

  Message routed = NewMessage(7);
  routed.route = SampleRoute();
  Bytes frame = routed.Encode();
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(routed.header.Len, 32);
  // 0x5E is 0x0E with 0x10 and 0x40 added. The bit 0x80 is not set, yet the decoding below must
  // return the route with no route-expected set; the Offset of 32 tells the frame apart from an
  // unrouted one.
  EXPECT_EQ(routed.header.Flag, 0x5E);
  EXPECT_EQ(routed.header.Mask, 0);
  EXPECT_EQ(routed.header.Offset, 32);

  DecodeState state;
  auto got = DecodeAll(state, frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].body.empty());
  EXPECT_EQ(got[0].route, SampleRoute());
}

TEST_F(ProtocolTest, OneMaskedByteEndsWithTheStartingMask) {
  Message m = NewMessage(1);
  m.header.Flag = MSG_HEADER_FLAG_MASK;
  m.body = {0x5A};
  Bytes frame = m.Encode();
  ASSERT_EQ(frame.size(), 9u);
  // The only position XORs with the starting mask before the mask moves (by 0).
  EXPECT_EQ(frame[8] ^ 0x5A, frame[4]);
}

// The mask used for a byte changes only after that byte, by the low 8 bits of its position. From a
// start s the first masks are s, s, s^1, s^3 and s again. With 300 bytes the position passes 255,
// so the wrap of the step back to 0 is covered too.
TEST_F(ProtocolTest, MaskStepsByPosition) {
  Bytes body = Random(300, 1);
  Message m = NewMessage(1);
  m.header.Flag = MSG_HEADER_FLAG_MASK;
  m.body = body;
  m.Encode();
  // The starting mask is not known beforehand, so it is recovered from the first byte, which is
  // XORed with the unchanged start.
  uint8_t start = m.body[0] ^ body[0];
  uint8_t mask = start;
  for (size_t i = 0; i < body.size(); ++i) {
    ASSERT_EQ(m.body[i], body[i] ^ mask) << i;
    mask ^= static_cast<uint8_t>(i & 0xFF);
  }
  EXPECT_EQ(m.header.Mask, mask);
}

// The body holds each byte value once, in order, so the packed body must equal the table itself.
// The other two packing steps are left off because they would hide the substitution.
TEST_F(ProtocolTest, SubstitutionUsesThePackingTable) {
  Bytes body(256);
  for (int i = 0; i < 256; ++i) body[i] = static_cast<uint8_t>(i);
  Message m = NewMessage(1);
  m.header.Flag = MSG_HEADER_FLAG_ENCODE;
  m.body = body;
  m.Encode();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(m.body[i], DefaultPackMixTable()[i]);
}

TEST_F(ProtocolTest, TablesUndoEachOther) {
  // Run once for each installed table. `seen` proves that no two bytes pack to the same value, and
  // the complement is needed because unpacking maps b to ~UnpackMixTable()[b].
  auto check = [] {
    std::vector<bool> seen(256);
    for (int b = 0; b < 256; ++b) {
      uint8_t p = PackMixTable()[b];
      EXPECT_FALSE(seen[p]);
      seen[p] = true;
      EXPECT_EQ(static_cast<uint8_t>(~UnpackMixTable()[p]), b);
    }
  };
  check();
  // A configured table: the byte values reversed.
  std::string hex;
  for (int b = 255; b >= 0; --b) {
    char d[9];  // room for any int, so the compiler sees no truncation
    std::snprintf(d, sizeof(d), "%02X", b);
    hex += d;
  }
  ASSERT_TRUE(ConfigureMixTable(hex).has_value());
  EXPECT_EQ(PackMixTable()[0], 255);
  check();
  // Without its first two characters the text has 510 digits, so the length check must refuse it.
  EXPECT_EQ(ConfigureMixTable(hex.substr(2)).error().text(),
            "platform_sdk.mix_table must be 512 hex digits");
  std::string twice = hex;
  // The text starts with "FF"; changing its first digit gives "0F", which also stands further on.
  // The length is still right, so only the permutation check can refuse it.
  twice[0] = '0';  // "0F" twice
  EXPECT_EQ(ConfigureMixTable(twice).error().text(),
            "platform_sdk.mix_table is not a permutation of the 256 byte values");
  // Puts the default table back for the tests that follow, since the table outlives this test and
  // the fixture resets nothing.
  ASSERT_TRUE(ConfigureMixTable("").has_value());
  EXPECT_EQ(PackMixTable(), DefaultPackMixTable());
}

// Compression is kept only if it shortens the body. Random bytes do not shrink even at level 6, so
// the compress bit is cleared and only 0x40 remains; the receiver would otherwise try to inflate
// plain bytes.
TEST_F(ProtocolTest, IncompressibleBodyGoesUncompressed) {
  for (int level : {0, 6}) {
    Message m = NewMessage(1);
    m.header.Flag = MSG_HEADER_FLAG_COMPRESS;
    m.body = Random(100, 2);
    Bytes body = m.body;
    Bytes frame = m.Encode(level);
    EXPECT_EQ(m.header.Flag, MSG_HEADER_FLAG_FILLED) << level;
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.end()), body);
  }
  // At level 0 even a repetitive body goes as it is.
  Message m = NewMessage(1);
  m.header.Flag = 0x0E;
  m.body = Repetitive(1000);
  m.Encode();
  // 0x46 is 0x0E without the compress bit 0x08 and with 0x40 added: substitution and mask still
  // apply when compression is given up.
  EXPECT_EQ(m.header.Flag, 0x46);
  EXPECT_EQ(m.header.Len, 1008);
}

TEST_F(ProtocolTest, AlreadyPackedBodyIsNotPackedAgainAndLenCountsIt) {
  Message m = NewMessage(1);
  m.header.Flag = MSG_HEADER_FLAG_FILLED | MSG_HEADER_FLAG_ENCODE;
  m.body = Text("xyz");
  Bytes frame = m.Encode();
  // `Encode` counts the bytes it writes, 8 + 3, even though packing was skipped. The stale Len of
  // 8 must not reach the wire, or the receiver would take the body for the next frame.
  EXPECT_EQ(m.header.Len, 11);
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.end()), Text("xyz"));

  MsgHeader h;
  h.Flag = MSG_HEADER_FLAG_FILLED;
  h.Len = 8;
  Bytes body = Text("abc");
  PackBody(body, h);
  EXPECT_EQ(h.Len, 8);  // PackBody itself leaves a packed body's length alone
  // Starts from a header of zeros rather than the defaults, to show that `PackBody` fills in Len
  // and Offset itself even for an empty body.
  MsgHeader zero{0, 0, 0, 0, 0, 0};
  Bytes empty;
  PackBody(empty, zero);
  EXPECT_EQ(zero.Len, 8);
  EXPECT_EQ(zero.Offset, 8);
  EXPECT_EQ(zero.Flag, MSG_HEADER_FLAG_FILLED);
}

// The choice to split looks at the unpacked body plus the body offset: 8184 + 8 is exactly 8192
// and stays one frame, 8185 + 8 does not. A route moves the edge to 8160, since 8160 + 32 is 8192.
TEST_F(ProtocolTest, SplitsAtTheUnpackedSize) {
  struct Case {
    size_t body;
    bool route;
    int level;
    size_t parts;  // 0: one frame
  };
  // At level 9 the 8185 repetitive bytes shrink below one slice but still travel as a part with a
  // trailer, hence 1 and not 0. The 20000 random bytes make three slices of 6000 and one of 2000.
  const Case cases[] = {
      {8184, false, 0, 0}, {8185, false, 0, 2}, {8185, false, 9, 1},
      {8160, true, 0, 0},  {8161, true, 0, 2},  {20000, false, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + (c.route ? " routed" : "") + " level " +
                 std::to_string(c.level));
    Message m = NewMessage(3);
    if (c.route) m.route = SampleRoute();
    m.body = c.level ? Repetitive(c.body) : Random(c.body, 3);
    Bytes frame = m.Encode(c.level);
    const size_t hl = c.route ? 32 : 8;
    if (c.parts == 0) {
      EXPECT_EQ(frame.size(), hl + c.body);
      EXPECT_LE(frame.size(), MaxPacketSize);
      EXPECT_EQ(frame[5] & MSG_HEADER_FLAG_PACKET, 0);
      continue;
    }
    // Walk the parts: Len = offset + slice + 28, one GUID, Index 0.., sizes with the offset.
    size_t pos = 0;
    size_t packed = 0;
    std::optional<UUID> guid;
    for (size_t k = 0; k < c.parts; ++k) {
      ASSERT_LT(pos, frame.size());
      MsgHeader h = MsgHeader::ReadFrom(frame.data() + pos);
      EXPECT_NE(h.Flag & MSG_HEADER_FLAG_PACKET, 0);
      ASSERT_LE(pos + h.Len, frame.size());
      EXPECT_LT(h.Len, MaxPacketSize);
      // The trailer is the last 28 bytes of the part, so it is found from the end given by Len.
      MessageSubEndHeader t = MessageSubEndHeader::ReadFrom(frame.data() + pos + h.Len - 28);
      EXPECT_EQ(t.Index, k);
      if (guid) {
        EXPECT_EQ(t.GUID, *guid);
      }
      guid = t.GUID;
      // Both sizes include the body offset. RealSize counts the body before packing, MessageSize
      // the packed one, which `m.body` holds after `Encode`.
      EXPECT_EQ(t.RealSize, hl + c.body);
      EXPECT_EQ(t.MessageSize, hl + m.body.size());
      // Each part repeats the header, and the route if there is one, so both come off every Len
      // before the slices are summed up.
      size_t slice = h.Len - hl - 28;
      if (c.body == 20000) {
        EXPECT_EQ(slice, k < 3 ? 6000u : 2000u);
      }
      packed += slice;
      pos += h.Len;
    }
    EXPECT_EQ(pos, frame.size());
    EXPECT_EQ(packed, m.body.size());
  }
}

// Crosses single and split sizes, both levels and both kinds of body: even sizes are repetitive
// and may compress, odd ones are random. A body of 70000 bytes exceeds what the 16-bit Len can
// express, so it can travel only in parts.
TEST_F(ProtocolTest, RoundTripsOverFlagsAndSizes) {
  const uint8_t flags[] = {0x00, 0x02, 0x04, 0x08, 0x0E, 0x88};
  const size_t sizes[] = {0, 1, 2, 100, 8184, 8185, 8160, 8161, 20000, 70000};
  for (int level : {0, 6}) {
    for (uint8_t flag : flags) {
      for (size_t size : sizes) {
        for (bool routed : {false, true}) {
          // 0x88 announces a route header; a message sent with it always has one.
          if (flag == 0x88 && !routed) continue;
          SCOPED_TRACE(std::to_string(flag) + "/" + std::to_string(size) + "/" +
                       std::to_string(routed) + "/" + std::to_string(level));
          Message m = NewMessage(0x562C);
          m.header.Flag = flag;
          if (routed) m.route = SampleRoute();
          Bytes body = (size % 2) ? Random(size, static_cast<uint32_t>(size)) : Repetitive(size);
          m.body = body;
          Bytes frame = m.Encode(level);
          DecodeState state;
          auto got = DecodeAll(state, frame);
          ASSERT_EQ(got.size(), 1u);
          EXPECT_EQ(got[0].body, body);
          EXPECT_EQ(got[0].header.MessageID, 0x562C);
          if (routed) {
            EXPECT_EQ(got[0].route, SampleRoute());
          } else {
            EXPECT_FALSE(got[0].route.has_value());
          }
        }
      }
    }
  }
}

TEST_F(ProtocolTest, CompressedBodyIsShorterAndInflates) {
  Message m = NewMessage(1);
  m.header.Flag = 0x0E;
  m.body = Repetitive(5000);
  Bytes frame = m.Encode(6);
  // The compress bit stays set, unlike at level 0, because deflate made the body shorter. The
  // receiver relies on that bit to know that it must inflate.
  EXPECT_EQ(m.header.Flag, 0x4E);
  EXPECT_LT(frame.size(), 500u);
  DecodeState state;
  auto got = DecodeAll(state, frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, Repetitive(5000));
}

// The id alone decides here: with 0x54F3 in the set, 24 of the 26 bytes after the header are the
// route and only "hi" is the body. Without the set nothing in this header would announce a route.
TEST_F(ProtocolTest, RouteByIdOnly) {
  RouteIDs routes;
  routes.Add(0x54F3);
  // Offset 8, no 0x80: the route is still read and the body starts at 32.
  Bytes frame = {34, 0, 0xF3, 0x54, 0, 0, 0, 8};
  MsgBaseRoute r = SampleRoute();
  frame.resize(32);
  r.WriteTo(frame.data() + 8);
  frame.push_back('h');
  frame.push_back('i');
  DecodeState state;
  state.routes = &routes;
  auto got = DecodeAll(state, frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].route, r);
  EXPECT_EQ(got[0].body, Text("hi"));
}

// Parts of one message, built by hand: `body` cut into `slices`, unpacked (flag 0x40 only).
Bytes Part(const UUID& guid, uint32_t index, const Bytes& slice, uint32_t total) {
  Bytes p(8);
  MsgHeader h{static_cast<uint16_t>(8 + slice.size() + 28), 0x1234, 0, 0x41, 0, 8};
  h.WriteTo(p.data());
  p.insert(p.end(), slice.begin(), slice.end());
  // `total` is the body length of the whole message, not of this slice; the 8 added to both sizes
  // is the body offset, which the trailer sizes include.
  MessageSubEndHeader t{guid, total + 8, total + 8, index};
  size_t at = p.size();
  p.resize(at + 28);
  t.WriteTo(p.data() + at);
  return p;
}

// The steps share one state and depend on their order. A message is complete once the announced
// length is gathered, here 4 + 4 + 2 = 10. Index 0 starts a new gathering even in the middle of
// another, while a skipped index throws the gathering away, so the part after it belongs to no
// message.
TEST_F(ProtocolTest, ReassemblyTranscript) {
  UUID g1 = GenerateUUID();
  UUID g2 = GenerateUUID();
  Bytes a = Text("aaaa"), b = Text("bbbb"), c = Text("cc");
  struct Step {
    const char* what;
    Bytes frame;
    const char* dropped;    // nullptr: consumed without a drop
    std::string delivered;  // "" = nothing
  };
  const Step steps[] = {
      {"first part", Part(g1, 0, a, 10), nullptr, ""},
      {"second part", Part(g1, 1, b, 10), nullptr, ""},
      {"third completes", Part(g1, 2, c, 10), nullptr, "aaaabbbbcc"},
      {"a stray part after delivery", Part(g1, 2, c, 10), "part of no message being gathered", ""},
      {"start again", Part(g1, 0, a, 10), nullptr, ""},
      {"another GUID at index 1", Part(g2, 1, b, 10), "part of no message being gathered", ""},
      {"index 0 mid-way restarts", Part(g2, 0, b, 6), nullptr, ""},
      {"finish the restarted one", Part(g2, 1, Text("dd"), 6), nullptr, "bbbbdd"},
      {"start", Part(g1, 0, a, 10), nullptr, ""},
      {"index repeated", Part(g1, 0 + 2, b, 10), "part out of order", ""},
      {"gathering gone", Part(g1, 3, c, 10), "part of no message being gathered", ""},
  };
  DecodeState state;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    DecodeResult r = Decode(state, s.frame);
    EXPECT_EQ(r.consumed, s.frame.size());
    EXPECT_FALSE(r.close);
    EXPECT_STREQ(r.dropped, s.dropped);
    if (s.delivered.empty()) {
      EXPECT_FALSE(r.message.has_value());
    } else {
      ASSERT_TRUE(r.message.has_value());
      EXPECT_EQ(r.message->body, Text(s.delivered));
      // The delivered header describes the joined body as if it had come in one frame: 8 + 10 =
      // 18, without the trailers.
      EXPECT_EQ(r.message->header.Len, 8 + s.delivered.size());
      EXPECT_EQ(r.message->header.MessageID, 0x1234);
    }
  }
}

// One link's state carries split messages one after another, larger and smaller than each
// other; no message may see the bytes or the length of the one before.
TEST_F(ProtocolTest, SplitMessagesBackToBackOnOneLink) {
  struct Item {
    size_t size;
    uint8_t flag;
    int level;
  };
  // Large and small, compressed and plain messages alternate, with an unsplit one of 100 bytes
  // among them, so left-over bytes, lengths or flags would spoil a later body. The last item is
  // split, so the capacity check below follows a finished gathering.
  const Item items[] = {
      {70000, 0x0E, 0}, {20000, 0x0E, 0}, {9000, 0x00, 0},  {300000, 0x0E, 0}, {30000, 0x0E, 6},
      {12000, 0x0E, 6}, {100, 0x0E, 0},   {65536, 0x02, 0}, {8185, 0x04, 0},   {70000, 0x0E, 0},
  };
  DecodeState state;
  Bytes stream;
  std::vector<Bytes> bodies;
  for (const Item& it : items) {
    Message m = NewMessage(0x0201);
    m.header.Flag = it.flag;
    bodies.push_back(it.level ? Repetitive(it.size) : Random(it.size, it.size));
    m.body = bodies.back();
    Bytes frame = m.Encode(it.level);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  auto got = DecodeAll(state, stream);
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].body, bodies[i]);
  }
  // The room of each message went with it: the link keeps none between messages.
  EXPECT_EQ(state.msgBuf.capacity(), 0u);
  EXPECT_FALSE(state.gathering);
}

// A first part that announces a message at the size limit is accepted, but its few bytes do not
// make the link hold room for all of it.
TEST_F(ProtocolTest, AnnouncedSizeIsNotReservedUpFront) {
  // The trailer will announce 16 MiB plus the offset of 8. That is still accepted, because the
  // limit applies to the body without the offset.
  const uint32_t total = static_cast<uint32_t>(kMaxBodySize);
  DecodeState state;
  DecodeResult r = Decode(state, Part(GenerateUUID(), 0, Text("abcd"), total));
  EXPECT_EQ(r.dropped, nullptr);
  EXPECT_FALSE(r.close);
  EXPECT_FALSE(r.message.has_value());
  EXPECT_TRUE(state.gathering);
  // Memory must grow with the bytes received, not with the announced size; otherwise one 40-byte
  // part would cost a link 16 MiB.
  EXPECT_LE(state.msgBuf.capacity(), size_t{256} << 10);
}

// `len` is written as given and not derived from `rest`, so a test can claim more or fewer bytes
// than are there.
Bytes Frame(uint16_t len, uint16_t id, uint8_t flag, uint8_t offset, const Bytes& rest) {
  Bytes f(8);
  MsgHeader{len, id, 0, flag, 0, offset}.WriteTo(f.data());
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

Bytes Zlib(const Bytes& in) {
  // `n` goes in as the room available and comes back as the length written, so `out` is cut to it
  // afterwards.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress2(out.data(), &n, in.data(), in.size(), 9);
  out.resize(n);
  return out;
}

TEST_F(ProtocolTest, MalformedInput) {
  Bytes good = NewMessage(9).Encode();  // 8 bytes, flag 0x4E, empty body
  // One byte over the limit once inflated, yet small while packed. The limit on gathered bytes
  // therefore does not trigger, and only the limit on inflating can stop it.
  Bytes bomb_body = Zlib(Bytes(kMaxBodySize + 1, 0));
  Bytes bomb;
  {
    // A split message whose parts carry a deflate stream of 16 MiB + 1 zero bytes.
    UUID g = GenerateUUID();
    uint32_t total = static_cast<uint32_t>(bomb_body.size());
    for (size_t start = 0, k = 0; start < bomb_body.size(); start += 6000, ++k) {
      Bytes slice(bomb_body.begin() + start,
                  bomb_body.begin() + std::min(bomb_body.size(), start + 6000));
      Bytes p = Part(g, static_cast<uint32_t>(k), slice, total);
      p[5] = 0x49;  // packed, compressed, a part
      bomb.insert(bomb.end(), p.begin(), p.end());
    }
  }
  Bytes bad_zlib = Frame(8 + 6, 1, 0x48, 8, Text("notzlb"));
  Bytes cut_zlib = Zlib(Text("hello hello hello hello"));
  // A zlib stream ends with a 4-byte checksum. Cutting 3 bytes leaves the compressed data whole
  // but the stream unfinished, which must count as a failure although all the text could be
  // inflated.
  cut_zlib.resize(cut_zlib.size() - 3);
  Bytes cut_frame = Frame(static_cast<uint16_t>(8 + cut_zlib.size()), 1, 0x48, 8, cut_zlib);
  Bytes huge_room = Frame(8 + 4 + 28, 1, 0x41, 8, Text("abcd"));
  huge_room.resize(12 + 28);
  // 16 MiB + 9 less the offset of 8 is one byte over the limit. RealSize is a harmless 100, so
  // MessageSize is what closes the link.
  MessageSubEndHeader{GenerateUUID(), (16u << 20) + 9, 100, 0}.WriteTo(huge_room.data() + 12);
  Bytes zero_size = Part(GenerateUUID(), 0, Text("ab"), 2);
  // MessageSize follows the 16-byte GUID in the 28-byte trailer, so it starts 12 bytes before the
  // end of the frame.
  PutLE<uint32_t>(zero_size.data() + zero_size.size() - 12, 0);  // MessageSize 0
  Bytes small_size = Part(GenerateUUID(), 0, Text("ab"), 2);
  PutLE<uint32_t>(small_size.data() + small_size.size() - 12, 7);  // below the offset

  struct Case {
    const char* what;
    Bytes input;
    size_t consumed;      // by the first call
    const char* dropped;  // by the first call
    bool close;
  };
  // Three outcomes are told apart. Too few bytes for the header or for Len means wait, with
  // nothing consumed. A Len below 8 costs only the header, as it cannot say where the frame ends.
  // Any other bad frame is dropped by its full Len. Only the oversized gathering also closes the
  // link.
  const std::vector<Case> cases = {
      {"seven bytes wait", Bytes(7, 1), 0, nullptr, false},
      {"Len 0 drops the header", Frame(0, 1, 0, 8, good), 8, "length below the header", false},
      {"Len 5 drops the header", Frame(5, 1, 0, 8, {}), 8, "length below the header", false},
      {"short frame waits", Frame(20, 1, 0x40, 8, Bytes(5, 0)), 0, nullptr, false},
      {"routed Len 20 drops Len", Frame(20, 1, 0xC0, 32, Bytes(12, 0)), 20,
       "route header cannot be read", false},
      {"routed header waits for Len", Frame(40, 1, 0xC0, 32, Bytes(10, 0)), 0, nullptr, false},
      {"bad zlib drops the frame", bad_zlib, bad_zlib.size(), "body cannot be unpacked", false},
      {"zlib ending early", cut_frame, cut_frame.size(), "body cannot be unpacked", false},
      {"part shorter than its headers", Frame(30, 1, 0x41, 8, Bytes(22, 0)), 30,
       "part shorter than its headers", false},
      {"part with MessageSize 0", zero_size, zero_size.size(), "part with a bad trailer", false},
      {"part with MessageSize below offset", small_size, small_size.size(),
       "part with a bad trailer", false},
      {"gathering over 16 MiB closes", huge_room, huge_room.size(),
       "split message over the size limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so that no gathering from an earlier part affects the next one.
    DecodeState state;
    DecodeResult r = Decode(state, c.input);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_STREQ(r.dropped, c.dropped);
    EXPECT_EQ(r.close, c.close);
    EXPECT_FALSE(r.message.has_value());
    if (c.close) {
      EXPECT_EQ(state.msgBuf.capacity(), 0u);
    }
  }

  // A Len-0 header in front of a good frame: 8 bytes go, then the frame comes.
  DecodeState state;
  // Shows why only 8 bytes are dropped for a bad Len: the good frame starts right behind them and
  // would be lost with a larger step.
  Bytes input = Frame(0, 1, 0, 8, good);
  DecodeResult r = Decode(state, input);
  ASSERT_EQ(r.consumed, 8u);
  r = Decode(state, std::span<const uint8_t>(input).subspan(8));
  ASSERT_TRUE(r.message.has_value());
  EXPECT_EQ(r.message->header.MessageID, 9);

  // The zlib bomb closes the link at its last part and never grows past the limit.
  DecodeState bomb_state;
  size_t pos = 0;
  bool closed = false;
  while (pos < bomb.size()) {
    DecodeResult br = Decode(bomb_state, std::span<const uint8_t>(bomb).subspan(pos));
    ASSERT_GT(br.consumed, 0u);
    pos += br.consumed;
    EXPECT_FALSE(br.message.has_value());
    if (br.close) {
      EXPECT_STREQ(br.dropped, "body inflates past the size limit");
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  // The link closes only when the last part has come, since inflating starts once the whole packed
  // body is gathered.
  EXPECT_EQ(pos, bomb.size());
  // The gathered bytes and the inflated ones are given back with the message.
  EXPECT_EQ(bomb_state.msgBuf.capacity(), 0u);
  EXPECT_FALSE(bomb_state.gathering);
}

// The counterpart to the stream of one byte more: a body of exactly 16 MiB is still accepted, so
// the limit itself is allowed.
TEST_F(ProtocolTest, ExactlyTheLimitInflates) {
  Bytes body = Zlib(Bytes(kMaxBodySize, 'z'));
  MsgHeader h;
  h.Flag = 0x48;
  EXPECT_EQ(UnpackBody(body, h), UnpackResult::kOk);
  EXPECT_EQ(body.size(), kMaxBodySize);
}

// Zero bytes are not a valid zlib stream, so the decoder must not try to inflate them. `Encode`
// produces this very flag, 0x4E, for an empty body with the default header.
TEST_F(ProtocolTest, EmptyBodyWithCompressionFlagIsEmpty) {
  Bytes frame = Frame(8, 4, 0x4E, 8, {});
  DecodeState state;
  DecodeResult r = Decode(state, frame);
  ASSERT_TRUE(r.message.has_value());
  EXPECT_TRUE(r.message->body.empty());
}

TEST_F(ProtocolTest, UnpackedFrameIsTakenAsItCame) {
  // Without 0x40 the other bits say nothing.
  Bytes frame = Frame(10, 4, 0x0E, 8, Text("zz"));
  DecodeState state;
  DecodeResult r = Decode(state, frame);
  ASSERT_TRUE(r.message.has_value());
  EXPECT_EQ(r.message->body, Text("zz"));
}

TEST_F(ProtocolTest, TextMode) {
  // Standard base64 with padding: three bytes give 24 bits and four characters, and a rest of one
  // or two bytes is filled up with "==" or "=".
  auto b64 = [](const Bytes& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
    }
    if (in.size() - i == 1) {
      uint32_t v = in[i] << 16;
      out += {k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
      uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
      out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return Text(out);
  };
  Message m = NewMessage(77);
  m.body = Text("hello");
  Bytes frame = m.Encode();
  Bytes text = b64(frame);
  DecodeState state;
  state.dataType = WBDT_BASE64;
  DecodeResult r = Decode(state, text);
  ASSERT_TRUE(r.message.has_value());
  // The frame has 8 + 5 = 13 bytes, which make 20 characters. `consumed` counts characters of the
  // text, not bytes of the decoded frame.
  EXPECT_EQ(r.consumed, text.size());
  EXPECT_EQ(r.message->body, Text("hello"));

  // Nine bytes make 12 valid characters without padding. The text is readable but holds less than
  // Len asks for, so the decoder waits.
  Bytes partial = b64(Bytes(frame.begin(), frame.begin() + 9));  // header and one byte
  r = Decode(state, partial);
  EXPECT_EQ(r.consumed, 0u);
  // '@' is not in the base64 alphabet. Waiting would not help an unreadable text, so all of it is
  // dropped with a reason.
  Bytes junk = Text("@@@@");
  r = Decode(state, junk);
  EXPECT_EQ(r.consumed, 4u);
  EXPECT_NE(r.dropped, nullptr);
}

}  // namespace
}  // namespace shared::gprotocol
