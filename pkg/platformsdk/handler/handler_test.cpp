#include "pkg/platformsdk/handler/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "pkg/platformsdk/handler/testing/engine_test_fixture.h"

namespace kovo::platformsdk::handler::engine_test {
namespace {

// Flags as the platform's peers read them: 136 requests are neither substituted nor masked.
TEST_F(EngineTest, RequestFlags) {
  struct Case {
    std::string name;
    Params params;
    uint16_t id;
    uint8_t want_flag;  // as the frame carries it
  };
  const Case cases[] = {
      {"/user/count", {}, 0x54F6, 0x56},  // 0x0E, filled and routed; compression never shorter
      {"/user/lock", {{"id", "1"}}, 0x500C, 0x56},
      {"/system/lockroom", {{"room", "1"}}, 0x500A, 0x56},
      {"/user/command", {{"userid", "1"}, {"cmd", "x"}, {"hallid", "101"}}, 0x5634, 0xD0},
      {"/system/lockuser", {{"id", "1"}}, 0x54F8, 0xD0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = engine_->Call(c.name, c.params);
    EXPECT_TRUE(r.ok()) << ErrText(r);
    auto got = fake_.WaitRequest(c.id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->frame.flag & ~0x02, c.want_flag & ~0x02);
    EXPECT_EQ(got->frame.offset, 32);
  }
}

TEST_F(EngineTest, MessageToEverybodyReachesEveryGatewayWithTheSameBytes) {
  Result r = engine_->Call("/system/msg", {{"to", "0"}, {"msg", "all"}});
  ASSERT_TRUE(r.ok()) << ErrText(r);
  auto a = fake_.WaitRequest(0x5005, fp::kWait, 0);
  auto b = fake_.WaitRequest(0x5005, fp::kWait, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->link, b->link);
  EXPECT_EQ(a->frame.body, b->frame.body);
  EXPECT_EQ(a->frame.route, b->frame.route);
  // The default "to" of the user store is "0": the lookup is refused and nothing is asked.
  EXPECT_EQ(fake_.CountRequests(0x54F3), 0u);
}

TEST_F(EngineTest, BroadcastWithoutGatewayAndNoSocket) {
  {
    std::lock_guard lock(links_->mu);
    links_->gateways.clear();
  }
  ExpectErr(engine_->Call("/system/msg", {{"msg", "x"}}), "[/system/msg] socket not exist");
  ExpectErr(engine_->Call("/user/count", {}), "[/user/count] socket not exist");
  links_->center = nullptr;
  ExpectErr(engine_->Call("/system/cmd", {{"servertype", "2"}, {"id", "1"}, {"cmd", "c"}}),
            "[/system/cmd] socket not exist");
}

TEST_F(EngineTest, NoReplyTimesOut) {
  fake_.SetScript(0x54F6, With(fp::Fault::kNoReply));
  Result r = engine_->Call("/user/count", {});
  ExpectErr(r, "[/user/count] message response timeout: *");
  auto req = fake_.WaitRequest(0x54F6);
  ASSERT_TRUE(req.has_value());
  // The GUID in the text is the request's.
  EXPECT_EQ(ErrText(r).substr(ErrText(r).size() - 32), UUID{req->frame.route->guid}.Str());
}

TEST_F(EngineTest, ZeroTimeoutEndsEveryWait) {
  Use(0ms);
  // No reply at all, so the outcome does not depend on whether a reply could beat a zero wait.
  fake_.SetScript(0x54F6, With(fp::Fault::kNoReply));
  ExpectErr(engine_->Call("/user/count", {}), "[/user/count] message response timeout: *");
}

// The first caller gives up after the 3-second time-out; its reply comes a second later, while
// the second caller waits for its own reply, which comes after 2 seconds: the second caller gets
// its own record, never the one meant for the first. Each event is a second or more away from
// the next, so a loaded machine does not reorder them.
TEST_F(EngineTest, LateReplyGoesToNobody) {
  Use(3s);
  fp::Script late = With(fp::Fault::kLate);
  late.delay = 4s;
  fake_.SetScript(0x562C, late);
  ExpectErr(engine_->Call("/user", UserParams("1001")), "[/user] message response timeout: *");
  EXPECT_EQ(engine_->PendingCount(), 0u);
  late.delay = 2s;
  fake_.SetScript(0x562C, late);
  Result r = engine_->Call("/user", UserParams("1002"));
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, 1002u);
}

TEST_F(EngineTest, DuplicateAndUnknownRepliesAreDropped) {
  fake_.SetScript(0x562C, With(fp::Fault::kDuplicate));
  for (const char* id : {"1001", "1002", "1001"}) {
    Result r = engine_->Call("/user", UserParams(id));
    ASSERT_TRUE(r.ok()) << ErrText(r);
    EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, static_cast<uint32_t>(std::stoul(id)));
  }
  fake_.SetScript(0x562C, With(fp::Fault::kUnknownGuid));
  ExpectErr(engine_->Call("/user", UserParams()), "[/user] message response timeout: *");
}

TEST_F(EngineTest, ReplyThroughAnotherGatewayReachesItsCaller) {
  fake_.SetScript(0x562C, With(fp::Fault::kOtherLink));
  Result r = engine_->Call("/user", UserParams());
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(As<RespUser>(r)->UInfo.UserID, 1001u);
}

TEST_F(EngineTest, LinkClosingWhileWaitingEndsTheWait) {
  Use(10s);  // the close, not the time-out, must end the wait
  fake_.SetScript(0x562C, With(fp::Fault::kClose));
  ExpectErr(engine_->Call("/user", UserParams()), "[/user] conn closed: *");
  EXPECT_EQ(engine_->PendingCount(), 0u);
  EXPECT_EQ(engine_->Waiting(), 0);
  // The link is gone: the next request fails to send.
  ASSERT_TRUE(links_->gateways[0]->GetChReplyStop().WaitFor(5s));
  ExpectErr(engine_->Call("/user", UserParams()),
            "[/user] failed to send message to center server: *");
}

// Replies matched to their callers by GUID under concurrency. The callers queue behind each other
// at the fake, so on a loaded machine a reply may take long: the time-out is generous, and the
// rule checked is that every caller gets its own reply, not how fast.
TEST_F(EngineTest, ConcurrentCallersGetTheirOwnReplies) {
  Use(60s);
  // More callers than woken callers pass wake-ups on at a time, so most replies wait in the relay.
  struct Case {
    int callers;
    int calls;
  };
  for (const Case c : {Case{32, 20}, Case{128, 5}}) {
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&, i] {
        const std::string id = i % 2 ? "1001" : "1002";
        for (int k = 0; k < c.calls; ++k) {
          Result r = engine_->Call("/user", UserParams(id));
          if (!r.ok()) {
            ++failed;
          } else if (As<RespUser>(r)->UInfo.UserID != std::stoul(id)) {
            ++wrong;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.callers;
    EXPECT_EQ(failed.load(), 0) << c.callers;
    EXPECT_EQ(engine_->PendingCount(), 0u);
    EXPECT_EQ(engine_->Waiting(), 0);
  }
}

// A user's live record as the hall server sends it, built by its offsets alone: every field a
// value of its own, so a reader (or writer) that takes a field from another place or width fails.
TEST(HandlerHelpers, RespUserFromAGoldenBody) {
  std::vector<uint8_t> b(534, 0);
  auto put = [&](size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x0102030405060708ull, 8);  // UserMoney
  put(8, 0xFFFFFFFFFFFFFF00ull, 8);  // BankMoney -256
  put(16, 90011, 4);                 // UserID
  put(20, 21, 4);                    // XZMoney
  put(24, 24, 4);                    // Lottery
  put(28, 28, 4);                    // Prestige
  put(32, 3, 1);                     // UserType
  put(33, 4, 1);                     // UserFrom
  put(34, 0x0506, 2);                // ClientType
  put(36, 36, 4);                    // AvatarID
  put(40, 40, 4);                    // ClothID
  put(44, 44, 4);                    // VIPValue
  put(48, 0xFFFFFFFE, 4);            // ChatLimit -2
  put(52, 52, 4);                    // UserTireTime
  put(56, 1, 1);                     // Sex
  put(57, 0x0A0B0C, 3);              // Reserve
  put(60, 0x4E2D, 2);                // NickName "中a"
  put(62, 'a', 2);
  put(132, 132, 4);         // Reserved
  put(136, 0xFFFFFFFF, 4);  // Ext[0] -1
  put(228, 228, 4);         // Ext[23]
  put(232, 'p', 1);         // AvaterImgPath "p/"
  put(233, '/', 1);
  put(359, 'z', 1);                                              // its last byte
  put(360, 0x0001000200030004ull, 8);                            // Version
  put(368, 368, 4);                                              // AppID
  put(372, 372, 4);                                              // ChannelID
  put(376, 0xC0A80101, 4);                                       // LoginIP 192.168.1.1
  put(380, 0x0A000001, 4);                                       // LastLoginIP 10.0.0.1
  put(384, 384, 4);                                              // MoneyRoomID
  for (size_t i = 0; i < 8; ++i) put(388 + 2 * i, 2024 + i, 2);  // LastLogOut
  for (size_t i = 0; i < 8; ++i) put(404 + 2 * i, 3000 + i, 2);  // VIPEnd
  put(420, 0x738B, 2);                                           // RealName "王"
  put(490, 'r', 2);                                              // its last unit
  put(492, '1', 1);                                              // MobilePhone
  put(507, '9', 1);
  put(508, '3', 1);  // IDCard
  put(525, 'X', 1);
  put(526, 0x00112233, 4);  // CityID, unaligned
  put(530, 530, 2);         // JoinRoomCount
  put(532, 1, 1);           // HasSecPSW
  put(533, 2, 1);           // Disconnect

  const RespUser u = ReadRespUser(b);
  EXPECT_EQ(u.UInfo.UserMoney, 0x0102030405060708ll);
  EXPECT_EQ(u.UInfo.BankMoney, -256);
  EXPECT_EQ(u.UInfo.UserID, 90011u);
  EXPECT_EQ(u.UInfo.XZMoney, 21u);
  EXPECT_EQ(u.UInfo.Lottery, 24u);
  EXPECT_EQ(u.UInfo.Prestige, 28u);
  EXPECT_EQ(u.UInfo.UserType, 3);
  EXPECT_EQ(u.UInfo.UserFrom, 4);
  EXPECT_EQ(u.UInfo.ClientType, 0x0506);
  EXPECT_EQ(u.UInfo.AvatarID, 36u);
  EXPECT_EQ(u.UInfo.ClothID, 40u);
  EXPECT_EQ(u.UInfo.VIPValue, 44u);
  EXPECT_EQ(u.UInfo.ChatLimit, -2);
  EXPECT_EQ(u.UInfo.UserTireTime, 52u);
  EXPECT_EQ(u.UInfo.Sex, 1);
  EXPECT_EQ(u.UInfo.Reserve, (std::array<uint8_t, 3>{0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(UTF16ToString(u.UInfo.NickName), "中a");
  EXPECT_EQ(u.UInfo.Reserved, 132u);
  EXPECT_EQ(u.UInfo.Ext[0], -1);
  EXPECT_EQ(u.UInfo.Ext[23], 228);
  EXPECT_EQ(u.UInfo.AvaterImgPath[0], 'p');
  EXPECT_EQ(u.UInfo.AvaterImgPath[1], '/');
  EXPECT_EQ(u.UInfo.AvaterImgPath[127], 'z');
  EXPECT_EQ(u.Version, 0x0001000200030004ull);
  EXPECT_EQ(u.AppID, 368u);
  EXPECT_EQ(u.ChannelID, 372u);
  EXPECT_EQ(u.LoginIP, 0xC0A80101u);
  EXPECT_EQ(u.LastLoginIP, 0x0A000001u);
  EXPECT_EQ(u.MoneyRoomID, 384u);
  EXPECT_EQ(u.LastLogOut, (SystemTime{2024, 2025, 2026, 2027, 2028, 2029, 2030, 2031}));
  EXPECT_EQ(u.VIPEnd, (SystemTime{3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007}));
  EXPECT_EQ(u.RealName[0], 0x738B);
  EXPECT_EQ(u.RealName[35], 'r');
  EXPECT_EQ(u.MobilePhone[0], '1');
  EXPECT_EQ(u.MobilePhone[15], '9');
  EXPECT_EQ(u.IDCard[0], '3');
  EXPECT_EQ(u.IDCard[17], 'X');
  EXPECT_EQ(u.CityID, 0x00112233u);
  EXPECT_EQ(u.JoinRoomCount, 530);
  EXPECT_EQ(u.HasSecPSW, 1);
  EXPECT_EQ(u.Disconnect, 2);
  // The writer gives the same bytes back.
  EXPECT_EQ(WriteRespUser(u), b);
}

TEST(HandlerHelpers, VersionAndTexts) {
  EXPECT_EQ(VersionStr(0), "0.0.0.0");
  EXPECT_EQ(VersionStr(0xFFFF000000000001ull), "65535.0.0.1");
  EXPECT_EQ(VersionStr(0x0001000200030004ull), "1.2.3.4");
  struct Case {
    std::string in;
    gp::Bytes want;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {0x61, 0x00}},
      {"中", {0x2D, 0x4E}},
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},  // a surrogate pair
      {"\xFF", {0xFD, 0xFF}},                          // invalid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(StringToUTF16Bytes(c.in), c.want) << c.in;
}

TEST(HandlerHelpers, ParameterReaders) {
  Engine e(nullptr, Settings{}, std::make_shared<gp::MessageTable>());
  const Params p{{"a", "+5"},
                 {"b", "-1"},
                 {"c", "12x"},
                 {"d", " 3"},
                 {"e", "99999999999999999999"},
                 {"f", "70000"},
                 {"g", "18446744073709551615"}};
  handleContext ctx(e, p, nullptr);
  EXPECT_EQ(ctx.PGetInt64("a"), 5);
  EXPECT_EQ(ctx.PGetUint32("b"), 0xFFFFFFFFu);
  EXPECT_EQ(ctx.PGetUint16("b"), 0xFFFF);
  EXPECT_EQ(ctx.PGetInt64("c"), 0);
  EXPECT_EQ(ctx.PGetInt64("d"), 0);
  EXPECT_EQ(ctx.PGetInt64("e"), 0);
  EXPECT_EQ(ctx.PGetInt64("missing"), 0);
  EXPECT_EQ(ctx.PGetInt16("f"), static_cast<int16_t>(70000));
  EXPECT_EQ(ctx.PGetUint64("g"), UINT64_MAX);
  EXPECT_EQ(ctx.PGetUint64("b"), 0u);
  EXPECT_EQ(ctx.OPGet(14), 0);
}

}  // namespace
}  // namespace kovo::platformsdk::handler::engine_test
