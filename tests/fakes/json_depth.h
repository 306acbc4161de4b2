// For fuzz targets of JSON readers: how deep a JSON text nests its arrays and objects, found by
// the JSON library's own event parser (which keeps its state on the heap), so that a target can
// check a reader's depth bound against a count of its own.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kovo::fuzz {

// The deepest nesting of `text` up to where it stops parsing (a text that is not JSON counts as
// far as it goes).
inline size_t JsonDepth(std::string_view text) {
  struct Counter : nlohmann::json_sax<nlohmann::json> {
    size_t depth = 0, max = 0;
    bool Open() {
      if (++depth > max) max = depth;
      return true;
    }
    bool Close() {
      --depth;
      return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } counter;
  nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                            nlohmann::json::input_format_t::json, false);
  return counter.max;
}

}  // namespace kovo::fuzz
