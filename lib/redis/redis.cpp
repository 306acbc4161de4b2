/*
 * Runs Redis commands over a bounded pool of blocking hiredis connections. The command methods
 * build an argument list and hand it to Do, which borrows a connection through Acquire, writes the
 * command, reads one reply and gives the connection back through Release. Take is where a
 * connection leaves the pool or a new one is dialled; idle_ and open_, both under mu_, keep the
 * total within pool_size. GetBoth goes past Do to have two GETs under way at once. A borrowed
 * connection must go back through Release exactly once, marked broken when its stream or its
 * selected database is in doubt.
 */
#include "lib/redis/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/sync/blocking.h"

namespace lib::redis {

namespace {

// Splits the time into whole seconds and left-over microseconds: 1500 ms gives tv_sec 1 and
// tv_usec 500000. Taking the remainder before multiplying keeps tv_usec below a million.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies into a Reply that owns its data, so the hiredis reply can be freed afterwards. Strings
// are taken by length, which keeps NUL bytes inside a value, and arrays convert their elements by
// recursion.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
  }
  return out;
}

// A reply as Convert gives it, or the error it carries; frees the reply.
std::expected<Reply, Error> TakeReply(redisReply* r) {
  std::expected<Reply, Error> out;
  if (r->type == REDIS_REPLY_ERROR) {
    out = std::unexpected(Error(std::string(r->str, r->len)));
  } else {
    out = Convert(r);
  }
  // Safe to free only here: by now `out` holds its own copies of the text and elements.
  freeReplyObject(r);
  return out;
}

// Reads the text out of the context, so it has to be called before the context is freed or
// released as broken.
std::string TransportError(redisContext* c) {
  if (c->errstr[0] != '\0') return c->errstr;
  return "redis: connection error";
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

}  // namespace

// A mask of 8 CPUs gives 80. When the mask cannot be read, one CPU is assumed, which gives 10.
int DefaultPoolSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return 10 * std::max(1, cpus);
}

std::expected<std::unique_ptr<Client>, Error> Client::New(Options options) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:6379"
  // splits at index 5.
  size_t colon = options.addr.rfind(':');
  int port = 0;
  if (colon == std::string::npos || colon + 1 >= options.addr.size()) {
    return std::unexpected(Error("invalid redis address: " + options.addr));
  }
  std::string_view ps = std::string_view(options.addr).substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The parse must use up the whole text, so "h:63x" fails although from_chars reads 63 from it.
  if (ec != std::errc() || p != ps.data() + ps.size() || port <= 0 || port > 65535) {
    return std::unexpected(Error("invalid redis address: " + options.addr));
  }
  std::string host = options.addr.substr(0, colon);
  // hiredis takes the bare IPv6 address, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  // The default has to be settled here, because options_ is const once the client exists.
  if (options.pool_size <= 0) options.pool_size = DefaultPoolSize();
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(host), port));
}

Client::Client(Options options, std::string host, int port)
    : options_(std::move(options)), host_(std::move(host)), port_(port) {}

// Frees the pooled connections alone and reads idle_ without mu_, so each borrowed connection must
// be back and no thread may still be using the client.
Client::~Client() {
  for (redisContext* c : idle_) redisFree(c);
}

