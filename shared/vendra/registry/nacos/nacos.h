// The service registry on a Nacos naming service: a server's node is announced and withdrawn as
// an ephemeral instance; a service's valid, enabled instances are fetched on the first lookup of
// its name and followed by subscription from then on. Failures are logged through the framework
// logger. All operations are safe for concurrent use; the change callback runs on the naming
// client's poller thread and may call the registry's lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/nacos/naming.h"
#include "lib/sync/mutex.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/registry/nacos/lru.h"

namespace shared::vendra::registry::nacos {

inline constexpr size_t kAddrCacheSize = 256;

class Registry final : public vendra::Registry {
 public:
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "invalid service addr: %s" for an address that is not host:port with a port above 0; the
  // naming client's error unchanged; "failed to deregister service" for a refusal.
  [[nodiscard]] std::expected<void, Error> Deregister(const ServiceInfo& info) override;
  // The cached node of name@addr, or a new one (then cached). Never nullptr.
  ServiceInfoPtr GetService(const std::string& name, const std::string& addr) override;
  // The name's nodes. The first lookup of a name fetches them (concurrent first lookups wait
  // for that one fetch); a failed fetch is logged, gives an empty list and is tried again on a
  // lookup at least a second later.
  ServiceList GetServices(const std::string& name) override;
  // Set once, before the first lookup.
  void OnChange(OnChangeFunc f) override;
  void Range(const std::function<bool(const ServiceInfo&)>& f) override;
  // Announces the node: weight 10, enabled, healthy, ephemeral, empty cluster and group.
  // Errors as Deregister, "failed to register service" for a refusal.
  [[nodiscard]] std::expected<void, Error> Register(const ServiceInfo& info) override;
  // Ends every subscription (each failure logged); the lists stay.
  void Stop() override;

 private:
  friend std::expected<std::shared_ptr<Registry>, Error> NewRegistry(
      lib::nacos::ClientConfig, std::vector<lib::nacos::ServerConfig>, lib::nacos::HttpFunc);

  using getServicesFunc = std::function<ServiceList()>;
  struct Source {
    getServicesFunc get;
    bool failed = false;  // an empty list after a failed first fetch
    std::chrono::steady_clock::time_point failed_at;
  };
  using SourcePtr = std::shared_ptr<const Source>;

  explicit Registry(std::unique_ptr<lib::nacos::NamingClient> client);

  [[nodiscard]] std::expected<ServiceList, Error> fetch(const std::string& name,
                                                        const SourcePtr& retry);
  void subscribe(const std::string& name);
  void update(const std::string& name, const std::vector<lib::nacos::Instance>& instances);
  ServiceList build(const std::string& name, const std::vector<lib::nacos::Instance>& instances);
  SourcePtr find(const std::string& name) EXCLUDES(nameMu);
  void store(const std::string& name, SourcePtr source) EXCLUDES(nameMu);

  std::unique_ptr<lib::nacos::NamingClient> client;
  const std::string cluster;
  lib::sync::SharedMutex nameMu;
  std::unordered_map<std::string, SourcePtr> nameCache GUARDED_BY(nameMu);
  NodeCache addrCache{kAddrCacheSize};
  lib::sync::Mutex subMu;
  std::vector<std::shared_ptr<lib::nacos::SubscribeParam>> subscribeParams GUARDED_BY(subMu);
  OnChangeFunc onChange;  // written once before the first lookup
};

// Request time-out 10000 ms, listen interval 30000 ms, 20 update tasks, no cache at start,
// updates also on empty lists; one server at ip:port under "/nacos".
[[nodiscard]] std::expected<std::shared_ptr<Registry>, Error> NewRegistryWithDefaultConfig(
    const std::string& namespace_id, const std::string& ip, uint64_t port);

// The naming client's error is returned unchanged. Without an HttpFunc the requests go through
// the shared HTTP client.
[[nodiscard]] std::expected<std::shared_ptr<Registry>, Error> NewRegistry(
    lib::nacos::ClientConfig config, std::vector<lib::nacos::ServerConfig> servers,
    lib::nacos::HttpFunc http = nullptr);

// host and port of "host:port"; anything but exactly two parts, or a port that does not read as
// an unsigned decimal number, gives port 0 (and an empty host for a wrong number of parts).
std::pair<std::string, uint64_t> parseAddr(std::string_view addr);

// The difference of two node lists by Key: a JOIN change with the nodes only in now (in its
// order), then a LEAVE change with the nodes only in old; each change keyed by the service name
// of its first node. Empty when both hold the same keys.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfoPtr>& old,
                                            const std::vector<ServiceInfoPtr>& now);

}  // namespace shared::vendra::registry::nacos
