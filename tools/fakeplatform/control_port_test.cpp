// The control port against a fake platform in process: what it sets is what the servers answer
// on a link, and what came over a link is what the journal shows.
#include "tools/fakeplatform/control_port.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "tests/fakes/platform/link.h"

namespace tools::fakeplatform {
namespace {

namespace fp = tests::fakes::platform;
using nlohmann::json;

// Reads `width` bytes from `at` as an unsigned little-endian number: 89 13 gives 0x1389, which is
// 5001. `width` must not exceed 8, as the shift would then pass the 64 bits of `v`. Bytes past the
// end of the body count as zero, so a body that is too short reads as 0 instead of failing; a
// check for 0 does not prove that the field was there.
uint64_t LE(const fp::Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
// The inverse of LE: appends the low `width` bytes of `v`, least significant first, and drops the
// higher ones. A negative value cast to uint64_t keeps its two's complement form, so -3 in 8 bytes
// is FD followed by seven FF.
void Put(fp::Bytes& b, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Gives each test its own platform, a control port over it, and an HTTP client. Tests set state
// through Call and Ok and look at its effect through Link and Ask, or the other way round.
class ControlPortTest : public ::testing::Test {
 protected:
  // A record limit of 0 keeps every request. The control port takes a free port, which the client
  // then reads from it, so control_ has to be constructed before http_.
  explicit ControlPortTest(size_t record_limit = 0)
      : platform_(fp::PlatformOptions{.record_limit = record_limit}),
        control_(platform_, 0),
        http_("127.0.0.1", control_.port()) {
    platform_.AcceptInBackground();
    // A journal read with wait_ms is answered only when its wait ends, so the client has to be
    // patient for that long.
    http_.set_read_timeout(60, 0);
  }

  // A request to the control port: the status and the parsed answer.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    // A method other than GET, DELETE and PATCH is sent as POST. The body is dropped for GET and
    // DELETE.
    httplib::Result r = method == "GET"      ? http_.Get(path)
                        : method == "DELETE" ? http_.Delete(path)
                        : method == "PATCH"  ? http_.Patch(path, body, "application/json")
                                             : http_.Post(path, body, "application/json");
    // -1 stands for no HTTP answer at all, which no expected status equals. The parse below runs
    // with exceptions off, so an answer that is not JSON becomes a discarded value and fails the
    // caller's checks instead of throwing.
    if (!r) return {-1, json()};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // A wrong status is reported but does not end the test, and the caller still gets the answer,
  // which may be an error object.
  json Ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, j] = Call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << ": " << j.dump();
    return j;
  }

  // A link to the servers, as the service dials its gateway.
  std::unique_ptr<fp::PeerLink> Link() {
    // A failed dial gives nullptr, so a test asserts on the link before it uses it.
    auto fd = fp::Dial(platform_.port());
    if (!fd) return nullptr;
    return std::make_unique<fp::PeerLink>(*fd);
  }
  // Sends a routed request and waits for the answer of id `reply`.
  std::expected<fp::Frame, std::string> Ask(fp::PeerLink& link, uint16_t id, fp::Bytes body,
                                            uint16_t reply) {
    fp::Outgoing out;
    out.id = id;
    // The first GUID byte numbers the requests of this fixture, and the wait below looks for it in
    // the reply. The reply id alone would not tell this answer from an earlier one of the same
    // kind. The byte wraps after 256 requests.
    out.route = fp::Route{{static_cast<uint8_t>(++guid_)}, 9001, 5001, 4, 0};
    out.body = std::move(body);
    if (auto sent = link.Send(out); !sent) return std::unexpected(sent.error());
    const uint8_t g = static_cast<uint8_t>(guid_);
    return link.WaitFor(
        [&](const fp::Frame& f) { return f.id == reply && f.route && f.route->guid[0] == g; },
        "reply " + std::to_string(reply));
  }
  // The short form of the 0x54F3 body: four bytes of user id. The same request also takes the 16
  // bytes of a session instead.
  static fp::Bytes ByID(uint32_t id) {
    fp::Bytes b;
    Put(b, id, 4);
    return b;
  }
  // The 0x562C body: the user id, four zero bytes, then zeros up to 25 bytes.
  static fp::Bytes UserBody(uint32_t id) {
    fp::Bytes b;
    Put(b, id, 4);
    Put(b, 0, 4);
    b.resize(25, 0);
    return b;
  }
  // The 0x562E body: user id at 0, entry count at 4, GUID at 8, key at 24 in 36 bytes, and from 60
  // on 12 bytes per entry, an id of 4 and a signed change of 8. Two entries make 60 + 24 = 84
  // bytes.
  static fp::Bytes OpData(uint32_t id, std::vector<std::pair<uint32_t, int64_t>> entries) {
    fp::Bytes b;
    Put(b, id, 4);
    Put(b, entries.size(), 4);
    b.resize(24, 0x11);  // the session GUID
    const std::string key = "k-1";
    // The key field has a fixed width: "k-1" is followed by 33 zero bytes, or the entries would
    // not start at 60.
    for (size_t k = 0; k < 36; ++k) b.push_back(k < key.size() ? key[k] : 0);
    for (auto [data_id, v] : entries) {
      Put(b, data_id, 4);
      Put(b, static_cast<uint64_t>(v), 8);
    }
    return b;
  }

  // The order of these members matters: control_ holds a reference to platform_, and members are
  // destroyed in reverse, so the control port stops serving before the platform goes.
  fp::FakePlatform platform_;
  ControlPort control_;
  httplib::Client http_;
  int guid_ = 0;
};

TEST_F(ControlPortTest, UsersComeOnlineChangeAndGoOffline) {
  ASSERT_NE(control_.port(), 0);
  // A prop may be given as a number or as a decimal string. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so getting it back exactly shows that it did not pass through one.
  const json added =
      Ok("POST", "/users",
         R"({"id": 20001, "nick": "小明😀", "props": {"14": 700, "15": "9007199254740993"},
                            "room": 77})");
  // Fields left out get defaults: hall 5001, city 4403, and a session made of the id in
  // little-endian, four times. 20001 is 0x4E21, hence 21 4e 00 00.
  EXPECT_EQ(added, json::parse(R"({"id": 20001, "session": "214e0000214e0000214e0000214e0000",
                                    "hall": 5001, "nick": "小明😀", "props": {"14": 700,
                                    "15": 9007199254740993}, "room": 77, "sex": 0,
                                    "face": "", "city": 4403})"));
  auto link = Link();
  ASSERT_NE(link, nullptr);