// Connects, then authenticates and selects the database, so a connection that enters the pool is
// ready for any command. On failure the context is freed here and the caller gets only the error;
// counting the connection in open_ is left to Take.
std::expected<redisContext*, Error> Client::Dial() {
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(options_.dial_timeout));
  if (c == nullptr) return std::unexpected(Error("redis: cannot allocate a connection"));
  // hiredis reports a failed connect through a context with err set, which still has to be freed;
  // the text is copied out first.
  if (c->err) {
    Error e(TransportError(c));
    redisFree(c);
    return std::unexpected(e);
  }
  // Set before AUTH and SELECT, so the set-up commands are bounded by io_timeout too. The limit
  // sits on the socket and therefore also covers the direct send in Do.
  redisSetTimeout(c, ToTimeval(options_.io_timeout));
  // Sends one set-up command and keeps only whether it worked. It cannot go through Do, which
  // would try to acquire a connection itself.
  auto run = [&](std::vector<std::string> argv) -> std::expected<void, Error> {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (auto& a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    if (r == nullptr) return std::unexpected(Error(TransportError(c)));
    std::expected<void, Error> out;
    if (r->type == REDIS_REPLY_ERROR) out = std::unexpected(Error(std::string(r->str, r->len)));
    freeReplyObject(r);
    return out;
  };
  std::expected<void, Error> ok;
  // AUTH comes first because a server that wants a password refuses SELECT until it has one.
  // Database 0 needs no SELECT, as a new connection starts there.
  if (!options_.password.empty()) ok = run({"AUTH", options_.password});
  if (ok && options_.database != 0) ok = run({"SELECT", std::to_string(options_.database)});
  if (!ok) {
    redisFree(c);
    return std::unexpected(ok.error());
  }
  return c;
}

// Take gives nullopt only when it may not wait, so the dereference always finds a result, which
// may still be a dial error.
std::expected<redisContext*, Error> Client::Acquire() { return *Take(/*wait=*/true); }

std::optional<std::expected<redisContext*, Error>> Client::TryAcquire() {
  return Take(/*wait=*/false);
}

namespace {
// An idle connection has nothing to read: readable, hung up or failed means the server closed it
// (a restart, say) or broke the stream.
bool IdleConnectionBroken(const redisContext* c) {
  pollfd p{};
  p.fd = c->fd;
  p.events = POLLIN | POLLRDHUP;
  int n = 0;
  do {
    // A timeout of 0 makes this a look at the socket's present state, not a wait.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // 0 means nothing pending, the healthy case. A failed poll (-1) counts as broken too, at the
  // price of one more dial.
  return n != 0;
}
}  // namespace

// Each turn either takes an idle connection or reserves a slot for a new one. Polling and dialling
// happen outside mu_, so a slow server does not hold up threads that return or take other
// connections.
std::optional<std::expected<redisContext*, Error>> Client::Take(bool wait) {
  for (;;) {
    redisContext* idle = nullptr;
    {
      lib::sync::MutexLock lock(mu_);
      if (wait) {
        // Once the wait ends, mu_ is held and the condition is true, so the limit check further
        // down cannot fail for a waiting caller.
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !idle_.empty() || open_ < options_.pool_size; });
      }
      if (!idle_.empty()) {
        // Takes the connection returned last.
        idle = idle_.back();
        idle_.pop_back();
      } else {
        if (open_ >= options_.pool_size) return std::nullopt;
        // The slot is counted before the dial. With a limit of 4 and 3 open, two threads arriving
        // together would otherwise both see room and end up with 5.
        ++open_;
        break;
      }
    }
    if (!IdleConnectionBroken(idle)) return idle;
    // Dropping it lowers open_, so the next turn can try another idle connection or dial. After a
    // server restart this loop may clear several dead connections in one call.
    Release(idle, /*broken=*/true);
  }
  auto c = Dial();
  // A failed dial gives its reserved slot back and wakes a waiter, which may now use it; without
  // this each failure would shrink the pool for good.
  if (!c) {
    lib::sync::MutexLock lock(mu_);
    --open_;
    cv_.NotifyOne();
  }
  return c;
}

// Ends a borrow: a sound connection becomes idle again, a broken one is freed and its slot opened.
// After a broken release the pointer must not be used, so error text is read from it beforehand.
void Client::Release(redisContext* c, bool broken) {
  lib::sync::MutexLock lock(mu_);
  if (broken) {
    redisFree(c);
    --open_;
  } else {
    idle_.push_back(c);
  }
  // Either way exactly one waiter can go on, with the idle connection or with the freed slot.
  cv_.NotifyOne();
}

