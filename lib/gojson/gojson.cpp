/*
 * Writes trees of Value nodes as JSON text in the style of Go's encoding/json, and builds such
 * trees from nlohmann documents. Marshal hands the tree to Write, which walks it with its own
 * stack; Open writes a scalar or pushes a container, and AppendQuoted and AppendFloat produce
 * strings and numbers. FromNlohmann goes through Convert, which fills containers on a similar
 * stack and attaches each to its parent once complete. WholeNumber and NestingWithin stand apart
 * from this path, as checks on a parsed number and on raw text.
 */
#include "lib/gojson/gojson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "lib/utf8/utf8.h"

namespace lib::gojson {
namespace {

// Counts open containers, the root included. Write fails when one more would open, while Convert
// puts a default Value in its place, so a converted tree on its own stays within Write's limit.
constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes make four characters of six bits each, and a shorter tail is padded with =. For hi,
// bytes 0x68 and 0x69, the groups are 26, 6 and 36, which gives aGk=.
void AppendBase64(std::string& out, std::string_view in) {
  size_t i = 0;
  // Plain char may be signed; without the cast a byte such as 0xFF would widen to -1 and set the
  // bits of its neighbours.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t n = byte(i) << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back('=');
  }
}

// Members of a map in the order they are written: sorted by key, and of equal keys only the last
// one added, as a map holds one value per key.
std::vector<size_t> MapOrder(const std::vector<Value::Member>& members) {
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal keys stay in the order they were added and the loop below can keep the last
  // of each run. Keys b, a, b sort to indexes 1, 0, 2, and 0 is dropped because 2 has the same
  // key.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  std::vector<size_t> unique;
  unique.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && members[order[k]].first == members[order[k + 1]].first) continue;
    unique.push_back(order[k]);
  }
  return unique;
}

// One open array, object or map of the writer.
struct Frame {
  // Not owned: the tree passed to Write must stay unchanged until it returns.
  const Value* v;
  size_t next = 0;
  std::vector<size_t> order;  // maps only
};

// Writes a scalar, or the opening bracket of a container and pushes its frame. Iterative, so that
// deep values do not exhaust the stack.
[[nodiscard]] std::expected<void, lib::Error> Open(std::string& out, const Value& v,
                                                   std::vector<Frame>& stack) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      return {};
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      return {};
    case Value::Kind::kInt:
      out.append(std::to_string(v.int_value()));
      return {};
    case Value::Kind::kUint:
      out.append(std::to_string(v.uint_value()));
      return {};
    case Value::Kind::kFloat:
      return AppendFloat(out, v.float_value(), v.bits());
    case Value::Kind::kString:
      AppendQuoted(out, v.text());
      return {};
    case Value::Kind::kBytes:
      out.push_back('"');
      AppendBase64(out, v.text());
      out.push_back('"');
      return {};
    case Value::Kind::kArray:
    case Value::Kind::kObject:
    case Value::Kind::kMap:
      // Checked before the bracket is written or the frame pushed, so the stack never holds more
      // than kMaxDepth frames.
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
        return std::unexpected(lib::Error("json: exceeded max depth"));
      }
      out.push_back(v.kind() == Value::Kind::kArray ? '[' : '{');
      stack.push_back(Frame{&v, 0, {}});
      if (v.kind() == Value::Kind::kMap) stack.back().order = MapOrder(v.members());
      return {};
  }
  return {};
}