  // The user server knows the user by id and by session.
  auto login = Ask(*link, 0x54F3, ByID(20001), 0x54F4);
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(LE(login->body, 0, 4), 20001u);
  EXPECT_EQ(LE(login->body, 42, 2), 5001u);  // HallServer
  // The session sits at bytes 8 to 23 of the login answer; sent back as the whole body, it must
  // find the same user.
  fp::Bytes session(16);
  for (size_t k = 0; k < 16; ++k) session[k] = login->body[8 + k];
  auto by_session = Ask(*link, 0x54F3, session, 0x54F4);
  ASSERT_TRUE(by_session.has_value()) << by_session.error();
  EXPECT_EQ(LE(by_session->body, 0, 4), 20001u);

  // The live record carries the money, the nick as UTF-16 units and the room.
  auto record = Ask(*link, 0x562C, UserBody(20001), 0x562D);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(LE(record->body, 0, 8), 700u);
  EXPECT_EQ(LE(record->body, 16, 4), 20001u);
  // The emoji is U+1F600, outside the 16-bit range, so it takes the surrogate pair D83D DE00. The
  // last 0 is the ending unit.
  const uint16_t nick[] = {0x5C0F, 0x660E, 0xD83D, 0xDE00, 0};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(LE(record->body, 60 + 2 * k, 2), nick[k]) << k;
  EXPECT_EQ(LE(record->body, 384, 4), 77u);

