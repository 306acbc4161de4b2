// The real-name check on the test MariaDB (the shared table sensitive.realauth, each test under a
// random sensitive-data key so that its rows are its own) and the fake ID-card API.
#include "internal/pkg/funcs/realauth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "internal/pkg/crypto/crypto.h"
#include "tests/fakes/idcard/fake_idcard.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb.h"

namespace kovo::funcs {
namespace {

using tests::fakes::idcard::Answer;
using tests::fakes::idcard::FakeIdcard;
using tests::fakes::idcard::Reply;
using tests::support::TestDatabase;

// An 18-character number from its first 17 digits and the right check character.
std::string WithCheck(const std::string& body17) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kCheck[] = "10X98765432";
  int sum = 0;
  // For "11010119900307451" the weighted sum is 206, and 206 % 11 is 8, which picks '4' and
  // completes the number as 110101199003074514.
  for (int i = 0; i < 17; ++i) sum += (body17[i] - '0') * kWeights[i];
  return body17 + kCheck[sum % 11];
}

std::string RandomKey() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::string key;
  // realNameAuth accepts exactly 32 characters. sizeof counts the closing NUL, so 1 is taken off
  // to draw from the 62 visible characters only.
  for (int i = 0; i < 32; ++i) key.push_back(kChars[gen() % (sizeof kChars - 1)]);
  return key;
}

// Gives each test a database connection, the fake API and settings of its own. Check records the
// ciphertext of every number it is given, and TearDown deletes those rows from the shared table. A
// test that calls RealAuthWith directly and stores a row must record the ciphertext itself.
class RealAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::support::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::support::kNoServer;
    auto fixture = TestDatabase::Create(*server, {tests::support::FixturePath("schema.sql")});
    ASSERT_TRUE(fixture) << fixture.error().text();
    fixture_ = std::move(*fixture);
    settings_.sensitive_key = RandomKey();
    // Tests start with the outside check off although the fake's address is set; WithAPI turns it
    // on.
    settings_.appcode = "";
    settings_.api_url = fake_.URL();
    settings_.timeout_seconds = 10;
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp as well, when there is no database
    // to clear.
    if (!fixture_) return;
    for (const auto& enc : encrypted_) {
      (void)fixture_->db().Exec("DELETE FROM sensitive.realauth WHERE idcard=?", {enc});
    }
  }
  void WithAPI() { settings_.appcode = "fake-appcode"; }

  std::string Check(const std::string& idcard, const std::string& name) {
    // Recorded before the check runs, so the row is deleted even if a later assertion ends the
    // test.
    encrypted_.push_back(Enc(idcard));
    return RealAuthWith(&fixture_->db(), settings_, idcard, name);
  }
  // Encrypts under the current key, so a test that changed settings_.sensitive_key midway would no
  // longer find or delete its earlier rows.
  std::string Enc(const std::string& text) const {
    return crypto::AesEncryptStr(text, settings_.sensitive_key).first;
  }
  // The stored row of `idcard` as "id realname-matches verify sex region birthday", or "none".
  std::string Stored(const std::string& idcard, const std::string& name) {
    auto row = fixture_->db().SelectOne(
        "SELECT id,realname,verify,sex,region,birthday FROM sensitive.realauth WHERE idcard=?",
        {Enc(idcard)});
    EXPECT_TRUE(row) << row.error().text();
    if (!row || row->empty()) return "none";
    // Reads for example as "7 name 1 1 440304 19850612". The name is compared in encrypted form,
    // so "other" means that the row holds a different name from the one asked about.
    return row->Get("id") + " " + (row->Get("realname") == Enc(name) ? "name" : "other") + " " +
           row->Get("verify") + " " + row->Get("sex") + " " + row->Get("region") + " " +
           row->Get("birthday");
  }
  int64_t Rows(const std::string& idcard) {
    auto row = fixture_->db().SelectOne(
        "SELECT COUNT(*) AS n FROM sensitive.realauth WHERE idcard=?", {Enc(idcard)});
    EXPECT_TRUE(row) << row.error().text();
    // -1 for a failed query, so that it cannot pass for an expected count of 0.
    return row ? row->GetInt64("n") : -1;
  }
  static nlohmann::json J(const std::string& text) {
    // Text that is not JSON gives a discarded value instead of an exception, and the comparisons
    // on it then fail.
    return nlohmann::json::parse(text, nullptr, false);
  }

  FakeIdcard fake_;
  std::unique_ptr<TestDatabase> fixture_;
  RealAuthSettings settings_;
  std::vector<std::string> encrypted_;
};

