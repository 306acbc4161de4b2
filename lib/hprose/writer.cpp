/*
 * Appends the Hprose form of numbers, texts, times and whole Value trees to `out_`. WriteValue
 * turns a shared container it has already written into a reference, and otherwise passes the value
 * to WriteOnce, which recurses through WriteValue for the elements. References depend on
 * numbering: Track() is called once for each item that takes a number and must come in the order
 * the items appear in the output. Class definitions are written on first use and then named by
 * position.
 */
#include "lib/hprose/writer.h"

#include <charconv>
#include <cstdio>

namespace lib::hprose {

namespace {

void AppendNumber(std::string& out, uint64_t v) {
  // Enough for 20 characters, the longest 64-bit number with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Three forms by size: 7 is "7", 10 is "i10;" and 2147483648 is "l2147483648;". Negative numbers
// have no one-digit form, so -1 is "i-1;".
void Writer::WriteInt(int64_t v) {
  if (v >= 0 && v <= 9) {
    out_ += static_cast<char>('0' + v);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out_ += 'i';
    AppendNumber(out_, v);
    out_ += ';';
  } else {
    out_ += 'l';
    AppendNumber(out_, v);
    out_ += ';';
  }
}

void Writer::WriteUint(uint64_t v) {
  if (v <= INT32_MAX) {
    WriteInt(static_cast<int64_t>(v));
  } else {
    out_ += 'l';
    AppendNumber(out_, v);
    out_ += ';';
  }
}

void Writer::WriteDouble(double v) {
  // NaN is the one value unequal to itself. It and the infinities are complete without a closing
  // semicolon.
  if (v != v) {
    out_ += 'N';
  } else if (v == __builtin_inf()) {
    out_ += "I+";
  } else if (v == -__builtin_inf()) {
    out_ += "I-";
  } else {
    out_ += 'd';
    out_ += FormatDouble(v);
    out_ += ';';
  }
}

void Writer::WriteString(std::string_view s) {
  if (s.empty()) {
    out_ += 'e';
    return;
  }
  int64_t units = ValidUtf16Length(s);
  // Text that is not valid UTF-8 has no length in UTF-16 units, so it goes out as bytes with a
  // byte count.
  if (units < 0) {
    WriteBytes(s);
    return;
  }
  // One unit needs no length or quotes and takes no reference number, so this returns before
  // Track().
  if (units == 1) {
    out_ += 'u';
    out_ += s;
    return;
  }
  Track();
  char head[24];
  head[0] = 's';
  // The length is in UTF-16 units, not bytes. The end is held back by one to leave room for the
  // quote.
  char* end = std::to_chars(head + 1, head + sizeof head - 1, units).ptr;
  *end++ = '"';
  out_.append(head, end);
  out_.append(s);
  out_ += '"';
}

void Writer::WriteBytes(std::string_view b) {
  Track();
  out_ += 'b';
  // A zero count is left out, so empty bytes are b"".
  if (!b.empty()) AppendNumber(out_, static_cast<uint64_t>(b.size()));
  out_ += '"';
  out_ += b;
  out_ += '"';
}

void Writer::WriteGuid(std::string_view g) {
  Track();
  out_ += "g{";
  out_ += g;
  out_ += '}';
}

void Writer::WriteTime(const DateTime& t) {
  Track();
  char buf[64];
  int n = 0;
  if (t.has_date) {
    n += snprintf(buf + n, sizeof buf - n, "D%04d%02d%02d", t.year, t.month, t.day);
  }
  // With neither flag set the time is still written, so there is always a body before the
  // terminator. A date without has_time drops its time fields.
  if (t.has_time || !t.has_date) {
    n += snprintf(buf + n, sizeof buf - n, "T%02d%02d%02d", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
      // Takes the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives ".120" and
      // 1500000 gives ".001500". fraction_digits is not consulted.
      if (t.nanosecond % 1000000 == 0) {
        n += snprintf(buf + n, sizeof buf - n, ".%03d", t.nanosecond / 1000000);
      } else if (t.nanosecond % 1000 == 0) {
        n += snprintf(buf + n, sizeof buf - n, ".%06d", t.nanosecond / 1000);
      } else {
        n += snprintf(buf + n, sizeof buf - n, ".%09d", t.nanosecond);
      }
    }
  }
  out_.append(buf, n);
  out_ += t.utc ? 'Z' : ';';
}

// Opens a container: three items give "a3{", none "a{". The caller then writes exactly `n`
// elements, or `n` key and value pairs for a map, and the end mark.
void Writer::WriteCount(char tag, size_t n) {
  Track();
  out_ += tag;
  if (n > 0) AppendNumber(out_, static_cast<uint64_t>(n));
  out_ += '{';
}

void Writer::WriteListStart(size_t n) { WriteCount('a', n); }
void Writer::WriteMapStart(size_t n) { WriteCount('m', n); }

// Classes are matched by name alone, so within one Writer a name must keep the same field list;
// later fields under a known name are not written.
void Writer::WriteObjectStart(std::string_view class_name, const std::vector<std::string>& fields) {
  size_t k = 0;
  while (k < classes_.size() && classes_[k] != class_name) ++k;
  if (k == classes_.size()) {
    out_ += 'c';
    AppendNumber(out_, static_cast<uint64_t>(Utf16Length(class_name)));
    out_ += '"';
    out_ += class_name;
    out_ += '"';
    if (!fields.empty()) AppendNumber(out_, static_cast<uint64_t>(fields.size()));
    out_ += '{';
    for (const auto& f : fields) WriteString(f);
    out_ += '}';
    classes_.emplace_back(class_name);
  }
  // Must follow the class definition: field names pass through WriteString and may take numbers of
  // their own before the object does.
  Track();
  out_ += 'o';
  AppendNumber(out_, static_cast<uint64_t>(k));
  out_ += '{';
}

void Writer::WriteValue(const Value& v) {
  using K = Value::Kind;
  const void* shared = nullptr;
  switch (v.kind()) {
    case K::kList:
    case K::kMap:
    case K::kObject:
      // Null for a payload with one owner, which is then written in full and not remembered.
      shared = v.SharedIdentity();
      if (shared != nullptr) {
        auto it = written_.find(shared);
        if (it != written_.end()) {
          out_ += 'r';
          AppendNumber(out_, static_cast<uint64_t>(it->second));
          out_ += ';';
          return;
        }
      }
      break;
    default:
      break;
  }
  const size_t own = WriteOnce(v);
  if (shared != nullptr) {
    // Recorded only after the content is written. That is early enough, since immutable values
    // cannot contain themselves.
    written_.emplace(shared, own);
    // The copy keeps the payload alive. Otherwise its address could be reused by another
    // container, which would then be written as a reference to this one.
    kept_.push_back(v);
  }
}

size_t Writer::WriteOnce(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      WriteNull();
      break;
    case K::kEmpty:
      out_ += 'e';
      break;
    case K::kBool:
      WriteBool(v.bool_value());
      break;
    case K::kInt:
      WriteInt(v.int_value());
      break;
    case K::kLong:
      out_ += 'l';
      // Written from the digits, as a long may exceed 64 bits.
      out_ += v.text();
      out_ += ';';
      break;
    case K::kDouble:
    case K::kNaN:
    case K::kInfinity:
      WriteDouble(v.double_value());
      break;
    case K::kChar:
    case K::kString:
      // The form is chosen again from the content, so a kString of one unit goes out as `u`.
      WriteString(v.text());
      break;
    case K::kBytes:
      WriteBytes(v.text());
      break;
    case K::kGuid:
      WriteGuid(v.text());
      break;
    case K::kDateTime:
      WriteTime(v.time());
      break;
    case K::kList: {
      WriteListStart(v.items().size());
      // Read before the elements are written, because they may take numbers themselves and move
      // last_index_ on.
      const size_t own = last_index_;
      for (const Value& x : v.items()) WriteValue(x);
      WriteEnd();
      return own;
    }
    case K::kMap: {
      WriteMapStart(v.entries().size());
      const size_t own = last_index_;
      for (const auto& [k, x] : v.entries()) {
        WriteValue(k);
        WriteValue(x);
      }
      WriteEnd();
      return own;
    }
    case K::kObject: {
      WriteObjectStart(v.class_def().name, v.class_def().fields);
      const size_t own = last_index_;
      for (const Value& x : v.items()) WriteValue(x);
      WriteEnd();
      return own;
    }
  }
  // WriteValue ignores this result for kinds other than containers.
  return last_index_;
}

}  // namespace lib::hprose
