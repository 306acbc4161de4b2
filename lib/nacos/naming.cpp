/*
 * Registers service instances over HTTP, keeps the ephemeral ones alive with beats, and watches
 * instance lists for changes. Public methods build form parameters and send them through call; two
 * threads, started on first need, do the repeated work: beatLoop sends due beats and pollLoop
 * fetches due lists and runs callbacks when hosts changed. mu_ guards the maps of beats, watches
 * and fetched lists, and is released around requests, logging and callbacks. The destructor sets
 * stopping_, wakes both loops and joins them.
 */
#include "lib/nacos/naming.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "lib/gojson/gojson.h"

namespace lib::nacos {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kCodeNotFound = 20404;

// Percent-encodes each byte outside letters, digits and - _ . ~, so "@@" becomes "%40%40", a space
// "%20", and UTF-8 text goes byte by byte. The loop variable is unsigned, which keeps the index c
// >> 4 within 0..15.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Collects escaped key=value pairs in the order they are added; call uses the text as a query
// string or as a body.
class Params {
 public:
  Params& Add(std::string_view key, std::string_view value) {
    if (!text_.empty()) text_.push_back('&');
    text_ += Escape(key);
    text_.push_back('=');
    text_ += Escape(value);
    return *this;
  }
  Params& Add(std::string_view key, bool value) {
    // The explicit string_view is needed: a bare literal converts to bool before it converts to
    // string_view, so this overload would call itself without end. For the same reason callers
    // must pass text as a string or string_view, not as a literal.
    return Add(key, std::string_view(value ? "true" : "false"));
  }
  Params& Add(std::string_view key, uint64_t value) {
    return Add(key, std::string_view(std::to_string(value)));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The shortest text that reads back as w ("10", "0.5").
std::string FormatWeight(double w) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, w);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string MetadataJson(const std::map<std::string, std::string>& metadata) {
  Json j = Json::object();
  for (const auto& [k, v] : metadata) j[k] = v;
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw. No metadata gives {}.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps the given order, and the result is part of the watch key: clusters a, b and b, a are two
// different subscriptions.
std::string JoinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += clusters[i];
  }
  return out;
}

// In this and the next two helpers a value of the wrong type counts as absent, so odd replies do
// not throw.
bool BoolField(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string TextField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double NumberField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// A number read into an integer: absent or not a number is 0; a number must be a whole one
// within [lo, hi], else nothing.
std::optional<int64_t> IntegerField(const Json& j, const char* key, int64_t lo, int64_t hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return lib::gojson::WholeNumber(*it, lo, hi);
}

using HostKey = std::tuple<std::string, uint64_t, bool, bool, double>;

// Lets two lists be compared whatever order the server sends them in, while duplicates still
// count. Only the parts of HostKey matter: a change in metadata or cluster name alone is no change
// for pollLoop.
std::multiset<HostKey> HostSet(const std::vector<Instance>& hosts) {
  std::multiset<HostKey> out;
  for (const Instance& h : hosts) out.emplace(h.ip, h.port, h.healthy, h.enabled, h.weight);
  return out;
}

// The cluster is not part of the key, so registering the same service, ip and port under another
// cluster replaces the earlier beat.
std::string BeatKey(std::string_view grouped, std::string_view ip, uint64_t port) {
  return std::string(grouped) + "#" + std::string(ip) + "#" + std::to_string(port);
}

}  // namespace

// Service "a" without a group gives "DEFAULT_GROUP@@a". The list method cuts the group back out at
// the first "@@".
std::string GroupedName(std::string_view service, std::string_view group) {
  return std::string(group.empty() ? "DEFAULT_GROUP" : group) + "@@" + std::string(service);
}

// One registered ephemeral instance. `stopped` and `due`/`interval_ms` are guarded by the
// client's mu_; sends are serialised by send_mu.
struct NamingClient::Beat {
  // Set before the beat is shared and not changed afterwards, so sendBeat reads it without mu_.
  RegisterInstanceParam param;
  std::string grouped;
  // Starts from the configuration; a positive interval in a beat reply replaces it.
  int64_t interval_ms = 0;
  Clock::time_point due;
  // Needed besides the removal from the map, because beatLoop may still hold this beat in its list
  // of due ones.
  bool stopped = false;
  // Taken before mu_ in sendBeat, so no one may wait for it while holding mu_; that would
  // deadlock.
  lib::sync::Mutex send_mu;
};

// One subscribed service (grouped name and clusters), guarded by the client's mu_.
struct NamingClient::Watch {
  std::string grouped;
  std::string group;
  std::string clusters;
  // The hosts that the next reply is compared with.
  std::vector<Instance> last;
  // The interval as the server gave it; the configured limits are applied when `due` is computed.
  int64_t cache_ms = 0;
  Clock::time_point due;
  std::map<uint64_t, SubscribeCallback> callbacks;
};

std::expected<std::unique_ptr<NamingClient>, lib::Error> NamingClient::New(
    ClientConfig config, std::vector<ServerConfig> servers, HttpFunc http) {
  // Must come before front() below, which needs an element. Only the first server is used.
  if (servers.empty()) return std::unexpected(lib::Error("server configs not found in properties"));
  if (!http) return std::unexpected(lib::Error("http transport missing"));
  return std::unique_ptr<NamingClient>(
      new NamingClient(std::move(config), std::move(servers.front()), std::move(http)));
}

NamingClient::NamingClient(ClientConfig config, ServerConfig server, HttpFunc http)
    : config_(std::move(config)), server_(std::move(server)), http_(std::move(http)) {}

// stopping_ is set under mu_, so a loop cannot miss it between its test and its wait. The threads
// are moved out and joined after the lock is released, because both loops need mu_ to finish.
NamingClient::~NamingClient() {
  std::thread beats, polls;
  {
    lib::sync::MutexLock lock(mu_);
    stopping_ = true;
    beats = std::move(beat_thread_);
    polls = std::move(poll_thread_);
  }
  beat_cv_.NotifyAll();
  poll_cv_.NotifyAll();
  if (beats.joinable()) beats.join();
  if (polls.joinable()) polls.join();
}

std::string NamingClient::url(std::string_view path) const {
  std::string scheme = server_.scheme.empty() ? "http" : server_.scheme;
  return scheme + "://" + server_.ip_addr + ":" + std::to_string(server_.port) +
         server_.context_path + std::string(path);
}

std::expected<HttpResponse, lib::Error> NamingClient::call(const std::string& method,
                                                           std::string_view path,
                                                           const std::string& params) {
  HttpRequest req;
  req.method = method;
  req.url = url(path);
  // GET and DELETE carry the parameters in the URL, other methods in the body.
  if (method == "GET" || method == "DELETE") {
    req.url += "?" + params;
  } else {
    req.body = params;
  }
  req.timeout_ms = config_.timeout_ms;
  // Gives the transport a view of the shutdown flag while a request runs.
  req.cancel = &stopping_;
  auto res = http_(req);
  if (!res) return std::unexpected(res.error());
  // Other statuses become errors that carry the body, so callers only have to judge the body of a
  // 200 reply.
  if (res->status != 200) {
    return std::unexpected(lib::Error("request return error code " + std::to_string(res->status) +
                                      " for " + method + " " + std::string(path) + ": " +
                                      res->body));
  }
  return res;
}

void NamingClient::logError(const std::string& text) const {
  if (config_.log_error) config_.log_error(text);
}

// Shared by RegisterInstance and by sendBeat when the server has lost the instance. The result has
// three outcomes: an error for a failed request, false for a reply other than "ok", and true.
std::expected<bool, lib::Error> NamingClient::doRegister(const RegisterInstanceParam& p) {
  const std::string group = p.group_name.empty() ? "DEFAULT_GROUP" : p.group_name;
  Params params;
  params.Add("serviceName", GroupedName(p.service_name, p.group_name))
      .Add("namespaceId", config_.namespace_id.empty() ? "public" : config_.namespace_id)
      .Add("groupName", group)
      .Add("clusterName", p.cluster_name)
      .Add("ip", p.ip)
      .Add("port", p.port)
      .Add("weight", FormatWeight(p.weight))
      .Add("enable", p.enable)
      .Add("enabled", p.enable)
      .Add("healthy", p.healthy)
      .Add("metadata", MetadataJson(p.metadata))
      .Add("ephemeral", p.ephemeral);
  auto res = call("POST", "/v1/ns/instance", params.text());
  if (!res) return std::unexpected(res.error());
  return res->body == "ok";
}

std::expected<bool, lib::Error> NamingClient::RegisterInstance(const RegisterInstanceParam& p) {
  auto ok = doRegister(p);
  // Only an ephemeral instance that the server accepted gets a beat.
  if (!ok || !*ok || !p.ephemeral) return ok;
  auto beat = std::make_shared<Beat>();
  beat->param = p;
  beat->grouped = GroupedName(p.service_name, p.group_name);
  beat->interval_ms = config_.beat_interval_ms;
  // The registration has just announced the instance, so the first beat waits a full interval.
  beat->due = Clock::now() + std::chrono::milliseconds(beat->interval_ms);
  {
    lib::sync::MutexLock lock(mu_);
    auto& slot = beats_[BeatKey(beat->grouped, p.ip, p.port)];
    // An earlier beat with the same key is stopped as well as replaced, since beatLoop may be
    // about to send it.
    if (slot) slot->stopped = true;
    slot = beat;
    // Started under mu_, so two registrations at once cannot start two threads, and none starts
    // once the destructor has begun.
    if (!beat_thread_.joinable() && !stopping_) beat_thread_ = std::thread([this] { beatLoop(); });
  }
  // beatLoop may be sleeping without a deadline or until a later beat; waking it makes it work out
  // the next due time again.
  beat_cv_.NotifyAll();
  return ok;
}

std::expected<bool, lib::Error> NamingClient::DeregisterInstance(const DeregisterInstanceParam& p) {
  const std::string grouped = GroupedName(p.service_name, p.group_name);
  std::shared_ptr<Beat> beat;
  {
    lib::sync::MutexLock lock(mu_);
    auto it = beats_.find(BeatKey(grouped, p.ip, p.port));
    if (it != beats_.end()) {
      beat = it->second;
      // Marked before send_mu is waited for, so a beat that has not begun sending gives up when
      // its turn comes. mu_ is released before that wait, as sendBeat takes the two in the other
      // order.
      beat->stopped = true;
      beats_.erase(it);
    }
  }
  // A beat already on its way finishes first, so that none reaches the server after the
  // deregistration (and none registers the instance again).
  if (beat) lib::sync::MutexLock wait(beat->send_mu);
  Params params;
  params.Add("serviceName", grouped)
      .Add("namespaceId", config_.namespace_id.empty() ? "public" : config_.namespace_id)
      .Add("groupName", p.group_name.empty() ? "DEFAULT_GROUP" : p.group_name)
      .Add("clusterName", p.cluster)
      .Add("ip", p.ip)
      .Add("port", p.port)
      .Add("ephemeral", p.ephemeral);
  auto res = call("DELETE", "/v1/ns/instance", params.text());
  if (!res) return std::unexpected(res.error());
  return res->body == "ok";
}

std::expected<NamingClient::ServiceReply, lib::Error> NamingClient::DecodeList(
    std::string_view body) {
  // Text nested too deep is treated like text that is not JSON. Parsing without exceptions gives a
  // discarded value, which the next test refuses.
  Json j = lib::gojson::NestingWithin(body) ? Json::parse(body, nullptr, false)
                                            : Json(Json::value_t::discarded);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(lib::Error("failed to decode instance list: not a JSON object"));
  auto bad_number = [](const char* key) {
    return std::unexpected(lib::Error(std::string("failed to decode instance list: ") + key +
                                      " is not an integer in range"));
  };
  ServiceReply reply;
  auto cache_millis = IntegerField(j, "cacheMillis", INT64_MIN, INT64_MAX);
  if (!cache_millis) return bad_number("cacheMillis");
  reply.cache_millis = *cache_millis;
  auto hosts = j.find("hosts");
  // A reply without a hosts list is a success with no hosts, not an error.
  if (hosts == j.end() || !hosts->is_array()) return reply;
  for (const Json& h : *hosts) {
    // Entries that are not objects are skipped, while a port that is not a whole number fails the
    // whole reply.
    if (!h.is_object()) continue;
    Instance in;
    in.instance_id = TextField(h, "instanceId");
    in.ip = TextField(h, "ip");
    auto port = IntegerField(h, "port", INT64_MIN, INT64_MAX);
    if (!port) return bad_number("port");
    // Negative ports become 0 and do not wrap to huge unsigned values.
    in.port = *port > 0 ? static_cast<uint64_t>(*port) : 0;
    in.weight = NumberField(h, "weight");
    in.healthy = BoolField(h, "healthy", false);
    in.enabled = BoolField(h, "enabled", true);
    in.ephemeral = BoolField(h, "ephemeral", true);
    // Falls back to `healthy`, so it has to be read after it.
    in.valid = BoolField(h, "valid", in.healthy);
    in.cluster_name = TextField(h, "clusterName");
    in.service_name = TextField(h, "serviceName");
    auto meta = h.find("metadata");
    if (meta != h.end() && meta->is_object()) {
      for (auto it = meta->begin(); it != meta->end(); ++it)
        if (it.value().is_string()) in.metadata[it.key()] = it.value().get<std::string>();
    }
    reply.hosts.push_back(std::move(in));
  }
  return reply;
}

std::expected<NamingClient::ServiceReply, lib::Error> NamingClient::list(
    const std::string& grouped, const std::string& clusters) {
  // Callers pass a name made by GroupedName, so the separator is there: "DEFAULT_GROUP@@a" gives
  // "DEFAULT_GROUP".
  const std::string group = grouped.substr(0, grouped.find("@@"));
  Params params;
  params.Add("serviceName", grouped)
      .Add("groupName", group)
      .Add("namespaceId", config_.namespace_id.empty() ? "public" : config_.namespace_id)
      .Add("clusters", clusters)
      .Add("healthyOnly", false);
  auto res = call("GET", "/v1/ns/instance/list", params.text());
  if (!res) return std::unexpected(res.error());
  return DecodeList(res->body);
}

std::expected<std::vector<Instance>, lib::Error> NamingClient::SelectInstances(
    const SelectInstancesParam& p) {
  const std::string grouped = GroupedName(p.service_name, p.group_name);
  const std::string clusters = JoinClusters(p.clusters);
  auto reply = list(grouped, clusters);
  if (!reply) return std::unexpected(reply.error());
  {
    lib::sync::MutexLock lock(mu_);
    // Keeps the whole reply, before the loop below moves hosts out of it, so that a later
    // Subscribe with the same key needs no request.
    selected_[grouped + "@@" + clusters] = *reply;
  }
  std::vector<Instance> out;
  for (Instance& h : reply->hosts)
    if (h.healthy == p.healthy_only && h.enabled && h.weight > 0) out.push_back(std::move(h));
  // No matching host is reported as an error, so a caller that gets a list has at least one
  // instance.
  if (out.empty()) return std::unexpected(lib::Error(std::string(kInstanceListEmpty)));
  return out;
}

std::expected<void, lib::Error> NamingClient::Subscribe(SubscribeParam* p) {
  const std::string grouped = GroupedName(p->service_name, p->group_name);
  const std::string clusters = JoinClusters(p->clusters);
  const std::string key = grouped + "@@" + clusters;
  bool known;
  ServiceReply first;
  {
    lib::sync::MutexLock lock(mu_);
    // A request is needed only if there is neither a watch nor a list saved by SelectInstances. It
    // runs without mu_, and its failure leaves no subscription behind.
    known = watches_.contains(key);
    auto it = selected_.find(key);
    if (!known && it != selected_.end()) {
      first = it->second;
      known = true;
    }
  }
  if (!known) {
    auto reply = list(grouped, clusters);
    if (!reply) return std::unexpected(reply.error());
    first = std::move(*reply);
  }
  {
    lib::sync::MutexLock lock(mu_);
    auto& watch = watches_[key];
    // Tested again, because another Subscribe may have made the watch while the lock was free;
    // then `first` is dropped. Unsubscribe leaves watches in the map, so one seen in the first
    // block is still here, and an empty `first` is not stored by mistake.
    if (!watch) {
      watch = std::make_shared<Watch>();
      watch->grouped = grouped;
      watch->clusters = clusters;
      watch->last = std::move(first.hosts);
      watch->cache_ms = first.cache_millis;
      // std::clamp needs min_poll_ms to be no greater than listen_interval_ms. With limits of 1000
      // and 10000, a cache time of 500 waits 1000 ms and one of 30000 waits 10000 ms.
      watch->due =
          Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(
                             watch->cache_ms, config_.min_poll_ms, config_.listen_interval_ms));
    }
    // Written back to the caller, who must pass it to Unsubscribe. The callback is not run for the
    // list known now, only for later changes.
    p->id = ++next_id_;
    watch->callbacks[p->id] = p->callback;
    if (!poll_thread_.joinable() && !stopping_) poll_thread_ = std::thread([this] { pollLoop(); });
  }
  poll_cv_.NotifyAll();
  return {};
}

