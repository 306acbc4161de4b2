/*
 * Lays tab-separated text out in aligned columns. Written text gathers in `pending_` until Flush
 * cuts it into lines and cells. Format then recurses, one column per level, with `widths_` as the
 * stack of the enclosing columns' widths, and WriteLines pads cells to them. Flush clears the text
 * and lines, so a writer can be reused.
 */
#include "internal/pkg/manager/tabwriter.h"

#include <algorithm>

namespace kovo::manager {
namespace {

// Counts UTF-8 characters by skipping continuation bytes: 浙江 has 6 bytes and counts as 2.
size_t RuneCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void TabWriter::Write(std::string_view text) { pending_.append(text); }

std::string TabWriter::Flush() {
  lines_.clear();
  std::string_view rest(pending_);
  bool last_open = false;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    Line cells;
    for (;;) {
      const size_t tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    lines_.push_back(std::move(cells));
    if (nl == std::string_view::npos) {
      last_open = true;
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  widths_.clear();
  Format(out, 0, lines_.size());
  // WriteLines ends every line, so the end it added to an unfinished last line is removed.
  if (last_open && !out.empty() && out.back() == '\n') out.pop_back();
  pending_.clear();
  lines_.clear();
  return out;
}

void TabWriter::Format(std::string& out, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t self = line0; self < line1; ++self) {
    if (column + 1 >= lines_[self].size()) continue;
    // Lines before the block lack this column, so they go out with the outer widths before the new
    // width is pushed.
    WriteLines(out, line0, self);
    line0 = self;
    size_t width = min_width_;
    for (; self < line1; ++self) {
      const Line& line = lines_[self];
      if (column + 1 >= line.size()) break;
      width = std::max(width, RuneCount(line[column]) + padding_);
    }
    widths_.push_back(width);
    Format(out, line0, self);
    widths_.pop_back();
    line0 = self;
    if (self >= line1) break;  // the line that ended the block has no cell in this column
  }
  WriteLines(out, line0, line1);
}

void TabWriter::WriteLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out.append(line[j]);
      if (j < widths_.size() && j + 1 < line.size()) {
        const size_t w = RuneCount(line[j]);
        if (widths_[j] > w) out.append(widths_[j] - w, ' ');
      }
    }
    out.push_back('\n');
  }
}

}  // namespace kovo::manager