TEST_F(RealAuthTest, RefusedInputNeverReachesTheAPI) {
  // The API has to be on, otherwise the count of 0 requests at the end would prove nothing.
  WithAPI();
  const std::string good = WithCheck("11010119900307451");
  std::string wrong_check = good;
  // Puts in a character that surely differs from the right one: '4' becomes '0', and '0' becomes
  // '1'.
  wrong_check.back() = wrong_check.back() == '0' ? '1' : '0';
  struct Case {
    const char* rule;
    std::string idcard, name, want;
  };
  // Each number breaks one rule where possible: the unknown province carries a right check
  // character, and the NUL case keeps the length of 18 (10 + 1 + 7). The two name cases use the
  // good number, so only the name can be refused.
  const Case cases[] = {
      {"17 characters", good.substr(0, 17), "张三", kIdcardFormatError},
      {"a wrong check character", wrong_check, "张三", kIdcardFormatError},
      {"letters", "11010119900307ABCD", "张三", kIdcardFormatError},
      {"10,000 characters", std::string(10000, '1'), "张三", kIdcardFormatError},
      {"a NUL byte", good.substr(0, 10) + std::string(1, '\0') + good.substr(11), "张三",
       kIdcardFormatError},
      {"an unknown province", WithCheck("99010119900307451"), "张三", kIdcardFormatError},
      {"an empty number", "", "张三", kIdcardFormatError},
      {"an empty name", good, "", kRealnameEmpty},
      {"blanks only", good, " \t\r\n  ", kRealnameEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Check(c.idcard, c.name), c.want);
  }
  EXPECT_EQ(fake_.Count(), 0u);
  EXPECT_EQ(Rows(good), 0);
}

TEST_F(RealAuthTest, WithoutAPICodeTheNumberItselfIsStored) {
  tests::support::LogCapture log;
  const std::string idcard = WithCheck("11010119900307452");  // sequence digit 2: female
  auto first = Check(idcard, "李四");
  // The id is assigned by the database, so it is read back from the row to build the exact texts
  // expected below.
  const std::string id = Stored(idcard, "李四").substr(0, Stored(idcard, "李四").find(' '));
  // The birthday has the RFC 3339 form because this answer is built from the number, not from the
  // row. The +08:00 ties the test to a process running in that time zone.
  EXPECT_EQ(first, R"({"birthday":"1990-03-07T00:00:00+08:00","id":)" + id +
                       R"(,"msg":"ok","region":"110101","sex":0,"status":0,"verify":false,)"
                       R"("viadb":true})");
  EXPECT_EQ(Stored(idcard, "李四"), id + " name 0 0 110101 1990-03-07");
  // The same check again is answered from the row, so the birthday is now the plain stored date.
  EXPECT_EQ(Check(idcard, "李四"),
            R"({"birthday":"1990-03-07","id":)" + id +
                R"(,"msg":"ok","region":"110101","sex":0,"status":0,"verify":false,"viadb":true})");
  // Another name for the number is answered from the row, not verified, and changes nothing.
  auto other = J(Check(idcard, "王五"));
  EXPECT_EQ(other["verify"], false);
  EXPECT_EQ(other["viadb"], true);
  EXPECT_EQ(Stored(idcard, "李四"), id + " name 0 0 110101 1990-03-07");
  EXPECT_EQ(fake_.Count(), 0u);
  // A 15-digit number passes and is stored with its widened birth date; odd digit: male.
  auto fifteen = J(Check("110101900307453", "赵六"));
  EXPECT_EQ(fifteen["status"], 0);
  EXPECT_EQ(fifteen["sex"], 1);
  EXPECT_EQ(fifteen["birthday"], "1990-03-07T00:00:00+08:00");
  // Neither the number nor the names may show up in a log, whichever path answered.
  for (const std::string& secret : {idcard, std::string("李四"), std::string("王五")}) {
    EXPECT_FALSE(log.Contains(secret)) << log.Text();
  }
}

