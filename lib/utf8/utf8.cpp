/*
 * Decodes and encodes UTF-8 one code point at a time. Decoding picks the length from the lead
 * byte, then checks and folds in the later bytes; a failed check gives the error rune with size 1.
 * Counting only repeats that decoding, so both agree on where runes begin.
 */
#include "lib/utf8/utf8.h"

namespace lib::utf8 {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  // Reading through unsigned char matters where char is signed: 0xE4 would otherwise be negative
  // and pass the ASCII test.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // The allowed range of the second byte; the lead byte narrows it to forbid overlong forms,
  // surrogates and values above U+10FFFF. Later bytes are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because two bytes led by them could only spell values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const unsigned char b = at(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    // Each later byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // The size is at least 1 while `s` is not empty, so the loop ends.
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

}  // namespace lib::utf8