  // A change touches only the fields given.
  const json changed =
      Ok("PATCH", "/users/20001",
         R"({"room": 0, "hall": 5002, "session": "00112233445566778899AABBCCDDEEFF"})");
  EXPECT_EQ(changed["room"], 0);
  EXPECT_EQ(changed["hall"], 5002);
  EXPECT_EQ(changed["nick"], "小明😀");
  // The session was given in capitals and is shown in lower case.
  EXPECT_EQ(changed["session"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(changed["props"]["14"], 700);
  EXPECT_EQ(Ok("GET", "/users/20001"), changed);
  record = Ask(*link, 0x562C, UserBody(20001), 0x562D);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(LE(record->body, 384, 4), 0u);

  // A second POST replaces the user whole.
  EXPECT_EQ(Ok("POST", "/users", R"({"id": 20001})")["nick"], "");
  EXPECT_EQ(Ok("GET", "/users").size(), 1u);

  // Taking a user offline twice is no error: the second call also has status 200 and only says
  // that nobody was there. Reading or changing an absent user is a 404.
  EXPECT_EQ(Ok("DELETE", "/users/20001"), json::parse(R"({"offline": true})"));
  EXPECT_EQ(Ok("DELETE", "/users/20001"), json::parse(R"({"offline": false})"));
  EXPECT_EQ(Call("GET", "/users/20001").first, 404);
  EXPECT_EQ(Call("PATCH", "/users/20001", "{}").first, 404);
  // The servers still answer for a user who is offline, with 0 in the place of the user id, so the
  // service gets a reply and not a timeout.
  login = Ask(*link, 0x54F3, ByID(20001), 0x54F4);
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(LE(login->body, 0, 4), 0u);  // not online
  record = Ask(*link, 0x562C, UserBody(20001), 0x562D);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(LE(record->body, 16, 4), 0u);
}

TEST_F(ControlPortTest, RefusesWhatItCannotRead) {
  // This user has to exist for the PATCH case below: it is refused for trying to change the id,
  // where an absent user would give 404.
  Ok("POST", "/users", R"({"id": 20002})");
  // Several cases sit just past a limit: id 4294967296 is 2^32, the prop 9223372036854775808 is
  // 2^63, sex 256 does not fit a byte, and hall and request 70000 do not fit 16 bits. An unknown
  // field, such as "color", is refused too and not ignored.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/users", "not json", 400},
      {"POST", "/users", "[1]", 400},
      {"POST", "/users", R"({"nick": "x"})", 400},
      {"POST", "/users", R"({"id": 0})", 400},
      {"POST", "/users", R"({"id": 4294967296})", 400},
      {"POST", "/users", R"({"id": 1.5})", 400},
      {"POST", "/users", R"({"id": 1, "session": "abc"})", 400},
      {"POST", "/users", R"({"id": 1, "session": "zz112233445566778899aabbccddeeff"})", 400},
      {"POST", "/users", R"({"id": 1, "props": {"x": 1}})", 400},
      {"POST", "/users", R"({"id": 1, "props": {"14": "1e3"}})", 400},
      {"POST", "/users", R"({"id": 1, "props": {"14": 9223372036854775808}})", 400},
      {"POST", "/users", R"({"id": 1, "hall": 70000})", 400},
      {"POST", "/users", R"({"id": 1, "nick": 5})", 400},
      {"POST", "/users", R"({"id": 1, "color": "red"})", 400},
      {"POST", "/users", R"({"id": 1, "sex": 256})", 400},
      {"POST", "/users", R"({"id": 1, "face": 5})", 400},
      {"POST", "/users", R"({"id": 1, "city": -1})", 400},
      {"PATCH", "/users/20002", R"({"id": 20003})", 400},
      {"GET", "/users/abc", "", 400},
      {"POST", "/scripts", R"({"fault": "late"})", 400},
      {"POST", "/scripts", R"({"request": "/user/nosuch"})", 400},
      {"POST", "/scripts", R"({"request": "/user", "fault": "slow"})", 400},
      {"POST", "/scripts", R"({"request": "/user", "body": "0g"})", 400},
      {"POST", "/scripts", R"({"request": 70000})", 400},
      {"DELETE", "/scripts/nosuch", "", 400},
      {"GET", "/journal?min=x", "", 400},
      {"GET", "/journal?wait_ms=600000", "", 400},
      {"GET", "/nosuch", "", 404},
  };
  for (const auto& c : cases) {
    auto [status, j] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body;
    // A refusal carries a JSON object with "error", also for a path that does not exist.
    EXPECT_TRUE(j.is_object() && j.contains("error"))
        << c.path << " " << c.body << ": " << j.dump();
  }
  // Nothing refused changed the user.
  EXPECT_EQ(Ok("GET", "/users"), json::parse(R"([{"id": 20002, "session":
    "224e0000224e0000224e0000224e0000", "hall": 5001, "nick": "", "props": {}, "room": 0,
    "sex": 0, "face": "", "city": 4403}])"));
}

TEST_F(ControlPortTest, ScriptsShapeTheRepliesOfTheirRequest) {
  Ok("POST", "/users", R"({"id": 20003, "props": {"15": 10}})");
  auto link = Link();
  ASSERT_NE(link, nullptr);

  // A result code other than 0 comes back and changes no prop.
  EXPECT_EQ(Ok("POST", "/scripts", R"({"request": "/user/opdata", "result": 4})")["request"],
            "/user/opdata");
  auto reply = Ask(*link, 0x562E, OpData(20003, {{15, -3}}), 0x562F);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The result code of the operation is the single byte at 44 of the reply.
  EXPECT_EQ(LE(reply->body, 44, 1), 4u);
  EXPECT_EQ(Ok("GET", "/users/20003")["props"]["15"], 10);

  // Cleared by its id in hex, the operation applies again.
  Ok("DELETE", "/scripts/0x562E");
  reply = Ask(*link, 0x562E, OpData(20003, {{15, -3}}), 0x562F);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(LE(reply->body, 44, 1), 0u);
  // The signed 8 bytes at 57 hold the prop after the operation: 10 - 3 = 7. The refused attempt
  // before it took nothing, or this would be 4.
  EXPECT_EQ(static_cast<int64_t>(LE(reply->body, 45 + 12, 8)), 7);
  EXPECT_EQ(Ok("GET", "/users/20003")["props"]["15"], 7);

  // A reply body and id given by the script; a short reply.
  Ok("POST", "/scripts", R"({"request": 21747, "body": "0a0b0c", "reply_id": "0x1234"})");
  reply = Ask(*link, 0x54F3, ByID(20003), 0x1234);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body, (fp::Bytes{0x0a, 0x0b, 0x0c}));
  Ok("POST", "/scripts", R"({"request": "/user/getinfo", "fault": "short", "short_len": 2})");
  reply = Ask(*link, 0x54F3, ByID(20003), 0x54F4);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body.size(), 2u);

  // A held reply goes once released.
  Ok("POST", "/scripts", R"({"request": "/user", "fault": "held"})");
  // Sent by hand, because Ask would block until the reply that is being held.
  fp::Outgoing out;
  out.id = 0x562C;
  out.route = fp::Route{{0xEE}, 9001, 5001, 4, 0};
  out.body = UserBody(20003);
  ASSERT_TRUE(link->Send(out).has_value());
  // Waiting until the platform has the request gives the check below its meaning: a missing reply
  // is then a held one, not a request still on its way.
  ASSERT_TRUE(platform_.WaitRequest(0x562C).has_value());
  const std::vector<fp::Frame> before = link->Journal();
  EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                           [](const fp::Frame& f) { return f.id == 0x562D; }));
  Ok("POST", "/release", R"({"n": 1})");
  EXPECT_TRUE(link->WaitForId(0x562D).has_value());

  // Every script cleared: plain replies again.
  Ok("DELETE", "/scripts");
  reply = Ask(*link, 0x54F3, ByID(20003), 0x54F4);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(LE(reply->body, 0, 4), 20003u);
}

