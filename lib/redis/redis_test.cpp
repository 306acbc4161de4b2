/*
 * Checks the client against a real Redis named by the environment; tests that need one are skipped
 * when none is set. The fixture's tests share that server and wrap their key names with Key, while
 * the restart tests start and stop a private server. DroppingRelay stands between client and
 * server to cut connections during set-up, which shows when a command is resent. Servers, relays
 * and clients are built inside each test, so pool state does not carry over from one to the next.
 */
#include "lib/redis/redis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/redis.h"
#include "tests/support/wait.h"

namespace lib::redis {
namespace {

using std::chrono::seconds;

// The pool is kept at 4 so that tests can fill it and reason about its slots; the restart tests
// below depend on that number.
Options Opts(std::string addr, int64_t database = 0, std::string password = "",
             std::chrono::milliseconds dial_timeout = std::chrono::milliseconds(5000)) {
  Options o;
  o.addr = std::move(addr);
  o.database = database;
  o.password = std::move(password);
  o.dial_timeout = dial_timeout;
  o.pool_size = 4;
  return o;
}

// Opens the shared server once for each test. A skip or a failed assertion in SetUp keeps the test
// body from running, so the bodies may use client_ without a check.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
    auto redis = tests::support::TestRedis::Open(3, "libredis_test");
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    addr_ = redis_->addr();
    client_ = &redis_->client();
  }
  std::string Key(const std::string& k) { return redis_->Key(k); }

  std::unique_ptr<tests::support::TestRedis> redis_;
  std::string addr_;
  // Borrowed from redis_, which must outlive each use of it.
  Client* client_ = nullptr;
};

// Tells a missing key from a failed GET: the result holds, but the optional in it is empty.
TEST_F(RedisTest, MissingKeyIsNotAnError) {
  ASSERT_TRUE(client_->Ping());
  auto v = client_->Get(Key("absent"));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_FALSE(v->has_value());
  // Three bytes with a NUL in the middle: the value survives only if lengths, not C strings, are
  // used both ways.
  ASSERT_TRUE(client_->Set(Key("a"), std::string("x\0y", 3)));
  v = client_->Get(Key("a"));
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, std::string("x\0y", 3));
  // Two keys are named and one exists, so the count is 1.
  EXPECT_EQ(*client_->Del({Key("a"), Key("absent")}), 1);
}

TEST_F(RedisTest, SetIfAbsentWithLifetime) {
  auto first = client_->SetNX(Key("lease"), "1", seconds(5));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  auto second = client_->SetNX(Key("lease"), "2", seconds(5));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The refused second call must leave the first value in place.
  EXPECT_EQ(**client_->Get(Key("lease")), "1");
  auto ttl = client_->Do({"TTL", Key("lease")});
  ASSERT_TRUE(ttl);
  // Time may pass between the two commands, so the lifetime is checked as a range, above 0 and at
  // most 5.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 5);
  EXPECT_TRUE(*client_->Expire(Key("lease"), seconds(100)));
  // Above 5 can only come from the new lifetime of 100, so Expire replaced the old one.
  EXPECT_GT(client_->Do({"TTL", Key("lease")})->integer, 5);
  EXPECT_FALSE(*client_->Expire(Key("nothing"), seconds(5)));

  EXPECT_TRUE(*client_->SetNXPlain(Key("plain"), "v"));
  EXPECT_FALSE(*client_->SetNXPlain(Key("plain"), "w"));
  EXPECT_EQ(client_->Do({"TTL", Key("plain")})->integer, -1);  // no lifetime
  ASSERT_TRUE(client_->Set(Key("timed"), "v", seconds(7)));
  EXPECT_EQ(client_->Do({"TTL", Key("timed")})->integer, 7);
}

