// Base-62 numbers as the user store writes them into the names of closed accounts.
// Pure functions; `edoc` is built once before main and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kovo::coding {

// The 62 digits: "0"-"9", then "a"-"z", then "A"-"Z".
inline constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The number of digits of the alphabet.
inline constexpr int CODE_LENTH = 62;

// The reverse table: the value 0 to 61 of each alphabet character, -1 for every other byte.
extern const std::array<int, 256> edoc;

// The base-62 text of `n`, least significant digit first (the digits are not reversed):
// 0 gives "0", 61 gives "Z", 62 gives "01", 3844 gives "001". A negative number gives "".
std::string Encode62(int64_t n);

}  // namespace kovo::coding
