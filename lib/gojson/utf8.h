// UTF-8 decoding with Go's rules (unicode/utf8.DecodeRuneInString): a sequence that is not valid
// UTF-8 (bad lead or continuation byte, overlong form, surrogate, above U+10FFFF, cut short)
// decodes as U+FFFD and consumes exactly one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::gojson {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, 1 for an invalid sequence; 0 only at the end of the text
};

// Decodes the rune that starts at `pos` of `s`.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace lib::gojson
