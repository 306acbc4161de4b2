#include "shared/vendra/util/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/wait.h"

namespace shared::vendra::util::singleflight {
namespace {

struct Value {
  int id = 0;
  bool good = true;
};
using G = Group<Value>;

// A one-shot gate, bounded so that a broken test cannot hang.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait_for(tests::support::kWait); }
};

TEST(GroupTest, CreatesOnceAndReplacesRefusedValues) {
  G g([](const std::shared_ptr<Value>& v) { return v->good; });
  std::atomic<int> made{0};
  auto make = [&]() -> std::expected<std::shared_ptr<Value>, Error> {
    return std::make_shared<Value>(Value{++made});
  };
  auto a = g.Get("k", make);
  auto b = g.Get("k", make);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(made.load(), 1);

  (*a)->good = false;  // the checker now refuses it: the next lookup makes a new one
  auto c = g.Get("k", make);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->id, 2);

  // Removal only while the entry still holds the judged value.
  EXPECT_FALSE(g.DeleteValue("k", *a));
  EXPECT_EQ(g.Values().size(), 1u);
  EXPECT_TRUE(g.DeleteValue("k", *c));
  EXPECT_TRUE(g.Values().empty());
}

TEST(GroupTest, FailedCreationLeavesNoEntry) {
  G g;
  auto failed = g.Get("k", []() -> std::expected<std::shared_ptr<Value>, Error> {
    return std::unexpected(Error("dial failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dial failed");
  EXPECT_TRUE(g.Values().empty());
  auto ok = g.Get(
      "k", [] { return std::expected<std::shared_ptr<Value>, Error>(std::make_shared<Value>()); });
  EXPECT_TRUE(ok);
}

TEST(GroupTest, WaitersShareACreation) {
  G g;
  Gate started, release;
  std::atomic<int> made{0};
  auto slow = [&]() -> std::expected<std::shared_ptr<Value>, Error> {
    ++made;
    started.Open();
    release.Wait();
    return std::make_shared<Value>(Value{7});
  };
  auto first = std::async(std::launch::async, [&] { return g.Get("k", slow); });
  started.Wait();
  // Callers arriving during the creation wait for it and never run their own creator.
  std::vector<std::future<std::expected<std::shared_ptr<Value>, Error>>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return g.Get("k", slow); }));
  }
  release.Open();
  auto v = first.get();
  ASSERT_TRUE(v);
  for (auto& w : waiters) {
    auto got = w.get();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->id, 7);
  }
  EXPECT_EQ(made.load(), 1);
}

TEST(GroupTest, WaiterOnAFailedCreationRetriesOrGetsValueException) {
  G g;
  Gate started, release;
  auto failing = [&]() -> std::expected<std::shared_ptr<Value>, Error> {
    started.Open();
    release.Wait();
    return std::unexpected(Error("dial failed"));
  };
  auto first = std::async(std::launch::async, [&] { return g.Get("k", failing); });
  started.Wait();
  std::atomic<int> own{0};
  auto second = std::async(std::launch::async, [&] {
    return g.Get("k", [&]() -> std::expected<std::shared_ptr<Value>, Error> {
      ++own;
      return std::make_shared<Value>(Value{9});
    });
  });
  release.Open();
  EXPECT_EQ(first.get().error().text(), "dial failed");
  auto got = second.get();
  // Found at the lookup, it makes its own value after the failure; found only when storing its
  // waiting entry, it fails with "value exception".
  if (got) {
    EXPECT_EQ((*got)->id, 9);
    EXPECT_EQ(own.load(), 1);
  } else {
    EXPECT_EQ(got.error(), ErrValueException());
    EXPECT_EQ(own.load(), 0);
  }
}

}  // namespace
}  // namespace shared::vendra::util::singleflight