// The command is formatted once and its bytes serve both attempts. It is written with send rather
// than through hiredis's output buffer, so that `done` tells exactly how much left this process,
// and the decision to resend rests on that count.
std::expected<Reply, Error> Client::Do(const std::vector<std::string>& argv) {
  lib::sync::WillBlock();
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* command = nullptr;
  const long long length =
      redisFormatCommandArgv(&command, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (length < 0 || command == nullptr) return std::unexpected(Error("redis: cannot format"));
  // Frees the formatted command on each way out of the function, after the last attempt has used
  // it.
  struct Free {
    char* p;
    ~Free() { redisFreeCommand(p); }
  } free_command{command};
  const auto size = static_cast<size_t>(length);
  // A command that cannot have reached the server (the dial failed, or not one byte of it was
  // written) is sent once more on a new connection; one that may have reached it never is.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 1;
    auto c = Acquire();
    if (!c) {
      // Any failure of Dial counts here, a refused AUTH or SELECT included, since the command
      // itself has not been sent yet.
      if (last) return std::unexpected(c.error());
      continue;
    }
    size_t done = 0;
    int send_errno = 0;
    while (done < size) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a plain send would raise SIGPIPE,
      // which by default ends the process.
      ssize_t n = ::send((*c)->fd, command + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        send_errno = n < 0 ? errno : EPIPE;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done < size) {
      Error e(std::string("redis: write: ") + std::strerror(send_errno));
      Release(*c, true);
      // With 0 bytes written the first attempt may go round again. After even 1 byte the error is
      // returned, because repeating a command such as INCR could apply it twice.
      if (done == 0 && !last) continue;
      return std::unexpected(e);
    }
    void* raw = nullptr;
    // From here the server may have run the command, so a lost or timed-out reply is an error and
    // not a reason to resend. The connection is dropped, since a late reply would otherwise be
    // read as the answer to the next command.
    if (redisGetReply(*c, &raw) != REDIS_OK || raw == nullptr) {
      Error e(TransportError(*c));
      Release(*c, true);
      return std::unexpected(e);
    }
    std::expected<Reply, Error> out = TakeReply(static_cast<redisReply*>(raw));
    // An error reply from Redis still leaves the stream in step, so the connection is pooled again
    // whatever TakeReply gave.
    Release(*c, false);
    return out;
  }
}

namespace {
Error Unexpected(const Reply& r) {
  return Error("redis: unexpected reply kind " + std::to_string(static_cast<int>(r.kind)));
}
}  // namespace

std::expected<void, Error> Client::Ping() {
  auto r = Do({"PING"});
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
// Keeps three outcomes apart: an error, a missing key (nil, an empty optional) and a value. An
// empty string that is stored counts as a value.
GetResult OfGet(std::expected<Reply, Error> r) {
  if (!r) return std::unexpected(r.error());
  if (r->kind == Reply::Kind::kNil) return std::optional<std::string>();
  if (r->kind != Reply::Kind::kString) return std::unexpected(Unexpected(*r));
  return std::optional<std::string>(std::move(r->str));
}

// Writes what `c` holds queued; false after a transport error.
bool FlushOut(redisContext* c) {
  int done = 0;
  while (!done) {
    // One call may write only part of the buffer; hiredis sets `done` when nothing is left.
    if (redisBufferWrite(c, &done) == REDIS_ERR) return false;
  }
  return true;
}

// The reply to the command queued and sent on `c`.
std::expected<Reply, Error> ReadReply(redisContext* c, bool sent, bool& broken) {
  void* raw = nullptr;
  // `broken` is only ever set here, not cleared, so a caller can pass one flag through a chain of
  // reads. With `sent` false nothing is read, which avoids waiting for a reply that will not come.
  if (!sent || redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
    broken = true;
    return std::unexpected(Error(TransportError(c)));
  }
  return TakeReply(static_cast<redisReply*>(raw));
}
}  // namespace

std::expected<std::optional<std::string>, Error> Client::Get(std::string_view key) {
  return OfGet(Do({"GET", std::string(key)}));
}

