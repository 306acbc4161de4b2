/*
 * Keeps a local copy of the namespaces held by a configuration center, follows their changes over
 * HTTP and renders them as a YAML tree. The Start functions build a Client from the environment or
 * a JSON file; its first poll runs on the caller's thread, and only then does a poller thread
 * repeat it. A poll sends the last known notification ids, then fetches each namespace named in
 * the answer, compares it with the cached pairs, replaces them and passes the differences to
 * subscriber threads through a rendezvous queue. Readers take copies under caches_mu_, so network
 * calls and decoding run without that lock.
 */
#include "shared/cfgcenter/cfgcenter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/gojson/gojson.h"
#include "shared/cfgcenter/http.h"
#include "shared/utils/utils.h"

namespace shared::cfgcenter {

namespace {

using json = nlohmann::json;
using shared::utils::UrlEncode;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty name
// rather than an empty list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

lib::Error JSONError(const json::exception& e) { return lib::Error(e.what()); }

// A JSON body from the configuration center, parsed; one nesting deeper than any configuration
// does is refused as a parse error before it is parsed (FromJSON and the library's copies recurse
// once per level).
json ParseBody(const std::string& text) {
  // Thrown as the library's own parse error, so the callers' catch blocks treat it like malformed
  // JSON.
  if (!lib::gojson::NestingWithin(text)) {
    throw json::parse_error::create(
        101, 0,
        "nesting deeper than " + std::to_string(lib::gojson::kMaxUpstreamNesting) + " levels",
        nullptr);
  }
  return json::parse(text);
}

// The "!" tag is the one yaml-cpp gives quoted scalars, so a text such as "true" or "1001" is not
// taken for a boolean or a number later.
YAML::Node TextNode(const std::string& text) {
  YAML::Node n(text);
  n.SetTag("!");
  return n;
}

// A JSON value as a YAML node that keeps its kind: texts are quoted scalars, numbers and
// booleans plain ones.
YAML::Node FromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      // force_insert appends without looking for an equal key; the keys of a parsed JSON object
      // are already unique.
      for (const auto& [k, v] : j.items()) n.force_insert(TextNode(k), FromJSON(v));
      return n;
    }
    case json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& v : j) n.push_back(FromJSON(v));
      return n;
    }
    case json::value_t::string:
      return TextNode(j.get<std::string>());
    case json::value_t::null:
    case json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    // The "?" tag is that of a plain scalar, so 8080 or true is resolved by its form, unlike the
    // texts above.
    default: {
      YAML::Node n(j.dump());
      n.SetTag("?");
      return n;
    }
  }
}

// The top-level keys of a namespace document are texts whatever their form (a data id such
// as 1001 names a text key).
YAML::Node TextKeys(const YAML::Node& doc) {
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : doc) {
    // A key that is itself a map, a sequence or null is left out together with its value.
    if (kv.first.IsScalar()) out.force_insert(TextNode(kv.first.Scalar()), kv.second);
  }
  return out;
}

}  // namespace

