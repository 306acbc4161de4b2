/*
 * Recycles byte arrays of one width; Put restores the width before keeping an array, so Get
 * returns spares as they are.
 */
#include "shared/vendra/util/bytepool/bytepool.h"

#include <optional>
#include <utility>

namespace shared::vendra::util::bytepool {

RatedBytePool::RatedBytePool(size_t w, size_t n) : w_(w), spare_(n) {}

std::vector<uint8_t> RatedBytePool::Get() {
  if (std::optional<std::vector<uint8_t>> b = spare_.Take()) return std::move(*b);
  return std::vector<uint8_t>(w_);
}

void RatedBytePool::Put(std::vector<uint8_t> b) {
  // Tests capacity, not size, so the resize never allocates.
  if (b.capacity() < w_) return;
  b.resize(w_);
  spare_.Keep(std::move(b));
}

size_t RatedBytePool::SpareCount() { return spare_.Count(); }

}  // namespace shared::vendra::util::bytepool