TEST_F(RealAuthTest, LowerAndUpperCheckXAreTwoNumbers) {
  std::string upper;
  // Tries sequence numbers until the check character comes out as 'X', which happens for about one
  // in eleven.
  for (int seq = 0; seq < 1000 && upper.empty(); ++seq) {
    // Pads to three digits: 7 gives "1007", and without its first character "007".
    const std::string digits = std::to_string(1000 + seq).substr(1);
    const std::string n = WithCheck("11010119900307" + digits);
    if (n.back() == 'X') upper = n;
  }
  ASSERT_FALSE(upper.empty());
  std::string lower = upper;
  lower.back() = 'x';
  auto a = J(Check(upper, "甲"));
  auto b = J(Check(lower, "甲"));
  EXPECT_EQ(a["status"], 0);
  EXPECT_EQ(b["status"], 0);
  // The letter's case is part of the encrypted text, so the two ciphertexts differ and each number
  // gets a row of its own.
  EXPECT_NE(a["id"], b["id"]);
}

TEST_F(RealAuthTest, TheAPIVerifiesAndTheRowAnswersLater) {
  WithAPI();
  tests::support::LogCapture log;
  const std::string idcard = WithCheck("44030419850612361");
  // The blank, "&" and "=" would split or change the query if they were sent unescaped.
  const std::string name = "陈 小明&x=1";
  auto first = J(Check(idcard, name));
  ASSERT_EQ(fake_.Count(), 1u);
  auto req = fake_.Requests()[0];
  EXPECT_EQ(req.authorization, "APPCODE fake-appcode");
  EXPECT_EQ(req.idcard, idcard);
  EXPECT_EQ(req.name, name);
  // Checks the raw target too, since the decoded name alone would not show which escaping was
  // used: the blank is "+", "&" is "%26" and "=" is "%3D".
  EXPECT_NE(req.target.find("name=%E9%99%88+%E5%B0%8F%E6%98%8E%26x%3D1"), std::string::npos)
      << req.target;
  EXPECT_EQ(first["status"], 0);
  EXPECT_EQ(first["verify"], true);
  EXPECT_EQ(first["sex"], 1);
  EXPECT_EQ(first["region"], "440304");
  // The API's text is stored and answered as it came, without being turned into a date form.
  EXPECT_EQ(first["birthday"], "19850612");
  // "viadb" is missing from an answer that came from the API; it appears in the second check
  // below, which the row answers.
  EXPECT_FALSE(first.contains("viadb"));
  const std::string id = first["id"].dump();
  EXPECT_EQ(Stored(idcard, name), id + " name 1 1 440304 19850612");
  // A verified row with the same name makes no request.
  auto second = J(Check(idcard, name));
  EXPECT_EQ(fake_.Count(), 1u);
  EXPECT_EQ(second["viadb"], true);
  EXPECT_EQ(second["verify"], true);
  EXPECT_EQ(second["id"].dump(), id);
  // Another name goes to the API with the row's id; its "01" stores the new name.
  auto renamed = J(Check(idcard, "陈大明"));
  EXPECT_EQ(fake_.Count(), 2u);
  EXPECT_EQ(renamed["verify"], true);
  EXPECT_EQ(renamed["id"].dump(), id);
  EXPECT_EQ(Stored(idcard, "陈大明"), id + " name 1 1 440304 19850612");
  // The new name replaced the old one in the same row instead of adding a second.
  EXPECT_EQ(Rows(idcard), 1);
  for (const std::string& secret : {idcard, name, std::string("fake-appcode")}) {
    EXPECT_FALSE(log.Contains(secret)) << log.Text();
  }
}

