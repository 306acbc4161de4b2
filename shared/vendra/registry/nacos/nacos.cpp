/*
 * Turns lookups by service name into naming-client queries and keeps the answers current.
 * GetServices asks nameCache for a Source, a small function that yields the list; on a miss, or
 * once a failed attempt has aged enough, fetch puts a waiting Source in place, queries the client,
 * stores the result and subscribes. After that, update swaps in a new Source for each notification
 * and reports the difference to onChange. Nodes built on either path also enter addrCache, which
 * GetService reads. nameMu is held just for map access, never while a Source runs or a request is
 * under way.
 */
#include "shared/vendra/registry/nacos/nacos.h"

#include <charconv>
#include <unordered_set>

#include "shared/cfgcenter/http.h"
#include "shared/vendra/options.h"

namespace shared::vendra::registry::nacos {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock from failed_at, so changes to the wall clock neither shorten nor
// stretch the pause.
constexpr auto kRetryAfter = std::chrono::seconds(1);

// Holds the callers of a name's first lookup until its fetch has finished.
class Gate {
 public:
  // The gate opens once and stays open, so a Wait that starts afterwards returns at once.
  // Notifying after the lock is released spares the woken threads from blocking on it again.
  void Open(ServiceList result) EXCLUDES(mu_) {
    {
      lib::sync::MutexLock lock(mu_);
      result_ = std::move(result);
      open_ = true;
    }
    cv_.NotifyAll();
  }
  ServiceList Wait() EXCLUDES(mu_) {
    lib::sync::MutexLock lock(mu_);
    // The predicate covers both an Open that came before the wait and a spurious wake-up.
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return open_; });
    return result_;
  }

 private:
  lib::sync::Mutex mu_;
  lib::sync::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  ServiceList result_ GUARDED_BY(mu_);
};

ServiceList EmptyList() {
  static const ServiceList& empty =
      *new ServiceList(std::make_shared<const std::vector<ServiceInfoPtr>>());
  return empty;
}

// Adapts the shared HTTP client to the naming client's function type. Just a failed call becomes
// an error; an HTTP status of whatever value is passed on in the response.
lib::nacos::HttpFunc SharedHttp() {
  return [](const lib::nacos::HttpRequest& req)
             -> std::expected<lib::nacos::HttpResponse, lib::Error> {
    cfgcenter::HttpRequest r;
    r.method = req.method;
    r.url = req.url;
    r.body = req.body;
    r.timeout_ms = req.timeout_ms;
    r.cancel = req.cancel;
    auto res = cfgcenter::HttpDo(r);
    if (!res) return std::unexpected(res.error());
    return lib::nacos::HttpResponse{res->status, std::move(res->body)};
  };
}

}  // namespace

std::pair<std::string, uint64_t> parseAddr(std::string_view addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return {"", 0};
  std::string host(addr.substr(0, colon));
  std::string_view digits = addr.substr(colon + 1);
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit without an error, so "80x" is caught by the end check
  // alone. Empty digits and overflow are reported through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) port = 0;
  return {std::move(host), port};
}

// With old keys {a, b} and new keys {b, c} the result is JOIN [c], then LEAVE [a]. Only keys are
// compared: a node whose other fields changed under the same key is not reported.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfoPtr>& old,
                                            const std::vector<ServiceInfoPtr>& now) {
  std::unordered_set<std::string> old_keys, new_keys;
  for (const auto& s : old) old_keys.insert(s->Key);
  for (const auto& s : now) new_keys.insert(s->Key);
  std::vector<ServiceInfoPtr> joined, left;
  for (const auto& s : now)
    if (!old_keys.contains(s->Key)) joined.push_back(s);
  for (const auto& s : old)
    if (!new_keys.contains(s->Key)) left.push_back(s);
  std::vector<ServiceChanged> out;
  if (!joined.empty()) {
    // Copied out before the list is moved into the change below.
    std::string key = joined.front()->Name;
    out.push_back(
        ServiceChanged{ServiceJoin, ServiceInfoChanged{std::move(key), std::move(joined)}});
  }
  if (!left.empty()) {
    std::string key = left.front()->Name;
    out.push_back(
        ServiceChanged{ServiceLeave, ServiceInfoChanged{std::move(key), std::move(left)}});
  }
  return out;
}

std::expected<std::shared_ptr<Registry>, Error> NewRegistryWithDefaultConfig(
    const std::string& namespace_id, const std::string& ip, uint64_t port) {
  lib::nacos::ClientConfig config;
  config.timeout_ms = 10000;
  config.listen_interval_ms = 30000;
  config.namespace_id = namespace_id;
  config.update_thread_num = 20;
  config.not_load_cache_at_start = true;
  config.update_cache_when_empty = true;
  lib::nacos::ServerConfig server;
  server.ip_addr = ip;
  server.port = port;
  server.context_path = "/nacos";
  return NewRegistry(std::move(config), {server});
}

