/*
 * Checks the UTF-8 functions against tables of edge values and then over the whole code point
 * range. The tables pin exact bytes on both sides of each length boundary and around the
 * surrogates, while the round trip ties encoder and decoder to each other. Counting is tested
 * last, with texts that mix valid runes and broken sequences.
 */
#include "lib/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lib::utf8 {
namespace {

TEST(DecodeRune, GoRules) {
  struct Case {
    const char* rule;
    std::string_view in;
    char32_t value;
    size_t size;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal, so "\0"sv is one byte; built from a plain
  // pointer it would end at the NUL and be empty.
  const Case cases[] = {
      {"empty text takes nothing", ""sv, kRuneError, 0},
      {"NUL is a rune", "\0"sv, 0, 1},
      {"ASCII", "a"sv, 'a', 1},
      {"last one-byte", "\x7f"sv, 0x7F, 1},
      {"first two-byte", "\xc2\x80"sv, 0x80, 2},
      {"last two-byte", "\xdf\xbf"sv, 0x7FF, 2},
      {"first three-byte", "\xe0\xa0\x80"sv, 0x800, 3},
      {"three-byte before surrogates", "\xed\x9f\xbf"sv, 0xD7FF, 3},
      {"three-byte after surrogates", "\xee\x80\x80"sv, 0xE000, 3},
      {"last three-byte", "\xef\xbf\xbf"sv, 0xFFFF, 3},
      {"U+FFFD itself is valid", "\xef\xbf\xbd"sv, 0xFFFD, 3},
      {"Chinese, rest ignored", "\xe4\xb8\xad\xe6\x96\x87"sv, U'中', 3},
      {"first four-byte", "\xf0\x90\x80\x80"sv, 0x10000, 4},
      {"emoji", "\xf0\x9f\x98\x80"sv, 0x1F600, 4},
      {"largest rune", "\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4},
      // Invalid: one byte of U+FFFD each.
      {"lone continuation byte", "\x80"sv, kRuneError, 1},
      {"last continuation byte", "\xbf"sv, kRuneError, 1},
      {"overlong two-byte C0", "\xc0\x80"sv, kRuneError, 1},
      {"overlong two-byte C1", "\xc1\xbf"sv, kRuneError, 1},
      {"overlong three-byte", "\xe0\x9f\xbf"sv, kRuneError, 1},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf"sv, kRuneError, 1},
      {"first surrogate", "\xed\xa0\x80"sv, kRuneError, 1},
      {"last surrogate", "\xed\xbf\xbf"sv, kRuneError, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80"sv, kRuneError, 1},
      {"lead F5", "\xf5\x80\x80\x80"sv, kRuneError, 1},
      {"lead FF", "\xff"sv, kRuneError, 1},
      {"two-byte cut short", "\xc2"sv, kRuneError, 1},
      {"three-byte cut short", "\xe4\xb8"sv, kRuneError, 1},
      {"four-byte cut short", "\xf0\x9f\x98"sv, kRuneError, 1},
      {"ASCII where a continuation belongs", "\xe4\x41\x80"sv, kRuneError, 1},
      {"lead where a continuation belongs", "\xc2\xc2\x80"sv, kRuneError, 1},
      {"bad third byte", "\xe4\xb8\x41"sv, kRuneError, 1},
      {"bad fourth byte", "\xf0\x9f\x98\xc0"sv, kRuneError, 1},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two checks below.
    SCOPED_TRACE(c.rule);
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(AppendRune, EncodesValidAndReplacesInvalid) {
  struct Case {
    char32_t in;
    bool valid;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  // Rows come in pairs around a limit: 0x7FF still fits two bytes, 0x800 needs three. The invalid
  // ones all expect EF BF BD, the encoding of U+FFFD.
  const Case cases[] = {
      {0, true, "\0"sv},
      {0x7F, true, "\x7f"sv},
      {0x80, true, "\xc2\x80"sv},
      {0x7FF, true, "\xdf\xbf"sv},
      {0x800, true, "\xe0\xa0\x80"sv},
      {0xD7FF, true, "\xed\x9f\xbf"sv},
      {0xD800, false, "\xef\xbf\xbd"sv},
      {0xDFFF, false, "\xef\xbf\xbd"sv},
      {0xE000, true, "\xee\x80\x80"sv},
      {0xFFFF, true, "\xef\xbf\xbf"sv},
      {0x10000, true, "\xf0\x90\x80\x80"sv},
      {0x1F600, true, "\xf0\x9f\x98\x80"sv},
      {0x10FFFF, true, "\xf4\x8f\xbf\xbf"sv},
      {0x110000, false, "\xef\xbf\xbd"sv},
      {0xFFFFFFFF, false, "\xef\xbf\xbd"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(ValidRune(c.in), c.valid);
    // Starting from a text that is not empty shows that the function appends and does not
    // overwrite.
    std::string out = "x";
    AppendRune(out, c.in);
    EXPECT_EQ(out, std::string("x").append(c.want));
  }
}

// Every valid rune survives encoding and decoding, taking exactly the bytes written.
TEST(AppendRune, RoundTripsEveryValidRune) {
  std::string buf;
  // Covers 0x110000 values less the 2048 surrogates, so 1112064 round trips.
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!ValidRune(r)) continue;
    // The buffer is reused, and must be emptied or the decoder would see the first rune again.
    buf.clear();
    AppendRune(buf, r);
    const Rune d = DecodeRune(buf);
    // A plain comparison keeps the long loop cheap; the size check also catches a decoder that
    // stops short of the bytes written.
    if (d.value != r || d.size != buf.size()) {
      ADD_FAILURE() << "rune " << static_cast<uint32_t>(r) << " decodes as "
                    << static_cast<uint32_t>(d.value) << " size " << d.size;
      // Stops at the first bad rune, as one fault could otherwise print a failure for each of a
      // million values.
      return;
    }
  }
}

TEST(RuneCount, CountsEachInvalidByteOnce) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("中文"), 2u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80"), 1u);
  // E4 asks for three bytes and finds two, so it counts alone; B8 is then a lone continuation byte
  // and counts too.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  // Six are a, FF, z, ED, A0 and 80: A0 is out of range after ED, so the surrogate form falls
  // apart into three single bytes.
  EXPECT_EQ(RuneCount("a\xffz\xed\xa0\x80"), 6u);
}

}  // namespace
}  // namespace lib::utf8
