/*
 * Exercises the helpers that other tests wait and observe with: bounded polling, event counts, and
 * the capture of log lines and of a file descriptor. Where another thread produces the event, the
 * test first waits for it through the helper and then joins the thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "shared/xlog/xlog.h"
#include "tests/support/event_counts.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tests::support {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, EndsOnTheEventOrAtTheBound) {
  EXPECT_TRUE(WaitUntil([] { return true; }, 0ms));
  EXPECT_FALSE(WaitUntil([] { return false; }, 0ms));
  int calls = 0;
  // The predicate is never true, since the first call already makes the counter 1, so this wait
  // has to run to its 20 ms bound.
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 20ms));
  EXPECT_GE(calls, 2);  // polled, then checked once more at the deadline

  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
  setter.join();
}

TEST(EventCounts, CountsWaitsAndSumsByPrefix) {
  EventCounts events;
  EXPECT_EQ(events.Count("GET /a"), 0);
  EXPECT_FALSE(events.WaitFor("GET /a", 1, 0ms));
  std::thread server([&] {
    for (int i = 0; i < 3; ++i) events.Add("GET /a");
    events.Add("GET /b", 2);
    events.Add("PUT /a");
  });
  ASSERT_TRUE(events.WaitFor("GET /a", 3));
  ASSERT_TRUE(events.WaitFor("PUT /a", 1));
  server.join();
  // After the join nothing more can come: the counts are final.
  EXPECT_EQ(events.Count("GET /a"), 3);
  // Three from "GET /a" plus two from "GET /b"; "PUT /a" does not match the prefix.
  EXPECT_EQ(events.CountPrefix("GET "), 5);
  EXPECT_EQ(events.CountPrefix("GET /a"), 3);
  EXPECT_EQ(events.CountPrefix("POST"), 0);
  EXPECT_EQ(events.Snapshot(),
            (std::map<std::string, int64_t>{{"GET /a", 3}, {"GET /b", 2}, {"PUT /a", 1}}));
  events.Reset();
  EXPECT_EQ(events.Count("GET /a"), 0);
}

TEST(LogCapture, TakesTheLoggerLinesAndGivesTheOutputBack) {
  // Read before any capture begins, because the inner one ends with the level set to debug and
  // must put this value back.
  const auto level = shared::xlog::GetLevel();
  {
    // The captures are nested to show that the end of the inner one hands output back to the outer
    // one.
    LogCapture outer;
    {
      LogCapture log;
      shared::xlog::SetLevel(shared::xlog::Level::kDebug);
      std::thread writer([] { shared::xlog::Infof("from %s", "another thread"); });
      ASSERT_TRUE(log.WaitFor("from another thread"));
      writer.join();
      ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
      EXPECT_NE(log.Lines()[0].find("\"msg\":\"from another thread\""), std::string::npos);
    }
    EXPECT_EQ(shared::xlog::GetLevel(), level);
    shared::xlog::Warnf("after the inner capture");
    EXPECT_TRUE(outer.Contains("after the inner capture")) << outer.Text();
    EXPECT_FALSE(outer.Contains("another thread")) << outer.Text();
  }
}

TEST(OutputCapture, TakesWhatIsWrittenToTheDescriptor) {
  {
    OutputCapture out(1);
    std::printf("buffered ");
    ASSERT_EQ(write(1, "raw\n", 4), 4);  // C stdio text stays buffered until a flush
    std::fflush(stdout);
    EXPECT_EQ(out.Text(), "raw\nbuffered ");
    // Text after the last newline counts as a line too.
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"raw", "buffered "}));
  }
}

}  // namespace
}  // namespace tests::support