// Needs the same service, group, cluster order and id as the subscription. pollLoop copies
// callbacks before it calls them, so one may still run shortly after this returns.
std::expected<void, lib::Error> NamingClient::Unsubscribe(const SubscribeParam& p) {
  const std::string key =
      GroupedName(p.service_name, p.group_name) + "@@" + JoinClusters(p.clusters);
  lib::sync::MutexLock lock(mu_);
  auto it = watches_.find(key);
  if (it == watches_.end() || it->second->callbacks.erase(p.id) == 0)
    return std::unexpected(lib::Error("subscription not found"));
  return {};
}

void NamingClient::sendBeat(Beat& beat) {
  // Held through the whole exchange, registering again included, which is what DeregisterInstance
  // waits for.
  lib::sync::MutexLock send(beat.send_mu);
  {
    lib::sync::MutexLock lock(mu_);
    // Tested only once send_mu is held: a deregistration that came first has set the flag by now.
    if (beat.stopped) return;
  }
  const RegisterInstanceParam& p = beat.param;
  Json b = {{"ip", p.ip},
            {"port", p.port},
            {"weight", p.weight},
            {"serviceName", beat.grouped},
            {"cluster", p.cluster_name},
            {"metadata", Json::object()},
            {"scheduled", false}};
  for (const auto& [k, v] : p.metadata) b["metadata"][k] = v;
  Params params;
  params.Add("serviceName", beat.grouped)
      .Add("namespaceId", config_.namespace_id.empty() ? "public" : config_.namespace_id)
      .Add("groupName", p.group_name.empty() ? "DEFAULT_GROUP" : p.group_name)
      .Add("ip", p.ip)
      .Add("port", p.port)
      .Add("clusterName", p.cluster_name)
      .Add("beat", b.dump(-1, ' ', false, Json::error_handler_t::replace));
  auto res = call("PUT", "/v1/ns/instance/beat", params.text());
  // A failed beat is only logged; beatLoop sets the next due time all the same.
  if (!res) {
    logError("nacos: beat of " + beat.grouped + " " + p.ip + ":" + std::to_string(p.port) +
             " failed: " + res.error().text());
    return;
  }
  Json reply = lib::gojson::NestingWithin(res->body) ? Json::parse(res->body, nullptr, false)
                                                     : Json(Json::value_t::discarded);
  // The beat has been delivered by now, so a reply that cannot be read changes nothing.
  if (!reply.is_object()) return;
  auto interval = IntegerField(reply, "clientBeatInterval", INT64_MIN, INT64_MAX);
  auto code = IntegerField(reply, "code", INT32_MIN, INT32_MAX);
  if (!interval || !code) return;
  // beatLoop reads the interval after this method returns, so a new value already applies to the
  // next beat.
  if (*interval > 0) {
    lib::sync::MutexLock lock(mu_);
    beat.interval_ms = *interval;
  }
  if (*code == kCodeNotFound) {
    // The server forgot the instance (its beats stopped for too long): announce it again.
    auto again = doRegister(p);
    if (!again || !*again) {
      logError("nacos: register again of " + beat.grouped + " " + p.ip + ":" +
               std::to_string(p.port) +
               " failed: " + (again ? std::string("not registered") : again.error().text()));
    }
  }
}