std::expected<std::shared_ptr<Registry>, Error> NewRegistry(
    lib::nacos::ClientConfig config, std::vector<lib::nacos::ServerConfig> servers,
    lib::nacos::HttpFunc http) {
  if (!config.log_error) {
    config.log_error = [](const std::string& text) {
      LogErrorf("vendra.registry.nacos: %s", text);
    };
  }
  auto client = lib::nacos::NamingClient::New(std::move(config), std::move(servers),
                                              http ? std::move(http) : SharedHttp());
  if (!client) return std::unexpected(Error(client.error().text()));
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  return std::shared_ptr<Registry>(new Registry(std::move(*client)));
}

Registry::Registry(std::unique_ptr<lib::nacos::NamingClient> c) : client(std::move(c)) {}

Registry::~Registry() {
  // The naming client's threads call back into this registry: they end first.
  client.reset();
}

std::expected<void, Error> Registry::Register(const ServiceInfo& info) {
  auto [host, port] = parseAddr(info.Addr);
  if (port == 0) return std::unexpected(Error("invalid service addr: " + info.Addr));
  lib::nacos::RegisterInstanceParam p;
  p.ip = host;
  p.port = port;
  p.weight = 10;
  p.enable = true;
  p.healthy = true;
  p.cluster_name = cluster;
  p.service_name = info.Name;
  p.group_name = "";
  p.ephemeral = true;
  auto ok = client->RegisterInstance(p);
  if (!ok) return std::unexpected(Error(ok.error().text()));
  // The request itself went through here, but the answer was a refusal, hence the separate
  // message.
  if (!*ok) return std::unexpected(Error("failed to register service"));
  return {};
}

std::expected<void, Error> Registry::Deregister(const ServiceInfo& info) {
  auto [host, port] = parseAddr(info.Addr);
  if (port == 0) return std::unexpected(Error("invalid service addr: " + info.Addr));
  lib::nacos::DeregisterInstanceParam p;
  p.ip = host;
  p.port = port;
  p.cluster = cluster;
  p.service_name = info.Name;
  p.group_name = "";
  p.ephemeral = true;
  auto ok = client->DeregisterInstance(p);
  if (!ok) return std::unexpected(Error(ok.error().text()));
  if (!*ok) return std::unexpected(Error("failed to deregister service"));
  return {};
}

// Returns a shared pointer so that the caller can run the Source after the lock is gone. Running
// it under nameMu could deadlock: it may wait for a fetch that needs the write lock to store its
// result.
Registry::SourcePtr Registry::find(const std::string& name) {
  lib::sync::ReaderMutexLock lock(nameMu);
  auto it = nameCache.find(name);
  return it == nameCache.end() ? nullptr : it->second;
}

void Registry::store(const std::string& name, SourcePtr source) {
  lib::sync::WriterMutexLock lock(nameMu);
  nameCache[name] = std::move(source);
}

ServiceList Registry::GetServices(const std::string& name) {
  SourcePtr source = find(name);
  // After a failure at 0 s, a lookup at 0.4 s gets the stored empty list and one at 1.0 s fetches
  // again.
  if (source && !(source->failed && Clock::now() - source->failed_at >= kRetryAfter))
    return source->get();
  auto list = fetch(name, source);
  if (!list) {
    LogErrorf("vendra.registry.nacos: failed to select instances, service: %s, error: %s", name,
              list.error().text());
    return EmptyList();
  }
  return *list;
}

ServiceList Registry::build(const std::string& name,
                            const std::vector<lib::nacos::Instance>& instances) {
  auto list = std::make_shared<std::vector<ServiceInfoPtr>>();
  for (const auto& in : instances) {
    if (!in.valid || !in.enabled) continue;
    auto node = std::make_shared<ServiceInfo>();
    node->Addr = in.ip + ":" + std::to_string(in.port);
    node->Key = name + "@" + node->Addr;
    node->Name = name;
    // Cached before the pointer is moved into the list, so GetService hands out this same node
    // until it is replaced or evicted.
    addrCache.Add(node->Key, node);
    list->push_back(std::move(node));
  }
  return list;
}