// Both GETs on one connection of `a` when `b` names a database of the same server: "GET key_a",
// "SELECT <b's>", "GET key_b", "SELECT <a's>" in one write, so the pair costs the server one read
// and this thread one write and one wait. The connection goes back to `a`'s database before it is
// pooled again; one whose database is in doubt is dropped.
std::pair<GetResult, GetResult> Client::GetBothOnOne(Client& a, std::string_view key_a,
                                                     int64_t database_b, std::string_view key_b) {
  auto c = a.Acquire();
  if (!c) return {std::unexpected(c.error()), std::unexpected(c.error())};
  const std::string db_b = std::to_string(database_b);
  const std::string db_a = std::to_string(a.options_.database);
  // The keys are views without a closing NUL, so the lengths travel beside the pointers.
  const char* get_a[] = {"GET", key_a.data()};
  const size_t get_a_lens[] = {3, key_a.size()};
  const char* select_b[] = {"SELECT", db_b.data()};
  const size_t select_b_lens[] = {6, db_b.size()};
  const char* get_b[] = {"GET", key_b.data()};
  const size_t get_b_lens[] = {3, key_b.size()};
  const char* select_a[] = {"SELECT", db_a.data()};
  const size_t select_a_lens[] = {6, db_a.size()};
  const bool sent = redisAppendCommandArgv(*c, 2, get_a, get_a_lens) == REDIS_OK &&
                    redisAppendCommandArgv(*c, 2, select_b, select_b_lens) == REDIS_OK &&
                    redisAppendCommandArgv(*c, 2, get_b, get_b_lens) == REDIS_OK &&
                    redisAppendCommandArgv(*c, 2, select_a, select_a_lens) == REDIS_OK &&
                    FlushOut(*c);
  bool broken = false;
  // The replies are read in the order the commands were queued, and each must be read even when an
  // earlier one is an error reply, or the next user of the connection would get a leftover. Once a
  // read breaks the stream, the later ones fail at once.
  GetResult ra = OfGet(ReadReply(*c, sent, broken));
  std::expected<Reply, Error> selected_b = ReadReply(*c, sent && !broken, broken);
  GetResult rb = OfGet(ReadReply(*c, sent && !broken, broken));
  // A refused SELECT left the connection on `a`'s database: that GET read the wrong one.
  if (!broken && !selected_b) rb = std::unexpected(selected_b.error());
  // Replies read before a transport failure stand; a connection not back on its database goes.
  if (!ReadReply(*c, sent && !broken, broken)) broken = true;
  a.Release(*c, broken);
  return {std::move(ra), std::move(rb)};
}

std::pair<GetResult, GetResult> Client::GetBoth(Client& a, std::string_view key_a, Client& b,
                                                std::string_view key_b) {
  lib::sync::WillBlock();
  if (&a == &b) return {a.Get(key_a), b.Get(key_b)};
  if (a.host_ == b.host_ && a.port_ == b.port_ && a.options_.password == b.options_.password) {
    return GetBothOnOne(a, key_a, b.options_.database, key_b);
  }
  auto ca = a.Acquire();
  if (!ca) return {std::unexpected(ca.error()), b.Get(key_b)};
  // Never waits for a second connection while holding the first.
  auto cb = b.TryAcquire();
  // Empty `cb` means that b's pool is full; an error inside it means that the dial failed. In both
  // cases a's connection goes back first, so that a.Get can use it and b.Get may wait while this
  // thread holds nothing. Two threads calling with the clients swapped could otherwise block each
  // other.
  if (!cb || !*cb) {
    a.Release(*ca, false);
    GetResult first = a.Get(key_a);
    if (cb && !*cb) return {std::move(first), std::unexpected(cb->error())};
    return {std::move(first), b.Get(key_b)};
  }
  const char* argv_a[] = {"GET", key_a.data()};
  const size_t lens_a[] = {3, key_a.size()};
  const char* argv_b[] = {"GET", key_b.data()};
  const size_t lens_b[] = {3, key_b.size()};
  const bool queued_a = redisAppendCommandArgv(*ca, 2, argv_a, lens_a) == REDIS_OK;
  const bool queued_b = redisAppendCommandArgv(**cb, 2, argv_b, lens_b) == REDIS_OK;
  // Both requests are flushed before the first read, so the servers work at the same time. Each
  // side has its own flag, so a failure on one does not cost the other its result or its
  // connection.
  const bool sent_a = queued_a && FlushOut(*ca);
  const bool sent_b = queued_b && FlushOut(**cb);
  bool broken_a = false, broken_b = false;
  GetResult ra = OfGet(ReadReply(*ca, sent_a, broken_a));
  GetResult rb = OfGet(ReadReply(**cb, sent_b, broken_b));
  a.Release(*ca, broken_a);
  b.Release(**cb, broken_b);
  return {std::move(ra), std::move(rb)};
}

