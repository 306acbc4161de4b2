// A small Redis client over hiredis with a connection pool: the commands the service uses (PING,
// GET, SET, SET NX EX, SETNX, DEL, EXPIRE, HMSET, INCR, EVAL). A missing key is told apart from
// an error. Thread-safe: each command borrows one pooled connection for its length; a connection
// that met a transport error, or that the server closed while it was idle (a restart, say), is
// dropped and a new one is dialled. A command that cannot have reached the server (its dial
// failed, or not one byte of it was written) is sent once more on a new connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"

struct redisContext;

namespace lib::redis {

struct Options {
  std::string addr;  // "host:port"
  std::string password;
  int64_t database = 0;
  // Connections at most; 0 or less: DefaultPoolSize(), ten per CPU the process may run on, as
  // Go's Redis client does.
  int pool_size = 0;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds io_timeout{5000};
};

// One reply as Redis gives it.
struct Reply {
  enum class Kind { kNil, kInteger, kString, kStatus, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string str;
  std::vector<Reply> elements;
};

// What a GET gives: the value, none for a missing key, or the error.
using GetResult = std::expected<std::optional<std::string>, Error>;

// Ten connections per CPU in this process's affinity mask (Go's runtime.NumCPU), at least 10.
int DefaultPoolSize();

class Client {
 public:
  // Checks the options and makes the pool; connections are dialled when first needed. Fails
  // with "invalid redis address: %s" for an address without a port.
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, Error> New(Options options);
  ~Client();
  // Connections at most, after the default was applied.
  int pool_size() const { return options_.pool_size; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] std::expected<void, Error> Ping();
  // The value, or nullopt when the key does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> Get(std::string_view key);
  // GET of `key_a` through `a` and of `key_b` through `b` (two clients, for instance of two
  // databases), both sent before either reply is read, so that the two cost one wait. When the
  // two name one server (address and password), both go in one write on a connection of `a`,
  // with `b`'s database selected around the second. Else, when `b` has no connection to spare at
  // once, or `a` and `b` are one client, the two run one after the other. Each result stands
  // alone.
  [[nodiscard]] static std::pair<GetResult, GetResult> GetBoth(Client& a, std::string_view key_a,
                                                               Client& b, std::string_view key_b);
  // SET; with `ttl` above 0 also EX, in the same command.
  [[nodiscard]] std::expected<void, Error> Set(std::string_view key, std::string_view value,
                                               std::chrono::seconds ttl = std::chrono::seconds(0));
  // SET NX, with `ttl` above 0 also EX, in one command: true when the key was set, false when
  // it existed.
  [[nodiscard]] std::expected<bool, Error> SetNX(std::string_view key, std::string_view value,
                                                 std::chrono::seconds ttl);
  // The SETNX command (no lifetime): true when the key was set.
  [[nodiscard]] std::expected<bool, Error> SetNXPlain(std::string_view key, std::string_view value);
  // How many of the keys existed and were deleted.
  [[nodiscard]] std::expected<int64_t, Error> Del(const std::vector<std::string>& keys);
  // True when the key exists and got the lifetime.
  [[nodiscard]] std::expected<bool, Error> Expire(std::string_view key, std::chrono::seconds ttl);
  [[nodiscard]] std::expected<void, Error> HMSet(
      std::string_view key, const std::vector<std::pair<std::string, std::string>>& fields);
  // The value after the increment.
  [[nodiscard]] std::expected<int64_t, Error> Incr(std::string_view key);
  // Runs a Lua script with its keys and arguments; the script's reply.
  [[nodiscard]] std::expected<Reply, Error> Eval(std::string_view script,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& args);
  // Deletes `key` only while it holds `value`: true when it was deleted. One script, so a key
  // that expired and was taken by another holder in between survives.
  [[nodiscard]] std::expected<bool, Error> CompareAndDelete(std::string_view key,
                                                            std::string_view value);

  // Any command; a Redis error reply comes back as its error text.
  [[nodiscard]] std::expected<Reply, Error> Do(const std::vector<std::string>& argv);

 private:
  explicit Client(Options options, std::string host, int port);
  [[nodiscard]] std::expected<redisContext*, Error> Acquire();
  // An idle connection, or a new one while the pool has room; none without waiting otherwise.
  [[nodiscard]] std::optional<std::expected<redisContext*, Error>> TryAcquire();
  // An idle connection or a new one; when the pool is full, waits for one with `wait`, else
  // gives none at once.
  [[nodiscard]] std::optional<std::expected<redisContext*, Error>> Take(bool wait);
  void Release(redisContext* c, bool broken);
  [[nodiscard]] static std::pair<GetResult, GetResult> GetBothOnOne(Client& a,
                                                                    std::string_view key_a,
                                                                    int64_t database_b,
                                                                    std::string_view key_b);
  [[nodiscard]] std::expected<redisContext*, Error> Dial();

  const Options options_;
  const std::string host_;
  const int port_;
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::vector<redisContext*> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // connections dialled and not dropped
};

}  // namespace lib::redis
