#include "shared/vendra/util/bytepool/bytepool.h"

#include <utility>

namespace shared::vendra::util::bytepool {

RatedBytePool::RatedBytePool(size_t w, size_t n) : w_(w), n_(n) {}

std::vector<uint8_t> RatedBytePool::Get() {
  {
    lib::sync::MutexLock lock(mu_);
    if (!spare_.empty()) {
      std::vector<uint8_t> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(w_);
}

void RatedBytePool::Put(std::vector<uint8_t> b) {
  if (b.capacity() < w_) return;
  b.resize(w_);
  lib::sync::MutexLock lock(mu_);
  if (spare_.size() < n_) spare_.push_back(std::move(b));
}

size_t RatedBytePool::SpareCount() {
  lib::sync::MutexLock lock(mu_);
  return spare_.size();
}

}  // namespace shared::vendra::util::bytepool