// Each round writes one child or closes the container at the top of the stack. A scalar root never
// enters the loop. On error, out keeps the text written so far.
[[nodiscard]] std::expected<void, lib::Error> Write(std::string& out, const Value& root) {
  std::vector<Frame> stack;
  if (auto r = Open(out, root, stack); !r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    const size_t count = v.kind() == Value::Kind::kArray ? v.items().size()
                         : v.kind() == Value::Kind::kMap ? f.order.size()
                                                         : v.members().size();
    if (f.next == count) {
      out.push_back(v.kind() == Value::Kind::kArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    const Value* child;
    if (v.kind() == Value::Kind::kArray) {
      child = &v.items()[f.next];
    } else {
      const auto& m = v.members()[v.kind() == Value::Kind::kMap ? f.order[f.next] : f.next];
      AppendQuoted(out, m.first);
      out.push_back(':');
      child = &m.second;
    }
    ++f.next;  // before Open, which may grow the stack and move `f`
    if (auto r = Open(out, *child, stack); !r) return r;
  }
  return {};
}

template <class J>
Value Scalar(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::Uint(j.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value::Float64(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value::String(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& bin = j.get_binary();
      return Value::Bytes(std::string(bin.begin(), bin.end()));
    }
    default:
      return Value();
  }
}

// Iterative, so that deep documents do not exhaust the stack.
template <class J>
Value Convert(const J& root) {
  if (!root.is_array() && !root.is_object()) return Scalar(root);
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    Value out;
    std::string key;  // this container's key in its parent object
  };
  std::vector<Frame> stack;
  const auto push = [&](const J& j, std::string key) {
    // Objects become Map values, so Write later sorts their keys, even for an ordered_json whose
    // own order differs.
    stack.push_back(Frame{j.cbegin(), j.cend(), j.is_object(),
                          j.is_object() ? Value::Map() : Value::Array(), std::move(key)});
  };
  const auto attach = [](Frame& parent, std::string key, Value v) {
    if (parent.object) {
      parent.out.Add(std::move(key), std::move(v));
    } else {
      parent.out.Append(std::move(v));
    }
  };
  push(root, "");
  while (true) {
    Frame& f = stack.back();
    if (f.it == f.end) {
      // Value and key are moved out first, because pop_back destroys the frame that f refers to.
      Value done = std::move(f.out);
      std::string key = std::move(f.key);
      stack.pop_back();
      if (stack.empty()) return done;
      attach(stack.back(), std::move(key), std::move(done));
      continue;
    }
    const J& child = *f.it;
    // Read before the iterator moves on, and only for objects: nlohmann throws when key() is
    // called on an array's iterator.
    std::string key = f.object ? f.it.key() : std::string();
    ++f.it;
    if (!child.is_array() && !child.is_object()) {
      attach(f, std::move(key), Scalar(child));
    } else if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
      attach(f, std::move(key), Value());
    } else {
      push(child, std::move(key));  // may move `f`
    }
  }
}

}  // namespace

Value Value::Bool(bool v) {
  Value out;
  out.kind_ = Kind::kBool;
  out.b_ = v;
  return out;
}
Value Value::Int(int64_t v) {
  Value out;
  out.kind_ = Kind::kInt;
  out.i_ = v;
  return out;
}
Value Value::Uint(uint64_t v) {
  Value out;
  out.kind_ = Kind::kUint;
  out.u_ = v;
  return out;
}
Value Value::Float64(double v) {
  Value out;
  out.kind_ = Kind::kFloat;
  out.f_ = v;
  out.bits_ = 64;
  return out;
}
// Stored as a double, but bits_ of 32 makes AppendFloat narrow it again: 0.1f comes out as 0.1 and
// not as 0.10000000149011612.
Value Value::Float32(float v) {
  Value out;
  out.kind_ = Kind::kFloat;
  out.f_ = v;
  out.bits_ = 32;
  return out;
}
Value Value::String(std::string v) {
  Value out;
  out.kind_ = Kind::kString;
  out.s_ = std::move(v);
  return out;
}
Value Value::Bytes(std::string v) {
  Value out;
  out.kind_ = Kind::kBytes;
  out.s_ = std::move(v);
  return out;
}
Value Value::Array(std::vector<Value> items) {
  Value out;
  out.kind_ = Kind::kArray;
  out.items_ = std::move(items);
  return out;
}
// Members are written in the order given, repeated keys included, whereas those of a Map are
// sorted and reduced to the last of each key when written.
Value Value::Object(std::vector<Member> members) {
  Value out;
  out.kind_ = Kind::kObject;
  out.members_ = std::move(members);
  return out;
}
Value Value::Map(std::vector<Member> members) {
  Value out;
  out.kind_ = Kind::kMap;
  out.members_ = std::move(members);
  return out;
}

