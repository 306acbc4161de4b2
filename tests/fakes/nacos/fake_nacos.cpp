/*
 * Answers naming requests from an in-memory table that tests can also edit directly, with mu_
 * guarding the table, the knobs and the record. A request to a naming path runs through Handle on
 * a server worker: it is recorded, perhaps held, perhaps delayed, perhaps given a scripted reply,
 * and only then does it reach the table. The condition variable serves both tests waiting for
 * requests and workers waiting in a hold or delay. Nothing listens until Start, and destruction
 * has to wake the waiting workers before it can join the server thread.
 */
#include "tests/fakes/nacos/fake_nacos.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tests::fakes::nacos {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads and writes of the table both pass namespaces through here, so "" and "public" share one
// key.
std::string Ns(const std::string& ns) { return ns.empty() ? "public" : ns; }

// Only the exact lower-case words count: "1", "True" and the empty text of a missing parameter all
// give the fallback.
bool ParseBool(const std::string& text, bool fallback) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fallback;
}

}  // namespace

// A group already in the name wins: ("a@@svc", "b") stays "a@@svc", while ("svc", "") becomes
// "DEFAULT_GROUP@@svc".
std::string Grouped(const std::string& service, const std::string& group) {
  if (service.find("@@") != std::string::npos) return service;
  return (group.empty() ? std::string("DEFAULT_GROUP") : group) + "@@" + service;
}

FakeNacos::FakeNacos(Options options)
    : server_(std::make_unique<httplib::Server>()), options_(options) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // All four methods are routed on each path, so a method the path does not support is still
  // recorded and can be held or scripted before Handle answers 404.
  for (const char* path : {kInstancePath, kListPath, kBeatPath}) {
    server_->Get(path, handler);
    server_->Post(path, handler);
    server_->Put(path, handler);
    server_->Delete(path, handler);
  }
  // The control routes bypass Handle, so they are neither recorded nor subject to a hold, delay or
  // script.
  server_->Post("/fake/hold", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("method") || !req.has_param("path")) {
      res.status = 400;
      res.set_content("method and path are required", "text/plain");
      return;
    }
    Hold(req.get_param_value("method"), req.get_param_value("path"));
    res.set_content("ok", "text/plain");
  });
  server_->Post("/fake/release", [this](const httplib::Request&, httplib::Response& res) {
    Release();
    res.set_content("ok", "text/plain");
  });
  // A held or delayed request occupies its worker for the whole wait, so the pool needs spare
  // workers to serve other requests and /fake/release meanwhile.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
}

