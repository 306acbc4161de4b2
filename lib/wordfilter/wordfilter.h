// A sensitive-word filter: a trie of words over Unicode code points, a set of noise characters
// that are removed from a text before matching, the first word found, and every found word
// overwritten.
//
// A Filter is filled once with AddWord and then only read: concurrent readers are safe once no
// more words are added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lib::wordfilter {

// The noise characters of the default pattern "[\|\s&%$@*]+": the bar, the ASCII white space
// of regular expressions (tab, LF, FF, CR, blank), "&", "%", "$", "@" and "*".
inline constexpr std::u32string_view kDefaultNoise = U"|\t\n\f\r &%$@*";

class Filter {
 public:
  explicit Filter(std::u32string_view noise = kDefaultNoise);

  // Adds one word given as UTF-8. An empty word is accepted and never matches.
  void AddWord(std::string_view word);
  size_t size() const { return words_; }

  // The text without its noise characters.
  std::string RemoveNoise(std::string_view text) const;

  // Removes the noise characters, then walks the trie from each start position, left to right;
  // answers the first word completed (at one start, the shortest), or nothing.
  std::optional<std::string> FindIn(std::string_view text) const;

  // Walks the trie over `text` as given (noise is not removed); every character of every word
  // found from any start position is replaced by the single byte `repl`. Other bytes stay.
  std::string Replace(std::string_view text, char repl) const;

 private:
  struct Node {
    std::unordered_map<char32_t, uint32_t> next;
    bool end = false;
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::u32string noise_;
  size_t words_ = 0;
};

}  // namespace lib::wordfilter