TEST_F(RedisTest, CountersHashesAndScripts) {
  EXPECT_EQ(*client_->Incr(Key("n")), 1);
  EXPECT_EQ(*client_->Incr(Key("n")), 2);
  ASSERT_TRUE(client_->Set(Key("text"), "abc"));
  auto bad = client_->Incr(Key("text"));
  ASSERT_FALSE(bad);
  // The text is Redis's own, passed on word for word by TakeReply.
  EXPECT_EQ(bad.error().text(), "ERR value is not an integer or out of range");

  ASSERT_TRUE(client_->HMSet(Key("h"), {{"a", "1"}, {"b", "2"}}));
  auto all = client_->Do({"HGET", Key("h"), "b"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->str, "2");

  ASSERT_TRUE(client_->Set(Key("lock"), "mine"));
  // A holder with another value must not delete the lock; the next line makes sure that it is
  // still there.
  EXPECT_FALSE(*client_->CompareAndDelete(Key("lock"), "theirs"));
  EXPECT_EQ(**client_->Get(Key("lock")), "mine");
  EXPECT_TRUE(*client_->CompareAndDelete(Key("lock"), "mine"));
  EXPECT_FALSE(client_->Get(Key("lock"))->has_value());

  // The script returns a table of mixed types, so the reply is an array whose elements Convert
  // handles one by one: an integer, then three strings.
  auto r = client_->Eval("return {1, 'two', KEYS[1], ARGV[1]}", {"k"}, {"v"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, Reply::Kind::kArray);
  ASSERT_EQ(r->elements.size(), 4u);
  EXPECT_EQ(r->elements[0].integer, 1);
  EXPECT_EQ(r->elements[1].str, "two");
  EXPECT_EQ(r->elements[2].str, "k");
  EXPECT_EQ(r->elements[3].str, "v");
}

TEST_F(RedisTest, DatabaseIndexIsSelected) {
  auto other = Client::New(Opts(addr_, 4));
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_->Set(Key("db"), "3"));
  // The same key name is absent in database 4, which shows that SELECT ran while the connection
  // was set up.
  EXPECT_FALSE((*other)->Get(Key("db"))->has_value());
  EXPECT_TRUE((*other)->Set(Key("db"), "4"));
  EXPECT_EQ(**client_->Get(Key("db")), "3");
}

// Both reads of one GetBoth, across two databases, through one client twice, and with one side
// that cannot connect: each result is the one its own GET gives.
TEST_F(RedisTest, GetBothReadsEachKeyOnItsOwnClient) {
  auto other = Client::New(Opts(addr_, 4));
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_->Set(Key("both"), "three"));
  ASSERT_TRUE((*other)->Set(Key("both"), "four"));
  // 100000 bytes, far more than the other values, to check that a long reply arrives whole.
  ASSERT_TRUE((*other)->Set(Key("big"), std::string(100000, 'x')));
  for (int round = 0; round < 3; ++round) {  // the connections go back to their pools
    auto [a, b] = Client::GetBoth(*client_, Key("both"), **other, Key("both"));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(**a, "three");
    EXPECT_EQ(**b, "four");
  }
  // A nil reply followed by a long one: the empty result of the first must not disturb the second.
  auto [missing, big] = Client::GetBoth(*client_, Key("none"), **other, Key("big"));
  ASSERT_TRUE(missing && big && *big);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ((*big)->size(), 100000u);
  // With one client on both sides GetBoth runs two plain GETs in turn.
  auto [same_a, same_b] = Client::GetBoth(*client_, Key("both"), *client_, Key("none"));
  ASSERT_TRUE(same_a && *same_a && same_b);
  EXPECT_EQ(**same_a, "three");
  EXPECT_FALSE(same_b->has_value());
  // A wrong kind is an error of that side only.
  ASSERT_TRUE((*other)->Incr(Key("n")));
  ASSERT_TRUE((*other)->HMSet(Key("h"), {{"f", "v"}}));
  // GET on a hash is refused by Redis, while the other key is still read.
  auto [plain, hash] = Client::GetBoth(*client_, Key("both"), **other, Key("h"));
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE(hash);
  auto closed = Client::New(Opts("127.0.0.1:1", 0, "", std::chrono::milliseconds(500)));
  ASSERT_TRUE(closed);
  // The ports differ, so each side needs its own connection. TryAcquire hands back the dial error,
  // and the first GET then runs alone.
  auto [up, down] = Client::GetBoth(*client_, Key("both"), **closed, Key("both"));
  ASSERT_TRUE(up && *up);
  EXPECT_EQ(**up, "three");
  EXPECT_FALSE(down);
  // The failing client comes first this time, which takes the early return where Acquire fails and
  // b.Get still runs.
  auto [down2, up2] = Client::GetBoth(**closed, Key("both"), *client_, Key("both"));
  EXPECT_FALSE(down2);
  ASSERT_TRUE(up2 && *up2);
  EXPECT_EQ(**up2, "three");
}

