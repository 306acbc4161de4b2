/*
 * Serves logstores from memory over HTTP: a POST to /logstores/<name> takes a protobuf log group,
 * and a GET on the same path answers a logstore lookup or a query. Handlers run on the server's
 * pool threads while tests seed, script and inspect from their own, so the state they share lies
 * under mu_, and cv_ wakes both waiting tests and held requests. A PutLogs request is counted
 * first, held if asked, checked, and only then stored: in stores_, which queries read, and in
 * batches_, which tests inspect. With records not kept, it is validated on the wire and only
 * counted.
 */
#include "tests/fakes/sls/fake_log_service.h"

#include <httplib.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/sls/signature.h"
#include "log.pb.h"  // generated from log.proto

namespace tests::fakes::sls {
namespace {

// Touches only the response and takes no lock, so handlers may call it while they hold mu_, unlike
// Reject.
void ErrorReply(httplib::Response& res, int status, const std::string& code,
                const std::string& message) {
  res.status = status;
  res.set_header("x-log-requestid", "fake-request");
  res.set_content(nlohmann::json{{"errorCode", code}, {"errorMessage", message}}.dump(),
                  "application/json");
}

// A missing, non-numeric or out-of-range parameter reads as 0, so a query without "line" asks for
// no rows.
int64_t ParamInt(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return 0;
  try {
    return std::stoll(req.get_param_value(name));
  } catch (...) {
    return 0;
  }
}

// The query's trailing " LIMIT offset, count", when there is one.
bool ParseLimit(const std::string& query, int64_t& offset, int64_t& count) {
  // The last " LIMIT " counts, and 7 is its length: "... LIMIT 20, 10" gives offset 20 and count
  // 10. The outputs are written only on success, so callers set their defaults beforehand.
  size_t at = query.rfind(" LIMIT ");
  if (at == std::string::npos) return false;
  long long a = 0, b = 0;
  if (std::sscanf(query.c_str() + at + 7, "%lld, %lld", &a, &b) != 2) return false;
  offset = a;
  count = b;
  return true;
}

constexpr size_t kServerThreads = 128;
// 4 MiB (4194304 bytes): a thread's inflate buffer above this is released at its next request.
constexpr size_t kMaxKeptRaw = size_t{4} << 20;

// The wire form of a LogGroup read without building it, as the protobuf parser reads it: each
// length checked, unknown fields (and known ones of another wire type) passed over, the required
// fields present. Answers the number of logs, or -1 when it is not a LogGroup.
class GroupWalk {
 public:
  // Keeps pointers into the given bytes and copies nothing, so the buffer must outlive the walk.
  explicit GroupWalk(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Each nested message gets a walker of its own over just its slice, so a bad inner length cannot
  // run into the fields that follow. An empty body is a group of 0 logs, not an error.
  int64_t Logs() {
    int64_t logs = 0;
    for (Field f; p_ < end_;) {
      if (!Next(f)) return -1;
      if (f.number == 1 && f.type == 2) {
        if (!GroupWalk(f.bytes).Log()) return -1;
        ++logs;
      }
    }
    return logs;
  }

 private:
  // Next sets bytes only for type 2, and the loops reuse one Field, so bytes may be left over from
  // an earlier field. Test the type before reading it.
  struct Field {
    uint64_t number = 0;
    uint64_t type = 0;
    std::string_view bytes;  // of a length-delimited field
  };

  // Valid only when a varint field 1 (the time) was seen and every length-delimited field 2 is
  // itself a valid content.
  bool Log() {
    bool time = false;
    for (Field f; p_ < end_;) {
      if (!Next(f)) return false;
      if (f.number == 1 && f.type == 0) time = true;
      if (f.number == 2 && f.type == 2 && !GroupWalk(f.bytes).Content()) return false;
    }
    return time;
  }
  // Key and value may come in either order and may repeat, but both must appear.
  bool Content() {
    bool key = false, value = false;
    for (Field f; p_ < end_;) {
      if (!Next(f)) return false;
      if (f.number == 1 && f.type == 2) key = true;
      if (f.number == 2 && f.type == 2) value = true;
    }
    return key && value;
  }
  // Reads one field and moves past it. The tag holds the number above its low three bits and the
  // wire type in them: 0x0A is 10, so number 1 and type 2. Number 0 is refused.
  bool Next(Field& f) {
    uint64_t tag = 0, n = 0;
    if (!Varint(tag) || tag >> 3 == 0) return false;
    f.number = tag >> 3;
    f.type = tag & 7;
    switch (f.type) {
      case 0:
        // The value itself is not needed; reading it is how the walk gets past it.
        return Varint(n);
      case 1:
        return Skip(8);
      case 2:
        // The length is compared with the bytes left before the pointer moves, so even a huge n
        // cannot carry p_ beyond end_.
        if (!Varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
        f.bytes = std::string_view(p_, n);
        p_ += n;
        return true;
      case 5:
        return Skip(4);
      default:
        return false;  // groups are not part of these messages
    }
  }
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 300. The shift runs from 0 to 63, so at most ten bytes are read; input
  // that ends early, or a tenth byte that still continues, fails.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      const auto b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

FakeLogService::FakeLogService(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // The pattern takes one path segment, which the handlers read back as matches[1]. The handlers
  // capture this, which stays valid because the class cannot be copied and the destructor joins
  // the server thread.
  server_->Post(R"(/logstores/([^/?]+))", [this](const httplib::Request& req,
                                                 httplib::Response& res) { HandlePut(req, res); });
  server_->Get(R"(/logstores/([^/?]+))", [this](const httplib::Request& req,
                                                httplib::Response& res) { HandleGet(req, res); });
  // A kept connection holds a thread while it stays open: enough threads for every sender of a
  // producer (50 by default) and more, as the service serves many connections at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_keep_alive_max_count(options_.keep_alive_max_count);
  if (!options_.keep_idle_connections) {
    // No wait for a kept connection's next request. The server then also gives a new connection
    // no time for its first one, so connections are taken only once their request has arrived.
    server_->set_keep_alive_timeout(0);
    // This callback takes the place of httplib's default one, so the default options are applied
    // here first. TCP_DEFER_ACCEPT then lets the kernel hold back a connection until data arrives
    // on it.
    server_->set_socket_options([](socket_t sock) {
      httplib::default_socket_options(sock);
      int seconds = 30;
      setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
    });
  }
}

// stop() makes listen_after_bind return, which lets the join finish. When Start was never called
// or failed there is no thread to join; destroying a thread still joinable would end the program.
FakeLogService::~FakeLogService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Binds on the caller's thread and only then starts serving, so a failure to bind is returned here
// and port() is already right when Start returns.
std::expected<void, std::string> FakeLogService::Start(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) return std::unexpected("cannot listen on " + host);
  } else {
    if (!server_->bind_to_port(host, port)) {
      return std::unexpected("cannot listen on " + host + ":" + std::to_string(port));
    }
    port_ = port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

// The lookup by [] creates an empty store when the name is new and leaves an existing one as it
// is.
void FakeLogService::AddLogStore(const std::string& name) {
  lib::sync::MutexLock lock(mu_);
  stores_[name];
}

// Only a number is kept, so a large count costs no memory; HandleGet writes the rows out when
// asked. Counts of repeated calls add up, while the last `numbered` applies to all synthetic
// records of the store.
void FakeLogService::AddSyntheticRecords(const std::string& logstore, int64_t count,
                                         bool numbered) {
  lib::sync::MutexLock lock(mu_);
  Store& store = stores_[logstore];
  store.synthetic += count;
  store.numbered = numbered;
}

void FakeLogService::AddLoginRecord(uint32_t time, const std::string& hall_id,
                                    const std::string& userid) {
  lib::sync::MutexLock lock(mu_);
  Entry e;
  e.log.time = time;
  e.log.contents = {{"hall_id", hall_id}, {"userid", userid}};
  Store& store = stores_["login"];
  // Login records form the front of the deque in the order added: with 2 seeded among 5 entries,
  // the new one goes to index 2 and seeded becomes 3. Bound relies on this prefix to know what it
  // must not drop.
  store.entries.insert(store.entries.begin() + static_cast<std::ptrdiff_t>(store.seeded++),
                       std::move(e));
}

void FakeLogService::HoldPuts(bool hold) {
  {
    lib::sync::MutexLock lock(mu_);
    hold_puts_ = hold;
  }
  // Wakes the PutLogs handlers waiting in HandlePut; without it, a released hold would go
  // unnoticed.
  cv_.NotifyAll();
}

void FakeLogService::ScriptPutReplies(std::vector<int> statuses) {
  lib::sync::MutexLock lock(mu_);
  // Replaces what is left of an earlier script instead of adding to it.
  scripted_ = std::move(statuses);
}

void FakeLogService::FailQuery(int n) {
  lib::sync::MutexLock lock(mu_);
  // Counted down by HandleGet; 0 cancels a failure still pending.
  fail_query_in_ = n;
}

std::vector<Batch> FakeLogService::batches() const {
  lib::sync::MutexLock lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while requests go on arriving.
  return {batches_.begin(), batches_.end()};
}

int FakeLogService::put_attempts() const {
  lib::sync::MutexLock lock(mu_);
  return put_attempts_;
}

int64_t FakeLogService::accepted_records() const {
  lib::sync::MutexLock lock(mu_);
  return accepted_records_;
}

size_t FakeLogService::put_connections() const {
  lib::sync::MutexLock lock(mu_);
  return put_connections_.size();
}

int FakeLogService::logstore_lookups(const std::string& name) const {
  lib::sync::MutexLock lock(mu_);
  auto it = lookups_.find(name);
  // Uses find, not [], since a const method cannot insert; a name never looked up counts 0.
  return it == lookups_.end() ? 0 : it->second;
}

std::vector<Query> FakeLogService::queries() const {
  lib::sync::MutexLock lock(mu_);
  return {queries_.begin(), queries_.end()};
}

std::vector<std::string> FakeLogService::rejections() const {
  lib::sync::MutexLock lock(mu_);
  return {rejections_.begin(), rejections_.end()};
}

std::expected<void, std::string> FakeLogService::WaitForBatches(size_t n,
                                                                std::chrono::milliseconds timeout) {
  lib::sync::MutexLock lock(mu_);
  // The predicate runs with mu_ held. REQUIRES tells the thread-safety analysis so, as it checks a
  // lambda apart from the function around it.
  if (cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return batches_.size() >= n; })) return {};
  return std::unexpected("waited for " + std::to_string(n) + " batches, got " +
                         std::to_string(batches_.size()));
}

std::expected<void, std::string> FakeLogService::WaitForPutAttempts(
    int n, std::chrono::milliseconds timeout) {
  lib::sync::MutexLock lock(mu_);
  // Attempts are counted on arrival, so this also returns for requests that are still held or are
  // refused later.
  if (cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return put_attempts_ >= n; })) return {};
  return std::unexpected("waited for " + std::to_string(n) + " PutLogs requests, got " +
                         std::to_string(put_attempts_));
}

// Rebuilds the string to sign from the request as received, signs it with the configured secret
// and compares the results. It reads only the request and options_, so it needs no lock.
std::string FakeLogService::CheckSignature(const httplib::Request& req) const {
  std::string authorization = req.get_header_value("Authorization");
  std::string prefix = "LOG " + options_.access_key_id + ":";
  if (!authorization.starts_with(prefix))
    return "Authorization is not LOG " + options_.access_key_id;
  if (req.get_header_value("x-log-signaturemethod") != "hmac-sha1") {
    return "x-log-signaturemethod is not hmac-sha1";
  }
  if (req.get_header_value("x-log-apiversion") != "0.6.0") return "x-log-apiversion is not 0.6.0";
  lib::sls::Headers headers;
  for (const auto& [name, value] : req.headers) headers[name] = value;
  lib::sls::Query query;
  for (const auto& [name, value] : req.params) query[name] = value;
  // Cuts the query off the raw target: "/logstores/a?type=log" gives "/logstores/a". Without a
  // '?', find returns npos and the whole target remains.
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string to_sign = lib::sls::StringToSign(req.method, req.get_header_value("Content-MD5"),
                                               req.get_header_value("Content-Type"),
                                               req.get_header_value("Date"), headers, path, query);
  std::string want = lib::sls::Sign(options_.access_key_secret, to_sign);
  if (authorization.substr(prefix.size()) != want) return "signature mismatch";
  return "";
}

// Records the reason for rejections() and answers the error. It locks mu_ itself, so it must not
// be called with mu_ held; code under the lock uses ErrorReply, which records nothing.
void FakeLogService::Reject(httplib::Response& res, int status, const std::string& code,
                            const std::string& reason) {
  {
    lib::sync::MutexLock lock(mu_);
    rejections_.push_back(reason);
    Bound(rejections_);
  }
  ErrorReply(res, status, code, reason);
}

void FakeLogService::HandlePut(const httplib::Request& req, httplib::Response& res) {
  const std::string logstore = req.matches[1];
  int scripted = 200;
  {
    lib::sync::MutexLock lock(mu_);
    // Counting and notifying come before the wait for the hold, so a test can hold puts, wait for
    // the attempt and then act while the request is pending.
    ++put_attempts_;
    // Requests on one kept connection share address and port, so the set counts them once.
    put_connections_.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    if (!scripted_.empty()) {
      // A status is taken on arrival, so a request that fails a check below still uses one up.
      scripted = scripted_.front();
      scripted_.erase(scripted_.begin());
    }
    cv_.NotifyAll();
    // Waiting gives mu_ up, so other requests can arrive and HoldPuts can change the flag.
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !hold_puts_; });
  }
  if (std::string why = CheckSignature(req); !why.empty()) {
    return Reject(res, 401, "SignatureNotMatch", why);
  }
  if (req.get_header_value("Content-Type") != "application/x-protobuf") {
    return Reject(res, 400, "InvalidContentType", "Content-Type is not application/x-protobuf");
  }
  // The digest covers the body as sent, before any decompression.
  if (req.get_header_value("Content-MD5") != lib::sls::ContentMd5(req.body)) {
    return Reject(res, 400, "InvalidContentMD5", "Content-MD5 does not match the body");
  }
  size_t raw_size = 0;
  try {
    raw_size = std::stoul(req.get_header_value("x-log-bodyrawsize"));
  } catch (...) {
    return Reject(res, 400, "InvalidBodyRawSize", "x-log-bodyrawsize missing");
  }
  // Kept by each server thread from request to request, so that bodies are not inflated into
  // fresh memory every time; one grown far by a large body is given back.
  thread_local std::string raw;
  // clear() keeps the capacity; swapping with an empty temporary is what frees the memory.
  if (raw.capacity() > kMaxKeptRaw) std::string().swap(raw);
  raw.clear();
  std::string compress = req.get_header_value("x-log-compresstype");
  if (compress == "deflate") {
    raw.resize(raw_size);
    // size goes in as the room available and comes out as the bytes written. A body that inflates
    // to more than the declared size makes uncompress fail, and one that inflates to less is
    // caught by the comparison.
    uLongf size = raw_size;
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                   reinterpret_cast<const Bytef*>(req.body.data()), req.body.size()) != Z_OK ||
        size != raw_size) {
      return Reject(res, 400, "InvalidCompressData", "deflate body does not inflate to raw size");
    }
  } else if (compress == "lz4") {
    raw.resize(raw_size);
    // LZ4 takes sizes as int, so both are bounded before the casts. The call returns the bytes
    // written, or a negative number on bad input, so one comparison covers both failures.
    if (raw_size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ||
        req.body.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ||
        LZ4_decompress_safe(req.body.data(), raw.data(), static_cast<int>(req.body.size()),
                            static_cast<int>(raw_size)) != static_cast<int>(raw_size)) {
      return Reject(res, 400, "InvalidCompressData", "lz4 body does not inflate to raw size");
    }
  } else if (compress.empty()) {
    raw = req.body;
    if (raw.size() != raw_size) return Reject(res, 400, "InvalidBodyRawSize", "raw size mismatch");
  } else {
    return Reject(res, 400, "InvalidCompressType", "unsupported x-log-compresstype " + compress);
  }
  // On this path only the count of accepted records changes; no logstore is looked up or created.
  if (!options_.keep_records) {
    // Checked on the wire without building the group: its thousands of small pieces, made and
    // freed request after request, would cost more than everything else here.
    const int64_t logs = GroupWalk(raw).Logs();
    if (logs < 0) return Reject(res, 400, "PostBodyInvalid", "body is not a LogGroup");
    if (scripted != 200) {
      return ErrorReply(res, scripted, scripted >= 500 ? "InternalServerError" : "RequestError",
                        "scripted reply " + std::to_string(scripted));
    }
    {
      lib::sync::MutexLock lock(mu_);
      accepted_records_ += logs;
    }
    cv_.NotifyAll();
    res.status = 200;
    return;
  }
  pb::LogGroup group;
  if (!group.ParseFromString(raw)) {
    return Reject(res, 400, "PostBodyInvalid", "body is not a LogGroup");
  }
  // Tested after parsing, so a malformed body gets its 400 even when a failure is scripted, and
  // before any store is touched, so a scripted failure leaves nothing behind.
  if (scripted != 200) {
    return ErrorReply(res, scripted, scripted >= 500 ? "InternalServerError" : "RequestError",
                      "scripted reply " + std::to_string(scripted));
  }
  // The batch is built before mu_ is taken, which keeps the copying of its logs from holding up
  // other requests.
  Batch batch;
  batch.host = req.get_header_value("Host");
  batch.logstore = logstore;
  batch.topic = group.topic();
  batch.source = group.source();
  for (const pb::Log& log : group.logs()) {
    StoredLog stored;
    stored.time = log.time();
    for (const pb::LogContent& c : log.contents()) stored.contents.emplace_back(c.key(), c.value());
    batch.logs.push_back(std::move(stored));
  }
  {
    lib::sync::MutexLock lock(mu_);
    auto it = stores_.find(logstore);
    if (it == stores_.end()) {
      if (!options_.create_on_put) {
        ErrorReply(res, 404, "LogStoreNotExist", "logstore " + logstore + " does not exist");
        return;
      }
      it = stores_.emplace(logstore, Store{}).first;
    }
    for (const StoredLog& log : batch.logs) {
      // Copies each log, because the batch must stay whole for on_batch and batches_ below.
      it->second.entries.push_back(Entry{log, batch.topic, batch.source});
    }
    // Drops the oldest entries after the seeded ones: with 2 seeded, a window of 3 and 6 entries,
    // index 2 goes, leaving the 2 seeded and the latest 3.
    Bound(it->second.entries, it->second.seeded);
    // The callback and both counts must come before the move into batches_, which empties the
    // batch. Running under mu_ keeps the calls in the order of acceptance.
    if (options_.on_batch) options_.on_batch(batch);
    accepted_records_ += static_cast<int64_t>(batch.logs.size());
    batch_records_ += batch.logs.size();
    batches_.push_back(std::move(batch));
    // The batches kept hold at most the window's count of records, the latest batch always.
    while (options_.max_records > 0 && batches_.size() > 1 &&
           batch_records_ > options_.max_records) {
      // The sum is lowered before the batch is gone. With a window of 100 and batches of 60, 30
      // and 50 records, 140 is too many, so the 60 goes and 80 remain; a single batch of 500 would
      // stay.
      batch_records_ -= batches_.front().logs.size();
      batches_.pop_front();
    }
  }
  cv_.NotifyAll();
  res.status = 200;
}

