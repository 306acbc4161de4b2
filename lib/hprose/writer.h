// Writing Hprose values in the forms Go-built servers write: 0..9 as a digit, other 32-bit
// integers `i`, larger `l`; doubles in the shortest round-trip text; a text of UTF-16 length 0 as
// `e`, 1 as `u`, longer as `s`, and text that is not valid UTF-8 as bytes `b`; records as objects
// (`c` definition on a class's first use in this writer, then `o`). A list, map or object written
// again that is the same value as one written before (copies of one decoded value, as a request
// that sent it once and referred to it again gives) is written as a reference `r<index>;` to its
// first writing, so that what is written stays linear in what was read; containers built apart
// are written in full however equal they are, and texts always are. Indexes count what this
// writer wrote in the order of the tags, as readers count them (a `u` text takes none). One
// writer per reply value (the protocol's reset points).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/hprose/value.h"

namespace lib::hprose {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void WriteNull() { out_ += 'n'; }
  void WriteBool(bool v) { out_ += v ? 't' : 'f'; }
  void WriteInt(int64_t v);
  void WriteUint(uint64_t v);
  void WriteDouble(double v);
  void WriteString(std::string_view s);
  void WriteBytes(std::string_view b);
  void WriteGuid(std::string_view g);
  void WriteTime(const DateTime& t);
  // `a{}` for 0, else `a<n>{`; each list is closed with WriteEnd.
  void WriteListStart(size_t n);
  void WriteMapStart(size_t n);
  // Writes the class definition on its first use in this writer, then `o<k>{`; the caller writes
  // the field values in the order of `fields` and closes with WriteEnd.
  void WriteObjectStart(std::string_view class_name, const std::vector<std::string>& fields);
  void WriteEnd() { out_ += '}'; }
  void WriteValue(const Value& v);

  std::string& out() { return out_; }

 private:
  void WriteCount(char tag, size_t n);
  // Writes `v` in full; answers the reference index it took (when it took one).
  size_t WriteOnce(const Value& v);
  // The next reference index, taken by each value written with a tracked tag.
  size_t Track() { return last_index_ = next_index_++; }
  std::string& out_;
  std::vector<std::string> classes_;  // class names in the order of their definitions
  size_t next_index_ = 0;
  size_t last_index_ = 0;  // the index the last tracked value took
  // Shared values written so far, by payload, with their indexes; the copies keep each payload
  // alive, so that no address is seen again for another value.
  std::unordered_map<const void*, size_t> written_;
  std::vector<Value> kept_;
};

}  // namespace lib::hprose
