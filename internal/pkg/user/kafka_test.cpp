/*
 * Checks the Kafka writers against a mock cluster and, where there is no producer or a delivery
 * fails, against the captured log. The cluster tests write, call Close and only then look at the
 * outcome, because Close flushes the queue. Expected JSON is spelled out as literal text, so a
 * change in key order, escaping or the handling of empty fields makes a test fail.
 */
#include "internal/pkg/user/kafka.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "pkg/kafka/testing/mock_cluster_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::user {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

using kafka::testutil::MockCluster;

// Cuts to milliseconds, the unit of Kafka's message stamps. Bounds and stamp are cut alike, so a
// write within the same millisecond as a bound still compares correctly.
int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A ban of a user with a Chinese name whose cause holds the characters the encoder escapes.
Kovo BanEvent() {
  Kovo k;
  k.Event = "BanAccount";
  k.Time = "2024-03-01 12:30:45";
  k.UserID = 1001;
  k.Username = "张三";
  k.UserFrom = 3;
  k.State = 2;
  k.Expire = "2024-04-01 00:00:00";
  k.Cause = "<script>&\u2028\xff";
  // Set only to prove that it is dropped: the expected JSON has an empty password.
  k.Password = "never written";
  return k;
}

constexpr char kBanEventJSON[] =
    R"({"event":"BanAccount","time":"2024-03-01 12:30:45","userid":1001,"oldid":0,"newid":0,)"
    R"("password":"","devcode":"","expire":"2024-04-01 00:00:00",)"
    R"("cause":"\u003cscript\u003e\u0026\u2028\ufffd","oldusername":"","username":"张三",)"
    R"("openid":"","unionid":"","avatarimg":"","avatarid":0,"userfrom":3,"app_id":0,)"
    R"("channel_id":0,"state":2})";

TEST(KafkaWriter, EventsReachTheBrokerAsGoldenJSON) {
  MockCluster cluster({"dorvik"});
  KafkaWriter writer(cluster.MakeProducer(), [] { return std::string("dorvik"); });
  Kovo move;
  move.Event = "EditUserID";
  move.Time = "2024-03-01 12:30:46";
  move.OldID = 5;
  move.NewID = 6;
  // `before` and `after` bracket the stamp, which WriteKafkaDorvik takes from the clock itself.
  const auto before = Clock::now();
  writer.WriteKafkaDorvik(BanEvent());
  writer.WriteKafkaDorvik(move);
  writer.Close();
  const auto after = Clock::now();
  auto got = cluster.Consume("dorvik", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "dorvik");
  EXPECT_EQ(got[0].value, kBanEventJSON);
  EXPECT_EQ(lib::gojson::Marshal(BanEvent()), kBanEventJSON);  // the generic form agrees
  EXPECT_EQ(got[0].key, std::nullopt);
  // The message stamp is the moment of writing, not the record's Time, which is a fixed text here.
  EXPECT_GE(got[0].timestamp_ms, Millis(before));
  EXPECT_LE(got[0].timestamp_ms, Millis(after));
  // Fields that were never set still appear, as empty texts and zeros.
  EXPECT_EQ(got[1].value,
            R"({"event":"EditUserID","time":"2024-03-01 12:30:46","userid":0,"oldid":5,)"
            R"("newid":6,"password":"","devcode":"","expire":"","cause":"","oldusername":"",)"
            R"("username":"","openid":"","unionid":"","avatarimg":"","avatarid":0,)"
            R"("userfrom":0,"app_id":0,"channel_id":0,"state":0})");
}

TEST(KafkaWriter, LogAndRawWritersKeepTheirStampsAndTexts) {
  MockCluster cluster({"prop", "raw"});
  KafkaWriter writer(cluster.MakeProducer(), [] { return std::string("dorvik"); });
  // The odd 123 milliseconds show that the stamp is not cut to whole seconds.
  const auto stamp = Clock::time_point(1700000000123ms);
  auto ok = writer.WriteKafkaLog(
      "prop", {{"zz", "1"}, {"aa", "<b>&"}, {"mm", "\u2028"}, {"bad", "\xc3"}}, stamp);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // Holds the kinds of characters that the JSON writer escapes, to show that this path leaves them
  // alone. The extra millisecond makes its stamp differ from the first message's, giving
  // 1700000000124.
  writer.WriteKafka("raw", "as is: <&> \u2028 \xff", stamp + 1ms);
  writer.Close();
  auto prop = cluster.Consume("prop", 1);
  ASSERT_EQ(prop.size(), 1u);
  EXPECT_EQ(prop[0].value, R"({"aa":"\u003cb\u003e\u0026","bad":"\ufffd","mm":"\u2028","zz":"1"})");
  EXPECT_EQ(prop[0].timestamp_ms, 1700000000123);
  EXPECT_EQ(prop[0].key, std::nullopt);
  auto raw = cluster.Consume("raw", 1);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].value, "as is: <&> \u2028 \xff");
  EXPECT_EQ(raw[0].timestamp_ms, 1700000000124);
  EXPECT_EQ(raw[0].key, std::nullopt);
}

