#include "shared/utils/progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/log_capture.h"

namespace shared::utils {
namespace {

using namespace std::chrono_literals;

TEST(ProgressBar, LineShowsPercentRateAndTimes) {
  auto bar = NewPGBar(40, "迁移");
  EXPECT_EQ(bar->Name, "迁移 ");
  EXPECT_EQ(bar->Total.Get(), 40);
  EXPECT_EQ(bar->Current->Get(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bar->Line(start), "\r\x1b[36m迁移 [0.00%]  0/40  0/ps  used:0s  surplus:0s\x1b[0m");
  for (int i = 0; i < 5; ++i) bar->Done();
  // Five seconds after the start (at least; the bar was made a moment before `start`).
  EXPECT_EQ(bar->Line(start + 5s),
            "\r\x1b[36m迁移 [12.50%]  5/40  1/ps  used:5s  surplus:35s\x1b[0m");
  EXPECT_EQ(bar->Line(start + 3725s),
            "\r\x1b[36m迁移 [12.50%]  5/40  0/ps  used:1h2m5s  surplus:0s\x1b[0m");
}

TEST(ProgressBar, NamesAndEmptyTotals) {
  auto unnamed = NewPGBar(0);
  EXPECT_EQ(unnamed->Name, "");
  unnamed->Done();
  EXPECT_EQ(unnamed->Line(std::chrono::steady_clock::now()),
            "\r\x1b[36m[0.00%]  1/0  0/ps  used:0s  surplus:0s\x1b[0m");
}

TEST(ProgressBar, ExitWritesALineEndOnlyAfterADrawnLine) {
  {
    tests::support::OutputCapture out(1);
    auto quiet = NewPGBar(3);
    quiet->Exit();
    EXPECT_EQ(out.Text(), "");
  }

  tests::support::OutputCapture capture(1);
  auto bar = NewPGBar(4, "x");
  std::thread runner([&] { bar->Run(); });
  bar->Done();
  bar->Done();
  // The first redraw comes one second after Run starts; each redraw overwrites the line. The
  // second one shows that the first has finished, so Exit knows a line was drawn.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    const std::string text = capture.Text();
    return std::count(text.begin(), text.end(), '\r') >= 2;
  }));
  bar->Exit();
  runner.join();
  const std::string out = capture.Text();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line end, after the last redraw
  size_t redraws = 0;
  for (size_t pos = out.find('\r'); pos != std::string::npos; pos = out.find('\r', pos + 1)) {
    ++redraws;
    const std::string_view prefix = "\r\x1b[36mx [50.00%]  2/4  ";
    EXPECT_EQ(out.compare(pos, prefix.size(), prefix), 0) << out;
  }
  EXPECT_GE(redraws, 2u);
  // At least a second has passed at the first redraw (more on a busy machine).
  EXPECT_EQ(out.find("used:0s"), std::string::npos) << out;
}

TEST(ProgressBar, NewAndRunStopsOnExit) {
  auto bar = NewAndRunPGBar(10);
  bar->Exit();  // the redraw task ends without drawing
  EXPECT_EQ(bar->Current->Get(), 0);
}

}  // namespace
}  // namespace shared::utils
