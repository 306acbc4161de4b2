/*
 * Keeps one process-wide store of spare byte buffers, which Put fills and Get draws on before
 * making an empty one.
 */
#include "shared/vendra/util/bufferpool/bufferpool.h"

#include <optional>
#include <utility>

#include "lib/sync/spares.h"

namespace shared::vendra::util::bufferpool {
namespace {

constexpr size_t kMaxHeldCapacity = 1 << 20;

lib::sync::Spares<std::vector<uint8_t>>& defaultPool() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* pool = new lib::sync::Spares<std::vector<uint8_t>>(1024);
  return *pool;
}

}  // namespace

std::vector<uint8_t> Get() {
  if (std::optional<std::vector<uint8_t>> b = defaultPool().Take()) return std::move(*b);
  return {};
}

void Put(std::vector<uint8_t> b) {
  if (b.capacity() == 0 || b.capacity() > kMaxHeldCapacity) return;
  b.clear();
  defaultPool().Keep(std::move(b));
}

}  // namespace shared::vendra::util::bufferpool
