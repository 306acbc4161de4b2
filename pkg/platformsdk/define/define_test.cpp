/*
 * Checks the platform link's data types byte by byte: the registration message is encoded, the
 * server info block decoded, and the server record taken both ways. Text helpers build the UTF-16
 * input, so a conversion error would also show in the layout tests. The last test follows how ids
 * and the announced user server become route data.
 */
#include "pkg/platformsdk/define/define.h"

#include <gtest/gtest.h>

namespace kovo::platformsdk::define {
namespace {

namespace gp = shared::gprotocol;

std::vector<uint16_t> U(std::string_view s) { return StringToUTF16(s); }

TEST(MsgRegisterServer, FieldsAtTheirOffsets) {
  MsgRegisterServer m;
  for (int i = 0; i < 16; ++i) m.GUID.bytes[i] = static_cast<uint8_t>(i + 1);
  // 41 units go into a field of 40, which spans bytes 16 to 95. The password starting right at 96
  // shows that the extra unit is dropped and not written over its neighbour.
  m.ServerName = U(std::string(41, 'n'));  // cut to 40: no terminator
  m.Password = U("pw");
  m.Version = 0x01020304;
  m.MacAddress = {1, 2, 3, 4, 5, 6};
  m.NeedServerInfo = 1;
  m.ServerFlag = 0;
  Bytes b = m.ToBytes();
  ASSERT_EQ(b.size(), 159u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[15], 16);
  EXPECT_EQ(gp::GetUint16(b, 16), 'n');
  EXPECT_EQ(gp::GetUint16(b, 16 + 78), 'n');  // the 40th unit
  EXPECT_EQ(gp::GetUint16(b, 96), 'p');
  EXPECT_EQ(gp::GetUint16(b, 98), 'w');
  EXPECT_EQ(gp::GetUint16(b, 100), 0);
  // The test never sets this field, so the 4 is the message's own default.
  EXPECT_EQ(gp::GetUint32(b, 136), 4u);
  EXPECT_EQ(gp::GetUint32(b, 140), 0u);
  EXPECT_EQ(gp::GetUint32(b, 144), 0x01020304u);
  EXPECT_EQ(b[148], 1);
  EXPECT_EQ(b[153], 6);
  EXPECT_EQ(b[154], 1);
  EXPECT_EQ(gp::GetUint32(b, 155), 0u);
}

TEST(UTF16, Conversions) {
  EXPECT_EQ(U("A中"), (std::vector<uint16_t>{0x41, 0x4E2D}));
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(U("\xF0\x9F\x98\x80"), (std::vector<uint16_t>{0xD83D, 0xDE00}));  // two units
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the b
  // would become part of the escape.
  EXPECT_EQ(U("a\xFF"
              "b"),
            (std::vector<uint16_t>{'a', 0xFFFD, 'b'}));
  std::vector<uint16_t> lone{0xD800, 'x'};
  EXPECT_EQ(UTF16ToString(lone), "\xEF\xBF\xBDx");
  EXPECT_EQ(UTF16ToString(U("游戏 😀")), "游戏 😀");
}

// Appends the text as little-endian UTF-16 with a zero unit at its end, so "cmd" takes 8 bytes.
void AppendText(Bytes& b, std::string_view s) {
  for (uint16_t u : U(s)) gp::AppendLE(b, u);
  gp::AppendLE(b, uint16_t{0});
}

TEST(ReadServerInfoBlock, FullAndShortBlocks) {
  Bytes b(17, 0);
  AppendText(b, "cpass");
  AppendText(b, "dbip");
  AppendText(b, "pip");
  AppendText(b, "cmd");
  AppendText(b, "dbpass");
  AppendText(b, "gwpass");
  for (uint32_t v : {1u, 9001u, 3u, 30u}) gp::AppendLE(b, v);
  for (uint16_t v : {100, 7000, 3306, 7001}) gp::AppendLE(b, uint16_t(v));
  AppendText(b, "logip");
  gp::AppendLE(b, uint16_t{514});
  ServerInfo s = ReadServerInfoBlock(b);
  EXPECT_EQ(UTF16ToString(s.CenterServerPass), "cpass");
  EXPECT_EQ(UTF16ToString(s.ServerCommand), "cmd");
  EXPECT_EQ(UTF16ToString(s.ParentServerPass), "gwpass");
  EXPECT_EQ(s.IsChild, 1u);
  EXPECT_EQ(s.ServerID, 9001u);
  EXPECT_EQ(s.KeepPingTimeOut, 30u);
  EXPECT_EQ(s.MaxClient, 100);
  EXPECT_EQ(s.ParentServerPort, 7001);
  EXPECT_EQ(UTF16ToString(s.LogServerIP), "logip");
  EXPECT_EQ(s.LogServerPort, 514);

  // Cut inside the numbers: what lies past the end reads 0, later texts are empty.
  Bytes cut(b.begin(), b.end() - 28);  // keeps IsChild, ServerID and two bytes of LogFilter
  // 38 bytes follow the sixth text: 16 + 8 of numbers, 12 of text and a 2-byte port. Dropping 28
  // leaves 10. The two bytes left of LogFilter are 03 00, so reading 0 shows that a partial number
  // is not taken as 3.
  ServerInfo c = ReadServerInfoBlock(cut);
  EXPECT_EQ(UTF16ToString(c.ParentServerPass), "gwpass");
  EXPECT_EQ(c.IsChild, 1u);
  EXPECT_EQ(c.ServerID, 9001u);
  EXPECT_EQ(c.LogFilter, 0u);  // only two of its bytes are there
  EXPECT_EQ(c.MaxClient, 0);
  EXPECT_TRUE(c.LogServerIP.empty());
  // Only the 17-byte head: everything empty.
  ServerInfo h = ReadServerInfoBlock(Bytes(17, 0));
  EXPECT_EQ(h.ServerID, 0u);
  EXPECT_TRUE(h.CenterServerPass.empty());
}

TEST(CommonServer, WireAndPrint) {
  CommonServer s{7, 11, 0x7F000001, 9001};
  Bytes b = s.ToBytes();
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(*CommonServer::FromBytes(b), s);
  EXPECT_EQ(CommonServer::FromBytes(std::span(b).first(13)).error().text(), "unexpected EOF");
  // The address prints as a plain decimal number, 0x7F000001 being 2130706433, not in dotted form.
  EXPECT_EQ(lib::gofmt::Sprintf("%v", s), "&{7 11 2130706433 9001}");
}

TEST(HostContext, UserServerRouteNeedsUserServer) {
  HostContext ctx;
  ServerInfo info;
  // Wider than 16 bits on purpose: the route keeps the low half, 0x2345. The user server's 0x10003
  // becomes 3 in the same way.
  info.ServerID = 0x12345;
  ctx.SetServer(info);
  auto r = GetUserRouteData(ctx);  // the all-zero user server before any notice
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FromServer, 0x2345);
  EXPECT_EQ(r->ToServer, 0);
  ctx.SetUserServer(std::make_shared<const CommonServer>(CommonServer{0x10003, 3, 0, 0}));
  r = GetUserRouteData(ctx);
  EXPECT_EQ(r->ToServer, 3);
  EXPECT_EQ(r->ServerType, 3);
  // A null pointer is the error case, unlike the all-zero record a new context starts with.
  ctx.SetUserServer(nullptr);
  EXPECT_EQ(GetUserRouteData(ctx).error().text(), "user server not announced");
}

}  // namespace
}  // namespace kovo::platformsdk::define
