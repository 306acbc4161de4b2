/*
 * Builds a trie of words in a flat vector of nodes and walks it over decoded text. Matching works
 * on code points, while results are cut from the original bytes through an offset table, so
 * invalid bytes come out unchanged. Searching strips noise first; replacing works on the text as
 * given.
 */
#include "lib/wordfilter/wordfilter.h"

#include <utility>

#include "lib/utf8/utf8.h"

namespace lib::wordfilter {

namespace {

using lib::utf8::DecodeRune;

struct Decoded {
  std::vector<char32_t> runes;
  std::vector<size_t> offsets;  // byte offset of each rune, plus the end
};

Decoded Decode(std::string_view text) {
  Decoded d;
  size_t i = 0;
  while (i < text.size()) {
    const lib::utf8::Rune r = DecodeRune(text.substr(i));
    d.runes.push_back(r.value);
    d.offsets.push_back(i);
    i += r.size;
  }
  // The extra end offset lets rune k always span offsets[k] to offsets[k + 1], the last one
  // included.
  d.offsets.push_back(i);
  return d;
}

}  // namespace

Filter::Filter(std::u32string_view noise) : nodes_(1), noise_(noise) {}

void Filter::AddWord(std::string_view word) {
  // Counts calls, so empty and repeated words are included.
  ++words_;
  if (word.empty()) return;
  uint32_t at = 0;
  for (char32_t r : Decode(word).runes) {
    auto it = nodes_[at].next.find(r);
    if (it == nodes_[at].next.end()) {
      uint32_t id = static_cast<uint32_t>(nodes_.size());
      nodes_[at].next.emplace(r, id);
      // Growing the vector may move the nodes, so the link is stored first and nodes are reached
      // by index, not by a kept reference.
      nodes_.emplace_back();
      at = id;
    } else {
      at = it->second;
    }
  }
  nodes_[at].end = true;
}

std::string Filter::RemoveNoise(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const lib::utf8::Rune r = DecodeRune(text.substr(i));
    if (noise_.find(r.value) == std::u32string::npos) out.append(text.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::optional<std::string> Filter::FindIn(std::string_view text) const {
  const std::string clean = RemoveNoise(text);
  const Decoded d = Decode(clean);
  for (size_t start = 0; start < d.runes.size(); ++start) {
    uint32_t at = 0;
    for (size_t j = start; j < d.runes.size(); ++j) {
      auto it = nodes_[at].next.find(d.runes[j]);
      if (it == nodes_[at].next.end()) break;
      at = it->second;
      if (nodes_[at].end) {
        return clean.substr(d.offsets[start], d.offsets[j + 1] - d.offsets[start]);
      }
    }
  }
  return std::nullopt;
}

std::string Filter::Replace(std::string_view text, char repl) const {
  const Decoded d = Decode(text);
  // Hits are collected before anything is written, so words may overlap: with "ab" and "bc", all
  // of "abc" is marked.
  std::vector<bool> hit(d.runes.size(), false);
  for (size_t start = 0; start < d.runes.size(); ++start) {
    uint32_t at = 0;
    for (size_t j = start; j < d.runes.size(); ++j) {
      auto it = nodes_[at].next.find(d.runes[j]);
      if (it == nodes_[at].next.end()) break;
      at = it->second;
      if (nodes_[at].end) {
        // The walk goes on after a hit, so a longer word with the same beginning is marked as
        // well.
        for (size_t k = start; k <= j; ++k) hit[k] = true;
      }
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < d.runes.size(); ++i) {
    if (hit[i]) {
      out.push_back(repl);
    } else {
      out.append(text.substr(d.offsets[i], d.offsets[i + 1] - d.offsets[i]));
    }
  }
  return out;
}

}  // namespace lib::wordfilter
