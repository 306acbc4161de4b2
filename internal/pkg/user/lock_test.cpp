#include "internal/pkg/user/lock.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"
#include "tests/support/log_capture.h"
#include "tests/support/redis.h"
#include "tests/support/wait.h"

namespace kovo::user {
namespace {

using namespace std::chrono_literals;
using tests::support::TestRedis;

// A clock that moves only when the lock pauses: each pause counts and adds its length.
class CountingClock {
 public:
  CountingClock() : now_(RealLockClock().now()) {}

  LockClock Get() {
    return {[this] { return now_.load(); },
            [this](std::chrono::milliseconds d) {
              now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
              ++sleeps_;
              if (on_sleep_) on_sleep_(sleeps_);
            }};
  }
  int sleeps() const { return sleeps_; }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Runs after each pause with the number of pauses so far.
  void OnSleep(std::function<void(int)> fn) { on_sleep_ = std::move(fn); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int> sleeps_{0};
  std::function<void(int)> on_sleep_;
};

class OperationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    auto redis = TestRedis::Open(/*database=*/7, "oplock_test");
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    lib::redis::Options options;
    options.addr = redis_->addr();
    options.database = 7;
    auto client = ConnectRedis(options);
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }
  void TearDown() override {
    if (redis_) (void)redis_->client().Del(keys_);
  }

  // A user id of this test alone (the lock's key is the bare id).
  uint64_t FreshID() {
    static std::atomic<uint64_t> n{0};
    const uint64_t id = 7'000'000'000'000ull + static_cast<uint64_t>(getpid()) * 1000 + ++n;
    keys_.push_back(std::to_string(id));
    return id;
  }
  std::optional<std::string> Stored(uint64_t id) {
    auto v = redis_->client().Get(std::to_string(id));
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : std::nullopt;
  }
  int64_t TTL(uint64_t id) {
    auto r = redis_->client().Do({"TTL", std::to_string(id)});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->integer : -100;
  }

  std::unique_ptr<TestRedis> redis_;
  std::shared_ptr<lib::redis::Client> client_;
  std::vector<std::string> keys_;
};

// The name lock's key compares names as the accounts column does: trailing blanks and the case
// of ASCII letters do not count; anything else does.
TEST(NameLockKey, NamesTheDuplicateCheckTakesForOneShareOneKey) {
  const std::string n = NameLock::Key(1, "N");
  EXPECT_EQ(n, "reg:1:n");
  for (const char* same : {"N ", "N  ", "n", "n "}) EXPECT_EQ(NameLock::Key(1, same), n) << same;
  struct Apart {
    int64_t from_a;
    const char* a;
    int64_t from_b;
    const char* b;
  };
  const Apart apart[] = {
      {1, "N", 1, "M"},     // another name
      {1, "N", 2, "N"},     // another origin
      {1, "N", 1, " N"},    // a leading blank counts
      {1, "N", 1, "N\t"},   // so does a trailing tab
      {1, "a b", 1, "ab"},  // a blank inside counts
  };
  for (const Apart& c : apart) {
    EXPECT_NE(NameLock::Key(c.from_a, c.a), NameLock::Key(c.from_b, c.b)) << c.a << " / " << c.b;
  }
}

TEST_F(OperationLockTest, FreeLockIsTakenAtTheFirstTry) {
  CountingClock clock;
  OperationLock lock(client_, clock.Get());
  const uint64_t id = FreshID();
  auto stamp = lock.OpLock(id);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_EQ(Stored(id), std::to_string(*stamp));
  const int64_t ttl = TTL(id);
  EXPECT_GE(ttl, 1);
  EXPECT_LE(ttl, 5);
  lock.OpUnlock(id, *stamp);
  EXPECT_EQ(Stored(id), std::nullopt);
}

TEST_F(OperationLockTest, SecondTakerFailsAfterElevenPausedTries) {
  CountingClock clock;
  OperationLock lock(client_, clock.Get());
  const uint64_t id = FreshID();
  auto first = lock.OpLock(id);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock.OpLock(id).has_value());
  EXPECT_EQ(clock.sleeps(), 11);
  EXPECT_EQ(Stored(id), std::to_string(*first));  // the holder keeps its lock
}

