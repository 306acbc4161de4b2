#include "shared/vendra/util/bufferpool/bufferpool.h"

#include <gtest/gtest.h>

namespace shared::vendra::util::bufferpool {
namespace {

TEST(BufferPool, ReturnsEmptiedBuffersWithTheirStorage) {
  std::vector<uint8_t> b = Get();
  b.assign(1000, 7);
  const uint8_t* storage = b.data();
  Put(std::move(b));
  std::vector<uint8_t> again = Get();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 1000u);
  // A buffer that grew beyond the held bound is dropped.
  again.resize((1 << 20) + 1);
  Put(std::move(again));
  EXPECT_EQ(Get().capacity(), 0u);
}

}  // namespace
}  // namespace shared::vendra::util::bufferpool
