// The client of the Apollo configuration center: finds the center (environment variables or
// "cfgcenter.json"), fetches every followed namespace, keeps each namespace's keys in memory,
// long-polls for change notifications in a task of its own, fetches changed namespaces again
// and hands one change event per changed namespace to a subscriber. Optionally keeps a local
// cache file that serves the first load when the center cannot be reached.
//
// A Client is safe for concurrent use: its caches are written only by its polling task (or the
// first load) and read by any task.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/error/error.h"
#include "lib/sync/mutex.h"
#include "shared/cfgcenter/decode.h"

namespace shared::cfgcenter {

// Connection settings; the JSON keys of "cfgcenter.json" are in parentheses.
struct Conf {
  std::string AppID;                        // ("appId")
  std::string Cluster;                      // ("cluster")
  std::vector<std::string> NameSpaceNames;  // ("namespaceNames")
  std::string IP;                           // ("ip"): host or host:port, after "http://"
  bool OneNamespaceMode = false;            // ("oneNamespaceMode")
  std::string TagName;                      // ("tagname"): "config" when empty
  bool EnableLocalCache = false;            // ("enable_local_cache")
};

// Timing of a client. The defaults are the service's; tests shorten them.
struct Options {
  int64_t poller_interval_ms = 2000;  // pause before each poll cycle
  int64_t fetch_timeout_ms = 2000;    // configuration fetch
  int64_t poll_timeout_ms = 90000;    // notification long poll
};

enum class ChangeType : int { kAdd = 0, kModify = 1, kDelete = 2 };

using ChangeKind = ChangeType;

struct Change {
  std::string OldValue;
  std::string NewValue;
  ChangeKind ChangeType = ChangeKind::kAdd;
};

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

// Reads cfgcenter_appid, cfgcenter_cluster ("default" when empty), cfgcenter_namespaces (split at
// every ","), cfgcenter_ip, cfgcenter_tagname and cfgcenter_onenamespacemode (on when exactly "1"
// or "yes"). Fails with "environment variable not set" unless appid and ip are both non-empty.
[[nodiscard]] std::expected<Conf, lib::Error> NewConfWithENV();
// Decodes a JSON settings file. When it cannot be opened, writes "err:" and the error to
// standard output and answers the error; a JSON error is answered as it is.
[[nodiscard]] std::expected<Conf, lib::Error> NewConf(const std::string& file_name);

// One namespace's part of the tree (see Client::Tree): a "*.yaml" namespace's "content" decoded
// as a YAML mapping, a "*.json" one's as a JSON object nested at most 512 levels deep, nothing
// when either has no content; any other namespace's pairs as a mapping of texts. Fails with the
// namespace named.
[[nodiscard]] std::expected<std::optional<YAML::Node>, lib::Error> DecodeNamespace(
    const std::string& ns, const std::map<std::string, std::string>& pairs);

class Client {
 public:
  Client(Conf conf, Options options = {});
  // Stops the polling and subscriber tasks and joins them; a subscriber task that runs the
  // destructor itself (its function dropped the last reference) is left to end on its own.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first load (one poll cycle, else the local cache file when enabled); on success starts
  // the polling task. A failed first load starts nothing.
  [[nodiscard]] Status Start();

  // Creates the event queue when there is none and starts a subscriber task that takes events
  // one at a time and calls `fn` with each. The queue has no buffer: the polling task waits
  // until the subscriber takes an event.
  void OnConfigChange(std::function<void(const ChangeEvent&)> fn);

  // The tree of all namespaces: a "*.yaml" namespace's "content" as a YAML document, a "*.json"
  // one's as a JSON object, any other namespace's keys as texts. In one-namespace mode with
  // exactly one namespace contributing, that namespace's own tree. A document that does not
  // parse, or is not a mapping, fails with the namespace named.
  [[nodiscard]] std::expected<YAML::Node, lib::Error> Tree() const;

  // Fills `record` from Tree() with the settings' tag name.
  template <class T>
  [[nodiscard]] Status Decode(T& record) const {
    auto tree = Tree();
    if (!tree) return std::unexpected(tree.error());
    return DecodeRecord(*tree, conf_.TagName, record);
  }

  const Conf& conf() const { return conf_; }
  // A copy of one namespace's pairs; empty when the namespace has none.
  std::map<std::string, std::string> Namespace(const std::string& name) const;
  // The local cache file name: "." + AppID + "_" + Cluster.
  std::string CacheFileName() const;

 private:
  class EventQueue;
  [[nodiscard]] Status Preload();
  [[nodiscard]] Status PumpUpdates();
  [[nodiscard]] Status HandleNamespaceUpdate(const std::string& ns);
  void WatchUpdates();
  bool Sleep(int64_t ms);  // false once stopped
  std::string NotificationsJSON() const;
  void DumpCache() const;
  [[nodiscard]] Status LoadCache();

  Conf conf_;
  Options options_;
  std::atomic<bool> stopped_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;

  mutable lib::sync::SharedMutex caches_mu_;
  std::map<std::string, std::map<std::string, std::string>> caches_ GUARDED_BY(caches_mu_);
  std::map<std::string, std::string> release_keys_ GUARDED_BY(caches_mu_);
  mutable lib::sync::Mutex notifications_mu_;
  std::map<std::string, int64_t> notifications_ GUARDED_BY(notifications_mu_);

  lib::sync::Mutex subscribe_mu_;
  std::shared_ptr<EventQueue> queue_ GUARDED_BY(subscribe_mu_);  // set once by OnConfigChange
  std::vector<std::thread> subscribers_;
  std::thread poller_;
};

// A started client, or why it could not start (it is then gone).
using Started = std::expected<std::shared_ptr<Client>, lib::Error>;

// Settings from the environment, else from "cfgcenter.json"; then StartWithConf.
[[nodiscard]] Started Start(Options options = {});
[[nodiscard]] Started StartWithConfFile(const std::string& file_name, Options options = {});
// Sets the tag name to "config" when empty, makes a client with `options` and starts it.
[[nodiscard]] Started StartWithConf(Conf conf, Options options = {});

// Start, then the client's Decode into `record`; answers the client.
template <class T>
[[nodiscard]] Started StartAndUnmarshal(T& record, Options options = {}) {
  auto client = Start(options);
  if (!client) return client;
  if (auto st = (*client)->Decode(record); !st) return std::unexpected(st.error());
  return client;
}

// This host's first non-loopback IPv4 address in dotted form; empty when there is none.
std::string GetLocalIP();

}  // namespace shared::cfgcenter
