// A pool of small byte arrays of one width, held in a bounded queue whose Get and Put never
// wait: Get hands out a spare array (with its old contents) or a new zero-filled one; Put drops
// an array shorter than the width, cuts a longer one to the width, and drops it when the queue
// is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/sync/spares.h"

namespace shared::vendra::util::bytepool {

class RatedBytePool {
 public:
  // Arrays of width w, at most n of them spare.
  RatedBytePool(size_t w, size_t n);
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;

  std::vector<uint8_t> Get();
  void Put(std::vector<uint8_t> b);

  size_t SpareCount();

 private:
  const size_t w_;
  lib::sync::Spares<std::vector<uint8_t>> spare_;
};

}  // namespace shared::vendra::util::bytepool
