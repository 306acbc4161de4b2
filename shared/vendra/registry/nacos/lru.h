// A least-recently-used map of node keys to nodes, bounded in entries. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/sync/mutex.h"
#include "shared/vendra/registry.h"

namespace shared::vendra::registry::nacos {

class NodeCache {
 public:
  explicit NodeCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The node under key, now the most recently used, or nullptr.
  ServiceInfoPtr Get(const std::string& key) EXCLUDES(mu_) {
    lib::sync::MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Stores node under key as the most recently used, dropping the least recently used entry
  // when the cache is full.
  void Add(const std::string& key, ServiceInfoPtr node) EXCLUDES(mu_) {
    lib::sync::MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(node);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(node));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Len() const EXCLUDES(mu_) {
    lib::sync::MutexLock lock(mu_);
    return order_.size();
  }

 private:
  using Order = std::list<std::pair<std::string, ServiceInfoPtr>>;
  const size_t capacity_;
  mutable lib::sync::Mutex mu_;
  Order order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, Order::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace shared::vendra::registry::nacos
