// The error value every fallible function returns beside its result, as
// `std::expected<T, lib::Error>`. It carries the exact text that callers answer or log.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace lib {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace lib
