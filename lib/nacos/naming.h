// A minimal Nacos naming client over the v1 HTTP open API (context path "/nacos"): register and
// deregister instances, list a service's instances, beat for every registered ephemeral instance,
// and follow subscribed services by polling. Plain HTTP, no authentication.
//
// The client makes no HTTP exchange itself: it hands every request to the HttpFunc it was given,
// so that the caller picks the HTTP client. Every request carries the configured time-out.
//
// Threads: one beat thread for the registered ephemeral instances and one poller thread for the
// subscriptions, started on demand and joined by the destructor. Subscription callbacks run on the
// poller thread, never under the client's locks, so they may call the client. All operations are
// safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"

namespace lib::nacos {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string url;     // with the query string
  std::string body;    // a form (application/x-www-form-urlencoded) for POST and PUT
  int64_t timeout_ms = 0;
  const std::atomic<bool>* cancel = nullptr;  // true aborts the exchange
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A transport failure is an error; any status is a response.
using HttpFunc = std::function<std::expected<HttpResponse, lib::Error>(const HttpRequest&)>;

struct ClientConfig {
  int64_t timeout_ms = 10000;           // every request
  int64_t listen_interval_ms = 30000;   // the longest wait between two polls of a service
  std::string namespace_id;             // empty: "public"
  int update_thread_num = 20;           // kept for the settings; polls run on one thread
  bool not_load_cache_at_start = true;  // no disk cache is ever read
  bool update_cache_when_empty = true;  // an empty list replaces the last one
  int64_t beat_interval_ms = 5000;      // until a beat reply says otherwise
  int64_t min_poll_ms = 1000;           // the shortest wait between two polls of a service
  // Where failures of beats and polls are told; nothing when empty.
  std::function<void(const std::string&)> log_error;
};

struct ServerConfig {
  std::string ip_addr;
  uint64_t port = 8848;
  std::string context_path = "/nacos";
  std::string scheme = "http";
};

struct Instance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enabled = false;
  bool ephemeral = false;
  // The reply's "valid"; a host without one counts as valid when it is healthy.
  bool valid = false;
  std::string cluster_name;
  std::string service_name;
  std::map<std::string, std::string> metadata;
};

struct RegisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool enable = true;
  bool healthy = true;
  std::map<std::string, std::string> metadata;
  std::string cluster_name;
  std::string service_name;
  std::string group_name;  // empty: "DEFAULT_GROUP"
  bool ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  std::string cluster;
  std::string service_name;
  std::string group_name;
  bool ephemeral = true;
};

struct SelectInstancesParam {
  std::vector<std::string> clusters;
  std::string service_name;
  std::string group_name;
  bool healthy_only = true;
};

using SubscribeCallback = std::function<void(const std::vector<Instance>& services)>;

struct SubscribeParam {
  std::string service_name;
  std::vector<std::string> clusters;
  std::string group_name;
  SubscribeCallback callback;
  uint64_t id = 0;  // set by Subscribe; Unsubscribe removes the callback of that id
};

// The text of a selection that leaves no instance.
inline constexpr std::string_view kInstanceListEmpty = "instance list is empty!";

class NamingClient {
 public:
  // Fails with "server configs not found in properties" without a server and with
  // "http transport missing" without an HttpFunc. Only the first server is used.
  [[nodiscard]] static std::expected<std::unique_ptr<NamingClient>, lib::Error> New(
      ClientConfig config, std::vector<ServerConfig> servers, HttpFunc http);
  ~NamingClient();  // aborts running requests, joins the beat and poller threads
  NamingClient(const NamingClient&) = delete;
  NamingClient& operator=(const NamingClient&) = delete;

  // True when the server answered 200 "ok", false for another 200 body. Another status is an
  // error holding the status code and body. An ephemeral instance beats from then on.
  [[nodiscard]] std::expected<bool, lib::Error> RegisterInstance(const RegisterInstanceParam& p);
  // As RegisterInstance; the instance's beats stop first, whatever the answer.
  [[nodiscard]] std::expected<bool, lib::Error> DeregisterInstance(
      const DeregisterInstanceParam& p);
  // Lists the service (all instances, healthy or not) and keeps those whose healthy flag equals
  // healthy_only, enabled, with a weight above 0, in the server's order. None left:
  // kInstanceListEmpty.
  [[nodiscard]] std::expected<std::vector<Instance>, lib::Error> SelectInstances(
      const SelectInstancesParam& p);
  // Adds the callback; the service is polled from then on (after the reply's cacheMillis, held
  // between min_poll_ms and listen_interval_ms), and the callback gets the full list, unfiltered,
  // on every change of the hosts' (ip, port, healthy, enabled, weight) set, an empty list
  // included. A failed poll keeps the last list and is logged. Fails when the service cannot be
  // listed the first time it is subscribed.
  [[nodiscard]] std::expected<void, lib::Error> Subscribe(SubscribeParam* p);
  // Removes the callback of p->id; polling of the service goes on. Fails with
  // "subscription not found" for an unknown id.
  [[nodiscard]] std::expected<void, lib::Error> Unsubscribe(const SubscribeParam& p);

  // The list reply of one service, decoded: hosts in the server's order and cacheMillis.
  struct ServiceReply {
    std::vector<Instance> hosts;
    int64_t cache_millis = 0;
  };
  // Decodes a list reply; "failed to decode instance list: ..." for anything but an object.
  [[nodiscard]] static std::expected<ServiceReply, lib::Error> DecodeList(std::string_view body);

 private:
  struct Beat;
  struct Watch;

  NamingClient(ClientConfig config, ServerConfig server, HttpFunc http);

  std::string url(std::string_view path) const;
  [[nodiscard]] std::expected<HttpResponse, lib::Error> call(const std::string& method,
                                                             std::string_view path,
                                                             const std::string& params);
  [[nodiscard]] std::expected<ServiceReply, lib::Error> list(const std::string& grouped,
                                                             const std::string& clusters);
  [[nodiscard]] std::expected<bool, lib::Error> doRegister(const RegisterInstanceParam& p);
  void logError(const std::string& text) const;
  void beatLoop();
  void pollLoop();
  void sendBeat(Beat& beat);

  const ClientConfig config_;
  const ServerConfig server_;
  const HttpFunc http_;
  std::atomic<bool> stopping_{false};

  lib::sync::Mutex mu_;
  lib::sync::CondVar beat_cv_;
  lib::sync::CondVar poll_cv_;
  std::map<std::string, std::shared_ptr<Beat>> beats_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Watch>> watches_ GUARDED_BY(mu_);
  // The last list reply of each selected service, the starting point of its subscription.
  std::map<std::string, ServiceReply> selected_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::thread beat_thread_ GUARDED_BY(mu_);
  std::thread poll_thread_ GUARDED_BY(mu_);
};

// "GROUP@@service"; an empty group is "DEFAULT_GROUP".
std::string GroupedName(std::string_view service, std::string_view group);

}  // namespace lib::nacos
