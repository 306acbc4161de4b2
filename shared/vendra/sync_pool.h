// A thread-safe pool of reusable objects: Take hands out a spare object or nullptr, Keep keeps one
// for reuse. At most `max_spare` objects are kept; further ones are dropped, so a burst leaves no
// lasting memory behind (the pools of the framework keep what a burst needs and no more). The
// spares are sharded (lib/sync/spares.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "lib/sync/spares.h"

namespace shared::vendra {

template <class T>
class SyncPool {
 public:
  explicit SyncPool(size_t max_spare = 1024) : spares_(max_spare) {}

  // A spare object, or nullptr when none is held.
  std::unique_ptr<T> Take() {
    std::optional<std::unique_ptr<T>> v = spares_.Take();
    return v ? std::move(*v) : nullptr;
  }

  // Keeps v for reuse, or drops it when max_spare objects are held.
  void Keep(std::unique_ptr<T> v) {
    if (v) spares_.Keep(std::move(v));
  }

  size_t SpareCount() { return spares_.Count(); }

 private:
  lib::sync::Spares<std::unique_ptr<T>> spares_;
};

}  // namespace shared::vendra
