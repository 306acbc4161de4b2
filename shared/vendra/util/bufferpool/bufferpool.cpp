#include "shared/vendra/util/bufferpool/bufferpool.h"

#include <memory>
#include <utility>

#include "shared/vendra/sync_pool.h"

namespace shared::vendra::util::bufferpool {
namespace {

constexpr size_t kMaxHeldCapacity = 1 << 20;

SyncPool<std::vector<uint8_t>>& defaultPool() {
  static auto* pool = new SyncPool<std::vector<uint8_t>>(1024);
  return *pool;
}

}  // namespace

std::vector<uint8_t> Get() {
  if (auto b = defaultPool().Take()) return std::move(*b);
  return {};
}

void Put(std::vector<uint8_t> b) {
  if (b.capacity() == 0 || b.capacity() > kMaxHeldCapacity) return;
  b.clear();
  defaultPool().Keep(std::make_unique<std::vector<uint8_t>>(std::move(b)));
}

}  // namespace shared::vendra::util::bufferpool