void FakeLogService::HandleGet(const httplib::Request& req, httplib::Response& res) {
  const std::string logstore = req.matches[1];
  bool is_query = req.get_param_value("type") == "log";
  // Lookups are counted before the signature check, so refused ones count too. The lock ends with
  // this block because Reject below takes mu_ again.
  if (!is_query) {
    lib::sync::MutexLock lock(mu_);
    ++lookups_[logstore];
  }
  if (std::string why = CheckSignature(req); !why.empty()) {
    return Reject(res, 401, "SignatureNotMatch", why);
  }
  // Held to the end of the method, since the store reference and the pointers to matched entries
  // are valid only while no other thread changes the entries.
  lib::sync::MutexLock lock(mu_);
  auto it = stores_.find(logstore);
  if (it == stores_.end()) {
    ErrorReply(res, 404, "LogStoreNotExist", "logstore " + logstore + " does not exist");
    return;
  }
  if (!is_query) {
    res.status = 200;
    res.set_content(
        nlohmann::json{{"logstoreName", logstore}, {"ttl", 30}, {"shardCount", 2}}.dump(),
        "application/json");
    return;
  }
  Query q;
  q.logstore = logstore;
  q.topic = req.get_param_value("topic");
  q.from = ParamInt(req, "from");
  q.to = ParamInt(req, "to");
  q.query = req.get_param_value("query");
  q.line = ParamInt(req, "line");
  q.offset = ParamInt(req, "offset");
  q.reverse = req.get_param_value("reverse") == "true";
  // Recorded before the scripted failure and the range check, so queries() also lists requests
  // answered 500 or 400 there, but none refused for their signature or an unknown logstore.
  queries_.push_back(q);
  Bound(queries_);
  // After FailQuery(2) the next query brings the count to 1 and is served, the one after brings it
  // to 0 and gets the 500. At 0 the first test stops the countdown.
  if (fail_query_in_ > 0 && --fail_query_in_ == 0) {
    ErrorReply(res, 500, "InternalServerError", "scripted query failure");
    return;
  }

  const Store& store = it->second;
  if (q.from > q.to) {
    ErrorReply(res, 400, "ParameterInvalid", "from must not be later than to");
    return;
  }
  // The login query: distinct user ids of one hall, ascending.
  static constexpr std::string_view kLoginSelect = "|SELECT DISTINCT userid ORDER BY userid ASC";
  if (q.query.starts_with("hall_id=") && q.query.find(kLoginSelect) != std::string::npos) {
    // 8 is the length of "hall_id=": in "hall_id=12|SELECT..." the bar is at 10, so 2 characters,
    // "12", are taken. The bar is sure to exist, as kLoginSelect begins with one.
    const std::string hall = q.query.substr(8, q.query.find('|') - 8);
    std::set<std::pair<int64_t, std::string>> ids;  // numeric order, then text
    for (const Entry& e : store.entries) {
      if (e.log.time < q.from || e.log.time >= q.to) continue;
      std::string h, u;
      for (const auto& [k, v] : e.log.contents) {
        if (k == "hall_id") h = v;
        if (k == "userid") u = v;
      }
      // The number sorts "9" before "10", which plain text order would not. The text in the pair
      // keeps ids such as "7" and "07" apart, while equal ids collapse into one.
      if (h == hall) ids.emplace(std::atoll(u.c_str()), u);
    }
    int64_t begin = 0, count = static_cast<int64_t>(ids.size());
    // Without a LIMIT the defaults stand and every id is answered. Only the LIMIT in the query
    // text pages these rows; the line and offset parameters play no part.
    ParseLimit(q.query, begin, count);
    nlohmann::json rows = nlohmann::json::array();
    int64_t i = 0;
    for (const auto& [n, id] : ids) {
      if (i >= begin && i < begin + count) rows.push_back({{"userid", id}});
      ++i;
    }
    res.status = 200;
    res.set_header("x-log-progress", "Complete");
    res.set_header("x-log-count", std::to_string(rows.size()));
    res.set_content(rows.dump(), "application/json");
    return;
  }
  // Matching stored entries (by topic and [from, to)), then the synthetic ones.
  std::vector<const Entry*> matched;
  for (const Entry& e : store.entries) {
    if (!q.topic.empty() && e.topic != q.topic) continue;
    if (e.log.time < q.from || e.log.time >= q.to) continue;
    matched.push_back(&e);
  }
  // Entries stand in stored order and are not sorted by time; reversing flips that order. The
  // synthetic records still come after them.
  if (q.reverse) std::reverse(matched.begin(), matched.end());
  const int64_t total = static_cast<int64_t>(matched.size()) + store.synthetic;
  int64_t begin = 0, count = total;
  ParseLimit(q.query, begin, count);
  begin += q.offset;
  count = std::min(count, q.line);
  int64_t end = std::min(total, begin + std::max<int64_t>(count, 0));
  std::string body = "[";
  for (int64_t i = begin; i < end; ++i) {
    if (i > begin) body.push_back(',');
    if (i < static_cast<int64_t>(matched.size())) {
      const Entry& e = *matched[static_cast<size_t>(i)];
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : e.log.contents) j[k] = v;
      // Set after the contents, so these three fields win over a content key of the same name.
      j["__time__"] = std::to_string(e.log.time);
      j["__topic__"] = e.topic;
      j["__source__"] = e.source;
      body += j.dump();
    } else if (store.numbered) {
      // The index counts from the first synthetic record, so it shifts with the number of stored
      // entries the query matched.
      body += "{\"n\":\"" + std::to_string(i - static_cast<int64_t>(matched.size())) + "\"}";
    } else {
      body += "{}";
    }
  }
  body.push_back(']');
  res.status = 200;
  res.set_header("x-log-progress", "Complete");
  res.set_header("x-log-count", std::to_string(end > begin ? end - begin : 0));
  res.set_content(body, "application/json");
}

}  // namespace tests::fakes::sls
