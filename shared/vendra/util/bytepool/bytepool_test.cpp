/*
 * Checks which arrays the pool keeps, and in what shape, by reading the spare count after Put
 * calls.
 */
#include "shared/vendra/util/bytepool/bytepool.h"

#include <gtest/gtest.h>

namespace shared::vendra::util::bytepool {
namespace {

TEST(RatedBytePool, KeepsAtMostNArraysOfItsWidth) {
  RatedBytePool p(4, 3);
  std::vector<uint8_t> fresh = p.Get();
  EXPECT_EQ(fresh, std::vector<uint8_t>(4, 0));

  std::vector<uint8_t> short_one(3);
  // Put judges by capacity, so the array must not have room for 4 bytes.
  short_one.shrink_to_fit();
  p.Put(std::move(short_one));
  EXPECT_EQ(p.SpareCount(), 0u);

  std::vector<uint8_t> long_one = {1, 2, 3, 4, 5, 6};
  p.Put(std::move(long_one));
  ASSERT_EQ(p.SpareCount(), 1u);
  // A spare array comes back cut to the width, with its old contents.
  EXPECT_EQ(p.Get(), (std::vector<uint8_t>{1, 2, 3, 4}));

  // The Get above emptied the pool: of five arrays, three fit and two are dropped.
  for (int i = 0; i < 5; ++i) p.Put(std::vector<uint8_t>(4, static_cast<uint8_t>(i)));
  EXPECT_EQ(p.SpareCount(), 3u);
}

TEST(RatedBytePool, TenThousandTwoHundredFortySpareOfFourBytes) {
  RatedBytePool p(4, 10240);
  // 60 more than the limit, which are dropped.
  for (int i = 0; i < 10300; ++i) p.Put(std::vector<uint8_t>(4));
  EXPECT_EQ(p.SpareCount(), 10240u);
}

}  // namespace
}  // namespace shared::vendra::util::bytepool
