// UTF-8 with Go's rules (unicode/utf8): decoding, encoding and counting of runes. A sequence that
// is not valid UTF-8 (bad lead or continuation byte, overlong form, surrogate, above U+10FFFF,
// cut short) decodes as U+FFFD and takes exactly one byte, so every byte of a text is consumed.
//
// Pure functions without state: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::utf8 {

// The replacement character, given for every invalid sequence.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point and the bytes it took.
struct Rune {
  char32_t value;
  size_t size;
};

// The rune at the start of `s`, as Go's utf8.DecodeRuneInString gives it: an invalid sequence is
// {kRuneError, 1}; an empty text is {kRuneError, 0}. A valid encoding of U+FFFD itself gives
// size 3, which tells it apart from an error.
[[nodiscard]] Rune DecodeRune(std::string_view s);

// Whether `r` can be encoded: at most kMaxRune and not a surrogate (U+D800..U+DFFF).
[[nodiscard]] constexpr bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// Appends the UTF-8 form of `r` (1 to 4 bytes); a rune that is not ValidRune appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The number of runes in `s`, each invalid byte counting as one.
[[nodiscard]] size_t RuneCount(std::string_view s);

}  // namespace lib::utf8
