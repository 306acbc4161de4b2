// The service and maintenance methods that need no platform: the filter, the IP database, the
// room-shell command text, the black list's time texts, the SMS request against the fake gateway,
// the maintenance pair and the echo to the loopback.
#include "internal/pkg/funcs/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "internal/pkg/env/env.h"
#include "internal/pkg/funcs/control.h"
#include "internal/pkg/funcs/maintain.h"
#include "internal/pkg/funcs/ping.h"
#include "internal/pkg/funcs/sms.h"
#include "lib/gojson/gojson.h"
#include "tests/fakes/files/ipdb_builder.h"
#include "tests/fakes/sms/fake_sms.h"
#include "tests/support/log_capture.h"

namespace kovo::funcs {
namespace {

using tests::support::LogCapture;

// Builds a filter from just the listed words, so each test knows its whole dictionary and does not
// depend on the one the process has loaded.
lib::wordfilter::Filter Dictionary(std::initializer_list<const char*> words) {
  lib::wordfilter::Filter f;
  for (const char* w : words) f.AddWord(w);
  return f;
}

// Expected texts with zero bytes need an explicit length, because a plain literal turned into a
// string ends at its first zero byte.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// Runs search and replacement on the same text to pin down where they differ: the search looks
// through noise characters, the replacement does not. "赌|博" is therefore reported as "赌博" but
// comes back unchanged.
TEST(BadWords, FoundThroughNoiseAndReplacedOnlyAsWritten) {
  // "法轮" is a prefix of "法轮功" on purpose. The search must report the shorter word, while the
  // replacement must blank all three characters of the longer one.
  const auto filter = Dictionary({"法轮", "法轮功", "赌博", "ab"});
  struct Case {
    const char* rule;
    std::string text;
    std::string found;
    std::string removed;
  };
  // Replacement writes one zero per character, not per byte: "赌博" takes six bytes in UTF-8 and
  // becomes two zeros. In the last case a stray 0xFF byte stands between the two characters;
  // unlike noise, it keeps them from forming a word.
  const Case cases[] = {
      {"plain word", "我要赌博了", "赌博", "我要" + Zeros(2) + "了"},
      {"shortest at the leftmost start", "法轮功好", "法轮", Zeros(3) + "好"},
      {"noise between the characters", "赌|博 and 赌 *博", "赌博", "赌|博 and 赌 *博"},
      {"every noise kind", "a|\t\n\f\r &%$@*b", "ab", "a|\t\n\f\r &%$@*b"},
      {"no word", "hello 世界", "", "hello 世界"},
      {"empty", "", "", ""},
      {"emoji and combining marks stay whole", "😀e\u0301赌博", "赌博", "😀e\u0301" + Zeros(2)},
      {"NUL bytes are text", std::string("a\0b", 3), "", std::string("a\0b", 3)},
      {"invalid UTF-8 is never split into a word", "\xe8\xb5\x8c\xff博", "", "\xe8\xb5\x8c\xff博"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(HasBadWordIn(&filter, c.text), c.found);
    EXPECT_EQ(RemoveBadWordIn(&filter, c.text), c.removed);
  }
  // Without a filter nothing is found and the text is returned as it was.
  EXPECT_EQ(HasBadWordIn(nullptr, "赌博"), "");
  EXPECT_EQ(RemoveBadWordIn(nullptr, "赌博"), "赌博");
}

// Places the only hit behind 1,048,576 filler bytes, so a search or replacement that stops early
// would miss it.
TEST(BadWords, AMegabyteTextIsWalkedWhole) {
  const auto filter = Dictionary({"赌博"});
  std::string text(1 << 20, 'x');
  text += "赌博";
  EXPECT_EQ(HasBadWordIn(&filter, text), "赌博");
  const std::string removed = RemoveBadWordIn(&filter, text);
  // The filler keeps its length and the six bytes of the word shrink to two, which gives
  // 1,048,578.
  ASSERT_EQ(removed.size(), (1u << 20) + 2);
  EXPECT_EQ(removed.substr(1 << 20), std::string("\0\0", 2));
}

TEST(IPInfoJSON, AnswersTheRecordOrTheReaderText) {
  auto reader = lib::ipdb::Reader::FromBytes(tests::fakes::files::TinyIPDB());
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  lib::ipdb::City cn(*reader);
  // The comparison is on the full text, so it also fixes the order of the keys. The record fills
  // three of the twenty fields; the other seventeen must still appear as empty texts.
  EXPECT_EQ(IPInfoJSONIn(&cn, "1.2.3.4"),
            R"({"code":0,"msg":"ok","info":{"country_name":"中国","region_name":"浙江",)"
            R"("city_name":"杭州","owner_domain":"","isp_domain":"","latitude":"",)"
            R"("longitude":"","timezone":"","utc_offset":"","china_admin_code":"",)"
            R"("idd_code":"","country_code":"","continent_code":"","idc":"",)"
            R"("base_station":"","country_code3":"","european_union":"","currency_code":"",)"
            R"("currency_name":"","anycast":""}})");
  // The address with a trailing blank shows that input is not trimmed before it is parsed.
  for (const char* bad : {"", "999.1.1.1", "1.2.3.4 ", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(IPInfoJSONIn(&cn, bad), R"({"code":1,"msg":"Query IP Format error.","info":null})");
  }
  // This database offers only "EN", while the lookup asks for "CN".
  auto english =
      lib::ipdb::Reader::FromBytes(tests::fakes::files::IPDBBuilder({"country_name"}, {{"EN", 0}})
                                       .Add("1.2.3.0/24", {"China"})
                                       .Build());
  ASSERT_TRUE(english.has_value()) << english.error().text();
  lib::ipdb::City en(*english);
  // The malformed address gets the language text too, so the language is checked before the
  // address.
  for (const char* any : {"1.2.3.4", "999.1.1.1"}) {
    EXPECT_EQ(IPInfoJSONIn(&en, any), R"({"code":1,"msg":"language not support","info":null})");
  }
  // This answer is plain text and not JSON, so a caller must expect both forms.
  EXPECT_EQ(IPInfoJSONIn(nullptr, "1.2.3.4"), "ipdb not initialized");
}

// The room number is written with a minus sign in front, and each parameter is escaped as in a URL
// query: "x=1" becomes "x%3D1" and "y z" becomes "y+z".
TEST(RoomShell, CommandTextEscapesEachParameter) {
  struct Case {
    const char* rule;
    int64_t room;
    std::string tag;
    std::vector<std::string> params;
    std::string want;
  };
  // Escaping turns blanks inside a parameter into plus signs, so a blank in the result only
  // separates parts. That is why an empty parameter still shows, as a trailing blank. "中" is
  // escaped byte by byte into three groups.
  const Case cases[] = {
      {"the documented example", 12, "reload", {"x=1", "y z"}, "roomshell -12 reload x%3D1 y+z"},
      {"no parameters", 7, "status", {}, "roomshell -7 status"},
      {"percent, unreserved and non-ASCII",
       1,
       "t",
       {"50%", "a-_.~b", "中"},
       "roomshell -1 t 50%25 a-_.~b %E4%B8%AD"},
      {"an empty parameter keeps its blank", 1, "t", {""}, "roomshell -1 t "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(RoomShellCommand(c.room, c.tag, c.params), c.want);
  }
}

TEST(RoomShell, RefusalsComeBeforeAnyRequest) {
  struct Case {
    const char* rule;
    int64_t room, server;
    std::string tag;
    std::string want;
  };
  // The second case has a bad room, a bad server and an empty tag at once; its answer shows that
  // the room is checked first. The tag cases each carry one character outside the permitted set.
  const Case cases[] = {
      {"room 0", 0, 3, "reload", "房间ID必须是一个大于0的整数"},
      {"negative room first", -1, 0, "", "房间ID必须是一个大于0的整数"},
      {"server 0", 12, 0, "reload", "服务器ID必须是一个大于0的整数"},
      {"no tag", 12, 3, "", "必须指定命令标记"},
      {"tag with a blank", 12, 3, "reload now", "命令标记只能包含字母、数字、_、-、."},
      {"tag with a semicolon", 12, 3, "a;b", "命令标记只能包含字母、数字、_、-、."},
      {"tag with a tilde", 12, 3, "a~", "命令标记只能包含字母、数字、_、-、."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The null first argument and the absence of any fake server mean that these answers have to
    // come from the argument checks alone.
    EXPECT_EQ(RoomShell(nullptr, c.room, c.server, c.tag), std::make_tuple(1, c.want));
  }
}

TEST(WechatBlackList, TwelveDigitLocalTimes) {
  struct Case {
    const char* rule;
    std::string text;
    std::string want_error;  // "" = parses
  };
  // Two kinds of refusal: a text of the wrong shape "cannot parse", while twelve digits with an
  // impossible value name the part that is out of range. The "letters" case has a capital O in
  // place of a zero. February 29 passes for 2024 and fails for 2023.
  const Case cases[] = {
      {"a minute", "202403011230", ""},
      {"leap day", "202402291200", ""},
      {"eleven digits", "20240301123",
       R"(parsing time "20240301123" as "200601021504": cannot parse)"},
      {"thirteen digits", "2024030112300",
       R"(parsing time "2024030112300" as "200601021504": cannot parse)"},
      {"letters", "2024O3011230", R"(parsing time "2024O3011230" as "200601021504": cannot parse)"},
      {"month 13", "202413011230", R"(parsing time "202413011230": month out of range)"},
      {"month 0", "202400011230", R"(parsing time "202400011230": month out of range)"},
      {"February 30", "202402301230", R"(parsing time "202402301230": day out of range)"},
      {"no leap day", "202302291230", R"(parsing time "202302291230": day out of range)"},
      {"hour 24", "202403012430", R"(parsing time "202403012430": hour out of range)"},
      {"minute 60", "202403011260", R"(parsing time "202403011260": minute out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto t = ParseMinuteTime(c.text);
    if (c.want_error.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().text();
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().text(), c.want_error);
    }
  }
  // Asia/Shanghai (the tests' zone): 2024-03-01 12:30 is 04:30 UTC.
  EXPECT_EQ(ParseMinuteTime("202403011230").value_or(0), 1709267400);
}

TEST(WechatBlackList, RefusalsBeforeAnyQuery) {
  // No project at all: only the refusals that come first can answer.
  struct Case {
    int64_t hall;
    std::string start, end;
    std::string want;
  };
  // The cases follow the order of the checks. Hall -3 comes with unreadable times and still gets
  // the hall error; a good start with month 13 in the end shows that both times are parsed. The
  // last case passes all of them and so reaches the missing project.
  const Case cases[] = {
      {0, "202403011230", "202403011330", "hallid error"},
      {-3, "x", "x", "hallid error"},
      {5, "20240301123", "202403011330",
       R"(parsing time "20240301123" as "200601021504": cannot parse)"},
      {5, "202403011230", "202413011330", R"(parsing time "202413011330": month out of range)"},
      {5, "202403011230", "202403011330", "alisls not initialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = SaveHallUserToWechatBlackListIn(nullptr, nullptr, c.hall, c.start, c.end, 60);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// The test framework builds a new fixture for each test, so each one has its own fake gateway, and
// requests or replies set in one test do not reach the next.
class SmsTest : public ::testing::Test {
 protected:
  // Returns a complete configuration by value. A test can spoil one field of its copy and know
  // that the refusal comes from that field.
  cfg::alidayuConfig Settings() const {
    cfg::alidayuConfig s;
    s.Key = "app-key-1";
    s.Secret = "fake-sms-secret";
    s.Product = "棋牌";
    s.Template = "SMS_1000";
    s.Sign = "测试签名";
    s.Endpoint = fake_.URL();
    s.Timeout = 5;
    return s;
  }
  tests::fakes::sms::FakeSms fake_;
};

TEST_F(SmsTest, TheSignedFormReachesTheGateway) {
  LogCapture log;
  const std::string code = R"(12"3&4)";
  SmsVerdict v = SendSmsCaptcha(Settings(), "13800138000,13900139000", code);
  EXPECT_TRUE(v.success) << v.msg;
  EXPECT_NE(v.msg.find(R"("success":true)"), std::string::npos) << v.msg;
  auto req = fake_.WaitRequest(0);
  ASSERT_TRUE(req.has_value()) << req.error();
  // The fake gateway's own verdict on the signature; the comparison further down repeats the check
  // with TopSign.
  EXPECT_TRUE(req->sign_ok);
  EXPECT_EQ(req->content_type, "application/x-www-form-urlencoded");
  const auto& f = req->form;
  EXPECT_EQ(f.at("app_key"), "app-key-1");
  EXPECT_EQ(f.at("format"), "json");
  EXPECT_EQ(f.at("method"), "alibaba.aliqin.fc.sms.num.send");
  EXPECT_EQ(f.at("sign_method"), "md5");
  EXPECT_EQ(f.at("v"), "2.0");
  EXPECT_EQ(f.at("sms_type"), "normal");
  EXPECT_EQ(f.at("sms_free_sign_name"), "测试签名");
  EXPECT_EQ(f.at("rec_num"), "13800138000,13900139000");
  EXPECT_EQ(f.at("sms_template_code"), "SMS_1000");
  EXPECT_EQ(f.at("sms_param"), R"({"code":"12\"3\u00264","product":"棋牌"})");
  EXPECT_EQ(f.at("timestamp").size(), 19u);
  // The eleven fields checked by name above and "sign" make twelve, so an extra field in the
  // request fails the test.
  EXPECT_EQ(f.size(), 12u);
  // The received form already contains "sign", so the equality also requires TopSign to leave that
  // field out of what it signs.
  EXPECT_EQ(f.at("sign"), TopSign(f, "fake-sms-secret"));
  // The code must not turn up in the log in its JSON-escaped form.
  EXPECT_FALSE(log.Contains("12\\\"3")) << log.Text();
}

TEST_F(SmsTest, VerdictsByReply) {
  using tests::fakes::sms::Reply;
  struct Case {
    const char* rule;
    Reply reply;
    bool success;
    std::string msg_part;
  };
  // The second case is the surprising one: the verdict is a success although the reply body says
  // "success":false. The oversized body counts as a failed request, so its message has the form of
  // a transport error and not the reply's text.
  const Case cases[] = {
      {"error response", Reply::kError, false, R"("error_response")"},
      {"a result that failed still says success", Reply::kSuccessFalse, true, R"("success":false)"},
      {"status 500", Reply::kServerError, false, "internal error"},
      {"a body over 1 MiB fails the request", Reply::kHuge, false, "Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    fake_.SetReply(c.reply);
    SmsVerdict v = SendSmsCaptcha(Settings(), "13800138000", "1234");
    EXPECT_EQ(v.success, c.success) << v.msg;
    EXPECT_NE(v.msg.find(c.msg_part), std::string::npos) << v.msg;
  }
}

TEST_F(SmsTest, AWrongSecretIsRefusedByTheGateway) {
  auto s = Settings();
  // Only the sender's secret changes. The request still reaches the fake, which finds that the
  // signature does not match.
  s.Secret = "other";
  SmsVerdict v = SendSmsCaptcha(s, "13800138000", "1234");
  EXPECT_FALSE(v.success);
  EXPECT_NE(v.msg.find("Invalid signature"), std::string::npos) << v.msg;
}

TEST_F(SmsTest, AStalledGatewayEndsWithTheTimeOut) {
  fake_.SetReply(tests::fakes::sms::Reply::kStall);
  auto s = Settings();
  // Shortened from five seconds to one, because the test has to sit out the whole time limit.
  s.Timeout = 1;
  SmsVerdict v = SendSmsCaptcha(s, "13800138000", "1234");
  EXPECT_FALSE(v.success);
  // The prefix names the method and the address; what follows is left open, so the test does not
  // depend on the wording of the time-out.
  EXPECT_TRUE(v.msg.starts_with("Post \"" + fake_.URL() + "\": ")) << v.msg;
}

TEST_F(SmsTest, MissingSettingsSendNothing) {
  struct Case {
    const char* rule;
    std::function<void(cfg::alidayuConfig&)> change;
    std::string phone;
    std::string want;
  };
  // Each case removes one required value from settings that are otherwise complete. Key and secret
  // share one message; phone, sign and template share the other.
  const Case cases[] = {
      {"no key", [](auto& s) { s.Key.clear(); }, "1", "AppKey or AppSecret is requierd!"},
      {"no secret", [](auto& s) { s.Secret.clear(); }, "1", "AppKey or AppSecret is requierd!"},
      {"no phone", [](auto&) {}, "", "Parameter not complete"},
      {"no sign", [](auto& s) { s.Sign.clear(); }, "1", "Parameter not complete"},
      {"no template", [](auto& s) { s.Template.clear(); }, "1", "Parameter not complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto s = Settings();
    c.change(s);
    SmsVerdict v = SendSmsCaptcha(s, c.phone, "1234");
    EXPECT_FALSE(v.success);
    EXPECT_EQ(v.msg, c.want);
  }
  // One fake serves the whole loop, so this single check covers all five cases.
  EXPECT_TRUE(fake_.Requests().empty());
}

// One thread switches between two fixed pairs while another keeps reading. Any reading that
// combines the flag of one pair with the message of the other is counted, and one such reading
// fails the test.
TEST(Maintain, FlagAndMessageChangeAsOnePair) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  Maintain(false, "up");  // the reader may look before the first change below
  std::thread reader([&] {
    while (!stop.load()) {
      env::Maintenance m = env::GetMaintenance();
      // Only on with "down" and off with "up" are ever written, so on with "up" would be a
      // half-finished change.
      if ((m.on && m.msg != "down") || (!m.on && m.msg != "up")) mixed.fetch_add(1);
    }
  });
  // Even steps switch maintenance on and odd ones off, so the last step, 19999, leaves it off.
  for (int i = 0; i < 20000; ++i) Maintain(i % 2 == 0, i % 2 == 0 ? "down" : "up");
  stop.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  Maintain(true, "停服维护");
  EXPECT_TRUE(env::GetMaintenance().on);
  EXPECT_EQ(env::GetMaintenance().msg, "停服维护");
  // The maintenance state belongs to the whole process and would otherwise still be on for tests
  // that run later.
  Maintain(false, "");
}

TEST(PingIP, TheLoopbackAnswers) {
  auto [ok, rtt] = PingIP("127.0.0.1", std::vector<int64_t>{5});
  EXPECT_TRUE(ok);
  // A failed ping reports a time of 0, so a positive one shows that a reply was really measured.
  EXPECT_GT(rtt.count(), 0);
}

TEST(PingIP, ANameThatDoesNotResolveAnswersAtOnce) {
  LogCapture log;
  // An empty name and one with blanks in it: neither can be resolved, so both must end before any
  // echo is sent.
  for (const char* host : {"", "no such host"}) {
    SCOPED_TRACE(host);
    auto [ok, rtt] = PingIP(host);
    EXPECT_FALSE(ok);
    EXPECT_EQ(rtt.count(), 0);
  }
  EXPECT_TRUE(log.Contains("IP解析错误 lookup ")) << log.Text();
}

// Runs `fn` on a thread of its own in a fresh network namespace with only the loopback up and
// echo requests ignored, so nothing answers and no resolver can be reached. False (with `why`)
// where namespaces are not allowed.
bool InSilentNamespace(const std::function<void()>& fn, std::string& why) {
  // Written by the thread and read after join, which orders the two accesses without an atomic.
  bool ran = false;
  std::thread t([&] {
    // unshare moves only the calling thread into the new namespace. On the test's main thread it
    // would cut later tests off from the real network.
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // No data is sent through this socket; the ioctl calls on the interface just need a
    // descriptor.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Reads the current flags first and adds IFF_UP to them, so the interface's other flags are
    // kept. The short-circuit skips the change when the socket or the read has failed.
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    // Opened on this thread after unshare, so the write reaches the setting of the new namespace
    // and the host goes on answering echoes.
    const int f = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY);
    const bool quiet = f >= 0 && write(f, "1", 1) == 1;
    if (f >= 0) close(f);
    // Both steps are needed: with the loopback down the ping would fail for another reason, and
    // with echo active it would be answered.
    if (!up || !quiet) {
      why = "cannot bring the loopback up or silence echo in the namespace";
      return;
    }
    fn();
    ran = true;
  });
  t.join();
  return ran;
}

TEST(PingIP, UnansweredAndUnresolvableInASilentNamespace) {
  // Declared outside the lambda so that the checks can run on the test's own thread once the
  // helper has joined the other one.
  std::tuple<bool, std::chrono::nanoseconds> silent, unresolved;
  std::chrono::steady_clock::duration took{};
  std::string why;
  const bool ran = InSilentNamespace(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        silent = PingIP("127.0.0.1", std::vector<int64_t>{1});
        // Taken before the second lookup, so the duration covers the unanswered ping alone.
        took = std::chrono::steady_clock::now() - start;
        unresolved = PingIP("no-such-host.invalid", std::vector<int64_t>{1});
      },
      why);
  // Creating a network namespace needs privileges that many build machines do not grant, so the
  // test is skipped there and not failed.
  if (!ran) GTEST_SKIP() << "network namespaces are not available here: " << why;
  EXPECT_EQ(silent, std::make_tuple(false, std::chrono::nanoseconds(0)));
  // Two attempts of one second each: at least the two waits, and never the 30-second bound.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(unresolved, std::make_tuple(false, std::chrono::nanoseconds(0)));
}

}  // namespace
}  // namespace kovo::funcs