// An unbuffered queue: Send returns once a receiver has taken the event.
class Client::EventQueue {
 public:
  // False when the queue was closed first.
  bool Send(ChangeEvent event) {
    std::unique_lock lock(mu_);
    // The slot holds one event, so a second sender waits here until the first one's event was
    // taken.
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(event);
    // Each event gets a number, and events are taken in the order sent. The second sender has mine
    // = 2 and waits until taken_ reaches 2; an empty slot would not do as the signal, since
    // another sender may refill it before this thread wakes.
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
    // Close may come just after the event was taken, so the count decides the result, not closed_.
    return taken_ >= mine;
  }
  std::optional<ChangeEvent> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    // Close wins over a waiting event: one still in the slot is not delivered, and its Send
    // returns false.
    if (closed_) return std::nullopt;
    ChangeEvent e = std::move(*slot_);
    slot_.reset();
    ++taken_;
    // Senders waiting for a free slot, senders waiting for their event to be taken and receivers
    // share one condition variable, so all are woken.
    cv_.notify_all();
    return e;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ChangeEvent> slot_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Only the app id and the address are required; without either the result is an error, which makes
// Start turn to the configuration file. EnableLocalCache is not read here and keeps its default.
std::expected<Conf, lib::Error> NewConfWithENV() {
  Conf c;
  c.AppID = Env("cfgcenter_appid");
  c.Cluster = Env("cfgcenter_cluster");
  c.NameSpaceNames = SplitComma(Env("cfgcenter_namespaces"));
  c.IP = Env("cfgcenter_ip");
  c.TagName = Env("cfgcenter_tagname");
  const std::string one = Env("cfgcenter_onenamespacemode");
  c.OneNamespaceMode = one == "1" || one == "yes";
  if (c.AppID.empty() || c.IP.empty()) {
    return std::unexpected(lib::Error("environment variable not set"));
  }
  if (c.Cluster.empty()) c.Cluster = "default";
  return c;
}

std::expected<Conf, lib::Error> NewConf(const std::string& file_name) {
  std::ifstream in(file_name);
  if (!in) {
    lib::Error err("open " + file_name + ": " + std::strerror(errno));
    std::cout << "err:" << err.text() << std::endl;
    return std::unexpected(err);
  }
  try {
    json j = json::parse(in);
    Conf c;
    // An absent or null key leaves the default of Conf; a value of the wrong type throws and ends
    // up as the error returned below.
    auto text = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<bool>();
    };
    // contains finds nothing in a document such as [], so without this check it would pass as a
    // configuration made of defaults.
    if (!j.is_object()) return std::unexpected(lib::Error("cfgcenter.json: not a JSON object"));
    text("appId", c.AppID);
    text("cluster", c.Cluster);
    text("ip", c.IP);
    text("tagname", c.TagName);
    flag("oneNamespaceMode", c.OneNamespaceMode);
    flag("enable_local_cache", c.EnableLocalCache);
    if (j.contains("namespaceNames") && !j["namespaceNames"].is_null()) {
      c.NameSpaceNames = j["namespaceNames"].get<std::vector<std::string>>();
    }
    return c;
  } catch (const json::exception& e) {
    return std::unexpected(JSONError(e));
  }
}

Client::Client(Conf conf, Options options) : conf_(std::move(conf)), options_(options) {
  // -1 is not zero, so NotificationsJSON sends it; it is replaced only after the namespace was
  // fetched successfully.
  for (const auto& ns : conf_.NameSpaceNames) notifications_[ns] = -1;
}

Client::~Client() {
  {
    // Set under the mutex that Sleep waits with; otherwise the notification could fall between its
    // check and its wait and be missed.
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
    stop_cv_.notify_all();
  }
  {
    // The queue is closed before the poller is joined: the poller may be blocked in Send on a busy
    // subscriber, and the join would wait for it.
    lib::sync::MutexLock lock(subscribe_mu_);
    if (queue_) queue_->Close();
  }
  if (poller_.joinable()) poller_.join();
  for (auto& t : subscribers_) {
    // A subscriber may drop the last reference to its client (a reload that takes the module's
    // client while another task replaces it): that thread cannot join itself. It holds only the
    // closed queue and its function, so it ends alone once the current event is handled.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// True after the full pause, false as soon as the client is being destroyed, which ends the loop
// of WatchUpdates.
bool Client::Sleep(int64_t ms) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_.load(); });
  return !stopped_;
}

// When this returns without error the caches are already filled, and on failure no poller runs.
// Call it once: assigning over a running std::thread ends the process.
Status Client::Start() {
  if (auto st = Preload(); !st) return st;
  poller_ = std::thread([this] { WatchUpdates(); });
  return {};
}

// Each subscriber has its own thread, but all draw from one queue, so an event is handled by one
// of them. A subscriber that stays long in `fn` holds up the poller at a later Send. Changes found
// by Start's first poll arrive only if the subscription came before it.
void Client::OnConfigChange(std::function<void(const ChangeEvent&)> fn) {
  lib::sync::MutexLock lock(subscribe_mu_);
  if (!queue_) queue_ = std::make_shared<EventQueue>();
  if (stopped_) return;
  subscribers_.emplace_back([queue = queue_, fn = std::move(fn)] {
    while (auto event = queue->Receive()) fn(*event);
  });
}

