#include <gtest/gtest.h>
#include <httplib.h>
#include <lz4.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/sls/client.h"
#include "lib/sls/log_group.h"
#include "lib/sls/signature.h"
#include "tests/fakes/http_fake.h"

namespace lib::sls {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(EncodeLogGroup, OneLogWithTopic) {
  LogGroup group;
  group.logs.push_back(Log{1, {{"k", "v1"}}});
  group.topic = "t";
  EXPECT_EQ(Hex(EncodeLogGroup(group)), "0a 0b 08 01 12 07 0a 01 6b 12 02 76 31 1a 01 74");
}

TEST(EncodeLogGroup, SourceAndLongLengths) {
  LogGroup group;
  group.logs.push_back(Log{300, {{"", std::string(200, 'x')}}});
  group.source = "s";
  std::string out = EncodeLogGroup(group);
  // Log: time 300 as varint ac 02; content of 205 bytes: 0a 00 12 c8 01 + 200 x.
  // Log length 3 + 3 + 205 = 211 = d3 01.
  EXPECT_EQ(Hex(out.substr(0, 11)), "0a d3 01 08 ac 02 12 cd 01 0a 00");
  EXPECT_EQ(Hex(out.substr(out.size() - 3)), "22 01 73");
  EXPECT_EQ(out.size(), 3u + 211u + 3u);
}

TEST(EncodeLogGroup, PiecesMatchTheWholeGroup) {
  LogGroup group;
  group.logs.push_back(Log{1700000000, {{"a", "1"}, {"b", std::string(300, 'y')}}});
  group.logs.push_back(Log{0, {}});
  group.logs.push_back(Log{7, {{"", ""}, {std::string(130, 'k'), "v"}}});
  group.topic = "topic";
  group.source = "10.0.0.1";
  std::string pieces;
  for (const Log& log : group.logs) AppendLog(pieces, log.time, log.contents);
  AppendGroupTail(pieces, group.topic, group.source);
  EXPECT_EQ(Hex(pieces), Hex(EncodeLogGroup(group)));

  // Any map of text to text, in its own order.
  const std::map<std::string, std::string> map = {{"b", "2"}, {"a", "1"}};
  std::string from_map;
  AppendLog(from_map, 5, map);
  LogGroup sorted;
  sorted.logs.push_back(Log{5, {{"a", "1"}, {"b", "2"}}});
  EXPECT_EQ(Hex(from_map), Hex(EncodeLogGroup(sorted)));

  std::string no_tail;
  AppendGroupTail(no_tail, "", "");
  EXPECT_TRUE(no_tail.empty());
}

TEST(EncodeLogGroup, EveryShortLengthIsCopiedWhole) {
  // Values of 0 to 40 bytes, each byte telling its place, around the short-copy lengths.
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string value;
    for (size_t i = 0; i < n; ++i) value.push_back(static_cast<char>('A' + i));
    std::string key = value.substr(0, n / 2);
    std::string out;
    AppendLog(out, 1, std::vector<std::pair<std::string, std::string>>{{key, value}});
    // 0a <log> 08 01 12 <content> 0a <key> 12 <value>, every length below 128.
    std::string want = {'\x0a', static_cast<char>(2 + 2 + 4 + key.size() + n),
                        '\x08', '\x01',
                        '\x12', static_cast<char>(4 + key.size() + n),
                        '\x0a', static_cast<char>(key.size())};
    want += key;
    want += '\x12';
    want += static_cast<char>(n);
    want += value;
    EXPECT_EQ(Hex(out), Hex(want));
  }
}

// The varint after the tag at `at`, and the position after it.
std::pair<uint64_t, size_t> VarintAt(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int shift = 0; at < bytes.size(); shift += 7) {
    const auto c = static_cast<unsigned char>(bytes[at++]);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (c < 0x80) break;
  }
  return {v, at};
}

TEST(EncodeLogGroup, LogLengthAtEveryVarintWidth) {
  // Short records appended to a short text, and value lengths that put the log's own length
  // just under and over 128 and 16384 bytes: a record of one content "k" = value is 2 (time)
  // + 2 or 3 (content tag and length) + 3 (key) + 1 + varint + value bytes.
  for (size_t value : {1u, 5u, 100u, 113u, 114u, 115u, 116u, 117u, 118u, 16300u, 16366u, 16367u,
                       16368u, 16369u, 16370u, 20000u}) {
    SCOPED_TRACE(value);
    std::vector<std::pair<std::string, std::string>> contents = {{"k", std::string(value, 'v')}};
    std::string out = "prefix";
    AppendLog(out, 1, contents);
    ASSERT_EQ(out.size() - 6, EncodedLogSize(1, contents));
    ASSERT_EQ(out[6], '\x0a');
    auto [log_size, body] = VarintAt(out, 7);
    EXPECT_EQ(body + log_size, out.size());
    auto [content_size, content] = VarintAt(out, body + 3);
    EXPECT_EQ(content + content_size, out.size());
    EXPECT_EQ(out.substr(out.size() - value), std::string(value, 'v'));
  }
}