TEST_F(OperationLockTest, SecondTakerWaitsAboutOnePointOneSecondsOfRealTime) {
  OperationLock lock(client_);
  const uint64_t id = FreshID();
  ASSERT_TRUE(lock.OpLock(id).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.OpLock(id).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1100ms);
}

TEST_F(OperationLockTest, StaleEntryFailsWithoutPausesAndGetsALifetime) {
  struct Case {
    const char* rule;
    std::string value;
  };
  const Case cases[] = {
      {"stamp older than the lifetime", "123"},
      {"stamp that is not a number", "not a stamp"},
      {"empty stamp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    tests::support::LogCapture log;
    CountingClock clock;
    OperationLock lock(client_, clock.Get());
    const uint64_t id = FreshID();
    ASSERT_TRUE(redis_->client().Set(std::to_string(id), c.value));  // no lifetime
    ASSERT_EQ(TTL(id), -1);
    EXPECT_FALSE(lock.OpLock(id).has_value());
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_EQ(Stored(id), c.value);
    const int64_t ttl = TTL(id);
    EXPECT_GE(ttl, 1);
    EXPECT_LE(ttl, 5);
    EXPECT_TRUE(log.Contains("stale operation lock: " + std::to_string(id))) << log.Text();
    EXPECT_TRUE(log.Contains("\"level\":\"warn\"")) << log.Text();
    EXPECT_FALSE(lock.LockExists(id));  // a stale entry never makes a lookup wait
  }
}

TEST_F(OperationLockTest, LockExistsPolls) {
  const uint64_t free_id = FreshID();
  {
    SCOPED_TRACE("no entry: false at once");
    CountingClock clock;
    OperationLock lock(client_, clock.Get());
    EXPECT_FALSE(lock.LockExists(free_id));
    EXPECT_EQ(clock.sleeps(), 0);
  }
  {
    SCOPED_TRACE("held throughout: true after the eleventh poll and its pause");
    CountingClock clock;
    OperationLock lock(client_, clock.Get());
    const uint64_t id = FreshID();
    ASSERT_TRUE(lock.OpLock(id).has_value());
    EXPECT_TRUE(lock.LockExists(id));
    EXPECT_EQ(clock.sleeps(), 11);
  }
  {
    SCOPED_TRACE("deleted 250 ms after the first poll: false at the fourth poll");
    CountingClock clock;
    OperationLock lock(client_, clock.Get());
    const uint64_t id = FreshID();
    ASSERT_TRUE(lock.OpLock(id).has_value());
    // Each pause is 100 ms: the entry goes between the third pause (300 ms) and the fourth poll.
    clock.OnSleep([&](int sleeps) {
      if (sleeps * 100 >= 250 && sleeps * 100 - 100 < 250) {
        (void)redis_->client().Del({std::to_string(id)});
      }
    });
    EXPECT_FALSE(lock.LockExists(id));
    EXPECT_EQ(clock.sleeps(), 3);  // polls at 0, 100, 200 and 300 ms
  }
}

// The first poll also reads another key in the same round trip; that read is handed back only
// when the first poll found the lock free.
TEST_F(OperationLockTest, LockExistsReadingHandsBackTheFirstReadOnlyWhenFree) {
  auto other = tests::support::TestRedis::Open(/*database=*/8, "oplock_test");
  ASSERT_TRUE(other) << other.error().text();
  const std::string key = (*other)->Key("record");
  ASSERT_TRUE((*other)->client().Set(key, "before"));
  struct Case {
    const char* name;
    bool hold;
    int release_after;  // pauses before the entry goes; 0: never
    bool held, read;
    int sleeps;
  } cases[] = {
      {"no entry", false, 0, false, true, 0},
      {"held throughout", true, 0, true, false, 11},
      {"deleted after the third pause", true, 3, false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingClock clock;
    OperationLock lock(client_, clock.Get());
    const uint64_t id = FreshID();
    if (c.hold) {
      ASSERT_TRUE(lock.OpLock(id).has_value());
    }
    clock.OnSleep([&](int sleeps) {
      if (sleeps == c.release_after) (void)redis_->client().Del({std::to_string(id)});
    });
    std::optional<lib::redis::GetResult> read = lib::redis::GetResult(std::nullopt);
    EXPECT_EQ(lock.LockExistsReading(id, (*other)->client(), key, read), c.held);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    ASSERT_EQ(read.has_value(), c.read);
    if (c.read) {
      ASSERT_TRUE(*read && **read);
      EXPECT_EQ(***read, "before");
    }
  }
  (void)(*other)->client().Del({key});
}

TEST_F(OperationLockTest, OldHolderReleaseAfterLapseKeepsTheNewHolder) {
  CountingClock clock;
  OperationLock lock(client_, clock.Get());
  const uint64_t id = FreshID();
  auto old_stamp = lock.OpLock(id);
  ASSERT_TRUE(old_stamp.has_value());
  // The old holder's entry lapses (as its lifetime would end it) and another takes the lock.
  ASSERT_TRUE(redis_->client().Del({std::to_string(id)}));
  clock.Advance(6s);
  auto new_stamp = lock.OpLock(id);
  ASSERT_TRUE(new_stamp.has_value());
  ASSERT_NE(*new_stamp, *old_stamp);
  lock.OpUnlock(id, *old_stamp);
  EXPECT_EQ(Stored(id), std::to_string(*new_stamp));
  lock.OpUnlock(id, *new_stamp);
  EXPECT_EQ(Stored(id), std::nullopt);
}

// Hold's guard releases the lock it took, once, however it is handed on.
TEST_F(OperationLockTest, HeldLockIsReleasedWhenItsLastGuardEnds) {
  CountingClock clock;
  OperationLock lock(client_, clock.Get());
  const uint64_t id = FreshID();
  {
    std::optional<OpLockGuard> held = lock.Hold(id);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(Stored(id), std::to_string(held->stamp()));
    EXPECT_FALSE(lock.Hold(id).has_value());  // taken: no guard, nothing released
    EXPECT_EQ(Stored(id), std::to_string(held->stamp()));
    OpLockGuard moved = std::move(*held);
    held.reset();  // the moved-from guard releases nothing
    EXPECT_EQ(Stored(id), std::to_string(moved.stamp()));
  }
  EXPECT_EQ(Stored(id), std::nullopt);

  // A guard assigned another releases the lock it held first.
  const uint64_t other = FreshID();
  std::optional<OpLockGuard> first = lock.Hold(id);
  std::optional<OpLockGuard> second = lock.Hold(other);
  ASSERT_TRUE(first && second);
  *first = std::move(*second);
  EXPECT_EQ(Stored(id), std::nullopt);
  EXPECT_EQ(Stored(other), std::to_string(first->stamp()));
}

using tests::support::PrivateRedis;

TEST(OperationLockOutage, RedisDownFailsAtOnceAndRecovers) {
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  lib::redis::Options options;
  options.addr = server.addr();
  auto client = ConnectRedis(options);
  ASSERT_TRUE(client) << client.error().text();
  CountingClock clock;
  OperationLock lock(*client, clock.Get());
  const uint64_t id = 42;
  auto stamp = lock.OpLock(id);
  ASSERT_TRUE(stamp.has_value());
  lock.OpUnlock(id, *stamp);

  server.Stop();
  EXPECT_FALSE(lock.OpLock(id).has_value());
  EXPECT_FALSE(lock.LockExists(id));
  EXPECT_EQ(clock.sleeps(), 0);

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(lock.OpLock(id).has_value());  // the client dials again by itself
}

// After a restart every pooled connection is dead; more of them than OpLock has tries must not
// fail the first lock taken afterwards.
TEST(OperationLockOutage, TheFirstLockAfterARestartIsTaken) {
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  lib::redis::Options options;
  options.addr = server.addr();
  options.pool_size = 16;
  auto client = ConnectRedis(options);
  ASSERT_TRUE(client) << client.error().text();
  // Twelve commands at once leave twelve pooled connections.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      if (!(*client)->Do({"BLPOP", "oplock:none:" + std::to_string(t), "0.3"})) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  CountingClock clock;
  OperationLock lock(*client, clock.Get());

  server.Stop();
  ASSERT_TRUE(server.Start());
  auto stamp = lock.OpLock(7);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(clock.sleeps(), 0);
  lock.OpUnlock(7, *stamp);
}

}  // namespace
}  // namespace kovo::user
