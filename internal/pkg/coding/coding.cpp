/*
 * Writes non-negative integers as base-62 text and inverts the digit alphabet into a 256-entry
 * lookup table.
 */
#include "internal/pkg/coding/coding.h"

namespace kovo::coding {
namespace {

constexpr std::array<int, 256> MakeEdoc() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (int i = 0; i < CODE_LENTH; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

}  // namespace

const std::array<int, 256> edoc = MakeEdoc();

std::string Encode62(int64_t n) {
  if (n == 0) return "0";
  std::string out;
  // 125 yields 1, then 2, so "12"; a negative number skips the loop.
  while (n > 0) {
    out.push_back(kAlphabet[n % CODE_LENTH]);
    n /= CODE_LENTH;
  }
  return out;
}

}  // namespace kovo::coding