// One group's body kept for the next: each body inflates to its own group alone, whether the
// next group is larger, smaller or empty.
TEST(CompressGroup, ReusedBodyHoldsOnlyItsOwnGroup) {
  std::string large;
  for (int i = 0; i < 2000; ++i) {
    AppendLog(large, 1700000000u + i,
              std::vector<std::pair<std::string, std::string>>{{"i", std::to_string(i * 7919)}});
  }
  AppendGroupTail(large, "topic", "source");
  const std::string small = EncodeLogGroup(LogGroup{{Log{1, {{"k", "v"}}}}, "t", ""});
  const std::string empty;
  CompressedGroup group;
  const std::string* const groups[] = {&large, &small, &large, &empty, &small};
  for (const std::string* raw : groups) {
    ASSERT_TRUE(CompressGroup(*raw, group).has_value());
    EXPECT_EQ(group.raw_size, raw->size());
    // Room for one byte more than the group: a body that inflates further is caught.
    std::string back(raw->size() + 1, '\0');
    const int n =
        LZ4_decompress_safe(group.body.data(), back.data(), static_cast<int>(group.body.size()),
                            static_cast<int>(back.size()));
    ASSERT_EQ(n, static_cast<int>(raw->size()));
    back.resize(raw->size());
    EXPECT_EQ(back, *raw);
  }
}

TEST(Signature, PutLogsCheckValue) {
  const std::string body("\x0a\x0b\x08\x01\x12\x07\x0a\x01\x6b\x12\x02\x76\x31\x1a\x01\x74", 16);
  std::string md5 = ContentMd5(body);
  EXPECT_EQ(md5, "ED56B874E22059B9BBFE37A966C2B0D7");
  Headers headers = {{"x-log-apiversion", "0.6.0"},
                     {"x-log-bodyrawsize", "16"},
                     {"x-log-signaturemethod", "hmac-sha1"},
                     {"Content-Length", "16"}};
  std::string to_sign =
      StringToSign("POST", md5, "application/x-protobuf", "Mon, 02 Jan 2006 15:04:05 GMT", headers,
                   "/logstores/test-logstore", {});
  EXPECT_EQ(Sign("testsecret", to_sign), "PNVbcDtRXaUynsEQMJ/BqpjjanY=");
}

TEST(Signature, CanonicalForms) {
  EXPECT_EQ(CanonicalizedHeaders({{"X-Log-B", "  2 "},
                                  {"x-acs-security-token", "t"},
                                  {"x-log-a", "1"},
                                  {"Date", "d"},
                                  {"Host", "h"}}),
            "x-acs-security-token:t\nx-log-a:1\nx-log-b:2");
  EXPECT_EQ(CanonicalizedResource("/logstores/x", {}), "/logstores/x");
  EXPECT_EQ(CanonicalizedResource("/logstores/x",
                                  {{"type", "log"}, {"query", "* | select 1"}, {"from", "1"}}),
            "/logstores/x?from=1&query=* | select 1&type=log");
}

TEST(HttpDate, RfcFormInGmt) {
  using namespace std::chrono;
  EXPECT_EQ(HttpDate(system_clock::time_point(seconds(1136214245))),
            "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(ServiceError, TextAsTheSdkPrintsIt) {
  ServiceError e{404, "LogStoreNotExist", "logstore \"x\" does not exist", "abc"};
  EXPECT_EQ(e.Text(),
            "{\n    \"httpCode\": 404,\n    \"errorCode\": \"LogStoreNotExist\",\n"
            "    \"errorMessage\": \"logstore \\\"x\\\" does not exist\",\n"
            "    \"requestID\": \"abc\"\n}");
}

TEST(Client, TransportFailureIsAnError) {
  // Port 1 on the loopback refuses at once.
  Client client(ClientOptions{"p", "127.0.0.1:1", "id", "secret"});
  auto r = client.PutLogs("store", LogGroup{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_code, 0);
  EXPECT_FALSE(r.error().message.empty());
}

TEST(DecodeLogs, DeepOrLargeAnswersAreBadResponses) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string edge = std::string(510, '[') + std::string(510, ']');  // 512 in all
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"([{"a":"b","n":1}])", true},
      {R"([{"a":)" + edge + "}]", true},
      {R"([{"a":)" + deep + "}]", false},
      {deep, false},
  };
  for (const Case& c : cases) {
    auto r = DecodeLogs(c.body);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "BadResponse");
    }
  }
  // An error answer nested too deep keeps its body as the message.
  ServiceError e = DecodeServiceError(500, R"({"errorCode":)" + deep + "}");
  EXPECT_EQ(e.code, "UnknownError");

  // Over the wire: a page past 64 MiB is not read whole.
  httplib::Server server;
  std::string body;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  std::thread thread;
  const uint16_t port = tests::fakes::ListenOnLoopback(server, 0, thread);
  Client client(ClientOptions{"p", "127.0.0.1:" + std::to_string(port), "id", "secret"});
  for (const auto& [size, ok] :
       {std::pair{size_t{64} << 20, true}, {(size_t{64} << 20) + 1, false}}) {
    SCOPED_TRACE(size);
    body = "[" + std::string(size - 2, ' ') + "]";
    auto r = client.GetLogs("store", GetLogsRequest{});
    EXPECT_EQ(r.has_value(), ok) << (r ? "" : r.error().Text());
    if (!ok && !r) {
      EXPECT_EQ(r.error().code, "BadResponse");
      EXPECT_EQ(r.error().message, "the answer is larger than 64 MiB");
    }
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace lib::sls
