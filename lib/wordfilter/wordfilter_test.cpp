/*
 * Runs one small dictionary through searching and replacing, table by table, and then tries a
 * filter with no words. The dictionary holds a word that begins another, so the tables show where
 * the two operations differ: searching stops at the shorter word, replacing covers the longer.
 */
#include "lib/wordfilter/wordfilter.h"

#include <gtest/gtest.h>

namespace lib::wordfilter {
namespace {

Filter Dict() {
  Filter f;
  // The empty string adds to the word count but marks no node, so it must not turn up as a match.
  for (const char* w : {"傻瓜", "傻瓜蛋", "坏人", "abc", ""}) f.AddWord(w);
  return f;
}

TEST(FilterFindIn, FirstWordAfterNoiseRemoval) {
  const Filter f = Dict();
  struct Case {
    const char* rule;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no word", "你好世界", std::nullopt},
      {"plain word", "你是傻瓜吗", "傻瓜"},
      {"shortest at a start", "傻瓜蛋", "傻瓜"},
      {"leftmost start wins", "坏人和傻瓜", "坏人"},
      {"blanks between characters", "傻 瓜", "傻瓜"},
      {"bars, stars and the rest", "傻|*&%$@\t\r\n\f瓜", "傻瓜"},
      {"ascii word", "xxabcxx", "abc"},
      {"case matters", "ABC", std::nullopt},
      {"empty word never matches", "", std::nullopt},
      {"invalid utf-8 around a word", "\xff坏人\xfe", "坏人"},
      {"full-width blank is not noise", "傻\u3000瓜", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(f.FindIn(c.text), c.want);
  }
}

TEST(FilterReplace, EveryCharacterOfEveryWordBecomesOneByte) {
  const Filter f = Dict();
  struct Case {
    const char* rule;
    std::string text;
    std::string want;
  };
  // Expected texts with NUL bytes need an explicit length: 3 bytes, 3 NULs and 3 bytes make 9.
  // "\xff" stands apart from "abc" because a hex escape would swallow those letters as digits.
  const Case cases[] = {
      {"no word is unchanged", "你好", "你好"},
      {"three characters, three bytes", "说傻瓜蛋了", std::string("说\0\0\0了", 9)},
      {"noise is not removed", "傻 瓜", "傻 瓜"},
      {"two words", "abc坏人", std::string(5, '\0')},
      {"overlapping words from later starts", "xabcabc", std::string("x").append(6, '\0')},
      {"invalid bytes stay",
       "\xff"
       "abc",
       std::string("\xff").append(3, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(f.Replace(c.text, '\0'), c.want);
  }
}

TEST(FilterReplace, EmptyFilterFindsNothing) {
  // Only the root node exists here, so each walk ends at its first step.
  Filter f;
  EXPECT_EQ(f.FindIn("傻瓜"), std::nullopt);
  EXPECT_EQ(f.Replace("傻瓜", '\0'), "傻瓜");
  EXPECT_EQ(f.size(), 0u);
}

}  // namespace
}  // namespace lib::wordfilter
