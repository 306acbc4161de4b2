#include "lib/sync/blocking.h"

#include <gtest/gtest.h>

#include <thread>

namespace lib::sync {
namespace {

void Count(void* arg) { ++*static_cast<int*>(arg); }

TEST(Blocking, TheHookRunsOnceOnItsOwnThreadAndTheOuterOneComesBack) {
  int outer = 0;
  int inner = 0;
  WillBlock();  // no hook: nothing happens
  {
    BlockingScope a(&Count, &outer);
    {
      BlockingScope b(&Count, &inner);
      std::thread([] { WillBlock(); }).join();  // another thread has no hook
      WillBlock();
      WillBlock();
    }
    WillBlock();
    WillBlock();
  }
  WillBlock();
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 1);
}

}  // namespace
}  // namespace lib::sync
