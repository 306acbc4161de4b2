// A log service for tests and the local stack: one project on 127.0.0.1 that checks every
// request's signature (and Content-MD5, raw size and deflate or LZ4 body of PutLogs), keeps the log
// groups it accepted, and serves them back through GetLogStore and GetLogs. Replies to PutLogs
// can be scripted (for example 500, 500, then 200). Thread-safe; waits are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tests::fakes::sls {

struct Batch;

struct Options {
  std::string access_key_id = "test-key-id";
  std::string access_key_secret = "test-key-secret";
  // PutLogs to a logstore not yet known creates it.
  bool create_on_put = true;
  // Called with every accepted batch, in the order of acceptance, before the PutLogs reply is
  // sent. Runs on a server thread under the service's lock: it must not call back into it.
  std::function<void(const Batch&)> on_batch;
  // Requests one connection carries; the answer to the last says "Connection: close".
  size_t keep_alive_max_count = 1000;
  // False closes every connection shortly after its answer without saying so beforehand, as a
  // server dropping idle connections does.
  bool keep_idle_connections = true;
  // False checks and counts the records of every PutLogs as usual but keeps none of them (and no
  // batch), so that a long benchmark does not slow the service down as it grows.
  bool keep_records = true;
  // With records kept: how many each logstore keeps, the latest (0: every one). The batches kept
  // hold at most as many records, and the queries and rejections kept are bounded by the same
  // count, so that a stack running for days holds a bounded window; on_batch still sees every
  // batch. Records added by AddLoginRecord stay.
  size_t max_records = 0;
};

struct StoredLog {
  uint32_t time = 0;
  std::vector<std::pair<std::string, std::string>> contents;
};

// One accepted PutLogs request.
struct Batch {
  std::string host;  // the Host header
  std::string logstore;
  std::string topic;
  std::string source;
  std::vector<StoredLog> logs;
};

// One GetLogs request as received (decoded parameters).
struct Query {
  std::string logstore;
  std::string topic;
  int64_t from = 0;
  int64_t to = 0;
  std::string query;
  int64_t line = 0;
  int64_t offset = 0;
  bool reverse = false;
};

class FakeLogService {
 public:
  explicit FakeLogService(Options options = {});
  ~FakeLogService();  // stops the server and joins its thread
  FakeLogService(const FakeLogService&) = delete;
  FakeLogService& operator=(const FakeLogService&) = delete;

  // Listens on host:port (port 0 picks a free one) and serves on its own thread.
  [[nodiscard]] std::expected<void, std::string> Start(const std::string& host = "127.0.0.1",
                                                       int port = 0);
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  const Options& options() const { return options_; }

  void AddLogStore(const std::string& name);
  // Adds `count` records to the logstore (creating it) without topic or time: each is {} or,
  // with `numbered`, {"n": "<index>"}. They match every query.
  void AddSyntheticRecords(const std::string& logstore, int64_t count, bool numbered);
  // Adds one login record {"hall_id", "userid"} at Unix second `time` to logstore "login"
  // (creating it). The login query "hall_id=<n>|SELECT DISTINCT userid ORDER BY userid ASC"
  // (with the appended " LIMIT offset, count") answers the distinct user ids of hall <n> in
  // [from, to) as rows {"userid"}, in ascending numeric order; a range whose end lies before its
  // start is answered 400 "ParameterInvalid".
  void AddLoginRecord(uint32_t time, const std::string& hall_id, const std::string& userid);
  // The next PutLogs requests are answered with these statuses, in order (200 stores the batch;
  // any other status answers an error JSON and stores nothing). Afterwards 200 again.
  void ScriptPutReplies(std::vector<int> statuses);
  // While held, PutLogs requests wait (counted as attempts) until the hold is let go.
  void HoldPuts(bool hold);
  // The `n`-th GetLogs request from now (1 = the next) is answered 500 with an error JSON.
  void FailQuery(int n);

  std::vector<Batch> batches() const;
  int put_attempts() const;
  // Records in the accepted batches, kept or not.
  int64_t accepted_records() const;
  // The client connections PutLogs requests arrived on (by client address and port).
  size_t put_connections() const;
  int logstore_lookups(const std::string& name) const;
  std::vector<Query> queries() const;
  // Requests refused because a check failed (signature, MD5, size, body), with the reason.
  std::vector<std::string> rejections() const;

  // Waits until at least `n` batches have been accepted.
  [[nodiscard]] std::expected<void, std::string> WaitForBatches(size_t n,
                                                                std::chrono::milliseconds timeout);
  // Waits until at least `n` PutLogs requests have arrived (accepted or not).
  [[nodiscard]] std::expected<void, std::string> WaitForPutAttempts(
      int n, std::chrono::milliseconds timeout);

 private:
  struct Entry {
    StoredLog log;
    std::string topic;
    std::string source;
  };
  struct Store {
    std::deque<Entry> entries;
    size_t seeded = 0;      // the first entries, added by AddLoginRecord: never dropped
    int64_t synthetic = 0;  // records served after `entries`
    bool numbered = false;
  };

  void HandlePut(const httplib::Request& req, httplib::Response& res);
  void HandleGet(const httplib::Request& req, httplib::Response& res);
  // Empty when the request is signed with the configured key; else the reason.
  std::string CheckSignature(const httplib::Request& req) const;
  void Reject(httplib::Response& res, int status, const std::string& code,
              const std::string& reason);
  // Drops the oldest of `kept` beyond the window of options_.max_records.
  template <typename T>
  void Bound(std::deque<T>& kept, size_t from = 0) const {
    while (options_.max_records > 0 && kept.size() > from + options_.max_records) {
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  std::map<std::string, Store> stores_ GUARDED_BY(mu_);
  std::vector<int> scripted_ GUARDED_BY(mu_);  // front first
  std::deque<Batch> batches_ GUARDED_BY(mu_);
  size_t batch_records_ GUARDED_BY(mu_) = 0;  // records in batches_
  int put_attempts_ GUARDED_BY(mu_) = 0;
  bool hold_puts_ GUARDED_BY(mu_) = false;
  std::map<std::string, int> lookups_ GUARDED_BY(mu_);
  std::deque<Query> queries_ GUARDED_BY(mu_);
  int fail_query_in_ GUARDED_BY(mu_) = 0;  // 0 = none
  std::deque<std::string> rejections_ GUARDED_BY(mu_);
  std::set<std::string> put_connections_ GUARDED_BY(mu_);
  int64_t accepted_records_ GUARDED_BY(mu_) = 0;
};

}  // namespace tests::fakes::sls