TEST_F(RealAuthTest, AnUnverifiedRowIsSentToTheAPI) {
  const std::string idcard = WithCheck("32010219771203123");
  // Made while the API is off, so the number gets an unverified row for the API to take over.
  auto stored = J(Check(idcard, "周七"));
  ASSERT_EQ(stored["verify"], false);
  WithAPI();
  fake_.Script(idcard, Answer{Reply::kVerified, "女", "1977-12-03", "320102", ""});
  auto verified = J(Check(idcard, "周七"));
  EXPECT_EQ(fake_.Count(), 1u);
  EXPECT_EQ(verified["verify"], true);
  EXPECT_EQ(verified["id"], stored["id"]);
  // The API's data replaces what was read from the number: the sequence 123 had stored sex 1, and
  // the scripted "女" turns it into 0.
  EXPECT_EQ(Stored(idcard, "周七"), stored["id"].dump() + " name 1 0 320102 1977-12-03");
}

TEST_F(RealAuthTest, TheAPIsSexTexts) {
  WithAPI();
  const std::pair<const char*, int> cases[] = {{"男", 1}, {"女", 0}, {"未知", -1}, {"", -1}};
  // Each case takes a new number, 14 digits plus three from seq; a repeated one would be answered
  // from the row of the case before.
  int seq = 100;
  for (const auto& [sex, want] : cases) {
    SCOPED_TRACE(sex);
    const std::string idcard = WithCheck("51010419920101" + std::to_string(seq++));
    fake_.Script(idcard, Answer{Reply::kVerified, sex, "", "", ""});
    auto r = J(Check(idcard, "孙八"));
    EXPECT_EQ(r["sex"], want);
    // The text after the id is compared. Region and birthday were scripted empty, and the fake's
    // reply carries those of the number, 510104 and 19920101.
    EXPECT_EQ(Stored(idcard, "孙八").substr(Stored(idcard, "孙八").find(' ') + 1),
              "name 1 " + std::to_string(want) + " 510104 19920101");
  }
}

TEST_F(RealAuthTest, FailedRequestsWriteNothing) {
  WithAPI();
  // Keeps the stalled reply from holding the test for the fixture's 10 seconds.
  settings_.timeout_seconds = 1;
  struct Case {
    Reply reply;
    std::string want_prefix;
  };
  const Case cases[] = {
      {Reply::kMismatch, "不一致"},
      {Reply::kNotJSON,
       "unmarshal body error: invalid character '<' looking for beginning of value"},
      {Reply::kNumericStatus,
       "unmarshal body error: json: cannot unmarshal number into Go struct field "
       "RealAuthAPIResult.status of type string"},
      {Reply::kServerError, "服务器繁忙"},
      {Reply::kDeep, "unmarshal body error: exceeded max depth"},
      {Reply::kHuge, "get response error: "},
      {Reply::kStall, "get response error: "},
      // The reply came and its body was cut off: the body's read failed.
      {Reply::kCut, "read response error: unexpected EOF"},
  };
  int seq = 200;
  for (const Case& c : cases) {
    const std::string idcard = WithCheck("33010619880808" + std::to_string(seq++));
    SCOPED_TRACE(c.want_prefix);
    // The last text is the message of a mismatch; replies that fail to decode or to arrive are
    // told apart by the error text in front.
    fake_.Script(idcard, Answer{c.reply, "男", "", "", "不一致"});
    const std::string text = Check(idcard, "吴九");
    auto r = J(text);
    EXPECT_EQ(r["status"], 1) << text;
    const std::string msg = r["msg"].get<std::string>();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    // The request's URL holds the number, so a transport error that quoted it in full would show
    // up here.
    EXPECT_EQ(msg.find(idcard), std::string::npos) << msg;
    EXPECT_EQ(Rows(idcard), 0);
  }
  // Also an unverified row stays as it was.
  settings_.appcode = "";
  // The sequence 123 is odd, so the row stored without the API has sex 1. The refused check
  // afterwards must leave it at "name 0 1", the date still in its dashed form.
  const std::string idcard = WithCheck("33010619880809123");
  auto stored = J(Check(idcard, "吴九"));
  WithAPI();
  fake_.Script(idcard, Answer{Reply::kMismatch, "", "", "", "不一致"});
  EXPECT_EQ(J(Check(idcard, "吴九"))["msg"], "不一致");
  EXPECT_EQ(Stored(idcard, "吴九"), stored["id"].dump() + " name 0 1 330106 1988-08-09");
}

