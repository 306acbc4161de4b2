// A configuration center for tests and the local stack: serves namespaces with release keys on
// 127.0.0.1, answers a fetch with the held release key 304, an unknown namespace 404, and holds
// a notification poll until a namespace changes or the hold ends (then 304). Namespaces can be
// published from code or from a directory of files (one namespace per file, named as the file,
// its text under "content"). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"

namespace httplib {
class Server;
}

namespace tests::fakes::cfgcenter {

struct Options {
  int64_t hold_ms = 200;  // how long a poll waits for a change before 304
  uint16_t port = 0;      // 0: a free port
};

class FakeCenter {
 public:
  explicit FakeCenter(Options options = {});
  ~FakeCenter();
  FakeCenter(const FakeCenter&) = delete;
  FakeCenter& operator=(const FakeCenter&) = delete;

  uint16_t port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port"

  // Publishes a new release of a namespace: a new release key and notification id.
  void Publish(const std::string& ns, std::map<std::string, std::string> configurations);
  // Publishes {"content": text}, the form of yaml and json namespaces.
  void PublishContent(const std::string& ns, const std::string& text);
  // Publishes every regular file of `dir` whose content differs from what is served.
  void LoadDir(const std::string& dir);
  // Re-reads `dir` every `interval_ms` until destruction.
  void WatchDir(const std::string& dir, int64_t interval_ms = 500);

  // Fault switches, each used by the next `times` requests of its kind.
  void FailFetches(int status, int times = 1);  // configuration fetches answer `status`
  void FailPolls(int status, int times = 1);    // notification polls answer `status`
  void GarbageFetches(int times = 1);           // fetches answer 200 with a body that is not JSON

  // Requests received, as "path?query" texts, in order.
  std::vector<std::string> Requests() const;
  int CountRequests(const std::string& prefix) const;

 private:
  struct Namespace {
    std::string release_key;
    std::map<std::string, std::string> configurations;
    int64_t notification_id = 0;
  };
  void Serve();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::thread watcher_;
  uint16_t port_ = 0;

  mutable lib::sync::Mutex mu_;
  lib::sync::CondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::string, Namespace> namespaces_ GUARDED_BY(mu_);
  int64_t next_id_ GUARDED_BY(mu_) = 100;
  int fail_fetch_status_ GUARDED_BY(mu_) = 0;
  int fail_fetch_times_ GUARDED_BY(mu_) = 0;
  int fail_poll_status_ GUARDED_BY(mu_) = 0;
  int fail_poll_times_ GUARDED_BY(mu_) = 0;
  int garbage_times_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

}  // namespace tests::fakes::cfgcenter