TEST(KafkaWriter, WithoutAProducer) {
  tests::support::LogCapture log;
  KafkaWriter writer(nullptr, [] { return std::string("dorvik"); });
  auto r = writer.WriteKafkaLog("prop", {{"a", "1"}}, Clock::now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), lib::Error("kafka not initialization"));
  // Must be checked before the next two writes, which do log.
  EXPECT_EQ(log.Text(), "");  // nothing logged
  writer.WriteKafka("raw", "v<1>", Clock::now());
  Kovo k;
  k.Event = "CloseUserID";
  k.Time = "2024-03-01 12:30:45";
  k.UserID = 7;
  writer.WriteKafkaDorvik(k);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos) << lines[0];
  // The log keeps < and > as they are, unlike the event JSON.
  EXPECT_NE(lines[0].find("\"msg\":\"failed not init. topic: raw, val: v<1>\""), std::string::npos)
      << lines[0];
  // Goes through GoArg, the same path as the writer's error line, so the text can be looked for in
  // the log below.
  const std::string want_record = lib::gofmt::Sprintf("%+v", k);
  EXPECT_EQ(want_record,
            "{Event:CloseUserID Time:2024-03-01 12:30:45 UserID:7 OldID:0 NewID:0 Password: "
            "DevCode: Expire: Cause: OldUsername: Username: Openid: Unionid: AvatarImg: "
            "AvatarID:0 UserFrom:0 AppID:0 ChannelID:0 State:0}");
  EXPECT_NE(lines[1].find("failed not init. [dorvik], val: " + want_record), std::string::npos)
      << lines[1];
}

TEST(KafkaWriter, SendKovoBuildsARecordOnlyWithATopic) {
  MockCluster cluster({"events"});
  std::string topic;
  // Captures `topic` by reference, so the assignment further down acts like a setting changed
  // while the writer is in use.
  KafkaWriter writer(cluster.MakeProducer(), [&] { return topic; });
  int filled = 0;
  auto fill = [&](Kovo& k) {
    ++filled;
    k.UserID = 9;
  };
  // The topic is still empty here, so `fill` must not run.
  writer.SendKovo("UnlinkWechatUnique", fill);
  EXPECT_EQ(filled, 0);
  topic = "events";
  // Taken before the send as a lower bound. The texts can be compared directly because their parts
  // have fixed widths and run from year to second.
  const std::string earliest = KovoTime(Clock::now());
  writer.SendKovo("UnlinkWechatUnique", fill);
  EXPECT_EQ(filled, 1);
  writer.Close();
  auto got = cluster.Consume("events", 1);
  ASSERT_EQ(got.size(), 1u);
  const std::string head = R"({"event":"UnlinkWechatUnique","time":")";
  ASSERT_TRUE(got[0].value.starts_with(head)) << got[0].value;
  // 19 is the length of a time such as "2024-03-01 12:30:45".
  const std::string time = got[0].value.substr(head.size(), 19);
  EXPECT_GE(time, earliest);
  // The pattern starts with the quote that closes the time value, which also proves that userid
  // follows it directly.
  EXPECT_NE(got[0].value.find(R"(","userid":9,"oldid":0,)"), std::string::npos) << got[0].value;
}

TEST(KafkaWriter, FailedDeliveryIsLoggedByTheDrainAndChangesNoAnswer) {
  MockCluster cluster({"prop"});
  tests::support::LogCapture log;
  KafkaWriter writer(cluster.MakeProducer(), [] { return std::string("prop"); });
  // Makes the cluster refuse one produce request (API key 0).
  rd_kafka_mock_push_request_errors(cluster.get(), 0 /* Produce */, 1,
                                    RD_KAFKA_RESP_ERR_INVALID_MSG);
  auto r = writer.WriteKafkaLog("prop", {{"a", "1"}}, Clock::now());
  // The answer is given at queueing, before the broker refuses the message, so it is still a
  // success.
  EXPECT_TRUE(r.has_value());
  writer.Close();
  EXPECT_TRUE(log.WaitFor("kafka: Failed to produce message to topic prop: ")) << log.Text();
}

TEST(KafkaWriter, CloseDeliversEverythingQueuedBeforeIt) {
  MockCluster cluster({"burst"});
  KafkaWriter writer(cluster.MakeProducer(), [] { return std::string("burst"); });
  constexpr int kCount = 500;
  // Each message carries its own index, so a lost, doubled or reordered one shows up in the
  // comparison at the end.
  for (int i = 0; i < kCount; ++i) writer.WriteKafka("burst", std::to_string(i), Clock::now());
  writer.Close();
  writer.Close();  // idempotent
  auto got = cluster.Consume("burst", kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i].value, std::to_string(i));
}

}  // namespace
}  // namespace kovo::user
