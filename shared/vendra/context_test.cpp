/*
 * Takes small context trees through lookup, cancellation, expiry and a wait that runs out of time.
 */
#include "shared/vendra/context.h"

#include <gtest/gtest.h>

#include <future>

namespace shared::vendra {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ValuesCancelAndDeadline) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Value(kMetaDataKey), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());

  Context v = bg.WithValue(kServiceAddrKey, std::string("10.0.0.1:7001"));
  auto [c, cancel] = v.WithCancel();
  Context leaf = c.WithValue(kIgnoreReplyContextKey, true);
  ASSERT_NE(leaf.Value(kServiceAddrKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*leaf.Value(kServiceAddrKey)), "10.0.0.1:7001");
  EXPECT_EQ(v.Value(kIgnoreReplyContextKey), nullptr);

  // The waiter holds its own copy of leaf. Still blocked after 20 ms, it must return once
  // cancelled; the 30 s is an upper limit, not a delay.
  auto waiter = std::async(std::launch::async, [leaf] { leaf.Wait(); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  // This cancels c. The leaf shares its state and ends too, while the parent v keeps running.
  cancel();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(*leaf.Err() == ErrContextCanceled());
  EXPECT_FALSE(v.Done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(c.WithCancel().first.Done());

  auto [d, dcancel] = bg.WithTimeout(20ms);
  // The 20 ms deadline cuts the 30 s wait short, so the result is true.
  EXPECT_TRUE(d.WaitUntil(Context::Clock::now() + 30s));
  EXPECT_TRUE(*d.Err() == ErrContextDeadlineExceeded());
  EXPECT_EQ(ErrContextDeadlineExceeded().text(), "context deadline exceeded");
  dcancel();
  // A wait that ends first reports the context still running.
  auto [e, ecancel] = bg.WithCancel();
  // Nothing ends e within 1 ms, so the wait gives false.
  EXPECT_FALSE(e.WaitUntil(Context::Clock::now() + 1ms));
  ecancel();
}

}  // namespace
}  // namespace shared::vendra