FakeNacos::~FakeNacos() {
  {
    // Setting the flag under mu_ keeps a worker from checking it, missing the notification and
    // then going to sleep. Waking comes before the join, because the server thread waits for its
    // workers and a held one could otherwise last up to kWait.
    lib::sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Binding happens on the caller's thread, so a port that cannot be taken is returned as an error
// and no thread is started. With port 0 the port chosen by the system is kept for port().
std::expected<void, std::string> FakeNacos::Start(const std::string& host, int port) {
  if (port == 0) {
    const int bound = server_->bind_to_any_port(host);
    if (bound <= 0) return std::unexpected("cannot listen on " + host);
    port_ = static_cast<uint16_t>(bound);
  } else {
    if (!server_->bind_to_port(host, port))
      return std::unexpected("cannot listen on " + host + ":" + std::to_string(port));
    port_ = static_cast<uint16_t>(port);
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost (and the destructor would wait for ever).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// The namespace is normalised here, but the service must already be in "group@@service" form. The
// pointer leads into table_ and is good only while mu_ stays held. Null means the service was
// never added; one whose hosts are all gone gives an empty vector.
std::vector<FakeNacos::Entry>* FakeNacos::Find(const std::string& ns, const std::string& grouped) {
  auto n = table_.find(Ns(ns));
  if (n == table_.end()) return nullptr;
  auto s = n->second.find(grouped);
  return s == n->second.end() ? nullptr : &s->second;
}

// Runs when a request reaches the table, not on a timer, so Hosts() can still show an overdue
// instance until then. With expire_ms 1000, an ephemeral entry last heard from 1001 ms ago goes
// and one at exactly 1000 ms stays.
void FakeNacos::Expire() {
  if (options_.expire_ms <= 0) return;
  const auto limit = Clock::now() - std::chrono::milliseconds(options_.expire_ms);
  for (auto& [ns, services] : table_) {
    for (auto& [name, entries] : services) {
      std::erase_if(entries,
                    [&](const Entry& e) { return e.host.ephemeral && e.last_beat < limit; });
    }
  }
}

void FakeNacos::AddHost(const std::string& ns, const std::string& service, Host host) {
  lib::sync::MutexLock lock(mu_);
  auto& entries = table_[Ns(ns)][Grouped(service)];
  // An instance is identified by ip and port alone; the cluster does not count. A host added again
  // replaces the old entry and moves to the end of the list.
  std::erase_if(entries,
                [&](const Entry& e) { return e.host.ip == host.ip && e.host.port == host.port; });
  entries.push_back(Entry{std::move(host), Clock::now()});
}

void FakeNacos::SetHosts(const std::string& ns, const std::string& service,
                         std::vector<Host> hosts) {
  lib::sync::MutexLock lock(mu_);
  auto& entries = table_[Ns(ns)][Grouped(service)];
  entries.clear();
  // Duplicates within hosts are kept as given, unlike in AddHost.
  for (Host& h : hosts) entries.push_back(Entry{std::move(h), Clock::now()});
}

bool FakeNacos::RemoveHost(const std::string& ns, const std::string& service, const std::string& ip,
                           uint64_t port) {
  lib::sync::MutexLock lock(mu_);
  auto* entries = Find(ns, Grouped(service));
  // An unknown service returns false without being created in the table.
  if (!entries) return false;
  return std::erase_if(*entries,
                       [&](const Entry& e) { return e.host.ip == ip && e.host.port == port; }) > 0;
}

// Runs f under mu_, so f must not call back into the fake. Only the first match is changed, and
// its last_beat is left alone, so an edit does not put off expiry.
bool FakeNacos::Update(const std::string& ns, const std::string& service, const std::string& ip,
                       uint64_t port, const std::function<void(Host&)>& f) {
  lib::sync::MutexLock lock(mu_);
  auto* entries = Find(ns, Grouped(service));
  if (!entries) return false;
  for (Entry& e : *entries) {
    if (e.host.ip == ip && e.host.port == port) {
      f(e.host);
      return true;
    }
  }
  return false;
}

// An unhealthy host still appears in list replies unless the request asks for healthyOnly; a
// disabled one is left out of them all.
bool FakeNacos::SetHealthy(const std::string& ns, const std::string& service, const std::string& ip,
                           uint64_t port, bool healthy) {
  return Update(ns, service, ip, port, [&](Host& h) { h.healthy = healthy; });
}

bool FakeNacos::SetEnabled(const std::string& ns, const std::string& service, const std::string& ip,
                           uint64_t port, bool enabled) {
  return Update(ns, service, ip, port, [&](Host& h) { h.enabled = enabled; });
}

// Returns copies, disabled and unhealthy hosts included, and looks up with find so that asking
// adds no empty service.
std::vector<Host> FakeNacos::Hosts(const std::string& ns, const std::string& service) const {
  lib::sync::MutexLock lock(mu_);
  std::vector<Host> out;
  auto n = table_.find(Ns(ns));
  if (n == table_.end()) return out;
  auto s = n->second.find(Grouped(service));
  if (s == n->second.end()) return out;
  for (const Entry& e : s->second) out.push_back(e.host);
  return out;
}

void FakeNacos::ScriptReply(const std::string& path, int status, const std::string& body,
                            int times) {
  lib::sync::MutexLock lock(mu_);
  // Keyed by path alone, so it answers any method there and replaces an earlier script along with
  // its remaining count.
  scripted_[path] = Scripted{status, body, times};
}

void FakeNacos::ClearReplies() {
  lib::sync::MutexLock lock(mu_);
  scripted_.clear();
}

void FakeNacos::SetDelay(std::chrono::milliseconds delay) {
  lib::sync::MutexLock lock(mu_);
  delay_ = delay;
}

void FakeNacos::SetV2Shape(bool on) {
  lib::sync::MutexLock lock(mu_);
  options_.v2_shape = on;
}

void FakeNacos::SetCacheMillis(int64_t ms) {
  lib::sync::MutexLock lock(mu_);
  options_.cache_millis = ms;
}

void FakeNacos::Hold(const std::string& method, const std::string& path) {
  lib::sync::MutexLock lock(mu_);
  hold_method_ = method;
  hold_path_ = path;
}

void FakeNacos::Release() {
  {
    lib::sync::MutexLock lock(mu_);
    hold_method_.clear();
    hold_path_.clear();
    // Waiting requests compare this number with the one they started with. A new Hold on the same
    // path right after a Release therefore cannot trap requests that were just let go.
    ++release_generation_;
  }
  cv_.NotifyAll();
}

int64_t FakeNacos::Held() const {
  lib::sync::MutexLock lock(mu_);
  return held_;
}

std::vector<Request> FakeNacos::Requests() const {
  lib::sync::MutexLock lock(mu_);
  return {requests_.begin(), requests_.end()};
}

// Both sides are grouped before comparing, so "svc" also counts a request that named
// "DEFAULT_GROUP@@svc".
int64_t FakeNacos::ListCount(const std::string& service) const {
  lib::sync::MutexLock lock(mu_);
  const std::string grouped = Grouped(service);
  int64_t n = 0;
  for (const Request& r : requests_)
    if (r.path == kListPath && Grouped(r.Param("serviceName"), r.Param("groupName")) == grouped)
      ++n;
  return n;
}

std::expected<void, std::string> FakeNacos::WaitForRequests(
    const std::function<bool(const Request&)>& pred, size_t count,
    std::chrono::milliseconds timeout) const {
  lib::sync::MutexLock lock(mu_);
  size_t seen = 0;
  // The whole record is counted again at each wake-up, under mu_, so pred must not call the fake's
  // methods. Requests already recorded count, and a count of 0 succeeds at once. The last tally is
  // kept outside the lambda for the error text.
  const bool ok = cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) {
    seen = static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), pred));
    return seen >= count;
  });
  if (ok) return {};
  return std::unexpected("waited for " + std::to_string(count) + " matching requests, saw " +
                         std::to_string(seen) + " of " + std::to_string(requests_.size()));
}