TEST_F(RealAuthTest, SettingsAndDatabaseRefusals) {
  const std::string idcard = WithCheck("11010519800101123");
  struct Case {
    const char* rule;
    std::string key, appcode, url, want_msg;
  };
  // The short key has 16 characters where 32 are required. The last case has a good key, so it
  // gets as far as the API call and fails on the empty address.
  const Case cases[] = {
      {"no key", "", "", "", "sensitive_key not configured"},
      {"a short key", "0123456789abcdef", "", "", "sensitive_key not configured"},
      {"an API code without an address", settings_.sensitive_key, "code", "",
       "create request error: realauth_api_url not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Works on a copy, so the fixture's key stays in force for the checks further down.
    RealAuthSettings s = settings_;
    s.sensitive_key = c.key;
    s.appcode = c.appcode;
    s.api_url = c.url;
    auto r = J(RealAuthWith(&fixture_->db(), s, idcard, "钱一"));
    EXPECT_EQ(r["status"], 1);
    EXPECT_EQ(r["msg"], c.want_msg);
  }
  // A name too long for its column is the database's refusal, not a cut row.
  auto r = J(Check(idcard, std::string(1 << 20, 'n')));
  EXPECT_EQ(r["status"], 1);
  EXPECT_NE(r["msg"].get<std::string>().find("Data too long"), std::string::npos) << r["msg"];
  EXPECT_EQ(Rows(idcard), 0);
  // Emoji are stored and found as any text.
  auto emoji = J(Check(idcard, "钱😀一"));
  EXPECT_EQ(emoji["status"], 0);
  EXPECT_EQ(J(Check(idcard, "钱😀一"))["id"], emoji["id"]);
  // The case with an API code and no address was refused before any request was made.
  EXPECT_EQ(fake_.Count(), 0u);
}

TEST_F(RealAuthTest, ConcurrentFirstChecksShareOneRow) {
  for (bool api : {false, true}) {
    SCOPED_TRACE(api ? "with the API" : "without the API");
    settings_.appcode = api ? "fake-appcode" : "";
    // A second number for the round with the API, so that it too starts without a row.
    const std::string idcard = WithCheck(api ? "12010119700101123" : "12010119700101124");
    // Recorded once here, because calling Check from the threads would grow encrypted_ from
    // several of them at a time.
    encrypted_.push_back(Enc(idcard));
    constexpr int kCallers = 8;
    std::vector<std::string> answers(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      // The answers are sized beforehand and each thread writes only its own element, so no lock
      // is needed; settings_ is only read.
      threads.emplace_back(
          [&, i] { answers[i] = RealAuthWith(&fixture_->db(), settings_, idcard, "郑二"); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Rows(idcard), 1);
    const std::string stored = Stored(idcard, "郑二");
    const std::string id = stored.substr(0, stored.find(' '));
    for (const std::string& a : answers) {
      auto r = J(a);
      EXPECT_EQ(r["status"], 0) << a;
      // A caller whose insert affected no row has to read the id of the row that was there first,
      // so the ids agree.
      EXPECT_EQ(r["id"].dump(), id) << a;
    }
    // Skips the id and takes six characters, "name 1" or "name 0". With the API, whoever loses the
    // insert updates the winner's row, so it ends up verified either way.
    EXPECT_EQ(stored.substr(stored.find(' ') + 1, 6), api ? "name 1" : "name 0");
  }
}

}  // namespace
}  // namespace kovo::funcs
