#include "lib/hprose/poll_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace lib::hprose {
namespace {

using std::chrono::microseconds;

TEST(PollWindow, FollowsTheGapsBeforeEvents) {
  struct Case {
    const char* rule;
    std::vector<microseconds> gaps;  // one after another, from a fresh window
    microseconds want;               // the look after the last gap
  };
  const microseconds kLong{1000000};
  const Case cases[] = {
      {"a fresh loop sleeps at once", {}, microseconds(0)},
      {"one short gap opens the window", {microseconds(20)}, PollWindow::kFirst},
      {"short gaps double it",
       {microseconds(20), microseconds(1), microseconds(30)},
       PollWindow::kFirst * 4},
      {"up to the most", std::vector<microseconds>(10, microseconds(10)), PollWindow::kMost},
      {"a gap of exactly the most still counts as short", {PollWindow::kMost}, PollWindow::kFirst},
      {"a long gap halves it",
       {microseconds(1), microseconds(1), microseconds(1), kLong},
       PollWindow::kFirst * 2},
      {"a gap just over the most counts as long",
       {microseconds(1), microseconds(1), PollWindow::kMost + microseconds(1)},
       PollWindow::kFirst},
      // An idle loop: from the widest window, a few long gaps and it sleeps at once again.
      {"idle connections close it within five long gaps",
       {microseconds(1), microseconds(1), microseconds(1), microseconds(1), microseconds(1), kLong,
        kLong, kLong, kLong, kLong},
       microseconds(0)},
      {"long gaps keep a closed window closed", {kLong, kLong}, microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    PollWindow w;
    for (microseconds g : c.gaps) w.After(g);
    EXPECT_EQ(w.look(), c.want);
  }
}

}  // namespace
}  // namespace lib::hprose