// Leaves kind_ as it is, so the member shows in the output only if the value is an object or a
// map.
Value& Value::Add(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::AddOmitEmpty(std::string key, Value v) {
  if (v.IsEmpty()) return *this;
  return Add(std::move(key), std::move(v));
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

bool Value::IsEmpty() const {
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return !b_;
    case Kind::kInt:
      return i_ == 0;
    case Kind::kUint:
      return u_ == 0;
    case Kind::kFloat:
      return f_ == 0;
    case Kind::kString:
    case Kind::kBytes:
      return s_.empty();
    case Kind::kArray:
      return items_.empty();
    case Kind::kMap:
      return members_.empty();
    // An object without members still counts as filled, as Go's omitempty keeps a struct.
    case Kind::kObject:
      return false;
  }
  return false;
}

std::expected<std::string, lib::Error> Marshal(const Value& v) {
  std::string out;
  if (auto r = Write(out, v); !r) return std::unexpected(r.error());
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const lib::utf8::Rune d = lib::utf8::DecodeRune(s.substr(i));
    // kRuneError with size 1 marks a byte that does not decode; the escape replaces it and the
    // scan goes on one byte later. A U+FFFD really present takes three bytes and is copied.
    if (d.value == lib::utf8::kRuneError && d.size == 1) {
      out.append("\\ufffd");
    } else if (d.value == 0x2028 || d.value == 0x2029) {
      out.append(d.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::expected<void, lib::Error> AppendFloat(std::string& out, double f, int bits) {
  if (std::isnan(f)) return std::unexpected(lib::Error("json: unsupported value: NaN"));
  if (std::isinf(f)) {
    return std::unexpected(
        lib::Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  const double abs = std::fabs(f);
  bool exponent = false;
  // Zero lies below the lower limit, yet it has to be written without an exponent.
  if (abs != 0) {
    if (bits == 32) {
      // Compared as float, since 1e-6f widened to double is slightly less than 1e-6 and would get
      // an exponent.
      const float a = static_cast<float>(abs);
      exponent = a < 1e-6f || a >= 1e21f;
    } else {
      exponent = abs < 1e-6 || abs >= 1e21;
    }
  }
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  // The shortest round-trip digits within these limits take at most about 25 characters, so the
  // buffer cannot run out.
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), format);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, format);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exponent) {
    // A one-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    const size_t n = text.size();
    // to_chars writes at least two exponent digits, and positive exponents start at 21 here, so
    // only a negative one can have a zero to drop; 1e-10 passes unchanged.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return {};
    }
  }
  out.append(text);
  return {};
}

Value FromNlohmann(const nlohmann::json& j) { return Convert(j); }
Value FromNlohmann(const nlohmann::ordered_json& j) { return Convert(j); }

std::optional<int64_t> WholeNumber(const nlohmann::json& v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  // Asked first, because is_number_integer is also true for unsigned values in nlohmann.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    // Strictly inside the 64-bit range, where the conversion is exact.
    const double d = v.get<double>();
    // Written with a negation so that NaN is rejected too. The upper bound, 2 to the 63rd, is
    // itself excluded because int64_t cannot hold it.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    n = static_cast<int64_t>(d);
    // The conversion cuts off the fraction, so 3.5 becomes 3 and differs, while 3.0 passes.
    if (static_cast<double>(n) != d) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Counts brackets outside strings and stops at the first one too many: [[1]] passes with a limit
// of 2 and fails with 1. It does not tell whether the text is valid JSON.
bool NestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace lib::gojson
