// The fake log service over a long run: with a window it keeps the latest records of each
// logstore and no more, while every batch still reaches on_batch (the dump on disk) and GetLogs
// answers from what is kept.
#include "tests/fakes/sls/fake_log_service.h"

#include <gtest/gtest.h>

#include "lib/sls/client.h"

namespace tests::fakes::sls {
namespace {

lib::sls::GetLogsRequest Everything(std::string topic = "", std::string query = "") {
  lib::sls::GetLogsRequest r;
  r.topic = std::move(topic);
  r.to = int64_t{1} << 30;
  r.query = std::move(query);
  return r;
}

TEST(FakeLogServiceWindow, KeepsTheLatestRecordsAndHandsOnEveryBatch) {
  Options options;
  options.max_records = 5;
  size_t handed_on = 0;
  options.on_batch = [&](const Batch& b) { handed_on += b.logs.size(); };
  FakeLogService service(options);
  service.AddLoginRecord(1000, "5001", "10001");
  ASSERT_TRUE(service.Start().has_value());
  lib::sls::ClientOptions client_options;
  client_options.project = "p";
  client_options.endpoint = service.endpoint();
  client_options.access_key_id = options.access_key_id;
  client_options.access_key_secret = options.access_key_secret;
  lib::sls::Client client(client_options);
  for (int i = 0; i < 30; ++i) {
    lib::sls::LogGroup group;
    group.topic = "t";
    group.logs.push_back(
        lib::sls::Log{static_cast<uint32_t>(2000 + i), {{"n", std::to_string(i)}}});
    if (i % 2 == 0) group.logs.push_back(lib::sls::Log{1, {{"n", "early"}}});
    ASSERT_TRUE(client.PutLogs(i % 2 ? "login" : "calls", group).has_value()) << i;
  }
  EXPECT_EQ(handed_on, 45u);
  EXPECT_EQ(service.accepted_records(), 45);
  // The batches kept hold no more records than the window, however they were cut: the latest
  // three (1 + 2 + 1 records), a fourth would make six.
  size_t kept = 0;
  for (const Batch& b : service.batches()) kept += b.logs.size();
  EXPECT_EQ(kept, 4u);
  // Each logstore answers its latest five; the seeded login record stays besides them.
  auto calls = client.GetLogs("calls", Everything("t"));
  ASSERT_TRUE(calls.has_value());
  ASSERT_EQ(calls->size(), 5u);
  std::vector<std::string> numbered;
  for (const auto& r : *calls) {
    if (r.at("n") != "early") numbered.push_back(r.at("n"));
  }
  EXPECT_EQ(numbered, (std::vector<std::string>{"26", "28"}));
  auto logins = client.GetLogs(
      "login", Everything("", "hall_id=5001|SELECT DISTINCT userid ORDER BY userid ASC"));
  ASSERT_TRUE(logins.has_value());
  ASSERT_EQ(logins->size(), 1u);
  EXPECT_EQ(logins->front().at("userid"), "10001");
  auto all_logins = client.GetLogs("login", Everything());
  ASSERT_TRUE(all_logins.has_value());
  EXPECT_EQ(all_logins->size(), 6u);
  EXPECT_LE(service.queries().size(), 5u);
}

}  // namespace
}  // namespace tests::fakes::sls