TEST_F(ControlPortTest, JournalShowsParsedRequestsAndWaitsForThem) {
  Ok("POST", "/users", R"({"id": 20004})");
  Ok("POST", "/users", R"({"id": 20005})");
  auto link = Link();
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(Ask(*link, 0x54F3, ByID(20004), 0x54F4).has_value());
  ASSERT_TRUE(Ask(*link, 0x562E, OpData(20004, {{15, 5}, {16, -2}}), 0x562F).has_value());
  ASSERT_TRUE(Ask(*link, 0x562E, OpData(20005, {{15, 1}}), 0x562F).has_value());

  // Only requests that came over a link are in the journal, so the two POSTs to the control port
  // do not count.
  EXPECT_EQ(Ok("GET", "/journal").size(), 3u);
  // Query parameters other than request, min and wait_ms name a parsed field and the text it must
  // equal. The field names depend on the request: the user id is "UserID" here and "ID" in
  // "/user/getinfo".
  const json ops = Ok("GET", "/journal?request=/user/opdata&UserID=20004");
  ASSERT_EQ(ops.size(), 1u) << ops.dump();
  // Places count from 0 over the whole journal, not within the filtered answer: the login request
  // took 0.
  EXPECT_EQ(ops[0]["seq"], 1);
  EXPECT_EQ(ops[0]["id"], 0x562E);
  EXPECT_EQ(ops[0]["request"], "/user/opdata");
  // Field values are text, with the sign kept.
  EXPECT_EQ(ops[0]["fields"]["entry.15"], "5");
  EXPECT_EQ(ops[0]["fields"]["entry.16"], "-2");
  EXPECT_EQ(ops[0]["fields"]["Key"], "k-1");
  EXPECT_EQ(ops[0]["fields"]["GUID"], "11111111111111111111111111111111");
  // 22062 is 0x562E in decimal; both users' operations match.
  EXPECT_EQ(Ok("GET", "/journal?request=22062").size(), 2u);
  EXPECT_EQ(Ok("GET", "/journal?ID=20004")[0]["request"], "/user/getinfo");
  // A known request that never came gives an empty list, while an unknown name is an error.
  EXPECT_TRUE(Ok("GET", "/journal?request=/user/kick").empty());

  // A wait for an entry that comes later ends when it comes.
  auto waiting = std::async(std::launch::async, [&] {
    // The waiting thread has its own client, since its request stays open while the test goes on.
    httplib::Client other("127.0.0.1", control_.port());
    other.set_read_timeout(60, 0);
    auto r = other.Get("/journal?request=/user/opdata&UserID=20005&min=2&wait_ms=60000");
    return r ? json::parse(r->body, nullptr, false) : json();
  });
  // The result does not depend on which thread is first: if this request arrives before the wait
  // starts, the wait finds two matches at once.
  ASSERT_TRUE(Ask(*link, 0x562E, OpData(20005, {{15, 1}}), 0x562F).has_value());
  const json waited = waiting.get();
  ASSERT_EQ(waited.size(), 2u) << waited.dump();
  // The fourth request of the test, so its place is 3.
  EXPECT_EQ(waited[1]["seq"], 3);
  // A wait that is not met answers what there is once its time is up.
  EXPECT_EQ(Ok("GET", "/journal?request=/user/opdata&min=5&wait_ms=1").size(), 3u);

  // Clearing the journal also starts the places at 0 again, as the last check shows.
  Ok("DELETE", "/journal");
  EXPECT_TRUE(Ok("GET", "/journal").empty());
  ASSERT_TRUE(Ask(*link, 0x54F3, ByID(20005), 0x54F4).has_value());
  EXPECT_EQ(Ok("GET", "/journal")[0]["seq"], 0);
}