// The cache file is read only when the poll failed, and its status then replaces the poll's.
// LoadCache sets no notification ids or release keys; a later poll compares the service's answer
// with the values from the file.
Status Client::Preload() {
  auto st = PumpUpdates();
  if (st || !conf_.EnableLocalCache) return st;
  return LoadCache();
}

void Client::WatchUpdates() {
  while (Sleep(options_.poller_interval_ms)) {
    (void)PumpUpdates();  // a failed cycle is tried again after the pause
  }
}

std::string Client::NotificationsJSON() const {
  json list = json::array();
  lib::sync::MutexLock lock(notifications_mu_);
  for (const auto& [ns, id] : notifications_) {
    json n = json::object();
    // An empty name and a zero id are left out; PumpUpdates reads absent fields back as these same
    // values. A namespace "app" not yet fetched gives {"namespaceName":"app","notificationId":-1}.
    if (!ns.empty()) n["namespaceName"] = ns;
    if (id != 0) n["notificationId"] = id;
    list.push_back(std::move(n));
  }
  return list.dump();
}

Status Client::PumpUpdates() {
  const std::string url =
      "http://" + conf_.IP + "/notifications/v2?appId=" + UrlEncode(conf_.AppID) +
      "&cluster=" + UrlEncode(conf_.Cluster) + "&notifications=" + UrlEncode(NotificationsJSON());
  HttpRequest req;
  req.url = url;
  req.timeout_ms = options_.poll_timeout_ms;
  // The request refers to stopped_ itself, which stays valid because the destructor joins the
  // poller before the members go.
  req.cancel = &stopped_;
  auto res = HttpDo(req);
  if (!res) return std::unexpected(res.error());
  if (res->status == 304) return {};  // nothing changed during the hold
  if (res->status != 200) {
    return std::unexpected(
        lib::Error("notifications: http status code " + std::to_string(res->status)));
  }
  // All entries are parsed before the first is acted on, so a malformed one fails the cycle with
  // no namespace touched.
  std::vector<std::pair<std::string, int64_t>> notes;
  try {
    json list = ParseBody(res->body);
    if (!list.is_array()) return std::unexpected(lib::Error("notifications: not a JSON array"));
    for (const auto& n : list) {
      int64_t id = 0;
      if (auto it = n.find("notificationId"); it != n.end() && !it->is_null()) {
        auto whole = lib::gojson::WholeNumber(*it);
        if (!whole) {
          throw json::type_error::create(302, "notificationId is not an integer in range", nullptr);
        }
        id = *whole;
      }
      notes.emplace_back(n.value("namespaceName", std::string()), id);
    }
  } catch (const json::exception& e) {
    return std::unexpected(JSONError(e));
  }
  // One failing namespace does not keep the others from being updated; the last failure is
  // returned, and Preload then counts the whole poll as failed.
  Status last;
  for (const auto& [ns, id] : notes) {
    if (auto st = HandleNamespaceUpdate(ns); !st) {
      last = st;  // the old id stays, so the next poll asks about the namespace again
      continue;
    }
    lib::sync::MutexLock lock(notifications_mu_);
    notifications_[ns] = id;
  }
  return last;
}

