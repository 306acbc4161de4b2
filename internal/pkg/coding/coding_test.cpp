/*
 * Checks the base-62 text against known values and the reverse table against the alphabet it
 * inverts.
 */
#include "internal/pkg/coding/coding.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovo::coding {
namespace {

TEST(Encode62, DigitsComeOutLeastSignificantFirst) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // The values sit on both sides of each change: 9 and 10, 35 and 36 for the character ranges, 61
  // and 62 for the length.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {9, "9"},
      {10, "a"},
      {35, "z"},
      {36, "A"},
      {61, "Z"},
      {62, "01"},
      {63, "11"},
      {3844, "001"},
      {62 * 62 * 62 - 1, "ZZZ"},
      {-5, ""},
      {std::numeric_limits<int64_t>::min(), ""},
      {std::numeric_limits<int64_t>::max(), "7M85y0N8lZa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Encode62(c.n), c.want);
  }
}

TEST(Edoc, InvertsTheAlphabet) {
  EXPECT_EQ(CODE_LENTH, 62);
  for (int i = 0; i < CODE_LENTH; ++i) {
    EXPECT_EQ(edoc[static_cast<unsigned char>(kAlphabet[i])], i) << kAlphabet[i];
  }
  // One byte outside the alphabet, then both ends of the table.
  EXPECT_EQ(edoc['-'], -1);
  EXPECT_EQ(edoc[0], -1);
  EXPECT_EQ(edoc[0xff], -1);
}

}  // namespace
}  // namespace kovo::coding