// A journal of three entries, as a stack that runs for days keeps a window of its own size.
class WindowedControlPortTest : public ControlPortTest {
 protected:
  WindowedControlPortTest() : ControlPortTest(3) {}
};

TEST_F(WindowedControlPortTest, JournalKeepsTheLatestEntriesAndTheirPlaces) {
  Ok("POST", "/users", R"({"id": 20011})");
  Ok("POST", "/users", R"({"id": 20012})");
  auto link = Link();
  ASSERT_NE(link, nullptr);
  // The requests take places 0 to 39. The first 38 ask for 20011, so a window of three keeps 37
  // for 20011, and 38 and 39 for 20012.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Ask(*link, 0x54F3, ByID(i < 38 ? 20011 : 20012), 0x54F4).has_value()) << i;
  }
  // The record holds the window and no more, however many requests came.
  EXPECT_EQ(platform_.Requests().size(), 3u);
  const json all = Ok("GET", "/journal");
  ASSERT_EQ(all.size(), 3u) << all.dump();
  // An entry keeps the place it had on arrival when older ones are dropped.
  EXPECT_EQ(all[0]["seq"], 37);
  EXPECT_EQ(all[2]["seq"], 39);
  // A filtered read answers the matches within the window alone.
  const json later = Ok("GET", "/journal?ID=20012");
  ASSERT_EQ(later.size(), 2u) << later.dump();
  EXPECT_EQ(later[0]["seq"], 38);
  EXPECT_EQ(Ok("GET", "/journal?ID=20011").size(), 1u);
  // A count to wait for is met by what the window holds: five never are.
  EXPECT_EQ(Ok("GET", "/journal?ID=20011&min=5&wait_ms=1").size(), 1u);
  Ok("DELETE", "/journal");
  ASSERT_TRUE(Ask(*link, 0x54F3, ByID(20011), 0x54F4).has_value());
  // Places start at 0 again although entries had been dropped before the clearing.
  EXPECT_EQ(Ok("GET", "/journal")[0]["seq"], 0);
}