Status Client::HandleNamespaceUpdate(const std::string& ns) {
  std::string release_key;
  {
    // Held only to copy the key, so that readers and writers of the caches do not wait for the
    // HTTP request.
    lib::sync::ReaderMutexLock lock(caches_mu_);
    if (auto it = release_keys_.find(ns); it != release_keys_.end()) release_key = it->second;
  }
  HttpRequest req;
  req.url = "http://" + conf_.IP + "/configs/" + UrlEncode(conf_.AppID) + "/" +
            UrlEncode(conf_.Cluster) + "/" + UrlEncode(ns) + "?releaseKey=" + release_key +
            "&ip=" + GetLocalIP();
  req.timeout_ms = options_.fetch_timeout_ms;
  req.cancel = &stopped_;
  auto res = HttpDo(req);
  if (!res) return std::unexpected(res.error());
  if (res->status == 304) return {};  // the release we hold is current
  if (res->status != 200) {
    return std::unexpected(
        lib::Error("configs " + ns + ": http status code " + std::to_string(res->status)));
  }
  if (res->body.empty()) return {};
  // Absent or null configurations leave this map empty, and the comparison below then reports
  // every cached key as deleted.
  std::map<std::string, std::string> configurations;
  std::string new_key;
  try {
    json r = ParseBody(res->body);
    if (!r.is_object()) return std::unexpected(lib::Error("configs " + ns + ": not a JSON object"));
    if (r.contains("configurations") && !r["configurations"].is_null()) {
      configurations = r["configurations"].get<std::map<std::string, std::string>>();
    }
    if (r.contains("releaseKey") && !r["releaseKey"].is_null()) {
      new_key = r["releaseKey"].get<std::string>();
    }
  } catch (const json::exception& e) {
    return std::unexpected(JSONError(e));
  }
  ChangeEvent event{ns, {}};
  {
    // Comparison and replacement share one writer lock, so readers see either the old pairs or the
    // new. A cache of a=1, b=2 against an answer of b=3, c=4 yields a deleted, b modified from 2
    // to 3 and c added.
    lib::sync::WriterMutexLock lock(caches_mu_);
    auto& cache = caches_[ns];
    for (const auto& [k, old] : cache) {
      if (!configurations.contains(k)) event.Changes[k] = Change{old, "", ChangeKind::kDelete};
    }
    for (const auto& [k, v] : configurations) {
      auto it = cache.find(k);
      if (it == cache.end()) {
        event.Changes[k] = Change{"", v, ChangeKind::kAdd};
      } else if (it->second != v) {
        event.Changes[k] = Change{it->second, v, ChangeKind::kModify};
      }
    }
    cache = std::move(configurations);
    release_keys_[ns] = new_key;
  }
  // Called after the writer lock is released, because DumpCache takes the same mutex for reading.
  if (conf_.EnableLocalCache) DumpCache();
  if (event.Changes.empty()) return {};
  std::shared_ptr<EventQueue> queue;
  {
    // The lock covers only the copy of the pointer. Send can block until a subscriber is free, and
    // the destructor needs this mutex to close the queue and end that wait.
    lib::sync::MutexLock lock(subscribe_mu_);
    queue = queue_;
  }
  if (queue) queue->Send(std::move(event));  // without a subscriber the event is dropped
  return {};
}

// A relative name, so the file lies in the working directory: app id "shop" and cluster "default"
// give ".shop_default".
std::string Client::CacheFileName() const { return "." + conf_.AppID + "_" + conf_.Cluster; }

void Client::DumpCache() const {
  json all = json::object();
  {
    lib::sync::ReaderMutexLock lock(caches_mu_);
    for (const auto& [ns, pairs] : caches_) all[ns] = pairs;
  }
  const std::string data = all.dump();
  const std::string name = CacheFileName();
  const std::string tmp = name + ".tmp." + std::to_string(::getpid());
  // Written whole to a private temporary file, then renamed over the old one: a reader never
  // sees half a file, and the values (passwords among them) are readable by the owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Writing the cache is best effort, so failures are not reported. The mode given to open counts
  // only for a newly created file; the fchmod below also covers a leftover one.
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may accept only part of the data; the loop goes on from where it stopped, and an error
  // other than an interrupt leaves `done` short.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point to contents
  // that never reached the disk.
  const bool ok = done == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), name.c_str()) != 0) ::unlink(tmp.c_str());
}

// The caches are emptied first, so a file that cannot be opened or parsed leaves them empty.
Status Client::LoadCache() {
  {
    lib::sync::WriterMutexLock lock(caches_mu_);
    caches_.clear();
  }
  const std::string name = CacheFileName();
  std::ifstream in(name);
  if (!in) return std::unexpected(lib::Error("open " + name + ": " + std::strerror(errno)));
  std::map<std::string, std::map<std::string, std::string>> all;
  try {
    all = json::parse(in).get<std::map<std::string, std::map<std::string, std::string>>>();
  } catch (const json::exception& e) {
    return std::unexpected(JSONError(e));
  }
  lib::sync::WriterMutexLock lock(caches_mu_);
  for (auto& [ns, pairs] : all) caches_[ns] = std::move(pairs);
  return {};
}

std::map<std::string, std::string> Client::Namespace(const std::string& name) const {
  lib::sync::ReaderMutexLock lock(caches_mu_);
  auto it = caches_.find(name);
  return it == caches_.end() ? std::map<std::string, std::string>{} : it->second;
}

