// The fake ID-card API through the service's HTTP client: the code check and the record.
#include "tests/fakes/idcard/fake_idcard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/cfgcenter/http.h"

namespace tests::fakes::idcard {
namespace {

// Leaves the Authorization header out when auth is empty. A transport failure is recorded as a
// test failure and gives back a default response, so the caller carries on instead of
// dereferencing an error.
shared::cfgcenter::HttpResponse Get(const std::string& url, const std::string& auth) {
  shared::cfgcenter::HttpRequest request;
  request.url = url;
  if (!auth.empty()) request.headers["Authorization"] = auth;
  request.timeout_ms = 30000;
  auto r = shared::cfgcenter::HttpDo(request);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : shared::cfgcenter::HttpResponse{};
}

TEST(FakeIdcardTest, ChecksTheCodeAndRecordsEveryRequest) {
  Options options;
  options.appcode = "code-1";
  // The initialisers follow Answer's field order: reply, sex, birthday, addr_code, msg.
  options.script["110101199003074514"] = Answer{Reply::kMismatch, "", "", "", "不匹配"};
  FakeIdcard fake(options);
  const std::string base = fake.URL() + "/idCardCert?idCard=";
  auto refused = Get(base + "110101199003074514&name=a", "APPCODE other");
  EXPECT_EQ(refused.status, 401);
  auto mismatch = Get(base + "110101199003074514&name=a", "APPCODE code-1");
  EXPECT_EQ(nlohmann::json::parse(mismatch.body)["msg"], "不匹配");
  // In 440304198506123613 the first 6 characters are the address code and the next 8, 19850612,
  // the birthday. The name mixes percent escapes with a "+", which must decode to a space.
  auto verified = Get(base + "440304198506123613&name=%E5%BC%A0+%E4%B8%89", "APPCODE code-1");
  auto body = nlohmann::json::parse(verified.body);
  EXPECT_EQ(body["status"], "01");
  EXPECT_EQ(body["name"], "张 三");
  EXPECT_EQ(body["addrCode"], "440304");
  EXPECT_EQ(body["birthday"], "19850612");
  // The refused request counts too.
  EXPECT_EQ(fake.Count(), 3u);
  auto list = nlohmann::json::parse(Get(fake.URL() + "/requests", "").body);
  // The size is asserted because the lines below index the list; /requests does not record itself.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["authorization"], "APPCODE other");
  EXPECT_EQ(list[2]["name"], "张 三");
}

}  // namespace
}  // namespace tests::fakes::idcard