std::expected<void, Error> Client::Set(std::string_view key, std::string_view value,
                                       std::chrono::seconds ttl) {
  std::vector<std::string> argv{"SET", std::string(key), std::string(value)};
  // EX takes a positive number, so a ttl of 0 or less is left out and the key is stored without a
  // lifetime.
  if (ttl.count() > 0) {
    argv.push_back("EX");
    argv.push_back(Seconds(ttl));
  }
  auto r = Do(argv);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, Error> Client::SetNX(std::string_view key, std::string_view value,
                                         std::chrono::seconds ttl) {
  // NX and EX travel in one command, so the key cannot be left without its lifetime by a failure
  // between two steps.
  std::vector<std::string> argv{"SET", std::string(key), std::string(value), "NX"};
  if (ttl.count() > 0) {
    argv.push_back("EX");
    argv.push_back(Seconds(ttl));
  }
  auto r = Do(argv);
  if (!r) return std::unexpected(r.error());
  return r->kind == Reply::Kind::kStatus;  // "OK" when set, nil when the key existed
}

std::expected<bool, Error> Client::SetNXPlain(std::string_view key, std::string_view value) {
  auto r = Do({"SETNX", std::string(key), std::string(value)});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return std::unexpected(Unexpected(*r));
  return r->integer == 1;
}

std::expected<int64_t, Error> Client::Del(const std::vector<std::string>& keys) {
  // Redis refuses DEL without keys, so an empty list is answered here with no connection used.
  if (keys.empty()) return 0;
  std::vector<std::string> argv{"DEL"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto r = Do(argv);
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return std::unexpected(Unexpected(*r));
  return r->integer;
}

std::expected<bool, Error> Client::Expire(std::string_view key, std::chrono::seconds ttl) {
  // The ttl is sent as it is, unlike in Set: with 0 or less Redis deletes the key at once.
  auto r = Do({"EXPIRE", std::string(key), Seconds(ttl)});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return std::unexpected(Unexpected(*r));
  return r->integer == 1;
}

std::expected<void, Error> Client::HMSet(
    std::string_view key, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (fields.empty()) return std::unexpected(Error("redis: HMSET without fields"));
  // Fields and values alternate after the key: {{"a","1"},{"b","2"}} becomes HMSET key a 1 b 2.
  std::vector<std::string> argv{"HMSET", std::string(key)};
  for (const auto& [f, v] : fields) {
    argv.push_back(f);
    argv.push_back(v);
  }
  auto r = Do(argv);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<int64_t, Error> Client::Incr(std::string_view key) {
  auto r = Do({"INCR", std::string(key)});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return std::unexpected(Unexpected(*r));
  return r->integer;
}

std::expected<Reply, Error> Client::Eval(std::string_view script,
                                         const std::vector<std::string>& keys,
                                         const std::vector<std::string>& args) {
  // The key count tells Redis where KEYS ends and ARGV begins: keys {"k"} and args {"v"} give EVAL
  // script 1 k v.
  std::vector<std::string> argv{"EVAL", std::string(script), std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return Do(argv);
}

std::expected<bool, Error> Client::CompareAndDelete(std::string_view key, std::string_view value) {
  // For a missing key, get yields false in Lua, which equals no string, so the script returns 0
  // and the caller sees false.
  static constexpr std::string_view kScript =
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) "
      "else return 0 end";
  auto r = Eval(kScript, {std::string(key)}, {std::string(value)});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::kInteger) return std::unexpected(Unexpected(*r));
  return r->integer == 1;
}

}  // namespace lib::redis
