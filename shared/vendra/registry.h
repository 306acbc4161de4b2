// The service registry: where the nodes of a named service are. A server announces its node
// when it starts serving and withdraws it when it closes; a client asks for the nodes of the
// service a call names. DefaultRegistry is an in-memory table, the one every Options starts with.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/sync/mutex.h"
#include "shared/vendra/error.h"

namespace shared::vendra {

// One node of a service. A node handed out by a registry is never changed afterwards.
struct ServiceInfo {
  std::string Key;   // the service name, "@" and the address
  std::string Name;  // the service name
  std::string Addr;  // host:port
  std::unordered_map<std::string, std::string> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

using ServiceInfoPtr = std::shared_ptr<const ServiceInfo>;
// A list handed out by GetServices never changes: later changes make new lists.
using ServiceList = std::shared_ptr<const std::vector<ServiceInfoPtr>>;

enum class ServiceChangedType : uint8_t {
  ServiceJoin = 0,
  ServiceLeave = 1,
};
inline constexpr ServiceChangedType ServiceJoin = ServiceChangedType::ServiceJoin;
inline constexpr ServiceChangedType ServiceLeave = ServiceChangedType::ServiceLeave;

// "JOIN", "LEAVE", or the decimal number of any other value.
std::string ToString(ServiceChangedType t);

struct ServiceInfoChanged {
  std::string Key;  // the service name
  std::vector<ServiceInfoPtr> Value;
};

struct ServiceChanged {
  ServiceChangedType Type = ServiceJoin;
  ServiceInfoChanged Changed;
};

using OnChangeFunc = std::function<void(const std::vector<ServiceChanged>&)>;

// Operations in slot order.
class Registry {
 public:
  virtual ~Registry() = default;
  [[nodiscard]] virtual std::expected<void, Error> Deregister(const ServiceInfo& info) = 0;
  virtual ServiceInfoPtr GetService(const std::string& name, const std::string& addr) = 0;
  virtual ServiceList GetServices(const std::string& name) = 0;
  virtual void OnChange(OnChangeFunc f) = 0;
  virtual void Range(const std::function<bool(const ServiceInfo&)>& f) = 0;
  [[nodiscard]] virtual std::expected<void, Error> Register(const ServiceInfo& info) = 0;
  virtual void Stop() = 0;
};

// The in-memory registry. Lookups and Range take the read lock, changes the write lock. The
// change callback runs while the write lock is held and a Range function while the read lock is
// held: neither may call a changing operation of the same registry (it would wait for itself).
class DefaultRegistry final : public Registry {
 public:
  DefaultRegistry() = default;

  // Register and Deregister do nothing: a server on the default registry announces nothing.
  [[nodiscard]] std::expected<void, Error> Deregister(const ServiceInfo& info) override;
  // The node stored under addr, whatever its service name, or nullptr.
  ServiceInfoPtr GetService(const std::string& name, const std::string& addr) override;
  // The name's nodes, or an empty list.
  ServiceList GetServices(const std::string& name) override;
  void OnChange(OnChangeFunc f) override;
  // Services in no fixed order, nodes in list order; stops at the first false.
  void Range(const std::function<bool(const ServiceInfo&)>& f) override;
  [[nodiscard]] std::expected<void, Error> Register(const ServiceInfo& info) override;
  // Removes every service and address entry, without a callback.
  void Stop() override;

  // Takes services as the service table and rebuilds the address table; no callback.
  void SetServices(std::unordered_map<std::string, std::vector<ServiceInfoPtr>> services);
  void AddService(const std::string& name, const std::string& addr,
                  std::unordered_map<std::string, std::string> meta);
  // Removes the name's nodes and reports them as one LEAVE change (an empty list for an
  // unknown name).
  void DelServices(const std::string& name);

 private:
  friend std::shared_ptr<DefaultRegistry> NewDefaultRegistry(const std::vector<ServiceInfo>&);

  void addService(const std::string& key, const std::string& name, const std::string& addr,
                  std::unordered_map<std::string, std::string> meta) REQUIRES(mu);

  lib::sync::SharedMutex mu;
  OnChangeFunc onChange GUARDED_BY(mu);
  std::unordered_map<std::string, ServiceInfoPtr> servicesAddr GUARDED_BY(mu);
  std::unordered_map<std::string, ServiceList> services GUARDED_BY(mu);
};

// A registry holding the given nodes (each keeps its own Key when it has one).
std::shared_ptr<DefaultRegistry> NewDefaultRegistry(const std::vector<ServiceInfo>& infos = {});

}  // namespace shared::vendra
