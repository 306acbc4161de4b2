/*
 * Keeps two tables in step under one lock: service name to an immutable list of nodes, and address
 * to a single node. A change builds a fresh list and swaps its pointer in, so a caller still
 * holding an earlier list can read it without the lock. AddService and NewDefaultRegistry both go
 * through addService, which expects the write lock to be held and reports the new node while it
 * still is.
 */
#include "shared/vendra/registry.h"

namespace shared::vendra {

std::string ToString(ServiceChangedType t) {
  switch (t) {
    case ServiceJoin:
      return "JOIN";
    case ServiceLeave:
      return "LEAVE";
  }
  return std::to_string(static_cast<unsigned>(t));
}

std::shared_ptr<DefaultRegistry> NewDefaultRegistry(const std::vector<ServiceInfo>& infos) {
  auto r = std::make_shared<DefaultRegistry>();
  // addService requires the lock, though nothing else can reach the new registry yet. No callback
  // is set at this point, so the initial nodes go unreported.
  lib::sync::WriterMutexLock lock(r->mu);
  for (const auto& i : infos) r->addService(i.Key, i.Name, i.Addr, i.Meta);
  return r;
}

std::expected<void, Error> DefaultRegistry::Deregister(const ServiceInfo&) { return {}; }
std::expected<void, Error> DefaultRegistry::Register(const ServiceInfo&) { return {}; }

ServiceInfoPtr DefaultRegistry::GetService(const std::string&, const std::string& addr) {
  lib::sync::ReaderMutexLock lock(mu);
  auto it = servicesAddr.find(addr);
  return it == servicesAddr.end() ? nullptr : it->second;
}

ServiceList DefaultRegistry::GetServices(const std::string& name) {
  // Unknown names share this one list, so the result can be dereferenced without a null check. It
  // is never deleted and so outlives static destruction.
  static const ServiceList& empty =
      *new ServiceList(std::make_shared<const std::vector<ServiceInfoPtr>>());
  lib::sync::ReaderMutexLock lock(mu);
  auto it = services.find(name);
  return it == services.end() ? empty : it->second;
}

void DefaultRegistry::OnChange(OnChangeFunc f) {
  lib::sync::WriterMutexLock lock(mu);
  onChange = std::move(f);
}

void DefaultRegistry::Range(const std::function<bool(const ServiceInfo&)>& f) {
  lib::sync::ReaderMutexLock lock(mu);
  for (const auto& [name, list] : services) {
    for (const auto& node : *list) {
      if (!f(*node)) return;
    }
  }
}

void DefaultRegistry::Stop() {
  lib::sync::WriterMutexLock lock(mu);
  services.clear();
  servicesAddr.clear();
}

void DefaultRegistry::SetServices(
    std::unordered_map<std::string, std::vector<ServiceInfoPtr>> table) {
  lib::sync::WriterMutexLock lock(mu);
  services.clear();
  servicesAddr.clear();
  for (auto& [name, list] : table) {
    // Addresses are indexed first because the next line moves the list away. Of two nodes with the
    // same address, the one visited last keeps the entry.
    for (const auto& node : list) servicesAddr[node->Addr] = node;
    services[name] = std::make_shared<const std::vector<ServiceInfoPtr>>(std::move(list));
  }
}

void DefaultRegistry::AddService(const std::string& name, const std::string& addr,
                                 std::unordered_map<std::string, std::string> meta) {
  lib::sync::WriterMutexLock lock(mu);
  addService("", name, addr, std::move(meta));
}

void DefaultRegistry::addService(const std::string& key, const std::string& name,
                                 const std::string& addr,
                                 std::unordered_map<std::string, std::string> meta) {
  if (name.empty() || addr.empty()) return;
  auto node = std::make_shared<const ServiceInfo>(
      ServiceInfo{key.empty() ? name + "@" + addr : key, name, addr, std::move(meta)});
  std::vector<ServiceInfoPtr> list;
  // Callers may hold the stored list, so it is copied, extended and replaced, not appended to in
  // place. An address added twice under one name is listed twice, while servicesAddr keeps the
  // latest node.
  if (auto it = services.find(name); it != services.end()) list = *it->second;
  list.push_back(node);
  services[name] = std::make_shared<const std::vector<ServiceInfoPtr>>(std::move(list));
  servicesAddr[addr] = node;
  if (onChange) onChange({ServiceChanged{ServiceJoin, ServiceInfoChanged{name, {node}}}});
}

void DefaultRegistry::DelServices(const std::string& name) {
  lib::sync::WriterMutexLock lock(mu);
  std::vector<ServiceInfoPtr> removed;
  if (auto it = services.find(name); it != services.end()) {
    // The copied pointers keep the nodes alive for the callback after both tables have dropped
    // them.
    removed = *it->second;
    for (const auto& node : removed) servicesAddr.erase(node->Addr);
    services.erase(it);
  }
  if (onChange) {
    onChange({ServiceChanged{ServiceLeave, ServiceInfoChanged{name, std::move(removed)}}});
  }
}

}  // namespace shared::vendra
