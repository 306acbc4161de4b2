/*
 * Answers configuration fetches and long polls from one table of namespaces. A poll reports the
 * namespaces whose id has passed the one the client holds, and a fetch then returns the new
 * configurations. Publish is where a namespace gets a new id, release key and content, and it
 * wakes the held polls. Handlers, publishers and the directory watcher share this state under mu_,
 * and changed_ signals both a publish and the shutdown.
 */
#include "tests/fakes/cfgcenter/fake_center.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/fakes/http_fake.h"
#include "tests/support/wait.h"

namespace tests::fakes::cfgcenter {

using json = nlohmann::json;

FakeCenter::FakeCenter(Options options)
    : options_(options), server_(std::make_unique<httplib::Server>()) {
  // A held poll keeps its worker thread for up to hold_ms, so with 16 polls waiting the next
  // request, even a fetch, queues.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->Get(R"(/configs/([^/]*)/([^/]*)/([^/]*))", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    const std::string ns = req.matches[3];
    lib::sync::MutexLock lock(mu_);
    requests_.push_back(req.path + "?" + "releaseKey=" + req.get_param_value("releaseKey") +
                        "&ip=" + req.get_param_value("ip"));
    // Failures are used up before garbage: after FailFetches(500, 1) and GarbageFetches(1), the
    // first fetch gets 500, the second the broken body and the third the real answer.
    if (fail_fetch_times_ > 0) {
      --fail_fetch_times_;
      res.status = fail_fetch_status_;
      res.set_content("failure", "text/plain");
      return;
    }
    if (garbage_times_ > 0) {
      --garbage_times_;
      res.set_content("{not json", "application/json");
      return;
    }
    auto it = namespaces_.find(ns);
    if (it == namespaces_.end()) {
      res.status = 404;
      res.set_content("Could not load configurations with appId: " + std::string(req.matches[1]),
                      "text/plain");
      return;
    }
    if (req.get_param_value("releaseKey") == it->second.release_key) {
      res.status = 304;
      return;
    }
    json body = {{"appId", std::string(req.matches[1])},
                 {"cluster", std::string(req.matches[2])},
                 {"namespaceName", ns},
                 {"configurations", it->second.configurations},
                 {"releaseKey", it->second.release_key}};
    res.set_content(body.dump(), "application/json");
  });
  server_->Get("/notifications/v2", [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, int64_t> asked;
    try {
      for (const auto& n : json::parse(req.get_param_value("notifications"))) {
        asked[n.value("namespaceName", std::string())] = n.value("notificationId", int64_t{0});
      }
    } catch (const json::exception&) {
      res.status = 400;
      return;
    }
    lib::sync::MutexLock lock(mu_);
    requests_.push_back(req.path + "?notifications=" + req.get_param_value("notifications"));
    if (fail_poll_times_ > 0) {
      --fail_poll_times_;
      res.status = fail_poll_status_;
      return;
    }
    auto newer = [&]() REQUIRES(mu_) {
      json list = json::array();
      for (const auto& [ns, id] : asked) {
        auto it = namespaces_.find(ns);
        // An unknown namespace is left out rather than refused, so a poll for it is held and
        // answered once it is published.
        if (it != namespaces_.end() && it->second.notification_id > id) {
          list.push_back({{"namespaceName", ns}, {"notificationId", it->second.notification_id}});
        }
      }
      return list;
    };
    json list = newer();
    // The predicate refills list under mu_ at each check, so the list and not the wait's result
    // decides between 200 and 304; a shutdown leaves it empty.
    if (list.empty()) {
      (void)changed_.WaitFor(mu_, std::chrono::milliseconds(options_.hold_ms), [&]() REQUIRES(mu_) {
        list = newer();
        return stopping_ || !list.empty();
      });
    }
    if (list.empty()) {
      res.status = 304;
      return;
    }
    res.set_content(list.dump(), "application/json");
  });
  port_ = ListenOnLoopback(*server_, options_.port, thread_);
}

FakeCenter::~FakeCenter() {
  {
    lib::sync::MutexLock lock(mu_);
    // Set and signalled before the joins, because it is what ends the watcher's loop and any held
    // poll. The lock is released first, as both need mu_ to see the flag.
    stopping_ = true;
    changed_.NotifyAll();
  }
  if (watcher_.joinable()) watcher_.join();
  server_->stop();
  thread_.join();
}

std::string FakeCenter::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeCenter::Publish(const std::string& ns, std::map<std::string, std::string> configurations) {
  lib::sync::MutexLock lock(mu_);
  Namespace& n = namespaces_[ns];
  n.configurations = std::move(configurations);
  // One counter numbers the releases of all namespaces: a first publish, of "app", gets id 101 and
  // key "2024101-app". Publishing the same content again still makes a new release.
  n.notification_id = ++next_id_;
  n.release_key = "2024" + std::to_string(n.notification_id) + "-" + ns;
  changed_.NotifyAll();
}

void FakeCenter::PublishContent(const std::string& ns, const std::string& text) {
  Publish(ns, {{"content", text}});
}

void FakeCenter::LoadDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string ns = entry.path().filename().string();
    {
      // This lock must end before PublishContent, which takes mu_ itself.
      lib::sync::MutexLock lock(mu_);
      auto it = namespaces_.find(ns);
      if (it != namespaces_.end() && it->second.configurations["content"] == text.str()) continue;
    }
    PublishContent(ns, text.str());
  }
}

void FakeCenter::WatchDir(const std::string& dir, int64_t interval_ms) {
  // The first load runs in the caller, so the files are served on return. Call WatchDir at most
  // once per object: assigning over a joinable std::thread terminates the program.
  LoadDir(dir);
  watcher_ = std::thread([this, dir, interval_ms] {
    lib::sync::MutexLock lock(mu_);
    while (!changed_.WaitFor(mu_, std::chrono::milliseconds(interval_ms),
                             [&]() REQUIRES(mu_) { return stopping_; })) {
      lock.Unlock();
      LoadDir(dir);
      lock.Lock();
    }
  });
}

void FakeCenter::FailFetches(int status, int times) {
  lib::sync::MutexLock lock(mu_);
  // Overwrites what is left of an earlier call; 0 times switches the fault off.
  fail_fetch_status_ = status;
  fail_fetch_times_ = times;
}

void FakeCenter::FailPolls(int status, int times) {
  lib::sync::MutexLock lock(mu_);
  fail_poll_status_ = status;
  fail_poll_times_ = times;
}

void FakeCenter::GarbageFetches(int times) {
  lib::sync::MutexLock lock(mu_);
  garbage_times_ = times;
}

std::vector<std::string> FakeCenter::Requests() const {
  lib::sync::MutexLock lock(mu_);
  return requests_;
}

int FakeCenter::CountRequests(const std::string& prefix) const {
  lib::sync::MutexLock lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace tests::fakes::cfgcenter
