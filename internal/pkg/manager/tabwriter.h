// An elastic tab-stop writer: cells end at tabs, a column of adjacent lines is as wide as its
// widest cell plus the padding (at least the minimum width), a line's last cell is written as it
// comes, and a line without tabs ends every column block. Filled with blanks, aligned left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovo::manager {

class TabWriter {
 public:
  TabWriter(size_t min_width, size_t padding) : min_width_(min_width), padding_(padding) {}
  void Write(std::string_view text);
  // Formats what was written since the last Flush; a last line without its line end is kept as
  // it is.
  std::string Flush();

 private:
  using Line = std::vector<std::string>;
  void Format(std::string& out, size_t line0, size_t line1);
  void WriteLines(std::string& out, size_t line0, size_t line1);

  const size_t min_width_;
  const size_t padding_;
  std::string pending_;
  std::vector<Line> lines_;
  std::vector<size_t> widths_;
};

}  // namespace kovo::manager