TEST_F(ControlPortTest, HallServerKeepsProfileAndRegionChanges) {
  Ok("POST", "/users", R"({"id": 20006, "nick": "old", "face": "http://face/0.png"})");
  auto link = Link();
  ASSERT_NE(link, nullptr);
  // A profile message: id, url 0, nick in UTF-16 00 00, sex, hdurl 0.
  auto face = [&](uint32_t id, const std::string& url, std::vector<uint16_t> nick, uint8_t sex) {
    fp::Outgoing out;
    out.id = 0x5010;
    out.route = fp::Route{{0xF0}, 9001, 5001, 4, 0};
    out.body.reserve(4 + url.size() + 1);
    Put(out.body, id, 4);
    out.body.insert(out.body.end(), url.begin(), url.end());
    out.body.push_back(0);
    // `nick` is taken by value, so the ending unit goes into a copy.
    nick.push_back(0);
    for (uint16_t unit : nick) Put(out.body, unit, 2);
    out.body.push_back(sex);
    for (char c : std::string("http://hd/1.png")) out.body.push_back(static_cast<uint8_t>(c));
    out.body.push_back(0);
    // No reply is awaited for this message, only its arrival. The count taken before sending makes
    // the wait look for a new message; otherwise the one from an earlier call could end it at
    // once.
    const size_t seen = platform_.CountRequests(0x5010);
    ASSERT_TRUE(link->Send(out).has_value());
    ASSERT_TRUE(platform_.WaitRequest(0x5010, fp::kWait, seen).has_value());
  };
  // The body is four zero bytes, "setcity" with its ending zero, the user id and the city: 4 + 8 +
  // 4 + 4 = 20 bytes.
  auto setcity = [&](uint32_t id, uint32_t city) {
    fp::Bytes b;
    Put(b, 0, 4);
    for (char c : std::string("setcity")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    Put(b, id, 4);
    Put(b, city, 4);
    return Ask(*link, 0x5013, b, 0x5014);
  };

  face(20006, "http://face/1.png", {0x65B0, 0x540D}, 2);  // "新名"
  json u = Ok("GET", "/users/20006");
  EXPECT_EQ(u["nick"], "新名");
  EXPECT_EQ(u["sex"], 2);
  EXPECT_EQ(u["face"], "http://face/1.png");
  // Without an avatar address the face stays.
  face(20006, "", {'b'}, 1);
  u = Ok("GET", "/users/20006");
  EXPECT_EQ(u["nick"], "b");
  EXPECT_EQ(u["sex"], 1);
  EXPECT_EQ(u["face"], "http://face/1.png");

  auto city = setcity(20006, 110000);
  ASSERT_TRUE(city.has_value()) << city.error();
  // The first four bytes of the answer are the result code, 0 when the city was changed.
  EXPECT_EQ(LE(city->body, 0, 4), 0u);
  EXPECT_EQ(Ok("GET", "/users/20006")["city"], 110000);
  // Refused, or given back undelivered: the city stays.
  Ok("POST", "/scripts", R"({"request": "/user/setcity", "result": 5})");
  city = setcity(20006, 120000);
  ASSERT_TRUE(city.has_value()) << city.error();
  EXPECT_EQ(LE(city->body, 0, 4), 5u);
  Ok("POST", "/scripts", R"({"request": "/user/setcity", "fault": "echo"})");
  // With "echo" the request comes back under its own id, so the wait is for 0x5013 and not for
  // 0x5014.
  ASSERT_TRUE(Ask(*link, 0x5013, fp::Bytes(20, 0), 0x5013).has_value());
  Ok("DELETE", "/scripts");
  EXPECT_EQ(Ok("GET", "/users/20006")["city"], 110000);

  // The live record carries the profile.
  auto record = Ask(*link, 0x562C, UserBody(20006), 0x562D);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(LE(record->body, 56, 1), 1u);
  EXPECT_EQ(LE(record->body, 60, 2), uint64_t{'b'});
  // The address is 17 characters long and starts at 232, so its ending zero, checked next, is at
  // 249.
  EXPECT_EQ(std::string(record->body.begin() + 232, record->body.begin() + 232 + 17),
            "http://face/1.png");
  EXPECT_EQ(LE(record->body, 232 + 17, 1), 0u);
  EXPECT_EQ(LE(record->body, 526, 4), 110000u);

  // Messages about users who are not online bring nobody online.
  face(20007, "", {'x'}, 0);
  // The request for an absent user is still answered; only the list of users shows that nothing
  // was created.
  ASSERT_TRUE(setcity(20007, 5).has_value());
  EXPECT_EQ(Ok("GET", "/users").size(), 1u);
  // The control port sets the profile as well.
  u = Ok("PATCH", "/users/20006", R"({"sex": 0, "face": "", "city": 7})");
  EXPECT_EQ(u["nick"], "b");
  EXPECT_EQ(u["face"], "");
  EXPECT_EQ(u["city"], 7);
}

// Hex digits may be in lower case, and 22060 is 0x562C in decimal. 0x10000 is one past the 16-bit
// range. "/user/" shows that a name must match whole, though "/user" is one.
TEST(RequestNames, ByNameAndNumber) {
  EXPECT_EQ(RequestID("/user/opdataex"), 0x5632);
  EXPECT_EQ(RequestID("0x562c"), 0x562C);
  EXPECT_EQ(RequestID("22060"), 0x562C);
  EXPECT_EQ(RequestID("0x10000"), std::nullopt);
  EXPECT_EQ(RequestID("-1"), std::nullopt);
  EXPECT_EQ(RequestID("/user/"), std::nullopt);
  EXPECT_EQ(RequestName(0x54F8), "/system/lockuser");
  EXPECT_EQ(RequestName(0x7000), "");
}

}  // namespace
}  // namespace tools::fakeplatform