// Two databases of one server share a connection of the first client: a database the server
// refuses is an error of that side only, and the connection never stays on the other database.
TEST_F(RedisTest, GetBothOnOneServerKeepsEachDatabase) {
  auto other = Client::New(Opts(addr_, 4));
  auto refused = Client::New(Opts(addr_, 100000));
  ASSERT_TRUE(other && refused);
  ASSERT_TRUE(client_->Set(Key("one"), "three"));
  ASSERT_TRUE((*other)->Set(Key("one"), "four"));
  // Repeated so that connections used by one round are taken again in the next; one left on the
  // wrong database would then show a wrong value.
  for (int round = 0; round < 3; ++round) {
    auto [bad_a, bad_b] = Client::GetBoth(*client_, Key("one"), **refused, Key("one"));
    ASSERT_TRUE(bad_a && *bad_a);
    EXPECT_EQ(**bad_a, "three");
    // After the refused SELECT the second GET has in fact read "three" from the first client's
    // database. The result must be the SELECT's error, not that value.
    ASSERT_FALSE(bad_b);
    EXPECT_NE(bad_b.error().text().find("DB index"), std::string::npos) << bad_b.error().text();
    // Every pooled connection still reads its own database.
    EXPECT_EQ(**client_->Get(Key("one")), "three");
    // The sides are swapped, so the shared connection now belongs to database 4 and has to return
    // there.
    auto [a, b] = Client::GetBoth(**other, Key("one"), *client_, Key("one"));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(**a, "four");
    EXPECT_EQ(**b, "three");
    EXPECT_EQ(**(*other)->Get(Key("one")), "four");
  }
}

TEST_F(RedisTest, BadAddressesAndPasswords) {
  EXPECT_EQ(Client::New(Opts("nohost")).error().text(), "invalid redis address: nohost");
  EXPECT_EQ(Client::New(Opts("h:x")).error().text(), "invalid redis address: h:x");
  // A port nobody listens on: the dial error, and no hang.
  auto closed = Client::New(Opts("127.0.0.1:1", 0, "", std::chrono::milliseconds(500)));
  // New succeeds although nothing listens, because it only checks the address; the first command
  // does the dialling.
  ASSERT_TRUE(closed);
  auto ping = (*closed)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_FALSE(ping.error().text().empty());
  // The test server has no password: AUTH is refused, with Redis's text.
  auto wrong = Client::New(Opts(addr_, 0, "secret"));
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->Ping();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("AUTH"), std::string::npos) << refused.error().text();
}

// Needs no server: a client is made but sends no command, so it does not dial.
TEST(RedisPool, DefaultIsTenPerCPUOfTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(DefaultPoolSize(), 10 * CPU_COUNT(&set));
  // Zero and a negative size both stand for the default, and pool_size() reports the size after it
  // was applied.
  for (int given : {0, -3}) {
    Options o;
    o.addr = "127.0.0.1:1";
    o.pool_size = given;
    auto client = Client::New(o);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->pool_size(), DefaultPoolSize()) << given;
  }
  Options o;
  o.addr = "127.0.0.1:1";
  o.pool_size = 3;
  EXPECT_EQ((*Client::New(o))->pool_size(), 3);
}

// 16 threads with 50 increments each must end at exactly 800. A lower number would mean lost
// commands, a higher one commands sent twice.
TEST_F(RedisTest, PoolServesManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The threads share one client without a lock of their own; gtest checks are left to the main
    // thread, and failures are only counted here.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!client_->Incr(Key("shared"))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(**client_->Get(Key("shared")), "800");
}

// Connections that died while idle must be noticed before a command is written to them, so that no
// caller sees the restart.
TEST(RedisRestart, TheFirstCommandsAfterARestartSucceed) {
  if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
  tests::support::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  auto made = Client::New(Opts(server.addr()));
  ASSERT_TRUE(made) << made.error().text();
  Client& client = **made;
  // Four commands at once leave four pooled connections.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // BLPOP on an empty list holds its connection for 0.3 seconds, so the four threads cannot
      // share one and the pool grows to its limit of 4. The nil reply after the timeout counts as
      // success.
      if (!client.Do({"BLPOP", "restart:none:" + std::to_string(t), "0.3"})) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  server.Stop();
  ASSERT_TRUE(server.Start());
  // Every pooled connection is dead now; each command still succeeds at once, as the lock's
  // set-if-absent must on its first try.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto set = client.SetNX("restart:lock", "stamp", seconds(5));
    ASSERT_TRUE(set) << set.error().text();
    // Only the first call sets the key; the others find it there. The lifetime of 5 seconds has to
    // outlast the loop.
    EXPECT_EQ(*set, i == 0);
  }
  auto got = client.Get("restart:lock");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value_or(""), "stamp");
}