void FakeNacos::Handle(const httplib::Request& req, httplib::Response& res) {
  Request rec;
  rec.method = req.method;
  rec.path = req.path;
  // emplace keeps the first value when a parameter is repeated.
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);

  // Held from here to the reply, so requests are answered one at a time; only the waits below let
  // others in.
  lib::sync::MutexLock lock(mu_);
  requests_.push_back(rec);
  while (options_.max_requests > 0 && requests_.size() > options_.max_requests) {
    requests_.pop_front();
  }
  // The observer runs with mu_ held, which keeps its calls in record order but means it must not
  // call the fake's own methods.
  if (options_.on_request) options_.on_request(rec);
  cv_.NotifyAll();
  if (!hold_path_.empty() && rec.method == hold_method_ && rec.path == hold_path_) {
    const uint64_t generation = release_generation_;
    ++held_;
    // Bounded like every wait of the fake: a hold nobody releases ends after kWait.
    (void)cv_.WaitFor(
        mu_, kWait, [&]() REQUIRES(mu_) { return stopping_ || release_generation_ != generation; });
    --held_;
  }
  if (delay_.count() > 0) {
    // The deadline is fixed once, so being woken by other requests does not stretch the delay.
    const auto until = Clock::now() + delay_;
    cv_.WaitUntil(mu_, until, [&]() REQUIRES(mu_) { return stopping_; });
  }
  // Looked up after the waits, during which mu_ was free: a script set while a request is held
  // applies to it. A scripted reply returns before the table is touched, so a scripted
  // registration registers nothing.
  auto scripted = scripted_.find(req.path);
  if (scripted != scripted_.end()) {
    res.status = scripted->second.status;
    res.set_content(scripted->second.body, "text/plain");
    // With times 2, the first reply leaves 1, the second reaches 0 and erases the script, and the
    // third request gets the usual answer. A negative count is never decremented.
    if (scripted->second.times > 0 && --scripted->second.times == 0) scripted_.erase(scripted);
    return;
  }
  Expire();
  const std::string ns = Ns(rec.Param("namespaceId"));
  const std::string grouped = Grouped(rec.Param("serviceName"), rec.Param("groupName"));
  const std::string ip = rec.Param("ip");
  // Missing or non-numeric text gives 0, which registration below refuses.
  const uint64_t port = std::strtoull(rec.Param("port").c_str(), nullptr, 10);
  auto same = [&](const Entry& e) { return e.host.ip == ip && e.host.port == port; };

  if (req.path == kInstancePath && (req.method == "POST" || req.method == "PUT")) {
    if (rec.Param("serviceName").empty() || ip.empty() || port == 0) {
      res.status = 400;
      res.set_content("caused: Param 'serviceName', 'ip' or 'port' is required.", "text/plain");
      return;
    }
    Host h;
    h.ip = ip;
    h.port = port;
    h.weight =
        rec.params.contains("weight") ? std::strtod(rec.Param("weight").c_str(), nullptr) : 1.0;
    // "enabled" takes precedence over "enable"; with neither given, the instance is enabled.
    h.enabled = ParseBool(
        rec.params.contains("enabled") ? rec.Param("enabled") : rec.Param("enable"), true);
    h.healthy = ParseBool(rec.Param("healthy"), true);
    h.ephemeral = ParseBool(rec.Param("ephemeral"), true);
    h.cluster = rec.Param("clusterName").empty() ? "DEFAULT" : rec.Param("clusterName");
    // Parsing without exceptions turns missing or malformed metadata into a non-object, which
    // leaves the map empty. Values that are not strings are dropped: {"a":"1","b":2} keeps only a.
    Json meta = Json::parse(rec.Param("metadata"), nullptr, false);
    if (meta.is_object())
      for (auto it = meta.begin(); it != meta.end(); ++it)
        if (it.value().is_string()) h.metadata[it.key()] = it.value().get<std::string>();
    auto& entries = table_[ns][grouped];
    // POST and PUT both replace the whole entry, so parameters left out return to their defaults
    // instead of keeping earlier values. Registering also restarts the expiry clock.
    std::erase_if(entries, same);
    entries.push_back(Entry{std::move(h), Clock::now()});
    res.set_content("ok", "text/plain");
    return;
  }
  if (req.path == kInstancePath && req.method == "DELETE") {
    // Removing an unknown instance also answers ok.
    if (auto* entries = Find(ns, grouped)) std::erase_if(*entries, same);
    res.set_content("ok", "text/plain");
    return;
  }
  if (req.path == kBeatPath && req.method == "PUT") {
    auto* entries = Find(ns, grouped);
    Entry* found = nullptr;
    if (entries)
      for (Entry& e : *entries)
        if (same(e)) found = &e;
    // A beat refreshes a known instance but never creates one; the reply's code tells the client
    // which case it met.
    if (found) found->last_beat = Clock::now();
    Json reply = {{"clientBeatInterval", options_.beat_interval_ms},
                  {"code", found ? 10200 : 20404},
                  {"lightBeatEnabled", false}};
    res.set_content(reply.dump(), "application/json");
    return;
  }
  if (req.path == kListPath && req.method == "GET") {
    const bool healthy_only = ParseBool(rec.Param("healthyOnly"), false);
    Json hosts = Json::array();
    if (auto* entries = Find(ns, grouped)) {
      for (const Entry& e : *entries) {
        const Host& h = e.host;
        if (!h.enabled || (healthy_only && !h.healthy)) continue;
        Json meta = Json::object();
        for (const auto& [k, v] : h.metadata) meta[k] = v;
        Json j = {
            {"instanceId", h.ip + "#" + std::to_string(h.port) + "#" + h.cluster + "#" + grouped},
            {"ip", h.ip},
            {"port", h.port},
            {"weight", h.weight},
            {"healthy", h.healthy},
            {"enabled", h.enabled},
            {"ephemeral", h.ephemeral},
            {"clusterName", h.cluster},
            {"serviceName", grouped},
            {"metadata", meta}};
        if (!options_.v2_shape) {
          j["valid"] = h.healthy;
          j["marked"] = false;
        } else {
          j["instanceHeartBeatInterval"] = 5000;
          j["instanceHeartBeatTimeOut"] = 15000;
          j["ipDeleteTimeout"] = 30000;
        }
        hosts.push_back(std::move(j));
      }
    }
    // An unknown service gets this same reply with an empty hosts array, not an error.
    Json reply = {{"name", grouped},
                  {"clusters", rec.Param("clusters")},
                  {"cacheMillis", options_.cache_millis},
                  {"hosts", hosts},
                  {"lastRefTime", 0},
                  {"checksum", ""}};
    if (options_.v2_shape) {
      // Grouped guarantees the "@@", so the cut is always found: "g@@svc" gives "g".
      reply["groupName"] = grouped.substr(0, grouped.find("@@"));
      reply["valid"] = true;
      reply["allIPs"] = false;
      reply["reachProtectionThreshold"] = false;
    } else {
      reply["dom"] = grouped;
      reply["env"] = "";
      reply["useSpecifiedURL"] = false;
      reply["metadata"] = Json::object();
    }
    res.set_content(reply.dump(), "application/json");
    return;
  }
  // Also reached by a known path with a method no branch above takes, such as GET on the instance
  // path.
  res.status = 404;
  res.set_content("no such api", "text/plain");
}

}  // namespace tests::fakes::nacos
