/*
 * Runs two user requests against the fake platform, with one table row for each rule. A row gives
 * the parameters, an optional script that alters the reply, and what the peers and the caller
 * should see. The engine sends over the fixture's links, the fake answers, and the decoded result
 * or error text comes back for comparison. Rows that expect a refusal name no request id, which
 * makes the run check that nothing was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platformsdk/handler/testing/engine_test_fixture.h"

namespace kovo::platformsdk::handler::engine_test {
namespace {

// "/user" and "/user/getinfo" through the fake platform.
TEST_F(EngineTest, UserRecordRequests) {
  // Padding is added behind the user record and must not disturb its decoding. The caller still
  // gets the whole body, 538 + 20000 = 20538 bytes here.
  fp::Script padded;
  padded.pad = 20000;  // reassembled from four parts
  fp::Script routed_flag;
  routed_flag.flag = 0x88;
  // The row expects 538 + 9000 = 9538 bytes, the size after decompression, so the packing stays
  // invisible to the caller.
  routed_flag.pad = 9000;  // zlib-compressed parts
  routed_flag.flag = 0x0E;

  // Several inputs sit on a limit. User id 4294968297 is 2^32 + 1001 and would turn into the
  // existing user 1001 if cut to 32 bits, so it has to be refused. Hall 65536 would likewise
  // become 0 in 16 bits. Hall 65535 fits, but the fixture relates no gateway to it, so that
  // request fails later, at the socket. The row with both ids 0 fixes the order: the body is
  // checked before the route.
  const std::vector<Row> rows = {
      // "/user"
      {.rule = "user record from the hall",
       .name = "/user",
       .params = UserParams(),
       .want_req = 0x562C,
       .want_fields = {{"UserID", "1001"},
                       {"CacheTime", "0"},
                       {"GUID", kSession},
                       {"Flag", "0"},
                       {"size", "25"}},
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check =
           [](const Result& r) {
             const RespUser* u = As<RespUser>(r);
             // An assertion inside the lambda leaves only the lambda. It has to come before the
             // first use of `u`, which is null when the result holds another type or an error.
             ASSERT_NE(u, nullptr);
             EXPECT_EQ(u->UInfo.UserID, 1001u);
             EXPECT_EQ(u->UInfo.UserMoney, 1000);
             // The nickname field is 36 units wide; the conversion drops the zero padding, so the
             // comparison is with the bare name.
             EXPECT_EQ(UTF16ToString(u->UInfo.NickName), "alice");
             EXPECT_EQ(u->CityID, 4403u);
             // Disconnect is the last byte of the record, at offset 533, so a wrong offset or
             // width near the end would show here.
             EXPECT_EQ(u->Disconnect, 1);
             // 538 is the record of 534 bytes plus a 4-byte ping. The size is asserted first
             // because the next line reads those last four bytes.
             ASSERT_EQ(r.body.size(), 538u);  // the ping follows the record
             EXPECT_EQ(gp::GetUint32(r.body, 534), 33u);
           }},
      {.rule = "multi-part reply",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = padded,
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check = [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 20000u); }},
      {.rule = "compressed multi-part reply",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = routed_flag,
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .check = [](const Result& r) { EXPECT_EQ(r.body.size(), 538u + 9000u); }},
      {.rule = "user not on the hall",
       .name = "/user",
       .params = UserParams("1003"),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "user not exist"},
      {.rule = "user returned undelivered",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = With(fp::Fault::kEcho),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "user not exist"},
      {.rule = "short user record",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = With(fp::Fault::kShort, 3),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: unexpected EOF, body: [232 3 0]"},
      {.rule = "empty user record",
       .name = "/user",
       .params = UserParams(),
       .script_id = 0x562C,
       .script = Body({}),
       .want_req = 0x562C,
       .want_link = 0,
       .want_to = kHall,
       .want_type = 5,
       .want_err = "failed to decode response data: EOF, body: []"},
      {.rule = "user id 0 before hall 0",
       .name = "/user",
       .params = {{"id", "0"}, {"hallid", "0"}},
       .want_err = "[/user] failed to get message body: userid invalid"},
      {.rule = "user id over 32 bits",
       .name = "/user",
       .params = UserParams("4294968297"),
       .want_err = "[/user] failed to get message body: userid invalid"},
      {.rule = "code of 31",
       .name = "/user",
       .params = {{"id", "1"}, {"code", std::string(31, 'a')}},
       .want_err = "[/user] failed to get message body: code invalid"},
      {.rule = "code with g",
       .name = "/user",
       .params = {{"id", "1"}, {"code", std::string(31, 'a') + "g"}},
       .want_err = "[/user] failed to get message body: code invalid"},
      {.rule = "hall 0",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "0"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall 65536",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "65536"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall -1",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "-1"}},
       .want_err = "[/user] failed to get route message: hallid invalid"},
      {.rule = "hall without gateway",
       .name = "/user",
       .params = {{"id", "1"}, {"code", kSession}, {"hallid", "65535"}},
       .want_err = "[/user] socket not exist"},
      // "/user/getinfo"
      {.rule = "login state by id",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}, {"dump", "x"}},
       .want_req = 0x54F3,
       .want_fields = {{"ID", "1001"}, {"size", "4"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check =
           [](const Result& r) {
             const RespLoginData* d = As<RespLoginData>(r);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->ID, 1001u);
             // The hall comes from the user that ResetUsers registers before each row.
             EXPECT_EQ(d->HallServer, kHall);
             // The first octet is the most significant byte, 0x7F, so a swapped byte order would
             // fail here.
             EXPECT_EQ(d->IP, 0x7F000001u);
             EXPECT_EQ(VersionStr(d->Version), "1.2.3.4");
             // Turning the 16 session bytes back into text must give the lower-case digits that
             // ResetUsers decoded.
             EXPECT_EQ(UUID{d->Session}.Str(), kSession);
           }},
      {.rule = "login state by session",
       .name = "/user/getinfo",
       .params = {{"id", ""}, {"sessionid", kSession}},
       .want_req = 0x54F3,
       .want_fields = {{"Session", kSession}, {"size", "16"}},
       .want_to = kUserServer,
       .want_type = 3,
       .check = [](const Result& r) { EXPECT_NE(As<RespLoginData>(r), nullptr); }},
      {.rule = "offline user",
       .name = "/user/getinfo",
       .params = {{"id", "1003"}},
       .want_req = 0x54F3,
       .want_to = kUserServer,
       .want_type = 3,
       .want_err = "user not exist"},
      {.rule = "login state under 4 bytes",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kShort, 3),
       .want_req = 0x54F3,
       .want_err = "user not exist"},
      {.rule = "login state of 10 bytes",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kShort, 10),
       .want_req = 0x54F3,
       .want_err = "failed to decode response data: unexpected EOF"},
      {.rule = "login state returned",
       .name = "/user/getinfo",
       .params = {{"id", "1001"}},
       .script_id = 0x54F3,
       .script = With(fp::Fault::kEcho),
       .want_req = 0x54F3,
       .want_err = "[/user/getinfo] the message sent to server was returned: dst 3001, *"},
      {.rule = "id 0 does not fall back",
       .name = "/user/getinfo",
       .params = {{"id", "0"}, {"sessionid", kSession}},
       .want_err = "[/user/getinfo] failed to get message body: param id error"},
      {.rule = "neither id nor session",
       .name = "/user/getinfo",
       .want_err = "[/user/getinfo] failed to get message body: sessionid invalid()"},
      {.rule = "session of bad digits",
       .name = "/user/getinfo",
       .params = {{"sessionid", std::string(31, '0') + "g"}},
       .want_err = "[/user/getinfo] failed to get message body: sessionid invalid(encoding/hex: "
                   "invalid byte: "
                   "U+0067 'g')"},
  };
  // Rows run in order, each with fresh users and cleared scripts, so none depends on the one
  // before. A failed ASSERT inside RunRows ends the whole table, while a failed EXPECT lets the
  // later rows run; the rule text names the row in either case. For "/user/getinfo" the rows tell
  // three bad replies apart: 3 bytes cannot hold the 4-byte id and count as no user, 10 bytes are
  // a truncated record, and a returned request reports its destination. An empty id falls back to
  // the session, but an id of "0" is an error.
  RunRows(rows);
}

}  // namespace
}  // namespace kovo::platformsdk::handler::engine_test