// A loopback relay in front of the test Redis whose first `drops` connections are closed as soon
// as they are accepted, before a byte of them is read, as a server going down drops its clients;
// every later one is relayed both ways.
class DroppingRelay {
 public:
  // Binds to port 0, so the kernel picks a free one, and getsockname reads it back for addr(). The
  // accept thread starts last, when the members it uses are ready.
  DroppingRelay(std::string target, int drops) : target_(std::move(target)), drops_(drops) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Without a listener no thread is started and port_ stays 0; the destructor allows for that
      // with joinable().
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  // The order matters. Shutting the listener down wakes accept, and joining that thread means no
  // more relays are added. Shutting down the sockets then wakes the relays from poll, so that the
  // joins can end.
  ~DroppingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      // A negative result, as after the shutdown in the destructor, ends the thread.
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) return;
      // fetch_add gives the count before this connection: with drops 1 the first sees 0 and is
      // closed, the second sees 1 and is relayed. Dropped connections are counted in accepted()
      // too.
      if (accepted_.fetch_add(1) < drops_) {
        ::close(in);
        continue;
      }
      const int out = Dial();
      if (out < 0) {
        ::close(in);
        continue;
      }
      // The lock covers both the sockets and the thread, so the destructor finds the two lists in
      // step.
      std::lock_guard lock(mu_);
      open_.push_back(in);
      open_.push_back(out);
      relays_.emplace_back([in, out] { Relay(in, out); });
    }
  }
  // Uses only the port from target_ and connects over loopback, so the test Redis has to run on
  // this machine. Gives -1 when the connect fails.
  int Dial() const {
    const size_t colon = target_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(target_.c_str() + colon + 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Copies bytes both ways until one side closes or fails, then shuts both down so that each peer
  // sees the end. It uses no members, only the two sockets handed to it.
  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && open; ++i) {
        // Hang-ups and errors show in revents as well; the recv below then returns 0 or less,
        // which ends the loop.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // 1 - i is the opposite socket. A short send also ends the relay, because the rest of the
        // buffer would be lost.
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  const std::string target_;
  const int drops_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test reads it while the accept thread may be counting.
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  // Guards open_ and relays_ while the accept thread runs. Once that thread is joined, the
  // destructor can walk relays_ without it.
  std::mutex mu_;
  std::vector<int> open_;  // closed at the end, after the relays are joined
  std::vector<std::thread> relays_;
};

// A connection dropped while it is being set up has carried no command: the command goes out
// once more on a new connection and succeeds. Two drops in a row fail it (one resend only).
TEST(RedisResend, ACommandWhoseConnectionDiesWhileDialledIsSentOnANewOne) {
  if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
  auto redis = tests::support::TestRedis::Open(3, "libredis_resend");
  ASSERT_TRUE(redis) << redis.error().text();
  const std::string key = (*redis)->Key("resent");
  // One drop is within the single resend, two are beyond it. Each round gets a fresh relay and
  // client, so the counts start at 0.
  for (const int drops : {1, 2}) {
    SCOPED_TRACE(drops);
    DroppingRelay relay(*tests::support::RedisFromEnv(), drops);
    // The database is selected as each connection is set up, so a dropped one fails there.
    auto made = Client::New(Opts(relay.addr(), 3));
    ASSERT_TRUE(made) << made.error().text();
    // With 1 drop the first dial fails at SELECT and the second attempt gets through. With 2 drops
    // both attempts fail, so the relay has accepted 2 connections in either case.
    auto set = (*made)->Do({"SET", key, std::to_string(drops)});
    if (drops == 1) {
      ASSERT_TRUE(set) << set.error().text();
      EXPECT_EQ(**(*redis)->client().Get(key), "1");
      EXPECT_EQ(relay.accepted(), 2);
    } else {
      EXPECT_FALSE(set);
      EXPECT_EQ(relay.accepted(), 2);
      // Still the "1" of the first round: the failed SET of "2" did not reach the server.
      EXPECT_EQ(**(*redis)->client().Get(key), "1");
      // The next command finds the relay passing connections again.
      EXPECT_TRUE((*made)->Ping());
    }
  }
  (void)(*redis)->client().Del({key});
}

TEST(RedisRestart, AServerThatIsGoneFailsEveryCommand) {
  if (!tests::support::RedisFromEnv()) GTEST_SKIP() << tests::support::kNoRedis;
  tests::support::PrivateRedis server;
  ASSERT_TRUE(server.Start());
  auto made = Client::New(Opts(server.addr()));
  ASSERT_TRUE(made) << made.error().text();
  // Leaves one connection in the pool, which is dead after the stop.
  ASSERT_TRUE((*made)->Ping());
  server.Stop();
  // Each Ping dials twice before it gives up, so three make six failed dials against a pool of 4.
  // If a failed dial kept its slot, a later Ping would wait for ever.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*made)->Ping());
  ASSERT_TRUE(server.Start());
  // The same client recovers once the server is back, with no need to make a new one.
  EXPECT_TRUE((*made)->Ping());
}

}  // namespace
}  // namespace lib::redis