// retry is the Source the caller saw: nullptr on a first lookup, or the failed one that is due
// again. If the map holds something else by the time the write lock is taken, another caller got
// there first and its Source is used. Check and replacement share one lock, so one caller alone
// goes on to query.
std::expected<ServiceList, Error> Registry::fetch(const std::string& name, const SourcePtr& retry) {
  auto gate = std::make_shared<Gate>();
  SourcePtr other;
  {
    lib::sync::WriterMutexLock lock(nameMu);
    auto it = nameCache.find(name);
    if (it != nameCache.end() && it->second != retry) {
      other = it->second;  // another caller started a fetch (or finished one) first
    } else {
      nameCache[name] =
          std::make_shared<const Source>(Source{[gate] { return gate->Wait(); }, false, {}});
    }
  }
  // Runs outside the lock because it may wait at the other caller's gate. If that fetch fails, the
  // waiters get the empty list and not the error, so the failure is logged once.
  if (other) return other->get();

  lib::nacos::SelectInstancesParam p;
  p.clusters = {cluster};
  p.service_name = name;
  p.group_name = "";
  p.healthy_only = true;
  auto selected = client->SelectInstances(p);
  std::vector<lib::nacos::Instance> instances;
  if (selected) {
    instances = std::move(*selected);
  } else if (selected.error().text() != lib::nacos::kInstanceListEmpty) {
    // Every path from here on must open the gate, or the callers waiting at it would hang. An
    // error that merely says the instance list is empty does not come this way: it counts as a
    // successful fetch with no nodes.
    gate->Open(EmptyList());
    store(name,
          std::make_shared<const Source>(Source{[] { return EmptyList(); }, true, Clock::now()}));
    return std::unexpected(Error("failed to select instance: " + selected.error().text()));
  }
  ServiceList list = build(name, instances);
  gate->Open(list);
  store(name, std::make_shared<const Source>(Source{[list] { return list; }, false, {}}));
  // Subscribing comes last so that update finds the fetched list to compare with. Were it earlier,
  // the store above could overwrite a newer list from a notification.
  subscribe(name);
  return list;
}

void Registry::subscribe(const std::string& name) {
  auto param = std::make_shared<lib::nacos::SubscribeParam>();
  param->service_name = name;
  param->clusters = {cluster};
  param->group_name = "DEFAULT_GROUP";
  param->callback = [this, name](const std::vector<lib::nacos::Instance>& instances) {
    update(name, instances);
  };
  lib::sync::MutexLock lock(subMu);
  // Keeps the parameter alive, since the client is given a raw pointer to it, and lets Stop
  // unsubscribe with the same object.
  subscribeParams.push_back(param);
  if (auto ok = client->Subscribe(param.get()); !ok) {
    LogErrorf("vendra.registry.nacos: failed to subscribe serivce %s: %s", name, ok.error().text());
  }
}

void Registry::update(const std::string& name, const std::vector<lib::nacos::Instance>& instances) {
  ServiceList now = instances.empty() ? EmptyList() : build(name, instances);
  // Read before store replaces it, as it is the old side of the comparison. The callback also runs
  // when the keys are unchanged, with an empty set of changes.
  SourcePtr source = find(name);
  store(name, std::make_shared<const Source>(Source{[now] { return now; }, false, {}}));
  // The new list is in place before the callback runs, so that a lookup made from the callback
  // already sees it.
  if (onChange && source) onChange(servicesDiffSet(*source->get(), *now));
}

// Does not ask the naming service whether the node exists: an unknown pair yields a node made from
// the arguments, with empty Meta.
ServiceInfoPtr Registry::GetService(const std::string& name, const std::string& addr) {
  const std::string key = name + "@" + addr;
  if (ServiceInfoPtr node = addrCache.Get(key)) return node;
  auto node = std::make_shared<ServiceInfo>();
  node->Key = key;
  node->Name = name;
  node->Addr = addr;
  addrCache.Add(key, node);
  return node;
}

void Registry::OnChange(OnChangeFunc f) { onChange = std::move(f); }

void Registry::Range(const std::function<bool(const ServiceInfo&)>& f) {
  // The Sources are copied so that f runs without nameMu and may itself look up names, which can
  // need the write lock. A name whose first fetch is still running makes Range wait for it.
  std::vector<SourcePtr> sources;
  {
    lib::sync::ReaderMutexLock lock(nameMu);
    for (const auto& [name, source] : nameCache) sources.push_back(source);
  }
  for (const auto& source : sources) {
    ServiceList list = source->get();
    for (const auto& node : *list)
      if (!f(*node)) return;
  }
}

void Registry::Stop() {
  // Held for the whole loop, so a concurrent first lookup cannot grow the vector during the
  // iteration. A failure does not end the loop, and the remaining names are still unsubscribed.
  lib::sync::MutexLock lock(subMu);
  for (const auto& param : subscribeParams) {
    if (auto ok = client->Unsubscribe(*param); !ok) {
      LogErrorf("vendra.registry.nacos: failed to unsubscribe serivce %s: %s", param->service_name,
                ok.error().text());
    }
  }
}

}  // namespace shared::vendra::registry::nacos
