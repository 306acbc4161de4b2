// A Nacos naming server for tests and the local stack: the v1 HTTP open API on 127.0.0.1 with an
// instance table per namespace and "group@@service" (a name without "@@" is taken in the group
// of the request, DEFAULT_GROUP by default), register, deregister, list, beat. Every request is
// recorded with its decoded parameters. Knobs: a scripted status and body per path, a delay, the
// 2.x list shape (no per-host "valid"), cacheMillis, the beat interval it tells clients,
// ephemeral instances expiring without beats, an observer of every request, and requests of one
// method and path held unanswered until released. Thread-safe; waits are bounded.
//
// Besides the naming API the server answers two control routes for tests in other processes:
// POST /fake/hold?method=M&path=P (hold such requests from now on) and POST /fake/release (answer
// the held ones and hold no more).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tests::fakes::nacos {

inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(30);

inline constexpr char kInstancePath[] = "/nacos/v1/ns/instance";
inline constexpr char kListPath[] = "/nacos/v1/ns/instance/list";
inline constexpr char kBeatPath[] = "/nacos/v1/ns/instance/beat";

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // query and form, decoded
  std::string Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }
};

struct Options {
  bool v2_shape = false;            // list replies without per-host "valid"
  int64_t cache_millis = 3000;      // the list replies' cacheMillis
  int64_t beat_interval_ms = 5000;  // the beat replies' clientBeatInterval
  // An ephemeral instance without a beat (or registration) for this long is deleted; 0: never.
  int64_t expire_ms = 0;
  // Called with every recorded request, in the order of the record, before it is answered.
  std::function<void(const Request&)> on_request = nullptr;
  // Requests the record keeps, the latest (0: every one), so that a stack running for days holds
  // a bounded window; counts and waits look only at what the window holds.
  size_t max_requests = 0;
};

struct Host {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool healthy = true;
  bool enabled = true;
  bool ephemeral = true;
  std::string cluster = "DEFAULT";
  std::map<std::string, std::string> metadata;
};

class FakeNacos {
 public:
  explicit FakeNacos(Options options = {});
  ~FakeNacos();  // stops the server and joins its thread
  FakeNacos(const FakeNacos&) = delete;
  FakeNacos& operator=(const FakeNacos&) = delete;

  // Listens on host:port (0: any free port).
  [[nodiscard]] std::expected<void, std::string> Start(const std::string& host = "127.0.0.1",
                                                       int port = 0);
  uint16_t port() const { return port_; }

  // The table, by namespace ("" is "public") and service ("svc" is "DEFAULT_GROUP@@svc").
  void AddHost(const std::string& ns, const std::string& service, Host host) EXCLUDES(mu_);
  // Replaces the service's hosts in one step.
  void SetHosts(const std::string& ns, const std::string& service, std::vector<Host> hosts)
      EXCLUDES(mu_);
  bool RemoveHost(const std::string& ns, const std::string& service, const std::string& ip,
                  uint64_t port) EXCLUDES(mu_);
  bool SetHealthy(const std::string& ns, const std::string& service, const std::string& ip,
                  uint64_t port, bool healthy) EXCLUDES(mu_);
  bool SetEnabled(const std::string& ns, const std::string& service, const std::string& ip,
                  uint64_t port, bool enabled) EXCLUDES(mu_);
  std::vector<Host> Hosts(const std::string& ns, const std::string& service) const EXCLUDES(mu_);

  // The next `times` requests to path (without query) answer status and body instead; times < 0:
  // until ClearReplies.
  void ScriptReply(const std::string& path, int status, const std::string& body, int times = -1)
      EXCLUDES(mu_);
  void ClearReplies() EXCLUDES(mu_);
  void SetDelay(std::chrono::milliseconds delay) EXCLUDES(mu_);
  void SetV2Shape(bool on) EXCLUDES(mu_);
  void SetCacheMillis(int64_t ms) EXCLUDES(mu_);
  // Requests of `method` to `path` (without query) wait unanswered, after being recorded, until
  // Release (or the stop); a held request is answered as usual once released.
  void Hold(const std::string& method, const std::string& path) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);
  // How many requests are waiting in a hold now.
  int64_t Held() const EXCLUDES(mu_);

  std::vector<Request> Requests() const EXCLUDES(mu_);
  // How many list requests named service (grouped as above), in any namespace.
  int64_t ListCount(const std::string& service) const EXCLUDES(mu_);
  // Waits until `count` recorded requests (from the start) satisfy pred; the error says what
  // was awaited and how many were seen.
  [[nodiscard]] std::expected<void, std::string> WaitForRequests(
      const std::function<bool(const Request&)>& pred, size_t count,
      std::chrono::milliseconds timeout = kWait) const EXCLUDES(mu_);

 private:
  struct Entry {
    Host host;
    std::chrono::steady_clock::time_point last_beat;
  };
  struct Scripted {
    int status;
    std::string body;
    int times;
  };
  using Table = std::map<std::string, std::map<std::string, std::vector<Entry>>>;

  void Handle(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_);
  void Expire() REQUIRES(mu_);
  std::vector<Entry>* Find(const std::string& ns, const std::string& grouped) REQUIRES(mu_);
  bool Update(const std::string& ns, const std::string& service, const std::string& ip,
              uint64_t port, const std::function<void(Host&)>& f) EXCLUDES(mu_);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar cv_;
  Options options_ GUARDED_BY(mu_);
  Table table_ GUARDED_BY(mu_);
  std::map<std::string, Scripted> scripted_ GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::string hold_method_ GUARDED_BY(mu_), hold_path_ GUARDED_BY(mu_);
  uint64_t release_generation_ GUARDED_BY(mu_) = 0;
  int64_t held_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<Request> requests_ GUARDED_BY(mu_);
};

// "group@@service" for a service name as a request gives it.
std::string Grouped(const std::string& service, const std::string& group = "");

}  // namespace tests::fakes::nacos
