// libFuzzer target for the word filter: the input's lines before its first NUL are the
// dictionary, the rest the text. Nothing may crash, and replacing never lengthens the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wordfilter/wordfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view words = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  lib::wordfilter::Filter f;
  while (!words.empty()) {
    size_t nl = words.find('\n');
    f.AddWord(words.substr(0, nl));
    words = nl == std::string_view::npos ? std::string_view() : words.substr(nl + 1);
  }
  (void)f.FindIn(text);
  if (f.RemoveNoise(text).size() > text.size()) std::abort();
  if (f.Replace(text, '*').size() > text.size()) std::abort();
  return 0;
}
