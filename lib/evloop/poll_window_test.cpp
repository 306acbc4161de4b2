#include "lib/evloop/poll_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace lib::evloop {
namespace {

using std::chrono::microseconds;

TEST(PollWindow, FollowsTheGapsBeforeEvents) {
  struct Wake {
    microseconds gap;
    int events = 1;
    bool pipelined = false;
  };
  struct Case {
    const char* rule;
    std::vector<Wake> wakes;  // one after another, from a fresh window
    microseconds want;        // the look after the last wake
  };
  const microseconds kLong{1000000};
  const Wake kShort{microseconds(20)};
  const std::vector<Wake> kWidest(10, kShort);  // opens the window all the way
  auto then = [](std::vector<Wake> first, std::vector<Wake> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const Case cases[] = {
      {"a fresh loop sleeps at once", {}, microseconds(0)},
      {"one short gap opens the window", {kShort}, PollWindow::kFirst},
      {"short gaps double it",
       {kShort, {microseconds(1)}, {microseconds(30)}},
       PollWindow::kFirst * 4},
      {"up to the most", kWidest, PollWindow::kMost},
      {"a gap of exactly the most still counts as short",
       {{PollWindow::kMost}},
       PollWindow::kFirst},
      {"a long gap halves it", {kShort, kShort, kShort, {kLong}}, PollWindow::kFirst * 2},
      {"a gap just over the most counts as long",
       {kShort, kShort, {PollWindow::kMost + microseconds(1)}},
       PollWindow::kFirst},
      {"idle connections close it within four long gaps",
       then(kWidest, {{kLong}, {kLong}, {kLong}, {kLong}}), microseconds(0)},
      {"long gaps keep a closed window closed", {{kLong}, {kLong}}, microseconds(0)},
      // Many callers at once: the wakes bring several events and the loop does not look.
      {"a short gap with several events halves it",
       {kShort, kShort, kShort, {microseconds(5), 3}},
       PollWindow::kFirst * 2},
      {"busy connections close it as idle ones do",
       then(kWidest, {{microseconds(2), 4},
                      {microseconds(2), 2},
                      {microseconds(1), 8},
                      {microseconds(3), 2}}),
       microseconds(0)},
      {"several events never open a closed window",
       {{microseconds(2), 5}, {microseconds(2), 2}},
       microseconds(0)},
      // A full-duplex caller with requests in flight: its next one comes soon, one wake serves it.
      {"a gap after full-duplex work halves it",
       {kShort, kShort, kShort, {microseconds(5), 1, true}},
       PollWindow::kFirst * 2},
      {"full-duplex work never opens a closed window",
       {{microseconds(2), 1, true}, {microseconds(3), 1, true}},
       microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    PollWindow w;
    for (const Wake& k : c.wakes) w.After(k.gap, k.events, k.pipelined);
    EXPECT_EQ(w.look(), c.want);
  }
}

}  // namespace
}  // namespace lib::evloop