// Sleeps until the earliest due beat, then sends the due ones one after another. mu_ is held
// except while waiting and sending.
void NamingClient::beatLoop() {
  lib::sync::MutexLock lock(mu_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [key, beat] : beats_) next = std::min(next, beat->due);
    // The maximum means there are no beats, so it waits without a deadline for a registration or
    // the destructor.
    if (next == Clock::time_point::max()) {
      beat_cv_.Wait(mu_);
      continue;
    }
    // After waking, everything is computed again, as beats may have come, gone or moved in the
    // meantime.
    if (Clock::now() < next) {
      beat_cv_.WaitUntil(mu_, next);
      continue;
    }
    // Shared pointers are copied out because beats_ may change while the lock is free; they keep
    // an erased beat alive until its turn is over.
    std::vector<std::shared_ptr<Beat>> due;
    const auto now = Clock::now();
    for (const auto& [key, beat] : beats_)
      if (beat->due <= now) due.push_back(beat);
    for (const auto& beat : due) {
      lock.Unlock();
      sendBeat(*beat);
      lock.Lock();
      // Counted from the end of the send, so slow requests do not pile up. The minimum of 1 ms
      // keeps an interval of zero or less from making the loop spin.
      beat->due = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(beat->interval_ms, 1));
      if (stopping_) break;
    }
  }
}

