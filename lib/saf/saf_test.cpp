/*
 * Exercises signing, option checks and reply decoding without a network: the transports are
 * lambdas that return a fixed reply, record the post or fail. Fixed nonces and timestamps make the
 * signatures reproducible. The tables compare whole error texts, so a changed wording in the
 * client or in ParseReply fails here.
 */
#include "lib/saf/saf.h"

#include <gtest/gtest.h>

namespace lib::saf {
namespace {

TEST(Sign, ReproducesThePublishedVector) {
  std::map<std::string, std::string> params = {
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"Format", "XML"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Version", "2014-05-26"},
  };
  EXPECT_EQ(Sign("GET", params, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
  // Sign drops this entry before it builds the text, so the result must equal the one above.
  params["Signature"] = "ignored";
  EXPECT_EQ(Sign("GET", params, "testsecret"), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

// Only SignedBody is called, so the transport is never used; the client exists to supply the key
// pair and region.
TEST(Sign, RiskRequestVector) {
  auto client =
      Client::New({"cn-shanghai", "testid", "testsecret", "", {}},
                  [](const Post&) -> std::expected<Reply, lib::Error> { return Reply{}; });
  ASSERT_TRUE(client) << client.error().text();
  const std::string body = (*client)->SignedBody("risk_intelligence", R"({"mobile":"13800138000"})",
                                                 "nonce-1", "2024-01-02T03:04:05Z");
  // The Base64 padding "=" must arrive as %3D. The "&" on both sides shows that the signature
  // stands at its sorted place and not at the end of the form.
  EXPECT_NE(body.find("&Signature=2VfMZY8VOoPupnvdjSy1sxrgp8c%3D&"), std::string::npos) << body;
  EXPECT_NE(body.find("ServiceParameters=%7B%22mobile%22%3A%2213800138000%22%7D"),
            std::string::npos);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-_.~"), "aZ09-_.~");
  // A blank becomes %20 and a real plus %2B, so the two stay distinct; "*" is escaped as well.
  EXPECT_EQ(PercentEncode("a b*c+/"), "a%20b%2Ac%2B%2F");
  // One character of three UTF-8 bytes gives three escapes, which also covers bytes above 0x7F.
  EXPECT_EQ(PercentEncode("\xe4\xb8\xad"), "%E4%B8%AD");
}

// Each failing row has a single fault, so the order of the checks in New does not affect the
// expected text.
TEST(ClientNew, ChecksOptions) {
  Transport none = [](const Post&) -> std::expected<Reply, lib::Error> { return Reply{}; };
  struct Case {
    Options options;
    std::string want;  // "" = made
  };
  const Case cases[] = {
      {{"cn-hangzhou", "id", "s", "", {}}, ""},
      {{"cn-hangzhou", "id", "s", "http://127.0.0.1:8080/", {}}, ""},
      {{"cn-hangzhou", "id", "s", "not a url", {}}, "invalid endpoint: not a url"},
      {{"cn-hangzhou", "id", "s", "ftp://x/", {}}, "invalid endpoint: ftp://x/"},
      {{"cn-hangzhou", "id", "s", "https:///path", {}}, "invalid endpoint: https:///path"},
      {{"", "id", "s", "", {}}, "region is empty"},
      {{"r", "", "s", "", {}}, "access key id is empty"},
      {{"r", "id", "", "", {}}, "access key secret is empty"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its endpoint and region.
    SCOPED_TRACE(c.options.endpoint + "/" + c.options.region);
    auto client = Client::New(c.options, none);
    if (c.want.empty()) {
      EXPECT_TRUE(client) << client.error().text();
    } else {
      // ASSERT rather than EXPECT, because error() may not be called on a result that holds a
      // value.
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().text(), c.want);
    }
  }
  EXPECT_EQ(DefaultEndpoint("cn-hangzhou"), "https://saf.cn-shanghai.aliyuncs.com/");
  EXPECT_EQ(DefaultEndpoint("cn-beijing"), "https://saf.cn-beijing.aliyuncs.com/");
}

TEST(ParseReply, Shapes) {
  auto ok =
      ParseReply({200, R"({"RequestId":"r","Code":200,"Message":"OK","Data":{"score":83.5}})"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Code, 200);
  EXPECT_EQ(ok->Message, "OK");
  EXPECT_EQ(ok->RequestId, "r");
  EXPECT_DOUBLE_EQ(ok->Data["score"].get<double>(), 83.5);

  // The HTTP status decides between error and reply; a service Code of 402 inside a 200 is still
  // decoded. Data is missing here and must come out as an empty object.
  auto other = ParseReply({200, R"({"Code":402,"Message":"no quota"})"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Code, 402);
  EXPECT_TRUE(other->Data.empty());

  // Plain texts in the table: GCC 12 at -O3 takes strings inside a braced array of aggregates
  // for uninitialized on the unwinding path.
  struct Bad {
    int status;
    const char* body;
    const char* want;
  };
  // The 400 row builds its text from the JSON fields, while the 502 row quotes a body that is no
  // JSON. The later rows have status 200 and fail on the body. 18446744073709551615 is 2^64 - 1,
  // which does not fit the int64_t Code.
  const Bad bad[] = {
      {400, R"({"Code":"SignatureDoesNotMatch","Message":"bad sig"})",
       "saf: HTTP 400: SignatureDoesNotMatch bad sig"},
      {502, "gateway down", "saf: HTTP 502: gateway down"},
      {200, "<html>", "saf: invalid reply: not a JSON object"},
      {200, R"({"Code":"200"})", "saf: invalid reply: Code is not an integer"},
      {200, R"({"Code":18446744073709551615})", "saf: invalid reply: Code is not an integer"},
      {200, R"({"Code":2.5})", "saf: invalid reply: Code is not an integer"},
  };
  for (const Bad& b : bad) {
    auto r = ParseReply({b.status, b.body});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.want);
  }
}

TEST(ParseReply, DeepDocumentsAreNotJSON) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The reply's own object and its Data object wrap these 510 arrays, which makes the 512 levels
  // that are still accepted.
  const std::string edge = std::string(510, '[') + std::string(510, ']');  // 512 in all
  struct Case {
    int status;
    std::string body;
    std::string want;  // error text, or "" for a decoded reply
  };
  // In the first row the document counts as no JSON, so the message quotes the body's first 200
  // bytes: the 8 of {"Code": and 192 brackets. The second row has the same depth problem under a
  // good status and gets the other error. The third sits exactly on the limit.
  const Case cases[] = {
      {400, R"({"Code":)" + deep + "}", "saf: HTTP 400: " + (R"({"Code":)" + deep).substr(0, 200)},
      {200, R"({"Code":0,"Data":{"a":)" + deep + "}}", "saf: invalid reply: not a JSON object"},
      {200, R"({"Code":0,"Data":{"a":)" + edge + "}}", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseReply({c.status, c.body});
    EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
  }
}

TEST(ExecuteRequest, SendsSignedFormAndReadsReply) {
  // Declared before the client, since the transport lambda keeps a reference to it.
  Post seen;
  auto client = Client::New({.region = "cn-shanghai",
                             .access_key_id = "kid",
                             .access_key_secret = "ksecret",
                             .endpoint = "http://127.0.0.1:1/x"},
                            [&](const Post& p) -> std::expected<Reply, lib::Error> {
                              seen = p;
                              return Reply{200, R"({"Code":200,"Data":{"score":1}})"};
                            });
  ASSERT_TRUE(client);
  auto r = (*client)->ExecuteRequest("risk_intelligence", R"({"mobile":"1"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seen.url, "http://127.0.0.1:1/x");
  // The options name no timeout, so the default of 10 seconds has to reach the post.
  EXPECT_EQ(seen.timeout, std::chrono::milliseconds(10000));
  EXPECT_NE(seen.body.find("Action=ExecuteRequest"), std::string::npos);
  EXPECT_NE(seen.body.find("Version=2019-05-21"), std::string::npos);
  // The secret goes into the MAC only and must not show up in the form.
  EXPECT_EQ(seen.body.find("ksecret"), std::string::npos);

  // A transport error has to come back word for word, without the "saf:" prefix that ParseReply
  // puts on its own errors.
  auto failing =
      Client::New({"r", "k", "s", "", {}}, [](const Post&) -> std::expected<Reply, lib::Error> {
        return std::unexpected(lib::Error("Post \"u\": refused"));
      });
  auto e = (*failing)->ExecuteRequest("s", "{}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Post \"u\": refused");
}

}  // namespace
}  // namespace lib::saf