// Returns nullopt when a document namespace has no content, which differs from an empty mapping.
// The format comes from the name, with ".yaml" tested first and anywhere in it: "a.yaml.json" is
// read as YAML, while "a.yml" falls to the plain key/value case.
std::expected<std::optional<YAML::Node>, lib::Error> DecodeNamespace(
    const std::string& ns, const std::map<std::string, std::string>& pairs) {
  YAML::Node part;
  const bool is_yaml = ns.find(".yaml") != std::string::npos;
  const bool is_json = !is_yaml && ns.find(".json") != std::string::npos;
  if (is_yaml || is_json) {
    auto it = pairs.find("content");
    if (it == pairs.end() || it->second.empty()) return std::nullopt;
    if (is_yaml) {
      YAML::Node doc;
      try {
        doc = YAML::Load(it->second);
      } catch (const YAML::Exception& e) {
        return std::unexpected(lib::Error("failed to decode namespace " + ns + ": " + e.what()));
      }
      // A document holding only comments still counts as an empty mapping, unlike an empty content
      // text.
      if (doc.IsNull()) {
        part = YAML::Node(YAML::NodeType::Map);
      } else if (!doc.IsMap()) {
        return std::unexpected(
            lib::Error("failed to decode namespace " + ns + ": the document is not a mapping"));
      } else {
        part = TextKeys(doc);
      }
    } else {
      try {
        json j = ParseBody(it->second);
        if (!j.is_object()) {
          return std::unexpected(
              lib::Error("failed to decode namespace " + ns + ": not a JSON object"));
        }
        part = FromJSON(j);
      } catch (const json::exception& e) {
        return std::unexpected(lib::Error("failed to decode namespace " + ns + ": " + e.what()));
      }
    }
  } else {
    part = YAML::Node(YAML::NodeType::Map);
    // Keys are not split at dots: "db.port" stays one key, and its value stays a text.
    for (const auto& [k, v] : pairs) part.force_insert(TextNode(k), TextNode(v));
  }
  return part;
}

std::expected<YAML::Node, lib::Error> Client::Tree() const {
  std::map<std::string, std::map<std::string, std::string>> snapshot;
  {
    lib::sync::ReaderMutexLock lock(caches_mu_);
    // Copied so that decoding runs without the lock; one namespace that fails to decode fails the
    // whole tree.
    snapshot = caches_;
  }
  YAML::Node tree(YAML::NodeType::Map);
  int contributed = 0;
  std::optional<YAML::Node> last;  // a YAML::Node assigned twice would rewrite the first target
  for (const auto& [ns, pairs] : snapshot) {
    auto decoded = DecodeNamespace(ns, pairs);
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) continue;
    YAML::Node part = **decoded;
    tree.force_insert(TextNode(ns), part);
    last.reset();
    last.emplace(part);
    ++contributed;
  }
  // Counts only namespaces that had content. With "a.yaml" filled and "b.yaml" empty the result is
  // the mapping of "a.yaml" itself; with both filled it is a tree keyed by the two names.
  if (conf_.OneNamespaceMode && contributed == 1) return *last;
  return tree;
}

Started Start(Options options) {
  auto conf = NewConfWithENV();
  // Only missing environment settings lead to the file; a client that fails to start from the
  // environment returns its error.
  if (!conf) return StartWithConfFile("cfgcenter.json", options);
  return StartWithConf(std::move(*conf), options);
}

Started StartWithConfFile(const std::string& file_name, Options options) {
  auto conf = NewConf(file_name);
  if (!conf) return std::unexpected(conf.error());
  return StartWithConf(std::move(*conf), options);
}

Started StartWithConf(Conf conf, Options options) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = std::make_shared<Client>(std::move(conf), options);
  if (auto st = client->Start(); !st) return std::unexpected(st.error());
  return client;
}

// The first IPv4 address outside loopback, in the order the system lists them, or an empty text
// when there is none.
std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, whose pointer is null.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    // In host order the top byte is the first number of the address, so all of 127.x.x.x is
    // skipped, not only 127.0.0.1.
    if ((host >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) {
      out = buf;
      // Leaves the loop rather than the function, so that the list is still freed.
      break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace shared::cfgcenter