// Follows the pattern of beatLoop for the watches: fetch without the lock, compare and store under
// it, then run the callbacks without it.
void NamingClient::pollLoop() {
  lib::sync::MutexLock lock(mu_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [key, watch] : watches_) next = std::min(next, watch->due);
    if (next == Clock::time_point::max()) {
      poll_cv_.Wait(mu_);
      continue;
    }
    if (Clock::now() < next) {
      poll_cv_.WaitUntil(mu_, next);
      continue;
    }
    std::vector<std::shared_ptr<Watch>> due;
    const auto now = Clock::now();
    for (const auto& [key, watch] : watches_)
      if (watch->due <= now) due.push_back(watch);
    for (const auto& watch : due) {
      const std::string grouped = watch->grouped, clusters = watch->clusters;
      lock.Unlock();
      auto reply = list(grouped, clusters);
      lock.Lock();
      if (stopping_) return;
      // After a failed fetch the last known cache time is used, so the next try comes at the usual
      // pace.
      int64_t wait_ms = watch->cache_ms;
      std::vector<SubscribeCallback> callbacks;
      std::vector<Instance> hosts;
      if (!reply) {
        // The log function belongs to the user and may be slow or call this client, so it runs
        // without mu_.
        lock.Unlock();
        logError("nacos: failed to update service " + grouped + ": " + reply.error().text());
        lock.Lock();
      } else {
        wait_ms = watch->cache_ms = reply->cache_millis;
        // Unless configured otherwise, an empty reply leaves the last hosts in place and tells no
        // one; its cache time still counts.
        const bool skip = reply->hosts.empty() && !config_.update_cache_when_empty;
        if (!skip && HostSet(reply->hosts) != HostSet(watch->last)) {
          // Stored before the callbacks run, so each change is reported once. Subscribers get the
          // full list, unhealthy and disabled hosts included.
          watch->last = reply->hosts;
          hosts = std::move(reply->hosts);
          for (const auto& [id, cb] : watch->callbacks) callbacks.push_back(cb);
        }
      }
      // Set before the callbacks, so the time they take does not add to the interval.
      watch->due = Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(
                                      wait_ms, config_.min_poll_ms, config_.listen_interval_ms));
      if (!callbacks.empty()) {
        // Without the lock a callback may subscribe, unsubscribe or select on this client. It must
        // not destroy the client, as the destructor would join the very thread it runs on.
        lock.Unlock();
        for (const auto& cb : callbacks) cb(hosts);
        lock.Lock();
      }
      if (stopping_) return;
    }
  }
}

}  // namespace lib::nacos
